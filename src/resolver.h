// Resolution: before a tree runs, every name learns the scope that can hold
// its binding, every block and function the facts its scope needs, and
// every node its handler (chosen by the evaluator, which hands the resolver
// its choosers). What is written where is described in ast.h.
#pragma once

#include <cstdint>

#include "ast.h"

// Where a name is looked up (NameCache::depth): the whole chain of scopes,
// the global scope, or 1 + the number of scopes to skip.
constexpr int32_t DEPTH_DYNAMIC = 0;
constexpr int32_t DEPTH_GLOBAL = -1;

// The facts of a block or a function (Stmt::facts).
enum : uint32_t {
    FACTS_KNOWN = 1,
    FACT_NEEDS_SCOPE = 2,       // a block that binds names
    FACT_DEFINES_FN = 4,        // a block, or a function's body, that defines functions
    FACT_DISTINCT_PARAMS = 8,   // a function whose parameters all differ and fit its stack scope
    FACTS_SLOTS_SHIFT = 8,      // above: how many bindings the scope's code can make
};

// A scope on the stack starts with room for every binding its code can make,
// up to this many; beyond them it grows on the heap.
constexpr int32_t MAX_STACK_SLOTS = 32;

inline int32_t facts_slots(uint32_t facts) { return static_cast<int32_t>(facts >> FACTS_SLOTS_SHIFT); }

// The facts of a block and of a function definition, worked out on first
// use and kept in the node (a tree that was never resolved asks at run time).
uint32_t resolver_find_block_facts(Stmt* block);
uint32_t resolver_find_function_facts(Stmt* decl);
inline uint32_t resolver_block_facts(Stmt* block) {
    return block->facts ? block->facts : resolver_find_block_facts(block);
}
inline uint32_t resolver_function_facts(Stmt* decl) {
    return decl->facts ? decl->facts : resolver_find_function_facts(decl);
}

// The evaluator's choice of handler for a resolved node.
struct ResolveHooks {
    ExprHandler (*expr_handler)(const Expr* expr);
    StmtHandler (*stmt_handler)(Stmt* stmt);
};

// Resolves a program run in the global scope.
void resolve_program(Stmt* program, const ResolveHooks* hooks);
