// orvanta-chaos: the fault run. Two real orvanta-server processes share one Redis (persisting every
// write) and one MariaDB database; printer agents work the jobs that a producer creates over HTTP and
// that rows of print_jobs feed in, while servers are killed, Redis is killed, MariaDB is stopped or
// killed, and agents drop their connections, hold acknowledgements, or send them twice or late. Then
// everything drains with well-behaved agents, and the books are checked: every job a 202 answered and
// every row fed in must have reached a final state.
//
//   orvanta-chaos            the short run (about a minute, a few faults of each kind)
//   orvanta-chaos --long     10,000 jobs and 2,000 rows; 20 server kills, 5 Redis kills, 4 MariaDB faults
//   orvanta-chaos --failover Redis as a primary, a replica and three Sentinels, the servers following them
//                            with REDIS_WAIT_REPLICAS=1; each Redis fault is a kill -9 of whichever node is
//                            primary, the old one restarted as a replica (short: one failover, no MariaDB
//                            faults; with --long: 10 failovers). Each failover is timed: the kill, the
//                            promotion, the next job.deliver an agent gets, the old primary back in sync
//                            as a replica, and the next 202; the report gives the median and the worst.
//   orvanta-chaos --stalls   one server, one Redis stopped (SIGSTOP) for 5, 12 and 20 s while clients send
//                            orders without an Idempotency-Key and retry on 503: jobs stored per order
//                            (stalls.cpp; options there)
//   options: --jobs N --rows N --printers N --seconds S --seed N --failovers N --json FILE --keep-logs
//
// Exit status 0 when nothing is lost, no row is stuck (but for a row claimed by a server killed before it
// queued the row: nothing gives a dead server's claim back) and no server crashed on its own; 1 otherwise.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/chaos/durable_redis.h"
#include "tests/chaos/fleet.h"
#include "tests/chaos/stalls.h"
#include "tests/support/child_process.h"
#include "tests/support/pos_schema.h"
#include "tests/support/sentinel_set.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::MariaDBServer;
using testing::ServerProcess;

constexpr const char* kToken = "chaos-token";
constexpr const char* kDB = "orvanta_chaos";
constexpr const char* kRestaurant = "1";
constexpr const char* kBranch = "101";
constexpr int kLeaseSeconds = 2;
constexpr int kMaxAttempts = 4;
// A row claimed by a killed server goes back to "pending" this soon, well within the drain's patience.
constexpr int kReclaimSeconds = 3;
constexpr auto kDBOutage = 10s;
// Servers that keep crashing on their own make the rest of the run meaningless: it stops and reports.
constexpr long kCrashesBeforeAbort = 3;

struct Options {
  bool longRun = false;
  bool failover = false;
  int jobs = 1200;
  int rows = 300;
  int printers = 10;
  double seconds = 40;  // the fault phase; jobs and rows are spread over it
  int serverKills = 4;
  int redisKills = 2;
  int dbStops = 1;
  int dbKills = 1;
  int agentDrops = 20;
  int drainSeconds = 180;
  unsigned seed = 1;
  std::string json;
  bool keepLogs = false;
};

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool failover = std::find(args.begin(), args.end(), "--failover") != args.end();
  if (std::find(args.begin(), args.end(), "--long") != args.end()) {
    o = Options{.longRun = true, .failover = failover, .jobs = 10000, .rows = 2000, .printers = 40, .seconds = 300,
                .serverKills = 20, .redisKills = failover ? 10 : 5, .dbStops = 2, .dbKills = 2, .agentDrops = 200,
                .drainSeconds = 600, .seed = 1, .json = "", .keepLogs = false};
  } else if (failover) {
    // Short enough for every CI run: one failover among server kills and agent drops.
    o = Options{.longRun = false, .failover = true, .jobs = 500, .rows = 100, .printers = 8, .seconds = 20,
                .serverKills = 2, .redisKills = 1, .dbStops = 0, .dbKills = 0, .agentDrops = 10,
                .drainSeconds = 90, .seed = 1, .json = "", .keepLogs = false};
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    try {
      if (a == "--long" || a == "--failover") continue;
      else if (a == "--failovers") o.redisKills = std::stoi(value());
      else if (a == "--jobs") o.jobs = std::stoi(value());
      else if (a == "--rows") o.rows = std::stoi(value());
      else if (a == "--printers") o.printers = std::stoi(value());
      else if (a == "--seconds") o.seconds = std::stod(value());
      else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(value()));
      else if (a == "--json") o.json = value();
      else if (a == "--keep-logs") o.keepLogs = true;
      else throw std::invalid_argument("unknown option " + a);
    } catch (const std::exception& e) {
      fmt::print(stderr, "orvanta-chaos: {}\n", e.what());
      return std::nullopt;
    }
  }
  if (o.printers < 1 || o.jobs < 0 || o.rows < 0 || o.seconds <= 0) return std::nullopt;
  return o;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Progress lines go to standard error with the run's clock, so a failure can be lined up with the logs.
class Journal {
 public:
  explicit Journal(Clock::time_point start) : start_(start) {}
  template <typename... A>
  void Line(fmt::format_string<A...> f, A&&... args) {
    std::lock_guard lock(mu_);
    fmt::print(stderr, "[{:7.2f}] {}\n", Since(start_), fmt::format(f, std::forward<A>(args)...));
  }

 private:
  Clock::time_point start_;
  std::mutex mu_;
};

