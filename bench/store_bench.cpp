// The job store's hot paths against a local redis-server, next to redis-benchmark on the same server
// in the same run:
//   - bare round trip vs a round trip through the client on an idle server (latency the client adds);
//   - the connection layer alone: 64 callers sending SET (commands per second);
//   - CreateJob per second with 64 callers;
//   - claim-then-complete cycles per second, 64 workers on 64 printers;
// each store figure also as Redis commands per second, as a ratio of redis-benchmark -c 64 (and -P 16).
//
// Usage: store_bench [seconds-per-phase]   (starts its own redis-server on a free loopback port)
// BENCH_THREADS=N sets the number of io_contexts (default: one per core); BENCH_LATENCY_ONLY=client|raw
// runs only that idle round-trip loop (for instruction counts under callgrind).

#include <algorithm>
#include <functional>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <hiredis/hiredis.h>

#include "internal/platform/context.h"
#include "internal/platform/io_pool.h"
#include "internal/redis/conn.h"
#include "internal/redis/pool_protocol.h"
#include "internal/redis/store.h"
#include "tests/support/servers.h"

namespace asio = boost::asio;
using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConcurrency = 64;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// PING as the wire carries it, for the raw sockets; its reply "+PONG\r\n" is 7 bytes.
constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";

// A raw socket to the server, as the client sets its own: no Nagle delay, non-blocking writes.
asio::awaitable<void> ConnectRaw(asio::ip::tcp::socket& socket, uint16_t port) {
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  socket.non_blocking(true);
}

long long TotalCommands(testing::RedisServer& redis) {
  std::string info = redis.Command({"INFO", "stats"});
  std::smatch m;
  std::regex re("total_commands_processed:(\\d+)");
  return std::regex_search(info, m, re) ? std::stoll(m[1]) : 0;
}

// Everything redis-benchmark prints for `args` against the server on `port`.
std::string RunRedisBenchmark(uint16_t port, const std::string& args) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// redis-benchmark's requests per second for one test, parsed from its quiet output.
double RedisBenchmark(uint16_t port, const std::string& extra) {
  std::string out = RunRedisBenchmark(port, "-q -n 400000 " + extra);
  // Quiet output ends each test with "NAME: N requests per second"; progress lines use \r.
  std::regex re("([0-9.]+) requests per second");
  double rps = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    rps = std::stod((*it)[1]);
  }
  return rps;
}

// The median round trip of `redis-benchmark -c 1 -t ping` (PING_MBULK): Redis's own event-loop client,
// one request at a time. Its latency summary gives the median in milliseconds to three decimals.
double RedisBenchmarkPingMicros(uint16_t port, int n) {
  std::string out = RunRedisBenchmark(port, "-c 1 -n " + std::to_string(n) + " -t ping --precision 3");
  // "latency summary (msec):", a header line "avg min p50 ...", then the figures: the first test's.
  std::smatch m;
  std::regex re("latency summary \\(msec\\):\\s*\\n\\s*avg\\s+min\\s+p50[^\\n]*\\n\\s*([0-9.]+)\\s+([0-9.]+)\\s+([0-9.]+)");
  return std::regex_search(out, m, re) ? std::stod(m[3]) * 1000 : 0;
}

// Median round trip of PING over a plain blocking hiredis connection.
double BareRoundTripMicros(uint16_t port, int n) {
  redisContext* c = redisConnect("127.0.0.1", port);
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    samples.push_back(Seconds(Clock::now() - start) * 1e6);
    freeReplyObject(r);
  }
  redisFree(c);
  return Median(std::move(samples));
}

// Runs `fn` on the thread of `io` (blocking it meanwhile) and returns its result: every round trip is
// timed from one thread, because which CPU a thread sleeps on next to redis-server's moves a round
// trip on a virtual machine by a quarter.
double OnThread(asio::io_context& io, const std::function<double()>& fn) {
  std::promise<double> p;
  asio::post(io, [&] { p.set_value(fn()); });
  return p.get_future().get();
}

// The floor of any Asio-based client: PING over a raw non-blocking socket on the same single-threaded
// io_context, no client code in between: the bytes go out with one write_some (as the client writes on
// an idle connection), then async_read_some until the reply is in.
asio::awaitable<double> RawAsioRoundTripMicros(uint16_t port, int n) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await ConnectRaw(socket, port);
  std::vector<double> samples;
  char buf[64];
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    boost::system::error_code ec;
    if (socket.write_some(asio::buffer(kPing), ec) != kPing.size()) co_return -1;  // an empty send buffer takes 14 bytes
    std::size_t got = 0;
    while (got < 7) got += co_await socket.async_read_some(asio::buffer(buf + got, sizeof buf - got), asio::use_awaitable);
    samples.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  co_return Median(std::move(samples));
}

