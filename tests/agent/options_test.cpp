// The command line, by running the real binary: the listing, refusals with status 2, and each
// option in both forms ("-x v" and "-x=v") seen where it shows: in the upgrade request, in the log,
// in the acknowledgements.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/agent_process.h"
#include "tests/agent/test_peer.h"

namespace orvanta::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Compared byte for byte with what the binary prints, on stdout for help and on stderr after an
// error. A new option, a changed default or a reworded line in the agent has to be repeated here,
// down to the last newline.
constexpr const char* kUsage =
    "Usage: orvanta-agent [options]\n"
    "  -server string\n"
    "        websocket endpoint (default \"ws://127.0.0.1:8085/ws\")\n"
    "  -token string\n"
    "        server auth token (default \"\")\n"
    "  -api-key string\n"
    "        branch api key (default \"\")\n"
    "  -restaurant string\n"
    "        restaurant id (default \"1\")\n"
    "  -branch string\n"
    "        branch id (default \"101\")\n"
    "  -printer string\n"
    "        printer id (default \"kitchen\")\n"
    "  -name string\n"
    "        agent display name (default \"agent\")\n"
    "  -fail-rate int\n"
    "        random failure rate in percent (0-100) (default 0)\n"
    "  -idle-timeout int\n"
    "        seconds without anything from the server before reconnecting (default 120)\n"
    "  -output string\n"
    "        printer to print on: tcp://host[:port] or file:///dev/usb/lp0 (empty: log only) (default \"\")\n"
    "  -codepage string\n"
    "        printer code page: PC437, PC850, PC858 or WPC1252 (default \"PC437\")\n"
    "  -beep\n"
    "        sound the printer's buzzer after each ticket\n"
    "  -ledger string\n"
    "        file of the tasks printed, so none prints twice (empty: orvanta-agent-<name>.ledger) (default \"\")\n"
    "  -confirm string\n"
    "        wait for the printer to confirm each ticket: auto, on or off (default \"auto\")\n"
    "  -paper int\n"
    "        paper width in mm: 58 (32 columns) or 80 (48 columns) (default 80)\n"
    "  -logo string\n"
    "        PNG image printed at the top of every ticket (empty: none) (default \"\")\n"
    "  -qr-raster\n"
    "        print QR codes as images, for printers without the QR command\n"
    "  -h, -help\n"
    "        print this listing and exit\n"
    "A value follows its option as the next argument or after \"=\" (-name=front or -name front).\n";

TEST(AgentOptions, HelpPrintsTheListingAndExitsZero) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    // The same -bogus on its own ends with status 2 in the next test, so a status of 0 here shows
    // that parsing stopped at the first argument.
    Finished f = RunToExit({arg, "-bogus"});  // nothing after the request for help counts
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, kUsage);
    EXPECT_EQ(f.err, "");
  }
}

TEST(AgentOptions, BadOptionsExitTwoWithTheErrorAndTheListing) {
  // Option names are case sensitive, so -Name is unknown. An unknown option is reported without
  // its value, "-bogus=1" as "-bogus", while a syntax error quotes the whole argument. Integers
  // must fill the whole value: a leading space, a second sign, a fraction and one more than the
  // signed 64-bit maximum are refused alike.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "unknown option: -bogus"},
      {{"-Name=x"}, "unknown option: -Name"},
      {{"-server=ws://h/ws", "-bogus=1"}, "unknown option: -bogus"},
      {{"---name"}, "bad option syntax: ---name"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"-token"}, "option needs a value: -token"},
      {{"-fail-rate", "abc"}, "invalid value \"abc\" for option -fail-rate: not an integer"},
      {{"-fail-rate=1.5"}, "invalid value \"1.5\" for option -fail-rate: not an integer"},
      {{"-fail-rate="}, "invalid value \"\" for option -fail-rate: not an integer"},
      {{"-fail-rate= 5"}, "invalid value \" 5\" for option -fail-rate: not an integer"},
      {{"-fail-rate=+-5"}, "invalid value \"+-5\" for option -fail-rate: not an integer"},
      {{"-fail-rate=9223372036854775808"}, "invalid value \"9223372036854775808\" for option -fail-rate: not an integer"},
      {{"-output", "http://10.0.0.5"}, "invalid value \"http://10.0.0.5\" for option -output: scheme must be tcp:// or file://"},
      {{"-output=tcp://p:99999"}, "invalid value \"tcp://p:99999\" for option -output: bad port"},
      {{"-codepage", "PC860"}, "invalid value \"PC860\" for option -codepage: one of PC437, PC850, PC858, WPC1252"},
      {{"-confirm", "yes"}, "invalid value \"yes\" for option -confirm: one of auto, on, off"},
      {{"-idle-timeout=0"}, "invalid value \"0\" for option -idle-timeout: not a positive number of seconds"},
      {{"-beep=yes"}, "invalid value \"yes\" for option -beep: not true or false"},
      {{"-paper", "70"}, "invalid value \"70\" for option -paper: 58 or 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Finished f = RunToExit(c.args);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    // The row's error carries no newline of its own; it is added here, and the full listing must
    // follow with nothing in between.
    EXPECT_EQ(f.err, c.error + "\n" + kUsage);
  }
}

