-- The head every dispatch script shares: the keys and arguments of one branch, and the rules that
-- several of them apply (a task's stream, its acknowledgement, its deadline, its row's outcome, its
-- job's recount, failing it for good).
--
-- KEYS[1..11], the branch's keys:
--   1 the task hash key without its ID (a task's hash is that and the ID a stream entry or set names)
--   2 the job hash key without its ID, 3 the job task set key without its ID
--   4 the branch's dispatch stream key without the printer ID
--   5 the branch's dead-letter stream, 6 its outbox stream, 7 the set of outbox streams
--   8 the tasks with deadlines, 9 the tasks held until a not-before time, 10 the unsettled jobs,
--   11 the row outcomes
-- ARGV[1..8]: the consumer group, now (RFC 3339), now in Unix milliseconds, the wake channel ("" for
-- none), the wake message prefix, "1" to write webhook events to the outbox (only when endpoints are
-- configured, so that without them an outcome costs nothing more), the restaurant, the branch.

-- @include "values"
-- @include "payload"
-- @include "event"

local TASK, JOB, JOBTASKS, STREAM = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local DLQ, OUTBOX_STREAM, OUTBOX_STREAMS = KEYS[5], KEYS[6], KEYS[7]
local DEADLINES, SCHEDULED, UNSETTLED, ROW_OUTCOMES = KEYS[8], KEYS[9], KEYS[10], KEYS[11]
local GROUP, NOW, NOW_MS = ARGV[1], ARGV[2], tonumber(ARGV[3])
local WAKE_CHANNEL, WAKE_PREFIX = ARGV[4], ARGV[5]
local OUTBOX = ARGV[6] == '1'
local RESTAURANT, BRANCH = ARGV[7], ARGV[8]

-- Whether a task hash belongs to the branch whose keys the script was given.
local function in_branch(h) return (h.restaurant_id or '') == RESTAURANT and (h.branch_id or '') == BRANCH end

-- The stream a task's entries are on: its printer's, or its backup's once it was moved there.
local function task_stream(h)
  local p = h.routed_to_printer_id
  if not p or p == '' then p = h.printer_id or '' end
  return STREAM .. p
end

-- A channel with a hash tag is a branch's own on a cluster, in the branch's slot: SPUBLISH reaches
-- only the shard that owns it.
local WAKE_VERB = string.find(WAKE_CHANNEL, '{', 1, true) and 'SPUBLISH' or 'PUBLISH'
local function wake(stream)
  if WAKE_CHANNEL ~= '' then redis.pcall(WAKE_VERB, WAKE_CHANNEL, WAKE_PREFIX .. stream) end
end

-- A task leaving for good no longer waits on a deadline or a not-before time.
local function forget_timers(h)
  if h.print_by_ms and h.print_by_ms ~= '' then redis.call('ZREM', DEADLINES, h.task_id or '') end
  if h.not_before_utc and h.not_before_utc ~= '' then redis.call('ZREM', SCHEDULED, h.task_id or '') end
end

-- Whether a print-by deadline (print_by_ms) has passed: a ticket not delivered by then is never delivered.
local function past_deadline(print_by_ms)
  local by = tonumber(print_by_ms or '')
  return by ~= nil and NOW_MS >= by
end

-- Whether the task's print-by deadline has passed.
local function expired(h) return past_deadline(h.print_by_ms) end

-- Acknowledges an entry of the task's own stream; a blank ID sends nothing.
local function ack(h, id)
  id = trim(id)
  if id ~= '' then redis.call('XACK', task_stream(h), GROUP, id) end
end

local function emit(kind, data)
  if OUTBOX then emit_event(OUTBOX_STREAM, OUTBOX_STREAMS, kind, data, NOW) end
end

-- What lets a receiver find the ticket: the job's order reference and, for a task from the order
-- database, its row's ID (as text, left out for other tasks).
local function ticket_refs(data, order_ref, source)
  data.order_ref = order_ref or ''
  if type(source) == 'string' and source ~= '' then data.source_print_job_id = source end
  return data
end

-- The job's status and counters from the statuses its tasks have now. A task without a hash, or
-- one that does not decode, counts in the total but neither as completed nor as failed. The job is
-- settled once written. The job becoming "completed" is an event; recounting a completed job again is not.
-- `key` and `status`, when given, are the hash and the status of a task this script has just written,
-- whose payload it found decodable: that task is not read again. `job_key` and `tasks_key`, when given,
-- are the job's hash and task set as the caller named them (else they are named by the job ID).
local function recount(job, key, status, job_key, tasks_key)
  local jk = job_key or JOB .. job
  local before = OUTBOX and redis.call('HGET', jk, 'status')
  local ids = redis.call('SMEMBERS', tasks_key or JOBTASKS .. job)
  local completed, failed, source = 0, 0, nil
  for _, id in ipairs(ids) do
    local tk, st = TASK .. id, nil
    if tk == key then
      st = status
    else
      local t = redis.pcall('HMGET', tk, 'status', 'payload_json')
      if type(t) == 'table' and (t[1] == 'completed' or t[1] == 'failed') and payload_loads(t[2]) then st = t[1] end
    end
    if st == 'failed' then failed = failed + 1 elseif st == 'completed' then completed = completed + 1 end
  end
  local n = #ids
  status = 'processing'
  if failed > 0 then status = 'failed' elseif completed == n then status = 'completed' end
  redis.call('HSET', jk, 'status', status, 'updated_at_utc', NOW, 'total_tasks', int_text(n),
    'completed_tasks', int_text(completed), 'failed_tasks', int_text(failed))
  redis.call('ZREM', UNSETTLED, job)
  if OUTBOX and status == 'completed' and before ~= 'completed' then
    -- A job from the order database is one task, its row's: the task being finished names it.
    if key then
      local row = redis.call('HGET', key, 'source_print_job_id')
      if type(row) == 'string' and row ~= '' then source = row end
    end
    local ids = redis.call('HMGET', jk, 'restaurant_id', 'branch_id', 'order_ref')
    local r, b = ids[1] or '', ids[2] or ''
    emit('job.completed', ticket_refs({restaurant_id = r, branch_id = b, job_id = job, status = status,
      total_tasks = n, completed_tasks = completed}, ids[3], source))
  end
end

-- A task from the order database leaves its row's outcome, to be written back.
local function row_outcome(h, status, reason)
  local row = h.source_print_job_id
  if type(row) ~= 'string' or not string.match(row, '^[+-]?%d+$') or #row > 19 then return end
  local n = tonumber(row)
  if n > 0 and n < 9223372036854775807 then
    redis.call('HSET', ROW_OUTCOMES, int_text(n), int_text(NOW_MS) .. '\t' .. status .. '\t' .. reason)
  end
end

-- Fails a task for good: its dead letter (recording `attempts` and the job's order reference),
-- "failed", its row's outcome, its entry acknowledged, its job recounted; with the outbox on, the events
-- "task.dead_lettered" and "job.failed" (each task that fails for good fails its job, so each says which
-- task did).
local function fail_now(key, h, attempts, message)
  local r, b = h.restaurant_id or '', h.branch_id or ''
  -- The job's order reference, as the task's own payload carries it (no other key is read).
  local order_ref = ''
  local ok, payload = pcall(cjson.decode, h.payload_json or '')
  if ok and type(payload) == 'table' and type(payload.order_ref) == 'string' then order_ref = payload.order_ref end
  local dl = redis.call('XADD', DLQ, 'MAXLEN', '~', '5000', '*', 'task_id', h.task_id or '',
    'job_id', h.job_id or '', 'restaurant_id', r, 'branch_id', b, 'printer_id', h.printer_id or '',
    'attempts', int_text(attempts), 'error_message', message, 'created_at_utc', NOW, 'order_ref', order_ref)
  if OUTBOX then
    local ids = {restaurant_id = r, branch_id = b, printer_id = h.printer_id or '', job_id = h.job_id or '',
      task_id = h.task_id or ''}
    emit('task.dead_lettered', ticket_refs({restaurant_id = r, branch_id = b, printer_id = ids.printer_id,
      job_id = ids.job_id, task_id = ids.task_id, status = 'failed', error = message, attempts = attempts,
      dlq_id = dl}, order_ref, h.source_print_job_id))
    ids.status, ids.error = 'failed', message
    emit('job.failed', ticket_refs(ids, order_ref, h.source_print_job_id))
  end
  redis.call('HSET', key, 'status', 'failed', 'updated_at_utc', NOW, 'leased_until_utc', '', 'last_error', message)
  row_outcome(h, 'failed', message)
  ack(h, h.stream_id)
  forget_timers(h)
  recount(h.job_id or '', key, 'failed')
end
