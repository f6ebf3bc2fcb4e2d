#pragma once
// The records of the order-database rows an ingest poller is claiming. A poller records a row before it
// claims the row in the database and clears the record once the row's job exists, so a row left
// "printing" by a poller that died in between is known to be ours, and only such a row is given back.

#include <cstdint>
#include <string>

namespace orvanta::redis {

/// One poller's claim of one row.
struct IngestClaim {
  std::string RestaurantID;
  std::string BranchID;
  std::int64_t RowID = 0;
  /// Which poller claims: one ID per poller, so that two pollers racing for a row keep a record each.
  std::string Claimant;
};

/// A claim recorded long ago, as the reclaim pass finds it.
struct StaleIngestClaim {
  IngestClaim Claim;
  /// When it was recorded, in milliseconds since the epoch by the recording server's clock.
  std::int64_t RecordedAtMs = 0;
  /// How long ago, by the same clock.
  std::int64_t AgeMs = 0;
  /// The row's dedupe marker exists: it was queued, so its job brings its outcome.
  bool HasJob = false;
};

}  // namespace orvanta::redis
