#include "internal/jobs/service.h"

#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/ticker.h"
#include "internal/redis/keys.h"

namespace orvanta::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using platform::Context;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long one write of a row's outcome to the order database may take.
constexpr auto kRowWriteLimit = std::chrono::seconds(5);
// Leftovers settled per round, of each kind.
constexpr std::int64_t kSettleBatch = 100;

constexpr std::string_view kDisconnectedBeforeDelivery = "agent disconnected before delivery";
constexpr std::string_view kStoppedBeforeAck = "worker stopped before ack";
constexpr std::string_view kAckTimeout = "ack timeout";
constexpr std::string_view kInvalidAckStatus = "invalid ack status";

// The pause between claims that found nothing: the ticks of a rhythm (a tick that fell while the
// worker was busy ends the next pause at once), on the worker's pause timer, which a wake-up ends early.
template <class Worker>
class Ticker {
 public:
  Ticker(Worker& worker, std::chrono::nanoseconds period) : worker_(worker), ticks_(period) {}

  /// Pauses until the next tick. `wakeable`: a wake-up since the last claim began, or during the
  /// pause, ends it at once (a wake-up keeps the rhythm of the ticks).
  asio::awaitable<void> Wait(bool wakeable) {
    if (ticks_.Take()) co_return;
    if (wakeable && worker_.woken) co_return;
    worker_.pausing = wakeable;
    (void)co_await ticks_.Wait(worker_.pause);
    worker_.pausing = false;
  }

 private:
  Worker& worker_;
  platform::Ticker ticks_;
};

// Counts one thing (a task out, a worker alive) for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<std::int64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~Counted() { n_.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<std::int64_t>& n_;
};

// Waits until `n` is zero or `ctx` ends. Looked at every few milliseconds: a shutdown waits once.
asio::awaitable<void> waitForZero(const Context& ctx, const std::atomic<std::int64_t>& n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (n.load() > 0 && !ctx.Done()) {
    timer.expires_after(std::chrono::milliseconds(10));
    (void)co_await timer.async_wait(kAwait);
  }
}

}  // namespace

// What ends a wait for an acknowledgement, besides the lease.
enum class WaitEvent { kAck, kStopped, kConnectionGone };

// One slot for one task out, with the session ID it was delivered over. The acknowledgement comes
// through it, and so do the worker's stop and the end of the connection the task went out on, so
// that the worker waits on the slot and the lease timer alone. Whatever fills the slot first is taken;
// what comes after it is dropped.
struct Service::Waiter {
  Waiter(const asio::any_io_executor& ex, std::string id) : events(ex, 1), sessionID(std::move(id)) {}
  void Put(WaitEvent e, types::AgentAck ack = {}) { (void)events.try_send(boost::system::error_code{}, e, std::move(ack)); }
  asio::experimental::concurrent_channel<void(boost::system::error_code, WaitEvent, types::AgentAck)> events;
  std::string sessionID;
};

// A worker's entry: the stop handle, independent of any request and of the server's shutdown, and
// what a wake-up needs. The pause timer and the fields below it are touched on the worker's executor only.
struct Service::Worker {
  Worker(const asio::any_io_executor& ex, std::uint64_t seed) : pause(ex), random(seed) {}
  platform::ScopedContext stop = platform::WithCancel(Context::Background());
  asio::steady_timer pause;
  bool woken = false;    // a task was added since the worker's last claim began
  bool pausing = false;  // the worker waits in a pause that a wake-up ends
  bool held = false;     // the printer cannot print: claim nothing until released
  std::optional<Clock::time_point> recheckAt;  // the wake-up subscriber came back: claim once then
  std::minstd_rand random;                     // spreads safety claims and re-checks
  std::string streamKey;

  // A moment in [0, span) from now, at random.
  Clock::duration Spread(Clock::duration span) {
    if (span <= Clock::duration::zero()) return Clock::duration::zero();
    std::uniform_int_distribution<Clock::rep> d(0, span.count() - 1);
    return Clock::duration(d(random));
  }
};

std::unique_ptr<Service> Service::New(TaskStore& store, observability::Metrics* metrics,
                                      SourceStatusUpdater* sourceUpdater, std::chrono::nanoseconds leaseDuration,
                                      std::chrono::nanoseconds pollInterval, platform::Logger& log) {
  return std::make_unique<Service>(store, metrics, sourceUpdater, leaseDuration, pollInterval, log);
}

