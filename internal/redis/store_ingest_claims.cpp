// The records of the rows ingest pollers are claiming. A record lives in its branch's sorted set, its
// member "<row>:<claimant>", its score the time of the record by Redis's clock (so pollers on machines
// whose clocks differ agree on its age); a set lists the branches' keys, so that the reclaim pass finds
// every record without scanning the key space. The scripts keep the set and the sorted sets in step:
// a branch's key is listed exactly while it holds a record.

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/parse.h"
#include "internal/redis/conn.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/redis/store_util.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// KEYS[1] the branch's claims, KEYS[2] the set of claim keys. ARGV[1] the member. Returns the score.
constexpr std::string_view kRecordClaim = R"lua(
local t = redis.call('TIME')
local ms = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[1], ms, ARGV[1])
redis.call('SADD', KEYS[2], KEYS[1])
return ms
)lua";

// KEYS as above. ARGV[1] the member, ARGV[2] the score it was recorded with. Returns 1 when dropped.
constexpr std::string_view kClearClaim = R"lua(
local score = redis.call('ZSCORE', KEYS[1], ARGV[1])
if score == false or tonumber(score) ~= tonumber(ARGV[2]) then return 0 end
redis.call('ZREM', KEYS[1], ARGV[1])
if redis.call('EXISTS', KEYS[1]) == 0 then redis.call('SREM', KEYS[2], KEYS[1]) end
return 1
)lua";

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
  static const detail::Script kScript(kRecordClaim);
  Command args = detail::scriptArgs({ingestClaimsKey(claim.RestaurantID, claim.BranchID), ingestClaimKeysKey()},
                                    {member(claim)});
  // On the replicas asked for before the row is claimed, so that a claim survives a failover.
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.Sha, kScript.Body, std::move(args), Durability::kReplicas);
  if (!r) co_return Fail(std::move(r).error());
  if (r->Type != Reply::Type::kInteger) co_return Fail(Error("record ingest claim: unexpected reply from redis"));
  co_return r->Integer;
}

asio::awaitable<Status> Client::ClearIngestClaim(const Context& ctx, IngestClaim claim, std::int64_t recordedAtMs) {
  static const detail::Script kScript(kClearClaim);
  Command args = detail::scriptArgs({ingestClaimsKey(claim.RestaurantID, claim.BranchID), ingestClaimKeysKey()},
                                    {member(claim), std::to_string(recordedAtMs)});
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.Sha, kScript.Body, std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

asio::awaitable<Result<std::vector<StaleIngestClaim>>> Client::StaleIngestClaims(const Context& ctx,
                                                                                 std::chrono::milliseconds olderThan,
                                                                                 std::int64_t limit) {
  std::vector<StaleIngestClaim> out;
  // Redis's clock, the one the records were scored by.
  std::vector<Command> first{{"TIME"}, {"SMEMBERS", ingestClaimKeysKey()}};
  Result<std::vector<Reply>> head = co_await pool_->DoPipeline(ctx, std::move(first));
  if (!head) co_return Fail(std::move(head).error());
  const Reply& time = (*head)[0];
  const Reply& keys = (*head)[1];
  if (time.Type != Reply::Type::kArray || time.Elements.size() != 2 || keys.Type != Reply::Type::kArray) {
    co_return Fail(Error("stale ingest claims: unexpected reply from redis"));
  }
  const std::int64_t nowMs = platform::ParseInt64(time.Elements[0].Str).value_or(0) * 1000 +
                             platform::ParseInt64(time.Elements[1].Str).value_or(0) / 1000;
  if (keys.Elements.empty()) co_return out;

  const std::string cutoff = std::to_string(nowMs - olderThan.count());
  std::vector<Command> ranges;
  for (const Reply& key : keys.Elements) {
    ranges.push_back({"ZRANGEBYSCORE", key.Str, "-inf", cutoff, "WITHSCORES", "LIMIT", "0", std::to_string(limit)});
  }
  Result<std::vector<Reply>> found = co_await pool_->DoPipeline(ctx, std::move(ranges));
  if (!found) co_return Fail(std::move(found).error());
  for (std::size_t k = 0; k < found->size() && k < keys.Elements.size(); ++k) {
    const Reply& pairs = (*found)[k];
    for (std::size_t i = 0; i + 1 < pairs.Elements.size() && static_cast<std::int64_t>(out.size()) < limit; i += 2) {
      auto claim = parseClaim(keys.Elements[k].Str, pairs.Elements[i].Str);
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
  for (const auto& c : out) markers.push_back({"EXISTS", sourcePrintJobMarkerKey(c.Claim.RowID)});
  Result<std::vector<Reply>> exists = co_await pool_->DoPipeline(ctx, std::move(markers));
  if (!exists) co_return Fail(std::move(exists).error());
  for (std::size_t i = 0; i < out.size() && i < exists->size(); ++i) out[i].HasJob = (*exists)[i].Integer == 1;
  co_return out;
}

}  // namespace orvanta::redis
