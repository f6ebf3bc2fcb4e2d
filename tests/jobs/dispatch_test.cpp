// The dispatcher through the real server process: delivery, acknowledgements and their outcomes,
// leases, disconnects, replacement, and the order database's write-back, with WebSocket test agents.

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "tests/support/agent_messages.h"
#include "tests/support/eventually.h"
#include "tests/support/json_path.h"
#include "tests/support/pos_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/cluster.h"
#include "tests/support/run_coro.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kToken = "test-token";
constexpr const char* kDB = "orvanta_jobs";

class DispatchTest : public ::testing::Test {
 protected:
  // With ORVANTA_TEST_LAYOUT=cluster the servers run on the harness's Redis Cluster (REDIS_CLUSTER=true).
  static bool OnCluster() { return OnClusterLayout(); }
  static std::string RedisURL() { return OnCluster() ? RedisCluster::Shared().Url() : RedisServer::Shared().Url(); }
  static void AddRedis(std::map<std::string, std::string>& env) {
    env["REDIS_URL"] = RedisURL();
    if (OnCluster()) env["REDIS_CLUSTER"] = "true";
  }
  void SetUp() override {
    if (OnCluster()) {
      RedisCluster::Shared().Reset();
    } else {
      RedisServer::Shared().FlushAll();
    }
  }
  void TearDown() override {
    agents_.clear();
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->RawLog() << "\n";
    server_.reset();
  }

  // The server with a 1 s lease and a fast poll; with the order database when asked.
  void Start(bool withDB = false, const std::map<std::string, std::string>& settings = {}) {
    port_ = detail::PickFreePort();
    std::map<std::string, std::string> env = {{"WS_TOKEN", kToken},
                                               {"PORT", std::to_string(port_)},
                                               {"JOB_LEASE_SECONDS", "1"},
                                               {"DISPATCH_POLL_MS", "50"}};
    AddRedis(env);
    for (const auto& [k, v] : settings) env[k] = v;
    if (withDB) {
      auto& db = MariaDBServer::Shared();
      db.CreateDatabase(kDB);
      db.Exec(kDB, std::string(kPointOfSaleTables) + R"sql(
        INSERT INTO print_jobs (restaurant_id, branch_id, printer_id, order_number, payload, status)
          VALUES (1, 101, 5, 'A1', '{}', 'printing'), (1, 101, 5, 'A2', '{}', 'printing'), (1, 101, 5, 'A3', '{}', 'printing');
      )sql");
      env["DB_DSN"] = db.TcpDsn(kDB);
    }
    ASSERT_TRUE(StartServer(server_, ORVANTA_SERVER_BIN, env));
  }

  // A second server on the same Redis, with the same `settings`; its port in `port`. Null (and the
  // test failed) when it does not come up.
  std::unique_ptr<ServerProcess> StartOther(const std::map<std::string, std::string>& settings, uint16_t& port) {
    port = detail::PickFreePort();
    std::map<std::string, std::string> env{{"WS_TOKEN", kToken}, {"PORT", std::to_string(port)}};
    AddRedis(env);
    env.insert(settings.begin(), settings.end());
    std::unique_ptr<ServerProcess> other;
    if (!StartServer(other, ORVANTA_SERVER_BIN, env)) return nullptr;
    return other;
  }

