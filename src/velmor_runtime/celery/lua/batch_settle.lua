-- Ends the caller's delivery of resumes it claimed: delivered, or released
-- to the claim's fallback for another try. A pair no longer in the caller's
-- claim (collected meanwhile, or taken over) stays as it is.
-- KEYS[2] subscribers; ARGV[1] owner, ARGV[2] delivered | release, ARGV[3..] pairs
local prefix = 'delivering|' .. ARGV[1] .. '|'
local settled = 0
for i = 3, #ARGV do
  local state = redis.call('HGET', KEYS[2], ARGV[i])
  if state and string.sub(state, 1, #prefix) == prefix then
    local next_state = 'delivered'
    if ARGV[2] == 'release' then next_state = string.match(state, '|(%a+)$') end
    redis.call('HSET', KEYS[2], ARGV[i], next_state)
    settled = settled + 1
  end
end
return settled
