// Tickets that know when to print, through the real server process: print-by deadlines (queued, out
// for acknowledgement, across a restart, rows of the order database), not-before times, and backup
// printers (the move, its race with the printer's agent coming back, and the way back). With
// ORVANTA_TEST_LAYOUT=cluster the server runs on the harness's Redis Cluster (layout_redis.h), where
// these timers run per branch.

#include <csignal>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/time.h"
#include "internal/redis/store.h"
#include "tests/support/agent_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/json_path.h"
#include "tests/support/layout_redis.h"
#include "tests/support/pos_schema.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace json = boost::json;

// Start gives this to the server as WS_TOKEN, while Agent, Post and the dead-letter request send
// it in the X-WS-TOKEN header, so both sides have to use the same constant.
constexpr const char* kToken = "test-token";
constexpr const char* kDB = "orvanta_tickets";

// Gives the UTC time `d` from now as RFC 3339 text for the request fields. It is computed at the
// call, so a string built early ages while the test runs. A negative value gives a past time:
// In(-5s) is a deadline already five seconds gone.
std::string In(std::chrono::milliseconds d) {
  return platform::FormatRFC3339(platform::Time::Now().Add(d).UTC());
}

class TicketsTest : public ::testing::Test {
 protected:
  void SetUp() override { layout::Reset(); }
  void TearDown() override {
    agents_.clear();
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->RawLog() << "\n";
    server_.reset();
  }

  void Start(const std::map<std::string, std::string>& settings = {}) {
    port_ = detail::PickFreePort();
    std::map<std::string, std::string> env = {{"WS_TOKEN", kToken},
                                               {"PORT", std::to_string(port_)},
                                               {"JOB_LEASE_SECONDS", "2"},
                                               {"DISPATCH_POLL_MS", "100"},
                                               {"WS_PING_SECONDS", "1"}};
    layout::AddRedis(env);
    for (const auto& [k, v] : settings) env[k] = v;
    ASSERT_TRUE(StartServer(server_, ORVANTA_SERVER_BIN, env));
  }

  // The returned reference stays valid when more agents are added: the vector may move its
  // pointers, but not the clients they own. The connection stays open until TearDown.
  WsClient& Agent(const std::string& printer) {
    agents_.push_back(WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer,
                                         {{"X-WS-TOKEN", kToken}}));
    return *agents_.back();
  }

  // The result is empty when no reply came, so callers test it before reading the status or body.
  std::optional<HttpReply> Post(const std::string& target, const std::string& body) {
    return HttpRequest(port_, "POST", target, body, {{"X-WS-TOKEN", kToken}});
  }
  // Creates a one-printer job with `extra` members added to the request; gives its job ID.
  std::string CreateJob(const std::string& printer, const std::string& extra = "") {
    // The literal ends inside the printer's opening quote, which is closed after the name. `extra`
    // therefore has to begin with a comma, as in ,"ttl_seconds":1 and the final brace closes the
    // object.
    auto r = Post("/v1/jobs", R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Soup","quantity":1,"category":"hot"}],"default_printer_id":")" +
                                  printer + "\"" + extra + "}");
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The caller goes on with whatever ID is returned, which is empty when there was no
    // reply.
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    return r ? Str(Parse(r->body), {"job", "job_id"}) : "";
  }
  // Gives the job's first task as the API shows it now, or a JSON null when the request fails or
  // the job has no tasks. Each call asks the server again, so two calls in a row may show
  // different states.
  json::value Task(const std::string& jobID) {
    auto r = HttpRequest(port_, "GET", "/v1/jobs/" + jobID);
    if (!r || r->status != 200) return {};
    auto j = Parse(r->body);
    return j.at("tasks").as_array().empty() ? json::value() : j.at("tasks").as_array()[0];
  }
  // Waits until the job's only task has `status`.
  bool WaitTask(const std::string& jobID, const std::string& status, std::chrono::milliseconds timeout = 8s) {
    // The steady clock keeps the timeout right if the system time is changed. The status is
    // sampled about every 50 ms, so a state that lasts less than that can be missed; wait for
    // states that stay.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Str(Task(jobID), {"status"}) == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static json::value Delivered(const std::string& message) { return Parse(message).at("data"); }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  // Declared after server_, so the clients are destroyed first even without TearDown.
  std::vector<std::unique_ptr<WsClient>> agents_;
};

