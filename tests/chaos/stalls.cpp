// The stall run (orvanta-chaos --stalls). One orvanta-server on one Redis; clients, each with one order
// in flight at a time, send it without an Idempotency-Key and send it again after a 503 (waiting its
// Retry-After) or when no reply comes, until a 202. Between stretches of plain traffic Redis is stopped
// with SIGSTOP for each stall in turn, so requests hang, time out inside the server and are answered
// 503, and the clients retry into the stall. At the end every job hash in Redis is read: a server whose
// 503 means "not created" leaves exactly one job per order, the one its 202 named.

#include "tests/chaos/stalls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// Given to the server as WS_TOKEN and sent by every client as X-WS-TOKEN; the two must match.
constexpr const char* kToken = "stall-token";
constexpr const char* kRestaurant = "1";
constexpr const char* kBranch = "201";

// With the defaults the traffic phase lasts 3 + (5 + 3) + (12 + 3) + (20 + 3) = 49 seconds, plus
// the time clients need to finish their last orders. The pace has no command-line option.
struct StallOptions {
  std::vector<int> stalls{5, 12, 20};  // seconds Redis is stopped, in turn
  int clients = 40;
  int gapSeconds = 3;  // plain traffic before, between and after the stalls
  std::chrono::milliseconds pace{1000};  // a client's pause between two orders
  std::string json;
};

// Returns nullopt for an unknown option, a missing value, a number that does not parse or a value
// out of range; the caller then prints the usage.
std::optional<StallOptions> ParseStallOptions(int argc, char** argv) {
  StallOptions o;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Moves i onto the value, so the loop's own increment steps past it and the value is not
      // read as an option.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      // The flag that selected this mode is still among the arguments, so it is accepted and
      // skipped.
      if (a == "--stalls") continue;
      if (a == "--stall-seconds") {
        // A given list replaces the default stalls instead of adding to them: "4,9" yields exactly
        // two stalls, of 4 and 9 seconds.
        o.stalls.clear();
        std::istringstream list(value());
        for (std::string s; std::getline(list, s, ',');) o.stalls.push_back(std::stoi(s));
      } else if (a == "--clients") {
        o.clients = std::stoi(value());
      } else if (a == "--gap-seconds") {
        o.gapSeconds = std::stoi(value());
      } else if (a == "--json") {
        o.json = value();
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "orvanta-chaos --stalls: {}\n", e.what());
    return std::nullopt;
  }
  // A gap of 0 is allowed and runs the stalls back to back, but every stall must last at least one
  // second and there must be at least one client.
  if (o.stalls.empty() || o.clients < 1 || o.gapSeconds < 0 ||
      std::any_of(o.stalls.begin(), o.stalls.end(), [](int s) { return s < 1; })) {
    return std::nullopt;
  }
  return o;
}

// What one order went through.
struct Order {
  Clock::time_point sent;      // its first request
  Clock::time_point accepted;  // its 202
  // Stays empty when the 202's body cannot be read as expected; the report then counts the order
  // as not matching its stored job.
  std::string jobID;           // the job its 202 named
  int unavailable = 0;         // 503s
  int noReply = 0;             // requests with no reply (refused, cut, or silent for 15 s)
  int other = 0;               // any other status
  double slowest = 0;          // the longest a request waited for its reply, in seconds
};

// Taken just before the stop signal and just after the resume, so it covers the whole stop and a
// little more.
struct Window {
  int seconds = 0;
  Clock::time_point from, to;
};

// The constructor empties Redis and brings the server up, Execute drives clients and stalls and
// then reports. One object serves one run, because stop_ is never reset.
class StallRun {
 public:
  StallRun(StallOptions o, const std::string& serverBinary) : o_(std::move(o)), start_(Clock::now()) {
    // The report counts every job hash it finds, so jobs left over from earlier use of this Redis
    // would show up as strays and fail the run.
    redis_.FlushAll();
    port_ = testing::detail::PickFreePort();
    server_ = std::make_unique<testing::ServerProcess>(
        serverBinary, std::map<std::string, std::string>{{"WS_TOKEN", kToken},
                                                         {"PORT", std::to_string(port_)},
                                                         {"REDIS_URL", redis_.Url()},
                                                         {"IO_THREADS", "2"}});
    // Clients must not start against a server that is still coming up, as their refused requests
    // would blur the figures. The exception ends the run with exit code 1.
    if (!server_->WaitForLog("orvanta listening")) throw std::runtime_error("server did not start:\n" + server_->RawLog());
    Line("server on port {}, redis on {} (pid {}), {} clients", port_, redis_.Port(), redis_.Pid(), o_.clients);
  }

