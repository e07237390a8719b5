-- String building, words and sorting: the twin of words.orvi. The text is
-- built the way Lua builds strings, in a table joined once.
local NWORDS = 120000
local syllables = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qu"}

local seed = 42
local pieces = {}
for i = 0, NWORDS - 1 do
  seed = seed * 16807 % 2147483647
  local s = seed
  local parts = 1 + s % 3
  s = math.floor(s / 3)
  local word = {}
  while parts > 0 do
    word[#word + 1] = syllables[s % 10 + 1]
    s = math.floor(s / 10)
    parts = parts - 1
  end
  pieces[#pieces + 1] = table.concat(word)
  if i % 12 == 11 then
    pieces[#pieces + 1] = "\n"
  else
    pieces[#pieces + 1] = " "
  end
end
local text = table.concat(pieces)

local counts = {}
local distinct = {}
local total_words = 0
local longest = 0
for line in (text .. "\n"):gmatch("([^\n]*)\n") do
  local trimmed = line:match("^%s*(.-)%s*$")
  if trimmed ~= "" then
    for w in (trimmed .. " "):gmatch("([^ ]*) ") do
      if counts[w] == nil then
        counts[w] = 0
        distinct[#distinct + 1] = w
      end
      counts[w] = counts[w] + 1
      total_words = total_words + 1
    end
    local l = #(line:gsub("qu", "q"))
    if l > longest then
      longest = l
    end
  end
end

table.sort(distinct, function(a, b)
  local ca, cb = counts[a], counts[b]
  if ca ~= cb then
    return ca > cb
  end
  return a < b
end)
local report = {}
for n = 1, 5 do
  local w = distinct[n]
  report[#report + 1] = string.format("%-8s%6d", w, counts[w])
end

local all = {}
for w in text:gmatch("%S+") do
  all[#all + 1] = w
end
table.sort(all)
local middle = all[math.floor(#all / 2) + 1]
local checksum = 0
for k = 1, #all, 7 do
  local w = all[k]
  local a = w:find("a", 1, true)
  local position = a and a - 1 or -1
  checksum = (checksum * 31 + #w + position + 2) % 1000000007
end

print("words " .. total_words .. " " .. #distinct .. " " .. longest .. " " .. all[1] .. " " .. middle .. " " ..
      all[#all] .. " " .. string.format("%d", checksum))
print(table.concat(report, "|"))