  WsClient& Agent(const std::string& printer) {
    agents_.push_back(WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer,
                                         {{"X-WS-TOKEN", kToken}}));
    return *agents_.back();
  }

  // Creates a one-printer job (through the server on `port`, ours by default); gives its job ID.
  // With `viaStore`, the job is written by a store client of the test's own, outside the server.
  std::string CreateJob(const std::string& printer, int maxAttempts = 3, uint16_t port = 0, bool viaStore = false) {
    if (viaStore) return CreateJobInStore(printer, maxAttempts);
    auto r = HttpRequest(port != 0 ? port : port_, "POST", "/v1/jobs",
                         R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Burger","quantity":1,"category":"grill"}],"default_printer_id":")" +
                             printer + R"(","max_attempts":)" + std::to_string(maxAttempts) + "}",
                         {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    return r ? Str(Parse(r->body), {"job", "job_id"}) : "";
  }

  json::value Job(const std::string& id) {
    auto r = HttpRequest(port_, "GET", "/v1/jobs/" + id);
    return r ? Parse(r->body) : json::value();
  }
  json::value Task(const std::string& jobID) {
    auto j = Job(jobID);
    if (!j.is_object() || !j.as_object().contains("tasks") || j.at("tasks").as_array().empty()) return {};
    return j.at("tasks").as_array()[0];
  }
  bool WaitJobStatus(const std::string& id, const std::string& status, std::chrono::milliseconds timeout = 5s) {
    return static_cast<bool>(Eventually([&] { return Str(Job(id), {"job", "status"}) == status; }, timeout, 20ms));
  }
  json::value Metrics() {
    auto r = HttpRequest(port_, "GET", "/metrics");
    return r ? Parse(r->body) : json::value();
  }
  std::int64_t Counter(const char* name) {
    auto m = Metrics();
    return m.is_object() && m.as_object().contains(name) ? m.at(name).as_int64() : -1;
  }

  static std::string CreateJobInStore(const std::string& printer, int maxAttempts) {
    boost::asio::io_context io;
    auto store = redis::Client::New(io.get_executor(), RedisServer::Shared().Url());
    EXPECT_TRUE(store);
    if (!store) return "";
    types::CreatePrinterJobRequest req;
    req.RestaurantID = "1";
    req.BranchID = "101";
    req.OrderRef = "T1";
    req.Items = std::vector<types::OrderItem>{{"Burger", 1, "grill"}};
    req.DefaultPrinterID = printer;
    req.MaxAttempts = maxAttempts;
    const auto ctx = platform::Context::Background();
    auto r = RunCoroHere(io, (*store)->CreateJob(ctx, req));
    (*store)->Close();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Job.JobID : "";
  }

  // Queues print_jobs row `row` (restaurant 1, branch 101, printer 5) as the ingest poller does.
  static void EnqueueRow(std::int64_t row, std::int64_t maxAttempts) {
    boost::asio::io_context io;
    auto store = redis::Client::New(platform::ExecutorSet{.Executors = {io.get_executor()}, .OneThreadEach = false},
                                    RedisURL(), OnCluster());
    ASSERT_TRUE(store);
    redis::SourcePrintJobInput in{.SourcePrintJobID = row, .RestaurantID = "1", .BranchID = "101", .PrinterID = "5",
                                  .OrderRef = "PRINTJOB-" + std::to_string(row), .Payload = "{}",
                                  .MaxAttempts = maxAttempts, .PrintBy = std::nullopt};
    // The context outlives the operation: the coroutine holds it by reference.
    const auto ctx = platform::Context::Background();
    auto r = RunCoroHere(io, (*store)->EnqueueSourcePrintJob(ctx, in));
    (*store)->Close();
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The row's status and response_printer once its status is `status`, else as they are at the end
  // of the wait (empty when there is no such row).
  static MariaDBServer::Row WaitRow(std::int64_t row, const std::string& status,
                                    std::chrono::milliseconds timeout = 5s) {
    MariaDBServer::Row last;
    (void)Eventually(
        [&] {
          auto rows = MariaDBServer::Shared().Query(
              kDB, "SELECT status, IFNULL(response_printer, '') FROM print_jobs WHERE id = " + std::to_string(row));
          last = rows.size() == 1 ? rows[0] : MariaDBServer::Row{};
          return !last.empty() && last[0] == status;
        },
        timeout, 20ms);
    return last;
  }

  static std::string Ack(const std::string& taskID, const std::string& status, const std::string& error = "") {
    return AckMessage(taskID, status, error);
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<WsClient>> agents_;
};

TEST_F(DispatchTest, RoadOfOneJob) {
  Start();
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  std::string jobID = CreateJob("kitchen");
  auto deliver = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(deliver);
  auto task = Parse(*deliver).at("data");
  EXPECT_EQ(Str(task, {"job_id"}), jobID);
  EXPECT_EQ(Str(task, {"status"}), "dispatched");
  EXPECT_EQ(Str(task, {"attempts"}), "1");
  EXPECT_NE(Str(task, {"leased_until_utc"}), "");
  EXPECT_EQ(Str(task, {"payload", "items"}), R"([{"name":"Burger","quantity":1,"category":"grill"}])");
  EXPECT_EQ(Str(task, {"stream_id"}), "");

  ASSERT_TRUE(agent.Write(Ack(Str(task, {"task_id"}), "completed")));
  ASSERT_TRUE(WaitJobStatus(jobID, "completed"));
  EXPECT_EQ(Str(Task(jobID), {"status"}), "completed");
  EXPECT_EQ(Counter("connected_agents"), 1);
  EXPECT_EQ(Counter("dispatched_tasks"), 1);
  EXPECT_EQ(Counter("completed_acks"), 1);
}

TEST_F(DispatchTest, EachAcknowledgementStatus) {
  Start();
  struct Case {
    std::string status;     // as the agent sends it
    int maxAttempts;
    std::string taskStatus;  // after the acknowledgement
    std::string lastError;
    const char* counter;
  };
  const std::vector<Case> cases = {
      {" completed ", 3, "completed", "", "completed_acks"},
      {"failed_retry", 3, "pending", "paper out", "retry_acks"},
      {"failed_retry", 1, "failed", "paper out", "retry_acks"},
      {"failed_final", 3, "failed", "paper out", "final_failed_acks"},
      {"done", 1, "failed", "invalid ack status", "retry_acks"},
  };
  auto& agent = Agent("p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " max " + std::to_string(c.maxAttempts));
    std::int64_t before = Counter(c.counter);
    std::string jobID = CreateJob("p", c.maxAttempts);
    auto deliver = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(deliver);
    std::string taskID = Str(Parse(*deliver), {"data", "task_id"});
    ASSERT_TRUE(agent.Write(Ack(" " + taskID + " ", c.status, "paper out")));
    if (c.taskStatus == "pending") {
      // Delivered again at once, with the attempt counted; this time it prints.
      auto again = agent.ReadUntil("job.deliver");
      ASSERT_TRUE(again);
      EXPECT_EQ(Str(Parse(*again), {"data", "attempts"}), "2");
      EXPECT_EQ(Str(Parse(*again), {"data", "last_error"}), "paper out");
      ASSERT_TRUE(agent.Write(Ack(taskID, "completed")));
      EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
    } else {
      EXPECT_TRUE(WaitJobStatus(jobID, c.taskStatus));
      EXPECT_EQ(Str(Task(jobID), {"last_error"}), c.lastError);
    }
    EXPECT_EQ(Counter(c.counter), before + 1);
  }
}

TEST_F(DispatchTest, LeaseExpiryDeliversAgainThenDeadLetters) {
  Start();
  auto& agent = Agent("slow");
  std::string jobID = CreateJob("slow", 2);
  auto first = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(first);
  std::string taskID = Str(Parse(*first), {"data", "task_id"});
  auto second = agent.ReadUntil("job.deliver", 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Str(Parse(*second), {"data", "attempts"}), "2");
  EXPECT_EQ(Str(Parse(*second), {"data", "last_error"}), "ack timeout");
  ASSERT_TRUE(WaitJobStatus(jobID, "failed"));
  EXPECT_EQ(Str(Task(jobID), {"last_error"}), "ack timeout");
  EXPECT_EQ(Counter("ack_timeouts"), 2);
  auto dlq = HttpRequest(port_, "GET", "/v1/dlq?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(dlq);
  EXPECT_NE(dlq->body.find(taskID), std::string::npos);

  // A late acknowledgement changes nothing.
  ASSERT_TRUE(agent.Write(Ack(taskID, "completed")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Str(Job(jobID), {"job", "status"}), "failed");
  EXPECT_EQ(Counter("completed_acks"), 0);

  // Replayed, it is delivered again and can complete.
  auto replay = HttpRequest(port_, "POST", "/v1/jobs/" + jobID + "/replay", "", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(replay && replay->status == 200) << (replay ? replay->body : "");
  auto third = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(third);
  ASSERT_TRUE(agent.Write(Ack(taskID, "completed")));
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
}

TEST_F(DispatchTest, DisconnectWithATaskOutRequeuesIt) {
  Start();
  auto& agent = Agent("k");
  std::string jobID = CreateJob("k");
  ASSERT_TRUE(agent.ReadUntil("job.deliver"));
  agent.Drop();
  EXPECT_TRUE(Eventually([&] { return Counter("requeued_tasks") >= 1; }, 10s, 20ms));
  EXPECT_EQ(Counter("requeued_tasks"), 1);
  EXPECT_EQ(Str(Task(jobID), {"status"}), "pending");
  EXPECT_EQ(Str(Task(jobID), {"last_error"}), "worker stopped before ack");
  EXPECT_EQ(Counter("connected_agents"), 0);

  auto& back = Agent("k");
  auto again = back.ReadUntil("job.deliver");
  ASSERT_TRUE(again);
  EXPECT_EQ(Str(Parse(*again), {"data", "attempts"}), "2");
  ASSERT_TRUE(back.Write(Ack(Str(Parse(*again), {"data", "task_id"}), "completed")));
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
  EXPECT_EQ(Counter("requeued_tasks"), 1);
}

// An agent that acknowledges and goes away at once: the outcome is recorded all the same, so the
// printed ticket is not delivered again once the lease is over.
TEST_F(DispatchTest, AnAckFollowedAtOnceByTheCloseIsRecorded) {
  Start();
  auto& agent = Agent("brief");
  std::string jobID = CreateJob("brief");
  auto m = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(m);
  ASSERT_TRUE(agent.Write(Ack(Str(Parse(*m), {"data", "task_id"}), "completed")));
  agent.Drop();
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
  EXPECT_EQ(Counter("completed_acks"), 1);
  EXPECT_EQ(Counter("requeued_tasks"), 0);
  EXPECT_EQ(server_->RawLog().find("record outcome"), std::string::npos) << server_->RawLog();
}

TEST_F(DispatchTest, AckOverAnotherPrintersSessionIsDropped) {
  Start();
  auto& kitchen = Agent("kitchen");
  auto& bar = Agent("bar");
  std::string jobID = CreateJob("kitchen");
  auto deliver = kitchen.ReadUntil("job.deliver");
  ASSERT_TRUE(deliver);
  std::string taskID = Str(Parse(*deliver), {"data", "task_id"});
  ASSERT_TRUE(bar.Write(Ack(taskID, "completed")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Str(Task(jobID), {"status"}), "dispatched");
  ASSERT_TRUE(kitchen.Write(Ack(taskID, "completed")));
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
  EXPECT_EQ(Counter("connected_agents"), 2);
}

// A newer connection with the same ID gets no second worker; the one worker delivers to it. When the
// older connection then goes away with a task out on it, that task is requeued and delivered to the
// newer one.
TEST_F(DispatchTest, NewerConnectionOfTheSameIDIsServedByTheOneWorker) {
  Start();
  auto& older = Agent("k");
  ASSERT_TRUE(older.ReadUntil("session.ready"));
  std::string first = CreateJob("k");
  ASSERT_TRUE(older.ReadUntil("job.deliver"));
  auto& newer = Agent("k");
  ASSERT_TRUE(newer.ReadUntil("session.ready"));
  EXPECT_EQ(Counter("connected_agents"), 1);
  older.Drop();
  auto again = newer.ReadUntil("job.deliver");
  ASSERT_TRUE(again);
  EXPECT_EQ(Str(Parse(*again), {"data", "job_id"}), first);
  ASSERT_TRUE(newer.Write(Ack(Str(Parse(*again), {"data", "task_id"}), "completed")));
  ASSERT_TRUE(WaitJobStatus(first, "completed"));

  std::string second = CreateJob("k");
  auto next = newer.ReadUntil("job.deliver");
  ASSERT_TRUE(next);
  ASSERT_TRUE(newer.Write(Ack(Str(Parse(*next), {"data", "task_id"}), "completed")));
  EXPECT_TRUE(WaitJobStatus(second, "completed"));
  EXPECT_EQ(Counter("connected_agents"), 1);
  EXPECT_EQ(Counter("requeued_tasks"), 1);
}

// Connections of one printer come and go in every interleaving while jobs arrive; whatever happened,
// the one left connected gets a worker and every job prints.
TEST_F(DispatchTest, ChurnNeverLeavesTheLiveAgentWithoutAWorker) {
  Start();
  std::vector<std::string> jobs;
  std::vector<std::jthread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([this] {
      for (int i = 0; i < 12; ++i) {
        auto c = WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=churn", {{"X-WS-TOKEN", kToken}});
        c->Read(std::chrono::milliseconds(i % 4 * 20));
        c->Drop();
      }
    });
  }
  for (int i = 0; i < 5; ++i) jobs.push_back(CreateJob("churn", 10));
  churn.clear();
  auto& agent = Agent("churn");
  std::set<std::string> done;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (done.size() < jobs.size() && std::chrono::steady_clock::now() < until) {
    auto m = agent.ReadUntil("job.deliver", 5s);
    if (!m) break;
    auto data = Parse(*m).at("data");
    agent.Write(Ack(Str(data, {"task_id"}), "completed"));
    done.insert(Str(data, {"job_id"}));
  }
  for (const auto& j : jobs) EXPECT_TRUE(WaitJobStatus(j, "completed")) << j;
  EXPECT_EQ(Counter("connected_agents"), 1);
}

// The order database hears of final outcomes of the tasks that came from it, and only of those.
// With a poll far longer than the test, only a wake-up can bring a task to an idle worker in time.
TEST_F(DispatchTest, ATaskAddedWhileTheWorkerPausesIsClaimedAtOnce) {
  Start(false, {{"DISPATCH_POLL_MS", "60000"}});
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  for (int round = 0; round < 3; ++round) {
    // Past the claim's own blocking read: the worker is in its pause.
    std::this_thread::sleep_for(700ms);
    std::string jobID = CreateJob("kitchen");
    auto deliver = agent.ReadUntil("job.deliver", 3s);
    ASSERT_TRUE(deliver) << "round " << round;
    agent.Write(Ack(Str(Parse(*deliver), {"data", "task_id"}), "completed"));
    EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
  }
}

TEST_F(DispatchTest, AWakeUpCrossesServerProcessesSharingTheStore) {
  Start(false, {{"DISPATCH_POLL_MS", "60000"}});
  const uint16_t otherPort = detail::PickFreePort();
  std::unique_ptr<ServerProcess> other;
  ASSERT_TRUE(StartServer(other, ORVANTA_SERVER_BIN,
                          {{"WS_TOKEN", kToken},
                           {"PORT", std::to_string(otherPort)},
                           {"REDIS_URL", RedisServer::Shared().Url()},
                           {"DISPATCH_POLL_MS", "60000"}}));
  auto& agent = Agent("bar");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  // Both processes subscribe to the store's wake channel in the background.
  ASSERT_TRUE(Eventually(
      [] { return RedisServer::Shared().Command({"PUBSUB", "NUMSUB", "pj:wake:0"}) == "pj:wake:0\n2"; }, 10s, 20ms));
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(700ms);
    // Created on the other process, whose wake-up reaches this one through the store's channel.
    std::string jobID = CreateJob("bar", 3, otherPort);
    auto deliver = agent.ReadUntil("job.deliver", 3s);
    ASSERT_TRUE(deliver) << "round " << round << ": a job created on the other process waited for the poll";
    EXPECT_EQ(Str(Parse(*deliver), {"data", "job_id"}), jobID);
    agent.Write(Ack(Str(Parse(*deliver), {"data", "task_id"}), "completed"));
    EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
  }
}

TEST_F(DispatchTest, WithoutWakeUpAnIdleWorkerWaitsForItsPoll) {
  Start(false, {{"DISPATCH_POLL_MS", "60000"}, {"DISPATCH_WAKE", "false"}});
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  std::this_thread::sleep_for(700ms);
  CreateJob("kitchen");
  EXPECT_FALSE(agent.ReadUntil("job.deliver", 1500ms));
}

// What a crash between two steps leaves behind is settled by the server's settler: a job whose
// status was never recomputed after its task ended, and a row outcome never written back.
TEST_F(DispatchTest, LeftoversOfACrashAreSettled) {
  Start(true);
  auto& redis = RedisServer::Shared();
  std::string jobID = CreateJob("nobody");
  std::string taskID = Str(Task(jobID), {"task_id"});
  const std::string longAgo = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      60000);
  // The task ended and the process died before the job was recomputed.
  redis.Command({"HSET", "pj:task:" + taskID, "status", "completed"});
  redis.Command({"ZADD", "pj:jobs:unsettled", longAgo, jobID});
  // A row's task was dead-lettered, and its outcome never reached the row.
  MariaDBServer::Shared().Exec(kDB, "UPDATE print_jobs SET status = 'printing' WHERE id = 2");
  redis.Command({"HSET", "pj:source:outcomes", "2", longAgo + "\tfailed\tmax attempts reached"});

  EXPECT_TRUE(WaitJobStatus(jobID, "completed", 10s));
  auto row = WaitRow(2, "failed", 10s);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "failed");
  EXPECT_EQ(row[1], " | ws-failed:max attempts reached");
  EXPECT_TRUE(Eventually([&] { return redis.Command({"HLEN", "pj:source:outcomes"}) == "0"; }, 10s, 20ms));
  EXPECT_EQ(redis.Command({"HLEN", "pj:source:outcomes"}), "0");
  EXPECT_EQ(redis.Command({"ZCARD", "pj:jobs:unsettled"}), "0");
}

// An order database that does not answer when a row's task is acknowledged neither holds the worker
// nor loses the row's outcome: it is written once the database is back.
TEST_F(DispatchTest, ARowOutcomeOutlastsTheOrderDatabaseBeingAway) {
  Start(true);
  EnqueueRow(1, 3);
  auto& agent = Agent("5");
  auto m = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(m);
  MariaDBServer::Shared().Pause();
  ASSERT_TRUE(agent.Write(Ack(Str(Parse(*m), {"data", "task_id"}), "completed")));
  // The worker goes on to the next task meanwhile.
  std::string next = CreateJob("5");
  auto m2 = agent.ReadUntil("job.deliver", 10s);
  EXPECT_TRUE(m2);
  if (m2) agent.Write(Ack(Str(Parse(*m2), {"data", "task_id"}), "completed"));
  EXPECT_TRUE(WaitJobStatus(next, "completed"));
  std::this_thread::sleep_for(1s);
  MariaDBServer::Shared().Resume();

  auto row = WaitRow(1, "completed", 30s);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "completed");
}

