-- Stores a record under the next id of its unit and, with KEYS[3], queues
-- the id there as well; returns the id.
-- KEYS[1] records (id -> JSON), KEYS[2] sequence, KEYS[3] optional list
local id = redis.call('INCR', KEYS[2])
redis.call('HSET', KEYS[1], id, ARGV[1])
if KEYS[3] then redis.call('RPUSH', KEYS[3], id) end
return id
