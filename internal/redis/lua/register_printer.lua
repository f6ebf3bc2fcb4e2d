-- Register printer: the printer's hash and its place in the branch's set, and its backup as the
-- registration says, all in one step. A registration its caller gave up on (Redis stalled past the
-- moment) never takes effect later, so it cannot undo a newer one sent after the failure.
-- KEYS[1] the printer's hash, KEYS[2] the branch's set of printers, KEYS[3] the printers with a backup.
-- ARGV: restaurant ID, branch ID, printer ID, name, role, now (RFC 3339), what to do with the backup
-- ("keep", "remove" or "set"), the backup printer ID (with "set"), the member of the backup set, the
-- moment in Unix milliseconds after which nothing is written, on Redis's clock ("" for none).
-- Reply: "OK", or the error of the write Redis refused.

if ARGV[10] ~= '' then
  local t = redis.call('TIME')
  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(ARGV[10]) then
    return redis.error_reply('register printer: given up before it was written')
  end
end
local function failed(r) return type(r) == 'table' and r.err ~= nil end
local r = redis.pcall('HSET', KEYS[1], 'restaurant_id', ARGV[1], 'branch_id', ARGV[2], 'printer_id', ARGV[3],
  'name', ARGV[4], 'role', ARGV[5], 'updated_at_utc', ARGV[6])
if failed(r) then return r end
r = redis.pcall('SADD', KEYS[2], ARGV[3])
if failed(r) then return r end
if ARGV[7] == 'remove' then
  r = redis.pcall('HDEL', KEYS[1], 'backup_printer_id')
  if failed(r) then return r end
  r = redis.pcall('SREM', KEYS[3], ARGV[9])
  if failed(r) then return r end
elseif ARGV[7] == 'set' then
  r = redis.pcall('HSET', KEYS[1], 'backup_printer_id', ARGV[8])
  if failed(r) then return r end
  r = redis.pcall('SADD', KEYS[3], ARGV[9])
  if failed(r) then return r end
end
return redis.status_reply('OK')
