// orvanta-load: many simulated printer agents on "/ws" and a job producer over the HTTP API, in one
// process. Measures connects, deliveries, acknowledgements and latencies (from histograms), the
// server's RSS, and checks the books at the end: every job created is completed (or, with a fail
// share, completed or failed), none lost.
//
//   orvanta-load --port 8085 --token T --agents 256 --mode dispatch --conns 64 --seconds 10
//   orvanta-load --port 8085 --token T --agents 5000 --mode idle --seconds 10 --server-pid PID
//   orvanta-load --port 8085 --token T --agents 0 --printers 100 --mode rate --rate 50 --job-ids FILE
//
// Modes: idle (connect, hold, report memory and connect rate), dispatch (closed loop: --conns POSTs in
// flight), rate (open loop: --rate jobs per second), drain (a --backlog of jobs created first with
// --conns POSTs in flight, then worked off by the agents). Each job goes to one printer, round robin
// over --printers (default: one per agent, the agents' own); with --agents 0 the jobs are for printers
// served by someone else (real agents), and --job-ids writes the created jobs' IDs for checking them.
// --phase-file gets a line "run" when the measured period starts (agents connected; in drain mode the
// backlog is in) and "end" when it is over, so that a script can sample the Redis server exactly then.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8085;
  std::string token;
  int agents = 64;
  std::string mode = "dispatch";
  int conns = 64;
  double rate = 0;
  double seconds = 10;
  int ackDelayMs = 0;
  int failPercent = 0;
  int threads = 2;
  int serverPid = 0;
  int drainSeconds = 30;
  long backlog = 0;
  int printers = -1;  // -1: one per agent
  std::string json;
  std::string phaseFile;
  std::string jobIdsFile;
  std::string restaurant = "1";
  std::string branch = "101";
  int branches = 1;  // printers spread over this many branches ("101", "101-1", ...), each its own slot on a cluster
  std::string printerPrefix = "load-";
};

// Log-linear histogram of microseconds: about 1 % precision from 1 µs to over an hour.
class Histogram {
 public:
  void Add(std::int64_t us) {
    if (us < 0) us = 0;
    std::lock_guard lock(mu_);
    ++buckets_[Index(us)];
    ++count_;
  }
  std::int64_t Count() const { return count_; }
  double Percentile(double p) const {
    std::lock_guard lock(mu_);
    if (count_ == 0) return 0;
    std::int64_t want = static_cast<std::int64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= want) return static_cast<double>(Value(i)) / 1000.0;  // ms
    }
    return 0;
  }

 private:
  static constexpr int kSub = 128;  // buckets per power of two
  static std::size_t Index(std::int64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    int e = 63 - __builtin_clzll(static_cast<unsigned long long>(v)) - 7;  // v >> e in [128, 256)
    return static_cast<std::size_t>((e + 1) * kSub + ((v >> e) - kSub));
  }
  static std::int64_t Value(std::size_t i) {
    if (i < kSub) return static_cast<std::int64_t>(i);
    std::int64_t e = static_cast<std::int64_t>(i) / kSub - 1;
    std::int64_t m = static_cast<std::int64_t>(i) % kSub + kSub;
    return m << e;
  }
  mutable std::mutex mu_;
  std::vector<std::int64_t> buckets_ = std::vector<std::int64_t>(64 * kSub, 0);
  std::int64_t count_ = 0;
};

struct Stats {
  std::atomic<long> connected{0}, connectFailed{0}, created{0}, createFailed{0}, delivered{0}, acked{0};
  Histogram connectMs, createMs, deliverMs;
  std::mutex jobIdsMu;
  std::ofstream jobIds;  // open when the created jobs' IDs are wanted
};

