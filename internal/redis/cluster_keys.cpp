/*
 * Builds the Redis key names of a branch in either of two layouts. On a single Redis most names
 * come from the functions of keys.h; on a cluster each carries the tag "{restaurant:branch}",
 * which is all that Redis hashes, so a branch's keys share one slot and one script may use them
 * together. The constructor makes the tag once and the methods choose by layout. The GlobalKeys
 * names have no tag and belong to no branch's slot.
 */
#include "internal/redis/cluster_keys.h"

#include <initializer_list>

#include <fmt/format.h>

#include "internal/platform/strings.h"
#include "internal/redis/keys.h"

namespace orvanta::redis {

namespace {

// "pj:" followed by the parts joined by ":".
std::string Prefixed(std::initializer_list<std::string_view> parts) {
  // The exact final length, one separator per part, so the appends need no second allocation:
  // "alerts" and "round" give 2 + 7 + 6 = 15, the length of "pj:alerts:round".
  std::size_t size = kKeyPrefix.size();
  for (std::string_view p : parts) size += 1 + p.size();
  std::string key;
  key.reserve(size);
  key.append(kKeyPrefix);
  for (std::string_view p : parts) key.append(":").append(p);
  return key;
}

}  // namespace

BranchKeys::BranchKeys(KeyLayout layout, std::string_view restaurantID, std::string_view branchID)
    : layout_(layout), restaurantID_(restaurantID), branchID_(branchID) {
  // The tag is built only for a cluster and stays empty otherwise, so tagged() is for the cluster
  // branch of each method. IDs are trimmed so that stray outer spaces do not lead to another slot;
  // the 3 extra bytes are the braces and the colon. " r1 " and "b2" give "{r1:b2}".
  if (layout_ == KeyLayout::kCluster) {
    const std::string_view r = platform::TrimSpace(restaurantID);
    const std::string_view b = platform::TrimSpace(branchID);
    tag_.reserve(r.size() + b.size() + 3);
    tag_.append("{").append(r).append(":").append(b).append("}");
  }
}

std::string BranchKeys::tagged(std::string_view name) const { return Prefixed({tag_, name}); }

// The ID goes last, which the prefix methods below depend on: "task" and "t9" give
// "pj:{r1:b2}:task:t9".
std::string BranchKeys::tagged(std::string_view name, std::string_view id) const { return Prefixed({tag_, name, id}); }

std::string BranchKeys::Printer(std::string_view printerID) const {
  if (layout_ == KeyLayout::kSingle) return printerKey(restaurantID_, branchID_, printerID);
  return tagged("printer", printerID);
}

std::string BranchKeys::PrintersSet() const {
  if (layout_ == KeyLayout::kSingle) return printersSetKey(restaurantID_, branchID_);
  return tagged("printers");
}

// On a single Redis the job ID alone names the key, while on a cluster the branch must be known
// first. Tasks and a job's task set follow the same rule.
std::string BranchKeys::Job(std::string_view jobID) const {
  if (layout_ == KeyLayout::kSingle) return jobKey(jobID);
  return tagged("job", jobID);
}

std::string BranchKeys::JobTasks(std::string_view jobID) const {
  if (layout_ == KeyLayout::kSingle) return jobTasksSetKey(jobID);
  return tagged("jobtasks", jobID);
}

std::string BranchKeys::Task(std::string_view taskID) const {
  if (layout_ == KeyLayout::kSingle) return taskKey(taskID);
  return tagged("task", taskID);
}

std::string BranchKeys::Stream(std::string_view printerID) const {
  if (layout_ == KeyLayout::kSingle) return streamKey(restaurantID_, branchID_, printerID);
  return tagged("stream", printerID);
}

std::string BranchKeys::PrinterStreams() const {
  if (layout_ == KeyLayout::kSingle) return printerStreamsSetKey(restaurantID_, branchID_);
  return tagged("printerstreams");
}

std::string BranchKeys::DLQ() const {
  if (layout_ == KeyLayout::kSingle) return dlqStreamKey(restaurantID_, branchID_);
  return tagged("dlq");
}

std::string BranchKeys::JobsByOrderRef(std::string_view orderRef) const {
  if (layout_ == KeyLayout::kSingle) return jobsByOrderRefKey(restaurantID_, branchID_, orderRef);
  return tagged("jobsbyref", orderRef);
}

std::string BranchKeys::DLQReplayed() const {
  if (layout_ == KeyLayout::kSingle) return dlqReplayedKey(restaurantID_, branchID_);
  return tagged("dlqreplayed");
}

std::string BranchKeys::DLQReplayedUpTo() const {
  if (layout_ == KeyLayout::kSingle) return dlqReplayedUpToKey(restaurantID_, branchID_);
  return tagged("dlqreplayedupto");
}

// Row 42 gives "pj:{r1:b2}:source:print_job:42" on a cluster; on a single Redis the row ID alone
// decides the name.
std::string BranchKeys::SourceMarker(std::int64_t rowID) const {
  if (layout_ == KeyLayout::kSingle) return sourcePrintJobMarkerKey(rowID);
  return Prefixed({tag_, "source", "print_job", std::to_string(rowID)});
}

std::string BranchKeys::IngestClaims() const {
  if (layout_ == KeyLayout::kSingle) return ingestClaimsKey(restaurantID_, branchID_);
  return Prefixed({tag_, "ingest", "claims"});
}

// On a single Redis the name takes no branch, so all branches share one key. On a cluster each
// branch has its own, and code that wants them all must go branch by branch. The same holds for
// the other methods here whose single-Redis name takes no argument.
std::string BranchKeys::UnsettledJobs() const {
  if (layout_ == KeyLayout::kSingle) return unsettledJobsKey();
  return Prefixed({tag_, "jobs", "unsettled"});
}

std::string BranchKeys::RowOutcomes() const {
  if (layout_ == KeyLayout::kSingle) return rowOutcomesKey();
  return Prefixed({tag_, "source", "outcomes"});
}

std::string BranchKeys::Deadlines() const {
  if (layout_ == KeyLayout::kSingle) return deadlinesKey();
  return tagged("deadlines");
}

std::string BranchKeys::Scheduled() const {
  if (layout_ == KeyLayout::kSingle) return scheduledKey();
  return tagged("scheduled");
}

std::string BranchKeys::Backups() const {
  if (layout_ == KeyLayout::kSingle) return backupPrintersKey();
  return tagged("backups");
}

// Kept per branch in both layouts: "pj:backup:offline:r1:b2" or "pj:{r1:b2}:backup:offline".
std::string BranchKeys::BackupOffline() const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"backup", "offline", restaurantID_, branchID_});
  return Prefixed({tag_, "backup", "offline"});
}

