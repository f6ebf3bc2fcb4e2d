/*
 * Carries calls made through schedule::Store to the one redis::Client that main also gives the
 * dispatcher and the API. Arguments and results pass through unchanged, and main spawns the
 * sweeper that uses this store under the shutdown context.
 */
#pragma once
// The sweeper's store is the Redis client.

#include "internal/redis/store.h"
#include "internal/schedule/sweeper.h"

namespace orvanta::wiring {

class ScheduleStore final : public schedule::Store {
 public:
  explicit ScheduleStore(redis::Client& client) : client_(client) {}

  // Not a coroutine itself: it returns the client's awaitable, which the caller has to co_await.
  boost::asio::awaitable<platform::Result<redis::TimerPass>> RunTimers(const platform::Context& ctx,
                                                                      std::chrono::nanoseconds lease,
                                                                      std::int64_t limit) override {
    return client_.RunTimers(ctx, lease, limit);
  }
  boost::asio::awaitable<platform::Result<std::vector<redis::BackupPrinter>>> BackupPrinters(
      const platform::Context& ctx) override {
    return client_.BackupPrinters(ctx);
  }
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> MoveToBackup(
      const platform::Context& ctx, const redis::BackupPrinter& printer, std::chrono::nanoseconds after,
      std::chrono::nanoseconds lease, std::int64_t limit) override {
    return client_.MoveToBackup(ctx, printer, after, lease, limit);
  }

 private:
  // Not owned; the client must outlive this adapter.
  redis::Client& client_;
};

}  // namespace orvanta::wiring
