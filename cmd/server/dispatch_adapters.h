#pragma once
// The dispatcher wired to its real collaborators: the job store in Redis as its task store (and as the
// source of its wake-ups), and the agents' hub whose hooks call it and through which it delivers. The
// server and the tests build it here, one way. The adapters translate records and forward; the rules
// stay in the components.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/jobs/service.h"
#include "internal/jobs/session_hub.h"
#include "internal/jobs/source_status_updater.h"
#include "internal/jobs/task_store.h"
#include "internal/observability/metrics.h"
#include "internal/platform/log.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/ws/hub.h"
#include "internal/ws/session.h"

namespace orvanta::wiring {

inline redis::ClaimRequest ToStoreClaim(const jobs::ClaimRequest& r) {
  return redis::ClaimRequest{r.RestaurantID, r.BranchID, r.PrinterID, r.Consumer, r.Lease};
}

inline jobs::ClaimResult FromStoreClaim(redis::ClaimResult r) {
  return jobs::ClaimResult{std::move(r.Task), r.NextDue, r.DeadLettered};
}

inline redis::Outcome ToStoreOutcome(jobs::Outcome o) {
  switch (o) {
    case jobs::Outcome::kCompleted:
      return redis::Outcome::kCompleted;
    case jobs::Outcome::kRetry:
      return redis::Outcome::kRetry;
    case jobs::Outcome::kFailed:
      return redis::Outcome::kFailed;
    case jobs::Outcome::kRequeue:
      return redis::Outcome::kRequeue;
    case jobs::Outcome::kReturned:
      return redis::Outcome::kReturned;
  }
  return redis::Outcome::kRequeue;
}

/// redis::Client as the dispatcher's task store.
class RedisTaskStore final : public jobs::TaskStore {
 public:
  explicit RedisTaskStore(redis::Client& client) : client_(client) {}

  std::string StreamKey(const jobs::ClaimRequest& r) const override {
    return client_.KeysOf(r.RestaurantID, r.BranchID).Stream(r.PrinterID);
  }
  boost::asio::awaitable<platform::Result<jobs::ClaimResult>> Claim(const platform::Context& ctx,
                                                                    jobs::ClaimRequest request) override {
    // Built before the co_await (README, Layout: g++ 12 and coroutines, 1).
    redis::ClaimRequest claim = ToStoreClaim(request);
    auto found = co_await client_.Claim(ctx, std::move(claim));
    if (!found) co_return platform::Fail(std::move(found).error());
    co_return FromStoreClaim(std::move(*found));
  }
  boost::asio::awaitable<jobs::FinishResult> FinishTask(const platform::Context& ctx, std::string taskID,
                                                        jobs::Outcome outcome, std::string errorMessage,
                                                        std::optional<jobs::ClaimRequest> next,
                                                        std::string restaurantID, std::string branchID) override {
    std::optional<redis::ClaimRequest> claim;
    if (next) claim = ToStoreClaim(*next);
    redis::FinishResult done =
        co_await client_.FinishTask(ctx, std::move(taskID), ToStoreOutcome(outcome), std::move(errorMessage),
                                    std::move(claim), std::move(restaurantID), std::move(branchID));
    jobs::FinishResult result{.Recorded = std::move(done.Recorded), .Final = done.Final, .Requeued = done.Requeued,
                              .Next = std::nullopt};
    if (done.Next) {
      if (*done.Next) {
        result.Next = FromStoreClaim(std::move(**done.Next));
      } else {
        result.Next = platform::Result<jobs::ClaimResult>(platform::Fail(std::move(*done.Next).error()));
      }
    }
    co_return result;
  }
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> UnsettledJobs(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) override {
    return client_.UnsettledJobs(ctx, olderThan, limit);
  }
  boost::asio::awaitable<platform::Status> SettleJob(const platform::Context& ctx, std::string jobID) override {
    return client_.SettleJob(ctx, std::move(jobID));
  }
  boost::asio::awaitable<platform::Result<std::vector<jobs::RowOutcome>>> PendingRowOutcomes(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) override {
    auto pending = co_await client_.PendingRowOutcomes(ctx, olderThan, limit);
    if (!pending) co_return platform::Fail(std::move(pending).error());
    std::vector<jobs::RowOutcome> outcomes;
    outcomes.reserve(pending->size());
    for (redis::RowOutcome& o : *pending) {
      outcomes.push_back({o.RowID, o.Completed, std::move(o.Reason), std::move(o.RestaurantID), std::move(o.BranchID)});
    }
    co_return outcomes;
  }
  boost::asio::awaitable<platform::Status> ForgetRowOutcome(const platform::Context& ctx,
                                                            const jobs::RowOutcome& outcome) override {
    return client_.ForgetRowOutcome(ctx, outcome.RowID, outcome.Completed, outcome.RestaurantID, outcome.BranchID);
  }

