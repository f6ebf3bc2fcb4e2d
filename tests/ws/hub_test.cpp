// The agents' endpoint on its own: connect answers, the session's messages, replacement, limits and
// time-outs, with hooks that record what the dispatcher would be told.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/server/source_adapters.h"
#include "internal/platform/http_server.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/json.h"
#include "internal/source/mysql_source.h"
#include "internal/ws/hub.h"
#include "tests/support/eventually.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::ws {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// Runs a Hub behind an HTTP server inside the test process and drives it with WebSocket clients.
// Serve gives the hub hooks that write session starts, ends and acknowledgements to a Recorder, so
// a test can compare what the agent sees with what a dispatcher would be told. The server works on
// the pool's threads while the test runs on its own, so the Recorder locks and most checks poll.
// Serve has to run before any connect, since the port is chosen when the listener binds. Session
// IDs are the restaurant, branch and printer of the request joined by colons.
constexpr const char* kToken = "test-token";
constexpr const char* kDB = "orvanta_ws";
// The INSERT in HubConnectTest and several query strings spell this key out, so they must change
// with it.
constexpr const char* kKey = "key-of-12-7";

// What the hooks saw, in order: "+id", "-id", "ack id task status".
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so callers can search it without the lock while hooks go on adding.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Searches the whole record, not just its end, so an event that was already recorded satisfies
  // the wait at once.
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = 5s) const {
    return static_cast<bool>(testing::Eventually(
        [&] {
          auto ev = Events();
          return std::find(ev.begin(), ev.end(), e) != ev.end();
        },
        timeout, 5ms));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class HubTest : public ::testing::Test {
 protected:
  // The pool starts last, when the hub, its route and the listener are all in place. Without a
  // resolver, branch API keys are refused.
  void Serve(SessionLimits limits = {}, BranchContextResolver* resolver = nullptr) {
    hub_ = Hub::NewHub([this](const std::shared_ptr<Session>& s) { rec_.Add("+" + s->ID); },
                       [this](const std::shared_ptr<Session>& s) { rec_.Add("-" + s->ID); },
                       [this](const std::shared_ptr<Session>& s, types::AgentAck a) {
                         rec_.Add("ack " + s->ID + " " + a.TaskID + " " + a.Status + " " + a.Error);
                       },
                       limits);
    mux_.Handle("/ws", hub_->ServeWS(kToken, resolver));
    // Port "0" lets the system pick a free port.
    listener_ = std::make_unique<platform::http::Server>(ios_.Executors(), platform::http::ServerOptions{.Port = "0"},
                                                         [this](platform::http::Request& r) { return mux_.Serve(r); });
    served_ = boost::asio::co_spawn(ios_.Context(0), listener_->ListenAndServe(), boost::asio::use_future);
    ios_.Start();
    // The listener binds on a pool thread, so the port can still be 0 when Start returns.
    ASSERT_TRUE(testing::Eventually([&] { return listener_->BoundPort() != 0; }, 10s, 5ms));
  }
  // The hooks and the request handler use this fixture's members through this, so the pool has to
  // stop before those members are destroyed.
  void TearDown() override { ios_.Stop(); }

  uint16_t Port() const { return listener_->BoundPort(); }
  std::unique_ptr<WsClient> Connect(const std::string& query = "restaurant_id=1&branch_id=101&printer_id=kitchen") {
    return WsClient::MustDial(Port(), "/ws?" + query, {{"X-WS-TOKEN", kToken}});
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return static_cast<bool>(testing::Eventually([&] { return hub_->SessionCount() == n; }, timeout, 5ms));
  }

  // Declared first and so destroyed last, after the listener and the hub that run on it; rec_
  // likewise outlives the hub whose hooks write to it.
  platform::IoPool ios_{2};
  Recorder rec_;
  std::unique_ptr<Hub> hub_;
  platform::http::Mux mux_;
  std::unique_ptr<platform::http::Server> listener_;
  std::future<platform::Status> served_;
};

std::string Golden(const std::string& name) {
  // A file that cannot be opened gives an empty string, not an error. Trailing newlines and blanks
  // are cut below, so the file's final newline does not count in a byte comparison.
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/tests/golden/" + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The connect request's answers, with the order database behind branch API keys: branch 7 of
// restaurant 12 owns kKey.
class HubConnectTest : public HubTest {
 protected:
  void SetUp() override {
    auto& db = testing::MariaDBServer::Shared();
    db.CreateDatabase(kDB);
    db.Exec(kDB, "CREATE TABLE branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, "
                 "unique_hash VARCHAR(255) NOT NULL); INSERT INTO branches VALUES (7, 12, 'key-of-12-7');");
    auto src = source::MySQLSource::NewMySQL(db.TcpDsn(kDB));
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    source_ = std::move(*src);
    adapters_ = std::make_unique<wiring::SourceAdapters>(*source_);
    // Comes last because the resolver points into adapters_, which in turn is built from source_.
    Serve({}, &adapters_->branches);
  }
  // The pool stops before the source closes, so no key lookup runs against a closed source.
  // source_ is null when SetUp failed early, since TearDown still runs then.
  void TearDown() override {
    HubTest::TearDown();
    if (source_) (void)source_->Close();
  }
  std::unique_ptr<source::MySQLSource> source_;
  std::unique_ptr<wiring::SourceAdapters> adapters_;
};

TEST_F(HubConnectTest, AnswersEachConnectRequest) {
  const std::string kRequired = "restaurant_id, branch_id and printer_id are required\n";
  // The status decides which of the last two fields counts: sessionID for 101, body for anything
  // else.
  struct Case {
    std::string name;
    std::string query;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;       // for refusals
    std::string sessionID;  // for upgrades
  };
  // A bad or absent credential gives 401 even when IDs are missing too; a good one with an ID
  // missing gives 400. A key supplies the IDs the query leaves out, and those given must match its
  // branch once blanks are trimmed. The session ID keeps the query's blanks: " 12" and "7 " match
  // the key of 12 and 7 but give " 12:7 :p".
  const std::vector<Case> cases = {
      {"token header", "restaurant_id=1&branch_id=101&printer_id=p", {{"X-WS-TOKEN", kToken}}, 101, "", "1:101:p"},
      {"token query", "restaurant_id=1&branch_id=101&printer_id=p&token=test-token", {}, 101, "", "1:101:p"},
      {"wrong token", "restaurant_id=1&branch_id=101&printer_id=p&token=nope", {}, 401, "unauthorized\n", ""},
      {"no credential, no IDs", "", {}, 401, "unauthorized\n", ""},
      {"missing printer", "restaurant_id=1&branch_id=101", {{"X-WS-TOKEN", kToken}}, 400, kRequired, ""},
      {"missing branch", "restaurant_id=1&printer_id=p", {{"X-WS-TOKEN", kToken}}, 400, kRequired, ""},
      {"blank printer passes", "restaurant_id=1&branch_id=101&printer_id=%20%20", {{"X-WS-TOKEN", kToken}}, 101, "", "1:101:  "},
      {"leading blank kept in ID", "restaurant_id=%201&branch_id=101&printer_id=p", {{"X-WS-TOKEN", kToken}}, 101, "", " 1:101:p"},
      {"key header", "printer_id=p", {{"X-BRANCH-API-KEY", kKey}}, 101, "", "12:7:p"},
      {"key other header", "printer_id=p", {{"X-QUENDALE-KEY", kKey}}, 101, "", "12:7:p"},
      {"key query", "printer_id=p&branch_api_key=key-of-12-7", {}, 101, "", "12:7:p"},
      {"key api_key query", "printer_id=p&api_key=key-of-12-7", {}, 101, "", "12:7:p"},
      {"key with its own IDs", "restaurant_id=12&branch_id=7&printer_id=p&api_key=key-of-12-7", {}, 101, "", "12:7:p"},
      {"key with IDs in blanks", "restaurant_id=%2012&branch_id=7%20&printer_id=p&api_key=key-of-12-7", {}, 101, "", " 12:7 :p"},
      {"key with another branch", "branch_id=8&printer_id=p&api_key=key-of-12-7", {}, 401, "unauthorized\n", ""},
      {"key with another restaurant", "restaurant_id=13&printer_id=p&api_key=key-of-12-7", {}, 401, "unauthorized\n", ""},
      {"unknown key", "printer_id=p&api_key=nope", {}, 401, "unauthorized\n", ""},
      {"key without printer", "api_key=key-of-12-7", {}, 400, kRequired, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = WsClient::Dial(Port(), "/ws?" + c.query, c.headers);
    EXPECT_EQ(d.status, c.status);
    if (c.status != 101) {
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(d.client, nullptr);
      continue;
    }
    ASSERT_NE(d.client, nullptr);
    auto ready = d.client->Read();
    ASSERT_TRUE(ready);
    // The quotes are part of the search, so a blank lost from or added to the ID fails.
    EXPECT_NE(ready->find("\"session_id\":\"" + c.sessionID + "\""), std::string::npos) << *ready;
    EXPECT_TRUE(rec_.WaitFor("+" + c.sessionID));
    d.client->Close();
    EXPECT_TRUE(rec_.WaitFor("-" + c.sessionID));
  }
}

// An order database that does not answer says nothing about a key: the agent is told to retry within
// the key check's deadline, with the API's answer to the same stall, instead of waiting on the database.
// The token needs no database and still connects.
TEST_F(HubConnectTest, StalledOrderDatabaseAnswers503WithRetryAfter) {
  auto& db = testing::MariaDBServer::Shared();
  db.Pause();
  const auto start = std::chrono::steady_clock::now();
  auto d = WsClient::Dial(Port(), "/ws?printer_id=p&api_key=key-of-12-7");
  const auto took = std::chrono::steady_clock::now() - start;
  // Dialled while the database is still paused, which shows that the token path does not wait for
  // it.
  auto byToken = WsClient::Dial(Port(), "/ws?restaurant_id=12&branch_id=7&printer_id=t", {{"X-WS-TOKEN", kToken}});
  // The database server is shared, so it is resumed before the results are checked.
  db.Resume();
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(d.body, "store unavailable, retry later\n");
  EXPECT_EQ(d.headers["retry-after"], "1");
  EXPECT_EQ(d.client, nullptr);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(byToken.status, 101);
  // One session, the token's: the request answered 503 must leave none behind.
  EXPECT_TRUE(WaitCount(1));

  const auto resumed = std::chrono::steady_clock::now();
  // The same key connects once the database answers, so the stall must not be remembered as a
  // refusal.
  auto again = WsClient::Dial(Port(), "/ws?printer_id=p&api_key=key-of-12-7");
  EXPECT_EQ(again.status, 101);
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 4500ms);
  // With the database back, an unknown key is a definite 401, not a 503.
  auto unknown = WsClient::Dial(Port(), "/ws?printer_id=p&api_key=nope");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "unauthorized\n");
}

TEST_F(HubTest, WithoutOrderDatabaseBranchKeysAreRefused) {
  Serve();
  // All three IDs are given, yet the answer is 401: they do not make up for a key that cannot be
  // checked.
  auto d = WsClient::Dial(Port(), "/ws?restaurant_id=12&branch_id=7&printer_id=p&api_key=key-of-12-7");
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.body, "unauthorized\n");
}

