#pragma once
// One key builder for both layouts of the store's keys.
//
// On one Redis (KeyLayout::kSingle) every key is exactly what keys.h and the components' own key
// functions make today: "pj:job:<job>", "pj:stream:<restaurant>:<branch>:<printer>", ... .
//
// On a cluster (KeyLayout::kCluster) every key of a branch starts with "pj:" and the branch's hash
// tag "{<restaurant>:<branch>}" (the trimmed IDs joined by ":"), so that a job, its tasks, its
// printers' streams, the dead letters, presence, alerts, outbox, deadlines and schedule of one
// branch all lie in one slot, any script may touch any of them, and branches spread over the
// shards. What follows the tag keeps the single layout's names: "pj:{7:12}:job:<job>",
// "pj:{7:12}:stream:<printer>", "pj:{7:12}:dlq".
//
// The few keys that belong to no branch are the members of GlobalKeys below, each with what it
// costs; nothing else in the cluster layout lives outside a branch's slot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace orvanta::redis {

enum class KeyLayout { kSingle, kCluster };

/// The keys of one branch in one layout. Cheap to make (one string); make one per operation.
class BranchKeys {
 public:
  BranchKeys(KeyLayout layout, std::string_view restaurantID, std::string_view branchID);

  KeyLayout Layout() const { return layout_; }
  std::string_view RestaurantID() const { return restaurantID_; }
  std::string_view BranchID() const { return branchID_; }
  /// "{<restaurant>:<branch>}" of the trimmed IDs in the cluster layout; empty on one Redis.
  const std::string& Tag() const { return tag_; }

  // The keys of the store (internal/redis).
  /// Hash of one registered printer.
  std::string Printer(std::string_view printerID) const;
  /// Set of the branch's printer IDs.
  std::string PrintersSet() const;
  /// Hash of one job of the branch.
  std::string Job(std::string_view jobID) const;
  /// Set of one job's task IDs.
  std::string JobTasks(std::string_view jobID) const;
  /// Hash of one task of the branch.
  std::string Task(std::string_view taskID) const;
  /// Dispatch stream of one printer.
  std::string Stream(std::string_view printerID) const;
  /// Set of the printer IDs of the branch that have a dispatch stream.
  std::string PrinterStreams() const;
  /// Dead-letter stream of the branch.
  std::string DLQ() const;
  /// The branch's jobs with one order reference, newest last (pj:jobsbyref:<r>:<b>:<ref> on one Redis).
  std::string JobsByOrderRef(std::string_view orderRef) const;
  /// The jobs of the branch replayed from its dead letters, by the time of their last replay.
  std::string DLQReplayed() const;
  /// The newest dead letter of the branch as each replayed job was last replayed, by job ID.
  std::string DLQReplayedUpTo() const;
  /// Dedupe marker of an order-database row of the branch that was queued.
  std::string SourceMarker(std::int64_t rowID) const;
  /// Rows of the branch that a poller is claiming.
  std::string IngestClaims() const;
  /// Jobs whose status may lag behind their tasks (one Redis: one set for every branch).
  std::string UnsettledJobs() const;
  /// Outcomes of order-database rows not yet written back (one Redis: one hash for every branch).
  std::string RowOutcomes() const;
  /// Tasks with a print-by deadline (one Redis: one set for every branch).
  std::string Deadlines() const;
  /// Tasks held until their not-before time (one Redis: one set for every branch).
  std::string Scheduled() const;
  /// Printers registered with a backup (one Redis: one set for every branch).
  std::string Backups() const;

  /// When the backup pass first saw each offline printer of the branch.
  std::string BackupOffline() const;

  // Key prefixes for scripts that append an ID themselves: Job(id) == JobPrefix() + id, and so on.
  // On a cluster the prefix carries the tag, so every key a script makes from it is in the branch's slot.
  std::string JobPrefix() const;
  std::string JobTasksPrefix() const;
  std::string TaskPrefix() const;
  std::string StreamPrefix() const;

