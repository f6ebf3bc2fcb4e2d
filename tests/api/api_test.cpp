// The HTTP API over real HTTP, with the real Redis of the harness and no order database.

#include <future>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "internal/auth/auth.h"
#include "internal/platform/json.h"
#include "internal/redis/errors.h"
#include "tests/api/api_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/run_coro.h"

namespace orvanta::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Callers pass the message without its final newline, which is added here. Headers are looked up
// with count() first because at() throws on a missing name; an absent header compares as "" and
// shows up as an ordinary mismatch.
void ExpectTextError(const testing::HttpReply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff");
  // This also holds for the 405 replies checked through this helper: they carry no Allow header.
  EXPECT_EQ(r.headers.count("allow"), 0u);
}

// A body that does not parse records a failure and becomes a JSON null. The callers' next at()
// then throws on that null, which ends the test instead of letting it go on with made-up values.
boost::json::value Json(const testing::HttpReply& r) {
  auto v = platform::ParseJSON(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(nullptr);
}

// Serve() gets no resolvers here, so printers are listed from Redis and a branch API key has
// nothing to be checked against.
class ApiTest : public ApiFixture {
 protected:
  void SetUp() override { Serve(); }

  // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
  // returns a string. After a refusal the text body fails to parse in Json, and the lookup of
  // "job" throws.
  std::string CreateJob(const std::string& body) {
    auto r = WithToken("POST", "/v1/jobs", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return std::string(Json(r).at("job").at("job_id").as_string());
  }
};

TEST_F(ApiTest, OperationalEndpointsAndMethodGuards) {
  auto r = Do("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  for (const char* m : {"POST", "get"}) ExpectTextError(Do(m, "/health"), 405, "method not allowed");
  r = Do("HEAD", "/health");  // a reply to HEAD carries no body, only its length
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["content-length"], "19");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");

  r = Do("GET", "/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ready\"}\n");

  r = Do("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  // The uptime counts from the fixture's start, a second or so on a slow (sanitized) build.
  EXPECT_LE(Json(r).at("uptime_seconds").as_int64(), 5);
  EXPECT_EQ(std::regex_replace(r.body, std::regex("\"uptime_seconds\":[0-9]+"), "\"uptime_seconds\":0"),
            "{\"uptime_seconds\":0,\"connected_agents\":0,\"dispatched_tasks\":0,\"completed_acks\":0,"
            "\"retry_acks\":0,\"final_failed_acks\":0,\"ack_timeouts\":0,\"claim_errors\":0,\"requeued_tasks\":0,"
            "\"store_write_failures\":0,\"ingest_reclaimed_rows\":0}\n");
}

TEST_F(ApiTest, ReadyFailsWithinTwoSecondsWhileRedisIsStalledAndHealthStillAnswers) {
  // The Redis server is shared with other tests, so Resume() below must be reached. The checks in
  // between are EXPECTs, which record a failure and carry on.
  testing::RedisServer::Shared().Pause();
  auto start = std::chrono::steady_clock::now();
  auto r = Do("GET", "/ready");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"status\":\"not_ready\"}\n");
  // The lower bound shows that the reply came from running out the two-second deadline and not
  // from an immediate error; 100 ms are left for timer slack.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  // Asked while Redis is still paused: health must not depend on the store.
  EXPECT_EQ(Do("GET", "/health").status, 200);
  testing::RedisServer::Shared().Resume();
  EXPECT_EQ(Do("GET", "/ready").status, 200);
}

TEST_F(ApiTest, Routing) {
  ExpectTextError(Do("GET", "/v1/printers/"), 404, "404 page not found");
  ExpectTextError(Do("GET", "/"), 404, "404 page not found");
  ExpectTextError(Do("GET", "/v1/dlq/"), 404, "404 page not found");
  // With the trailing slash the path belongs to the job-by-ID route with an empty ID. That is
  // noticed before the method is judged, so DELETE gets the same 400, while /v1/jobs without the
  // slash answers GET with 405.
  ExpectTextError(Do("GET", "/v1/jobs/"), 400, "job id is required");
  ExpectTextError(Do("DELETE", "/v1/jobs/"), 400, "job id is required");
  ExpectTextError(Do("GET", "/v1/jobs"), 405, "method not allowed");
  // The path is cleaned before it is routed: the double slash collapses, ".." removes "jobs", and
  // the client is redirected to what remains, /v1/health.
  auto r = Do("GET", "/v1//jobs/../health");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/v1/health");
}

TEST_F(ApiTest, PrinterRegistrationAndListingFromRedis) {
  // A branch API key alone never registers a printer.
  ExpectTextError(Do("POST", "/v1/printers", R"({"restaurant_id":"7","branch_id":"3","printer_id":"p"})",
                     {{"X-BRANCH-API-KEY", "some-key"}}),
                  401, "unauthorized");
  // IDs must be JSON strings. The number 7 fails the decoding of the payload, before the check for
  // missing fields.
  ExpectTextError(WithToken("POST", "/v1/printers", R"({"restaurant_id":7,"branch_id":"3","printer_id":"p"})"), 400,
                  "invalid json payload");
  // Blanks are trimmed before the check, so an ID made only of spaces counts as missing.
  ExpectTextError(WithToken("POST", "/v1/printers", R"({"restaurant_id":"7","branch_id":"3","printer_id":"   "})"),
                  400, "restaurant_id, branch_id and printer_id are required");
  ExpectTextError(WithToken("POST", "/v1/printers", ""), 400, "invalid json payload");
  ExpectTextError(WithToken("PUT", "/v1/printers"), 405, "method not allowed");

  // Two tolerances at once: text after the first JSON value is ignored, and " 7 " is stored as
  // "7", which is why the listing for restaurant 7 finds this printer below.
  auto r = WithToken("POST", "/v1/printers", R"({"restaurant_id":" 7 ","branch_id":"3","printer_id":"kitchen-1"} extra)");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"status\":\"registered\"}\n");

  // The token alone names no branch. With one of the two IDs missing the answer is 401, not 400.
  ExpectTextError(WithToken("GET", "/v1/printers?restaurant_id=7"), 401, "unauthorized");
  r = WithToken("GET", "/v1/printers?restaurant_id=7&branch_id=3");
  ASSERT_EQ(r.status, 200) << r.body;
  auto printers = Json(r).at("printers").as_array();
  // Exactly one entry also proves that the refused registrations above, which named the same
  // branch, left nothing behind.
  ASSERT_EQ(printers.size(), 1u);
  // Neither name nor role was sent: the name falls back to the printer ID and the role to
  // "general".
  EXPECT_EQ(printers[0].at("name").as_string(), "kitchen-1");
  EXPECT_EQ(printers[0].at("role").as_string(), "general");
  EXPECT_EQ(printers[0].at("restaurant_id").as_string(), "7");
  // A branch without printers is an empty array, neither null nor an error.
  r = WithToken("GET", "/v1/printers?restaurant_id=7&branch_id=4");
  EXPECT_EQ(r.body, "{\"printers\":[]}\n");
  // Without the order database a branch API key is refused.
  ExpectTextError(Do("GET", "/v1/printers?api_key=k"), 401, "unauthorized");
}

TEST_F(ApiTest, CreateAndReadJobs) {
  // The two items take different ways to a printer: "bar" is mapped to bar-1, while "grill" has no
  // mapping and falls back to kitchen-1. That makes two tasks. The quantities 0 and -2 are there
  // to be raised to 1, and the order_ref holds the characters that get escaped.
  const std::string body =
      R"({"restaurant_id":"7","branch_id":"3","order_ref":"T<1>&",)"
      R"("items":[{"name":" Burger ","quantity":0,"category":"grill"},{"name":"Cola","quantity":-2,"category":"bar"}],)"
      R"("routing_by_category":{"bar":"bar-1"},"default_printer_id":"kitchen-1"})";
  auto r = WithToken("POST", "/v1/jobs", body);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // Checked on the raw text, since parsing would turn the escapes back into <, > and & and hide
  // the difference.
  EXPECT_THAT(r.body, HasSubstr("\"order_ref\":\"T\\u003c1\\u003e\\u0026\""));
  auto created = Json(r);
  auto jobID = std::string(created.at("job").at("job_id").as_string());
  auto tasks = created.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    // The request sets no max_attempts, so this is the default.
    EXPECT_EQ(t.at("max_attempts").as_int64(), 3);
    for (const auto& item : t.at("payload").at("items").as_array()) EXPECT_EQ(item.at("quantity").as_int64(), 1);
  }

  r = Do("GET", "/v1/jobs/" + jobID);
  ASSERT_EQ(r.status, 200);
  // The whole job object is compared after parsing, so each field must come back from the store as
  // it was first answered.
  EXPECT_EQ(Json(r).at("job"), created.at("job"));
  EXPECT_EQ(Do("GET", "/v1/jobs/" + jobID + "/").status, 200);
  ExpectTextError(Do("GET", "/v1/jobs/not-a-job"), 404, "job not found");
  // "replay" is an action only after a job ID. Standing alone in that place it is taken as an ID,
  // and no such job exists.
  ExpectTextError(Do("GET", "/v1/jobs/replay"), 404, "job not found");
  ExpectTextError(Do("POST", "/v1/jobs/" + jobID), 405, "method not allowed");
  ExpectTextError(Do("GET", "/v1/jobs/" + jobID + "/replay"), 405, "method not allowed");
}

