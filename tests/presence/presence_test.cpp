// Presence, printer condition, the dispatch hold and alerts through real server processes sharing one
// Redis, with WebSocket test agents that answer pings and acknowledge what they are given. With
// ORVANTA_TEST_LAYOUT=cluster the servers share the harness's Redis Cluster (layout_redis.h).

#include <csignal>
#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/layout_redis.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kToken = "presence-token";

// A test agent that keeps a read in flight on a thread of its own, so that it answers every ping (as
// a real agent does), and acknowledges each delivery as completed.
class LiveAgent {
 public:
  LiveAgent(uint16_t port, const std::string& printer) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("X-WS-TOKEN", kToken); }));
    ws_.handshake("127.0.0.1", "/ws?restaurant_id=1&branch_id=101&printer_id=" + printer);
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LiveAgent() { Stop(); }

  void Report(const std::string& condition, const std::string& detail = "") {
    Send(R"({"type":"printer.status","data":{"condition":")" + condition + R"(","detail":")" + detail + R"("}})");
  }
  void Send(std::string text) {
    asio::post(io_, [this, text = std::move(text)]() mutable {
      queue_.push_back(std::move(text));
      if (queue_.size() == 1) write();
    });
  }
  int Delivered() const { return delivered_; }

  // Ends the connection with a close frame.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      ws_.async_close(websocket::close_code::normal, [this](boost::system::error_code) { io_.stop(); });
    });
    thread_.join();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      std::string msg = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (msg.find("job.deliver") != std::string::npos) {
        ++delivered_;
        auto v = json::parse(msg);
        std::string id(v.at("data").at("task_id").as_string());
        queue_.push_back(R"({"type":"job.ack","data":{"task_id":")" + id + R"(","status":"completed"}})");
        if (queue_.size() == 1) write();
      }
      read();
    });
  }
  void write() {
    ws_.async_write(asio::buffer(queue_.front()), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      queue_.pop_front();
      if (!queue_.empty()) write();
    });
  }

  asio::io_context io_;
  websocket::stream<tcp::socket, false> ws_;  // without permessage-deflate, which the server does not support
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // on the io thread only
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { layout::Reset(); }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& s : servers_) {
        if (s) std::cerr << "server log:\n" << s->RawLog() << "\n";
      }
    }
  }

  // One more server on the shared Redis, pinging every second; gives its port.
  uint16_t Start(const std::map<std::string, std::string>& settings = {}) {
    uint16_t port = detail::PickFreePort();
    std::map<std::string, std::string> env = {{"WS_TOKEN", kToken},
                                               {"PORT", std::to_string(port)},
                                               {"WS_PING_SECONDS", "1"},
                                               {"JOB_LEASE_SECONDS", "5"},
                                               {"DISPATCH_POLL_MS", "50"}};
    layout::AddRedis(env);
    for (const auto& [k, v] : settings) env[k] = v;
    servers_.emplace_back();
    EXPECT_TRUE(StartServer(servers_.back(), ORVANTA_SERVER_BIN, env));
    return port;
  }

  static std::string CreateJob(uint16_t port, const std::string& printer) {
    auto r = HttpRequest(port, "POST", "/v1/jobs",
                         R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Tea","quantity":1}],"default_printer_id":")" +
                             printer + R"("})",
                         {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no reply");
    return r && r->status == 202 ? std::string(json::parse(r->body).at("job").at("job_id").as_string()) : "";
  }

  static std::string JobStatus(uint16_t port, const std::string& id) {
    auto r = HttpRequest(port, "GET", "/v1/jobs/" + id);
    if (!r || r->status != 200) return "";
    return std::string(json::parse(r->body).at("job").at("status").as_string());
  }

  // The printers of branch 1/101 by ID, as the status route of the server on `port` shows them.
  static std::map<std::string, json::object> Status(uint16_t port) {
    auto r = HttpRequest(port, "GET", "/v1/printers/status?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}});
    std::map<std::string, json::object> out;
    if (!r || r->status != 200) return out;
    auto body = json::parse(r->body);
    for (const auto& p : body.at("printers").as_array()) {
      out[std::string(p.at("printer_id").as_string())] = p.as_object();
    }
    return out;
  }

  // Each look asks a server over HTTP: every 50 ms is often enough.
  template <class Pred>
  static ::testing::AssertionResult WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    return Eventually(std::move(pred), timeout, 50ms);
  }

  // The printer's field, or null.
  static json::value Field(uint16_t port, const std::string& printer, const char* field) {
    auto all = Status(port);
    auto it = all.find(printer);
    if (it == all.end() || !it->second.contains(field)) return nullptr;
    return it->second.at(field);
  }

  std::size_t LogCount(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& s : servers_) {
      for (const auto& line : s->LogLines()) n += line.find(needle) != std::string::npos;
    }
    return n;
  }

  // The printer events of the outbox stream as (type, data).
  static std::vector<std::pair<std::string, json::object>> Outbox() {
    std::vector<std::pair<std::string, json::object>> out;
    std::string raw = layout::Command({"XRANGE", layout::Keys().Outbox(), "-", "+"});
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < raw.size();) {
      auto nl = raw.find('\n', at);
      if (nl == std::string::npos) nl = raw.size();
      lines.push_back(raw.substr(at, nl - at));
      at = nl + 1;
    }
    // Each entry renders as its ID, then its fields and values one per line.
    for (std::size_t i = 0; i + 7 <= lines.size(); i += 7) {
      std::map<std::string, std::string> f;
      for (std::size_t k = i + 1; k + 1 < i + 7; k += 2) f[lines[k]] = lines[k + 1];
      EXPECT_FALSE(f["created_at_utc"].empty());
      if (f["type"].starts_with("printer.")) out.emplace_back(f["type"], json::parse(f["data"]).as_object());
    }
    return out;
  }

  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(PresenceTest, OnlineOnOneServerSeenFromAnotherAndOfflineSoonAfterItsServerIsKilled) {
  uint16_t a = Start();
  uint16_t b = Start();
  auto reg = HttpRequest(a, "POST", "/v1/printers", R"({"restaurant_id":"1","branch_id":"101","printer_id":"reg-1"})",
                         {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(reg && reg->status == 201);
  ASSERT_FALSE(CreateJob(a, "queued-1").empty());
  LiveAgent agent(a, "p-1");
  LiveAgent leaving(a, "p-2");

  ASSERT_TRUE(WaitFor([&] { return Field(b, "p-1", "online") == true && Field(b, "p-2", "online") == true; }));
  auto r = HttpRequest(b, "GET", "/v1/printers/status?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  auto list = json::parse(r->body).at("printers").as_array();
  std::vector<std::string> ids;
  for (const auto& p : list) ids.emplace_back(p.at("printer_id").as_string());
  EXPECT_THAT(ids, ::testing::ElementsAre("p-1", "p-2", "queued-1", "reg-1"));
  auto p1 = list[0].as_object();
  EXPECT_TRUE(p1.contains("connected_since_utc") && p1.contains("last_seen_utc")) << r->body;
  EXPECT_EQ(p1.at("condition"), "unknown");
  EXPECT_EQ(p1.at("pending_tasks"), 0);
  EXPECT_FALSE(p1.contains("oldest_pending_age_seconds"));
  // Never connected: no times; its task waits.
  auto queued = list[2].as_object();
  EXPECT_EQ(queued.at("online"), false);
  EXPECT_FALSE(queued.contains("connected_since_utc") || queued.contains("last_seen_utc")) << r->body;
  EXPECT_EQ(queued.at("pending_tasks"), 1);
  EXPECT_GE(queued.at("oldest_pending_age_seconds").as_int64(), 0);
  EXPECT_EQ(list[3].at("online"), false);
  EXPECT_EQ(list[3].at("condition"), "unknown");

  // The scope check of the other printer routes.
  EXPECT_EQ(HttpRequest(b, "GET", "/v1/printers/status?restaurant_id=1&branch_id=101")->status, 401);
  EXPECT_EQ(HttpRequest(b, "GET", "/v1/printers/status?restaurant_id=1", "", {{"X-WS-TOKEN", kToken}})->status, 401);
  EXPECT_EQ(HttpRequest(b, "POST", "/v1/printers/status?restaurant_id=1&branch_id=101", "", {{"X-WS-TOKEN", kToken}})->status, 405);

  // A report is seen everywhere; one that names no known condition is ignored.
  agent.Report("paper_near_end", "roll <low>");
  ASSERT_TRUE(WaitFor([&] { return Field(b, "p-1", "condition") == "paper_near_end"; }));
  EXPECT_EQ(Field(b, "p-1", "condition_detail"), "roll <low>");
  agent.Report("on_fire");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Field(b, "p-1", "condition"), "paper_near_end");

  // Pongs move the last sign of life.
  auto seen = Field(b, "p-1", "last_seen_utc");
  ASSERT_TRUE(WaitFor([&] { return Field(b, "p-1", "last_seen_utc") != seen; }, 5s));

  // A disconnect removes the printer's entry at once: neither registered nor with a stream, it is no
  // longer listed.
  leaving.Stop();
  ASSERT_TRUE(WaitFor([&] { return Status(b).count("p-2") == 0; }, 3s));

  // A server killed outright leaves its entries behind; two ping periods later they count as offline.
  servers_[0]->Signal(SIGKILL);
  auto killed = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Field(b, "p-1", "online") == false; }, 10s));
  EXPECT_LE(Clock::now() - killed, 3500ms);
  EXPECT_FALSE(Field(b, "p-1", "last_seen_utc").is_null());
  EXPECT_EQ(Field(b, "p-1", "condition"), "unknown");
  EXPECT_TRUE(Field(b, "p-1", "connected_since_utc").is_null());
}

