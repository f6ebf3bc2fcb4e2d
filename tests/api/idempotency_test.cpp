// POST /v1/jobs with an Idempotency-Key, over real HTTP and the real Redis of the harness.

#include <future>
#include <latch>

#include "internal/idempotency/fingerprint.h"
#include "internal/idempotency/store.h"
#include "internal/platform/json.h"
#include "tests/api/api_fixture.h"

namespace orvanta::api {
namespace {

using namespace std::chrono_literals;

// One item and no category mapping, so the job goes to the default printer as a single task. That
// is what lets the tests count jobs by counting entries on the "kitchen" stream.
constexpr const char* kBody =
    R"({"restaurant_id":"1","branch_id":"101","order_ref":"T1","items":[{"name":"Burger","quantity":2,"category":"grill"}],"default_printer_id":"kitchen"})";
// The same JSON value: members in another order, blanks between tokens.
constexpr const char* kSameBodyReordered = R"( {
  "default_printer_id" : "kitchen",
  "items" : [ { "category" : "grill", "quantity" : 2, "name" : "Burger" } ],
  "order_ref" : "T1", "branch_id" : "101", "restaurant_id" : "1"
} )";

// Gives "" for a reply without a job, such as a plain-text refusal, where a direct lookup would
// throw.
std::string JobID(const testing::HttpReply& r) {
  auto v = platform::ParseJSON(r.body);
  if (!v || !v->is_object() || !v->as_object().contains("job")) return "";
  return std::string(v->at("job").at("job_id").as_string());
}

class IdempotencyTest : public ApiFixture {
 protected:
  void SetUp() override { Serve(); }

  // The header is sent even when the key is empty, which is not the same request as one without
  // the header.
  testing::HttpReply Post(const std::string& body, const std::string& key) {
    return Do("POST", "/v1/jobs", body, {{"X-WS-TOKEN", kToken}, {"Idempotency-Key", key}});
  }
  /// Dispatch entries on the printer's stream of branch 1/101: one per job created there.
  static int Entries(const std::string& branch = "101") {
    // XLEN answers 0 for a stream that does not exist, so this also works before the first job.
    return std::stoi(testing::RedisServer::Shared().Command({"XLEN", "pj:stream:1:" + branch + ":kitchen"}));
  }
};

TEST_F(IdempotencyTest, RepeatGetsTheFirstReplyAndCreatesNothing) {
  auto first = Post(kBody, "order-T1");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string job = JobID(first);
  // Needed before any comparison of IDs, since an empty one would differ from every real job.
  ASSERT_FALSE(job.empty());

  for (const char* body : {kBody, kSameBodyReordered}) {
    auto again = Post(body, "order-T1");
    EXPECT_EQ(again.status, 202);
    // Equal to the byte, so the job and task IDs are those of the first request, even for the
    // reordered body.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.headers["content-type"], "application/json");
  }
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(WithToken("GET", "/v1/jobs/" + job).status, 200);
  // The record lives a day.
  const std::string record = idempotency::RecordKey("1", "101", "order-T1");
  const int ttl = std::stoi(testing::RedisServer::Shared().Command({"TTL", record}));
  // TTL answers -1 for a key without expiry and -2 for a missing one, so the lower bound rules out
  // both. A day is 86,400 s, and 400 s are left for the test itself.
  EXPECT_GT(ttl, 86'000);
  EXPECT_LE(ttl, 86'400);

  // Without the header, or with another key, every request creates a job as before.
  EXPECT_NE(JobID(WithToken("POST", "/v1/jobs", kBody)), job);
  EXPECT_NE(JobID(Post(kBody, "order-T1-b")), job);
  // The first job, the one without the header and the one under "order-T1-b"; the two repeats
  // added nothing.
  EXPECT_EQ(Entries(), 3);
}

TEST_F(IdempotencyTest, AnotherBodyWithTheKeyIsRefused) {
  ASSERT_EQ(Post(kBody, "k").status, 202);
  std::string other = kBody;
  // The quotes are part of the search, so the four characters replaced are the whole value "T1".
  other.replace(other.find("\"T1\""), 4, "\"T2\"");
  auto r = Post(other, "k");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "idempotency key reused with a different request\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(Entries(), 1);
}

TEST_F(IdempotencyTest, ConcurrentRequestsWithOneKeyCreateOneJob) {
  constexpr int kRequests = 20;
  std::latch start(kRequests);
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    // launch::async is essential: a deferred task would run inside the first get() and wait at the
    // latch for 19 others that never start. With real threads, the last arrival releases all 20
    // requests together.
    replies.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return Post(kBody, "burst");
    }));
  }
  std::vector<testing::HttpReply> got;
  for (auto& f : replies) got.push_back(f.get());
  const std::string job = JobID(got.front());
  // Without this, twenty refusals would pass the comparison of IDs, all being "".
  EXPECT_FALSE(job.empty());
  for (const auto& r : got) {
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(JobID(r), job);
    EXPECT_TRUE(r.body == got.front().body);
  }
  EXPECT_EQ(Entries(), 1);
}