TEST_F(ApiTest, CreateJobRefusals) {
  // Complete in every respect, so the 401 it gets below can only come from the missing credential.
  const std::string ok = R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A"}],"default_printer_id":"p"})";
  // The body is read before the credential.
  ExpectTextError(Do("POST", "/v1/jobs", "{not json"), 400, "invalid json payload");
  // 1.5 is not an integer, so the payload fails to decode; the missing items or credential never
  // come into it.
  ExpectTextError(Do("POST", "/v1/jobs", R"({"items":[{"quantity":1.5}]})"), 400, "invalid json payload");
  // The empty item list is reported before the missing branch_id and before the missing
  // credential.
  ExpectTextError(Do("POST", "/v1/jobs", R"({"restaurant_id":"7","items":[]})"), 400, "items are required");
  // A JSON null decodes to an empty request instead of failing, and is then caught by the check
  // for items.
  ExpectTextError(Do("POST", "/v1/jobs", "null"), 400, "items are required");
  ExpectTextError(Do("POST", "/v1/jobs", ok), 401, "unauthorized");
  // With the token, a missing branch_id is a matter of scope and gives 401, unlike the 400 for a
  // bad body.
  ExpectTextError(WithToken("POST", "/v1/jobs", R"({"restaurant_id":"7","items":[{"name":"A"}],"default_printer_id":"p"})"),
                  401, "unauthorized");
  // The store's own validation text reaches the client.
  ExpectTextError(WithToken("POST", "/v1/jobs", R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A","category":"x"}]})"),
                  400, "no printer mapped for category 'x'");
}

