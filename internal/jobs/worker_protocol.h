#pragma once
// The decisions of a dispatch worker, free of timers, sockets and the store so they can be tested
// alone: what to do next from what the worker knows (stopped, its session gone, its printer held, the
// server draining, what the last claim found), what to record once a delivered task's wait is over,
// and how long an idle worker waits. The worker coroutine (service.cpp) only carries them out.

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/jobs/task_store.h"

namespace orvanta::jobs::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kDisconnectedBeforeDelivery = "agent disconnected before delivery";
inline constexpr std::string_view kPrinterCannotPrint = "printer cannot print";
inline constexpr std::string_view kStoppedBeforeAck = "worker stopped before ack";
inline constexpr std::string_view kAckTimeout = "ack timeout";
inline constexpr std::string_view kInvalidAckStatus = "invalid ack status";
inline constexpr std::string_view kAckNotPrinted = "not_printed";

/// What the worker holds from its last claim (its own, or the one that came with the last outcome).
enum class InHand {
  kNothing,       // no claim's result in hand: claim, unless something stops it
  kClaimFailed,   // the claim failed
  kNoTask,        // the claim found nothing to deliver
  kDeadLettered,  // the claim found a task out of attempts and failed it for good; others may follow
  kTask,          // a task claimed and leased, to be delivered
};

/// What the worker knows at the top of its loop.
struct Situation {
  bool Stopped = false;       // its stop has fired
  bool SessionLive = true;    // a live session holds its ID
  bool Held = false;          // its printer cannot print
  bool Draining = false;      // the server claims nothing more
  bool WaitForWakeUps = false;  // entries are announced: an idle worker waits for a reason to claim
  InHand Claimed = InHand::kNothing;
};

/// How a worker that has nothing to deliver waits before it looks again.
enum class Wait {
  kNone,          // not at all
  kBackOff,       // one poll interval that only the stop ends (a wake-up does not)
  kPollTick,      // until the poll rhythm's next tick; a wake-up does not end it
  kWakeableTick,  // until the poll rhythm's next tick or a wake-up
  kIdle,          // until a reason to claim: a wake-up, a lease coming due, a re-check, a safety claim
  kHold,          // until the printer is released
  kUntilStopped,  // until the stop
};

/// A task claimed and not delivered goes back to its stream with its attempt given back.
struct GiveBack {
  std::string_view Reason;
  bool Detached = false;  // runs to its end whatever happens to the worker meanwhile
  bool Counted = false;   // counts as a requeued task
};

/// The worker's next step.
struct Step {
  enum class Action {
    kEnd,      // the worker's stop: end
    kLeave,    // no live session holds the ID: leave the worker table and end
    kClaim,    // claim the printer's next task
    kDeliver,  // deliver the task in hand
    kWait,     // wait as `Wait` says, then look again
  };
  enum Action Action = Action::kClaim;
  std::optional<GiveBack> Return;  // done first, when set
  enum Wait Wait = Wait::kNone;    // with kWait
  bool ClaimError = false;         // the claim in hand failed: logged and counted
};

/// The step at the top of the worker's loop. No attempt is spent on a printer whose agent is gone or
/// cannot print, and a draining server claims nothing.
Step NextStep(const Situation& s);
/// The step right after a claim of the worker's own: what it found decides, whatever changed while it
/// ran (a delivery to a session gone fails and gives the task back).
Step AfterClaim(InHand found, bool stopped, bool waitForWakeUps);
/// The step after a delivery that failed (no live session, or its send queue full): the task goes back
/// with its attempt, and the worker waits before it is served again.
Step AfterFailedDelivery(bool waitForWakeUps);

/// Whether the printer's next task is claimed in the same round trip as a delivered task's outcome:
/// only while the session is there to take it and nothing holds the worker back.
bool ClaimsNext(bool stopped, bool held, bool draining, bool sessionLive);

/// What ended the wait for a delivered task's acknowledgement.
enum class WaitEnd { kAck, kLeaseOver, kStopped, kConnectionGone };

/// Which order-database write follows a recorded outcome.
enum class RowWrite {
  kNone,
  kDone,           // the print job was printed
  kFailed,         // it failed for good
  kFailedIfFinal,  // it failed for good if the outcome took the dead-letter path
};

/// Which counter a recorded outcome moves.
enum class Count { kAckTimeout, kCompletedAck, kFinalFailedAck, kRetryAck, kRequeued };

/// What the worker records once a delivered task's wait is over, and what it does then.
struct Record {
  enum Outcome Outcome = jobs::Outcome::kRequeue;
  std::string_view Reason;       // the reason recorded, unless `ReasonFromAck`
  bool ReasonFromAck = false;    // the reason is the acknowledgement's error text
  bool ClaimNext = false;        // the printer's next task is claimed with the outcome
  bool Detached = false;         // runs to its end whatever happens to the worker meanwhile
  RowWrite Row = RowWrite::kNone;
  enum Count Count = Count::kRequeued;
  bool CountOnlyIfRecorded = false;  // the counter says the outcome is in the store
  bool End = false;                 // the worker ends afterwards
  bool Hold = false;                // the printer is held until it reports that it can print
};

/// The record for the way the wait ended; `ackStatus` is the acknowledgement's status, trimmed, and
/// `claimNext` what ClaimsNext said once the wait was over. A stopped worker and a connection gone both
/// put the task back once, the attempt spent; only the stop ends the worker. "not_printed" (nothing
/// reached the paper: the printer could not print) puts the task back with its attempt given back and
/// holds the printer, so that a printer that cannot print never spends an attempt.
Record AfterWait(WaitEnd end, std::string_view ackStatus, bool claimNext);

/// The latest moment an idle worker waits until: a slow safety claim (`safety`, plus `spread`, a
/// fifth of it at most, picked at random), or sooner a lease of its stream coming due (`due`, with a
/// small margin so the claim does not arrive a hair early).
Clock::time_point IdleDeadline(Clock::time_point now, Clock::duration safety, Clock::duration spread,
                               std::optional<std::chrono::milliseconds> due);
/// While idle: until when to wait from `now`, or nullopt when the idle wait is over (a wake-up, the
/// stop, or the moment reached). A re-check asked for by a returning wake-up subscriber (`recheckAt`)
/// brings the moment forward.
std::optional<Clock::time_point> IdleWait(Clock::time_point now, Clock::time_point deadline, bool woken, bool stopped,
                                          std::optional<Clock::time_point> recheckAt);

}  // namespace orvanta::jobs::detail
