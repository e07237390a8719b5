// Where a runtime error happened: the trace an OrviError gathers on its way
// out of the vm (the failing node, its source line, the calls left),
// from which the report on a terminal is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "vm.h"
#include "modules.h"
#include "parser.h"

namespace {

// Runs the collector setup once, during static initialization, before any test; the bool only
// gives the call a place to run.
const bool collector_ready = (orvi_gc_init(), true);

// Turns a possibly null C string into a std::string so that EXPECT_EQ can compare and print it.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// One "called from" line: caller ("" for the top level), line, repeats.
struct Call {
    std::string caller;
    int32_t line;
    int64_t repeats;
    bool operator==(const Call& other) const {
        return caller == other.caller && line == other.line && repeats == other.repeats;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << "{" << call.caller << ", " << call.line << ", " << call.repeats << "}";
}

// Copies the kept calls into comparable Calls, mapping a null caller (the top level) to "".
std::vector<Call> calls_of(const OrviTrace* trace) {
    std::vector<Call> calls;
    for (int32_t i = 0; i < trace->call_count; i++)
        calls.push_back({trace->calls[i].caller ? trace->calls[i].caller : "", trace->calls[i].line,
                         trace->calls[i].repeats});
    return calls;
}

// ---- The notes themselves ----------------------------------------------------------

OrviError made_error() {
    // orvi_panic throws, and the caught error is returned by value so each test notes onto its own
    // error. The last return is reached only if nothing was thrown.
    try {
        orvi_panic("Arithmetic Error: Division by zero.");
    } catch (const OrviError& error) {
        return error;
    }
    return OrviError(nullptr, 0);
}

TEST(ErrorTrace, TheInnermostNodeAndTheFirstRegionWin) {
    OrviError error = made_error();
    // A newly raised error has no trace; the first note creates one.
    EXPECT_EQ(error.trace, nullptr);
    orvi_error_note_node(error, 2, 16);
    // Only the first node noted sets line and column, so 2:16 survives the enclosing 5:3 noted
    // after it.
    orvi_error_note_node(error, 5, 3);  // an enclosing node, noted later
    const char* text = "fn area(w, h) {\r\n  return w * h / 0\r\n}\n";
    orvi_error_note_region(error, "area", "s.orvi", text, strlen(text));
    orvi_error_note_call(error, 7);
    // The call's node and the second region come after the first region and change neither
    // position nor source line. The region after the call names the call's caller, null here,
    // which becomes "".
    orvi_error_note_node(error, 7, 9);  // the call's node: outside the first region
    orvi_error_note_region(error, nullptr, "s.orvi", "other text", 10);
    const OrviTrace* trace = error.trace;
    EXPECT_EQ(trace->line, 2);
    EXPECT_EQ(trace->column, 16);
    EXPECT_EQ(text_or_null(trace->source_name), "s.orvi");
    EXPECT_EQ(text_or_null(trace->source_line), "  return w * h / 0");  // without "\r"
    EXPECT_EQ(text_or_null(trace->function), "area");
    EXPECT_EQ(calls_of(trace), (std::vector<Call>{{"", 7, 0}}));
    EXPECT_FALSE(trace->call_open);
}

TEST(ErrorTrace, ALineTheTextDoesNotHaveOrATextNotKeptShowsNoSourceLine) {
    for (const char* text : {"one line", static_cast<const char*>(nullptr)}) {
        OrviError error = made_error();
        orvi_error_note_node(error, 3, 1);
        orvi_error_note_region(error, nullptr, "<repl>", text, text ? strlen(text) : 0);
        EXPECT_EQ(error.trace->source_line, nullptr);
        EXPECT_EQ(text_or_null(error.trace->source_name), "<repl>");
    }
}

// Recursion folds into one line per call site; beyond the kept lines the
// calls are only counted.
TEST(ErrorTrace, RepeatedCallsFoldAndTheRestIsCounted) {
    OrviError error = made_error();
    orvi_error_note_node(error, 2, 5);
    orvi_error_note_region(error, "down", "s.orvi", nullptr, 0);
    for (int i = 0; i < 100; i++) {
        orvi_error_note_call(error, 3);
        orvi_error_note_region(error, "down", "s.orvi", nullptr, 0);
    }
    // Then calls alternating between two sites, which do not fold.
    for (int i = 0; i < 30; i++) {
        // Sites 10 and 11 alternate, so each call differs from the previous entry and takes a new
        // line. Once ORVI_TRACE_CALLS lines are kept, the rest are only counted; with the limit at
        // 20, 19 alternating calls are kept and 11 dropped.
        orvi_error_note_call(error, 10 + i % 2);
        orvi_error_note_region(error, i % 2 ? "a" : "b", "s.orvi", nullptr, 0);
    }
    std::vector<Call> calls = calls_of(error.trace);
    ASSERT_EQ(calls.size(), static_cast<size_t>(ORVI_TRACE_CALLS));
    EXPECT_EQ(calls[0], (Call{"down", 3, 99}));
    EXPECT_EQ(calls[1], (Call{"b", 10, 0}));
    EXPECT_EQ(calls[2], (Call{"a", 11, 0}));
    EXPECT_EQ(calls[ORVI_TRACE_CALLS - 1], (Call{"b", 10, 0}));
    EXPECT_EQ(error.trace->calls_dropped, 30 - (ORVI_TRACE_CALLS - 1));
}

TEST(ErrorTrace, CopiesOwnTheirTrace) {
    OrviError error = made_error();
    orvi_error_note_node(error, 1, 4);
    orvi_error_note_region(error, "f", "s.orvi", "say x", 5);
    orvi_error_note_call(error, 2);
    orvi_error_note_region(error, nullptr, "s.orvi", nullptr, 0);
    // The copy gets its own trace and its own strings, so either error can outlive the other.
    OrviError copy(error);
    ASSERT_NE(copy.trace, nullptr);
    EXPECT_NE(copy.trace, error.trace);
    EXPECT_NE(copy.trace->source_line, error.trace->source_line);
    EXPECT_EQ(text_or_null(copy.trace->source_line), "say x");
    EXPECT_EQ(text_or_null(copy.trace->function), "f");
    EXPECT_NE(copy.trace->calls[0].source_name, error.trace->calls[0].source_name);
    EXPECT_EQ(calls_of(copy.trace), calls_of(error.trace));
}

TEST(ErrorTrace, PanicAtColumnNotesTheNode) {
    try {
        orvi_panic_at_column(4, 9, "Runtime Error: Undefined variable '%s'", "q");
        ADD_FAILURE() << "nothing raised";
    } catch (const OrviError& error) {
        EXPECT_STREQ(error.message, "Runtime Error: Undefined variable 'q' at line 4.");
        EXPECT_EQ(error.line, 4);
        ASSERT_NE(error.trace, nullptr);
        EXPECT_EQ(error.trace->line, 4);
        EXPECT_EQ(error.trace->column, 9);
    }
}

// ---- What the vm notes ----------------------------------------------------------

struct Expected {
    // One row of the table: the program, what it must raise, and the trace expected from it.
    const char* source;
    const char* message;
    int32_t line;
    int32_t column;
    const char* source_line;
    const char* function;  // null: raised at the top level
    // Calls from innermost to outermost, the last being the top level's.
    std::vector<Call> calls;
    int64_t dropped;
};

// Runs a source in an vm with the library; returns the error it raised.
void expect_trace(const Expected& want) {
    // Labels every failure with the source being run, since one test runs the whole table.
    SCOPED_TRACE(want.source);
    Vm vm;
    vm_init(&vm);
    register_builtin_globals(&vm.globals);
    vm.load_module = load_builtin_module;
    Parser parser;
    parser_init(&parser, want.source, "t.orvi");
    Stmt* program = parser_parse(&parser);
    // An ASSERT here returns only from this helper, so the remaining rows still run.
    ASSERT_FALSE(parser.had_error);
    parser_finish(&parser);
    try {
        vm_run_program(&vm, program);
        ADD_FAILURE() << "nothing raised";
    } catch (const OrviError& error) {
        EXPECT_STREQ(error.message, want.message);
        ASSERT_NE(error.trace, nullptr);
        const OrviTrace* trace = error.trace;
        EXPECT_EQ(trace->line, want.line);
        EXPECT_EQ(trace->column, want.column);
        EXPECT_EQ(text_or_null(trace->source_name), "t.orvi");
        EXPECT_EQ(text_or_null(trace->source_line), want.source_line);
        EXPECT_EQ(text_or_null(trace->function), text_or_null(want.function));
        EXPECT_EQ(calls_of(trace), want.calls);
        EXPECT_EQ(trace->calls_dropped, want.dropped);
    }
    // The calls the error left are no longer counted.
    EXPECT_EQ(vm.depth, -1);  // every frame left
    // Reached whether or not the expected error was raised, so every row's vm is cleaned up.
    vm_cleanup(&vm);
}

TEST(ErrorTrace, TheMachineNotesTheFailingInstructionAndTheCalls) {
    const Expected table[] = {
        {"let x = 1\nsay x + \"a\" - 2", "Runtime TypeError: Invalid operands for '-' operator.", 2, 13,
         "say x + \"a\" - 2", nullptr, {}, 0},
        {"say 1 % 0", "Arithmetic Error: Modulo by zero.", 1, 7, "say 1 % 0", nullptr, {}, 0},
        {"let l = [1]\nsay l[5]", "IndexError: List index 5 out of bounds (length 1).", 2, 6, "say l[5]", nullptr,
         {}, 0},
        {"say -\"s\"", "Unary '-' requires numeric operand at line 1.", 1, 5, "say -\"s\"", nullptr, {}, 0},
        {"let l = []\nl.pop()", "Runtime Error: Cannot pop from empty list.", 2, 6, "l.pop()", nullptr, {}, 0},
        {"let y = 1\ny += \"s\" * 2", "Runtime TypeError: Invalid operands for '*' operator.", 2, 10,
         "y += \"s\" * 2", nullptr, {}, 0},
        {"let y = 1\ny -= \"s\"", "Runtime TypeError: Invalid operands for '-' operator.", 2, 1, "y -= \"s\"",
         nullptr, {}, 0},
        {"x = 3", "Cannot assign to undeclared variable 'x' at line 1.", 1, 1, "x = 3", nullptr, {}, 0},
        {"for i in 5 { }", "'for..in' loop requires an iterable list at line 1.", 1, 1, "for i in 5 { }", nullptr,
         {}, 0},
        {"let d = {}\nsay d.a.b", "Member access 'b' not supported on target at line 2.", 2, 8, "say d.a.b",
         nullptr, {}, 0},
        {"fn area(w, h) {\n  return w * h / 0\n}\nfn outer(x) {\n  return area(x, 2) + 1\n}\nsay outer(3)",
         "Arithmetic Error: Division by zero.", 2, 16, "  return w * h / 0", "area",
         {{"outer", 5, 0}, {"", 7, 0}}, 0},
        // A global callee that cannot be called fails at its call, whether
        // or not its argument waits behind a gate; a callee bound nowhere
        // fails at its name.
        {"fn f() {\n  return g(1 / 0)\n}\nlet g = 5\nf()", "Attempted to call a non-function value at line 2.", 2, 11,
         "  return g(1 / 0)", "f", {{"", 5, 0}}, 0},
        {"fn f() {\n  return g(2)\n}\nlet g = 5\nf()", "Attempted to call a non-function value at line 2.", 2, 11,
         "  return g(2)", "f", {{"", 5, 0}}, 0},
        {"fn f() {\n  return nope(1 / 0)\n}\nf()", "Runtime Error: Undefined variable 'nope' at line 2.", 2, 10,
         "  return nope(1 / 0)", "f", {{"", 4, 0}}, 0},
        // An argument fails in the caller, not in the function called.
        {"fn f(a) { return a }\nsay f(nope)", "Runtime Error: Undefined variable 'nope' at line 2.", 2, 7,
         "say f(nope)", nullptr, {}, 0},
        {"fn down(n) {\n  if n == 0 { return nope }\n  return down(n - 1)\n}\nsay down(500)",
         "Runtime Error: Undefined variable 'nope' at line 2.", 2, 22, "  if n == 0 { return nope }", "down",
         {{"down", 3, 499}, {"", 5, 0}}, 0},
        // Mutual recursion does not fold: twenty lines, the rest counted.
        {"fn a(n) { if n == 0 { return [][0] } return b(n - 1) }\nfn b(n) { return a(n - 1) }\na(30)",
         "IndexError: List index 0 out of bounds (length 0).", 1, 32,
         "fn a(n) { if n == 0 { return [][0] } return b(n - 1) }", "a",
         {{"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0},
          {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0},
          {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}, {"b", 2, 0}, {"a", 1, 0}},
         11},
    };
    for (const Expected& want : table) expect_trace(want);
}

}  // namespace
