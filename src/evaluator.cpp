// The tree-walking evaluator: runs a resolved tree through the handler of
// each node. Expressions, statements with their control flow, user-function
// calls and the dispatch of method calls live here; the rules of operators
// (operators.cpp), of indexing and members (access.cpp) and the built-in
// methods (methods.cpp) each have their own unit.
#include "evaluator.h"

#include <alloca.h>

#include <cstdio>
#include <cstring>

#include "access.h"
#include "debug.h"
#include "methods.h"
#include "operators.h"
#include "resolver.h"

namespace {

// A slot taken from a cache must be the binding a full search of the scope
// chain finds; the checking build (ORVI_CHECK_SLOTS) verifies every one.
inline Value* checked_slot(Env* env, const char* name, Value* slot) {
#ifdef ORVI_CHECK_SLOTS
    ORVI_ASSERT(env_lookup(env, name) == slot, "a cached slot is not the binding the scope chain holds");
#else
    (void)env;
    (void)name;
#endif
    return slot;
}

// ---- Fast paths -----------------------------------------------------------------

inline Value* lookup_slot(Evaluator* evaluator, Env* env, const char* name, int32_t depth, int32_t* slot_cache,
                          ScopeCache* cache);

Value eval_binary(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_index(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_call(Evaluator* evaluator, Env* env, Expr* call);
Value eval_unary(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_list_literal(Evaluator* evaluator, Env* env, Expr* expr);
Value eval_dict_literal(Evaluator* evaluator, Env* env, Expr* expr);

// ---- Where a runtime error happened -------------------------------------------
// A runtime error notes, on its way out, the innermost node whose evaluation
// it ended, the function bodies and sources it leaves and the calls it leaves
// them through (OrviTrace, for the report on a terminal). Only handlers of
// exceptions do this, which cost nothing while no error is thrown.

[[gnu::cold, gnu::noinline]] void note_node(OrviError& error, int32_t line, int32_t column) {
    orvi_error_note_node(error, line, column);
}

[[gnu::cold, gnu::noinline]] void note_region(OrviError& error, const char* function, const SourceText* source) {
    if (source)
        orvi_error_note_region(error, function, source->name, source->text, static_cast<size_t>(source->length));
    else
        orvi_error_note_region(error, function, nullptr, nullptr, 0);
}

// Runs `work`, a step of a node's handler that can raise a runtime error
// of its own (an operator, an index, a built-in), and notes the node as the
// failing one if it does. Only the slow paths go through here: the inline
// answers of the fast paths raise nothing.
template <class Node, class Work>
[[gnu::always_inline]] inline auto noted_at(const Node* node, Work work) -> decltype(work()) {
    try {
        return work();
    } catch (OrviError& error) {
        note_node(error, node->line, node->column);
        throw;
    }
}

// Operators and indexing: numbers of one kind and in-range list elements
// are answered in place; everything else goes to the general form out of
// line, where an error is noted at the node, so that the fast paths around
// it keep no frame.

inline bool binary_in_place(TokenType op, Value a, Value b, Value* out) {
    if (a.type == VAL_INT && b.type == VAL_INT) return op_int_binary(op, a.as.integer, b.as.integer, out);
    if (a.type == VAL_FLOAT && b.type == VAL_FLOAT) return op_float_binary(op, a.as.number, b.as.number, out);
    return false;
}

template <class Node>
[[gnu::noinline]] Value binary_general_at(const Node* node, TokenType op, Value a, Value b) {
    return noted_at(node, [&] { return op_binary_general(op, a, b, node->line); });
}

// A binary operator (not `and`/`or`) of `node` on two evaluated operands.
template <class Node>
inline Value binary_at(const Node* node, TokenType op, Value a, Value b) {
    Value result;
    if (binary_in_place(op, a, b, &result)) return result;
    return binary_general_at(node, op, a, b);
}

inline bool list_element_in_range(Value object, Value index) {
    return object.type == VAL_LIST && index.type == VAL_INT &&
           static_cast<uint64_t>(index.as.integer) < static_cast<uint64_t>(object.as.list->count);
}

[[gnu::noinline]] Value index_general_at(const Expr* expr, Value object, Value index) {
    return noted_at(expr, [&] { return access_index(object, index, expr->line); });
}

// object[index] of `expr` on the evaluated object and index.
inline Value index_at(const Expr* expr, Value object, Value index) {
    if (list_element_in_range(object, index)) return object.as.list->items[index.as.integer];
    return index_general_at(expr, object, index);
}

inline Value eval_fast(Evaluator* evaluator, Env* env, Expr* expr) {
    // Every node the resolver has seen carries its handler; a tree that was
    // not resolved goes through the general dispatcher.
    if (expr && expr->handler) return expr->handler(evaluator, env, expr);
    return eval_expression(evaluator, env, expr);
}

ExprHandler expr_handler_for(const Expr* expr);
StmtHandler stmt_handler_for(Stmt* stmt);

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
    if (slot < scope->count && scope->names[slot] == name) return checked_slot(env, name, &scope->values[slot]);
    slot = env_find_local(scope, name);
    if (slot >= 0) {
        *slot_cache = slot;
        return checked_slot(env, name, &scope->values[slot]);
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
        if (scope && slot < scope->count && scope->names[slot] == name)
            return checked_slot(env, name, &scope->values[slot]);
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

// A call's body failed: its function and its call are left.
[[gnu::cold, gnu::noinline]] void note_call(OrviError& error, const FunctionValue* function, int32_t call_line) {
    const Stmt* decl = function->decl;
    const char* name = function->name ? function->name : decl->as.fn_def.name;
    note_region(error, name ? name : "anonymous", decl->as.fn_def.source);
    orvi_error_note_call(error, call_line);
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
    return noted_at(call, [&] { return fn(argc, args); });
}

// Where the arguments of a user-function call come from: the call's
// expressions, evaluated in the caller's scope, or values a built-in method
// has (a comparison function's pair). Each is two words, passed in registers.
struct ExprArguments {
    Env* env;
    Expr* call;
    int32_t line() const { return call->line; }
    int32_t column() const { return call->column; }
    int32_t count() const { return call->as.call.arg_count; }
    Value get(Evaluator* evaluator, int32_t i) const { return eval_fast(evaluator, env, call->as.call.args[i]); }
};

struct ValueArguments {
    Value* values;
    int32_t argc;
    int32_t call_line;
    int32_t line() const { return call_line; }
    int32_t column() const { return 0; }
    int32_t count() const { return argc; }
    Value get(Evaluator*, int32_t i) const { return values[i]; }
};

// A call of a user function. Arguments are asked for in order, and only
// for parameters the function has.
template <class Arguments>
Value call_function_with(Evaluator* evaluator, Arguments arguments, FunctionValue* function) {
    int32_t line = arguments.line();
    int32_t argc = arguments.count();
    // Stop before the native stack runs out, whatever the recursion's shape.
    // Checked every few levels: a few frames fit in the guard's margin.
    if ((evaluator->call_depth & 7) == 0 && orvi_stack_exhausted())
        orvi_panic_at_column(line, arguments.column(), "Maximum recursion depth exceeded");
    orvi_step();
    orvi_check_interrupt();
    Stmt* decl = function->decl;
    Env* parent = function->closure ? function->closure : evaluator->globals;
    // Only a function defined in the body can keep the call scope beyond the call.
    uint32_t facts = resolver_function_facts(decl);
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
    // Distinct parameters go straight into the fresh scope's first slots.
    bool direct = !on_heap && (facts & FACT_DISTINCT_PARAMS);
    for (int32_t i = 0; i < decl->as.fn_def.param_count; i++) {
        Value arg = i < argc ? arguments.get(evaluator, i) : val_null();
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
    ExecStatus status;
    try {
        status = body && body->type == STMT_BLOCK
                     ? exec_statements(evaluator, scope, body->as.program.statements, body->as.program.statement_count)
                     : exec_statement(evaluator, scope, body);
    } catch (OrviError& error) {
        // An interactive session goes on after the error: the depth must
        // be right again.
        evaluator->call_depth--;
        note_call(error, function, line);
        throw;
    } catch (...) {
        evaluator->call_depth--;
        throw;
    }
    evaluator->call_depth--;
    if (on_heap)
        env_free(scope);
    else
        env_release_grown(scope);
    return status == EXEC_RETURN ? evaluator->returned : val_null();
}

Value call_value(Evaluator* evaluator, Env* env, Value callee, Expr* call) {
    if (callee.type == VAL_FUNCTION) return call_function_with(evaluator, ExprArguments{env, call}, callee.as.function);
    if (callee.type == VAL_BUILTIN) return call_builtin(evaluator, env, callee.as.builtin, call);
    orvi_panic_at_column(call->line, call->column, "Attempted to call a non-function value");
}

// A function value called with evaluated arguments (a comparison function
// called by a built-in method).
Value call_value_with(Evaluator* evaluator, Value callee, int32_t argc, Value* argv, int32_t line) {
    if (callee.type == VAL_FUNCTION)
        return call_function_with(evaluator, ValueArguments{argv, argc, line}, callee.as.function);
    if (callee.type == VAL_BUILTIN) return callee.as.builtin(argc, argv);
    orvi_panic_at(line, "Attempted to call a non-function value");
}

// The arguments of a built-in method beyond those it always needs,
// evaluated when the method asks; the calls the method makes; the call's
// line for its errors.
struct MethodCallSite {
    MethodArgs args;  // first: the method's view of this record
    Evaluator* evaluator;
    Env* env;
    Expr* call;
};

Value evaluate_method_arg(MethodArgs* args, int32_t index) {
    auto* site = reinterpret_cast<MethodCallSite*>(args);
    return eval_fast(site->evaluator, site->env, site->call->as.call.args[index]);
}

Value method_calls_value(MethodArgs* args, Value callee, int32_t argc, Value* argv) {
    auto* site = reinterpret_cast<MethodCallSite*>(args);
    return call_value_with(site->evaluator, callee, argc, argv, site->call->line);
}

int32_t method_call_line(MethodArgs* args) { return reinterpret_cast<MethodCallSite*>(args)->call->line; }

const MethodHost method_host{evaluate_method_arg, method_calls_value, method_call_line};

// Whether a dictionary has an entry of this name, which then wins over a
// built-in method of the same name that gives way to entries.
bool entry_shadows(Value receiver, const MethodRow* row, const char* name) {
    return row->entry_first && receiver.type == VAL_DICT && dict_slot_of(receiver.as.dict, name, strlen(name)) >= 0;
}

// The built-in method for a call, or null: the one this call found last
// time when the receiver has the same type, else a lookup in the table.
inline const MethodRow* method_for(Expr* call, Expr* member, Value receiver) {
    const MethodRow* row = method_by_id(member->as.member.method);
    if (row && row->receiver == receiver.type) return row;
    row = method_lookup(receiver.type, member->as.member.name, call->as.call.arg_count);
    if (row) member->as.member.method = method_id(row);
    return row;
}

inline Value call_method(Evaluator* evaluator, Env* env, Expr* call, const MethodRow* row, Value receiver) {
    if (row->fn1) {
        Value arg = eval_fast(evaluator, env, call->as.call.args[0]);
        return noted_at(call, [&] { return row->fn1(receiver, arg); });
    }
    static_assert(METHOD_MAX_NEEDED_ARGS == 2);
    Value needed[METHOD_MAX_NEEDED_ARGS];
    int32_t count = row->min_args;
    if (count > 0) needed[0] = eval_fast(evaluator, env, call->as.call.args[0]);
    if (count > 1) needed[1] = eval_fast(evaluator, env, call->as.call.args[1]);
    MethodCallSite site{{call->as.call.arg_count, count, needed, &method_host}, evaluator, env, call};
    return noted_at(call, [&] { return row->fn(receiver, &site.args); });
}

// receiver.name(arguments): a built-in method when one applies, else the
// member's value is called. The receiver is evaluated exactly once.
Value eval_method_call(Evaluator* evaluator, Env* env, Expr* call) {
    Expr* member = call->as.call.callee;
    Value receiver = eval_fast(evaluator, env, member->as.member.object);
    const char* name = member->as.member.name;
    if (receiver.type != VAL_MODULE) {
        const MethodRow* row = method_for(call, member, receiver);
        if (row && !entry_shadows(receiver, row, name)) return call_method(evaluator, env, call, row, receiver);
    }
    Value callee = noted_at(member, [&] { return access_member(receiver, name, member->line, &member->as.member.slot); });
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
        lookup_slot(evaluator, env, name, expr->as.identifier.cache.depth, &expr->as.identifier.cache.slot, expr->as.identifier.cache.scope);
    if (!found) orvi_panic_at_column(expr->line, expr->column, "Runtime Error: Undefined variable '%s'", name);
    return *found;
}

[[gnu::noinline]] Value index_with_object(Evaluator* evaluator, Env* env, Expr* expr, Value object) {
    return index_at(expr, object, eval_fast(evaluator, env, expr->as.index.index));
}

[[gnu::noinline]] Value eval_index(Evaluator* evaluator, Env* env, Expr* expr) {
    return index_with_object(evaluator, env, expr, eval_fast(evaluator, env, expr->as.index.object));
}

[[gnu::noinline]] Value eval_member(Evaluator* evaluator, Env* env, Expr* expr) {
    Value object = eval_fast(evaluator, env, expr->as.member.object);
    return noted_at(expr, [&] { return access_member(object, expr->as.member.name, expr->line, &expr->as.member.slot); });
}

// ---- Operators ------------------------------------------------------------------

[[gnu::noinline]] Value eval_binary(Evaluator* evaluator, Env* env, Expr* expr) {
    TokenType op = expr->as.binary.op;
    Value left = eval_fast(evaluator, env, expr->as.binary.left);
    switch (op) {
        case TOKEN_AND:
        case TOKEN_AND_AND: return op_truthy(left) ? eval_fast(evaluator, env, expr->as.binary.right) : left;
        case TOKEN_OR:
        case TOKEN_OR_OR: return op_truthy(left) ? left : eval_fast(evaluator, env, expr->as.binary.right);
        default: break;
    }
    return binary_at(expr, op, left, eval_fast(evaluator, env, expr->as.binary.right));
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
        if (expr->as.identifier.cache.depth == 1) return Operand::Local;
        if (expr->as.identifier.cache.depth == 2) return Operand::Enclosing;
        if (expr->as.identifier.cache.depth == DEPTH_GLOBAL) return Operand::Global;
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
            scope = resolved_scope(evaluator, env, expr->as.identifier.cache.depth, expr->as.identifier.cache.scope);
        else
            scope = Kind == Operand::Local ? env : Kind == Operand::Global ? evaluator->globals : env->parent;
        if ((Kind == Operand::Enclosing || Kind == Operand::Far) && !scope) return false;
        int32_t slot = expr->as.identifier.cache.slot;
        if (slot >= scope->count || scope->names[slot] != expr->as.identifier.name) return false;
        *out = *checked_slot(env, expr->as.identifier.name, &scope->values[slot]);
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
    return binary_at(expr, expr->as.binary.op, left, eval_fast(evaluator, env, expr->as.binary.right));
}

template <TokenType Op>
struct BinaryHandlers {
    static Expr* first(Expr* expr) { return expr->as.binary.left; }
    static Expr* second(Expr* expr) { return expr->as.binary.right; }
    static Value general(Evaluator* evaluator, Env* env, Expr* expr) { return eval_binary(evaluator, env, expr); }
    static Value with_first(Evaluator* evaluator, Env* env, Expr* expr, Value left) {
        return binary_with_left(evaluator, env, expr, left);
    }
    static Value apply(Expr* expr, Value left, Value right) { return binary_at(expr, Op, left, right); }
};

struct IndexHandlers {
    static Expr* first(Expr* expr) { return expr->as.index.object; }
    static Expr* second(Expr* expr) { return expr->as.index.index; }
    static Value general(Evaluator* evaluator, Env* env, Expr* expr) { return eval_index(evaluator, env, expr); }
    static Value with_first(Evaluator* evaluator, Env* env, Expr* expr, Value object) {
        return index_with_object(evaluator, env, expr, object);
    }
    static Value apply(Expr* expr, Value object, Value index) { return index_at(expr, object, index); }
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
                    return expr->as.identifier.cache.depth > 2 ? operand_handler<Operand::Far> : eval_identifier;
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
        case TOKEN_MINUS: return noted_at(expr, [&] { return op_negate(operand, expr->line); });
        case TOKEN_BANG:
        case TOKEN_NOT: return val_bool(!op_truthy(operand));
        default: return operand;
    }
}

[[gnu::noinline]] Value eval_list_literal(Evaluator* evaluator, Env* env, Expr* expr) {
    int32_t count = expr->as.list.element_count;
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(count > 8 ? count : 8);
    for (int32_t i = 0; i < count; i++) {
        Value element = eval_fast(evaluator, env, expr->as.list.elements[i]);
        noted_at(expr, [&] { list_append(result.as.list, element); });
    }
    return result;
}

[[gnu::noinline]] Value eval_dict_literal(Evaluator* evaluator, Env* env, Expr* expr) {
    Value result = val_dict();
    for (int32_t i = 0; i < expr->as.dict.entry_count; i++) {
        Value value = eval_fast(evaluator, env, expr->as.dict.values[i]);
        noted_at(expr, [&] { dict_set_str(result.as.dict, expr->as.dict.keys[i], value); });
    }
    return result;
}

// ---- Statements -------------------------------------------------------------------

void exec_say(Evaluator* evaluator, Env* env, Stmt* stmt, bool newline) {
    for (int32_t i = 0; i < stmt->as.say.arg_count; i++) {
        if (i > 0) fputc(' ', stdout);
        Value value = eval_fast(evaluator, env, stmt->as.say.args[i]);
        noted_at(stmt->as.say.args[i], [&] { val_print(value); });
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
    Value* slot = lookup_slot(evaluator, env, name, stmt->as.assign.cache.depth, &stmt->as.assign.cache.slot, stmt->as.assign.cache.scope);
    if (stmt->as.assign.op == TOKEN_ASSIGN) {
        if (!slot) orvi_panic_at_column(stmt->line, stmt->column, "Cannot assign to undeclared variable '%s'", name);
        *slot = value;
        return EXEC_NORMAL;
    }
    if (!slot) orvi_panic_at_column(stmt->line, stmt->column, "Variable '%s' not found for compound assignment", name);
    *slot = binary_at(stmt, token_compound_operator(stmt->as.assign.op), *slot, value);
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
        scope = resolved_scope(evaluator, env, stmt->as.assign.cache.depth, stmt->as.assign.cache.scope);
    else
        scope = Target == Operand::Local ? env : Target == Operand::Global ? evaluator->globals : env->parent;
    int32_t slot = stmt->as.assign.cache.slot;
    if (scope && slot < scope->count && scope->names[slot] == stmt->as.assign.name) {
        Value* target = checked_slot(env, stmt->as.assign.name, &scope->values[slot]);
        if constexpr (Op == TOKEN_ASSIGN)
            *target = value;
        else
            *target = binary_at(stmt, Op, *target, value);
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
    if (stmt->as.assign.cache.depth == 1) return assign_handler_for_op<Operand::Local>(stmt->as.assign.op);
    if (stmt->as.assign.cache.depth == DEPTH_GLOBAL) return assign_handler_for_op<Operand::Global>(stmt->as.assign.op);
    if (stmt->as.assign.cache.depth == 2) return assign_handler_for_op<Operand::Enclosing>(stmt->as.assign.op);
    if (stmt->as.assign.cache.depth > 2) return assign_handler_for_op<Operand::Far>(stmt->as.assign.op);
    return exec_assign;
}

// object[index] = value (or a compound operator) with its three parts
// evaluated; an in-range list element is stored in place.
[[gnu::noinline]] ExecStatus index_store(Stmt* stmt, Value object, Value index, Value value) {
    TokenType op = stmt->as.index_assign.op;
    if (op == TOKEN_ASSIGN && list_element_in_range(object, index)) {
        object.as.list->items[index.as.integer] = value;
        return EXEC_NORMAL;
    }
    noted_at(stmt, [&] { access_index_store(object, index, op, value, stmt->line); });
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
    if (list_element_in_range(object, index)) {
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
    noted_at(stmt, [&] { access_member_store(object, stmt->as.member_assign.name, stmt->as.member_assign.op, value, stmt->line); });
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

// The two loops are inlined into their callers, so that each gets a copy
// made for its body scope (a reused one or none) that keeps the loop's
// state in registers.
[[gnu::always_inline]] inline ExecStatus exec_while(Evaluator* evaluator, Env* env, Stmt* stmt, BodyScope* reused) {
    ExecStatus out = EXEC_NORMAL;
    while (op_truthy(eval_fast(evaluator, env, stmt->as.while_stmt.condition))) {
        orvi_step();
        orvi_check_interrupt();
        if (loop_should_stop(exec_body(evaluator, env, stmt->as.while_stmt.body, reused), &out)) return out;
    }
    return out;
}

[[gnu::always_inline]] inline ExecStatus exec_for_in(Evaluator* evaluator, Env* env, Stmt* stmt, BodyScope* reused) {
    Value iterable = eval_fast(evaluator, env, stmt->as.for_in.iterable);
    if (iterable.type != VAL_LIST)
        orvi_panic_at_column(stmt->line, stmt->column, "'for..in' loop requires an iterable list");
    ValueList* list = iterable.as.list;
    ExecStatus out = EXEC_NORMAL;
    // The count is read afresh each time: the body may push to or pop from the list.
    for (int32_t i = 0; i < list->count; i++) {
        orvi_step();
        orvi_check_interrupt();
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
        uint32_t facts = resolver_block_facts(body);
        if ((facts & FACT_NEEDS_SCOPE) && !(facts & FACT_DEFINES_FN))
            return exec_loop_with_body_scope(evaluator, env, stmt, facts_slots(facts));
    }
    return stmt->type == STMT_WHILE ? exec_while(evaluator, env, stmt, nullptr) : exec_for_in(evaluator, env, stmt, nullptr);
}

void exec_import(Evaluator* evaluator, Env* env, Stmt* stmt) {
    const char* module_name = stmt->as.import.module_name;
    Value module = evaluator->load_module ? evaluator->load_module(module_name) : val_null();
    if (module.type == VAL_NULL)
        orvi_panic_at_column(stmt->line, stmt->column, "Module '%s' could not be loaded", module_name);
    env_define(env, module_name, module);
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
    uint32_t facts = resolver_block_facts(stmt);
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
    Stmt* branch = op_truthy(eval_fast(evaluator, env, stmt->as.if_stmt.condition)) ? stmt->as.if_stmt.then_branch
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
        case STMT_IMPORT: exec_import(evaluator, env, stmt); break;
        default: break;
    }
    return EXEC_NORMAL;
}

// Runs one statement by its kind. A return leaves its value in the
// evaluator's `returned`, where the call that ran it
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
        case STMT_BLOCK: return resolver_block_facts(stmt) & FACT_NEEDS_SCOPE ? exec_block : exec_block_in_place;
        case STMT_RETURN: return exec_return;
        case STMT_WHILE:
        case STMT_FOR_IN: return exec_loop;
        default: return nullptr;
    }
}

}  // namespace

void evaluator_init(Evaluator* evaluator) {
    evaluator->globals = env_new(nullptr);
    evaluator->call_depth = 0;
    evaluator->returned = val_null();
    evaluator->load_module = nullptr;
    evaluator->show_value = nullptr;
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

namespace {

// A top-level expression statement whose value is shown.
void show_expression_value(Evaluator* evaluator, Stmt* stmt) {
    Value value = eval_fast(evaluator, evaluator->globals, stmt->as.expr.expr);
    if (value.type != VAL_NULL) noted_at(stmt, [&] { evaluator->show_value(value); });
}

void run_top_level(Evaluator* evaluator, Stmt* program) {
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        Stmt* stmt = program->as.program.statements[i];
        if (evaluator->show_value && stmt && stmt->type == STMT_EXPR) {
            show_expression_value(evaluator, stmt);
            continue;
        }
        // break and continue outside a loop only end their own statement.
        if (exec_statement(evaluator, evaluator->globals, stmt) == EXEC_RETURN) return;
    }
}

}  // namespace

void eval_program(Evaluator* evaluator, Stmt* program) {
    if (!program || program->type != STMT_PROGRAM) return;
    static const ResolveHooks hooks{expr_handler_for, stmt_handler_for};
    resolve_program(program, &hooks);
    try {
        run_top_level(evaluator, program);
    } catch (OrviError& error) {
        note_region(error, nullptr, program->as.program.source);
        throw;
    }
}