  int Execute() {
    {
      // The threads are joined when this block ends, so every order is recorded and nothing writes
      // to orders_ any more when Report reads it without the lock. The stalls run on the calling
      // thread meanwhile.
      std::vector<std::jthread> clients;
      for (int c = 0; c < o_.clients; ++c) clients.emplace_back([this] { Client(); });
      Stalls();
      // Tells clients to take no new order. It does not interrupt one in flight: each client still
      // retries until its 202, so the block ends only after the last order is accepted.
      stop_ = true;
      Line("stalls done; clients finish the orders they have in flight");
    }
    return Report();
  }

 private:
  template <typename... A>
  void Line(fmt::format_string<A...> f, A&&... args) {
    // Clients and the stall loop log at the same time; the lock keeps lines whole. Progress goes
    // to stderr, leaving stdout for the report.
    std::lock_guard lock(printMu_);
    fmt::print(stderr, "[{:7.2f}] {}\n", std::chrono::duration<double>(Clock::now() - start_).count(),
               fmt::format(f, std::forward<A>(args)...));
  }

  void Stalls() {
    // Plain traffic first, so that orders are already flowing when the first stall begins.
    std::this_thread::sleep_for(std::chrono::seconds(o_.gapSeconds));
    for (int s : o_.stalls) {
      Window w{.seconds = s, .from = Clock::now(), .to = {}};
      Line("SIGSTOP redis for {} s", s);
      redis_.Pause();
      std::this_thread::sleep_for(std::chrono::seconds(s));
      redis_.Resume();
      w.to = Clock::now();
      Line("SIGCONT redis");
      // Written and later read on the calling thread only, so the list needs no lock.
      windows_.push_back(w);
      std::this_thread::sleep_for(std::chrono::seconds(o_.gapSeconds));
    }
  }

  // One order at a time, each sent until a 202; a pause between orders.
  void Client() {
    const std::map<std::string, std::string> headers{{"X-WS-TOKEN", kToken}, {"Content-Type", "application/json"}};
    while (!stop_) {
      // The shared counter gives each order a reference no other client uses (S0, S1, S2 and so
      // on). The final count depends on this, as jobs are matched to orders by reference alone.
      const int n = next_++;
      const std::string ref = fmt::format("S{}", n);
      // Built once per order, so every retry sends the same bytes. Doubled braces are literal
      // braces to the formatter.
      const std::string body = fmt::format(
          R"({{"restaurant_id":"{}","branch_id":"{}","order_ref":"{}","items":[{{"name":"Tea","quantity":1,"category":"bar"}}],"default_printer_id":"1"}})",
          kRestaurant, kBranch, ref);
      Order order;
      order.sent = Clock::now();
      // Left only by a 202. There is no check of stop_ here, because an order abandoned halfway
      // could not be judged: it might or might not have a job.
      for (;;) {
        const auto asked = Clock::now();
        auto reply = testing::HttpRequest(port_, "POST", "/v1/jobs", body, headers);
        // Measures a single request, including one that got no reply, and leaves out the pauses
        // between retries.
        order.slowest = std::max(order.slowest, std::chrono::duration<double>(Clock::now() - asked).count());
        if (reply && reply->status == 202) {
          boost::system::error_code ec;
          json::value v = json::parse(reply->body, ec);
          if (!ec && v.is_object() && v.as_object().contains("job") && v.at("job").is_object() &&
              v.at("job").as_object().contains("job_id") && v.at("job").at("job_id").is_string()) {
            order.jobID = std::string(v.at("job").at("job_id").as_string());
          }
          order.accepted = Clock::now();
          break;
        }
        // Used when no reply came, for unexpected statuses and for a 503 that carries no
        // Retry-After.
        std::chrono::milliseconds wait = 1s;
        if (!reply) {
          ++order.noReply;
        } else if (reply->status == 503) {
          ++order.unavailable;
          if (auto it = reply->headers.find("retry-after"); it != reply->headers.end()) {
            // The header is read as whole seconds. Text that is not a number gives 0 and a
            // negative value is raised to 0, so either means an immediate retry.
            wait = std::chrono::seconds(std::max(0, std::atoi(it->second.c_str())));
          }
        } else {
          // Retried like a 503, but a single one fails the whole run in the report. Only the first
          // three per order are logged, to keep a persistent error from flooding the output.
          ++order.other;
          if (order.other <= 3) Line("order {}: {} {}", ref, reply->status, reply->body.substr(0, 80));
        }
        std::this_thread::sleep_for(wait);
      }
      {
        std::lock_guard lock(ordersMu_);
        // Recorded only after acceptance, so every entry in orders_ has a valid accepted time,
        // which the overlap test in Report relies on.
        orders_[ref] = std::move(order);
      }
      if (!stop_) std::this_thread::sleep_for(o_.pace);
    }
  }

