-- Ends the sweep ARGV[1] for the timers ARGV[3..]: with ARGV[2] = 'done' they
-- are deleted, with 'undo' they go back to the due set. Only timers that this
-- sweep still owns are touched; returns their ids.
-- KEYS[1] due, KEYS[2] records, KEYS[3] claims, KEYS[4] claim owners
return once(function()
  local settled = {}
  if #ARGV < 3 then return settled end
  local ids = {}
  for i = 3, #ARGV do ids[#ids + 1] = ARGV[i] end
  local owners = redis.call('HMGET', KEYS[4], unpack(ids))
  local prefix = ARGV[1] .. ' '
  local due = {}
  for i, id in ipairs(ids) do
    local owner = owners[i]
    if owner and string.sub(owner, 1, #prefix) == prefix then
      settled[#settled + 1] = id
      due[#due + 1] = string.sub(owner, #prefix + 1)
      due[#due + 1] = id
    end
  end
  if #settled == 0 then return settled end
  redis.call('HDEL', KEYS[4], unpack(settled))
  redis.call('ZREM', KEYS[3], unpack(settled))
  if ARGV[2] == 'done' then
    redis.call('HDEL', KEYS[2], unpack(settled))
  else
    redis.call('ZADD', KEYS[1], unpack(due))
  end
  return settled
end)
