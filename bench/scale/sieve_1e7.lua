#!/usr/bin/env lua5.4
-- Scale: one sieve of Eratosthenes over a list of 10^7 flags, grown by
-- appending. Number v lives at index v + 1.
local N = 10000000

local flags = {}
local i = 0
while i <= N do
  flags[#flags + 1] = true
  i = i + 1
end
flags[1] = false
flags[2] = false
local p = 2
while p * p <= N do
  if flags[p + 1] then
    local m = p * p
    while m <= N do
      flags[m + 1] = false
      m = m + p
    end
  end
  p = p + 1
end
local count = 0
local total = 0
i = 0
while i <= N do
  if flags[i + 1] then
    count = count + 1
    total = (total + i) % 1000000007
  end
  i = i + 1
end
print(string.format("sieve_1e7 %d %d", count, total))