// A job past the limits is refused before anything is written; at the limits it is created. Printers
// are counted as the items route: many categories mapped to one printer are one printer.
TEST_F(ApiTest, JobsBeyondThePrinterAndItemLimitsAreRefused) {
  auto job = [](int items, int printers) {
    std::string body = R"({"restaurant_id":"7","branch_id":"3","default_printer_id":"p0","items":[)";
    for (int i = 0; i < items; ++i) body += (i ? "," : "") + fmt::format(R"({{"name":"A","category":"c{}"}})", i);
    body += R"(],"routing_by_category":{)";
    for (int i = 0; i < items; ++i) body += (i ? "," : "") + fmt::format(R"("c{}":"p{}")", i, i % printers);
    return body + "}}";
  };
  struct Case {
    const char* name;
    int items, printers, status;
    const char* message;
  } cases[] = {
      {"at both limits", 500, 32, 202, ""},
      {"one printer too many", 33, 33, 400, "a job may route to at most 32 printers (it has 33)\n"},
      {"one item too many", 501, 1, 400, "a job may hold at most 500 items (it has 501)\n"},
      {"many categories, one printer", 400, 1, 202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WithToken("POST", "/v1/jobs", job(c.items, c.printers));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.message);
    }
  }
  // Nothing of the refused jobs was written: only the two created ones have job hashes.
  EXPECT_EQ(testing::RedisServer::Shared().Command({"EVAL", "return #redis.call('KEYS', 'pj:job:*')", "0"}), "2");
}

