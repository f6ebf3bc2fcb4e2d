-- Create job: the job hash, then per task its hash, its place in the job's task set, its dispatch entry
-- and the entry's ID in its hash, all in one round trip and in that order. Nothing is undone: a write
-- that fails ends the script there, the earlier writes stay and the later ones never happen, so a task
-- whose entry was not added has none. Writes go through pcall so the failure comes back with Redis's
-- own text (a raised error would carry a script suffix) together with the entries already added.
-- A job queued for an order-database row carries the row's queued marker: a marker already there means
-- the row has its job, and nothing is written; otherwise the marker is set with the job's first dispatch
-- entry (or timer), so the marker exists exactly when a job of the row can reach a printer, whatever
-- becomes of the reply.
-- KEYS[1] job hash, KEYS[2] job's task set, then per task its hash and its printer's dispatch stream,
-- then the branch's printers with streams, the branches with streams, the tasks with deadlines, the
-- tasks held until a not-before time and the branch's index of jobs by this order reference, then, for
-- a row's job only, the row's queued marker.
-- ARGV: the values the job and its tasks share, once: ARGV[1] job ID, ARGV[2] restaurant ID,
-- ARGV[3] branch ID, ARGV[4] order ref, ARGV[5] creation time, ARGV[6] task count, ARGV[7] max attempts,
-- ARGV[8] wake channel ("" for none), ARGV[9] wake message prefix, ARGV[10] count E of extra
-- field/value arguments for every task hash, ARGV[11] the print-by deadline in Unix milliseconds ("" for
-- none), ARGV[12] the not-before time in Unix milliseconds ("" to queue at once), ARGV[13] the creation
-- time in Unix microseconds (the index's order: fine enough for jobs made within one millisecond),
-- ARGV[14] "1" when the last key is a row's queued marker, else "", ARGV[15 .. 14+E] the extra
-- arguments, then per task its ID, its printer ID and its payload. A job with an order reference joins
-- the branch's index of that reference, which keeps the newest 50. A task held until its not-before
-- time gets no entry yet (its entry ID is ""): the timer pass adds it then. Each entry added is
-- announced on the wake channel as prefix + stream key.
-- The last ARGV, after every task's: the moment in Unix milliseconds after which nothing is written, on
-- Redis's clock ("" for none): a creation its caller gave up on (Redis stalled past it) never takes
-- effect later.
-- Reply: {entry IDs} when all is written, {entry IDs added, error text} when a write failed, 0 when the
-- row's marker was there already.

local ids = {}
local function failed(r) return type(r) == 'table' and r.err ~= nil end
local give_up = ARGV[#ARGV]
if give_up ~= '' then
  local t = redis.call('TIME')
  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(give_up) then
    return {ids, 'create job: given up before it was written'}
  end
end
local last = #KEYS
local marker = nil
if ARGV[14] == '1' then
  marker, last = KEYS[last], last - 1
  if redis.call('EXISTS', marker) == 1 then return 0 end
end
-- Sets the marker once the job can reach a printer; the error text when it cannot be set.
local function mark()
  if marker == nil then return nil end
  local m = redis.pcall('SET', marker, '1')
  marker = nil
  if failed(m) then return m.err end
  return nil
end
local job, restaurant, branch, now, max_attempts = ARGV[1], ARGV[2], ARGV[3], ARGV[5], ARGV[7]
local channel, prefix, extra = ARGV[8], ARGV[9], tonumber(ARGV[10])
-- A channel with a hash tag is the branch's own on a cluster: SPUBLISH reaches only its shard.
local verb = string.find(channel, '{', 1, true) and 'SPUBLISH' or 'PUBLISH'
local r = redis.pcall('HSET', KEYS[1], 'job_id', job, 'restaurant_id', restaurant, 'branch_id', branch,
  'order_ref', ARGV[4], 'status', 'queued', 'created_at_utc', now, 'updated_at_utc', now,
  'total_tasks', ARGV[6], 'completed_tasks', '0', 'failed_tasks', '0')
if failed(r) then return {ids, r.err} end
local print_by, not_before = ARGV[11], ARGV[12]
local at = 15 + extra
-- Two of the last five keys index the printers that have streams, for the printer status and its alerts.
local printer_streams, branches = KEYS[last - 4], KEYS[last - 3]
local deadlines, scheduled, by_ref = KEYS[last - 2], KEYS[last - 1], KEYS[last]
r = redis.pcall('SADD', branches, restaurant .. '\t' .. branch)
if failed(r) then return {ids, r.err} end
if ARGV[4] ~= '' then
  r = redis.pcall('ZADD', by_ref, ARGV[13], job)
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('ZREMRANGEBYRANK', by_ref, 0, -51)
  if failed(r) then return {ids, r.err} end
end
for i = 1, (last - 7) / 2 do
  local task, stream, task_id = KEYS[1 + 2 * i], KEYS[2 + 2 * i], ARGV[at]
  r = redis.pcall('HSET', task, 'task_id', task_id, 'job_id', job, 'restaurant_id', restaurant,
    'branch_id', branch, 'printer_id', ARGV[at + 1], 'status', 'pending', 'attempts', '0',
    'max_attempts', max_attempts, 'last_error', '', 'created_at_utc', now, 'updated_at_utc', now,
    'payload_json', ARGV[at + 2], 'leased_until_utc', '', 'stream_id', '', unpack(ARGV, 15, 14 + extra))
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('SADD', KEYS[2], task_id)
  if failed(r) then return {ids, r.err} end
  r = redis.pcall('SADD', printer_streams, ARGV[at + 1])
  if failed(r) then return {ids, r.err} end
  if print_by ~= '' then
    r = redis.pcall('ZADD', deadlines, print_by, task_id)
    if failed(r) then return {ids, r.err} end
  end
  if not_before ~= '' then
    r = redis.pcall('ZADD', scheduled, not_before, task_id)
    if failed(r) then return {ids, r.err} end
    ids[i] = ''
    local err = mark()
    if err then return {ids, err} end
  else
    local id = redis.pcall('XADD', stream, '*', 'task_id', task_id, 'job_id', job)
    if failed(id) then return {ids, id.err} end
    ids[i] = id
    local err = mark()
    if err then return {ids, err} end
    r = redis.pcall('HSET', task, 'stream_id', id)
    if failed(r) then return {ids, r.err} end
    if channel ~= '' then redis.pcall(verb, channel, prefix .. stream) end
  end
  at = at + 3
end
return {ids}
