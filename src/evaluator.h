// Tree-walking evaluator: runs a parsed program, resolving it first.
#pragma once

#include <cstdint>

#include "ast.h"
#include "env.h"
#include "value.h"

enum ExecStatus : int32_t {
    EXEC_NORMAL = 0,
    EXEC_RETURN = 1,
    EXEC_BREAK = 2,
    EXEC_CONTINUE = 3,
};

// A fresh module value for the name of an `import`, or null for an unknown one.
typedef Value (*ModuleLoader)(const char* name);

struct Evaluator {
    Env* globals;
    int32_t call_depth;
    Value returned;  // the value of the return statement that ran last
    // Set by whoever sets up the evaluator (the driver opens the library:
    // defines the global built-ins and hands over the module loader).
    ModuleLoader load_module;
    // When set (the interactive REPL), called with the value of each
    // top-level expression statement of a program that is not null.
    void (*show_value)(Value value);
};

// An evaluator with an empty global scope and no modules.
void evaluator_init(Evaluator* evaluator);
void evaluator_cleanup(Evaluator* evaluator);
Value eval_expression(Evaluator* evaluator, Env* env, Expr* expr);
// Resolves a program, then runs its statements in the global scope. A
// runtime error unwinds out of it (OrviError), its trace noted.
void eval_program(Evaluator* evaluator, Stmt* program);
