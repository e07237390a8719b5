// Tree-walking evaluator: expressions, statements, control flow and calls.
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

struct ExecResult {
    ExecStatus status;
    Value value;
};

struct Evaluator {
    Env* globals;
    int32_t call_depth;
    Value returned;  // the value of the return statement that ran last
};

void evaluator_init(Evaluator* evaluator);
void evaluator_cleanup(Evaluator* evaluator);
Value eval_expression(Evaluator* evaluator, Env* env, Expr* expr);
ExecResult eval_statement(Evaluator* evaluator, Env* env, Stmt* stmt);
void eval_program(Evaluator* evaluator, Stmt* program);
