-- Timers not yet handed out: due or waiting, and claimed by an unfinished sweep.
-- KEYS[1] due, KEYS[2] claims
return redis.call('ZCARD', KEYS[1]) + redis.call('ZCARD', KEYS[2])
