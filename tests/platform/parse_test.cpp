/*
 * Feeds decimal texts to the integer parsers and compares each result with a table, where nullopt
 * stands for a refusal. Every signed row is parsed twice, with the default sign rule and with a
 * leading plus allowed, so one row fixes both modes. The checked variant has its own test, because
 * an empty optional cannot tell a number that is too large from text that is no number. The
 * unsigned table gives an upper bound with each text.
 */
#include "internal/platform/parse.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace orvanta::platform {
namespace {

constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

TEST(ParseTest, Int64) {
  struct Case {
    std::string_view text;
    // Result when no sign rule is passed. "+42" is the one row where the two columns differ:
    // nullopt here, 42 with the plus allowed.
    std::optional<std::int64_t> minusOnly;    // Sign::Minus
    std::optional<std::int64_t> plusOrMinus;  // Sign::PlusOrMinus
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"-42", -42, -42},
      {"-0", 0, 0},
      {"+42", std::nullopt, 42},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"+ 5", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.minusOnly) << '"' << c.text << '"';
    EXPECT_EQ(ParseInt64(c.text, Sign::PlusOrMinus), c.plusOrMinus) << '"' << c.text << "\" with '+'";
  }
}

TEST(ParseTest, Int64CheckedTellsOverflowFromJunk) {
  // One past the int64 maximum; the next line is one below the minimum. Both are well-formed
  // numbers, so the error must be OutOfRange and not Invalid.
  EXPECT_EQ(ParseInt64Checked("9223372036854775808").error(), ParseIntError::OutOfRange);
  EXPECT_EQ(ParseInt64Checked("-9223372036854775809").error(), ParseIntError::OutOfRange);
  EXPECT_EQ(ParseInt64Checked("+9223372036854775808", Sign::PlusOrMinus).error(), ParseIntError::OutOfRange);
  // Digits out of range win over what follows them, as std::from_chars reports it.
  EXPECT_EQ(ParseInt64Checked("99999999999999999999x").error(), ParseIntError::OutOfRange);
  EXPECT_EQ(ParseInt64Checked("12x").error(), ParseIntError::Invalid);
  EXPECT_EQ(ParseInt64Checked("").error(), ParseIntError::Invalid);
  // Without Sign::PlusOrMinus the plus itself is junk, hence Invalid although the digit fits.
  EXPECT_EQ(ParseInt64Checked("+1").error(), ParseIntError::Invalid);
  EXPECT_EQ(ParseInt64Checked("-17").value(), -17);
}

TEST(ParseTest, Uint64) {
  struct Case {
    std::string_view text;
    // Inclusive bound: with 65535, the text "65535" is accepted and "65536" gives nullopt.
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  constexpr std::uint64_t kAny = UINT64_MAX;
  const Case cases[] = {
      {"0", kAny, 0},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"0", 65535, 0},
      {"18446744073709551615", kAny, UINT64_MAX},
      {"18446744073709551616", kAny, std::nullopt},
      {"", kAny, std::nullopt},
      {"+1", kAny, std::nullopt},
      {"-1", kAny, std::nullopt},
      {"-0", kAny, std::nullopt},
      {" 1", kAny, std::nullopt},
      {"1 ", kAny, std::nullopt},
      {"1-2", kAny, std::nullopt},
      {"80x", kAny, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUint64(c.text, c.max), c.want) << '"' << c.text << "\" max " << c.max;
}

}  // namespace
}  // namespace orvanta::platform
