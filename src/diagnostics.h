// Diagnostics: the colour sequences, the positional reports of syntax errors
// and warnings, runtime errors that unwind to the driver, and the fatal
// reports that end the process at once. Every report goes to standard error
// after standard output has been flushed, so that it comes after everything
// printed before it.
//
// What only helps a person reading a terminal (the source line under a
// report, the chain of calls) is written only when standard error is one;
// pipes and files get exactly the reports below.
//
// Failures come in three kinds:
// - syntax errors and warnings are printed where they are found, and the
//   caller goes on (orvi_error_at, orvi_warning_at);
// - runtime errors of the language throw an OrviError, which unwinds to the
//   top of the run; the driver prints it (orvi_report_runtime_error) and ends
//   with status 1 (the interactive REPL goes on). On its way out the
//   virtual machine notes where it happened (OrviTrace);
// - running out of memory, a text over the size limit and a failed write to
//   standard output end the process at once with status 1 (orvi_fatal_...),
//   because they can happen where nothing may unwind (inside the collector).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Colours -----------------------------------------------------------------
// Written whether or not the stream is a terminal. Macros rather than
// constants so that they join the literal texts around them into one format,
// which the compiler still checks against its arguments.
#define ORVI_BOLD "\033[1m"
#define ORVI_DIM "\033[2m"
#define ORVI_BOLD_RED "\033[1;31m"      // errors
#define ORVI_BOLD_GREEN "\033[1;32m"    // success, the prompt
#define ORVI_BOLD_YELLOW "\033[1;33m"   // warnings, the goodbye text
#define ORVI_BOLD_BLUE "\033[1;34m"
#define ORVI_BOLD_MAGENTA "\033[1;35m"
#define ORVI_BOLD_CYAN "\033[1;36m"     // banners
#define ORVI_RESET "\033[0m"

// The head of every runtime error report, the interpreter's and the one a
// compiled program writes.
#define ORVI_RUNTIME_ERROR_HEAD ORVI_BOLD_RED "[!] Runtime Error: " ORVI_RESET

// ---- Positional reports -----------------------------------------------------------
// "[!] Error at <source>:<line>:<column>: <message>" in red, or "[!] Warning
// ..." in yellow, and a line feed; a null source name prints as "<input>".
// Both return to the caller, which records that something was reported.
void orvi_error_at(const char* source_name, int line, int column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void orvi_warning_at(const char* source_name, int line, int column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Under a syntax error's report, on a terminal only: the source line and a
// caret under the column. `text` is the whole source (`length` bytes); the
// line is found from a known place in it, `hint_offset` being at the start
// of or inside line `hint_line` (the lexer's position), so that a source
// with many errors is not scanned from its start for each.
void orvi_show_source_excerpt(const char* text, size_t length, size_t hint_offset, int32_t hint_line, int32_t line,
                              int32_t column);

// Whether standard error is a terminal (asked once).
bool orvi_stderr_is_terminal();

// ---- Runtime errors -----------------------------------------------------------------

// Lines of the call chain a report keeps; deeper chains are summarised.
constexpr int32_t ORVI_TRACE_CALLS = 20;

// One "called from" line: a call made in `caller` (null: the top level of
// a source) at `line` of `source_name`; `repeats` more calls exactly like it
// followed (recursion).
struct OrviTraceCall {
    char* caller;
    char* source_name;
    int32_t line;
    int64_t repeats;
};

// Where a runtime error happened, gathered while it unwinds through the
// virtual machine: the failing instruction, and the user-function calls it left, innermost
// first. Code regions are function bodies and whole sources; the first one
// the error leaves tells the node's source and the function it was raised
// in, each further one the caller of the call left before it. Plain heap.
struct OrviTrace {
    int32_t line;        // the failing node's, 0 while not known
    int32_t column;
    char* source_name;   // the node's source, once a region was left
    char* source_line;   // its line of text (null when the text is not kept)
    char* function;      // the function raised in; null for a source's top level
    bool located;        // a region was left
    bool call_open;      // a call was left whose caller is not known yet
    int32_t open_line;   // that call's line
    OrviTraceCall calls[ORVI_TRACE_CALLS];
    int32_t call_count;
    int64_t calls_dropped;  // calls beyond the kept lines
};

// A runtime error of the language on its way to the top of the run. Catch it
// by reference. The message lives on the plain heap, so that making it can
// only fail with the out-of-memory report, never with a C++ exception of its
// own; the record owns it and its trace and frees them when the exception is
// done with.
struct OrviError {
    char* message;  // the whole message, as the report prints it
    int32_t line;   // the script line given to orvi_panic_at; 0 from orvi_panic
    OrviTrace* trace = nullptr;  // made by the first note

    OrviError(char* owned_message, int32_t error_line) : message(owned_message), line(error_line) {}
    OrviError(const OrviError& other);
    OrviError& operator=(const OrviError&) = delete;
    ~OrviError();
};

// Formats the message and throws it as an OrviError. Never returns.
[[noreturn]] void orvi_panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with " at line <line>." after the message, and the line recorded:
// orvi_panic_at(3, "Runtime Error: Undefined variable '%s'", "x") gives
// "Runtime Error: Undefined variable 'x' at line 3.".
[[noreturn]] void orvi_panic_at(int32_t line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same message, raised where the failing node is known: its column is
// noted too (the report on a terminal points at it).
[[noreturn]] void orvi_panic_at_column(int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The notes of the virtual machine, made as the error passes on its way out.
// The innermost node whose evaluation failed; later (outer) nodes are ignored.
void orvi_error_note_node(OrviError& error, int32_t line, int32_t column);
// The error leaves a code region: the body of `function`, or the top level
// (null) of the source named `source_name`, whose text (`length` bytes; null
// when not kept) holds the node's line when this is the first region left.
void orvi_error_note_region(OrviError& error, const char* function, const char* source_name, const char* text,
                            size_t length);
// ... through the call, at `line`, that ran the region just left.
void orvi_error_note_call(OrviError& error, int32_t line);

// The report of a caught runtime error: flushes standard output, then writes
// the red "[!] Runtime Error: " prefix, the message and a line feed to
// standard error; on a terminal, also the failing node's place and source
// line and the chain of calls. The caller decides how the run ends (status 1
// in the driver).
void orvi_report_runtime_error(const OrviError& error);

// ---- Fatal reports --------------------------------------------------------------------
// Each prints its red text and ends the process with status 1 (orvi_exit).
[[noreturn]] void orvi_fatal_out_of_memory(size_t size);
[[noreturn]] void orvi_fatal_out_of_memory_calloc(size_t count, size_t size);
[[noreturn]] void orvi_fatal_out_of_memory_realloc(size_t size);
// A text longer than the size limit given to orvi_strdup.
[[noreturn]] void orvi_fatal_string_too_long(size_t length);
// Standard output failed for a reason other than a reader that went away;
// standard output is not flushed again.
[[noreturn]] void orvi_fatal_write_failed();
