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
#include "tests/support/layout_redis.h"
#include "tests/support/run_coro.h"

namespace orvanta::presence {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace layout = testing::layout;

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

// The keys of branch 1/101 in the layout the suite runs in.
redis::BranchKeys K() { return layout::Keys("1", "101"); }

// Branch 1/101 as job creation leaves it: printers p-1 .. p-<n>, each with a dispatch stream holding
// one task queued five seconds ago, in the branch's set of printers with streams, the branch indexed.
void SeedBranch(int printers) {
  const redis::BranchKeys k = K();
  layout::CommandOn(k.StreamPrefix(), {"EVAL", R"(
    local t = redis.call('TIME')
    local queued = (tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) - 5000) .. '-1'
    for i = 1, tonumber(ARGV[1]) do
      local p = 'p-' .. i
      redis.call('XADD', KEYS[1] .. p, queued, 'task_id', 't-' .. i, 'job_id', 'j-' .. i)
      redis.call('SADD', KEYS[2], p)
    end
    redis.call('SADD', KEYS[3], ARGV[2])
    return 1)",
                                     "3", k.StreamPrefix(), k.PrinterStreams(), k.DispatchBranches(),
                                     std::to_string(printers), redis::BranchMember("1", "101")});
  layout::ListBranch("1", "101");
}

// Script calls Redis (on a cluster: the branch's primary) ran since the last CONFIG RESETSTAT.
std::int64_t ScriptCalls() {
  std::string info = layout::ServerCommand(K(), {"INFO", "commandstats"});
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
    layout::Reset();
    const platform::ExecutorSet executors{.Executors = {io_.get_executor()}, .OneThreadEach = false};
    auto commands = redis::Connect(executors, *redis::ParseURL(layout::RedisURL()), layout::OnCluster());
    ASSERT_TRUE(commands.has_value()) << commands.error().Message();
    commands_ = std::move(*commands);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (commands_) commands_->Close();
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
    redis::Command range{"XRANGE", K().Outbox(), "-", "+"};
    auto r = Run(commands_->Do(ctx, std::move(range)));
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
    layout::Command({"DEL", redis::GlobalKeys::AlertRound()});
    auto ctx = platform::Context::Background();
    auto n = Run(alerts.Round(ctx));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Message());
    return n && *n ? **n : -1;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<redis::Commands> commands_;
  platform::Logger log_;
};

TEST_F(SlicesTest, EveryPrinterOfAHugeBranchIsAlertedAndRecoveredOnceAcrossSlices) {
  SeedBranch(kPrinters);
  // In alert without a stream any more (its stream went): only the walk of the alerted finds it.
  layout::Command({"HSET", K().Alerts(), "gone", "offline"});
  Alerts alerts(*commands_, "server-a", std::chrono::seconds(1), nullptr, log_);
  alerts.WriteEvents = true;
  alerts.Slice = kSlice;

  layout::ServerCommand(K(), {"CONFIG", "RESETSTAT"});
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
  std::vector<std::string> write{"HSET", K().Presence()};
  for (int i = 2; i <= kPrinters; i += 2) {
    write.push_back("p-" + std::to_string(i));
    write.push_back(online);
  }
  layout::Command(write);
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
  std::vector<std::string> registered{"SADD", K().PrintersSet()}, present{"HSET", K().Presence()};
  for (int i = 1; i <= 500; ++i) registered.push_back("p-" + std::to_string(i));
  for (int i = 1; i <= 200; ++i) registered.push_back("reg-" + std::to_string(i));
  const std::string entry = OnlineEntry();
  for (int i = 1; i <= 300; ++i) present.insert(present.end(), {"here-" + std::to_string(i), entry});
  for (int i = 1; i <= 100; ++i) present.insert(present.end(), {"p-" + std::to_string(i), entry});
  layout::Command(registered);
  layout::Command(present);
  Tracker tracker(*commands_, "server-a", std::chrono::seconds(5));
  tracker.Slice = kSlice;
  auto ctx = platform::Context::Background();

  layout::ServerCommand(K(), {"CONFIG", "RESETSTAT"});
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
