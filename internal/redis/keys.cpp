/*
 * Builds the Redis key names of the job store as plain strings, without talking to Redis or
 * keeping state. The public functions pass a fixed kind word, and any identifiers, to one private
 * helper that joins them behind the shared prefix. Readers and writers meet on the same data only
 * by building the same string, so changing a word or the order of parts here leaves existing data
 * under the old name. The last function gathers the keys for the dispatch scripts by calling the
 * single-key functions, so both stay in step.
 */
#include "internal/redis/keys.h"

#include <initializer_list>
#include <string>

namespace orvanta::redis {

namespace {

// "pj:" followed by the parts joined by ":", sized once (keys are made on every command).
std::string Key(std::initializer_list<std::string_view> parts) {
  // Counts one separator per part: for jobKey("42") that is 2 + (1 + 3) + (1 + 2) = 9, the length
  // of "pj:job:42".
  std::size_t size = kKeyPrefix.size();
  for (std::string_view p : parts) size += 1 + p.size();
  std::string key;
  key.reserve(size);
  key.append(kKeyPrefix);
  for (std::string_view p : parts) {
    // The separator goes in before the part is looked at, so an empty part still leaves its colon;
    // dispatchScriptKeys relies on this.
    key.push_back(':');
    key.append(p);
  }
  return key;
}

}  // namespace

std::string printerKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) {
  return Key({"printer", restaurantID, branchID, printerID});
}

std::string printersSetKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"printers", restaurantID, branchID});
}

std::string jobKey(std::string_view jobID) { return Key({"job", jobID}); }

std::string jobTasksSetKey(std::string_view jobID) { return Key({"jobtasks", jobID}); }

std::string taskKey(std::string_view taskID) { return Key({"task", taskID}); }

std::string streamKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) {
  return Key({"stream", restaurantID, branchID, printerID});
}

std::string unsettledJobsKey() { return Key({"jobs", "unsettled"}); }

std::string rowOutcomesKey() { return Key({"source", "outcomes"}); }

std::string dlqStreamKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"dlq", restaurantID, branchID});
}

std::string jobsByOrderRefKey(std::string_view restaurantID, std::string_view branchID, std::string_view orderRef) {
  return Key({"jobsbyref", restaurantID, branchID, orderRef});
}

std::string dlqReplayedKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"dlqreplayed", restaurantID, branchID});
}

std::string dlqReplayedUpToKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"dlqreplayedupto", restaurantID, branchID});
}

// The temporary string from to_string lives until the full expression ends, so the view of it
// stays valid while Key copies the bytes.
std::string sourcePrintJobMarkerKey(std::int64_t rowID) { return Key({"source", "print_job", std::to_string(rowID)}); }

std::string ingestClaimsKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"ingest", "claims", restaurantID, branchID});
}

std::string ingestClaimKeysKey() { return Key({"ingest", "claimkeys"}); }

std::string printerStreamsSetKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"printerstreams", restaurantID, branchID});
}

std::string dispatchBranchesKey() { return Key({"dispatch", "branches"}); }

std::string deadlinesKey() { return Key({"deadlines"}); }

std::string scheduledKey() { return Key({"scheduled"}); }

std::string backupPrintersKey() { return Key({"backups"}); }

std::string backupOfflineKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"backup", "offline", restaurantID, branchID});
}

std::string presenceKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"presence", restaurantID, branchID});
}

std::string outboxStreamKey(std::string_view restaurantID, std::string_view branchID) {
  return Key({"outbox", restaurantID, branchID});
}

// Cannot clash with a branch's outbox stream, whose key always has a further colon after the
// restaurant.
std::string outboxStreamsKey() { return Key({"outbox", "streams"}); }

std::vector<std::string> dispatchScriptKeys(std::string_view restaurantID, std::string_view branchID) {
  // The order is part of the contract, since scripts find keys by position. Empty IDs yield stems
  // ending in a colon, such as "pj:task:", ready for an ID to be appended.
  return {taskKey(""),
          jobKey(""),
          jobTasksSetKey(""),
          streamKey(restaurantID, branchID, ""),
          dlqStreamKey(restaurantID, branchID),
          outboxStreamKey(restaurantID, branchID),
          outboxStreamsKey(),
          deadlinesKey(),
          scheduledKey(),
          unsettledJobsKey(),
          rowOutcomesKey()};
}

}  // namespace orvanta::redis