// A logo that cannot be printed stops the agent before it connects: one line, no listing, status 2.
TEST(AgentOptions, ALogoThatIsNotAReadablePNGRefusesTheStart) {
  // The second path is a file that does exist, so opening it succeeds and the refusal has to come
  // from reading it as a PNG. The two rows thus reach different errors.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"/nonexistent/logo.png", "cannot be opened: No such file or directory"},
      {std::string(ORVANTA_GOLDEN_DIR) + "/job_ack_completed.json", "not a readable PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Finished f = RunToExit({"-logo", c.path});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    // Only the start is compared, which leaves room for further detail after the reason.
    EXPECT_TRUE(f.err.starts_with("invalid value \"" + c.path + "\" for option -logo: " + c.why)) << f.err;
    // A single newline proves that the listing was left out, since that alone has many lines.
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  }
}

// One agent against a peer of its own; the argument list is built around the peer's port.
struct PeerAndAgent {
  // Declared before the agent because members are destroyed in reverse order: the agent process
  // goes first, while its peer still exists. The pointers let a pair move into a vector without
  // moving the objects themselves.
  std::unique_ptr<TestPeer> peer;
  std::unique_ptr<AgentProcess> agent;
};

// The port is known only once the peer exists, so the caller passes a function that turns the
// finished URL into the arguments. It is called before this returns, so lambdas may capture the
// caller's locals by reference.
PeerAndAgent StartRefused(const std::function<std::vector<std::string>(const std::string& url)>& args) {
  PeerAndAgent r;
  // Refusing the upgrade is enough for these tests: the peer has recorded the request by then, and
  // the agent logs a predictable line with its name in front.
  r.peer = std::make_unique<TestPeer>(TestPeer::Script{.refuse_status = 401, .refuse_body = "unauthorized\n"});
  r.agent = std::make_unique<AgentProcess>(args("ws://127.0.0.1:" + std::to_string(r.peer->Port()) + "/ws"));
  return r;
}

TEST(AgentOptions, TextOptionsInBothForms) {
  // The query keys come in alphabetical order and the values are form-encoded, so "t 1&" turns
  // into "t+1%26". The token key is sent even when empty, except in the row with an API key, where
  // it is missing altogether.
  struct Case {
    std::string option;
    std::string value;
    std::string target;  // the upgrade request's target
  } cases[] = {
      {"token", "t 1&", "/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=t+1%26"},
      {"api-key", "k/1", "/ws?branch_api_key=k%2F1&branch_id=101&printer_id=kitchen&restaurant_id=1"},
      {"restaurant", "R9", "/ws?branch_id=101&printer_id=kitchen&restaurant_id=R9&token="},
      {"branch", "B9", "/ws?branch_id=B9&printer_id=kitchen&restaurant_id=1&token="},
      {"printer", "-bar", "/ws?branch_id=101&printer_id=-bar&restaurant_id=1&token="},  // a value may start with "-"
  };
  // The agents are all started before the first one is waited for, so they run side by side: five
  // options in two forms and three runs with defaults make 13.
  std::vector<std::pair<std::string, PeerAndAgent>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c.target, StartRefused([&](const std::string& url) {
                        return std::vector<std::string>{"-server", url, "-" + c.option, c.value};
                      }));
    runs.emplace_back(c.target, StartRefused([&](const std::string& url) {
                        return std::vector<std::string>{"-server=" + url, "-" + c.option + "=" + c.value};
                      }));
  }
  // Defaults; and parsing stops at the first argument that is no option.
  const std::string defaults = "/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=";
  runs.emplace_back(defaults, StartRefused([](const std::string& url) { return std::vector<std::string>{"-server", url}; }));
  // Had the argument after "stray" been read, the target would end in "token=x" instead of
  // "token=". This run also shows that two dashes work like one.
  runs.emplace_back(defaults, StartRefused([](const std::string& url) {
                      return std::vector<std::string>{"--server", url, "stray", "-token=x"};
                    }));
  runs.emplace_back(defaults, StartRefused([](const std::string& url) {
                      return std::vector<std::string>{"-server", url, "--", "-token=x"};
                    }));
  for (auto& [target, run] : runs) {
    SCOPED_TRACE(target);
    // Must hold before the first request is indexed below. Only that first one is compared, so
    // later attempts by the agent do not disturb the test.
    ASSERT_TRUE(run.peer->WaitRequests(1)) << run.agent->RawLog();
    EXPECT_EQ(run.peer->Requests()[0].target, target);
    // A wait of its own, because the peer has the request before the agent has read the refusal
    // and logged it.
    ASSERT_TRUE(run.agent->WaitForLog("disconnected"));
    EXPECT_EQ(run.agent->LogLines()[0], "[agent] disconnected: handshake refused: 401 Unauthorized: unauthorized");
  }
}

