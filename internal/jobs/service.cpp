#include "internal/jobs/service.h"

#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/observability/metrics.h"
#include "internal/platform/periodic.h"
#include "internal/platform/strings.h"
#include "internal/platform/ticker.h"

namespace orvanta::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using platform::Context;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// For the pauses an idle worker sits in: awaited as a deferred operation, the wait keeps its state in
// the waiting frame, where use_awaitable adds a coroutine frame of its own for as long as it lasts.
constexpr auto kPause = asio::as_tuple(asio::deferred);

// How long a requeue that runs to its end whatever happens to its worker (a stop, a connection gone)
// may take: a store that does not answer cannot hold a shutdown beyond it.
constexpr auto kDetachedLimit = std::chrono::seconds(5);
// How long one write of a row's outcome to the order database may take.
constexpr auto kRowWriteLimit = std::chrono::seconds(5);
// Leftovers settled per round, of each kind.
constexpr std::int64_t kSettleBatch = 100;

// The wait of a step that waits for nothing.
asio::awaitable<void> NoWait() { co_return; }

// The outcome's name in the delivery log.
const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kCompleted:
      return "completed";
    case Outcome::kRetry:
      return "retry";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kRequeue:
      return "requeue";
    case Outcome::kReturned:
      return "returned";
  }
  return "unknown";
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
  ClaimRequest request;                        // the claim of its printer's tasks, under its session ID
  std::string streamKey;                       // the name of its printer's announcements

  // A moment in [0, span) from now, at random.
  Clock::duration Spread(Clock::duration span) {
    if (span <= Clock::duration::zero()) return Clock::duration::zero();
    std::uniform_int_distribution<Clock::rep> d(0, span.count() - 1);
    return Clock::duration(d(random));
  }
};

std::unique_ptr<Service> Service::New(TaskStore& store, Options options, platform::Logger& log) {
  return std::make_unique<Service>(store, options, log);
}

Service::Service(TaskStore& store, Options options, platform::Logger& log)
    : store_(store),
      options_(options),
      metrics_(options.Metrics),
      sourceUpdater_(options.SourceUpdater),
      log_(log) {}

Service::~Service() = default;

void Service::AttachHub(SessionHub& hub) { hub_ = &hub; }

void Service::OnSessionConnected(const AgentSession& session) {
  std::lock_guard lock(mu_);
  startWorkerLocked(session);
}

void Service::startWorkerLocked(const AgentSession& session) {
  // The worker already running for the ID goes on, delivering to whichever session holds it. A
  // draining server starts none.
  if (workers_.contains(session.ID) || draining_.load()) return;
  auto seed = std::hash<std::string>{}(session.ID) ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  auto w = std::make_shared<Worker>(session.Executor, seed);
  w->request = ClaimRequest{std::string(platform::TrimSpace(session.RestaurantID)),
                            std::string(platform::TrimSpace(session.BranchID)),
                            std::string(platform::TrimSpace(session.PrinterID)), session.ID, options_.LeaseDuration};
  w->streamKey = store_.StreamKey(w->request);
  workers_.emplace(session.ID, w);
  workersByStream_.insert_or_assign(w->streamKey, w);
  if (metrics_) metrics_->IncConnectedAgents(1);
  // On the session's own executor, a delivery is a local queue put.
  asio::co_spawn(session.Executor, worker(std::move(w)), asio::detached);
}

void Service::OnSessionDisconnected(const std::string& sessionID) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(sessionID);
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
    startWorkerLocked(*live);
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
    asio::post(ex, [w = std::move(w), span = options_.PollInterval] {
      w->recheckAt = Clock::now() + w->Spread(std::chrono::duration_cast<Clock::duration>(span));
      if (w->pausing) w->pause.cancel();
    });
  }
}

void Service::OnAck(const std::string& sessionID, types::AgentAck ack) {
  std::string taskID(platform::TrimSpace(ack.TaskID));
  if (taskID.empty()) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(taskID);
    if (it == waiters_.end() || it->second->sessionID != sessionID) return;
    waiter = it->second;
  }
  // A second acknowledgement finds the slot full and is dropped.
  waiter->Put(WaitEvent::kAck, std::move(ack));
}

