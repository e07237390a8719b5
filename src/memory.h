// Memory: the plain heap with its checked wrappers, the collected heap that
// holds script data, the collector's set-up and roots, and the byte and step
// budgets of fuzz runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diagnostics.h"

// The one size limit: of texts, strings, source files and builders.
#define SAFE_SIZE_LIMIT 134217728

// ---- Plain heap (never scanned by the collector) ---------------------------
// Blocks from these helpers must never be the only holder of a pointer into
// the collected heap. They end the process with the exact out-of-memory text
// when the system refuses memory.
//
// The three that every StringBuilder and text form goes through are inline:
// across units a call to them would cost more than their own work. Their
// reports and the fuzz accounting stay out of line.
inline void* orvi_malloc(size_t size);
void* orvi_calloc(size_t count, size_t size);
inline void* orvi_realloc(void* ptr, size_t size);
inline void orvi_free(void* ptr);
char* orvi_strdup(const char* text);
char* orvi_strndup(const char* text, size_t n);

// ---- Collected heap (Boehm-Demers-Weiser) ----------------------------------
// Script payloads (strings, lists, dictionaries, functions, modules, scopes)
// and syntax-tree nodes live here. `gc_alloc` memory is scanned for pointers;
// `gc_alloc_atomic` memory (text bytes) is not and is not zero-filled.
void orvi_gc_init();
void* gc_alloc(size_t size);
void* gc_alloc_atomic(size_t size);
void* gc_realloc(void* ptr, size_t size);
// Gives a block back at once; only for blocks nothing else can still reach.
void gc_release(void* ptr);

// Scanned arrays (the values of lists and dictionaries). From
// LARGE_ARRAY_BYTES on, only a pointer to an array's start keeps it alive,
// so its holder must keep one. `gc_grow_array` returns a block of `size`
// bytes that holds the first `used` bytes of `array`, zero after them, and
// gives `array` back at once: its pages may be moved rather than copied,
// after which the old addresses read as zero. So it is only for an array
// that nothing but its one holder refers to, and no code may keep the old
// address across a call that can grow the array.
enum : size_t { LARGE_ARRAY_BYTES = 64 * 1024 };
void* gc_alloc_array(size_t size);
void* gc_grow_array(void* array, size_t used, size_t size);

// The collector's roots are the stack and the program's own writable static
// data (see orvi_gc_init). `orvi_find_program_data` is the dl_iterate_phdr
// callback that finds that data: it fills a ProgramData from the program's
// own entry, whatever the order the objects are reported in, and ignores
// every other entry. A count of -1 means more segments than expected.
struct dl_phdr_info;
constexpr int PROGRAM_DATA_MAX = 8;
struct ProgramData {
    char* start[PROGRAM_DATA_MAX];
    char* end[PROGRAM_DATA_MAX];
    int count;
};
int orvi_find_program_data(struct dl_phdr_info* info, size_t size, void* data);

// ---- Budgets of inert fuzz builds ------------------------------------------
// Built with ORVI_FUZZ_INERT, each run has a budget of evaluation steps and of
// plain-heap bytes; spending either ends the run (output.h). In every other
// build the accounting compiles to nothing.
#ifdef ORVI_FUZZ_INERT
// Starts a run: budgets of steps, of live plain-heap bytes and of bytes
// allocated in all, from either heap.
void orvi_fuzz_begin_run(uint64_t step_budget, size_t malloc_budget, uint64_t byte_budget);
// Ends a run: releases the plain-heap blocks the run left behind (a run cut
// short by a runtime error leaves its builders and temporary texts).
void orvi_fuzz_end_run();
// One loop iteration or call; ends the run when the budget is spent.
void orvi_step();
// The plain-heap accounting: whether `size` more bytes would pass the
// budget, and a block's start and end of life. A block taken out of the
// accounting (orvi_fuzz_untrack) outlives the run.
bool orvi_fuzz_over_budget(size_t size);
void orvi_fuzz_track(void* block, size_t size);
void orvi_fuzz_untrack(void* block);
#else
inline void orvi_step() {}
inline bool orvi_fuzz_over_budget(size_t) { return false; }
inline void orvi_fuzz_track(void*, size_t) {}
inline void orvi_fuzz_untrack(void*) {}
#endif

// ---- The inline plain-heap wrappers ------------------------------------------

inline void* orvi_malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = orvi_fuzz_over_budget(size) ? nullptr : malloc(size);
    if (!p) orvi_fatal_out_of_memory(size);
    orvi_fuzz_track(p, size);
    return p;
}

inline void* orvi_realloc(void* ptr, size_t size) {
    if (size == 0) {
        orvi_free(ptr);
        return nullptr;
    }
    // Untracked first: after realloc the old pointer must not be touched.
    orvi_fuzz_untrack(ptr);
    void* p = orvi_fuzz_over_budget(size) ? nullptr : realloc(ptr, size);
    if (!p) orvi_fatal_out_of_memory_realloc(size);
    orvi_fuzz_track(p, size);
    return p;
}

inline void orvi_free(void* ptr) {
    orvi_fuzz_untrack(ptr);
    free(ptr);
}