TEST_F(TicketsTest, NewFieldsAreCheckedOnCreation) {
  Start();
  const std::string base =
      R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Soup","quantity":1,"category":"hot"}],"default_printer_id":"kitchen")";
  // `extra` is put after the last member of `base`, hence the leading commas. In the second case
  // the ticket could start at +120 s but would have to be printed by +60 s, which no time
  // satisfies.
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      {R"(,"print_by_utc":")" + In(60s) + R"(","ttl_seconds":30)", "print_by_utc and ttl_seconds are exclusive"},
      {R"(,"print_by_utc":")" + In(60s) + R"(","not_before_utc":")" + In(120s) + "\"",
       "not_before_utc is after print_by_utc"},
      {R"(,"ttl_seconds":-1)", "ttl_seconds must be between 0 and 50000000"},
      {R"(,"print_by_utc":"tomorrow")", "invalid json payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = Post("/v1/jobs", base + c.extra + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, HasSubstr(c.error));
  }
  // A deadline given as seconds shows as a time; a registration cannot name its own printer as backup.
  auto job = CreateJob("kitchen", R"(,"ttl_seconds":600)");
  EXPECT_FALSE(Str(Task(job), {"print_by_utc"}).empty());
  auto reg = Post("/v1/printers",
                  R"({"restaurant_id":"1","branch_id":"101","printer_id":"kitchen","backup_printer_id":"kitchen"})");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 400);
}

TEST_F(TicketsTest, ADeadlinePassingWhileQueuedFailsTheTaskWithoutAnAgent) {
  Start();
  // One deadline is past at creation and the other passes in the queue a second later. No agent is
  // connected, so the server has to fail both by itself.
  const std::string late = CreateJob("kitchen", R"(,"print_by_utc":")" + In(-5s) + "\"");
  const std::string soon = CreateJob("kitchen", R"(,"ttl_seconds":1)");
  for (const auto& job : {late, soon}) {
    ASSERT_TRUE(WaitTask(job, "failed")) << Task(job);
    EXPECT_EQ(Str(Task(job), {"last_error"}), "expired");
  }
  auto dlq = HttpRequest(port_, "GET", "/v1/dlq?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(dlq);
  // Exactly two is a sound check because SetUp emptied Redis.
  EXPECT_EQ(Parse(dlq->body).at("entries").as_array().size(), 2u) << dlq->body;
  // The agent that connects afterwards gets neither.
  auto& agent = Agent("kitchen");
  // Waiting for the session first makes the silence below meaningful: the agent is connected and
  // could be given work. 1500 ms spans about 15 dispatch polls of 100 ms.
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  EXPECT_FALSE(agent.ReadUntil("job.deliver", 1500ms));
}

