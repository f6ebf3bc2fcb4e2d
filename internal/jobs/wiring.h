#pragma once
// The dispatcher wired to its real collaborators: the job store in Redis, and the agents' hub whose
// hooks call it and through which it delivers. The server and the tests build it here, one way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/jobs/service.h"
#include "internal/jobs/source_status_updater.h"
#include "internal/observability/metrics.h"
#include "internal/platform/log.h"
#include "internal/redis/store.h"
#include "internal/ws/hub.h"

namespace orvanta::jobs {

/// redis::Client as the dispatcher's store. Each call hands back the client's own operation, so a
/// call costs no coroutine frame of its own.
class RedisTaskStore final : public TaskStore {
 public:
  explicit RedisTaskStore(redis::Client& client) : client_(client) {}

  boost::asio::awaitable<platform::Result<redis::ClaimResult>> Claim(const platform::Context& ctx,
                                                                     redis::ClaimRequest request) override {
    return client_.Claim(ctx, std::move(request));
  }
  boost::asio::awaitable<redis::FinishResult> FinishTask(const platform::Context& ctx, std::string taskID,
                                                         redis::Outcome outcome, std::string errorMessage,
                                                         std::optional<redis::ClaimRequest> next) override {
    return client_.FinishTask(ctx, std::move(taskID), outcome, std::move(errorMessage), std::move(next));
  }
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> UnsettledJobs(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) override {
    return client_.UnsettledJobs(ctx, olderThan, limit);
  }
  boost::asio::awaitable<platform::Status> SettleJob(const platform::Context& ctx, std::string jobID) override {
    return client_.SettleJob(ctx, std::move(jobID));
  }
  boost::asio::awaitable<platform::Result<std::vector<redis::RowOutcome>>> PendingRowOutcomes(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) override {
    return client_.PendingRowOutcomes(ctx, olderThan, limit);
  }
  boost::asio::awaitable<platform::Status> ForgetRowOutcome(const platform::Context& ctx, std::int64_t rowID,
                                                            bool completed) override {
    return client_.ForgetRowOutcome(ctx, rowID, completed);
  }

 private:
  redis::Client& client_;
};

/// ws::Hub as the dispatcher's session hub.
class HubSessions final : public SessionHub {
 public:
  explicit HubSessions(ws::Hub& hub) : hub_(hub) {}

  std::shared_ptr<ws::Session> Lookup(const std::string& sessionID) const override { return hub_.Lookup(sessionID); }
  platform::Result<std::shared_ptr<ws::Session>> Deliver(const std::string& sessionID,
                                                        const types::PrinterTask& task) override {
    return hub_.Deliver(sessionID, task);
  }

 private:
  ws::Hub& hub_;
};

/// How the dispatcher is set up; see Service::New. `metrics` and `sourceUpdater` may be null.
struct DispatchOptions {
  observability::Metrics* Metrics = nullptr;
  SourceStatusUpdater* SourceUpdater = nullptr;
  std::chrono::nanoseconds LeaseDuration{};
  std::chrono::nanoseconds PollInterval{};
  ws::SessionLimits SessionLimits{};
};

/// The dispatcher and the hub of the agents' sessions, wired to each other and to the job store: the
/// hub's connect, disconnect and acknowledgement hooks go to the service, and the service finds
/// sessions and delivers tasks through the hub. `store`, `options.metrics`, `options.sourceUpdater`
/// and `log` must outlive it.
class Dispatch {
 public:
  Dispatch(redis::Client& store, DispatchOptions options, platform::Logger& log);
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  Service& Dispatcher() { return *service_; }
  ws::Hub& Hub() { return *hub_; }

 private:
  RedisTaskStore store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<ws::Hub> hub_;
  std::optional<HubSessions> sessions_;
};

}  // namespace orvanta::jobs
