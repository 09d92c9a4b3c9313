-- Moves resumes on in their delivery: fired -> handed (the signal was handed
-- out, the hook is still to be called), fired | handed -> delivered. A pair
-- in any other state (collected meanwhile) stays as it is.
-- KEYS[2] subscribers; ARGV[1] the new state, ARGV[2..] the pairs
local moved = 0
for i = 2, #ARGV do
  local state = redis.call('HGET', KEYS[2], ARGV[i])
  if state == 'fired' or (state == 'handed' and ARGV[1] == 'delivered') then
    redis.call('HSET', KEYS[2], ARGV[i], ARGV[1])
    moved = moved + 1
  end
end
return moved
