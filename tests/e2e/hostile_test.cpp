// Hostile clients against the real server process, one table: slow and silent connections, bodies
// built to hurt a JSON parser, thousands of bogus upgrades, WebSocket frames and messages that break
// the rules. After each case the server is still up and a well-behaved agent, connected from the
// start, still gets a job delivered and has its acknowledgement taken.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "test-token";
constexpr const char* kAgentTarget = "/ws?restaurant_id=1&branch_id=101&printer_id=kitchen";
// The server's HTTP read and idle time-outs in this test, shortened from their defaults.
constexpr auto kHttpTimeout = 2s;
// A connection the server should have ended by now (time-out plus scheduling slack).
constexpr auto kEndedWithin = kHttpTimeout + 2s;

// The first string value of `key` in a compact JSON text; "" when there is none.
std::string StringField(const std::string& json, const std::string& key) {
  std::string needle = "\"" + key + "\":\"";
  auto at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return json.substr(at, json.find('"', at) - at);
}

// A raw client connection: bytes exactly as the test writes them, replies as they come.
class Raw {
 public:
  explicit Raw(uint16_t port) : fd_(Connect(port)) {
    // A server that stops reading makes a send fail instead of blocking the test.
    timeval tv{.tv_sec = 3, .tv_usec = 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One HTTP reply (head, then a body of Content-Length bytes); nullopt when the connection ended first.
  std::optional<HttpReply> ReadReply(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (auto head_end = in_.find("\r\n\r\n"); head_end != std::string::npos) {
        auto head = ParseReply(in_.substr(0, head_end + 4));
        if (!head) return std::nullopt;
        std::size_t length = head->headers.count("content-length") ? std::stoul(head->headers["content-length"]) : 0;
        if (in_.size() >= head_end + 4 + length) {
          head->body = in_.substr(head_end + 4, length);
          in_.erase(0, head_end + 4 + length);
          return head;
        }
      }
      if (!Fill(until)) return std::nullopt;
    }
  }

  // Reads and drops until the server ends the connection (EOF or reset); false on time-out.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (Fill(until)) in_.clear();
    return ended_;
  }
  bool Ended() const { return ended_; }
  // Whatever arrived and was not taken as a reply.
  const std::string& Received() const { return in_; }

  // Completes a WebSocket upgrade with a valid handshake; false when the server refused it.
  bool Upgrade(const std::string& target) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-WS-TOKEN: " +
              std::string(kToken) + "\r\n\r\n")) {
      return false;
    }
    auto reply = ReadReply();
    return reply && reply->status == 101;
  }

 private:
  // Appends what arrives before `until`; false on time-out or once the connection ended.
  bool Fill(Clock::time_point until) {
    if (ended_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
  bool ended_ = false;
};

std::string Repeat(std::string_view piece, int times) {
  std::string s;
  s.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// A client frame, masked with a zero key (so the payload goes as it is). `declared` overrides the
// length in the header; `first` is the first header byte (FIN, RSV bits, opcode).
std::string Frame(std::uint8_t first, std::string_view payload, std::optional<std::uint64_t> declared = {},
                  bool masked = true) {
  std::uint64_t len = declared.value_or(payload.size());
  std::string f(1, static_cast<char>(first));
  const char mask = masked ? '\x80' : 0;
  if (len < 126) {
    f += static_cast<char>(mask | static_cast<char>(len));
  } else if (len <= 0xffff) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
  } else {
    f += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xff);
  }
  if (masked) f += std::string(4, '\0');
  f += payload;
  return f;
}
constexpr std::uint8_t kFinText = 0x81, kFinBinary = 0x82, kFinPing = 0x89;

