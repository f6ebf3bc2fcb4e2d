-- Values as the store writes and reads them.

-- Whether byte b is white space as %s reads it (space, \t, \n, \v, \f, \r).
local function is_space(b) return b == 32 or (b >= 9 and b <= 13) end

local function trim(s)
  s = s or ''
  -- Most values have no space at either end: their first and last bytes tell, without a pattern.
  local a = string.byte(s, 1)
  if a == nil or (not is_space(a) and not is_space(string.byte(s, -1))) then return s end
  return string.match(s, '^%s*(.-)%s*$')
end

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