asio::awaitable<double> ClientRoundTripMicros(redis::Pool& pool, int n) {
  auto ctx = platform::Context::Background();
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    redis::Command ping{"PING"};
    auto r = co_await pool.Do(ctx, std::move(ping));
    samples.push_back(Seconds(Clock::now() - start) * 1e6);
    if (!r) co_return -1;
  }
  co_return Median(std::move(samples));
}

struct Interval {
  double mid = 0, low = 0, high = 0;
};

// The median of `d` with a distribution-free 95 % interval (order statistics around the middle).
Interval MedianInterval(std::vector<double> d) {
  std::sort(d.begin(), d.end());
  const double n = static_cast<double>(d.size());
  const auto at = [&](double i) { return d[static_cast<std::size_t>(std::clamp(i, 0.0, n - 1))]; };
  const double half = 0.98 * std::sqrt(n);  // 1.96 * sqrt(n) / 2
  return {at(n / 2), at(n / 2 - half), at(n / 2 + half)};
}

struct Interleaved {
  double client = 0, raw = 0, bare = 0, hiredisOnAsio = 0;
  Interval overRaw, noise, overBare, overHiredisOnAsio, hiredisOverRaw;
};

// `cycles` PINGs of each kind taken in turn from this one coroutine, in a new random order every cycle:
// through the client; over two raw non-blocking sockets read with async_read_some on this io_context;
// over a third one whose PING is encoded with hiredis's encoder and its reply parsed with hiredis's
// reader, as the client does, but with none of the client's bookkeeping; and over a blocking hiredis
// connection (which blocks this thread for its round trip).
asio::awaitable<Interleaved> InterleavedRoundTrips(redis::Pool& pool, uint16_t port, int cycles) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket a(ex), b(ex), c(ex);
  std::array<asio::ip::tcp::socket*, 3> raws{&a, &b, &c};
  redis::detail::ReplyParser parser;
  std::string encoded;
  for (auto* s : raws) co_await ConnectRaw(*s, port);
  redisContext* blocking = redisConnect("127.0.0.1", port);
  auto ctx = platform::Context::Background();
  char buf[64];
  std::vector<double> client, rawA, rawB, bare, onAsio;
  std::array<int, 5> order{0, 1, 2, 3, 4};
  std::mt19937 rng(42);
  for (int i = 0; i < cycles; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const int which : order) {
      auto start = Clock::now();
      if (which == 0) {
        redis::Command ping{"PING"};
        auto r = co_await pool.Do(ctx, std::move(ping));
        if (!r) throw std::runtime_error(r.error().Message());
      } else if (which == 3) {
        freeReplyObject(redisCommand(blocking, "PING"));
      } else if (which == 4) {
        redis::Command ping{"PING"};
        encoded.clear();
        redis::detail::AppendEncoded(encoded, ping);
        boost::system::error_code ec;
        if (c.write_some(asio::buffer(encoded), ec) != encoded.size()) throw std::runtime_error("short write");
        for (;;) {
          std::size_t n = co_await c.async_read_some(asio::buffer(buf), asio::use_awaitable);
          parser.Feed(buf, n);
          auto reply = parser.Next();
          if (!reply) throw std::runtime_error(reply.error().Message());
          if (reply->has_value()) break;
        }
      } else {
        auto& s = which == 1 ? a : b;
        boost::system::error_code ec;
        if (s.write_some(asio::buffer(kPing), ec) != kPing.size()) throw std::runtime_error("short write");
        std::size_t got = 0;
        while (got < 7) got += co_await s.async_read_some(asio::buffer(buf + got, sizeof buf - got), asio::use_awaitable);
      }
      double us = Seconds(Clock::now() - start) * 1e6;
      (which == 0 ? client : which == 1 ? rawA : which == 2 ? rawB : which == 3 ? bare : onAsio).push_back(us);
    }
  }
  redisFree(blocking);
  auto diff = [](const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> d(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) d[i] = x[i] - y[i];
    return MedianInterval(std::move(d));
  };
  Interleaved out{};
  out.overRaw = diff(client, rawA);
  out.noise = diff(rawB, rawA);
  out.overBare = diff(client, bare);
  out.overHiredisOnAsio = diff(client, onAsio);
  out.hiredisOverRaw = diff(onAsio, rawA);
  out.hiredisOnAsio = Median(onAsio);
  out.client = Median(client);
  out.raw = Median(rawA);
  out.bare = Median(bare);
  co_return out;
}

asio::awaitable<long> SetLoop(redis::Pool& pool, Clock::time_point until, int worker) {
  auto ctx = platform::Context::Background();
  long done = 0;
  std::string key = "bench:" + std::to_string(worker);
  while (Clock::now() < until) {
    redis::Command set{"SET", key, "value"};
    auto r = co_await pool.Do(ctx, std::move(set));
    if (!r) co_return -1;
    ++done;
  }
  co_return done;
}

