/*
 * Converts between instants and RFC 3339 text, and does the arithmetic on instants. A time is held
 * as whole seconds since 1970, nanoseconds within that second and a zone offset; FromUnix brings
 * the first two into normal form, and the other constructors, Add and the parser go through it.
 * The offset changes only how a time is written, not which instant it is. Formatting adds the
 * offset and splits the result into days and seconds of the day, and parsing runs the same steps
 * backwards.
 */
#include "internal/platform/time.h"

#include <limits>

#include <fmt/format.h>

namespace orvanta::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where plain division rounds toward zero, so times before 1970
// land in the right day: -1 / 86400 gives -1 here, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Clamps to the int64 range, so a result too large to represent becomes the nearest limit instead
// of wrapping.
std::int64_t Saturate(__int128 v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0, and (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 1970-01-01 gives era 4 and day 135080 within it, 719468
  // in total, so the subtraction makes it day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil: finds the 400-year era, then the year, the day and the month
// within it, still counting from March until the last two steps.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far, so that dividing by 365 gives a year
  // from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Reads exactly n ASCII digits at text[pos]; false if any is not a digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::unexpected<Error> ParseFailure(std::string_view text, std::string_view reason) {
  return Fail(fmt::format("parsing time \"{}\": {}", text, reason));
}

}  // namespace

Time Time::Now() {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return FromUnixNanos(ns.time_since_epoch().count());
}

Time Time::FromUnixNanos(std::int64_t ns) { return FromUnix(0, ns); }

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  // Floor division keeps nsec_ between 0 and 999999999 even for negative input: (0, -1) becomes
  // second -1 with 999999999 nanoseconds.
  const std::int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<std::int32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = 0;
  return t;
}

Time Time::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return FromUnixNanos(t.time_since_epoch().count());
}

std::int64_t Time::UnixMilli() const {
  // Since nsec_ is never negative, this rounds toward the past: one nanosecond before 1970 gives
  // -1000 + 999 = -1.
  return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000);
}

std::int64_t Time::UnixNanos() const {
  return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::ToSysTime() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNanos()));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Only the part of d below one second joins nsec_, so that sum cannot overflow; whole seconds
  // are added separately. FromUnix resets the offset, hence its copy below.
  Time t = FromUnix(sec_, static_cast<std::int64_t>(nsec_) + d.count() % kNanosPerSecond);
  t.sec_ += d.count() / kNanosPerSecond;
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  // The scaling to nanoseconds is done in 128 bits, as a gap of about 292 years already fills an
  // int64.
  const __int128 diff = static_cast<__int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return std::chrono::nanoseconds(Saturate(diff));
}

Time Time::WithOffset(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

namespace {

// Appends a non-negative number with at least `width` digits (zero-padded).
void AppendPadded(std::string& out, std::int64_t v, int width) {
  // Filled from the end: the digits come out least significant first.
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

}  // namespace

void AppendRFC3339(std::string& out, const Time& t) {
  // Shifting by the offset first lets the date and clock fields be computed as if the local time
  // were UTC.
  const std::int64_t local = t.Unix() + t.OffsetSeconds();
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);

  if (c.year < 0) out.push_back('-');
  AppendPadded(out, c.year < 0 ? -static_cast<std::int64_t>(c.year) : c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, sod % 60, 2);

  if (t.Nanosecond() != 0) {
    // Nine digits, trailing zeros dropped.
    char frac[9];
    std::int64_t ns = t.Nanosecond();
    for (int i = 8; i >= 0; --i, ns /= 10) frac[i] = static_cast<char>('0' + ns % 10);
    // The loop needs no lower bound, because the nanoseconds are nonzero here and so some digit
    // stops it.
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }

  const std::int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is written separately, so the minutes come from the magnitude: -19800 gives 330,
    // written as -05:30.
    const std::int32_t mins = (off < 0 ? -off : off) / 60;
    out.push_back(off < 0 ? '-' : '+');
    AppendPadded(out, mins / 60, 2);
    out.push_back(':');
    AppendPadded(out, mins % 60, 2);
  }
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  // The longest form with a four-digit year: 19 characters of date and time, 10 of fraction, 6 of
  // offset.
  out.reserve(35);
  AppendRFC3339(out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  // Fixed part: YYYY-MM-DDTHH:MM:SS
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty is the fixed part plus at least one zone character, which also makes text[19] below a
  // valid read.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return ParseFailure(text, "not an RFC 3339 time");
  }
  if (month < 1 || month > 12) return ParseFailure(text, "month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) {
    return ParseFailure(text, "day out of range");
  }
  if (hour > 23) return ParseFailure(text, "hour out of range");
  if (minute > 59) return ParseFailure(text, "minute out of range");
  // A leap second written as :60 is refused too.
  if (second > 59) return ParseFailure(text, "second out of range");

  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is an error rather than being rounded away, which also keeps nsec below one
      // second.
      if (++n > 9) return ParseFailure(text, "more than nine fractional digits");
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
    }
    if (n == 0) return ParseFailure(text, "missing fractional digits");
    // Scales the fraction to nanoseconds: ".5" has one digit, so eight more factors of ten make
    // 500000000.
    for (std::size_t i = n; i < 9; ++i) nsec *= 10;
  }

  std::int32_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om)) return ParseFailure(text, "not an RFC 3339 time");
    if (oh > 23 || om > 59) return ParseFailure(text, "time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return ParseFailure(text, "not an RFC 3339 time");
  }

  const std::int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                 kSecondsPerDay +
                             hour * 3600 + minute * 60 + second;
  // The text gives local time, so the offset is subtracted to get the instant: 10:00:00+02:00 is
  // 08:00:00 UTC. Keeping the offset lets the time be written back in its own zone.
  return Time::FromUnix(local - offset, nsec).WithOffset(offset);
}

}  // namespace orvanta::platform
