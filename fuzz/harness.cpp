#include "harness.h"

#include <gc.h>

#include <cstdio>
#include <string>

#include "ast.h"
#include "common.h"
#include "vm.h"
#include "modules.h"
#include "parser.h"

#ifndef ORVI_FUZZ_INERT
#error "the fuzz harness needs the inert build of the core (ORVI_FUZZ_INERT)"
#endif

namespace {

// A run ends after this many loop iterations and calls, so that an endless
// loop is just a slow input, not a hang.
// Several operations cost time in proportion to a container's size (a
// dictionary is searched linearly), so the budget stays modest.
constexpr uint64_t STEP_BUDGET = 20000;
// All the bytes a run may allocate from either heap, garbage included.
constexpr uint64_t BYTE_BUDGET = uint64_t{64} << 20;
// Budgets of the two heaps. Both lie well below libFuzzer's default RSS
// limit, so that running out is the interpreter's own out-of-memory path.
constexpr size_t MALLOC_BUDGET = size_t{64} << 20;
constexpr size_t GC_HEAP_LIMIT = size_t{256} << 20;
// A heap grown past this by one run is collected before the next.
constexpr size_t GC_HEAP_TIDY = size_t{64} << 20;

void harness_init() {
    static bool done = false;
    if (done) return;
    done = true;
    // The frame of the first run is the base of the stack guard; every later
    // run starts at the same depth.
    orvi_stack_init(__builtin_frame_address(0));
    orvi_gc_init();
    GC_set_max_heap_size(GC_HEAP_LIMIT);
    // What scripts print is not looked at; discard it cheaply.
    if (!freopen("/dev/null", "w", stdout)) perror("fuzz harness: /dev/null");
}

void parse_and_maybe_run(const char* source, FuzzStage stage) {
    Parser parser;
    parser_init(&parser, source, "<fuzz>");
    Stmt* program = parser_parse(&parser);
    bool ok = !parser.had_error && program != nullptr;
    parser_finish(&parser);
    if (ok && stage == FUZZ_EVALUATE) {
        Vm vm;
        vm_init(&vm);
        register_builtin_globals(&vm.globals);
        vm.load_module = load_builtin_module;
        vm_run_program(&vm, program);
        vm_cleanup(&vm);
    }
    stmt_free(program);
}

}  // namespace

void fuzz_run(const uint8_t* data, size_t size, FuzzStage stage) {
    harness_init();
    // The driver hands the parser a NUL-terminated text, so a NUL byte in
    // the input ends the program there, as it does for a file.
    std::string source(reinterpret_cast<const char*>(data), size);
    orvi_fuzz_begin_run(STEP_BUDGET, MALLOC_BUDGET, BYTE_BUDGET);
    try {
        parse_and_maybe_run(source.c_str(), stage);
    } catch (const OrviError& error) {
        // Reported as the driver does, into the diagnostics sink, so that
        // ORVI_FUZZ_VERBOSE shows it.
        orvi_report_runtime_error(error);
    } catch (const OrviRunEnd&) {
        // A limit, running out of memory or the step budget ended the run.
    }
    orvi_fuzz_end_run();
    if (GC_get_heap_size() > GC_HEAP_TIDY) GC_gcollect();
}
