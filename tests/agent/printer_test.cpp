// The agent with -output, by running the real binary against a WebSocket peer that delivers tasks
// and the printer emulator: what reaches the paper, what the acknowledgement says for each condition
// of the printer, and the condition reports.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/agent_process.h"
#include "tests/agent/test_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_emulator.h"

namespace orvanta::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Printer = PrinterEmulator::Condition;

std::string URL(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

// `extra`: more keys of the task, each followed by a comma.
std::string Delivery(const std::string& id, int attempts = 1, const std::string& extra = "") {
  return R"({"type":"job.deliver","data":{)" + extra + R"("task_id":")" + id + R"(","printer_id":"kitchen","attempts":)" +
         std::to_string(attempts) +
         R"(,"payload":{"order_ref":"T1","items":[{"name":"Burger","quantity":2,"category":"grill"}]}}})";
}

// The messages an agent sent, as (type, data) pairs.
struct Sent {
  std::string type;
  boost::json::value data;
};

std::vector<Sent> Messages(const TestPeer& peer) {
  std::vector<Sent> out;
  for (const std::string& text : peer.Received()) {
    auto v = boost::json::parse(text);
    out.push_back({std::string(v.at("type").as_string()), v.at("data")});
  }
  return out;
}

// The messages once the acknowledgement has reached the peer: the agent logs "ack sent" as the message
// leaves, which may be before the peer has read it.
std::vector<Sent> MessagesWithAck(const TestPeer& peer) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto sent = Messages(peer);
    bool acked = false;
    for (const Sent& m : sent) acked = acked || m.type == "job.ack";
    if (acked || std::chrono::steady_clock::now() >= until) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> Conditions(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) {
    if (s.type == "printer.status") out.emplace_back(s.data.at("condition").as_string());
  }
  return out;
}

// Each condition of the printer, one agent and one printer each, all at once.
TEST(AgentPrinter, EachConditionGetsItsAcknowledgementAndNothingPrintsWhenItIsBad) {
  struct Case {
    const char* name;
    std::optional<Printer> condition;  // nullopt: the printer does not answer status requests
    std::size_t drop_after = 0;
    bool refused = false;
    const char* status;
    const char* error;      // empty: no "error" key
    const char* reported;   // the condition reported before the acknowledgement
    bool prints;
  } cases[] = {
      {"ok", Printer::kOk, 0, false, "completed", "", "ok", true},
      {"paper near end", Printer::kPaperNearEnd, 0, false, "completed", "", "paper_near_end", true},
      {"cover open", Printer::kCoverOpen, 0, false, "failed_retry", "printer: cover open", "cover_open", false},
      {"paper out", Printer::kPaperOut, 0, false, "failed_retry", "printer: paper out", "paper_out", false},
      {"offline", Printer::kOffline, 0, false, "failed_retry", "printer: offline", "offline", false},
      {"error", Printer::kError, 0, false, "failed_retry", "printer: error", "error", false},
      {"silent", std::nullopt, 0, false, "failed_retry", "printer: not responding", "not_responding", false},
      {"refused", Printer::kOk, 0, true, "failed_retry", "printer: not responding", "not_responding", false},
      // The status checks pass (12 bytes), then the printer resets the connection within the ticket.
      {"dropped midway", Printer::kOk, 40, false, "failed_retry", "printer: not responding", "not_responding", false},
  };
  struct Run {
    std::unique_ptr<PrinterEmulator> printer;
    std::unique_ptr<TestPeer> peer;
    std::unique_ptr<AgentProcess> agent;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run r;
    r.printer = std::make_unique<PrinterEmulator>();
    if (c.condition) r.printer->SetCondition(*c.condition);
    r.printer->SetSilent(!c.condition);
    r.printer->DropAfter(c.drop_after);
    const std::string output = c.refused ? "tcp://127.0.0.1:" + std::to_string(detail::PickFreePort()) : r.printer->URL();
    r.peer = std::make_unique<TestPeer>(TestPeer::Script{.send = {Delivery("t-1")}});
    r.agent = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-server", URL(r.peer->Port()), "-output", output});
    runs.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& r = runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.agent->WaitForLog("ack sent", 20s)) << r.agent->RawLog();
    // Up to the acknowledgement: a printer that recovers (the one that dropped a connection answers
    // the next check) is reported again afterwards.
    auto sent = MessagesWithAck(*r.peer);
    auto ack_at = std::find_if(sent.begin(), sent.end(), [](const Sent& m) { return m.type == "job.ack"; });
    ASSERT_NE(ack_at, sent.end());
    sent.erase(ack_at + 1, sent.end());
    ASSERT_GE(sent.size(), 2u);
    const Sent& ack = sent.back();
    EXPECT_EQ(ack.type, "job.ack");
    EXPECT_EQ(ack.data.at("status"), c.status);
    if (*c.error == '\0') {
      EXPECT_FALSE(ack.data.as_object().contains("error"));
    } else {
      EXPECT_EQ(ack.data.at("error"), c.error);
    }
    // The condition goes to the server before the acknowledgement, and it is the first report of
    // the session too (the check at the start of the session).
    const Sent& before = sent[sent.size() - 2];
    EXPECT_EQ(before.type, "printer.status");
    EXPECT_EQ(before.data.at("condition"), c.reported);
    // (The printer that drops connections passed its status check at the start of the session.)
    if (c.drop_after == 0) {
      EXPECT_THAT(Conditions(sent), ::testing::Each(c.reported));
    }
    EXPECT_THAT(r.agent->RawLog(), HasSubstr(c.prints ? "printed task=t-1 on " : "not printed task=t-1: "));
    const auto printed = r.printer->Printed();
    if (c.prints) {
      EXPECT_THAT(printed, Contains("2 x Burger"));
      EXPECT_THAT(printed, Contains("[cut partial]"));
    } else if (c.drop_after == 0) {
      EXPECT_THAT(printed, IsEmpty());  // status requests only
    }
  }
}

