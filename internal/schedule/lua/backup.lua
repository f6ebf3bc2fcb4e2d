-- Backup: moves the tasks waiting for an offline printer to its backup printer's stream, in one step
-- per printer. A printer is offline by the presence rule ("presence"); it counts as offline since this
-- pass first saw it so (noted in the branch's offline notes) or since its entry went stale. A task
-- moves once it has waited the backup time since both it was queued and the printer went offline, when
-- the backup is online and able to print; an entry out for acknowledgement moves only once two leases
-- have passed (its worker has given it up or is gone). A task keeps its printer; its hash names the
-- backup (routed_to_printer_id) and the printer it is printed for (backup_for); its entry leaves the
-- printer's stream in the same step, so no claim there reads it again. A backup's own tasks, and the
-- tasks it holds for others, are never moved on. The other way: once the printer is online and able to
-- print while its backup is not (its agent went away, or it reports a condition it cannot print in),
-- the tasks it left on the backup come back to its own stream, each once no lease runs on it (an entry
-- out for acknowledgement only after one lease), so none is delivered twice while a lease runs.
-- KEYS: those of "dispatch" (the printer's branch), KEYS[12] the printer hash, KEYS[13] the branch's
-- presence hash, KEYS[14] the branch's offline notes, KEYS[15] the branch's printers with streams,
-- KEYS[16] the printer's dispatch stream, KEYS[17] the backup's dispatch stream.
-- ARGV: those of "dispatch", ARGV[9] the printer, ARGV[10] its backup as the caller read it,
-- ARGV[11] the backup time in milliseconds, ARGV[12] the lease in milliseconds, ARGV[13] at most how
-- many tasks to move.
-- Reply: {backup stream or "", {task IDs moved}}, or {printer's stream, {task IDs}, "returned"}.

-- @include "dispatch"
-- @include "stream"
-- @include "presence"

local printer_hash, presence, notes, printer_streams = KEYS[12], KEYS[13], KEYS[14], KEYS[15]
local stream, bstream = KEYS[16], KEYS[17]
local printer, expected = ARGV[9], ARGV[10]
local after, lease_ms, limit = tonumber(ARGV[11]), tonumber(ARGV[12]), tonumber(ARGV[13])
local backup = redis.call('HGET', printer_hash, 'backup_printer_id')
-- A backup changed since the caller read it waits for the next pass, with the keys of the new one.
if not backup or backup == '' or backup == printer or backup ~= expected then return {'', {}} end
-- The entries of a stream that no claim holds now: those never delivered, then those whose
-- delivery is `idle_ms` old (its lease over).
local function free_entries(s, idle_ms)
  if redis.call('EXISTS', s) == 0 then return {} end
  local g = group_info(s, GROUP)
  if not g then return redis.call('XRANGE', s, '-', '+', 'COUNT', limit) end
  local found = redis.call('XRANGE', s, '(' .. g['last-delivered-id'], '+', 'COUNT', limit)
  for _, p in ipairs(redis.call('XPENDING', s, GROUP, 'IDLE', idle_ms, '-', '+', limit)) do
    local en = redis.call('XRANGE', s, p[1], p[1])
    if en[1] then found[#found + 1] = en[1] end
  end
  return found
end

local e = presence_entry(redis.call('HGET', presence, printer))
if presence_online(e, NOW_MS) then
  redis.call('HDEL', notes, printer)
  if presence_holds(e.condition) then return {'', {}} end
  local be = presence_entry(redis.call('HGET', presence, backup))
  if presence_online(be, NOW_MS) and not presence_holds(be.condition) then return {'', {}} end
  local back = {}
  for _, en in ipairs(free_entries(bstream, lease_ms)) do
    local id, task = en[1], entry_task(en[2])
    if task then
      local key = TASK .. task
      local flat = redis.call('HGETALL', key)
      local h = as_hash(flat)
      if #flat > 0 and (h.status == 'pending' or h.status == 'dispatched') and trim(h.stream_id) == id and
          h.routed_to_printer_id == backup and h.backup_for == printer and h.printer_id == printer and
          not expired(h) then
        local ne = redis.call('XADD', stream, '*', 'task_id', task, 'job_id', h.job_id or '')
        redis.call('HSET', key, 'routed_to_printer_id', '', 'backup_for', '', 'stream_id', ne,
          'status', 'pending', 'leased_until_utc', '', 'updated_at_utc', NOW)
        redis.pcall('XACK', bstream, GROUP, id)
        redis.call('XDEL', bstream, id)
        back[#back + 1] = task
      end
    end
  end
  if #back == 0 then return {'', back} end
  wake(stream)
  return {stream, back, 'returned'}
end
local since = tonumber(redis.call('HGET', notes, printer) or '')
if not since then
  since = NOW_MS
  if e then since = math.min(NOW_MS, (tonumber(e.seen_ms) or 0) + 2 * (tonumber(e.ping_ms) or 0)) end
  redis.call('HSET', notes, printer, int_text(since))
end
local be = presence_entry(redis.call('HGET', presence, backup))
if not presence_online(be, NOW_MS) or presence_holds(be.condition) then return {'', {}} end

if redis.call('EXISTS', stream) == 0 then return {'', {}} end
local g = group_info(stream, GROUP)
local entries
if g then
  local last = g['last-delivered-id']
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
  local queued = entry_ms(id) or NOW_MS
  if task and NOW_MS - math.max(since, queued) >= after then
    local key = TASK .. task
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
redis.call('SADD', printer_streams, backup)
wake(bstream)
return {bstream, moved}
