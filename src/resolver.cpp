#include "resolver.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common.h"

namespace {

// Whether a function definition runs anywhere inside the statement. Only
// such a definition can capture a scope, so a block or call whose code
// defines no function can keep its scope on the native stack.
bool defines_function(Stmt* stmt) {
    if (!stmt) return false;
    switch (stmt->type) {
        case STMT_FN_DEF: return true;
        case STMT_IF: return defines_function(stmt->as.if_stmt.then_branch) || defines_function(stmt->as.if_stmt.else_branch);
        case STMT_WHILE: return defines_function(stmt->as.while_stmt.body);
        case STMT_FOR_IN: return defines_function(stmt->as.for_in.body);
        case STMT_BLOCK:
        case STMT_PROGRAM:
            for (int32_t i = 0; i < stmt->as.program.statement_count; i++)
                if (defines_function(stmt->as.program.statements[i])) return true;
            return false;
        default: return false;
    }
}

void collect_bindings(Stmt* stmt, std::vector<const char*>* names);

uint32_t facts_of_scope(bool defines_fn, Stmt** statements, int32_t count, int32_t params) {
    std::vector<const char*> names;
    for (int32_t i = 0; i < count; i++) collect_bindings(statements[i], &names);
    size_t slots = names.size() + static_cast<size_t>(params);
    if (slots < 1) slots = 1;
    if (slots > MAX_STACK_SLOTS) slots = MAX_STACK_SLOTS;
    uint32_t facts = FACTS_KNOWN | static_cast<uint32_t>(slots) << FACTS_SLOTS_SHIFT;
    if (defines_fn) facts |= FACT_DEFINES_FN;
    if (!names.empty()) facts |= FACT_NEEDS_SCOPE;
    return facts;
}

}  // namespace

uint32_t resolver_find_block_facts(Stmt* block) {
    if (!block->facts)
        block->facts = facts_of_scope(defines_function(block), block->as.program.statements,
                                      block->as.program.statement_count, 0);
    return block->facts;
}

namespace {

// A few names are compared directly; more are counted in a hash table, so
// that resolving stays linear however many names one scope binds.
constexpr size_t LINEAR_NAMES_MAX = 16;

bool params_distinct(Stmt* decl) {
    int32_t count = decl->as.fn_def.param_count;
    const char** params = decl->as.fn_def.params;
    if (static_cast<size_t>(count) > LINEAR_NAMES_MAX) {
        std::unordered_set<const char*> seen;
        for (int32_t i = 0; i < count; i++)
            if (!seen.insert(params[i]).second) return false;
        return true;
    }
    for (int32_t i = 0; i < count; i++)
        for (int32_t j = 0; j < i; j++)
            if (params[i] == params[j]) return false;
    return true;
}

}  // namespace

uint32_t resolver_find_function_facts(Stmt* decl) {
    if (!decl->facts) {
        Stmt* body = decl->as.fn_def.body;
        bool defines_fn = defines_function(body);
        int32_t params = decl->as.fn_def.param_count;
        uint32_t facts = body && body->type == STMT_BLOCK
                             ? facts_of_scope(defines_fn, body->as.program.statements, body->as.program.statement_count, params)
                             : facts_of_scope(defines_fn, &body, body ? 1 : 0, params);
        if (params_distinct(decl) && params <= facts_slots(facts)) facts |= FACT_DISTINCT_PARAMS;
        decl->facts = facts;
    }
    return decl->facts;
}

// ---- Name resolution ----------------------------------------------------------
//
// Before a program runs, every identifier and assignment target learns which
// enclosing scope can hold its binding: the scopes of blocks and calls follow
// the program text, and a name can only be bound in a scope whose own code
// binds it (let, fn, for, import, a parameter). `depth` records the answer:
// DEPTH_DYNAMIC (unresolved: search the whole chain), DEPTH_GLOBAL (no
// enclosing block or function binds it), or 1 + the number of scopes to skip.
// A lookup then goes straight to that scope and checks the cached slot.
// Whether the binding exists yet is still decided at run time: a let may not
// have run (it may be conditional, or later in the block), and then the
// search goes on outward from there.

