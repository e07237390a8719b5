#include "stack_guard.h"

#include <alloca.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdint>

#include "debug.h"

static char* stack_base;
static char* stack_top;
static pthread_t stack_thread;
static size_t stack_budget = 6u << 20;
// Set while `stack_budget` is a provisional one, smaller than any stack that
// allows it can hold: the real budget is worked out, from the limit kept in
// `stack_limit`, when a run first goes deeper.
static bool stack_budget_provisional;
static rlim_t stack_limit;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define ORVI_STACK_END_KNOWN 1
// Where the C library's start-up code found the main thread's stack (just
// below the arguments and the environment); its dynamic loader exports it.
extern "C" void* __libc_stack_end;
#endif

namespace {

// What the interpreter asks for: deep recursion in scripts needs more than
// the usual 8 MiB, and the kernel keeps at least 128 MiB free below the stack.
constexpr rlim_t STACK_WANTED = rlim_t{120} << 20;

// Raises the soft stack limit toward STACK_WANTED where the hard limit
// allows, and returns the limit then in force as read back, never the one
// asked for: a raise can report success and change nothing (qemu-user,
// some sandboxes). RLIM_INFINITY when there is no limit, 0 when none can be
// read.
rlim_t stack_raise_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < STACK_WANTED) {
        struct rlimit next = limit;
        next.rlim_cur = STACK_WANTED;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < next.rlim_cur) next.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_STACK, &next);  // its result is not trusted: read back
        if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
    }
    return limit.rlim_cur;
}

// The lowest address this thread's stack may grow down to, or null when it
// cannot be told; records the top of the stack in `stack_top`. For the main
// thread the C library derives them from the limit in force and from the
// mappings (reading /proc/self/maps), and counts from the top of the stack,
// above the arguments and the environment, which can occupy megabytes
// before `main` runs.
char* stack_lowest_address() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0 || size == 0) return nullptr;
    stack_top = static_cast<char*>(low) + size;
    stack_thread = pthread_self();
    return static_cast<char*>(low);
}

// The budget for the stack below `base`: the room down to the lowest
// address, less a margin for the frames between two checks, the C library
// and the kernel's guard gap below the stack (when that, not the limit, is
// what bounds it). At most what the interpreter asks for.
size_t stack_budget_below(char* base, rlim_t limit) {
    char* lowest = stack_lowest_address();
    size_t room = 0;
    if (lowest && lowest < base) {
        room = static_cast<size_t>(base - lowest);
    } else if (limit != 0) {
        // No bounds to read: the limit, counted from `base`.
        room = limit == RLIM_INFINITY || limit > STACK_WANTED ? STACK_WANTED : limit;
    } else {
        return 6u << 20;
    }
    size_t budget = room > (4u << 20) ? room - (2u << 20) : room / 2;
    return budget > STACK_WANTED - (1u << 20) ? STACK_WANTED - (1u << 20) : budget;
}

// Under an address-space limit (ulimit -v) the stack can only grow while the
// heap leaves room for it: a recursion that reaches fresh stack pages after
// the heap has taken the rest would die by SIGSEGV within its budget. So the
// budget is cut to an eighth of that limit and the stack is grown to it at
// once, by reading one byte of each page from the top down: the kernel
// extends the stack mapping (mapping the shared zero page, no memory of its
// own) and counts it against the limit before the heap can take it.
[[gnu::noinline]] void stack_reserve(size_t bytes) {
    auto* area = static_cast<volatile char*>(alloca(bytes));
    const size_t page = 4096;
    for (size_t offset = bytes; offset >= page; offset -= page) (void)area[offset - page];
}

size_t stack_budget_within_address_space(size_t budget) {
    struct rlimit space;
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return budget;
    size_t share = static_cast<size_t>(space.rlim_cur / 8);
    if (share < budget) budget = share;
    // The frames between two checks and the C library beyond the budget.
    stack_reserve(budget + (1u << 20));
    return budget;
}

// The budget from the stack's real bounds.
size_t stack_budget_settled(rlim_t limit) {
    size_t budget = stack_budget_below(stack_base, limit);
#ifdef ORVI_ADDRESS_SANITIZER
    // AddressSanitizer warns on standard error when a no-return call (the
    // throw of a runtime error) is made more than 64 MiB deep; keep below it.
    if (budget > (56u << 20)) budget = 56u << 20;
#endif
#ifdef ORVI_GC_STRESS
    // Stress collections scan the whole stack every few allocations; a deep
    // stack would make runaway recursion take minutes to reach its error.
    if (budget > (16u << 20)) budget = 16u << 20;
#endif
    return budget;
}

// A budget enough for every run that does not recurse deeply (some hundreds
// of nested script calls), given without reading the stack's bounds: asking
// the C library for them reads and parses /proc/self/maps, a sixth of the
// instructions of starting a script. Only for the main thread (whose stack
// top the C library recorded at start) under a stack limit of at least
// 4 MiB and no address-space limit (under one the stack is reserved at
// once). The kernel keeps the arguments and the environment within a
// quarter of the limit they started under, and no mapping within the limit
// below the stack (qemu-user gives the stack a mapping of 8 MiB), so at
// least 3 MiB lie below `main`: the real budget is never below this one.
bool stack_budget_provide(rlim_t limit) {
#ifdef ORVI_STACK_END_KNOWN
    constexpr size_t PROVISIONAL = 256u << 10;
    struct rlimit space;
    if (limit != RLIM_INFINITY && limit < (rlim_t{4} << 20)) return false;
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return false;
    if (gettid() != getpid() || !__libc_stack_end || stack_base >= static_cast<char*>(__libc_stack_end)) return false;
    // The top as the C library reports it for the main thread: the end of
    // the page that holds its record.
    auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    stack_top = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(__libc_stack_end) & ~(page - 1)) + page);
    stack_thread = pthread_self();
    stack_limit = limit;
    stack_budget = PROVISIONAL;
    stack_budget_provisional = true;
    return true;
#else
    (void)limit;
    return false;
#endif
}

}  // namespace

void orvi_stack_init(void* base) {
    stack_base = static_cast<char*>(base);
    rlim_t limit = stack_raise_limit();
    if (stack_budget_provide(limit)) return;
    stack_budget = stack_budget_settled(limit);
#ifndef ORVI_ADDRESS_SANITIZER
    stack_budget = stack_budget_within_address_space(stack_budget);
#endif
}

// Out of line: only a run that goes past the provisional budget gets here.
[[gnu::noinline]] static void stack_budget_settle() {
    stack_budget_provisional = false;
    stack_budget = stack_budget_settled(stack_limit);
}

char* orvi_stack_top() { return stack_top && pthread_equal(stack_thread, pthread_self()) ? stack_top : nullptr; }

size_t orvi_stack_in_use() {
    char here;
    return stack_base ? static_cast<size_t>(stack_base - &here) : 0;
}

bool orvi_stack_exhausted() {
    char here;
    if (!stack_base) return false;
    size_t in_use = static_cast<size_t>(stack_base - &here);
    if (in_use <= stack_budget) return false;
    if (!stack_budget_provisional) return true;
    stack_budget_settle();
    return in_use > stack_budget;
}
