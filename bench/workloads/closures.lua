#!/usr/bin/env lua5.4
-- Closures: functions made inside loop bodies capture the iteration's
-- variables (a local of the body, the loop variable of a for loop), are
-- kept in a list and called later, or called at once; counters keep their
-- state between calls, and two closures share a variable one of them
-- updates.
local ROUNDS = 30000
local WIDTH = 40

local function make_counter(step)
  local count = 0
  return function()
    count = count + step
    return count
  end
end

local function apply_twice(f, x)
  return f(f(x))
end

local items = {}
for n = 0, WIDTH - 1 do
  items[#items + 1] = n
end
local total = 0
local r = 0
while r < ROUNDS do
  local adders = {}
  local i = 0
  while i < WIDTH do
    local k = i
    local m = r % 7 + 1
    local function add(x)
      return x * m + k
    end
    adders[#adders + 1] = add
    i = i + 1
  end
  for _, f in ipairs(adders) do
    total = (total + f(r)) % 1000000007
  end
  for _, x in ipairs(items) do
    local function scaled(y)
      return y * x + r
    end
    total = (total + apply_twice(scaled, x % 5)) % 1000000007
  end
  local tick = make_counter(r % 3 + 1)
  local j = 0
  while j < 10 do
    tick()
    j = j + 1
  end
  total = (total + tick()) % 1000000007
  local shared = r % 11
  local function bump()
    shared = shared + 2
  end
  local function peek()
    return shared
  end
  bump()
  bump()
  total = (total + peek()) % 1000000007
  r = r + 1
end
print(string.format("closures %d", total))
