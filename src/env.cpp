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

bool env_slots_inline(const Env* env) {
    const EnvBlock* block = reinterpret_cast<const EnvBlock*>(env);
    return env->names == block->names;
}

void env_grow(Env* env) {
    int32_t capacity = env->capacity * 2;
    auto* names = static_cast<const char**>(gc_alloc(sizeof(const char*) * static_cast<size_t>(capacity)));
    auto* values = static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(capacity)));
    memcpy(names, env->names, sizeof(const char*) * static_cast<size_t>(env->count));
    memcpy(values, env->values, sizeof(Value) * static_cast<size_t>(env->count));
    if (!env_slots_inline(env)) {
        gc_release(env->names);
        gc_release(env->values);
    }
    env->names = names;
    env->values = values;
    env->capacity = capacity;
}

}  // namespace

Env* env_new(Env* parent) {
    auto* block = static_cast<EnvBlock*>(gc_alloc(sizeof(EnvBlock)));
    Env* env = &block->env;
    env->parent = parent;
    env->names = block->names;
    env->values = block->values;
    env->count = 0;
    env->capacity = ENV_INLINE_SLOTS;
    env->captured = false;
    return env;
}

void env_free(Env* env) {
    // A captured scope may still be reached through a function value; the
    // collector reclaims it once nothing does.
    if (!env || env->captured) return;
    if (!env_slots_inline(env)) {
        gc_release(env->names);
        gc_release(env->values);
    }
    gc_release(env);
}

void env_define(Env* env, const char* name, Value value) {
    for (int32_t i = 0; i < env->count; i++) {
        if (env->names[i] == name) {
            env->values[i] = value;
            return;
        }
    }
    if (env->count >= env->capacity) env_grow(env);
    env->names[env->count] = name;
    env->values[env->count] = value;
    env->count++;
}

bool env_get(Env* env, const char* name, Value* out) {
    for (Env* scope = env; scope; scope = scope->parent) {
        for (int32_t i = 0; i < scope->count; i++) {
            if (scope->names[i] == name) {
                if (out) *out = scope->values[i];
                return true;
            }
        }
    }
    return false;
}

bool env_assign(Env* env, const char* name, Value value) {
    for (Env* scope = env; scope; scope = scope->parent) {
        for (int32_t i = 0; i < scope->count; i++) {
            if (scope->names[i] == name) {
                scope->values[i] = value;
                return true;
            }
        }
    }
    return false;
}

void env_capture(Env* env) {
    // Once a scope is marked, its parents are too, so the walk can stop there.
    for (Env* scope = env; scope && !scope->captured; scope = scope->parent) scope->captured = true;
}