// The search by order reference: the branch's own jobs with that reference, newest first, at most 50;
// scope and errors as for the dead letters.
TEST_F(ApiTest, JobsAreFoundByOrderReferenceNewestFirst) {
  auto job = [](const std::string& branch, const std::string& ref) {
    return R"({"restaurant_id":"7","branch_id":")" + branch + R"(","order_ref":")" + ref +
           R"(","items":[{"name":"A"}],"default_printer_id":"p"})";
  };
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(CreateJob(job("3", "T-9")));
  CreateJob(job("3", "T-10"));
  CreateJob(job("4", "T-9"));  // another branch, the same reference

  auto r = WithToken("GET", "/v1/jobs?restaurant_id=7&branch_id=3&order_ref=%20T-9%20");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> found;
  const auto body = Json(r);
  for (const auto& j : body.at("jobs").as_array()) {
    found.emplace_back(j.at("job_id").as_string());
    EXPECT_EQ(j.at("order_ref"), "T-9");
    EXPECT_EQ(j.at("branch_id"), "3");
  }
  EXPECT_EQ(found, (std::vector<std::string>{mine[2], mine[1], mine[0]}));
  EXPECT_EQ(WithToken("GET", "/v1/jobs?restaurant_id=7&branch_id=3&order_ref=nothing").body, "{\"jobs\":[]}\n");

  // The newest 50 are kept.
  for (int i = 0; i < 52; ++i) mine.push_back(CreateJob(job("3", "T-9")));
  r = WithToken("GET", "/v1/jobs?restaurant_id=7&branch_id=3&order_ref=T-9");
  ASSERT_EQ(r.status, 200);
  auto all = Json(r).at("jobs").as_array();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().at("job_id").as_string(), mine.back());

  ExpectTextError(Do("GET", "/v1/jobs?restaurant_id=7&order_ref=T-9"), 400, "restaurant_id and branch_id are required");
  ExpectTextError(Do("GET", "/v1/jobs?restaurant_id=7&branch_id=3&order_ref=T-9"), 401, "unauthorized");
  ExpectTextError(WithToken("GET", "/v1/jobs?restaurant_id=7&branch_id=3&order_ref=%20"), 400, "order_ref is required");
  ExpectTextError(WithToken("GET", "/v1/jobs"), 405, "method not allowed");
}

