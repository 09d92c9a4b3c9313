-- Capacity (false when never set) and the number of live leases of a queue.
-- KEYS[1] capacity, KEYS[2] leases
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
return {redis.call('GET', KEYS[1]), redis.call('ZCOUNT', KEYS[2], '(' .. now, '+inf')}
