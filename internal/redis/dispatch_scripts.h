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

-- The stream a task's entries are on: its printer's, or its backup's once it was moved there.
local function printer_stream(r, b, p) return P .. ':stream:' .. r .. ':' .. b .. ':' .. p end
local function task_stream(h)
  local p = h.routed_to_printer_id
  if not p or p == '' then p = h.printer_id or '' end
  return printer_stream(h.restaurant_id or '', h.branch_id or '', p)
end

-- A task leaving for good no longer waits on a deadline or a not-before time.
local function forget_timers(h)
  if h.print_by_ms and h.print_by_ms ~= '' then redis.call('ZREM', P .. ':deadlines', h.task_id or '') end
  if h.not_before_utc and h.not_before_utc ~= '' then redis.call('ZREM', P .. ':scheduled', h.task_id or '') end
end

-- Whether the task's print-by deadline has passed: a ticket not delivered by then is never delivered.
local function expired(h)
  local by = tonumber(h.print_by_ms or '')
  return by ~= nil and tonumber(NOW_MS) >= by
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
  forget_timers(h)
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
  if expired(h) then
    fail_now(key, h, int_of(h.attempts), 'expired')
    redis.pcall('XACK', stream, GROUP, entry)
    return {2, next_due(stream, lease_ms)}
  end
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
-- Past its deadline a task is never queued again: it fails for good, once.
if op ~= 'complete' and expired(h) then
  if h.status == 'failed' then
    op = 'none'
  else
    op, message = 'fail', 'expired'
  end
end

