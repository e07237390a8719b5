// Built-in methods: `receiver.name(arguments)` for strings, lists and
// dictionaries, as one table of rows {receiver type, name, arguments needed,
// function}. A new method is one row and one function.
//
// A method evaluates its arguments itself, through `method_arg`, in order
// and only those it uses: `push` evaluates one argument, `get` its default
// only when the key is absent. Arguments it does not read are not evaluated.
#pragma once

#include <cstdint>

#include "value.h"

// The arguments of one method call, evaluated on demand by the caller's
// function (the evaluator's, which knows the argument expressions).
struct MethodArgs {
    int32_t count;
    Value (*evaluate)(MethodArgs* args, int32_t index);
    void* context;  // the caller's
};

inline Value method_arg(MethodArgs* args, int32_t index) { return args->evaluate(args, index); }

typedef Value (*MethodFn)(Value receiver, MethodArgs* args);

struct MethodRow {
    ValueType receiver;
    const char* name;   // interned once the table is ready
    int32_t min_args;   // with fewer arguments the method does not apply
    // For dictionaries: an entry of the same name is called instead of the
    // method (`d.name(...)` calls the entry `name` when there is one).
    bool entry_first;
    MethodFn fn;
};

// The method for a receiver type, an interned member name and an argument
// count, or null when none applies (the member is then read and called).
const MethodRow* method_lookup(ValueType receiver, const char* name, int32_t argc);