// Appends one line to the phase file and flushes it, so that a watcher sees it at once.
void Phase(const std::string& file, const char* what) {
  if (file.empty()) return;
  std::ofstream(file, std::ios::app) << what << std::endl;
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

long RssKiB(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string Printer(const Options& o, int i) { return o.printerPrefix + std::to_string(i); }
// The branch of printer i: --branch alone, or one of --branches in turn.
std::string BranchOf(const Options& o, int i) {
  if (o.branches <= 1) return o.branch;
  const int b = i % o.branches;
  return b == 0 ? o.branch : o.branch + "-" + std::to_string(b);
}

// One agent: connects, then acknowledges each delivery (completed, or failed_retry for the fail share).
asio::awaitable<void> Agent(const Options& o, Stats& st, int index, const std::atomic<bool>& stop) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket, false> ws(ex);  // without permessage-deflate, which the server does not support
  auto begin = Clock::now();
  auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address(o.host),
                                                                    static_cast<unsigned short>(o.port)),
                                                      kAwait);
  if (cec) {
    ++st.connectFailed;
    co_return;
  }
  ws.set_option(websocket::stream_base::decorator([&o](websocket::request_type& r) { r.set("X-WS-TOKEN", o.token); }));
  std::string target = "/ws?restaurant_id=" + o.restaurant + "&branch_id=" + BranchOf(o, index) + "&printer_id=" + Printer(o, index);
  auto [hec] = co_await ws.async_handshake(o.host + ":" + std::to_string(o.port), target, kAwait);
  if (hec) {
    ++st.connectFailed;
    co_return;
  }
  st.connectMs.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
  ++st.connected;
  beast::flat_buffer buffer;
  std::uint64_t draw = static_cast<std::uint64_t>(index) * 2654435761u + 1;
  while (!stop.load()) {
    buffer.clear();
    auto [rec, n] = co_await ws.async_read(buffer, kAwait);
    if (rec) break;
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.find("\"job.deliver\"") == std::string_view::npos) continue;
    boost::system::error_code jec;
    json::value v = json::parse(text, jec);
    if (jec) continue;
    const auto& data = v.at("data").as_object();
    std::string taskID(data.at("task_id").as_string());
    // The order reference carries the producer's send time in microseconds.
    std::string ref(data.at("payload").at("order_ref").as_string());
    if (ref.size() > 1 && ref[0] == 't') st.deliverMs.Add(NowMicros() - std::strtoll(ref.c_str() + 1, nullptr, 10));
    ++st.delivered;
    if (o.ackDelayMs > 0) {
      asio::steady_timer t(ex, std::chrono::milliseconds(o.ackDelayMs));
      co_await t.async_wait(kAwait);
    }
    draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
    bool fail = o.failPercent > 0 && static_cast<int>((draw >> 33) % 100) < o.failPercent;
    std::string ack = R"({"type":"job.ack","data":{"task_id":")" + taskID + R"(","status":")" +
                      (fail ? "failed_retry\",\"error\":\"load test\"" : "completed\"") + "}}";
    auto [wec, wn] = co_await ws.async_write(asio::buffer(ack), kAwait);
    if (wec) break;
    ++st.acked;
  }
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

