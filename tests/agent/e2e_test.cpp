// The agent against the real orvanta-server (with a real redis-server, and MariaDB for branch keys):
// connecting with the token or a branch key, printing and acknowledging delivered tasks, refusals,
// reconnect delays and stopping on a signal.

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/pos_schema.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "s3cr3t-ws-token";
constexpr const char* kBranchKey = "branch-key-of-1-101";
constexpr const char* kDB = "orvanta_agent_e2e";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override { RedisServer::Shared().FlushAll(); }

  // Starts the server (with the order database when `dsn` is given) and waits until it answers.
  void StartServer(const std::string& dsn = "", const std::map<std::string, std::string>& more = {}) {
    port_ = detail::PickFreePort();
    std::map<std::string, std::string> env = {{"WS_TOKEN", kToken},
                                              {"PORT", std::to_string(port_)},
                                              {"REDIS_URL", RedisServer::Shared().Url()},
                                              {"DISPATCH_POLL_MS", "100"}};
    if (!dsn.empty()) env["DB_DSN"] = dsn;
    env.insert(more.begin(), more.end());
    server_ = std::make_unique<ServerProcess>(ORVANTA_SERVER_BIN, env);
    ASSERT_TRUE(server_->WaitForLog("orvanta listening")) << server_->RawLog();
    for (int i = 0; i < 200 && !HttpRequest(port_, "GET", "/health"); ++i) std::this_thread::sleep_for(20ms);
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Creates a job for restaurant 1, branch 101 and the printer kitchen; its job and task IDs.
  std::pair<std::string, std::string> CreateJob(const std::string& items, int max_attempts = 0) {
    std::string body = R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":)" + items +
                       R"(,"default_printer_id":"kitchen")";
    if (max_attempts > 0) body += ",\"max_attempts\":" + std::to_string(max_attempts);
    body += "}";
    auto reply = HttpRequest(port_, "POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(reply && reply->status == 202) << (reply ? reply->body : "no reply");
    if (!reply || reply->status != 202) return {};
    auto v = boost::json::parse(reply->body);
    return {std::string(v.at("job").at("job_id").as_string()),
            std::string(v.at("tasks").at(0).at("task_id").as_string())};
  }

  // The job's reply once its status is `status` (or the last one after 10 s).
  boost::json::value WaitJob(const std::string& job_id, const std::string& status) {
    boost::json::value v;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto reply = HttpRequest(port_, "GET", "/v1/jobs/" + job_id);
      if (!reply || reply->status != 200) continue;
      v = boost::json::parse(reply->body);
      if (v.at("job").at("status") == status.c_str()) break;
    }
    return v;
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AgentE2E, TokenSessionPrintsAndAcknowledgesADeliveredTask) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
  auto [job_id, task_id] =
      CreateJob(R"([{"name":"Burger","quantity":1,"category":"grill"},{"name":"Fries & <Dip>","quantity":2,"category":"grill"}])");
  ASSERT_FALSE(task_id.empty());
  ASSERT_TRUE(agent.WaitForLog("ack sent")) << agent.RawLog() << server_->RawLog();
  EXPECT_THAT(agent.LogLines(),
              ElementsAre("[agent] connected as printer=kitchen (" + URL() +
                              "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)",
                          "[agent] session ready", "[agent] printing task=" + task_id + " order=T1 printer=kitchen",
                          "[agent]  - 1x Burger [grill]", "[agent]  - 2x Fries & <Dip> [grill]",
                          "[agent] ack sent task=" + task_id + " status=completed"));
  EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed");
  EXPECT_THAT(agent.RawLog(), Not(HasSubstr(kToken)));
}

TEST_F(AgentE2E, FailRateHundredFailsTheTaskWithTheSimulatedError) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken, "-fail-rate", "100"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  auto [job_id, task_id] = CreateJob(R"([{"name":"Tea","quantity":1,"category":"drinks"}])", 1);
  ASSERT_TRUE(agent.WaitForLog("ack sent")) << agent.RawLog();
  EXPECT_EQ(agent.LogLines().back(), "[agent] ack sent task=" + task_id + " status=failed_retry");
  auto job = WaitJob(job_id, "failed");
  EXPECT_EQ(job.at("job").at("status"), "failed");
  EXPECT_EQ(job.at("tasks").at(0).at("last_error"), "simulated printer offline");
}

TEST_F(AgentE2E, RefusedCredentialIsRetriedAfterOneThenTwoSeconds) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", "wrong-token"});
  auto times = agent.LineTimes("disconnected", 3, 8s);
  ASSERT_EQ(times.size(), 3u) << agent.RawLog();
  EXPECT_NEAR(Seconds(times[1] - times[0]), 1.0, 0.3);
  EXPECT_NEAR(Seconds(times[2] - times[1]), 2.0, 0.3);
  const std::string refused = "[agent] disconnected: handshake refused: 401 Unauthorized: unauthorized";
  EXPECT_THAT(agent.LogLines(), ElementsAre(refused, refused, refused));
  EXPECT_THAT(agent.RawLog(), Not(HasSubstr("wrong-token")));
}