TEST(AgentOptions, ServerAndNameInBothForms) {
  std::vector<PeerAndAgent> runs;
  // The URL already has a longer path and a query. The path must survive as /ws/x, and k=v must be
  // merged into the sorted keys, between branch_id and printer_id. The name does not show in the
  // target, only as the prefix of the log line.
  runs.push_back(StartRefused([](const std::string& url) {
    return std::vector<std::string>{"-server", url + "/x?k=v", "-name", "front desk"};
  }));
  runs.push_back(StartRefused([](const std::string& url) {
    return std::vector<std::string>{"-server=" + url + "/x?k=v", "-name=front desk"};
  }));
  for (PeerAndAgent& run : runs) {
    ASSERT_TRUE(run.peer->WaitRequests(1)) << run.agent->RawLog();
    EXPECT_EQ(run.peer->Requests()[0].target, "/ws/x?branch_id=101&k=v&printer_id=kitchen&restaurant_id=1&token=");
    ASSERT_TRUE(run.agent->WaitForLog("disconnected"));
    EXPECT_EQ(run.agent->LogLines()[0], "[front desk] disconnected: handshake refused: 401 Unauthorized: unauthorized");
  }
  // Without -server the agent dials the loopback address on port 8085 (whatever answers there).
  AgentProcess agent({"-name", "dflt"});
  ASSERT_TRUE(agent.WaitForLog("[dflt] ")) << agent.RawLog();
  // The whole log is searched for the address, as the wording around it depends on how the attempt
  // ends.
  EXPECT_THAT(agent.RawLog(), HasSubstr("127.0.0.1:8085"));
}

TEST(AgentOptions, FailRateInBothForms) {
  const std::string completed = Golden("job_ack_completed.json");
  const std::string failed = Golden("job_ack_failed_retry.json");
  // Failures are random, so only the rates that leave nothing to chance are tested. Values outside
  // 0 to 100 act like the nearest end: +250 always fails and -5 never does. The row without
  // arguments covers the default of 0.
  struct Case {
    std::vector<std::string> args;
    std::string ack;
  } cases[] = {
      {{"-fail-rate", "100"}, failed},  {{"-fail-rate=100"}, failed},   {{"-fail-rate", "+250"}, failed},
      {{"-fail-rate", "0"}, completed}, {{"-fail-rate=-5"}, completed}, {{}, completed},
  };
  std::vector<PeerAndAgent> runs;
  for (const Case& c : cases) {
    PeerAndAgent r;
    // Delivers the task whose id the two golden acknowledgements carry, which is why the agent's
    // answer can be compared with them as it stands.
    r.peer = std::make_unique<TestPeer>(TestPeer::Script{.send = {Golden("job_deliver.json")}});
    std::vector<std::string> args = {"-server", "ws://127.0.0.1:" + std::to_string(r.peer->Port()) + "/ws"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r.agent = std::make_unique<AgentProcess>(args);
    runs.push_back(std::move(r));
  }
  // runs was filled in the order of cases, so one index serves both. The trace shows that index,
  // as the last row has no argument to name it by.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].peer->WaitReceived(1)) << runs[i].agent->RawLog();
    // The acknowledgement is the first message to arrive: these agents run without -output, so no
    // printer condition is expected ahead of it.
    EXPECT_EQ(runs[i].peer->Received()[0], cases[i].ack);
  }
}

}  // namespace
}  // namespace orvanta::testing
