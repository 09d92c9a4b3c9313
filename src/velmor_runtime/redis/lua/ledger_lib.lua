-- Shared by the ledger scripts (prepended to each). Numbers travel as text:
-- ints as decimal digits, floats with a point, an exponent or inf/nan, so
-- that a value keeps its type; '%.17g' gives back the exact double.
local tree = KEYS[1]

local function fail(kind, field, detail)
  return redis.error_reply(kind .. ' ' .. tree .. '\t' .. field .. '\t' .. detail)
end

local function is_float(text)
  return string.find(text, '[%.eEnN]') ~= nil
end

-- The stored texts of `fields`, read in one command: {field = text}; nil and
-- an error reply when the tree has no ledger or a field is missing.
local function fetch(fields)
  local texts = redis.call('HMGET', tree, unpack(fields))
  local found = {}
  for i, field in ipairs(fields) do
    if not texts[i] then
      if redis.call('EXISTS', tree) == 0 then return nil, redis.error_reply('NOTREE ' .. tree) end
      return nil, fail('MALFORMED', field, 'missing')
    end
    found[field] = texts[i]
  end
  return found, nil
end

-- value, is_float of a fetched field; nil and an error reply when it is not a number
local function number(found, field)
  local text = found[field]
  local value = tonumber(text)
  if value == nil then return nil, nil, fail('MALFORMED', field, 'not a number: ' .. text) end
  return value, is_float(text), nil
end

local function write(value, as_float)
  if as_float then
    local text = string.format('%.17g', value)
    if not is_float(text) then text = text .. '.0' end
    return text
  end
  if value > 9007199254740992 or value < -9007199254740992 then return nil end
  return string.format('%.0f', value)
end
