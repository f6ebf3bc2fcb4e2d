// The agent against the real orvanta-server (with a real redis-server, and MariaDB for branch keys):
// connecting with the token or a branch key, printing and acknowledging delivered tasks, refusals,
// reconnect delays and stopping on a signal.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server gets this value as WS_TOKEN, agents pass it with -token, and the tests' own HTTP
// requests send it as X-WS-TOKEN. It is distinctive enough to search for in an agent's log.
constexpr const char* kToken = "s3cr3t-ws-token";
constexpr const char* kBranchKey = "branch-key-of-1-101";
constexpr const char* kDB = "orvanta_agent_e2e";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override { RedisServer::Shared().FlushAll(); }

  // Starts the server (with the order database when `dsn` is given) and waits until it answers. A
  // server started again keeps the port, as a restarted one does.
  void StartServer(const std::string& dsn = "", std::map<std::string, std::string> env = {}) {
    if (port_ == 0) port_ = detail::PickFreePort();
    env.merge(std::map<std::string, std::string>{{"WS_TOKEN", kToken},
                                                 {"PORT", std::to_string(port_)},
                                                 {"REDIS_URL", RedisServer::Shared().Url()},
                                                 {"DISPATCH_POLL_MS", "100"}});
    if (!dsn.empty()) env["DB_DSN"] = dsn;
    ASSERT_TRUE(testing::StartServer(server_, ORVANTA_SERVER_BIN, env));
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Creates a job for restaurant 1, branch 101 and the printer kitchen; its job and task IDs.
  std::pair<std::string, std::string> CreateJob(const std::string& items, int max_attempts = 0) {
    // The items are spliced in as raw JSON, so the caller passes a complete array. With
    // max_attempts at 1 the body ends in "max_attempts":1}; at 0 the field is left out of the
    // request.
    std::string body = R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":)" + items +
                       R"(,"default_printer_id":"kitchen")";
    if (max_attempts > 0) body += ",\"max_attempts\":" + std::to_string(max_attempts);
    body += "}";
    auto reply = HttpRequest(port_, "POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}});
    // GoogleTest's ASSERT macros need a function returning void, so this one records the failure
    // with EXPECT and then returns two empty IDs.
    EXPECT_TRUE(reply && reply->status == 202) << (reply ? reply->body : "no reply");
    if (!reply || reply->status != 202) return {};
    auto v = boost::json::parse(reply->body);
    return {std::string(v.at("job").at("job_id").as_string()),
            std::string(v.at("tasks").at(0).at("task_id").as_string())};
  }

  // The job's reply once its status is `status` (or the last one after 10 s).
  boost::json::value WaitJob(const std::string& job_id, const std::string& status) {
    // Stays null if no poll gets a 200 reply. Otherwise it holds the latest reply even on a
    // time-out, so the caller's own check shows the status the job was stuck in.
    boost::json::value v;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto reply = HttpRequest(port_, "GET", "/v1/jobs/" + job_id);
      // Continue still runs the loop's 50 ms sleep, so failed requests don't turn into a busy
      // loop.
      if (!reply || reply->status != 200) continue;
      v = boost::json::parse(reply->body);
      if (v.at("job").at("status") == status.c_str()) break;
    }
    return v;
  }

  // Kills the server with SIGKILL, as a crash would, and waits until it is gone.
  void KillServer() {
    server_->Signal(SIGKILL);
    for (auto until = Clock::now() + 5s; !server_->PollExit() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  }

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AgentE2E, TokenSessionPrintsAndAcknowledgesADeliveredTask) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
  // The "&", "<" and ">" in the second name check that the text reaches the agent's log unchanged
  // by any JSON or HTML escaping on the way.
  auto [job_id, task_id] =
      CreateJob(R"([{"name":"Burger","quantity":1,"category":"grill"},{"name":"Fries & <Dip>","quantity":2,"category":"grill"}])");
  ASSERT_FALSE(task_id.empty());
  // This is the last line of the list expected below, so waiting for it first keeps the comparison
  // from reading a half-written sequence.
  ASSERT_TRUE(agent.WaitForLog("ack sent")) << agent.RawLog() << server_->RawLog();
  // ElementsAre demands these lines, in this order and with nothing between them. It also pins the
  // masked token in the logged URL.
  EXPECT_THAT(agent.LogLines(),
              ElementsAre("[agent] connected as printer=kitchen (" + URL() +
                              "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)",
                          "[agent] session ready", "[agent] printing task=" + task_id + " order=T1 printer=kitchen",
                          "[agent]  - 1x Burger [grill]", "[agent]  - 2x Fries & <Dip> [grill]",
                          "[agent] ack sent task=" + task_id + " status=completed"));
  // The agent's log shows just that the acknowledgement was sent; asking the server shows that it
  // was received and applied.
  EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed");
  EXPECT_THAT(agent.RawLog(), Not(HasSubstr(kToken)));
}