// One producer connection: POSTs one-item jobs over a kept-alive connection, one at a time.
asio::awaitable<void> Producer(const Options& o, Stats& st, int index, Clock::time_point until,
                               std::shared_ptr<std::atomic<long>> next, double perConnRate, Clock::time_point start) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address(o.host),
                                                           static_cast<unsigned short>(o.port)),
                                             kAwait);
  if (cec) co_return;
  beast::flat_buffer buffer;
  // In rate mode the connections take turns: connection i sends at start + (i + k * conns) / rate, so
  // the jobs arrive evenly spread over time, as from one producer, not in bursts of one per connection.
  const auto period = perConnRate > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perConnRate))
                                      : std::chrono::nanoseconds(0);
  const int conns = perConnRate > 0 ? std::max(1, static_cast<int>(o.rate / perConnRate + 0.5)) : 1;
  auto due = start + period * index / conns;
  while (Clock::now() < until) {
    if (o.backlog > 0 && next->load() >= o.backlog) break;
    if (perConnRate > 0) {
      asio::steady_timer t(ex, due);
      co_await t.async_wait(kAwait);
      due += period;
    }
    long k = next->fetch_add(1);
    if (o.backlog > 0 && k >= o.backlog) break;
    if (o.printers <= 0) break;
    const int printer = static_cast<int>(k % o.printers);
    std::string body = R"({"restaurant_id":")" + o.restaurant + R"(","branch_id":")" + BranchOf(o, printer) +
                       R"(","order_ref":"t)" + std::to_string(NowMicros()) +
                       R"(","items":[{"name":"Burger","quantity":1,"category":"grill"}],"default_printer_id":")" +
                       Printer(o, printer) + R"("})";
    http::request<http::string_body> req(http::verb::post, "/v1/jobs", 11);
    req.set(http::field::host, o.host);
    req.set("X-WS-TOKEN", o.token);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    auto begin = Clock::now();
    auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
    if (wec) break;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buffer, res, kAwait);
    if (rec) break;
    st.createMs.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
    if (res.result_int() != 202) {
      ++st.createFailed;
      continue;
    }
    if (st.jobIds.is_open()) {
      boost::system::error_code jec;
      json::value v = json::parse(res.body(), jec);
      const json::value* id = jec ? nullptr : v.find_pointer("/job/job_id", jec);
      std::lock_guard lock(st.jobIdsMu);
      st.jobIds << (id != nullptr && id->is_string() ? std::string(id->as_string()) : "?") << '\n';
    }
    ++st.created;
  }
  (void)index;
}

// GET /metrics: the counters as JSON, or null.
json::value Metrics(const Options& o) {
  asio::io_context io;
  beast::tcp_stream s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port)), ec);
  if (ec) return nullptr;
  http::request<http::empty_body> req(http::verb::get, "/metrics", 11);
  req.set(http::field::host, o.host);
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  if (ec) return nullptr;
  return json::parse(res.body(), ec);
}

