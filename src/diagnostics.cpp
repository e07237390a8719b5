/*
 * Writes the interpreter's reports to standard error: positional errors and warnings, runtime
 * errors with their trace, and fatal reports that end the process. Every report first flushes what
 * the script printed, so the script's output comes before it. orvi_panic and its variants throw an
 * OrviError whose message sits in a plain-heap block. The trace is built by later notes: the node
 * (line and column) first, then the region where the error happened; for each call left after
 * that, orvi_error_note_call and then the caller's region. orvi_report_runtime_error prints the
 * message, and the trace only when standard error is a terminal.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "debug.h"
#include "memory.h"
#include "output.h"

// ---- Where reports go ------------------------------------------------------------

#ifdef ORVI_FUZZ_INERT
// Fuzzing feeds millions of inputs, most of them with syntax errors: their
// reports go to a sink unless ORVI_FUZZ_VERBOSE is set, but are still
// formatted, so that a bad format is found all the same.
static FILE* report_stream() {
    // Opened once for the whole process. If /dev/null cannot be opened, reports go to standard
    // error instead.
    static FILE* sink = getenv("ORVI_FUZZ_VERBOSE") ? stderr : fopen("/dev/null", "w");
    return sink ? sink : stderr;
}
#else
static FILE* report_stream() { return stderr; }
#endif

// What the script printed before the report must come before it.
static void flush_output_before_report() { orvi_flush_stdout_before_report(); }

// ---- Positional reports ------------------------------------------------------------

static void report_at(const char* label, const char* source_name, int line, int column, const char* format,
                      va_list args) {
    flush_output_before_report();
    FILE* out = report_stream();
    // A null source name shows as "<input>".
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

// ---- Source excerpts (terminal only) ------------------------------------------------

bool orvi_stderr_is_terminal() {
    // Asked once and kept for the process. isatty returns 1 only for a terminal.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

// The byte range [*start, *end) of line `line` of the text (its line feed and
// a carriage return before it left out), found from `offset`, a place in
// line `offset_line`. False when the text has no such line.
static bool find_line(const char* text, size_t length, size_t offset, int32_t offset_line, int32_t line,
                      size_t* start, size_t* end) {
    // Lines are numbered from 1, so a line or hint below 1 finds nothing.
    if (!text || line < 1 || offset_line < 1) return false;
    if (offset > length) offset = length;
    while (offset_line > line) {  // back to the end of the line before
        while (offset > 0 && text[offset - 1] != '\n') offset--;
        if (offset == 0) return false;
        offset--;
        offset_line--;
    }
    while (offset > 0 && text[offset - 1] != '\n') offset--;
    // Each feed found moves one line forward. Running out of feeds means the text has fewer lines.
    while (offset_line < line) {
        const void* feed = memchr(text + offset, '\n', length - offset);
        if (!feed) return false;
        offset = static_cast<size_t>(static_cast<const char*>(feed) - text) + 1;
        offset_line++;
    }
    const void* feed = memchr(text + offset, '\n', length - offset);
    size_t stop = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text) : length;
    // A CRLF line ending shows without its carriage return.
    if (stop > offset && text[stop - 1] == '\r') stop--;
    *start = offset;
    *end = stop;
    return true;
}

// Longer lines are shown as a window around the column.
constexpr size_t EXCERPT_WIDTH = 120;

// UTF-8 continuation bytes have the form 10xxxxxx.
static bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Writes "  12 | text" and, under it, a caret at the byte column. Control
// bytes show as '?' so that a source cannot drive the terminal; a tab stays
// a tab above and below, so that the caret lines up; a UTF-8 character is
// one column.
static void print_excerpt(FILE* out, const char* text, size_t length, int32_t line, int32_t column) {
    // The column is a 1-based byte column. A column of 0 or less puts the caret at the start, and
    // a column past the end puts it at the end.
    size_t at = column > 0 ? static_cast<size_t>(column - 1) : 0;
    if (at > length) at = length;
    size_t from = 0;
    size_t to = length;
    // Example: length 300, caret at 200. The window runs from 140 to 260. Both ends then move
    // forward past continuation bytes, so no character is cut in half.
    if (length > EXCERPT_WIDTH) {
        from = at > EXCERPT_WIDTH / 2 ? at - EXCERPT_WIDTH / 2 : 0;
        while (from < at && utf8_continuation(text[from])) from++;
        to = from + EXCERPT_WIDTH < length ? from + EXCERPT_WIDTH : length;
        while (to < length && utf8_continuation(text[to])) to++;
    }
    char number[16];
    int width = snprintf(number, sizeof number, "%d", static_cast<int>(line));
    fprintf(out, ORVI_DIM " %s |" ORVI_RESET " ", number);
    if (from > 0) fputs("...", out);
    for (size_t i = from; i < to; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 (except tab) and 0x7F print as '?'. Bytes of 0x80 and above pass
        // through, so UTF-8 text stays readable.
        fputc(c == '\t' || (c >= 0x20 && c != 0x7F) ? c : '?', out);
    }
    if (to < length) fputs("...", out);
    fputc('\n', out);
    fprintf(out, ORVI_DIM " %*s |" ORVI_RESET " ", width, "");
    // Three spaces match the "..." printed above.
    if (from > 0) fputs("   ", out);
    // One space is written per character start. Continuation bytes are skipped, so a multi-byte
    // character moves the caret by one column only.
    for (size_t i = from; i < at && i < to; i++) {
        if (text[i] == '\t')
            fputc('\t', out);
        else if (!utf8_continuation(text[i]))
            fputc(' ', out);
    }
    fputs(ORVI_BOLD_RED "^" ORVI_RESET "\n", out);
}

void orvi_show_source_excerpt(const char* text, size_t length, size_t hint_offset, int32_t hint_line, int32_t line,
                              int32_t column) {
    // Piped or redirected output gets no excerpt.
    if (!orvi_stderr_is_terminal()) return;
    size_t start = 0;
    size_t end = 0;
    // The hint lets the search start near the line instead of at the top of the text.
    if (!find_line(text, length, hint_offset, hint_line, line, &start, &end)) return;
    FILE* out = report_stream();
    print_excerpt(out, text + start, end - start, line, column);
    fflush(out);
}

// ---- Messages ------------------------------------------------------------------------

// The formatted message followed by `suffix`, in one plain-heap block.
static char* format_message(const char* format, va_list args, const char* suffix) {
    va_list measure;
    va_copy(measure, args);
    // The measuring pass uses a copy because vsnprintf consumes a va_list. A negative result (a
    // format error) is taken as an empty message.
    int formatted = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t length = formatted > 0 ? static_cast<size_t>(formatted) : 0;
    size_t suffix_length = strlen(suffix);
    char* message = static_cast<char*>(orvi_malloc(length + suffix_length + 1));
    // Writing length + 1 bytes puts the terminator exactly where the suffix begins. The memcpy
    // then copies the suffix with its own terminator.
    vsnprintf(message, length + 1, format, args);
    memcpy(message + length, suffix, suffix_length + 1);
    return message;
}

// ---- The trace of a runtime error -------------------------------------------------------

static char* copy_text(const char* text) {
    if (!text) return nullptr;
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(orvi_malloc(size));
    memcpy(copy, text, size);
    return copy;
}

static char* copy_range(const char* text, size_t length) {
    char* copy = static_cast<char*>(orvi_malloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static OrviTrace* trace_new() {
    auto* trace = static_cast<OrviTrace*>(orvi_malloc(sizeof(OrviTrace)));
    memset(trace, 0, sizeof(OrviTrace));
    return trace;
}

static void trace_free(OrviTrace* trace) {
    if (!trace) return;
    orvi_free(trace->source_name);
    orvi_free(trace->source_line);
    orvi_free(trace->function);
    for (int32_t i = 0; i < trace->call_count; i++) {
        orvi_free(trace->calls[i].caller);
        orvi_free(trace->calls[i].source_name);
    }
    orvi_free(trace);
}

static OrviTrace* trace_copy(const OrviTrace* other) {
    if (!other) return nullptr;
    OrviTrace* trace = trace_new();
    *trace = *other;
    trace->source_name = copy_text(other->source_name);
    trace->source_line = copy_text(other->source_line);
    trace->function = copy_text(other->function);
    for (int32_t i = 0; i < other->call_count; i++) {
        trace->calls[i].caller = copy_text(other->calls[i].caller);
        trace->calls[i].source_name = copy_text(other->calls[i].source_name);
    }
    return trace;
}

static OrviTrace* trace_of(OrviError& error) {
    if (!error.trace) error.trace = trace_new();
    return error.trace;
}

// Two null texts count as the same.
static bool same_text(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

void orvi_error_note_node(OrviError& error, int32_t line, int32_t column) {
    OrviTrace* trace = trace_of(error);
    // Only the first note counts, which is the node where the error arose. Notes from enclosing
    // nodes, or any note made after the region is located, are ignored.
    if (trace->located || trace->line > 0) return;
    trace->line = line;
    trace->column = column;
}

// The call left last was made in `caller`: its line is complete. A call
// like the line before it (recursion) only counts there.
static void close_call(OrviTrace* trace, const char* caller, const char* source_name) {
    trace->call_open = false;
    // Once calls are dropped, the line before this one is not kept.
    if (trace->calls_dropped > 0) {
        trace->calls_dropped++;
        return;
    }
    if (trace->call_count > 0) {
        OrviTraceCall* last = &trace->calls[trace->call_count - 1];
        if (last->line == trace->open_line && same_text(last->caller, caller) &&
            same_text(last->source_name, source_name)) {
            last->repeats++;
            return;
        }
    }
    // The list is full. From here on, calls are only counted.
    if (trace->call_count == ORVI_TRACE_CALLS) {
        trace->calls_dropped++;
        return;
    }
    OrviTraceCall* call = &trace->calls[trace->call_count++];
    call->caller = copy_text(caller);
    call->source_name = copy_text(source_name);
    call->line = trace->open_line;
    call->repeats = 0;
}

void orvi_error_note_region(OrviError& error, const char* function, const char* source_name, const char* text,
                            size_t length) {
    OrviTrace* trace = trace_of(error);
    // The first region noted is the one the error arose in. It fixes the name, the function and
    // the source line. Later regions close the call left open by orvi_error_note_call.
    if (!trace->located) {
        trace->located = true;
        trace->source_name = copy_text(source_name);
        trace->function = copy_text(function);
        size_t start = 0;
        size_t end = 0;
        if (trace->line > 0 && find_line(text, length, 0, 1, trace->line, &start, &end))
            trace->source_line = copy_range(text + start, end - start);
    } else if (trace->call_open) {
        close_call(trace, function, source_name);
    }
}

void orvi_error_note_call(OrviError& error, int32_t line) {
    OrviTrace* trace = trace_of(error);
    // Marks that the next region noted is the caller, and records the line the call was made on.
    trace->call_open = true;
    trace->open_line = line;
}

// "  --> name:line:column", the source line with its caret, then the chain:
// "  in f() at name:line" and a "  called from ..." line for each call left.
static void print_trace(FILE* out, const OrviTrace* trace) {
    // Without a located region and a line, only the message is shown.
    if (!trace || !trace->located || trace->line <= 0) return;
    const char* name = trace->source_name ? trace->source_name : "<input>";
    fprintf(out, ORVI_DIM "  --> " ORVI_RESET "%s:%d:%d\n", name, static_cast<int>(trace->line),
            static_cast<int>(trace->column));
    if (trace->source_line)
        print_excerpt(out, trace->source_line, strlen(trace->source_line), trace->line, trace->column);
    // Without a function name, the chain of calls is not printed.
    if (!trace->function) return;
    fprintf(out, "  in %s() at %s:%d\n", trace->function, name, static_cast<int>(trace->line));
    for (int32_t i = 0; i < trace->call_count; i++) {
        const OrviTraceCall* call = &trace->calls[i];
        const char* where = call->source_name ? call->source_name : "<input>";
        if (call->caller)
            fprintf(out, "  called from %s() at %s:%d", call->caller, where, static_cast<int>(call->line));
        else
            fprintf(out, "  called from %s:%d", where, static_cast<int>(call->line));
        if (call->repeats > 0) fprintf(out, " (and %lld more times)", static_cast<long long>(call->repeats));
        fputc('\n', out);
    }
    if (trace->calls_dropped > 0)
        fprintf(out, "  ... %lld more calls\n", static_cast<long long>(trace->calls_dropped));
}

// ---- Runtime errors -------------------------------------------------------------------

OrviError::OrviError(const OrviError& other) : message(nullptr), line(other.line), trace(trace_copy(other.trace)) {
    message = copy_text(other.message);
}

OrviError::~OrviError() {
    orvi_free(message);
    trace_free(trace);
}

void orvi_panic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = format_message(format, args, "");
    va_end(args);
    throw OrviError(message, 0);
}

// The message with " at line <line>." after it.
static char* message_at_line(int32_t line, const char* format, va_list args) {
    char suffix[32];
    // Fits " at line " and any 32-bit line number with its terminator.
    snprintf(suffix, sizeof suffix, " at line %d.", static_cast<int>(line));
    return format_message(format, args, suffix);
}

void orvi_panic_at(int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = message_at_line(line, format, args);
    va_end(args);
    throw OrviError(message, line);
}

void orvi_panic_at_column(int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = message_at_line(line, format, args);
    va_end(args);
    OrviError error(message, line);
    // Sets the column as well as the line, so the trace can put its caret under the exact place.
    orvi_error_note_node(error, line, column);
    throw error;
}

void orvi_report_runtime_error(const OrviError& error) {
    ORVI_ASSERT(error.message != nullptr, "a runtime error without its message");
    flush_output_before_report();
    FILE* out = report_stream();
    fputs(ORVI_RUNTIME_ERROR_HEAD, out);
    fputs(error.message, out);
    fputc('\n', out);
    // The trace is terminal only, like source excerpts. Piped output gets just the head and the
    // message.
    if (orvi_stderr_is_terminal()) print_trace(out, error.trace);
    fflush(out);
}

// ---- Fatal reports ------------------------------------------------------------------------

[[noreturn]] __attribute__((format(printf, 1, 2))) static void fatal(const char* format, ...) {
    flush_output_before_report();
    va_list args;
    va_start(args, format);
    vfprintf(report_stream(), format, args);
    va_end(args);
    // Ends through orvi_exit with status 1. Per debug.h, the fuzz build throws OrviRunEnd instead
    // of ending the process.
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
    // Writes with fputs directly and ends through orvi_exit, without going through fatal.
    fputs(ORVI_BOLD_RED "[!] Error: Could not write to standard output.\n" ORVI_RESET, report_stream());
    orvi_exit(1);
}