TEST_F(AgentE2E, FailRateHundredFailsTheTaskWithTheSimulatedError) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken, "-fail-rate", "100"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  // One allowed attempt makes the first failure final. The agent still acknowledges with
  // failed_retry, and the job nevertheless ends as failed.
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
  ASSERT_NO_FATAL_FAILURE(ExpectDelaysDoubling(agent, "disconnected", 3, 8s));
  const std::string refused = "[agent] disconnected: handshake refused: 401 Unauthorized: unauthorized";
  EXPECT_THAT(agent.LogLines(), ElementsAre(refused, refused, refused));
  EXPECT_THAT(agent.RawLog(), Not(HasSubstr("wrong-token")));
}

TEST_F(AgentE2E, SigtermOnAnIdleConnectionExitsWithinASecond) {
  StartServer();
  AgentProcess agent({"-server", URL(), "-token", kToken, "-name", "till-1"});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(5s), 0);
  // Neither the server's ping period nor the reconnect delay.
  EXPECT_LT(Seconds(Clock::now() - signalled), 1.0);
  EXPECT_THAT(agent.LogLines(),
              ElementsAre("[till-1] connected as printer=kitchen (" + URL() +
                              "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)",
                          "[till-1] session ready", "[till-1] shutdown"));
}

TEST_F(AgentE2E, BranchKeySessions) {
  auto& db = MariaDBServer::Shared();
  db.CreateDatabase(kDB);
  // Two branches of the same restaurant with different keys: 101 holds the key the agents use, and
  // 102 exists so that a mismatch can be tried against a real branch.
  db.Exec(kDB, "CREATE TABLE branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, "
               "unique_hash VARCHAR(255) NOT NULL);"
               "INSERT INTO branches VALUES (101, 1, '" + std::string(kBranchKey) + "'), (102, 1, 'other-key')");
  StartServer(db.TcpDsn(kDB));

  // The key alone: restaurant and branch are the key's.
  {
    // Empty values switch off the agent's defaults of restaurant 1 and branch 101, so the URL
    // expected below carries just the key and the printer.
    AgentProcess agent({"-server", URL(), "-api-key", kBranchKey, "-restaurant", "", "-branch", ""});
    ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog() << server_->RawLog();
    // The job is addressed to restaurant 1 and branch 101, which this agent never named. Its
    // arrival shows that the server took both from the key.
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
  // Each agent has its own printer name because a session's ID is restaurant:branch:printer; the
  // accepted one here is 1:101:bar, apart from the earlier 1:101:kitchen.
  AgentProcess other_branch({"-server", URL(), "-api-key", kBranchKey, "-branch", "102", "-printer", "bar2"});
  ASSERT_TRUE(defaults.WaitForLog("session ready")) << defaults.RawLog();
  EXPECT_EQ(defaults.LogLines()[0], "[agent] connected as printer=bar (" + URL() +
                                        "?branch_api_key=xxxxx&branch_id=101&printer_id=bar&restaurant_id=1)");
  ASSERT_TRUE(other_branch.WaitForLog("disconnected")) << other_branch.RawLog();
  // Only the first line is compared, since the agent keeps retrying and may have logged further
  // refusals by now.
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

// A plain file cannot answer a status request: it takes the ticket and counts as a printer that can
// print, so the server delivers to it; one that is not there yet is made.
TEST_F(AgentE2E, AFileOutputGetsItsJobs) {
  StartServer();
  TempDir dir;
  const std::string path = dir.Path() + "/tickets.bin";  // not there yet
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", "file://" + path});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  auto [job_id, task_id] = CreateJob(R"([{"name":"Tea","quantity":1,"category":"drinks"}])");
  EXPECT_EQ(WaitJob(job_id, "completed").at("job").at("status"), "completed") << agent.RawLog() << server_->RawLog();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(DecodeEscPos(bytes), ::testing::Contains("1 x Tea"));
}

// Out of paper: the agent says so, the server holds the printer's tasks (nothing printed, no attempt
// spent), and the ticket prints as soon as the paper is back.
TEST_F(AgentE2E, OutOfPaperHoldsTheTasksUntilThePaperIsBack) {
  StartServer();
  PrinterEmulator printer;
  // Set before the agent starts, so that the agent finds the printer without paper from its first
  // contact.
  printer.SetCondition(PrinterEmulator::Condition::kPaperOut);
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  // A failed request and a printer not yet listed both give an empty string, which matches no
  // condition, so the polling below just carries on.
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
  // The job may be created only once the server knows of the missing paper; earlier, the task
  // could be handed to the agent and use up an attempt.
  ASSERT_EQ(condition(), "paper_out") << agent.RawLog();

  auto [job_id, task_id] = CreateJob(R"([{"name":"Tea","quantity":1,"category":"drinks"}])", 2);
  // Nothing signals that a task is being held, so the test gives the server, which runs with
  // DISPATCH_POLL_MS at 100, two seconds in which a wrong delivery would show.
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
  // Two attempts were allowed and one was used, the one that printed, so the time without paper
  // cost none.
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 1);
  EXPECT_THAT(printer.Printed(), ::testing::Contains("1 x Tea"));
  EXPECT_EQ(condition(), "ok");
}

// The acknowledgement is lost: the server stops the moment the ticket is on paper, and is killed and
// replaced before it reads the acknowledgement. The task comes again after its lease; the agent's
// ledger knows it printed it. One ticket, and the job completed. The same when the agent is killed
// too, after its acknowledgement went out, and a new one starts on the same ledger.
TEST_F(AgentE2E, ALostAcknowledgementPrintsOneTicket) {
  for (const bool agent_killed : {false, true}) {
    SCOPED_TRACE(agent_killed ? "agent killed and restarted" : "agent kept");
    RedisServer::Shared().FlushAll();
    const std::map<std::string, std::string> env = {{"JOB_LEASE_SECONDS", "2"}};
    StartServer("", env);
    TempDir dir;
    const std::vector<std::string> args = {"-server", URL(), "-token", kToken, "-output", "",
                                           "-ledger", dir.Path() + "/kitchen.ledger"};
    PrinterEmulator printer;
    std::vector<std::string> with_output = args;
    with_output[5] = printer.URL();
    const pid_t server_pid = server_->Pid();
    printer.OnCut([server_pid](std::size_t) { ::kill(server_pid, SIGSTOP); });
    auto agent = std::make_unique<AgentProcess>(with_output);
    ASSERT_TRUE(agent->WaitForLog("session ready")) << agent->RawLog();
    auto [job_id, task_id] = CreateJob(R"([{"name":"Soup","quantity":1,"category":"hot"}])");
    ASSERT_TRUE(agent->WaitForLog("ack sent task=" + task_id + " status=completed")) << agent->RawLog();
    printer.OnCut(nullptr);
    if (agent_killed) agent->Signal(SIGKILL);
    KillServer();
    StartServer("", env);
    if (agent_killed) agent = std::make_unique<AgentProcess>(with_output);

    auto job = WaitJob(job_id, "completed");
    EXPECT_EQ(job.at("job").at("status"), "completed") << agent->RawLog() << server_->RawLog();
    EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 2);
    EXPECT_TRUE(agent->WaitForLog("already printed task=" + task_id + ", acknowledged again")) << agent->RawLog();
    EXPECT_EQ(printer.Cuts(), 1u);
    KillServer();
  }
}