TEST_F(HubTest, NotAnUpgradeGetsAnErrorFromTheWebSocketLayer) {
  Serve();
  auto r = testing::HttpRequest(Port(), "GET", "/ws?restaurant_id=1&branch_id=2&printer_id=3", "",
                                {{"X-WS-TOKEN", kToken}});
  ASSERT_TRUE(r);
  // Any 4xx will do, as the exact status is left to the WebSocket layer.
  EXPECT_GE(r->status, 400);
  EXPECT_LT(r->status, 500);
  EXPECT_EQ(hub_->SessionCount(), 0u);
}

// A golden message's "data" object.
boost::json::object GoldenData(const std::string& name) {
  auto v = platform::ParseJSON(Golden(name));
  // A missing or malformed file gives an empty object, which callers can test for before they rely
  // on its fields.
  if (!v || !v->is_object() || !v->as_object().contains("data")) return {};
  return v->as_object().at("data").as_object();
}

std::string Str(const boost::json::object& o, const char* key) {
  return o.contains(key) ? std::string(o.at(key).as_string()) : std::string();
}

TEST_F(HubTest, SessionReadyBytesAndTrimmedFields) {
  Serve();
  auto golden = GoldenData("session_ready.json");
  ASSERT_FALSE(golden.empty());
  // The IDs come from the golden file itself, so the reply can be compared with it byte for byte.
  auto c = Connect("restaurant_id=" + Str(golden, "restaurant_id") + "&branch_id=" + Str(golden, "branch_id") +
                   "&printer_id=" + Str(golden, "printer_id"));
  EXPECT_EQ(c->Read(), Golden("session_ready.json"));
  // The blanks are trimmed from the fields, giving "1" and "", but stay in the session ID, "
  // 1:101:  ", which is also the key Lookup needs.
  auto blank = Connect("restaurant_id=%201&branch_id=101&printer_id=%20%20");
  EXPECT_EQ(blank->Read(),
            R"({"type":"session.ready","data":{"branch_id":"101","printer_id":"","restaurant_id":"1","session_id":" 1:101:  "}})");
  auto s = hub_->Lookup(" 1:101:  ");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->RestaurantID, "1");
  EXPECT_EQ(s->PrinterID, "");
}

