#pragma once
// The Lua of dispatch: claiming a printer's next task, and recording a task's outcome together with
// the claim of the printer's next one, each in one round trip. Redis runs a script as one atomic step,
// so a task's status, its dispatch entries, its dead letter, its row's outcome and its job's recount
// never interleave with another client's commands; a command failing inside one leaves the earlier
// writes in place, so each step writes the new state before it acknowledges the old entry.
//
// Both scripts start with the same arguments and share one prelude:
//   ARGV[1] key prefix, ARGV[2] consumer group, ARGV[3] now (RFC 3339), ARGV[4] now in milliseconds,
//   ARGV[5] wake channel ("" for none), ARGV[6] wake message prefix,
//   ARGV[7] "1" to claim from the stream KEYS[1], ARGV[8] consumer, ARGV[9] lease in milliseconds,
//   ARGV[10] lease end (RFC 3339), ARGV[11] "1" to write webhook events to the outbox (only when
//   endpoints are configured, so that without them an outcome costs nothing more).
// A claim's reply:
//   {1, entry ID, attempts, {task hash as stored}}  claimed and leased
//   {0, due}   nothing to deliver; due: milliseconds until the first entry pending on the stream may be
//              taken over (the first ten pending entries looked at), -1 when none is pending
//   {2, due}   the entry's task had used up its attempts and was dead-lettered instead
//   {-1, task ID}  the entry names a task without a hash (the entry stays pending)
//   {-2, {task hash}}  the task's payload does not decode (nothing written; the caller decodes the
//              hash for the error)

#include <string_view>