TEST_F(DispatchTest, OrderDatabaseRowsFollowTheirTasks) {
  Start(true);
  auto& agent = Agent("5");
  struct Case {
    std::int64_t row;
    std::string status;
    std::string rowStatus;
    std::string response;
  };
  for (const Case& c : {Case{1, "completed", "completed", ""}, Case{2, "failed_final", "failed", " | ws-failed:jammed"},
                        Case{3, "failed_retry", "failed", " | ws-failed:jammed"}}) {
    SCOPED_TRACE(c.status);
    EnqueueRow(c.row, 1);
    auto m = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(m);
    ASSERT_TRUE(agent.Write(Ack(Str(Parse(*m), {"data", "task_id"}), c.status, "jammed")));
    auto row = WaitRow(c.row, c.rowStatus);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], c.rowStatus);
    EXPECT_EQ(row[1], c.response);
  }
  // A job made over HTTP touches no row.
  std::string jobID = CreateJob("5", 1);
  auto m = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(m);
  ASSERT_TRUE(agent.Write(Ack(Str(Parse(*m), {"data", "task_id"}), "failed_final", "jammed")));
  ASSERT_TRUE(WaitJobStatus(jobID, "failed"));
  auto rows = MariaDBServer::Shared().Query(kDB, "SELECT COUNT(*) FROM print_jobs WHERE response_printer LIKE '%ws-failed%'");
  EXPECT_EQ(rows[0][0], "2");
}

