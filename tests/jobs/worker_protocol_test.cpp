// The dispatch worker's decisions alone: no store, no hub, no timer.

#include <gtest/gtest.h>

#include "internal/jobs/worker_protocol.h"

namespace orvanta::jobs::detail {
namespace {

using namespace std::chrono_literals;
using A = enum Step::Action;

// Runs NextStep over a table of situations. Each row sets only the fields that differ from a
// default Situation, which stands for a live session with no stop, hold, drain or claim result.
// The rows also fix the order of precedence: a stop wins over a lost session, and a hold wins over
// draining. A task in hand goes back when the printer is held, but is still delivered when the
// worker is merely draining.
TEST(WorkerProtocol, NextStepFromWhatTheWorkerKnows) {
  struct Case {
    const char* name;
    Situation s;
    A action;
    enum Wait wait;
    std::optional<std::string_view> giveBack;  // the reason, when the task in hand goes back first
    // Left out of most rows, so false there. A failed claim is an error only while the worker runs
    // on: the row that is also stopped expects false.
    bool claimError = false;
  };
  // The last rows pair polling with announcements for the same claim result. With no task, polling
  // gives kWakeableTick and announcements give kIdle. After a dead-lettered task, announcements
  // mean no wait at all, since more tasks may be queued behind it. After a failed claim neither
  // mode may be cut short by a wake-up, or a failing store would be asked again at once.
  const Case cases[] = {
      {"nothing in hand: claim", {}, A::kClaim, Wait::kNone, std::nullopt},
      {"stopped: end", {.Stopped = true}, A::kEnd, Wait::kNone, std::nullopt},
      {"stopped with a task in hand: give it back, then end",
       {.Stopped = true, .Claimed = InHand::kTask}, A::kEnd, Wait::kNone, kDisconnectedBeforeDelivery},
      {"stopped after a failed claim: nothing to give back",
       {.Stopped = true, .Claimed = InHand::kClaimFailed}, A::kEnd, Wait::kNone, std::nullopt},
      {"session gone: leave the table", {.SessionLive = false}, A::kLeave, Wait::kNone, std::nullopt},
      {"session gone with a task in hand: give it back, then leave",
       {.SessionLive = false, .Claimed = InHand::kTask}, A::kLeave, Wait::kNone, kDisconnectedBeforeDelivery},
      {"stopped and gone: the stop wins (no leave)",
       {.Stopped = true, .SessionLive = false}, A::kEnd, Wait::kNone, std::nullopt},
      {"held: claim nothing", {.Held = true}, A::kWait, Wait::kHold, std::nullopt},
      {"held with a task in hand: give it back, then hold",
       {.Held = true, .Claimed = InHand::kTask}, A::kWait, Wait::kHold, kPrinterCannotPrint},
      {"held and draining: hold", {.Held = true, .Draining = true}, A::kWait, Wait::kHold, std::nullopt},
      {"draining, nothing in hand: wait for the stop", {.Draining = true}, A::kWait, Wait::kUntilStopped, std::nullopt},
      {"draining with a task from the last outcome: deliver it",
       {.Draining = true, .Claimed = InHand::kTask}, A::kDeliver, Wait::kNone, std::nullopt},
      {"a task in hand: deliver", {.Claimed = InHand::kTask}, A::kDeliver, Wait::kNone, std::nullopt},
      {"no task, polling: the next tick or a wake-up",
       {.Claimed = InHand::kNoTask}, A::kWait, Wait::kWakeableTick, std::nullopt},
      {"no task, announcements on: idle", {.WaitForWakeUps = true, .Claimed = InHand::kNoTask}, A::kWait, Wait::kIdle,
       std::nullopt},
      {"dead-lettered, announcements on: claim again at once",
       {.WaitForWakeUps = true, .Claimed = InHand::kDeadLettered}, A::kWait, Wait::kNone, std::nullopt},
      {"dead-lettered, polling: the next tick or a wake-up",
       {.Claimed = InHand::kDeadLettered}, A::kWait, Wait::kWakeableTick, std::nullopt},
      {"failed claim, polling: the next tick, no wake-up",
       {.Claimed = InHand::kClaimFailed}, A::kWait, Wait::kPollTick, std::nullopt, true},
      {"failed claim, announcements on: back off one poll interval",
       {.WaitForWakeUps = true, .Claimed = InHand::kClaimFailed}, A::kWait, Wait::kBackOff, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Step step = NextStep(c.s);
    EXPECT_EQ(step.Action, c.action) << c.name;
    EXPECT_EQ(step.Wait, c.wait) << c.name;
    EXPECT_EQ(step.ClaimError, c.claimError) << c.name;
    // Must be an ASSERT: the next check dereferences Return, which is undefined on an empty
    // optional. A mismatch ends the whole test, so later rows then go unchecked.
    ASSERT_EQ(step.Return.has_value(), c.giveBack.has_value()) << c.name;
    if (c.giveBack) {
      EXPECT_EQ(step.Return->Reason, *c.giveBack) << c.name;
    }
  }
}

// How each give-back runs: one that ends the worker must outlive its stop; one for a held printer
// is not a requeue in the counters.
TEST(WorkerProtocol, GiveBacksRunAsTheirCauseRequires) {
  // The two causes expect opposite values for both flags, so a mix-up between them fails here.
  auto gone = NextStep({.SessionLive = false, .Claimed = InHand::kTask}).Return;
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Detached);
  EXPECT_TRUE(gone->Counted);
  auto held = NextStep({.Held = true, .Claimed = InHand::kTask}).Return;
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Detached);
  EXPECT_FALSE(held->Counted);
  // A failed delivery is the third combination: counted like a lost session, but not detached,
  // because the worker stays on and waits before it tries again. The loop covers polling (false)
  // and announcements (true).
  for (bool wake : {false, true}) {
    Step failed = AfterFailedDelivery(wake);
    ASSERT_TRUE(failed.Return) << wake;
    EXPECT_EQ(failed.Return->Reason, kDisconnectedBeforeDelivery);
    EXPECT_TRUE(failed.Return->Counted);
    EXPECT_FALSE(failed.Return->Detached);
    // The requeue announces the task again: the pause after it must not end on that wake-up.
    EXPECT_EQ(failed.Wait, wake ? Wait::kBackOff : Wait::kPollTick) << wake;
  }
}

// Right after its own claim the worker acts on what the claim found; a stop that cut the claim short
// ends it quietly.
TEST(WorkerProtocol, AfterItsOwnClaim) {
  // The first flag is the stop, the second whether announcements are on. The same failed claim
  // ends the worker without an error when stopped, and reports one when not.
  EXPECT_EQ(AfterClaim(InHand::kClaimFailed, true, false).Action, A::kEnd);
  EXPECT_FALSE(AfterClaim(InHand::kClaimFailed, true, false).ClaimError);
  EXPECT_TRUE(AfterClaim(InHand::kClaimFailed, false, false).ClaimError);
  // Unlike NextStep, which gives the task back on a stop, a task the worker has just claimed is
  // delivered even though the stop is set.
  EXPECT_EQ(AfterClaim(InHand::kTask, true, false).Action, A::kDeliver);
  // With nothing claimed the stop does not change the step either; IdleWait ends the wait when it
  // sees the stop.
  EXPECT_EQ(AfterClaim(InHand::kNoTask, true, true).Wait, Wait::kIdle);
}

// The arguments are stopped, held, draining and session live, in that order. Starting from the one
// combination that claims, each further line flips a single argument, which shows that each
// condition is enough to block the claim.
TEST(WorkerProtocol, ClaimsTheNextTaskWithTheOutcomeOnlyWhenFree) {
  EXPECT_TRUE(ClaimsNext(false, false, false, true));
  EXPECT_FALSE(ClaimsNext(true, false, false, true)) << "stopped";
  EXPECT_FALSE(ClaimsNext(false, true, false, true)) << "held";
  EXPECT_FALSE(ClaimsNext(false, false, true, true)) << "draining";
  EXPECT_FALSE(ClaimsNext(false, false, false, false)) << "session gone";
}

TEST(WorkerProtocol, WhatIsRecordedOnceTheWaitIsOver) {
  struct Case {
    const char* name;
    WaitEnd end;
    std::string_view status;
    Outcome outcome;
    std::string_view reason;
    // True for the known statuses other than "completed": the reason is then the agent's own, so
    // the expected Reason is empty. An unknown or empty status gets the fixed kInvalidAckStatus
    // instead.
    bool reasonFromAck;
    RowWrite row;
    enum Count count;
    bool claimsNext;  // with claimNext given as true
    // False only when the lease ran out; every other ending expects its record to run detached.
    bool detached;
    bool end_;
  };
  // The status counts only with kAck. An empty one there is an invalid acknowledgement, while the
  // rows for the other endings pass an empty one as filler. Every kRetry row expects
  // kFailedIfFinal, whereas a returned or requeued task leaves the row alone and counts as
  // kRequeued.
  const Case cases[] = {
      {"completed", WaitEnd::kAck, "completed", Outcome::kCompleted, "", false, RowWrite::kDone, Count::kCompletedAck,
       true, true, false},
      {"failed for good", WaitEnd::kAck, "failed_final", Outcome::kFailed, "", true, RowWrite::kFailed,
       Count::kFinalFailedAck, true, true, false},
      {"failed, to be retried", WaitEnd::kAck, "failed_retry", Outcome::kRetry, "", true, RowWrite::kFailedIfFinal,
       Count::kRetryAck, true, true, false},
      {"nothing printed: back with its attempt, no claim", WaitEnd::kAck, "not_printed", Outcome::kReturned, "", true,
       RowWrite::kNone, Count::kRequeued, false, true, false},
      {"an unknown status counts as a retry", WaitEnd::kAck, "printed!", Outcome::kRetry, kInvalidAckStatus, false,
       RowWrite::kFailedIfFinal, Count::kRetryAck, true, true, false},
      {"an empty status too", WaitEnd::kAck, "", Outcome::kRetry, kInvalidAckStatus, false, RowWrite::kFailedIfFinal,
       Count::kRetryAck, true, true, false},
      {"the lease ran out", WaitEnd::kLeaseOver, "", Outcome::kRetry, kAckTimeout, false, RowWrite::kFailedIfFinal,
       Count::kAckTimeout, true, false, false},
      {"stopped: requeued once, then the worker ends", WaitEnd::kStopped, "", Outcome::kRequeue, kStoppedBeforeAck,
       false, RowWrite::kNone, Count::kRequeued, false, true, true},
      {"connection gone: requeued once, the worker goes on", WaitEnd::kConnectionGone, "", Outcome::kRequeue,
       kStoppedBeforeAck, false, RowWrite::kNone, Count::kRequeued, false, true, false},
  };
  for (const Case& c : cases) {
    Record r = AfterWait(c.end, c.status, true);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.ReasonFromAck, c.reasonFromAck) << c.name;
    EXPECT_EQ(r.Row, c.row) << c.name;
    EXPECT_EQ(r.Count, c.count) << c.name;
    EXPECT_EQ(r.ClaimNext, c.claimsNext) << c.name;
    EXPECT_EQ(r.Detached, c.detached) << c.name;
    EXPECT_EQ(r.End, c.end_) << c.name;
    // AfterWait may withhold the next claim but not grant it: with false passed in, no ending
    // claims.
    EXPECT_FALSE(AfterWait(c.end, c.status, false).ClaimNext) << c.name;
  }
  // Only "not_printed" holds the printer.
  for (const Case& c : cases) EXPECT_EQ(AfterWait(c.end, c.status, true).Hold, c.status == "not_printed") << c.name;
  // The completed counter says the task is completed in the store.
  EXPECT_TRUE(AfterWait(WaitEnd::kAck, "completed", true).CountOnlyIfRecorded);
  // A final failure is counted whether or not the store recorded it.
  EXPECT_FALSE(AfterWait(WaitEnd::kAck, "failed_final", true).CountOnlyIfRecorded);
}

