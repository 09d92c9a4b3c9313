-- Fires the resume for the timeout, unless the batch has fired already.
-- KEYS[1] meta, KEYS[2] subscribers; ARGV[1..3] the caller's delivery claim
-- (owner, lease in ms, fallback) for the resumes it fires
-- Returns {-1} no such batch, {0} fired before, {2, subscribers...} fired now.
local meta, subs = KEYS[1], KEYS[2]
if redis.call('EXISTS', meta) == 0 then return {-1} end
if redis.call('HGET', meta, 'fired') ~= '0' then return {0} end
local reply = {2}
for _, s in ipairs(fire(meta, subs, 'timeout', {ARGV[1], ARGV[2], ARGV[3]})) do reply[#reply + 1] = s end
return reply
