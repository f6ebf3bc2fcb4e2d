#include "internal/platform/parse.h"

#include <charconv>
#include <system_error>

namespace orvanta::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::int64_t, ParseIntError> ParseInt64Checked(std::string_view text, Sign sign) {
  const char* first = text.data();
  const char* const last = first + text.size();
  // from_chars reads a '-' of its own but never a '+'; one taken here must be followed by a digit, so
  // "+-5" stays malformed.
  if (sign == Sign::PlusOrMinus && first != last && *first == '+') {
    ++first;
    if (first == last || !isDigit(*first)) return std::unexpected(ParseIntError::Invalid);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseIntError::OutOfRange);
  if (ec != std::errc() || end != last) return std::unexpected(ParseIntError::Invalid);
  return value;
}

std::optional<std::int64_t> ParseInt64(std::string_view text, Sign sign) {
  auto parsed = ParseInt64Checked(text, sign);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::uint64_t> ParseUint64(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* const last = text.data() + text.size();
  // For an unsigned type from_chars takes no sign at all.
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || end != last || value > max) return std::nullopt;
  return value;
}

}  // namespace orvanta::platform