TEST_F(AgentE2E, SigtermOnAnIdleConnectionExitsAfterTheCurrentDelay) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken, "-name", "till-1"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(5s), 0);
  // One second: the first delay, not the server's ping period.
  EXPECT_NEAR(Seconds(Clock::now() - signalled), 1.0, 0.4);
  EXPECT_THAT(agent.LogLines(),
              ElementsAre("[till-1] connected as printer=kitchen (" + URL() +
                              "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)",
                          "[till-1] session ready", "[till-1] shutdown"));
}

TEST_F(AgentE2E, BranchKeySessions) {
  auto& db = MariaDBServer::Shared();
  db.CreateDatabase(kDB);
  db.Exec(kDB, "CREATE TABLE branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, "
               "unique_hash VARCHAR(255) NOT NULL);"
               "INSERT INTO branches VALUES (101, 1, '" + std::string(kBranchKey) + "'), (102, 1, 'other-key')");
  StartServer(db.TcpDsn(kDB));

  // The key alone: restaurant and branch are the key's.
  {
    AgentProcess agent({"-server", URL(), "-api-key", kBranchKey, "-restaurant", "", "-branch", ""});
    ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
    auto [job_id, task_id] = CreateJob(R"([{"name":"Soup","quantity":3,"category":"hot"}])");
    ASSERT_TRUE(agent.WaitForLog("ack sent")) << agent.RawLog();
    EXPECT_THAT(agent.LogLines(),
                ElementsAre("[agent] connected as printer=kitchen (" + URL() + "?branch_api_key=xxxxx&printer_id=kitchen)",
                            "[agent] session ready", "[agent] printing task=" + task_id + " order=T1 printer=kitchen",
                            "[agent]  - 3x Soup [hot]", "[agent] ack sent task=" + task_id + " status=completed"));
    EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed");
    EXPECT_THAT(agent.RawLog(), Not(HasSubstr(kBranchKey)));
  }
  // The default restaurant 1 and branch 101 are the key's own; branch 102 is not.
  AgentProcess defaults({"-server", URL(), "-api-key", kBranchKey, "-printer", "bar"});
  AgentProcess other_branch({"-server", URL(), "-api-key", kBranchKey, "-branch", "102", "-printer", "bar2"});
  ASSERT_TRUE(defaults.WaitForLog("session ready")) << defaults.RawLog();
  EXPECT_EQ(defaults.LogLines()[0], "[agent] connected as printer=bar (" + URL() +
                                        "?branch_api_key=xxxxx&branch_id=101&printer_id=bar&restaurant_id=1)");
  ASSERT_TRUE(other_branch.WaitForLog("disconnected")) << other_branch.RawLog();
  EXPECT_EQ(other_branch.LogLines()[0], "[agent] disconnected: handshake refused: 401 Unauthorized: unauthorized");
}

// A job created over HTTP comes out of the printer as a ticket, and the job is completed.
TEST_F(AgentE2E, JobComesOutOfThePrinterAndIsCompleted) {
  StartServer();
  PrinterEmulator printer;
  // 58 mm paper: the 32 columns of the rule below.
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL(), "-paper", "58"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
  auto [job_id, task_id] = CreateJob(
      R"([{"name":"Burger","quantity":2,"category":"grill"},{"name":"Cola","quantity":1,"category":"drinks"},)"
      R"({"name":"Steak","quantity":1,"category":"grill"}])");
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed") << agent.RawLog();
  auto printed = printer.Printed();
  // The date and time line differs from run to run; everything else is fixed.
  ASSERT_EQ(printed.size(), 19u) << ::testing::PrintToString(printed);
  printed[6] = "<time>";
  EXPECT_THAT(printed, ElementsAre("[init]", "[codepage 0]", "[size 11]", "T1", "[size 00]", "Printer: kitchen",
                                   "<time>", "--------------------------------", "[bold on]", "grill", "[bold off]",
                                   "2 x Burger", "1 x Steak", "[bold on]", "drinks", "[bold off]", "1 x Cola",
                                   "[feed 4]", "[cut partial]"));
  EXPECT_THAT(agent.LogLines(), ::testing::Contains("[agent] ack sent task=" + task_id + " status=completed"));
}

