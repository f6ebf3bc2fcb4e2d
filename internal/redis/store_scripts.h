#pragma once
// Lua scripts for the steps of the store that must not interleave with other clients' commands.
// Redis runs a script as one atomic step; a command failing inside one leaves the script's earlier
// writes in place, so each script puts the write most likely to fail first.

#include <string_view>

namespace orvanta::redis::scripts {

// Replay: only a task still "failed" is queued, and it is reset in the same step, so a claim never
// loads it in its failed state and two replays never queue it twice.
// A replayed task starts afresh on its own printer: queued at once, on no backup, with the deadline the
// replay gives or none.
// KEYS[1] task hash, KEYS[2] dispatch stream, KEYS[3] the set of unsettled jobs, KEYS[4] the tasks with
// deadlines, KEYS[5] the tasks held until a not-before time. ARGV: task ID, job ID, now, wake channel
// ("" for none), wake message prefix, now in milliseconds, the new deadline as UTC text and in
// milliseconds ("" for none).
// Returns the new entry ID, or nil when the task is no longer "failed".
inline constexpr std::string_view kReplayTask = R"lua(
if redis.call('HGET', KEYS[1], 'status') ~= 'failed' then return false end
local id = redis.call('XADD', KEYS[2], '*', 'task_id', ARGV[1], 'job_id', ARGV[2])
redis.call('HSET', KEYS[1], 'status', 'pending', 'attempts', '0', 'updated_at_utc', ARGV[3],
  'leased_until_utc', '', 'last_error', '', 'stream_id', id)
redis.call('HDEL', KEYS[1], 'routed_to_printer_id', 'backup_for', 'not_before_utc')
redis.call('ZREM', KEYS[5], ARGV[1])
if ARGV[8] and ARGV[8] ~= '' then
  redis.call('HSET', KEYS[1], 'print_by_utc', ARGV[7], 'print_by_ms', ARGV[8])
  redis.call('ZADD', KEYS[4], ARGV[8], ARGV[1])
else
  redis.call('HDEL', KEYS[1], 'print_by_utc', 'print_by_ms')
  redis.call('ZREM', KEYS[4], ARGV[1])
end
redis.call('ZADD', KEYS[3], ARGV[6], ARGV[2])
if ARGV[4] ~= '' then redis.pcall('PUBLISH', ARGV[4], ARGV[5] .. KEYS[2]) end
return id
)lua";

// A row's outcome has been written to the order database: it is forgotten, unless a newer outcome
// of another status replaced it meanwhile. KEYS[1] the row outcomes. ARGV: row ID, the status written.
inline constexpr std::string_view kForgetRowOutcome = R"lua(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v then return 0 end
local status = string.match(v, '^[^\t]*\t([^\t]*)')
if status ~= ARGV[2] then return 0 end
redis.call('HDEL', KEYS[1], ARGV[1])
return 1
)lua";

// Create job: the job hash, then per task its hash, its place in the job's task set, its dispatch entry
// and the entry's ID in its hash, all in one round trip and in that order. Nothing is undone: a write
// that fails ends the script there, the earlier writes stay and the later ones never happen, so a task
// whose entry was not added has none. Writes go through pcall so the failure comes back with Redis's
// own text (a raised error would carry a script suffix) together with the entries already added.
// KEYS[1] job hash, KEYS[2] job's task set, then per task its hash and its printer's dispatch stream,
// then the branch's printers with streams, the branches with streams, the tasks with deadlines and the
// tasks held until a not-before time.
// The values the job and its tasks share are sent once: ARGV[1] job ID, ARGV[2] restaurant ID,
// ARGV[3] branch ID, ARGV[4] order ref, ARGV[5] creation time, ARGV[6] task count, ARGV[7] max attempts,
// ARGV[8] wake channel ("" for none), ARGV[9] wake message prefix, ARGV[10] count E of extra
// field/value arguments for every task hash, ARGV[11] the print-by deadline in Unix milliseconds ("" for
// none), ARGV[12] the not-before time in Unix milliseconds ("" to queue at once), ARGV[13 .. 12+E] the
// extra arguments, then per task its ID, its printer ID and its payload. A task held until its not-before
// time gets no entry yet (its entry ID is ""): the timer pass adds it then. Each entry added is
// announced on the wake channel as prefix + stream key.
// Returns {entry IDs} when all is written, {entry IDs added, error text} when a write failed.
inline constexpr std::string_view kCreateJob = R"lua(
local ids = {}
local function failed(r) return type(r) == 'table' and r.err ~= nil end
local job, restaurant, branch, now, maxAttempts = ARGV[1], ARGV[2], ARGV[3], ARGV[5], ARGV[7]
local channel, prefix, extra = ARGV[8], ARGV[9], tonumber(ARGV[10])
local r = redis.pcall('HSET', KEYS[1], 'job_id', job, 'restaurant_id', restaurant, 'branch_id', branch,
  'order_ref', ARGV[4], 'status', 'queued', 'created_at_utc', now, 'updated_at_utc', now,
  'total_tasks', ARGV[6], 'completed_tasks', '0', 'failed_tasks', '0')
if failed(r) then return {ids, r.err} end
local printBy, notBefore = ARGV[11], ARGV[12]
local at = 13 + extra
-- Two of the last four keys index the printers that have streams, for the printer status and its alerts.
local printerStreams, branches = KEYS[#KEYS - 3], KEYS[#KEYS - 2]
local deadlines, scheduled = KEYS[#KEYS - 1], KEYS[#KEYS]
r = redis.pcall('SADD', branches, restaurant .. '\t' .. branch)
if failed(r) then return {ids, r.err} end
for i = 1, (#KEYS - 6) / 2 do
  local task, stream, taskID = KEYS[1 + 2 * i], KEYS[2 + 2 * i], ARGV[at]
  r = redis.pcall('HSET', task, 'task_id', taskID, 'job_id', job, 'restaurant_id', restaurant,
    'branch_id', branch, 'printer_id', ARGV[at + 1], 'status', 'pending', 'attempts', '0',
    'max_attempts', maxAttempts, 'last_error', '', 'created_at_utc', now, 'updated_at_utc', now,
    'payload_json', ARGV[at + 2], 'leased_until_utc', '', 'stream_id', '', unpack(ARGV, 13, 12 + extra))
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('SADD', KEYS[2], taskID)
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('SADD', printerStreams, ARGV[at + 1])
  if failed(r) then return {ids, r.err} end
  if printBy ~= '' then
    r = redis.pcall('ZADD', deadlines, printBy, taskID)
    if failed(r) then return {ids, r.err} end
  end
  if notBefore ~= '' then
    r = redis.pcall('ZADD', scheduled, notBefore, taskID)
    if failed(r) then return {ids, r.err} end
    ids[i] = ''
  else
    local id = redis.pcall('XADD', stream, '*', 'task_id', taskID, 'job_id', job)
    if failed(id) then return {ids, id.err} end
    ids[i] = id
    r = redis.pcall('HSET', task, 'stream_id', id)
    if failed(r) then return {ids, r.err} end
    if channel ~= '' then redis.pcall('PUBLISH', channel, prefix .. stream) end
  end
  at = at + 3
end
return {ids}
)lua";

}  // namespace orvanta::redis::scripts
