/*
 * Decides what happens to a delivered task on either side of printing, with no I/O and no state
 * kept between calls. Before printing, the ledger's record and the delivery counters become a plan
 * to skip, print or print as a copy. Afterwards the printer's report becomes an acknowledgement
 * status, an error text and the mark for the ledger. Separately, the lease's end is parsed and
 * turned into a bounded wait for the confirmation.
 */
#include "clients/agent/delivery.h"

#include <algorithm>

namespace orvanta::agent {

Plan PlanDelivery(std::int64_t attempts, std::uint32_t replays, const std::optional<ledger::Record>& known,
                  bool complete) {
  // A record settles the matter alone; `attempts` and `complete` count only without one.
  if (known) {
    // Printed in this round: the server did not hear of it. In an earlier round: a replay, which
    // prints again, as a copy. Partly printed: the kitchen may hold half a ticket.
    if (known->Round >= replays && known->State == ledger::Mark::kPrinted) return {.AlreadyPrinted = true};
    return {.Reprint = true};
  }
  // A ledger that is whole knows this agent never printed the task. Without one, any earlier
  // delivery (an earlier attempt, or an earlier round before a replay) may have printed it.
  return {.Reprint = !complete && (attempts > 1 || replays > 0)};
}

Verdict Judge(const printer::Report& report) {
  if (!report.Started) {
    return {kStatusNotPrinted, std::string(printer::ErrorText(report.State)), std::nullopt};
  }
  // An answered confirmation outranks the status, so a printer that can no longer print after the
  // ticket still yields "completed".
  if (report.Written && report.Confirmed == printer::Confirmation::kConfirmed) {
    return {kStatusCompleted, {}, ledger::Mark::kPrinted};
  }
  if (report.Written && report.Confirmed == printer::Confirmation::kMissing) {
    return {kStatusFailedRetry, std::string(kNotConfirmed), ledger::Mark::kPartial};
  }
  if (report.Written && printer::CanPrint(report.State)) return {kStatusCompleted, {}, ledger::Mark::kPrinted};
  std::string error(printer::ErrorText(report.State));
  // A failed write can leave a condition that has no error text; the retry must still carry a
  // reason.
  if (error.empty()) error = printer::ErrorText(printer::Condition::kNotResponding);
  return {kStatusFailedRetry, std::move(error), ledger::Mark::kPartial};
}

}  // namespace orvanta::agent

namespace orvanta::agent {
namespace {

// Exactly `n` digits at `at`, moved past.
bool Digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
  // On failure `at` stays put, but `out` may already be overwritten.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || (s[at] != c && !(c == 'T' && s[at] == 't'))) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  std::size_t at = 0;
  int y, mo, d, h, mi, sec;
  // The order is the format itself: each call moves `at`, and the first failure stops the chain
  // before any unset number is read.
  if (!Digits(s, at, 4, y) || !Expect(s, at, '-') || !Digits(s, at, 2, mo) || !Expect(s, at, '-') ||
      !Digits(s, at, 2, d) || !Expect(s, at, 'T') || !Digits(s, at, 2, h) || !Expect(s, at, ':') ||
      !Digits(s, at, 2, mi) || !Expect(s, at, ':') || !Digits(s, at, 2, sec)) {
    return std::nullopt;
  }
  nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::int64_t ns = 0;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but dropped, which also keeps `ns` from overflowing.
      if (n < 9) ns = ns * 10 + (s[at] - '0'), ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" gives 5 with n = 1, then eight more zeros make 500000000.
    for (; n < 9; ++n) ns *= 10;
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    ++at;
    int oh, om;
    if (!Digits(s, at, 2, oh) || !Expect(s, at, ':') || !Digits(s, at, 2, om)) return std::nullopt;
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds and rolls into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Subtracting the offset gives UTC: 10:00 at -05:30 is -330 minutes, hence 15:30.
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + fraction - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::chrono::steady_clock::duration ConfirmWait(std::string_view leasedUntil, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const steady_clock::duration limit = kConfirmLimit;
  auto end = ParseTime(leasedUntil);
  if (!end) return limit;
  const auto left = duration_cast<steady_clock::duration>(*end - now - seconds(1));
  // A lease ending in 6 s gives 5 s, one ending in 30 s gives 10 s, and one already over gives 1
  // s.
  return std::clamp<steady_clock::duration>(left, seconds(1), limit);
}

}  // namespace orvanta::agent
