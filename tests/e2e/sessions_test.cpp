// Agent sessions against the real server process: a second agent with the same restaurant, branch
// and printer takes the connection over, and the first learns why at once.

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
using ::testing::MatchesRegex;

constexpr const char* kToken = "test-token";
// Every agent dials this same target, so all of them claim the one session that the log calls
// 1:101:kitchen.
constexpr const char* kAgentTarget = "/ws?restaurant_id=1&branch_id=101&printer_id=kitchen";

// Gives each test an emptied Redis and its own server process, so no session or job carries over
// from another test.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Shared().FlushAll();
    port_ = detail::PickFreePort();
    server_ = std::make_unique<ServerProcess>(
        ORVANTA_SERVER_BIN, std::map<std::string, std::string>{{"WS_TOKEN", kToken},
                                                               {"PORT", std::to_string(port_)},
                                                               {"REDIS_URL", RedisServer::Shared().Url()},
                                                               {"DISPATCH_POLL_MS", "50"}});
    ASSERT_TRUE(server_->WaitForLog("orvanta listening")) << server_->RawLog();
    ASSERT_TRUE(Eventually([&] { return HttpRequest(port_, "GET", "/health").has_value(); }, 10s, 20ms));
  }

  // Returns only after waiting for session.ready, so the first agent's session is established
  // before the second dials. That order decides which of them counts as the older.
  std::unique_ptr<WsClient> Agent() {
    auto agent = WsClient::MustDial(port_, kAgentTarget, {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(agent->ReadUntil("session.ready"));
    return agent;
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SessionsTest, NewerConnectionClosesTheOlderWith4001AndServesTheNewer) {
  auto first = Agent();
  auto second = Agent();

  ASSERT_TRUE(first->WaitClosed(2s));
  // WebSocket close codes from 4000 to 4999 are left for private use, so 4001 is the application's
  // own code.
  EXPECT_EQ(first->CloseCode(), 4001);
  EXPECT_EQ(first->CloseReason(), "replaced by a newer connection");
  ASSERT_TRUE(server_->WaitForLog("replaced by a newer connection")) << server_->RawLog();
  // The flag keeps the loop from passing without having checked a line. The client's port is
  // chosen by the kernel, hence the [0-9]+ in the pattern.
  bool logged = false;
  for (const auto& line : server_->LogLines()) {
    if (line.find("replaced") == std::string::npos) continue;
    logged = true;
    EXPECT_THAT(line, MatchesRegex(R"(session 1:101:kitchen replaced by a newer connection from 127\.0\.0\.1:[0-9]+)"));
  }
  EXPECT_TRUE(logged);

  // The newer connection is the one served, also after the older one's end has been handled.
  auto created = HttpRequest(port_, "POST", "/v1/jobs",
                             R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"Soup"}],"default_printer_id":"kitchen"})",
                             {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no reply");
  // The job is read from the second client, and matching the job ID ties the delivery to the
  // request just posted.
  auto delivered = second->ReadUntil("job.deliver", 5s);
  ASSERT_TRUE(delivered);
  EXPECT_THAT(*delivered, HasSubstr(Str(Parse(created->body), {"job", "job_id"})));
  auto metrics = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  // Exactly one: a count of 2 would mean the replaced session is still counted, and 0 that its end
  // had removed the newer one as well.
  EXPECT_THAT(metrics->body, HasSubstr(R"("connected_agents":1)"));
}

}  // namespace
}  // namespace orvanta::testing