local code, stream = 1, ''
local ok, err = pcall(function()
  if op == 'complete' then
    redis.call('HSET', key, 'status', 'completed', 'updated_at_utc', NOW, 'leased_until_utc', '', 'last_error', '')
    row_outcome(h, 'completed', '')
    ack(h, h.stream_id)
    forget_timers(h)
    recount(h.job_id or '')
  elseif op == 'fail' then
    code = 2
    fail_now(key, h, int_of(h.attempts), message)
  elseif op == 'none' then
    code = 2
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

/// Timers: a task whose not-before time has come gets its dispatch entry (and the wake-up); a task whose
/// print-by deadline has passed fails for good as "expired" (its entry removed so that no claim reads
/// it) unless it is out for acknowledgement, where the acknowledgement still counts until the lease ends.
/// ARGV[12] the lease in milliseconds, ARGV[13] at most how many of each to handle.
/// Replies {streams given an entry, tasks expired}.
inline constexpr std::string_view kTimersBody = R"lua(
local lease_ms, limit, now = tonumber(ARGV[12]), tonumber(ARGV[13]), tonumber(NOW_MS)
local fired, gone = {}, 0
local scheduled, deadlines = P .. ':scheduled', P .. ':deadlines'
for _, id in ipairs(redis.call('ZRANGEBYSCORE', scheduled, '-inf', now, 'LIMIT', 0, limit)) do
  redis.call('ZREM', scheduled, id)
  local key = P .. ':task:' .. id
  local flat = redis.call('HGETALL', key)
  if #flat > 0 then
    local h = as_hash(flat)
    -- A task already past its deadline is left to the deadline below.
    if h.status == 'pending' and trim(h.stream_id) == '' and not expired(h) then
      local stream = task_stream(h)
      local e = redis.call('XADD', stream, '*', 'task_id', id, 'job_id', h.job_id or '')
      redis.call('HSET', key, 'stream_id', e, 'updated_at_utc', NOW)
      if WAKE_CHANNEL ~= '' then redis.pcall('PUBLISH', WAKE_CHANNEL, WAKE_PREFIX .. stream) end
      fired[#fired + 1] = stream
    end
  end
end
for _, id in ipairs(redis.call('ZRANGEBYSCORE', deadlines, '-inf', now, 'LIMIT', 0, limit)) do
  local key = P .. ':task:' .. id
  local flat = redis.call('HGETALL', key)
  local h = as_hash(flat)
  if #flat == 0 or h.status == 'completed' or h.status == 'failed' or not payload_loads(h.payload_json) then
    redis.call('ZREM', deadlines, id)
  else
    local sid, stream = trim(h.stream_id), task_stream(h)
    local left = -1
    if h.status == 'dispatched' and sid ~= '' then
      local p = redis.pcall('XPENDING', stream, GROUP, sid, sid, 1)
      if type(p) == 'table' and p[1] then left = lease_ms - p[1][3] end
    end
    if left > 0 then
      -- Out for acknowledgement: looked at again when the lease ends.
      redis.call('ZADD', deadlines, now + left + 10, id)
    else
      fail_now(key, h, int_of(h.attempts), 'expired')
      if sid ~= '' then redis.call('XDEL', stream, sid) end
      gone = gone + 1
    end
  end
end
return {fired, gone}
)lua";

/// Backup: moves the tasks waiting for an offline printer to its backup printer's stream, in one step
/// per printer. A printer is offline without a presence entry or with one older than two of its
/// writer's ping periods; it counts as offline since this pass first saw it so (noted in
/// pj:backup:offline:<restaurant>:<branch>) or since its entry went stale. A task moves once it has
/// waited the backup time since both it was queued and the printer went offline, when the backup is
/// online and able to print; an entry out for acknowledgement moves only once two leases have passed
/// (its worker has given it up or is gone). A task keeps its printer; its hash names the backup
/// (routed_to_printer_id) and the printer it is printed for (backup_for); its entry leaves the
/// printer's stream in the same step, so no claim there reads it again. A backup's own tasks, and the
/// tasks it holds for others, are never moved on.
/// ARGV[12] restaurant, ARGV[13] branch, ARGV[14] printer, ARGV[15] backup time in milliseconds,
/// ARGV[16] lease in milliseconds, ARGV[17] at most how many tasks to move.
/// Replies {backup stream or "", {task IDs moved}}.
inline constexpr std::string_view kBackupBody = R"lua(
local r, b, printer = ARGV[12], ARGV[13], ARGV[14]
local after, lease_ms, limit, now = tonumber(ARGV[15]), tonumber(ARGV[16]), tonumber(ARGV[17]), tonumber(NOW_MS)
local backup = redis.call('HGET', P .. ':printer:' .. r .. ':' .. b .. ':' .. printer, 'backup_printer_id')
if not backup or backup == '' or backup == printer then return {'', {}} end
local presence, notes = P .. ':presence:' .. r .. ':' .. b, P .. ':backup:offline:' .. r .. ':' .. b
local holds = {paper_out = true, cover_open = true, offline = true, error = true, not_responding = true}
local function entry_of(p)
  local raw = redis.call('HGET', presence, p)
  if not raw then return nil end
  local ok, e = pcall(cjson.decode, raw)
  if ok and type(e) == 'table' then return e end
  return nil
end
local function online(e)
  return e ~= nil and now - (tonumber(e.seen_ms) or 0) <= 2 * (tonumber(e.ping_ms) or 0)
end
local e = entry_of(printer)
if online(e) then
  redis.call('HDEL', notes, printer)
  return {'', {}}
end
local since = tonumber(redis.call('HGET', notes, printer) or '')
if not since then
  since = now
  if e then since = math.min(now, (tonumber(e.seen_ms) or 0) + 2 * (tonumber(e.ping_ms) or 0)) end
  redis.call('HSET', notes, printer, int_text(since))
end
local be = entry_of(backup)
if not online(be) or holds[be.condition] then return {'', {}} end

local stream, bstream = printer_stream(r, b, printer), printer_stream(r, b, backup)
local ok, groups = pcall(redis.call, 'XINFO', 'GROUPS', stream)
if not ok then return {'', {}} end
local last
for _, g in ipairs(groups) do
  local f = as_hash(g)
  if f.name == GROUP then last = f['last-delivered-id'] end
end
local entries
if last then
  entries = redis.call('XRANGE', stream, '(' .. last, '+', 'COUNT', limit)
  for _, p in ipairs(redis.call('XPENDING', stream, GROUP, 'IDLE', 2 * lease_ms, '-', '+', limit)) do
    local en = redis.call('XRANGE', stream, p[1], p[1])
    if en[1] then entries[#entries + 1] = en[1] end
  end
else
  entries = redis.call('XRANGE', stream, '-', '+', 'COUNT', limit)
end
local moved = {}
for _, en in ipairs(entries) do
  local id, task = en[1], entry_task(en[2])
  local queued = tonumber(string.match(id, '^(%d+)')) or now
  if task and now - math.max(since, queued) >= after then
    local key = P .. ':task:' .. task
    local flat = redis.call('HGETALL', key)
    local h = as_hash(flat)
    if #flat > 0 and (h.status == 'pending' or h.status == 'dispatched') and trim(h.stream_id) == id and
        (h.routed_to_printer_id or '') == '' and h.printer_id == printer and not expired(h) then
      local ne = redis.call('XADD', bstream, '*', 'task_id', task, 'job_id', h.job_id or '')
      redis.call('HSET', key, 'routed_to_printer_id', backup, 'backup_for', printer, 'stream_id', ne,
        'status', 'pending', 'leased_until_utc', '', 'updated_at_utc', NOW)
      redis.pcall('XACK', stream, GROUP, id)
      redis.call('XDEL', stream, id)
      moved[#moved + 1] = task
    end
  end
end
if #moved == 0 then return {'', moved} end
redis.call('SADD', P .. ':printerstreams:' .. r .. ':' .. b, backup)
if WAKE_CHANNEL ~= '' then redis.pcall('PUBLISH', WAKE_CHANNEL, WAKE_PREFIX .. bstream) end
return {bstream, moved}
)lua";

/// Job status, recomputed from its tasks as they are now. KEYS[1] the job hash (the job ID follows in
/// ARGV[7]; the keys of its tasks come from its task set).
inline constexpr std::string_view kRecountBody = R"lua(
recount(ARGV[7])
return 1
)lua";

}  // namespace orvanta::redis::scripts
