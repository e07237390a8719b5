#!/bin/sh
# Runs an AArch64 program under qemu-user: qemu-aarch64-run.sh QEMU PROGRAM
# [ARGUMENT...], QEMU being the emulator's absolute path (tests may empty
# PATH). -L / finds the arm64 loader and libraries at their multiarch places.
#
# qemu-user gives the program a stack of a fixed size (-s) and answers its
# setrlimit of the stack with success while changing nothing; getrlimit tells
# the program this process's limit. rirerede raises its soft limit to
# 120 MiB at start, so that raise is made here on its behalf, where the hard
# limit allows, and the stack qemu gives is the size of the limit then in
# force: what the program reads back is the stack it really has, as on a
# kernel of its own.
set -eu
qemu=$1
shift
wanted=122880 # KiB
soft=$(ulimit -S -s)
if [ "$soft" != unlimited ] && [ "$soft" -lt "$wanted" ]; then
    hard=$(ulimit -H -s)
    if [ "$hard" = unlimited ] || [ "$hard" -ge "$wanted" ]; then
        ulimit -S -s "$wanted" 2>/dev/null || true
    else
        ulimit -S -s "$hard" 2>/dev/null || true
    fi
    soft=$(ulimit -S -s)
fi
[ "$soft" = unlimited ] && soft=$wanted
exec "$qemu" -L / -s "${soft}K" "$@"
