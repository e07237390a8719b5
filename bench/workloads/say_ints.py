#!/usr/bin/env python3
# Output: a million lines of one integer each, print(i) in a loop.
N = 1000000
i = 0
while i < N:
    print(i)
    i += 1