// A server killed while a task of its agent is out: the agent reconnects to another server, which
// takes the task over once its lease has run out (not before, and not much after).
TEST_F(DispatchTest, ALeaseOfAKilledServerIsTakenOverByTheServerItsAgentMovesTo) {
  const std::map<std::string, std::string> settings{{"JOB_LEASE_SECONDS", "2"}, {"DISPATCH_POLL_MS", "500"}};
  Start(false, settings);
  uint16_t otherPort = 0;
  auto otherServer = StartOther(settings, otherPort);
  ASSERT_TRUE(otherServer);
  ServerProcess& other = *otherServer;

  auto& agent = Agent("moving");
  std::string jobID = CreateJob("moving");
  auto first = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(first);
  const auto deliveredAt = std::chrono::steady_clock::now();
  server_->Signal(SIGKILL);
  server_->WaitExit();

  auto moved = WsClient::MustDial(otherPort, "/ws?restaurant_id=1&branch_id=101&printer_id=moving",
                                  {{"X-WS-TOKEN", kToken}});
  auto again = moved->ReadUntil("job.deliver", 6s);
  ASSERT_TRUE(again) << other.RawLog();
  const auto after = std::chrono::steady_clock::now() - deliveredAt;
  EXPECT_GE(after, 1900ms);
  EXPECT_LE(after, 2s + 500ms + 1s);
  EXPECT_EQ(Str(Parse(*again), {"data", "task_id"}), Str(Parse(*first), {"data", "task_id"}));
  EXPECT_EQ(Str(Parse(*again), {"data", "attempts"}), "2");
  ASSERT_TRUE(moved->Write(Ack(Str(Parse(*again), {"data", "task_id"}), "completed")));
  port_ = otherPort;
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
}

