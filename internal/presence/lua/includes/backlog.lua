-- @include "stream"

-- The entries of a printer's dispatch stream not yet acknowledged (not yet delivered plus pending) and
-- the time in milliseconds of the oldest of them (-1: none). Streams keep acknowledged entries, so
-- Redis 7's lag counts the undelivered ones; where it cannot (nil), they are counted from the last
-- delivered entry on.
local function backlog(stream, group)
  if redis.call('EXISTS', stream) == 0 then return 0, -1 end
  local f = group_info(stream, group)
  if f then
    local pending, last, lag = tonumber(f['pending']) or 0, f['last-delivered-id'], f['lag']
    if type(lag) ~= 'number' then lag = #redis.call('XRANGE', stream, '(' .. last, '+') end
    local oldest = -1
    if pending > 0 then
      oldest = entry_ms(redis.call('XPENDING', stream, group)[2])
    elseif lag > 0 then
      local e = redis.call('XRANGE', stream, '(' .. last, '+', 'COUNT', 1)
      if e[1] then oldest = entry_ms(e[1][1]) end
    end
    return pending + lag, oldest
  end
  -- No worker ever claimed from it: every entry waits.
  local first = redis.call('XRANGE', stream, '-', '+', 'COUNT', 1)
  if not first[1] then return 0, -1 end
  return redis.call('XLEN', stream), entry_ms(first[1][1])
end