 private:
  redis::Client& client_;
};

/// A hub session as the dispatcher sees it.
inline jobs::AgentSession ToAgentSession(const ws::Session& s) {
  return jobs::AgentSession{s.ID, s.RestaurantID, s.BranchID, s.PrinterID, s.Executor()};
}

/// ws::Hub as the dispatcher's session hub.
class HubSessions final : public jobs::SessionHub {
 public:
  explicit HubSessions(ws::Hub& hub) : hub_(hub) {}

  std::optional<jobs::AgentSession> Lookup(const std::string& sessionID) const override {
    auto s = hub_.Lookup(sessionID);
    if (s == nullptr) return std::nullopt;
    return ToAgentSession(*s);
  }
  platform::Result<jobs::ConnectionDone> Deliver(const std::string& sessionID,
                                                 const types::PrinterTask& task) override {
    auto s = hub_.Deliver(sessionID, task);
    if (!s) return platform::Fail(std::move(s).error());
    // The session's own end, kept alive with the session for as long as the dispatcher holds it.
    const std::shared_ptr<ws::Session>& session = *s;
    return jobs::ConnectionDone(session, &session->Done());
  }

 private:
  ws::Hub& hub_;
};

/// The store's announcements of new entries, heard by the dispatcher.
class WakeListener final : public redis::EntryListener {
 public:
  explicit WakeListener(jobs::Service& dispatcher) : dispatcher_(dispatcher) {}
  void EntryAdded(std::string_view streamKey) override { dispatcher_.EntryAdded(streamKey); }
  void Resubscribed() override { dispatcher_.Resubscribed(); }

 private:
  jobs::Service& dispatcher_;
};

/// How the dispatcher and the hub are set up; see jobs::Options. `Metrics` and `SourceUpdater` may be
/// null. With `WaitForWakeUps`, the store's wake-up is turned on and idle workers wait for it.
struct DispatchOptions {
  observability::Metrics* Metrics = nullptr;
  jobs::SourceStatusUpdater* SourceUpdater = nullptr;
  std::chrono::nanoseconds LeaseDuration{};
  std::chrono::nanoseconds PollInterval{};
  ws::SessionLimits SessionLimits{};
  bool WaitForWakeUps = false;
  bool LogDeliveries = false;
};

/// The dispatcher and the hub of the agents' sessions, wired to each other and to the job store: the
/// hub's connect, disconnect and acknowledgement hooks go to the service, and the service finds
/// sessions and delivers tasks through the hub. `store`, `options.Metrics`, `options.SourceUpdater`
/// and `log` must outlive it.
class Dispatch {
 public:
  Dispatch(redis::Client& store, DispatchOptions options, platform::Logger& log)
      : store_(store),
        service_(jobs::Service::New(store_,
                                    jobs::Options{.LeaseDuration = options.LeaseDuration,
                                                  .PollInterval = options.PollInterval,
                                                  .WaitForWakeUps = options.WaitForWakeUps,
                                                  .Metrics = options.Metrics,
                                                  .SourceUpdater = options.SourceUpdater,
                                                  .LogDeliveries = options.LogDeliveries},
                                    log)),
        wake_(*service_) {
    jobs::Service& s = *service_;
    hub_ = ws::Hub::NewHub(
        [&s](const std::shared_ptr<ws::Session>& session) { s.OnSessionConnected(ToAgentSession(*session)); },
        [&s](const std::shared_ptr<ws::Session>& session) { s.OnSessionDisconnected(session->ID); },
        [&s](const std::shared_ptr<ws::Session>& session, types::AgentAck ack) { s.OnAck(session->ID, std::move(ack)); },
        options.SessionLimits);
    sessions_.emplace(*hub_);
    service_->AttachHub(*sessions_);
    // Entries added by this process wake its workers directly; those of other processes sharing the
    // database arrive over the store's wake channel.
    if (options.WaitForWakeUps) store.EnableWake(wake_);
  }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  jobs::Service& Dispatcher() { return *service_; }
  ws::Hub& Hub() { return *hub_; }

 private:
  RedisTaskStore store_;
  std::unique_ptr<jobs::Service> service_;
  WakeListener wake_;
  std::unique_ptr<ws::Hub> hub_;
  std::optional<HubSessions> sessions_;
};

}  // namespace orvanta::wiring
