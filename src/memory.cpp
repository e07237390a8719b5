#include "memory.h"

#include <gc.h>
#include <gc/gc_mark.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "debug.h"
#include "output.h"
#include "stack_guard.h"

// ---- Sanitized builds -------------------------------------------------------------

#ifdef ORVI_ADDRESS_SANITIZER
// Every run ends through exit() with its blocks still held, and the
// collector's blocks are its own, so leak reports say nothing; locals must
// stay on the real stack, where the collector scans them. These defaults
// hold for every program of the build, test discovery included.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:detect_stack_use_after_return=0"; }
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

static void fuzz_count_bytes(size_t size) {
    FuzzHeap& heap = fuzz_heap();
    if (size > heap.bytes_left) orvi_exit(1);
    heap.bytes_left -= size;
}

bool orvi_fuzz_over_budget(size_t size) {
    FuzzHeap& heap = fuzz_heap();
    return size > heap.budget || heap.live > heap.budget - size;
}

// Tracked before counted: a run ended by the count still frees the block.
void orvi_fuzz_track(void* p, size_t size) {
    FuzzHeap& heap = fuzz_heap();
    heap.blocks[p] = size;
    heap.live += size;
    fuzz_count_bytes(size);
}

void orvi_fuzz_untrack(void* p) {
    FuzzHeap& heap = fuzz_heap();
    auto it = heap.blocks.find(p);
    if (it == heap.blocks.end()) return;
    ORVI_ASSERT(heap.live >= it->second, "fuzz heap: live total below a live block");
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
#endif

// ---- Plain heap --------------------------------------------------------------

void* orvi_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) return nullptr;
    void* p = count > SIZE_MAX / size || orvi_fuzz_over_budget(count * size) ? nullptr : calloc(count, size);
    if (!p) orvi_fatal_out_of_memory_calloc(count, size);
    orvi_fuzz_track(p, count * size);
    return p;
}

char* orvi_strdup(const char* text) {
    if (!text) return nullptr;
    size_t length = strlen(text);
    if (length > SAFE_SIZE_LIMIT) orvi_fatal_string_too_long(length);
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

// The collector calls this hook from its own C code, which is not built for
// exceptions to pass through it: so running out of memory ends the process
// on the spot (orvi_exit) and never unwinds like a runtime error. In the
// inert fuzz build orvi_exit does throw, to end the run; the collector calls
// the hook only after it has released its lock, and a fuzz run needs nothing
// more than to end.
static void* gc_out_of_memory(size_t size) { orvi_fatal_out_of_memory(size); }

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

// The heap starts at the collector's own size (64 KiB here) and grows as
// scripts need. Larger starting heaps were measured on the benchmark
// workloads (256 KiB to 2 MiB): they save at most 3 % of the instructions
// (lists, strings; the others do not change), through fewer early
// collections, and every allocation-heavy workload touches the whole heap
// before its first collection, so its peak memory grows with the start:
// strings 3.6 MiB at 64 KiB, 4.6 at 1 MiB, 5.7 at 2 MiB; dictionaries 4.5,
// 4.9, 6.3. With a start of 256 KiB to 1 MiB the repeated sieve also
// collected later than its dropped arrays, and peaked at 15 MiB instead of
// 8.5 in half of all runs.
void orvi_gc_init() {
    ProgramData program{};
    dl_iterate_phdr(orvi_find_program_data, &program);
    bool own_roots = program.count > 0;
    if (own_roots) GC_set_no_dls(1);
    // The stack guard knows the top of the stack; finding it itself, the
    // collector would have the C library read and parse /proc/self/maps, a
    // sixth of the instructions of starting a script.
    if (char* top = orvi_stack_top()) {
        GC_stack_base stack{};
        stack.mem_base = top;
        GC_set_stackbottom(nullptr, &stack);
    }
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
static uint64_t gc_stress_counter;
static inline void gc_stress_tick() {
    uint64_t period = (GC_get_heap_size() + orvi_stack_in_use()) >> 12;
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
    if (!p) orvi_fatal_out_of_memory(size);
    return p;
}

void* gc_alloc_atomic(size_t size) {
    gc_stress_tick();
    fuzz_count_bytes(size);
    void* p = GC_MALLOC_ATOMIC(size ? size : 1);
    if (!p) orvi_fatal_out_of_memory(size);
    return p;
}

void* gc_realloc(void* ptr, size_t size) {
    gc_stress_tick();
    fuzz_count_bytes(size);
    void* p = GC_REALLOC(ptr, size ? size : 1);
    if (!p) orvi_fatal_out_of_memory(size);
    return p;
}

void gc_release(void* ptr) {
    if (ptr) GC_FREE(ptr);
}

// ---- Large arrays -----------------------------------------------------------------
//
// Growing an array by copying it holds the old and the new block at once:
// with doubling, the last growth of a list of n values touches memory for
// about 2n of them while the copy runs (and the collector's clearing of the
// new block touches its whole length first). A large array instead grows
// into a block that is not cleared, and its whole pages move there: the
// kernel hands the old pages over to the new addresses (mremap), and the
// old addresses get fresh pages that take no memory until written. The
// tail beyond the moved bytes is cleared without touching pages that were
// never written (madvise), so a grown array costs what its values fill.
// Whatever stops a move (addresses off a page boundary, a system without
// the call) leaves a plain copy, after which the old block's pages are
// given back to the system before the block goes back to the collector.

static size_t page_bytes() {
    static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

static char* page_up(char* p) {
    uintptr_t mask = page_bytes() - 1;
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + mask) & ~mask);
}

static char* page_down(char* p) { return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~(page_bytes() - 1)); }

