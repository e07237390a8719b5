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

// A scope with room for its first few bindings in the same block. Scopes that
// no function can capture live on the native stack as one of these (the
// collector scans the stack, so the values stay visible to it); all others
// are one allocation on the collected heap.
constexpr int32_t ENV_INLINE_SLOTS = 8;
struct EnvFrame {
    Env env;
    const char* names[ENV_INLINE_SLOTS];
    Value values[ENV_INLINE_SLOTS];
};

Env* env_new(Env* parent);
// Sets up a frame that the caller owns (usually on the stack) as an empty
// scope; `env_frame_release` gives back slot arrays it grew into.
Env* env_frame_init(EnvFrame* frame, Env* parent);
void env_frame_release(EnvFrame* frame);
// The binding of `name` in this scope only: its slot index, or -1.
inline int32_t env_find_local(const Env* env, const char* name) {
    for (int32_t i = 0; i < env->count; i++)
        if (env->names[i] == name) return i;
    return -1;
}
// The value slot of the nearest binding of `name`, or null.
Value* env_lookup(Env* env, const char* name);
// Releases a scope that no function captured; a captured one is left to
// the collector.
void env_free(Env* env);
void env_define(Env* env, const char* name, Value value);
bool env_get(Env* env, const char* name, Value* out);
bool env_assign(Env* env, const char* name, Value value);
// Marks the scope and every enclosing one as captured.
void env_capture(Env* env);
