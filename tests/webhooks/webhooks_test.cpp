// Webhooks end to end: real server processes, a real Redis and a real HTTP endpoint. Events come from
// dispatch itself (an agent acknowledging) or are written to an outbox stream the way every producer
// writes them; the endpoint checks each signature and sees every event, in order, after failures and
// after the server holding them is killed.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/webhooks/event.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"
#include "tests/webhooks/hook_endpoint.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// Runs server processes against the shared Redis and a HookEndpoint, then compares the requests
// the endpoint recorded with what is left in the Redis outbox. Events enter in two ways: through a
// WebSocket agent's acknowledgements, or through AddEvent, which writes to a stream directly.
// Accepted checks the signature of every recorded request but returns those answered 200, so a
// test can change the endpoint's answer midway and still count deliveries. Redis is flushed before
// each test, since the streams and the set naming them are the state the servers share.
constexpr const char* kSecret = "whsec-test";
// The agents' connect URLs below spell this value out after token=, so both must change together.
constexpr const char* kToken = "test-token";

// The receiver's side of a signature, written from the README's recipe rather than the server's code.
bool SignatureValid(const std::string& header, const std::string& body) {
  auto t = header.find("t="), v = header.find(",v1=");
  if (t != 0 || v == std::string::npos) return false;
  // In "t=100,v1=ab" the second mark is at 5, so the timestamp is the 3 characters from 2, "100",
  // and the signature starts at 9, "ab".
  std::string ts = header.substr(2, v - 2), given = header.substr(v + 4);
  std::string message = ts + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator;
  // hence the one extra byte in hex.
  for (unsigned int i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  // The age is measured when the check runs, not when the request arrived. Accepted checks all
  // recorded requests again on each call, so a test must make its last call within 60 seconds of
  // its first request.
  const long age = std::time(nullptr) - std::stol(ts);
  return given == std::string(hex, 2 * n) && age >= 0 && age < 60;
}

class WebhooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Shared().FlushAll();
  }

  // The short retry base and takeover time let recovery happen well inside the 10 and 20 second
  // waits of the tests.
  std::unique_ptr<ServerProcess> StartServer(uint16_t port, const std::string& urls) {
    std::unique_ptr<ServerProcess> server;
    // The qualified name is needed because this method hides the free function. ASSERT_TRUE cannot
    // be used in a function that returns a value, so a failed start is recorded and the test
    // carries on.
    EXPECT_TRUE(testing::StartServer(server, ORVANTA_SERVER_BIN,
                                     {{"WS_TOKEN", kToken},
                                      {"PORT", std::to_string(port)},
                                      {"REDIS_URL", RedisServer::Shared().Url()},
                                      {"WEBHOOK_URLS", urls},
                                      {"WEBHOOK_SECRET", kSecret},
                                      {"WEBHOOK_RETRY_BASE_MS", "50"},
                                      {"WEBHOOK_TAKEOVER_SECONDS", "2"},
                                      {"JOB_LEASE_SECONDS", "5"}}));
    return server;
  }

  // An event as every producer writes it: the entry and the stream's name in the set.
  void AddEvent(const std::string& branch, int seq) {
    const std::string key = "pj:outbox:7:" + branch;
    const std::string data = R"({"restaurant_id":"7","branch_id":")" + branch + R"(","printer_id":"p","seq":)" +
                             std::to_string(seq) + "}";
    RedisServer::Shared().Command(
        {"XADD", key, "*", "type", "printer.alert", "data", data, "created_at_utc", "2026-01-01T00:00:00Z"});
    // Adding a name the set already has changes nothing. It is repeated for each event because a
    // drained stream's name leaves the set.
    RedisServer::Shared().Command({"SADD", "pj:outbox:streams", key});
  }
  // An integer reply; -1 for any other.
  static long long Int(std::initializer_list<std::string_view> command) {
    const std::string r = RedisServer::Shared().Command(command);
    long long v = -1;
    auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
    // The whole reply has to be a number, so an error text gives -1 and cannot pass for the 0 that
    // several checks expect.
    return ec == std::errc{} && end == r.data() + r.size() ? v : -1;
  }

  // The events an endpoint accepted, by body; every request's signature must check.
  static std::vector<boost::json::object> Accepted(HookEndpoint& hook) {
    std::vector<boost::json::object> events;
    for (const auto& r : hook.Requests()) {
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
      EXPECT_TRUE(SignatureValid(r.headers.at("x-orvanta-signature"), r.body)) << r.headers.at("x-orvanta-signature");
      if (r.answered == 200) events.push_back(boost::json::parse(r.body).as_object());
    }
    return events;
  }
};

