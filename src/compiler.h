// The compiler: from a parsed program to the register code of the virtual
// machine (bytecode.h). Every name is placed once, here: a variable of a
// function or block is a register of its frame (a box in that register when
// a function defined inside captures it), a top-level name a slot of the
// global scope.
#pragma once

#include "ast.h"
#include "bytecode.h"
#include "globals.h"

// Compiles the statements of a program to the code of its top level. Names
// the program uses at the top level get slots in `globals`. With
// `show_values` (the interactive REPL), each top-level expression statement
// shows its value. A program nested too deep to compile raises a runtime
// error.
Proto* compile_program(Stmt* program, Globals* globals, bool show_values);

// A readable listing of compiled code, for tests and debugging.
char* proto_dump(const Proto* proto);  // orvi_malloc text
