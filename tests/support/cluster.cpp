/*
 * Runs six redis-server processes as one Redis Cluster and lets tests query it, break it and move
 * its slots. Construction launches the nodes, has redis-cli join them, waits until they agree,
 * then notes which shard each slot was given. Questions about the layout parse a fresh CLUSTER
 * NODES reply, so failovers and slot moves show up without a cache to refresh. The shared state is
 * nodes_, where a pid above 0 means the node runs; the health check passes over the others.
 * Revivals and finished slot moves return only after WaitHealthy has seen the running nodes agree.
 */
#include "tests/support/cluster.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/redis_node.h"
#include "tests/support/shared_instance.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With one replica per primary this gives 6 / (1 + 1) = 3 primaries, the fewest redis-cli accepts
// for a cluster.
constexpr int kNodes = 6;
constexpr auto kNodeStartTimeout = 10s;
constexpr auto kCreateTimeout = 60s;
constexpr auto kHealthyTimeout = 30s;
constexpr auto kStopGrace = 10s;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---- one command on one node ----------------------------------------------------------------------

using detail::InfoField;
using detail::RedisOutcome;
using detail::RenderReply;

// The default for one command. Health polls pass 1 s instead, so that a hung node uses up less of
// their deadline.
constexpr auto kCommandTimeout = 5s;

// Reports failure through the outcome's error text; callers check that it is empty before they
// touch reply.
RedisOutcome Run(std::uint16_t port, const std::vector<std::string_view>& args,
                 std::chrono::milliseconds timeout = kCommandTimeout) {
  return detail::RunRedis(port, args, timeout);
}

// The views point into args, so the strings must outlive the command that uses them.
std::vector<std::string_view> Views(const std::vector<std::string>& args) { return {args.begin(), args.end()}; }

std::string MustRun(std::uint16_t port, const std::vector<std::string_view>& args) {
  return detail::RedisCommandText(port, args, kCommandTimeout);
}

// ---- CLUSTER NODES, read ----------------------------------------------------------------------------

struct NodeLine {
  // Stays the same across failovers and restarts, unlike the node's role, so shards are remembered
  // by it.
  std::string id;
  std::uint16_t port = 0;
  // Comma-separated, such as "myself,master" or "slave,fail?".
  std::string flags;
  std::string master_id;  // "-" for a primary
  // Both ends inclusive; a single slot has first equal to last. Replicas list none.
  std::vector<std::pair<int, int>> slots;
  std::vector<int> open_slots;  // "[slot->-id]" or "[slot-<-id]": a move under way

  // Compares whole flags, not substrings, so "fail" matches neither "fail?" nor "nofailover". For
  // "myself,master" it tests "myself", drops it with its comma, then tests "master"; without a
  // further comma, substr takes all that is left.
  bool Has(std::string_view flag) const {
    std::string_view rest = flags;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == flag) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }
  // "fail?" is this node's own suspicion, "fail" the verdict the primaries have agreed on. Either
  // one means the node is not yet seen as well.
  bool Failing() const { return Has("fail") || Has("fail?"); }
};

// Reads one node per line: eight fixed fields, then any number of slot entries. Only the fields
// the harness uses are kept.
std::vector<NodeLine> ParseNodes(const std::string& text) {
  std::vector<NodeLine> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    NodeLine n;
    std::string address, ping, pong, epoch, link;
    // A line with fewer than eight fields, such as an empty one, is skipped rather than treated as
    // an error.
    if (!(fields >> n.id >> address >> n.flags >> n.master_id >> ping >> pong >> epoch >> link)) continue;
    const std::size_t colon = address.rfind(':', address.find('@'));
    if (colon != std::string::npos) n.port = static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
    std::string slot;
    while (fields >> slot) {
      // For "[93->-id]" atoi starts behind the bracket and stops at the dash, giving 93. Such an
      // entry must not reach the range parsing below, which would take it for a served slot.
      if (slot.starts_with('[')) {
        n.open_slots.push_back(std::atoi(slot.c_str() + 1));
        continue;
      }
      // "0-5460" becomes (0, 5460); a lone "5461" has no dash and becomes (5461, 5461).
      const std::size_t dash = slot.find('-');
      const int first = std::atoi(slot.c_str());
      const int last = dash == std::string::npos ? first : std::atoi(slot.c_str() + dash + 1);
      n.slots.emplace_back(first, last);
    }
    out.push_back(std::move(n));
  }
  return out;
}