// The job bench/api_bench.sh posts: two items routed to two printers, so two tasks.
types::CreatePrinterJobRequest JobFor(int printer) {
  types::CreatePrinterJobRequest req;
  req.RestaurantID = "1";
  req.BranchID = "1";
  req.OrderRef = "bench";
  req.Items = std::vector<types::OrderItem>{{"Burger", 1, "grill"}, {"Cola", 2, "bar"}};
  req.RoutingByCategory = std::map<std::string, std::string>{{"bar", "bar-" + std::to_string(printer)}};
  req.DefaultPrinterID = "printer-" + std::to_string(printer);
  req.MaxAttempts = 3;
  return req;
}

asio::awaitable<long> CreateLoop(redis::Client& store, Clock::time_point until, int worker) {
  auto ctx = platform::Context::Background();
  long done = 0;
  while (Clock::now() < until) {
    auto r = co_await store.CreateJob(ctx, JobFor(worker));
    if (!r) co_return -1;
    ++done;
  }
  co_return done;
}

// The same with a deadline on every call, as HTTP handlers make them.
asio::awaitable<long> CreateLoopWithDeadline(redis::Client& store, Clock::time_point until, int worker) {
  long done = 0;
  while (Clock::now() < until) {
    auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(8));
    auto r = co_await store.CreateJob(ctx, JobFor(worker));
    if (!r) co_return -1;
    ++done;
  }
  co_return done;
}

asio::awaitable<long> ClaimCompleteLoop(redis::Client& store, Clock::time_point until, int worker) {
  auto ctx = platform::Context::Background();
  long done = 0;
  std::string printer = "printer-" + std::to_string(worker);
  std::string consumer = "1:1:" + printer;
  while (Clock::now() < until) {
    auto task = co_await store.ClaimNextTask(ctx, "1", "1", printer, consumer, std::chrono::seconds(30));
    if (!task) co_return -1;
    if (!task->has_value()) break;  // the stream ran dry: the phase was too long for the tasks made
    auto st = co_await store.MarkTaskCompleted(ctx, (*task)->TaskID);
    if (!st) co_return -1;
    ++done;
  }
  co_return done;
}