TEST_F(IdempotencyTest, InvalidKeysAreRefusedAndAnEmptyOneIsNoKey) {
  // 256 is one more than the longest key accepted, which is tried further down.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"256 characters", std::string(256, 'k')},
      {"a tab", "order\tT1"},
      {"non-ASCII", "commande-\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [name, key] : invalid) {
    auto r = Post(kBody, key);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "invalid Idempotency-Key\n") << name;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << name;
  }
  // Not even the stream exists, so none of the refused requests queued anything. This must come
  // before the valid request below, which creates it.
  EXPECT_EQ(testing::RedisServer::Shared().Command({"EXISTS", "pj:stream:1:101:kitchen"}), "0");

  // 255 printable characters, blanks included, are a key.
  std::string longest(255, '~');
  // The blank sits inside the key because HTTP does not count blanks around a header value as part
  // of it.
  longest[100] = ' ';
  auto first = Post(kBody, longest);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(Post(kBody, longest).body, first.body);
  EXPECT_EQ(Entries(), 1);

  // If an empty key were treated as a real one, the second request would get the first one's job.
  // The two new jobs bring the count from 1 to 3.
  EXPECT_NE(JobID(Post(kBody, "")), JobID(Post(kBody, "")));
  EXPECT_EQ(Entries(), 3);
}

TEST_F(IdempotencyTest, KeysBelongToTheirBranch) {
  std::string branch102 = kBody;
  branch102.replace(branch102.find("\"101\""), 5, "\"102\"");
  auto a = Post(kBody, "shared");
  auto b = Post(branch102, "shared");
  ASSERT_EQ(a.status, 202) << a.body;
  ASSERT_EQ(b.status, 202) << b.body;
  // The bodies differ, so a key shared between branches would have given the second request a 422.
  EXPECT_NE(JobID(a), JobID(b));
  EXPECT_EQ(Entries("101"), 1);
  EXPECT_EQ(Entries("102"), 1);
}

TEST_F(IdempotencyTest, RefusalsAndStoreFailuresAreNotRemembered) {
  // No default printer and an unmapped category: refused, and the key stays free.
  const std::string unmapped = R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"A","category":"bar"}]})";
  auto r = Post(unmapped, "retry-me");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Post(unmapped, "retry-me").status, 400);
  EXPECT_EQ(testing::RedisServer::Shared().Command({"EXISTS", idempotency::RecordKey("1", "101", "retry-me")}), "0");
  // The same key with a different body: had the refusal been remembered, this would be a 422.
  EXPECT_EQ(Post(kBody, "retry-me").status, 202);

  // A key that cannot be checked (here Redis answers the check with an error) creates nothing: 503,
  // and the retry succeeds once the store does.
  const std::string broken = idempotency::RecordKey("1", "101", "unreadable");
  // A plain string where a hash is expected makes Redis answer hash commands with a type error, so
  // the check fails while Redis itself is running.
  testing::RedisServer::Shared().Command({"SET", broken, "not a hash"});
  r = Post(kBody, "unreadable");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "store unavailable, retry later\n");
  EXPECT_EQ(r.headers["retry-after"], "1");
  // The one entry is the job created under "retry-me"; the 503 added none.
  EXPECT_EQ(Entries(), 1);
  testing::RedisServer::Shared().Command({"DEL", broken});
  r = Post(kBody, "unreadable");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Entries(), 2);
}