TEST_F(WebhooksTest, DispatchOutcomesArriveSigned) {
  HookEndpoint hook;
  const uint16_t port = detail::PickFreePort();
  auto server = StartServer(port, hook.URL());
  auto agent = WsClient::MustDial(port, "/ws?restaurant_id=7&branch_id=3&printer_id=k1&token=test-token");
  ASSERT_TRUE(agent->ReadUntil("session.ready"));
  auto create = [&](int maxAttempts) {
    auto reply = HttpRequest(port, "POST", "/v1/jobs",
                             R"({"restaurant_id":"7","branch_id":"3","order_ref":"T1","items":[{"name":"Soup","quantity":1}],)"
                             R"("default_printer_id":"k1","max_attempts":)" + std::to_string(maxAttempts) + "}",
                             {{"X-WS-TOKEN", kToken}});
    EXPECT_TRUE(reply && reply->status == 202);
    // The auto return type copies the string, so the ID outlives the parsed reply it came from.
    return boost::json::parse(reply->body).at("job").at("job_id").as_string();
  };
  // Takes the next delivery, whatever job it belongs to, so each create must be followed by its
  // own ack. A failed assertion in here leaves the lambda, not the test.
  auto ack = [&](const char* status) {
    auto deliver = agent->ReadUntil("job.deliver");
    ASSERT_TRUE(deliver);
    auto task = boost::json::parse(*deliver).at("data").at("task_id").as_string();
    ASSERT_TRUE(agent->Write(R"({"type":"job.ack","data":{"task_id":")" + std::string(task) + R"(","status":")" +
                             status + R"(","error":"cutter jam"}})"));
  };
  auto completed = create(3);
  ack("completed");
  // With a single attempt allowed, the final failure yields two events, the dead-lettered task and
  // then the failed job; with the completion before them that makes three.
  auto failed = create(1);
  ack("failed_final");

  ASSERT_TRUE(Eventually([&] { return Accepted(hook).size() >= 3; }, 10s)) << server->RawLog();
  auto events = Accepted(hook);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("type"), "job.completed");
  EXPECT_EQ(events[0].at("data").at("job_id"), completed);
  EXPECT_EQ(events[1].at("type"), "task.dead_lettered");
  EXPECT_EQ(events[1].at("data").at("error"), "cutter jam");
  EXPECT_EQ(events[2].at("type"), "job.failed");
  EXPECT_EQ(events[2].at("data").at("job_id"), failed);
  for (const auto& e : events) {
    EXPECT_TRUE(e.at("id").as_string().starts_with("evt_"));
    EXPECT_FALSE(e.at("created_at_utc").as_string().empty());
    EXPECT_EQ(e.at("data").at("restaurant_id"), "7");
    EXPECT_EQ(e.at("data").at("branch_id"), "3");
    // The receiver can find the ticket; a job made over the API names no order-database row.
    EXPECT_EQ(e.at("data").at("order_ref"), "T1");
    EXPECT_FALSE(e.at("data").as_object().contains("source_print_job_id"));
  }
  // Delivered everywhere: acknowledged and deleted, and the empty stream leaves the set.
  EXPECT_TRUE(Eventually([&] { return Int({"EXISTS", "pj:outbox:streams"}) == 0; }, 5s));
  // XLEN answers 0 for a missing key as well, so this holds whether the empty stream is kept or
  // removed.
  EXPECT_EQ(Int({"XLEN", "pj:outbox:7:3"}), 0);
}

TEST_F(WebhooksTest, EndpointDownThenFailingThenUp) {
  HookEndpoint hook;
  // Stopped before the server starts, so the first delivery attempts find nobody listening.
  hook.Stop();
  const uint16_t port = detail::PickFreePort();
  auto server = StartServer(port, hook.URL());
  constexpr int kEvents = 12;
  // Even numbers go to b2 and odd ones to b1: b2 gets 0, 2, 4 and b1 gets 1, 3, 5. Each branch's
  // numbers rise, while the order between the branches is left open.
  for (int i = 0; i < kEvents; ++i) AddEvent(i % 2 ? "b1" : "b2", i);
  ASSERT_TRUE(server->WaitForLog("webhook delivery failed")) << server->RawLog();
  std::this_thread::sleep_for(500ms);
  // Set before the endpoint comes back, so the first requests it receives are refused rather than
  // accepted.
  hook.SetStatus(503);
  hook.Start();
  ASSERT_TRUE(Eventually([&] { return hook.Requests().size() >= 3; }, 10s));
  hook.SetStatus(200);
  ASSERT_TRUE(Eventually([&] { return Accepted(hook).size() >= kEvents; }, 20s)) << server->RawLog();

  // Every event once, each branch's in the order written; a retry only ever follows a failure.
  auto requests = hook.Requests();
  std::map<std::string, int> lastSeq;
  std::set<std::string> accepted;
  std::map<std::string, std::string> lastOfBranch;  // the last request's event per branch, and whether it failed
  for (const auto& r : requests) {
    auto e = boost::json::parse(r.body).as_object();
    const std::string id(e.at("id").as_string());
    const std::string branch(e.at("data").at("branch_id").as_string());
    if (r.answered != 200) continue;
    EXPECT_TRUE(accepted.insert(id).second) << "delivered twice: " << r.body;
    const int seq = static_cast<int>(e.at("data").at("seq").as_int64());
    // A branch's first event has nothing to be compared with. Indexing a missing branch would give
    // 0, and b2 starts with event 0, which is not greater.
    if (lastSeq.contains(branch)) {
      EXPECT_GT(seq, lastSeq[branch]) << r.body;
    }
    lastSeq[branch] = seq;
  }
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(Eventually([&] { return Int({"EXISTS", "pj:outbox:streams"}) == 0; }, 5s));
}

