#include "internal/jobs/worker_protocol.h"

#include <algorithm>

namespace orvanta::jobs::detail {

namespace {

Step Act(enum Step::Action action) {
  Step step;
  step.Action = action;
  return step;
}

Step Waiting(Wait wait) {
  Step step = Act(Step::Action::kWait);
  step.Wait = wait;
  return step;
}

GiveBack Returning(std::string_view reason, bool detached, bool counted) {
  GiveBack g;
  g.Reason = reason;
  g.Detached = detached;
  g.Counted = counted;
  return g;
}

// The record of an outcome with the worker going on, and the next task claimed with it when free.
Record Recording(Outcome outcome, std::string_view reason, RowWrite row, Count count, bool claimNext) {
  Record r;
  r.Outcome = outcome;
  r.Reason = reason;
  r.ClaimNext = claimNext;
  r.Row = row;
  r.Count = count;
  return r;
}

// The record of an acknowledgement, by its status.
Record AckRecord(std::string_view ackStatus, bool claimNext) {
  if (ackStatus == "completed") {
    Record r = Recording(Outcome::kCompleted, {}, RowWrite::kDone, Count::kCompletedAck, claimNext);
    // Counted only once recorded: the counter says the task is completed in the store.
    r.CountOnlyIfRecorded = true;
    return r;
  }
  if (ackStatus == "failed_final") {
    Record r = Recording(Outcome::kFailed, {}, RowWrite::kFailed, Count::kFinalFailedAck, claimNext);
    r.ReasonFromAck = true;
    return r;
  }
  if (ackStatus == kAckNotPrinted) {
    // Counted as a requeued task: it goes back to its stream, no attempt spent, and no retry.
    Record r = Recording(Outcome::kReturned, {}, RowWrite::kNone, Count::kRequeued, false);
    r.ReasonFromAck = true;
    r.Hold = true;
    return r;
  }
  const bool retry = ackStatus == "failed_retry";
  Record r = Recording(Outcome::kRetry, retry ? std::string_view{} : kInvalidAckStatus, RowWrite::kFailedIfFinal,
                       Count::kRetryAck, claimNext);
  r.ReasonFromAck = retry;
  return r;
}

}  // namespace

Step NextStep(const Situation& s) {
  // Without a live session under the ID the worker ends, and the next connection starts a fresh one;
  // a task claimed with the last outcome and not delivered goes back whatever happens to the worker.
  if (s.Stopped || !s.SessionLive) {
    Step step = Act(s.Stopped ? Step::Action::kEnd : Step::Action::kLeave);
    if (s.Claimed == InHand::kTask) step.Return = Returning(kDisconnectedBeforeDelivery, true, true);
    return step;
  }
  // A printer that cannot print burns no attempts: nothing is claimed until it is released.
  if (s.Held) {
    Step step = Waiting(Wait::kHold);
    if (s.Claimed == InHand::kTask) step.Return = Returning(kPrinterCannotPrint, false, false);
    return step;
  }
  if (s.Claimed == InHand::kNothing) {
    // A draining server claims nothing more: the worker waits for its stop.
    return s.Draining ? Waiting(Wait::kUntilStopped) : Act(Step::Action::kClaim);
  }
  return AfterClaim(s.Claimed, false, s.WaitForWakeUps);
}

Step AfterClaim(InHand found, bool stopped, bool waitForWakeUps) {
  switch (found) {
    case InHand::kNothing:
      return Act(Step::Action::kClaim);
    case InHand::kClaimFailed: {
      // A claim cut short by the worker's own stop is the normal way out, not a fault.
      if (stopped) return Act(Step::Action::kEnd);
      Step step = Waiting(waitForWakeUps ? Wait::kBackOff : Wait::kPollTick);
      step.ClaimError = true;
      return step;
    }
    case InHand::kNoTask:
      return Waiting(waitForWakeUps ? Wait::kIdle : Wait::kWakeableTick);
    case InHand::kDeadLettered:
      // The task dead-lettered by the claim may have others behind it: with announcements on, claim
      // again at once, since none will come for entries already there.
      return Waiting(waitForWakeUps ? Wait::kNone : Wait::kWakeableTick);
    case InHand::kTask:
      return Act(Step::Action::kDeliver);
  }
  return Act(Step::Action::kClaim);
}

Step AfterFailedDelivery(bool waitForWakeUps) {
  // Nothing left the server, so a stalled agent (its send queue full) cannot use up the task's
  // attempts. The next look ends the worker when the session is gone; a live session (a full queue, or
  // a newer connection) is served again after a pause, which the requeue's own wake-up does not end.
  Step step = Waiting(waitForWakeUps ? Wait::kBackOff : Wait::kPollTick);
  step.Return = Returning(kDisconnectedBeforeDelivery, false, true);
  return step;
}

bool ClaimsNext(bool stopped, bool held, bool draining, bool sessionLive) {
  return !stopped && !held && !draining && sessionLive;
}

Record AfterWait(WaitEnd end, std::string_view ackStatus, bool claimNext) {
  switch (end) {
    case WaitEnd::kLeaseOver:
      return Recording(Outcome::kRetry, kAckTimeout, RowWrite::kFailedIfFinal, Count::kAckTimeout, claimNext);
    case WaitEnd::kAck: {
      // An acknowledgement received is recorded to its end, also when its agent closes the connection
      // right after sending it: otherwise the printed ticket would be delivered again after its lease.
      Record r = AckRecord(ackStatus, claimNext);
      r.Detached = true;
      return r;
    }
    case WaitEnd::kStopped:
    case WaitEnd::kConnectionGone: {
      // The task goes back to the queue, once, and the requeue runs to its end whatever happens to the
      // worker meanwhile; also when a newer connection holds the ID.
      Record r = Recording(Outcome::kRequeue, kStoppedBeforeAck, RowWrite::kNone, Count::kRequeued, false);
      r.Detached = true;
      r.End = end == WaitEnd::kStopped;
      return r;
    }
  }
  return Record{};
}

Clock::time_point IdleDeadline(Clock::time_point now, Clock::duration safety, Clock::duration spread,
                               std::optional<std::chrono::milliseconds> due) {
  // A lease is taken over once its entry has been idle for the whole lease; the margin keeps the
  // claim from arriving a hair early.
  constexpr auto kDueMargin = std::chrono::milliseconds(5);
  Clock::time_point until = now + safety + spread;
  if (due) until = std::min(until, now + *due + kDueMargin);
  return until;
}

std::optional<Clock::time_point> IdleWait(Clock::time_point now, Clock::time_point deadline, bool woken, bool stopped,
                                          std::optional<Clock::time_point> recheckAt) {
  if (woken || stopped) return std::nullopt;
  if (recheckAt && *recheckAt < deadline) deadline = *recheckAt;
  if (now >= deadline) return std::nullopt;
  return deadline;
}

}  // namespace orvanta::jobs::detail
