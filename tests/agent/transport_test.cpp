// wss with certificates from a CA the test makes itself, and ws and wss through an HTTP CONNECT proxy
// taken from the environment.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/agent/session_url.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/test_ca.h"
#include "tests/agent/test_peer.h"

namespace orvanta::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class AgentTransport : public ::testing::Test {
 protected:
  AgentTransport()
      : ca_("Orvanta Test CA"),
        other_ca_("Some Other CA"),
        ca_file_(dir_.Write("ca.pem", ca_.CertPEM())),
        other_ca_file_(dir_.Write("other-ca.pem", other_ca_.CertPEM())) {}

  // A peer that upgrades, sends "session.ready" and records the rest.
  static TestPeer::Script Ready(std::optional<KeyPair> tls = std::nullopt) {
    return {.tls = std::move(tls), .send = {Golden("session_ready.json")}};
  }

  TempDir dir_;
  TestCA ca_;
  TestCA other_ca_;
  std::string ca_file_;
  std::string other_ca_file_;
};

TEST_F(AgentTransport, TlsVerifiesTheCertificateAndTheName) {
  const KeyPair both = ca_.Issue({"DNS:localhost", "IP:127.0.0.1"});
  const KeyPair name_only = ca_.Issue({"DNS:localhost"});
  struct Case {
    const char* name;
    const KeyPair& cert;
    std::string host;
    std::string trust;
    std::string failure;      // empty when the agent connects
    std::string server_name;  // SNI the peer saw
  } cases[] = {
      {"trusted, by name", both, "localhost", ca_file_, "", "localhost"},
      {"trusted, by address (no SNI)", both, "127.0.0.1", ca_file_, "", ""},
      {"unknown CA", both, "localhost", other_ca_file_,
       "tls handshake: certificate verify failed (SSL routines) (unable to get local issuer certificate)", ""},
      {"address not in the certificate", name_only, "127.0.0.1", ca_file_,
       "tls handshake: certificate verify failed (SSL routines) (IP address mismatch)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer peer(Ready(c.cert));
    AgentProcess agent({"-server", "wss://" + c.host + ":" + std::to_string(peer.Port()) + "/ws", "-token", "t"},
                       {{"SSL_CERT_FILE", c.trust}});
    if (c.failure.empty()) {
      ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
      EXPECT_EQ(agent.LogLines()[0], "[agent] connected as printer=kitchen (wss://" + c.host + ":" +
                                         std::to_string(peer.Port()) +
                                         "/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx)");
      ASSERT_EQ(peer.Requests().size(), 1u);
      EXPECT_EQ(peer.Requests()[0].server_name, c.server_name);
      EXPECT_EQ(peer.Requests()[0].headers["host"], c.host + ":" + std::to_string(peer.Port()));
    } else {
      ASSERT_TRUE(agent.WaitForLog("disconnected")) << agent.RawLog();
      EXPECT_EQ(agent.LogLines()[0], "[agent] disconnected: " + c.failure);
      EXPECT_TRUE(peer.Requests().empty());
    }
  }
}

TEST_F(AgentTransport, ProxiesFromTheEnvironment) {
  const KeyPair cert = ca_.Issue({"DNS:localhost", "IP:127.0.0.1"});
  struct Case {
    const char* name;
    bool tls;
    std::string host;
    // The environment, with PROXY for the proxy's host and port.
    std::map<std::string, std::string> env;
    bool via_proxy;
    std::string authorization;  // the Proxy-Authorization the proxy saw
  } cases[] = {
      {"ws through HTTP_PROXY with credentials", false, "127.0.0.1",
       {{"HTTP_PROXY", "http://user:p%40ss@PROXY"}}, true, "Basic dXNlcjpwQHNz"},
      {"ws through http_proxy without a scheme", false, "127.0.0.1", {{"http_proxy", "PROXY"}}, true, ""},
      {"NO_PROXY names the server", false, "127.0.0.1",
       {{"HTTP_PROXY", "http://PROXY"}, {"NO_PROXY", "example.com,127.0.0.1"}}, false, ""},
      {"HTTPS_PROXY is not for ws", false, "127.0.0.1", {{"HTTPS_PROXY", "http://PROXY"}}, false, ""},
      {"wss through HTTPS_PROXY", true, "localhost", {{"HTTPS_PROXY", "http://PROXY"}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer peer(Ready(c.tls ? std::optional<KeyPair>(cert) : std::nullopt));
    ConnectProxy proxy;
    std::map<std::string, std::string> env = {{"SSL_CERT_FILE", ca_file_}};
    for (auto [k, v] : c.env) {
      if (auto at = v.find("PROXY"); at != std::string::npos) v.replace(at, 5, "127.0.0.1:" + std::to_string(proxy.Port()));
      env[k] = v;
    }
    const std::string authority = c.host + ":" + std::to_string(peer.Port());
    AgentProcess agent({"-server", std::string(c.tls ? "wss://" : "ws://") + authority + "/ws"}, env);
    ASSERT_TRUE(agent.WaitForLog("session ready")) << agent.RawLog();
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].headers["host"], authority);
    if (c.via_proxy) {
      ASSERT_EQ(proxy.Requests().size(), 1u);
      EXPECT_EQ(proxy.Requests()[0].target, authority);
      EXPECT_EQ(proxy.Requests()[0].host, authority);
      EXPECT_EQ(proxy.Requests()[0].authorization, c.authorization);
    } else {
      EXPECT_TRUE(proxy.Requests().empty());
    }
  }
}

TEST_F(AgentTransport, ProxyRefusalIsADisconnect) {
  TestPeer peer(Ready());
  ConnectProxy proxy(407);
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.Port());
  AgentProcess agent({"-server", "ws://127.0.0.1:" + std::to_string(peer.Port()) + "/ws"},
                     {{"HTTP_PROXY", "http://user:secret@" + proxy_at}});
  ASSERT_TRUE(agent.WaitForLog("disconnected")) << agent.RawLog();
  EXPECT_EQ(agent.LogLines()[0], "[agent] disconnected: proxy " + proxy_at + ": tunnel refused: 407 Refused");
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_THAT(agent.RawLog(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace orvanta::testing
