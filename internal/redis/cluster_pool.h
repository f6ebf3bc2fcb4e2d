#pragma once
// Commands over a Redis Cluster, each sent to the primary that serves its slot. Every node gets a
// Pool of its own (so connections per node per IO thread, pipelined as on one Redis); the slot map
// comes from CLUSTER SHARDS, asked of any node known, and each command follows MOVED, ASK, TRYAGAIN
// and CLUSTERDOWN as cluster::Route decides (cluster_slots.h). Failures carry the kinds of
// errors.h, plus cluster::kCrossSlot for a script whose keys lie in different slots.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/executor_set.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/conn.h"
#include "internal/redis/reply.h"

namespace orvanta::redis {

class ClusterPool {
 public:
  /// `seed` names one node of the cluster (host, port, credentials, health settings); the others are
  /// found from it and reached with the same credentials and settings. Sends nothing yet.
  ClusterPool(platform::ExecutorSet executors, Options seed, cluster::RoutePolicy policy = {});
  ~ClusterPool();
  ClusterPool(const ClusterPool&) = delete;
  ClusterPool& operator=(const ClusterPool&) = delete;

  /// Fetches the slot map now, from the nodes known (the seed first, when nothing is known yet).
  boost::asio::awaitable<platform::Status> Refresh(const platform::Context& ctx);
  /// Runs one command on the primary serving `key`'s slot.
  /// `durability`: see Pool::Do; the WAIT goes to the primary that ran the command.
  boost::asio::awaitable<platform::Result<Reply>> Do(const platform::Context& ctx, std::string_view key,
                                                     Command command, Durability durability = Durability::kPrimary);
  /// Sends commands back to back on one connection of the primary serving `key`'s slot: reads, or
  /// one MULTI ... EXEC transaction. A read that meets a redirect is sent again on its own (what was
  /// answered stands); a transaction that meets one ran nothing, and is sent again whole where the
  /// redirect says (after ASKING under ASK), or after a pause under TRYAGAIN and CLUSTERDOWN.
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoPipeline(const platform::Context& ctx,
                                                                         std::string_view key,
                                                                         std::vector<Command> commands);
  /// Sends reads of any slots, grouped by the primary that serves each (one pipeline per primary,
  /// one after the other); replies in the order of `reads`. A read that meets a redirect is sent again
  /// on its own, as in DoPipeline.
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoEach(const platform::Context& ctx,
                                                                     std::vector<Command> reads);
  /// Runs a Lua script on the primary serving its keys' slot: `args` is what follows the script
  /// (numkeys, keys, arguments). A script without keys runs on any primary; one whose keys lie in
  /// different slots is refused with cluster::kCrossSlot before anything is sent.
  boost::asio::awaitable<platform::Result<Reply>> DoScript(const platform::Context& ctx, std::string_view sha,
                                                           std::string_view body, Command args,
                                                           Durability durability = Durability::kPrimary);
  /// PING on every primary of the slot map (fetched first when there is none): the cluster can serve
  /// every slot only when each answers.
  boost::asio::awaitable<platform::Status> Ping(const platform::Context& ctx);
  /// SCRIPT LOAD on every primary, so that the first EVALSHA of each finds it. A primary that takes
  /// over later learns a script from its first EVAL (DoScript sends it when the node lacks it).
  boost::asio::awaitable<platform::Status> LoadScript(const platform::Context& ctx, std::string_view body);

  /// What the redirects cost so far, for tests and counters.
  struct Stats {
    std::int64_t Moved = 0;     // MOVED redirects followed
    std::int64_t Asked = 0;     // ASK redirects followed
    std::int64_t Retried = 0;   // TRYAGAIN and CLUSTERDOWN answers waited out
  };
  Stats Counts() const;

  /// The slot map as last fetched or corrected.
  cluster::SlotMap Map() const;
  /// How many times the slot map has been fetched.
  int Refreshes() const;
  /// Options for reaching `node` (the seed's credentials and settings), for connections of one's own.
  Options NodeOptions(const cluster::Node& node) const;

  /// Closes every connection; commands in flight fail, later ones are refused.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
