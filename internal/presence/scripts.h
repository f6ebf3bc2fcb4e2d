#pragma once
// The Lua of presence and alerts. Each reads a branch's printers in one round trip; the alert check
// also decides episodes and writes their events to the branch's outbox in the same step, so that
// however many servers check, an episode raises one event and none is lost.

#include <string_view>

namespace orvanta::presence::scripts {

// backlog(stream, group): the entries of a printer's dispatch stream not yet acknowledged (not yet
// delivered plus pending) and the time in milliseconds of the oldest of them (-1: none). Streams keep
// acknowledged entries, so Redis 7's lag counts the undelivered ones; where it cannot (nil), they
// are counted from the last delivered entry on.
inline constexpr std::string_view kBacklog = R"lua(
local function idMs(id) return tonumber(string.match(id, '^(%d+)')) end
local function backlog(stream, group)
  if redis.call('EXISTS', stream) == 0 then return 0, -1 end
  local ok, groups = pcall(redis.call, 'XINFO', 'GROUPS', stream)
  if ok then
    for _, g in ipairs(groups) do
      local f = {}
      for i = 1, #g, 2 do f[g[i]] = g[i + 1] end
      if f['name'] == group then
        local pending, last, lag = tonumber(f['pending']) or 0, f['last-delivered-id'], f['lag']
        if type(lag) ~= 'number' then lag = #redis.call('XRANGE', stream, '(' .. last, '+') end
        local oldest = -1
        if pending > 0 then
          oldest = idMs(redis.call('XPENDING', stream, group)[2])
        elseif lag > 0 then
          local e = redis.call('XRANGE', stream, '(' .. last, '+', 'COUNT', 1)
          if e[1] then oldest = idMs(e[1][1]) end
        end
        return pending + lag, oldest
      end
    end
  end
  -- No worker ever claimed from it: every entry waits.
  local first = redis.call('XRANGE', stream, '-', '+', 'COUNT', 1)
  if not first[1] then return 0, -1 end
  return redis.call('XLEN', stream), idMs(first[1][1])
end
local function nowMs()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
)lua";

// KEYS: the branch's registered printers (set), its presence (hash), its printers with streams (set).
// ARGV: the dispatch stream key prefix of the branch, the group.
// Gives {now ms, {printer, entry or nil, tasks waiting, oldest ms or -1}...}.
inline constexpr std::string_view kStatus = R"lua(
local ids = {}
for _, p in ipairs(redis.call('SMEMBERS', KEYS[1])) do ids[p] = true end
local presence = {}
local raw = redis.call('HGETALL', KEYS[2])
for i = 1, #raw, 2 do presence[raw[i]] = raw[i + 1]; ids[raw[i]] = true end
for _, p in ipairs(redis.call('SMEMBERS', KEYS[3])) do ids[p] = true end
local out = {}
for p in pairs(ids) do
  local n, oldest = backlog(ARGV[1] .. p, ARGV[2])
  out[#out + 1] = {p, presence[p] or false, n, oldest}
end
return {nowMs(), out}
)lua";

// KEYS: the branch's presence (hash), its printers with streams (set), its alerted printers (hash),
// its outbox stream, the set of outbox streams.
// ARGV: the dispatch stream key prefix, the group, the alert time in ms, the restaurant, the branch,
// the time of the events (RFC 3339), "1" to write the events to the outbox (webhooks are configured).
// A printer is in trouble while it is offline (no entry, or one older than two of its writer's ping
// periods) or reports a condition it cannot print in, and has tasks waiting; it is in alert once
// the trouble and its oldest waiting task are both older than the alert time. Gives {printers in
// alert, {event type, printer, reason, tasks waiting}...}.
inline constexpr std::string_view kCheck = R"lua(
local holds = {paper_out = true, cover_open = true, offline = true, error = true, not_responding = true}
local now, alertMs = nowMs(), tonumber(ARGV[3])
local presence, alerted, printers = {}, {}, {}
local raw = redis.call('HGETALL', KEYS[1])
for i = 1, #raw, 2 do presence[raw[i]] = raw[i + 1] end
raw = redis.call('HGETALL', KEYS[3])
for i = 1, #raw, 2 do alerted[raw[i]] = raw[i + 1]; printers[raw[i]] = true end
for _, p in ipairs(redis.call('SMEMBERS', KEYS[2])) do printers[p] = true end
local events, inAlert = {}, 0
local function emit(kind, p, reason, n)
  local data = cjson.encode({restaurant_id = ARGV[4], branch_id = ARGV[5], printer_id = p, reason = reason,
    pending = n})
  if ARGV[7] == '1' then
    redis.call('XADD', KEYS[4], '*', 'type', kind, 'data', data, 'created_at_utc', ARGV[6])
    redis.call('SADD', KEYS[5], KEYS[4])
  end
  events[#events + 1] = {kind, p, reason, n}
end
for p in pairs(printers) do
  local reason, since = false, 0
  local ok, e = pcall(cjson.decode, presence[p] or '')
  if not ok or type(e) ~= 'table' then
    reason = 'offline'
  elseif now - (tonumber(e.seen_ms) or 0) > 2 * (tonumber(e.ping_ms) or 0) then
    reason, since = 'offline', tonumber(e.seen_ms) or 0
  elseif holds[e.condition] then
    reason, since = e.condition, tonumber(e.changed_ms) or 0
  end
  local n, oldest = 0, -1
  if reason then n, oldest = backlog(ARGV[1] .. p, ARGV[2]) end
  if n > 0 then
    if alerted[p] then
      inAlert = inAlert + 1
    elseif now - math.max(since, oldest) >= alertMs then
      redis.call('HSET', KEYS[3], p, reason)
      emit('printer.alert', p, reason, n)
      inAlert = inAlert + 1
    end
  elseif alerted[p] then
    redis.call('HDEL', KEYS[3], p)
    emit('printer.recovered', p, alerted[p], 0)
  end
end
return {inAlert, events}
)lua";

// KEYS: the branch's presence (hash). ARGV: the printer, the entry's token as it appears in the entry.
// Removes the entry only while it is the one this connection wrote.
inline constexpr std::string_view kRemove = R"lua(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if v and string.find(v, ARGV[2], 1, true) then return redis.call('HDEL', KEYS[1], ARGV[1]) end
return 0
)lua";

}  // namespace orvanta::presence::scripts
