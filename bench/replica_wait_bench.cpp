// What waiting for a replica costs job creation: CreateJob per second with 64 callers against a
// primary with one replica, first answered once the primary has the job (REDIS_WAIT_REPLICAS=0), then
// once the replica confirms it too (=1, WAITs batched per connection), in alternating rounds.
//
// Usage: replica_wait_bench [seconds-per-round] [rounds]   (starts its own primary and replica)
// BENCH_THREADS=N sets the number of io_contexts (default 2, as IO_THREADS on a 2-core host).

#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/platform/context.h"
#include "internal/platform/io_pool.h"
#include "internal/redis/conn.h"
#include "internal/redis/store.h"
#include "tests/support/sentinel_set.h"

namespace asio = boost::asio;
using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

// Each caller is one coroutine with a single CreateJob in flight, so a slower reply lowers the
// measured rate instead of building up a queue.
constexpr int kCallers = 64;

// Two items in two categories, each routed to a printer of its own. The worker number picks one of
// eight pairs: worker 13 gets "k5" and "b5", as does worker 5, so the 64 callers share 16
// printers.
types::CreatePrinterJobRequest JobFor(int worker) {
  types::CreatePrinterJobRequest r;
  r.RestaurantID = "1";
  r.BranchID = "1";
  r.OrderRef = "bench";
  r.Items = std::vector<types::OrderItem>{{"Soup", 1, "kitchen"}, {"Beer", 1, "bar"}};
  r.RoutingByCategory = std::map<std::string, std::string>{{"kitchen", "k" + std::to_string(worker % 8)},
                                                           {"bar", "b" + std::to_string(worker % 8)}};
  r.DefaultPrinterID = "k0";
  r.MaxAttempts = 3;
  return r;
}

// Returns the number of jobs created, or -1 at the first failure. The deadline is checked only
// between creates, so a call begun just before it still finishes and counts.
asio::awaitable<long> CreateLoop(redis::Client& store, Clock::time_point until, int worker) {
  long done = 0;
  while (Clock::now() < until) {
    auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(8));
    auto r = co_await store.CreateJob(ctx, JobFor(worker));
    if (!r) co_return -1;
    ++done;
  }
  co_return done;
}

// Blocks the calling thread on the futures, so the pool must already be running and the caller
// must not be one of its threads.
double JobsPerSecond(platform::IoPool& ios, redis::Client& store, double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::future<long>> fs;
  for (int w = 0; w < kCallers; ++w) {
    // Workers are dealt out in turn: with two contexts, even ones run on the first and odd ones on
    // the second.
    fs.push_back(asio::co_spawn(ios.Context(static_cast<std::size_t>(w) % ios.Size()), CreateLoop(store, until, w),
                                asio::use_future));
  }
  long total = 0;
  for (auto& f : fs) {
    const long n = f.get();
    if (n < 0) {
      std::fprintf(stderr, "a create failed\n");
      std::exit(1);
    }
    total += n;
  }
  // Divides by the time really elapsed, since creates that end after the deadline are in the
  // total: 30000 jobs in 3.1 s give about 9677 jobs/s, not 10000.
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  unsigned threads = 2;
  if (const char* t = std::getenv("BENCH_THREADS")) threads = static_cast<unsigned>(std::atoi(t));
  testing::SentinelSet redis(testing::SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  platform::IoPool ios(threads);
  ios.Start();
  auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis.NodePort(0)) + "/0");
  std::vector<std::unique_ptr<redis::Client>> stores;
  // The order matters: stores[0] waits for no replica and stores[1] for one, and the rounds below
  // pick them by index.
  for (int wait : {0, 1}) {
    redis::Options o = *options;
    o.WaitReplicas = wait;
    o.WaitTimeout = std::chrono::milliseconds(200);
    stores.push_back(std::move(*redis::Client::New(ios.Executors(), o)));
  }
  std::printf("replica_wait_bench: primary 127.0.0.1:%u, replica 127.0.0.1:%u, %u io threads, %d callers\n",
              redis.NodePort(0), redis.NodePort(1), threads, kCallers);
  std::vector<double> none, one;
  for (int r = 0; r < rounds; ++r) {
    none.push_back(JobsPerSecond(ios, *stores[0], seconds));
    one.push_back(JobsPerSecond(ios, *stores[1], seconds));
    std::printf("round %d: REDIS_WAIT_REPLICAS=0 %8.0f jobs/s, =1 %8.0f jobs/s\n", r + 1, none.back(), one.back());
  }
  std::sort(none.begin(), none.end());
  std::sort(one.begin(), one.end());
  // The middle of the sorted rates; with an even number of rounds, the upper of the two middle
  // ones (index 2 of 4).
  const double m0 = none[none.size() / 2], m1 = one[one.size() / 2];
  std::printf("%-44s %8.0f jobs/s\n", "CreateJob, REDIS_WAIT_REPLICAS=0 (median)", m0);
  std::printf("%-44s %8.0f jobs/s  = %.2fx\n", "CreateJob, REDIS_WAIT_REPLICAS=1 (median)", m1, m1 / m0);
  // The clients run on the pool's executors, so they are closed before it stops.
  for (auto& s : stores) s->Close();
  ios.Stop();
  return 0;
}
