#pragma once
// The sweeper's store: the schedule component's scripts, run beside the Redis job store through the
// head of its dispatch scripts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/redis/store.h"
#include "internal/schedule/redis_store.h"

namespace orvanta::wiring {

/// The job store as the head the timer and backup scripts run with.
class ScheduleDispatchHead : public schedule::DispatchHead {
 public:
  explicit ScheduleDispatchHead(redis::Client& client) : client_(client) {}

  redis::Commands& Connections() override { return client_.Connections(); }
  redis::KeyLayout Layout() const override { return client_.Layout(); }
  std::vector<std::string> DispatchArgs(const platform::Time& now, std::string_view restaurantID,
                                        std::string_view branchID) const override {
    return client_.DispatchArgs(now, restaurantID, branchID, nullptr);
  }
  void Announce(std::string_view streamKey) const override { client_.Announce(streamKey); }
  std::vector<std::pair<std::string, std::string>> ClaimedBranches() const override {
    return client_.ClaimedBranches();
  }

 private:
  // Not owned; the client must outlive this adapter.
  redis::Client& client_;
};

/// The sweeper's store over the job store.
class ScheduleStore final : private ScheduleDispatchHead, public schedule::RedisStore {
 public:
  explicit ScheduleStore(redis::Client& client)
      : ScheduleDispatchHead(client), schedule::RedisStore(static_cast<schedule::DispatchHead&>(*this)) {}
};

}  // namespace orvanta::wiring
