-- Check: decides a branch's alert episodes and writes their events to the branch's outbox in the same
-- step, so that however many servers check, an episode raises one event and none is lost. A printer is
-- in trouble while it is offline or reports a condition it cannot print in ("presence"), and has tasks
-- waiting; it is in alert once the trouble and its oldest waiting task are both older than the alert
-- time.
-- KEYS[1] the branch's presence (hash), KEYS[2] its printers with streams (set), KEYS[3] its alerted
-- printers (hash), KEYS[4] its outbox stream, KEYS[5] the set of outbox streams, KEYS[6] its dispatch
-- stream key without the printer ID.
-- ARGV[1] the dispatch group, ARGV[2] the alert time in ms, ARGV[3] the restaurant, ARGV[4] the branch,
-- ARGV[5] the time of the events (RFC 3339), ARGV[6] "1" to write the events to the outbox (webhooks
-- are configured), ARGV[7] now in Unix milliseconds.
-- Reply: {printers in alert, {{event type, printer, reason, tasks waiting}, ...}}.

-- @include "backlog"
-- @include "presence"
-- @include "event"

local now, alert_ms = tonumber(ARGV[7]), tonumber(ARGV[2])
local presence, alerted, printers = {}, {}, {}
local raw = redis.call('HGETALL', KEYS[1])
for i = 1, #raw, 2 do presence[raw[i]] = raw[i + 1] end
raw = redis.call('HGETALL', KEYS[3])
for i = 1, #raw, 2 do
  alerted[raw[i]] = raw[i + 1]
  printers[raw[i]] = true
end
for _, p in ipairs(redis.call('SMEMBERS', KEYS[2])) do printers[p] = true end
local events, in_alert = {}, 0
local function emit(kind, p, reason, n)
  if ARGV[6] == '1' then
    emit_event(KEYS[4], KEYS[5], kind, {restaurant_id = ARGV[3], branch_id = ARGV[4], printer_id = p,
      reason = reason, pending = n}, ARGV[5])
  end
  events[#events + 1] = {kind, p, reason, n}
end
for p in pairs(printers) do
  local reason, since = false, 0
  local e = presence_entry(presence[p])
  if not e then
    reason = 'offline'
  elseif not presence_online(e, now) then
    reason, since = 'offline', tonumber(e.seen_ms) or 0
  elseif presence_holds(e.condition) then
    reason, since = e.condition, tonumber(e.changed_ms) or 0
  end
  local n, oldest = 0, -1
  if reason then n, oldest = backlog(KEYS[6] .. p, ARGV[1]) end
  if n > 0 then
    if alerted[p] then
      in_alert = in_alert + 1
    elseif now - math.max(since, oldest) >= alert_ms then
      redis.call('HSET', KEYS[3], p, reason)
      emit('printer.alert', p, reason, n)
      in_alert = in_alert + 1
    end
  elseif alerted[p] then
    redis.call('HDEL', KEYS[3], p)
    emit('printer.recovered', p, alerted[p], 0)
  end
end
return {in_alert, events}
