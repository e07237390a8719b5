#!/usr/bin/env python3
# Object-style dictionaries: fields read and written by key (o["v"] = i,
# o["n"] += 1), methods held in entries and called through them
# (o["m"](x)), some closing over their object, some given it as an argument.
N = 700000


def make_account(id):
    self = {"id": id, "balance": 0, "ops": 0}

    def deposit(x):
        self["balance"] += x
        self["ops"] += 1
        return self["balance"]

    def withdraw(x):
        if x > self["balance"]:
            return False
        self["balance"] -= x
        self["ops"] += 1
        return True

    self["deposit"] = deposit
    self["withdraw"] = withdraw
    return self


def point_move(p, dx, dy):
    p["x"] = p["x"] + dx
    p["y"] = p["y"] + dy
    return p["x"] * 3 + p["y"]


def point_norm1(p):
    ax = p["x"]
    if ax < 0:
        ax = -ax
    ay = p["y"]
    if ay < 0:
        ay = -ay
    return ax + ay


accounts = []
a = 0
while a < 8:
    accounts.append(make_account(a))
    a += 1
pt = {"x": 1000, "y": 1000, "move": point_move, "norm1": point_norm1}
o = {"v": 0, "sum": 0, "n": 0}

refused = 0
check = 0
i = 0
while i < N:
    acct = accounts[i % 8]
    acct["deposit"](i % 100)
    if i % 7 == 0:
        if not acct["withdraw"](300):
            refused += 1
    o["v"] = i
    o["sum"] = (o["sum"] + o["v"]) % 1000003
    o["n"] += 1
    check = (check + pt["move"](pt, i % 5 - 2, i % 3 - 1)) % 1000003
    if i % 1000 == 0:
        check = (check + pt["norm1"](pt)) % 1000003
    i += 1

balances = 0
ops = 0
for acct in accounts:
    balances += acct["balance"]
    ops += acct["ops"]
print("objects", o["n"], o["sum"], refused, balances, ops, pt["x"], pt["y"], check)
