#include "stack_guard.h"

#include <sys/resource.h>

#include "debug.h"

static char* stack_base;
static size_t stack_budget = 6u << 20;

void orvi_stack_init(void* base) {
    // Ask for a larger stack than the usual 8 MiB so that deep recursion in
    // scripts works; the kernel keeps at least 128 MiB free below the stack.
    const rlim_t wanted = 120u << 20;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0) {
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            rlim_t raised = wanted;
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < raised) raised = limit.rlim_max;
            struct rlimit next = limit;
            next.rlim_cur = raised;
            if (setrlimit(RLIMIT_STACK, &next) == 0) limit.rlim_cur = raised;
        }
        rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
        if (usable > wanted) usable = wanted;
        // Keep a margin for the frames between two checks and for the C library.
        stack_budget = usable > (2u << 20) ? usable - (1u << 20) : usable / 2;
    }
#ifdef ORVI_ADDRESS_SANITIZER
    // AddressSanitizer warns on standard error when a no-return call (the
    // throw of a runtime error) is made more than 64 MiB deep; keep below it.
    if (stack_budget > (56u << 20)) stack_budget = 56u << 20;
#endif
#ifdef ORVI_GC_STRESS
    // Stress collections scan the whole stack every few allocations; a deep
    // stack would make runaway recursion take minutes to reach its error.
    if (stack_budget > (16u << 20)) stack_budget = 16u << 20;
#endif
    stack_base = static_cast<char*>(base);
}

size_t orvi_stack_in_use() {
    char here;
    return stack_base ? static_cast<size_t>(stack_base - &here) : 0;
}

bool orvi_stack_exhausted() {
    char here;
    if (!stack_base) return false;
    return static_cast<size_t>(stack_base - &here) > stack_budget;
}
