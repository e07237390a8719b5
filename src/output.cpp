#include "output.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "diagnostics.h"

#ifdef ORVI_FUZZ_INERT
void orvi_exit(int status) { throw OrviRunEnd{status}; }
#else
void orvi_exit(int status) { exit(status); }
#endif

// ---- The buffer ---------------------------------------------------------------------

// As large as a pipe's own buffer, so that a full buffer is one write(2)
// that a reader keeping up with it takes at once.
constexpr size_t OUT_CAPACITY = 64 * 1024;

// The pending bytes are data[start, end). A signal handler may look at them
// at any moment, so `end` grows only once the bytes are in place and
// `start` only once write(2) has taken them; while a write(2) of the main
// flow is under way (`writing`), how much it took is not known yet, and the
// handler writes nothing rather than a byte twice. Lock-free atomics are
// what a handler may safely read.
struct OutBuffer {
    char* data = nullptr;  // plain heap, where the collector does not look
    size_t capacity = 0;   // 0 until the first output
    std::atomic<size_t> start{0};
    std::atomic<size_t> end{0};
    std::atomic<int> writing{0};
    bool terminal = false;
    bool flush_next_statement = false;
};

static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers read the buffer's bounds");

static OutBuffer out;

static void out_allocate() {
    out.data = static_cast<char*>(malloc(OUT_CAPACITY));
    if (!out.data) orvi_fatal_out_of_memory(OUT_CAPACITY);
    out.capacity = OUT_CAPACITY;
}

// Writes data[start, end) out and empties the buffer, also when a write
// fails. Returns 0, or the errno of the failed write.
static int out_drain() {
    int error = 0;
    for (;;) {
        size_t start = out.start.load(std::memory_order_relaxed);
        size_t end = out.end.load(std::memory_order_relaxed);
        if (start >= end) break;
        out.writing.store(1);
        ssize_t n = write(STDOUT_FILENO, out.data + start, end - start);
        error = n < 0 ? errno : 0;
        if (n > 0) out.start.store(start + static_cast<size_t>(n));
        out.writing.store(0);
        if (error == EINTR) continue;
        if (n <= 0) {
            if (error == 0) error = EIO;
            break;
        }
    }
    // `end` first: the handler never sees written bytes as pending again.
    out.end.store(0);
    out.start.store(0);
    return error;
}

static void out_append_slow(const char* data, size_t length) {
    if (!out.data) out_allocate();
    while (length > 0) {
        size_t end = out.end.load(std::memory_order_relaxed);
        if (end == out.capacity) {
            orvi_flush_stdout();
            continue;
        }
        size_t take = length < out.capacity - end ? length : out.capacity - end;
        memcpy(out.data + end, data, take);
        out.end.store(end + take, std::memory_order_release);
        data += take;
        length -= take;
    }
}

void orvi_out_write(const char* data, size_t length) {
    size_t end = out.end.load(std::memory_order_relaxed);
    if (length > out.capacity - end || !out.data) {
        out_append_slow(data, length);
        return;
    }
    memcpy(out.data + end, data, length);
    out.end.store(end + length, std::memory_order_release);
}

void orvi_out_text(const char* text) { orvi_out_write(text, strlen(text)); }

void orvi_out_char(char c) { orvi_out_write(&c, 1); }

// ---- Writing it out ---------------------------------------------------------------------

// A handler rather than SIG_IGN: ignored signals stay ignored in the
// programs os.system and the ai module start, handled ones return to default.
// It notes the broken pipe, whatever errno says by the time the failed write
// is looked at.
static volatile sig_atomic_t pipe_broken = 0;
static void on_sigpipe(int) { pipe_broken = 1; }

void orvi_flush_stdout() {
    int error = out_drain();
    if (error == 0) return;
    // The reader went away (rirerede s.orvi | head -1): nobody is left to
    // tell, so end quietly, as tools killed by SIGPIPE do, but with status 1
    // because the script did not run to its end.
    if (error == EPIPE || pipe_broken) orvi_exit(1);
    orvi_fatal_write_failed();
}

void orvi_statement_output_done() {
    if (!out.terminal && !out.flush_next_statement) return;
    out.flush_next_statement = false;
    orvi_flush_stdout();
}

void orvi_flush_stdout_before_report() { out_drain(); }

void orvi_flush_stdout_for_child() {
    orvi_flush_stdout();
    out.flush_next_statement = true;
}

// ---- Signals ---------------------------------------------------------------------------------

// A write past the file-size limit (ulimit -f) would kill the process by
// SIGXFSZ; handled, it fails with EFBIG like any other failed write.
static void on_sigxfsz(int) {}

// Installed with SA_RESETHAND and SA_NODEFER: the default action is back
// when the handler starts, so raising the signal again ends the process as
// the signal always did, and a second signal ends it at once should this
// write block (a reader that stopped reading). Only write(2) and raise
// here, both safe in a handler.
static void on_ending_signal(int signal_number) {
    // Also keeps a handler of another signal, run in the middle of this one,
    // from writing the same bytes again.
    if (out.writing.exchange(1) == 0) {
        size_t start = out.start.load(std::memory_order_acquire);
        size_t end = out.end.load(std::memory_order_acquire);
        while (start < end) {
            ssize_t n = write(STDOUT_FILENO, out.data + start, end - start);
            if (n > 0)
                start += static_cast<size_t>(n);
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    raise(signal_number);
}

// The signals that end a process by default and are sent to end it: from
// the terminal (Ctrl-C, Ctrl-\), when it closes, and by kill or a
// supervisor. One the process started with ignored stays ignored (nohup).
static void install_ending_handlers() {
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(signal_number, &action, nullptr);
    }
}

void orvi_output_init() {
    struct sigaction action {};
    action.sa_handler = on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = on_sigxfsz;
    sigaction(SIGXFSZ, &action, nullptr);
    out.terminal = isatty(STDOUT_FILENO) == 1;
    if (!out.data) out_allocate();
    install_ending_handlers();
}
