-- The opener (or a joiner sending again) says the batch's tasks are sent:
-- nobody sends them again, and they need not be kept.
-- KEYS[1] meta
if redis.call('EXISTS', KEYS[1]) == 1 then
  redis.call('HSET', KEYS[1], 'sent', '1')
  redis.call('HDEL', KEYS[1], 'tasks')
end
return 1