Service::Service(TaskStore& store, observability::Metrics* metrics, SourceStatusUpdater* sourceUpdater,
                 std::chrono::nanoseconds leaseDuration, std::chrono::nanoseconds pollInterval, platform::Logger& log)
    : store_(store),
      metrics_(metrics),
      sourceUpdater_(sourceUpdater),
      leaseDuration_(leaseDuration),
      pollInterval_(pollInterval),
      log_(log) {}

Service::~Service() = default;

void Service::AttachHub(SessionHub& hub) { hub_ = &hub; }

void Service::OnSessionConnected(const std::shared_ptr<ws::Session>& session) {
  std::lock_guard lock(mu_);
  startWorkerLocked(session);
}

void Service::startWorkerLocked(const std::shared_ptr<ws::Session>& session) {
  // The worker already running for the ID goes on, delivering to whichever session holds it. A
  // draining server starts none.
  if (workers_.contains(session->ID) || draining_.load()) return;
  auto seed = std::hash<std::string>{}(session->ID) ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  auto w = std::make_shared<Worker>(session->Executor(), seed);
  w->streamKey = redis::streamKey(session->RestaurantID, session->BranchID, session->PrinterID);
  workers_.emplace(session->ID, w);
  workersByStream_.insert_or_assign(w->streamKey, w);
  if (metrics_) metrics_->IncConnectedAgents(1);
  // On the session's own executor, a delivery is a local queue put.
  asio::co_spawn(session->Executor(), worker(std::move(w), session), asio::detached);
}

void Service::OnSessionDisconnected(const std::shared_ptr<ws::Session>& session) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(session->ID);
    if (it == workers_.end()) return;
    w = it->second;
    eraseWorkerLocked(it);
  }
  w->stop.Cancel();
  if (metrics_) metrics_->IncConnectedAgents(-1);
}

void Service::workerEnded(const std::shared_ptr<Worker>& self, const std::string& sessionID) {
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(sessionID);
    if (it == workers_.end() || it->second != self) return;  // a disconnect removed it already
    eraseWorkerLocked(it);
  }
  self->stop.Cancel();
  if (metrics_) metrics_->IncConnectedAgents(-1);
  // A session that connected while this entry was still there found a worker and started none.
  if (auto live = hub_->Lookup(sessionID)) {
    std::lock_guard lock(mu_);
    startWorkerLocked(live);
  }
}

void Service::eraseWorkerLocked(std::map<std::string, std::shared_ptr<Worker>, std::less<>>::iterator it) {
  auto byStream = workersByStream_.find(it->second->streamKey);
  if (byStream != workersByStream_.end() && byStream->second == it->second) workersByStream_.erase(byStream);
  workers_.erase(it);
}

void Service::EntryAdded(std::string_view streamKey) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    auto it = workersByStream_.find(std::string(streamKey));
    if (it == workersByStream_.end()) return;
    w = it->second;
  }
  auto ex = w->pause.get_executor();
  asio::post(ex, [w = std::move(w)] {
    w->woken = true;
    if (w->pausing) w->pause.cancel();
  });
}

void Service::HoldPrinter(std::string_view sessionID, bool held) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(sessionID);
    if (it == workers_.end()) return;
    w = it->second;
  }
  auto ex = w->pause.get_executor();
  asio::post(ex, [w = std::move(w), held] {
    w->held = held;
    if (!held && w->pausing) w->pause.cancel();
  });
}

void Service::Resubscribed() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(workers_.size());
    for (auto& [id, w] : workers_) all.push_back(w);
  }
  for (auto& w : all) {
    auto ex = w->pause.get_executor();
    asio::post(ex, [w = std::move(w), span = pollInterval_] {
      w->recheckAt = Clock::now() + w->Spread(std::chrono::duration_cast<Clock::duration>(span));
      if (w->pausing) w->pause.cancel();
    });
  }
}

void Service::OnAck(const std::shared_ptr<ws::Session>& session, types::AgentAck ack) {
  std::string taskID(platform::TrimSpace(ack.TaskID));
  if (taskID.empty()) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(taskID);
    if (it == waiters_.end() || it->second->sessionID != session->ID) return;
    waiter = it->second;
  }
  // A second acknowledgement finds the slot full and is dropped.
  waiter->Put(WaitEvent::kAck, std::move(ack));
}

void Service::cleanupWaiter(const std::string& taskID) {
  std::lock_guard lock(mu_);
  waiters_.erase(taskID);
}

