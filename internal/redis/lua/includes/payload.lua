-- Whether a task's payload decodes the way the service reads records: an object whose known members
-- have the right types, a member found by its exact name or else by one differing only in case.

local function payload_member(obj, name)
  local v = obj[name]
  if v ~= nil then return v end
  for k, val in pairs(obj) do
    if type(k) == 'string' and string.lower(k) == name then return val end
  end
  return nil
end

local function payload_absent(v) return v == nil or v == cjson.null end
local function payload_object(v) return type(v) == 'table' and (next(v) == nil or type(next(v)) == 'string') end
local function payload_array(v) return type(v) == 'table' and (next(v) == nil or type(next(v)) == 'number') end
local function payload_text(v) return payload_absent(v) or type(v) == 'string' end
local function payload_int(v)
  return payload_absent(v) or (type(v) == 'number' and v == math.floor(v) and v >= -9223372036854775808 and
    v < 9223372036854775808)
end

local function payload_loads(p)
  if not p or p == '' then return true end
  local ok, v = pcall(cjson.decode, p)
  if not ok then return false end
  if v == cjson.null then return true end
  if not payload_object(v) or not payload_text(payload_member(v, 'order_ref')) or
      not payload_text(payload_member(v, 'printer_id')) then
    return false
  end
  local items = payload_member(v, 'items')
  if payload_absent(items) then return true end
  if not payload_array(items) then return false end
  for _, it in ipairs(items) do
    if not payload_absent(it) and (not payload_object(it) or not payload_text(payload_member(it, 'name')) or
        not payload_int(payload_member(it, 'quantity')) or not payload_text(payload_member(it, 'category'))) then
      return false
    end
  end
  return true
end
