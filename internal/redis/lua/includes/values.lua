-- Values as the store writes and reads them.

local function trim(s) return string.match(s or '', '^%s*(.-)%s*$') end

-- Integers as the service reads them: [+-]digits, anything else is 0.
local function int_of(s)
  if type(s) ~= 'string' or not string.match(s, '^[+-]?%d+$') then return 0 end
  return tonumber(s)
end

local function int_text(n) return string.format('%d', n) end

-- A hash from HGETALL's flat reply.
local function as_hash(flat)
  local h = {}
  for i = 1, #flat, 2 do h[flat[i]] = flat[i + 1] end
  return h
end

local function error_text(e)
  if type(e) == 'table' and e.err then return e.err end
  return tostring(e)
end