void Service::cleanupWaiter(const std::string& taskID) {
  std::lock_guard lock(mu_);
  waiters_.erase(taskID);
}

// The worker carries out the steps of worker_protocol.h: each look at its situation gives one step,
// and what the worker held from its last claim is used up by it. An idle worker waits in this frame
// for as long as its agent stays connected, so the frame keeps only what every step needs: a claim's
// result lives on the heap while it is in hand, and a delivered task with all its wait in a frame of
// its own (deliver), gone once its outcome is recorded.
asio::awaitable<void> Service::worker(std::shared_ptr<Worker> self) {
  using detail::Step;
  platform::InFlight::Token alive(workersRunning_);
  const Context& ctx = self->stop.Get();
  const std::string& sessionID = self->request.Consumer;
  platform::Ticker ticks(options_.PollInterval);
  // The stop ends any pause at once, so a stopped idle worker lets go of its session.
  auto onStopPause = ctx.OnCancel([self] { asio::post(self->pause.get_executor(), [self] { self->pause.cancel(); }); });
  // What the last claim found: a task to deliver, or none with when a pending lease comes due.
  std::unique_ptr<platform::Result<ClaimResult>> claimed;
  auto inHand = [&claimed] {
    using detail::InHand;
    if (!claimed) return InHand::kNothing;
    if (!*claimed) return InHand::kClaimFailed;
    if ((*claimed)->Task) return InHand::kTask;
    return (*claimed)->DeadLettered ? InHand::kDeadLettered : InHand::kNoTask;
  };
  for (;;) {
    Step step = detail::NextStep({.Stopped = ctx.Done(),
                                  .SessionLive = hub_->Lookup(sessionID).has_value(),
                                  .Held = self->held,
                                  .Draining = draining_.load(),
                                  .WaitForWakeUps = options_.WaitForWakeUps,
                                  .Claimed = inHand()});
    if (step.Action == Step::Action::kClaim) {
      // A wake-up from here on ends the pause after an empty claim: the claim may have missed the entry.
      self->woken = false;
      self->recheckAt.reset();
      claimed = co_await claim(ctx, self->request);
      noteClaim(claimed.get());
      step = detail::AfterClaim(inHand(), ctx.Done(), options_.WaitForWakeUps);
    }
    if (step.Return) co_await giveBack(ctx, *(*claimed)->Task, *step.Return);
    if (step.ClaimError) {
      log_.Printf("claim task failed for session={}: {}", sessionID, claimed->error());
      if (metrics_) metrics_->IncClaimErrors();
    }
    switch (step.Action) {
      case Step::Action::kLeave:
        workerEnded(self, sessionID);
        co_return;
      case Step::Action::kEnd:
        co_return;
      case Step::Action::kClaim:
      case Step::Action::kWait: {
        std::optional<std::chrono::milliseconds> due;
        if (claimed && *claimed) due = (*claimed)->NextDue;
        claimed.reset();
        co_await wait(*self, ticks, step.Wait, due);
        continue;
      }
      case Step::Action::kDeliver:
        break;
    }
    Delivered delivered = co_await deliver(*self, ticks, std::move(claimed));
    if (delivered.End) co_return;
    // After a task the worker goes on at once with what the outcome's claim found, or claims afresh.
    claimed = std::move(delivered.Next);
  }
}

asio::awaitable<std::unique_ptr<platform::Result<ClaimResult>>> Service::claim(const Context& ctx,
                                                                                const ClaimRequest& request) {
  platform::Result<ClaimResult> claimed = co_await store_.Claim(ctx, request);
  co_return std::make_unique<platform::Result<ClaimResult>>(std::move(claimed));
}

