-- Claims up to ARGV[3] timers due at ARGV[1] for the sweep ARGV[2]; returns
-- {id, JSON, id, JSON, ...}. Claims of sweeps that never finished (their
-- deadline has passed) go back to the due set first, so a sweeper that died
-- before handing its timers out delays them, it does not lose them.
-- KEYS[1] due, KEYS[2] records, KEYS[3] claims (id -> deadline ms),
-- KEYS[4] claim owners (id -> "sweep score")
-- ARGV[4] claim lifetime (ms)
local t = redis.call('TIME')
local now_ms = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local batch = tonumber(ARGV[3])
local stale = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', now_ms, 'LIMIT', 0, batch)
for _, id in ipairs(stale) do
  local owner = redis.call('HGET', KEYS[4], id)
  if owner then
    local score = string.match(owner, ' (.*)$')
    redis.call('ZADD', KEYS[1], score, id)
    redis.call('HDEL', KEYS[4], id)
  end
  redis.call('ZREM', KEYS[3], id)
end
local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'WITHSCORES', 'LIMIT', 0, batch)
local out = {}
if #ids == 0 then return out end
-- A few bulk commands per batch rather than a few per timer.
local deadline = now_ms + tonumber(ARGV[4])
local members, claims, owners = {}, {}, {}
for i = 1, #ids, 2 do
  local id = ids[i]
  members[#members + 1] = id
  claims[#claims + 1] = deadline
  claims[#claims + 1] = id
  owners[#owners + 1] = id
  owners[#owners + 1] = ARGV[2] .. ' ' .. ids[i + 1]
end
redis.call('ZREM', KEYS[1], unpack(members))
redis.call('ZADD', KEYS[3], unpack(claims))
redis.call('HSET', KEYS[4], unpack(owners))
local records = redis.call('HMGET', KEYS[2], unpack(members))
for i, id in ipairs(members) do
  out[#out + 1] = id
  out[#out + 1] = records[i]
end
return out
