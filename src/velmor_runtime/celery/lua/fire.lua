-- Shared head of the batch scripts (prepended to each): claims the batch's
-- resume for `reason` and hands back the subscribers that were waiting, each
-- of them marked fired. The caller has checked that the batch has not fired.
local function fire(meta, subs, reason)
  redis.call('HSET', meta, 'fired', reason)
  local out = {}
  local all = redis.call('HGETALL', subs)
  for i = 1, #all, 2 do
    if all[i + 1] == 'waiting' then
      redis.call('HSET', subs, all[i], 'fired')
      out[#out + 1] = all[i]
    end
  end
  return out
end
