// Entries without a usable task at the head of a printer's stream (no task ID, a blank one, or one whose
// task has no hash) hold nothing up: the task queued behind them reaches the agent within a poll
// interval and a second, even with a lease of 30 s, and they stay pending, never delivered.

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/redis/keys.h"
#include "tests/support/agent_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "test-token";
constexpr auto kPoll = 500ms;

TEST(UnusableEntriesTest, TheTaskBehindThemIsDeliveredWithinAPoll) {
  RedisServer& redis = RedisServer::Shared();
  redis.FlushAll();
  const uint16_t port = detail::PickFreePort();
  ServerProcess server(ORVANTA_SERVER_BIN, {{"WS_TOKEN", kToken},
                                            {"PORT", std::to_string(port)},
                                            {"REDIS_URL", redis.Url()},
                                            {"JOB_LEASE_SECONDS", "30"},
                                            {"DISPATCH_POLL_MS", std::to_string(kPoll.count())}});
  ASSERT_TRUE(server.WaitForLog("orvanta listening")) << server.RawLog();
  auto agent = WsClient::MustDial(port, "/ws?restaurant_id=1&branch_id=101&printer_id=kitchen", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(agent->ReadUntil("session.ready"));

  const std::string stream = redis::streamKey("1", "101", "kitchen");
  for (int round = 0; round < 2; ++round) {
    // Written outside the server, so no wake-up tells of them: the worker finds them with the job.
    redis.Command({"XADD", stream, "*", "job_id", "j"});
    redis.Command({"XADD", stream, "*", "task_id", "", "job_id", "j"});
    redis.Command({"XADD", stream, "*", "task_id", "ghost-" + std::to_string(round), "job_id", "j"});
    const auto queued = std::chrono::steady_clock::now();
    auto r = HttpRequest(port, "POST", "/v1/jobs",
                         R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Soup","quantity":1,"category":"k"}],"default_printer_id":"kitchen"})",
                         {{"X-WS-TOKEN", kToken}});
    ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    auto deliver = agent->ReadUntil("job.deliver", kPoll + 1s);
    ASSERT_TRUE(deliver) << "round " << round << ": the task waited behind the entries without a task\n"
                         << server.RawLog();
    EXPECT_LE(std::chrono::steady_clock::now() - queued, kPoll + 1s);
    const std::string taskID = Str(Parse(*deliver), {"data", "task_id"});
    EXPECT_EQ(Str(Parse(*deliver), {"data", "job_id"}), Str(Parse(r->body), {"job", "job_id"}));
    ASSERT_TRUE(agent->Write(AckMessage(taskID, "completed")));
    ASSERT_TRUE(Eventually([&] { return redis.Command({"HGET", redis::taskKey(taskID), "status"}) == "completed"; },
                           5s, 20ms));
    // The bad entries are still pending, none acknowledged.
    const std::string pending = redis.Command({"XPENDING", stream, "dispatchers"});
    EXPECT_EQ(pending.substr(0, pending.find('\n')), std::to_string(3 * (round + 1)));
  }
}

}  // namespace
}  // namespace orvanta::testing
