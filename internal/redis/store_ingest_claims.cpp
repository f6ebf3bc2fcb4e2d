// The records of the rows ingest pollers are claiming. A record lives in its branch's sorted set, its
// member "<row>:<claimant>", its score the time of the record in Unix milliseconds (by the recording
// server's clock, the one every time the store keeps is read from); a set lists the branches' keys, so that the reclaim pass finds
// every record without scanning the key space. The scripts keep the set and the sorted sets in step:
// a branch's key is listed exactly while it holds a record. On a cluster that set is the branch's own
// (in its slot), and the reclaim pass visits the branches instead (BranchRound).

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/parse.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/redis/store_scripts.h"
#include "internal/redis/store_util.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

std::string member(const IngestClaim& c) { return std::to_string(c.RowID) + ":" + c.Claimant; }

// The claim a record stands for, from its branch's key and its member; nothing for a foreign shape.
std::optional<IngestClaim> parseClaim(std::string_view key, std::string_view m) {
  const std::string prefix = ingestClaimsKey("", "");  // "pj:ingest:claims::"
  std::string_view branch = key;
  if (!branch.starts_with(std::string_view(prefix).substr(0, prefix.size() - 1))) return std::nullopt;
  branch.remove_prefix(prefix.size() - 1);
  auto colon = branch.find(':');
  auto sep = m.find(':');
  if (colon == std::string_view::npos || sep == std::string_view::npos) return std::nullopt;
  auto row = platform::ParseInt64(m.substr(0, sep));
  if (!row) return std::nullopt;
  return IngestClaim{.RestaurantID = std::string(branch.substr(0, colon)),
                     .BranchID = std::string(branch.substr(colon + 1)),
                     .RowID = *row,
                     .Claimant = std::string(m.substr(sep + 1))};
}

}  // namespace

asio::awaitable<Result<std::int64_t>> Client::RecordIngestClaim(const Context& ctx, IngestClaim claim) {
  // On a cluster the reclaim pass finds records through the set of branches: the record of the first
  // row of a new branch comes before anything else of the branch is written (its printer, its job), so
  // the branch is listed first, or a poller that died right after its claim would leave the row
  // "printing" where no other server looks.
  if (Status noted = co_await noteBranch(ctx, claim.RestaurantID, claim.BranchID); !noted) {
    co_return Fail(std::move(noted).error());
  }
  // Built outside the co_await: g++ 12 mishandles a braced list inside one.
  const BranchKeys k = keysOf(claim.RestaurantID, claim.BranchID);
  std::vector<std::string> keys{k.IngestClaims(), k.IngestClaimKeys()};
  std::vector<std::string> args{member(claim), std::to_string(platform::Time::Now().UnixMilli())};
  // On the replicas asked for before the row is claimed, so that a claim survives a failover.
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kRecordIngestClaim, std::move(keys), std::move(args),
                                       Durability::kReplicas);
  if (!r) co_return Fail(std::move(r).error());
  if (r->Type != Reply::Type::kInteger) co_return Fail(Error("record ingest claim: unexpected reply from redis"));
  co_return r->Integer;
}

asio::awaitable<Status> Client::ClearIngestClaim(const Context& ctx, IngestClaim claim, std::int64_t recordedAtMs) {
  const BranchKeys k = keysOf(claim.RestaurantID, claim.BranchID);
  std::vector<std::string> keys{k.IngestClaims(), k.IngestClaimKeys()};
  std::vector<std::string> args{member(claim), std::to_string(recordedAtMs)};
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kClearIngestClaim, std::move(keys), std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

asio::awaitable<Result<std::vector<StaleIngestClaim>>> Client::StaleIngestClaims(const Context& ctx,
                                                                                 std::chrono::milliseconds olderThan,
                                                                                 std::int64_t limit) {
  std::vector<StaleIngestClaim> out;
  // The keys that hold records, each with its branch: on one Redis the set that lists them (their
  // names say the branch); on a cluster each branch's own key, the branches served here every pass and
  // the others over a full round.
  std::vector<std::string> claimKeys;
  std::vector<std::pair<std::string, std::string>> branchOf;
  if (layout_ == KeyLayout::kCluster) {
    auto branches = co_await rounds_->IngestClaims.Next(*pool_, ctx, ClaimedBranches());
    if (!branches) co_return Fail(std::move(branches).error());
    for (auto& [r, b] : *branches) {
      claimKeys.push_back(keysOf(r, b).IngestClaims());
      branchOf.emplace_back(std::move(r), std::move(b));
    }
  } else {
    Command list{"SMEMBERS", ingestClaimKeysKey()};
    Result<Reply> listed = co_await pool_->Do(ctx, std::move(list));
    if (!listed) co_return Fail(std::move(listed).error());
    if (listed->Type != Reply::Type::kArray) co_return Fail(Error("stale ingest claims: unexpected reply from redis"));
    for (Reply& key : listed->Elements) claimKeys.push_back(std::move(key.Str));
  }
  // The clock the records were scored by: the servers', as for every time the store keeps.
  const std::int64_t nowMs = platform::Time::Now().UnixMilli();
  if (claimKeys.empty()) co_return out;

  const std::string cutoff = std::to_string(nowMs - olderThan.count());
  std::vector<Command> ranges;
  for (const std::string& key : claimKeys) {
    ranges.push_back({"ZRANGEBYSCORE", key, "-inf", cutoff, "WITHSCORES", "LIMIT", "0", std::to_string(limit)});
  }
  Result<std::vector<Reply>> found = co_await pool_->DoEach(ctx, std::move(ranges));
  if (!found) co_return Fail(std::move(found).error());
  for (std::size_t k = 0; k < found->size() && k < claimKeys.size(); ++k) {
    const Reply& pairs = (*found)[k];
    for (std::size_t i = 0; i + 1 < pairs.Elements.size() && static_cast<std::int64_t>(out.size()) < limit; i += 2) {
      std::optional<IngestClaim> claim;
      if (branchOf.empty()) {
        claim = parseClaim(claimKeys[k], pairs.Elements[i].Str);
      } else {
        claim = parseClaim(ingestClaimsKey(branchOf[k].first, branchOf[k].second), pairs.Elements[i].Str);
      }
      if (!claim) continue;
      // Scores are whole milliseconds; Redis may write them in exponent form, which from_chars reads as double.
      double score = 0;
      const std::string& s = pairs.Elements[i + 1].Str;
      std::from_chars(s.data(), s.data() + s.size(), score);
      const auto recorded = static_cast<std::int64_t>(score);
      out.push_back({.Claim = std::move(*claim), .RecordedAtMs = recorded, .AgeMs = nowMs - recorded});
    }
  }
  if (out.empty()) co_return out;

  std::vector<Command> markers;
  for (const auto& c : out) {
    markers.push_back({"EXISTS", keysOf(c.Claim.RestaurantID, c.Claim.BranchID).SourceMarker(c.Claim.RowID)});
  }
  Result<std::vector<Reply>> exists = co_await pool_->DoEach(ctx, std::move(markers));
  if (!exists) co_return Fail(std::move(exists).error());
  for (std::size_t i = 0; i < out.size() && i < exists->size(); ++i) out[i].HasJob = (*exists)[i].Integer == 1;
  co_return out;
}

}  // namespace orvanta::redis
