// The real server against a replicated Redis: finding the primary through the Sentinels when
// REDIS_URL's host has nothing behind it, readiness only on the primary, and new jobs refused with
// a 503 while the replica they must reach is stopped (REDIS_WAIT_REPLICAS=1). The failover under
// traffic is the fault run's --failover mode (chaos_failover).

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/sentinel_set.h"
#include "tests/support/server_process.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HttpRequest;
using testing::SentinelSet;
using testing::ServerProcess;

constexpr const char* kToken = "failover-token";

struct Server {
  explicit Server(std::map<std::string, std::string> env) : port(testing::detail::PickFreePort()) {
    env["WS_TOKEN"] = kToken;
    env["PORT"] = std::to_string(port);
    process = std::make_unique<ServerProcess>(ORVANTA_SERVER_BIN, std::move(env));
    EXPECT_TRUE(process->WaitForLog("orvanta listening")) << process->RawLog();
  }
  int Get(const std::string& path) {
    auto r = HttpRequest(port, "GET", path);
    return r ? r->status : 0;
  }
  std::optional<testing::HttpReply> PostJob() {
    const std::string body =
        R"({"restaurant_id":"1","branch_id":"2","order_ref":"A1","items":[{"name":"Soup","quantity":1,"category":"k"}],"default_printer_id":"p1"})";
    return HttpRequest(port, "POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}, {"Content-Type", "application/json"}});
  }

  uint16_t port;
  std::unique_ptr<ServerProcess> process;
};

std::string NodeURL(const SentinelSet& redis, std::size_t node) {
  return "redis://127.0.0.1:" + std::to_string(redis.NodePort(node)) + "/0";
}

TEST(ServerFailover, FindsThePrimaryThroughTheSentinelsAndTellsTheMove) {
  SentinelSet redis;
  Server server({{"REDIS_URL", "redis://127.0.0.1:1/0"}, {"REDIS_SENTINELS", redis.SentinelList()}});
  ASSERT_TRUE(Eventually([&] { return server.Get("/ready") == 200; }, 5s)) << server.process->RawLog();
  auto created = server.PostJob();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 202) << created->body;

  redis.Kill(0);
  const std::size_t promoted = redis.WaitForNewPrimary(0);
  EXPECT_TRUE(Eventually([&] { return server.Get("/ready") == 200; }, 10s));
  EXPECT_TRUE(server.process->WaitForLog("redis primary moved to 127.0.0.1:" + std::to_string(redis.NodePort(promoted)),
                                         5s))
      << server.process->RawLog();
  EXPECT_TRUE(Eventually([&] {
    auto again = server.PostJob();
    return again && again->status == 202;
  }));
}

TEST(ServerFailover, ReadyOnlyWhileTheNodeIsThePrimary) {
  SentinelSet redis(SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  Server onReplica({{"REDIS_URL", NodeURL(redis, 1)}});
  EXPECT_EQ(onReplica.Get("/ready"), 503);
  EXPECT_EQ(onReplica.Get("/health"), 200);
  Server onPrimary({{"REDIS_URL", NodeURL(redis, 0)}});
  EXPECT_EQ(onPrimary.Get("/ready"), 200);
}

TEST(ServerFailover, NewJobsWaitForTheReplicaAndAreRefusedWhileItIsStopped) {
  SentinelSet redis(SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  Server server({{"REDIS_URL", NodeURL(redis, 0)}, {"REDIS_WAIT_REPLICAS", "1"}, {"REDIS_WAIT_TIMEOUT_MS", "300"}});
  auto accepted = server.PostJob();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << accepted->body;

  redis.Pause(1);
  auto refused = server.PostJob();
  redis.Resume(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "store unavailable, retry later\n");
  EXPECT_EQ(refused->headers["retry-after"], "1");
  EXPECT_EQ(server.Get("/health"), 200);

  EXPECT_TRUE(Eventually([&] {
    auto again = server.PostJob();
    return again && again->status == 202;
  }));
}

}  // namespace
}  // namespace orvanta