// slot range -> serving primary's port, as one node sees it.
using Owners = std::map<std::pair<int, int>, std::uint16_t>;

// The map sorts by range, so two nodes' views compare equal even when they list the nodes in a
// different order.
Owners OwnersOf(const std::vector<NodeLine>& nodes) {
  Owners owners;
  for (const NodeLine& n : nodes) {
    if (!n.Has("master")) continue;
    for (auto range : n.slots) owners[range] = n.port;
  }
  return owners;
}

// Ranges include both ends, hence the + 1: 0-5460, 5461-10922 and 10923-16383 give 5461 + 5462 +
// 5461 = 16384, the full slot space.
int Covered(const Owners& owners) {
  int count = 0;
  for (const auto& [range, port] : owners) count += range.second - range.first + 1;
  return count;
}

}  // namespace

// ---- start and stop ---------------------------------------------------------------------------------

RedisCluster& RedisCluster::Shared() {
  static detail::SharedInstance<RedisCluster> instance;
  // Plain new, because the constructor is private and std::make_unique could not call it.
  return instance.Get([] { return std::unique_ptr<RedisCluster>(new RedisCluster()); });
}

// The pid noted here lets Stop tell the process that started the nodes from a fork of it.
RedisCluster::RedisCluster() : owner_(::getpid()) {
  try {
    Start();
  } catch (...) {
    // A constructor that throws never gets its destructor run, so nodes already launched would
    // outlive the test binary unless stopped here. The directory is left alone, and with it the
    // logs.
    for (auto& n : nodes_) {
      if (n.pid > 0) detail::StopChild(n.pid, kStopGrace);
      n.pid = -1;
    }
    throw;
  }
}

RedisCluster::~RedisCluster() { Stop(); }

// The order matters: ports are settled only by launching, redis-cli needs all nodes answering, and
// the shards can be read from a single node only once all of them agree.
void RedisCluster::Start() {
  const auto start = Clock::now();
  dir_ = detail::MakeTempDir("cluster");
  // Sized once and not resized later, so the references and pointers that Launch, Find and Revive
  // hold into it stay valid.
  nodes_.resize(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    nodes_[static_cast<std::size_t>(i)].dir = fmt::format("{}/node{}", dir_, i);
    std::filesystem::create_directories(nodes_[static_cast<std::size_t>(i)].dir);
  }
  for (auto& n : nodes_) Launch(n, /*keep_ports=*/false);
  Create();
  WaitHealthy(kHealthyTimeout, "after redis-cli --cluster create");
  NoteShards();
  startup_time_ = Since(start);
  std::string ports;
  for (const auto& n : nodes_) ports += fmt::format(" {}", n.port);
  fmt::print(stderr, "[test harness] redis cluster on 127.0.0.1 ports{} ready in {} ms ({})\n", ports,
             startup_time_.count(), dir_);
}

