-- Expire: a task whose print-by deadline has passed fails for good as "expired", its entry removed so
-- that no claim reads it, unless it is out for acknowledgement: then the acknowledgement still counts
-- until the lease ends, and the task is looked at again then. A task that is final, gone or does not
-- decode only leaves the deadlines.
-- KEYS: those of "dispatch" (the task's branch), KEYS[12] the task hash.
-- ARGV: those of "dispatch", ARGV[9] the task ID, ARGV[10] the lease in milliseconds.
-- Reply: {1} expired, {0} not (yet), {-3, restaurant, branch} the task is of another branch (nothing
-- written).

-- @include "dispatch"

local key, id, lease_ms = KEYS[12], ARGV[9], tonumber(ARGV[10])
local flat = redis.call('HGETALL', key)
local h = as_hash(flat)
if #flat > 0 and not in_branch(h) then return {-3, h.restaurant_id or '', h.branch_id or ''} end
if #flat == 0 or h.status == 'completed' or h.status == 'failed' or not payload_loads(h.payload_json) then
  redis.call('ZREM', DEADLINES, id)
  return {0}
end
local sid, stream = trim(h.stream_id), task_stream(h)
local left = -1
if h.status == 'dispatched' and sid ~= '' then
  local p = redis.pcall('XPENDING', stream, GROUP, sid, sid, 1)
  if type(p) == 'table' and p[1] then left = lease_ms - p[1][3] end
end
if left > 0 then
  -- Out for acknowledgement: looked at again when the lease ends.
  redis.call('ZADD', DEADLINES, NOW_MS + left + 10, id)
  return {0}
end
fail_now(key, h, int_of(h.attempts), 'expired')
if sid ~= '' then redis.call('XDEL', stream, sid) end
return {1}