// A server told to stop (a rolling restart) with two tasks out, on a long lease: the acknowledgement
// that arrives during the drain is recorded, so that task is not printed twice; the task still out
// when the drain ends goes back at once, and the server its agent moves to (told "going away")
// delivers it well before the lease would have run out. The server exits with status 0.
TEST_F(DispatchTest, ARestartedServerHandsItsTasksOverWithoutWaitingOutTheirLeases) {
  const std::map<std::string, std::string> settings{{"JOB_LEASE_SECONDS", "60"}, {"SHUTDOWN_DRAIN_SECONDS", "2"}};
  Start(false, settings);
  uint16_t otherPort = 0;
  auto otherServer = StartOther(settings, otherPort);
  ASSERT_TRUE(otherServer);
  ServerProcess& other = *otherServer;

  auto& held = Agent("held");
  auto& printing = Agent("printing");
  const std::string heldJob = CreateJob("held");
  const std::string printedJob = CreateJob("printing");
  auto heldTask = held.ReadUntil("job.deliver");
  auto printedTask = printing.ReadUntil("job.deliver");
  ASSERT_TRUE(heldTask && printedTask);

  const auto stoppedAt = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(printing.Write(Ack(Str(Parse(*printedTask), {"data", "task_id"}), "completed")));

  ASSERT_TRUE(held.WaitClosed(5s));
  EXPECT_EQ(held.CloseCode(), 1001);
  auto moved = WsClient::MustDial(otherPort, "/ws?restaurant_id=1&branch_id=101&printer_id=held",
                                  {{"X-WS-TOKEN", kToken}});
  auto again = moved->ReadUntil("job.deliver", 4s);
  ASSERT_TRUE(again) << other.RawLog();
  const auto after = std::chrono::steady_clock::now() - stoppedAt;
  EXPECT_GE(after, 1900ms);  // the drain waited for the acknowledgement that never came
  EXPECT_LE(after, 2s + 2s);
  EXPECT_EQ(Str(Parse(*again), {"data", "task_id"}), Str(Parse(*heldTask), {"data", "task_id"}));

  ASSERT_TRUE(printing.WaitClosed(2s));
  EXPECT_EQ(printing.CloseCode(), 1001);
  EXPECT_EQ(server_->WaitExit(10s), 0) << server_->RawLog();
  EXPECT_LE(std::chrono::steady_clock::now() - stoppedAt, 10s);

  port_ = otherPort;
  EXPECT_EQ(Str(Job(printedJob), {"job", "status"}), "completed");
  auto back = WsClient::MustDial(otherPort, "/ws?restaurant_id=1&branch_id=101&printer_id=printing",
                                 {{"X-WS-TOKEN", kToken}});
  EXPECT_FALSE(back->ReadUntil("job.deliver", 1s));
  ASSERT_TRUE(moved->Write(Ack(Str(Parse(*again), {"data", "task_id"}), "completed")));
  EXPECT_TRUE(WaitJobStatus(heldJob, "completed"));
}

