// The tree-walking evaluator: expressions, statements with control flow
// carried in ExecResult, user-function calls and the built-in methods of
// strings, lists, dictionaries and modules.
#include "evaluator.h"

#include <alloca.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "modules.h"

namespace {

// Member names the evaluator answers itself. The parser interns every
// member name, so a method is recognised by one pointer comparison.
struct MemberNames {
    const char* upper;
    const char* lower;
    const char* push;
    const char* pop;
    const char* contains;
    const char* get;
    const char* has;
    const char* length;
};

MemberNames member_names;

void member_names_init() {
    if (member_names.upper) return;
    member_names.upper = orvi_intern("upper");
    member_names.lower = orvi_intern("lower");
    member_names.push = orvi_intern("push");
    member_names.pop = orvi_intern("pop");
    member_names.contains = orvi_intern("contains");
    member_names.get = orvi_intern("get");
    member_names.has = orvi_intern("has");
    member_names.length = orvi_intern("length");
}

// ---- Fast paths -----------------------------------------------------------------

inline Value* lookup_slot(Evaluator* evaluator, Env* env, const char* name, int32_t depth, int32_t* slot_cache,
                          ScopeCache* cache);

Value eval_binary(Evaluator* evaluator, Env* env, Expr* expr);
Value binary_values(TokenType op, Value left, Value right, int line);
Value eval_index(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_call(Evaluator* evaluator, Env* env, Expr* call);
Value eval_unary(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_list_literal(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_dict_literal(Evaluator* evaluator, Env* env, Expr* expr);

inline Value eval_fast(Evaluator* evaluator, Env* env, Expr* expr) {
    // Every node the resolver has seen carries its handler; a tree that was
    // not resolved goes through the general dispatcher.
    if (expr && expr->handler) return expr->handler(evaluator, env, expr);
    return eval_expression(evaluator, env, expr);
}

inline bool truthy(Value v) { return v.type == VAL_BOOL ? v.as.boolean : val_is_truthy(v); }

// ---- Arithmetic and comparison ----------------------------------------------

// Integer operations on two's complement: the unsigned forms wrap instead of
// overflowing.
int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// The five arithmetic operators, with the common integer case handled here
// and everything else (floats, strings, errors) left to the value layer.
Value arithmetic(TokenType op, Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) {
        int64_t x = a.as.integer, y = b.as.integer;
        switch (op) {
            case TOKEN_PLUS: return val_int(wrap_add(x, y));
            case TOKEN_MINUS: return val_int(wrap_sub(x, y));
            case TOKEN_STAR: return val_int(wrap_mul(x, y));
            case TOKEN_PERCENT:
                if (y == -1) return val_int(0);  // INT64_MIN % -1 would trap
                if (y != 0) return val_int(x % y);
                break;
            default: break;
        }
    }
    switch (op) {
        case TOKEN_PLUS: return val_add(a, b);
        case TOKEN_MINUS: return val_sub(a, b);
        case TOKEN_STAR: return val_mul(a, b);
        case TOKEN_SLASH: return val_div(a, b);
        default: return val_mod(a, b);
    }
}

bool values_equal(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return a.as.integer == b.as.integer;
    return val_equals(a, b);
}

int32_t values_compare(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return (a.as.integer > b.as.integer) - (a.as.integer < b.as.integer);
    return val_compare(a, b);
}

// ---- Indexing -----------------------------------------------------------------

// A list or string index as a position: integers keep all 64 bits, floats
// are truncated toward zero (saturating), anything else is refused.
int64_t index_position(Value index, int line) {
    if (index.type == VAL_INT) return index.as.integer;
    if (index.type == VAL_FLOAT) return orvi_float_to_int(index.as.number);
    orvi_panic("Runtime TypeError: Index must be a number at line %d.", line);
}

// Negative positions count from the end; the result may still be out of range.
int64_t index_from_end(int64_t position, int64_t length) { return position < 0 ? position + length : position; }

Value list_read(ValueList* list, Value index, int line) { return list_get(list, index_position(index, line)); }

void list_write(ValueList* list, Value index, Value v, int line) { list_set(list, index_position(index, line), v); }

Value string_read(Value text, Value index, int line) {
    int64_t length = val_strlen(text);
    int64_t position = index_from_end(index_position(index, line), length);
    if (position < 0 || position >= length)
        orvi_panic("String index out of bounds (%lld, length %lld).", static_cast<long long>(position),
                   static_cast<long long>(length));
    return val_string_len(val_cstr(text) + position, 1);
}

// Dictionaries are keyed by the text form of the index, every byte of it;
// string keys are used as they are and integer keys are formatted on the
// stack.
ObjString* dict_key(Value key) { return val_to_string_value(key).as.string; }

bool dict_lookup(ValueDict* dict, Value key, Value* out) {
    if (key.type == VAL_INT) {
        char text[24];
        int length = snprintf(text, sizeof text, "%lld", static_cast<long long>(key.as.integer));
        return dict_find(dict, text, static_cast<size_t>(length), out);
    }
    return dict_find_str(dict, dict_key(key), out);
}

Value dict_read(ValueDict* dict, Value key) {
    Value out = val_null();
    dict_lookup(dict, key, &out);
    return out;
}

void dict_write(ValueDict* dict, Value key, Value v) { dict_set_str(dict, dict_key(key), v); }

Value index_read(Value object, Value index, int line) {
    switch (object.type) {
        case VAL_LIST: return list_read(object.as.list, index, line);
        case VAL_STRING: return string_read(object, index, line);
        case VAL_DICT: return dict_read(object.as.dict, index);
        default: orvi_panic("Index operator not supported on type at line %d.", line);
    }
}

// ---- Member access ------------------------------------------------------------

// A member by name, trying the slot it was found at last time first.
Value dict_member_at(ValueDict* dict, const char* name, int32_t* hint) {
    int32_t slot = *hint;
    if (slot < dict->count && strcmp(dict->keys[slot]->chars, name) == 0) return dict->values[slot];
    slot = dict_slot_of(dict, name, strlen(name));
    if (slot < 0) return val_null();
    *hint = slot;
    return dict->values[slot];
}

Value dict_member(ValueDict* dict, const char* name) {
    Value out = val_null();
    dict_find(dict, name, strlen(name), &out);
    return out;
}

Value member_read(Value object, const char* name, int line, int32_t* hint) {
    switch (object.type) {
        case VAL_DICT: return dict_member_at(object.as.dict, name, hint);
        case VAL_MODULE: {
            Value member = dict_member_at(object.as.module->members, name, hint);
            if (member.type == VAL_NULL)
                orvi_panic("Module '%s' has no member '%s' at line %d.", object.as.module->name, name, line);
            return member;
        }
        case VAL_STRING:
            if (name == member_names.length) return val_int(val_strlen(object));
            break;
        case VAL_LIST:
            if (name == member_names.length) return val_int(object.as.list->count);
            break;
        default: break;
    }
    orvi_panic("Member access '%s' not supported on target at line %d.", name, line);
}

// ---- Facts about blocks and functions ---------------------------------------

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

enum : uint32_t {
    FACTS_KNOWN = 1,
    FACT_NEEDS_SCOPE = 2,  // a block that binds names
    FACT_DEFINES_FN = 4,   // a block, or a function's body, that defines functions
    FACT_DISTINCT_PARAMS = 8,  // a function whose parameters all differ and fit its stack scope
    FACTS_SLOTS_SHIFT = 8, // above: how many bindings the scope's code can make
};

// A scope on the stack starts with room for every binding its code can make,
// up to this many; beyond them it grows on the heap.
constexpr int32_t MAX_STACK_SLOTS = 32;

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

int32_t facts_slots(uint32_t facts) { return static_cast<int32_t>(facts >> FACTS_SLOTS_SHIFT); }

uint32_t block_facts(Stmt* block) {
    if (!block->facts)
        block->facts = facts_of_scope(defines_function(block), block->as.program.statements,
                                      block->as.program.statement_count, 0);
    return block->facts;
}

bool params_distinct(Stmt* decl) {
    for (int32_t i = 0; i < decl->as.fn_def.param_count; i++)
        for (int32_t j = 0; j < i; j++)
            if (decl->as.fn_def.params[i] == decl->as.fn_def.params[j]) return false;
    return true;
}

uint32_t function_facts(Stmt* decl) {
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

constexpr int32_t DEPTH_DYNAMIC = 0;
constexpr int32_t DEPTH_GLOBAL = -1;

ExprHandler expr_handler_for(const Expr* expr);
StmtHandler stmt_handler_for(Stmt* stmt);

}  // namespace

// A name that lives some scopes out remembers the scope it found from the
// last scope it was used in: a loop uses it from the same scope again and
// again, and then the walk out is skipped however deep the nesting. The
// serial identifies the scope (addresses of scopes on the stack are reused);
// a live scope's enclosing scopes are live, so the remembered one is too.
struct ScopeCache {
    uint64_t from_serial;
    Env* scope;
};

namespace {

ScopeCache* scope_cache_for(int32_t depth) {
    // Not scanned: the scope is only reached while a scope inside it is live.
    return depth > 2 ? static_cast<ScopeCache*>(gc_alloc_atomic(sizeof(ScopeCache))) : nullptr;
}

struct ResolveLevel {
    std::vector<const char*> names;  // interned names this scope's code binds
    bool global;
};

struct Resolver {
    std::vector<ResolveLevel> levels;
};

bool is_block(const Stmt* stmt) { return stmt && stmt->type == STMT_BLOCK; }

void collect_bindings(Stmt* stmt, std::vector<const char*>* names) {
    if (!stmt) return;
    switch (stmt->type) {
        case STMT_LET: names->push_back(stmt->as.let.name); break;
        case STMT_FN_DEF: names->push_back(stmt->as.fn_def.name); break;
        case STMT_IMPORT:
            names->push_back(orvi_intern(stmt->as.import.alias ? stmt->as.import.alias : stmt->as.import.module_name));
            break;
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
        for (const char* bound : level->names)
            if (bound == name) return hops + 1;
        hops++;
    }
    return DEPTH_DYNAMIC;
}

void resolve_stmt(Resolver* resolver, Stmt* stmt);

void resolve_children(Resolver* resolver, Expr* expr);

void resolve_expr(Resolver* resolver, Expr* expr) {
    if (!expr) return;
    resolve_children(resolver, expr);
    expr->handler = expr_handler_for(expr);
}

void resolve_children(Resolver* resolver, Expr* expr) {
    switch (expr->type) {
        case EXPR_LITERAL: break;
        case EXPR_IDENTIFIER:
            expr->as.identifier.depth = resolve_depth(resolver, expr->as.identifier.name);
            expr->as.identifier.slot = 0;
            expr->as.identifier.cache = scope_cache_for(expr->as.identifier.depth);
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
        int32_t bindings = 0;
        for (const char* bound : level.names)
            if (bound == stmt->as.let.name) bindings++;
        stmt->as.let.fresh = bindings == 1;
    }
}

// One more scope, whose code is the given statements (they run directly in it).
void resolve_in_new_level(Resolver* resolver, ResolveLevel level, Stmt** statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) collect_bindings(statements[i], &level.names);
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
    stmt->handler = stmt_handler_for(stmt);
}

void resolve_stmt_parts(Resolver* resolver, Stmt* stmt) {
    switch (stmt->type) {
        case STMT_LET: resolve_expr(resolver, stmt->as.let.value); break;
        case STMT_ASSIGN:
            stmt->as.assign.depth = resolve_depth(resolver, stmt->as.assign.name);
            stmt->as.assign.slot = 0;
            stmt->as.assign.cache = scope_cache_for(stmt->as.assign.depth);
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
            if (block_facts(stmt) & FACT_NEEDS_SCOPE)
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

// The value slot of a name, or null when it is bound nowhere: the full search.
[[gnu::noinline]] Value* lookup_slot_search(Evaluator* evaluator, Env* env, const char* name, int32_t depth,
                                            int32_t* slot_cache) {
    Env* scope = env;
    if (depth == DEPTH_GLOBAL) {
        scope = evaluator->globals;
    } else if (depth == DEPTH_DYNAMIC) {
        return env_lookup(env, name);
    } else {
        for (int32_t hop = depth - 1; hop > 0 && scope; hop--) scope = scope->parent;
        if (!scope) return env_lookup(env, name);  // a scope chain other than the resolver's
    }
    int32_t slot = *slot_cache;
    if (slot < scope->count && scope->names[slot] == name) return &scope->values[slot];
    slot = env_find_local(scope, name);
    if (slot >= 0) {
        *slot_cache = slot;
        return &scope->values[slot];
    }
    // Not bound here yet: a let that has not run. The name may be bound further out.
    return depth == DEPTH_GLOBAL ? nullptr : env_lookup(scope->parent, name);
}

// The scope in which a resolved name's binding is expected.
inline Env* resolved_scope(Evaluator* evaluator, Env* env, int32_t depth, ScopeCache* cache) {
    if (depth == DEPTH_GLOBAL) return evaluator->globals;
    if (depth == 1) return env;
    if (depth == 2) return env->parent;
    if (cache && cache->from_serial == env->serial) return cache->scope;
    Env* scope = env;
    for (; depth > 1 && scope; depth--) scope = scope->parent;
    if (cache && scope) {
        cache->from_serial = env->serial;
        cache->scope = scope;
    }
    return scope;
}

// The value slot of a name, or null when it is bound nowhere. The usual
// case, a resolved name at its cached slot, is answered inline.
inline Value* lookup_slot(Evaluator* evaluator, Env* env, const char* name, int32_t depth, int32_t* slot_cache,
                          ScopeCache* cache) {
    if (depth != DEPTH_DYNAMIC) {
        Env* scope = resolved_scope(evaluator, env, depth, cache);
        int32_t slot = *slot_cache;
        if (scope && slot < scope->count && scope->names[slot] == name) return &scope->values[slot];
    }
    return lookup_slot_search(evaluator, env, name, depth, slot_cache);
}

// ---- Calls --------------------------------------------------------------------

ExecStatus exec_statements(Evaluator* evaluator, Env* env, Stmt** statements, int32_t count);
ExecStatus exec_statement_kind(Evaluator* evaluator, Env* env, Stmt* stmt);

// Runs one statement: through the handler the resolver gave it, or the
// general dispatcher for the rare kinds and for trees not resolved.
inline ExecStatus exec_statement(Evaluator* evaluator, Env* env, Stmt* stmt) {
    if (stmt && stmt->handler) return stmt->handler(evaluator, env, stmt);
    return exec_statement_kind(evaluator, env, stmt);
}

// Arguments of native calls that fit on the stack; longer lists go to the
// collected heap, where the values stay visible to the collector.
constexpr int32_t NATIVE_ARGS_ON_STACK = 32;

// Every argument is evaluated, in order, and passed. Kept out of line so
// that the argument array is not part of the frames of user-function
// recursion.
[[gnu::noinline]] Value call_builtin(Evaluator* evaluator, Env* env, BuiltinFn fn, Expr* call) {
    Value on_stack[NATIVE_ARGS_ON_STACK];
    int32_t argc = call->as.call.arg_count;
    Value* args = argc <= NATIVE_ARGS_ON_STACK
                      ? on_stack
                      : static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(argc)));
    for (int32_t i = 0; i < argc; i++) args[i] = eval_fast(evaluator, env, call->as.call.args[i]);
    return fn(argc, args);
}

Value call_function(Evaluator* evaluator, Env* env, FunctionValue* function, Expr* call) {
    // Stop before the native stack runs out, whatever the recursion's shape.
    // Checked every few levels: a few frames fit in the guard's margin.
    if ((evaluator->call_depth & 7) == 0 && orvi_stack_exhausted())
        orvi_panic("Maximum recursion depth exceeded at line %d.", call->line);
    orvi_step();
    Stmt* decl = function->decl;
    Env* parent = function->closure ? function->closure : evaluator->globals;
    // Only a function defined in the body can keep the call scope beyond the call.
    uint32_t facts = function_facts(decl);
    bool on_heap = facts & FACT_DEFINES_FN;
    Env frame;
    Env* scope;
    if (on_heap) {
        scope = env_new(parent);
    } else {
        // One block on the stack: the values, then the names.
        int32_t slots = facts_slots(facts);
        auto* values = static_cast<Value*>(alloca((sizeof(Value) + sizeof(const char*)) * static_cast<size_t>(slots)));
        auto* names = reinterpret_cast<const char**>(values + slots);
        scope = env_init_with_slots(&frame, parent, names, values, slots);
    }
    int32_t argc = call->as.call.arg_count;
    // Distinct parameters go straight into the fresh scope's first slots.
    bool direct = !on_heap && (facts & FACT_DISTINCT_PARAMS);
    for (int32_t i = 0; i < decl->as.fn_def.param_count; i++) {
        Value arg = i < argc ? eval_fast(evaluator, env, call->as.call.args[i]) : val_null();
        if (direct) {
            scope->names[i] = decl->as.fn_def.params[i];
            scope->values[i] = arg;
            scope->count = i + 1;
        } else {
            env_define(scope, decl->as.fn_def.params[i], arg);
        }
    }
    evaluator->call_depth++;
    // The body's own block would only add an empty scope between the
    // parameters and the body's bindings, so its statements run in the call
    // scope directly.
    Stmt* body = decl->as.fn_def.body;
    ExecStatus status = body && body->type == STMT_BLOCK
                            ? exec_statements(evaluator, scope, body->as.program.statements, body->as.program.statement_count)
                            : exec_statement(evaluator, scope, body);
    evaluator->call_depth--;
    if (on_heap)
        env_free(scope);
    else
        env_release_grown(scope);
    return status == EXEC_RETURN ? evaluator->returned : val_null();
}

Value call_value(Evaluator* evaluator, Env* env, Value callee, Expr* call) {
    if (callee.type == VAL_FUNCTION) return call_function(evaluator, env, callee.as.function, call);
    if (callee.type == VAL_BUILTIN) return call_builtin(evaluator, env, callee.as.builtin, call);
    orvi_panic("Attempted to call a non-function value at line %d.", call->line);
}

Value string_with_case(Value text, bool upper) {
    int64_t length = val_strlen(text);
    ObjString* result = str_alloc(length);
    const char* source = val_cstr(text);
    for (int64_t i = 0; i < length; i++) {
        char c = source[i];
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        result->chars[i] = c;
    }
    return val_obj_string(result);
}

Value list_contains(ValueList* list, Value wanted) {
    for (int32_t i = 0; i < list->count; i++)
        if (values_equal(list->items[i], wanted)) return val_bool(true);
    return val_bool(false);
}

// The built-in methods. Returns false when none applies to this receiver,
// member name and argument count.
bool try_builtin_method(Evaluator* evaluator, Env* env, Value receiver, Expr* call, Value* out) {
    Expr* member = call->as.call.callee;
    const char* name = member->as.member.name;
    int32_t* hint = &member->as.member.slot;
    int32_t argc = call->as.call.arg_count;
    Expr** args = call->as.call.args;
    switch (receiver.type) {
        case VAL_STRING:
            if (name == member_names.upper || name == member_names.lower) {
                *out = string_with_case(receiver, name == member_names.upper);
                return true;
            }
            return false;
        case VAL_LIST:
            if (name == member_names.push && argc >= 1) {
                list_append(receiver.as.list, eval_fast(evaluator, env, args[0]));
                *out = val_null();
                return true;
            }
            if (name == member_names.pop) {
                *out = list_pop(receiver.as.list);
                return true;
            }
            if (name == member_names.contains && argc >= 1) {
                *out = list_contains(receiver.as.list, eval_fast(evaluator, env, args[0]));
                return true;
            }
            return false;
        case VAL_DICT:
            if (name == member_names.get && argc >= 1) {
                Value found = dict_read(receiver.as.dict, eval_fast(evaluator, env, args[0]));
                if (found.type == VAL_NULL && argc >= 2) found = eval_fast(evaluator, env, args[1]);
                *out = found;
                return true;
            }
            if (name == member_names.has && argc >= 1) {
                Value ignored;
                bool present = dict_lookup(receiver.as.dict, eval_fast(evaluator, env, args[0]), &ignored);
                *out = val_bool(present);
                return true;
            }
            return false;
        case VAL_MODULE: {
            Value found = dict_member_at(receiver.as.module->members, name, hint);
            if (found.type != VAL_BUILTIN) return false;
            *out = call_builtin(evaluator, env, found.as.builtin, call);
            return true;
        }
        default: return false;
    }
}

// receiver.name(arguments): a built-in method when one applies, else the
// member's value is called. The receiver is evaluated exactly once.
Value eval_method_call(Evaluator* evaluator, Env* env, Expr* call) {
    Expr* member = call->as.call.callee;
    Value receiver = eval_fast(evaluator, env, member->as.member.object);
    Value result;
    if (try_builtin_method(evaluator, env, receiver, call, &result)) return result;
    Value callee = member_read(receiver, member->as.member.name, member->line, &member->as.member.slot);
    return call_value(evaluator, env, callee, call);
}

[[gnu::noinline]] Value eval_call(Evaluator* evaluator, Env* env, Expr* call) {
    if (call->as.call.callee->type == EXPR_MEMBER) return eval_method_call(evaluator, env, call);
    Value callee = eval_fast(evaluator, env, call->as.call.callee);
    return call_value(evaluator, env, callee, call);
}

// ---- Names, indexing, members ----------------------------------------------------

[[gnu::noinline]] Value eval_identifier(Evaluator* evaluator, Env* env, Expr* expr) {
    const char* name = expr->as.identifier.name;
    Value* found =
        lookup_slot(evaluator, env, name, expr->as.identifier.depth, &expr->as.identifier.slot, expr->as.identifier.cache);
    if (!found) orvi_panic("Runtime Error: Undefined variable '%s' at line %d.", name, expr->line);
    return *found;
}

// object[index], with an in-range list read answered in place.
inline Value index_value(Value object, Value index, int line) {
    if (object.type == VAL_LIST && index.type == VAL_INT &&
        static_cast<uint64_t>(index.as.integer) < static_cast<uint64_t>(object.as.list->count))
        return object.as.list->items[index.as.integer];
    return index_read(object, index, line);
}

[[gnu::noinline]] Value index_with_object(Evaluator* evaluator, Env* env, Expr* expr, Value object) {
    return index_value(object, eval_fast(evaluator, env, expr->as.index.index), expr->line);
}

[[gnu::noinline]] Value eval_index(Evaluator* evaluator, Env* env, Expr* expr) {
    return index_with_object(evaluator, env, expr, eval_fast(evaluator, env, expr->as.index.object));
}

[[gnu::noinline]] Value eval_member(Evaluator* evaluator, Env* env, Expr* expr) {
    return member_read(eval_fast(evaluator, env, expr->as.member.object), expr->as.member.name, expr->line,
                       &expr->as.member.slot);
}

// ---- Operators ------------------------------------------------------------------

// The binary operators on two integers, answered in place; false leaves the
// case (a division, a zero divisor) to the general path.
inline bool int_operation(TokenType op, int64_t x, int64_t y, Value* out) {
    switch (op) {
        case TOKEN_PLUS: *out = val_int(wrap_add(x, y)); return true;
        case TOKEN_MINUS: *out = val_int(wrap_sub(x, y)); return true;
        case TOKEN_STAR: *out = val_int(wrap_mul(x, y)); return true;
        case TOKEN_LT: *out = val_bool(x < y); return true;
        case TOKEN_LE: *out = val_bool(x <= y); return true;
        case TOKEN_GT: *out = val_bool(x > y); return true;
        case TOKEN_GE: *out = val_bool(x >= y); return true;
        case TOKEN_EQ: *out = val_bool(x == y); return true;
        case TOKEN_NEQ: *out = val_bool(x != y); return true;
        case TOKEN_PERCENT:
            if (y == 0 || y == -1) return false;  // the error, and INT64_MIN % -1
            *out = val_int(x % y);
            return true;
        default: return false;
    }
}

// The same for two floats. An ordering with NaN compares as "equal", so
// `<=` and `>=` are the negations of `>` and `<`.
inline bool float_operation(TokenType op, double x, double y, Value* out) {
    switch (op) {
        case TOKEN_PLUS: *out = val_float(x + y); return true;
        case TOKEN_MINUS: *out = val_float(x - y); return true;
        case TOKEN_STAR: *out = val_float(x * y); return true;
        case TOKEN_SLASH:
            if (y == 0.0) return false;
            *out = val_float(x / y);
            return true;
        case TOKEN_LT: *out = val_bool(x < y); return true;
        case TOKEN_LE: *out = val_bool(!(x > y)); return true;
        case TOKEN_GT: *out = val_bool(x > y); return true;
        case TOKEN_GE: *out = val_bool(!(x < y)); return true;
        case TOKEN_EQ: *out = val_bool(x == y); return true;
        case TOKEN_NEQ: *out = val_bool(!(x == y)); return true;
        default: return false;
    }
}

// An operator on two evaluated operands: numbers of one kind are answered in
// place, everything else (mixed types, strings, errors) by binary_values.
inline Value operate(TokenType op, Value left, Value right, int line) {
    Value result;
    if (left.type == VAL_INT && right.type == VAL_INT) {
        if (int_operation(op, left.as.integer, right.as.integer, &result)) return result;
    } else if (left.type == VAL_FLOAT && right.type == VAL_FLOAT) {
        if (float_operation(op, left.as.number, right.as.number, &result)) return result;
    }
    return binary_values(op, left, right, line);
}

[[gnu::noinline]] Value eval_binary(Evaluator* evaluator, Env* env, Expr* expr) {
    TokenType op = expr->as.binary.op;
    Value left = eval_fast(evaluator, env, expr->as.binary.left);
    switch (op) {
        case TOKEN_AND:
        case TOKEN_AND_AND: return truthy(left) ? eval_fast(evaluator, env, expr->as.binary.right) : left;
        case TOKEN_OR:
        case TOKEN_OR_OR: return truthy(left) ? left : eval_fast(evaluator, env, expr->as.binary.right);
        default: break;
    }
    return operate(op, left, eval_fast(evaluator, env, expr->as.binary.right), expr->line);
}

// An operator on two evaluated operands, whatever their types.
[[gnu::noinline]] Value binary_values(TokenType op, Value left, Value right, int line) {
    switch (op) {
        case TOKEN_PLUS:
        case TOKEN_MINUS:
        case TOKEN_STAR:
        case TOKEN_SLASH:
        case TOKEN_PERCENT: return arithmetic(op, left, right);
        case TOKEN_EQ: return val_bool(values_equal(left, right));
        case TOKEN_NEQ: return val_bool(!values_equal(left, right));
        case TOKEN_LT: return val_bool(values_compare(left, right) < 0);
        case TOKEN_LE: return val_bool(values_compare(left, right) <= 0);
        case TOKEN_GT: return val_bool(values_compare(left, right) > 0);
        case TOKEN_GE: return val_bool(values_compare(left, right) >= 0);
        default: orvi_panic("Unsupported binary operator at line %d.", line);
    }
}

// ---- Operator handlers ---------------------------------------------------------
//
// The resolver gives each operator node a handler made for its operator and
// for where its operands come from: a name bound in the current scope or the
// one around it, a global name, a literal, or anything else. A handler thus
// reads a name or a constant without going through the general dispatch,
// and its operator is fixed at compile time. Every case the handler does not
// answer itself (an unbound name, mixed types, errors) takes the general path.

// `Far`, a name bound three or more scopes out (its scope found through the
// scope cache), serves names read alone and assignment targets; among two
// operands such a name counts as `Any`.
enum class Operand { Local, Enclosing, Global, Literal, Far, Any };

Operand operand_kind(const Expr* expr) {
    if (expr->type == EXPR_LITERAL) return Operand::Literal;
    if (expr->type == EXPR_IDENTIFIER) {
        if (expr->as.identifier.depth == 1) return Operand::Local;
        if (expr->as.identifier.depth == 2) return Operand::Enclosing;
        if (expr->as.identifier.depth == DEPTH_GLOBAL) return Operand::Global;
    }
    return Operand::Any;
}

// Reads a name or literal operand without any call: false when the name is
// not at its cached slot, and the general path must evaluate the node.
// Reading a name has no effect, so the general path may read it again.
template <Operand Kind>
inline bool peek_operand(Evaluator* evaluator, Env* env, Expr* expr, Value* out) {
    if constexpr (Kind == Operand::Literal) {
        *out = expr->as.literal.value;
        return true;
    } else {
        static_assert(Kind != Operand::Any);
        Env* scope;
        if constexpr (Kind == Operand::Far)
            scope = resolved_scope(evaluator, env, expr->as.identifier.depth, expr->as.identifier.cache);
        else
            scope = Kind == Operand::Local ? env : Kind == Operand::Global ? evaluator->globals : env->parent;
        if ((Kind == Operand::Enclosing || Kind == Operand::Far) && !scope) return false;
        int32_t slot = expr->as.identifier.slot;
        if (slot >= scope->count || scope->names[slot] != expr->as.identifier.name) return false;
        *out = scope->values[slot];
        return true;
    }
}

// A node with two operands whose kinds are fixed: names and literals are
// peeked, anything else evaluated, in order; what the fast path does not
// answer goes to the family's general forms, kept out of line so that the
// fast path needs no frame.
template <class Family, Operand First, Operand Second>
Value run_pair(Evaluator* evaluator, Env* env, Expr* expr) {
    Value first;
    Value second;
    if constexpr (First == Operand::Any)
        first = eval_fast(evaluator, env, Family::first(expr));
    else if (!peek_operand<First>(evaluator, env, Family::first(expr), &first))
        return Family::general(evaluator, env, expr);
    if constexpr (Second == Operand::Any)
        second = eval_fast(evaluator, env, Family::second(expr));
    else if (!peek_operand<Second>(evaluator, env, Family::second(expr), &second))
        return Family::with_first(evaluator, env, expr, first);
    return Family::apply(expr, first, second);
}

[[gnu::noinline]] Value binary_with_left(Evaluator* evaluator, Env* env, Expr* expr, Value left) {
    return operate(expr->as.binary.op, left, eval_fast(evaluator, env, expr->as.binary.right), expr->line);
}

template <TokenType Op>
struct BinaryHandlers {
    static Expr* first(Expr* expr) { return expr->as.binary.left; }
    static Expr* second(Expr* expr) { return expr->as.binary.right; }
    static Value general(Evaluator* evaluator, Env* env, Expr* expr) { return eval_binary(evaluator, env, expr); }
    static Value with_first(Evaluator* evaluator, Env* env, Expr* expr, Value left) {
        return binary_with_left(evaluator, env, expr, left);
    }
    static Value apply(Expr* expr, Value left, Value right) { return operate(Op, left, right, expr->line); }
};

struct IndexHandlers {
    static Expr* first(Expr* expr) { return expr->as.index.object; }
    static Expr* second(Expr* expr) { return expr->as.index.index; }
    static Value general(Evaluator* evaluator, Env* env, Expr* expr) { return eval_index(evaluator, env, expr); }
    static Value with_first(Evaluator* evaluator, Env* env, Expr* expr, Value object) {
        return index_with_object(evaluator, env, expr, object);
    }
    static Value apply(Expr* expr, Value object, Value index) { return index_value(object, index, expr->line); }
};

// The instance of a family of handlers for the kinds of two operands.
template <class Family, Operand First>
ExprHandler pick_second(Operand second) {
    switch (second) {
        case Operand::Local: return run_pair<Family, First, Operand::Local>;
        case Operand::Enclosing: return run_pair<Family, First, Operand::Enclosing>;
        case Operand::Global: return run_pair<Family, First, Operand::Global>;
        case Operand::Literal: return run_pair<Family, First, Operand::Literal>;
        case Operand::Far:
        case Operand::Any: break;
    }
    return run_pair<Family, First, Operand::Any>;
}

template <class Family>
ExprHandler pick_pair(Operand first, Operand second) {
    switch (first) {
        case Operand::Local: return pick_second<Family, Operand::Local>(second);
        case Operand::Enclosing: return pick_second<Family, Operand::Enclosing>(second);
        case Operand::Global: return pick_second<Family, Operand::Global>(second);
        case Operand::Literal: return pick_second<Family, Operand::Literal>(second);
        case Operand::Far:
        case Operand::Any: break;
    }
    return pick_second<Family, Operand::Any>(second);
}

// The handler of an operator node; the short-circuit operators and any
// other operator keep the general one.
ExprHandler binary_handler_for(const Expr* expr) {
    Operand left = operand_kind(expr->as.binary.left);
    Operand right = operand_kind(expr->as.binary.right);
    switch (expr->as.binary.op) {
        case TOKEN_PLUS: return pick_pair<BinaryHandlers<TOKEN_PLUS>>(left, right);
        case TOKEN_MINUS: return pick_pair<BinaryHandlers<TOKEN_MINUS>>(left, right);
        case TOKEN_STAR: return pick_pair<BinaryHandlers<TOKEN_STAR>>(left, right);
        case TOKEN_SLASH: return pick_pair<BinaryHandlers<TOKEN_SLASH>>(left, right);
        case TOKEN_PERCENT: return pick_pair<BinaryHandlers<TOKEN_PERCENT>>(left, right);
        case TOKEN_LT: return pick_pair<BinaryHandlers<TOKEN_LT>>(left, right);
        case TOKEN_LE: return pick_pair<BinaryHandlers<TOKEN_LE>>(left, right);
        case TOKEN_GT: return pick_pair<BinaryHandlers<TOKEN_GT>>(left, right);
        case TOKEN_GE: return pick_pair<BinaryHandlers<TOKEN_GE>>(left, right);
        case TOKEN_EQ: return pick_pair<BinaryHandlers<TOKEN_EQ>>(left, right);
        case TOKEN_NEQ: return pick_pair<BinaryHandlers<TOKEN_NEQ>>(left, right);
        default: return eval_binary;
    }
}

// A call of a named function: the callee is peeked like an operand.
template <Operand Kind>
Value call_named(Evaluator* evaluator, Env* env, Expr* call) {
    Value callee;
    if (!peek_operand<Kind>(evaluator, env, call->as.call.callee, &callee)) return eval_call(evaluator, env, call);
    return call_value(evaluator, env, callee, call);
}

ExprHandler call_handler_for(const Expr* call) {
    Expr* callee = call->as.call.callee;
    if (callee->type == EXPR_MEMBER) return eval_method_call;
    switch (operand_kind(callee)) {
        case Operand::Local: return call_named<Operand::Local>;
        case Operand::Enclosing: return call_named<Operand::Enclosing>;
        case Operand::Global: return call_named<Operand::Global>;
        default: return eval_call;
    }
}

template <Operand Kind>
Value operand_handler(Evaluator* evaluator, Env* env, Expr* expr) {
    Value value;
    if (peek_operand<Kind>(evaluator, env, expr, &value)) return value;
    return eval_identifier(evaluator, env, expr);
}

ExprHandler expr_handler_for(const Expr* expr) {
    switch (expr->type) {
        case EXPR_LITERAL: return operand_handler<Operand::Literal>;
        case EXPR_IDENTIFIER:
            switch (operand_kind(expr)) {
                case Operand::Local: return operand_handler<Operand::Local>;
                case Operand::Enclosing: return operand_handler<Operand::Enclosing>;
                case Operand::Global: return operand_handler<Operand::Global>;
                default:
                    return expr->as.identifier.depth > 2 ? operand_handler<Operand::Far> : eval_identifier;
            }
        case EXPR_BINARY: return binary_handler_for(expr);
        case EXPR_INDEX: {
            // A literal list indexed is rare: such an object takes the general form.
            Operand object = operand_kind(expr->as.index.object);
            if (object == Operand::Literal) object = Operand::Any;
            return pick_pair<IndexHandlers>(object, operand_kind(expr->as.index.index));
        }
        case EXPR_CALL: return call_handler_for(expr);
        case EXPR_UNARY: return eval_unary;
        case EXPR_MEMBER: return eval_member;
        case EXPR_LIST: return eval_list_literal;
        case EXPR_DICT: return eval_dict_literal;
    }
    return eval_expression;
}

[[gnu::noinline]] Value eval_unary(Evaluator* evaluator, Env* env, Expr* expr) {
    Value operand = eval_fast(evaluator, env, expr->as.unary.operand);
    switch (expr->as.unary.op) {
        case TOKEN_MINUS:
            if (operand.type == VAL_INT) return val_int(wrap_sub(0, operand.as.integer));
            if (operand.type == VAL_FLOAT) return val_float(-operand.as.number);
            orvi_panic("Unary '-' requires numeric operand at line %d.", expr->line);
        case TOKEN_BANG:
        case TOKEN_NOT: return val_bool(!truthy(operand));
        default: return operand;
    }
}

[[gnu::noinline]] Value eval_list_literal(Evaluator* evaluator, Env* env, Expr* expr) {
    int32_t count = expr->as.list.element_count;
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(count > 8 ? count : 8);
    for (int32_t i = 0; i < count; i++) list_append(result.as.list, eval_fast(evaluator, env, expr->as.list.elements[i]));
    return result;
}

[[gnu::noinline]] Value eval_dict_literal(Evaluator* evaluator, Env* env, Expr* expr) {
    Value result = val_dict();
    for (int32_t i = 0; i < expr->as.dict.entry_count; i++)
        dict_set_str(result.as.dict, expr->as.dict.keys[i], eval_fast(evaluator, env, expr->as.dict.values[i]));
    return result;
}

// ---- Statements -------------------------------------------------------------------

void exec_say(Evaluator* evaluator, Env* env, Stmt* stmt, bool newline) {
    for (int32_t i = 0; i < stmt->as.say.arg_count; i++) {
        if (i > 0) fputc(' ', stdout);
        val_print(eval_fast(evaluator, env, stmt->as.say.args[i]));
    }
    if (newline) fputc('\n', stdout);
    orvi_flush_stdout();
}

[[gnu::noinline]] ExecStatus exec_let(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Value value = eval_fast(evaluator, env, stmt->as.let.value);
    if (stmt->as.let.fresh)
        env_append(env, stmt->as.let.name, value);
    else
        env_define(env, stmt->as.let.name, value);
    return EXEC_NORMAL;
}

// Stores an evaluated value (or combines it, for a compound operator) into
// the named binding wherever it is.
[[gnu::noinline]] ExecStatus assign_value(Evaluator* evaluator, Env* env, Stmt* stmt, Value value) {
    const char* name = stmt->as.assign.name;
    Value* slot = lookup_slot(evaluator, env, name, stmt->as.assign.depth, &stmt->as.assign.slot, stmt->as.assign.cache);
    if (stmt->as.assign.op == TOKEN_ASSIGN) {
        if (!slot) orvi_panic("Cannot assign to undeclared variable '%s' at line %d.", name, stmt->line);
        *slot = value;
        return EXEC_NORMAL;
    }
    if (!slot) orvi_panic("Variable '%s' not found for compound assignment at line %d.", name, stmt->line);
    *slot = operate(token_compound_operator(stmt->as.assign.op), *slot, value, stmt->line);
    return EXEC_NORMAL;
}

// The slot is looked up after the value is evaluated: nothing may grow a
// scope while a pointer into it is held.
[[gnu::noinline]] ExecStatus exec_assign(Evaluator* evaluator, Env* env, Stmt* stmt) {
    return assign_value(evaluator, env, stmt, eval_fast(evaluator, env, stmt->as.assign.value));
}

// An assignment to a name resolved to the current, the enclosing, a farther
// or the global scope, with its operator fixed: the binding at its cached slot is
// updated in place.
template <Operand Target, TokenType Op>
ExecStatus assign_handler(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Value value = eval_fast(evaluator, env, stmt->as.assign.value);
    static_assert(Target == Operand::Local || Target == Operand::Enclosing || Target == Operand::Global ||
                  Target == Operand::Far);
    Env* scope;
    if constexpr (Target == Operand::Far)
        scope = resolved_scope(evaluator, env, stmt->as.assign.depth, stmt->as.assign.cache);
    else
        scope = Target == Operand::Local ? env : Target == Operand::Global ? evaluator->globals : env->parent;
    int32_t slot = stmt->as.assign.slot;
    if (scope && slot < scope->count && scope->names[slot] == stmt->as.assign.name) {
        Value* target = &scope->values[slot];
        if constexpr (Op == TOKEN_ASSIGN)
            *target = value;
        else
            *target = operate(Op, *target, value, stmt->line);
        return EXEC_NORMAL;
    }
    return assign_value(evaluator, env, stmt, value);
}

template <Operand Target>
StmtHandler assign_handler_for_op(TokenType op) {
    switch (op) {
        case TOKEN_ASSIGN: return assign_handler<Target, TOKEN_ASSIGN>;
        case TOKEN_PLUS_ASSIGN: return assign_handler<Target, TOKEN_PLUS>;
        case TOKEN_MINUS_ASSIGN: return assign_handler<Target, TOKEN_MINUS>;
        case TOKEN_STAR_ASSIGN: return assign_handler<Target, TOKEN_STAR>;
        case TOKEN_SLASH_ASSIGN: return assign_handler<Target, TOKEN_SLASH>;
        case TOKEN_PERCENT_ASSIGN: return assign_handler<Target, TOKEN_PERCENT>;
        default: return exec_assign;
    }
}

StmtHandler assign_handler_for(const Stmt* stmt) {
    if (stmt->as.assign.depth == 1) return assign_handler_for_op<Operand::Local>(stmt->as.assign.op);
    if (stmt->as.assign.depth == DEPTH_GLOBAL) return assign_handler_for_op<Operand::Global>(stmt->as.assign.op);
    if (stmt->as.assign.depth == 2) return assign_handler_for_op<Operand::Enclosing>(stmt->as.assign.op);
    if (stmt->as.assign.depth > 2) return assign_handler_for_op<Operand::Far>(stmt->as.assign.op);
    return exec_assign;
}

// object[index] = value (or a compound operator) with its three parts
// evaluated.
[[gnu::noinline]] ExecStatus index_store(Stmt* stmt, Value object, Value index, Value value) {
    TokenType op = stmt->as.index_assign.op;
    if (op == TOKEN_ASSIGN && object.type == VAL_LIST && index.type == VAL_INT &&
        static_cast<uint64_t>(index.as.integer) < static_cast<uint64_t>(object.as.list->count)) {
        object.as.list->items[index.as.integer] = value;
        return EXEC_NORMAL;
    }
    if (object.type != VAL_LIST && object.type != VAL_DICT)
        orvi_panic("Index assignment not supported on type at line %d.", stmt->line);
    if (op != TOKEN_ASSIGN)
        value = operate(token_compound_operator(op), index_read(object, index, stmt->line), value, stmt->line);
    if (object.type == VAL_LIST)
        list_write(object.as.list, index, value, stmt->line);
    else
        dict_write(object.as.dict, index, value);
    return EXEC_NORMAL;
}

[[gnu::noinline]] ExecStatus exec_index_assign(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Value object = eval_fast(evaluator, env, stmt->as.index_assign.object);
    Value index = eval_fast(evaluator, env, stmt->as.index_assign.index);
    return index_store(stmt, object, index, eval_fast(evaluator, env, stmt->as.index_assign.value));
}

// A plain store into a list element whose list and index are names or
// literals: those are peeked (reading them has no effect, so the general
// form may read them again), then the value is evaluated and stored.
template <Operand Object, Operand Index>
ExecStatus index_store_handler(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Value object;
    Value index;
    if (!peek_operand<Object>(evaluator, env, stmt->as.index_assign.object, &object) ||
        !peek_operand<Index>(evaluator, env, stmt->as.index_assign.index, &index))
        return exec_index_assign(evaluator, env, stmt);
    Value value = eval_fast(evaluator, env, stmt->as.index_assign.value);
    if (object.type == VAL_LIST && index.type == VAL_INT &&
        static_cast<uint64_t>(index.as.integer) < static_cast<uint64_t>(object.as.list->count)) {
        object.as.list->items[index.as.integer] = value;
        return EXEC_NORMAL;
    }
    return index_store(stmt, object, index, value);
}

template <Operand Object>
StmtHandler index_store_for_index(Operand index) {
    switch (index) {
        case Operand::Local: return index_store_handler<Object, Operand::Local>;
        case Operand::Enclosing: return index_store_handler<Object, Operand::Enclosing>;
        case Operand::Global: return index_store_handler<Object, Operand::Global>;
        case Operand::Literal: return index_store_handler<Object, Operand::Literal>;
        case Operand::Far:
        case Operand::Any: break;
    }
    return exec_index_assign;
}

StmtHandler index_assign_handler_for(const Stmt* stmt) {
    if (stmt->as.index_assign.op != TOKEN_ASSIGN) return exec_index_assign;
    Operand index = operand_kind(stmt->as.index_assign.index);
    switch (operand_kind(stmt->as.index_assign.object)) {
        case Operand::Local: return index_store_for_index<Operand::Local>(index);
        case Operand::Enclosing: return index_store_for_index<Operand::Enclosing>(index);
        case Operand::Global: return index_store_for_index<Operand::Global>(index);
        default: return exec_index_assign;
    }
}

void exec_member_assign(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Value object = eval_fast(evaluator, env, stmt->as.member_assign.object);
    Value value = eval_fast(evaluator, env, stmt->as.member_assign.value);
    if (object.type != VAL_DICT) orvi_panic("Member assignment only valid on dictionaries at line %d.", stmt->line);
    const char* name = stmt->as.member_assign.name;
    TokenType op = stmt->as.member_assign.op;
    // A missing entry reads as null, so a compound assignment to it fails
    // with the operator's own error.
    if (op != TOKEN_ASSIGN) value = arithmetic(token_compound_operator(op), dict_member(object.as.dict, name), value);
    dict_set(object.as.dict, name, value);
}

// A loop body's status: whether the loop ends here (return or break).
bool loop_should_stop(ExecStatus body, ExecStatus* out) {
    if (body == EXEC_RETURN) {
        *out = EXEC_RETURN;
        return true;
    }
    return body == EXEC_BREAK;
}

// A loop whose body is a block with bindings of its own, and no function
// that could capture them, runs every iteration in one scope on the stack,
// emptied before each iteration, instead of setting up a new one each time.
struct BodyScope {
    Env env;
    const char** names;
    Value* values;
    int32_t slots;
};

inline ExecStatus exec_body(Evaluator* evaluator, Env* env, Stmt* body, BodyScope* reused) {
    if (!reused) return exec_statement(evaluator, env, body);
    env_reset(&reused->env, reused->names, reused->values, reused->slots);
    return exec_statements(evaluator, &reused->env, body->as.program.statements, body->as.program.statement_count);
}

ExecStatus exec_while(Evaluator* evaluator, Env* env, Stmt* stmt, BodyScope* reused) {
    ExecStatus out = EXEC_NORMAL;
    while (truthy(eval_fast(evaluator, env, stmt->as.while_stmt.condition))) {
        orvi_step();
        if (loop_should_stop(exec_body(evaluator, env, stmt->as.while_stmt.body, reused), &out)) return out;
    }
    return out;
}

ExecStatus exec_for_in(Evaluator* evaluator, Env* env, Stmt* stmt, BodyScope* reused) {
    Value iterable = eval_fast(evaluator, env, stmt->as.for_in.iterable);
    if (iterable.type != VAL_LIST) orvi_panic("'for..in' loop requires an iterable list at line %d.", stmt->line);
    ValueList* list = iterable.as.list;
    ExecStatus out = EXEC_NORMAL;
    // The count is read afresh each time: the body may push to or pop from the list.
    for (int32_t i = 0; i < list->count; i++) {
        orvi_step();
        env_define(env, stmt->as.for_in.name, list->items[i]);
        if (loop_should_stop(exec_body(evaluator, env, stmt->as.for_in.body, reused), &out)) return out;
    }
    return out;
}

// Kept out of line so that the body scope is not part of every statement's
// stack frame.
[[gnu::noinline]] ExecStatus exec_loop_with_body_scope(Evaluator* evaluator, Env* env, Stmt* stmt, int32_t slots) {
    BodyScope reused;
    reused.names = static_cast<const char**>(alloca(sizeof(const char*) * static_cast<size_t>(slots)));
    reused.values = static_cast<Value*>(alloca(sizeof(Value) * static_cast<size_t>(slots)));
    reused.slots = slots;
    env_init_with_slots(&reused.env, env, reused.names, reused.values, slots);
    ExecStatus status = stmt->type == STMT_WHILE ? exec_while(evaluator, env, stmt, &reused)
                                                 : exec_for_in(evaluator, env, stmt, &reused);
    env_release_grown(&reused.env);
    return status;
}

[[gnu::noinline]] ExecStatus exec_loop(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Stmt* body = stmt->type == STMT_WHILE ? stmt->as.while_stmt.body : stmt->as.for_in.body;
    if (body && body->type == STMT_BLOCK) {
        uint32_t facts = block_facts(body);
        if ((facts & FACT_NEEDS_SCOPE) && !(facts & FACT_DEFINES_FN))
            return exec_loop_with_body_scope(evaluator, env, stmt, facts_slots(facts));
    }
    return stmt->type == STMT_WHILE ? exec_while(evaluator, env, stmt, nullptr) : exec_for_in(evaluator, env, stmt, nullptr);
}

void exec_import(Env* env, Stmt* stmt) {
    const char* module_name = stmt->as.import.module_name;
    Value module = load_builtin_module(module_name);
    if (module.type == VAL_NULL) orvi_panic("Module '%s' could not be loaded at line %d.", module_name, stmt->line);
    const char* binding = stmt->as.import.alias ? stmt->as.import.alias : module_name;
    env_define(env, orvi_intern(binding), module);
}

ExecStatus exec_statements(Evaluator* evaluator, Env* env, Stmt** statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        ExecStatus status = exec_statement(evaluator, env, statements[i]);
        if (status != EXEC_NORMAL) return status;
    }
    return EXEC_NORMAL;
}

// Kept out of line so that the frame is not part of every statement's stack
// frame, which would make deep recursion cost far more stack.
[[gnu::noinline]] ExecStatus exec_block_on_stack(Evaluator* evaluator, Env* env, Stmt* block, int32_t slots) {
    auto* names = static_cast<const char**>(alloca(sizeof(const char*) * static_cast<size_t>(slots)));
    auto* values = static_cast<Value*>(alloca(sizeof(Value) * static_cast<size_t>(slots)));
    Env scope;
    env_init_with_slots(&scope, env, names, values, slots);
    ExecStatus status = exec_statements(evaluator, &scope, block->as.program.statements, block->as.program.statement_count);
    env_release_grown(&scope);
    return status;
}

// A block that binds no names runs in the scope around it.
[[gnu::noinline]] ExecStatus exec_block_in_place(Evaluator* evaluator, Env* env, Stmt* stmt) {
    return exec_statements(evaluator, env, stmt->as.program.statements, stmt->as.program.statement_count);
}

[[gnu::noinline]] ExecStatus exec_block(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Stmt** statements = stmt->as.program.statements;
    int32_t count = stmt->as.program.statement_count;
    uint32_t facts = block_facts(stmt);
    if (!(facts & FACT_NEEDS_SCOPE)) return exec_statements(evaluator, env, statements, count);
    if (facts & FACT_DEFINES_FN) {
        Env* scope = env_new(env);
        ExecStatus status = exec_statements(evaluator, scope, statements, count);
        env_free(scope);
        return status;
    }
    return exec_block_on_stack(evaluator, env, stmt, facts_slots(facts));
}

[[gnu::noinline]] ExecStatus exec_expression_statement(Evaluator* evaluator, Env* env, Stmt* stmt) {
    eval_fast(evaluator, env, stmt->as.expr.expr);
    return EXEC_NORMAL;
}

[[gnu::noinline]] ExecStatus exec_if(Evaluator* evaluator, Env* env, Stmt* stmt) {
    Stmt* branch = truthy(eval_fast(evaluator, env, stmt->as.if_stmt.condition)) ? stmt->as.if_stmt.then_branch
                                                                                 : stmt->as.if_stmt.else_branch;
    return exec_statement(evaluator, env, branch);
}

[[gnu::noinline]] ExecStatus exec_return(Evaluator* evaluator, Env* env, Stmt* stmt) {
    evaluator->returned = stmt->as.ret.value ? eval_fast(evaluator, env, stmt->as.ret.value) : val_null();
    return EXEC_RETURN;
}

// The statements that run rarely, kept together out of the dispatcher.
[[gnu::noinline]] ExecStatus exec_other(Evaluator* evaluator, Env* env, Stmt* stmt) {
    switch (stmt->type) {
        case STMT_MEMBER_ASSIGN: exec_member_assign(evaluator, env, stmt); break;
        case STMT_SAY: exec_say(evaluator, env, stmt, true); break;
        case STMT_PRINT: exec_say(evaluator, env, stmt, false); break;
        case STMT_FN_DEF:
            // The function may outlive this scope: from now on it is the
            // collector's to release.
            env_capture(env);
            env_define(env, stmt->as.fn_def.name, val_function(stmt->as.fn_def.name, stmt, env));
            break;
        case STMT_IMPORT: exec_import(env, stmt); break;
        default: break;
    }
    return EXEC_NORMAL;
}

// Runs one statement by its kind. A return leaves its value in the
// evaluator's `returned`, where the call (or eval_statement) that ran it
// picks it up; this keeps the value out of every statement's result. Each
// kind has its own handler, reached by a jump, so the dispatcher itself
// keeps no frame.
ExecStatus exec_statement_kind(Evaluator* evaluator, Env* env, Stmt* stmt) {
    if (!stmt) return EXEC_NORMAL;
    switch (stmt->type) {
        case STMT_EXPR: return exec_expression_statement(evaluator, env, stmt);
        case STMT_ASSIGN: return exec_assign(evaluator, env, stmt);
        case STMT_IF: return exec_if(evaluator, env, stmt);
        case STMT_LET: return exec_let(evaluator, env, stmt);
        case STMT_INDEX_ASSIGN: return exec_index_assign(evaluator, env, stmt);
        case STMT_BLOCK: return exec_block(evaluator, env, stmt);
        case STMT_RETURN: return exec_return(evaluator, env, stmt);
        case STMT_WHILE:
        case STMT_FOR_IN: return exec_loop(evaluator, env, stmt);
        case STMT_BREAK: return EXEC_BREAK;
        case STMT_CONTINUE: return EXEC_CONTINUE;
        case STMT_PROGRAM: return EXEC_NORMAL;
        default: return exec_other(evaluator, env, stmt);
    }
}

// The handler the resolver gives a statement: the common kinds get their
// own, the rest (null) go through exec_statement_kind.
StmtHandler stmt_handler_for(Stmt* stmt) {
    switch (stmt->type) {
        case STMT_EXPR: return exec_expression_statement;
        case STMT_ASSIGN: return assign_handler_for(stmt);
        case STMT_IF: return exec_if;
        case STMT_LET: return exec_let;
        case STMT_INDEX_ASSIGN: return index_assign_handler_for(stmt);
        case STMT_BLOCK: return block_facts(stmt) & FACT_NEEDS_SCOPE ? exec_block : exec_block_in_place;
        case STMT_RETURN: return exec_return;
        case STMT_WHILE:
        case STMT_FOR_IN: return exec_loop;
        default: return nullptr;
    }
}

}  // namespace

void evaluator_init(Evaluator* evaluator) {
    member_names_init();
    evaluator->globals = env_new(nullptr);
    evaluator->call_depth = 0;
    evaluator->returned = val_null();
    register_builtin_globals(evaluator->globals);
}

void evaluator_cleanup(Evaluator* evaluator) {
    if (!evaluator->globals) return;
    env_free(evaluator->globals);
    evaluator->globals = nullptr;
}

Value eval_expression(Evaluator* evaluator, Env* env, Expr* expr) {
    if (!expr) return val_null();
    switch (expr->type) {
        case EXPR_IDENTIFIER: return eval_identifier(evaluator, env, expr);
        case EXPR_LITERAL: return expr->as.literal.value;
        case EXPR_BINARY: return eval_binary(evaluator, env, expr);
        case EXPR_CALL: return eval_call(evaluator, env, expr);
        case EXPR_INDEX: return eval_index(evaluator, env, expr);
        case EXPR_UNARY: return eval_unary(evaluator, env, expr);
        case EXPR_MEMBER: return eval_member(evaluator, env, expr);
        case EXPR_LIST: return eval_list_literal(evaluator, env, expr);
        case EXPR_DICT: return eval_dict_literal(evaluator, env, expr);
    }
    return val_null();
}

ExecResult eval_statement(Evaluator* evaluator, Env* env, Stmt* stmt) {
    ExecStatus status = exec_statement(evaluator, env, stmt);
    return ExecResult{status, status == EXEC_RETURN ? evaluator->returned : val_null()};
}

void eval_program(Evaluator* evaluator, Stmt* program) {
    if (!program || program->type != STMT_PROGRAM) return;
    Resolver resolver;
    resolver.levels.push_back(ResolveLevel{{}, true});
    resolve_stmt(&resolver, program);
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        // break and continue outside a loop only end their own statement.
        if (exec_statement(evaluator, evaluator->globals, program->as.program.statements[i]) == EXEC_RETURN) return;
    }
}