asio::awaitable<void> Service::worker(std::shared_ptr<Worker> self, std::shared_ptr<ws::Session> session) {
  Counted alive(workersRunning_);
  const Context& ctx = self->stop.Get();
  auto ex = co_await asio::this_coro::executor;
  Ticker<Worker> ticker(*self, pollInterval_);
  asio::steady_timer lease(ex);
  // The stop ends any pause at once, so a stopped idle worker lets go of its session.
  auto onStopPause = ctx.OnCancel([self] { asio::post(self->pause.get_executor(), [self] { self->pause.cancel(); }); });
  const redis::ClaimRequest request{std::string(platform::TrimSpace(session->RestaurantID)),
                                    std::string(platform::TrimSpace(session->BranchID)),
                                    std::string(platform::TrimSpace(session->PrinterID)), session->ID, leaseDuration_};
  // What the last claim found: a task to deliver, or none with when a pending lease comes due.
  std::optional<platform::Result<redis::ClaimResult>> claimed;
  for (;;) {
    // No attempt is spent on a printer whose agent is gone: without a live session under the ID the
    // worker ends, and the next connection starts a fresh one. A task claimed with the last outcome
    // and not delivered goes back with its attempt.
    const bool stopped = ctx.Done();
    if (stopped || hub_->Lookup(session->ID) == nullptr) {
      if (claimed && *claimed && (*claimed)->Task) {
        (void)co_await finish(Context::Background(), *(*claimed)->Task, redis::Outcome::kReturned,
                              std::string(kDisconnectedBeforeDelivery), std::nullopt);
        if (metrics_) metrics_->IncRequeuedTasks();
      }
      if (!stopped) workerEnded(self, session->ID);
      co_return;
    }

    if (self->held) {
      // A printer that cannot print burns no attempts: a task claimed with the last outcome goes back
      // with its attempt, and nothing is claimed until the printer is released.
      if (claimed && *claimed && (*claimed)->Task) {
        (void)co_await finish(ctx, *(*claimed)->Task, redis::Outcome::kReturned, "printer cannot print",
                              std::nullopt);
      }
      claimed.reset();
      co_await hold(*self);
      continue;
    }
    if (!claimed && draining_.load()) {
      // A draining server claims nothing more: the worker waits for its stop.
      co_await pause(*self, std::chrono::hours(1));
      continue;
    }
    if (!claimed) {
      // A wake-up from here on ends the pause after an empty claim: the claim may have missed the entry.
      self->woken = false;
      self->recheckAt.reset();
      claimed = co_await store_.Claim(ctx, request);
    }
    if (!*claimed) {
      // A claim cut short by the worker's own stop is the normal way out, not a fault.
      if (ctx.Done()) co_return;
      log_.Printf("claim task failed for session={}: {}", session->ID, claimed->error());
      if (metrics_) metrics_->IncClaimErrors();
      claimed.reset();
      if (WaitForWakeUps) {
        co_await pause(*self, pollInterval_);
      } else {
        co_await ticker.Wait(false);
      }
      continue;
    }
    if (!(*claimed)->Task) {
      // Nothing to deliver. A task dead-lettered by the claim may have others behind it.
      if (WaitForWakeUps) {
        if (!(*claimed)->DeadLettered) co_await idle(*self, (*claimed)->NextDue);
      } else {
        co_await ticker.Wait(true);
      }
      claimed.reset();
      continue;
    }
    types::PrinterTask task = std::move(*(*claimed)->Task);
    claimed.reset();

    // The waiter is in place before the delivery is queued, so an acknowledgement that comes back at
    // once finds it.
    auto waiter = std::make_shared<Waiter>(ex, session->ID);
    Counted out(tasksOut_);  // until the task's outcome is recorded
    {
      std::lock_guard lock(mu_);
      waiters_.insert_or_assign(task.TaskID, waiter);
    }
    auto delivered = hub_->Deliver(session->ID, task);
    if (!delivered) {
      cleanupWaiter(task.TaskID);
      // Nothing left the server: the task goes back with its attempt given back, so a stalled agent
      // (its send queue full) cannot use up the task's attempts.
      (void)co_await finish(ctx, task, redis::Outcome::kReturned, std::string(kDisconnectedBeforeDelivery),
                            std::nullopt);
      if (metrics_) metrics_->IncRequeuedTasks();
      // The loop's top ends the worker when the session is gone; a live session (a full queue, or a
      // newer connection) is served again after a pause, which the requeue's own wake-up does not end.
      if (WaitForWakeUps) {
        co_await pause(*self, pollInterval_);
      } else {
        co_await ticker.Wait(false);
      }
      continue;
    }
    if (metrics_) metrics_->IncDispatchedTasks();
    if (metrics_) metrics_->ObserveDelivery(platform::Time::Now().Sub(task.CreatedAtUTC));
    const auto deliveredAt = Clock::now();

    lease.expires_after(leaseDuration_);
    auto onStop = ctx.OnCancel([waiter] { waiter->Put(WaitEvent::kStopped); });
    auto onGone = (*delivered)->Done().OnCancel([waiter] { waiter->Put(WaitEvent::kConnectionGone); });
    auto outcome = co_await (waiter->events.async_receive(kAwait) || lease.async_wait(kAwait));
    cleanupWaiter(task.TaskID);
    // The printer's next task is claimed in the same round trip as this one's outcome while the
    // session is still there to take it.
    std::optional<redis::ClaimRequest> next;
    if (!ctx.Done() && !self->held && !draining_.load() && hub_->Lookup(session->ID) != nullptr) next = request;
    redis::FinishResult done;
    if (outcome.index() == 1) {
      done = co_await finish(ctx, task, redis::Outcome::kRetry, std::string(kAckTimeout), next);
      if (done.Final) co_await markSourceFailed(ctx, task, std::string(kAckTimeout));
      if (metrics_) metrics_->IncAckTimeouts();
    } else if (auto [ec, event, ack] = std::move(std::get<0>(outcome)); !ec && event == WaitEvent::kAck) {
      if (metrics_) metrics_->ObserveAck(Clock::now() - deliveredAt);
      done = co_await handleAck(ctx, task, ack, next);
    } else if (!ec) {
      // Stopped, or the connection the task went out on is gone (also when a newer connection holds
      // the ID): the task goes back to the queue, once, and the requeue runs to its end whatever
      // happens to the worker meanwhile.
      (void)co_await finish(Context::Background(), task, redis::Outcome::kRequeue, std::string(kStoppedBeforeAck),
                            std::nullopt);
      if (metrics_) metrics_->IncRequeuedTasks();
      if (event == WaitEvent::kStopped) co_return;
      continue;
    }
    // After a task the worker goes on at once with what the outcome's claim found, or claims afresh.
    if (done.Next) claimed = std::move(*done.Next);
  }
}

