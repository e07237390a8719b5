// Ending the process and standard output: the one exit path of every fatal
// report, and the flush that notices a reader that has gone away.
#pragma once

// Ends the process with `status`; flushes nothing itself. In inert fuzz
// builds it throws `OrviRunEnd` instead, which the fuzz harness catches.
[[noreturn]] void orvi_exit(int status);

#ifdef ORVI_FUZZ_INERT
struct OrviRunEnd {
    int status;
};
#endif

// Called once by `main`: a write to a closed pipe then fails with EPIPE
// instead of killing the process by SIGPIPE (children still get the default).
void orvi_output_init();

// Flushes standard output. When the reader has gone away (a closed pipe) the
// run ends quietly with status 1; any other write error ends it with a short
// report and status 1. So a printing loop whose output nobody reads ends.
void orvi_flush_stdout();
