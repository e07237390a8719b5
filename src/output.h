// Ending the process and standard output: the one exit path of every fatal
// report, and the buffer that everything the tool prints to standard output
// goes through (the line editor alone writes through the C library's stream).
//
// The buffer is written with write(2) when it is full, when the output must
// be seen by someone (before reading input, starting a program, sleeping, a
// report on standard error, the end of the run) and, on a terminal, after
// every statement that prints. A signal that ends the process (SIGHUP,
// SIGINT, SIGQUIT, SIGTERM) writes what is pending first, from its handler.
#pragma once

#include <cstddef>

// Ends the process with `status`; flushes nothing itself. In inert fuzz
// builds it throws `OrviRunEnd` instead, which the fuzz harness catches.
[[noreturn]] void orvi_exit(int status);

#ifdef ORVI_FUZZ_INERT
struct OrviRunEnd {
    int status;
};
#endif

// Called once by `main`: a write to a closed pipe then fails with EPIPE
// instead of killing the process by SIGPIPE (children still get the default),
// and the ending signals write out the pending output before they end it.
void orvi_output_init();

// Appends to standard output. A full buffer is written out on the way, with
// the checks of orvi_flush_stdout.
void orvi_out_write(const char* data, size_t length);
void orvi_out_text(const char* text);
void orvi_out_char(char c);

// Writes out what is pending. When the reader has gone away (a closed pipe)
// the run ends quietly with status 1; any other write error ends it with a
// short report and status 1. So a printing loop whose output nobody reads ends.
void orvi_flush_stdout();

// After each statement that prints: writes out what is pending when standard
// output is a terminal, so that each line shows at once; elsewhere output
// waits in the buffer.
void orvi_statement_output_done();

// Before a report on standard error, which must come after what was printed.
// A failed write (a reader that went away) is passed over and what was
// pending is dropped: the report still goes to standard error.
void orvi_flush_stdout_before_report();

// Before a program that shares standard output runs (os.system). Writes out
// what is pending, and has the next statement's output written at once: the
// program may have found the reader gone, and the script then ends at its
// next output, not at a later flush.
void orvi_flush_stdout_for_child();
