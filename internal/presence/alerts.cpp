#include "internal/presence/alerts.h"

#include <algorithm>
#include <array>

#include "internal/platform/periodic.h"
#include "internal/presence/scripts.h"
#include "internal/presence/tracker.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/keys.h"
#include "internal/redis/script.h"
#include "internal/redis/store_util.h"

namespace orvanta::presence {

namespace asio = boost::asio;
using platform::Context;
using platform::Fail;
using platform::Result;
using redis::Reply;

namespace {

// How long one round may take, and one branch's check.
constexpr auto kRoundLimit = std::chrono::seconds(30);
// Branches read per SSCAN step.
constexpr const char* kScanCount = "200";

std::string Prefixed(std::initializer_list<std::string_view> parts) {
  std::string k(redis::kKeyPrefix);
  for (std::string_view p : parts) k.append(":").append(p);
  return k;
}

// The round's key: whoever sets it runs the round.
std::string RoundKey() { return Prefixed({"alerts", "round"}); }
// The printers in alert as the last round counted them, for the servers that did not run it.
std::string CountKey() { return Prefixed({"alerts", "count"}); }

const redis::Script kCheckScript(PresenceScriptFiles(), "check.lua");

}  // namespace

std::string OutboxKey(std::string_view restaurantID, std::string_view branchID) {
  return redis::outboxStreamKey(restaurantID, branchID);
}

std::string OutboxStreamsKey() { return redis::outboxStreamsKey(); }

// A printer's field in this hash marks its episode as already raised; without it the next check
// would raise a running episode again.
std::string AlertsKey(std::string_view restaurantID, std::string_view branchID) {
  return Prefixed({"alerts", restaurantID, branchID});
}

namespace {

// One round of Run; a failed one is logged, and the next comes a period later.
asio::awaitable<void> roundLogged(Alerts& alerts, const Context& ctx, platform::Logger& log) {
  auto round = co_await alerts.Round(ctx);
  if (!round) log.Printf("printer alert check failed: {}", round.error());
}

}  // namespace

Alerts::Alerts(redis::Commands& pool, std::string serverID, std::chrono::seconds alertAfter,
               observability::Metrics* metrics, platform::Logger& log)
    : pool_(pool),
      serverID_(std::move(serverID)),
      alertAfter_(alertAfter),
      period_(std::clamp<std::chrono::milliseconds>(alertAfter, std::chrono::seconds(1), std::chrono::seconds(60))),
      metrics_(metrics),
      log_(log) {}

asio::awaitable<void> Alerts::Run(Context ctx) {
  co_await platform::RunPeriodically(ctx, period_, [this, &ctx] { return roundLogged(*this, ctx, log_); });
}

asio::awaitable<Result<std::optional<std::int64_t>>> Alerts::Round(const Context& ctx) {
  auto limited = platform::WithTimeout(ctx, kRoundLimit);
  const Context& c = limited.Get();
  // The key lives a little less than a period, so that the next round finds it gone.
  // Commands are built before their co_await: g++ 12 mishandles a braced list of literals inside one.
  const bool cluster = pool_.Layout() == redis::KeyLayout::kCluster;
  const std::string roundKey = cluster ? redis::GlobalKeys::AlertRound() : RoundKey();
  const std::string countKey = cluster ? redis::GlobalKeys::AlertCount() : CountKey();
  redis::Command take{"SET", roundKey, serverID_, "NX", "PX", std::to_string(period_.count() * 9 / 10)};
  auto taken = co_await pool_.Do(c, std::move(take));
  if (!taken) co_return Fail(std::move(taken).error());
  if (taken->IsNil()) {
    redis::Command get{"GET", countKey};
    auto count = co_await pool_.Do(c, std::move(get));
    if (count && !count->IsNil() && metrics_) metrics_->SetPrintersInAlert(std::atoll(count->Str.c_str()));
    co_return std::optional<std::int64_t>();
  }
  // The branches to check: on a cluster every branch (each then checked on its own shard, by a
  // script of its own slot); on one Redis those with dispatch streams.
  std::vector<std::pair<std::string, std::string>> branches;
  if (cluster) {
    auto all = co_await redis::ListBranches(pool_, c);
    if (!all) co_return Fail(std::move(all).error());
    branches = std::move(*all);
  } else {
    std::string cursor = "0";
    do {
      redis::Command scan{"SSCAN", redis::dispatchBranchesKey(), cursor, "COUNT", kScanCount};
      auto page = co_await pool_.Do(c, std::move(scan));
      if (!page) co_return Fail(std::move(page).error());
      if (page->Elements.size() != 2) co_return Fail(std::string("alert check: unexpected reply from redis"));
      cursor = page->Elements[0].Str;
      for (const Reply& member : page->Elements[1].Elements) {
        auto tab = member.Str.find('\t');
        if (tab == std::string::npos) continue;
        branches.emplace_back(member.Str.substr(0, tab), member.Str.substr(tab + 1));
      }
    } while (cursor != "0");
  }
  std::int64_t inAlert = 0;
  for (const auto& [restaurantID, branchID] : branches) {
    // One branch that cannot be checked (a key of the wrong type, say) does not stop the others.
    auto n = co_await CheckBranch(c, restaurantID, branchID);
    if (n) {
      inAlert += *n;
    } else if (c.Done()) {
      co_return Fail(std::move(n).error());
    } else {
      log_.Printf("printer alert check of restaurant={} branch={} failed: {}", restaurantID, branchID, n.error());
    }
  }
  redis::Command set{"SET", countKey, std::to_string(inAlert)};
  (void)co_await pool_.Do(c, std::move(set));
  if (metrics_) metrics_->SetPrintersInAlert(inAlert);
  co_return std::optional<std::int64_t>(inAlert);
}

asio::awaitable<Result<std::int64_t>> Alerts::CheckBranch(const Context& ctx, const std::string& restaurantID,
                                                          const std::string& branchID) {
  const std::string slice = std::to_string(std::max<std::int64_t>(1, Slice));
  const redis::BranchKeys k(pool_.Layout(), restaurantID, branchID);
  std::int64_t inAlert = 0;
  // The printers with streams, then those in alert without one, a slice per script call.
  const std::array<const char*, 2> walks{"streams", "alerted"};
  for (const char* walk : walks) {
    std::string cursor = "0";
    do {
      const platform::Time now = platform::Time::Now();
      // Built outside the co_await: g++ 12 mishandles a braced list inside one.
      std::vector<std::string> keys{k.Presence(), k.PrinterStreams(), k.Alerts(), k.Outbox(), k.OutboxStreams(),
                                    k.StreamPrefix()};
      std::vector<std::string> args{std::string(redis::kDispatchGroup),
                                    std::to_string(alertAfter_.count()),
                                    restaurantID,
                                    branchID,
                                    redis::detail::timeText(now),
                                    WriteEvents ? "1" : "",
                                    std::to_string(now.UnixMilli()),
                                    walk,
                                    cursor,
                                    slice};
      auto reply = co_await redis::RunScript(pool_, ctx, kCheckScript, std::move(keys), std::move(args));
      if (!reply) co_return Fail(std::move(reply).error());
      if (reply->Type != Reply::Type::kArray || reply->Elements.size() != 3 ||
          reply->Elements[1].Type != Reply::Type::kInteger) {
        co_return Fail(std::string("alert check: unexpected reply from redis"));
      }
      cursor = reply->Elements[0].Str;
      inAlert = reply->Elements[1].Integer;
      for (const Reply& event : reply->Elements[2].Elements) {
        if (event.Elements.size() != 4) continue;
        const std::string& kind = event.Elements[0].Str;
        const std::string& printer = event.Elements[1].Str;
        if (kind == "printer.alert") {
          log_.Printf("printer alert restaurant={} branch={} printer={} reason={} pending={}", restaurantID,
                      branchID, printer, event.Elements[2].Str, event.Elements[3].Integer);
        } else {
          log_.Printf("printer recovered restaurant={} branch={} printer={} reason={}", restaurantID, branchID,
                      printer, event.Elements[2].Str);
        }
      }
    } while (cursor != "0" && !cursor.empty());
  }
  co_return inAlert;
}

}  // namespace orvanta::presence
