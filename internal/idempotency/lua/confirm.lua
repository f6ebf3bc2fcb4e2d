-- Confirm: a write to an answered record, for the replicas to confirm (the caller waits for them): a
-- replica that has it has everything the primary wrote before, the job the record names too.
-- KEYS[1] the record.
-- Reply: 1, or 0 when the record is not answered (gone, or taken anew).

if redis.call('HGET', KEYS[1], 'state') ~= 'done' then return 0 end
redis.call('HINCRBY', KEYS[1], 'confirms', 1)
return 1