// A second signal during the drain skips what is left of it: the task out goes back at once.
TEST_F(DispatchTest, ASecondSignalSkipsTheRestOfTheDrain) {
  Start(false, {{"JOB_LEASE_SECONDS", "60"}, {"SHUTDOWN_DRAIN_SECONDS", "8"}});
  auto& agent = Agent("held");
  CreateJob("held");
  auto task = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(task);
  const auto stoppedAt = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  server_->Signal(SIGINT);
  ASSERT_TRUE(agent.WaitClosed(3s));
  EXPECT_EQ(agent.CloseCode(), 1001);
  EXPECT_EQ(server_->WaitExit(5s), 0) << server_->RawLog();
  EXPECT_LE(std::chrono::steady_clock::now() - stoppedAt, 3s);
  // Back in the queue, not held by the lease of a server that is gone.
  const std::string taskKey = "pj:task:" + Str(Parse(*task), {"data", "task_id"});
  EXPECT_EQ(RedisServer::Shared().Command({"HMGET", taskKey, "status", "last_error"}), "pending\nworker stopped before ack");
  EXPECT_EQ(RedisServer::Shared().Command({"XPENDING", redis::streamKey("1", "101", "held"),
                                           std::string(redis::kDispatchGroup)}).substr(0, 2), "0\n");
}

