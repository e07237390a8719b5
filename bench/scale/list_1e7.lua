#!/usr/bin/env lua5.4
-- Scale: a list of 10^7 integers grown by appending, then read back in order.
local N = 10000000

local items = {}
local i = 0
while i < N do
  items[#items + 1] = i * 7 % 1000
  i = i + 1
end
local total = 0
for _, v in ipairs(items) do
  total = total + v
end
print(string.format("list_1e7 %d %d", #items, total))
