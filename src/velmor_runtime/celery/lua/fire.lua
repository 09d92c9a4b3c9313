-- Shared head of the batch scripts (prepended to each that uses it).
-- A subscriber's state: waiting; fired (its resume is claimed); handed (its
-- signal's resolution has begun, the hook is still to be called);
-- 'delivering|<owner>|<until ms>|<fired or handed>' (a worker delivers it,
-- and falls back to the last part should it fail or its claim run out);
-- delivered; collected.

local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- The state of a delivery by `owner` for `lease_ms`, falling back to `fallback`.
local function delivering(owner, lease_ms, fallback)
  return 'delivering|' .. owner .. '|' .. (now_ms() + tonumber(lease_ms)) .. '|' .. fallback
end

-- Claims the batch's resume for `reason` and hands back the subscribers that
-- were waiting: each fired, or (with `claim` = {owner, lease_ms, fallback})
-- claimed for delivery by the caller at once. The caller has checked that
-- the batch has not fired.
local function fire(meta, subs, reason, claim)
  redis.call('HSET', meta, 'fired', reason)
  local state = 'fired'
  if claim and claim[1] ~= '' then state = delivering(claim[1], claim[2], claim[3]) end
  local out = {}
  local all = redis.call('HGETALL', subs)
  for i = 1, #all, 2 do
    if all[i + 1] == 'waiting' then
      redis.call('HSET', subs, all[i], state)
      out[#out + 1] = all[i]
    end
  end
  return out
end
