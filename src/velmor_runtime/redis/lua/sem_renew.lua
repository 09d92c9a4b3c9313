-- Extends the caller's leases that are still valid; returns those renewed.
-- KEYS[1] leases, ARGV[1] lease length (ms), ARGV[2..] lease members
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local renewed = {}
for i = 2, #ARGV do
  local expiry = redis.call('ZSCORE', KEYS[1], ARGV[i])
  if expiry and tonumber(expiry) > now then
    redis.call('ZADD', KEYS[1], 'XX', now + tonumber(ARGV[1]), ARGV[i])
    renewed[#renewed + 1] = ARGV[i]
  elseif expiry then
    redis.call('ZREM', KEYS[1], ARGV[i])
  end
end
return renewed