TEST_F(HubTest, NewerConnectionReplacesTheOlderOne) {
  Serve();
  const std::string id = "1:101:kitchen";
  auto first = Connect();
  ASSERT_TRUE(first->Read());
  auto second = Connect();
  ASSERT_TRUE(second->Read());
  EXPECT_EQ(hub_->SessionCount(), 1u);

  types::PrinterTask task;
  task.TaskID = "t-1";
  ASSERT_TRUE(hub_->SendJob(id, task));
  // The job is read from the second client, which shows that the ID now leads to the newer
  // connection.
  auto delivered = second->Read();
  ASSERT_TRUE(delivered);
  EXPECT_THAT(*delivered, ::testing::StartsWith(R"({"type":"job.deliver","data":{"task_id":"t-1",)"));

  // The older connection is closed at once with the reason; its end leaves the newer one in place,
  // and the dispatcher hears nothing.
  ASSERT_TRUE(first->WaitClosed(2s));
  EXPECT_EQ(first->CloseCode(), kReplacedCloseCode);
  EXPECT_EQ(first->CloseReason(), "replaced by a newer connection");
  // That no end is reported cannot be polled for, so a fixed pause gives a wrong "-" time to show
  // up.
  std::this_thread::sleep_for(200ms);
  // Two starts and no end: a replacement is reported as another start of the same ID.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"+" + id, "+" + id}));
  EXPECT_NE(hub_->Lookup(id), nullptr);
  // Sent again after the older connection has ended, to show that its clean-up did not remove the
  // newer session.
  ASSERT_TRUE(hub_->SendJob(id, task));
  EXPECT_TRUE(second->Read());

  second->Close();
  ASSERT_TRUE(rec_.WaitFor("-" + id));
  EXPECT_TRUE(WaitCount(0));
  auto gone = hub_->SendJob(id, task);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kSessionNotFound));
}