namespace {

ScopeCache* scope_cache_for(int32_t depth) {
    if (depth <= 2) return nullptr;
    // Not scanned: the scope is only reached while a scope inside it is live.
    // Atomic blocks come unfilled; serial 0 belongs to no scope.
    auto* cache = static_cast<ScopeCache*>(gc_alloc_atomic(sizeof(ScopeCache)));
    *cache = ScopeCache{0, nullptr};
    return cache;
}

struct ResolveLevel {
    std::vector<const char*> names;  // interned names this scope's code binds
    bool global;
    // How often each name is bound, once there are more than a few names.
    std::unordered_map<const char*, int32_t> counts;
};

void count_bindings(ResolveLevel* level) {
    if (level->names.size() <= LINEAR_NAMES_MAX) return;
    for (const char* name : level->names) level->counts[name]++;
}

// How many bindings of a name the scope's code makes.
int32_t bindings_of(const ResolveLevel& level, const char* name) {
    if (!level.counts.empty()) {
        auto found = level.counts.find(name);
        return found == level.counts.end() ? 0 : found->second;
    }
    int32_t bindings = 0;
    for (const char* bound : level.names)
        if (bound == name) bindings++;
    return bindings;
}

struct Resolver {
    std::vector<ResolveLevel> levels;
    const ResolveHooks* hooks;
};

bool is_block(const Stmt* stmt) { return stmt && stmt->type == STMT_BLOCK; }

void collect_bindings(Stmt* stmt, std::vector<const char*>* names) {
    if (!stmt) return;
    switch (stmt->type) {
        case STMT_LET: names->push_back(stmt->as.let.name); break;
        case STMT_FN_DEF: names->push_back(stmt->as.fn_def.name); break;
        case STMT_IMPORT: names->push_back(stmt->as.import.module_name); break;
        case STMT_FOR_IN:
            names->push_back(stmt->as.for_in.name);
            if (!is_block(stmt->as.for_in.body)) collect_bindings(stmt->as.for_in.body, names);
            break;
        case STMT_IF:
            if (!is_block(stmt->as.if_stmt.then_branch)) collect_bindings(stmt->as.if_stmt.then_branch, names);
            if (!is_block(stmt->as.if_stmt.else_branch)) collect_bindings(stmt->as.if_stmt.else_branch, names);
            break;
        case STMT_WHILE:
            if (!is_block(stmt->as.while_stmt.body)) collect_bindings(stmt->as.while_stmt.body, names);
            break;
        default: break;
    }
}

int32_t resolve_depth(const Resolver* resolver, const char* name) {
    int32_t hops = 0;
    for (auto level = resolver->levels.rbegin(); level != resolver->levels.rend(); ++level) {
        if (level->global) return DEPTH_GLOBAL;
        if (bindings_of(*level, name) > 0) return hops + 1;
        hops++;
    }
    return DEPTH_DYNAMIC;
}

void resolve_stmt(Resolver* resolver, Stmt* stmt);

void resolve_children(Resolver* resolver, Expr* expr);

void resolve_expr(Resolver* resolver, Expr* expr) {
    if (!expr) return;
    resolve_children(resolver, expr);
    expr->handler = resolver->hooks->expr_handler(expr);
}

void resolve_children(Resolver* resolver, Expr* expr) {
    switch (expr->type) {
        case EXPR_LITERAL: break;
        case EXPR_IDENTIFIER:
            expr->as.identifier.cache.depth = resolve_depth(resolver, expr->as.identifier.name);
            expr->as.identifier.cache.slot = 0;
            expr->as.identifier.cache.scope = scope_cache_for(expr->as.identifier.cache.depth);
            break;
        case EXPR_BINARY:
            resolve_expr(resolver, expr->as.binary.left);
            resolve_expr(resolver, expr->as.binary.right);
            break;
        case EXPR_UNARY: resolve_expr(resolver, expr->as.unary.operand); break;
        case EXPR_CALL:
            resolve_expr(resolver, expr->as.call.callee);
            for (int32_t i = 0; i < expr->as.call.arg_count; i++) resolve_expr(resolver, expr->as.call.args[i]);
            break;
        case EXPR_INDEX:
            resolve_expr(resolver, expr->as.index.object);
            resolve_expr(resolver, expr->as.index.index);
            break;
        case EXPR_MEMBER: resolve_expr(resolver, expr->as.member.object); break;
        case EXPR_LIST:
            for (int32_t i = 0; i < expr->as.list.element_count; i++) resolve_expr(resolver, expr->as.list.elements[i]);
            break;
        case EXPR_DICT:
            for (int32_t i = 0; i < expr->as.dict.entry_count; i++) resolve_expr(resolver, expr->as.dict.values[i]);
            break;
    }
}

void resolve_statements(Resolver* resolver, Stmt** statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) resolve_stmt(resolver, statements[i]);
}