  // order ref -> the job IDs Redis holds for it.
  std::unordered_map<std::string, std::vector<std::string>> StoredJobs() {
    std::unordered_map<std::string, std::vector<std::string>> byOrder;
    std::string cursor = "0";
    do {
      std::istringstream lines(redis_.Command({"SCAN", cursor, "MATCH", "pj:job:*", "COUNT", "1000"}));
      std::string line;
      // The first line of the reply is the cursor for the next call, the lines after it are keys.
      // A page may hold no keys while the scan is still going, so only a returned cursor of "0"
      // ends the loop.
      std::getline(lines, cursor);
      while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const std::string ref = redis_.Command({"HGET", line, "order_ref"});
        // Dropping the key prefix leaves the bare job ID, in the form the 202 reply names it, so
        // the two can be compared directly.
        byOrder[ref].push_back(line.substr(std::string("pj:job:").size()));
      }
    } while (cursor != "0");
    return byOrder;
  }

  // Compares what Redis holds with what the clients were told, prints the result and returns the
  // exit code, 0 for a pass. Call it only after the clients are joined.
  int Report() {
    const auto stored = StoredJobs();
    long jobs = 0;
    for (const auto& [ref, ids] : stored) jobs += static_cast<long>(ids.size());
    long exactlyOne = 0, none = 0, more = 0, wrongJob = 0, unavailable = 0, noReply = 0, other = 0;
    int most = 0;
    double slowest = 0;
    std::string example;
    for (const auto& [ref, o] : orders_) {
      auto it = stored.find(ref);
      // Example: if S4 has two stored jobs, n is 2, so more goes up by one, most becomes at least
      // 2 and S4 may be the example shown. An accepted order without any job counts under none.
      const std::size_t n = it == stored.end() ? 0 : it->second.size();
      most = std::max(most, static_cast<int>(n));
      if (n == 0) ++none;
      if (n > 1) ++more;
      if (n == 1) ++exactlyOne;
      // One job is not enough: it must be the one the client was given. A different ID means the
      // client holds the name of a job that is not stored.
      if (n == 1 && it->second.front() != o.jobID) ++wrongJob;
      if (n != 1 && example.empty()) example = ref;
      unavailable += o.unavailable;
      noReply += o.noReply;
      other += o.other;
      slowest = std::max(slowest, o.slowest);
    }
    long strays = 0;  // jobs of orders no client sent
    for (const auto& [ref, ids] : stored) {
      if (!orders_.contains(ref)) strays += static_cast<long>(ids.size());
    }
    // Refusals with 503 and missing replies are expected during a stall and do not count against
    // the run. Lost, doubled, mismatched or stray jobs do, and so does any other status.
    const bool ok = none == 0 && more == 0 && wrongJob == 0 && strays == 0 && other == 0;

    auto row = [](const std::string& k, const std::string& v) { std::printf("%-48s %s\n", k.c_str(), v.c_str()); };
    std::printf("\norvanta-chaos stall run, %.0f s, %d clients retrying on 503 without an Idempotency-Key\n",
                std::chrono::duration<double>(Clock::now() - start_).count(), o_.clients);
    json::array perStall;
    for (const Window& w : windows_) {
      // The orders a stall caught: in flight at some moment while Redis was stopped.
      long caught = 0, caughtJobs = 0, caughtRetries = 0, caughtOff = 0;
      for (const auto& [ref, o] : orders_) {
        // Skips orders sent after the stall ended or accepted before it began. For a stall from 10
        // s to 15 s, an order sent at 9 s and accepted at 16 s is caught; one accepted at 9.5 s is
        // not.
        if (o.sent > w.to || o.accepted < w.from) continue;
        ++caught;
        // These are the order's retries over its whole life, not only those inside this window. An
        // order that spans two stalls is counted in both rows, so the rows need not add up to the
        // totals.
        caughtRetries += o.unavailable + o.noReply;
        auto it = stored.find(ref);
        const long n = it == stored.end() ? 0 : static_cast<long>(it->second.size());
        caughtJobs += n;
        if (n != 1) ++caughtOff;
      }
      row(fmt::format("stall of {} s: orders in flight", w.seconds),
          fmt::format("{} ({} retries after a 503 or no reply)", caught, caughtRetries));
      row("  jobs stored for them", fmt::format("{} ({} orders not exactly one)", caughtJobs, caughtOff));
      perStall.push_back(json::object{{"seconds", w.seconds},
                                      {"orders", caught},
                                      {"retries", caughtRetries},
                                      {"jobs", caughtJobs},
                                      {"orders_not_one", caughtOff}});
    }
    row("orders sent (each until a 202)", std::to_string(orders_.size()));
    row("  answered 503 / no reply / other (retried)", fmt::format("{} / {} / {}", unavailable, noReply, other));
    row("  longest wait for a reply", fmt::format("{:.1f} s", slowest));
    row("jobs stored", std::to_string(jobs));
    row("orders with exactly one job", std::to_string(exactlyOne));
    row("  of which not the job its 202 named", std::to_string(wrongJob));
    // The example is the first faulty order in the map's text order, where S10 sorts before S2, so
    // it is not necessarily the earliest one sent.
    row("orders with no job / more than one", fmt::format("{} / {}{}", none, more, example.empty() ? "" : ", e.g. " + example));
    row("most jobs stored for one order", std::to_string(most));
    row("jobs of orders nobody sent", std::to_string(strays));
    row("result", ok ? "PASS" : "FAIL");
    std::fflush(stdout);
    if (!o_.json.empty()) {
      json::object j{{"orders", static_cast<long>(orders_.size())},
                     {"jobs", jobs},
                     {"exactly_one", exactlyOne},
                     {"none", none},
                     {"more_than_one", more},
                     {"not_the_202_job", wrongJob},
                     {"most", most},
                     {"answered_503", unavailable},
                     {"no_reply", noReply},
                     {"stalls", std::move(perStall)},
                     {"pass", ok}};
      std::ofstream(o_.json) << json::serialize(j) << "\n";
    }
    if (!ok) {
      const std::string log = server_->RawLog();
      // Prints at most the last 8000 characters, and only for a failed run; a shorter log is
      // printed whole.
      std::printf("server log (its end):\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    }
    return ok ? 0 : 1;
  }

  StallOptions o_;
  Clock::time_point start_;
  // A reference to the shared instance: this class stops, resumes and empties that server but does
  // not own it.
  testing::RedisServer& redis_ = testing::RedisServer::Shared();
  uint16_t port_ = 0;
  std::unique_ptr<testing::ServerProcess> server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::vector<Window> windows_;
  // Guards the clients' inserts into orders_.
  std::mutex ordersMu_;
  std::map<std::string, Order> orders_;
  std::mutex printMu_;
};

}  // namespace

// Exit codes: 0 when every order has exactly its own job, 1 when the check fails or the run
// throws, 2 when the options are not usable.
int RunStalls(int argc, char** argv, const std::string& serverBinary) {
  auto options = ParseStallOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: orvanta-chaos --stalls [--stall-seconds 5,12,20] [--clients N] [--gap-seconds S] [--json FILE]\n");
    return 2;
  }
  try {
    StallRun run(std::move(*options), serverBinary);
    return run.Execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanta-chaos --stalls: %s\n", e.what());
    return 1;
  }
}

}  // namespace orvanta::chaos