TEST_F(IdempotencyTest, AHolderThatWentAwayLosesTheKeyWhenItsHoldRunsOut) {
  // A request took the key and its server died: the record is pending, its hold about to run out.
  const std::string record = idempotency::RecordKey("1", "101", "orphan");
  // The record is written by hand as a request in progress would leave it. Its hash must match
  // kBody, or the request below would be refused as a different one and never wait.
  testing::RedisServer::Shared().Command(
      {"HSET", record, "state", "pending", "request", idempotency::RequestHash(kBody), "holder", "gone"});
  testing::RedisServer::Shared().Command({"PEXPIRE", record, "400"});
  auto start = std::chrono::steady_clock::now();
  auto r = Post(kBody, "orphan");
  // The hold lasts 400 ms but began before the clock was read, so the bound leaves 100 ms for that
  // gap.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_EQ(r.status, 202) << r.body;
  // The new holder has finished the record, so a repeat now gets its reply.
  EXPECT_EQ(Post(kBody, "orphan").body, r.body);
  EXPECT_EQ(Entries(), 1);
}

class IdempotencyShortWaitTest : public IdempotencyTest {
 protected:
  void SetUp() override {
    // Set before Serve(), which starts the server. The base SetUp is not called, as it would serve
    // with the default wait.
    idempotencyOptions_.Wait = 300ms;
    Serve();
  }
};

TEST_F(IdempotencyShortWaitTest, AKeyStillHeldAfterTheWaitIsAConflict) {
  const std::string record = idempotency::RecordKey("1", "101", "held");
  testing::RedisServer::Shared().Command(
      {"HSET", record, "state", "pending", "request", idempotency::RequestHash(kBody), "holder", "slow"});
  // The hold of 30 s is far longer than the 300 ms wait, so the key cannot come free during the
  // test.
  testing::RedisServer::Shared().Command({"PEXPIRE", record, "30000"});
  auto r = Post(kBody, "held");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "a request with this Idempotency-Key is still in progress, retry later\n");
  EXPECT_EQ(r.headers["retry-after"], "1");
  // Another body is refused at once, held or not.
  EXPECT_EQ(Post(R"({"restaurant_id":"1","branch_id":"101","items":[{"name":"B"}],"default_printer_id":"kitchen"})",
                 "held")
                .status,
            422);
  // Neither the conflict nor the refused body created a job.
  EXPECT_EQ(testing::RedisServer::Shared().Command({"EXISTS", "pj:stream:1:101:kitchen"}), "0");
}

TEST(IdempotencyFingerprint, CanonicalBodySortsMembersAndDropsBlanks) {
  // Members are sorted at every depth, while array elements keep their order. Blanks and the text
  // after the value are dropped, and 2.5 takes the serializer's form 2.5E0.
  EXPECT_EQ(idempotency::CanonicalBody(R"( {"b" : 1, "a" : [ {"y":2.5, "x":"s"}, null, true ] } trailing)"),
            R"(json:{"a":[{"x":"s","y":2.5E0},null,true],"b":1})");
  // A body that does not parse is kept as it is; the prefix keeps it apart from canonical JSON.
  EXPECT_EQ(idempotency::CanonicalBody("not json"), "raw:not json");
  EXPECT_EQ(idempotency::RequestHash(kBody), idempotency::RequestHash(kSameBodyReordered));
  // The order of an array carries meaning, so swapping its elements makes a different request.
  EXPECT_NE(idempotency::RequestHash(R"({"a":[1,2]})"), idempotency::RequestHash(R"({"a":[2,1]})"));
}

}  // namespace
}  // namespace orvanta::api
