#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace orvanta::platform {

/// The signs a parsed integer may start with; at most one is ever taken.
enum class Sign {
  Minus,        // an optional '-'
  PlusOrMinus,  // an optional '+' or '-'
};

/// Why a text is not an integer: not decimal digits as a whole, or digits beyond the type's range.
enum class ParseIntError { Invalid, OutOfRange };

/// The decimal integer that is the whole text: an optional sign as `sign` allows, then one or more digits
/// and nothing else (no blanks, no fraction, no exponent). Digits out of range report OutOfRange even when
/// junk follows them.
std::expected<std::int64_t, ParseIntError> ParseInt64Checked(std::string_view text, Sign sign = Sign::Minus);

/// As ParseInt64Checked, with nothing for either failure.
std::optional<std::int64_t> ParseInt64(std::string_view text, Sign sign = Sign::Minus);

/// Decimal digits only (no sign, no blanks), at most `max`.
std::optional<std::uint64_t> ParseUint64(std::string_view text,
                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace orvanta::platform
