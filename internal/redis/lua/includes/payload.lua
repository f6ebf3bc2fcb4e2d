-- Whether a task's payload (payload_json) decodes the way the service reads it (decodeTask, the JSON
-- rules of internal/platform/json.h): one JSON value and nothing after it; null, or an object whose
-- known members have the right types. A member is found by its exact name, else by the last one that
-- differs from it only in ASCII letter case; an integer is one written without fraction or exponent
-- within the signed 64-bit range; a number too large for a double is refused wherever it stands.
-- The JSON text is read as written, not through cjson, which keeps neither the order of members, nor
-- an empty object apart from an empty list, nor the form of numbers.
-- tests/redis/payload_rule_test.cpp runs one table of payloads through this and through decodeTask.

-- The form the server writes, which always decodes: checked first, with a few anchored matches.
local PAYLOAD_TEXT = '"[^"\\%z\1-\31]*"'
local function payload_canonical(p)
  local _, e = string.find(p, '^{"order_ref":' .. PAYLOAD_TEXT .. ',"printer_id":' .. PAYLOAD_TEXT .. ',"items":')
  if not e then return false end
  local i = e + 1
  if string.sub(p, i) == 'null}' then return true end
  if string.sub(p, i, i) ~= '[' then return false end
  i = i + 1
  if string.sub(p, i) == ']}' then return true end
  while true do
    local sign, digits
    _, e, sign, digits = string.find(p, '^{"name":' .. PAYLOAD_TEXT .. ',"quantity":(%-?)(%d+),"category":' ..
      PAYLOAD_TEXT .. '}', i)
    if not e or #digits > 18 or (string.sub(digits, 1, 1) == '0' and (#digits > 1 or sign == '-')) then
      return false
    end
    i = e + 1
    local c = string.sub(p, i, i)
    if c == ']' then return string.sub(p, i + 1) == '}' end
    if c ~= ',' then return false end
    i = i + 1
  end
end

