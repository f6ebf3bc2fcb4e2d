// The server process from start to exit: configuration failure, listening, 404 replies, signals,
// a port in use, and the shutdown deadline.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/server_process.h"
#include "tests/support/child_process.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds the two settings the tests need for a server that gets as far as listening. The map is
// returned by value, so a test can add entries to its own copy, but it must do so before it
// constructs the ServerProcess.
std::map<std::string, std::string> BaseEnv(uint16_t port) {
  return {{"WS_TOKEN", "test-token"}, {"PORT", std::to_string(port)}};
}

// The listening line is written before the port is bound: retry for a moment.
int ConnectWhenListening(uint16_t port) {
  // The lambda writes its result into fd, so the return value of Eventually can be dropped: a
  // negative fd after ten seconds means that no attempt connected. Callers must check for that,
  // and they own and close the descriptor.
  int fd = -1;
  (void)Eventually([&] { return (fd = Connect(port)) >= 0; }, 10s, 20ms);
  return fd;
}

// Repeats the whole request until one attempt yields a reply, which may send it more than once, so
// it suits requests without side effects. The result is empty when ten seconds pass without a
// reply.
std::optional<HttpReply> GetWhenListening(uint16_t port, const std::string& target) {
  std::optional<HttpReply> reply;
  (void)Eventually([&] { return (reply = HttpRequest(port, "GET", target)).has_value(); }, 10s, 20ms);
  return reply;
}

TEST(Lifecycle, MissingTokenIsFatal) {
  ServerProcess server(ORVANTA_SERVER_BIN, std::map<std::string, std::string>{{"PORT", "0"}});
  EXPECT_EQ(server.WaitExit(), 1);
  // ElementsAre demands exactly this one line, which also proves that the configuration check ends
  // the process before the listening line is written.
  EXPECT_THAT(server.LogLines(), ElementsAre("config load failed: WS_TOKEN must not be empty"));
}

TEST(Lifecycle, ServesAndStopsOnEitherSignal) {
  // Each pass starts a new process on a newly picked port, since the one before has exited. Both
  // signals must give the same log and exit code 0.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    uint16_t port = detail::PickFreePort();
    auto env = BaseEnv(port);
    if (sig == SIGTERM) env["IO_THREADS"] = "1";  // one io_context and its one thread serve everything
    ServerProcess server(ORVANTA_SERVER_BIN, env);
    ASSERT_TRUE(server.WaitForLog("orvanta listening on :" + std::to_string(port))) << server.RawLog();
    std::optional<HttpReply> reply = GetWhenListening(port, "/no/such/path?x=1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "404 page not found\n");
    EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply->headers["x-content-type-options"], "nosniff");

    server.Signal(sig);
    EXPECT_EQ(server.WaitExit(), 0);
    // The whole log is compared, so the 404 request must leave no line and the shutdown must be
    // announced exactly once.
    EXPECT_THAT(server.LogLines(),
                ElementsAre("orvanta listening on :" + std::to_string(port), "shutting down server"));
  }
}

TEST(Lifecycle, UncleanPathsRedirectBeforeRouting) {
  uint16_t port = detail::PickFreePort();
  ServerProcess server(ORVANTA_SERVER_BIN, BaseEnv(port));
  ASSERT_TRUE(server.WaitForLog("orvanta listening"));
  // The path cleans up step by step: "//" collapses to "/", "." is dropped and "x/.." cancels out,
  // which leaves /v1/jobs/y. The query is carried over unchanged.
  std::optional<HttpReply> reply = GetWhenListening(port, "/v1//jobs/./x/../y?q=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 301);
  EXPECT_EQ(reply->headers["location"], "/v1/jobs/y?q=1");
  // A decoded control character never reaches the Location header.
  reply = HttpRequest(port, "GET", "/a/%0d%0aSet-Cookie:%20x/../b");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 301);
  // %0d%0a decodes to CR LF, the separator between header lines. Copied raw into Location, it
  // would make the rest of the segment arrive as a header of its own. Here ".." cancels that
  // segment, so /a/b remains.
  EXPECT_EQ(reply->headers.count("set-cookie"), 0u);
  EXPECT_EQ(reply->headers["location"], "/a/b");
}

// A listener that cannot bind shuts down in order and exits 1, so systemd's Restart=on-failure applies.
TEST(Lifecycle, PortInUseShutsDownInOrderAndExitsOne) {
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  // With IPV6_V6ONLY off, the wildcard socket covers IPv4 as well, so the server's bind collides
  // whichever family it uses.
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind; getsockname
  // then reads it back in network byte order, hence ntohs.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin6_port);

  ServerProcess server(ORVANTA_SERVER_BIN, BaseEnv(port));
  EXPECT_EQ(server.WaitExit(), 1);
  auto lines = server.LogLines();
  // Must be fatal: the checks below index the lines, and a shorter log would be read past its end.
  ASSERT_EQ(lines.size(), 3u) << server.RawLog();
  // This line appears although the bind fails, so on its own it does not prove that the port is
  // open.
  EXPECT_EQ(lines[0], "orvanta listening on :" + std::to_string(port));
  EXPECT_THAT(lines[1], StartsWith("http server error: "));
  EXPECT_THAT(lines[1], HasSubstr("address already in use"));
  EXPECT_EQ(lines[2], "shutting down server");
  ::close(blocker);
}

