// The session loop of the real binary, fed by a peer that sends exact bytes: what is printed and
// acknowledged, what is dropped, the reconnect delays, and signals in each state.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/agent_process.h"
#include "tests/agent/test_peer.h"
#include "tests/support/child_process.h"

namespace orvanta::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string URL(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ConnectedLine(uint16_t port) {
  return "[agent] connected as printer=kitchen (" + URL(port) +
         "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)";
}

TEST(AgentSession, PrintsAndAcknowledgesWhatDecodesAndDropsTheRest) {
  const std::string id = "3f1c9a52-7b0e-4d8a-9c61-2e5b7f4a0d13";
  TestPeer peer({.send = {
                     Golden("job_deliver.json"),  // a delivery may come before "session.ready"
                     Golden("session_ready.json"),
                     std::string("not json"),
                     Golden("job_deliver_wrong_type.json"),
                     std::string(R"({"type":"printer.status","data":{}})"),
                     std::string(R"({"type":"JOB.DELIVER","data":{"task_id":"caps"}})"),
                     std::string(R"({"type":"job.deliver"})"),
                     Golden("job_deliver_reordered.json"),
                     {Golden("job_deliver_mixed_case.json"), true},  // a binary frame reads the same
                     std::string(R"({"type":"job.deliver","data":{"task_id":"t-empty","payload":{"order_ref":"E"}}})"),
                     std::string(R"({"type":"job.deliver","data":{"task_id":"{}","payload":{"items":[{"name":"{0} %s","category":"{"}]}}})"),
                 }});
  AgentProcess agent({"-server", URL(peer.Port()), "-token", "s3cr3t"});
  ASSERT_TRUE(peer.WaitReceived(5)) << agent.RawLog();
  ASSERT_TRUE(agent.WaitForLog("ack sent task={}"));
  EXPECT_THAT(agent.LogLines(),
              ::testing::ElementsAreArray(std::vector<std::string>{ConnectedLine(peer.Port()),
                          "[agent] printing task=" + id + " order=T1 <Fish & Chips> printer=kitchen",
                          "[agent]  - 2x Burger [grill]",
                          "[agent]  - 1x Fish & Chips [fryer]",
                          "[agent] ack sent task=" + id + " status=completed",
                          "[agent] session ready",
                          "[agent] printing task=task-2 order=T2 printer=bar",
                          "[agent]  - 2x Burger [grill]",
                          "[agent] ack sent task=task-2 status=completed",
                          "[agent] printing task=task-3-exact order=T3 printer=kitchen",
                          "[agent]  - 3x Soup [hot]",
                          "[agent] ack sent task=task-3-exact status=completed",
                          "[agent] printing task=t-empty order=E printer=",
                          "[agent] ack sent task=t-empty status=completed",
                          // Texts from the server go into the log as they are, never as a format.
                          "[agent] printing task={} order= printer=",
                          "[agent]  - 0x {0} %s [{]",
                          "[agent] ack sent task={} status=completed"}));
  EXPECT_THAT(peer.Received(),
              ElementsAre(Golden("job_ack_completed.json"),
                          R"({"data":{"task_id":"task-2","status":"completed"},"type":"job.ack"})",
                          R"({"data":{"task_id":"task-3-exact","status":"completed"},"type":"job.ack"})",
                          R"({"data":{"task_id":"t-empty","status":"completed"},"type":"job.ack"})",
                          R"({"data":{"task_id":"{}","status":"completed"},"type":"job.ack"})"));
  // Each task is printed for 400 ms before its acknowledgement, one after the other.
  auto times = peer.ReceivedTimes();
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 390ms);
  // The secret is in the request, never in the log.
  EXPECT_THAT(peer.Requests()[0].target, HasSubstr("token=s3cr3t"));
  EXPECT_THAT(agent.RawLog(), ::testing::Not(HasSubstr("s3cr3t")));
}

TEST(AgentSession, ATaskForABackupPrinterLogsItsBanner) {
  TestPeer peer({.send = {Golden("job_deliver_backup.json")}});
  AgentProcess agent({"-server", URL(peer.Port())});
  ASSERT_TRUE(agent.WaitForLog("ack sent task=task-6")) << agent.RawLog();
  EXPECT_THAT(agent.LogLines(), ::testing::ElementsAreArray(std::vector<std::string>{
                                    ConnectedLine(peer.Port()), "[agent] printing task=task-6 order=T6 printer=kitchen",
                                    "[agent]  BACKUP FOR kitchen", "[agent]  - 2x Burger [grill]",
                                    "[agent] ack sent task=task-6 status=completed"}));
}

TEST(AgentSession, FailuresAreDrawnTheSameWayInEveryRun) {
  std::vector<TestPeer::Frame> deliveries;
  for (int i = 0; i < 12; ++i) {
    deliveries.emplace_back(R"({"type":"job.deliver","data":{"task_id":"t)" + std::to_string(i) + R"("}})");
  }
  TestPeer first({.send = deliveries}), second({.send = deliveries});
  AgentProcess a({"-server", URL(first.Port()), "-fail-rate", "50"});
  AgentProcess b({"-server", URL(second.Port()), "-fail-rate", "50"});
  ASSERT_TRUE(first.WaitReceived(12, 20s));
  ASSERT_TRUE(second.WaitReceived(12, 20s));
  auto statuses = [](const std::vector<std::string>& acks) {
    std::string s;
    for (const std::string& ack : acks) s += ack.find("failed_retry") != std::string::npos ? 'F' : 'C';
    return s;
  };
  EXPECT_EQ(statuses(first.Received()), statuses(second.Received()));
  EXPECT_THAT(statuses(first.Received()), HasSubstr("F"));
  EXPECT_THAT(statuses(first.Received()), HasSubstr("C"));
  EXPECT_THAT(a.RawLog(), HasSubstr("status=failed_retry"));
}

TEST(AgentSession, DelaysDoubleAndAreNotResetByASessionThatWorked) {
  // Every session connects, gets "session.ready" and a close frame.
  TestPeer peer({.send = {Golden("session_ready.json")}, .close_after_send = true});
  AgentProcess agent({"-server", URL(peer.Port())});
  ASSERT_NO_FATAL_FAILURE(ExpectDelaysDoubling(agent, "connected as", 4, 15s));
  auto lines = agent.LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[agent] session ready");
  EXPECT_THAT(lines[2], StartsWith("[agent] disconnected: read: "));
}

// A close frame ends the session as soon as it is answered, also when the peer then keeps the TCP
// connection open and silent; the agent reconnects after its delay.
TEST(AgentSession, CloseFrameFromAPeerThatKeepsTheConnectionEndsTheSession) {
  TestPeer peer({.send = {Golden("session_ready.json")}, .close_after_send = true, .hold_after_close = true});
  AgentProcess agent({"-server", URL(peer.Port())});
  ASSERT_NO_FATAL_FAILURE(ExpectDelaysDoubling(agent, "connected as", 3, 8s));
  auto lines = agent.LogLines();
  EXPECT_EQ(lines[2], "[agent] disconnected: read: The WebSocket stream was gracefully closed at both endpoints");
}

// A server going away (1001) is come back to within 2 s, at a random instant, and the delay does not
// grow: five sessions in a row, where a growing delay would take 1 + 2 + 4 + 8 s.
TEST(AgentSession, GoingAwayReconnectsWithinTwoSecondsWithoutGrowingTheDelay) {
  TestPeer held({.send = {Golden("session_ready.json")}, .close_after_send = true, .close_code = 1001,
                 .hold_after_close = true});
  TestPeer closed({.send = {Golden("session_ready.json")}, .close_after_send = true, .close_code = 1001});
  for (TestPeer* peer : {&held, &closed}) {
    AgentProcess agent({"-server", URL(peer->Port())});
    auto times = agent.LineTimes("connected as", 5, 12s);
    ASSERT_EQ(times.size(), 5u) << agent.RawLog();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(Seconds(times[i] - times[i - 1]), 2.2);
    EXPECT_THAT(agent.RawLog(), HasSubstr("[agent] disconnected: read: "));
  }
}

// A newer connection with the same identity took this one's place: the reason goes into the log and
// the agent comes back after its usual delay, so two agents with one identity do not fight faster
// than that.
TEST(AgentSession, ReplacedByANewerConnectionLogsWhyAndReconnectsAfterTheDelay) {
  TestPeer peer({.send = {Golden("session_ready.json")}, .close_after_send = true, .close_code = 4001,
                 .close_reason = "replaced by a newer connection"});
  AgentProcess agent({"-server", URL(peer.Port())});
  ASSERT_NO_FATAL_FAILURE(ExpectDelaysDoubling(agent, "connected as", 3, 8s));
  auto lines = agent.LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[agent] disconnected: closed by the server (4001): replaced by a newer connection");
}

// Nothing at all for -idle-timeout seconds ends the session; pings alone keep it.
TEST(AgentSession, ASilentConnectionEndsAfterTheIdleTimeoutAndPingsKeepOneAlive) {
  TestPeer silent({.send = {Golden("session_ready.json")}});
  TestPeer pinging({.send = {Golden("session_ready.json")}, .ping_every = 300ms});
  AgentProcess quiet({"-server", URL(silent.Port()), "-idle-timeout", "1"});
  AgentProcess kept({"-server", URL(pinging.Port()), "-idle-timeout", "1"});
  ASSERT_TRUE(quiet.WaitForLog("session ready")) << quiet.RawLog();
  const auto ready = Clock::now();
  ASSERT_TRUE(quiet.WaitForLog("disconnected", 3s)) << quiet.RawLog();
  EXPECT_NEAR(Seconds(Clock::now() - ready), 1.0, 0.3);
  EXPECT_THAT(quiet.LogLines(), ::testing::Contains("[agent] disconnected: read: nothing from the server for 1s"));
  ASSERT_TRUE(quiet.WaitForLog("connected as", 3s));  // and back after its delay
  EXPECT_EQ(quiet.LineTimes("connected as", 2, 3s).size(), 2u) << quiet.RawLog();
  EXPECT_THAT(kept.RawLog(), Not(HasSubstr("disconnected"))) << kept.RawLog();
  EXPECT_THAT(kept.RawLog(), HasSubstr("session ready"));
}

// A loopback port that accepts TCP connections (the kernel completes them) but never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A signal ends a waiting read or an opening handshake at once, without a "disconnected" line, and
// the agent exits with status 0 within a second, without waiting out its reconnect delay.
TEST(AgentSession, SignalEndsAWaitingSessionAndTheAgentExitsWithinASecond) {
  TestPeer idle({.send = {Golden("session_ready.json")}});
  SilentPort silent;
  struct Case {
    const char* name;
    int sig;
    uint16_t port;
    const char* ready;  // the log line after which the agent waits
  } cases[] = {
      {"SIGTERM on an idle connection", SIGTERM, idle.Port(), "session ready"},
      {"SIGINT on an idle connection", SIGINT, idle.Port(), "session ready"},
      {"SIGTERM during the opening handshake", SIGTERM, silent.Port(), nullptr},
  };
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const Case& c : cases) agents.push_back(std::make_unique<AgentProcess>(std::vector<std::string>{"-server", URL(c.port)}));
  std::vector<Clock::time_point> signalled;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (cases[i].ready != nullptr) {
      ASSERT_TRUE(agents[i]->WaitForLog(cases[i].ready)) << agents[i]->RawLog();
    } else {
      std::this_thread::sleep_for(300ms);  // connected at TCP level, waiting for the upgrade's answer
    }
    agents[i]->Signal(cases[i].sig);
    signalled.push_back(Clock::now());
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(agents[i]->WaitExit(5s), 0);
    EXPECT_LT(Seconds(Clock::now() - signalled[i]), 1.0);
    auto lines = agents[i]->LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[agent] shutdown");
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("disconnected")));
  }
}