template <class F>
long RunAll(platform::IoPool& ios, F make) {
  std::vector<std::future<long>> fs;
  for (int w = 0; w < kConcurrency; ++w) {
    fs.push_back(asio::co_spawn(ios.Context(w % ios.Size()), make(w), asio::use_future));
  }
  long total = 0;
  for (auto& f : fs) {
    long n = f.get();
    if (n < 0) {
      std::fprintf(stderr, "a worker failed\n");
      std::exit(1);
    }
    total += n;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  double phase = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto phase_len = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase));
  auto& redis = testing::RedisServer::Shared();
  uint16_t port = redis.Port();

  // As the server runs: one io_context per core, each on a thread of its own.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* t = std::getenv("BENCH_THREADS")) threads = static_cast<unsigned>(std::atoi(t));
  platform::IoPool ios(threads);
  ios.Start();

  auto options = redis::ParseURL(redis.Url());
  redis::Pool pool(ios.Executors(), *options);
  auto store = redis::Client::New(ios.Executors(), redis.Url());

  std::printf("store_bench: redis-server 127.0.0.1:%u, %u io threads, %d concurrent callers, %.1f s phases\n", port,
              threads, kConcurrency, phase);

  if (const char* only = std::getenv("BENCH_LATENCY_ONLY")) {
    std::string which = only;
    double through = which == "raw" ? 0 : asio::co_spawn(ios.Context(0), ClientRoundTripMicros(pool, 20000), asio::use_future).get();
    double raw = which == "client" ? 0 : asio::co_spawn(ios.Context(0), RawAsioRoundTripMicros(port, 20000), asio::use_future).get();
    double bare = OnThread(ios.Context(0), [&] { return BareRoundTripMicros(port, 20000); });
    std::printf("client %.1f bare %.1f raw asio %.1f\n", through, bare, raw);
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Reference: redis-benchmark on the same server.
  double rb64 = RedisBenchmark(port, "-c 64 -t set");
  double rb64p16 = RedisBenchmark(port, "-c 64 -P 16 -t set");
  std::printf("%-44s %12.0f commands/s\n", "redis-benchmark -c 64 -t set", rb64);
  std::printf("%-44s %12.0f commands/s\n", "redis-benchmark -c 64 -P 16 -t set", rb64p16);

  // Latency on an idle server. Two views:
  //  - rounds: PINGs through the client, a blocking hiredis round trip (the bare round trip), a raw Asio
  //    one on the same io_context (the floor of any event-loop client: a readiness wait, then a read)
  //    and redis-benchmark's, in rounds of their own; each figure is the median of its rounds' medians.
  //    What ran just before changes a round trip on a virtual machine by up to a third (an idle CPU is
  //    slower to wake), so each round starts with the next of the four.
  //  - interleaved: one PING of each kind in turn from one coroutine (client, raw Asio, a second raw
  //    Asio socket, blocking hiredis; in a random order each cycle), so a drift of the machine reaches
  //    all alike; the differences are medians of per-cycle differences with a 95 % interval, and raw
  //    Asio against itself shows how small a difference this machine can tell.
  constexpr int kRounds = 16, kPingsPerRound = 2000;
  std::vector<double> bare, raw, through, benchmark;
  const std::function<void()> methods[] = {
      [&] { benchmark.push_back(RedisBenchmarkPingMicros(port, kPingsPerRound)); },
      [&] { bare.push_back(OnThread(ios.Context(0), [&] { return BareRoundTripMicros(port, kPingsPerRound); })); },
      [&] {
        raw.push_back(
            asio::co_spawn(ios.Context(0), RawAsioRoundTripMicros(port, kPingsPerRound), asio::use_future).get());
      },
      [&] {
        through.push_back(
            asio::co_spawn(ios.Context(0), ClientRoundTripMicros(pool, kPingsPerRound), asio::use_future).get());
      },
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 4; ++i) methods[(round + i) % 4]();
  }
  std::printf("%-44s %9.1f us (medians of %d rounds of %d)\n", "PING round trip p50, idle: client", Median(through),
              kRounds, kPingsPerRound);
  std::printf("%-44s %9.1f us\n", "  raw Asio", Median(raw));
  std::printf("%-44s %9.1f us\n", "  blocking hiredis", Median(bare));
  std::printf("%-44s %9.1f us\n", "  redis-benchmark -c 1 -t ping", Median(benchmark));
  auto paired = asio::co_spawn(ios.Context(0), InterleavedRoundTrips(pool, port, 40000), asio::use_future).get();
  std::printf("%-44s %9.1f us (40000 cycles; client %.1f, raw Asio %.1f, blocking hiredis %.1f)\n",
              "interleaved PINGs p50", paired.raw, paired.client, paired.raw, paired.bare);
  std::printf("%-44s %+9.2f us (95 %% interval %+.2f to %+.2f)\n", "  client over raw Asio", paired.overRaw.mid,
              paired.overRaw.low, paired.overRaw.high);
  std::printf("%-44s %+9.2f us (95 %% interval %+.2f to %+.2f)\n", "  raw Asio over raw Asio (another socket)",
              paired.noise.mid, paired.noise.low, paired.noise.high);
  std::printf("%-44s %+9.2f us (95 %% interval %+.2f to %+.2f)\n", "  client over blocking hiredis",
              paired.overBare.mid, paired.overBare.low, paired.overBare.high);
  std::printf("%-44s %+9.2f us (95 %% interval %+.2f to %+.2f)\n", "  hiredis encoder and reader on raw Asio, over it",
              paired.hiredisOverRaw.mid, paired.hiredisOverRaw.low, paired.hiredisOverRaw.high);
  std::printf("%-44s %+9.2f us (95 %% interval %+.2f to %+.2f)\n", "  client over that",
              paired.overHiredisOnAsio.mid, paired.overHiredisOnAsio.low, paired.overHiredisOnAsio.high);

  auto measure = [&](const char* name, auto make, const char* unit) {
    long long before = TotalCommands(redis);
    auto start = Clock::now();
    long ops = RunAll(ios, make);
    double secs = Seconds(Clock::now() - start);
    long long cmds = TotalCommands(redis) - before - 1;  // minus the INFO itself
    double cmd_rate = static_cast<double>(cmds) / secs;
    std::printf("%-44s %12.0f %s  | %9.0f redis commands/s = %.2fx -c 64, %.2fx -P 16\n", name,
                static_cast<double>(ops) / secs, unit, cmd_rate, cmd_rate / rb64, cmd_rate / rb64p16);
  };

  measure("connection layer: SET, 64 callers",
          [&](int w) { return SetLoop(pool, Clock::now() + phase_len, w); }, "commands/s");
  redis.FlushAll();
  measure("CreateJob, 64 callers (2 tasks a job)",
          [&](int w) { return CreateLoop(**store, Clock::now() + phase_len, w); }, "jobs/s    ");
  measure("CreateJob with an 8 s deadline, 64 callers",
          [&](int w) { return CreateLoopWithDeadline(**store, Clock::now() + phase_len, w); }, "jobs/s    ");
  measure("claim + complete, 64 workers on 64 printers",
          [&](int w) { return ClaimCompleteLoop(**store, Clock::now() + phase_len, w); }, "cycles/s  ");

  (*store)->Close();
  pool.Close();
  ios.Stop();
  return 0;
}
