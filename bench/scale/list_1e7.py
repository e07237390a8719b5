#!/usr/bin/env python3
# Scale: a list of 10^7 integers grown by append, then read back in order.
N = 10000000

items = []
i = 0
while i < N:
    items.append(i * 7 % 1000)
    i += 1
total = 0
for v in items:
    total += v
print("list_1e7", len(items), total)