TEST(Lifecycle, MalformedPortIsAServerErrorExitingOne) {
  ServerProcess server(ORVANTA_SERVER_BIN, std::map<std::string, std::string>{{"WS_TOKEN", "t"}, {"PORT", "http-port"}});
  EXPECT_EQ(server.WaitExit(), 1);
  auto lines = server.LogLines();
  ASSERT_EQ(lines.size(), 3u) << server.RawLog();
  // The port is echoed as configured, and the failure comes as a server error after this line, not
  // as a failed config load. The process therefore takes the same orderly shutdown path as for a
  // port in use.
  EXPECT_EQ(lines[0], "orvanta listening on :http-port");
  EXPECT_THAT(lines[1], StartsWith("http server error: "));
  EXPECT_EQ(lines[2], "shutting down server");
}

// Covers two kinds of connection that must not count as work in progress: one whose request has
// been answered and one that has sent nothing.
TEST(Lifecycle, IdleKeepAliveConnectionDoesNotHoldShutdown) {
  uint16_t port = detail::PickFreePort();
  ServerProcess server(ORVANTA_SERVER_BIN, BaseEnv(port));
  ASSERT_TRUE(server.WaitForLog("orvanta listening"));
  int fd = ConnectWhenListening(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  int silent = Connect(port);  // connected, never sends a byte
  ASSERT_GE(silent, 0);
  // Connect succeeds once the kernel has finished the handshake, possibly before the server
  // accepts. The pause gives the server time to take the silent connection on.
  std::this_thread::sleep_for(50ms);

  auto start = std::chrono::steady_clock::now();
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(), 0);
  // Three seconds is well below the ten-second shutdown limit, so waiting for either connection to
  // run into that limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(server.LogLines(), ElementsAre(StartsWith("orvanta listening"), "shutting down server"));
  ::close(fd);
  ::close(silent);
}

// A request still arriving when the signal comes holds the shutdown until its ten seconds run out;
// further signals do not cut the shutdown short.
TEST(Lifecycle, RequestInProgressPastTheLimitGivesShutdownError) {
  uint16_t port = detail::PickFreePort();
  auto env = BaseEnv(port);
  // The read timeout must outlast the shutdown limit. A shorter one could end the unfinished
  // request first and let the shutdown complete without an error.
  env["HTTP_READ_TIMEOUT_SECONDS"] = "60";
  ServerProcess server(ORVANTA_SERVER_BIN, env);
  ASSERT_TRUE(server.WaitForLog("orvanta listening"));
  int fd = ConnectWhenListening(port);
  ASSERT_GE(fd, 0);
  // Content-Length promises 100 bytes and only 3 follow, so the server keeps waiting for the other
  // 97.
  std::string partial = "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(100ms);

  auto start = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  // Waiting for this line makes sure the first signal has been handled. Signals sent earlier could
  // merge with it while pending and would not test a repeat.
  ASSERT_TRUE(server.WaitForLog("shutting down server"));
  server.Signal(SIGTERM);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(20s), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the repeated signals did not shorten the ten seconds, the upper one
  // that the limit is enforced. The exit code stays 0 even when the limit runs out.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 14s);
  EXPECT_THAT(server.LogLines(), ElementsAre(StartsWith("orvanta listening"), "shutting down server",
                                             "shutdown error: context deadline exceeded"));
  ::close(fd);
}

}  // namespace
}  // namespace orvanta::testing

namespace orvanta::testing {
namespace {

TEST(Lifecycle, BadRedisURLIsFatalBeforeListening) {
  ServerProcess server(ORVANTA_SERVER_BIN, std::map<std::string, std::string>{{"WS_TOKEN", "t"}, {"PORT", "0"}, {"REDIS_URL", "http://nope"}});
  EXPECT_EQ(server.WaitExit(), 1);
  auto lines = server.LogLines();
  ASSERT_EQ(lines.size(), 1u) << server.RawLog();
  // rfind with position 0 can match only at the start of the line, so this is a prefix test; what
  // follows the prefix is left open.
  EXPECT_EQ(lines[0].rfind("redis init failed: parse redis url: ", 0), 0u) << lines[0];
}

// Redis is not contacted at start-up: the server serves while Redis is unreachable.
TEST(Lifecycle, StartsWithoutRedisAndReportsNotReady) {
  uint16_t port = detail::PickFreePort();
  ServerProcess server(ORVANTA_SERVER_BIN, std::map<std::string, std::string>{
                                               {"WS_TOKEN", "t"}, {"PORT", std::to_string(port)},
                                               {"REDIS_URL", "redis://127.0.0.1:1/0"}});
  ASSERT_TRUE(server.WaitForLog("orvanta listening"));
  std::optional<HttpReply> reply = GetWhenListening(port, "/ready");
  ASSERT_TRUE(reply);
  // Readiness depends on Redis while /health does not: the same process answers 503 here and 200
  // below.
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "{\"status\":\"not_ready\"}\n");
  EXPECT_EQ(HttpRequest(port, "GET", "/health")->status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
}  // namespace orvanta::testing

namespace orvanta::testing {
namespace {

TEST(Lifecycle, UnreachableOrderDatabaseIsFatalWithinFiveSeconds) {
  uint16_t closed = detail::PickFreePort();  // nothing listens there
  // The clock starts before the process does, so its start and exit count too; the seven-second
  // bound leaves room for them.
  auto start = std::chrono::steady_clock::now();
  ServerProcess server(ORVANTA_SERVER_BIN,
                       std::map<std::string, std::string>{
                           {"WS_TOKEN", "t"}, {"PORT", "0"},
                           {"DB_DSN", "app:secret@tcp(127.0.0.1:" + std::to_string(closed) + ")/pos?parseTime=true"}});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  auto lines = server.LogLines();
  ASSERT_EQ(lines.size(), 1u) << server.RawLog();
  EXPECT_EQ(lines[0].rfind("db source init failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << "the password must not reach the log";
}

}  // namespace
}  // namespace orvanta::testing