// Ends every listed connection the server closes before `within`; gives how many it ended.
std::size_t CountEnded(std::vector<std::unique_ptr<Raw>>& conns, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  std::size_t ended = 0;
  for (auto& c : conns) ended += c->WaitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(until - Clock::now(), Clock::duration(1ms))))
                                     ? 1
                                     : 0;
  return ended;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thousands of connections at once: the server inherits the raised limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    RedisServer::Shared().FlushAll();
    port_ = detail::PickFreePort();
    const auto secs = std::to_string(std::chrono::seconds(kHttpTimeout).count());
    ASSERT_TRUE(StartServer(server_, ORVANTA_SERVER_BIN, {
        {"WS_TOKEN", kToken}, {"PORT", std::to_string(port_)}, {"REDIS_URL", RedisServer::Shared().Url()},
        {"DISPATCH_POLL_MS", "50"}, {"HTTP_READ_TIMEOUT_SECONDS", secs}, {"HTTP_WRITE_TIMEOUT_SECONDS", secs},
        {"HTTP_IDLE_TIMEOUT_SECONDS", secs}}));
    agent_ = WsClient::MustDial(port_, kAgentTarget, {{"X-WS-TOKEN", kToken}});
    ASSERT_TRUE(agent_->ReadUntil("session.ready"));
  }

  std::optional<HttpReply> PostJob(const std::string& body) {
    return HttpRequest(port_, "POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}});
  }

  // The server is up, and the agent connected at the start gets a new job and has it completed.
  // Anything else delivered to it first is acknowledged too.
  void ExpectServing() {
    ASSERT_FALSE(server_->WaitExit(0ms).has_value()) << server_->RawLog();
    auto created = PostJob(R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"Soup"}],"default_printer_id":"kitchen"})");
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no reply");
    std::string jobID = StringField(created->body, "job_id");
    for (bool mine = false; !mine;) {
      auto delivered = agent_->ReadUntil("job.deliver", 5s);
      ASSERT_TRUE(delivered) << "no delivery of " << jobID;
      mine = StringField(*delivered, "job_id") == jobID;
      std::string taskID = StringField(*delivered, "task_id");
      ASSERT_TRUE(agent_->Write(R"({"type":"job.ack","data":{"task_id":")" + taskID + R"(","status":"completed"}})"));
    }
    EXPECT_TRUE(Eventually(
        [&] {
          auto job = HttpRequest(port_, "GET", "/v1/jobs/" + jobID);
          return job && StringField(job->body, "status") == "completed";
        },
        10s, 20ms))
        << "job " << jobID << " not completed";
  }

  // The cases, one attack each (public: the table takes their addresses).
 public:
  void SlowClients();
  void ConnectionFlood();
  void HostileJobBodies();
  void MalformedRequests();
  void BogusUpgrades();
  void BadFrames();
  void EndlessFragments();
  void MessagesThatAreNotAcks();

 protected:

  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<WsClient> agent_;
};