asio::awaitable<Service::Delivered> Service::deliver(Worker& w, platform::Ticker& ticks,
                                                     std::unique_ptr<platform::Result<ClaimResult>> claimed) {
  using detail::Step;
  const std::string& sessionID = w.request.Consumer;
  types::PrinterTask task = std::move(*(*claimed)->Task);
  claimed.reset();
  const Context& ctx = w.stop.Get();
  auto ex = co_await asio::this_coro::executor;
  // The waiter is in place before the delivery is queued, so an acknowledgement that comes back at
  // once finds it.
  auto waiter = std::make_shared<Waiter>(ex, sessionID);
  platform::InFlight::Token out(tasksOut_);  // until the task's outcome is recorded
  {
    std::lock_guard lock(mu_);
    waiters_.insert_or_assign(task.TaskID, waiter);
  }
  auto delivered = hub_->Deliver(sessionID, task);
  if (!delivered) {
    cleanupWaiter(task.TaskID);
    Step step = detail::AfterFailedDelivery(options_.WaitForWakeUps);
    co_await giveBack(ctx, task, *step.Return);
    co_await wait(w, ticks, step.Wait, std::nullopt);
    co_return Delivered{};
  }
  if (metrics_) metrics_->IncDispatchedTasks();
  if (metrics_) metrics_->ObserveDelivery(platform::Time::Now().Sub(task.CreatedAtUTC));
  if (options_.LogDeliveries) {
    log_.Printf("delivery task={} printer={}:{}:{} attempt={} of {}", task.TaskID, task.RestaurantID,
                task.BranchID, task.PrinterID, task.Attempts, task.MaxAttempts);
  }
  const auto deliveredAt = Clock::now();

  asio::steady_timer lease(ex);
  lease.expires_after(options_.LeaseDuration);
  auto onStop = ctx.OnCancel([waiter] { waiter->Put(WaitEvent::kStopped); });
  auto onGone = (*delivered)->OnCancel([waiter] { waiter->Put(WaitEvent::kConnectionGone); });
  auto outcome = co_await (waiter->events.async_receive(kAwait) || lease.async_wait(kAwait));
  cleanupWaiter(task.TaskID);
  const bool claimNext =
      detail::ClaimsNext(ctx.Done(), w.held, draining_.load(), hub_->Lookup(sessionID).has_value());
  detail::WaitEnd end = detail::WaitEnd::kLeaseOver;
  types::AgentAck ack;
  if (outcome.index() == 0) {
    auto [ec, event, received] = std::move(std::get<0>(outcome));
    // Nothing closes the slot: a failed receive leaves the task to its lease.
    if (ec) co_return Delivered{};
    end = event == WaitEvent::kAck       ? detail::WaitEnd::kAck
          : event == WaitEvent::kStopped ? detail::WaitEnd::kStopped
                                         : detail::WaitEnd::kConnectionGone;
    ack = std::move(received);
  }
  if (end == detail::WaitEnd::kAck && metrics_) metrics_->ObserveAck(Clock::now() - deliveredAt);
  const detail::Record record = detail::AfterWait(end, platform::TrimSpace(ack.Status), claimNext);
  std::string reason = record.ReasonFromAck ? ack.Error : std::string(record.Reason);
  std::optional<ClaimRequest> next;
  if (record.ClaimNext) next = w.request;
  // An acknowledgement's outcome and a requeue on the way out run to their end whatever happens to the
  // worker, within their own limit.
  auto ownLimit = platform::WithTimeout(Context::Background(), kDetachedLimit);
  const Context& recordCtx = record.Detached ? ownLimit.Get() : ctx;
  // Held before the outcome's write: its wake-up must not find the worker free to claim.
  if (record.Hold) w.held = true;
  FinishResult done = co_await finish(recordCtx, task, record.Outcome, reason, std::move(next));
  co_await writeRow(recordCtx, task, record.Row, done.Final, std::move(reason));
  if (!record.CountOnlyIfRecorded || done.Recorded) count(record.Count);
  Delivered result;
  result.End = record.End;
  if (!record.End && done.Next) {
    result.Next = std::make_unique<platform::Result<ClaimResult>>(std::move(*done.Next));
    noteClaim(result.Next.get());
  }
  co_return result;
}

