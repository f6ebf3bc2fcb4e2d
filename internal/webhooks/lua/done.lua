-- Done: an outbox entry every endpoint has; it is acknowledged and deleted, so the stream holds only
-- what is still to deliver.
-- KEYS[1] the outbox stream. ARGV[1] the group, ARGV[2] the entry ID.
-- Reply: 1.

redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
return 1