// A replay prints again, as a copy: the ticket printed, its acknowledgement was lost with the server,
// and with one attempt allowed the task was dead-lettered after its lease. The replayed delivery
// carries "replays": 1, and the agent, whose ledger shows it printed the task in round 0, prints it
// under the banner.
TEST_F(AgentE2E, AReplayPrintsAgainUnderTheBanner) {
  const std::map<std::string, std::string> env = {{"JOB_LEASE_SECONDS", "1"}};
  StartServer("", env);
  PrinterEmulator printer;
  const pid_t server_pid = server_->Pid();
  printer.OnCut([server_pid](std::size_t) { ::kill(server_pid, SIGSTOP); });
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
  auto [job_id, task_id] = CreateJob(R"([{"name":"Soup","quantity":1,"category":"hot"}])", 1);
  ASSERT_TRUE(agent.WaitForLog("ack sent task=" + task_id + " status=completed")) << agent.RawLog();
  printer.OnCut(nullptr);
  KillServer();
  StartServer("", env);
  ASSERT_EQ(WaitJob(job_id, "failed").at("job").at("status"), "failed") << server_->RawLog();

  auto replayed = HttpRequest(port_, "POST", "/v1/jobs/" + job_id + "/replay", "", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(replayed && replayed->status == 200) << (replayed ? replayed->body : "no reply");
  auto job = WaitJob(job_id, "completed");
  ASSERT_EQ(job.at("job").at("status"), "completed") << agent.RawLog() << server_->RawLog();
  const boost::json::value* replays = job.at("tasks").at(0).as_object().if_contains("replays");
  ASSERT_NE(replays, nullptr) << job;
  EXPECT_EQ(*replays, 1);
  ASSERT_EQ(printer.Cuts(), 2u);
  auto printed = printer.Printed();
  const auto first_cut = std::find(printed.begin(), printed.end(), "[cut partial]");
  EXPECT_EQ(std::find(printed.begin(), first_cut, " REPRINT "), first_cut);  // the first copy: no banner
  EXPECT_NE(std::find(first_cut, printed.end(), " REPRINT "), printed.end());
  KillServer();
}

// A printer that cannot print spends no attempt: its first delivery (at the start of the session,
// before the agent's first status report) is acknowledged "not_printed", and the task waits, pending
// with its attempt given back, until the printer says it can print, also across server restarts;
// then it prints once, as a first copy. With one attempt allowed, a spent attempt would have
// dead-lettered it.
TEST_F(AgentE2E, APrinterThatCannotPrintSpendsNoAttempt) {
  StartServer();
  PrinterEmulator printer;
  printer.DropAfter(1);  // resets every connection at its first byte: no status answer
  auto [job_id, task_id] = CreateJob(R"([{"name":"Tea","quantity":1,"category":"drinks"}])", 1);
  AgentProcess agent({"-server", URL(), "-token", kToken, "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("ack sent task=" + task_id + " status=not_printed")) << agent.RawLog();
  std::this_thread::sleep_for(1500ms);  // held: not delivered again meanwhile
  auto reply = HttpRequest(port_, "GET", "/v1/jobs/" + job_id);
  ASSERT_TRUE(reply && reply->status == 200);
  auto job = boost::json::parse(reply->body);
  EXPECT_EQ(job.at("tasks").at(0).at("status"), "pending");
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 0);
  EXPECT_EQ(job.at("tasks").at(0).at("last_error"), "printer: not responding");
  auto lines = agent.LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[agent] printing task=" + task_id + " order=T1 printer=kitchen"), 1);

  // Three server restarts with the printer still off: each new session may deliver before the agent's
  // first status report, and still no attempt is spent.
  for (std::size_t restart = 1; restart <= 3; ++restart) {
    server_->Signal(SIGTERM);
    ASSERT_TRUE(server_->WaitExit()) << server_->RawLog();
    StartServer();
    ASSERT_EQ(agent.LineTimes("session ready", restart + 1, 10s).size(), restart + 1) << agent.RawLog();
    // The session's first delivery, if it came before the agent's report, is answered within
    // milliseconds; the next restart does not cut into that answer.
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1500ms);
  reply = HttpRequest(port_, "GET", "/v1/jobs/" + job_id);
  ASSERT_TRUE(reply && reply->status == 200);
  job = boost::json::parse(reply->body);
  EXPECT_EQ(job.at("tasks").at(0).at("status"), "pending");
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 0);

  printer.DropAfter(0);
  job = WaitJob(job_id, "completed");
  ASSERT_EQ(job.at("job").at("status"), "completed") << agent.RawLog() << server_->RawLog();
  EXPECT_EQ(job.at("tasks").at(0).at("attempts"), 1);
  EXPECT_EQ(printer.Cuts(), 1u);
  EXPECT_THAT(printer.Printed(), Not(::testing::Contains(" REPRINT ")));
}

}  // namespace
}  // namespace orvanta::testing