TEST_F(PresenceTest, APrinterThatCannotPrintIsHeldWithoutSpendingAttemptsAndServedAtOnceWhenItCan) {
  uint16_t a = Start();
  LiveAgent agent(a, "hold-1");
  agent.Report("paper_out", "no paper");
  ASSERT_TRUE(WaitFor([&] { return Field(a, "hold-1", "condition") == "paper_out"; }));
  std::string job = CreateJob(a, "hold-1");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(agent.Delivered(), 0);
  EXPECT_EQ(JobStatus(a, job), "queued");
  EXPECT_EQ(Field(a, "hold-1", "pending_tasks"), 1);

  // Near its end the paper still prints.
  auto released = Clock::now();
  agent.Report("paper_near_end");
  ASSERT_TRUE(WaitFor([&] { return JobStatus(a, job) == "completed"; }, 5s));
  EXPECT_LE(Clock::now() - released, 2s);
  EXPECT_EQ(agent.Delivered(), 1);
  auto r = HttpRequest(a, "GET", "/v1/jobs/" + job);
  EXPECT_EQ(json::parse(r->body).at("tasks").at(0).at("attempts"), 1);

  // Held again, another job waits; a reconnect (condition unknown until reported) releases it.
  agent.Report("cover_open");
  ASSERT_TRUE(WaitFor([&] { return Field(a, "hold-1", "condition") == "cover_open"; }));
  std::string second = CreateJob(a, "hold-1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(JobStatus(a, second), "queued");
  agent.Stop();
  LiveAgent again(a, "hold-1");
  ASSERT_TRUE(WaitFor([&] { return JobStatus(a, second) == "completed"; }, 5s));
}

TEST_F(PresenceTest, AnAlertIsRaisedOnceWhateverTheServersAndRecoveredOnce) {
  // Events are written only with webhooks configured: an endpoint nobody answers keeps them in the outbox.
  const std::string hook = "http://127.0.0.1:" + std::to_string(detail::PickFreePort()) + "/hook";
  uint16_t a = Start({{"PRINTER_ALERT_SECONDS", "1"}, {"WEBHOOK_URLS", hook}});
  uint16_t b = Start({{"PRINTER_ALERT_SECONDS", "1"}, {"WEBHOOK_URLS", hook}});
  // Offline with a task waiting.
  std::string job = CreateJob(a, "late-1");
  ASSERT_TRUE(WaitFor([&] { return LogCount("printer alert ") > 0; }, 10s));
  std::this_thread::sleep_for(3s);  // rounds of both servers come and go
  EXPECT_EQ(LogCount("printer alert restaurant=1 branch=101 printer=late-1 reason=offline pending=1"), 1u);
  auto events = Outbox();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "printer.alert");
  EXPECT_EQ(events[0].second.at("restaurant_id"), "1");
  EXPECT_EQ(events[0].second.at("branch_id"), "101");
  EXPECT_EQ(events[0].second.at("printer_id"), "late-1");
  EXPECT_EQ(events[0].second.at("reason"), "offline");
  EXPECT_EQ(events[0].second.at("pending"), 1);
  const redis::BranchKeys keys = layout::Keys();
  EXPECT_EQ(layout::Command({"SISMEMBER", keys.OutboxStreams(), keys.Outbox()}), "1");

  // Its agent comes (to the other server) and prints: recovered, once.
  LiveAgent agent(b, "late-1");
  ASSERT_TRUE(WaitFor([&] { return JobStatus(a, job) == "completed"; }));
  ASSERT_TRUE(WaitFor([&] { return LogCount("printer recovered ") > 0; }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(LogCount("printer recovered restaurant=1 branch=101 printer=late-1"), 1u);
  events = Outbox();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "printer.recovered");
  EXPECT_EQ(events[1].second.at("printer_id"), "late-1");

  // Connected but out of paper with a task waiting is an alert too, for that reason.
  agent.Report("paper_out");
  ASSERT_TRUE(WaitFor([&] { return Field(a, "late-1", "condition") == "paper_out"; }));
  CreateJob(a, "late-1");
  ASSERT_TRUE(WaitFor([&] { return LogCount("printer=late-1 reason=paper_out pending=1") > 0; }, 10s));
  agent.Report("ok");
  ASSERT_TRUE(WaitFor([&] { return LogCount("printer recovered ") == 2; }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(LogCount("printer alert "), 2u);
  events = Outbox();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].first, "printer.alert");
  EXPECT_EQ(events[2].second.at("reason"), "paper_out");
  EXPECT_EQ(events[3].first, "printer.recovered");
}

}  // namespace
}  // namespace orvanta::testing