TEST(WorkerProtocol, HowLongAnIdleWorkerWaits) {
  // Read once and passed in, so the deadlines can be compared exactly, with no tolerance for a
  // slow machine.
  const Clock::time_point t0 = Clock::now();
  const Clock::duration safety = 5min;
  struct Case {
    const char* name;
    Clock::duration spread;
    // Empty means nothing is pending, which differs from 0 ms, a lease already due.
    std::optional<std::chrono::milliseconds> due;
    Clock::time_point until;
  };
  const Case cases[] = {
      {"nothing pending: the safety claim", 0s, std::nullopt, t0 + 5min},
      {"the spread adds to it", 30s, std::nullopt, t0 + 5min + 30s},
      {"a lease due sooner, with its margin", 30s, 2000ms, t0 + 2005ms},
      {"a lease due later than the safety claim", 0s, std::chrono::milliseconds(10min), t0 + 5min},
      {"a lease due already", 0s, 0ms, t0 + 5ms},
  };
  for (const Case& c : cases) EXPECT_EQ(IdleDeadline(t0, safety, c.spread, c.due), c.until) << c.name;

  struct IdleCase {
    const char* name;
    Clock::time_point now;
    bool woken;
    bool stopped;
    std::optional<Clock::time_point> recheckAt;
    // When to wake next, or empty when the wait is over. A wake-up, a stop and a passed deadline
    // all give empty, so the result alone does not tell them apart.
    std::optional<Clock::time_point> until;
  };
  const Clock::time_point deadline = t0 + 10s;
  // The wait runs to the earlier of deadline and re-check, and is over once now reaches it,
  // equality included. With now at 2 s and a re-check at 1 s it is over, although the deadline is
  // at 10 s.
  const IdleCase waits[] = {
      {"nothing happened: wait on", t0, false, false, std::nullopt, deadline},
      {"woken: claim", t0, true, false, std::nullopt, std::nullopt},
      {"stopped: end the wait", t0, false, true, std::nullopt, std::nullopt},
      {"the moment has come", deadline, false, false, std::nullopt, std::nullopt},
      {"a re-check brings it forward", t0, false, false, t0 + 1s, t0 + 1s},
      {"a re-check later than the deadline changes nothing", t0, false, false, t0 + 20s, deadline},
      {"a re-check whose time has come", t0 + 2s, false, false, t0 + 1s, std::nullopt},
  };
  for (const IdleCase& w : waits) EXPECT_EQ(IdleWait(w.now, deadline, w.woken, w.stopped, w.recheckAt), w.until) << w.name;
}

}  // namespace
}  // namespace orvanta::jobs::detail
