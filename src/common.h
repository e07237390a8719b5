// Support layer: checked allocation, the growable StringBuilder, the one size
// limit, the collector-backed heap for script payloads, interned names, the
// native-stack guard and the two diagnostic reporters.
#pragma once

#include <cstddef>
#include <cstdint>

#define SAFE_SIZE_LIMIT 134217728

// ---- Plain heap (never scanned by the collector) ---------------------------
// Blocks from these helpers must never be the only holder of a pointer into
// the collected heap. They end the process with the exact out-of-memory text
// when the system refuses memory.
void* orvi_malloc(size_t size);
void* orvi_calloc(size_t count, size_t size);
void* orvi_realloc(void* ptr, size_t size);
void orvi_free(void* ptr);
char* orvi_strdup(const char* text);
char* orvi_strndup(const char* text, size_t n);

// ---- Collected heap (Boehm-Demers-Weiser) ----------------------------------
// Script payloads (strings, lists, dictionaries, functions, modules, scopes)
// and syntax-tree nodes live here. `gc_alloc` memory is scanned for pointers;
// `gc_alloc_atomic` memory (text bytes) is not. Both are zero-filled.
void orvi_gc_init();
void* gc_alloc(size_t size);
void* gc_alloc_atomic(size_t size);
void* gc_realloc(void* ptr, size_t size);
// Gives a block back at once; only for blocks nothing else can still reach.
void gc_release(void* ptr);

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

// ---- Interned names ---------------------------------------------------------
// Identifier texts are interned once, so that two names are equal exactly
// when their pointers are. Interned texts live until the process ends.
const char* orvi_intern(const char* text);
const char* orvi_intern_len(const char* text, size_t length);

// ---- Native stack guard -------------------------------------------------------
// `orvi_stack_init` is called once near the top of `main`; it raises the soft
// stack limit where allowed and records the budget. `orvi_stack_exhausted`
// tells whether the current frame is within a safety margin of that budget;
// the evaluator and the parser use it to stop runaway recursion cleanly.
void orvi_stack_init(void* stack_base);
bool orvi_stack_exhausted();

// ---- StringBuilder --------------------------------------------------------------
struct StringBuilder {
    char* data;
    uint64_t length;
    uint64_t capacity;
};

void sb_init(StringBuilder* sb);
void sb_append_len(StringBuilder* sb, const char* text, size_t n);
void sb_append(StringBuilder* sb, const char* text);
void sb_append_char(StringBuilder* sb, char c);
char* sb_finish(StringBuilder* sb);
void sb_free(StringBuilder* sb);

// ---- Diagnostics ------------------------------------------------------------------
// Runtime error: flushes standard output first (so everything printed before
// the error is on its way, in order), then writes the red prefix, the
// message and a line feed to standard error and exits with status 1.
[[noreturn]] void orvi_panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Positional syntax diagnostic; returns to the caller.
void orvi_error_at(const char* source_name, int line, int column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Ending the process and standard output ------------------------------------
// Every fatal path ends through `orvi_exit`, which flushes nothing itself.
[[noreturn]] void orvi_exit(int status);

// Called once by `main`: a write to a closed pipe then fails with EPIPE
// instead of killing the process by SIGPIPE (children still get the default).
void orvi_output_init();

// Flushes standard output. When the reader has gone away (a closed pipe) the
// run ends quietly with status 1; any other write error ends it with a short
// report and status 1. So a printing loop whose output nobody reads ends.
void orvi_flush_stdout();

// ---- Inert fuzz builds ----------------------------------------------------------
// Built with ORVI_FUZZ_INERT, the members that reach outside the process do
// nothing, every end of the process becomes a thrown `OrviRunEnd` that the
// fuzz harness catches, and each run has a budget of evaluation steps and of
// plain-heap bytes. In every other build `orvi_step` costs nothing.
#ifdef ORVI_FUZZ_INERT
struct OrviRunEnd {
    int status;
};
// Starts a run: budgets of steps, of live plain-heap bytes and of bytes
// allocated in all, from either heap.
void orvi_fuzz_begin_run(uint64_t step_budget, size_t malloc_budget, uint64_t byte_budget);
// Ends a run: releases the plain-heap blocks the run left behind (a run cut
// short by a runtime error leaves its builders and temporary texts).
void orvi_fuzz_end_run();
// One loop iteration or call; ends the run when the budget is spent.
void orvi_step();
#else
inline void orvi_step() {}
#endif