// Announcements made while the wake-up subscriber is away are lost; once it is back, every idle
// worker looks for itself once, within a poll interval, instead of at its slow safety claim.
TEST_F(DispatchTest, AWakeUpMissedWhileTheSubscriberWasAwayIsMadeGood) {
  Start(false, {{"DISPATCH_POLL_MS", "1000"}});
  auto& redis = RedisServer::Shared();
  auto& agent = Agent("quiet");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  EXPECT_TRUE(Eventually([&] { return redis.Command({"PUBSUB", "NUMSUB", "pj:wake:0"}) == "pj:wake:0\n1"; }, 10s, 20ms));
  // The subscriber is refused while the job is added, so the job's announcement reaches nobody.
  redis.Command({"ACL", "SETUSER", "default", "-subscribe"});
  struct Allow {
    RedisServer& redis;
    ~Allow() { redis.Command({"ACL", "SETUSER", "default", "+subscribe"}); }
  } allowAgain{redis};
  redis.Command({"CLIENT", "KILL", "TYPE", "pubsub"});
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(redis.Command({"PUBSUB", "NUMSUB", "pj:wake:0"}), "pj:wake:0\n0");
  std::string jobID = CreateJob("quiet", 3, 0, /*viaStore=*/true);
  // Nothing claims it meanwhile (a timed-out read would spoil the agent's connection: look at the task).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Str(Task(jobID), {"status"}), "pending");
  redis.Command({"ACL", "SETUSER", "default", "+subscribe"});
  // Back within its reconnect backoff (at most 2 s), then a claim within one poll interval.
  auto deliver = agent.ReadUntil("job.deliver", 5s);
  ASSERT_TRUE(deliver);
  EXPECT_EQ(Str(Parse(*deliver), {"data", "job_id"}), jobID);
}

