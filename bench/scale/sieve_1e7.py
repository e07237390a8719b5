#!/usr/bin/env python3
# Scale: one sieve of Eratosthenes over a list of 10^7 flags, grown by append.
N = 10000000

flags = []
i = 0
while i <= N:
    flags.append(True)
    i += 1
flags[0] = False
flags[1] = False
p = 2
while p * p <= N:
    if flags[p]:
        m = p * p
        while m <= N:
            flags[m] = False
            m += p
    p += 1
count = 0
total = 0
i = 0
while i <= N:
    if flags[i]:
        count += 1
        total = (total + i) % 1000000007
    i += 1
print("sieve_1e7", count, total)
