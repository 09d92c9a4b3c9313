-- Child bookkeeping. ARGV[1]: 'spawned' (count ARGV[2] children in), 'completed'
-- (one child out, never below zero) or 'admit' (the concurrency check and the
-- registration of ARGV[2] children as one step: nothing changes when the cap
-- would be passed). Returns {max_concurrent_spawns, active_child_count, admitted}.
return once(function()
  local found, missing = fetch({'max_concurrent_spawns', 'active_child_count', 'cumulative_child_count'})
  if missing then return missing end
  local cap, _, e1 = number(found, 'max_concurrent_spawns'); if e1 then return e1 end
  local active, active_float, e2 = number(found, 'active_child_count'); if e2 then return e2 end
  local result_active = found['active_child_count']
  local count = tonumber(ARGV[2])
  local admitted = 1
  if ARGV[1] == 'completed' then
    if active - 1 > 0 then active = active - 1 else active = 0; active_float = false end
    result_active = write(active, active_float)
    redis.call('HSET', tree, 'active_child_count', result_active)
  else
    if ARGV[1] == 'admit' and cap > 0 and active + count > cap then
      admitted = 0
    else
      local total, total_float, e3 = number(found, 'cumulative_child_count'); if e3 then return e3 end
      local new_active, new_total = write(active + count, active_float), write(total + count, total_float)
      if not new_active or not new_total then return fail('RANGE', 'active_child_count', 'would pass 2**53') end
      redis.call('HSET', tree, 'active_child_count', new_active, 'cumulative_child_count', new_total)
      result_active = new_active
    end
  end
  return {found['max_concurrent_spawns'], result_active, admitted}
end)