TEST_F(ApiTest, ReplayNeedsTheTokenAndAKnownJob) {
  std::string jobID =
      CreateJob(R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A"}],"default_printer_id":"p"})");
  ExpectTextError(Do("POST", "/v1/jobs/" + jobID + "/replay", "", {{"X-BRANCH-API-KEY", "k"}}), 401, "unauthorized");
  // An unknown job is a 400 on replay, whereas reading it gives 404.
  ExpectTextError(WithToken("POST", "/v1/jobs/unknown/replay"), 400, "job not found");
  auto r = WithToken("POST", "/v1/jobs/" + jobID + "/replay/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The job's only task has not failed, so there is nothing to replay. That is a success with an
  // empty list and a count of 0.
  EXPECT_EQ(r.body, "{\"job_id\":\"" + jobID + "\",\"replayed_task_ids\":[],\"replayed_count\":0}\n");
}

// The task ID is taken by value so that the coroutine frame owns it across the suspension, and ctx
// lives in that frame for the same reason. The store is only referred to and must outlive the
// call.
boost::asio::awaitable<platform::Status> FailTask(redis::Client& store, std::string taskID) {
  auto ctx = platform::Context::Background();
  co_return co_await store.ForceFailTask(ctx, std::move(taskID), "paper jam");
}

TEST_F(ApiTest, DeadLettersAndTheirLimit) {
  // The IDs are checked before the credential: without a token, a missing branch_id gives 400, and
  // only the complete query on the next line gets as far as 401.
  ExpectTextError(Do("GET", "/v1/dlq?restaurant_id=7"), 400, "restaurant_id and branch_id are required");
  ExpectTextError(Do("GET", "/v1/dlq?restaurant_id=7&branch_id=3"), 401, "unauthorized");
  EXPECT_EQ(WithToken("GET", "/v1/dlq?restaurant_id=7&branch_id=3").body, "{\"entries\":[]}\n");

  // 105 entries are five more than the largest page, so a reply of 100 proves the cap and not just
  // the end of the data.
  for (int i = 0; i < 105; ++i) {
    auto r = WithToken("POST", "/v1/jobs", R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A"}],"default_printer_id":"p"})");
    ASSERT_EQ(r.status, 202);
    // One item makes one task, so the first task is the only one of the job.
    std::string taskID(Json(r).at("tasks").as_array()[0].at("task_id").as_string());
    // The task is failed directly in the store, with no agent connected, which puts it in the
    // branch's dead letters at once.
    auto st = testing::RunCoro(io_, FailTask(*store_, taskID));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // Absent, too large, negative, unreadable and overflowing limits all give 100 entries. A
  // readable one in range is used as it is, and "%205%20" shows that the decoded value " 5 " is
  // trimmed first.
  struct Case {
    std::string limit;
    std::size_t want;
  } cases[] = {{"", 100}, {"&limit=1000", 100}, {"&limit=-1", 100}, {"&limit=abc", 100}, {"&limit=5", 5},
               {"&limit=%205%20", 5}, {"&limit=99999999999999999999", 100}};
  for (const auto& c : cases) {
    auto r = WithToken("GET", "/v1/dlq?restaurant_id=7&branch_id=3" + c.limit);
    ASSERT_EQ(r.status, 200) << c.limit;
    auto entries = Json(r).at("entries").as_array();
    EXPECT_EQ(entries.size(), c.want) << c.limit;
    EXPECT_EQ(entries[0].at("error_message").as_string(), "paper jam");
  }
}

// A dead letter names its job's order reference; once the job is replayed its entries say when, and
// a task that fails again after the replay gets an entry of its own that does not.
TEST_F(ApiTest, DeadLettersCarryTheOrderReferenceAndTheirReplay) {
  auto r = WithToken("POST", "/v1/jobs",
                     R"({"restaurant_id":"7","branch_id":"3","order_ref":"T-44","items":[{"name":"A"}],"default_printer_id":"p"})");
  ASSERT_EQ(r.status, 202);
  const std::string jobID(Json(r).at("job").at("job_id").as_string());
  const std::string taskID(Json(r).at("tasks").as_array()[0].at("task_id").as_string());
  ASSERT_TRUE(testing::RunCoro(io_, FailTask(*store_, taskID)).has_value());
  auto entries = [&] { return Json(WithToken("GET", "/v1/dlq?restaurant_id=7&branch_id=3")).at("entries").as_array(); };
  auto first = entries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("order_ref"), "T-44");
  EXPECT_FALSE(first[0].as_object().contains("replayed_at_utc"));

  ASSERT_EQ(WithToken("POST", "/v1/jobs/" + jobID + "/replay").status, 200);
  auto replayed = entries();
  ASSERT_EQ(replayed.size(), 1u);
  ASSERT_TRUE(replayed[0].as_object().contains("replayed_at_utc"));

  ASSERT_TRUE(testing::RunCoro(io_, FailTask(*store_, taskID)).has_value());
  auto again = entries();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(again[0].as_object().contains("replayed_at_utc"));  // the newer failure
  EXPECT_EQ(again[1].at("replayed_at_utc"), replayed[0].at("replayed_at_utc"));
}

// Besides the 503 and its text, a store failure must carry Retry-After, which tells the client
// that the same request may be sent again.
void ExpectStoreUnavailable(const testing::HttpReply& r) {
  ExpectTextError(r, 503, "store unavailable, retry later");
  EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "1");
}

