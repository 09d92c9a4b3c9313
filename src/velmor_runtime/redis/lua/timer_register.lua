-- KEYS[1] due (id -> resume_at), KEYS[2] records (id -> JSON), KEYS[3] sequence
-- ARGV[1] resume_at as a float text, ARGV[2] the record's JSON
return once(function()
  local id = redis.call('INCR', KEYS[3])
  redis.call('HSET', KEYS[2], id, ARGV[2])
  redis.call('ZADD', KEYS[1], ARGV[1], id)
  return id
end)
