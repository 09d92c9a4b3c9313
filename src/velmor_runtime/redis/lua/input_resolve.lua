-- Removes the first registered user-input waiter of one (run, resume key)
-- pair; returns 1 when there was one.
-- KEYS[1] records, KEYS[2] the pair's queue of ids
return once(function()
  while true do
    local id = redis.call('LPOP', KEYS[2])
    if not id then return 0 end
    if redis.call('HDEL', KEYS[1], id) == 1 then return 1 end
  end
end)