std::int64_t Counter(const json::value& m, const char* k) {
  return m.is_object() && m.as_object().contains(k) ? m.at(k).as_int64() : -1;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host") o.host = val();
    else if (a == "--port") o.port = std::stoi(val());
    else if (a == "--token") o.token = val();
    else if (a == "--agents") o.agents = std::stoi(val());
    else if (a == "--mode") o.mode = val();
    else if (a == "--conns") o.conns = std::stoi(val());
    else if (a == "--rate") o.rate = std::stod(val());
    else if (a == "--seconds") o.seconds = std::stod(val());
    else if (a == "--ack-delay-ms") o.ackDelayMs = std::stoi(val());
    else if (a == "--fail-percent") o.failPercent = std::stoi(val());
    else if (a == "--threads") o.threads = std::stoi(val());
    else if (a == "--server-pid") o.serverPid = std::stoi(val());
    else if (a == "--drain-seconds") o.drainSeconds = std::stoi(val());
    else if (a == "--backlog") o.backlog = std::stol(val());
    else if (a == "--branches") o.branches = std::max(1, std::stoi(val()));
    else if (a == "--json") o.json = val();
    else if (a == "--printer-prefix") o.printerPrefix = val();
    else if (a == "--printers") o.printers = std::stoi(val());
    else if (a == "--phase-file") o.phaseFile = val();
    else if (a == "--job-ids") o.jobIdsFile = val();
    else {
      std::cerr << "unknown option " << a << "\n";
      return false;
    }
  }
  if (o.printers < 0) o.printers = o.agents;
  return o.mode == "idle" || o.mode == "dispatch" || o.mode == "rate" || o.mode == "drain";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::cerr << "usage: orvanta-load --port P --token T [--agents N] [--mode idle|dispatch|rate] [--conns C] "
                 "[--rate R] [--seconds S] [--ack-delay-ms D] [--fail-percent F] [--threads T] [--server-pid PID] "
                 "[--json FILE] [--printers N] [--phase-file FILE] [--job-ids FILE] [--backlog N] [--printer-prefix P] [--branches N]\n";
    return 2;
  }
  Stats st;
  if (!o.jobIdsFile.empty()) st.jobIds.open(o.jobIdsFile, std::ios::trunc);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < o.threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::jthread> threads;
  for (auto& io : ios) threads.emplace_back([p = io.get()] { p->run(); });

  const long rssBefore = RssKiB(o.serverPid);
  double createSecs = 0;
  if (o.mode == "drain") {
    // The backlog first, with no agent connected: then the agents work it off as fast as they can.
    if (o.backlog <= 0) o.backlog = 10000;
    auto next = std::make_shared<std::atomic<long>>(0);
    auto until = Clock::now() + std::chrono::seconds(600);
    for (int c = 0; c < o.conns; ++c) asio::co_spawn(*ios[c % ios.size()], Producer(o, st, c, until, next, 0, Clock::now()), asio::detached);
    auto createStart = Clock::now();
    while (st.created + st.createFailed < o.backlog && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    createSecs = std::chrono::duration<double>(Clock::now() - createStart).count();
    Phase(o.phaseFile, "run");
  }
  auto connectStart = Clock::now();
  for (int i = 0; i < o.agents; ++i) asio::co_spawn(*ios[i % ios.size()], Agent(o, st, i, stop), asio::detached);
  while (st.connected + st.connectFailed < o.agents && Clock::now() - connectStart < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double connectSecs = std::chrono::duration<double>(Clock::now() - connectStart).count();
  if (o.mode != "drain") std::this_thread::sleep_for(std::chrono::seconds(1));  // workers started, first claims made
  const long rssConnected = RssKiB(o.serverPid);

  auto before = Metrics(o);
  if (o.mode != "drain") Phase(o.phaseFile, "run");
  auto runStart = Clock::now();
  if (o.mode == "drain") {
    runStart = connectStart;
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    while (st.acked < st.created && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (o.mode == "idle") {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  } else {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto next = std::make_shared<std::atomic<long>>(0);
    int conns = o.conns;
    double perConn = o.mode == "rate" ? o.rate / conns : 0;
    // The producers connect first; their evenly spread sends start together a little later.
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    for (int c = 0; c < conns; ++c) {
      asio::co_spawn(*ios[c % ios.size()], Producer(o, st, c, until, next, perConn, start), asio::detached);
    }
    std::this_thread::sleep_until(until);
  }
  double runSecs = std::chrono::duration<double>(Clock::now() - runStart).count();
  Phase(o.phaseFile, "end");
  const long rssRun = RssKiB(o.serverPid);
  long createdAtEnd = st.created.load();
  long ackedAtEnd = st.acked.load();
  if (o.mode == "drain") runSecs = std::chrono::duration<double>(Clock::now() - runStart).count();

  // Drain: every created job acknowledged by the server's count.
  std::int64_t finalDone = 0;
  json::value after;
  auto drainUntil = Clock::now() + std::chrono::seconds(o.drainSeconds);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = Metrics(o);
    std::int64_t done = Counter(after, "completed_acks") - Counter(before, "completed_acks") +
                        Counter(after, "final_failed_acks") - Counter(before, "final_failed_acks");
    std::int64_t retries = Counter(after, "retry_acks") - Counter(before, "retry_acks");
    finalDone = done;
    if (o.mode == "drain") done = Counter(after, "completed_acks") + Counter(after, "final_failed_acks");
    finalDone = done;
    if (o.mode == "idle" || (done >= st.created && (o.failPercent == 0 || retries >= 0))) break;
    if (Clock::now() > drainUntil) break;
  }
  stop = true;
  // In drain mode the jobs were created before the run, at their own rate.
  double createdPerSec = static_cast<double>(createdAtEnd) / (o.mode == "drain" ? createSecs : runSecs);
  double ackedPerSec = static_cast<double>(ackedAtEnd) / runSecs;
  long lost = o.mode == "idle" || o.failPercent > 0 ? 0 : static_cast<long>(st.created - finalDone);
  double perAgentKiB = o.agents > 0 ? static_cast<double>(rssConnected - rssBefore) / o.agents : 0;

  std::printf("%-34s %s\n", "mode", o.mode.c_str());
  std::printf("%-34s %d (%ld connected, %ld failed)\n", "agents", o.agents, st.connected.load(), st.connectFailed.load());
  std::printf("%-34s %.0f /s (p50 %.2f ms, p99 %.2f ms)\n", "connects", static_cast<double>(st.connected) / connectSecs,
              st.connectMs.Percentile(50), st.connectMs.Percentile(99));
  if (o.serverPid > 0) {
    std::printf("%-34s %ld KiB before, %ld KiB connected, %ld KiB after the run\n", "server RSS", rssBefore,
                rssConnected, rssRun);
    std::printf("%-34s %.1f KiB\n", "server RSS per connected agent", perAgentKiB);
  }
  if (o.mode != "idle") {
    if (o.mode == "drain") {
      std::printf("%-34s %ld queued before the agents connected (%.0f /s), %ld refused\n", "jobs created",
                  createdAtEnd, createdPerSec, st.createFailed.load());
    } else {
      std::printf("%-34s %ld (%.0f /s), %ld refused\n", "jobs created", createdAtEnd, createdPerSec, st.createFailed.load());
    }
    std::printf("%-34s p50 %.2f ms, p99 %.2f ms\n", "POST latency", st.createMs.Percentile(50), st.createMs.Percentile(99));
    std::printf("%-34s %ld (%.0f /s)\n", "tasks acknowledged in the run", ackedAtEnd, ackedPerSec);
    std::printf("%-34s p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n", "POST sent -> job.deliver", st.deliverMs.Percentile(50),
                st.deliverMs.Percentile(99), st.deliverMs.Percentile(99.9));
    std::printf("%-34s %lld completed or failed for good of %ld created; lost %ld\n", "books",
                static_cast<long long>(finalDone), st.created.load(), lost);
  }
  if (!o.json.empty()) {
    json::object out{{"mode", o.mode},
                     {"agents", o.agents},
                     {"connected", st.connected.load()},
                     {"connect_failed", st.connectFailed.load()},
                     {"connects_per_sec", static_cast<double>(st.connected) / connectSecs},
                     {"rss_before_kib", rssBefore},
                     {"rss_connected_kib", rssConnected},
                     {"rss_per_agent_kib", perAgentKiB},
                     {"created", createdAtEnd},
                     {"created_per_sec", createdPerSec},
                     {"acked_per_sec", ackedPerSec},
                     {"deliver_p50_ms", st.deliverMs.Percentile(50)},
                     {"deliver_p99_ms", st.deliverMs.Percentile(99)},
                     {"create_failed", st.createFailed.load()},
                     {"acked", ackedAtEnd},
                     {"run_seconds", runSecs},
                     {"deliver_p999_ms", st.deliverMs.Percentile(99.9)},
                     {"post_p50_ms", st.createMs.Percentile(50)},
                     {"post_p99_ms", st.createMs.Percentile(99)},
                     {"lost", lost}};
    std::ofstream(o.json) << json::serialize(out) << "\n";
  }
  if (st.jobIds.is_open()) {
    std::lock_guard lock(st.jobIdsMu);
    st.jobIds.flush();
  }
  guards.clear();
  for (auto& io : ios) io->stop();
  threads.clear();
  std::fflush(stdout);
  std::_Exit(lost == 0 && st.connectFailed == 0 ? 0 : 1);
}
