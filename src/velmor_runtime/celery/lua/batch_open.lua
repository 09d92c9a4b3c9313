-- Opens a batch under its deduplication key, or joins the one already open.
-- KEYS[1] meta (hash), KEYS[2] subscribers (hash: pair -> waiting | fired |
-- handed | delivered | collected), KEYS[3] member ids (set)
-- ARGV[1] ids as JSON, ARGV[2] return_when (all | any | first_success),
-- ARGV[3] the subscribing pair, ARGV[4] retention in ms, ARGV[5] how long
-- the opener has to send the batch's tasks, in ms, ARGV[6] the tasks as
-- JSON (kept until the opener says they are sent), ARGV[7..] the ids
-- Returns {created 0|1, ids JSON, tasks JSON to send again or '',
-- subscribers fired now...}. A joiner is handed the tasks when the opener
-- has not said they were sent within its time (it died while sending): it
-- sends them again, and has the same time to say so.
local meta, subs, members = KEYS[1], KEYS[2], KEYS[3]
local now = redis.call('TIME')
now = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
if redis.call('EXISTS', meta) == 1 then
  local ids = redis.call('HGET', meta, 'ids')
  local fired = redis.call('HGET', meta, 'fired')
  if not ids or not fired then
    return redis.error_reply('MALFORMED ' .. meta .. '\tnot a spawn batch')
  end
  local resend = ''
  if redis.call('HGET', meta, 'sent') == '0' and tonumber(redis.call('HGET', meta, 'send_by')) < now then
    redis.call('HSET', meta, 'send_by', now + tonumber(ARGV[5]))
    resend = redis.call('HGET', meta, 'tasks') or ''
  end
  local state = redis.call('HGET', subs, ARGV[3])
  if state then return {0, ids, resend} end
  if fired == '0' then
    redis.call('HSET', subs, ARGV[3], 'waiting')
    return {0, ids, resend}
  end
  -- The batch has resumed its first subscribers already: this one resumes at once.
  redis.call('HSET', subs, ARGV[3], 'fired')
  return {0, ids, resend, ARGV[3]}
end
local ttl = tonumber(ARGV[4])
local count = #ARGV - 6
redis.call('HSET', meta, 'ids', ARGV[1], 'count', count, 'return_when', ARGV[2],
           'filed', 0, 'succeeded', 0, 'fired', '0',
           'sent', '0', 'send_by', now + tonumber(ARGV[5]), 'tasks', ARGV[6])
redis.call('HSET', subs, ARGV[3], 'waiting')
for i = 7, #ARGV do redis.call('SADD', members, ARGV[i]) end
redis.call('PEXPIRE', meta, ttl)
redis.call('PEXPIRE', subs, ttl)
if count > 0 then redis.call('PEXPIRE', members, ttl) end
if count == 0 then
  -- Nothing to wait for: every clause holds at once.
  local reply = {1, ARGV[1], ''}
  for _, s in ipairs(fire(meta, subs, 'return_when')) do reply[#reply + 1] = s end
  return reply
end
return {1, ARGV[1], ''}
