// Diagnostics: the colour sequences, the positional reports of syntax errors
// and warnings, runtime errors that unwind to the driver, and the fatal
// reports that end the process at once. Every report goes to standard error
// after standard output has been flushed, so that it comes after everything
// printed before it.
//
// Failures come in three kinds:
// - syntax errors and warnings are printed where they are found, and the
//   caller goes on (orvi_error_at, orvi_warning_at);
// - runtime errors of the language throw an OrviError, which unwinds to the
//   top of the run; the driver prints it (orvi_report_runtime_error) and ends
//   with status 1;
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

// ---- Runtime errors -----------------------------------------------------------------

// A runtime error of the language on its way to the top of the run. Catch it
// by reference. The message lives on the plain heap, so that making it can
// only fail with the out-of-memory report, never with a C++ exception of its
// own; the record owns it and frees it when the exception is done with.
struct OrviError {
    char* message;  // the whole message, as the report prints it
    int32_t line;   // the script line given to orvi_panic_at; 0 from orvi_panic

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

// The report of a caught runtime error: flushes standard output, then writes
// the red "[!] Runtime Error: " prefix, the message and a line feed to
// standard error. The caller decides how the run ends (status 1 in the driver).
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
