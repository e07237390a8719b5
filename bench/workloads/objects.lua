#!/usr/bin/env lua5.4
-- Object-style tables: fields read and written as members (o.v = i,
-- o.n = o.n + 1), methods held in fields and called through them (o.m(x)),
-- some closing over their object, some given it as an argument.
local N = 700000

local function make_account(id)
  local self = {id = id, balance = 0, ops = 0}
  self.deposit = function(x)
    self.balance = self.balance + x
    self.ops = self.ops + 1
    return self.balance
  end
  self.withdraw = function(x)
    if x > self.balance then
      return false
    end
    self.balance = self.balance - x
    self.ops = self.ops + 1
    return true
  end
  return self
end

local function point_move(p, dx, dy)
  p.x = p.x + dx
  p.y = p.y + dy
  return p.x * 3 + p.y
end

local function point_norm1(p)
  local ax = p.x
  if ax < 0 then
    ax = -ax
  end
  local ay = p.y
  if ay < 0 then
    ay = -ay
  end
  return ax + ay
end

local accounts = {}
local a = 0
while a < 8 do
  accounts[#accounts + 1] = make_account(a)
  a = a + 1
end
local pt = {x = 1000, y = 1000, move = point_move, norm1 = point_norm1}
local o = {v = 0, sum = 0, n = 0}

local refused = 0
local check = 0
local i = 0
while i < N do
  local acct = accounts[i % 8 + 1]
  acct.deposit(i % 100)
  if i % 7 == 0 then
    if not acct.withdraw(300) then
      refused = refused + 1
    end
  end
  o.v = i
  o.sum = (o.sum + o.v) % 1000003
  o.n = o.n + 1
  check = (check + pt.move(pt, i % 5 - 2, i % 3 - 1)) % 1000003
  if i % 1000 == 0 then
    check = (check + pt.norm1(pt)) % 1000003
  end
  i = i + 1
end

local balances = 0
local ops = 0
for _, acct in ipairs(accounts) do
  balances = balances + acct.balance
  ops = ops + acct.ops
end
print(string.format("objects %d %d %d %d %d %d %d %d", o.n, o.sum, refused, balances, ops, pt.x, pt.y, check))
