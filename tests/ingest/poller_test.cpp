// The ingest poller through the real server: print_jobs rows of a real MariaDB become jobs in a real
// Redis, a WebSocket test agent prints them, and the outcomes come back to the rows. With
// ORVANTA_TEST_LAYOUT=cluster the server runs on the harness's Redis Cluster (layout_redis.h).

#include <mysql.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/platform/json.h"
#include "tests/support/agent_messages.h"
#include "tests/support/eventually.h"
#include "tests/support/json_path.h"
#include "tests/support/layout_redis.h"
#include "tests/support/pos_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"
#include "tests/webhooks/hook_endpoint.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kToken = "test-token";
constexpr const char* kDB = "orvanta_ingest";
constexpr const char* kDedupe = "source print job already enqueued";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    agents_.clear();
    server_.reset();
  }

  // A clean Redis and a fresh order database with the point-of-sale tables.
  void Reset() {
    agents_.clear();
    server_.reset();
    layout::Reset();
    auto& db = MariaDBServer::Shared();
    db.CreateDatabase(kDB);
    db.Exec(kDB, kPointOfSaleTables);
  }

  std::map<std::string, std::string> Env(const std::string& mode, int pollMs) {
    port_ = detail::PickFreePort();
    std::map<std::string, std::string> env{{"WS_TOKEN", kToken},
                                           {"PORT", std::to_string(port_)},
                                           {"DB_DSN", MariaDBServer::Shared().TcpDsn(kDB)},
                                           {"DISPATCH_POLL_MS", "50"},
                                           {"INGEST_ENABLED", "true"},
                                           {"INGEST_MODE", mode},
                                           {"INGEST_POLL_MS", std::to_string(pollMs)}};
    layout::AddRedis(env);
    return env;
  }
  void Start(std::map<std::string, std::string> env) {
    if (!env.contains("PORT")) env["PORT"] = std::to_string(port_ = detail::PickFreePort());
    ASSERT_TRUE(StartServer(server_, ORVANTA_SERVER_BIN, env));
  }
  void Start(const std::string& mode, int pollMs, std::map<std::string, std::string> extra = {}) {
    auto env = Env(mode, pollMs);
    for (auto& [k, v] : extra) env[k] = v;
    Start(std::move(env));
  }

  WsClient& Agent(const std::string& printer) {
    agents_.push_back(WsClient::MustDial(port_, "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer,
                                         {{"X-WS-TOKEN", kToken}}));
    return *agents_.back();
  }

  // Rows as "(id, restaurant_id, branch_id, printer_id, order_number, payload, max_retries)" tuples.
  static void Insert(const std::string& tuples) {
    MariaDBServer::Shared().Exec(
        kDB, "INSERT INTO print_jobs (id, restaurant_id, branch_id, printer_id, order_number, payload, max_retries) "
             "VALUES " + tuples);
  }
  static std::optional<std::string> Column(std::int64_t id, const std::string& column) {
    auto rows = MariaDBServer::Shared().Query(kDB, "SELECT " + column + " FROM print_jobs WHERE id = " + std::to_string(id));
    return rows.size() == 1 ? rows[0][0] : std::nullopt;
  }
  static std::string Status(std::int64_t id) { return Column(id, "status").value_or("(none)"); }
  static bool WaitStatus(std::int64_t id, const std::string& status, std::chrono::milliseconds timeout = 5s) {
    return Eventually([&] { return Status(id) == status; }, timeout);
  }
  static int CountRows(const std::string& where) {
    auto rows = MariaDBServer::Shared().Query(kDB, "SELECT COUNT(*) FROM print_jobs WHERE " + where);
    return std::stoi(rows[0][0].value_or("0"));
  }

  // The store's keys of branch 1/`branch` and one command on the Redis that holds the first key named.
  static redis::BranchKeys K(std::string_view branch = "101") { return layout::Keys("1", branch); }
  static std::string Redis(const std::vector<std::string>& args) { return layout::Command(args); }

  // Whether the store holds the dedupe marker of the row (of branch 1/`branch`), that is whether the
  // row was queued.
  static bool Queued(std::int64_t id, std::string_view branch = "101") {
    return Redis({"EXISTS", K(branch).SourceMarker(id)}) == "1";
  }
  // Records of claims a poller made earlier (of a server that died, say), as "<row>:<claimant>" members
  // of branch 1/`branch` with their scores, listed as the store lists them.
  static void SeedClaims(std::string_view branch, const std::vector<std::pair<std::string, std::string>>& records) {
    std::vector<std::string> add{"ZADD", K(branch).IngestClaims()};
    for (const auto& [score, member] : records) add.insert(add.end(), {score, member});
    Redis(add);
    Redis({"SADD", K(branch).IngestClaimKeys(), K(branch).IngestClaims()});
    layout::ListBranch("1", branch);
  }
  static int Count(const std::string& text) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // The jobs of branch 1/101.
  static int Jobs() { return Count(Redis({"KEYS", K().Job("*")})); }

  // The poller's log lines so far.
  std::vector<std::string> IngestLines() const {
    std::vector<std::string> out;
    for (auto& line : server_->LogLines()) {
      if (line.starts_with("ingest ")) out.push_back(line);
    }
    return out;
  }
  int LinesWith(const std::string& needle) const {
    int n = 0;
    for (auto& line : server_->LogLines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<WsClient>> agents_;
};

// A pending row becomes a one-item job for its printer in either mode; the agent's outcome is written
// back to the row, and a job made over HTTP never touches the table.
TEST_F(IngestTest, RowsBecomeOneItemJobsAndOutcomesFlowBack) {
  for (const std::string mode : {"active", "shadow"}) {
    SCOPED_TRACE(mode);
    Reset();
    Insert(R"((1, 1, 101, 5, 'A1', '{"lines":["1x Soup"]}', 3), (2, 1, 101, 5, 'A2', '{}', 1))");
    Start(mode, 100);
    auto& agent = Agent("5");

    auto first = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(first);
    auto task = Parse(*first).at("data");
    EXPECT_EQ(Str(task, {"restaurant_id"}), "1");
    EXPECT_EQ(Str(task, {"branch_id"}), "101");
    EXPECT_EQ(Str(task, {"printer_id"}), "5");
    EXPECT_EQ(Str(task, {"max_attempts"}), "3");
    EXPECT_EQ(Str(task, {"payload"}),
              R"({"order_ref":"A1","printer_id":"5","items":[{"name":"source_print_job","quantity":1,"category":"source"}]})");
    // Delivered while the row is claimed (active) or still pending (shadow).
    EXPECT_EQ(Status(1), mode == "active" ? "printing" : "pending");
    const std::string taskKey = K().Task(Str(task, {"task_id"}));
    EXPECT_EQ(Redis({"HGET", taskKey, "source_print_job_id"}), "1");
    EXPECT_EQ(Redis({"HGET", taskKey, "source_payload"}), R"({"lines":["1x Soup"]})");
    auto job = HttpRequest(port_, "GET", "/v1/jobs/" + Str(task, {"job_id"}));
    ASSERT_TRUE(job);
    EXPECT_EQ(Str(Parse(job->body), {"job", "order_ref"}), "A1");
    EXPECT_EQ(Str(Parse(job->body), {"job", "total_tasks"}), "1");

    ASSERT_TRUE(agent.Write(AckMessage(Str(task, {"task_id"}), "completed")));
    EXPECT_TRUE(WaitStatus(1, "completed"));
    EXPECT_TRUE(Column(1, "printed_at").has_value());

    auto second = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(second);
    ASSERT_TRUE(agent.Write(AckMessage(Str(Parse(*second), {"data", "task_id"}), "failed_final", "jammed")));
    EXPECT_TRUE(WaitStatus(2, "failed"));
    EXPECT_EQ(Column(2, "response_printer"), " | ws-failed:jammed");

    auto http = HttpRequest(port_, "POST", "/v1/jobs",
                            R"({"restaurant_id":"1","branch_id":"101","order_ref":"H1","items":[{"name":"Tea","quantity":1,"category":"bar"}],"default_printer_id":"5","max_attempts":1})",
                            {{"X-WS-TOKEN", kToken}});
    ASSERT_TRUE(http && http->status == 202);
    auto third = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(third);
    ASSERT_TRUE(agent.Write(AckMessage(Str(Parse(*third), {"data", "task_id"}), "failed_final", "jammed")));
    std::this_thread::sleep_for(300ms);  // three passes over a table with nothing pending
    EXPECT_EQ(Status(1), "completed");
    EXPECT_EQ(Status(2), "failed");
    EXPECT_EQ(Column(2, "response_printer"), " | ws-failed:jammed");
    EXPECT_EQ(Jobs(), 3);

    // Active mode feeds each row in once and quietly; shadow mode meets its own job while the row is
    // still pending. A pass with nothing pending logs nothing.
    for (const auto& line : IngestLines()) {
      EXPECT_NE(mode, "active") << line;
      EXPECT_TRUE(line.ends_with(kDedupe)) << line;
    }
    auto before = IngestLines().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(IngestLines().size(), before);
  }
}

// The webhook events of a row's job name the row and its order number, whichever way it ends; a job
// made over HTTP beside it names no row.
TEST_F(IngestTest, WebhookEventsOfARowNameTheRow) {
  HookEndpoint hook;
  Insert(R"((41, 1, 101, 5, 'A41', '{}', 3), (42, 1, 101, 5, 'A42', '{}', 1))");
  Start("active", 100, {{"WEBHOOK_URLS", hook.URL()}, {"WEBHOOK_RETRY_BASE_MS", "50"}});
  auto& agent = Agent("5");
  std::map<std::string, std::string> rowOfJob;  // job ID -> the row it came from ("" for none)
  // Row 42 fails for good, everything else prints.
  auto print = [&] {
    auto deliver = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(deliver);
    auto task = Parse(*deliver).at("data");
    std::string row = Redis({"HGET", K().Task(Str(task, {"task_id"})), "source_print_job_id"});
    if (row == "(nil)") row.clear();
    rowOfJob[Str(task, {"job_id"})] = row;
    ASSERT_TRUE(agent.Write(AckMessage(Str(task, {"task_id"}), row == "42" ? "failed_final" : "completed", "jammed")));
  };
  print();
  print();
  auto http = HttpRequest(port_, "POST", "/v1/jobs",
                          R"({"restaurant_id":"1","branch_id":"101","order_ref":"H1","items":[{"name":"Tea","quantity":1}],"default_printer_id":"5"})",
                          {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(http && http->status == 202);
  print();
  ASSERT_EQ(rowOfJob.size(), 3u);

  // job.completed of row 41, task.dead_lettered and job.failed of row 42, job.completed of the HTTP job.
  auto accepted = [&] {
    std::vector<json::object> events;
    for (const auto& r : hook.Requests()) {
      if (r.answered == 200) events.push_back(json::parse(r.body).as_object());
    }
    return events;
  };
  ASSERT_TRUE(Eventually([&] { return accepted().size() >= 4; }, 10s)) << server_->RawLog();
  std::multiset<std::string> seen;
  for (const json::object& e : accepted()) {
    const json::object& data = e.at("data").as_object();
    const std::string job(data.at("job_id").as_string());
    ASSERT_TRUE(rowOfJob.contains(job)) << json::serialize(e);
    SCOPED_TRACE(json::serialize(e));
    const std::string& row = rowOfJob[job];
    if (row.empty()) {
      EXPECT_FALSE(data.contains("source_print_job_id"));
      EXPECT_EQ(data.at("order_ref"), "H1");
    } else {
      // As text, the row's ID; and the row's order number.
      ASSERT_TRUE(data.contains("source_print_job_id"));
      EXPECT_EQ(data.at("source_print_job_id"), json::value(row));
      EXPECT_EQ(data.at("order_ref"), json::value("A" + row));
    }
    seen.insert(std::string(e.at("type").as_string()) + " " + (row.empty() ? "http" : row));
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"job.completed 41", "task.dead_lettered 42", "job.failed 42",
                                              "job.completed http"}));
}

// A row that another consumer claims between the poller's fetch and its claim is skipped without a
// trace: the other consumer holds the row locked while the poller fetches it, and claims it before
// letting go.
TEST_F(IngestTest, ActiveModeSkipsARowAnotherConsumerClaimedFirst) {
  Insert(R"((1, 1, 101, 6, 'X1', '{}', 3), (2, 1, 101, 5, 'X2', '{}', 3))");
  auto& db = MariaDBServer::Shared();
  std::unique_ptr<MYSQL, decltype(&mysql_close)> other(mysql_init(nullptr), &mysql_close);
  ASSERT_TRUE(mysql_real_connect(other.get(), "localhost", "root", "", kDB, 0, db.SocketPath().c_str(), 0));
  ASSERT_EQ(mysql_query(other.get(), "BEGIN"), 0);
  ASSERT_EQ(mysql_query(other.get(), "SELECT id FROM print_jobs WHERE id = 1 FOR UPDATE"), 0);
  mysql_free_result(mysql_store_result(other.get()));

  Start("active", 100);
  // The poller has fetched row 1 as pending and waits for its claim.
  ASSERT_TRUE(Eventually([&] {
    return db.Query("", "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                        "WHERE INFO LIKE 'UPDATE print_jobs%' AND STATE = 'Updating'")[0][0] == "1";
  }));
  ASSERT_EQ(mysql_query(other.get(), "UPDATE print_jobs SET status = 'printing' WHERE id = 1"), 0);
  ASSERT_EQ(mysql_query(other.get(), "COMMIT"), 0);

  ASSERT_TRUE(Eventually([] { return Queued(2); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Queued(1));
  EXPECT_EQ(Status(1), "printing");
  EXPECT_EQ(Status(2), "printing");
  EXPECT_EQ(Jobs(), 1);
  EXPECT_EQ(Redis({"EXISTS", K().Printer("6")}), "0");  // not registered
  EXPECT_TRUE(IngestLines().empty());
  // Neither the lost claim nor the won one (its job exists) keeps a record.
  EXPECT_EQ(Redis({"EXISTS", K().IngestClaims(), K().IngestClaimKeys()}), "0");
}

// Shadow mode queues a row once; while the row stays pending, every later pass meets the dedupe
// marker and says so once.
TEST_F(IngestTest, ShadowModeQueuesAPendingRowOnceAndSaysSoOnEachLaterPass) {
  Insert(R"((1, 1, 101, 5, 'S1', '{}', 3))");
  constexpr int kPollMs = 200;
  Start("shadow", kPollMs);
  ASSERT_TRUE(Eventually([] { return Queued(1); }));
  auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  auto passes = (std::chrono::steady_clock::now() - since) / std::chrono::milliseconds(kPollMs);
  auto lines = IngestLines();
  for (const auto& line : lines) {
    EXPECT_EQ(line, std::string("ingest enqueue failed for print_job=1: ") + kDedupe);
  }
  EXPECT_GE(lines.size(), 3u);  // a pass every 200 ms: about seven
  EXPECT_LE(static_cast<long>(lines.size()), passes + 1);
  EXPECT_EQ(Jobs(), 1);
  EXPECT_EQ(Redis({"XLEN", K().Stream("5")}), "1");
  EXPECT_EQ(Status(1), "pending");
}

// In active mode a row that was queued before (by another server, say) is claimed, meets the dedupe
// marker and stays "printing": its job exists and will bring the outcome.
TEST_F(IngestTest, ActiveModeLeavesARowQueuedElsewhereAsItIs) {
  Redis({"SET", K().SourceMarker(1), "1"});
  Insert(R"((1, 1, 101, 5, 'Q1', '{}', 3))");
  Start("active", 100);
  ASSERT_TRUE(server_->WaitForLog(std::string("ingest enqueue failed for print_job=1: ") + kDedupe));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Status(1), "printing");
  EXPECT_EQ(IngestLines().size(), 1u);
  EXPECT_EQ(Jobs(), 0);
}

// The allow list of the configuration, the batch size and the oldest-first order in both modes.
// Shadow mode never claims, so a backlog beyond the batch waits until the oldest rows leave "pending".
TEST_F(IngestTest, AllowListBatchSizeAndOldestFirst) {
  for (const std::string mode : {"active", "shadow"}) {
    SCOPED_TRACE(mode);
    Reset();
    // Inserted out of order: the row ID, not the insertion, decides which rows are older.
    Insert("(30, 1, 12, 5, '', '{}', 3), (10, 1, 7, 5, '', '{}', 3), (5, 1, 101, 5, '', '{}', 3), "
           "(20, 1, 12, 5, '', '{}', 3), (40, 1, 7, 5, '', '{}', 3)");
    Start(mode, 500, {{"INGEST_BATCH", "2"}, {"INGEST_BRANCH_ALLOWLIST", "12, 7,abc,-3,0,,12"}});
    ASSERT_TRUE(Eventually([] { return Queued(10, "7") && Queued(20, "12"); }));
    EXPECT_FALSE(Queued(30, "12"));
    EXPECT_FALSE(Queued(40, "7"));
    if (mode == "active") {
      EXPECT_TRUE(Eventually([] { return Queued(30, "12") && Queued(40, "7"); }));
    }
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(Queued(30, "12"), mode == "active");
    EXPECT_EQ(Queued(40, "7"), mode == "active");
    EXPECT_FALSE(Queued(5));  // branch 101 is not on the list: untouched in every mode
    EXPECT_EQ(Status(5), "pending");
    EXPECT_EQ(Column(5, "updated_at"), std::nullopt);
    EXPECT_EQ(CountRows("status = 'printing'"), mode == "active" ? 4 : 0);
  }
}

// What one row's task carries: the order reference (trimmed order number, or PRINTJOB-<id>), the
// attempts (the row's retries, 3 when not positive or NULL); and the printer the row names is
// registered as an external printer, over an earlier registration made over HTTP.
TEST_F(IngestTest, OrderReferenceAttemptsAndPrinterRegistration) {
  Start("active", 100);
  auto reg = HttpRequest(port_, "POST", "/v1/printers",
                         R"({"restaurant_id":"1","branch_id":"101","printer_id":"5","name":"Bar","role":"bar"})",
                         {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : "no reply");
  ASSERT_EQ(Redis({"HGET", K().Printer("5"), "name"}), "Bar");

  Insert("(1, 1, 101, 5, '  A-7 \t', '{}', 2), (2, 1, 101, 5, '', '{}', NULL), (3, 1, 101, 5, '   ', '{}', 0), "
         "(4, 1, 101, 5, NULL, '{}', -1), (5, 1, 101, 5, 'B 9', '{}', 5)");
  struct Want {
    std::string orderRef;
    std::string maxAttempts;
  };
  const std::vector<Want> want = {{"A-7", "2"}, {"PRINTJOB-2", "3"}, {"PRINTJOB-3", "3"}, {"PRINTJOB-4", "3"}, {"B 9", "5"}};
  auto& agent = Agent("5");
  for (const auto& w : want) {
    auto m = agent.ReadUntil("job.deliver");
    ASSERT_TRUE(m);
    auto data = Parse(*m).at("data");
    EXPECT_EQ(Str(data, {"payload", "order_ref"}), w.orderRef);
    EXPECT_EQ(Str(data, {"max_attempts"}), w.maxAttempts) << w.orderRef;
    ASSERT_TRUE(agent.Write(AckMessage(Str(data, {"task_id"}), "completed")));
  }
  EXPECT_EQ(Redis({"HGET", K().Printer("5"), "name"}), "Printer 5");
  EXPECT_EQ(Redis({"HGET", K().Printer("5"), "role"}), "external");
  EXPECT_EQ(Redis({"SISMEMBER", K().PrintersSet(), "5"}), "1");
  EXPECT_TRUE(Eventually([] { return CountRows("status = 'completed'") == 5; }));
}

// The start-up step: its line follows the listening line and shows the mode trimmed and lower-cased as
// configured; any word but "active" runs shadow mode. The first pass comes one interval after the start.
TEST_F(IngestTest, StartUpLineModeAndFirstPass) {
  {
    SCOPED_TRACE("no order database");
    std::map<std::string, std::string> env{{"WS_TOKEN", kToken}, {"INGEST_ENABLED", "true"}};
    layout::AddRedis(env);
    Start(env);
    ASSERT_TRUE(server_->WaitForLog("ingestion disabled"));
    EXPECT_EQ(server_->LogLines(), (std::vector<std::string>{"orvanta listening on :" + std::to_string(port_),
                                                             "ingest enabled but DB_DSN missing; ingestion disabled"}));
    auto health = HttpRequest(port_, "GET", "/health");
    EXPECT_TRUE(health && health->status == 200);
  }
  {
    SCOPED_TRACE("Active with blanks, interval and batch not positive");
    Reset();
    std::string tuples;
    for (int id = 1; id <= 60; ++id) tuples += (id > 1 ? "," : "") + fmt::format("({}, 1, 101, 5, '', '{{}}', 3)", id);
    Insert(tuples);
    Start(" Active\t", 0, {{"INGEST_BATCH", "-5"}});
    ASSERT_TRUE(server_->WaitForLog("db ingest enabled"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->LogLines().at(1), "db ingest enabled mode=active poll_ms=1000 batch=50");
    ASSERT_TRUE(Eventually([] { return CountRows("status = 'printing'") > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    ASSERT_TRUE(Eventually([] { return CountRows("status = 'printing'") >= 50; }));
    EXPECT_EQ(CountRows("status = 'printing'"), 50);
    EXPECT_EQ(CountRows("status = 'printing' AND id <= 50"), 50);
    EXPECT_TRUE(Eventually([] { return CountRows("status = 'printing'") == 60; }));
  }
  {
    SCOPED_TRACE("another word");
    Reset();
    Insert(R"((1, 1, 101, 5, '', '{}', 3))");
    Start("Loud", 200, {{"INGEST_BATCH", "7"}});
    ASSERT_TRUE(server_->WaitForLog("db ingest enabled"));
    EXPECT_EQ(server_->LogLines().at(1), "db ingest enabled mode=loud poll_ms=200 batch=7");
    EXPECT_TRUE(Eventually([] { return Queued(1); }));
    EXPECT_EQ(Status(1), "pending");  // shadow mode claims nothing
  }
}

// While the order database does not answer, each pass logs its failed fetch; once it answers again,
// rows are fed in.
TEST_F(IngestTest, DatabaseGoingAwayAndComingBack) {
  auto env = Env("active", 100);
  env["DB_DSN"] += "?timeout=1s&readTimeout=1s&writeTimeout=1s";
  Start(env);
  auto& db = MariaDBServer::Shared();
  db.Pause();
  bool failed = server_->WaitForLog("ingest fetch failed: ", 10s);
  failed = failed && Eventually([&] { return LinesWith("ingest fetch failed: ") >= 2; }, 10s);
  db.Resume();
  ASSERT_TRUE(failed) << server_->RawLog();
  for (const auto& line : IngestLines()) EXPECT_TRUE(line.starts_with("ingest fetch failed: ")) << line;

  Insert(R"((1, 1, 101, 5, 'D1', '{}', 3))");
  EXPECT_TRUE(Eventually([] { return Queued(1); }, 10s));
  EXPECT_EQ(Status(1), "printing");
}

// Rows this service claimed but never queued (the server died in between) are known by their claim
// records. Only a row whose record is older than INGEST_RECLAIM_SECONDS, that has no job and that is
// still "printing" goes back to "pending", and is then fed in like any other; every other row keeps its
// state. Each old record goes once settled.
TEST_F(IngestTest, OldClaimOfARowWithoutJobIsGivenBackAndIngested) {
  Insert("(1, 1, 101, 5, 'K1', '{}', 3), (2, 1, 101, 5, 'K2', '{}', 3), (3, 1, 101, 5, 'K3', '{}', 3), "
         "(4, 1, 101, 5, 'K4', '{}', 3), (5, 1, 101, 5, 'K5', '{}', 3), (6, 1, 102, 5, 'K6', '{}', 3)");
  MariaDBServer::Shared().Exec(kDB, "UPDATE print_jobs SET status = 'printing', updated_at = NOW() WHERE id <> 4; "
                                    "UPDATE print_jobs SET status = 'completed' WHERE id = 4");
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string old = std::to_string(nowMs - 120'000), fresh = std::to_string(nowMs);
  // 1: old record, no job. 2: no record (another program's claim). 3: old record, queued (its job exists).
  // 4: old record, no job, but the row moved on to "completed". 5: a record younger than the limit.
  // 6: old record of another branch, no job.
  SeedClaims("101", {{old, "1:dead-server"}, {old, "3:dead-server"}, {old, "4:dead-server"}, {fresh, "5:live-server"}});
  SeedClaims("102", {{old, "6:dead-server"}});
  Redis({"SET", K().SourceMarker(3), "1"});

  Start("active", 200, {{"INGEST_RECLAIM_SECONDS", "60"}});
  auto& agent = Agent("5");
  auto m = agent.ReadUntil("job.deliver", 10s);
  ASSERT_TRUE(m) << server_->RawLog();
  EXPECT_EQ(Str(Parse(*m), {"data", "payload", "order_ref"}), "K1");
  ASSERT_TRUE(agent.Write(AckMessage(Str(Parse(*m), {"data", "task_id"}), "completed")));
  EXPECT_TRUE(WaitStatus(1, "completed"));
  EXPECT_TRUE(Eventually([] { return Queued(6, "102"); }));  // its printer has no agent here
  EXPECT_EQ(LinesWith("ingest reclaimed print_job=1 back to pending"), 1);
  EXPECT_EQ(LinesWith("ingest reclaimed print_job=6 back to pending"), 1);
  EXPECT_EQ(LinesWith("ingest reclaimed"), 2) << server_->RawLog();

  std::this_thread::sleep_for(500ms);  // more reclaim passes
  EXPECT_EQ(Status(2), "printing");
  EXPECT_EQ(Status(3), "printing");
  EXPECT_EQ(Status(4), "completed");
  EXPECT_EQ(Status(5), "printing");
  EXPECT_FALSE(agent.Read(300ms).has_value());  // nothing else delivered
  // Only the young record is left.
  EXPECT_EQ(Redis({"ZRANGE", K().IngestClaims(), "0", "-1"}), "5:live-server");
  EXPECT_EQ(Redis({"EXISTS", K("102").IngestClaims()}), "0");
  EXPECT_EQ(Redis({"SMEMBERS", K().IngestClaimKeys()}), K().IngestClaims());
  auto metrics = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(Str(Parse(metrics->body), {"ingest_reclaimed_rows"}), "2");
}

// A claim can reach the order database late (the database stalled and ran it when it resumed, after
// its claimant died). An old record of a row still "pending" therefore stays; once the late claim
// lands, the row is given back like any other.
TEST_F(IngestTest, AnOldRecordOfAPendingRowWaitsForItsClaimToLand) {
  // Branch 102 is not on the allow list: no poll here claims the row, only the late claim does.
  Insert("(7, 1, 102, 5, 'K7', '{}', 3)");
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  SeedClaims("102", {{std::to_string(nowMs - 120'000), "7:dead-server"}});
  Start("active", 100, {{"INGEST_RECLAIM_SECONDS", "1"}, {"INGEST_BRANCH_ALLOWLIST", "101"}});
  std::this_thread::sleep_for(800ms);  // several reclaim passes
  EXPECT_EQ(Status(7), "pending");
  EXPECT_EQ(Redis({"ZRANGE", K("102").IngestClaims(), "0", "-1"}), "7:dead-server") << server_->RawLog();

  MariaDBServer::Shared().Exec(kDB, "UPDATE print_jobs SET status = 'printing' WHERE id = 7");  // the late claim
  EXPECT_TRUE(WaitStatus(7, "pending"));
  EXPECT_TRUE(Eventually([] { return Redis({"EXISTS", K("102").IngestClaims()}) == "0"; }));
  EXPECT_EQ(LinesWith("ingest reclaimed print_job=7 back to pending"), 1) << server_->RawLog();
}

// Shadow mode claims nothing, so it never gives anything back, old records or not.
TEST_F(IngestTest, ShadowModeReclaimsNothing) {
  Insert("(1, 1, 101, 5, 'K1', '{}', 3)");
  MariaDBServer::Shared().Exec(kDB, "UPDATE print_jobs SET status = 'printing' WHERE id = 1");
  SeedClaims("101", {{"1", "1:dead-server"}});
  Start("shadow", 100, {{"INGEST_RECLAIM_SECONDS", "1"}});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Status(1), "printing");
  EXPECT_EQ(LinesWith("ingest reclaimed"), 0);
}

// While Redis is down the poller cannot record a claim, so it claims nothing: the row stays "pending"
// (never "printing" for ever) and each pass says why. Once Redis is back it is queued once and printed.
TEST_F(IngestTest, NoClaimWithoutItsRecordWhileRedisIsDown) {
  OwnRedisServer redis;
  Start("active", 100, {{"REDIS_URL", redis.Url()}});
  redis.Stop();
  Insert(R"((1, 1, 101, 5, 'R1', '{}', 3))");
  ASSERT_TRUE(Eventually([&] { return LinesWith("ingest claim failed for print_job=1: record claim: ") >= 2; }));
  EXPECT_EQ(Status(1), "pending");
  EXPECT_EQ(Column(1, "updated_at"), std::nullopt);  // never claimed

  redis.Start();
  auto& agent = Agent("5");
  auto m = agent.ReadUntil("job.deliver", 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(Parse(*m), {"data", "payload", "order_ref"}), "R1");
  ASSERT_TRUE(agent.Write(AckMessage(Str(Parse(*m), {"data", "task_id"}), "completed")));
  EXPECT_TRUE(WaitStatus(1, "completed"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "pj:job:*"}), "1");
  EXPECT_EQ(redis.Command({"XLEN", "pj:stream:1:101:5"}), "1");
  EXPECT_EQ(Status(1), "completed");
  EXPECT_FALSE(agent.Read(300ms).has_value());  // nothing delivered twice
}

}  // namespace
}  // namespace orvanta::testing
