-- Reading a dispatch stream's consumer group.

-- @include "values"

-- The fields of the group `group` of `stream` (XINFO GROUPS), as a table; nil when the stream or the
-- group does not exist.
local function group_info(stream, group)
  local ok, groups = pcall(redis.call, 'XINFO', 'GROUPS', stream)
  if not ok then return nil end
  for _, g in ipairs(groups) do
    local f = {}
    for i = 1, #g, 2 do f[g[i]] = g[i + 1] end
    if f['name'] == group then return f end
  end
  return nil
end

-- The time part of a stream entry ID, in milliseconds.
local function entry_ms(id) return tonumber(string.match(id, '^(%d+)')) end

-- The entry's task ID, trimmed; nil when missing or blank.
local function entry_task(fields)
  for i = 1, #fields, 2 do
    if fields[i] == 'task_id' then
      local v = trim(fields[i + 1])
      if v ~= '' then return v end
      return nil
    end
  end
  return nil
end
