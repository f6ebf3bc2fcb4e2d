-- Remove: a session ended; its printer's presence entry goes, only while it is the one this connection
-- wrote.
-- KEYS[1] the branch's presence (hash). ARGV[1] the printer, ARGV[2] the entry's token as it appears in
-- the entry.
-- Reply: the number of entries removed.

local v = redis.call('HGET', KEYS[1], ARGV[1])
if v and string.find(v, ARGV[2], 1, true) then return redis.call('HDEL', KEYS[1], ARGV[1]) end
return 0