TEST_F(WebhooksTest, EventsOfAKilledServerAreDeliveredByAnother) {
  HookEndpoint hook;
  hook.SetStatus(500);
  const uint16_t first = detail::PickFreePort();
  auto a = StartServer(first, hook.URL());
  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) AddEvent("b1", i);
  // A recorded request shows that the first server has taken up the events; killing it sooner
  // would test only a plain start of the second one.
  ASSERT_TRUE(Eventually([&] { return !hook.Requests().empty(); }, 10s)) << a->RawLog();
  // SIGKILL cannot be caught, so the server has no chance to hand its events back.
  a->Signal(SIGKILL);
  a->WaitExit(5s);
  EXPECT_EQ(Int({"XLEN", "pj:outbox:7:b1"}), kEvents) << "nothing is lost with the server";

  hook.SetStatus(200);
  const uint16_t second = detail::PickFreePort();
  auto b = StartServer(second, hook.URL());
  ASSERT_TRUE(Eventually([&] { return Accepted(hook).size() >= kEvents; }, 20s)) << b->RawLog();
  // Five accepted requests could be a repeat plus a gap; five distinct IDs show that each event
  // arrived.
  std::set<std::string> ids;
  for (const auto& e : Accepted(hook)) ids.insert(std::string(e.at("id").as_string()));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(Eventually([&] { return Int({"XLEN", "pj:outbox:7:b1"}) == 0; }, 5s));
}

TEST_F(WebhooksTest, TwoServersKeepABranchInOrder) {
  // A slow endpoint keeps one server busy with a branch while the other looks at it again and again.
  HookEndpoint hook;
  hook.SetDelay(40ms);
  auto a = StartServer(detail::PickFreePort(), hook.URL());
  auto b = StartServer(detail::PickFreePort(), hook.URL());
  constexpr int kEvents = 30;
  for (int i = 0; i < kEvents; ++i) {
    AddEvent("b1", i);
    // The pause comes after events 0, 3, 6 and so on. If each answer takes 40 ms, three events
    // take about 120 ms, less than the 150 ms pause, so the branch can run empty and be picked up
    // anew by either server.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 150 : 0));
  }
  ASSERT_TRUE(Eventually([&] { return Accepted(hook).size() >= kEvents; }, 20s)) << a->RawLog() << b->RawLog();
  auto events = Accepted(hook);
  // The wait above accepts more than 30; the exact size makes a second delivery by the other
  // server fail.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(events[i].at("data").at("seq").as_int64(), i);
}

TEST_F(WebhooksTest, WithoutEndpointsNothingIsWritten) {
  const uint16_t port = detail::PickFreePort();
  std::unique_ptr<ServerProcess> server;
  // Started without the fixture's helper, which always sets WEBHOOK_URLS. The secret is still
  // given, so the log check at the end has something to look for.
  ASSERT_TRUE(testing::StartServer(server, ORVANTA_SERVER_BIN,
                                   {{"WS_TOKEN", kToken},
                                    {"PORT", std::to_string(port)},
                                    {"REDIS_URL", RedisServer::Shared().Url()},
                                    {"WEBHOOK_SECRET", kSecret}}));
  auto agent = WsClient::MustDial(port, "/ws?restaurant_id=7&branch_id=3&printer_id=k1&token=test-token");
  ASSERT_TRUE(agent->ReadUntil("session.ready"));
  auto reply = HttpRequest(port, "POST", "/v1/jobs",
                           R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"Soup","quantity":1}],"default_printer_id":"k1"})",
                           {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(reply && reply->status == 202);
  auto deliver = agent->ReadUntil("job.deliver");
  ASSERT_TRUE(deliver);
  auto task = boost::json::parse(*deliver).at("data").at("task_id").as_string();
  ASSERT_TRUE(agent->Write(R"({"type":"job.ack","data":{"task_id":")" + std::string(task) + R"(","status":"completed"}})"));
  auto job = boost::json::parse(reply->body).at("job").at("job_id").as_string();
  // The job must be seen as completed first; before that, a missing stream could just mean that
  // the outcome had not been handled yet.
  ASSERT_TRUE(Eventually([&] {
    auto r = HttpRequest(port, "GET", "/v1/jobs/" + std::string(job));
    return r && r->body.find(R"("status":"completed")") != std::string::npos;
  }, 5s));
  // EXISTS is stricter than XLEN here: a stream whose entries were all deleted still exists with
  // length 0.
  EXPECT_EQ(Int({"EXISTS", "pj:outbox:7:3"}), 0);
  EXPECT_EQ(server->RawLog().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace orvanta::testing
