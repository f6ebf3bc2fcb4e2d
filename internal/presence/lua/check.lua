-- Check: decides the alert episodes of a slice of a branch's printers and writes their events to the
-- branch's outbox in the same step, so that however many servers check, an episode raises one event
-- and none is lost. A printer is in trouble while it is offline or reports a condition it cannot print
-- in ("presence"), and has tasks waiting; it is in alert once the trouble and its oldest waiting task
-- are both older than the alert time. A round walks the printers with streams with SSCAN, then the
-- printers in alert without a stream with HSCAN, a slice per call, so that one call stays short however
-- many printers the branch has; a printer the walk meets twice is decided twice, and the second time
-- finds the first's decision stored, so an episode still gives one event.
-- KEYS[1] the branch's presence (hash), KEYS[2] its printers with streams (set), KEYS[3] its alerted
-- printers (hash), KEYS[4] its outbox stream, KEYS[5] the set of outbox streams, KEYS[6] its dispatch
-- stream key without the printer ID.
-- ARGV[1] the dispatch group, ARGV[2] the alert time in ms, ARGV[3] the restaurant, ARGV[4] the branch,
-- ARGV[5] the time of the events (RFC 3339), ARGV[6] "1" to write the events to the outbox (webhooks
-- are configured), ARGV[7] now in Unix milliseconds, ARGV[8] the walk: "streams" or "alerted",
-- ARGV[9] its cursor ("0" to start), ARGV[10] the slice's size (the scan's COUNT).
-- Reply: {next cursor ("0": the walk is over), printers of the branch in alert after this slice,
-- {{event type, printer, reason, tasks waiting}, ...}}.

-- @include "backlog"
-- @include "presence"
-- @include "event"

local now, alert_ms = tonumber(ARGV[7]), tonumber(ARGV[2])
local printers, seen, cursor = {}, {}, '0'
local function add(p)
  if not seen[p] then
    seen[p] = true
    printers[#printers + 1] = p
  end
end
if ARGV[8] == 'alerted' then
  local r = redis.call('HSCAN', KEYS[3], ARGV[9], 'COUNT', ARGV[10])
  cursor = r[1]
  -- A printer with a stream was decided in the walk of the streams.
  for i = 1, #r[2], 2 do
    if redis.call('SISMEMBER', KEYS[2], r[2][i]) == 0 then add(r[2][i]) end
  end
else
  local r = redis.call('SSCAN', KEYS[2], ARGV[9], 'COUNT', ARGV[10])
  cursor = r[1]
  for _, p in ipairs(r[2]) do add(p) end
end
local events = {}
if #printers > 0 then
  local presence = redis.call('HMGET', KEYS[1], unpack(printers))
  local alerted = redis.call('HMGET', KEYS[3], unpack(printers))
  local function emit(kind, p, reason, n)
    if ARGV[6] == '1' then
      emit_event(KEYS[4], KEYS[5], kind, {restaurant_id = ARGV[3], branch_id = ARGV[4], printer_id = p,
        reason = reason, pending = n}, ARGV[5])
    end
    events[#events + 1] = {kind, p, reason, n}
  end
  for i, p in ipairs(printers) do
    local reason, since = false, 0
    local e = presence_entry(presence[i] or nil)
    if not e then
      reason = 'offline'
    elseif not presence_online(e, now) then
      reason, since = 'offline', tonumber(e.seen_ms) or 0
    elseif presence_holds(e.condition) then
      reason, since = e.condition, tonumber(e.changed_ms) or 0
    end
    local n, oldest = 0, -1
    if reason then n, oldest = backlog(KEYS[6] .. p, ARGV[1]) end
    local was = alerted[i]
    if n > 0 then
      if not was and now - math.max(since, oldest) >= alert_ms then
        redis.call('HSET', KEYS[3], p, reason)
        emit('printer.alert', p, reason, n)
      end
    elseif was then
      redis.call('HDEL', KEYS[3], p)
      emit('printer.recovered', p, was, 0)
    end
  end
end
return {cursor, redis.call('HLEN', KEYS[3]), events}
