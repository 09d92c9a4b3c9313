-- Records one debit and returns what the cap checks need, all in one step:
-- {cost cap, spent cost, token cap, spent tokens} as stored afterwards.
-- ARGV[1] cost (a float text, clamped), ARGV[2] tokens (an int text, clamped),
-- ARGV[3] tool name, '' for none
return once(function()
  local found, missing = fetch({'cost_cap_usd', 'token_cap', 'spent_cost_usd', 'spent_tokens'})
  if missing then return missing end
  local _, _, e1 = number(found, 'cost_cap_usd'); if e1 then return e1 end
  local _, _, e2 = number(found, 'token_cap'); if e2 then return e2 end
  local spent, _, e3 = number(found, 'spent_cost_usd'); if e3 then return e3 end
  local spent_tokens, tokens_float, e4 = number(found, 'spent_tokens'); if e4 then return e4 end
  local tool_field, tool_text = nil, nil
  if ARGV[3] ~= '' then
    -- read before anything is written, so that a malformed count changes nothing
    tool_field = 't:' .. ARGV[3]
    local count = redis.call('HGET', tree, tool_field)
    if count and tonumber(count) == nil then return fail('MALFORMED', tool_field, 'not a number: ' .. count) end
    -- a float count (assigned by a caller and saved) stays a float, as in the ledger
    tool_text = write((tonumber(count) or 0) + 1, count ~= false and is_float(count))
  end
  local new_spent = write(spent + tonumber(ARGV[1]), true)
  local new_tokens = write(spent_tokens + tonumber(ARGV[2]), tokens_float)
  if not new_tokens then return fail('RANGE', 'spent_tokens', 'would pass 2**53') end
  redis.call('HSET', tree, 'spent_cost_usd', new_spent, 'spent_tokens', new_tokens)
  if tool_field then redis.call('HSET', tree, tool_field, tool_text) end
  return {found['cost_cap_usd'], found['token_cap'], new_spent, new_tokens}
end)
