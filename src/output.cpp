#include "output.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "diagnostics.h"

#ifdef ORVI_FUZZ_INERT
void orvi_exit(int status) { throw OrviRunEnd{status}; }
#else
void orvi_exit(int status) { exit(status); }
#endif

// A handler rather than SIG_IGN: ignored signals stay ignored in the
// programs os.system and the ai module start, handled ones return to default.
// It notes the broken pipe, which errno may no longer tell by the time the
// failed write is noticed.
static volatile sig_atomic_t pipe_broken = 0;
static void on_sigpipe(int) { pipe_broken = 1; }

// A write past the file-size limit (ulimit -f) would kill the process by
// SIGXFSZ; handled, it fails with EFBIG like any other failed write.
static void on_sigxfsz(int) {}

void orvi_output_init() {
    struct sigaction action {};
    action.sa_handler = on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = on_sigxfsz;
    sigaction(SIGXFSZ, &action, nullptr);
}

void orvi_flush_stdout() {
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    // The reader went away (rirerede s.orvi | head -1): nobody is left to
    // tell, so end quietly, as tools killed by SIGPIPE do, but with status 1
    // because the script did not run to its end.
    if (errno == EPIPE || pipe_broken) orvi_exit(1);
    orvi_fatal_write_failed();
}
