#!/usr/bin/env python3
# Output: lines of several values each (print with mixed arguments, and
# without a line feed), strings, integers and floats, in loops.
N = 150000
names = ["ada", "bob", "cy", "dee", "eve"]
i = 0
while i < N:
    print("row", i, names[i % 5], i * 7919 % 10007)
    print(i % 10, end="")
    print(" ", end="")
    print("%g" % (i / 7), end="")
    print("")
    if i % 3 == 0:
        print(names[i % 5] + "-" + str(i), "true" if i % 97 == 0 else "false")
    i += 1
print("done", N)
