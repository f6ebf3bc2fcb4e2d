// The alert round and the status reads over a branch of thousands of printers, worked a slice per script
// call: every printer is decided or listed once across the slices, and the calls follow the slice size.

#include <map>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/platform/log.h"
#include "internal/presence/alerts.h"
#include "internal/presence/entry.h"
#include "internal/presence/tracker.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::presence {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::RedisServer;

constexpr int kPrinters = 3000;

// An entry of a printer online now, its condition never reported.
std::string OnlineEntry() {
  const std::int64_t now = platform::Time::Now().UnixMilli();
  Entry e;
  e.Server = "s";
  e.Token = "s/1";
  e.SinceMs = e.SeenMs = e.ChangedMs = now;
  e.PingMs = 60'000;
  return Encode(e);
}
constexpr std::int64_t kSlice = 50;

// Branch 1/101 as job creation leaves it: printers p-1 .. p-<n>, each with a dispatch stream holding
// one task queued five seconds ago, in the branch's set of printers with streams, the branch indexed.
void SeedBranch(int printers) {
  RedisServer::Shared().Command({"EVAL", R"(
    local t = redis.call('TIME')
    local queued = (tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) - 5000) .. '-1'
    for i = 1, tonumber(ARGV[1]) do
      local p = 'p-' .. i
      redis.call('XADD', 'pj:stream:1:101:' .. p, queued, 'task_id', 't-' .. i, 'job_id', 'j-' .. i)
      redis.call('SADD', 'pj:printerstreams:1:101', p)
    end
    redis.call('SADD', 'pj:dispatch:branches', '1\t101')
    return 1)",
                                 "0", std::to_string(printers)});
}

// Script calls Redis ran since the last CONFIG RESETSTAT.
std::int64_t ScriptCalls() {
  std::string info = RedisServer::Shared().Command({"INFO", "commandstats"});
  std::int64_t calls = 0;
  for (const char* name : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
    auto at = info.find(name);
    if (at != std::string::npos) calls += std::stoll(info.substr(at + std::string_view(name).size()));
  }
  return calls;
}

class SlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Shared().FlushAll();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    pool_.Close();
    guard_.reset();
    thread_.join();
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_, std::move(a));
  }

  // The printer events of the branch's outbox: printer ID by event type, counted.
  std::map<std::string, std::map<std::string, int>> Outbox() {
    auto ctx = platform::Context::Background();
    redis::Command range{"XRANGE", OutboxKey("1", "101"), "-", "+"};
    auto r = Run(pool_.Do(ctx, std::move(range)));
    EXPECT_TRUE(r.has_value());
    std::map<std::string, std::map<std::string, int>> out;
    if (!r) return out;
    for (const redis::Reply& entry : r->Elements) {
      std::map<std::string, std::string> f;
      const auto& fields = entry.Elements[1].Elements;
      for (std::size_t i = 0; i + 1 < fields.size(); i += 2) f[fields[i].Str] = fields[i + 1].Str;
      ++out[f["type"]][std::string(json::parse(f["data"]).at("printer_id").as_string())];
    }
    return out;
  }

  // One round of `alerts`, the round's key dropped first so that each call runs one.
  std::int64_t Round(Alerts& alerts) {
    RedisServer::Shared().Command({"DEL", "pj:alerts:round"});
    auto ctx = platform::Context::Background();
    auto n = Run(alerts.Round(ctx));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Message());
    return n && *n ? **n : -1;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  redis::Pool pool_{io_.get_executor(), *redis::ParseURL(RedisServer::Shared().Url())};
  redis::PoolCommands commands_{pool_};
  platform::Logger log_;
};

