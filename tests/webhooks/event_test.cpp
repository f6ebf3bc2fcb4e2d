// The pure parts of a webhook: signature, body, stable ID, endpoint URLs and the retry schedule.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/webhooks/event.h"

namespace orvanta::webhooks {
namespace {

using namespace std::chrono_literals;

TEST(Signature, IsHMACSHA256OfTimeDotBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HexHMACSHA256("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The signed text is the timestamp, a dot and the body, so changing either one changes the
  // signature.
  EXPECT_EQ(Signature("Jefe", 1700000000, "{}"), "t=1700000000,v1=" + HexHMACSHA256("Jefe", "1700000000.{}"));
}

// The ID depends only on its two inputs: repeating them gives the same ID, and changing either
// gives another. Its length is a 4-character prefix plus 32 more.
TEST(EventBody, CarriesTheStoredDataAndAStableID) {
  const std::string id = EventID("pj:outbox:7:3", "1700000000000-0");
  EXPECT_EQ(id, EventID("pj:outbox:7:3", "1700000000000-0"));
  EXPECT_NE(id, EventID("pj:outbox:7:3", "1700000000000-1"));
  EXPECT_NE(id, EventID("pj:outbox:7:4", "1700000000000-0"));
  EXPECT_EQ(id.size(), 4u + 32u);

  // Compared as parsed values, so neither key order nor the way "<" is escaped matters here.
  auto body = boost::json::parse(EventBody(id, "job.completed", "2026-01-01T00:00:00Z", R"({"job_id":"j<1>"})"));
  EXPECT_EQ(body, boost::json::parse(R"({"id":")" + id +
                                     R"(","type":"job.completed","created_at_utc":"2026-01-01T00:00:00Z","data":{"job_id":"j<1>"}})"));
  // Data that is not an object never makes a body that does not parse.
  for (const char* bad : {"", "[1]", "{", "42"}) {
    EXPECT_EQ(boost::json::parse(EventBody(id, "x", "", bad)).at("data"), boost::json::object()) << bad;
  }
}

TEST(ParseTargets, AcceptsHttpAndHttpsOnly) {
  // Blanks around an entry are trimmed and empty entries skipped, so this gives two targets.
  auto ok = ParseTargets(" http://127.0.0.1:9000/hook?x=1 , https://hooks.example.com ,,");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_FALSE((*ok)[0].TLS);
  EXPECT_EQ((*ok)[0].Host, "127.0.0.1");
  EXPECT_EQ((*ok)[0].Port, "9000");
  EXPECT_EQ((*ok)[0].Path, "/hook?x=1");
  EXPECT_TRUE((*ok)[1].TLS);
  EXPECT_EQ((*ok)[1].Port, "443");
  EXPECT_EQ((*ok)[1].Path, "/");
  // Another scheme, no scheme, user info before the host, and an empty host.
  for (const char* bad : {"ftp://h/x", "hooks.example.com/x", "http://user:pw@h/x", "http:///x"}) {
    EXPECT_FALSE(ParseTargets(bad)) << bad;
  }
}

TEST(RetrySchedule, DoublesFromOneSecondToTenMinutesForADay) {
  const RetrySchedule s = RetrySchedule::FromBase(1000ms);
  EXPECT_EQ(s.GiveUpAfter, std::chrono::hours(24));
  // The delay is base * 2^(failures - 1) up to a cap: failure 10 gives 512 s, and failure 11 would
  // give 1024 s but stops at 600 s. The count 100000 checks that the doubling does not overflow.
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {1, 1s}, {2, 2s}, {3, 4s}, {10, 512s}, {11, 600s}, {50, 600s}, {100000, 600s}};
  for (auto [failures, delay] : cases) EXPECT_EQ(s.Delay(failures), delay) << failures;
  // The cap grows with the base: 600 times 50 ms is 30 s.
  EXPECT_EQ(RetrySchedule::FromBase(50ms).Delay(20), 30s);
}

}  // namespace
}  // namespace orvanta::webhooks
