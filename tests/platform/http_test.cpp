// The multiplexer's routing and the listener's handling of requests, over real loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/platform/http.h"
#include "internal/platform/http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"

namespace orvanta::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The coroutine reads name through the lambda object, so the Mux that holds the handler has to
// outlive the call. The body starts with the name, which tells the tests which handler answered.
Handler Named(std::string name) {
  return [name](Request& r) -> asio::awaitable<Response> {
    Response res;
    res.Body = name + " " + r.Path + " q=" + r.Query("q");
    co_return res;
  };
}

// A trailing slash survives, and a final "." or ".." leaves one: "/a/b/.." gives "/a/". A ".."
// above the root is dropped, and an empty path becomes "/".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},          {"", "/"},           {"/a/b", "/a/b"},      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},   {"/../a", "/a"},       {"/a/b/", "/a/b/"},
      {"/a/..", "/"},      {"/a/b/..", "/a/"},  {"/a/.", "/a/"},       {"//", "/"},
      {"/v1/jobs/", "/v1/jobs/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A pattern that ends in a slash covers its whole subtree, others match exactly: "/v1/printers/"
// is a 404 because just "/v1/printers" is registered. "/v1/jobs/special/x" fits two subtrees and
// goes to the longer pattern.
TEST(Mux, RoutesExactSubtreeAndLongest) {
  Mux mux;
  mux.Handle("/health", Named("health"));
  mux.Handle("/v1/jobs", Named("jobs"));
  mux.Handle("/v1/jobs/", Named("jobRoutes"));
  mux.Handle("/v1/printers", Named("printers"));
  mux.Handle("/v1/jobs/special/", Named("special"));
  struct Case {
    const char* path;
    int status;
    const char* body_prefix;
  } cases[] = {
      {"/health", 200, "health"},
      {"/v1/jobs", 200, "jobs"},
      {"/v1/jobs/", 200, "jobRoutes"},
      {"/v1/jobs/abc", 200, "jobRoutes"},
      {"/v1/jobs/abc/replay", 200, "jobRoutes"},
      {"/v1/jobs/special/x", 200, "special"},
      {"/v1/printers/", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/v1", 404, "404 page not found\n"},
      {"/HEALTH", 404, "404 page not found\n"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    Request r;
    r.Method = "GET";
    r.Path = c.path;
    auto res = testing::RunCoroHere(io, mux.Serve(r));
    EXPECT_EQ(res.Status, c.status) << c.path;
    // Comparing the start is enough, as no handler name here is a prefix of another.
    EXPECT_EQ(res.Body.substr(0, std::string(c.body_prefix).size()), c.body_prefix) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res.Headers.Get("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Request, QueryValuesDecode) {
  Request r;
  // For the repeated limit, Query returns the first value, 5 and not 7. Both %20 and + decode to a
  // space, and the broken escape %zz reads as if the key were absent.
  r.RawQuery = "limit=5&branch_id=a%20b&branch_id=c+d&bad=%zz&x;y=1&limit=7";
  EXPECT_EQ(r.Query("limit"), "5");
  EXPECT_EQ(r.QueryValues("branch_id"), (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("missing"), "");
}

// A listener on a free loopback port, run by two threads.
class ServerTest : public ::testing::Test {
 protected:
  // Handlers are registered before the threads start, so the Mux is not changed while requests
  // read it. Port 0 lets the system pick a free port, which is known only once the listener is
  // bound, hence the wait at the end.
  void Start(ServerOptions opts) {
    mux_.Handle("/echo", [](Request& r) -> asio::awaitable<Response> {
      Response res;
      res.Headers.Set("Content-Type", "text/plain");
      res.Body = r.Method + " " + std::to_string(r.Body.size());
      co_return res;
    });
    mux_.Handle("/headers", [](Request&) -> asio::awaitable<Response> {
      Response res;
      // Written out as it stands, this value would end its line and add a header of its own.
      res.Headers.Set("X-Split", "a\r\nInjected: 1");
      // The body is 2 bytes long, so a client that believed 99 would wait for more.
      res.Headers.Set("Content-Length", "99");
      res.Headers.Set("X-Fine", "yes");
      res.Body = "ok";
      co_return res;
    });
    mux_.Handle("/throw", [](Request&) -> asio::awaitable<Response> {
      // The co_return after the throw makes the lambda a coroutine, so the exception is raised
      // when the server awaits it and not when the handler is called.
      throw std::runtime_error("boom");
      co_return Response{};
    });
    opts.Port = "0";
    server_ = std::make_unique<Server>(io_.get_executor(), opts, [this](Request& r) { return mux_.Serve(r); });
    served_ = asio::co_spawn(io_, server_->ListenAndServe(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ASSERT_TRUE(testing::Eventually([&] { return server_->BoundPort() != 0; }, 10s, 5ms));
  }
  // The order matters: Shutdown and the wait on served_ need the threads to be still running io_,
  // so stopping it first could leave both waiting forever. Clearing threads_ then joins them.
  void TearDown() override {
    if (server_) {
      auto ctx = WithTimeout(Context::Background(), 2s);
      auto st = testing::RunCoro(io_, server_->Shutdown(ctx));
      EXPECT_TRUE(st.has_value());
      auto served = served_.get();
      ASSERT_FALSE(served.has_value());
      EXPECT_TRUE(served.error().Is(kServerClosed));
    }
    io_.stop();
    threads_.clear();
  }
  // The caller owns the descriptor and has to close it.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->BoundPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A server that stays silent makes recv fail after 5s, so a test fails instead of hanging.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Sends raw bytes, reads until the server closes.
  std::string Exchange(const std::string& bytes, bool half_close = true) {
    int fd = Connect();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Tells the server that no more requests follow, so it can close a keep-alive connection once
    // it has replied. Without it, the loop below ends when the server closes on its own or the
    // receive time-out strikes.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  // Declared first and so destroyed last, after the server and the threads that use it.
  asio::io_context io_{2};
  Mux mux_;
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
  std::vector<std::jthread> threads_;
};

TEST_F(ServerTest, KeepAliveHeadAndContinue) {
  Start({});
  // Two requests on one connection, the second a HEAD: its length is announced, no body is sent.
  std::string out = Exchange(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "HEAD /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  // "POST 3" is the echo of the 3-byte body. The next status line follows it directly, so the
  // replies come in order with nothing between them.
  EXPECT_NE(out.find("\r\n\r\nPOST 3HTTP/1.1 200 OK"), std::string::npos) << out;
  // The HEAD reply would have had the body "HEAD 0", which is 6 bytes. Equal positions mean that
  // the last Content-Length is the one that says 6.
  EXPECT_EQ(out.rfind("Content-Length: 6\r\n"), out.rfind("Content-Length"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;

  out = Exchange("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << out;
}

TEST_F(ServerTest, OversizedAndMalformedRequestsGetClearErrors) {
  ServerOptions opts;
  // The first request sends 17 bytes, one over this limit. The 2000-byte header further down goes
  // past the 1024 allowed.
  opts.MaxBodyBytes = 16;
  opts.MaxHeaderBytes = 1024;
  Start(opts);
  std::string out = Exchange("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n01234567890123456");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413 Payload Too Large")) << out;
  out = Exchange("GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << out;
  out = Exchange("NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << out;
  out = Exchange("GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << out;
  // A handler that throws answers 500 and the server keeps serving.
  out = Exchange("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 500")) << out;
  out = Exchange("GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterIdleTimeout) {
  ServerOptions opts;
  opts.IdleTimeout = 200ms;
  Start(opts);
  auto start = std::chrono::steady_clock::now();
  // The client keeps its side open, so the end of the connection has to come from the server. The
  // 3s bound lies below the 5s receive time-out, so a server that never closes cannot pass.
  std::string out = Exchange("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", /*half_close=*/false);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ServerTest, ReplyFramingBelongsToTheServer) {
  Start({});
  // A handler cannot split the head or misstate the length; an HTTP/1.0 client asking to keep the
  // connection is told it is kept.
  std::string out = Exchange("GET /headers HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", /*half_close=*/true);
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n")) << out;
  EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Fine: yes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 2\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("99"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

TEST_F(ServerTest, StalledRequestIsCutOffAtTheReadTimeoutAfterAnIdleWait) {
  ServerOptions opts;
  // Far apart on purpose: a cut after about 300ms can only come from the read time-out, not from
  // the 20s idle one.
  opts.ReadTimeout = 300ms;
  opts.IdleTimeout = 20s;
  Start(opts);
  int fd = Connect();
  std::string first = "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  // Idle for a while (well within the idle time-out), then a request that never finishes: the
  // shorter read time-out applies from its first byte, not the idle time-out.
  std::this_thread::sleep_for(400ms);
  std::string partial = "GET /echo HTTP/1.1\r\nHo";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  // An orderly close gives 0, while the client's own 5s time-out would give -1 and fail here.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  auto took = std::chrono::steady_clock::now() - start;
  // Had the 300ms run from the end of the first reply, the 400ms pause would have used it up and
  // the close would come at once. The bound is a little under 300ms because the clock starts after
  // the send.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace orvanta::platform::http
