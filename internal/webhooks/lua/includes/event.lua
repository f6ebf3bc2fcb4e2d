-- A webhook event, written in the same step as the change it tells of: an entry of the branch's outbox
-- stream, and that stream named in the set the senders look at.
local function emit_event(outbox, streams, kind, data, at)
  redis.call('XADD', outbox, '*', 'type', kind, 'data', cjson.encode(data), 'created_at_utc', at)
  redis.call('SADD', streams, outbox)
end
