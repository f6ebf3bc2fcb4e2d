// The agent with -output, by running the real binary against a WebSocket peer that delivers tasks
// and the printer emulator: what reaches the paper, what the acknowledgement says for each condition
// of the printer, and the condition reports.

#include <signal.h>

#include <algorithm>
#include <ctime>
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
#include "tests/support/eventually.h"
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
      // Nothing reached the paper: "not_printed", which spends no attempt.
      {"cover open", Printer::kCoverOpen, 0, false, "not_printed", "printer: cover open", "cover_open", false},
      {"paper out", Printer::kPaperOut, 0, false, "not_printed", "printer: paper out", "paper_out", false},
      {"offline", Printer::kOffline, 0, false, "not_printed", "printer: offline", "offline", false},
      {"error", Printer::kError, 0, false, "not_printed", "printer: error", "error", false},
      {"silent", std::nullopt, 0, false, "not_printed", "printer: not responding", "not_responding", false},
      {"refused", Printer::kOk, 0, true, "not_printed", "printer: not responding", "not_responding", false},
      // The status checks pass (12 bytes), then the printer resets the connection within the ticket:
      // part of it may be on paper.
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
  // The first delivery went out to the printer, but whether it came out is not known.
  TempDir dir;
  const std::string ledger = dir.Write("agent.ledger", "orvanta-agent ledger 1 unsure-until=0\n" +
                                                           std::to_string(std::time(nullptr)) + " 0 m t-2\n");
  TestPeer peer({.send = {Delivery("t-2", 2, R"("backup_for":"bar",)")}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-codepage", "WPC1252", "-beep", "-ledger", ledger});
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

// The lines of each ticket cut, in order (status and process ID requests left out).
std::vector<std::vector<std::string>> Tickets(const PrinterEmulator& printer) {
  std::vector<std::vector<std::string>> out(1);
  for (std::string& line : printer.Printed()) {
    const bool cut = line.starts_with("[cut ");
    out.back().push_back(std::move(line));
    if (cut) out.emplace_back();
  }
  out.pop_back();  // what follows the last cut
  return out;
}

bool HasBanner(const std::vector<std::string>& ticket) {
  return std::find(ticket.begin(), ticket.end(), " REPRINT ") != ticket.end();
}

std::vector<std::string> AckStatuses(const TestPeer& peer) {
  std::vector<std::string> out;
  for (const Sent& m : Messages(peer)) {
    if (m.type == "job.ack") out.emplace_back(m.data.at("status").as_string());
  }
  return out;
}

// A delivery again in the same replay round is acknowledged without printing, also by a new agent
// process on the same ledger (the first one killed); a replay prints again, under the banner.
TEST(AgentPrinter, ATaskPrintsOncePerReplayRoundAlsoAcrossAKilledAgent) {
  TempDir dir;
  const std::string ledger = dir.Path() + "/front.ledger";
  PrinterEmulator printer;
  const std::string replay = R"("replays":1,)";
  {
    TestPeer peer({.send = {Delivery("t-1", 1), Delivery("t-1", 2), Delivery("t-1", 1, replay), Delivery("t-1", 3, replay)}});
    AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-ledger", ledger, "-name", "front"});
    ASSERT_EQ(agent.LineTimes("ack sent", 4, 15s).size(), 4u) << agent.RawLog();
    ASSERT_TRUE(peer.WaitReceived(4));
    EXPECT_THAT(AckStatuses(peer), ::testing::ElementsAre("completed", "completed", "completed", "completed"));
    auto tickets = Tickets(printer);
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_FALSE(HasBanner(tickets[0]));
    EXPECT_TRUE(HasBanner(tickets[1]));
    auto lines = agent.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[front] already printed task=t-1, acknowledged again"), 2);
    ::kill(agent.Pid(), SIGKILL);
  }
  TestPeer peer({.send = {Delivery("t-1", 4, replay), Delivery("t-2", 1)}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-ledger", ledger, "-name", "front"});
  ASSERT_EQ(agent.LineTimes("ack sent", 2, 15s).size(), 2u) << agent.RawLog();
  EXPECT_THAT(agent.LogLines(), Contains("[front] already printed task=t-1, acknowledged again"));
  ASSERT_TRUE(printer.WaitServed(printer.Connections()));
  EXPECT_EQ(Tickets(printer).size(), 3u);  // t-2 only
}

// A printer that could not print leaves nothing on paper: the agent says "not_printed", and the copy
// it prints once the printer is back is the first one, without the banner.
TEST(AgentPrinter, NothingOnPaperIsNotPrintedAndTheNextCopyIsAFirstOne) {
  PrinterEmulator printer;
  printer.SetCondition(Printer::kPaperOut);
  TestPeer peer({.send = {Delivery("t-1", 1), TestPeer::Frame::After(R"("condition":"ok")", Delivery("t-1", 2))}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL()});
  ASSERT_TRUE(agent.WaitForLog("status=not_printed", 10s)) << agent.RawLog();
  printer.SetCondition(Printer::kOk);
  ASSERT_TRUE(agent.WaitForLog("status=completed", 10s)) << agent.RawLog();
  auto tickets = Tickets(printer);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_FALSE(HasBanner(tickets[0]));
}

// A damaged ledger is set aside with one line; from then on the agent cannot tell whether an earlier
// delivery printed, so a redelivery carries the banner, where a sound ledger knows better.
TEST(AgentPrinter, ADamagedLedgerIsSetAsideAndRedeliveriesCarryTheBanner) {
  struct Case {
    const char* name;
    std::string content;  // of the ledger file at start; empty: none
    bool banner;
  } cases[] = {
      {"no ledger yet", "", false},
      {"a damaged ledger", "not a ledger\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ledger = dir.Path() + "/agent.ledger";
    if (!c.content.empty()) dir.Write("agent.ledger", c.content);
    PrinterEmulator printer;
    TestPeer peer({.send = {Delivery("t-1", 1), Delivery("t-2", 2)}});
    AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-ledger", ledger});
    ASSERT_EQ(agent.LineTimes("ack sent", 2, 15s).size(), 2u) << agent.RawLog();
    auto tickets = Tickets(printer);
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_FALSE(HasBanner(tickets[0]));
    EXPECT_EQ(HasBanner(tickets[1]), c.banner);
    std::size_t damaged = 0;
    for (const std::string& line : agent.LogLines()) {
      if (line.find("damaged") != std::string::npos) {
        ++damaged;
        EXPECT_THAT(line, ::testing::StartsWith("[agent] ledger " + ledger + " is damaged (line 1: not a ledger header): "
                                                "set aside as " + ledger + ".damaged-"));
      }
    }
    EXPECT_EQ(damaged, c.content.empty() ? 0u : 1u);
  }
}

std::string LeaseIn(std::chrono::seconds s) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + s);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(R"("leased_until_utc":")") + text + R"(",)";
}

TEST(AgentPrinter, ConfirmedPrinting) {
  struct Case {
    const char* name;
    const char* confirm;
    bool printer_confirms;
    const char* status;
    const char* error;
    bool asked;  // a process ID request followed the ticket
  } cases[] = {
      {"auto, a printer that confirms", "auto", true, "completed", "", true},
      {"auto, a printer without the command: judged by its status", "auto", false, "completed", "", false},
      {"on, a printer that confirms", "on", true, "completed", "", true},
      {"on, no confirmation within the lease", "on", false, "failed_retry", "printer: print not confirmed", true},
      {"off", "off", true, "completed", "", false},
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
    r.printer->SetConfirms(c.printer_confirms);
    // The lease leaves 2 s for the confirmation; the first delivery waits for the check at the start
    // of the session, so that "auto" knows what the printer can do.
    r.peer = std::make_unique<TestPeer>(
        TestPeer::Script{.send = {TestPeer::Frame::After("printer.status", Delivery("t-1", 1, LeaseIn(3s)))}});
    r.agent = std::make_unique<AgentProcess>(std::vector<std::string>{
        "-server", URL(r.peer->Port()), "-output", r.printer->URL(), "-confirm", c.confirm});
    runs.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& r = runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.agent->WaitForLog("ack sent", 10s)) << r.agent->RawLog();
    auto sent = MessagesWithAck(*r.peer);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().type, "job.ack");
    EXPECT_EQ(sent.back().data.at("status"), c.status);
    if (*c.error != '\0') {
      EXPECT_EQ(sent.back().data.at("error"), c.error);
    }
    auto lines = DecodeEscPos(r.printer->Received());
    auto cut = std::find(lines.begin(), lines.end(), "[cut partial]");
    ASSERT_NE(cut, lines.end());
    EXPECT_EQ(std::any_of(cut, lines.end(), [](const std::string& l) { return l.starts_with("[process id "); }), c.asked);
  }
}

// A signal while the agent waits for a confirmation ends the wait: the ticket is judged by the status
// and acknowledged, and the agent is gone within a second.
TEST(AgentPrinter, ASignalCutsTheWaitForAConfirmationShort) {
  PrinterEmulator printer;
  printer.SetConfirms(false);
  TestPeer peer({.send = {Delivery("t-1", 1, LeaseIn(30s))}});
  AgentProcess agent({"-server", URL(peer.Port()), "-output", printer.URL(), "-confirm", "on"});
  for (auto until = Clock::now() + 10s; printer.Cuts() == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(printer.Cuts(), 1u) << agent.RawLog();
  std::this_thread::sleep_for(200ms);  // waiting for the confirmation now
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(5s), 0);
  EXPECT_LT(Clock::now() - signalled, 1s);
  // Sent before the agent ended; the peer may read it a moment later.
  EXPECT_TRUE(Eventually([&] { return !AckStatuses(peer).empty(); }, 2s));
  EXPECT_THAT(AckStatuses(peer), ::testing::ElementsAre("completed"));
}

}  // namespace
}  // namespace orvanta::testing
