// Ingest throughput: a backlog of pending print_jobs rows worked off by the real server in active mode,
// end to end until every row is "completed" by fast WebSocket agents, next to the rate at which the
// database alone claims rows with the same statements (fetch a batch, claim each row) through the same
// order source, measured in the same run on the same MariaDB.
//
// Usage: ingest_bench [rows] [poll_ms]      (default 10000 rows, 10 ms between passes)
// ROUNDS=n repeats each measurement n times and reports the median.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "internal/source/mysql_source.h"
#include "tests/support/pos_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace asio = boost::asio;
using namespace orvanta;
using namespace orvanta::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDB = "orvanta_ingest_bench";
constexpr const char* kToken = "bench-token";
constexpr int kPrinters = 8;

// A fresh print_jobs table holding `rows` pending rows spread over the printers of one branch.
void FreshBacklog(int rows) {
  auto& db = MariaDBServer::Shared();
  db.CreateDatabase(kDB);
  db.Exec(kDB, kPointOfSaleTables);
  db.Exec(kDB, fmt::format("INSERT INTO print_jobs (restaurant_id, branch_id, printer_id, order_number, payload, max_retries) "
                           "SELECT 1, 101, 1 + seq % {}, CONCAT('B-', seq), '{{\"lines\":[\"1x Soup\"]}}', 3 "
                           "FROM seq_1_to_{}",
                           kPrinters, rows));
}

// Rows still pending and rows completed, read together.
std::pair<int, int> PendingAndCompleted() {
  auto r = MariaDBServer::Shared().Query(
      kDB, "SELECT COALESCE(SUM(status = 'pending'), 0), COALESCE(SUM(status = 'completed'), 0) FROM print_jobs");
  return {std::stoi(r[0][0].value_or("0")), std::stoi(r[0][1].value_or("0"))};
}

struct EndToEnd {
  double queuedPerSec = 0;     // every row claimed and fed in
  double completedPerSec = 0;  // every row "completed" in the table
};

// The real server works off the backlog while one fast agent per printer acknowledges every delivery.
EndToEnd RunServer(int rows, int batch, int pollMs) {
  FreshBacklog(rows);
  RedisServer::Shared().FlushAll();
  const uint16_t port = detail::PickFreePort();
  // The clock starts with the poller's start-up line; the agents connect during the first interval.
  ServerProcess server(ORVANTA_SERVER_BIN, {{"WS_TOKEN", kToken},
                                            {"PORT", std::to_string(port)},
                                            {"REDIS_URL", RedisServer::Shared().Url()},
                                            {"DB_DSN", MariaDBServer::Shared().TcpDsn(kDB)},
                                            {"DISPATCH_POLL_MS", "10"},
                                            {"INGEST_ENABLED", "true"},
                                            {"INGEST_MODE", "active"},
                                            {"INGEST_POLL_MS", std::to_string(pollMs)},
                                            {"INGEST_BATCH", std::to_string(batch)}});
  if (!server.WaitForLog("db ingest enabled")) throw std::runtime_error("server did not start:\n" + server.RawLog());
  auto start = Clock::now();

  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::vector<std::jthread> agents;
  for (int p = 1; p <= kPrinters; ++p) {
    agents.emplace_back([&, p] {
      std::unique_ptr<WsClient> agent;
      for (auto until = Clock::now() + 10s; !agent && Clock::now() < until;) {
        auto d = WsClient::Dial(port, "/ws?restaurant_id=1&branch_id=101&printer_id=" + std::to_string(p),
                                {{"X-WS-TOKEN", kToken}});
        if (!d.client) std::this_thread::sleep_for(10ms);
        agent = std::move(d.client);
      }
      if (!agent) {
        ++lost;
        return;
      }
      while (!stop) {
        auto m = agent->Read(200ms);
        if (!m || m->find("job.deliver") == std::string::npos) continue;
        auto at = m->find("\"task_id\":\"");
        if (at == std::string::npos) continue;
        std::string id = m->substr(at + 11, 36);
        agent->Write(R"({"type":"job.ack","data":{"task_id":")" + id + R"(","status":"completed"}})");
      }
    });
  }

  EndToEnd out;
  bool queued = false;
  auto limit = start + 600s;
  std::pair<int, int> counts;
  while (Clock::now() < limit && lost == 0) {
    counts = PendingAndCompleted();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!queued && counts.first == 0) {
      out.queuedPerSec = rows / secs;
      queued = true;
    }
    if (counts.second == rows) {
      out.completedPerSec = rows / secs;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  agents.clear();
  if (out.completedPerSec == 0) {
    throw std::runtime_error(fmt::format("backlog not completed ({} agents could not connect; {} pending, {} completed):\n{}",
                                         lost.load(), counts.first, counts.second, server.RawLog()));
  }
  return out;
}

// The database alone: the order source fetches a batch and claims each row of it, one after the other,
// until nothing is pending. These are the poller's own two statements, nothing else.
double RunClaimsOnly(int rows, int batch) {
  FreshBacklog(rows);
  auto src = source::MySQLSource::NewMySQL(MariaDBServer::Shared().TcpDsn(kDB));
  if (!src) throw std::runtime_error(src.error().Message());
  asio::io_context io;
  auto work = [](source::MySQLSource& s, std::int64_t batch) -> asio::awaitable<int> {
    int claimed = 0;
    auto ctx = platform::Context::Background();
    for (;;) {
      auto rows = co_await s.FetchPending(ctx, batch, {});
      if (!rows) throw std::runtime_error(rows.error().Message());
      if (rows->empty()) co_return claimed;
      for (const auto& row : *rows) {
        auto ok = co_await s.TryClaimActive(ctx, row.ID, "ws-ingest");
        if (!ok) throw std::runtime_error(ok.error().Message());
        claimed += *ok;
      }
    }
  };
  auto start = Clock::now();
  auto done = asio::co_spawn(io, work(**src, batch), asio::use_future);
  io.run();
  int claimed = done.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*src)->Close();
  if (claimed != rows) throw std::runtime_error(fmt::format("claimed {} of {} rows", claimed, rows));
  return rows / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int pollMs = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = std::getenv("ROUNDS") ? std::max(1, std::atoi(std::getenv("ROUNDS"))) : 1;
  try {
    MariaDBServer::Shared();
    RedisServer::Shared();
    fmt::print("ingest bench: {} pending rows, active mode, {} printers with one fast agent each, "
               "INGEST_POLL_MS={}, {} round(s), medians\n",
               rows, kPrinters, pollMs, rounds);
    fmt::print("{:>6} {:>18} {:>18} {:>18} {:>10}\n", "batch", "queued rows/s", "completed rows/s",
               "db claims rows/s", "ratio");
    for (int batch : {50, 500}) {
      std::vector<double> queued, completed, claims;
      for (int r = 0; r < rounds; ++r) {
        // The two take turns, so that both see the machine in the same state.
        claims.push_back(RunClaimsOnly(rows, batch));
        auto e = RunServer(rows, batch, pollMs);
        queued.push_back(e.queuedPerSec);
        completed.push_back(e.completedPerSec);
      }
      double c = Median(completed), d = Median(claims);
      fmt::print("{:>6} {:>18.0f} {:>18.0f} {:>18.0f} {:>9.1f}%\n", batch, Median(queued), c, d, 100 * c / d);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
