-- Release: drops a pending record, only for its holder.
-- KEYS[1] the record. ARGV[1] the holder's token.
-- Reply: 1, or 0 when not held.

local r = redis.call('HMGET', KEYS[1], 'state', 'holder')
if r[1] ~= 'pending' or r[2] ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
return 1