asio::awaitable<void> Service::Drain(const Context& ctx) {
  draining_.store(true);
  co_await waitForZero(ctx, tasksOut_);
}

asio::awaitable<void> Service::StopWorkers(const Context& ctx) {
  draining_.store(true);
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : workers_) all.push_back(w);
  }
  for (auto& w : all) w->stop.Cancel();
  co_await waitForZero(ctx, workersRunning_);
}

asio::awaitable<redis::FinishResult> Service::finish(const Context& ctx, const types::PrinterTask& task,
                                                     redis::Outcome outcome, std::string reason,
                                                     std::optional<redis::ClaimRequest> next) {
  redis::FinishResult done = co_await store_.FinishTask(ctx, task.TaskID, outcome, std::move(reason), std::move(next));
  if (!done.Recorded) {
    log_.Printf("record outcome of task={} failed: {}", task.TaskID, done.Recorded.error());
    if (metrics_) metrics_->IncStoreWriteFailures();
  }
  co_return done;
}

asio::awaitable<redis::FinishResult> Service::handleAck(const Context& ctx, const types::PrinterTask& task,
                                                        const types::AgentAck& ack,
                                                        std::optional<redis::ClaimRequest> next) {
  std::string_view status = platform::TrimSpace(ack.Status);
  redis::FinishResult done;
  if (status == "completed") {
    done = co_await finish(ctx, task, redis::Outcome::kCompleted, {}, std::move(next));
    co_await markSourceDone(ctx, task);
    // Counted only once recorded: the counter says the task is completed in the store.
    if (metrics_ && done.Recorded) metrics_->IncCompletedAcks();
  } else if (status == "failed_final") {
    done = co_await finish(ctx, task, redis::Outcome::kFailed, ack.Error, std::move(next));
    co_await markSourceFailed(ctx, task, ack.Error);
    if (metrics_) metrics_->IncFinalFailedAcks();
  } else {
    std::string reason = status == "failed_retry" ? ack.Error : std::string(kInvalidAckStatus);
    done = co_await finish(ctx, task, redis::Outcome::kRetry, reason, std::move(next));
    if (done.Final) co_await markSourceFailed(ctx, task, std::move(reason));
    if (metrics_) metrics_->IncRetryAcks();
  }
  co_return done;
}

