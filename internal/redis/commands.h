#pragma once
// What the store and the components beside it (presence, webhooks, idempotency, schedule) send to
// Redis, whatever stands behind: one Redis (PoolCommands, over Pool, each call passed on as it is) or
// a Redis Cluster (ClusterCommands, over ClusterPool, each command sent to the primary that serves its
// key's slot). The callers spell their keys with BranchKeys in the layout `Layout()` names, so that on
// a cluster every key of one command, pipeline or script lies in one slot.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/executor_set.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/conn.h"
#include "internal/redis/reply.h"

namespace orvanta::redis {

class ClusterPool;
class Script;

class Commands {
 public:
  virtual ~Commands() = default;

  /// The key layout the callers spell their keys in.
  virtual KeyLayout Layout() const = 0;
  /// One command. Its key is its first argument (HGETALL key, XADD key ..., EVALSHA's first key);
  /// a command without one (PING, TIME) goes to any node, PING on a cluster to every primary. A
  /// command over the whole keyspace (SCAN, KEYS) is refused on a cluster.
  /// `durability`: see Pool::Do (on a cluster the WAIT goes to the primary that ran the command).
  virtual boost::asio::awaitable<platform::Result<Reply>> Do(const platform::Context& ctx, Command command,
                                                             Durability durability = Durability::kPrimary) = 0;
  /// Commands back to back on one connection, every reply (error replies included) in order. They
  /// are either reads or one MULTI ... EXEC transaction. On a cluster they go to the node serving
  /// the first key among them: a read that node does not serve (its key of another slot, or moved)
  /// is sent again on its own, so reads of several slots cost a round trip per stray slot; a
  /// transaction, whose keys must lie in one slot, ran nothing when it met a redirect and is sent
  /// again whole.
  virtual boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoPipeline(const platform::Context& ctx,
                                                                                 std::vector<Command> commands) = 0;
  /// Reads that need not go together (each of one key, of any slot), every reply in order. On one
  /// Redis one pipeline; on a cluster one pipeline per primary, each carrying the reads of the slots
  /// it serves, so that reading one key of each of many branches costs a round trip per shard.
  virtual boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoEach(const platform::Context& ctx,
                                                                             std::vector<Command> reads) = 0;
  /// Runs a script with its keys and arguments (script.h), loading it where the server lacks it.
  /// `durability`: see Pool::Do (on a cluster the WAIT goes to the primary of the keys' slot).
  virtual boost::asio::awaitable<platform::Result<Reply>> RunScript(
      const platform::Context& ctx, const Script& script, std::vector<std::string> keys,
      std::vector<std::string> args, Durability durability = Durability::kPrimary) = 0;
  /// Whether the store can serve: on one Redis, PING and ROLE on the primary (Pool::CheckPrimary);
  /// on a cluster, PING on every primary of the slot map.
  virtual boost::asio::awaitable<platform::Status> CheckPrimary(const platform::Context& ctx) = 0;
  /// Loads every script of the program (on a cluster: into every primary).
  virtual boost::asio::awaitable<platform::Status> LoadScripts(const platform::Context& ctx) = 0;
  /// Closes every connection; commands in flight fail, later ones are refused.
  virtual void Close() = 0;
};

/// RunScript over any Commands, spelled as over a Pool (script.h).
boost::asio::awaitable<platform::Result<Reply>> RunScript(Commands& commands, const platform::Context& ctx,
                                                          const Script& script, std::vector<std::string> keys,
                                                          std::vector<std::string> args,
                                                          Durability durability = Durability::kPrimary);
/// LoadScripts over any Commands, spelled as over a Pool (script.h).
boost::asio::awaitable<platform::Status> LoadScripts(Commands& commands, const platform::Context& ctx);

/// One Redis: every call goes to the Pool unchanged.
class PoolCommands final : public Commands {
 public:
  /// Over a pool that outlives these commands.
  explicit PoolCommands(Pool& pool) : pool_(&pool) {}
  /// Over a pool of its own.
  explicit PoolCommands(std::unique_ptr<Pool> pool) : owned_(std::move(pool)), pool_(owned_.get()) {}

  Pool& Connections() { return *pool_; }

