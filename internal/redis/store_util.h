#pragma once
// Small helpers shared by the store's translation units.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/time.h"
#include "internal/redis/commands.h"
#include "internal/redis/store.h"

namespace orvanta::redis::detail {

/// A time as the store writes it: UTC, RFC 3339 with up to nine fractional digits.
inline std::string timeText(const platform::Time& t) { return platform::FormatRFC3339(t.UTC()); }

/// How long before the caller's deadline a write it may give up on refuses itself: the scripts compare
/// on Redis's clock, so this is the room for that clock and ours to differ.
inline constexpr std::chrono::milliseconds kGiveUpMargin{1000};

/// The moment, in Unix milliseconds, after which a script refuses to write (kGiveUpMargin before the
/// caller's deadline, or half way to a deadline nearer than twice that), so that a write the caller
/// gave up on never takes effect later; "" without a deadline.
inline std::string giveUpMs(const platform::Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return "";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  const auto margin = std::min(kGiveUpMargin, left / 2);
  return std::to_string(platform::Time::Now().UnixMilli() + (left - margin).count());
}

}  // namespace orvanta::redis::detail

namespace orvanta::redis {

/// The settler's passes over every branch on a cluster (store.h).
struct Client::Rounds {
  BranchRound Unsettled{kFullRound};
  BranchRound Outcomes{kFullRound};
  BranchRound IngestClaims{kFullRound};
};

}  // namespace orvanta::redis