asio::awaitable<void> Service::Drain(const Context& ctx) {
  draining_.store(true);
  co_await tasksOut_.WaitNone(ctx);
}

asio::awaitable<void> Service::StopWorkers(const Context& ctx) {
  draining_.store(true);
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : workers_) all.push_back(w);
  }
  for (auto& w : all) w->stop.Cancel();
  co_await workersRunning_.WaitNone(ctx);
}

asio::awaitable<FinishResult> Service::finish(const Context& ctx, const types::PrinterTask& task, Outcome outcome,
                                              std::string reason, std::optional<ClaimRequest> next) {
  std::string logged = options_.LogDeliveries ? reason : std::string();
  FinishResult done = co_await store_.FinishTask(ctx, task.TaskID, outcome, std::move(reason), std::move(next),
                                                 task.RestaurantID, task.BranchID);
  if (!done.Recorded) {
    log_.Printf("record outcome of task={} failed: {}", task.TaskID, done.Recorded.error());
    if (metrics_) metrics_->IncStoreWriteFailures();
  } else if (done.Final && metrics_) {
    metrics_->IncDeadLetteredTasks();
  }
  if (options_.LogDeliveries) {
    log_.Printf("outcome task={} printer={}:{}:{} attempt={} outcome={}{}{}{}", task.TaskID, task.RestaurantID,
                task.BranchID, task.PrinterID, task.Attempts, OutcomeName(outcome),
                done.Recorded ? (done.Final ? " dead-lettered" : done.Requeued ? " requeued" : "") : " not-recorded",
                logged.empty() ? "" : " error=", logged);
  }
  co_return done;
}

asio::awaitable<void> Service::giveBack(const Context& ctx, const types::PrinterTask& task,
                                        const detail::GiveBack& how) {
  auto ownLimit = platform::WithTimeout(Context::Background(), kDetachedLimit);
  const Context& recordCtx = how.Detached ? ownLimit.Get() : ctx;
  (void)co_await finish(recordCtx, task, Outcome::kReturned, std::string(how.Reason), std::nullopt);
  if (how.Counted && metrics_) metrics_->IncRequeuedTasks();
}

void Service::noteClaim(const platform::Result<ClaimResult>* claimed) {
  if (claimed && *claimed && (*claimed)->DeadLettered && metrics_) metrics_->IncDeadLetteredTasks();
}

void Service::count(detail::Count c) {
  if (metrics_ == nullptr) return;
  switch (c) {
    case detail::Count::kAckTimeout:
      metrics_->IncAckTimeouts();
      break;
    case detail::Count::kCompletedAck:
      metrics_->IncCompletedAcks();
      break;
    case detail::Count::kFinalFailedAck:
      metrics_->IncFinalFailedAcks();
      break;
    case detail::Count::kRetryAck:
      metrics_->IncRetryAcks();
      break;
    case detail::Count::kRequeued:
      metrics_->IncRequeuedTasks();
      break;
  }
}

// A plain function: the wait it gives is the only frame a waiting worker adds to its own.
asio::awaitable<void> Service::wait(Worker& w, platform::Ticker& ticks, detail::Wait how,
                                    std::optional<std::chrono::milliseconds> due) {
  switch (how) {
    case detail::Wait::kNone:
      break;
    case detail::Wait::kBackOff:
      return pause(w, options_.PollInterval);
    case detail::Wait::kPollTick:
      return tick(w, ticks, false);
    case detail::Wait::kWakeableTick:
      return tick(w, ticks, true);
    case detail::Wait::kIdle:
      return idle(w, due);
    case detail::Wait::kHold:
      return hold(w);
    case detail::Wait::kUntilStopped:
      return pause(w, std::chrono::hours(1));
  }
  return NoWait();
}

