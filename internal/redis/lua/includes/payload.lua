-- Whether a task's payload (payload_json) decodes the way the service reads it (decodeTask, the JSON
-- rules of internal/platform/json.h): one JSON value and nothing after it; null, or an object whose
-- known members have the right types. A member is found by its exact name, else by the last one that
-- differs from it only in ASCII letter case; an integer is one written without fraction or exponent
-- within the signed 64-bit range; a number too large for a double is refused wherever it stands.
-- The JSON text is read as written, in one pass, not through cjson, which keeps neither the order of
-- members, nor an empty object apart from an empty list, nor the form of numbers.
-- tests/redis/payload_rule_test.cpp runs one table of payloads through this and through decodeTask.

local pl_byte, pl_find, pl_sub, pl_lower = string.byte, string.find, string.sub, string.lower

local function pl_ws(s, i)
  local b = pl_byte(s, i)
  if b ~= 32 and b ~= 10 and b ~= 13 and b ~= 9 then return i end
  local _, e = pl_find(s, '^[ \t\n\r]*', i)
  return e + 1
end

-- The reader of any JSON text, made only when a payload is not in the form the server writes (so that
-- the common call defines none of its functions).
local function pl_reader()
  local PL_ESCAPES = {['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t'}
  local PL_PAYLOAD = {order_ref = 'text', printer_id = 'text', items = 'items'}
  local PL_ITEM = {name = 'text', quantity = 'int', category = 'text'}

  -- The string starting at s[i] ('"'): the index after it and its text (\u escapes beyond ASCII as a
  -- byte no name holds); nil when malformed.
  local function pl_string(s, i)
    local _, e, plain = pl_find(s, '^"([^"\\%z\1-\31]*)"', i)
    if e then return e + 1, plain end
    local parts, j = {}, i + 1
    while true do
      local a, b = pl_find(s, '^[^"\\%z\1-\31]*', j)
      if b >= a then parts[#parts + 1] = pl_sub(s, a, b) end
      j = b + 1
      local c = pl_sub(s, j, j)
      if c == '"' then return j + 1, table.concat(parts) end
      if c ~= '\\' then return nil end
      local x = pl_sub(s, j + 1, j + 1)
      if x == 'u' then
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
      elseif PL_ESCAPES[x] then
        parts[#parts + 1] = PL_ESCAPES[x]
        j = j + 2
      else
        return nil
      end
    end
  end

  -- The number starting at s[i]: the index after it, and whether it is a signed 64-bit integer; nil
  -- when malformed or too large for a double.
  local function pl_number(s, i)
    local _, e, sign, digits, frac, exp = pl_find(s, '^(%-?)(%d+)(%.?%d*)([eE]?[+-]?%d*)', i)
    if not e or (#digits > 1 and pl_byte(digits, 1) == 48) or frac == '.' or
        (exp ~= '' and not pl_find(exp, '%d')) then
      return nil
    end
    if frac ~= '' or exp ~= '' or #digits > 19 then
      local v = tonumber(pl_sub(s, i, e))
      if v == nil or v == math.huge or v == -math.huge then return nil end
      return e + 1, false
    end
    if #digits < 19 then return e + 1, true end
    return e + 1, digits <= (sign == '-' and '9223372036854775808' or '9223372036854775807')
  end

  local pl_value

  -- The object starting at s[i] ('{'): the index after it, and whether the members `names` asks for
  -- (name -> kind) have their kinds.
  local function pl_object(s, i, names, depth)
    local exact, folded
    if names then exact, folded = {}, {} end
    i = pl_ws(s, i + 1)
    if pl_byte(s, i) == 125 then return i + 1, true end
    while true do
      if pl_byte(s, i) ~= 34 then return nil end
      local key
      i, key = pl_string(s, i)
      if not i then return nil end
      i = pl_ws(s, i)
      if pl_byte(s, i) ~= 58 then return nil end
      i = pl_ws(s, i + 1)
      local kind, into
      if names then
        kind = names[key]
        if kind then
          into = exact
        else
          key = pl_lower(key)
          kind = names[key]
          if kind then into = folded end
        end
      end
      local ok
      i, ok = pl_value(s, i, kind, depth)
      if not i then return nil end
      if into then into[key] = ok end
      i = pl_ws(s, i)
      local b = pl_byte(s, i)
      if b == 125 then break end
      if b ~= 44 then return nil end
      i = pl_ws(s, i + 1)
    end
    if names then
      for name in pairs(names) do
        local v = exact[name]
        if v == nil then v = folded[name] end
        if v == false then return i + 1, false end
      end
    end
    return i + 1, true
  end

  -- The value starting at s[i]: the index after it (nil when malformed), and whether it is of `kind`
  -- ("payload", "items", "item", "text", "int"; nil: any). null is of every kind: the field stays empty.
  pl_value = function(s, i, kind, depth)
    local b = pl_byte(s, i)
    if b == 123 then
      if depth >= 10000 then return nil end
      if kind == 'payload' then return pl_object(s, i, PL_PAYLOAD, depth + 1) end
      if kind == 'item' then return pl_object(s, i, PL_ITEM, depth + 1) end
      local after = pl_object(s, i, nil, depth + 1)
      return after, kind == nil
    elseif b == 91 then
      if depth >= 10000 then return nil end
      local ok, element = kind == nil or kind == 'items', nil
      if kind == 'items' then element = 'item' end
      i = pl_ws(s, i + 1)
      if pl_byte(s, i) == 93 then return i + 1, ok end
      while true do
        local v
        i, v = pl_value(s, i, element, depth + 1)
        if not i then return nil end
        if not v then ok = false end
        i = pl_ws(s, i)
        b = pl_byte(s, i)
        if b == 93 then return i + 1, ok end
        if b ~= 44 then return nil end
        i = pl_ws(s, i + 1)
      end
    elseif b == 34 then
      local after = pl_string(s, i)
      return after, kind == nil or kind == 'text'
    elseif b == 45 or (b and b >= 48 and b <= 57) then
      local after, int = pl_number(s, i)
      return after, kind == nil or (kind == 'int' and int)
    elseif pl_sub(s, i, i + 3) == 'null' then
      return i + 4, true
    elseif pl_sub(s, i, i + 3) == 'true' then
      return i + 4, kind == nil
    elseif pl_sub(s, i, i + 4) == 'false' then
      return i + 5, kind == nil
    end
    return nil
  end

  return pl_value
end

-- The form the server writes, which always decodes, is recognised with a few anchored matches, much
-- cheaper than reading the text token by token.
-- Written out whole (a string ".." runs on every call): PL_TEXT is '"[^"\\%z\1-\31]*"'.
local PL_HEAD = '^{"order_ref":"[^"\\%z\1-\31]*","printer_id":"[^"\\%z\1-\31]*","items":'
local PL_ITEM_FORM = '^{"name":"[^"\\%z\1-\31]*","quantity":(%-?)(%d+),"category":"[^"\\%z\1-\31]*"}'

-- The ends are compared byte by byte, or as a substring once the length says it is the end: a
-- substring of the rest of the text would be a new string on every call.
local function pl_written(p)
  local _, e = pl_find(p, PL_HEAD)
  if not e then return false end
  local i = e + 1
  local n = #p
  if n == i + 4 and pl_sub(p, i, n) == 'null}' then return true end
  if pl_byte(p, i) ~= 91 then return false end
  i = i + 1
  if n == i + 1 and pl_byte(p, i) == 93 and pl_byte(p, n) == 125 then return true end
  while true do
    local sign, digits
    _, e, sign, digits = pl_find(p, PL_ITEM_FORM, i)
    if not e or #digits > 18 or (pl_byte(digits, 1) == 48 and (#digits > 1 or sign == '-')) then return false end
    i = e + 1
    local b = pl_byte(p, i)
    if b == 93 then return n == i + 1 and pl_byte(p, n) == 125 end
    if b ~= 44 then return false end
    i = i + 1
  end
end

local function payload_loads(p)
  if not p or p == '' then return true end
  if pl_written(p) then return true end
  local ok, after, fits = pcall(pl_reader(), p, pl_ws(p, 1), 'payload', 0)
  -- A nesting deeper than Lua's call stack is refused (the decoder goes to 10,000 levels).
  if not ok or not after then return false end
  return fits and pl_ws(p, after) > #p
end