asio::awaitable<void> Service::idle(Worker& w, std::optional<std::chrono::milliseconds> due) {
  // A lease is taken over once its entry has been idle for the whole lease; the margin keeps the
  // claim from arriving a hair early.
  constexpr auto kDueMargin = std::chrono::milliseconds(5);
  const auto safety = std::chrono::duration_cast<Clock::duration>(SafetyClaimEvery);
  Clock::time_point until = Clock::now() + safety + w.Spread(safety / 5);
  if (due) until = std::min(until, Clock::now() + *due + kDueMargin);
  const Context& ctx = w.stop.Get();
  for (;;) {
    if (w.woken || ctx.Done()) co_return;
    if (w.recheckAt && *w.recheckAt < until) until = *w.recheckAt;
    if (Clock::now() >= until) co_return;
    w.pause.expires_at(until);
    w.pausing = true;
    auto [ec] = co_await w.pause.async_wait(kAwait);
    w.pausing = false;
    if (!ec) co_return;
    // Cut short: a wake-up, the stop, or a re-check that moved the moment; looked at above.
  }
}

asio::awaitable<void> Service::hold(Worker& w) {
  const Context& ctx = w.stop.Get();
  while (w.held && !ctx.Done()) {
    w.pause.expires_at(Clock::time_point::max());
    w.pausing = true;
    (void)co_await w.pause.async_wait(kAwait);
    w.pausing = false;
  }
}

asio::awaitable<void> Service::pause(Worker& w, std::chrono::nanoseconds d) {
  if (w.stop.Get().Done()) co_return;
  w.pause.expires_after(d);
  (void)co_await w.pause.async_wait(kAwait);
}

asio::awaitable<void> Service::markSourceDone(const Context& ctx, const types::PrinterTask& task) {
  if (sourceUpdater_ == nullptr || task.SourcePrintJobID <= 0) co_return;
  // Built before the co_await: g++ 12 destroys a temporary aggregate inside a co_await twice.
  redis::RowOutcome outcome{.RowID = task.SourcePrintJobID, .Completed = true, .Reason = {}};
  (void)co_await writeRowOutcome(ctx, std::move(outcome));
}

asio::awaitable<void> Service::markSourceFailed(const Context& ctx, const types::PrinterTask& task,
                                                std::string reason) {
  if (sourceUpdater_ == nullptr || task.SourcePrintJobID <= 0) co_return;
  redis::RowOutcome outcome{.RowID = task.SourcePrintJobID, .Completed = false, .Reason = std::move(reason)};
  (void)co_await writeRowOutcome(ctx, std::move(outcome));
}

asio::awaitable<bool> Service::writeRowOutcome(const Context& ctx, redis::RowOutcome outcome) {
  // An order database that does not answer must not hold the worker: the outcome stays recorded in
  // the store and the settler writes it later.
  auto limited = platform::WithTimeout(ctx, kRowWriteLimit);
  // Two statements, not a conditional expression: g++ 12 destroys the result of a co_await inside
  // one twice.
  platform::Status written;
  if (outcome.Completed) {
    written = co_await sourceUpdater_->MarkDone(limited.Get(), outcome.RowID);
  } else {
    written = co_await sourceUpdater_->MarkFailed(limited.Get(), outcome.RowID, outcome.Reason);
  }
  if (!written) {
    log_.Printf("write back of print_job={} failed: {}", outcome.RowID, written.error());
    co_return false;
  }
  (void)co_await store_.ForgetRowOutcome(ctx, outcome.RowID, outcome.Completed);
  co_return true;
}

asio::awaitable<void> Service::RunSettler(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto onStop = ctx.OnCancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  while (!ctx.Done()) {
    timer->expires_after(SettleEvery);
    co_await timer->async_wait(kAwait);
    if (ctx.Done()) break;
    auto jobs = co_await store_.UnsettledJobs(ctx, SettleAfter, kSettleBatch);
    if (jobs) {
      for (const std::string& jobID : *jobs) (void)co_await store_.SettleJob(ctx, jobID);
    }
    if (sourceUpdater_ == nullptr) continue;
    auto outcomes = co_await store_.PendingRowOutcomes(ctx, SettleAfter, kSettleBatch);
    if (!outcomes) continue;
    for (redis::RowOutcome& o : *outcomes) {
      // One failure means the order database is away: the rest waits for the next round.
      if (!co_await writeRowOutcome(ctx, std::move(o))) break;
    }
  }
}

}  // namespace orvanta::jobs