local PAYLOAD_ESCAPES = {['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t'}

local function payload_ws(s, i)
  local _, e = string.find(s, '^[ \t\n\r]*', i)
  return e + 1
end

-- The string starting at s[i] ('"'): the index after it and its text (\u escapes beyond ASCII as a
-- byte no name holds); nil when malformed.
local function payload_string(s, i)
  local parts, j = {}, i + 1
  while true do
    local a, b = string.find(s, '^[^"\\%z\1-\31]*', j)
    if b >= a then parts[#parts + 1] = string.sub(s, a, b) end
    j = b + 1
    local c = string.sub(s, j, j)
    if c == '"' then return j + 1, table.concat(parts) end
    if c ~= '\\' then return nil end
    local e = string.sub(s, j + 1, j + 1)
    if e == 'u' then
      local hex = string.match(s, '^%x%x%x%x', j + 2)
      if not hex then return nil end
      local cp = tonumber(hex, 16)
      j = j + 6
      if cp >= 0xD800 and cp <= 0xDBFF then
        local low = string.match(s, '^\\u(%x%x%x%x)', j)
        if not low then return nil end
        local l = tonumber(low, 16)
        if l < 0xDC00 or l > 0xDFFF then return nil end
        j = j + 6
        cp = 0x10000
      elseif cp >= 0xDC00 and cp <= 0xDFFF then
        return nil
      end
      if cp < 128 then parts[#parts + 1] = string.char(cp) else parts[#parts + 1] = '\255' end
    elseif PAYLOAD_ESCAPES[e] then
      parts[#parts + 1] = PAYLOAD_ESCAPES[e]
      j = j + 2
    else
      return nil
    end
  end
end

-- The number starting at s[i]: the index after it, and whether it is a signed 64-bit integer; nil
-- when malformed or too large for a double.
local function payload_number(s, i)
  local a, b, sign, digits = string.find(s, '^(%-?)(%d+)', i)
  if not a or (#digits > 1 and string.sub(digits, 1, 1) == '0') then return nil end
  local j, int = b + 1, true
  local _, f = string.find(s, '^%.%d+', j)
  if f then j, int = f + 1, false elseif string.sub(s, j, j) == '.' then return nil end
  local _, x = string.find(s, '^[eE][+-]?%d+', j)
  if x then j, int = x + 1, false elseif string.find(s, '^[eE]', j) then return nil end
  if not int then
    local v = tonumber(string.sub(s, i, j - 1))
    if v == nil or v == math.huge or v == -math.huge then return nil end
    return j, false
  end
  digits = string.match(digits, '^0*(%d-)$')
  if digits == '' then digits = '0' end
  if #digits < 19 then return j, true end
  if #digits > 19 then
    return (#digits <= 309 or tonumber(string.sub(s, i, j - 1)) ~= math.huge) and j or nil, false
  end
  return j, digits <= (sign == '-' and '9223372036854775808' or '9223372036854775807')
end

-- Any JSON value starting at s[i]: the index after it, or nil when malformed. Nesting is followed
-- without recursion, as deep as the service's reader goes.
local function payload_skip(s, i)
  local stack, depth = {}, 0
  while true do
    i = payload_ws(s, i)
    local c = string.sub(s, i, i)
    local closed = false
    if c == '{' or c == '[' then
      depth = depth + 1
      if depth > 10000 then return nil end
      stack[depth] = c
      i = payload_ws(s, i + 1)
      local close = c == '{' and '}' or ']'
      if string.sub(s, i, i) == close then
        depth, i, closed = depth - 1, i + 1, true
      elseif c == '{' then
        if string.sub(s, i, i) ~= '"' then return nil end
        i = payload_string(s, i)
        if not i then return nil end
        i = payload_ws(s, i)
        if string.sub(s, i, i) ~= ':' then return nil end
        i = i + 1
      end
    elseif c == '"' then
      i = payload_string(s, i)
      closed = true
    elseif c == '-' or string.find(c, '^%d') then
      i = payload_number(s, i)
      closed = true
    elseif string.sub(s, i, i + 3) == 'null' or string.sub(s, i, i + 3) == 'true' then
      i, closed = i + 4, true
    elseif string.sub(s, i, i + 4) == 'false' then
      i, closed = i + 5, true
    else
      return nil
    end
    if not i then return nil end
    -- After a whole value: the next member or element, or the end of as many containers as end here.
    while closed do
      if depth == 0 then return i end
      i = payload_ws(s, i)
      local d = string.sub(s, i, i)
      if d == ',' then
        i = payload_ws(s, i + 1)
        if stack[depth] == '{' then
          if string.sub(s, i, i) ~= '"' then return nil end
          i = payload_string(s, i)
          if not i then return nil end
          i = payload_ws(s, i)
          if string.sub(s, i, i) ~= ':' then return nil end
          i = i + 1
        end
        closed = false
      elseif d == (stack[depth] == '{' and '}' or ']') then
        depth, i = depth - 1, i + 1
      else
        return nil
      end
    end
  end
end

-- The members of the object starting at s[i] that `names` asks for, each as the start of its value;
-- and the index after the object. nil when malformed.
local function payload_members(s, i, names)
  local exact, folded = {}, {}
  i = payload_ws(s, i + 1)
  if string.sub(s, i, i) == '}' then return exact, i + 1 end
  while true do
    if string.sub(s, i, i) ~= '"' then return nil end
    local key
    i, key = payload_string(s, i)
    if not i then return nil end
    i = payload_ws(s, i)
    if string.sub(s, i, i) ~= ':' then return nil end
    local at = payload_ws(s, i + 1)
    if names[key] then
      exact[key] = at
    else
      local lower = string.lower(key)
      if names[lower] then folded[lower] = at end
    end
    i = payload_skip(s, at)
    if not i then return nil end
    i = payload_ws(s, i)
    local c = string.sub(s, i, i)
    if c == '}' then break end
    if c ~= ',' then return nil end
    i = payload_ws(s, i + 1)
  end
  for name in pairs(names) do
    if not exact[name] then exact[name] = folded[name] end
  end
  return exact, i + 1
end

local function payload_is(s, at, kind)
  if not at then return true end
  local c = string.sub(s, at, at)
  if c == 'n' then return true end
  if kind == 'text' then return c == '"' end
  if kind == 'int' then
    local _, int = payload_number(s, at)
    return int == true
  end
  return c == kind
end

local PAYLOAD_NAMES = {order_ref = true, printer_id = true, items = true}
local ITEM_NAMES = {name = true, quantity = true, category = true}

local function payload_scan(p)
  local i = payload_ws(p, 1)
  local last = payload_skip(p, i)
  if not last or payload_ws(p, last) <= #p then return false end
  if string.sub(p, i, i + 3) == 'null' then return true end
  if string.sub(p, i, i) ~= '{' then return false end
  local m = payload_members(p, i, PAYLOAD_NAMES)
  if not payload_is(p, m.order_ref, 'text') or not payload_is(p, m.printer_id, 'text') or
      not payload_is(p, m.items, '[') then
    return false
  end
  if not m.items or string.sub(p, m.items, m.items) == 'n' then return true end
  local j = payload_ws(p, m.items + 1)
  if string.sub(p, j, j) == ']' then return true end
  while true do
    local c = string.sub(p, j, j)
    if c == '{' then
      local it, after = payload_members(p, j, ITEM_NAMES)
      if not payload_is(p, it.name, 'text') or not payload_is(p, it.quantity, 'int') or
          not payload_is(p, it.category, 'text') then
        return false
      end
      j = after
    elseif c == 'n' then
      j = j + 4
    else
      return false
    end
    j = payload_ws(p, j)
    if string.sub(p, j, j) == ']' then return true end
    j = payload_ws(p, j + 1)
  end
end

local function payload_loads(p)
  if not p or p == '' then return true end
  return payload_canonical(p) or payload_scan(p)
end
