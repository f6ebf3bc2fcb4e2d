#pragma once
// The webhook sender: a task of its own that delivers the events of the outbox streams to every
// endpoint, at least once, in order per branch (and so per printer), with retries. It talks to Redis over
// a connection pool of its own and to the endpoints one request at a time per stream, at most
// `MaxInFlight` at once, each within a deadline, so a dead or slow endpoint never slows dispatch.
//
// Several servers share the work through the consumer group "webhooks" of each outbox stream: an entry
// is pending with the server that took it until it is delivered everywhere (then acknowledged and
// deleted), and a server keeps touching the entries it holds, so only those of a server that stopped
// (died) are taken over by another after the take-over time.

#include <chrono>
#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/observability/metrics.h"
#include "internal/platform/context.h"
#include "internal/platform/log.h"
#include "internal/redis/commands.h"
#include "internal/webhooks/event.h"

namespace boost::asio::ssl {
class context;
}
namespace orvanta::redis {
class Commands;
}

namespace orvanta::webhooks {

/// The consumer group of every outbox stream.
inline constexpr std::string_view kGroup = "webhooks";
/// The set naming the outbox streams that may hold events.
inline constexpr std::string_view kStreamsKey = "pj:outbox:streams";

struct SenderOptions {
  std::vector<Target> Targets;
  std::string Secret;
  RetrySchedule Retry;
  /// How often the set of streams is looked at.
  std::chrono::milliseconds Poll{1000};
  /// Entries of a consumer that has not touched them for this long are taken over.
  std::chrono::milliseconds Takeover{std::chrono::seconds(60)};
  /// One request's whole time: connecting, handshake, writing, reading the reply.
  std::chrono::milliseconds RequestDeadline{std::chrono::seconds(10)};
  /// Requests in flight at once (one per stream at most).
  int MaxInFlight = 8;
  /// This server's name in the consumer groups; unique per process.
  std::string Consumer;
  /// On a cluster: the branches this server serves, whose outboxes are looked at every poll (the
  /// others' over a full round). None: every branch over a full round.
  std::function<std::vector<std::pair<std::string, std::string>>()> LocalBranches;
};

class Sender {
 public:
  /// Keeps its arguments; sends nothing until Run.
  Sender(boost::asio::any_io_executor executor, redis::Commands& pool, SenderOptions options, platform::Logger& log,
         observability::Metrics* metrics);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  /// Delivers until `ctx` ends. Must run on `executor`, where every delivery of this sender runs too.
  boost::asio::awaitable<void> Run(platform::Context ctx);

 private:
  // Stream entry IDs in stream order.
  struct EntryID {
    std::uint64_t ms = 0;
    std::uint64_t seq = 0;
    auto operator<=>(const EntryID&) const = default;
  };
  struct Entry {
    std::string id;
    std::string type;
    std::string data;
    std::string createdAtUTC;
    std::vector<bool> delivered;  // per target
    int failures = 0;
    std::chrono::steady_clock::time_point due{};
    std::chrono::steady_clock::time_point firstFailure{};
  };
  struct Stream {
    std::map<EntryID, Entry> entries;  // held by this server, oldest first
    bool busy = false;                 // a drain is running
    std::chrono::steady_clock::time_point touched{};
    std::int64_t length = 0;
    std::string set;  // the set of outbox streams that lists it (on a cluster, its branch's own)
  };

  boost::asio::awaitable<void> pollOnce(const platform::Context& ctx);
  boost::asio::awaitable<void> take(const platform::Context& ctx, const std::string& key, Stream& stream);
  boost::asio::awaitable<void> drain(platform::Context ctx, std::string key);
  boost::asio::awaitable<bool> deliver(const std::string& key, Entry& entry);
  void startDrains(const platform::Context& ctx);

  boost::asio::any_io_executor executor_;
  redis::Commands& pool_;
  redis::BranchRound round_{redis::kFullRound};  // on a cluster: which branches' outboxes a poll reads
  SenderOptions options_;
  platform::Logger& log_;
  observability::Metrics* metrics_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::map<std::string, Stream> streams_;  // touched on executor_ only
  int inFlight_ = 0;
};

}  // namespace orvanta::webhooks
