// The records of the rows ingest pollers claim: recorded by Redis's clock, found once old with whether
// the row was queued, and dropped only while they still hold the time the caller knows.

#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;

IngestClaim ClaimOf(std::int64_t row, std::string branch = "101", std::string claimant = "a") {
  return IngestClaim{.RestaurantID = "1", .BranchID = std::move(branch), .RowID = row, .Claimant = std::move(claimant)};
}

TEST_F(StoreTest, IngestClaimRecordsAreFoundOldAndClearedOnlyWhileUnchanged) {
  auto first = Run(client_->RecordIngestClaim(ctx_, ClaimOf(7)));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Two pollers racing for one row keep a record each; another branch has a key of its own.
  auto other = Run(client_->RecordIngestClaim(ctx_, ClaimOf(7, "101", "b")));
  auto elsewhere = Run(client_->RecordIngestClaim(ctx_, ClaimOf(8, "102")));
  ASSERT_TRUE(other && elsewhere);
  EXPECT_EQ(Int({"ZCARD", ingestClaimsKey("1", "101")}), 2);
  EXPECT_EQ(Int({"SCARD", ingestClaimKeysKey()}), 2);

  // Nothing is old yet; with no age limit every record is, each with whether its row was queued.
  auto none = Run(client_->StaleIngestClaims(ctx_, 60s, 100));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  Raw({"SET", sourcePrintJobMarkerKey(8), "1"});
  std::this_thread::sleep_for(5ms);
  auto all = Run(client_->StaleIngestClaims(ctx_, 0ms, 100));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  std::map<std::string, StaleIngestClaim> byMember;
  for (const auto& s : *all) {
    byMember[s.Claim.BranchID + "/" + std::to_string(s.Claim.RowID) + "/" + s.Claim.Claimant] = s;
    EXPECT_EQ(s.Claim.RestaurantID, "1");
    EXPECT_GE(s.AgeMs, 0);
  }
  ASSERT_TRUE(byMember.contains("101/7/a") && byMember.contains("101/7/b") && byMember.contains("102/8/a"));
  EXPECT_EQ(byMember["101/7/a"].RecordedAtMs, *first);
  EXPECT_FALSE(byMember["101/7/a"].HasJob);
  EXPECT_TRUE(byMember["102/8/a"].HasJob);

  // A record made again since keeps its place against a clear of the old one.
  std::this_thread::sleep_for(5ms);
  auto again = Run(client_->RecordIngestClaim(ctx_, ClaimOf(7)));
  ASSERT_TRUE(again.has_value());
  ASSERT_GT(*again, *first);
  ASSERT_TRUE(Run(client_->ClearIngestClaim(ctx_, ClaimOf(7), *first)).has_value());
  EXPECT_EQ(Int({"ZCARD", ingestClaimsKey("1", "101")}), 2);
  ASSERT_TRUE(Run(client_->ClearIngestClaim(ctx_, ClaimOf(7), *again)).has_value());
  ASSERT_TRUE(Run(client_->ClearIngestClaim(ctx_, ClaimOf(7, "101", "b"), *other)).has_value());
  // A branch without records leaves the list of keys.
  EXPECT_EQ(Int({"EXISTS", ingestClaimsKey("1", "101")}), 0);
  EXPECT_EQ(Raw({"SMEMBERS", ingestClaimKeysKey()}).Elements.size(), 1u);
  ASSERT_TRUE(Run(client_->ClearIngestClaim(ctx_, ClaimOf(8, "102"), *elsewhere)).has_value());
  EXPECT_EQ(Int({"EXISTS", ingestClaimKeysKey()}), 0);
}

}  // namespace
}  // namespace orvanta::redis