// Zeroes [from, to): whole pages by giving their memory back (they read as
// zero afterwards, and pages never written stay untouched), the ends by
// writing.
static void clear_bytes(char* from, char* to) {
    char* first = page_up(from);
    char* last = page_down(to);
    if (first >= last) {
        memset(from, 0, static_cast<size_t>(to - from));
        return;
    }
    memset(from, 0, static_cast<size_t>(first - from));
    if (madvise(first, static_cast<size_t>(last - first), MADV_DONTNEED) != 0)
        memset(first, 0, static_cast<size_t>(last - first));
    memset(last, 0, static_cast<size_t>(to - last));
}

// Fresh zero pages at [at, at + n), where nothing is mapped or where the
// pages may be replaced. Only this thread maps memory while a script runs,
// but a mapping that someone else has made in the meantime is never
// replaced: the heap would then have a hole, and the run ends.
static void map_fresh(char* at, size_t n) {
#ifdef MAP_FIXED_NOREPLACE
    int place = MAP_FIXED_NOREPLACE;
#else
    int place = MAP_FIXED;
#endif
    if (mmap(at, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | place, -1, 0) != at)
        orvi_fatal_out_of_memory(n);
}

// Moves the whole pages among the first `used` bytes of `from` to `to`
// (both at a page boundary); the bytes moved, 0 when none could be. The
// addresses at `from` get fresh pages, which read as zero and take no
// memory until written: they stay the collector's, as before. (Leaving
// the old pages mapped in place by the kernel, MREMAP_DONTUNMAP, splits
// the heap's mapping into ever more pieces instead.)
static size_t move_pages(char* to, char* from, size_t used) {
#ifdef __linux__
    size_t n = used & ~(page_bytes() - 1);
    if (n == 0 || page_down(to) != to || page_down(from) != from) return 0;
    if (mremap(from, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, to) == to) {
        map_fresh(from, n);
        return n;
    }
    // A refused move may have unmapped the target before it gave up; the
    // block there holds nothing yet, so fresh pages in its place will do.
    if (mmap(to, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != to)
        orvi_fatal_out_of_memory(n);
#else
    (void)to;
    (void)from;
    (void)used;
#endif
    return 0;
}

void* gc_alloc_array(size_t size) {
    if (size < LARGE_ARRAY_BYTES) return gc_alloc(size);
    gc_stress_tick();
    fuzz_count_bytes(size);
    // Only a pointer to its start keeps a large array alive: a stray word
    // pointing into its middle does not.
    void* p = GC_MALLOC_IGNORE_OFF_PAGE(size);
    if (!p) orvi_fatal_out_of_memory(size);
    return p;
}

// Scanned like every pointer block, but not cleared when allocated: the
// blocks that large arrays grow into, which gc_grow_array fills itself.
// Made at the first growth, so that a script without large arrays does
// not pay for it at start-up.
static int uncleared_kind() {
    static const int kind = static_cast<int>(GC_new_kind(GC_new_free_list(), GC_DS_LENGTH, 1, 0));
    return kind;
}

void* gc_grow_array(void* array, size_t used, size_t size) {
    if (size < LARGE_ARRAY_BYTES) return gc_realloc(array, size);
    gc_stress_tick();
    fuzz_count_bytes(size);
    char* grown = static_cast<char*>(GC_generic_malloc_ignore_off_page(size, uncleared_kind()));
    if (!grown) orvi_fatal_out_of_memory(size);
    char* old = static_cast<char*>(array);
    size_t moved = move_pages(grown, old, used);
    memcpy(grown + moved, old + moved, used - moved);
    // Everything the collector scans past the values must hold no stale words.
    clear_bytes(grown + used, grown + GC_size(grown));
    // The old block's copied pages go back to the system before the block
    // goes back to the collector: its free blocks hold no data of its own.
    if (moved < used) clear_bytes(old + moved, old + used);
    GC_FREE(old);
    return grown;
}

// ---- Standard containers ----------------------------------------------------------
// The standard library's containers (the intern table, the resolver's
// tables, the printer's record of deep paths, the ai module's texts)
// allocate through operator new, which would throw std::bad_alloc when the
// system refuses memory; nothing may end that way. The replacements end the
// run with the out-of-memory report, like every other allocation. Sanitized
// builds keep their own operator new, which checks every block.
#ifndef ORVI_ADDRESS_SANITIZER
static void* new_block(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) orvi_fatal_out_of_memory(size);
    return p;
}

void* operator new(size_t size) { return new_block(size); }
void* operator new[](size_t size) { return new_block(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif
