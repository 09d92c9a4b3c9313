-- Prepended to every script that changes state in a way a repeat would not
-- leave unchanged. The client may resend a command whose reply it did not
-- get (redis-py retries on timeouts and broken connections by default): the
-- last key names this call, and a repeat gets the first run's result back
-- instead of running again.
local op_key = KEYS[#KEYS]
local function once(body)
  local seen = redis.call('GET', op_key)
  if seen then return cjson.decode(seen) end
  local result = body()
  if type(result) == 'table' and result.err then return result end
  redis.call('SET', op_key, cjson.encode(result), 'PX', 600000)
  return result
end
