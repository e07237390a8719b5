// Ctrl-C in the interactive REPL: the signal handler only raises a flag, and
// the virtual machine looks at it where a statement can run for long (each loop
// iteration and each user-function call), so that the statement unwinds to
// the prompt with every binding intact. Outside the interactive REPL Ctrl-C
// ends the process as it always has, once the pending output is written
// (output.h).
#pragma once

#include <csignal>

// Thrown by orvi_check_interrupt; only the interactive REPL catches it.
struct OrviInterrupt {};

extern volatile sig_atomic_t orvi_interrupt_pending;

// SIGINT raises the flag. The handler is installed without SA_RESTART, so a
// blocking read (the line editor, `input`) returns at once with EINTR.
void orvi_interrupt_install();
// Back to the disposition from before orvi_interrupt_install.
void orvi_interrupt_remove();

inline void orvi_interrupt_clear() { orvi_interrupt_pending = 0; }

// Clears the flag and throws OrviInterrupt.
[[noreturn]] void orvi_interrupt_raise();

// One load and a branch never taken, on the machine's hot paths.
inline void orvi_check_interrupt() {
    if (__builtin_expect(orvi_interrupt_pending != 0, 0)) orvi_interrupt_raise();
}