// A let among a scope's own statements runs once per scope; when nothing
// else in the scope's code binds its name, the name cannot be bound there yet.
void mark_fresh_lets(const ResolveLevel& level, Stmt** statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        Stmt* stmt = statements[i];
        if (!stmt || stmt->type != STMT_LET) continue;
        stmt->as.let.fresh = bindings_of(level, stmt->as.let.name) == 1;
    }
}

// One more scope, whose code is the given statements (they run directly in it).
void resolve_in_new_level(Resolver* resolver, ResolveLevel level, Stmt** statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) collect_bindings(statements[i], &level.names);
    count_bindings(&level);
    mark_fresh_lets(level, statements, count);
    resolver->levels.push_back(std::move(level));
    resolve_statements(resolver, statements, count);
    resolver->levels.pop_back();
}

void resolve_function(Resolver* resolver, Stmt* decl) {
    ResolveLevel level{{}, false};
    for (int32_t i = 0; i < decl->as.fn_def.param_count; i++) level.names.push_back(decl->as.fn_def.params[i]);
    // The body's statements run in the call scope itself (see call_function).
    Stmt* body = decl->as.fn_def.body;
    if (is_block(body))
        resolve_in_new_level(resolver, std::move(level), body->as.program.statements, body->as.program.statement_count);
    else
        resolve_in_new_level(resolver, std::move(level), &body, body ? 1 : 0);
}

void resolve_stmt_parts(Resolver* resolver, Stmt* stmt);

void resolve_stmt(Resolver* resolver, Stmt* stmt) {
    if (!stmt) return;
    resolve_stmt_parts(resolver, stmt);
    stmt->handler = resolver->hooks->stmt_handler(stmt);
}

void resolve_stmt_parts(Resolver* resolver, Stmt* stmt) {
    switch (stmt->type) {
        case STMT_LET: resolve_expr(resolver, stmt->as.let.value); break;
        case STMT_ASSIGN:
            stmt->as.assign.cache.depth = resolve_depth(resolver, stmt->as.assign.name);
            stmt->as.assign.cache.slot = 0;
            stmt->as.assign.cache.scope = scope_cache_for(stmt->as.assign.cache.depth);
            resolve_expr(resolver, stmt->as.assign.value);
            break;
        case STMT_INDEX_ASSIGN:
            resolve_expr(resolver, stmt->as.index_assign.object);
            resolve_expr(resolver, stmt->as.index_assign.index);
            resolve_expr(resolver, stmt->as.index_assign.value);
            break;
        case STMT_MEMBER_ASSIGN:
            resolve_expr(resolver, stmt->as.member_assign.object);
            resolve_expr(resolver, stmt->as.member_assign.value);
            break;
        case STMT_SAY:
        case STMT_PRINT:
            for (int32_t i = 0; i < stmt->as.say.arg_count; i++) resolve_expr(resolver, stmt->as.say.args[i]);
            break;
        case STMT_IF:
            resolve_expr(resolver, stmt->as.if_stmt.condition);
            resolve_stmt(resolver, stmt->as.if_stmt.then_branch);
            resolve_stmt(resolver, stmt->as.if_stmt.else_branch);
            break;
        case STMT_WHILE:
            resolve_expr(resolver, stmt->as.while_stmt.condition);
            resolve_stmt(resolver, stmt->as.while_stmt.body);
            break;
        case STMT_FOR_IN:
            resolve_expr(resolver, stmt->as.for_in.iterable);
            resolve_stmt(resolver, stmt->as.for_in.body);
            break;
        case STMT_FN_DEF: resolve_function(resolver, stmt); break;
        case STMT_RETURN: resolve_expr(resolver, stmt->as.ret.value); break;
        case STMT_BLOCK:
            if (resolver_block_facts(stmt) & FACT_NEEDS_SCOPE)
                resolve_in_new_level(resolver, ResolveLevel{{}, false}, stmt->as.program.statements,
                                     stmt->as.program.statement_count);
            else
                resolve_statements(resolver, stmt->as.program.statements, stmt->as.program.statement_count);
            break;
        case STMT_EXPR: resolve_expr(resolver, stmt->as.expr.expr); break;
        case STMT_PROGRAM:
            resolve_statements(resolver, stmt->as.program.statements, stmt->as.program.statement_count);
            break;
        case STMT_BREAK:
        case STMT_CONTINUE:
        case STMT_IMPORT: break;
    }
}

}  // namespace

void resolve_program(Stmt* program, const ResolveHooks* hooks) {
    Resolver resolver;
    resolver.hooks = hooks;
    resolver.levels.push_back(ResolveLevel{{}, true});
    resolve_stmt(&resolver, program);
}
