// Scopes. A scope and its first few slots are one block on the collected
// heap; a scope that outgrows them moves its slots to a separate block.
// Names are interned, so a binding is found by comparing pointers.
#include "env.h"

#include <cstring>

namespace {

// Most block and call scopes bind a handful of names; keeping that many
// slots inside the record makes a new scope a single allocation.
constexpr int32_t ENV_INLINE_SLOTS = 4;

struct EnvBlock {
    Env env;
    const char* names[ENV_INLINE_SLOTS];
    Value values[ENV_INLINE_SLOTS];
};


void env_grow(Env* env) {
    int32_t capacity = env->capacity * 2;
    auto* names = static_cast<const char**>(gc_alloc(sizeof(const char*) * static_cast<size_t>(capacity)));
    auto* values = static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(capacity)));
    memcpy(names, env->names, sizeof(const char*) * static_cast<size_t>(env->count));
    memcpy(values, env->values, sizeof(Value) * static_cast<size_t>(env->count));
    // The first arrays belong to the scope's record or its owner's frame.
    env_release_grown(env);
    env->grown = true;
    env->names = names;
    env->values = values;
    env->capacity = capacity;
}

}  // namespace

uint64_t env_serials_used;

void env_release_grown_arrays(Env* env) {
    gc_release(env->names);
    gc_release(env->values);
}

Env* env_new(Env* parent) {
    auto* block = static_cast<EnvBlock*>(gc_alloc(sizeof(EnvBlock)));
    return env_init_with_slots(&block->env, parent, block->names, block->values, ENV_INLINE_SLOTS);
}

void env_free(Env* env) {
    // A captured scope may still be reached through a function value; the
    // collector reclaims it once nothing does.
    if (!env || env->captured) return;
    env_release_grown(env);
    gc_release(env);
}

void env_define(Env* env, const char* name, Value value) {
    int32_t slot = env_find_local(env, name);
    if (slot >= 0) {
        env->values[slot] = value;
        return;
    }
    env_append(env, name, value);
}

void env_append(Env* env, const char* name, Value value) {
    if (env->count >= env->capacity) env_grow(env);
    env->names[env->count] = name;
    env->values[env->count] = value;
    env->count++;
}

Value* env_lookup(Env* env, const char* name) {
    for (Env* scope = env; scope; scope = scope->parent) {
        int32_t slot = env_find_local(scope, name);
        if (slot >= 0) return &scope->values[slot];
    }
    return nullptr;
}

bool env_get(Env* env, const char* name, Value* out) {
    Value* slot = env_lookup(env, name);
    if (!slot) return false;
    if (out) *out = *slot;
    return true;
}

bool env_assign(Env* env, const char* name, Value value) {
    Value* slot = env_lookup(env, name);
    if (!slot) return false;
    *slot = value;
    return true;
}

void env_capture(Env* env) {
    // Once a scope is marked, its parents are too, so the walk can stop there.
    for (Env* scope = env; scope && !scope->captured; scope = scope->parent) scope->captured = true;
}
