// Built-in methods: `receiver.name(arguments)` for strings, lists and
// dictionaries, as one table of rows {receiver type, name, arguments needed,
// function}. A new method is one row and one function.
//
// Arguments are evaluated in order and only as far as the method uses them:
// `push` evaluates one argument, `get` its default only when the key is
// absent. Arguments a method does not read are not evaluated.
#pragma once

#include <cstdint>

#include "value.h"

struct MethodArgs;

// What a method may ask of the virtual machine that runs the call.
struct MethodHost {
    // Evaluates argument `index`, one the caller has not evaluated yet.
    Value (*evaluate)(MethodArgs* args, int32_t index);
    // Calls a function value (a comparison function) with evaluated arguments.
    Value (*call)(MethodArgs* args, Value callee, int32_t argc, Value* argv);
    // The call's line, for runtime errors.
    int32_t (*line)(MethodArgs* args);
};

// The arguments of one method call. The caller evaluates the arguments every
// call of the method needs (`min_args` of its row) before the call, in
// order; a method asks for any further one, in order, through the host.
struct MethodArgs {
    int32_t count;        // arguments written in the call
    int32_t given_count;  // of them, evaluated before the call
    const Value* given;
    const MethodHost* host;
};

inline int32_t method_line(MethodArgs* args) { return args->host->line(args); }

inline Value method_arg(MethodArgs* args, int32_t index) {
    return index < args->given_count ? args->given[index] : args->host->evaluate(args, index);
}

typedef Value (*MethodFn)(Value receiver, MethodArgs* args);
// The form of a method that reads exactly one argument and asks nothing
// else of the caller (`push`, `contains`, `has`): called directly with it.
typedef Value (*MethodFn1)(Value receiver, Value arg);

// The most arguments a row may need (the caller's room for them).
constexpr int32_t METHOD_MAX_NEEDED_ARGS = 2;

struct MethodRow {
    ValueType receiver;
    const char* name;   // interned once the table is ready
    int32_t min_args;   // with fewer arguments the method does not apply; at most METHOD_MAX_NEEDED_ARGS
    // For dictionaries: an entry of the same name is called instead of the
    // method (`d.name(...)` calls the entry `name` when there is one).
    bool entry_first;
    MethodFn fn;     // null for a row with `fn1`
    MethodFn1 fn1;
};

// The method for a receiver type, an interned member name and an argument
// count, or null when none applies (the member is then read and called).
const MethodRow* method_lookup(ValueType receiver, const char* name, int32_t argc);

// Rows by number, for callers that cache the method a call found as
// 1 + its row number (0: none) in a 32-bit field.
extern MethodRow method_rows[];
inline int32_t method_id(const MethodRow* row) { return static_cast<int32_t>(row - method_rows) + 1; }
inline const MethodRow* method_by_id(int32_t id) { return id ? &method_rows[id - 1] : nullptr; }
