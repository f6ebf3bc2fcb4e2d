-- Claiming the next task of a printer's stream. With the head of "dispatch": KEYS[12] the stream to
-- claim from; ARGV[9] "1" to claim, ARGV[10] the consumer, ARGV[11] the lease in milliseconds,
-- ARGV[12] the lease end (RFC 3339).
-- A claim's reply:
--   {1, entry ID, attempts, {task hash as stored}}  claimed and leased
--   {0, due}   nothing to deliver; due: milliseconds until the first entry pending on the stream may be
--              taken over (the first ten pending entries looked at), -1 when none is pending, 0 when
--              the claim stopped after passing over many entries without a task
--   {2, due}   the entry's task had used up its attempts (or its deadline) and was failed for good instead
--   {-1, task ID}  the entry names a task without a hash (the entry stays pending)
--   {-2, {task hash}}  the task's payload does not decode (nothing written; the caller decodes the
--              hash for the error)

-- @include "dispatch"
-- @include "stream"

local CLAIM_STREAM = KEYS[12]

local function next_due(stream, lease_ms)
  local due = -1
  for _, p in ipairs(redis.call('XPENDING', stream, GROUP, '-', '+', 10)) do
    local d = lease_ms - p[3]
    if d < 0 then d = 0 end
    if due < 0 or d < due then due = d end
  end
  return due
end

-- Entries without a task looked past in one claim at most; past them the claim tells the caller to
-- claim again at once.
local PASS_OVER = 32

-- Claims the next task of a stream: the first entry pending for at least the lease, else the next new
-- entry; counts the attempt and leases the task. Makes the consumer group when it is missing. Entries
-- without a task are passed over (they stay pending with this consumer, never delivered nor
-- acknowledged), and the claim goes on with the next entry at once.
local function claim(stream)
  local consumer, lease_ms, lease_end = ARGV[10], tonumber(ARGV[11]), ARGV[12]
  local entry, task
  local cursor = '0-0'
  for pass = 1, PASS_OVER do
    local r = redis.pcall('XAUTOCLAIM', stream, GROUP, consumer, lease_ms, cursor, 'COUNT', 1)
    if type(r) == 'table' and r.err then
      if pass > 1 or string.sub(r.err, 1, 7) ~= 'NOGROUP' then error(r) end
      redis.call('XGROUP', 'CREATE', stream, GROUP, '0', 'MKSTREAM')
      r = redis.call('XAUTOCLAIM', stream, GROUP, consumer, lease_ms, cursor, 'COUNT', 1)
    end
    for _, e in ipairs(r[2]) do
      if type(e) == 'table' then
        task = entry_task(e[2])
        if task then entry = e[1] break end
      end
    end
    cursor = r[1]
    if entry or cursor == '0-0' then break end
  end
  if not entry then
    local passed = 0
    while passed < PASS_OVER do
      local new = redis.call('XREADGROUP', 'GROUP', GROUP, consumer, 'COUNT', 1, 'STREAMS', stream, '>')
      if not (new and new[1] and new[1][2][1]) then break end
      local e = new[1][2][1]
      task = entry_task(e[2])
      if task then entry = e[1] break end
      passed = passed + 1
    end
    if not entry and passed == PASS_OVER then return {0, 0} end
  end
  if not entry then return {0, next_due(stream, lease_ms)} end

  local key = TASK .. task
  local flat = redis.call('HGETALL', key)
  if #flat == 0 then return {-1, task} end
  -- The fields a claim reads, picked from the reply (the whole hash becomes a table only to fail the task).
  local payload, by, tried, max
  for i = 1, #flat, 2 do
    local f = flat[i]
    if f == 'payload_json' then
      payload = flat[i + 1]
    elseif f == 'attempts' then
      tried = flat[i + 1]
    elseif f == 'max_attempts' then
      max = flat[i + 1]
    elseif f == 'print_by_ms' then
      by = flat[i + 1]
    end
  end
  if not payload_loads(payload) then return {-2, flat} end
  -- Every claim counts one attempt; the dead letter records the count of this claim, the task hash
  -- keeps the count of its last delivery.
  if past_deadline(by) then
    fail_now(key, as_hash(flat), int_of(tried), 'expired')
    redis.pcall('XACK', stream, GROUP, entry)
    return {2, next_due(stream, lease_ms)}
  end
  local attempts = int_of(tried) + 1
  if attempts > int_of(max) then
    fail_now(key, as_hash(flat), attempts, 'max attempts reached')
    redis.pcall('XACK', stream, GROUP, entry)
    return {2, next_due(stream, lease_ms)}
  end
  redis.call('HSET', key, 'status', 'dispatched', 'attempts', int_text(attempts), 'updated_at_utc', NOW,
    'leased_until_utc', lease_end, 'stream_id', entry)
  return {1, entry, attempts, flat}
end