// An empty ID leaves just the part before it, such as "pj:{r1:b2}:job:", to which a script adds an
// ID itself. This and the next three methods work only while the ID stays the last part of the
// full key.
std::string BranchKeys::JobPrefix() const { return Job(""); }

std::string BranchKeys::JobTasksPrefix() const { return JobTasks(""); }

std::string BranchKeys::TaskPrefix() const { return Task(""); }

std::string BranchKeys::StreamPrefix() const { return Stream(""); }

std::string BranchKeys::DispatchBranches() const {
  if (layout_ == KeyLayout::kSingle) return dispatchBranchesKey();
  return Prefixed({tag_, "dispatch", "branches"});
}

std::string BranchKeys::IngestClaimKeys() const {
  if (layout_ == KeyLayout::kSingle) return ingestClaimKeysKey();
  return Prefixed({tag_, "ingest", "claimkeys"});
}

std::string BranchKeys::OutboxStreams() const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"outbox", "streams"});
  return Prefixed({tag_, "outbox", "streams"});
}

// The tracker both writes and reads entries under this name, so servers that build it differently
// would not see each other's printers.
std::string BranchKeys::Presence() const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"presence", restaurantID_, branchID_});
  return tagged("presence");
}

std::string BranchKeys::Alerts() const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"alerts", restaurantID_, branchID_});
  return tagged("alerts");
}

std::string BranchKeys::Outbox() const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"outbox", restaurantID_, branchID_});
  return tagged("outbox");
}

std::string BranchKeys::IdempotencyRecord(std::string_view keyDigestHex) const {
  if (layout_ == KeyLayout::kSingle) return Prefixed({"idem", restaurantID_, branchID_, keyDigestHex});
  return tagged("idem", keyDigestHex);
}

// Redis channels are not separated by database, so on a single Redis the number is part of the
// name, as in "pj:wake:3". A cluster has only database 0, so there the number is ignored and each
// branch gets its own channel.
std::string BranchKeys::WakeChannel(int db) const {
  if (layout_ == KeyLayout::kSingle) return fmt::format("{}:wake:{}", kKeyPrefix, db);
  return tagged("wake");
}

platform::Status CheckClusterBranch(std::string_view restaurantID, std::string_view branchID) {
  (void)branchID;  // whatever follows the restaurant ID, the tag then holds at least ":"
  // Redis hashes what lies between the first "{" and the next "}", or the whole key when that is
  // empty. A restaurant "}x" would give "{}x:b2}", an empty tag, and scatter the branch over many
  // slots. A "}" further in only shortens the tag, which is still the same for all the branch's
  // keys. Trimmed as in the constructor, so both judge the same text.
  if (platform::TrimSpace(restaurantID).starts_with('}')) {
    return platform::Fail("a restaurant id that begins with \"}\" cannot be placed on a redis cluster");
  }
  return {};
}

std::string GlobalKeys::JobBranch(std::string_view jobID) { return Prefixed({"jobbranch", jobID}); }

std::string GlobalKeys::Branches() { return Prefixed({"branches"}); }

std::string GlobalKeys::AlertRound() { return Prefixed({"alerts", "round"}); }

std::string GlobalKeys::AlertCount() { return Prefixed({"alerts", "count"}); }

// Scripts receive keys by position, so this order is a contract with them: the first four are
// prefixes, KEYS[5] is the DLQ and KEYS[11] the row outcomes. Reordering the list or inserting
// into it shifts every later key.
std::vector<std::string> DispatchScriptKeys(const BranchKeys& k) {
  return {k.TaskPrefix(), k.JobPrefix(),     k.JobTasksPrefix(), k.StreamPrefix(),  k.DLQ(),        k.Outbox(),
          k.OutboxStreams(), k.Deadlines(), k.Scheduled(),      k.UnsettledJobs(), k.RowOutcomes()};
}

// Readers split at the first tab, so a restaurant ID must not contain one.
std::string BranchMember(std::string_view restaurantID, std::string_view branchID) {
  return fmt::format("{}\t{}", restaurantID, branchID);
}

}  // namespace orvanta::redis
