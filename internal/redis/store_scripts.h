#pragma once
// Lua scripts for the steps of the store that must not interleave with other clients' commands.
// Redis runs a script as one atomic step; a command failing inside one leaves the script's earlier
// writes in place, so each script puts the write most likely to fail first.

#include <string_view>

namespace orvanta::redis::scripts {

// Claim: count one attempt and lease the task, only if its attempts field still holds what the caller
// read (compare-and-set), so two claims of one task never write the same count.
// KEYS[1] task hash. ARGV: attempts as read ("" when missing), new attempts, now, lease end, entry ID.
// Returns 1 when written, 0 when the attempts changed meanwhile, -1 when the task is gone.
inline constexpr std::string_view kClaimTask = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end
local current = redis.call('HGET', KEYS[1], 'attempts')
if current == false then current = '' end
if current ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'status', 'dispatched', 'attempts', ARGV[2], 'updated_at_utc', ARGV[3],
  'leased_until_utc', ARGV[4], 'stream_id', ARGV[5])
return 1
)lua";

// Requeue: add the new dispatch entry and point the task at it in one step, so no claim sees the
// entry before the task says "pending". KEYS[1] task hash, KEYS[2] dispatch stream.
// KEYS[3] the set of unsettled jobs. ARGV: task ID, job ID, now, error message, wake channel ("" for
// none), wake message prefix, now in milliseconds. Returns the new entry ID.
inline constexpr std::string_view kRequeueTask = R"lua(
local id = redis.call('XADD', KEYS[2], '*', 'task_id', ARGV[1], 'job_id', ARGV[2])
redis.call('HSET', KEYS[1], 'status', 'pending', 'updated_at_utc', ARGV[3], 'leased_until_utc', '',
  'last_error', ARGV[4], 'stream_id', id)
redis.call('ZADD', KEYS[3], ARGV[7], ARGV[2])
if ARGV[5] ~= '' then redis.pcall('PUBLISH', ARGV[5], ARGV[6] .. KEYS[2]) end
return id
)lua";

// Replay: only a task still "failed" is queued, and it is reset in the same step, so a claim never
// loads it in its failed state and two replays never queue it twice.
// KEYS[1] task hash, KEYS[2] dispatch stream, KEYS[3] the set of unsettled jobs. ARGV: task ID, job
// ID, now, wake channel ("" for none), wake message prefix, now in milliseconds.
// Returns the new entry ID, or nil when the task is no longer "failed".
inline constexpr std::string_view kReplayTask = R"lua(
if redis.call('HGET', KEYS[1], 'status') ~= 'failed' then return false end
local id = redis.call('XADD', KEYS[2], '*', 'task_id', ARGV[1], 'job_id', ARGV[2])
redis.call('HSET', KEYS[1], 'status', 'pending', 'attempts', '0', 'updated_at_utc', ARGV[3],
  'leased_until_utc', '', 'last_error', '', 'stream_id', id)
redis.call('ZADD', KEYS[3], ARGV[6], ARGV[2])
if ARGV[4] ~= '' then redis.pcall('PUBLISH', ARGV[4], ARGV[5] .. KEYS[2]) end
return id
)lua";

// Job status: counts the current statuses of the job's tasks and writes the job in the same step, so
// the stored status is never older than the tasks at the moment of writing. Whether a task's hash
// decodes at all is judged by the caller (a task that does not load counts neither way).
// Once written, the job is settled: it leaves the set of unsettled jobs.
// KEYS[1] job hash, KEYS[2] job's task set, KEYS[3] the set of unsettled jobs, KEYS[4..] the task
// hashes of the set as the caller read it. ARGV[1] now, ARGV[2] number of task hashes, ARGV[3..] "1"
// for a task that loads, "0" otherwise, then the job ID.
// Returns 1 when written, 0 when the set changed since the caller read it.
inline constexpr std::string_view kRefreshJob = R"lua(
local n = tonumber(ARGV[2])
if redis.call('SCARD', KEYS[2]) ~= n then return 0 end
local completed, failed = 0, 0
for i = 1, n do
  if ARGV[2 + i] == '1' then
    local status = redis.pcall('HGET', KEYS[3 + i], 'status')
    if status == 'failed' then failed = failed + 1
    elseif status == 'completed' then completed = completed + 1 end
  end
