-- Fire: a task held until its not-before time, now come, gets its dispatch entry (and the wake-up).
-- A task already past its deadline is left to the deadline pass.
-- KEYS: those of "dispatch" (the task's branch), KEYS[12] the task hash.
-- ARGV: those of "dispatch", ARGV[9] the task ID.
-- Reply: {1, stream} given an entry, {0} nothing to do, {-3, restaurant, branch} the task is of another
-- branch (nothing written).

-- @include "dispatch"

local key, id = KEYS[12], ARGV[9]
local flat = redis.call('HGETALL', key)
if #flat == 0 then
  redis.call('ZREM', SCHEDULED, id)
  return {0}
end
local h = as_hash(flat)
if not in_branch(h) then return {-3, h.restaurant_id or '', h.branch_id or ''} end
redis.call('ZREM', SCHEDULED, id)
if h.status == 'pending' and trim(h.stream_id) == '' and not expired(h) then
  local stream = task_stream(h)
  local e = redis.call('XADD', stream, '*', 'task_id', id, 'job_id', h.job_id or '')
  redis.call('HSET', key, 'stream_id', e, 'updated_at_utc', NOW)
  wake(stream)
  return {1, stream}
end
return {0}
