// Branch API keys and scopes, with the real order database (MariaDB) behind the resolvers.

#include <future>

#include "internal/platform/json.h"
#include "cmd/server/source_adapters.h"
#include "internal/source/mysql_source.h"
#include "tests/api/api_fixture.h"

namespace orvanta::api {
namespace {

constexpr const char* kDB = "orvanta_api";
constexpr const char* kKey = "key-of-12-34";
constexpr const char* kOtherKey = "key-of-12-35";

class ApiScopeTest : public ApiFixture {
 protected:
  void SetUp() override {
    auto& db = testing::MariaDBServer::Shared();
    db.CreateDatabase(kDB);
    db.Exec(kDB, R"sql(
      CREATE TABLE branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, unique_hash VARCHAR(255) NOT NULL);
      CREATE TABLE printers (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, branch_id BIGINT NOT NULL,
                             name VARCHAR(255) NULL, type VARCHAR(64) NULL, is_active TINYINT NOT NULL DEFAULT 1);
      INSERT INTO branches VALUES (34, 12, 'key-of-12-34'), (35, 12, 'key-of-12-35');
      INSERT INTO printers VALUES (1, 12, 34, 'Kitchen', 'kitchen', 1), (2, 12, 34, 'Old', NULL, 0),
                                  (3, 12, 35, 'Bar', NULL, 1);
    )sql");
    auto src = source::MySQLSource::NewMySQL(db.TcpDsn(kDB));
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    source_ = std::move(*src);
    adapters_ = std::make_unique<wiring::SourceAdapters>(*source_);
    Serve(&adapters_->branches, &adapters_->printers);
  }
  void TearDown() override {
    ApiFixture::TearDown();
    if (source_) (void)source_->Close();
  }

  std::unique_ptr<source::MySQLSource> source_;
  std::unique_ptr<wiring::SourceAdapters> adapters_;
};

std::string PrinterIDs(const testing::HttpReply& r) {
  auto v = platform::ParseJSON(r.body);
  if (!v) return "unparsable: " + r.body;
  std::string ids;
  for (const auto& p : v->at("printers").as_array()) ids += std::string(p.at("printer_id").as_string()) + ",";
  return ids;
}

TEST_F(ApiScopeTest, BranchKeyListsItsOwnPrintersFromTheOrderDatabase) {
  auto r = Do("GET", "/v1/printers", "", {{"X-BRANCH-API-KEY", kKey}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(PrinterIDs(r), "1,");
  EXPECT_NE(r.body.find("\"role\":\"kitchen\""), std::string::npos);
  // Confirmed IDs pass; another branch, or the same number written differently, does not.
  EXPECT_EQ(Do("GET", "/v1/printers?restaurant_id=12&branch_id=34&api_key=" + std::string(kKey)).status, 200);
  EXPECT_EQ(Do("GET", "/v1/printers?branch_id=35&api_key=" + std::string(kKey)).status, 401);
  EXPECT_EQ(Do("GET", "/v1/printers?restaurant_id=012&api_key=" + std::string(kKey)).status, 401);
  // Only the first non-empty source counts; a blank one is skipped.
  EXPECT_EQ(Do("GET", "/v1/printers?api_key=" + std::string(kKey), "", {{"X-BRANCH-API-KEY", "wrong"}}).status, 401);
  EXPECT_EQ(Do("GET", "/v1/printers?api_key=" + std::string(kKey), "", {{"X-BRANCH-API-KEY", "   "}}).status, 200);
  // A key that tries to change the statement is only ever a value.
  EXPECT_EQ(Do("GET", "/v1/printers", "", {{"X-BRANCH-API-KEY", "x' OR '1'='1"}}).status, 401);
}

TEST_F(ApiScopeTest, TokenScopeNeedsBothIDsAndReadsTheOrderDatabase) {
  // With the token, a key is not looked at: a missing ID is refused even with a valid key.
  EXPECT_EQ(Do("GET", "/v1/printers?restaurant_id=12&api_key=" + std::string(kKey), "", {{"X-WS-TOKEN", kToken}}).status,
            401);
  auto r = WithToken("GET", "/v1/printers?restaurant_id=12&branch_id=35");
  EXPECT_EQ(PrinterIDs(r), "3,");
  r = WithToken("GET", "/v1/printers?restaurant_id=abc&branch_id=34");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"printers\":[]}\n");
  // A printer registered in Redis does not show on a server with the order database.
  ASSERT_EQ(WithToken("POST", "/v1/printers", R"({"restaurant_id":"12","branch_id":"34","printer_id":"redis-only"})").status, 201);
  EXPECT_EQ(PrinterIDs(WithToken("GET", "/v1/printers?restaurant_id=12&branch_id=34")), "1,");
  EXPECT_EQ(Do("POST", "/v1/printers", R"({"restaurant_id":"12","branch_id":"34","printer_id":"p"})",
               {{"X-BRANCH-API-KEY", kKey}}).status,
            401);
}

TEST_F(ApiScopeTest, JobsAndDeadLettersFollowTheKeysBranch) {
  const std::string noIDs = R"({"items":[{"name":"A"}],"default_printer_id":"1"})";
  auto r = Do("POST", "/v1/jobs", noIDs, {{"X-BRANCH-API-KEY", kKey}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto job = platform::ParseJSON(r.body)->at("job");
  EXPECT_EQ(job.at("restaurant_id").as_string(), "12");
  EXPECT_EQ(job.at("branch_id").as_string(), "34");
  EXPECT_EQ(Do("POST", "/v1/jobs", R"({"branch_id":"35","items":[{"name":"A"}],"default_printer_id":"1"})",
               {{"X-BRANCH-API-KEY", kKey}}).status,
            401);

  EXPECT_EQ(Do("GET", "/v1/dlq?restaurant_id=12&branch_id=34", "", {{"X-BRANCH-API-KEY", kKey}}).status, 200);
  EXPECT_EQ(Do("GET", "/v1/dlq?restaurant_id=12&branch_id=34", "", {{"X-BRANCH-API-KEY", kOtherKey}}).status, 401);
  EXPECT_EQ(Do("GET", "/v1/dlq?restaurant_id=12&branch_id=34", "", {{"X-BRANCH-API-KEY", "unknown"}}).status, 401);
}

// An order database that does not answer says nothing about a key: the caller is told to retry, not
// refused. Both ways to it (the key's scope, the token's printer listing) wait out their own deadlines.
TEST_F(ApiScopeTest, StalledOrderDatabaseAnswers503NotUnauthorized) {
  auto& db = testing::MariaDBServer::Shared();
  db.Pause();
  auto byKey = std::async(std::launch::async, [&] { return Do("GET", "/v1/printers", "", {{"X-BRANCH-API-KEY", kKey}}); });
  auto byToken = std::async(std::launch::async, [&] { return WithToken("GET", "/v1/printers?restaurant_id=12&branch_id=34"); });
  for (auto* f : {&byKey, &byToken}) {
    auto r = f->get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "store unavailable, retry later\n");
    EXPECT_EQ(r.headers["retry-after"], "1");
  }
  db.Resume();
  auto r = Do("GET", "/v1/printers", "", {{"X-BRANCH-API-KEY", kKey}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(PrinterIDs(r), "1,");
  EXPECT_EQ(PrinterIDs(WithToken("GET", "/v1/printers?restaurant_id=12&branch_id=34")), "1,");
  EXPECT_EQ(Do("GET", "/v1/printers", "", {{"X-BRANCH-API-KEY", "unknown"}}).status, 401);
}

}  // namespace
}  // namespace orvanta::api
