/*
 * Checks three small helpers without any I/O: error values that are wrapped in layers yet still
 * match their kind, random UUIDs, and trimming of white space in UTF-8 text.
 */
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/error.h"
#include "internal/platform/strings.h"
#include "internal/platform/uuid.h"

namespace orvanta::platform {
namespace {

inline constexpr ErrorKind kNotFound{"thing not found"};
// Has the same text as kNotFound but is a separate object, so a match by text would show up as a
// false positive.
inline constexpr ErrorKind kSameText{"thing not found"};

TEST(Error, WrappingKeepsTheCauseRecognisable) {
  Error cause(kNotFound);
  EXPECT_EQ(cause.Message(), "thing not found");
  // Two layers, so that Is() has to look past the first cause, while Cause() peels off one layer
  // and leaves "inner: thing not found".
  Error wrapped = Error::Wrap("parse redis url", Error::Wrap("inner", cause));
  EXPECT_EQ(wrapped.Message(), "parse redis url: inner: thing not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  // Kinds compare by identity, not by text.
  EXPECT_FALSE(wrapped.Is(kSameText));
  EXPECT_FALSE(Error("thing not found").Is(kNotFound));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "inner: thing not found");
  EXPECT_EQ(fmt::format("failed: {}", wrapped), "failed: parse redis url: inner: thing not found");
}

TEST(UUID, Version4CanonicalAndUnique) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits, binary 10.
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Strings, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a\r\n", "a"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},          // no-break space, em space
      {"\xE3\x80\x80y\xE2\x80\xA8", "y"},      // ideographic space, line separator
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},      // zero-width space is not white space
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF a \xFF", "\xFF a \xFF"},          // invalid bytes stay
      {"   ", ""},
  };
  // Multi-byte spaces must go as a whole, while the bytes of other characters stay.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvanta::platform
