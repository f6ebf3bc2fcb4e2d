// Following tickets through the real server: the dead-letter counter, the per-printer queue depth in
// Prometheus's text, and the delivery log that LOG_LEVEL=debug turns on (and the default leaves off).

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "test-token";

// Nothing starts in SetUp, because the log level differs by test: each test calls Start first,
// then posts jobs, lets an agent answer and reads the metrics. Members are destroyed in reverse
// order, so agent_ goes before the server it is connected to.
class ObservabilityTest : public ::testing::Test {
 protected:
  void Start(const std::string& logLevel) {
    // The Redis server is shared between tests. Flushing it before the new process starts keeps
    // jobs left by an earlier test from being delivered or counted here.
    RedisServer::Shared().FlushAll();
    port_ = detail::PickFreePort();
    std::map<std::string, std::string> env{{"WS_TOKEN", kToken},
                                           {"PORT", std::to_string(port_)},
                                           {"REDIS_URL", RedisServer::Shared().Url()},
                                           {"DISPATCH_POLL_MS", "50"}};
    // An empty level leaves the variable unset, so the server's own default is what gets tested.
    if (!logLevel.empty()) env["LOG_LEVEL"] = logLevel;
    server_ = std::make_unique<ServerProcess>(ORVANTA_SERVER_BIN, env);
    ASSERT_TRUE(server_->WaitForLog("orvanta listening")) << server_->RawLog();
    // The listening line is written before the port is bound, so a request has to succeed before
    // the tests can rely on the port.
    ASSERT_TRUE(Eventually([&] { return HttpRequest(port_, "GET", "/health").has_value(); }, 10s, 20ms));
  }

  // The printer ID is pasted into the JSON text unescaped, so it must not contain quotes or
  // backslashes. Without a reply the test is marked as failed and an empty ID is returned.
  std::string PostJob(const std::string& printer, int maxAttempts) {
    auto r = HttpRequest(port_, "POST", "/v1/jobs",
                         R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"Soup"}],"default_printer_id":")" +
                             printer + R"(","max_attempts":)" + std::to_string(maxAttempts) + "}",
                         {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    return r ? Str(Parse(r->body), {"job", "job_id"}) : "";
  }

  // An agent for the printer takes one delivery and answers it with the status; it stays connected.
  std::string DeliverAndAnswer(const std::string& printer, const std::string& status) {
    // The client is kept in the member, not in a local, so the connection outlives this call. The
    // error text below is sent with whatever status is given, "completed" included.
    auto& agent = agent_ = WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer,
                                    {{"X-WS-TOKEN", kToken}});
    auto delivered = agent->ReadUntil("job.deliver", 5s);
    EXPECT_TRUE(delivered);
    if (!delivered) return "";
    std::string taskID = Str(Parse(*delivered), {"data", "task_id"});
    EXPECT_TRUE(agent->Write(R"({"type":"job.ack","data":{"task_id":")" + taskID + R"(","status":")" + status +
                             R"(","error":"paper jam"}})"));
    return taskID;
  }

  // No reply gives an empty text, in which no search succeeds, so polling callers simply try
  // again.
  std::string Prometheus() {
    auto r = HttpRequest(port_, "GET", "/metrics/prometheus");
    return r ? r->body : "";
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<WsClient> agent_;
};

TEST_F(ObservabilityTest, DeadLettersQueueDepthsAndTheDebugDeliveryLog) {
  Start("debug");
  // A printer without an agent keeps its two tasks; an idle printer has no series at all.
  PostJob("waiting", 3);
  PostJob("waiting", 3);
  ASSERT_TRUE(Eventually(
      [&] {
        return Prometheus().find(
                   R"(orvanta_printer_pending_tasks{restaurant_id="1",branch_id="101",printer_id="waiting"} 2)") !=
               std::string::npos;
      },
      5s, 50ms))
      << Prometheus();

  // One attempt, failed: the task is dead-lettered, counted once, and the log tells its road.
  PostJob("bar", 1);
  // The agent asks for a retry, but the job allows a single attempt and this was it, so the task
  // is dead-lettered instead of queued again.
  std::string taskID = DeliverAndAnswer("bar", "failed_retry");
  ASSERT_FALSE(taskID.empty());
  // The newline in the needle ends the number: without it a count of 10 would match as well.
  ASSERT_TRUE(Eventually([&] { return Prometheus().find("orvanta_dead_lettered_tasks_total 1\n") != std::string::npos; },
                         5s, 50ms))
      << Prometheus() << server_->RawLog();
  std::string text = Prometheus();
  EXPECT_THAT(text, HasSubstr("# TYPE orvanta_printer_pending_tasks gauge\n"));
  // The dead-lettered task no longer counts as pending, so "bar" has no series, while "waiting"
  // still shows its 2.
  EXPECT_THAT(text, Not(HasSubstr(R"(printer_id="bar")")));

  // The counter and the log line need not appear at the same moment, so wait for the outcome line
  // before the log is read once and counted.
  ASSERT_TRUE(server_->WaitForLog("outcome task=" + taskID)) << server_->RawLog();
  int deliveries = 0, outcomes = 0;
  for (const auto& line : server_->LogLines()) {
    // The "waiting" jobs have no agent and other lines may be logged; only lines naming this task
    // are counted, one per kind.
    if (line.find(taskID) == std::string::npos) continue;
    if (line.starts_with("delivery ")) {
      ++deliveries;
      EXPECT_EQ(line, "delivery task=" + taskID + " printer=1:101:bar attempt=1 of 1");
    } else if (line.starts_with("outcome ")) {
      ++outcomes;
      EXPECT_EQ(line, "outcome task=" + taskID + " printer=1:101:bar attempt=1 outcome=retry dead-lettered error=paper jam");
    }
  }
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(outcomes, 1);
}

TEST_F(ObservabilityTest, TheDefaultLogLevelWritesNoLinePerDelivery) {
  Start("");
  PostJob("bar", 3);
  std::string taskID = DeliverAndAnswer("bar", "completed");
  ASSERT_FALSE(taskID.empty());
  // Once the acknowledgement is counted, the delivery and its outcome have both happened. Checking
  // the log earlier could pass merely because nothing had been delivered yet.
  ASSERT_TRUE(Eventually(
      [&] { return Prometheus().find("orvanta_completed_acks_total 1\n") != std::string::npos; }, 5s, 50ms));
  for (const auto& line : server_->LogLines()) EXPECT_THAT(line, Not(HasSubstr(taskID)));
}

}  // namespace
}  // namespace orvanta::testing
