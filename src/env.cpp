// Scopes. A scope and its first few slots are one block on the collected
// heap; a scope that outgrows them moves its slots to a separate block.
// Names are interned, so a binding is found by comparing pointers.
#include "env.h"

#include <cstring>

namespace {

// Most block and call scopes bind a handful of names; keeping that many
// slots inside the record makes a new scope a single allocation.
constexpr int32_t ENV_INLINE_SLOTS = 4;

inline uint32_t name_hash(const char* name) {
    uint64_t bits = reinterpret_cast<uintptr_t>(name);
    return static_cast<uint32_t>((bits >> 3) * 0x9E3779B97F4A7C15ull >> 32);
}

void index_insert(Env* env, int32_t slot) {
    uint32_t mask = static_cast<uint32_t>(env->index_capacity) - 1;
    uint32_t cell = name_hash(env->names[slot]) & mask;
    while (env->index[cell] >= 0) cell = (cell + 1) & mask;
    env->index[cell] = slot;
}

// Builds the index anew, kept at most half full.
void index_rebuild(Env* env, int32_t capacity) {
    if (env->index) gc_release(env->index);
    env->index = static_cast<int32_t*>(gc_alloc_atomic(sizeof(int32_t) * static_cast<size_t>(capacity)));
    memset(env->index, 0xff, sizeof(int32_t) * static_cast<size_t>(capacity));
    env->index_capacity = capacity;
    for (int32_t slot = 0; slot < env->count; slot++) index_insert(env, slot);
}

void index_add(Env* env, int32_t slot) {
    if (!env->index) {
        if (env->count > ENV_INDEX_THRESHOLD) index_rebuild(env, 4 * ENV_INDEX_THRESHOLD);
        return;
    }
    if (2 * env->count > env->index_capacity) {
        index_rebuild(env, 2 * env->index_capacity);
        return;
    }
    index_insert(env, slot);
}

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
    // The first arrays belong to the scope's record or its owner's frame;
    // the index keeps its slot numbers.
    if (env->grown) {
        gc_release(env->names);
        gc_release(env->values);
    }
    env->grown = true;
    env->names = names;
    env->values = values;
    env->capacity = capacity;
}

}  // namespace

uint64_t env_serials_used;

void env_release_grown_arrays(Env* env) {
    if (env->grown) {
        gc_release(env->names);
        gc_release(env->values);
    }
    gc_release(env->index);
}

int32_t env_index_find(const Env* env, const char* name) {
    uint32_t mask = static_cast<uint32_t>(env->index_capacity) - 1;
    for (uint32_t cell = name_hash(name) & mask;; cell = (cell + 1) & mask) {
        int32_t slot = env->index[cell];
        if (slot < 0) return -1;
        if (env->names[slot] == name) return slot;
    }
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

void env_append_slow(Env* env, const char* name, Value value) {
    if (env->count >= env->capacity) env_grow(env);
    env->names[env->count] = name;
    env->values[env->count] = value;
    env->count++;
    index_add(env, env->count - 1);
}

Value* env_lookup(Env* env, const char* name) {
    for (Env* scope = env; scope; scope = scope->parent) {
        int32_t slot = env_find_local(scope, name);
        if (slot >= 0) return &scope->values[slot];
    }
    return nullptr;
}

void env_capture(Env* env) {
    // Once a scope is marked, its parents are too, so the walk can stop there.
    for (Env* scope = env; scope && !scope->captured; scope = scope->parent) scope->captured = true;
}