  KeyLayout Layout() const override { return KeyLayout::kSingle; }
  boost::asio::awaitable<platform::Result<Reply>> Do(const platform::Context& ctx, Command command,
                                                     Durability durability = Durability::kPrimary) override;
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoPipeline(const platform::Context& ctx,
                                                                         std::vector<Command> commands) override;
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoEach(const platform::Context& ctx,
                                                                     std::vector<Command> reads) override;
  boost::asio::awaitable<platform::Result<Reply>> RunScript(const platform::Context& ctx, const Script& script,
                                                            std::vector<std::string> keys,
                                                            std::vector<std::string> args,
                                                            Durability durability = Durability::kPrimary) override;
  boost::asio::awaitable<platform::Status> CheckPrimary(const platform::Context& ctx) override;
  boost::asio::awaitable<platform::Status> LoadScripts(const platform::Context& ctx) override;
  void Close() override;

 private:
  std::unique_ptr<Pool> owned_;
  Pool* pool_;
};

/// A Redis Cluster: each command on the primary serving its key's slot.
class ClusterCommands final : public Commands {
 public:
  explicit ClusterCommands(ClusterPool& pool);
  explicit ClusterCommands(std::unique_ptr<ClusterPool> pool);
  ~ClusterCommands() override;

  ClusterPool& Connections() { return *pool_; }

  KeyLayout Layout() const override { return KeyLayout::kCluster; }
  boost::asio::awaitable<platform::Result<Reply>> Do(const platform::Context& ctx, Command command,
                                                     Durability durability = Durability::kPrimary) override;
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoPipeline(const platform::Context& ctx,
                                                                         std::vector<Command> commands) override;
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoEach(const platform::Context& ctx,
                                                                     std::vector<Command> reads) override;
  boost::asio::awaitable<platform::Result<Reply>> RunScript(const platform::Context& ctx, const Script& script,
                                                            std::vector<std::string> keys,
                                                            std::vector<std::string> args,
                                                            Durability durability = Durability::kPrimary) override;
  boost::asio::awaitable<platform::Status> CheckPrimary(const platform::Context& ctx) override;
  boost::asio::awaitable<platform::Status> LoadScripts(const platform::Context& ctx) override;
  void Close() override;

 private:
  std::unique_ptr<ClusterPool> owned_;
  ClusterPool* pool_;
};

/// Every branch listed in GlobalKeys::Branches (cluster layout), as (restaurant, branch): the
/// branches the passes over every branch visit. SSCAN to its end.
boost::asio::awaitable<platform::Result<std::vector<std::pair<std::string, std::string>>>> ListBranches(
    Commands& commands, const platform::Context& ctx);

/// What a pass over every branch visits each time on a cluster: the branches this server serves
/// (given as `local`, visited every time) and the next share of pj:branches, sized by the time since
/// the last pass, so that every branch is visited once per `full` period however often the pass runs
/// and however many branches there are. Used by one pass at a time.
class BranchRound {
 public:
  explicit BranchRound(std::chrono::milliseconds full) : full_(full) {}

  boost::asio::awaitable<platform::Result<std::vector<std::pair<std::string, std::string>>>> Next(
      Commands& commands, const platform::Context& ctx, std::vector<std::pair<std::string, std::string>> local);

 private:
  std::chrono::milliseconds full_;
  std::vector<std::pair<std::string, std::string>> all_;  // as last listed
  std::size_t pos_ = 0;                                   // the next of all_ to visit
  std::chrono::steady_clock::time_point last_{};          // the last pass
};

/// How long a pass over every branch takes on a cluster to visit the branches this server does not serve.
inline constexpr std::chrono::milliseconds kFullRound{30000};

/// The key a command is routed by: its first argument, EVAL's and EVALSHA's first key; nullopt for a
/// command without one (PING, TIME, MULTI, EXEC, SCRIPT, an EVAL without keys, ...).
std::optional<std::string_view> CommandKey(const Command& command);

/// Commands over one Redis (`cluster` false) or over the cluster `options` names one node of (its
/// database must be 0: a cluster has no other). Sends nothing yet.
platform::Result<std::unique_ptr<Commands>> Connect(platform::ExecutorSet executors, Options options, bool cluster);

}  // namespace orvanta::redis
