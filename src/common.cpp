#include "common.h"

#include <gc.h>
#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

// ---- Plain heap --------------------------------------------------------------

static void out_of_memory(size_t size) {
    fflush(stdout);
    fprintf(stderr, "\033[1;31m[!] Critical Error: Out of memory allocating %zu bytes.\033[0m\n", size);
    exit(1);
}

void* orvi_malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = malloc(size);
    if (!p) out_of_memory(size);
    return p;
}

void* orvi_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) return nullptr;
    void* p = calloc(count, size);
    if (!p) {
        fflush(stdout);
        fprintf(stderr, "\033[1;31m[!] Critical Error: Out of memory in calloc (%zu * %zu).\033[0m\n", count, size);
        exit(1);
    }
    return p;
}

void* orvi_realloc(void* ptr, size_t size) {
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    void* p = realloc(ptr, size);
    if (!p) {
        fflush(stdout);
        fprintf(stderr, "\033[1;31m[!] Critical Error: Out of memory reallocating to %zu bytes.\033[0m\n", size);
        exit(1);
    }
    return p;
}

void orvi_free(void* ptr) { free(ptr); }

char* orvi_strdup(const char* text) {
    if (!text) return nullptr;
    size_t length = strlen(text);
    if (length > SAFE_SIZE_LIMIT) {
        fflush(stdout);
        fprintf(stderr, "\033[1;31m[!] Error: String length %zu exceeds maximum permitted size (%d bytes).\033[0m\n",
                length, SAFE_SIZE_LIMIT);
        exit(1);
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

void orvi_gc_init() {
    GC_INIT();
    GC_set_oom_fn(gc_out_of_memory);
    GC_set_warn_proc(gc_quiet_warning);
}

#ifdef ORVI_GC_STRESS
// Stress build: a full collection every few allocations, so that a value the
// collector cannot see is freed under the tests' eyes instead of a user's.
static unsigned gc_stress_counter;
static inline void gc_stress_tick() {
    if (++gc_stress_counter % 64 == 0) GC_gcollect();
}
#else
static inline void gc_stress_tick() {}
#endif

void* gc_alloc(size_t size) {
    gc_stress_tick();
    void* p = GC_MALLOC(size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* gc_alloc_atomic(size_t size) {
    gc_stress_tick();
    void* p = GC_MALLOC_ATOMIC(size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* gc_realloc(void* ptr, size_t size) {
    gc_stress_tick();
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
    stack_base = static_cast<char*>(base);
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
    fputs("\033[1;31m[!] Runtime Error: \033[0m", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
    exit(1);
}

void orvi_error_at(const char* source_name, int line, int column, const char* format, ...) {
    fflush(stdout);
    fprintf(stderr, "\033[1;31m[!] Error\033[0m at %s:%d:%d: ", source_name ? source_name : "<input>", line, column);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}