// Every route that goes to Redis, with the status it answers while Redis is well.
struct StoreRoute {
  std::string method;
  std::string target;
  std::string body;
  int okStatus;
};

// The okStatus values hold only if jobID names an existing job. Where Redis cannot be reached any
// ID will do, since no lookup succeeds.
std::vector<StoreRoute> StoreRoutes(const std::string& jobID) {
  return {
      {"POST", "/v1/jobs", R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A"}],"default_printer_id":"p"})", 202},
      {"GET", "/v1/jobs/" + jobID, "", 200},
      {"POST", "/v1/jobs/" + jobID + "/replay", "", 200},
      {"GET", "/v1/printers?restaurant_id=7&branch_id=3", "", 200},
      {"POST", "/v1/printers", R"({"restaurant_id":"7","branch_id":"3","printer_id":"p"})", 201},
      {"GET", "/v1/dlq?restaurant_id=7&branch_id=3", "", 200},
  };
}

// A stalled Redis is the store failing, not the caller: 503 with Retry-After on every route (each one
// waits out its own deadline, so they run side by side), and the same requests succeed once it is back.
TEST_F(ApiTest, StalledRedisAnswers503AndTheSameRequestsSucceedAfterwards) {
  // The job must be created before the pause, because creating it needs Redis as well.
  auto routes = StoreRoutes(
      CreateJob(R"({"restaurant_id":"7","branch_id":"3","items":[{"name":"A"}],"default_printer_id":"p"})"));
  testing::RedisServer::Shared().Pause();
  std::vector<std::future<testing::HttpReply>> replies;
  for (const auto& r : routes) {
    // launch::async gives each request its own thread; the default policy could put them off until
    // get() and run them one by one. Each r refers to an element of routes, which outlives the
    // futures, so the threads may use it after the loop has moved on.
    replies.push_back(std::async(std::launch::async, [&] { return WithToken(r.method, r.target, r.body); }));
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].method + " " + routes[i].target);
    ExpectStoreUnavailable(replies[i].get());
  }
  // Redis resumes only after every reply is in; any earlier, a request still waiting could succeed
  // and spoil the 503 check.
  testing::RedisServer::Shared().Resume();
  for (const auto& r : routes) EXPECT_EQ(WithToken(r.method, r.target, r.body).status, r.okStatus) << r.target;
  // The caller's own mistakes keep their replies.
  ExpectTextError(Do("GET", "/v1/jobs/not-a-job"), 404, "job not found");
  ExpectTextError(WithToken("POST", "/v1/jobs/not-a-job/replay"), 400, "job not found");
}

// Built on ApiFixture and not on ApiTest, whose SetUp would already have started a server on the
// working Redis.
TEST_F(ApiFixture, UnreachableRedisAnswers503AtOnce) {
  // The port was just found free, so nothing listens there and connections are refused at once.
  Serve(nullptr, nullptr, true, "redis://127.0.0.1:" + std::to_string(testing::detail::PickFreePort()) + "/0");
  auto start = std::chrono::steady_clock::now();
  for (const auto& r : StoreRoutes("some-job")) {
    SCOPED_TRACE(r.method + " " + r.target);
    ExpectStoreUnavailable(WithToken(r.method, r.target, r.body));
  }
  // The bound covers all six requests, sent one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // refused dials, not deadlines
  // Refusals that need no store are unchanged.
  ExpectTextError(WithToken("POST", "/v1/jobs", R"({"items":[]})"), 400, "items are required");
}