// Starts one node and waits until it answers. A fresh start picks its ports, and picks again when
// another process took one first; a restart keeps them (the cluster knows the node by them).
void RedisCluster::Launch(NodeProcess& node, bool keep_ports) {
  detail::StartServer(
      {.what = "redis-server",
       .log = node.dir + "/redis.log",
       .workdir = node.dir,
       .port = keep_ports ? detail::ServerStart::Port::kKeep : detail::ServerStart::Port::kFresh,
       .timeout = kNodeStartTimeout,
       .argv =
           [&](std::uint16_t port) {
             // Chosen anew each time the arguments of a fresh start are built, so a retry gets a
             // new bus port as well. A restart reuses the one already stored.
             if (!keep_ports) {
               // Client and bus port need to differ, since one process listens on both.
               do node.bus_port = detail::PickFreePort();
               while (node.bus_port == port);
             }
             auto argv = detail::RedisServerArgs(port, node.dir);
             // The bus port is named because Redis would otherwise use port + 10000, which for
             // 60000 is past 65535. Validity factor 0 lets a replica stand for election however
             // old its data is. Without replica migration each replica stays with its shard, as
             // the lists in shards_ assume. A sync delay of 0 starts a full sync at once. The
             // relative nodes.conf lands in the node's own directory.
             argv.insert(argv.end(), {"--appendonly", "no", "--cluster-enabled", "yes", "--cluster-config-file",
                                      "nodes.conf", "--cluster-port", std::to_string(node.bus_port),
                                      "--cluster-node-timeout", "1000", "--cluster-replica-validity-factor", "0",
                                      "--cluster-allow-replica-migration", "no", "--repl-diskless-sync-delay", "0"});
             return argv;
           },
       .answers = detail::AnswersAsProcess,
       .track =
           [&](pid_t pid) {
             // Takes mu_ itself, so whoever calls Launch must not hold it.
             std::lock_guard lock(mu_);
             node.pid = pid;
           }},
      node.port);
}