// Slowloris: heads and bodies trickled a byte at a time, a body that never comes, a kept-alive
// connection that goes quiet. The read and idle time-outs end each of them, with no reply to a
// request that never arrived whole; the agent is served while they hang on.
void HostileTest::SlowClients() {
  struct Slow {
    std::string atOnce;   // sent at the start
    std::string trickle;  // then one byte every 50 ms
  } kinds[] = {
      {"", "GET /health HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(1000, 'x')},
      {"", "GET /ws?restaurant_id=1&branch_id=101&printer_id=slow HTTP/1.1\r\nUpgrade: websocket\r\n" + std::string(1000, 'x')},
      {"POST /v1/jobs HTTP/1.1\r\nHost: a\r\nX-WS-TOKEN: test-token\r\nContent-Length: 100000\r\n\r\n", std::string(1000, '[')},
      {"POST /v1/jobs HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", ""},  // a body that never comes
  };
  std::vector<std::unique_ptr<Raw>> conns;
  std::vector<std::size_t> sent;
  for (int i = 0; i < 60; ++i) {
    conns.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(conns.back()->Send(kinds[i % std::size(kinds)].atOnce));
    sent.push_back(0);
  }
  auto idle = std::make_unique<Raw>(port_);  // one request, then silence on a kept-alive connection
  ASSERT_TRUE(idle->Send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(idle->ReadReply()->status, 200);

  auto start = Clock::now();
  std::jthread trickle([&] {
    while (Clock::now() - start < kEndedWithin) {
      for (std::size_t i = 0; i < conns.size(); ++i) {
        const std::string& t = kinds[i % std::size(kinds)].trickle;
        if (sent[i] < t.size() && ::send(conns[i]->Fd(), t.data() + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  ExpectServing();
  trickle.join();
  conns.push_back(std::move(idle));
  EXPECT_EQ(CountEnded(conns, 2s), conns.size());
  for (auto& c : conns) EXPECT_EQ(c->Received(), "");  // no reply to a request that never arrived whole
}

// A few thousand connections that never send a byte: the read time-out ends them all, and the agent
// is served while they are open.
void HostileTest::ConnectionFlood() {
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 3000; ++i) {
    conns.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(conns.back()->Connected()) << i;
  }
  ExpectServing();
  EXPECT_EQ(HttpRequest(port_, "GET", "/health")->status, 200);
  // The last ones were accepted a moment ago; their time-out starts there.
  EXPECT_EQ(CountEnded(conns, kEndedWithin + 1s), conns.size());
}

// Bodies of POST /v1/jobs made to hurt a parser: deep nesting, invalid UTF-8, numbers out of range.
// Invalid UTF-8 in a string is not refused: each bad byte becomes U+FFFD, so nothing invalid is ever
// stored or sent on. Jobs that are made go to a printer no agent serves.
void HostileTest::HostileJobBodies() {
  const std::string pre = R"({"restaurant_id":"1","branch_id":"101","default_printer_id":"sink","items":[{"name":)";
  const std::string invalid = "invalid json payload\n";
  const std::string replaced = "\"name\":\"\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // what the reply holds
  } cases[] = {
      {"100,000 [", std::string(100000, '['), 400, invalid},
      {"100,000 [ closed", std::string(100000, '[') + std::string(100000, ']'), 400, invalid},
      {"nesting inside an item", pre + std::string(100000, '[') + "}]}", 400, invalid},
      {"50,000 nested objects", Repeat(R"({"a":)", 50000), 400, invalid},
      {"invalid UTF-8 bytes", pre + "\"\xff\xfe\"}]}", 202, replaced + "\xEF\xBF\xBD\""},
      {"overlong UTF-8", pre + "\"\xc0\xaf\"}]}", 202, replaced},
      {"UTF-8 cut short", pre + "\"\xe2\x82\"}]}", 202, replaced},
      {"encoded surrogate", pre + "\"\xed\xa0\x80\"}]}", 202, replaced},
      {"lone surrogate escape", pre + "\"\\ud800\"}]}", 400, invalid},
      {"quantity past int64", pre + R"("A","quantity":9223372036854775808}]})", 400, invalid},
      {"quantity past uint64", pre + R"("A","quantity":99999999999999999999999}]})", 400, invalid},
      {"quantity below int64", pre + R"("A","quantity":-9223372036854775809}]})", 400, invalid},
      {"quantity 1e400", pre + R"("A","quantity":1e400}]})", 400, invalid},
      {"quantity 1e-400", pre + R"("A","quantity":1e-400}]})", 400, invalid},
      {"max_attempts of 4,000 digits", pre + R"("A"}],"max_attempts":)" + std::string(4000, '9') + "}", 400, invalid},
      {"quantity at int64 max", pre + R"("A","quantity":9223372036854775807}]})", 202, "\"quantity\":9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PostJob(c.body);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.reply), std::string::npos) << r->body;
  }
}

// Requests that break HTTP's own rules or limits, each on a connection of its own: a reply that says
// what was wrong (or none where no request arrived), then the connection ends. Then a thousand
// requests pipelined in one write, each answered in order.
void HostileTest::MalformedRequests() {
  const std::string post = "POST /v1/jobs HTTP/1.1\r\nHost: a\r\nX-WS-TOKEN: test-token\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"head over 64 KiB", "GET /health HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"target over 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      {"50,000 header lines", "GET /health HTTP/1.1\r\n" + Repeat("A: b\r\n", 50000) + "\r\n", 431},
      {"declared body over 1 MiB", post + "Content-Length: 2000000\r\n\r\n", 413},
      {"Content-Length past 2^64", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", 400},
      {"two Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"chunk of 2^64-1 bytes", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 413},
      {"chunk size that is not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunked and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(64, '\0'), 400},
      {"HTTP/9.9", "GET /health HTTP/9.9\r\nHost: a\r\n\r\n", 400},
      {"NUL in a header", std::string("GET /health HTTP/1.1\r\nHost: a\0b\r\n\r\n", 34), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(port_);
    conn.Send(c.bytes);  // the server may stop reading before the end
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(conn.WaitEnded(3s));
  }

  Raw conn(port_);
  ASSERT_TRUE(conn.Send(Repeat("GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 1000)));
  int answered = 0;
  while (answered < 1000) {
    auto r = conn.ReadReply();
    if (!r || r->status != 200) break;
    ++answered;
  }
  EXPECT_EQ(answered, 1000);
}

// 10,000 requests to /ws that must not become sessions: a wrong token and missing IDs (answered on a
// kept-alive connection), and credentialed requests that are not valid upgrades (a key of the wrong
// length, no key, no Upgrade header: 400; an unknown version: 426; each answered by the WebSocket
// layer, which then ends the connection). Eight clients send them at once; the failed
// upgrades name the agent's own printer and must not replace its session.
void HostileTest::BogusUpgrades() {
  const std::string creds = "X-WS-TOKEN: test-token\r\n";
  const std::string agentTarget = "GET /ws?restaurant_id=1&branch_id=101&printer_id=kitchen HTTP/1.1\r\nHost: a\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  struct Kind {
    std::string request;
    int status;
    bool keepsConnection;
  } kinds[] = {
      {agentTarget + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-WS-TOKEN: wrong\r\n\r\n", 401, true},
      {"GET /ws?restaurant_id=1&branch_id=101 HTTP/1.1\r\nHost: a\r\n" + upgrade +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + creds + "\r\n",
       400, true},
      {agentTarget + upgrade + "Sec-WebSocket-Key: " + std::string(40, 'k') + "\r\n" + creds + "\r\n", 400, false},
      {agentTarget + upgrade + creds + "\r\n", 400, false},  // no key
      {agentTarget + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + creds + "\r\n", 400, false},  // no Upgrade
      {agentTarget + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 99\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + creds + "\r\n",
       426, false},
  };
  constexpr int kClients = 8, kEach = 1250;
  std::atomic<int> wrong{0};
  std::vector<std::jthread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::unique_ptr<Raw> conn;
      for (int i = 0; i < kEach; ++i) {
        // Mostly the cheap refusals; every fifth request a failed upgrade on a connection of its own.
        const Kind& k = i % 5 == 4 ? kinds[2 + (i / 5 + t) % 4] : kinds[i % 2];
        if (!conn || conn->Ended()) conn = std::make_unique<Raw>(port_);
        auto r = conn->Send(k.request) ? conn->ReadReply() : std::nullopt;
        if (!r || r->status != k.status) ++wrong;
        if (!k.keepsConnection) {
          if (!conn->WaitEnded(2s)) ++wrong;
          conn.reset();
        }
      }
    });
  }
  clients.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// Frames that break the protocol or the size limit, each on an upgraded connection of its own: the
// server ends that connection and nothing else.
void HostileTest::BadFrames() {
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"text message over the read limit", Frame(kFinText, std::string(9000, 'a'))},
      {"binary message over the read limit", Frame(kFinBinary, std::string(9000, 'a'))},
      {"header announcing 2^63-1 bytes", Frame(kFinText, "abc", 0x7fffffffffffffffULL)},
      {"header announcing 2^64-1 bytes", Frame(kFinText, "abc", 0xffffffffffffffffULL)},
      {"fragments adding up past the limit", Frame(0x01, std::string(5000, 'a')) + Frame(0x80, std::string(5000, 'a'))},
      {"ping with 200 bytes", Frame(kFinPing, std::string(200, 'p'))},
      {"fragmented ping", Frame(0x09, "p")},
      {"unmasked frame", Frame(kFinText, "{}", {}, false)},
      {"reserved opcode", Frame(0x83, "x")},
      {"RSV1 without compression", Frame(0xc1, "x")},
      {"continuation with nothing to continue", Frame(0x80, "x")},
      {"invalid UTF-8 in a text frame", Frame(kFinText, R"({"type":"job.ack","data":{"task_id":")" "\xff\xfe" R"("}})")},
      {"close frame with a 1-byte payload", Frame(0x88, "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(port_);
    ASSERT_TRUE(conn.Upgrade("/ws?restaurant_id=1&branch_id=101&printer_id=bad-frames"));
    conn.Send(c.bytes);  // the server may end the connection before it has taken every byte
    EXPECT_TRUE(conn.WaitEnded(3s));
  }
}

// A message that never ends: fragments sent as fast as the socket takes them are ended by the read
// limit. (Slowly trickled fragments are ended by the message time-out: see the test's start.)
void HostileTest::EndlessFragments() {
  Raw conn(port_);
  ASSERT_TRUE(conn.Upgrade("/ws?restaurant_id=1&branch_id=101&printer_id=fragments"));
  std::size_t sent = 0;
  for (bool first = true; sent < (64u << 20) && conn.Send(Frame(first ? 0x01 : 0x00, std::string(100, 'a'))); first = false) {
    sent += 100;
  }
  EXPECT_LT(sent, 64u << 20) << "the server took 64 MiB of one message";
  EXPECT_TRUE(conn.WaitEnded(3s));
}

// Messages within the limits that are not acknowledgements the server waits for: each is dropped,
// the session that sent it stays, and none of them settles the agent's task.
void HostileTest::MessagesThatAreNotAcks() {
  Raw noise(port_);
  ASSERT_TRUE(noise.Upgrade("/ws?restaurant_id=1&branch_id=101&printer_id=noise"));
  auto created = PostJob(R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"Tea"}],"default_printer_id":"kitchen"})");
  ASSERT_TRUE(created && created->status == 202);
  auto delivered = agent_->ReadUntil("job.deliver");
  ASSERT_TRUE(delivered);
  std::string taskID = StringField(*delivered, "task_id");
  std::string jobID = StringField(*delivered, "job_id");
  const std::string ackOf = R"({"type":"job.ack","data":{"task_id":")" + taskID;
  const std::string texts[] = {
      std::string(8000, '['),
      R"({"type":"job.ack","data":)" + std::string(4000, '[') + "}",
      ackOf + R"(","status":"failed_final"}})",  // another printer's task
      ackOf + R"(","status":"completed","attempts":1e400}})",
      R"({"type":"job.ack","data":{"task_id":99999999999999999999,"status":"completed"}})",
      "",
      "null",
  };
  for (const auto& t : texts) ASSERT_TRUE(noise.Send(Frame(kFinText, t))) << t.substr(0, 60);
  // Invalid UTF-8 in a JSON string, as a binary message (in a text one it ends the session).
  ASSERT_TRUE(noise.Send(Frame(kFinBinary, ackOf + "\xff\xfe" + R"(","status":"failed_final"}})")));
  EXPECT_FALSE(noise.WaitEnded(300ms)) << "the session ended";
  EXPECT_EQ(noise.Received().find("job.deliver"), std::string::npos);

  auto job = HttpRequest(port_, "GET", "/v1/jobs/" + jobID);
  ASSERT_TRUE(job);
  EXPECT_NE(StringField(job->body, "status"), "failed") << job->body;
  ASSERT_TRUE(agent_->Write(ackOf + R"(","status":"completed"}})"));
  (void)Eventually(
      [&] {
        job = HttpRequest(port_, "GET", "/v1/jobs/" + jobID);
        return job && StringField(job->body, "status") == "completed";
      },
      10s, 20ms);
  ASSERT_TRUE(job);
  EXPECT_EQ(StringField(job->body, "status"), "completed") << job->body;
}