TEST(StoreFailed, ByKindNeverByText) {
  using platform::Error;
  // Wrapping an error or giving it a cause keeps its kind, both ways: a wrapped server error is
  // still a store failure, and a wrapped kTaskNotFound is still not one. The last two cases carry
  // the words of a failure without its kind.
  struct Case {
    Error error;
    bool want;
  } cases[] = {
      {Error(redis::kUnavailable), true},
      {Error::Wrap("create job", Error(redis::kServerError)), true},
      {Error::WithCause("LOADING Redis is loading the dataset in memory", Error(redis::kServerError)), true},
      {Error(platform::kDeadlineExceeded), true},
      {Error(platform::kCanceled), true},
      {Error(redis::kJobNotFound), false},
      {Error::Wrap("replay", Error(redis::kTaskNotFound)), false},
      {Error("no printer mapped for category 'x'"), false},
      {Error("redis unavailable"), false},  // the text alone is not the kind
      {Error("context deadline exceeded"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreFailed(c.error), c.want) << c.error.Message();
}

TEST_F(ApiTest, OversizedBodyIsRefusedWithoutHarm) {
  // 2 << 20 is 2,097,152 bytes. The content is not JSON either, so a 413 in place of a 400 shows
  // that size is judged before the body is parsed.
  auto r = WithToken("POST", "/v1/jobs", std::string(2 << 20, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(Do("GET", "/health").status, 200);
}

TEST(Credentials, SourcesAndPrecedence) {
  using platform::http::Request;
  // Builds a request by hand, so these checks need neither a server nor Redis. The query stays
  // percent-encoded, as it would arrive.
  auto req = [](std::vector<std::pair<std::string, std::string>> headers, std::string query) {
    Request r;
    for (auto& [k, v] : headers) r.Headers.Add(k, v);
    r.RawQuery = std::move(query);
    return r;
  };
  // A wrong header does not rule out a right token in the query. The token sent is trimmed and
  // compared with case; the expected one is not trimmed, so " tok" matches nothing here. An empty
  // expected token authorizes nobody, not even a request that sends an empty one.
  struct TokenCase {
    Request request;
    std::string expected;
    bool want;
  } tokens[] = {
      {req({{"x-ws-token", "  tok  "}}, ""), "tok", true},
      {req({{"X-WS-TOKEN", "wrong"}}, "token=tok"), "tok", true},
      {req({}, "token=%20tok"), "tok", true},
      {req({{"X-WS-TOKEN", "TOK"}}, ""), "tok", false},
      {req({{"X-WS-TOKEN", ""}}, "token="), "", false},
      {req({}, ""), "", false},
      {req({{"X-WS-TOKEN", "tok"}}, ""), " tok", false},
  };
  for (const auto& c : tokens) EXPECT_EQ(auth::IsAuthorized(c.request, c.expected), c.want) << c.request.RawQuery;

  // Unlike the token, a key is taken from the first source that is not blank, right or wrong:
  // "wrong" in the header hides "right" in the query. The blank header is skipped, the value is
  // trimmed, branch_api_key goes before api_key, and percent escapes are decoded.
  struct KeyCase {
    Request request;
    std::string want;
  } keys[] = {
      {req({{"X-BRANCH-API-KEY", "wrong"}}, "api_key=right"), "wrong"},
      {req({{"X-BRANCH-API-KEY", "   "}, {"X-QUENDALE-KEY", " q "}}, "api_key=right"), "q"},
      {req({}, "branch_api_key=b&api_key=a"), "b"},
      {req({}, "api_key=a%27%3B--"), "a';--"},
      {req({}, ""), ""},
  };
  for (const auto& c : keys) EXPECT_EQ(auth::ExtractBranchAPIKey(c.request), c.want) << c.request.RawQuery;
  EXPECT_TRUE(auth::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(auth::ConstantTimeEqual("abc", "abd"));
  // Different lengths are unequal even when one text is the beginning of the other, in either
  // direction.
  EXPECT_FALSE(auth::ConstantTimeEqual("ab", "abc"));
  EXPECT_FALSE(auth::ConstantTimeEqual("abcd", "abc"));
}

TEST(ParseInt64Saturating, Table) {
  // The two long numbers lie one beyond each end of the range and are clamped to it. Text that is
  // not wholly a number gives 0, so "1e3" is not read as 1, and a leading blank is not skipped:
  // callers trim first.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"5", 5}, {"+5", 5}, {"-5", -5}, {"abc", 0}, {"", 0}, {"05", 5}, {" 5", 0},
               {"9223372036854775808", INT64_MAX}, {"-9223372036854775809", INT64_MIN}, {"1e3", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseInt64Saturating(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvanta::api
