/*
 * Exercises a time value that holds an instant to the nanosecond together with the offset it is
 * shown in. Formatting is checked against fixed Unix seconds, and each accepted text is parsed,
 * compared as nanoseconds and then written back, so that parser and formatter are tested against
 * each other. The default value is the start of year 1, not 1970, which puts it beyond what int64
 * nanoseconds can reach. Plain equality also compares the offset, while Equal looks at the instant
 * alone.
 */
#include "internal/platform/time.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace orvanta::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Year 1 begins 719162 days before 1970, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // Being zero depends on the instant only: an offset leaves it zero, a single nanosecond does
  // not.
  EXPECT_TRUE(zero.WithOffset(3600).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());

  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
}

TEST(TimeTest, FormatRFC3339) {
  const std::int64_t base = 1714557600;  // 2024-05-01T10:00:00Z
  struct Case {
    Time t;
    std::string want;
  };
  // The fraction loses its trailing zeros, and its dot when nothing is left: 120'000'000 ns prints
  // as .12, while 1 ns needs all nine digits. An offset shifts the clock reading and replaces the
  // Z: 10:00 UTC at -09:30 reads 00:30 on the same day.
  const Case cases[] = {
      {Time::FromUnix(base, 0), "2024-05-01T10:00:00Z"},
      {Time::FromUnix(base, 120'000'000), "2024-05-01T10:00:00.12Z"},
      {Time::FromUnix(base, 1), "2024-05-01T10:00:00.000000001Z"},
      {Time::FromUnix(base, 999'999'999), "2024-05-01T10:00:00.999999999Z"},
      {Time::FromUnix(base, 0).WithOffset(2 * 3600), "2024-05-01T12:00:00+02:00"},
      {Time::FromUnix(base, 500'000'000).WithOffset(-(9 * 3600 + 30 * 60)), "2024-05-01T00:30:00.5-09:30"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799, 0), "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    std::string in;
    // The digit separator in the rows splits whole seconds from nanoseconds. The offset is
    // subtracted to reach UTC: 23:59:59+23:59 is 00:00:59Z on the same day, which is 1714521659.
    std::int64_t unix_nanos;
    // Not always the input: a lower-case z becomes Z, trailing zeros of the fraction go, and
    // +00:00 is written as Z.
    std::string written;  // how it writes back
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600'000000000, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00z", 1714557600'000000000, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.12Z", 1714557600'120000000, "2024-05-01T10:00:00.12Z"},
      {"2024-05-01T10:00:00.120000000Z", 1714557600'120000000, "2024-05-01T10:00:00.12Z"},
      {"2024-05-01T10:00:00.000000001Z", 1714557600'000000001, "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T12:00:00+02:00", 1714557600'000000000, "2024-05-01T12:00:00+02:00"},
      {"2024-05-01T05:30:00.5-04:30", 1714557600'500000000, "2024-05-01T05:30:00.5-04:30"},
      {"2024-05-01T10:00:00+00:00", 1714557600'000000000, "2024-05-01T10:00:00Z"},
      {"2024-02-29T00:00:00Z", 1709164800'000000000, "2024-02-29T00:00:00Z"},
      {"2024-05-01T23:59:59+23:59", 1714521659'000000000, "2024-05-01T23:59:59+23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // A failure here ends the whole test, so the rows after it are not tried; the trace above
    // names the row.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UnixNanos(), c.unix_nanos);
    EXPECT_EQ(FormatRFC3339(*t), c.written);
  }
}

TEST(TimeTest, ParseRFC3339Rejects) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",          // no zone
      "2024-05-01 10:00:00Z",         // space instead of T
      "2024-05-01t10:00:00Z",         // lower-case t
      "2024-05-01T10:00Z",            // no seconds
      "24-05-01T10:00:00Z",           // short year
      "2024-5-01T10:00:00Z",          // one-digit month
      "2024-00-01T10:00:00Z",         // month 0
      "2024-13-01T10:00:00Z",         // month 13
      "2024-05-00T10:00:00Z",         // day 0
      "2024-04-31T10:00:00Z",         // April has 30 days
      "2023-02-29T10:00:00Z",         // not a leap year
      "1900-02-29T10:00:00Z",         // century, not a leap year
      "2024-05-01T24:00:00Z",         // hour 24
      "2024-05-01T10:60:00Z",         // minute 60
      "2024-05-01T10:00:60Z",         // second 60
      "2024-05-01T10:00:00.Z",        // dot without digits
      "2024-05-01T10:00:00.1234567890Z",  // ten digits
      "2024-05-01T10:00:00,5Z",       // comma
      "2024-05-01T10:00:00+0200",     // offset without colon
      "2024-05-01T10:00:00+02",       // short offset
      "2024-05-01T10:00:00+24:00",    // offset hour 24
      "2024-05-01T10:00:00+02:60",    // offset minute 60
      "2024-05-01T10:00:00ZZ",        // trailing text
      "2024-05-01T10:00:00Z ",        // trailing space
      " 2024-05-01T10:00:00Z",        // leading space
      "2024-05-01T10:00:00UTC",
      "+024-05-01T10:00:00Z",
  };
  for (const char* in : cases) {
    auto t = ParseRFC3339(in);
    // The streamed message is evaluated only when the expectation fails, that is, when t does hold
    // a value, so *t is not read for a text that was refused as expected.
    EXPECT_FALSE(t.has_value()) << "accepted \"" << in << "\" as " << FormatRFC3339(*t);
  }
}

TEST(TimeTest, UnixNanosRoundTripAndArithmetic) {
  const Time t = Time::FromUnixNanos(-1);
  EXPECT_EQ(t.Unix(), -1);
  // The nanosecond part counts forward even before 1970: -1 ns is second -1 plus 999'999'999 ns.
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  EXPECT_EQ(t.UnixNanos(), -1);

  const Time a = Time::FromUnix(1714557600, 900'000'000);
  // The sum carries into the seconds: 0.9 s + 0.2 s gives 10:00:01.1.
  const Time b = a.Add(milliseconds(200));
  EXPECT_EQ(FormatRFC3339(b), "2024-05-01T10:00:01.1Z");
  EXPECT_EQ(b.Sub(a), milliseconds(200));
  EXPECT_EQ(b.Add(-milliseconds(200)), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));

  // Offsets change how a time is shown, not the instant.
  const Time shown = a.WithOffset(3600);
  EXPECT_TRUE(shown.Equal(a));
  EXPECT_NE(shown, a);
  // Equal again under plain comparison, since a was made without an offset.
  EXPECT_EQ(shown.UTC(), a);
  EXPECT_EQ(shown.Add(hours(1)).OffsetSeconds(), 3600);

  // The zero time is far outside the int64 nanosecond range.
  EXPECT_EQ(Time().UnixNanos(), std::numeric_limits<std::int64_t>::min());
  // About -6.2e19 ns would be needed, while int64 ends near -9.2e18, so both the conversion and
  // the difference stop at the minimum instead of wrapping.
  EXPECT_EQ(Time().Sub(a), nanoseconds::min());
}

TEST(TimeTest, NowIsUTCAndRecent) {
  // Readings on both sides bracket Now(), so the check needs no guessed tolerance.
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_FALSE(now.IsZero());
  EXPECT_GE(now.ToSysTime(), std::chrono::time_point_cast<nanoseconds>(before));
  EXPECT_LE(now.ToSysTime(), std::chrono::time_point_cast<nanoseconds>(after));
  EXPECT_EQ(Time::FromSysTime(now.ToSysTime()), now);
}

}  // namespace
}  // namespace orvanta::platform