TEST_F(HostileTest, ServerStaysUpAndKeepsDelivering) {
  // One fragment every half second, never the last: the message time-out (10 s) ends it. It runs
  // beside the table, which takes about as long.
  auto trickled = std::async(std::launch::async, [port = port_]() -> Clock::duration {
    Raw conn(port);
    if (!conn.Upgrade("/ws?restaurant_id=1&branch_id=101&printer_id=trickle")) return {};
    auto start = Clock::now();
    for (bool first = true; Clock::now() - start < 20s && conn.Send(Frame(first ? 0x01 : 0x00, "a")); first = false) {
      if (conn.WaitEnded(500ms)) break;
    }
    return Clock::now() - start;
  });

  struct Case {
    const char* name;
    void (HostileTest::*run)();
  } cases[] = {
      {"slow heads and bodies", &HostileTest::SlowClients},
      {"connection flood", &HostileTest::ConnectionFlood},
      {"hostile job bodies", &HostileTest::HostileJobBodies},
      {"malformed requests", &HostileTest::MalformedRequests},
      {"10,000 bogus upgrades", &HostileTest::BogusUpgrades},
      {"bad frames", &HostileTest::BadFrames},
      {"endless fragments", &HostileTest::EndlessFragments},
      {"messages that are not acks", &HostileTest::MessagesThatAreNotAcks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    (this->*c.run)();
    ExpectServing();
    std::printf("[ hostile  ] %-28s %5lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    if (HasFatalFailure()) return;
  }
  auto took = trickled.get();
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
  ExpectServing();
  // A sanitizer build reports into the server's log without necessarily stopping it.
  std::string log = server_->RawLog();
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvanta::testing
