// The REPL session: reads inputs and runs each in the session's vm.
//
// Standard input a terminal: the line editor (libedit) with history kept
// across sessions, inputs that go on over several lines while a bracket,
// string or block comment is open, the value of an expression statement
// shown, a runtime error or Ctrl-C that returns to the prompt with every
// binding kept, and tab completion. Anything else (a pipe, a file): one line
// is one input, nothing is shown but what the program prints, and the first
// runtime error ends the session with status 1.
#pragma once

#include "vm.h"

// Runs the session in an opened vm (the caller has printed the
// banner and the greeting) until "exit", "quit" or the end of the input;
// returns the exit status.
int repl_session(Vm* vm);
