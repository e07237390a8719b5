// The virtual machine: runs compiled programs (compiler.h) over frames of
// registers on one value stack. One machine serves a script, a `-c` string
// or a whole REPL session: its global scope lives as long as it does.
#pragma once

#include <cstdint>

#include "ast.h"
#include "bytecode.h"
#include "globals.h"
#include "value.h"

// A fresh module value for the name of an `import`, or null for an unknown one.
typedef Value (*ModuleLoader)(const char* name);

struct VmFrame {
    FunctionValue* function;
    Instr* pc;    // the instruction running, or the call it waits on
    Value* base;  // its registers
};

struct Vm {
    Globals globals;
    // Set by whoever sets up the machine (the driver opens the library:
    // defines the global built-ins and hands over the module loader).
    ModuleLoader load_module;
    // When set (the interactive REPL), called with the value of each
    // top-level expression statement that is not null.
    void (*show_value)(Value value);
    // The frames of the calls in progress; frames[depth] runs.
    VmFrame* frames;
    int32_t depth;
    int32_t frame_capacity;
    Value* stack;  // collected heap, scanned
    Value* stack_end;
    // While an argument of a built-in method is evaluated on its request:
    // the frame and the call whose gate ends that argument's code.
    int32_t stop_depth;
    int32_t stop_base;
    // The highest register in use since the last collection began.
    Value* high_water;
};

// Calls in progress at most, user functions and the top levels running, and
// the registers of all their frames at most (64 MiB of values): a deeper
// recursion ends with the recursion error.
constexpr int32_t VM_MAX_DEPTH = 600000;
constexpr size_t VM_MAX_STACK_SLOTS = size_t{1} << 22;

void vm_init(Vm* vm);
void vm_cleanup(Vm* vm);
// Compiles a program and runs its top level. A runtime error unwinds out of
// it (OrviError), its trace noted; the machine stays usable.
void vm_run_program(Vm* vm, Stmt* program);
// Calls a function value with evaluated arguments from native code (a
// comparison function of `sort`); `line` is the call's, for errors.
Value vm_call_value(Vm* vm, Value callee, int32_t argc, Value* argv, int32_t line);
