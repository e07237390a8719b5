#include "common.h"

#include <gc.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// ---- Sanitized builds -------------------------------------------------------------

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
// Every run ends through exit() with its blocks still held, and the
// collector's blocks are its own, so leak reports say nothing; locals must
// stay on the real stack, where the collector scans them. These defaults
// hold for every program of the build, test discovery included.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:detect_stack_use_after_return=0"; }
#endif

// ---- Ending the process ---------------------------------------------------------

#ifdef ORVI_FUZZ_INERT
void orvi_exit(int status) { throw OrviRunEnd{status}; }

// Fuzzing feeds millions of inputs, most of them with syntax errors: their
// reports go to a sink unless ORVI_FUZZ_VERBOSE is set, but are still
// formatted, so that a bad format is found all the same.
static FILE* diagnostics() {
    static FILE* sink = getenv("ORVI_FUZZ_VERBOSE") ? stderr : fopen("/dev/null", "w");
    return sink ? sink : stderr;
}
#else
void orvi_exit(int status) { exit(status); }

static FILE* diagnostics() { return stderr; }
#endif

// ---- Plain-heap accounting of fuzz runs --------------------------------------------

#ifdef ORVI_FUZZ_INERT
// Every live plain-heap block with its size. A run cut short leaves builders
// and temporary texts behind; they are released when the run ends, and the
// live total is held under the run's budget.
struct FuzzHeap {
    std::unordered_map<void*, size_t> blocks;
    size_t live = 0;
    size_t budget = SIZE_MAX;
    uint64_t steps_left = UINT64_MAX;
    // Bytes the run may still allocate, from either heap, counted at every
    // allocation: a loop that builds ever longer strings, or the text of an
    // ever deeper value, does work in proportion to what it allocates, not
    // to its steps.
    uint64_t bytes_left = UINT64_MAX;
};

static FuzzHeap& fuzz_heap() {
    static FuzzHeap* heap = new FuzzHeap();
    return *heap;
}

static bool fuzz_over_budget(size_t size) {
    FuzzHeap& heap = fuzz_heap();
    return size > heap.budget || heap.live > heap.budget - size;
}

static void fuzz_count_bytes(size_t size) {
    FuzzHeap& heap = fuzz_heap();
    if (size > heap.bytes_left) orvi_exit(1);
    heap.bytes_left -= size;
}

// Tracked before counted: a run ended by the count still frees the block.
static void fuzz_track(void* p, size_t size) {
    FuzzHeap& heap = fuzz_heap();
    heap.blocks[p] = size;
    heap.live += size;
    fuzz_count_bytes(size);
}

static void fuzz_untrack(void* p) {
    FuzzHeap& heap = fuzz_heap();
    auto it = heap.blocks.find(p);
    if (it == heap.blocks.end()) return;
    heap.live -= it->second;
    heap.blocks.erase(it);
}

void orvi_fuzz_begin_run(uint64_t step_budget, size_t malloc_budget, uint64_t byte_budget) {
    FuzzHeap& heap = fuzz_heap();
    heap.budget = malloc_budget;
    heap.steps_left = step_budget;
    heap.bytes_left = byte_budget;
}

void orvi_fuzz_end_run() {
    FuzzHeap& heap = fuzz_heap();
    for (auto& block : heap.blocks) free(block.first);
    heap.blocks.clear();
    heap.live = 0;
    heap.budget = SIZE_MAX;
    heap.steps_left = UINT64_MAX;
    heap.bytes_left = UINT64_MAX;
}

void orvi_step() {
    FuzzHeap& heap = fuzz_heap();
    if (heap.steps_left == 0) orvi_exit(1);
    heap.steps_left--;
}
#else
static inline void fuzz_count_bytes(size_t) {}
static inline bool fuzz_over_budget(size_t) { return false; }
static inline void fuzz_track(void*, size_t) {}
static inline void fuzz_untrack(void*) {}
#endif

// ---- Plain heap --------------------------------------------------------------

static void out_of_memory(size_t size) {
    fflush(stdout);
    fprintf(diagnostics(), "\033[1;31m[!] Critical Error: Out of memory allocating %zu bytes.\033[0m\n", size);
    orvi_exit(1);
}

void* orvi_malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = fuzz_over_budget(size) ? nullptr : malloc(size);
    if (!p) out_of_memory(size);
    fuzz_track(p, size);
    return p;
}

void* orvi_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) return nullptr;
    void* p = count > SIZE_MAX / size || fuzz_over_budget(count * size) ? nullptr : calloc(count, size);
    if (!p) {
        fflush(stdout);
        fprintf(diagnostics(), "\033[1;31m[!] Critical Error: Out of memory in calloc (%zu * %zu).\033[0m\n", count, size);
        orvi_exit(1);
    }
    fuzz_track(p, count * size);
    return p;
}

