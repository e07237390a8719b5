#!/usr/bin/env lua5.4
-- Output: a million lines of one integer each, print(i) in a loop.
local N = 1000000
local i = 0
while i < N do
  print(i)
  i = i + 1
end
