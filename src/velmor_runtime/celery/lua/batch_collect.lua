-- Hands a subscriber the batch's results once, after its resume has fired.
-- KEYS[1] meta, KEYS[2] subscribers, KEYS[4] results
-- ARGV[1] the subscriber's pair
-- Returns {state} when there is nothing to hand over (state: '' not
-- subscribed, waiting, collected), else {'fired', ids JSON, id, result, ...}
-- (for a resume fired, however far its delivery has come).
local meta, subs, results = KEYS[1], KEYS[2], KEYS[4]
local state = redis.call('HGET', subs, ARGV[1])
if not state or state == 'waiting' or state == 'collected' then return {state or ''} end
redis.call('HSET', subs, ARGV[1], 'collected')
local reply = {'fired', redis.call('HGET', meta, 'ids') or '[]'}
local all = redis.call('HGETALL', results)
for i = 1, #all do reply[#reply + 1] = all[i] end
return reply
