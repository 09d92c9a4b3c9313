-- Takes one token of a queue if one is free, as a lease on the server's clock.
-- KEYS[1] capacity (absent: ARGV[1] applies), KEYS[2] leases: member -> expiry (ms)
-- ARGV[1] default capacity, ARGV[2] lease length (ms), ARGV[3] lease member,
-- new for every call
-- Returns 1 when the lease was taken, 0 when the queue is full.
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local stored = redis.call('GET', KEYS[1])
local capacity = tonumber(stored or ARGV[1])
if capacity == nil then
  return redis.error_reply('MALFORMED ' .. KEYS[1] .. '\tcapacity is not a number: ' .. stored)
end
-- Leases of holders that died (or stopped renewing) come back here.
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
-- The member names the call: a resent call (the client lost the reply) finds
-- its lease and reports it instead of taking a second one.
if redis.call('ZSCORE', KEYS[2], ARGV[3]) then return 1 end
if redis.call('ZCARD', KEYS[2]) < capacity then
  redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[3])
  return 1
end
return 0
