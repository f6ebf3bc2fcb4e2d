#pragma once
// The dispatcher: one worker per live session ID claims the next task of the session's printer,
// delivers it through the hub and waits for the acknowledgement within the lease, then records the
// outcome in the store (and in the order database for tasks that came from it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "internal/jobs/session_hub.h"
#include "internal/jobs/source_status_updater.h"
#include "internal/jobs/task_store.h"
#include "internal/jobs/worker_protocol.h"
#include "internal/platform/context.h"
#include "internal/platform/in_flight.h"
#include "internal/platform/log.h"
#include "internal/types/types.h"

namespace orvanta::observability {
class Metrics;
}
namespace orvanta::platform {
class Ticker;
}

namespace orvanta::jobs {

/// How the dispatcher is set up. `Metrics` and `SourceUpdater` may be null (no counting; no order
/// database); both must outlive the service.
struct Options {
  /// How long an agent has to acknowledge a delivered task.
  std::chrono::nanoseconds LeaseDuration{};
  /// The rhythm of an idle worker's claims without announcements, and the pause after a failure.
  std::chrono::nanoseconds PollInterval{};
  /// Whether entries are announced (the store's wake-up is on): an idle worker then waits in the
  /// process for a reason to claim (an announcement for its stream, a lease of its stream coming due,
  /// the wake-up subscriber coming back, a slow safety claim) instead of claiming every poll interval.
  bool WaitForWakeUps = false;
  /// The least time between two safety claims of an idle worker (a fifth of it more, at random).
  std::chrono::milliseconds SafetyClaimEvery{std::chrono::minutes(5)};
  /// How often the settler looks, and how old a leftover must be before it takes it over (younger
  /// ones are still being finished by the worker that made them).
  std::chrono::milliseconds SettleEvery{2000};
  std::chrono::milliseconds SettleAfter{10000};
  observability::Metrics* Metrics = nullptr;
  SourceStatusUpdater* SourceUpdater = nullptr;
  /// One log line per delivery and per recorded outcome (task, printer, attempt, outcome): for
  /// following a ticket (LOG_LEVEL=debug); off, the dispatcher logs only failures.
  bool LogDeliveries = false;
};

class Service final {
 public:
  /// A service with no workers, no waiters and no hub. Applies no defaults. `store` and `log` must
  /// outlive the service.
  static std::unique_ptr<Service> New(TaskStore& store, Options options, platform::Logger& log);
  Service(TaskStore& store, Options options, platform::Logger& log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Sets the hub; before any session can connect. It must outlive the service's workers.
  void AttachHub(SessionHub& hub);

  /// Starts the worker of the session's ID unless one runs already.
  void OnSessionConnected(const AgentSession& session);
  /// Stops the worker of the session ID.
  void OnSessionDisconnected(const std::string& sessionID);
  /// Hands an acknowledgement to the worker waiting for its task, if that worker delivered it over
  /// this session ID; drops it otherwise. Never blocks.
  void OnAck(const std::string& sessionID, types::AgentAck ack);
  /// The first step of a graceful shutdown: no worker claims or starts from now on, and this waits
  /// until every task out has its acknowledgement recorded, or `ctx` ends.
  boost::asio::awaitable<void> Drain(const platform::Context& ctx);
  /// The second step: stops every worker (a task still out goes back to the queue at once, as "worker
  /// stopped before ack") and waits until they have all ended, or `ctx` ends.
  boost::asio::awaitable<void> StopWorkers(const platform::Context& ctx);
  /// Until `ctx` ends, settles what a crash (or a failed step) left behind, every `SettleEvery`:
  /// jobs whose status was not recomputed after a task changed, and order-database row outcomes that
  /// were recorded but not written back (the order database away, or a task dead-lettered by a
  /// claim), once they are older than `SettleAfter`.
  boost::asio::awaitable<void> RunSettler(platform::Context ctx);
  /// A task entry was added to a printer's stream (named as TaskStore::StreamKey names it): the worker
  /// serving that printer, if it is pausing for want of a task, claims at once. Never blocks.
  void EntryAdded(std::string_view streamKey);
  /// Holds or releases the dispatch of the session ID's printer: a held worker claims nothing (a task
  /// it claimed and has not delivered goes back with its attempt given back); released, it claims at
  /// once. Never blocks.
  void HoldPrinter(std::string_view sessionID, bool held);
  /// The wake-up subscriber is back: announcements may have been missed while it was away, so every
  /// idle worker claims once, at a moment spread over one poll interval.
  void Resubscribed();

  struct Waiter;
  struct Worker;

 private:
  /// The worker of one session ID (its claim's consumer), on the session's executor.
  boost::asio::awaitable<void> worker(std::shared_ptr<Worker> self);
  /// One claim, its result on the heap: an idle worker's frame keeps no room for a task.
  boost::asio::awaitable<std::unique_ptr<platform::Result<ClaimResult>>> claim(const platform::Context& ctx,
                                                                              const ClaimRequest& request);
  /// What delivering a task leaves its worker: whether the worker ends, and what the outcome's claim
  /// found (null: nothing, the worker claims afresh).
  struct Delivered {
    bool End = false;
    std::unique_ptr<platform::Result<ClaimResult>> Next;
  };
  /// Delivers the task a claim found, waits for its acknowledgement or its lease, and records its
  /// outcome.
  boost::asio::awaitable<Delivered> deliver(Worker& w, platform::Ticker& ticks,
                                            std::unique_ptr<platform::Result<ClaimResult>> claimed);
  /// Records a task's outcome (and claims the next when `next` is given); a failed write is logged with
  /// the task ID and counted.
  boost::asio::awaitable<FinishResult> finish(const platform::Context& ctx, const types::PrinterTask& task,
                                              Outcome outcome, std::string reason, std::optional<ClaimRequest> next);
  /// Gives back a task claimed and not delivered, as `how` says.
  boost::asio::awaitable<void> giveBack(const platform::Context& ctx, const types::PrinterTask& task,
                                        const detail::GiveBack& how);
  /// Waits as the step says before the worker looks again.
  boost::asio::awaitable<void> wait(Worker& w, platform::Ticker& ticks, detail::Wait how,
                                    std::optional<std::chrono::milliseconds> due);
  /// An idle worker's wait for a reason to claim (see `Options::WaitForWakeUps`); `due`: when a lease
  /// pending on its stream runs out.
  boost::asio::awaitable<void> idle(Worker& w, std::optional<std::chrono::milliseconds> due);
  /// The pause between claims that found nothing: the next tick of the poll rhythm, on the worker's
  /// pause timer. `wakeable`: a wake-up since the last claim began, or during the pause, ends it at once.
  boost::asio::awaitable<void> tick(Worker& w, platform::Ticker& ticks, bool wakeable);
  /// A held worker's wait, until it is released or stopped.
  boost::asio::awaitable<void> hold(Worker& w);
  /// A pause that only the worker's stop ends.
  boost::asio::awaitable<void> pause(Worker& w, std::chrono::nanoseconds d);
  void cleanupWaiter(const std::string& taskID);
  /// The order-database write that follows a recorded outcome, when the task came from a row.
  boost::asio::awaitable<void> writeRow(const platform::Context& ctx, const types::PrinterTask& task,
                                        detail::RowWrite row, bool final, std::string reason);
  /// Writes a row's outcome to the order database within a time limit, and forgets the recorded
  /// outcome once written; a failure leaves it recorded for the settler.
  boost::asio::awaitable<bool> writeRowOutcome(const platform::Context& ctx, RowOutcome outcome);
  void count(detail::Count c);
  /// Counts a claim that failed a task for good because its attempts were used up.
  void noteClaim(const platform::Result<ClaimResult>* claimed);
  /// One round of the settler.
  boost::asio::awaitable<void> settle(const platform::Context& ctx);

  /// Starts a worker for the session's ID if none is entered; under mu_.
  void startWorkerLocked(const AgentSession& session);
  /// Removes the worker's entries (by ID and by stream); under mu_.
  void eraseWorkerLocked(std::map<std::string, std::shared_ptr<Worker>, std::less<>>::iterator it);
  /// A worker's own way out: removes its entry if it is still the one entered, then makes sure a
  /// live session under the ID (one that connected while the entry was still there) has a worker.
  void workerEnded(const std::shared_ptr<Worker>& self, const std::string& sessionID);

  TaskStore& store_;
  SessionHub* hub_ = nullptr;
  const Options options_;
  observability::Metrics* metrics_;
  SourceStatusUpdater* sourceUpdater_;
  platform::Logger& log_;

  std::mutex mu_;  // guards workers_, workersByStream_ and waiters_
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;
  // The same workers by the dispatch stream of their printer, for wake-ups.
  std::unordered_map<std::string, std::shared_ptr<Worker>> workersByStream_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters_;
  // Draining: no claim and no new worker. Tasks between their delivery and their recorded outcome,
  // and worker coroutines alive, for the drain to wait on.
  std::atomic<bool> draining_{false};
  platform::InFlight tasksOut_;
  platform::InFlight workersRunning_;
};

}  // namespace orvanta::jobs
