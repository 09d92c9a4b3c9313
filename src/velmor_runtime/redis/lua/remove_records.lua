-- Deletes the records ARGV[1..] and returns the ids that were still there,
-- so that of two resolvers racing for one record only one gets it.
-- KEYS[1] records
return once(function()
  local removed = {}
  for i = 1, #ARGV do
    if redis.call('HDEL', KEYS[1], ARGV[i]) == 1 then removed[#removed + 1] = ARGV[i] end
  end
  return removed
end)
