#pragma once
// The Redis key layout of the job store. Every key starts with "pj"; identifiers go in unchanged
// (no escaping, trimming or change of case), joined by ":".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::redis {

/// The prefix of every key the store writes.
inline constexpr std::string_view kKeyPrefix = "pj";
/// The consumer group of every dispatch stream.
inline constexpr std::string_view kDispatchGroup = "dispatchers";

/// Hash of one registered printer: pj:printer:{restaurant}:{branch}:{printer}.
std::string printerKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID);
/// Set of a branch's printer IDs: pj:printers:{restaurant}:{branch}.
std::string printersSetKey(std::string_view restaurantID, std::string_view branchID);
/// Hash of one job: pj:job:{job}.
std::string jobKey(std::string_view jobID);
/// Set of one job's task IDs: pj:jobtasks:{job}.
std::string jobTasksSetKey(std::string_view jobID);
/// Hash of one task: pj:task:{task}.
std::string taskKey(std::string_view taskID);
/// Dispatch stream of one printer: pj:stream:{restaurant}:{branch}:{printer}.
std::string streamKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID);
/// Jobs whose status may lag behind their tasks (a task changed and the job was not recomputed yet),
/// scored by the time in milliseconds: pj:jobs:unsettled.
std::string unsettledJobsKey();
/// Outcomes of order-database rows not yet written back, by row ID, as "<ms>\t<status>\t<reason>":
/// pj:source:outcomes.
std::string rowOutcomesKey();
/// Dead-letter stream of one branch: pj:dlq:{restaurant}:{branch}.
std::string dlqStreamKey(std::string_view restaurantID, std::string_view branchID);
/// A branch's jobs with one order reference, newest last, scored by their creation in Unix microseconds
/// and trimmed to the newest 50: pj:jobsbyref:{restaurant}:{branch}:{order_ref}.
std::string jobsByOrderRefKey(std::string_view restaurantID, std::string_view branchID, std::string_view orderRef);
/// The jobs of a branch replayed from its dead letters, scored by the time of their last replay in Unix
/// milliseconds, the newest 5000 kept: pj:dlqreplayed:{restaurant}:{branch}.
std::string dlqReplayedKey(std::string_view restaurantID, std::string_view branchID);
/// The newest dead letter of a branch as each job of dlqReplayedKey was last replayed, by job ID (the
/// entries up to it came before the replay, later ones are failures since): pj:dlqreplayedupto:{restaurant}:{branch}.
std::string dlqReplayedUpToKey(std::string_view restaurantID, std::string_view branchID);
/// Dedupe marker of an order-database row that was queued: pj:source:print_job:{row}.
std::string sourcePrintJobMarkerKey(std::int64_t rowID);
/// Rows of one branch that a poller is claiming, as "<row>:<claimant>", scored by the time of the record
/// in milliseconds by Redis's clock: pj:ingest:claims:{restaurant}:{branch}.
std::string ingestClaimsKey(std::string_view restaurantID, std::string_view branchID);
/// Set of the branches' claim keys that hold records: pj:ingest:claimkeys.
std::string ingestClaimKeysKey();
/// Set of the printer IDs of a branch that have a dispatch stream: pj:printerstreams:{restaurant}:{branch}.
std::string printerStreamsSetKey(std::string_view restaurantID, std::string_view branchID);
/// Set of the branches that have dispatch streams, as "{restaurant}\t{branch}": pj:dispatch:branches.
std::string dispatchBranchesKey();
/// The tasks with a print-by deadline, scored by it in Unix milliseconds: pj:deadlines.
std::string deadlinesKey();
/// The tasks held until their not-before time, scored by it in Unix milliseconds: pj:scheduled.
std::string scheduledKey();
/// The printers registered with a backup, as "restaurant\tbranch\tprinter": pj:backups.
std::string backupPrintersKey();
/// When the backup pass first saw each offline printer of a branch, by printer ID, in Unix
/// milliseconds: pj:backup:offline:{restaurant}:{branch}.
std::string backupOfflineKey(std::string_view restaurantID, std::string_view branchID);
/// The presence hash of a branch, one entry per printer (internal/presence): pj:presence:{restaurant}:{branch}.
std::string presenceKey(std::string_view restaurantID, std::string_view branchID);
/// The webhook outbox stream of a branch: pj:outbox:{restaurant}:{branch}.
std::string outboxStreamKey(std::string_view restaurantID, std::string_view branchID);
/// The set of outbox streams that may hold events: pj:outbox:streams.
std::string outboxStreamsKey();

/// The keys every dispatch script starts with (internal/redis/lua/includes/dispatch.lua), for a branch:
/// the task, job and job task set keys without their IDs, the branch's dispatch stream key without the
/// printer ID, its dead-letter and outbox streams, the outbox streams, the deadlines, the scheduled
/// tasks, the unsettled jobs and the row outcomes.
std::vector<std::string> dispatchScriptKeys(std::string_view restaurantID, std::string_view branchID);

}  // namespace orvanta::redis
