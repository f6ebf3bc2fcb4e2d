-- What a printer's presence entry says (internal/presence/entry.h is the same rule in C++): the entry
-- is the JSON object the server holding the agent's session writes; the printer is online while its
-- last sign of life is at most two of that server's ping periods old, and dispatch holds while it
-- reports a condition it cannot print in.

local PRESENCE_HOLDS = {paper_out = true, cover_open = true, offline = true, error = true, not_responding = true}

-- The entry from its stored text; nil when there is none or it does not decode.
local function presence_entry(raw)
  if not raw then return nil end
  local ok, e = pcall(cjson.decode, raw)
  if ok and type(e) == 'table' then return e end
  return nil
end

local function presence_online(e, now_ms)
  return e ~= nil and now_ms - (tonumber(e.seen_ms) or 0) <= 2 * (tonumber(e.ping_ms) or 0)
end

local function presence_holds(condition) return PRESENCE_HOLDS[condition] == true end