end
local job_status = 'processing'
if failed > 0 then job_status = 'failed' elseif completed == n then job_status = 'completed' end
redis.call('HSET', KEYS[1], 'status', job_status, 'updated_at_utc', ARGV[1], 'total_tasks', tostring(n),
  'completed_tasks', tostring(completed), 'failed_tasks', tostring(failed))
redis.call('ZREM', KEYS[3], ARGV[3 + n])
return 1
)lua";

// Job tasks: the job's task IDs with each task's hash as stored, read in one step.
// KEYS[1] job's task set. Returns {task ID, {field, value, ...}, task ID, {...}, ...}.
inline constexpr std::string_view kLoadJobTasks = R"lua(
local out = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  out[#out + 1] = id
  out[#out + 1] = redis.call('HGETALL', ARGV[1] .. id)
end
return out
)lua";

// Complete: the final status, then the acknowledgement of the task's entry, in one round trip. A
// failing write ends the script before the acknowledgement, so the entry stays pending. The job is
// marked unsettled until its status is recomputed, and a task from the order database leaves its
// outcome for the row, both in the same step, so a crash right after it loses neither.
// KEYS[1] task hash, KEYS[2] dispatch stream, KEYS[3] the set of unsettled jobs, KEYS[4] the row
// outcomes. ARGV: now, the entry ID ("" when the task has none), the consumer group, job ID, now in
// milliseconds, the row's ID ("" for none), the row's outcome.
inline constexpr std::string_view kCompleteTask = R"lua(
redis.call('HSET', KEYS[1], 'status', 'completed', 'updated_at_utc', ARGV[1], 'leased_until_utc', '',
  'last_error', '')
redis.call('ZADD', KEYS[3], ARGV[5], ARGV[4])
if ARGV[6] ~= '' then redis.call('HSET', KEYS[4], ARGV[6], ARGV[7]) end
if ARGV[2] ~= '' then redis.call('XACK', KEYS[2], ARGV[3], ARGV[2]) end
return 1
)lua";

// Fail for good: the final status, with the job marked unsettled and the row's outcome left, as in
// kCompleteTask. KEYS[1] task hash, KEYS[2] the set of unsettled jobs, KEYS[3] the row outcomes.
// ARGV: now, error message, job ID, now in milliseconds, the row's ID ("" for none), the row's outcome.
inline constexpr std::string_view kFailTask = R"lua(
redis.call('HSET', KEYS[1], 'status', 'failed', 'updated_at_utc', ARGV[1], 'leased_until_utc', '',
  'last_error', ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[3])
if ARGV[5] ~= '' then redis.call('HSET', KEYS[3], ARGV[5], ARGV[6]) end
return 1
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
// KEYS[1] job hash, KEYS[2] job's task set, then per task its hash and its printer's dispatch stream.
// The values the job and its tasks share are sent once: ARGV[1] job ID, ARGV[2] restaurant ID,
// ARGV[3] branch ID, ARGV[4] order ref, ARGV[5] creation time, ARGV[6] task count, ARGV[7] max attempts,
// ARGV[8] wake channel ("" for none), ARGV[9] wake message prefix, ARGV[10] count E of extra
// field/value arguments for every task hash, ARGV[11 .. 10+E] those arguments, then per task its ID,
// its printer ID and its payload. Each entry added is announced on the wake channel as prefix + stream key.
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
local at = 11 + extra
for i = 1, (#KEYS - 2) / 2 do
  local task, stream, taskID = KEYS[1 + 2 * i], KEYS[2 + 2 * i], ARGV[at]
  r = redis.pcall('HSET', task, 'task_id', taskID, 'job_id', job, 'restaurant_id', restaurant,
    'branch_id', branch, 'printer_id', ARGV[at + 1], 'status', 'pending', 'attempts', '0',
    'max_attempts', maxAttempts, 'last_error', '', 'created_at_utc', now, 'updated_at_utc', now,
    'payload_json', ARGV[at + 2], 'leased_until_utc', '', 'stream_id', '', unpack(ARGV, 11, 10 + extra))
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('SADD', KEYS[2], taskID)
  if failed(r) then return {ids, r.err} end
  local id = redis.pcall('XADD', stream, '*', 'task_id', taskID, 'job_id', job)
  if failed(id) then return {ids, id.err} end
  ids[i] = id
  r = redis.pcall('HSET', task, 'stream_id', id)
  if failed(r) then return {ids, r.err} end
  if channel ~= '' then redis.pcall('PUBLISH', channel, prefix .. stream) end
  at = at + 3
end
return {ids}
)lua";

}  // namespace orvanta::redis::scripts
