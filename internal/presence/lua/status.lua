-- Status: every printer of a branch that is registered, has a presence entry or has a dispatch stream,
-- with its entry and its backlog, read in one step.
-- KEYS[1] the branch's registered printers (set), KEYS[2] its presence (hash), KEYS[3] its printers with
-- streams (set), KEYS[4] its dispatch stream key without the printer ID (a printer's stream is that and
-- the printer ID).
-- ARGV[1] the dispatch group, ARGV[2] now in Unix milliseconds.
-- Reply: {now ms, {{printer, entry or nil, tasks waiting, oldest ms or -1}, ...}}.

-- @include "backlog"

local ids = {}
for _, p in ipairs(redis.call('SMEMBERS', KEYS[1])) do ids[p] = true end
local presence = {}
local raw = redis.call('HGETALL', KEYS[2])
for i = 1, #raw, 2 do
  presence[raw[i]] = raw[i + 1]
  ids[raw[i]] = true
end
for _, p in ipairs(redis.call('SMEMBERS', KEYS[3])) do ids[p] = true end
local out = {}
for p in pairs(ids) do
  local n, oldest = backlog(KEYS[4] .. p, ARGV[1])
  out[#out + 1] = {p, presence[p] or false, n, oldest}
end
return {tonumber(ARGV[2]), out}