void RedisCluster::Create() {
  const std::string log = dir_ + "/create.log";
  std::vector<std::string> argv = {detail::BinaryPath("ORVANTA_TEST_REDIS_CLI", "/usr/bin/redis-cli"), "--cluster",
                                   "create"};
  for (const auto& n : nodes_) argv.push_back(fmt::format("127.0.0.1:{}", n.port));
  // --cluster-yes accepts the proposed layout; otherwise redis-cli would stop and ask for
  // confirmation.
  argv.insert(argv.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  detail::RunToCompletion("redis-cli --cluster create", argv, log, dir_, kCreateTimeout);
}

void RedisCluster::Stop() noexcept {
  if (owner_ != ::getpid()) return;  // a forked copy of the test binary must not stop it
  // All are told at once, then each is waited for: six nodes stop in the time of one.
  for (auto& n : nodes_) {
    if (n.pid > 0) ::kill(n.pid, SIGTERM);
  }
  for (auto& n : nodes_) {
    if (n.pid > 0) detail::StopChild(n.pid, kStopGrace);
    // Cleared so that no later signal goes to an unrelated process that was given the same pid.
    n.pid = -1;
  }
  detail::RemoveTree(dir_);
  dir_.clear();
}

// Takes no lock: callers hold mu_ already, and locking a std::mutex twice on one thread is
// undefined behaviour.
const RedisCluster::NodeProcess* RedisCluster::Find(std::uint16_t port) const {
  for (const auto& n : nodes_) {
    if (n.port == port) return &n;
  }
  return nullptr;
}

RedisCluster::NodeProcess* RedisCluster::Find(std::uint16_t port) {
  // Casting const away is sound here because this overload is called on a non-const object.
  return const_cast<NodeProcess*>(static_cast<const RedisCluster*>(this)->Find(port));
}

// ---- health -----------------------------------------------------------------------------------------

bool RedisCluster::Healthy(std::string* why) {
  // The view of the previous running node. Comparing each node with the one before it is enough to
  // show that all of them match.
  std::optional<Owners> agreed;
  for (std::uint16_t port : Ports()) {
    // Killed nodes are passed over, so a cluster can count as whole while some of its nodes are
    // down.
    if (!Running(port)) continue;
    RedisOutcome info = Run(port, {"CLUSTER", "INFO"}, 1s);
    // The comma expression stores the reason and then returns false; WaitHealthy puts the last
    // reason into its exception.
    if (!info.error.empty()) return *why = info.error, false;
    const std::string state = InfoField(std::string_view(info.reply->str, info.reply->len), "cluster_state");
    if (state != "ok") return *why = fmt::format("node {}: cluster_state:{}", port, state), false;

    RedisOutcome nodes = Run(port, {"CLUSTER", "NODES"}, 1s);
    if (!nodes.error.empty()) return *why = nodes.error, false;
    const auto lines = ParseNodes(std::string(nodes.reply->str, nodes.reply->len));
    for (const NodeLine& n : lines) {
      // Only running nodes matter here: a killed one is expected to carry a fail flag until it is
      // revived.
      if (Running(n.port) && n.Failing()) return *why = fmt::format("node {} flags {} {}", port, n.port, n.flags), false;
      if (!n.open_slots.empty()) return *why = fmt::format("node {} sees slot {} moving", port, n.open_slots[0]), false;
    }
    Owners owners = OwnersOf(lines);
    if (Covered(owners) != 16384) return *why = fmt::format("node {} sees {} slots served", port, Covered(owners)), false;
    for (const auto& [range, owner] : owners) {
      // Just after a kill the survivors may still report ok and name the dead node as owner, until
      // the node timeout has passed. Without this check WaitForPromotion could return before any
      // failover had begun.
      if (!Running(owner)) return *why = fmt::format("node {} sees dead {} serving", port, owner), false;
    }
    if (agreed && *agreed != owners) return *why = fmt::format("node {} disagrees on who serves what", port), false;
    agreed = std::move(owners);

    RedisOutcome repl = Run(port, {"INFO", "replication"}, 1s);
    if (!repl.error.empty()) return *why = repl.error, false;
    const std::string_view text(repl.reply->str, repl.reply->len);
    // The link stays down during a full sync, so this also waits for a restarted replica to
    // receive its data.
    if (InfoField(text, "role") == "slave" && InfoField(text, "master_link_status") != "up") {
      return *why = fmt::format("replica {} not in sync", port), false;
    }
  }
  return true;
}

void RedisCluster::WaitHealthy(std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = Clock::now() + timeout;
  std::string why;
  // The check comes before the deadline, so even a zero timeout gets one. A check under way is not
  // cut short, and the wait may therefore overrun a little.
  while (!Healthy(&why)) {
    if (Clock::now() > deadline) {
      throw std::runtime_error(fmt::format("redis cluster not whole {} within {} ms: {}", what, timeout.count(), why));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// ---- queries ----------------------------------------------------------------------------------------

std::vector<std::uint16_t> RedisCluster::Ports() const {
  // Hands out a copy, so callers can loop over the ports and call Running, which locks mu_ itself.
  std::lock_guard lock(mu_);
  std::vector<std::uint16_t> out;
  for (const auto& n : nodes_) out.push_back(n.port);
  return out;
}

bool RedisCluster::Running(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const NodeProcess* n = Find(port);
  return n != nullptr && n->pid > 0;
}

std::uint16_t RedisCluster::SeedPort() const {
  std::lock_guard lock(mu_);
  // The first running node in start order, so the answer changes when that node is killed or
  // revived.
  for (const auto& n : nodes_) {
    if (n.pid > 0) return n.port;
  }
  throw std::runtime_error("redis cluster: no node runs");
}

std::string RedisCluster::Url() const { return fmt::format("redis://127.0.0.1:{}", SeedPort()); }

std::string RedisCluster::Dir(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const NodeProcess* n = Find(port);
  return n != nullptr ? n->dir : std::string();
}

std::string RedisCluster::Command(std::uint16_t port, std::initializer_list<std::string_view> args) {
  return MustRun(port, std::vector<std::string_view>(args));
}

std::string RedisCluster::Command(std::uint16_t port, const std::vector<std::string>& args) {
  return MustRun(port, Views(args));
}

std::vector<std::string> RedisCluster::CommandList(std::uint16_t port, const std::vector<std::string>& args) {
  RedisOutcome o = Run(port, Views(args));
  if (!o.error.empty()) throw std::runtime_error(o.error);
  std::vector<std::string> out;
  // A reply that is not an array has no elements and gives an empty list.
  for (size_t i = 0; i < o.reply->elements; ++i) {
    std::string s;
    RenderReply(o.reply->element[i], s);
    out.push_back(std::move(s));
  }
  return out;
}

std::string RedisCluster::CommandForKey(std::string_view key, const std::vector<std::string>& args) {
  const std::uint16_t port = PrimaryOf(KeySlot(key));
  RedisOutcome o = Run(port, Views(args));
  if (o.error_reply && o.error.starts_with("MOVED ")) {
    const std::size_t colon = o.error.rfind(':');
    return MustRun(static_cast<std::uint16_t>(std::atoi(o.error.c_str() + colon + 1)), Views(args));
  }
  if (!o.error.empty()) throw std::runtime_error(o.error);
  std::string out;
  RenderReply(o.reply.get(), out);
  return out;
}

// The server does the hashing, so hash tags count: "{a}x" and "{a}y" land in the same slot. Any
// running node can answer.
int RedisCluster::KeySlot(std::string_view key) { return std::stoi(Command(SeedPort(), {"CLUSTER", "KEYSLOT", key})); }

// Answers from the seed node's view. While a slot move is open this is still the source, because
// ownership changes only in FinishSlotMove.
std::uint16_t RedisCluster::PrimaryOf(int slot) {
  const auto lines = ParseNodes(Command(SeedPort(), {"CLUSTER", "NODES"}));
  for (const NodeLine& n : lines) {
    if (!n.Has("master")) continue;
    for (auto [first, last] : n.slots) {
      if (first <= slot && slot <= last) return n.port;
    }
  }
  throw std::runtime_error(fmt::format("redis cluster: no primary serves slot {}", slot));
}

std::vector<std::uint16_t> RedisCluster::Primaries() {
  std::vector<std::uint16_t> out;
  for (const NodeLine& n : ParseNodes(Command(SeedPort(), {"CLUSTER", "NODES"}))) {
    // Primaries without slots are left out. One that was just killed is still listed until its
    // replica takes over, as Running is not consulted.
    if (n.Has("master") && !n.slots.empty()) out.push_back(n.port);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint16_t> RedisCluster::ReplicasOf(std::uint16_t port) {
  // Asks the node itself for its ID, so the primary on this port has to be running.
  const std::string id = NodeID(port);
  std::vector<std::uint16_t> out;
  for (const NodeLine& n : ParseNodes(Command(SeedPort(), {"CLUSTER", "NODES"}))) {
    if (n.Has("slave") && n.master_id == id && Running(n.port)) out.push_back(n.port);
  }
  return out;
}

std::vector<std::string> RedisCluster::Keys(std::uint16_t port) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // SCAN is finished only when the cursor returns to "0"; a batch may be empty before that. COUNT
  // is a hint, not a limit. Should the keyspace change meanwhile, a key can appear twice, and
  // duplicates are not removed.
  do {
    RedisOutcome o = Run(port, {"SCAN", cursor, "COUNT", "1000"});
    if (!o.error.empty()) throw std::runtime_error(o.error);
    if (o.reply->type != REDIS_REPLY_ARRAY || o.reply->elements != 2) throw std::runtime_error("SCAN: unexpected reply");
    cursor.assign(o.reply->element[0]->str, o.reply->element[0]->len);
    const redisReply* batch = o.reply->element[1];
    for (size_t i = 0; i < batch->elements; ++i) keys.emplace_back(batch->element[i]->str, batch->element[i]->len);
  } while (cursor != "0");
  return keys;
}

std::string RedisCluster::NodeID(std::uint16_t port) { return Command(port, {"CLUSTER", "MYID"}); }

// ---- failures ---------------------------------------------------------------------------------------

std::uint16_t RedisCluster::KillPrimaryOf(int slot) {
  const std::uint16_t port = PrimaryOf(slot);
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    NodeProcess* n = Find(port);
    if (n == nullptr || n->pid <= 0) throw std::runtime_error(fmt::format("redis cluster: {} is not ours", port));
    pid = n->pid;
    // Marked as down before the signal is sent, so a health check from here on does not count on
    // the node.
    n->pid = -1;
    // Remembered because, after the failover, asking for this slot's primary is how
    // WaitForPromotion finds the successor.
    killed_slot_[port] = slot;
  }
  ::kill(pid, SIGKILL);
  // Waits until the process is gone, so that Revive can take over its port and directory.
  detail::WaitForExit(pid, kStopGrace);
  return port;
}

std::uint16_t RedisCluster::WaitForPromotion(std::uint16_t killedPort, std::chrono::milliseconds timeout) {
  int slot;
  {
    std::lock_guard lock(mu_);
    auto it = killed_slot_.find(killedPort);
    if (it == killed_slot_.end()) throw std::runtime_error(fmt::format("redis cluster: {} was not killed", killedPort));
    slot = it->second;
  }
  // Whole again means every slot is served by a running node that all running nodes agree on: the
  // killed primary's slots have gone to its replica.
  WaitHealthy(timeout, fmt::format("after primary {} was killed", killedPort));
  return PrimaryOf(slot);
}

void RedisCluster::Revive(std::uint16_t port) {
  NodeProcess* n;
  {
    std::lock_guard lock(mu_);
    n = Find(port);
    // An unknown port or a node that already runs is left as it is.
    if (n == nullptr || n->pid > 0) return;
  }
  // Called with mu_ released, because Launch locks it to record the pid.
  Launch(*n, /*keep_ports=*/true);
  {
    std::lock_guard lock(mu_);
    // From here on WaitForPromotion throws for this port until the node is killed again.
    killed_slot_.erase(port);
  }
  WaitHealthy(kHealthyTimeout, fmt::format("after node {} came back", port));
}

// ---- slot moves -------------------------------------------------------------------------------------

RedisCluster::SlotMove RedisCluster::BeginSlotMove(int slot, std::uint16_t to) {
  SlotMove m;
  m.Slot = slot;
  m.From = PrimaryOf(slot);
  m.To = to;
  // Checked before any SETSLOT is sent, so a refused move leaves no slot half open.
  if (m.From == to) throw std::runtime_error(fmt::format("redis cluster: slot {} is on {} already", slot, to));
  m.FromID = NodeID(m.From);
  m.ToID = NodeID(m.To);
  const std::string s = std::to_string(slot);
  // The target goes first. Were the source migrating already, it could send clients with ASK to a
  // target that is not importing yet and would turn them away.
  Command(m.To, {"CLUSTER", "SETSLOT", s, "IMPORTING", m.FromID});
  Command(m.From, {"CLUSTER", "SETSLOT", s, "MIGRATING", m.ToID});
  return m;
}

std::size_t RedisCluster::MoveKeys(const SlotMove& m, std::size_t batch) {
  const auto keys =
      CommandList(m.From, {"CLUSTER", "GETKEYSINSLOT", std::to_string(m.Slot), std::to_string(batch)});
  if (keys.empty()) return 0;
  // The KEYS form moves the whole batch in one command; "0" is the target database and "5000" the
  // timeout in milliseconds. MIGRATE deletes the keys it has moved from the source, so the next
  // call finds different ones.
  std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(m.To), "", "0", "5000", "KEYS"};
  migrate.insert(migrate.end(), keys.begin(), keys.end());
  Command(m.From, migrate);
  return keys.size();
}

void RedisCluster::FinishSlotMove(const SlotMove& m) {
  const std::string s = std::to_string(m.Slot);
  // The target must own the slot before the source gives it up, or each could redirect clients to
  // the other. The source refuses this command while it still holds keys of the slot, so MoveKeys
  // has to have returned 0 first.
  Command(m.To, {"CLUSTER", "SETSLOT", s, "NODE", m.ToID});
  Command(m.From, {"CLUSTER", "SETSLOT", s, "NODE", m.ToID});
  // The other primaries are told directly instead of learning it through gossip, which shortens
  // the wait below.
  for (std::uint16_t p : Primaries()) {
    if (p != m.To && p != m.From) Command(p, {"CLUSTER", "SETSLOT", s, "NODE", m.ToID});
  }
  WaitHealthy(kHealthyTimeout, fmt::format("after slot {} moved", m.Slot));
}

void RedisCluster::MoveSlot(int slot, std::uint16_t to) {
  const SlotMove m = BeginSlotMove(slot, to);
  // With batches of 100, a slot of 250 keys takes calls that return 100, 100, 50 and finally 0.
  while (MoveKeys(m) > 0) {
  }
  FinishSlotMove(m);
}

void RedisCluster::NoteShards() {
  const auto lines = ParseNodes(Command(SeedPort(), {"CLUSTER", "NODES"}));
  // One entry per slot; -1 means that no shard was recorded for it.
  home_.assign(16384, -1);
  for (const NodeLine& n : lines) {
    if (!n.Has("master")) continue;
    std::vector<std::string> shard{n.id};
    for (const NodeLine& r : lines) {
      // A primary's master_id is "-", which equals no node ID, so only this primary's replicas
      // match.
      if (r.master_id == n.id) shard.push_back(r.id);
    }
    const int index = static_cast<int>(shards_.size());
    shards_.push_back(std::move(shard));
    for (auto [first, last] : n.slots) {
      for (int slot = first; slot <= last; ++slot) home_[static_cast<std::size_t>(slot)] = index;
    }
  }
}

void RedisCluster::RestoreSlots() {
  // Nothing to compare with until NoteShards has run.
  if (home_.empty()) return;
  const auto lines = ParseNodes(Command(SeedPort(), {"CLUSTER", "NODES"}));
  // Looks the ID up among primaries and replicas alike, so a promoted replica still counts as its
  // old shard. Returns -1 for an unknown node.
  auto shardOf = [&](const std::string& id) {
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      if (std::find(shards_[i].begin(), shards_[i].end(), id) != shards_[i].end()) return static_cast<int>(i);
    }
    return -1;
  };
  // Indexed like shards_, holding the port of whichever member is primary now; 0 means none was
  // found.
  std::vector<std::uint16_t> primaryOfShard(shards_.size(), 0);
  for (const NodeLine& n : lines) {
    if (n.Has("master") && !n.slots.empty() && shardOf(n.id) >= 0) primaryOfShard[static_cast<std::size_t>(shardOf(n.id))] = n.port;
  }
  // Collected before anything moves, because each MoveSlot changes the layout that this loop is
  // reading from its snapshot.
  std::vector<std::pair<int, std::uint16_t>> moves;
  for (const NodeLine& n : lines) {
    if (!n.Has("master")) continue;
    const int shard = shardOf(n.id);
    for (auto [first, last] : n.slots) {
      for (int slot = first; slot <= last; ++slot) {
        const int home = home_[static_cast<std::size_t>(slot)];
        // If slot 100 was created in shard 0 and shard 1 serves it now, home is 0 and shard is 1,
        // so it is queued for shard 0's current primary.
        if (home >= 0 && home != shard && primaryOfShard[static_cast<std::size_t>(home)] != 0) {
          moves.emplace_back(slot, primaryOfShard[static_cast<std::size_t>(home)]);
        }
      }
    }
  }
  // Slots go one at a time, each ending in its own WaitHealthy, so the cost grows with the number
  // of slots moved.
  for (auto [slot, to] : moves) MoveSlot(slot, to);
}

void RedisCluster::Reset() {
  for (std::uint16_t port : Ports()) {
    // Comes first, since the steps below send commands to every port, not just the running ones.
    if (!Running(port)) Revive(port);
  }
  // A move a test left open: its keys go back to the source's side of the move, the slot is stable.
  for (std::uint16_t port : Ports()) {
    for (const NodeLine& n : ParseNodes(Command(port, {"CLUSTER", "NODES"}))) {
      // A node shows open slots only on its own line, which is why each node is asked about
      // itself.
      if (!n.Has("myself")) continue;
      for (int slot : n.open_slots) Command(port, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
    }
  }
  // Has to follow the STABLE commands, because Healthy rejects a cluster with an open slot.
  WaitHealthy(kHealthyTimeout, "on reset");
  // Replicas receive the flush through replication. Flushing before RestoreSlots means the moves
  // have no keys to carry.
  for (std::uint16_t p : Primaries()) Command(p, {"FLUSHALL"});
  // A slot a test moved goes back to its shard, so that every test starts from the same placement.
  RestoreSlots();
}

}  // namespace orvanta::testing