TEST(AgentSession, SignalDuringATaskLetsItsAcknowledgementGoOut) {
  TestPeer peer({.send = {Golden("job_deliver.json")}});
  AgentProcess agent({"-server", URL(peer.Port())});
  ASSERT_TRUE(agent.WaitForLog("printing task=")) << agent.RawLog();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(5s), 0);
  EXPECT_THAT(peer.Received(), ElementsAre(Golden("job_ack_completed.json")));
  auto lines = agent.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("[agent] ack sent task="));
  EXPECT_EQ(lines.back(), "[agent] shutdown");
}

TEST(AgentSession, SignalDuringADelayEndsItWithoutConnectingAgain) {
  const uint16_t closed = detail::PickFreePort();
  AgentProcess agent({"-server", URL(closed)});
  // The second attempt fails at about 1 s; the agent then waits 2 s.
  ASSERT_EQ(agent.LineTimes("disconnected", 2, 5s).size(), 2u) << agent.RawLog();
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  agent.Signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(agent.WaitExit(5s), 0);
  EXPECT_LT(Seconds(Clock::now() - signalled), 1.0);
  const std::string refused = "[agent] disconnected: dial 127.0.0.1:" + std::to_string(closed) + ": Connection refused";
  EXPECT_THAT(agent.LogLines(), ElementsAre(refused, refused, "[agent] shutdown"));
}

TEST(AgentSession, UnusableServerURLsAreRetriedForever) {
  for (const char* server : {"http://127.0.0.1:1/ws", "ws//no-scheme"}) {
    SCOPED_TRACE(server);
    AgentProcess agent({"-server", server, "-token", "s3cr3t"});
    ASSERT_EQ(agent.LineTimes("disconnected", 2, 5s).size(), 2u) << agent.RawLog();
    for (const std::string& line : agent.LogLines()) {
      EXPECT_THAT(line, StartsWith("[agent] disconnected: invalid server url: "));
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
