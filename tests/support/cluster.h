#pragma once

// A real Redis Cluster for integration tests: six redis-server processes (--cluster-enabled yes) on
// free loopback ports, made into three primaries with one replica each by
// `redis-cli --cluster create ... --cluster-replicas 1`.
//
// Like the servers of servers.h, a test binary gets one cluster: Shared() starts it on first use
// (about 2 s, most of it redis-cli's own waits) and it is stopped, and its files removed, when the
// binary exits. Every node keeps its data and its nodes.conf in a directory of its own under one fresh
// /tmp/orvanta-test-cluster-XXXXXX directory, with --save "" --appendonly no (a restarted node comes
// back empty and takes its data from its primary). Nodes detect a dead peer after 1 s
// (cluster-node-timeout 1000), so a killed primary's replica takes over about 2 s after the kill.
//
// Tests share the cluster and begin by resetting it:
//
//   void SetUp() override { orvanta::testing::RedisCluster::Shared().Reset(); }
//
// Reset() restarts nodes a test killed (as replicas), closes slot moves a test left open, waits until
// the cluster is whole and in sync again, and empties every primary. Slots a test moved stay where it
// moved them: ask the cluster who serves what (PrimaryOf), never assume a layout.
//
// The binaries are /usr/bin/redis-server and /usr/bin/redis-cli unless ORVANTA_TEST_REDIS_SERVER and
// ORVANTA_TEST_REDIS_CLI say otherwise. A cluster that cannot start makes Shared() throw
// std::runtime_error with the tail of the log that shows why (the temp directory stays).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <cstdlib>
#include <string>
#include <string_view>
#include <string_view>
#include <vector>

namespace orvanta::testing {

/// Whether the suites run against the harness's Redis Cluster in the cluster layout
/// (ORVANTA_TEST_LAYOUT=cluster) rather than against its one Redis.
inline bool OnClusterLayout() {
  const char* layout = std::getenv("ORVANTA_TEST_LAYOUT");
  return layout != nullptr && std::string_view(layout) == "cluster";
}

class RedisCluster {
 public:
  static RedisCluster& Shared();

  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;
  ~RedisCluster();

  std::string Host() const { return "127.0.0.1"; }
  /// A running node: the one to name in a client's URL, which discovers the others.
  std::uint16_t SeedPort() const;
  /// redis://127.0.0.1:<SeedPort()>
  std::string Url() const;
  /// Every node's port, running or not, in the order they were started.
  std::vector<std::uint16_t> Ports() const;
  bool Running(std::uint16_t port) const;
  std::chrono::milliseconds StartupTime() const { return startup_time_; }
  /// The directory of a node (its log is Dir(port) + "/redis.log").
  std::string Dir(std::uint16_t port) const;

  // ---- commands ----
  /// Runs one command on one node and renders the reply as RedisServer::Command does; an error reply
  /// or a failure to talk to the node (5 s) throws std::runtime_error.
  std::string Command(std::uint16_t port, std::initializer_list<std::string_view> args);
  std::string Command(std::uint16_t port, const std::vector<std::string>& args);
  /// The elements of an array reply as text (keys that hold newlines stay whole).
  std::vector<std::string> CommandList(std::uint16_t port, const std::vector<std::string>& args);
  /// Runs a command on the primary of `key`'s slot, following one MOVED, as `redis-cli -c` does.
  std::string CommandForKey(std::string_view key, const std::vector<std::string>& args);

  // ---- who serves what (asked from a running node each time) ----
  /// CLUSTER KEYSLOT.
  int KeySlot(std::string_view key);
  /// The port of the primary serving `slot`.
  std::uint16_t PrimaryOf(int slot);
  /// The ports of the primaries that serve slots.
  std::vector<std::uint16_t> Primaries();
  /// The ports of the running replicas of the primary on `port`.
  std::vector<std::uint16_t> ReplicasOf(std::uint16_t port);
  /// Every key a node holds (SCAN), for checks such as "every key of a branch on the primary of its
  /// tag's slot".
  std::vector<std::string> Keys(std::uint16_t port);
  /// CLUSTER MYID of a node.
  std::string NodeID(std::uint16_t port);

  // ---- failures ----
  /// SIGKILLs the primary serving `slot`, as a crash would; returns its port.
  std::uint16_t KillPrimaryOf(int slot);
  /// Waits until a replica of the killed primary on `port` has taken over its slots and every running
  /// node sees the cluster whole again; returns the new primary's port. Throws after `timeout`.
  std::uint16_t WaitForPromotion(std::uint16_t killedPort, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Starts a killed node again on its port and files; it rejoins as a replica. Waits until it is in sync.
  void Revive(std::uint16_t port);

  // ---- moving one slot, step by step, so that traffic can run between the steps ----
  struct SlotMove {
    int Slot = -1;
    std::uint16_t From = 0, To = 0;
    std::string FromID, ToID;
  };
  /// CLUSTER SETSLOT <slot> IMPORTING on the target, then MIGRATING on the source: from now on the
  /// source answers ASK for keys of the slot it no longer holds.
  SlotMove BeginSlotMove(int slot, std::uint16_t to);
  /// Moves up to `batch` keys of the slot with MIGRATE; returns how many (0: none left).
  std::size_t MoveKeys(const SlotMove& move, std::size_t batch = 100);
  /// CLUSTER SETSLOT <slot> NODE <target> on the target, the source and the other primaries, then waits
  /// until every node agrees. The source now answers MOVED.
  void FinishSlotMove(const SlotMove& move);
  /// All three steps at once.
  void MoveSlot(int slot, std::uint16_t to);

  /// Revives killed nodes, closes open slot moves, waits until the cluster is whole and in sync, runs
  /// FLUSHALL on every primary, and moves every slot a test moved back to the shard it was created in.
  void Reset();

 private:
  struct NodeProcess {
    std::uint16_t port = 0;
    std::uint16_t bus_port = 0;
    pid_t pid = -1;
    std::string dir;
  };

  RedisCluster();
  void Start();
  void NoteShards();
  void RestoreSlots();
  void Launch(NodeProcess& node, bool keep_ports);
  void Create();
  /// Waits until every running node reports cluster_state:ok, all agree on which primary serves
  /// which slot, every slot is served, no running node is flagged as failing, and every running
  /// replica's link to its primary is up.
  void WaitHealthy(std::chrono::milliseconds timeout, std::string_view what);
  bool Healthy(std::string* why);
  void Stop() noexcept;
  const NodeProcess* Find(std::uint16_t port) const;
  NodeProcess* Find(std::uint16_t port);

  mutable std::mutex mu_;  // guards nodes_' pids (the processes themselves are only ever touched by tests)
  pid_t owner_ = -1;
  std::string dir_;
  std::vector<NodeProcess> nodes_;
  std::map<std::uint16_t, int> killed_slot_;  // a slot each killed primary served
  // The shards as created (each its primary's and replica's node IDs), and the shard each slot was
  // given: Reset moves a slot a test moved back to its shard, whichever of its nodes is primary now.
  std::vector<std::vector<std::string>> shards_;
  std::vector<int> home_;
  std::chrono::milliseconds startup_time_{0};
};

}  // namespace orvanta::testing