namespace orvanta::redis::scripts {

inline constexpr std::string_view kDispatchPrelude = R"lua(
local P, GROUP, NOW, NOW_MS = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local WAKE_CHANNEL, WAKE_PREFIX = ARGV[5], ARGV[6]
local OUTBOX = ARGV[11] == '1'

local function trim(s) return string.match(s or '', '^%s*(.-)%s*$') end

-- Integers as the service reads them: [+-]digits, anything else is 0.
local function int_of(s)
  if type(s) ~= 'string' or not string.match(s, '^[+-]?%d+$') then return 0 end
  return tonumber(s)
end
local function int_text(n) return string.format('%d', n) end

local function as_hash(flat)
  local h = {}
  for i = 1, #flat, 2 do h[flat[i]] = flat[i + 1] end
  return h
end

-- Whether a payload decodes the way the service reads records: an object whose known members have
-- the right types, a member found by its exact name or else by one differing only in case.
local function member(obj, name)
  local v = obj[name]
  if v ~= nil then return v end
  for k, val in pairs(obj) do
    if type(k) == 'string' and string.lower(k) == name then return val end
  end
  return nil
end
local function absent(v) return v == nil or v == cjson.null end
local function is_object(v) return type(v) == 'table' and (next(v) == nil or type(next(v)) == 'string') end
local function is_array(v) return type(v) == 'table' and (next(v) == nil or type(next(v)) == 'number') end
local function text_ok(v) return absent(v) or type(v) == 'string' end
local function int_ok(v)
  return absent(v) or (type(v) == 'number' and v == math.floor(v) and v >= -9223372036854775808 and
    v < 9223372036854775808)
end
local function payload_loads(p)
  if not p or p == '' then return true end
  local ok, v = pcall(cjson.decode, p)
  if not ok then return false end
  if v == cjson.null then return true end
  if not is_object(v) or not text_ok(member(v, 'order_ref')) or not text_ok(member(v, 'printer_id')) then
    return false
  end
  local items = member(v, 'items')
  if absent(items) then return true end
  if not is_array(items) then return false end
  for _, it in ipairs(items) do
    if not absent(it) and (not is_object(it) or not text_ok(member(it, 'name')) or
        not int_ok(member(it, 'quantity')) or not text_ok(member(it, 'category'))) then
      return false
    end
  end
  return true
end

local function task_stream(h)
  return P .. ':stream:' .. (h.restaurant_id or '') .. ':' .. (h.branch_id or '') .. ':' .. (h.printer_id or '')
end

-- Acknowledges an entry of the task's own stream; a blank ID sends nothing.
local function ack(h, id)
  id = trim(id)
  if id ~= '' then redis.call('XACK', task_stream(h), GROUP, id) end
end

-- A webhook event about a branch, written in the same step as the change it tells of: an entry of the
-- branch's outbox stream, and the stream named in the set the senders look at.
local function emit(r, b, kind, data)
  if not OUTBOX then return end
  local key = P .. ':outbox:' .. r .. ':' .. b
  redis.call('XADD', key, '*', 'type', kind, 'data', cjson.encode(data), 'created_at_utc', NOW)
  redis.call('SADD', P .. ':outbox:streams', key)
end

-- The job's status and counters from the statuses its tasks have now. A task without a hash, or
-- one that does not decode, counts in the total but neither as completed nor as failed. The job is
-- settled once written. The job becoming "completed" is an event; recounting a completed job again is not.
local function recount(job)
  local jk = P .. ':job:' .. job
  local before = OUTBOX and redis.call('HGET', jk, 'status')
  local ids = redis.call('SMEMBERS', P .. ':jobtasks:' .. job)
  local completed, failed = 0, 0
  for _, id in ipairs(ids) do
    local t = redis.pcall('HMGET', P .. ':task:' .. id, 'status', 'payload_json')
    if type(t) == 'table' and (t[1] == 'completed' or t[1] == 'failed') and payload_loads(t[2]) then
      if t[1] == 'failed' then failed = failed + 1 else completed = completed + 1 end
    end
  end
  local n = #ids
  local status = 'processing'
  if failed > 0 then status = 'failed' elseif completed == n then status = 'completed' end
  redis.call('HSET', jk, 'status', status, 'updated_at_utc', NOW, 'total_tasks', int_text(n),
    'completed_tasks', int_text(completed), 'failed_tasks', int_text(failed))
  redis.call('ZREM', P .. ':jobs:unsettled', job)
  if OUTBOX and status == 'completed' and before ~= 'completed' then
    local ids = redis.call('HMGET', jk, 'restaurant_id', 'branch_id')
    local r, b = ids[1] or '', ids[2] or ''
    emit(r, b, 'job.completed', {restaurant_id = r, branch_id = b, job_id = job, status = status,
      total_tasks = n, completed_tasks = completed})
  end
end

-- A task from the order database leaves its row's outcome, to be written back.
local function row_outcome(h, status, reason)
  local row = h.source_print_job_id
  if type(row) ~= 'string' or not string.match(row, '^[+-]?%d+$') or #row > 19 then return end
  local n = tonumber(row)
  if n > 0 and n < 9223372036854775807 then
    redis.call('HSET', P .. ':source:outcomes', int_text(n), NOW_MS .. '\t' .. status .. '\t' .. reason)
  end
end

-- Fails a task for good: its dead letter (recording `attempts`), "failed", its row's outcome, its
-- entry acknowledged, its job recounted; with the outbox on, the events "task.dead_lettered" and
-- "job.failed" (each task that fails for good fails its job, so each says which task did).
local function fail_now(key, h, attempts, message)
  local r, b = h.restaurant_id or '', h.branch_id or ''
  local dl = redis.call('XADD', P .. ':dlq:' .. r .. ':' .. b, 'MAXLEN', '~', '5000', '*', 'task_id', h.task_id or '',
    'job_id', h.job_id or '', 'restaurant_id', r, 'branch_id', b, 'printer_id', h.printer_id or '',
    'attempts', int_text(attempts), 'error_message', message, 'created_at_utc', NOW)
  if OUTBOX then
    local ids = {restaurant_id = r, branch_id = b, printer_id = h.printer_id or '', job_id = h.job_id or '',
      task_id = h.task_id or ''}
    emit(r, b, 'task.dead_lettered', {restaurant_id = r, branch_id = b, printer_id = ids.printer_id,
      job_id = ids.job_id, task_id = ids.task_id, status = 'failed', error = message, attempts = attempts,
      dlq_id = dl})
    ids.status, ids.error = 'failed', message
    emit(r, b, 'job.failed', ids)
  end
  redis.call('HSET', key, 'status', 'failed', 'updated_at_utc', NOW, 'leased_until_utc', '', 'last_error', message)
  row_outcome(h, 'failed', message)
  ack(h, h.stream_id)
  recount(h.job_id or '')
end

-- The entry's task ID, trimmed; nil when missing or blank.
local function entry_task(fields)
  for i = 1, #fields, 2 do
    if fields[i] == 'task_id' then
      local v = trim(fields[i + 1])
      if v ~= '' then return v end
      return nil
    end
  end
  return nil
end

local function next_due(stream, lease_ms)
  local due = -1
  for _, p in ipairs(redis.call('XPENDING', stream, GROUP, '-', '+', 10)) do
    local d = lease_ms - p[3]
    if d < 0 then d = 0 end
    if due < 0 or d < due then due = d end
  end
  return due
end

-- Claims the next task of a stream: the first entry pending for at least the lease, else the next new
-- entry; counts the attempt and leases the task. Makes the consumer group when it is missing.
local function claim(stream)
  local consumer, lease_ms, lease_end = ARGV[8], tonumber(ARGV[9]), ARGV[10]
  local r = redis.pcall('XAUTOCLAIM', stream, GROUP, consumer, lease_ms, '0-0', 'COUNT', 1)
  if type(r) == 'table' and r.err then
    if string.sub(r.err, 1, 7) ~= 'NOGROUP' then error(r) end
    redis.call('XGROUP', 'CREATE', stream, GROUP, '0', 'MKSTREAM')
    r = redis.call('XAUTOCLAIM', stream, GROUP, consumer, lease_ms, '0-0', 'COUNT', 1)
  end
  local entry, task
  for _, e in ipairs(r[2]) do
    -- An entry without a task stays pending with this consumer.
    if type(e) == 'table' then
      task = entry_task(e[2])
      if task then entry = e[1] break end
    end
  end
  if not entry then
    local new = redis.call('XREADGROUP', 'GROUP', GROUP, consumer, 'COUNT', 1, 'STREAMS', stream, '>')
    if new and new[1] and new[1][2][1] then
      local e = new[1][2][1]
      task = entry_task(e[2])
      if task then entry = e[1] end
    end
  end
  if not entry then return {0, next_due(stream, lease_ms)} end

