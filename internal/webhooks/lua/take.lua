-- Take: the next entries of a branch's outbox stream for this sender. Takes first the entries of
-- consumers that have not touched them for the idle time (a server that died), then new ones, but only
-- while no other consumer holds entries of the stream: one server at a time delivers a branch's events,
-- so they arrive in order however many servers run. A stream found empty leaves the set of streams.
-- KEYS[1] the outbox stream, KEYS[2] the set of outbox streams.
-- ARGV[1] the group, ARGV[2] the consumer, ARGV[3] the take-over idle time in milliseconds, ARGV[4] the
-- most entries to take, ARGV[5..] entries this consumer holds, touched so that no other consumer takes
-- them over while it retries them.
-- Reply: {length of the stream, {{id, {field, value, ...}}, ...}}.

local s, set = KEYS[1], KEYS[2]
local group, me, idle, count = ARGV[1], ARGV[2], ARGV[3], tonumber(ARGV[4])
if redis.call('EXISTS', s) == 0 then
  redis.call('SREM', set, s)
  return {0, {}}
end
local made = redis.pcall('XGROUP', 'CREATE', s, group, '0')
if type(made) == 'table' and made.err and string.sub(made.err, 1, 9) ~= 'BUSYGROUP' then error(made) end
if #ARGV > 4 then redis.call('XCLAIM', s, group, me, 0, unpack(ARGV, 5, #ARGV), 'JUSTID') end
local taken = {}
if count > 0 then
  local r = redis.call('XAUTOCLAIM', s, group, me, idle, '0-0', 'COUNT', count)
  for _, e in ipairs(r[2]) do
    if type(e) == 'table' and type(e[2]) == 'table' then taken[#taken + 1] = e end
  end
  local others = false
  local summary = redis.call('XPENDING', s, group)
  for _, c in ipairs(summary[4] or {}) do
    if c[1] ~= me and tonumber(c[2]) > 0 then others = true end
  end
  if #taken < count and not others then
    local new = redis.call('XREADGROUP', 'GROUP', group, me, 'COUNT', count - #taken, 'STREAMS', s, '>')
    if new and new[1] then
      for _, e in ipairs(new[1][2]) do taken[#taken + 1] = e end
    end
  end
end
local len = redis.call('XLEN', s)
if len == 0 then redis.call('SREM', set, s) end
return {len, taken}