TEST_F(HubTest, AcknowledgementsReachTheHookInOrderAndEverythingElseIsDropped) {
  Serve();
  auto c = Connect();
  ASSERT_TRUE(c->Read());
  // All of these go out before the valid messages, so one that got through would stand ahead of
  // them in the record. The type is compared with its case: "JOB.ACK" is dropped, though field
  // names inside data may be in any case.
  const std::vector<std::string> dropped = {
      "not json",
      "[1,2]",
      R"({"type":"JOB.ACK","data":{"task_id":"x","status":"completed"}})",
      R"({"type":"job.deliver","data":{"task_id":"x"}})",
      R"({"type":"job.ack","data":"x"})",
      R"({"type":"job.ack","data":{"task_id":5}})",
      R"({"type":7,"data":{}})",
      R"({"type":"job.ack","data":{"task_id":"x"}} trailing)",
  };
  for (const auto& m : dropped) ASSERT_TRUE(c->Write(m));
  // Keys in any order, in another case, in a binary frame: all read.
  ASSERT_TRUE(c->Write(R"({"data":{"status":"completed","task_id":" a "},"type":"job.ack"})"));
  ASSERT_TRUE(c->Write(R"({"type":"job.ack","data":{"TASK_ID":"b","Status":"failed_retry","error":"paper out"}})", true));
  ASSERT_TRUE(c->Write(Golden("job_ack_completed.json")));
  auto golden = GoldenData("job_ack_completed.json");
  const std::string goldenAck = "ack 1:101:kitchen " + Str(golden, "task_id") + " completed " + Str(golden, "error");
  // The golden message is sent last and order is kept, so once it is recorded the earlier ones
  // have been handled.
  ASSERT_TRUE(rec_.WaitFor(goldenAck));
  // The task ID " a " keeps its blanks, hence the double spaces; the blank at the end comes before
  // an empty error.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"+1:101:kitchen", "ack 1:101:kitchen  a  completed ",
                                                     "ack 1:101:kitchen b failed_retry paper out",
                                                     goldenAck}));
  EXPECT_NE(hub_->Lookup("1:101:kitchen"), nullptr);
}

