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
    bool grown;     // names and values moved to arrays of their own on the collected heap
    uint64_t serial;  // unique to this scope among all scopes ever made
    // A large scope (the global one of a long script) also keeps a hash index
    // of its slots, so that defining and finding a name stays constant-time.
    int32_t* index;
    int32_t index_capacity;  // a power of two; 0 while there is no index
};

// Scopes with more bindings than this get a hash index beside their slots;
// below it a scan of the interned pointers is as fast.
constexpr int32_t ENV_INDEX_THRESHOLD = 32;

Env* env_new(Env* parent);
// A scope with no bindings whose first `capacity` go to the given arrays.
inline void env_empty_slots(Env* env, const char** names, Value* values, int32_t capacity) {
    env->names = names;
    env->values = values;
    env->count = 0;
    env->capacity = capacity;
    env->grown = false;
    env->index = nullptr;
    env->index_capacity = 0;
}
// Sets up `env` as an empty scope whose first `capacity` bindings go to the
// caller's arrays. Scopes that no function can capture live this way on the
// native stack (the collector scans the stack, so the values stay visible
// to it). `env_release_grown` gives back the arrays such a scope grew into
// once it outgrew the caller's.
inline Env* env_init_with_slots(Env* env, Env* parent, const char** names, Value* values, int32_t capacity) {
    // Scopes on the stack reuse addresses; the serial tells them apart.
    extern uint64_t env_serials_used;
    env->parent = parent;
    env->captured = false;
    env->serial = ++env_serials_used;
    env_empty_slots(env, names, values, capacity);
    return env;
}
void env_release_grown_arrays(Env* env);
inline void env_release_grown(Env* env) {
    if (env->grown || env->index) env_release_grown_arrays(env);
}
int32_t env_index_find(const Env* env, const char* name);
// The binding of `name` in this scope only: its slot index, or -1.
inline int32_t env_find_local(const Env* env, const char* name) {
    if (env->index) return env_index_find(env, name);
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
// Binds a name that the caller knows is not bound in this scope yet. A
// small scope with room left takes it in place; the rest grows the scope or
// its index.
void env_append_slow(Env* env, const char* name, Value value);
inline void env_append(Env* env, const char* name, Value value) {
    if (env->count < env->capacity && env->count < ENV_INDEX_THRESHOLD) {
        env->names[env->count] = name;
        env->values[env->count] = value;
        env->count++;
        return;
    }
    env_append_slow(env, name, value);
}
// Empties a scope made by env_init_with_slots so that it can serve again
// as a fresh scope with the same parent (a loop body's scope, one per
// iteration): its bindings are dropped and grown arrays given back.
inline void env_reset(Env* env, const char** names, Value* values, int32_t capacity) {
    env_release_grown(env);
    env_empty_slots(env, names, values, capacity);
}
// Marks the scope and every enclosing one as captured.
void env_capture(Env* env);