void* orvi_realloc(void* ptr, size_t size) {
    if (size == 0) {
        orvi_free(ptr);
        return nullptr;
    }
    // Untracked first: after realloc the old pointer must not be touched.
    fuzz_untrack(ptr);
    void* p = fuzz_over_budget(size) ? nullptr : realloc(ptr, size);
    if (!p) {
        fflush(stdout);
        fprintf(diagnostics(), "\033[1;31m[!] Critical Error: Out of memory reallocating to %zu bytes.\033[0m\n", size);
        orvi_exit(1);
    }
    fuzz_track(p, size);
    return p;
}

void orvi_free(void* ptr) {
    fuzz_untrack(ptr);
    free(ptr);
}

char* orvi_strdup(const char* text) {
    if (!text) return nullptr;
    size_t length = strlen(text);
    if (length > SAFE_SIZE_LIMIT) {
        fflush(stdout);
        fprintf(diagnostics(), "\033[1;31m[!] Error: String length %zu exceeds maximum permitted size (%d bytes).\033[0m\n",
                length, SAFE_SIZE_LIMIT);
        orvi_exit(1);
    }
    char* copy = static_cast<char*>(orvi_malloc(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

char* orvi_strndup(const char* text, size_t n) {
    if (!text) return nullptr;
    if (n > SAFE_SIZE_LIMIT) n = SAFE_SIZE_LIMIT;
    char* copy = static_cast<char*>(orvi_malloc(n + 1));
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// ---- Collected heap ------------------------------------------------------------

static void* gc_out_of_memory(size_t size) {
    out_of_memory(size);
    return nullptr;
}

// The collector's warnings (such as repeated large allocations) are not the
// script's business and must not reach standard error.
static void gc_quiet_warning(char*, GC_word) {}

// The collector's roots are the stack and the program's own writable static
// data, not the data of the shared libraries (the C library, the loader, the
// collector itself): none of them holds a pointer to a script's values, but
// stale words there can point into the heap. One such word, the collector's
// note of where its last heap section was mapped, points at the start of the
// section before it; a large block placed there (a list array of a few MiB)
// stayed alive long after the script dropped it, in about half of all runs
// depending on the address-space layout, and the heap grew to twice its
// need. The collector is therefore linked as a shared library, so that its
// data is not part of the program's.
int orvi_find_program_data(struct dl_phdr_info* info, size_t, void* data) {
    // The program is the object whose program headers the kernel handed
    // over, wherever it is listed: glibc lists it first, but Android's
    // linker lists itself first.
    auto program_headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    if (!program_headers || info->dlpi_phdr != program_headers) return 0;
    auto* found = static_cast<ProgramData*>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_W)) continue;
        if (found->count == PROGRAM_DATA_MAX) {
            found->count = -1;  // unexpected: let the collector find the roots itself
            return 1;
        }
        char* start = reinterpret_cast<char*>(info->dlpi_addr + header.p_vaddr);
        found->start[found->count] = start;
        found->end[found->count] = start + header.p_memsz;
        found->count++;
    }
    return 1;
}

void orvi_gc_init() {
    ProgramData program{};
    dl_iterate_phdr(orvi_find_program_data, &program);
    bool own_roots = program.count > 0;
    if (own_roots) GC_set_no_dls(1);
    GC_INIT();
    if (own_roots)
        for (int i = 0; i < program.count; i++) GC_add_roots(program.start[i], program.end[i]);
    GC_set_oom_fn(gc_out_of_memory);
    GC_set_warn_proc(gc_quiet_warning);
}

#ifdef ORVI_GC_STRESS
// Stress build: a full collection every 64th allocation, so that a value the
// collector cannot see is freed (and its block reused) under the tests' eyes
// instead of a user's. A full collection costs time in proportion to what it
// scans, the heap and the stack, so once those pass 256 KiB the period grows
// with them (one collection per 4 KiB scanned): deep recursion and large
// data stay testable while collections still come far more often than usual.
static size_t stack_in_use();
static uint64_t gc_stress_counter;
static inline void gc_stress_tick() {
    uint64_t period = (GC_get_heap_size() + stack_in_use()) >> 12;
    if (period < 64) period = 64;
    if (++gc_stress_counter >= period) {
        gc_stress_counter = 0;
        GC_gcollect();
    }
}
#else
static inline void gc_stress_tick() {}
#endif

void* gc_alloc(size_t size) {
    gc_stress_tick();
    fuzz_count_bytes(size);
    void* p = GC_MALLOC(size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* gc_alloc_atomic(size_t size) {
    gc_stress_tick();
    fuzz_count_bytes(size);
    void* p = GC_MALLOC_ATOMIC(size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* gc_realloc(void* ptr, size_t size) {
    gc_stress_tick();
    fuzz_count_bytes(size);
    void* p = GC_REALLOC(ptr, size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void gc_release(void* ptr) {
    if (ptr) GC_FREE(ptr);
}

// ---- Interned names ------------------------------------------------------------

const char* orvi_intern_len(const char* text, size_t length) {
    static std::unordered_set<std::string_view>* table = new std::unordered_set<std::string_view>();
    std::string_view key(text, length);
    auto it = table->find(key);
    if (it != table->end()) return it->data();
    char* copy = orvi_strndup(text, length);
    // Interned texts outlive every run, fuzz runs included.
    fuzz_untrack(copy);
    table->insert(std::string_view(copy, length));
    return copy;
}

const char* orvi_intern(const char* text) { return orvi_intern_len(text, strlen(text)); }

// ---- Native stack guard --------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define ORVI_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVI_ADDRESS_SANITIZER 1
#endif
#endif

static char* stack_base;
static size_t stack_budget = 6u << 20;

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
// cannot be told. For the main thread the C library derives it from the
// limit in force and from the mapping below the stack, and counts from the
// top of the stack, above the arguments and the environment, which can
// occupy megabytes before `main` runs.
char* stack_lowest_address() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return status == 0 && size > 0 ? static_cast<char*>(low) : nullptr;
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

}  // namespace

void orvi_stack_init(void* base) {
    stack_base = static_cast<char*>(base);
    stack_budget = stack_budget_below(stack_base, stack_raise_limit());
#if ORVI_ADDRESS_SANITIZER
    // AddressSanitizer warns on standard error when a no-return call (the
    // exit of a runtime error) is made more than 64 MiB deep; keep below it.
    if (stack_budget > (56u << 20)) stack_budget = 56u << 20;
#endif
#ifdef ORVI_GC_STRESS
    // Stress collections scan the whole stack every few allocations; a deep
    // stack would make runaway recursion take minutes to reach its error.
    if (stack_budget > (16u << 20)) stack_budget = 16u << 20;
#endif
}

[[maybe_unused]] static size_t stack_in_use() {
    char here;
    return stack_base ? static_cast<size_t>(stack_base - &here) : 0;
}

bool orvi_stack_exhausted() {
    char here;
    if (!stack_base) return false;
    return static_cast<size_t>(stack_base - &here) > stack_budget;
}

// ---- StringBuilder ---------------------------------------------------------------

void sb_init(StringBuilder* sb) {
    sb->data = static_cast<char*>(orvi_malloc(64));
    sb->data[0] = '\0';
    sb->length = 0;
    sb->capacity = 64;
}

static void sb_reserve(StringBuilder* sb, uint64_t needed) {
    if (needed <= sb->capacity) return;
    uint64_t capacity = sb->capacity;
    while (capacity < needed) capacity *= 2;
    sb->data = static_cast<char*>(orvi_realloc(sb->data, capacity));
    sb->capacity = capacity;
}

static void sb_check_limit(const StringBuilder* sb, size_t n) {
    if (sb->length + n >= SAFE_SIZE_LIMIT)
        orvi_panic("StringBuilder exceeded safe string threshold of %d bytes.", SAFE_SIZE_LIMIT);
}

void sb_append_len(StringBuilder* sb, const char* text, size_t n) {
    if (!text || n == 0) return;
    sb_check_limit(sb, n);
    sb_reserve(sb, sb->length + n + 1);
    memcpy(sb->data + sb->length, text, n);
    sb->length += n;
    sb->data[sb->length] = '\0';
}

void sb_append(StringBuilder* sb, const char* text) {
    if (text) sb_append_len(sb, text, strlen(text));
}

void sb_append_char(StringBuilder* sb, char c) {
    sb_check_limit(sb, 1);
    sb_reserve(sb, sb->length + 2);
    sb->data[sb->length++] = c;
    sb->data[sb->length] = '\0';
}

char* sb_finish(StringBuilder* sb) {
    char* text = sb->data;
    sb->data = nullptr;
    sb->length = 0;
    sb->capacity = 0;
    return text;
}

void sb_free(StringBuilder* sb) {
    orvi_free(sb->data);
    sb->data = nullptr;
    sb->length = 0;
    sb->capacity = 0;
}

// ---- Diagnostics -------------------------------------------------------------------

void orvi_panic(const char* format, ...) {
    fflush(stdout);
    FILE* out = diagnostics();
    fputs("\033[1;31m[!] Runtime Error: \033[0m", out);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
    fflush(out);
    orvi_exit(1);
}

void orvi_error_at(const char* source_name, int line, int column, const char* format, ...) {
    fflush(stdout);
    FILE* out = diagnostics();
    fprintf(out, "\033[1;31m[!] Error\033[0m at %s:%d:%d: ", source_name ? source_name : "<input>", line, column);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
}

// ---- Standard output ------------------------------------------------------------------

// A handler rather than SIG_IGN: ignored signals stay ignored in the
// programs os.system and the ai module start, handled ones return to default.
// It notes the broken pipe, which errno may no longer tell by the time the
// failed write is noticed.
static volatile sig_atomic_t pipe_broken = 0;
static void on_sigpipe(int) { pipe_broken = 1; }

void orvi_output_init() {
    struct sigaction action {};
    action.sa_handler = on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void orvi_flush_stdout() {
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    // The reader went away (rirerede s.orvi | head -1): nobody is left to
    // tell, so end quietly, as tools killed by SIGPIPE do, but with status 1
    // because the script did not run to its end.
    if (errno != EPIPE && !pipe_broken)
        fputs("\033[1;31m[!] Error: Could not write to standard output.\n\033[0m", diagnostics());
    orvi_exit(1);
}
