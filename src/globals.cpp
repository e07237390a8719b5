/*
 * Keeps the global scope as parallel arrays: a name table on the plain heap, a value block on the
 * collected heap, and a hash map from name to slot. globals_slot is the only place slots are made,
 * and globals_define and globals_lookup go through it or through globals_find. The map is keyed by
 * pointer, so a name is found only when callers pass its interned text.
 */
#include "globals.h"

#include <unordered_map>

#include "common.h"

// Hashes and compares the pointers, not the texts, so two equal names at different addresses would
// get two slots.
struct GlobalIndex {
    std::unordered_map<const char*, int32_t> slots;
};

void globals_init(Globals* globals, int32_t capacity) {
    globals->count = 0;
    globals->capacity = capacity;
    globals->name_capacity = 64;
    globals->names = static_cast<const char**>(orvi_malloc(sizeof(const char*) * 64));
    globals->values = static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(capacity)));
    globals->index = new GlobalIndex();
}

void globals_free(Globals* globals) {
    if (!globals->names) return;
    orvi_free(globals->names);
    gc_release(globals->values);
    delete globals->index;
    globals->names = nullptr;
    globals->values = nullptr;
    globals->index = nullptr;
    globals->count = 0;
    globals->capacity = 0;
}

int32_t globals_find(const Globals* globals, const char* name) {
    auto found = globals->index->slots.find(name);
    return found == globals->index->slots.end() ? -1 : found->second;
}

int32_t globals_slot(Globals* globals, const char* name) {
    int32_t slot = globals_find(globals, name);
    if (slot >= 0) return slot;
    // The value block doubles and the old contents move over, so a pointer taken earlier into the
    // old block, such as one from globals_lookup, no longer points into the live one.
    if (globals->count == globals->capacity) {
        // Only while no code runs: the slots above the globals hold nothing.
        int32_t capacity = globals->capacity * 2;
        auto* values = static_cast<Value*>(gc_alloc(sizeof(Value) * static_cast<size_t>(capacity)));
        for (int32_t i = 0; i < globals->count; i++) values[i] = globals->values[i];
        gc_release(globals->values);
        globals->values = values;
        globals->capacity = capacity;
    }
    if (globals->count == globals->name_capacity) {
        globals->name_capacity *= 2;
        globals->names = static_cast<const char**>(
            orvi_realloc(globals->names, sizeof(const char*) * static_cast<size_t>(globals->name_capacity)));
    }
    slot = globals->count++;
    globals->names[slot] = name;
    globals->values[slot] = val_unbound();
    globals->index->slots.emplace(name, slot);
    return slot;
}

void globals_define(Globals* globals, const char* name, Value value) {
    globals->values[globals_slot(globals, name)] = value;
}

const Value* globals_lookup(const Globals* globals, const char* name) {
    int32_t slot = globals_find(globals, name);
    if (slot < 0 || !globals_bound(globals, slot)) return nullptr;
    return &globals->values[slot];
}
