/*
 * Runs a primary, its replicas and a group of Sentinels as child processes, and lets a test break
 * nodes and wait until the set has settled again. The constructor works in a fixed order: node 0,
 * the replicas pointed at its port, a sync check, then the Sentinels, returning once each Sentinel
 * reports the expected counts. Each Proc holds what is known of one process: a pid of -1 means not
 * running, while the port outlives a kill so that a restart can ask for it again. The waiting
 * loops take an exception from a command as "not yet" and try again until their deadline.
 */
#include "tests/support/sentinel_set.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/redis_node.h"

namespace orvanta::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds each step by itself (one process start, the replica sync, the wait for the Sentinels), so
// the constructor as a whole may take several times this.
constexpr auto kStartTimeout = 20s;
constexpr auto kStopGrace = 2s;
// The waiting loops look at their deadline only between rounds, so a silent node can make them
// overrun it by this much per command.
constexpr auto kCommandTimeout = 2s;

// One command on a fresh connection; throws on any failure, the error reply included.
std::string Run(uint16_t port, const std::vector<std::string>& args) {
  return detail::RedisCommandText(port, std::vector<std::string_view>(args.begin(), args.end()), kCommandTimeout,
                                  detail::NestedError::kBare);
}

// Keeps empty pieces: "a\n\nb" gives "a", "", "b", and an empty text gives one empty element. So
// front() is valid on any result, and name/value lists stay aligned when a value is empty.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// PING, which a node still loading its data refuses (LOADING).
bool Answers(uint16_t port, pid_t, std::string* why) {
  try {
    Run(port, {"PING"});
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

// The guard matters: kill() with pid 0 signals the whole process group, and with -1 every process
// it may reach.
void Signal(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

}  // namespace

SentinelSet::SentinelSet() : SentinelSet(Options{}) {}

SentinelSet::SentinelSet(Options options) : options_(options), owner_(::getpid()) {
  dir_ = detail::MakeTempDir("sentinel");
  try {
    // Sized in full before the first start, so the Proc references held during a start stay valid,
    // and StopAll finds -1 for whatever was never started.
    nodes_.resize(static_cast<std::size_t>(1 + options_.Replicas));
    sentinels_.resize(static_cast<std::size_t>(options_.Sentinels));
    StartNode(0, std::nullopt);
    for (std::size_t i = 1; i < nodes_.size(); ++i) StartNode(i, nodes_[0].port);
    // Sentinels find replicas through the primary's INFO, so the replicas are attached before the
    // first Sentinel starts.
    WaitForReplicasInSync(kStartTimeout);
    for (std::size_t i = 0; i < sentinels_.size(); ++i) StartSentinel(i, nodes_[0].port);
    // Ready once every Sentinel names the primary and knows its replicas and the other Sentinels.
    const auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
      bool ready = true;
      for (std::size_t i = 0; i < sentinels_.size() && ready; ++i) {
        try {
          const auto master = Lines(SentinelCommand(i, {"SENTINEL", "master", kMaster}));
          // Starts at -1, not 0, so that a field missing from the reply cannot pass for an
          // expected 0 (no replicas, or a single Sentinel). The reply alternates names and values,
          // hence the step of 2; the default options need 1 replica and 2 others.
          int replicas = -1;
          int others = -1;
          for (std::size_t k = 0; k + 1 < master.size(); k += 2) {
            if (master[k] == "num-slaves") replicas = std::stoi(master[k + 1]);
            if (master[k] == "num-other-sentinels") others = std::stoi(master[k + 1]);
          }
          ready = replicas == options_.Replicas && others == options_.Sentinels - 1;
        } catch (const std::exception&) {
          ready = false;
        }
      }
      if (ready) break;
      if (Clock::now() > deadline) throw std::runtime_error("sentinels did not see the whole set in time");
      std::this_thread::sleep_for(50ms);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the children are stopped here.
    // The directory stays, with the logs in it.
    StopAll();
    throw;
  }
}

SentinelSet::~SentinelSet() {
  StopAll();
  if (owner_ == ::getpid()) detail::RemoveTree(dir_);
}

void SentinelSet::StopAll() noexcept {
  // In a forked copy of the test process the pids are still the parent's children, which must go
  // on running.
  if (owner_ != ::getpid()) return;
  // Sentinels first: if the nodes went before them, they would see a dead primary and could begin
  // a failover.
  for (auto* group : {&sentinels_, &nodes_}) {
    for (Proc& p : *group) {
      if (p.pid > 0) {
        // A process held by SIGSTOP cannot act on a request to end until it is continued; a
        // running one is not affected.
        Signal(p.pid, SIGCONT);
        detail::StopChild(p.pid, kStopGrace);
      }
      p.pid = -1;
    }
  }
}

// Serves the first start and Restart alike. A port of 0 means a first start on a fresh port;
// otherwise the old port is asked for again, so addresses held by clients and Sentinels stay
// right. The directory is also the same, which is where a Durable node finds its append-only file.
void SentinelSet::StartNode(std::size_t node, std::optional<uint16_t> replicaOf) {
  Proc& p = nodes_[node];
  const std::string dir = fmt::format("{}/node-{}", dir_, node);
  std::filesystem::create_directories(dir);
  p.log = dir + "/redis.log";
  detail::StartServer(
      {.what = fmt::format("redis node {}", node),
       .log = p.log,
       .workdir = dir,
       .port = p.port != 0 ? detail::ServerStart::Port::kKeepOnce : detail::ServerStart::Port::kFresh,
       .timeout = kStartTimeout,
       .argv =
           [&](uint16_t port) {
             auto argv = detail::RedisServerArgs(port, dir);
             // A replica's first sync starts at once, not after the default pause.
             argv.insert(argv.end(), {"--repl-diskless-sync-delay", "0"});
             if (options_.Durable) {
               argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
             } else {
               argv.insert(argv.end(), {"--appendonly", "no"});
             }
             if (replicaOf) argv.insert(argv.end(), {"--replicaof", "127.0.0.1", std::to_string(*replicaOf)});
             return argv;
           },
       .answers = Answers,
       .track = [&](pid_t pid) { p.pid = pid; }},
      p.port);
}

void SentinelSet::StartSentinel(std::size_t sentinel, uint16_t primaryPort) {
  Proc& p = sentinels_[sentinel];
  const std::string dir = fmt::format("{}/sentinel-{}", dir_, sentinel);
  std::filesystem::create_directories(dir);
  p.log = dir + "/sentinel.log";
  // A majority: 3 / 2 + 1 = 2 of 3 Sentinels must agree that the primary is down, so one may be
  // missing; with 2 Sentinels both are needed.
  const int quorum = options_.Sentinels / 2 + 1;
  detail::StartServer(
      {.what = fmt::format("sentinel {}", sentinel),
       .log = p.log,
       .workdir = dir,
       .timeout = kStartTimeout,
       .argv =
           [&](uint16_t port) {
             // The Sentinel rewrites its file as it learns: a fresh one each start.
             const std::string conf = dir + "/sentinel.conf";
             // Written in the callback because the port is known only here. The stream closes on
             // return, so the file is complete before a process reads it.
             std::ofstream f(conf, std::ios::trunc);
             f << "port " << port << "\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\nlogfile \"\"\n"
               << "dir " << dir << "\n"
               << "sentinel monitor " << kMaster << " 127.0.0.1 " << primaryPort << " " << quorum << "\n"
               << "sentinel down-after-milliseconds " << kMaster << " " << options_.DownAfter.count() << "\n"
               << "sentinel failover-timeout " << kMaster << " " << options_.FailoverTimeout.count() << "\n"
               << "sentinel parallel-syncs " << kMaster << " 1\n";
             return std::vector<std::string>{detail::RedisServerBinary(), conf, "--sentinel"};
           },
       .answers = Answers,
       .track = [&](pid_t pid) { p.pid = pid; }},
      p.port);
}

std::string SentinelSet::SentinelList() const {
  std::string out;
  for (const Proc& s : sentinels_) {
    if (!out.empty()) out += ",";
    out += fmt::format("127.0.0.1:{}", s.port);
  }
  return out;
}

std::string SentinelSet::Command(std::size_t node, const std::vector<std::string>& args) const {
  return Run(nodes_.at(node).port, args);
}

std::string SentinelSet::SentinelCommand(std::size_t sentinel, const std::vector<std::string>& args) const {
  return Run(sentinels_.at(sentinel).port, args);
}

// The first Sentinel that answers decides; the next is asked only if one is not running or its
// query throws. The named node must then confirm the role itself, so during a failover, while the
// Sentinel still names a killed node or one not yet promoted, this gives nullopt.
std::optional<std::size_t> SentinelSet::Primary() const {
  for (std::size_t s = 0; s < sentinels_.size(); ++s) {
    if (sentinels_[s].pid <= 0) continue;
    std::vector<std::string> addr;
    try {
      addr = Lines(SentinelCommand(s, {"SENTINEL", "get-master-addr-by-name", kMaster}));
    } catch (const std::exception&) {
      continue;
    }
    if (addr.size() != 2) return std::nullopt;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      // The port alone identifies a node, since they all listen on loopback.
      if (std::to_string(nodes_[n].port) != addr[1]) continue;
      // Decided from our own records, so a paused node does not cost a command time-out.
      if (nodes_[n].pid <= 0 || nodes_[n].paused) return std::nullopt;
      try {
        if (Lines(Command(n, {"ROLE"})).front() == "master") return n;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the index of the primary before the failover. The deadline is checked after a try, so even
// a time-out of 0 looks once.
std::size_t SentinelSet::WaitForNewPrimary(std::size_t old, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto p = Primary(); p && *p != old) return *p;
    if (Clock::now() > deadline) {
      throw std::runtime_error(fmt::format("no new primary within {} ms; sentinel 0 log:\n{}", timeout.count(),
                                           detail::LogTail(sentinels_.front().log)));
    }
    std::this_thread::sleep_for(50ms);
  }
}

void SentinelSet::WaitForReplicasInSync(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Set only once the INCR went through: a failed write is tried again next round, a successful
  // one is not repeated and does not push the offset further.
  bool wrote = false;
  for (;;) {
    bool inSync = false;
    try {
      // Before the Sentinels run, node 0 is the primary.
      std::optional<std::size_t> primary = sentinels_.empty() || sentinels_[0].pid <= 0 ? 0 : Primary();
      if (primary) {
        // A write first, so that a replica only counts once it acknowledged something: right after
        // its first sync one may report the empty start as in step and still not answer WAIT.
        if (!wrote) Command(*primary, {"INCR", "orvanta-test:sync"});
        wrote = true;
        const auto role = Lines(Command(*primary, {"ROLE"}));
        // Read after the write, so the target covers it: if this is 120, a replica at 106 is
        // behind and one at 120 is in step.
        const long long offset = std::stoll(role.at(1));
        inSync = true;
        for (std::size_t n = 0; n < nodes_.size() && inSync; ++n) {
          if (n == *primary || nodes_[n].pid <= 0 || nodes_[n].paused) continue;
          const auto r = Lines(Command(n, {"ROLE"}));
          // A replica's ROLE gives its role, the primary's host and port, the link state and its
          // offset. The port check rejects a replica that still follows an earlier primary.
          inSync = r.size() >= 5 && r[0] == "slave" && r[2] == std::to_string(nodes_[*primary].port) &&
                   r[3] == "connected" && std::stoll(r[4]) >= offset;
        }
        // And the primary has heard their acknowledgements, which is what WAIT counts.
        if (inSync) {
          std::size_t replicas = 0;
          std::size_t acked = 0;
          for (std::size_t n = 0; n < nodes_.size(); ++n) {
            if (n != *primary && nodes_[n].pid > 0 && !nodes_[n].paused) ++replicas;
          }
          for (const std::string& line : Lines(Command(*primary, {"INFO", "replication"}))) {
            // Replica lines look like "slave0:...,state=online,offset=120,lag=0"; other keys that
            // begin with "slave" have no state=online.
            if (!line.starts_with("slave") || line.find("state=online") == std::string::npos) continue;
            const std::size_t at = line.find("offset=");
            // Skips the 7 characters of "offset="; stoll stops at the comma after the digits.
            if (at != std::string::npos && std::stoll(line.substr(at + 7)) >= offset) ++acked;
          }
          // Not an equality, as a paused node is left out of `replicas` but may still be listed as
          // online.
          inSync = acked >= replicas;
        }
      }
    } catch (const std::exception&) {
      inSync = false;
    }
    if (inSync) return;
    if (Clock::now() > deadline) throw std::runtime_error("replicas not in sync in time");
    std::this_thread::sleep_for(20ms);
  }
}

void SentinelSet::Kill(std::size_t node) {
  Proc& p = nodes_.at(node);
  if (p.pid <= 0) return;
  Signal(p.pid, SIGKILL);
  // Waits so that the process is reaped and its port released before a Restart asks for it.
  detail::WaitForExit(p.pid, 5s);
  p.pid = -1;
  // A flag left set would hide the node from Primary and the sync check after its next start.
  p.paused = false;
}

// Another node must already be primary. Restarting the current one kills it first, and Primary
// then finds none until a failover is done, so this throws; call WaitForNewPrimary between Kill
// and Restart. It does not wait for the data to arrive: WaitForReplicasInSync does.
void SentinelSet::Restart(std::size_t node) {
  if (nodes_.at(node).pid > 0) Kill(node);
  std::optional<std::size_t> primary = Primary();
  if (!primary) throw std::runtime_error("restart: no primary to replicate from");
  StartNode(node, nodes_[*primary].port);
}

void SentinelSet::Pause(std::size_t node) {
  Proc& p = nodes_.at(node);
  Signal(p.pid, SIGSTOP);
  // Keeps Primary and the sync check from asking a node that would not answer.
  p.paused = true;
}

void SentinelSet::Resume(std::size_t node) {
  Proc& p = nodes_.at(node);
  if (!p.paused) return;
  Signal(p.pid, SIGCONT);
  p.paused = false;
}

}  // namespace orvanta::testing
