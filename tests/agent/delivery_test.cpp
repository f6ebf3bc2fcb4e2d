// The agent's decisions around one print, from tables: print or acknowledge again, the REPRINT
// banner, the acknowledgement after the printer's report, and the wait for a confirmation.

#include <string>

#include <gtest/gtest.h>

#include "clients/agent/delivery.h"

namespace orvanta::agent {
namespace {

using namespace std::chrono_literals;
using ledger::Mark;
using ledger::Record;
using printer::Condition;
using printer::Confirmation;

// A printed record settles the matter only for its own round: its first field is compared with
// replays. Record 1 with one replay is already printed, while record 1 with two replays prints
// again under the banner. A partial record asks for the banner even in the same round. No row
// expects both flags, and both false means a plain first print.
TEST(AgentDelivery, PlanTellsRedeliveriesAndReplaysApart) {
  // The complete column decides what a missing record means. For attempt 2 without a record, a
  // complete ledger proves the task was never printed here, so no banner; an incomplete one
  // cannot, so the banner is expected. A record that is present counts either way.
  struct Case {
    const char* name;
    std::int64_t attempts;
    std::uint32_t replays;
    std::optional<Record> known;
    bool complete;
    bool already;
    bool reprint;
  } cases[] = {
      {"first delivery", 1, 0, std::nullopt, true, false, false},
      {"redelivery of a task this agent never printed", 2, 0, std::nullopt, true, false, false},
      {"redelivery after the acknowledgement was lost", 2, 0, Record{0, Mark::kPrinted, {}}, true, true, false},
      {"the same after a damaged ledger was set aside", 3, 0, Record{0, Mark::kPrinted, {}}, false, true, false},
      {"redelivery after a ticket that may be half printed", 2, 0, Record{0, Mark::kPartial, {}}, true, false, true},
      {"replay of a printed task", 1, 1, Record{0, Mark::kPrinted, {}}, true, false, true},
      {"second replay, printed in the first", 1, 2, Record{1, Mark::kPrinted, {}}, true, false, true},
      {"replay already printed in this round", 2, 1, Record{1, Mark::kPrinted, {}}, true, true, false},
      {"replay of a task this agent never printed", 1, 1, std::nullopt, true, false, false},
      {"no ledger: first delivery", 1, 0, std::nullopt, false, false, false},
      {"no ledger: redelivery", 2, 0, std::nullopt, false, false, true},
      {"no ledger: replay", 1, 1, std::nullopt, false, false, true},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run, so one run shows
  // every row that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = PlanDelivery(c.attempts, c.replays, c.known, c.complete);
    EXPECT_EQ(plan.AlreadyPrinted, c.already);
    EXPECT_EQ(plan.Reprint, c.reprint);
  }
}

// The first flag of the report separates "not printed" from "failed, retry": once it is true,
// paper may carry part of the ticket. A confirmation outweighs a bad condition afterwards, and a
// missing one outweighs a good condition.
TEST(AgentDelivery, JudgeSaysNotPrintedOnlyWhenNothingWentOut) {
  // An empty recorded value goes with the rows where nothing went out. The kPartial rows tie in
  // with the table above, where such a record puts the banner on the redelivery.
  struct Case {
    const char* name;
    printer::Report report;
    std::string_view status;
    const char* error;
    std::optional<Mark> recorded;
  } cases[] = {
      {"printed, judged by the status", {Condition::kOk, "", true, true, Confirmation::kNotAsked},
       kStatusCompleted, "", Mark::kPrinted},
      {"printed, paper near its end", {Condition::kPaperNearEnd, "", true, true, Confirmation::kNotAsked},
       kStatusCompleted, "", Mark::kPrinted},
      {"confirmed, though the paper ran out after it", {Condition::kPaperOut, "", true, true, Confirmation::kConfirmed},
       kStatusCompleted, "", Mark::kPrinted},
      {"asked to confirm, no answer", {Condition::kOk, "", true, true, Confirmation::kMissing},
       kStatusFailedRetry, "printer: print not confirmed", Mark::kPartial},
      {"written, then the cover opened", {Condition::kCoverOpen, "", true, true, Confirmation::kNotAsked},
       kStatusFailedRetry, "printer: cover open", Mark::kPartial},
      {"cut off within the ticket", {Condition::kNotResponding, "", true, false, Confirmation::kNotAsked},
       kStatusFailedRetry, "printer: not responding", Mark::kPartial},
      {"no answer to the status request", {Condition::kNotResponding, "", false, false, Confirmation::kNotAsked},
       kStatusNotPrinted, "printer: not responding", std::nullopt},
      {"paper out before the ticket", {Condition::kPaperOut, "", false, false, Confirmation::kNotAsked},
       kStatusNotPrinted, "printer: paper out", std::nullopt},
      {"offline before the ticket", {Condition::kOffline, "", false, false, Confirmation::kNotAsked},
       kStatusNotPrinted, "printer: offline", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = Judge(c.report);
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.Recorded, c.recorded);
  }
}

// The expected wait is the time left in the lease less one second, held between 1 s and 10 s. A
// lease ending 5.5 s from now gives 4.5 s; 15 s gives 14, cut to 10; 1.2 s gives 0.2, raised to 1.
// A lease that is absent or cannot be parsed gives the full 10 s.
TEST(AgentDelivery, ConfirmationWaitsUpToTenSecondsInsideTheLease) {
  // A fixed moment is passed in as the present, so the waits do not depend on the machine's clock.
  const auto now = *ParseTime("2024-05-01T10:00:00Z");
  struct Case {
    const char* lease;
    std::chrono::steady_clock::duration wait;
  } cases[] = {
      {"2024-05-01T10:00:15Z", 10s},
      {"2024-05-01T10:00:05.5Z", 4500ms},
      {"2024-05-01T12:00:05.5+02:00", 4500ms},
      {"2024-05-01T10:00:01.2Z", 1s},  // nearly over: still a second for the printer
      {"2024-05-01T09:59:00Z", 1s},    // over by our clock
      {"", 10s},                       // no lease given
      {"soon", 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lease);
    EXPECT_EQ(ConfirmWait(c.lease, now), c.wait);
  }
  // The remainder by one second leaves just the fraction, which shows that all nine digits
  // survive; a microsecond clock type would yield 123456000 ns.
  EXPECT_EQ(ParseTime("2024-05-01T10:00:15.123456789Z")->time_since_epoch() % 1s, 123456789ns);
  // Each text breaks one rule: a space for the T, no zone, month 13, a point without digits, and
  // text after the zone. The last shows that the whole input must match, not merely its beginning.
  for (const char* bad : {"2024-05-01 10:00:15Z", "2024-05-01T10:00:15", "2024-13-01T10:00:15Z", "2024-05-01T10:00:15.Z",
                          "2024-05-01T10:00:15Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta::agent