  // Sets that name branches or their keys, as scripts keep them up to date beside their other keys.
  // On one Redis each is the one set of today for every branch. On a cluster a script cannot reach a
  // key outside its branch's slot, so each is a set of the branch's own (its scripts run unchanged),
  // and whoever visits every branch reads GlobalKeys::Branches() instead.
  /// The branches that have dispatch streams (pj:dispatch:branches on one Redis).
  std::string DispatchBranches() const;
  /// The branches' claim keys that hold records (pj:ingest:claimkeys on one Redis).
  std::string IngestClaimKeys() const;
  /// The outbox streams that may hold events (pj:outbox:streams on one Redis).
  std::string OutboxStreams() const;

  // The keys of the components beside the store.
  /// Presence hash of the branch (internal/presence).
  std::string Presence() const;
  /// Printers of the branch in alert (internal/presence).
  std::string Alerts() const;
  /// Outbox stream of the branch's events (internal/webhooks).
  std::string Outbox() const;
  /// Record of an idempotency key, by the hex SHA-256 of the key (internal/idempotency).
  std::string IdempotencyRecord(std::string_view keyDigestHex) const;

  /// Where entries added to the branch's streams are announced: one channel for every branch on one
  /// Redis ("pj:wake:<db>", PUBLISH); one per branch on a cluster ("pj:{r:b}:wake", SPUBLISH, so
  /// it reaches only the shard that owns the branch).
  std::string WakeChannel(int db) const;

 private:
  std::string tagged(std::string_view name) const;
  std::string tagged(std::string_view name, std::string_view id) const;

  KeyLayout layout_;
  std::string restaurantID_;
  std::string branchID_;
  std::string tag_;
};

/// A branch the cluster layout cannot place: a restaurant ID that begins with "}" (after trimming)
/// makes an empty hash tag, and Redis would then hash every key of the branch whole, scattering it
/// over slots. Checked wherever a branch enters the store in cluster mode.
platform::Status CheckClusterBranch(std::string_view restaurantID, std::string_view branchID);

/// The keys that belong to no branch, in the cluster layout. Each is one key in one slot, so every
/// command on it goes to one shard whatever the branch; the costs below are what that shard pays.
struct GlobalKeys {
  /// Job ID to branch, "<restaurant>\t<branch>": "pj:jobbranch:<job>", one string per job, spread over
  /// the slots by job ID. Lets GET /v1/jobs/{id} and replay find a job with the WS token, which names
  /// no branch. Cost: one SET per job created, sent before the job's own script so that a job is
  /// never without it (an index whose job never came reads as "job not found"); one GET per lookup
  /// by the WS token (a branch API key names the branch, so it needs none); about 120 bytes per job
  /// (MEMORY USAGE) for as long as the job is kept.
  static std::string JobBranch(std::string_view jobID);
  /// The branches that have keys, "<restaurant>\t<branch>": "pj:branches", one set. The timers
  /// (deadlines, scheduled firing, backup moves, unsettled jobs), the alert round, the webhook sender
  /// and the row write-back visit each member on its own shard. Cost: one SADD per branch per server
  /// process (each remembers the branches it announced); about 42 bytes per branch (4.2 MB for
  /// 100,000); one SSCAN pass per visitor per round, 100 steps of COUNT 1000 for 100,000 branches.
  static std::string Branches();
  /// The alert round's lease ("pj:alerts:round") and the count it leaves for other servers
  /// ("pj:alerts:count"): one SET NX and one GET per server per alert period, whatever the number of
  /// branches.
  static std::string AlertRound();
  static std::string AlertCount();
};

/// The keys every dispatch script starts with (lua/includes/dispatch.lua), for the branch: the task,
/// job and job task set key prefixes, the stream prefix, its dead-letter and outbox streams, the
/// outbox streams, the deadlines, the scheduled tasks, the unsettled jobs and the row outcomes. On one
/// Redis exactly dispatchScriptKeys (keys.h).
std::vector<std::string> DispatchScriptKeys(const BranchKeys& keys);

/// Joins a branch as the members of GlobalKeys::Branches and the values of GlobalKeys::JobBranch
/// hold it.
std::string BranchMember(std::string_view restaurantID, std::string_view branchID);

}  // namespace orvanta::redis
