#pragma once
// Alert episodes. A printer is in trouble while it is offline, or reports a condition it cannot print
// in, and has tasks waiting; once the trouble and its oldest waiting task are both older than the
// alert time, the printer is in alert. The decision is made in Redis, branch by branch, in the same
// script that writes the episode's "printer.alert" (and later "printer.recovered") event to the branch's
// outbox, so that one episode gives one event and one log line however many servers run. Each round
// one server (the one that takes the round's key) checks every branch that has dispatch streams, a
// slice of its printers per script call, so that Redis serves others between two slices however large
// a branch is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/observability/metrics.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"

namespace orvanta::redis {
class Commands;
}

namespace orvanta::presence {

/// The outbox stream of a branch's events: pj:outbox:{restaurant}:{branch}.
std::string OutboxKey(std::string_view restaurantID, std::string_view branchID);
/// The set of outbox streams that hold events: pj:outbox:streams.
std::string OutboxStreamsKey();
/// The printers of a branch in alert, each with the reason it was raised for: pj:alerts:{restaurant}:{branch}.
std::string AlertsKey(std::string_view restaurantID, std::string_view branchID);

class Alerts {
 public:
  /// `metrics` may be null. The round runs every `alertAfter` (at least 1 s, at most 60 s).
  Alerts(redis::Commands& pool, std::string serverID, std::chrono::seconds alertAfter, observability::Metrics* metrics,
         platform::Logger& log);

  /// Runs a round every period until `ctx` ends.
  boost::asio::awaitable<void> Run(platform::Context ctx);
  /// One round: when this server takes the round, checks every branch and gives the printers in alert;
  /// nullopt when another server has the round.
  boost::asio::awaitable<platform::Result<std::optional<std::int64_t>>> Round(const platform::Context& ctx);
  /// Checks one branch, a slice per script call: raises and ends its episodes, logs them; gives its
  /// printers in alert.
  boost::asio::awaitable<platform::Result<std::int64_t>> CheckBranch(const platform::Context& ctx,
                                                                     const std::string& restaurantID,
                                                                     const std::string& branchID);
  /// Whether episodes write their events to the branch's outbox: only when webhooks are configured,
  /// so that nothing piles up unread. Set before Run.
  bool WriteEvents = false;
  /// Printers looked at per script call (the scans' COUNT) unless set otherwise.
  static constexpr std::int64_t kDefaultSlice = 100;
  /// Printers looked at per script call.
  std::int64_t Slice = kDefaultSlice;
  /// The time between rounds.
  std::chrono::milliseconds Period() const { return period_; }

 private:
  redis::Commands& pool_;
  std::string serverID_;
  std::chrono::milliseconds alertAfter_;
  std::chrono::milliseconds period_;
  observability::Metrics* metrics_;
  platform::Logger& log_;
};

}  // namespace orvanta::presence