asio::awaitable<void> Service::tick(Worker& w, platform::Ticker& ticks, bool wakeable) {
  // A tick that fell while the worker was busy ends the pause at once; a wake-up keeps the rhythm.
  if (ticks.Take()) co_return;
  if (wakeable && w.woken) co_return;
  w.pausing = wakeable;
  (void)co_await ticks.Wait(w.pause);
  w.pausing = false;
}

asio::awaitable<void> Service::idle(Worker& w, std::optional<std::chrono::milliseconds> due) {
  const auto safety = std::chrono::duration_cast<Clock::duration>(options_.SafetyClaimEvery);
  Clock::time_point until = detail::IdleDeadline(Clock::now(), safety, w.Spread(safety / 5), due);
  const Context& ctx = w.stop.Get();
  // Cut short by a wake-up, the stop, or a re-check that moved the moment: looked at again.
  while (auto wait = detail::IdleWait(Clock::now(), until, w.woken, ctx.Done(), w.recheckAt)) {
    until = *wait;
    w.pause.expires_at(until);
    w.pausing = true;
    auto [ec] = co_await w.pause.async_wait(kPause);
    w.pausing = false;
    if (!ec) co_return;
  }
}

asio::awaitable<void> Service::hold(Worker& w) {
  const Context& ctx = w.stop.Get();
  while (w.held && !ctx.Done()) {
    w.pause.expires_at(Clock::time_point::max());
    w.pausing = true;
    (void)co_await w.pause.async_wait(kPause);
    w.pausing = false;
  }
}

asio::awaitable<void> Service::pause(Worker& w, std::chrono::nanoseconds d) {
  if (w.stop.Get().Done()) co_return;
  w.pause.expires_after(d);
  (void)co_await w.pause.async_wait(kPause);
}

asio::awaitable<void> Service::writeRow(const Context& ctx, const types::PrinterTask& task, detail::RowWrite row,
                                        bool final, std::string reason) {
  if (sourceUpdater_ == nullptr || task.SourcePrintJobID <= 0) co_return;
  if (row == detail::RowWrite::kNone || (row == detail::RowWrite::kFailedIfFinal && !final)) co_return;
  // Built before the co_await (README, Layout: g++ 12 and coroutines, 1).
  RowOutcome outcome{.RowID = task.SourcePrintJobID,
                     .Completed = row == detail::RowWrite::kDone,
                     .Reason = row == detail::RowWrite::kDone ? std::string() : std::move(reason),
                     .RestaurantID = task.RestaurantID,
                     .BranchID = task.BranchID};
  (void)co_await writeRowOutcome(ctx, std::move(outcome));
}

asio::awaitable<bool> Service::writeRowOutcome(const Context& ctx, RowOutcome outcome) {
  // An order database that does not answer must not hold the worker: the outcome stays recorded in
  // the store and the settler writes it later.
  auto limited = platform::WithTimeout(ctx, kRowWriteLimit);
  // Two statements, not a conditional expression (README, Layout: g++ 12 and coroutines, 2).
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
  (void)co_await store_.ForgetRowOutcome(ctx, outcome);
  co_return true;
}

asio::awaitable<void> Service::RunSettler(Context ctx) {
  co_await platform::RunPeriodically(ctx, options_.SettleEvery, [this, &ctx] { return settle(ctx); });
}

asio::awaitable<void> Service::settle(const Context& ctx) {
  auto jobs = co_await store_.UnsettledJobs(ctx, options_.SettleAfter, kSettleBatch);
  if (jobs) {
    for (const std::string& jobID : *jobs) (void)co_await store_.SettleJob(ctx, jobID);
  }
  if (sourceUpdater_ == nullptr) co_return;
  auto outcomes = co_await store_.PendingRowOutcomes(ctx, options_.SettleAfter, kSettleBatch);
  if (!outcomes) co_return;
  for (RowOutcome& o : *outcomes) {
    // One failure means the order database is away: the rest waits for the next round.
    if (!co_await writeRowOutcome(ctx, std::move(o))) break;
  }
}

}  // namespace orvanta::jobs
