// The native stack guard: deep recursion in the parser, the compiler, nested runs of the machine and
// the text form of values stops with an orderly error instead of a crash.
#pragma once

#include <cstddef>

// Called once near the top of `main` with an address in its frame: raises
// the soft stack limit where allowed and records the budget.
void orvi_stack_init(void* stack_base);
// Whether the current frame is within a safety margin of the budget; always
// false before `orvi_stack_init`.
bool orvi_stack_exhausted();
// The top (highest address) of the calling thread's stack as the C library
// tells it, found by `orvi_stack_init`; null when it could not be told, or
// when `orvi_stack_init` ran on another thread.
char* orvi_stack_top();
// Bytes of stack between the recorded base and the current frame (0 before
// `orvi_stack_init`); the stress collector scales its period with it.
size_t orvi_stack_in_use();
