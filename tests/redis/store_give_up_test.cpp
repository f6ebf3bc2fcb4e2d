// A creation or a replay the store gave up on (Redis stalled past the caller's deadline) never takes
// effect once Redis resumes, so a client that retries after the failure makes one job; one that Redis
// runs in time is answered as written, even when its reply came too late for the connection, and even
// when Redis stalls again before the caller's deadline.

#include <future>

#include "internal/redis/script.h"
#include "internal/redis/store_scripts.h"
#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

class StoreGiveUpTest : public StoreTest {
 protected:
  std::int64_t Jobs() { return static_cast<std::int64_t>(Raw({"KEYS", "pj:job:*"}).Elements.size()); }
};

TEST_F(StoreGiveUpTest, ACreationGivenUpOnNeverTakesEffectLater) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    bool created;
  };
  // The caller allows 2 s: the script refuses to write from 1 s on (Redis's clock), and the caller is
  // answered once Redis answers again (its clock then past that moment, or the job there).
  const Case cases[] = {
      {"resumed before the give-up moment", 300ms, true},
      {"resumed after the caller's deadline", 3000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer::Shared().FlushAll();
    auto ctx = platform::WithTimeout(platform::Context::Background(), 2s);
    RedisServer::Shared().Pause();
    const auto start = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(io_, client_->CreateJob(ctx, Request({{"Soup", 1, "kitchen"}}, {}, "P")),
                                      boost::asio::use_future);
    std::this_thread::sleep_for(c.stall);
    RedisServer::Shared().Resume();
    auto r = done.get();
    EXPECT_EQ(r.has_value(), c.created) << (r ? "" : r.error().Message());
    if (!c.created) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.stall) << "answered while Redis was stopped";
    }
    std::this_thread::sleep_for(200ms);  // whatever Redis still had to run has run
    EXPECT_EQ(Jobs(), c.created ? 1 : 0);
  }
}

TEST_F(StoreGiveUpTest, ACreationRedisRanBetweenTwoStallsIsAnsweredAsWritten) {
  // The connection is dropped while Redis is stopped (a reply overdue by 300 ms), Redis comes back for
  // a moment before the give-up moment and runs the script, then stops again past the caller's
  // deadline: the store saw the job in that moment, and says it was created.
  auto options = ParseURL(RedisServer::Shared().Url());
  ASSERT_TRUE(options.has_value());
  options->ReplyTimeout = 300ms;
  auto client = Client::New(platform::ExecutorSet{.Executors = {io_.get_executor()}, .OneThreadEach = false}, *options);
  ASSERT_TRUE(client.has_value());
  // A first job, so that the connection is up and Redis knows the script.
  ASSERT_TRUE(Run((*client)->CreateJob(ctx_, Request({{"Tea", 1, "bar"}}, {}, "P"))).has_value());
  auto ctx = platform::WithTimeout(platform::Context::Background(), 3s);
  RedisServer::Shared().Pause();
  auto done = boost::asio::co_spawn(io_, (*client)->CreateJob(ctx, Request({{"Soup", 1, "kitchen"}}, {}, "P")),
                                    boost::asio::use_future);
  std::this_thread::sleep_for(600ms);
  RedisServer::Shared().Resume();
  std::this_thread::sleep_for(500ms);
  RedisServer::Shared().Pause();
  std::this_thread::sleep_for(3500ms);  // past the deadline and the look after it
  RedisServer::Shared().Resume();
  auto r = done.get();
  (*client)->Close();
  EXPECT_EQ(Jobs(), 2);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Raw({"EXISTS", jobKey(r->Job.JobID)}).Integer, 1);
}

TEST_F(StoreGiveUpTest, AReplayScriptPastItsMomentWritesNothing) {
  const types::JobDetails job = CreateOne("P");
  const types::PrinterTask& task = job.Tasks.at(0);
  ASSERT_TRUE(Run(client_->ForceFailTask(ctx_, task.TaskID, "jam")).has_value());
  auto replay = [&](std::string giveUp) {
    std::vector<std::string> keys{taskKey(task.TaskID), streamKey("1", "101", "P"), unsettledJobsKey(), deadlinesKey(),
                                  scheduledKey()};
    std::vector<std::string> args{task.TaskID, job.Job.JobID, "2030-01-01T00:00:00Z", "", "", "0", "", "", giveUp};
    return Run(RunScript(*raw_, ctx_, scripts::kReplayTask, std::move(keys), std::move(args)));
  };
  // A moment already past on Redis's clock (as after a stall): refused, the task stays failed.
  auto late = replay("1");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Message().find("given up"), std::string::npos) << late.error().Message();
  EXPECT_EQ(MustGetTask(task.TaskID).Status, "failed");
  auto inTime = replay(std::to_string(platform::Time::Now().UnixMilli() + 60'000));
  ASSERT_TRUE(inTime.has_value()) << inTime.error().Message();
  EXPECT_EQ(MustGetTask(task.TaskID).Status, "pending");
}

TEST_F(StoreGiveUpTest, ARegistrationScriptPastItsMomentWritesNothing) {
  auto registration = [&](std::string name, std::string giveUp) {
    std::vector<std::string> keys{printerKey("1", "101", "K"), printersSetKey("1", "101"), backupPrintersKey()};
    std::vector<std::string> args{"1", "101", "K", std::move(name), "kitchen", "2030-01-01T00:00:00Z", "set", "B",
                                  "1\t101\tK", std::move(giveUp)};
    return Run(RunScript(*raw_, ctx_, scripts::kRegisterPrinter, std::move(keys), std::move(args)));
  };
  ASSERT_TRUE(registration("Kitchen", "").has_value());
  // A late one (its moment already past on Redis's clock, as after a stall) cannot undo a newer one.
  auto late = registration("Old name", "1");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Message().find("given up"), std::string::npos) << late.error().Message();
  EXPECT_EQ(Hash(printerKey("1", "101", "K"))["name"], "Kitchen");
  ASSERT_TRUE(registration("Grill", std::to_string(platform::Time::Now().UnixMilli() + 60'000)).has_value());
  EXPECT_EQ(Hash(printerKey("1", "101", "K"))["name"], "Grill");
  EXPECT_EQ(Hash(printerKey("1", "101", "K"))["backup_printer_id"], "B");
}

}  // namespace
}  // namespace orvanta::redis
