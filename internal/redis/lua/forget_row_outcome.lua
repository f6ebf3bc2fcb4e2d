-- Forget row outcome: a row's outcome has been written to the order database, so it is forgotten,
-- unless a newer outcome of another status replaced it meanwhile.
-- KEYS[1] the row outcomes. ARGV[1] the row ID, ARGV[2] the status written.
-- Reply: 1 when forgotten, else 0.

local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v then return 0 end
local status = string.match(v, '^[^\t]*\t([^\t]*)')
if status ~= ARGV[2] then return 0 end
redis.call('HDEL', KEYS[1], ARGV[1])
return 1
