#include "interrupt.h"

volatile sig_atomic_t orvi_interrupt_pending = 0;

static void on_sigint(int) { orvi_interrupt_pending = 1; }

void orvi_interrupt_install() {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

void orvi_interrupt_remove() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void orvi_interrupt_raise() {
    orvi_interrupt_pending = 0;
    throw OrviInterrupt{};
}