// The two server processes: killed and started again on the same port; one that ends by itself is a
// crash, counted and started again.
class ServerPair {
 public:
  ServerPair(std::string binary, std::map<std::string, std::string> env, std::string logDir, Journal& journal)
      : binary_(std::move(binary)), env_(std::move(env)), logDir_(std::move(logDir)), journal_(journal) {
    for (auto& p : ports_) p = testing::detail::PickFreePort();
    for (int i = 0; i < 2; ++i) Start(i);
  }
  ~ServerPair() {
    for (int i = 0; i < 2; ++i) Save(i);
  }

  std::vector<uint16_t> Ports() const { return {ports_[0], ports_[1]}; }
  long Crashes() const { return crashes_; }
  /// Whether a server was killed within [from, to].
  bool KilledWithin(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    std::lock_guard lock(mu_);
    return std::any_of(killedAt_.begin(), killedAt_.end(), [&](auto t) { return t >= from && t <= to; });
  }
  long FailedStarts() const { return failedStarts_; }

  void Kill(int i) {
    std::lock_guard lock(mu_);
    if (restartsStopped_[i]) return;
    killedAt_.push_back(std::chrono::system_clock::now());
    servers_[i]->Signal(SIGKILL);
    servers_[i]->WaitExit(10s);
    Save(i);
    Start(i);
  }

  /// Starts again any server that ended without being killed, up to `limit` crashes in all.
  void Watch(long limit) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; ++i) {
      auto status = servers_[i]->PollExit();
      if (!status || restartsStopped_[i]) continue;
      ++crashes_;
      journal_.Line("server {} ended by itself: {} (log kept in {})", Name(i), testing::detail::DescribeExit(*status),
                    logDir_);
      Save(i);
      if (crashes_ >= limit) {
        restartsStopped_[i] = true;
        continue;
      }
      Start(i);
    }
  }

 private:
  static char Name(int i) { return i == 0 ? 'A' : 'B'; }

  // Caller holds mu_ (or is the constructor).
  void Start(int i) {
    auto env = env_;
    env["PORT"] = std::to_string(ports_[i]);
    for (int attempt = 1;; ++attempt) {
      servers_[i] = std::make_unique<ServerProcess>(binary_, env);
      // A server exits at once when the order database does not answer at start-up: try again soon.
      std::optional<int> exited;
      for (auto until = Clock::now() + 20s; Clock::now() < until && !exited;) {
        if (servers_[i]->WaitForLog("orvanta listening", 100ms)) return;
        exited = servers_[i]->PollExit();
      }
      ++failedStarts_;
      journal_.Line("server {} did not start (attempt {}): {}", Name(i), attempt,
                    exited ? testing::detail::DescribeExit(*exited) : "no listening line in 20 s");
      if (!exited) {
        servers_[i]->Signal(SIGKILL);
        servers_[i]->WaitExit(10s);
      }
      Save(i);
      if (attempt == 60) throw std::runtime_error(fmt::format("server {} does not start", Name(i)));
      std::this_thread::sleep_for(500ms);
    }
  }

  // Appends the log of the server's current process to the run's log of that server.
  void Save(int i) {
    if (!servers_[i]) return;
    std::ofstream out(fmt::format("{}/server-{}.log", logDir_, Name(i)), std::ios::app);
    out << "==== process " << servers_[i]->Pid() << "\n" << servers_[i]->RawLog();
  }

  std::string binary_;
  std::map<std::string, std::string> env_;
  std::string logDir_;
  Journal& journal_;
  std::array<uint16_t, 2> ports_{};
  std::array<std::unique_ptr<ServerProcess>, 2> servers_;
  std::array<bool, 2> restartsStopped_{};
  std::vector<std::chrono::system_clock::time_point> killedAt_;
  std::mutex mu_;
  long crashes_ = 0;
  long failedStarts_ = 0;
};

