#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "memory.h"
#include "output.h"

// ---- Where reports go ------------------------------------------------------------

#ifdef ORVI_FUZZ_INERT
// Fuzzing feeds millions of inputs, most of them with syntax errors: their
// reports go to a sink unless ORVI_FUZZ_VERBOSE is set, but are still
// formatted, so that a bad format is found all the same.
static FILE* report_stream() {
    static FILE* sink = getenv("ORVI_FUZZ_VERBOSE") ? stderr : fopen("/dev/null", "w");
    return sink ? sink : stderr;
}
#else
static FILE* report_stream() { return stderr; }
#endif

// What the script printed before the report must come before it. A failed
// flush (a reader that went away) is passed over: the report still goes to
// standard error.
static void flush_output_before_report() { fflush(stdout); }

// ---- Positional reports ------------------------------------------------------------

static void report_at(const char* label, const char* source_name, int line, int column, const char* format,
                      va_list args) {
    flush_output_before_report();
    FILE* out = report_stream();
    fprintf(out, "%s at %s:%d:%d: ", label, source_name ? source_name : "<input>", line, column);
    vfprintf(out, format, args);
    fputc('\n', out);
}

void orvi_error_at(const char* source_name, int line, int column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_at(ORVI_BOLD_RED "[!] Error" ORVI_RESET, source_name, line, column, format, args);
    va_end(args);
}

void orvi_warning_at(const char* source_name, int line, int column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_at(ORVI_BOLD_YELLOW "[!] Warning" ORVI_RESET, source_name, line, column, format, args);
    va_end(args);
}

// ---- Runtime errors -------------------------------------------------------------------

// The formatted message followed by `suffix`, in one plain-heap block.
static char* format_message(const char* format, va_list args, const char* suffix) {
    va_list measure;
    va_copy(measure, args);
    int formatted = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t length = formatted > 0 ? static_cast<size_t>(formatted) : 0;
    size_t suffix_length = strlen(suffix);
    char* message = static_cast<char*>(orvi_malloc(length + suffix_length + 1));
    vsnprintf(message, length + 1, format, args);
    memcpy(message + length, suffix, suffix_length + 1);
    return message;
}

OrviError::OrviError(const OrviError& other) : message(nullptr), line(other.line) {
    size_t size = strlen(other.message) + 1;
    message = static_cast<char*>(orvi_malloc(size));
    memcpy(message, other.message, size);
}

OrviError::~OrviError() { orvi_free(message); }

void orvi_panic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = format_message(format, args, "");
    va_end(args);
    throw OrviError(message, 0);
}

void orvi_panic_at(int32_t line, const char* format, ...) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, " at line %d.", static_cast<int>(line));
    va_list args;
    va_start(args, format);
    char* message = format_message(format, args, suffix);
    va_end(args);
    throw OrviError(message, line);
}

void orvi_report_runtime_error(const OrviError& error) {
    ORVI_ASSERT(error.message != nullptr, "a runtime error without its message");
    flush_output_before_report();
    FILE* out = report_stream();
    fputs(ORVI_RUNTIME_ERROR_HEAD, out);
    fputs(error.message, out);
    fputc('\n', out);
    fflush(out);
}

// ---- Fatal reports ------------------------------------------------------------------------

[[noreturn]] __attribute__((format(printf, 1, 2))) static void fatal(const char* format, ...) {
    flush_output_before_report();
    va_list args;
    va_start(args, format);
    vfprintf(report_stream(), format, args);
    va_end(args);
    orvi_exit(1);
}

void orvi_fatal_out_of_memory(size_t size) {
    fatal(ORVI_BOLD_RED "[!] Critical Error: Out of memory allocating %zu bytes." ORVI_RESET "\n", size);
}

void orvi_fatal_out_of_memory_calloc(size_t count, size_t size) {
    fatal(ORVI_BOLD_RED "[!] Critical Error: Out of memory in calloc (%zu * %zu)." ORVI_RESET "\n", count, size);
}

void orvi_fatal_out_of_memory_realloc(size_t size) {
    fatal(ORVI_BOLD_RED "[!] Critical Error: Out of memory reallocating to %zu bytes." ORVI_RESET "\n", size);
}

void orvi_fatal_string_too_long(size_t length) {
    fatal(ORVI_BOLD_RED "[!] Error: String length %zu exceeds maximum permitted size (%d bytes)." ORVI_RESET "\n",
          length, SAFE_SIZE_LIMIT);
}

void orvi_fatal_write_failed() {
    fputs(ORVI_BOLD_RED "[!] Error: Could not write to standard output.\n" ORVI_RESET, report_stream());
    orvi_exit(1);
}
