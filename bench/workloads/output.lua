#!/usr/bin/env lua5.4
-- Output: lines of several values each (io.write of mixed values with
-- spaces between, with and without a line feed), strings, integers and
-- floats, in loops.
local N = 150000
local names = {"ada", "bob", "cy", "dee", "eve"}
local write = io.write
local format = string.format
local i = 0
while i < N do
  write("row ", format("%d", i), " ", names[i % 5 + 1], " ", format("%d", i * 7919 % 10007), "\n")
  write(format("%d", i % 10))
  write(" ")
  write(format("%g", i / 7))
  write("\n")
  if i % 3 == 0 then
    write(names[i % 5 + 1] .. "-" .. format("%d", i), " ", tostring(i % 97 == 0), "\n")
  end
  i = i + 1
end
write("done ", format("%d", N), "\n")