  local key = P .. ':task:' .. task
  local flat = redis.call('HGETALL', key)
  if #flat == 0 then return {-1, task} end
  local h = as_hash(flat)
  if not payload_loads(h.payload_json) then return {-2, flat} end
  -- Every claim counts one attempt; the dead letter records the count of this claim, the task hash
  -- keeps the count of its last delivery.
  local attempts = int_of(h.attempts) + 1
  if attempts > int_of(h.max_attempts) then
    fail_now(key, h, attempts, 'max attempts reached')
    redis.pcall('XACK', stream, GROUP, entry)
    return {2, next_due(stream, lease_ms)}
  end
  redis.call('HSET', key, 'status', 'dispatched', 'attempts', int_text(attempts), 'updated_at_utc', NOW,
    'leased_until_utc', lease_end, 'stream_id', entry)
  return {1, entry, attempts, flat}
end

local function error_text(e)
  if type(e) == 'table' and e.err then return e.err end
  return tostring(e)
end
)lua";

/// Claim: KEYS[1] the printer's dispatch stream. Replies as a claim (above).
inline constexpr std::string_view kClaimBody = R"lua(
return claim(KEYS[1])
)lua";

/// Outcome, then (ARGV[7] "1") the claim of the stream's next task. KEYS[1] the stream to claim from,
/// KEYS[2] the task hash. ARGV[12] what became of the task: "complete", "fail" (for good), "retry"
/// (requeued while attempts are left, failed for good otherwise), "requeue", "return" (requeued with the
/// attempt of a delivery that never left given back); ARGV[13] the error message.
/// Replies {outcome, stream, claim, error}: outcome 1 completed, 0 requeued (stream: where the new entry
/// went), 2 failed for good, -1 no task hash, -2 the hash (element 2) does not decode; claim as above,
/// an error reply, or nil when not asked for; error: the text of a write that failed, or nil.
inline constexpr std::string_view kFinishBody = R"lua(
local key, op, message = KEYS[2], ARGV[12], ARGV[13]
local flat = redis.call('HGETALL', key)
if #flat == 0 then return {-1} end
local h = as_hash(flat)
if not payload_loads(h.payload_json) then return {-2, flat} end
if op == 'retry' then
  if int_of(h.attempts) < int_of(h.max_attempts) then op = 'requeue' else op = 'fail' end
end

local code, stream = 1, ''
local ok, err = pcall(function()
  if op == 'complete' then
    redis.call('HSET', key, 'status', 'completed', 'updated_at_utc', NOW, 'leased_until_utc', '', 'last_error', '')
    row_outcome(h, 'completed', '')
    ack(h, h.stream_id)
    recount(h.job_id or '')
  elseif op == 'fail' then
    code = 2
    fail_now(key, h, int_of(h.attempts), message)
  else
    code = 0
    stream = task_stream(h)
    local id = redis.call('XADD', stream, '*', 'task_id', h.task_id or '', 'job_id', h.job_id or '')
    local fields = {'status', 'pending', 'updated_at_utc', NOW, 'leased_until_utc', '', 'last_error', message,
      'stream_id', id}
    if op == 'return' then
      local a = int_of(h.attempts) - 1
      if a < 0 then a = 0 end
      fields[#fields + 1] = 'attempts'
      fields[#fields + 1] = int_text(a)
    end
    redis.call('HSET', key, unpack(fields))
    if WAKE_CHANNEL ~= '' then redis.pcall('PUBLISH', WAKE_CHANNEL, WAKE_PREFIX .. stream) end
    ack(h, h.stream_id)
    recount(h.job_id or '')
  end
end)
if not ok then return {code, stream, false, error_text(err)} end
if ARGV[7] ~= '1' then return {code, stream} end
local claimed, c = pcall(claim, KEYS[1])
if not claimed then c = {err = error_text(c)} end
return {code, stream, c}
)lua";

/// Job status, recomputed from its tasks as they are now. KEYS[1] the job hash (the job ID follows in
/// ARGV[7]; the keys of its tasks come from its task set).
inline constexpr std::string_view kRecountBody = R"lua(
recount(ARGV[7])
return 1
)lua";

}  // namespace orvanta::redis::scripts
