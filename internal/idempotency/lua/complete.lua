-- Complete: keeps the reply of a request, only for the holder of its pending record.
-- KEYS[1] the record. ARGV[1] the holder's token, ARGV[2] the status, ARGV[3] the content type,
-- ARGV[4] the body, ARGV[5] how long it is kept in milliseconds, ARGV[6] "1" when what the reply tells
-- of is on the primary but not confirmed by its replicas, else "".
-- Reply: 1, or 0 when not held.

local r = redis.call('HMGET', KEYS[1], 'state', 'holder')
if r[1] ~= 'pending' or r[2] ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'state', 'done', 'status', ARGV[2], 'content_type', ARGV[3], 'body', ARGV[4])
redis.call('HDEL', KEYS[1], 'holder')
if ARGV[6] == '1' then redis.call('HSET', KEYS[1], 'unconfirmed', '1') end
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 1
