-- Replay: queues a task again, only while it is still "failed", and resets it in the same step, so a
-- claim never loads it in its failed state and two replays never queue it twice. A replayed task starts
-- afresh on its own printer: queued at once, on no backup, with the deadline the replay gives or none,
-- and its "replays" one more.
-- KEYS[1] task hash, KEYS[2] its printer's dispatch stream, KEYS[3] the unsettled jobs, KEYS[4] the
-- tasks with deadlines, KEYS[5] the tasks held until a not-before time.
-- ARGV: task ID, job ID, now (RFC 3339), wake channel ("" for none), wake message prefix, now in Unix
-- milliseconds, the new deadline as UTC text and in milliseconds ("" for none), the moment in Unix
-- milliseconds after which nothing is written, on Redis's clock ("" for none): a replay its caller gave
-- up on never takes effect later.
-- Reply: the new entry ID, nil when the task is no longer "failed", an error once the moment has passed.

if ARGV[9] and ARGV[9] ~= '' then
  local t = redis.call('TIME')
  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(ARGV[9]) then
    return redis.error_reply('replay: given up before it was written')
  end
end
if redis.call('HGET', KEYS[1], 'status') ~= 'failed' then return false end
local id = redis.call('XADD', KEYS[2], '*', 'task_id', ARGV[1], 'job_id', ARGV[2])
redis.call('HSET', KEYS[1], 'status', 'pending', 'attempts', '0', 'updated_at_utc', ARGV[3],
  'leased_until_utc', '', 'last_error', '', 'stream_id', id)
redis.call('HDEL', KEYS[1], 'routed_to_printer_id', 'backup_for', 'not_before_utc')
-- Each replay is a round of its own: the delivery says which, so an agent tells a replay (to print
-- again) from a redelivery of a round it already printed.
redis.call('HINCRBY', KEYS[1], 'replays', 1)
redis.call('ZREM', KEYS[5], ARGV[1])
if ARGV[8] and ARGV[8] ~= '' then
  redis.call('HSET', KEYS[1], 'print_by_utc', ARGV[7], 'print_by_ms', ARGV[8])
  redis.call('ZADD', KEYS[4], ARGV[8], ARGV[1])
else
  redis.call('HDEL', KEYS[1], 'print_by_utc', 'print_by_ms')
  redis.call('ZREM', KEYS[4], ARGV[1])
end
redis.call('ZADD', KEYS[3], ARGV[6], ARGV[2])
-- A channel with a hash tag is the branch's own on a cluster: SPUBLISH reaches only its shard.
local verb = string.find(ARGV[4], '{', 1, true) and 'SPUBLISH' or 'PUBLISH'
if ARGV[4] ~= '' then redis.pcall(verb, ARGV[4], ARGV[5] .. KEYS[2]) end
return id
