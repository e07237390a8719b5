// Scopes: one table of names and values with a link to the enclosing scope.
// Names must be interned (orvi_intern): bindings are matched by pointer.
#pragma once

#include <cstdint>

#include "value.h"

struct Env {
    Env* parent;
    const char** names;
    Value* values;
    int32_t count;
    int32_t capacity;
    bool captured;  // some function value holds this scope (or a child of it)
};

Env* env_new(Env* parent);
// Releases a scope that no function captured; a captured one is left to
// the collector.
void env_free(Env* env);
void env_define(Env* env, const char* name, Value value);
bool env_get(Env* env, const char* name, Value* out);
bool env_assign(Env* env, const char* name, Value value);
// Marks the scope and every enclosing one as captured.
void env_capture(Env* env);
