-- Status: a slice of the printers of a branch, each with its presence entry and its backlog, read in one
-- step. The printers are those registered, those with a presence entry and those with a dispatch stream;
-- a reader walks the three with SSCAN and HSCAN, a slice per call, so that one call stays short however
-- many printers the branch has. A printer of several is given once, in the first walk that holds it
-- (the scans themselves may give an entry twice: the reader keeps one).
-- KEYS[1] the branch's registered printers (set), KEYS[2] its presence (hash), KEYS[3] its printers with
-- streams (set), KEYS[4] its dispatch stream key without the printer ID (a printer's stream is that and
-- the printer ID).
-- ARGV[1] the dispatch group, ARGV[2] now in Unix milliseconds, ARGV[3] the walk: "registered",
-- "present", "streams", or "pending" (the printers with streams again, only those with tasks waiting),
-- ARGV[4] its cursor ("0" to start), ARGV[5] the slice's size (the scan's COUNT).
-- Reply: {now ms, next cursor ("0": the walk is over), {{printer, entry or nil, tasks waiting, oldest ms
-- or -1}, ...}}.

-- @include "backlog"

local walk, cursor, count = ARGV[3], ARGV[4], ARGV[5]
local ids, entries = {}, {}
local r
if walk == 'present' then
  r = redis.call('HSCAN', KEYS[2], cursor, 'COUNT', count)
  for i = 1, #r[2], 2 do
    if redis.call('SISMEMBER', KEYS[1], r[2][i]) == 0 then
      ids[#ids + 1] = r[2][i]
      entries[#ids] = r[2][i + 1]
    end
  end
else
  r = redis.call('SSCAN', walk == 'registered' and KEYS[1] or KEYS[3], cursor, 'COUNT', count)
  for _, p in ipairs(r[2]) do
    if walk ~= 'streams' or
        (redis.call('SISMEMBER', KEYS[1], p) == 0 and redis.call('HEXISTS', KEYS[2], p) == 0) then
      ids[#ids + 1] = p
    end
  end
  -- A printer of the walk of the streams has no entry: it would have been given in the walk of entries.
  if walk == 'registered' and #ids > 0 then entries = redis.call('HMGET', KEYS[2], unpack(ids)) end
end
local out = {}
for i, p in ipairs(ids) do
  local n, oldest = backlog(KEYS[4] .. p, ARGV[1])
  if walk ~= 'pending' or n > 0 then out[#out + 1] = {p, entries[i] or false, n, oldest} end
end
return {tonumber(ARGV[2]), r[1], out}
