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

-- value, is_float of a stored field; nil and an error reply when it is not a number
local function read(field)
  local text = redis.call('HGET', tree, field)
  if not text then return nil, nil, fail('MALFORMED', field, 'missing') end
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

if redis.call('EXISTS', tree) == 0 then
  return redis.error_reply('NOTREE ' .. tree)
end
