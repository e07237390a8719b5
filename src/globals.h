// The global scope: one slot per global name, numbered once, so that code
// compiled against it reads and writes a global by its slot. The virtual
// machine keeps its value stack in the same block, after the global slots:
// a program's top level then has its globals as registers. A slot exists
// as soon as some code names it; it holds the unbound marker until a
// binding is made (a top-level let, fn or import, or the library), and
// bindings are never removed.
#pragma once

#include <cstdint>

#include "value.h"

struct GlobalIndex;

struct Globals {
    const char** names;  // interned; plain heap
    Value* values;       // collected heap, scanned
    int32_t count;
    int32_t capacity;       // slots at `values` (the machine's stack grows it)
    int32_t name_capacity;  // entries at `names`
    GlobalIndex* index;  // name -> slot
};

// `capacity`: slots to start with (the machine's first stack).
void globals_init(Globals* globals, int32_t capacity = 64);
void globals_free(Globals* globals);
// The slot of a name, made (unbound) when the name has none yet.
int32_t globals_slot(Globals* globals, const char* name);
// The slot of a name, or -1.
int32_t globals_find(const Globals* globals, const char* name);
// Binds a name (interned).
void globals_define(Globals* globals, const char* name, Value value);
// The value bound to a name, or null when it is not bound.
const Value* globals_lookup(const Globals* globals, const char* name);
inline bool globals_bound(const Globals* globals, int32_t slot) { return globals->values[slot].type != VAL_UNBOUND; }