// What a kitchen works from reaches the paper: the modifiers and note under their item, in lines of
// the paper's width, and the QR code at the bottom; Cyrillic, which the code page lacks, as an image.
TEST_F(AgentE2E, ModifiersNotesAndTheQRCodeArePrinted) {
  StartServer();
  PrinterEmulator printer;
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL(), "-paper", "80"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
  const std::string body =
      R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","default_printer_id":"kitchen","qr_code":"https://orvanta.example/r/T1",)"
      R"("items":[{"name":"Burger","quantity":2,"category":"grill","modifiers":["no onions","extra cheese"],)"
      R"("notes":"allergy: nuts, and please keep it well away from the sesame buns"},{"name":"Борщ","quantity":1,"category":"grill"}]})";
  auto reply = HttpRequest(port_, "POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(reply && reply->status == 202) << (reply ? reply->body : "no reply");
  const std::string job_id(boost::json::parse(reply->body).at("job").at("job_id").as_string());
  EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed") << agent.RawLog();
  auto printed = printer.Printed();
  auto from = std::find(printed.begin(), printed.end(), "2 x Burger");
  ASSERT_NE(from, printed.end()) << ::testing::PrintToString(printed);
  EXPECT_THAT(std::vector<std::string>(from, printed.end()),
              ElementsAre("2 x Burger", "  + no onions", "  + extra cheese",
                          "  ! allergy: nuts, and please keep it well away", "    from the sesame buns",
                          "[image 576x30]", "[align center]", "[qr https://orvanta.example/r/T1]", "[qr print]",
                          "[align left]", "[feed 4]", "[cut partial]"));
  EXPECT_THAT(printed, ::testing::Contains(std::string(48, '-')));
}

// Rows of the order database print their own payload, not the placeholder item: a JSON object's
// items with their modifiers and the order's note, and plain text line by line.
TEST_F(AgentE2E, OrderDatabaseRowsPrintTheirOwnPayload) {
  constexpr const char* kIngestDB = "orvanta_agent_ticket_rows";
  auto& db = MariaDBServer::Shared();
  db.CreateDatabase(kIngestDB);
  db.Exec(kIngestDB, kPointOfSaleTables);
  db.Exec(kIngestDB,
          "INSERT INTO print_jobs (id, restaurant_id, branch_id, printer_id, order_number, payload, max_retries) VALUES "
          R"((1, 1, 101, 5, 'A1', '{"items":[{"name":"Soup","quantity":2,"category":"hot","modifiers":["no salt"]}],"notes":"table 4"}', 3),)"
          "(2, 1, 101, 5, 'A2', CONCAT('1x Tea', CHAR(10), CHAR(10), '2x Bread', CHAR(9), '(to go)', CHAR(27), '@'), 3)");
  StartServer(db.TcpDsn(kIngestDB), {{"INGEST_ENABLED", "true"}, {"INGEST_MODE", "active"}, {"INGEST_POLL_MS", "100"}});
  PrinterEmulator printer;
  AgentProcess agent({"-server", URL(), "-token", kToken, "-printer", "5", "-output", printer.URL(), "-paper", "58"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto p = printer.Printed();
    if (std::count(p.begin(), p.end(), "[cut partial]") >= 2) break;
  }
  const auto printed = printer.Printed();
  const std::string rule(32, '-');
  // Each ticket from its rule to its feed.
  std::vector<std::vector<std::string>> tickets;
  for (auto at = printed.begin(); (at = std::find(at, printed.end(), rule)) != printed.end();) {
    auto end = std::find(at, printed.end(), "[feed 4]");
    tickets.emplace_back(at + 1, end);
    at = end;
  }
  ASSERT_EQ(tickets.size(), 2u) << ::testing::PrintToString(printed);
  EXPECT_THAT(tickets[0], ElementsAre("[bold on]", "hot", "[bold off]", "2 x Soup", "  + no salt", rule, "! table 4"));
  EXPECT_THAT(tickets[1], ElementsAre("1x Tea", "2x Bread (to go)@"));
  EXPECT_THAT(printed, Not(::testing::Contains("1 x source_print_job")));
}

// Out of paper: the agent says so, the server holds the printer's tasks (nothing printed, no attempt
// spent), and the ticket prints as soon as the paper is back.
TEST_F(AgentE2E, OutOfPaperHoldsTheTasksUntilThePaperIsBack) {
  StartServer();
  PrinterEmulator printer;
  printer.SetCondition(PrinterEmulator::Condition::kPaperOut);
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  auto condition = [this] {
    auto r = HttpRequest(port_, "GET", "/v1/printers/status?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}});
    if (!r || r->status != 200) return std::string();
    auto body = boost::json::parse(r->body);
    for (const auto& p : body.at("printers").as_array()) {
      if (p.at("printer_id") == "kitchen") return std::string(p.at("condition").as_string());
    }
    return std::string();
  };
  for (auto until = Clock::now() + 10s; Clock::now() < until && condition() != "paper_out";) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(condition(), "paper_out") << agent.RawLog();

  auto [job_id, task_id] = CreateJob(R"([{"name":"Tea","quantity":1,"category":"drinks"}])", 2);
  std::this_thread::sleep_for(2s);
  auto held = HttpRequest(port_, "GET", "/v1/jobs/" + job_id);
  ASSERT_TRUE(held && held->status == 200);
  auto job = boost::json::parse(held->body);
  EXPECT_EQ(job.at("job").at("status"), "queued");
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 0);
  EXPECT_THAT(printer.Printed(), ::testing::IsEmpty());

  printer.SetCondition(PrinterEmulator::Condition::kOk);
  job = WaitJob(job_id, "completed");
  ASSERT_EQ(job.at("job").at("status"), "completed") << agent.RawLog() << server_->RawLog();
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 1);
  EXPECT_THAT(printer.Printed(), ::testing::Contains("1 x Tea"));
  EXPECT_EQ(condition(), "ok");
}

}  // namespace
}  // namespace orvanta::testing
