#!/usr/bin/env python3
# Closures: functions made in loops capture the iteration's variables
# (through a maker function, since a loop body is no scope in Python, or
# the loop variable itself when called at once), are kept in a list and
# called later; counters keep their state between calls, and two closures
# share a variable one of them updates.
ROUNDS = 30000
WIDTH = 40


def make_counter(step):
    count = 0

    def next():
        nonlocal count
        count += step
        return count

    return next


def apply_twice(f, x):
    return f(f(x))


def make_adder(k, m):
    def add(x):
        return x * m + k

    return add


def main():
    items = list(range(WIDTH))
    total = 0
    r = 0
    while r < ROUNDS:
        adders = []
        i = 0
        while i < WIDTH:
            adders.append(make_adder(i, r % 7 + 1))
            i += 1
        for f in adders:
            total = (total + f(r)) % 1000000007
        for x in items:
            def scaled(y):
                return y * x + r

            total = (total + apply_twice(scaled, x % 5)) % 1000000007
        tick = make_counter(r % 3 + 1)
        j = 0
        while j < 10:
            tick()
            j += 1
        total = (total + tick()) % 1000000007
        shared = r % 11

        def bump():
            nonlocal shared
            shared += 2

        def peek():
            return shared

        bump()
        bump()
        total = (total + peek()) % 1000000007
        r += 1
    print("closures", total)


main()