TEST_F(TicketsTest, AReplayGivesANewDeadlineOnlyWhenAskedFor) {
  Start();
  // Zero is the lowest accepted value and puts the deadline at the moment of creation, which gives
  // a failed task quickly.
  const std::string job = CreateJob("kitchen", R"(,"ttl_seconds":0)");
  ASSERT_TRUE(WaitTask(job, "failed")) << Task(job);
  // Without a body the replayed task has no deadline: it waits for an agent.
  auto r = Post("/v1/jobs/" + job + "/replay", "");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  ASSERT_TRUE(WaitTask(job, "pending"));
  EXPECT_FALSE(Task(job).as_object().contains("print_by_utc")) << Task(job);
  // A deadline carried over from the first run would already be past, and the task would fail
  // again within this wait.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Str(Task(job), {"status"}), "pending");

  // Expired again through a new replay's deadline.
  const std::string other = CreateJob("kitchen", R"(,"ttl_seconds":0)");
  ASSERT_TRUE(WaitTask(other, "failed"));
  r = Post("/v1/jobs/" + other + "/replay", R"({"ttl_seconds":1})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_FALSE(Str(Task(other), {"print_by_utc"}).empty());
  ASSERT_TRUE(WaitTask(other, "failed")) << Task(other);
  EXPECT_EQ(Str(Task(other), {"last_error"}), "expired");
  // The task has failed again, the state in which the replay above was accepted, so the refusal
  // comes from giving both kinds of deadline.
  r = Post("/v1/jobs/" + other + "/replay", R"({"ttl_seconds":1,"print_by_utc":")" + In(5s) + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(TicketsTest, AnAcknowledgementAfterTheDeadlineCountsWhileTheLeaseRuns) {
  // The longer lease leaves room between the two limits: the deadline passes at about 1 s, the
  // acknowledgement goes out at about 2 s and the lease ends at about 4 s. With the default of 2 s
  // the last two would coincide.
  Start({{"JOB_LEASE_SECONDS", "4"}});
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  const std::string job = CreateJob("kitchen", R"(,"ttl_seconds":1)");
  auto delivery = agent.ReadUntil("job.deliver");
  ASSERT_TRUE(delivery);
  std::this_thread::sleep_for(2s);  // past the deadline, within the lease
  ASSERT_TRUE(agent.Write(AckMessage(Str(Delivered(*delivery), {"task_id"}), "completed")));
  ASSERT_TRUE(WaitTask(job, "completed")) << Task(job);
}

TEST_F(TicketsTest, ATaskOutPastItsDeadlineIsNotDeliveredAgain) {
  // The task goes out just after creation, so its one-second lease ends just after its one-second
  // deadline.
  Start({{"JOB_LEASE_SECONDS", "1"}});
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  const std::string job = CreateJob("kitchen", R"(,"ttl_seconds":1)");
  ASSERT_TRUE(agent.ReadUntil("job.deliver"));
  // No acknowledgement: the lease ends after the deadline, and the task fails instead of coming back.
  ASSERT_TRUE(WaitTask(job, "failed")) << Task(job);
  // The error text tells an expired ticket from a task that failed for another reason.
  EXPECT_EQ(Str(Task(job), {"last_error"}), "expired");
  EXPECT_FALSE(agent.ReadUntil("job.deliver", 1500ms));
}

TEST_F(TicketsTest, ADeadlineHoldsAcrossAServerKilledAndRestarted) {
  Start();
  const std::string job = CreateJob("kitchen", R"(,"ttl_seconds":2)");
  // SIGKILL leaves the process no chance to save anything on exit, so the new server can know the
  // deadline only from what was already in Redis.
  server_->Signal(SIGKILL);
  (void)server_->WaitExit();
  Start();
  ASSERT_TRUE(WaitTask(job, "failed")) << Task(job);
  EXPECT_EQ(Str(Task(job), {"last_error"}), "expired");
}

TEST_F(TicketsTest, ARowPastItsDeadlineIsWrittenBackAsFailed) {
  auto& db = MariaDBServer::Shared();
  db.CreateDatabase(kDB);
  db.Exec(kDB, std::string(kPointOfSaleTables) + R"sql(
    INSERT INTO print_jobs (restaurant_id, branch_id, printer_id, order_number, payload, status)
      VALUES (1, 101, 5, 'A1', '{}', 'printing');
  )sql");
  Start({{"DB_DSN", db.TcpDsn(kDB)}});
  // Queued as the poller does with PRINT_TTL_SECONDS, the deadline already gone.
  boost::asio::io_context io;
  const platform::ExecutorSet executors{.Executors = {io.get_executor()}, .OneThreadEach = false};
  auto store = redis::Client::New(executors, layout::RedisURL(), layout::OnCluster());
  ASSERT_TRUE(store);
  redis::SourcePrintJobInput in{.SourcePrintJobID = 1, .RestaurantID = "1", .BranchID = "101", .PrinterID = "5",
                                .OrderRef = "PRINTJOB-1", .Payload = "{}", .MaxAttempts = 3,
                                .PrintBy = platform::Time::Now().Add(-1s)};
  const auto ctx = platform::Context::Background();
  auto done = boost::asio::co_spawn(io, (*store)->EnqueueSourcePrintJob(ctx, in), boost::asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) io.run_one();
  ASSERT_TRUE(done.get());
  (*store)->Close();
  MariaDBServer::Row row;
  // The settler writes outcomes that no worker wrote (this one came from the timers) once they are 10 s old.
  for (int i = 0; i < 600; ++i) {
    auto rows = db.Query(kDB, "SELECT status, IFNULL(response_printer, '') FROM print_jobs WHERE id = 1");
    if (rows.size() == 1 && rows[0][0] == "failed") {
      row = rows[0];
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(row.empty()) << "row never failed";
  EXPECT_THAT(row[1].value_or(""), HasSubstr("expired"));
}

TEST_F(TicketsTest, ANotBeforeTimeHoldsTheDeliveryUntilThen) {
  Start();
  auto& agent = Agent("kitchen");
  ASSERT_TRUE(agent.ReadUntil("session.ready"));
  // Taken before the request is built, so it is no later than the time In(2s) puts into the job.
  const auto firing = std::chrono::system_clock::now() + 2s;
  const std::string job = CreateJob("kitchen", R"(,"not_before_utc":")" + In(2s) + "\"");
  EXPECT_FALSE(Str(Task(job), {"not_before_utc"}).empty());
  auto delivery = agent.ReadUntil("job.deliver", 6s);
  ASSERT_TRUE(delivery);
  // Not before its time (a little slack for the clocks' rounding), and its lease starts then.
  EXPECT_GE(std::chrono::system_clock::now(), firing - 50ms);
  auto leased = platform::ParseRFC3339(Str(Delivered(*delivery), {"leased_until_utc"}));
  ASSERT_TRUE(leased);
  // With the default lease of 2 s, a task created at 0 s and delivered at 2 s is leased until
  // about 4 s, which passes the limit of 3 s. A lease counted from creation would end at about 2 s
  // and fail here.
  EXPECT_GE(leased->UnixMilli(), platform::Time::Now().UnixMilli() + 1000);
  ASSERT_TRUE(agent.Write(AckMessage(Str(Delivered(*delivery), {"task_id"}), "completed")));
  ASSERT_TRUE(WaitTask(job, "completed"));
}

TEST_F(TicketsTest, ATaskWaitingForAnOfflinePrinterPrintsOnItsBackupAndLaterOnesGoBack) {
  Start({{"BACKUP_AFTER_SECONDS", "1"}});
  auto reg = Post("/v1/printers", R"({"restaurant_id":"1","branch_id":"101","printer_id":"kitchen","backup_printer_id":"bar"})");
  ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : "");
  // Only the backup has an agent. The kitchen has none, so its task waits out the one second and
  // then moves.
  auto& bar = Agent("bar");
  ASSERT_TRUE(bar.ReadUntil("session.ready"));
  const std::string job = CreateJob("kitchen");
  auto delivery = bar.ReadUntil("job.deliver", 8s);
  ASSERT_TRUE(delivery);
  auto task = Delivered(*delivery);
  EXPECT_EQ(Str(task, {"backup_for"}), "kitchen");
  // The move keeps the printer the ticket was meant for. The backup shows only in backup_for here
  // and in routed_to_printer_id on the task.
  EXPECT_EQ(Str(task, {"printer_id"}), "kitchen");
  ASSERT_TRUE(bar.Write(AckMessage(Str(task, {"task_id"}), "completed")));
  ASSERT_TRUE(WaitTask(job, "completed"));
  EXPECT_EQ(Str(Task(job), {"routed_to_printer_id"}), "bar");
  EXPECT_EQ(Str(Task(job), {"printer_id"}), "kitchen");

  // The kitchen's agent is back: its next ticket is its own.
  auto& kitchen = Agent("kitchen");
  // The next job is created only once the kitchen is connected, so that it has no reason to move.
  ASSERT_TRUE(kitchen.ReadUntil("session.ready"));
  const std::string next = CreateJob("kitchen");
  auto own = kitchen.ReadUntil("job.deliver");
  ASSERT_TRUE(own);
  EXPECT_EQ(Str(Delivered(*own), {"backup_for"}), "");
  // 1500 ms is longer than the one second after which a waiting task would move to the backup.
  EXPECT_FALSE(bar.ReadUntil("job.deliver", 1500ms));
}

// A task held on a backup whose agent went away (mid-delivery) does not stay stranded there: once its
// lease is over it goes back to its own printer, which is online again, and is delivered there once.
TEST_F(TicketsTest, ATaskStrandedOnABackupWhoseAgentLeftGoesBackToItsPrinter) {
  Start({{"BACKUP_AFTER_SECONDS", "1"}});
  ASSERT_TRUE(Post("/v1/printers",
                   R"({"restaurant_id":"1","branch_id":"101","printer_id":"kitchen","backup_printer_id":"bar"})"));
  auto bar = WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=bar", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(bar->ReadUntil("session.ready"));
  const std::string job = CreateJob("kitchen");
  auto onBackup = bar->ReadUntil("job.deliver", 8s);
  ASSERT_TRUE(onBackup);
  const std::string taskID = Str(Delivered(*onBackup), {"task_id"});
  bar->Drop();  // gone without an answer, the task out for acknowledgement
  bar.reset();

  auto& kitchen = Agent("kitchen");
  ASSERT_TRUE(kitchen.ReadUntil("session.ready"));
  auto home = kitchen.ReadUntil("job.deliver", 10s);
  ASSERT_TRUE(home) << "the task stayed on the backup";
  auto task = Delivered(*home);
  EXPECT_EQ(Str(task, {"task_id"}), taskID);
  EXPECT_EQ(Str(task, {"backup_for"}), "");
  ASSERT_TRUE(kitchen.Write(AckMessage(taskID, "completed")));
  ASSERT_TRUE(WaitTask(job, "completed"));
  EXPECT_EQ(Str(Task(job), {"routed_to_printer_id"}), "");
  EXPECT_FALSE(kitchen.ReadUntil("job.deliver", 1500ms));  // delivered once
  EXPECT_TRUE(server_->WaitForLog("task=" + taskID + " of printer=kitchen back from its backup"));
}

TEST_F(TicketsTest, TheBackupMoveRacingThePrinterComingBackDeliversEachTaskOnce) {
  // The lease outlasts the 20 s loop below, so no task can come back through an expired lease and
  // add an attempt that has nothing to do with the race.
  Start({{"BACKUP_AFTER_SECONDS", "1"}, {"JOB_LEASE_SECONDS", "30"}});
  ASSERT_TRUE(Post("/v1/printers",
                   R"({"restaurant_id":"1","branch_id":"101","printer_id":"kitchen","backup_printer_id":"bar"})"));
  auto& bar = Agent("bar");
  ASSERT_TRUE(bar.ReadUntil("session.ready"));
  std::vector<std::string> jobs;
  for (int i = 0; i < 30; ++i) jobs.push_back(CreateJob("kitchen"));
  // The kitchen comes back right about when the tasks become due for the move.
  std::this_thread::sleep_for(1000ms);
  auto& kitchen = Agent("kitchen");
  ASSERT_TRUE(kitchen.ReadUntil("session.ready"));
  // Each agent has one task out at a time: the job's task shows which agent holds it, that agent reads
  // it and acknowledges. A task delivered to both would count a second attempt.
  std::map<std::string, int> deliveries;
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::size_t completed = 0;
  while (completed < jobs.size() && std::chrono::steady_clock::now() < until) {
    // Counted afresh in each round, since every job is looked at again.
    completed = 0;
    for (const auto& job : jobs) {
      auto t = Task(job);
      const std::string status = Str(t, {"status"});
      if (status == "completed") ++completed;
      // A task can still show as dispatched after its acknowledgement was written but not yet
      // handled. Reading for it again would wait for a message that is not coming, so tasks
      // already counted are skipped.
      if (status != "dispatched" || deliveries.contains(Str(t, {"task_id"}))) continue;
      WsClient& holder = Str(t, {"routed_to_printer_id"}) == "bar" ? bar : kitchen;
      auto m = holder.ReadUntil("job.deliver");
      ASSERT_TRUE(m) << t;
      // The ID comes from the message and not from `t`, so a delivery of some other task is
      // counted under its own ID and shows in the final check.
      const std::string id = Str(Delivered(*m), {"task_id"});
      ++deliveries[id];
      ASSERT_TRUE(holder.Write(AckMessage(id, "completed")));
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(completed, jobs.size());
  int onBackup = 0;
  for (const auto& job : jobs) {
    auto t = Task(job);
    EXPECT_EQ(t.at("attempts").as_int64(), 1) << t;
    // A task that was never read has no entry; the lookup then gives 0 and the check fails.
    EXPECT_EQ(deliveries[Str(t, {"task_id"})], 1) << t;
    if (Str(t, {"routed_to_printer_id"}) == "bar") ++onBackup;
  }
  // The split depends on timing, so it is printed and not checked.
  std::cerr << onBackup << " of " << jobs.size() << " tasks went to the backup\n";
}

}  // namespace
}  // namespace orvanta::testing
