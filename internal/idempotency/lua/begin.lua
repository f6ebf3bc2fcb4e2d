-- Begin: takes an Idempotency-Key when it has no record, or tells what its record says.
-- KEYS[1] the record. ARGV[1] the request's fingerprint, ARGV[2] the holder's token, ARGV[3] the hold in
-- milliseconds.
-- Reply: {"first"}, {"pending"}, {"mismatch"} or {"done", status, content type, body, unconfirmed ("1" or "")}.

local r = redis.call('HMGET', KEYS[1], 'state', 'request', 'status', 'content_type', 'body', 'unconfirmed')
if not r[1] then
  redis.call('HSET', KEYS[1], 'state', 'pending', 'request', ARGV[1], 'holder', ARGV[2])
  redis.call('PEXPIRE', KEYS[1], ARGV[3])
  return {'first'}
end
if r[2] ~= ARGV[1] then return {'mismatch'} end
if r[1] == 'done' then return {'done', r[3], r[4], r[5], r[6] or ''} end
return {'pending'}
