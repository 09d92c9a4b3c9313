-- The resumes a batch has fired whose delivery is not known to have
-- finished (a worker that died, or a hook that failed, in between).
-- KEYS[1] meta, KEYS[2] subscribers
-- Returns {reason fired for or '', pair, state (fired | handed), ...}.
local fired = redis.call('HGET', KEYS[1], 'fired')
if not fired or fired == '0' then return {''} end
local reply = {fired}
local all = redis.call('HGETALL', KEYS[2])
for i = 1, #all, 2 do
  if all[i + 1] == 'fired' or all[i + 1] == 'handed' then
    reply[#reply + 1] = all[i]
    reply[#reply + 1] = all[i + 1]
  end
end
return reply