TEST_F(HubTest, MessageOverTheReadLimitEndsTheSession) {
  Serve();
  auto c = Connect();
  ASSERT_TRUE(c->Read());
  const std::string head = R"({"type":"job.ack","data":{"task_id":"big","status":"completed","error":")";
  // The 3 is the length of the closing quote and two braces, so the result is exactly size bytes.
  // A size below head.size() + 3 would wrap the unsigned subtraction.
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 3, 'x') + "\"}}"; };
  ASSERT_EQ(padded(8192).size(), 8192u);
  // The limit is inclusive: 8192 bytes are still read, and one more ends the session.
  ASSERT_TRUE(c->Write(padded(8192)));
  ASSERT_TRUE(rec_.WaitFor("ack 1:101:kitchen big completed " + std::string(8192 - head.size() - 3, 'x')));
  ASSERT_TRUE(c->Write(padded(8193)));
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(rec_.WaitFor("-1:101:kitchen"));
}

TEST_F(HubTest, AgentThatStopsAnsweringPingsIsDropped) {
  // Five ping periods fit into one pong wait, so an agent that reads has several chances to answer
  // before its time runs out.
  Serve({.PongWait = 1000ms, .PingPeriod = 200ms});
  auto quiet = Connect("restaurant_id=1&branch_id=1&printer_id=quiet");
  auto alive = Connect("restaurant_id=1&branch_id=1&printer_id=alive");
  // The agent that reads answers every ping and stays.
  std::jthread reader([&] { alive->ReadUntil("never", 4000ms); });
  ASSERT_TRUE(quiet->Read());
  // The quiet agent sends data but never reads, so it never answers a ping; data is no sign of life.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    quiet->Write(R"({"type":"hello"})");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(rec_.WaitFor("-1:1:quiet", 5s));
  // Slightly under the 1000 ms pong wait, because that wait began at connect, a little before
  // start was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // By now two and a half pong waits have passed, so the other session is alive only if its pongs
  // extended it.
  std::this_thread::sleep_until(start + 2500ms);
  EXPECT_NE(hub_->Lookup("1:1:alive"), nullptr);
}

// The ping ticker cuts the writer's wait for the queue short many times over: every message queued in
// between is still taken, none is refused as a full queue, and they arrive in order.
TEST_F(HubTest, PingsBetweenQueuedMessagesLoseNone) {
  Serve({.PingPeriod = 15ms});
  auto c = Connect();
  ASSERT_TRUE(c->Read());
  constexpr int kMessages = 60;
  std::vector<std::string> got;
  std::jthread reader([&] {
    // got belongs to this thread until the join below. The read's time-out ends the loop if a
    // message is lost, so the join cannot hang.
    while (got.size() < kMessages) {
      auto m = c->Read(3s);
      if (!m) return;
      got.push_back(std::move(*m));
    }
  });
  types::PrinterTask task;
  for (int i = 0; i < kMessages; ++i) {
    task.TaskID = "t-" + std::to_string(i);
    auto queued = hub_->SendJob("1:101:kitchen", task);
    ASSERT_TRUE(queued) << i << ": " << queued.error().Message();
    // The gaps alternate between 1 ms, which queues messages almost back to back, and 20 ms,
    // longer than the 15 ms ping period, so pings fall between messages.
    std::this_thread::sleep_for(i % 2 == 0 ? 1ms : 20ms);
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    // The closing quote keeps "t-1" from matching "t-10".
    EXPECT_NE(got[i].find("\"task_id\":\"t-" + std::to_string(i) + "\""), std::string::npos) << got[i];
  }
  EXPECT_NE(hub_->Lookup("1:101:kitchen"), nullptr);
}