std::optional<json::value> ParseJSON(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string Str(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* at = &v;
  for (const char* k : path) {
    if (!at->is_object()) return "";
    at = at->as_object().if_contains(k);
    if (at == nullptr) return "";
  }
  if (at->is_string()) return std::string(at->as_string());
  if (at->is_int64()) return std::to_string(at->as_int64());
  return "";
}

// What the books say of one job at the end.
struct JobOutcome {
  std::string status;  // "completed", "failed", or what it was stuck in; "" when never seen
  bool notFound = false;
  std::vector<std::string> deadLetterReasons;  // last_error of each failed task
  bool attemptsShown = true;                   // every failed task shows at least one attempt
  bool tasksFinal = false;                     // every task completed or failed
};

// One failover of the --failover run: the node killed, the one promoted, and when (the run's clock) the
// kill was, the promotion was seen and the old primary was seen back in sync as a replica.
struct Failover {
  std::size_t from = 0;
  std::size_t to = 0;
  Clock::time_point killed;
  Clock::time_point promoted;
  Clock::time_point inSync;
};

// The median of some seconds (0 for none).
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The run's Redis: one server persisting every write, killed and started again in place; or, for
// --failover, a primary and a replica (both persisting every write) watched by three Sentinels, where
// each fault is a kill -9 of whichever node is primary and the old one comes back as a replica.
class RunRedis {
 public:
  explicit RunRedis(bool failover) {
    if (failover) {
      // A down-after of 2 s, not the tests' 1 s: a Sentinel pings every second, and with 1 s the
      // Sentinels now and then take the primary they just chose for down, about a second after the
      // switch, and fail over once more on their own.
      set_ = std::make_unique<testing::SentinelSet>(testing::SentinelSet::Options{
          .Replicas = 1, .Sentinels = 3, .DownAfter = 2000ms, .FailoverTimeout = 3000ms, .Durable = true});
    } else {
      single_ = std::make_unique<DurableRedis>();
    }
  }

  /// What the servers are told about Redis.
  std::map<std::string, std::string> Env() const {
    if (single_) return {{"REDIS_URL", single_->Url()}};
    // The URL's host has nothing behind it: only the Sentinels know where the primary is.
    return {{"REDIS_URL", "redis://127.0.0.1:1/0"},
            {"REDIS_SENTINELS", set_->SentinelList()},
            {"REDIS_WAIT_REPLICAS", "1"},
            {"REDIS_WAIT_TIMEOUT_MS", "500"}};
  }

  std::string Describe() const {
    if (single_) return fmt::format("redis on {} ({})", single_->Port(), single_->Dir());
    return fmt::format("redis nodes on {} and {}, sentinels {} ({})", set_->NodePort(0), set_->NodePort(1),
                       set_->SentinelList(), set_->Dir());
  }

  /// One command to the primary; the reply as text lines.
  std::vector<std::string> Command(const std::vector<std::string>& args) const {
    if (single_) return single_->Command(args);
    for (int attempt = 0;; ++attempt) {
      if (auto primary = set_->Primary()) {
        std::vector<std::string> lines;
        const std::string text = set_->Command(*primary, args);
        for (std::size_t start = 0; start <= text.size();) {
          const std::size_t nl = text.find('\n', start);
          lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        return lines;
      }
      if (attempt > 100) throw std::runtime_error("no redis primary to ask");
      std::this_thread::sleep_for(100ms);
    }
  }

  /// The fault: its name in the report.
  std::string Crash(Journal& journal) {
    if (single_) {
      journal.Line("kill -9 redis-server");
      single_->Kill();
      std::this_thread::sleep_for(1s);
      single_->Restart();
      journal.Line("redis-server back");
      return "redis-server kill -9";
    }
    const auto old = set_->Primary();
    if (!old) {
      journal.Line("no redis primary to kill");
      return "redis primary kill -9 skipped (none known)";
    }
    // A move the Sentinels made on their own (none is expected with the run's down-after) is counted,
    // not timed.
    if (*old != expected_) {
      ++untimed_;
      journal.Line("the sentinels moved the primary to node {} on their own since the last failover", *old);
    }
    journal.Line("kill -9 redis primary (node {})", *old);
    Failover f{.from = *old, .to = 0, .killed = Clock::now(), .promoted = {}, .inSync = {}};
    set_->Kill(*old);
    f.to = set_->WaitForNewPrimary(*old, 60s);
    f.promoted = Clock::now();
    journal.Line("node {} promoted {:.2f} s after the kill", f.to, Seconds(f.promoted - f.killed));
    set_->Restart(*old);
    set_->WaitForReplicasInSync(60s);
    f.inSync = Clock::now();
    journal.Line("node {} back as a replica, in sync {:.2f} s after the kill", *old, Seconds(f.inSync - f.killed));
    failovers_.push_back(f);
    expected_ = f.to;
    return "redis primary kill -9 (failover)";
  }

  /// Times the primary was found moved, before a kill, to another node than the last failover left it on.
  long UntimedMoves() const { return untimed_; }

  /// The failovers so far (read once the faults are over).
  const std::vector<Failover>& Failovers() const { return failovers_; }

 private:
  std::unique_ptr<DurableRedis> single_;
  std::unique_ptr<testing::SentinelSet> set_;
  std::vector<Failover> failovers_;
  std::size_t expected_ = 0;  // where the last failover left the primary
  long untimed_ = 0;
};

class Run {
 public:
  Run(Options o, std::string serverBinary)
      : o_(std::move(o)), start_(Clock::now()), phase_(start_), journal_(start_), redis_(o_.failover), rng_(o_.seed) {
    // Not a harness temp dir: those are swept by the next test binary, and these logs are kept when the
    // run fails.
    std::string dir = "/tmp/orvanta-chaos-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    logDir_ = dir;
    auto& db = MariaDBServer::Shared();
    db.CreateDatabase(kDB);
    db.Exec(kDB, testing::kPointOfSaleTables);
    std::map<std::string, std::string> env{
        {"WS_TOKEN", kToken},
        {"DB_DSN", db.TcpDsn(kDB)},
        {"JOB_LEASE_SECONDS", std::to_string(kLeaseSeconds)},
        {"DISPATCH_POLL_MS", "100"},
        {"INGEST_ENABLED", "true"},
        {"INGEST_MODE", "active"},
        {"INGEST_POLL_MS", "200"},
        {"INGEST_BATCH", "50"},
        {"INGEST_RECLAIM_SECONDS", std::to_string(kReclaimSeconds)},
        {"IO_THREADS", "2"},
    };
    env.merge(redis_.Env());
    servers_ = std::make_unique<ServerPair>(std::move(serverBinary), std::move(env), logDir_, journal_);
    fleet_ = std::make_unique<Fleet>(FleetOptions{.ports = servers_->Ports(),
                                                  .token = kToken,
                                                  .restaurant = kRestaurant,
                                                  .branch = kBranch,
                                                  .printers = o_.printers,
                                                  .lateBy = std::chrono::seconds(kLeaseSeconds) + 700ms,
                                                  .reconnectDelay = 200ms});
    journal_.Line("servers on ports {} and {}, {}, mariadb on {}, logs in {}", servers_->Ports()[0],
                  servers_->Ports()[1], redis_.Describe(), db.Port(), logDir_);
  }

  int Execute() {
    // The schedule of jobs, rows and faults counts from here, not from before the set-up: a fault
    // due during the set-up would otherwise come at once, next to the following one.
    phase_ = Clock::now();
    fleet_->Start();
    AssignBehaviours();
    std::jthread watcher([&](std::stop_token st) {
      while (!st.stop_requested()) {
        servers_->Watch(kCrashesBeforeAbort);
        if (servers_->Crashes() >= kCrashesBeforeAbort && !aborted_.exchange(true)) {
          journal_.Line("servers crash by themselves: the run stops here");
        }
        std::this_thread::sleep_for(200ms);
      }
    });
    {
      std::vector<std::jthread> producers;
      std::atomic<int> next{0};
      for (int p = 0; p < 3; ++p) producers.emplace_back([&] { Produce(next); });
      std::jthread feeder([&] { Feed(); });
      std::jthread dropper([&] { DropAgents(); });
      Faults();
      journal_.Line("faults done: {} POSTs created a job, {} failed and were retried; {} rows in",
                    CreatedCount(), postFailures_.load(), rowsIn_.load());
    }
    for (int i = 0; i < o_.printers; ++i) fleet_->SetBehaviour(i, Behaviour::kGood);
    journal_.Line("all {} jobs and {} rows in; draining with well-behaved agents", CreatedCount(), rowsIn_.load());
    if (!aborted_) Drain();
    watcher.request_stop();
    watcher.join();
    fleet_->Stop();
    return Report();
  }

 private:
  // A tenth of the printers each never acknowledge, acknowledge twice, acknowledge late, or fail a share.
  void AssignBehaviours() {
    for (int i = 0; i < o_.printers; ++i) {
      switch (i % 10) {
        case 5: fleet_->SetBehaviour(i, Behaviour::kNeverAck); break;
        case 6: fleet_->SetBehaviour(i, Behaviour::kDoubleAck); break;
        case 7: fleet_->SetBehaviour(i, Behaviour::kLateAck); break;
        case 8: fleet_->SetBehaviour(i, Behaviour::kFlaky); break;
        default: fleet_->SetBehaviour(i, Behaviour::kGood);
      }
    }
  }

  // Sleeps until `t`, or until the run is aborted; false when aborted.
  bool SleepUntil(Clock::time_point t) const {
    while (!aborted_ && Clock::now() < t) std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 100ms));
    return !aborted_;
  }

  Clock::time_point Due(long k, long total) const {
    return phase_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(o_.seconds * static_cast<double>(k) / static_cast<double>(total)));
  }

  // Creates jobs over HTTP, each retried (on the other server, after a pause) until a 202 with a job ID.
  void Produce(std::atomic<int>& next) {
    const std::map<std::string, std::string> headers{{"X-WS-TOKEN", kToken}, {"Content-Type", "application/json"}};
    for (int k = next++; k < o_.jobs; k = next++) {
      if (!SleepUntil(Due(k, o_.jobs))) return;
      const std::string body = fmt::format(
          R"({{"restaurant_id":"{}","branch_id":"{}","order_ref":"C{}","items":[{{"name":"Burger","quantity":1,"category":"grill"}}],"default_printer_id":"{}","max_attempts":{}}})",
          kRestaurant, kBranch, k, k % o_.printers + 1, kMaxAttempts);
      const auto ports = servers_->Ports();
      for (int attempt = 0;; ++attempt) {
        auto reply = HttpRequest(ports[static_cast<std::size_t>(k + attempt) % 2], "POST", "/v1/jobs", body, headers);
        if (reply && reply->status == 202) {
          if (auto v = ParseJSON(reply->body); v && !Str(*v, {"job", "job_id"}).empty()) {
            std::lock_guard lock(createdMu_);
            created_.push_back(Str(*v, {"job", "job_id"}));
            acceptedAt_.push_back(Clock::now());
            break;
          }
        }
        ++postFailures_;
        if (postFailures_ <= 3 || postFailures_ % 200 == 0) {
          journal_.Line("POST failed ({} so far): {}", postFailures_.load(),
                        reply ? fmt::format("{} {}", reply->status, reply->body.substr(0, 80)) : "no reply");
        }
        if (!SleepUntil(Clock::now() + 100ms)) return;
      }
    }
  }

  long CreatedCount() {
    std::lock_guard lock(createdMu_);
    return static_cast<long>(created_.size());
  }

  // Once the old primary is back in sync, a job of its own every 50 ms until one is answered 202 (within
  // 20 s), so that the next 202 is timed by a request sent after the sync, not by the producers: theirs
  // may all be requests the kill caught, which are answered only at their deadline. Its job is checked
  // with the others.
  void Probe() {
    const std::map<std::string, std::string> headers{{"X-WS-TOKEN", kToken}, {"Content-Type", "application/json"}};
    const int n = ++probes_;
    const std::string body = fmt::format(
        R"({{"restaurant_id":"{}","branch_id":"{}","order_ref":"F{}","items":[{{"name":"Fries","quantity":1,"category":"grill"}}],"default_printer_id":"1","max_attempts":{}}})",
        kRestaurant, kBranch, n, kMaxAttempts);
    const auto ports = servers_->Ports();
    const auto until = Clock::now() + 20s;
    for (std::size_t attempt = 0; Clock::now() < until && !aborted_; ++attempt) {
      auto reply = HttpRequest(ports[attempt % 2], "POST", "/v1/jobs", body, headers);
      if (reply && reply->status == 202) {
        if (auto v = ParseJSON(reply->body); v && !Str(*v, {"job", "job_id"}).empty()) {
          std::lock_guard lock(createdMu_);
          created_.push_back(Str(*v, {"job", "job_id"}));
          acceptedAt_.push_back(Clock::now());
          return;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    journal_.Line("probe F{}: no 202 within 20 s of the sync", n);
  }

  // When the first 202 after `t` came back; nullopt when none has yet.
  std::optional<Clock::time_point> FirstAcceptedAfter(Clock::time_point t) {
    std::lock_guard lock(createdMu_);
    std::optional<Clock::time_point> first;
    for (auto at : acceptedAt_) {
      if (at > t && (!first || at < *first)) first = at;
    }
    return first;
  }

  // What a failover took, in seconds from its kill. The next job.deliver is the first after the
  // promotion was seen: one between the kill and the promotion is of a task claimed before the kill
  // (the journal counts them), while nothing could be claimed.
  struct FailoverFigures {
    double promoted = 0;
    std::optional<double> delivered;
    long inFlight = 0;
    double inSync = 0;
    std::optional<double> accepted;  // the next 202 after the sync, from the sync
  };
  FailoverFigures Figures(const Failover& f) {
    FailoverFigures x;
    x.promoted = Seconds(f.promoted - f.killed);
    if (auto d = fleet_->FirstDeliveryAfter(f.promoted)) x.delivered = Seconds(*d - f.killed);
    x.inFlight = fleet_->DeliveriesWithin(f.killed, f.promoted);
    x.inSync = Seconds(f.inSync - f.killed);
    if (auto a = FirstAcceptedAfter(f.inSync)) x.accepted = Seconds(*a - f.inSync);
    return x;
  }

  static std::string Maybe(const std::optional<double>& s) { return s ? fmt::format("{:.3f} s", *s) : "none yet"; }

  void JournalFailover(const Failover& f) {
    const FailoverFigures x = Figures(f);
    journal_.Line("failover node {} -> {}: promoted +{:.2f} s, next job.deliver +{} ({} in flight before the "
                  "promotion), old primary in sync +{:.2f} s, next 202 {} after that",
                  f.from, f.to, x.promoted, Maybe(x.delivered), x.inFlight, x.inSync, Maybe(x.accepted));
  }

  // Inserts print_jobs rows in small batches; a batch that fails is inserted again (a duplicate key means
  // the first try went in after all).
  void Feed() {
    auto& db = MariaDBServer::Shared();
    constexpr int kBatch = 10;
    for (int first = 1; first <= o_.rows; first += kBatch) {
      if (!SleepUntil(Due(first - 1, std::max(o_.rows, 1)))) return;
      std::string values;
      const int last = std::min(o_.rows, first + kBatch - 1);
      for (int id = first; id <= last; ++id) {
        if (!values.empty()) values += ",";
        values += fmt::format("({}, {}, {}, {}, 'R{}', '{{}}', {})", id, kRestaurant, kBranch, id % o_.printers + 1,
                              id, kMaxAttempts);
      }
      for (;;) {
        try {
          db.Exec(kDB, "INSERT INTO print_jobs (id, restaurant_id, branch_id, printer_id, order_number, payload, "
                       "max_retries) VALUES " + values);
          break;
        } catch (const std::exception& e) {
          if (std::string_view(e.what()).find("Duplicate entry") != std::string_view::npos) break;
          if (!SleepUntil(Clock::now() + 500ms)) return;
        }
      }
      rowsIn_ += last - first + 1;
    }
  }

  void DropAgents() {
    for (int k = 0; k < o_.agentDrops; ++k) {
      if (!SleepUntil(Due(k, o_.agentDrops) + 300ms)) return;
      std::lock_guard lock(rngMu_);
      fleet_->Drop(static_cast<int>(rng_() % static_cast<unsigned>(o_.printers)));
      ++drops_;
    }
    journal_.Line("{} agent connections dropped", o_.agentDrops);
  }

  // The process faults, one at a time in a shuffled order, spread over the fault phase.
  void Faults() {
    enum Kind { kServerKill, kRedisKill, kDBStop, kDBKill };
    std::vector<Kind> plan;
    plan.insert(plan.end(), o_.serverKills, kServerKill);
    plan.insert(plan.end(), o_.redisKills, kRedisKill);
    plan.insert(plan.end(), o_.dbStops, kDBStop);
    plan.insert(plan.end(), o_.dbKills, kDBKill);
    {
      std::lock_guard lock(rngMu_);
      std::shuffle(plan.begin(), plan.end(), rng_);
    }
    auto& db = MariaDBServer::Shared();
    int victim = 0;
    for (std::size_t k = 0; k < plan.size(); ++k) {
      if (!SleepUntil(Due(static_cast<long>(k) * 2 + 1, static_cast<long>(plan.size()) * 2))) return;
      switch (plan[k]) {
        case kServerKill:
          journal_.Line("kill -9 server {}", victim == 0 ? 'A' : 'B');
          servers_->Kill(victim);
          victim ^= 1;
          ++faults_["server kill -9"];
          break;
        case kRedisKill:
          ++faults_[redis_.Crash(journal_)];
          if (!redis_.Failovers().empty()) {
            Probe();
            JournalFailover(redis_.Failovers().back());
          }
          break;
        case kDBStop:
          journal_.Line("SIGSTOP mariadbd for {} s", kDBOutage.count());
          db.Pause();
          std::this_thread::sleep_for(kDBOutage);
          db.Resume();
          ++faults_["mariadbd stopped 10 s"];
          break;
        case kDBKill:
          journal_.Line("kill -9 mariadbd, down for {} s", kDBOutage.count());
          db.Kill();
          std::this_thread::sleep_for(kDBOutage);
          db.Restart();
          journal_.Line("mariadbd back");
          ++faults_["mariadbd kill -9, down 10 s"];
          break;
      }
    }
    SleepUntil(Due(1, 1));
  }

  int OpenRows() {
    auto rows = MariaDBServer::Shared().Query(kDB, "SELECT COUNT(*) FROM print_jobs WHERE status IN ('pending','printing')");
    return rows.empty() ? -1 : std::stoi(rows[0][0].value_or("0"));
  }

  // Looks at every job not yet final until all are, and every row is out of "pending" and "printing". When
  // neither count moves for longer than a task can take with its attempts, what is left is stuck, and the
  // wait ends early.
  void Drain() {
    std::vector<std::string> open;
    {
      std::lock_guard lock(createdMu_);
      open = created_;
    }
    const auto ports = servers_->Ports();
    const auto deadline = Clock::now() + std::chrono::seconds(o_.drainSeconds);
    const auto patience = std::chrono::seconds(kLeaseSeconds * kMaxAttempts * 2 + 10);
    std::pair<std::size_t, int> last{0, -1};
    auto moved = Clock::now();
    for (int pass = 0;; ++pass) {
      std::vector<std::string> still;
      for (std::size_t i = 0; i < open.size(); ++i) {
        JobOutcome out = Look(ports[(i + static_cast<std::size_t>(pass)) % 2], open[i]);
        if (out.status != "completed" && out.status != "failed") still.push_back(open[i]);
        outcomes_[open[i]] = std::move(out);
      }
      open = std::move(still);
      const int openRows = OpenRows();
      if (std::pair(open.size(), openRows) != last) {
        last = {open.size(), openRows};
        moved = Clock::now();
      }
      journal_.Line("drain: {} jobs and {} rows not final", open.size(), openRows);
      if (open.empty() && openRows == 0) break;
      if (Clock::now() > deadline || Clock::now() - moved > patience) break;
      std::this_thread::sleep_for(1s);
    }
    for (const auto& id : open) journal_.Line("job {} not final: {}", id, outcomes_[id].status);
  }

  static JobOutcome Look(uint16_t port, const std::string& jobID) {
    JobOutcome out;
    auto reply = HttpRequest(port, "GET", "/v1/jobs/" + jobID);
    if (!reply) return out;
    if (reply->status == 404) {
      out.notFound = true;
      out.status = "not found";
      return out;
    }
    auto v = ParseJSON(reply->body);
    if (reply->status != 200 || !v) return out;
    out.status = Str(*v, {"job", "status"});
    if (const auto* tasks = v->as_object().if_contains("tasks"); tasks != nullptr && tasks->is_array()) {
      out.tasksFinal = !tasks->as_array().empty();
      for (const auto& t : tasks->as_array()) {
        const std::string status = Str(t, {"status"});
        if (status != "completed" && status != "failed") out.tasksFinal = false;
        if (status != "failed") continue;
        out.deadLetterReasons.push_back(Str(t, {"last_error"}));
        if (std::atol(Str(t, {"attempts"}).c_str()) < 1) out.attemptsShown = false;
      }
    }
    return out;
  }

  struct StuckRow {
    std::string id;
    std::int64_t claimedAt = 0;  // updated_at in seconds since the epoch: the claim, for a "printing" row
  };

  // Why a row is still "pending" or "printing": what the store knows of it. A row claimed by a server
  // that was killed before it queued the row is given back by a poller once its claim record is
  // INGEST_RECLAIM_SECONDS old, and then fed in again, so no row may stay: every stuck row fails the run.
  // The reasons only help to find out why.
  std::map<std::string, long> ExplainStuckRows(const std::vector<StuckRow>& rows) {
    std::unordered_map<std::string, std::string> taskStatusByRow;
    std::string cursor = "0";
    do {
      auto r = redis_.Command({"SCAN", cursor, "MATCH", "pj:task:*", "COUNT", "1000"});
      cursor = r.empty() ? "0" : r[0];
      for (std::size_t i = 1; i < r.size(); ++i) {
        auto f = redis_.Command({"HMGET", r[i], "source_print_job_id", "status"});
        if (f.size() == 2 && !f[0].empty()) taskStatusByRow[f[0]] = f[1];
      }
    } while (cursor != "0");
    std::map<std::string, long> why;
    std::map<std::string, std::string> example;
    for (const auto& [id, claimedAt] : rows) {
      std::string reason;
      auto it = taskStatusByRow.find(id);
      if (it != taskStatusByRow.end()) {
        const bool final = it->second == "completed" || it->second == "failed";
        reason = "its task is " + it->second + " in the store" + (final ? " (outcome not written to the row)" : "");
      } else if (redis_.Command({"EXISTS", "pj:source:print_job:" + id}) == std::vector<std::string>{"1"}) {
        reason = "queued marker set, no task in the store";
      } else {
        reason = "claimed, never queued (no marker, no task)";
      }
      const auto claim = std::chrono::system_clock::time_point(std::chrono::seconds(claimedAt));
      if (it == taskStatusByRow.end() && servers_->KilledWithin(claim - 1s, claim + 2s)) {
        reason += ": a server was killed within 2 s of the claim, and nothing gave the row back";
      }
      ++why[reason];
      example.try_emplace(reason, id);
    }
    std::map<std::string, long> out;
    for (const auto& [reason, n] : why) out[reason + ", e.g. row " + example[reason]] = n;
    return out;
  }

  int Report() {
    long completed = 0, deadLettered = 0, lost = 0, attemptsMissing = 0, vanished = 0;
    const long created = CreatedCount();
    std::map<std::string, long> reasons, lostBy;
    std::map<std::string, std::string> lostExample;
    for (const auto& [id, out] : outcomes_) {
      if (out.status == "completed") {
        ++completed;
      } else if (out.status == "failed") {
        ++deadLettered;
        if (!out.attemptsShown) ++attemptsMissing;
        for (const auto& r : out.deadLetterReasons) ++reasons[r];
      } else {
        ++lost;
        if (out.notFound) ++vanished;
        std::string why = out.status.empty() ? "no answer" : out.status;
        if (out.tasksFinal) why += ", every task final (job status not recomputed)";
        ++lostBy[why];
        lostExample.try_emplace(why, id);
      }
    }
    std::map<std::string, long> rowStatus;
    std::vector<StuckRow> stuck;
    for (const auto& row :
         MariaDBServer::Shared().Query(kDB, "SELECT id, status, UNIX_TIMESTAMP(updated_at) FROM print_jobs")) {
      const std::string status = row[1].value_or("NULL");
      ++rowStatus[status];
      if (status == "pending" || status == "printing") {
        stuck.push_back({.id = row[0].value_or(""), .claimedAt = std::atoll(row[2].value_or("0").c_str())});
      }
    }
    const auto stuckWhy = stuck.empty() ? std::map<std::string, long>{} : ExplainStuckRows(stuck);
    // Every dead-lettered task has an entry in the branch's dead-letter stream (a task dead-lettered
    // again after a crash may have two).
    const long dlq = std::atol(redis_.Command({"XLEN", fmt::format("pj:dlq:{}:{}", kRestaurant, kBranch)}).at(0).c_str());
    long deadLetteredTasks = rowStatus.contains("failed") ? rowStatus.at("failed") : 0;
    for (const auto& [r, n] : reasons) deadLetteredTasks += n;
    const long missingFromDLQ = std::max(0L, deadLetteredTasks - dlq);
    const FleetTally t = fleet_->Tally();
    const long rowsStuck = static_cast<long>(stuck.size());
    if (aborted_) lost = created - completed - deadLettered;  // not looked at: nothing is known of them
    const bool ok =
        !aborted_ && lost == 0 && rowsStuck == 0 && servers_->Crashes() == 0 && attemptsMissing == 0 && missingFromDLQ == 0;

    auto row = [](const std::string& k, const std::string& v) { std::printf("%-44s %s\n", k.c_str(), v.c_str()); };
    std::printf("\norvanta-chaos %s%s run, %.0f s (seed %u)\n", o_.longRun ? "long" : "short",
                o_.failover ? " failover" : "", Since(start_), o_.seed);
    for (const auto& [k, n] : faults_) row("fault: " + k, std::to_string(n));
    row("fault: agent connections dropped", std::to_string(drops_.load()));
    row("agents (never ack / double / late / flaky)",
        fmt::format("{} ({} / {} / {} / {} during the faults)", o_.printers, (o_.printers + 4) / 10,
                    (o_.printers + 3) / 10, (o_.printers + 2) / 10, (o_.printers + 1) / 10));
    row("agent sessions opened", std::to_string(t.connects));
    row("server crashes (ended without a kill)", std::to_string(servers_->Crashes()));
    row("server starts that failed (tried again)", std::to_string(servers_->FailedStarts()));
    row("POSTs retried (refused, 5xx, no reply)", std::to_string(postFailures_.load()));
    if (aborted_) row("ABORTED", "servers crashed by themselves; see their logs");
    row("jobs created (202 with a job ID)",
        probes_ > 0 ? fmt::format("{} ({} of them probes after a failover)", created, probes_.load()) : std::to_string(created));
    row("  completed", std::to_string(completed));
    row("  dead-lettered (job failed)", std::to_string(deadLettered));
    for (const auto& [r, n] : reasons) row("    task: " + (r.empty() ? "(no error)" : r), std::to_string(n));
    row("  dead-lettered without attempts shown", std::to_string(attemptsMissing));
    row("  LOST (not final)", std::to_string(lost));
    row("    of which answered 202 and do not exist", std::to_string(vanished));
    for (const auto& [s, n] : lostBy) row("    " + s + ", e.g. job " + lostExample[s], std::to_string(n));
    row("dead-letter stream entries of the branch", fmt::format("{} ({} tasks dead-lettered, {} missing)", dlq,
                                                                deadLetteredTasks, missingFromDLQ));
    row("print_jobs rows fed in", std::to_string(rowsIn_.load()));
    for (const auto& [s, n] : rowStatus) row("  " + s, std::to_string(n));
    row("  STUCK (pending or printing)", std::to_string(rowsStuck));
    for (const auto& [w, n] : stuckWhy) row("    " + w, std::to_string(n));
    row("deliveries seen by agents", std::to_string(t.deliveries));
    row("  acknowledged completed", std::to_string(t.completedAcks));
    row("  failed_retry / failed_final", fmt::format("{} / {}", t.retryAcks, t.finalAcks));
    row("  never answered / answered late / twice", fmt::format("{} / {} / {}", t.unanswered, t.lateAcks, t.doubleAcks));
    row("tasks printed more than once", fmt::format("{} (at most {} times)", t.printedTwice, t.printedMaxTimes));
    if (!t.printedTwiceSample.empty()) row("  e.g.", t.printedTwiceSample.front());
    row("  silent duplicates / REPRINT on a first copy",
        fmt::format("{} / {}", t.silentDuplicates, t.firstCopyBanners));
    row("deliveries acknowledged again from the ledger", std::to_string(t.acknowledgedAgain));
    const auto& failovers = redis_.Failovers();
    std::vector<FailoverFigures> figures;
    for (const auto& f : failovers) figures.push_back(Figures(f));
    if (!figures.empty()) {
      std::vector<double> promoted, delivered, afterPromotion, inSync, accepted;
      long noDelivery = 0, noAccept = 0;
      for (std::size_t i = 0; i < figures.size(); ++i) {
        const FailoverFigures& x = figures[i];
        row(fmt::format("failover {} (node {} -> {})", i + 1, failovers[i].from, failovers[i].to),
            fmt::format("promoted {:.2f}, job.deliver {} ({} in flight), in sync {:.2f}, then 202 {}", x.promoted,
                        Maybe(x.delivered), x.inFlight, x.inSync, Maybe(x.accepted)));
        promoted.push_back(x.promoted);
        inSync.push_back(x.inSync);
        if (x.delivered) {
          delivered.push_back(*x.delivered);
          afterPromotion.push_back(*x.delivered - x.promoted);
        } else {
          ++noDelivery;
        }
        if (x.accepted) {
          accepted.push_back(*x.accepted);
        } else {
          ++noAccept;
        }
      }
      auto spread = [](const std::vector<double>& v, long missing) {
        if (v.empty()) return std::string("none");
        return fmt::format("{:.3f} / {:.3f} s{}", Median(v), *std::max_element(v.begin(), v.end()),
                           missing > 0 ? fmt::format(" ({} without one)", missing) : "");
      };
      row("kill -9 to promotion (median / max)", spread(promoted, 0));
      row("kill -9 to the next job.deliver", spread(delivered, noDelivery));
      row("  promotion to that job.deliver", spread(afterPromotion, noDelivery));
      row("kill -9 to the old primary in sync", spread(inSync, 0));
      row("in sync to the next 202", spread(accepted, noAccept));
      row("primary moved by the sentinels on their own", fmt::format("{} time(s) found before a kill (not timed)",
                                                                    redis_.UntimedMoves()));
    }
    row("result", ok ? "PASS" : "FAIL");
    std::fflush(stdout);

    if (!o_.json.empty()) {
      json::object j{{"long", o_.longRun},
                     {"seconds", Since(start_)},
                     {"created", created},
                     {"aborted", aborted_.load()},
                     {"completed", completed},
                     {"dead_lettered", deadLettered},
                     {"lost", lost},
                     {"vanished", vanished},
                     {"failover", o_.failover},
                     {"rows", rowsIn_.load()},
                     {"rows_stuck", rowsStuck},
                     {"missing_from_dlq", missingFromDLQ},
                     {"server_crashes", servers_->Crashes()},
                     {"post_retries", postFailures_.load()},
                     {"printed_more_than_once", t.printedTwice},
                     {"silent_duplicates", t.silentDuplicates},
                     {"first_copy_banners", t.firstCopyBanners},
                     {"acknowledged_again", t.acknowledgedAgain},
                     {"deliveries", t.deliveries},
                     {"pass", ok}};
      json::object f;
      for (const auto& [k, n] : faults_) f[k] = n;
      f["agent drops"] = drops_.load();
      j["faults"] = std::move(f);
      json::array fo;
      for (const auto& x : figures) {
        json::object o{{"promoted_s", x.promoted}, {"in_flight_deliveries", x.inFlight}, {"in_sync_s", x.inSync}};
        o["next_deliver_s"] = x.delivered ? json::value(*x.delivered) : json::value(nullptr);
        o["in_sync_to_202_s"] = x.accepted ? json::value(*x.accepted) : json::value(nullptr);
        fo.push_back(std::move(o));
      }
      j["failovers"] = std::move(fo);
      j["untimed_primary_moves"] = redis_.UntimedMoves();
      std::ofstream(o_.json) << json::serialize(j) << "\n";
    }
    if (ok && !o_.keepLogs) {
      servers_.reset();
      testing::detail::RemoveTree(logDir_);
    } else {
      std::printf("logs: %s\n", logDir_.c_str());
    }
    return ok ? 0 : 1;
  }

  Options o_;
  Clock::time_point start_;
  Clock::time_point phase_;  // the start of the fault phase
  Journal journal_;
  std::string logDir_;
  RunRedis redis_;
  std::unique_ptr<ServerPair> servers_;
  std::unique_ptr<Fleet> fleet_;
  std::mutex rngMu_;
  std::mt19937 rng_;
  std::mutex createdMu_;
  std::vector<std::string> created_;
  std::vector<Clock::time_point> acceptedAt_;  // when each 202 came back
  std::atomic<long> postFailures_{0};
  std::atomic<int> probes_{0};
  std::atomic<long> rowsIn_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<long> drops_{0};
  std::map<std::string, long> faults_;
  std::unordered_map<std::string, JobOutcome> outcomes_;
};

}  // namespace
}  // namespace orvanta::chaos

int main(int argc, char** argv) {
  const char* bin = std::getenv("ORVANTA_SERVER_BIN");
  const std::string serverBinary = bin != nullptr && *bin != '\0' ? bin : ORVANTA_SERVER_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stalls") return orvanta::chaos::RunStalls(argc, argv, serverBinary);
  }
  auto options = orvanta::chaos::Parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: orvanta-chaos [--long] [--failover] [--failovers N] [--jobs N] [--rows N] [--printers N] [--seconds S] [--seed N] "
                 "[--json FILE] [--keep-logs]\n"
                 "       orvanta-chaos --stalls [--stall-seconds 5,12,20] [--clients N] [--json FILE]\n");
    return 2;
  }
  // Every agent, the producers' connections and the servers' own all need descriptors.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  try {
    orvanta::chaos::Run run(*options, serverBinary);
    return run.Execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanta-chaos: %s\n", e.what());
    return 1;
  }
}
