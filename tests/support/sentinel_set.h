#pragma once

// A replicated Redis watched by Sentinels, for tests of failover: a primary, replicas and (by default)
// three `redis-server --sentinel` processes, each with a configuration file of its own, all on free
// loopback ports in a fresh /tmp/orvanta-test-sentinel-XXXXXX directory. The Sentinels watch the
// master name "orvanta" with a short down-after (1 s) and failover time-out, so a killed primary is
// replaced within a few seconds.
//
//   orvanta::testing::SentinelSet redis;           // node 0 primary, node 1 its replica, 3 Sentinels
//   env["REDIS_SENTINELS"] = redis.SentinelList();
//   redis.Kill(redis.Primary());                   // SIGKILL, as a crash
//   std::size_t now = redis.WaitForNewPrimary(old); // the replica, once promoted and announced
//   redis.Restart(old);                             // back, as a replica of the new primary
//
// Nodes keep no data on disk (a restarted node takes it from the primary). Every process is a child
// of the test binary, dies with it, and is stopped with the object; failures throw std::runtime_error
// with the tail of the log concerned.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

class SentinelSet {
 public:
  struct Options {
    int Replicas = 1;
    int Sentinels = 3;
    std::chrono::milliseconds DownAfter{1000};
    std::chrono::milliseconds FailoverTimeout{3000};
    /// Nodes persist every write (append-only file, fsync always) and Restart keeps their data.
    bool Durable = false;
  };

  SentinelSet();
  explicit SentinelSet(Options options);
  ~SentinelSet();
  SentinelSet(const SentinelSet&) = delete;
  SentinelSet& operator=(const SentinelSet&) = delete;

  static constexpr const char* kMaster = "orvanta";

  /// "127.0.0.1:p1,127.0.0.1:p2,...": the value of REDIS_SENTINELS.
  std::string SentinelList() const;
  std::size_t Nodes() const { return nodes_.size(); }
  uint16_t NodePort(std::size_t node) const { return nodes_.at(node).port; }
  uint16_t SentinelPort(std::size_t sentinel) const { return sentinels_.at(sentinel).port; }
  const std::string& Dir() const { return dir_; }

  /// The node that answers ROLE as "master" and that the Sentinels name; nullopt when they disagree
  /// or none does.
  std::optional<std::size_t> Primary() const;
  /// Waits until the Sentinels name a primary other than `old` that answers ROLE as "master"; throws
  /// after `timeout`.
  std::size_t WaitForNewPrimary(std::size_t old, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits until every running replica is connected to the primary and has its replication offset.
  void WaitForReplicasInSync(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  /// SIGKILL: every connection drops, nothing is saved.
  void Kill(std::size_t node);
  /// Starts a killed node again on its port, as a replica of the current primary.
  void Restart(std::size_t node);
  /// SIGSTOP / SIGCONT: the node accepts connections but answers nothing while stopped.
  void Pause(std::size_t node);
  void Resume(std::size_t node);

  /// One command on a fresh connection to a node or a Sentinel; the reply as text (arrays one element
  /// a line); throws on an error reply or when nothing answers within 2 s.
  std::string Command(std::size_t node, const std::vector<std::string>& args) const;
  std::string SentinelCommand(std::size_t sentinel, const std::vector<std::string>& args) const;

 private:
  struct Proc {
    uint16_t port = 0;
    pid_t pid = -1;
    std::string log;
    bool paused = false;
  };
  void StartNode(std::size_t node, std::optional<uint16_t> replicaOf);
  void StartSentinel(std::size_t sentinel, uint16_t primaryPort);
  void StopAll() noexcept;

  Options options_;
  pid_t owner_ = -1;
  std::string dir_;
  std::vector<Proc> nodes_;
  std::vector<Proc> sentinels_;
};

}  // namespace orvanta::testing