TEST_F(SlicesTest, EveryPrinterOfAHugeBranchIsAlertedAndRecoveredOnceAcrossSlices) {
  SeedBranch(kPrinters);
  // In alert without a stream any more (its stream went): only the walk of the alerted finds it.
  RedisServer::Shared().Command({"HSET", AlertsKey("1", "101"), "gone", "offline"});
  Alerts alerts(commands_, "server-a", std::chrono::seconds(1), nullptr, log_);
  alerts.WriteEvents = true;
  alerts.Slice = kSlice;

  RedisServer::Shared().Command({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(Round(alerts), kPrinters);
  // A slice per call: the streams' walk alone takes about kPrinters / kSlice calls (a scan's COUNT is a
  // hint, so a slice may hold a few more).
  EXPECT_GE(ScriptCalls(), kPrinters / kSlice / 2 + 1);
  auto events = Outbox();
  ASSERT_EQ(events["printer.alert"].size(), static_cast<std::size_t>(kPrinters));
  for (const auto& [printer, n] : events["printer.alert"]) EXPECT_EQ(n, 1) << printer;
  EXPECT_EQ(events["printer.recovered"], (std::map<std::string, int>{{"gone", 1}}));

  // Nothing changed: nothing new, the count the same.
  EXPECT_EQ(Round(alerts), kPrinters);
  EXPECT_EQ(Outbox(), events);

  // The even printers come online and can print: each recovers once, the odd ones stay in alert.
  const std::string online = OnlineEntry();
  std::vector<std::string> write{"HSET", PresenceKey("1", "101")};
  for (int i = 2; i <= kPrinters; i += 2) {
    write.push_back("p-" + std::to_string(i));
    write.push_back(online);
  }
  RedisServer::Shared().Command(write);
  EXPECT_EQ(Round(alerts), kPrinters / 2);
  EXPECT_EQ(Round(alerts), kPrinters / 2);
  events = Outbox();
  EXPECT_EQ(events["printer.alert"].size(), static_cast<std::size_t>(kPrinters));
  ASSERT_EQ(events["printer.recovered"].size(), static_cast<std::size_t>(kPrinters / 2 + 1));
  for (const auto& [printer, n] : events["printer.recovered"]) {
    EXPECT_EQ(n, 1) << printer;
    EXPECT_TRUE(printer == "gone" || std::stoi(printer.substr(2)) % 2 == 0) << printer;
  }
}

TEST_F(SlicesTest, TheStatusOfAHugeBranchListsEveryPrinterOnceAcrossSlices) {
  SeedBranch(kPrinters);
  // Registered: the first 500 printers with streams and 200 without; present: 300 printers of neither
  // set, and the first 100 with streams.
  std::vector<std::string> registered{"SADD", "pj:printers:1:101"}, present{"HSET", PresenceKey("1", "101")};
  for (int i = 1; i <= 500; ++i) registered.push_back("p-" + std::to_string(i));
  for (int i = 1; i <= 200; ++i) registered.push_back("reg-" + std::to_string(i));
  const std::string entry = OnlineEntry();
  for (int i = 1; i <= 300; ++i) present.insert(present.end(), {"here-" + std::to_string(i), entry});
  for (int i = 1; i <= 100; ++i) present.insert(present.end(), {"p-" + std::to_string(i), entry});
  RedisServer::Shared().Command(registered);
  RedisServer::Shared().Command(present);
  Tracker tracker(commands_, "server-a", std::chrono::seconds(5));
  tracker.Slice = kSlice;
  auto ctx = platform::Context::Background();

  RedisServer::Shared().Command({"CONFIG", "RESETSTAT"});
  auto list = Run(tracker.Statuses(ctx, "1", "101"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_GE(ScriptCalls(), kPrinters / kSlice / 2 + 1);
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kPrinters + 200 + 300));
  std::set<std::string> ids;
  for (const PrinterStatus& s : *list) {
    EXPECT_TRUE(ids.insert(s.PrinterID).second) << "twice: " << s.PrinterID;
    const bool queued = s.PrinterID.starts_with("p-");
    EXPECT_EQ(s.PendingTasks, queued ? 1 : 0) << s.PrinterID;
    const bool live = s.PrinterID.starts_with("here-") || (queued && std::stoi(s.PrinterID.substr(2)) <= 100);
    EXPECT_EQ(s.Online, live) << s.PrinterID;
  }
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const PrinterStatus& a, const PrinterStatus& b) { return a.PrinterID < b.PrinterID; }));

  auto pending = Run(tracker.PendingByPrinter(ctx));
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->size(), static_cast<std::size_t>(kPrinters));
  std::set<std::string> waiting;
  for (const Tracker::Pending& p : *pending) {
    EXPECT_TRUE(waiting.insert(p.PrinterID).second) << "twice: " << p.PrinterID;
    EXPECT_EQ(p.Tasks, 1) << p.PrinterID;
    EXPECT_EQ(p.RestaurantID + "/" + p.BranchID, "1/101");
  }
}

}  // namespace
}  // namespace orvanta::presence
