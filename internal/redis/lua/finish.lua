-- Finish: records what became of a delivered task, then (ARGV[9] "1") claims the stream's next task.
-- KEYS: those of "dispatch" (the task's branch) and of "claim_next" (KEYS[12] the stream to claim from,
-- any key of the branch when no claim is asked for), KEYS[13] the task hash.
-- ARGV: those of "dispatch" and "claim_next", ARGV[13] what became of the task: "complete", "fail" (for
-- good), "retry" (requeued while attempts are left, failed for good otherwise), "requeue", "return"
-- (requeued with the attempt of a delivery that never left given back); ARGV[14] the error message.
-- Reply {outcome, stream, claim, error}: outcome 1 completed, 0 requeued (stream: where the new entry
-- went), 2 failed for good, -1 no task hash, -2 the hash (element 2) does not decode, -3 the task is of
-- another branch (elements 2 and 3 its restaurant and branch; nothing written); claim: a claim's reply,
-- an error reply, or nil when not asked for; error: the text of a write that failed, or nil.

-- @include "claim_next"

local key, op, message = KEYS[13], ARGV[13], ARGV[14]
-- The fields an outcome reads: fewer strings than the whole hash. A field the hash lacks stays nil
-- (`or nil` turns HMGET's false into nil).
local v = redis.call('HMGET', key, 'task_id', 'job_id', 'restaurant_id', 'branch_id', 'printer_id',
  'routed_to_printer_id', 'status', 'attempts', 'max_attempts', 'stream_id', 'payload_json', 'print_by_ms',
  'not_before_utc', 'source_print_job_id')
local h = {task_id = v[1] or nil, job_id = v[2] or nil, restaurant_id = v[3] or nil, branch_id = v[4] or nil,
  printer_id = v[5] or nil, routed_to_printer_id = v[6] or nil, status = v[7] or nil, attempts = v[8] or nil,
  max_attempts = v[9] or nil, stream_id = v[10] or nil, payload_json = v[11] or nil, print_by_ms = v[12] or nil,
  not_before_utc = v[13] or nil, source_print_job_id = v[14] or nil}
if next(h) == nil and redis.call('EXISTS', key) == 0 then return {-1} end
if not in_branch(h) then return {-3, h.restaurant_id or '', h.branch_id or ''} end
if not payload_loads(h.payload_json) then return {-2, redis.call('HGETALL', key)} end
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
    recount(h.job_id or '', key, 'completed')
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
    wake(stream)
    ack(h, h.stream_id)
    recount(h.job_id or '', key, 'pending')
  end
end)
if not ok then return {code, stream, false, error_text(err)} end
if ARGV[9] ~= '1' then return {code, stream} end
local claimed, c = pcall(claim, CLAIM_STREAM)
if not claimed then c = {err = error_text(c)} end
return {code, stream, c}
