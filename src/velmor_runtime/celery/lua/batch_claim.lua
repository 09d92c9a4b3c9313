-- Claims for the caller's delivery the batch's resumes that are fired and
-- not delivered: those fired or handed, and those whose delivery claim ran
-- out (a worker that died while delivering).
-- KEYS[1] meta, KEYS[2] subscribers; ARGV[1] owner, ARGV[2] lease in ms,
-- ARGV[3] the caller's fallback (handed when it resolves the signal)
-- Returns {reason fired for or '', ms until the first live claim of another
-- worker runs out (0: none), pair, state it had (fired | handed), ...}.
local meta, subs = KEYS[1], KEYS[2]
local reason = redis.call('HGET', meta, 'fired')
if not reason or reason == '0' then return {'', 0} end
local now = now_ms()
local reply = {reason, 0}
local all = redis.call('HGETALL', subs)
for i = 1, #all, 2 do
  local state = all[i + 1]
  local prior = nil
  if state == 'fired' or state == 'handed' then
    prior = state
  elseif string.sub(state, 1, 11) == 'delivering|' then
    local _, until_ms, fallback = string.match(state, '^(delivering)|[^|]*|(%d+)|(%a+)$')
    if until_ms and tonumber(until_ms) < now then
      prior = fallback
    elseif until_ms and (reply[2] == 0 or tonumber(until_ms) - now < reply[2]) then
      reply[2] = tonumber(until_ms) - now + 1
    end
  end
  if prior then
    local fallback = ARGV[3]
    if prior == 'handed' then fallback = 'handed' end
    redis.call('HSET', subs, all[i], delivering(ARGV[1], ARGV[2], fallback))
    reply[#reply + 1] = all[i]
    reply[#reply + 1] = prior
  end
end
return reply
