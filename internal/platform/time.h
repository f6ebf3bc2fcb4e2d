#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace orvanta::platform {

/// An instant with nanosecond precision and the zone offset it is shown in.
/// Unlike std::chrono::sys_time<nanoseconds>, it reaches back to 0001-01-01T00:00:00Z, the zero time,
/// which is what a default-constructed Time holds and what a time never set is written as.
class Time {
 public:
  /// Seconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  /// The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  /// The current time in UTC, to the nanosecond the system clock gives.
  static Time Now();
  /// The UTC time `ns` nanoseconds after the Unix epoch.
  static Time FromUnixNanos(std::int64_t ns);
  /// The UTC time `sec` seconds plus `nsec` nanoseconds after the Unix epoch; nsec may lie outside [0, 1e9).
  static Time FromUnix(std::int64_t sec, std::int64_t nsec);
  /// The UTC time of a system_clock time point.
  static Time FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t);

  /// True for the zero time, whatever the offset.
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  /// Whole seconds since the Unix epoch (floored).
  std::int64_t Unix() const { return sec_; }
  /// Milliseconds since the Unix epoch (floored); saturates outside the int64 range.
  std::int64_t UnixMilli() const;
  /// Nanoseconds since the Unix epoch; saturates outside the int64 range (years before 1678 or after 2262).
  std::int64_t UnixNanos() const;
  /// The nanosecond within the second, in [0, 1e9).
  std::int32_t Nanosecond() const { return nsec_; }
  /// The zone offset east of UTC in seconds; 0 is UTC.
  std::int32_t OffsetSeconds() const { return offset_; }
  /// The time point on system_clock; saturates outside its range.
  std::chrono::sys_time<std::chrono::nanoseconds> ToSysTime() const;

  /// This time moved by d, keeping the offset.
  Time Add(std::chrono::nanoseconds d) const;
  /// The duration this - u; saturates at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;
  /// True if this instant is before u's.
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  /// True if this instant is after u's.
  bool After(const Time& u) const { return u.Before(*this); }
  /// True if both denote the same instant, whatever their offsets.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  /// The same instant shown in UTC.
  Time UTC() const { return WithOffset(0); }
  /// The same instant shown at the given offset east of UTC in seconds.
  Time WithOffset(std::int32_t offset_seconds) const;

  /// Same instant and same offset (use Equal to compare instants only).
  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;  // seconds since the Unix epoch, UTC
  std::int32_t nsec_ = 0;                // [0, 1e9)
  std::int32_t offset_ = 0;              // seconds east of UTC
};

/// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and "Z" for UTC,
/// e.g. 2024-05-01T10:00:00.12Z or 2024-05-01T12:00:00+02:00.
std::string FormatRFC3339(const Time& t);
/// FormatRFC3339's text appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);

/// Reads YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|z|±hh:mm); the offset is kept so the time writes back as read.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace orvanta::platform
