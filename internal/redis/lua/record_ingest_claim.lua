-- Record ingest claim: a poller is claiming a row; the record is scored by the time of the claim.
-- KEYS[1] the branch's claims, KEYS[2] the set of claim keys.
-- ARGV[1] the member ("<row>:<claimant>"), ARGV[2] now in Unix milliseconds.
-- Reply: the score.

redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('SADD', KEYS[2], KEYS[1])
return tonumber(ARGV[2])
