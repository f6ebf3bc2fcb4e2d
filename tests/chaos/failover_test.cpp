// The real server against a replicated Redis: finding the primary through the Sentinels when
// REDIS_URL's host has nothing behind it, readiness only on the primary, new jobs refused with a 503
// while the replica they must reach is stopped (REDIS_WAIT_REPLICAS=1), and an Idempotency-Key that
// stays bound to the job such a 503 left on the primary. The failover under traffic is the fault
// run's --failover mode (chaos_failover).

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/json_path.h"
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
  std::optional<testing::HttpReply> PostJob(const std::string& idempotencyKey = "") {
    const std::string body =
        R"({"restaurant_id":"1","branch_id":"2","order_ref":"A1","items":[{"name":"Soup","quantity":1,"category":"k"}],"default_printer_id":"p1"})";
    std::map<std::string, std::string> headers{{"X-WS-TOKEN", kToken}, {"Content-Type", "application/json"}};
    if (!idempotencyKey.empty()) headers["Idempotency-Key"] = idempotencyKey;
    return HttpRequest(port, "POST", "/v1/jobs", body, headers);
  }

  uint16_t port;
  std::unique_ptr<ServerProcess> process;
};

std::string NodeURL(const SentinelSet& redis, std::size_t node) {
  return "redis://127.0.0.1:" + std::to_string(redis.NodePort(node)) + "/0";
}

// The job hashes a node holds.
std::set<std::string> JobKeys(const SentinelSet& redis, std::size_t node) {
  std::set<std::string> keys;
  std::istringstream lines(redis.Command(node, {"KEYS", "pj:job:*"}));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) keys.insert(line);
  }
  return keys;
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
  Server server({{"REDIS_URL", NodeURL(redis, 0)}, {"REDIS_WAIT_REPLICAS", "1"}, {"REDIS_WAIT_TIMEOUT_MS", "1500"}});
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

TEST(ServerFailover, AKeyStaysWithTheJobItsReplicasDidNotConfirmAndIsFreedWhenNothingWasWritten) {
  SentinelSet redis(SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  Server server({{"REDIS_URL", NodeURL(redis, 0)}, {"REDIS_WAIT_REPLICAS", "1"}, {"REDIS_WAIT_TIMEOUT_MS", "1500"}});
  auto first = server.PostJob();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202) << first->body;
  const std::set<std::string> before = JobKeys(redis, 0);
  ASSERT_EQ(before.size(), 1u);

  // The job reaches the primary, the stopped replica never confirms it: 503, and the key keeps that job.
  redis.Pause(1);
  auto refused = server.PostJob("order-7");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(refused->body, "store unavailable, retry later\n");
  EXPECT_EQ(refused->headers["retry-after"], "1");
  std::set<std::string> written = JobKeys(redis, 0);
  ASSERT_EQ(written.size(), 2u);
  std::string jobID;
  for (const auto& k : written) {
    if (!before.contains(k)) jobID = k.substr(std::string("pj:job:").size());
  }
  // A retry while the replica is still stopped is refused the same way, and makes nothing.
  auto again = server.PostJob("order-7");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 503) << again->body;
  EXPECT_EQ(again->headers["retry-after"], "1");
  EXPECT_EQ(JobKeys(redis, 0).size(), 2u);

  // The replica back, the retry is given that same job.
  redis.Resume(1);
  std::optional<testing::HttpReply> accepted;
  EXPECT_TRUE(Eventually([&] {
    accepted = server.PostJob("order-7");
    return accepted && accepted->status != 503;
  }));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << accepted->body;
  EXPECT_EQ(testing::Str(testing::Parse(accepted->body), {"job", "job_id"}), jobID);
  EXPECT_EQ(JobKeys(redis, 0), written);
  EXPECT_EQ(redis.Command(1, {"EXISTS", "pj:job:" + jobID}), "1");

  // A primary that refuses writes while its replica lags (min-replicas-to-write) writes nothing: the
  // 503 frees the key, and the retry creates the job.
  redis.Command(0, {"CONFIG", "SET", "min-replicas-to-write", "1"});
  redis.Command(0, {"CONFIG", "SET", "min-replicas-max-lag", "1"});
  redis.Pause(1);
  ASSERT_TRUE(Eventually([&] {
    return redis.Command(0, {"INFO", "replication"}).find("min_slaves_good_slaves:0") != std::string::npos;
  }, 10s, 50ms));
  auto unwritten = server.PostJob("order-8");
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(unwritten->status, 503) << unwritten->body;
  EXPECT_EQ(JobKeys(redis, 0), written);
  redis.Resume(1);
  redis.WaitForReplicasInSync();
  std::optional<testing::HttpReply> created;
  EXPECT_TRUE(Eventually([&] {
    created = server.PostJob("order-8");
    return created && created->status != 503;
  }));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 202) << created->body;
  const std::string newID = testing::Str(testing::Parse(created->body), {"job", "job_id"});
  EXPECT_FALSE(newID.empty());
  EXPECT_NE(newID, jobID);
  EXPECT_EQ(JobKeys(redis, 0).size(), 3u);
}

}  // namespace
}  // namespace orvanta