TEST_F(HubTest, EndlessFragmentsCannotHoldARead) {
  Serve({.MessageWait = 300ms});
  auto c = Connect();
  ASSERT_TRUE(c->Read());
  // Opens a message that is never finished; the empty fragments that follow add no bytes, so the
  // read limit cannot end it.
  ASSERT_TRUE(c->WriteFragment(R"({"type":)", false));
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  // A fragment goes out about every 20 ms, far inside the 300 ms wait. If each fragment restarted
  // that wait it would never run out, so it has to cover the whole message. The 3 s bound ends the
  // loop if the server does not cut the connection.
  while (std::chrono::steady_clock::now() - start < 3s) {
    if (!c->WriteFragment("", false)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(rec_.WaitFor("-1:101:kitchen", 3s));
  // The cut can show either as a failed write or as a close seen afterwards.
  EXPECT_TRUE(cut || c->WaitClosed(2s));
}

TEST_F(HubTest, FullSendQueueIsReported) {
  Serve();
  auto c = Connect();
  ASSERT_TRUE(c->Read());
  // The agent reads nothing more: once the socket's buffers are full, the writer waits and the queue fills.
  types::PrinterTask task;
  task.TaskID = "big";
  // 256 << 10 is 262144 characters per message, so the socket buffers fill after a limited number
  // of them.
  task.Payload.OrderRef = std::string(256 << 10, 'x');
  int queued = 0;
  platform::Status last;
  // last starts out as success and the loop stops at the first refusal; 2000 is only an upper
  // bound.
  for (int i = 0; i < 2000 && last; ++i) {
    last = hub_->SendJob("1:101:kitchen", task);
    if (last) ++queued;
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(kSendBufferFull));
  EXPECT_EQ(last.error().Message(), "session send buffer full");
  // Counts what was accepted before the refusal, both the messages in the queue and those already
  // taken by the writer.
  EXPECT_GE(queued, 64);
}

// Many connects and closes of one session ID at once: the table ends with the one connection left
// open, and the hooks, replayed like the dispatcher's worker table, leave that ID with a worker.
TEST_F(HubTest, ConnectsAndEndsOfOneIDAreSerialised) {
  Serve();
  const std::string id = "1:101:kitchen";
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 15; ++i) {
        auto c = Connect();
        // The remainders of i mix the cases: some clients wait for the ready message and others
        // leave at once, and each kind ends both by Drop and by Close. Eight threads of 15 rounds
        // make 120 connections.
        if (i % 3 == 0) c->Read(1s);
        if (i % 2 == 0) c->Drop(); else c->Close();
      }
    });
  }
  // Destroying a jthread joins it, so all these connections have been made and ended before the
  // last one is opened.
  threads.clear();
  auto last = Connect();
  ASSERT_TRUE(last->Read());
  ASSERT_TRUE(WaitCount(1));
  std::this_thread::sleep_for(300ms);  // the ends of the dropped connections are all handled

  // The last "+" or "-" of the ID decides. An old connection's end recorded after the newest start
  // would leave the ID without a worker although its session is open.
  auto replay = [&] {
    bool worker = false;
    for (const auto& e : rec_.Events()) {
      if (e == "+" + id) worker = true;
      if (e == "-" + id) worker = false;
    }
    return worker;
  };
  EXPECT_TRUE(replay());
  EXPECT_NE(hub_->Lookup(id), nullptr);
  last->Close();
  ASSERT_TRUE(WaitCount(0));
  // WaitCount watches the hub's table; the pause leaves time for the end hook to be recorded as
  // well.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(replay());
}

}  // namespace
}  // namespace orvanta::ws
