-- Replaces the tree's ledger with ARGV (field, value, field, value, ...).
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], unpack(ARGV))
return 1
