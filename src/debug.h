// Build switches that check the interpreter itself, all in one place. None of
// them changes what a script does; each trades speed for finding a fault in a
// test run instead of in a user's script.
//
//   ORVI_CHECKS       ORVI_ASSERT and ORVI_UNREACHABLE are checked: a broken
//                     invariant prints its file, line and message on standard
//                     error and aborts. Without it they cost nothing. CMake
//                     defines it in the sanitizer and stress builds
//                     (ORVI_SANITIZE, ORVI_GC_STRESS) and with
//                     ORVI_CHECK_REGISTERS.
//   ORVI_CHECK_REGISTERS  Before each instruction, the virtual machine checks
//                     that every register it reads directly holds a value: a
//                     variable the compiler took to be bound there is, and no
//                     box is read as a value. The CMake option of the same
//                     name; on in `make stress`.
//   ORVI_GC_STRESS    The collector runs every few allocations (memory.cpp), so
//                     that a value held only where it cannot see shows up.
//   ORVI_FUZZ_INERT   The fuzz harness's build of the core: members that reach
//                     outside the process do nothing, ending the process throws
//                     OrviRunEnd, and runs have budgets (memory.h, output.h).
//
// ORVI_ADDRESS_SANITIZER is not a switch: it tells code that behaves
// differently under AddressSanitizer (the stack budget, leak reports) that
// the compiler instruments this build.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "output.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVI_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVI_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef ORVI_CHECKS

// Out of line from the macro so that a check costs one compare and branch at
// its place, whatever the message.
[[noreturn]] inline void orvi_check_failed(const char* file, int line, const char* message) {
    orvi_flush_stdout_before_report();
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, message);
    abort();
}

#define ORVI_ASSERT(condition, message)                                                  \
    do {                                                                                 \
        if (!(condition)) orvi_check_failed(__FILE__, __LINE__, message);                 \
    } while (false)

#define ORVI_UNREACHABLE() orvi_check_failed(__FILE__, __LINE__, "reached code thought unreachable")

#else

// The condition is not evaluated, so it may be as costly as it needs to be.
#define ORVI_ASSERT(condition, message) \
    do {                                \
    } while (false)

// Tells the optimiser the path cannot be taken.
#define ORVI_UNREACHABLE() __builtin_unreachable()

#endif
