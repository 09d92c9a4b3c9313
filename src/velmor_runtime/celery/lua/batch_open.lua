-- Opens a batch under its deduplication key, or joins the one already open.
-- KEYS[1] meta (hash), KEYS[2] subscribers (hash: pair -> waiting | fired | handed |
-- delivered | collected), KEYS[3] member ids (set)
-- ARGV[1] ids as JSON, ARGV[2] return_when (all | any | first_success),
-- ARGV[3] the subscribing pair, ARGV[4] retention in ms, ARGV[5..] the ids
-- Returns {created 0|1, ids JSON, reason the batch has fired for or '', joined
-- 0|1 (the pair was not subscribed before), subscribers now fired...}
local meta, subs, members = KEYS[1], KEYS[2], KEYS[3]
if redis.call('EXISTS', meta) == 1 then
  local ids = redis.call('HGET', meta, 'ids')
  local fired = redis.call('HGET', meta, 'fired')
  if not ids or not fired then
    return redis.error_reply('MALFORMED ' .. meta .. '\tnot a spawn batch')
  end
  if redis.call('HEXISTS', subs, ARGV[3]) == 1 then
    return {0, ids, fired == '0' and '' or fired, 0}
  end
  if fired == '0' then
    redis.call('HSET', subs, ARGV[3], 'waiting')
    return {0, ids, '', 1}
  end
  -- The batch has resumed its first subscribers already: this one resumes at once.
  redis.call('HSET', subs, ARGV[3], 'fired')
  return {0, ids, fired, 1, ARGV[3]}
end
local ttl = tonumber(ARGV[4])
local count = #ARGV - 4
redis.call('HSET', meta, 'ids', ARGV[1], 'count', count, 'return_when', ARGV[2],
           'filed', 0, 'succeeded', 0, 'fired', '0')
redis.call('HSET', subs, ARGV[3], 'waiting')
for i = 5, #ARGV do redis.call('SADD', members, ARGV[i]) end
redis.call('PEXPIRE', meta, ttl)
redis.call('PEXPIRE', subs, ttl)
if count > 0 then redis.call('PEXPIRE', members, ttl) end
if count == 0 then
  -- Nothing to wait for: every clause holds at once.
  local fired = fire(meta, subs, 'return_when')
  local reply = {1, ARGV[1], 'return_when', 1}
  for _, s in ipairs(fired) do reply[#reply + 1] = s end
  return reply
end
return {1, ARGV[1], '', 1}
