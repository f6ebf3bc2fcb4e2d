// The timers over thousands of tasks due at once: a pass works them a step of tasks at a time, a script
// call per task, leaves what is beyond its steps to the next pass, and every task is fired or expired
// exactly once across the passes.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cmd/server/schedule_adapter.h"
#include "internal/platform/log.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/schedule/sweeper.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::schedule {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RedisServer;

constexpr int kTasks = 3000;
constexpr int kPrinters = 300;
// Steps of 20 tasks, at most 50 steps a pass: 1000 tasks a pass.
constexpr std::int64_t kBatch = 20;
constexpr std::int64_t kPerPass = 50 * kBatch;

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Shared().FlushAll();
    thread_ = std::thread([this] { io_.run(); });
    auto client = redis::Client::New(io_.get_executor(), RedisServer::Shared().Url());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    store_ = std::make_unique<wiring::ScheduleStore>(*client_);
  }
  void TearDown() override {
    client_->Close();
    guard_.reset();
    thread_.join();
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_, std::move(a));
  }

  // kTasks jobs of one task each, spread over kPrinters printers of branch 1/101, one at a time.
  asio::awaitable<platform::Result<std::vector<std::string>>> CreateJobs(std::optional<platform::Time> notBefore,
                                                                         std::optional<platform::Time> printBy) {
    std::vector<std::string> tasks;
    for (int i = 0; i < kTasks; ++i) {
      types::CreatePrinterJobRequest req;
      req.RestaurantID = "1";
      req.BranchID = "101";
      req.OrderRef = "T-" + std::to_string(i);
      req.Items = std::vector<types::OrderItem>{{"Soup", 1, ""}};
      req.DefaultPrinterID = "p-" + std::to_string(i % kPrinters);
      req.MaxAttempts = 3;
      req.NotBeforeUTC = notBefore;
      req.PrintByUTC = printBy;
      auto job = co_await client_->CreateJob(ctx_, std::move(req));
      if (!job) co_return platform::Fail(std::move(job).error());
      tasks.push_back(job->Tasks.at(0).TaskID);
    }
    co_return tasks;
  }

  std::int64_t Int(std::initializer_list<std::string_view> command) {
    return std::stoll(RedisServer::Shared().Command(command));
  }
  // Dispatch entries of the branch's printers, summed.
  std::int64_t Entries() {
    std::int64_t n = 0;
    for (int p = 0; p < kPrinters; ++p) n += Int({"XLEN", redis::streamKey("1", "101", "p-" + std::to_string(p))});
    return n;
  }
  // Passes until the set `key` holds nothing due; the number of passes.
  int PassUntilEmpty(Sweeper& sweeper, const std::string& key) {
    int passes = 0;
    while (Int({"ZCARD", key}) > 0 && passes < 10) {
      RunPass(sweeper);
      ++passes;
    }
    return passes;
  }
  void RunPass(Sweeper& sweeper) {
    auto st = Run(sweeper.Pass(ctx_));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  platform::Context ctx_ = platform::Context::Background();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<redis::Client> client_;
  std::unique_ptr<wiring::ScheduleStore> store_;
  platform::Logger log_;
};

TEST_F(TimersTest, ThousandsOfNotBeforeTimesAreEachFiredOnceOverSeveralPasses) {
  const platform::Time at = platform::Time::Now().Add(1500ms);
  auto tasks = Run(CreateJobs(at, std::nullopt));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
  EXPECT_EQ(Int({"ZCARD", redis::scheduledKey()}), kTasks);
  EXPECT_EQ(Entries(), 0);
  Sweeper sweeper(*store_, {.Batch = kBatch}, log_);
  RunPass(sweeper);  // nothing due yet
  EXPECT_EQ(Entries(), 0);
  std::this_thread::sleep_for(std::chrono::nanoseconds(at.UnixNanos() - platform::Time::Now().UnixNanos()) + 50ms);

  // A pass takes its steps and stops: the rest waits for the next.
  RunPass(sweeper);
  EXPECT_EQ(Entries(), kPerPass);
  EXPECT_EQ(Int({"ZCARD", redis::scheduledKey()}), kTasks - kPerPass);
  EXPECT_EQ(PassUntilEmpty(sweeper, redis::scheduledKey()), (kTasks - kPerPass + kPerPass - 1) / kPerPass);
  RunPass(sweeper);
  // One entry per task, each its task's own.
  EXPECT_EQ(Entries(), kTasks);
  for (const std::string& id : *tasks) {
    EXPECT_NE(RedisServer::Shared().Command({"HGET", redis::taskKey(id), "stream_id"}), "") << id;
  }
}

TEST_F(TimersTest, ThousandsOfDeadlinesEachFailTheirTaskOnceOverSeveralPasses) {
  const platform::Time by = platform::Time::Now().Add(1500ms);
  auto tasks = Run(CreateJobs(std::nullopt, by));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
  EXPECT_EQ(Entries(), kTasks);
  std::this_thread::sleep_for(std::chrono::nanoseconds(by.UnixNanos() - platform::Time::Now().UnixNanos()) + 50ms);

  Sweeper sweeper(*store_, {.Batch = kBatch}, log_);
  RunPass(sweeper);
  EXPECT_EQ(Int({"XLEN", redis::dlqStreamKey("1", "101")}), kPerPass);
  EXPECT_EQ(PassUntilEmpty(sweeper, redis::deadlinesKey()), (kTasks - kPerPass + kPerPass - 1) / kPerPass);
  RunPass(sweeper);
  // Each failed once as "expired", with one dead letter, its entry gone.
  EXPECT_EQ(Int({"XLEN", redis::dlqStreamKey("1", "101")}), kTasks);
  EXPECT_EQ(Entries(), 0);
  for (const std::string& id : *tasks) {
    EXPECT_EQ(RedisServer::Shared().Command({"HMGET", redis::taskKey(id), "status", "last_error"}), "failed\nexpired")
        << id;
  }
}

}  // namespace
}  // namespace orvanta::schedule
