/*
 * Installs a SIGINT handler that only sets orvi_interrupt_pending, and saves the earlier
 * disposition so that orvi_interrupt_remove can restore it.
 */
#include "interrupt.h"

volatile sig_atomic_t orvi_interrupt_pending = 0;

static void on_sigint(int) { orvi_interrupt_pending = 1; }

static struct sigaction before_install;

void orvi_interrupt_install() {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &before_install);
}

void orvi_interrupt_remove() { sigaction(SIGINT, &before_install, nullptr); }

void orvi_interrupt_raise() {
    // Cleared before the throw, so the next check does not raise again.
    orvi_interrupt_pending = 0;
    throw OrviInterrupt{};
}