// A Redis that stops answering while an acknowledgement is recorded: the failed write is logged with
// the task and counted, "completed" is not counted, and nothing is lost once Redis is back.
TEST_F(DispatchTest, AnOutcomeThatCannotBeWrittenIsLoggedAndCounted) {
  Start();
  auto& agent = Agent("stall");
  std::string jobID = CreateJob("stall");
  auto m = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(m);
  const std::string taskID = Str(Parse(*m), {"data", "task_id"});
  RedisServer::Shared().Pause();
  ASSERT_TRUE(agent.Write(Ack(taskID, "completed")));
  EXPECT_TRUE(server_->WaitForLog("record outcome of task=" + taskID + " failed", 15s)) << server_->RawLog();
  EXPECT_EQ(Counter("store_write_failures"), 1);
  EXPECT_EQ(Counter("completed_acks"), 0);
  RedisServer::Shared().Resume();

  // The script may still run once Redis reads it (it was sent before the connection was dropped);
  // otherwise the task is delivered again after its lease. Either way the job ends completed.
  if (auto again = agent.ReadUntil("job.deliver", 5s)) {
    EXPECT_EQ(Str(Parse(*again), {"data", "task_id"}), taskID);
    ASSERT_TRUE(agent.Write(Ack(taskID, "completed")));
    EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
    EXPECT_EQ(Counter("completed_acks"), 1);
  }
  EXPECT_TRUE(WaitJobStatus(jobID, "completed"));
}

}  // namespace
}  // namespace orvanta::testing
