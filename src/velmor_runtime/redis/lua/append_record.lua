-- Stores a record under the next id of its unit and, given a list key, queues
-- the id there as well; returns the id.
-- KEYS[1] records (id -> JSON), KEYS[2] sequence, KEYS[3] list (optional), then the call's key
return once(function()
  local id = redis.call('INCR', KEYS[2])
  redis.call('HSET', KEYS[1], id, ARGV[1])
  if #KEYS == 4 then redis.call('RPUSH', KEYS[3], id) end
  return id
end)
