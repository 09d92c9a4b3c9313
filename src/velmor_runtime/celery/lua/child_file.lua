-- Files one child's result, once: a second filing for the same child (a task
-- delivered twice) changes nothing and counts nothing. Fires the resume when
-- the batch's clause first holds.
-- KEYS[1] meta, KEYS[2] subscribers, KEYS[3] member ids, KEYS[4] results
-- ARGV[1] child run id, ARGV[2] result JSON, ARGV[3] 1 when the child
-- succeeded, ARGV[4..6] the filer's delivery claim (owner, lease in ms,
-- fallback) for the resumes it fires
-- Returns {-1} no such batch (expired), {-2} not a child of the batch,
-- {0} filed before, {1} filed, {2, subscribers...} filed and fired (and
-- claimed for the filer's delivery).
local meta, subs, members, results = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
if redis.call('EXISTS', meta) == 0 then return {-1} end
if redis.call('SISMEMBER', members, ARGV[1]) == 0 then return {-2} end
if redis.call('HSETNX', results, ARGV[1], ARGV[2]) == 0 then return {0} end
local ttl = redis.call('PTTL', meta)
if ttl > 0 then redis.call('PEXPIRE', results, ttl) end
local filed = redis.call('HINCRBY', meta, 'filed', 1)
local succeeded = tonumber(redis.call('HGET', meta, 'succeeded'))
if ARGV[3] == '1' then succeeded = redis.call('HINCRBY', meta, 'succeeded', 1) end
if redis.call('HGET', meta, 'fired') ~= '0' then return {1} end
local count = tonumber(redis.call('HGET', meta, 'count'))
local rule = redis.call('HGET', meta, 'return_when')
local holds
if rule == 'any' then
  holds = filed >= 1
elseif rule == 'first_success' then
  holds = succeeded >= 1 or filed >= count
else
  holds = filed >= count
end
if not holds then return {1} end
local reply = {2}
for _, s in ipairs(fire(meta, subs, 'return_when', {ARGV[4], ARGV[5], ARGV[6]})) do reply[#reply + 1] = s end
return reply
