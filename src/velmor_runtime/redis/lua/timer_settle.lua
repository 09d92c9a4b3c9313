-- Ends the sweep ARGV[1] for the timers ARGV[3..]: with ARGV[2] = 'done' they
-- are deleted, with 'undo' they go back to the due set. Only timers that this
-- sweep still owns are touched; returns their ids.
-- KEYS[1] due, KEYS[2] records, KEYS[3] claims, KEYS[4] claim owners
return once(function()
  local settled = {}
  local prefix = ARGV[1] .. ' '
  for i = 3, #ARGV do
    local id = ARGV[i]
    local owner = redis.call('HGET', KEYS[4], id)
    if owner and string.sub(owner, 1, #prefix) == prefix then
      redis.call('HDEL', KEYS[4], id)
      redis.call('ZREM', KEYS[3], id)
      if ARGV[2] == 'done' then
        redis.call('HDEL', KEYS[2], id)
      else
        redis.call('ZADD', KEYS[1], string.sub(owner, #prefix + 1), id)
      end
      settled[#settled + 1] = id
    end
  end
  return settled
end)