TEST(AgentPrinter, RecoveryIsReportedWithinSecondsOfThePaperBeingChanged) {
  PrinterEmulator printer;
  printer.SetCondition(Printer::kPaperOut);
  TestPeer peer({.send = {Delivery("t-1")}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("ack sent", 10s)) << agent.RawLog();
  const std::size_t reports = peer.Received().size();
  printer.SetCondition(Printer::kOk);
  const auto changed = Clock::now();
  ASSERT_TRUE(peer.WaitReceived(reports + 1, 5s)) << agent.RawLog();
  // Asked every 2 s while bad.
  EXPECT_LE(Clock::now() - changed, 2500ms);
  auto sent = Messages(peer);
  EXPECT_EQ(sent.back().type, "printer.status");
  EXPECT_EQ(sent.back().data.at("condition"), "ok");
  // Nothing more while the condition stays the same.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(peer.Received().size(), reports + 1);
}

TEST(AgentPrinter, ASecondDeliveryToABackupPrintsUnderBothBannersInTheChosenCodePageWithTheBuzzer) {
  PrinterEmulator printer;
  TestPeer peer({.send = {Delivery("t-2", 2, R"("backup_for":"bar",)")}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-codepage", "WPC1252", "-beep"});
  ASSERT_TRUE(agent.WaitForLog("ack sent", 10s)) << agent.RawLog();
  ASSERT_TRUE(printer.WaitServed(2));
  auto printed = printer.Printed();
  ASSERT_GE(printed.size(), 10u);
  EXPECT_EQ(printed[0], "[init]");
  EXPECT_EQ(printed[1], "[codepage 16]");
  EXPECT_THAT(printed, Contains(" REPRINT "));
  EXPECT_THAT(printed, Contains(" BACKUP FOR bar "));
  EXPECT_THAT(printed, Contains("Printer: kitchen"));
  EXPECT_EQ(printed.back(), "[beep 3 2]");
  auto sent = MessagesWithAck(peer);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().data.at("status"), "completed");
}

TEST(AgentPrinter, FileOutputTakesTheTicketWithoutAStatus) {
  TempDir dir;
  const std::string path = dir.Write("ticket.bin", "");
  TestPeer peer({.send = {Delivery("t-3")}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", "file://" + path});
  ASSERT_TRUE(agent.WaitForLog("ack sent", 10s)) << agent.RawLog();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto lines = DecodeEscPos(bytes);
  EXPECT_THAT(lines, Contains("2 x Burger"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("[status"))));
  auto sent = MessagesWithAck(peer);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().data.at("status"), "completed");
  EXPECT_THAT(Conditions(sent), ::testing::ElementsAre("ok"));
}

}  // namespace
}  // namespace orvanta::testing
