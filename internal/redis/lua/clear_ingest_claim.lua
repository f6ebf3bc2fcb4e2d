-- Clear ingest claim: drops a record, only while it holds the score the caller knows; a branch left
-- without records leaves the set of claim keys.
-- KEYS[1] the branch's claims, KEYS[2] the set of claim keys.
-- ARGV[1] the member, ARGV[2] the score it was recorded with.
-- Reply: 1 when dropped, else 0.

local score = redis.call('ZSCORE', KEYS[1], ARGV[1])
if score == false or tonumber(score) ~= tonumber(ARGV[2]) then return 0 end
redis.call('ZREM', KEYS[1], ARGV[1])
if redis.call('EXISTS', KEYS[1]) == 0 then redis.call('SREM', KEYS[2], KEYS[1]) end
return 1
