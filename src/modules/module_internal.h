// Shared by the built-in modules: the member-filling function of each module
// and the one vocabulary for reading arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include "../modules.h"
#include "../value.h"

// Each fills a fresh member dictionary in the module's member order.
void math_module_fill(ValueDict* members);
void os_module_fill(ValueDict* members);
void time_module_fill(ValueDict* members);
void file_module_fill(ValueDict* members);
void crypto_module_fill(ValueDict* members);
void ai_module_fill(ValueDict* members);

// SHA-256 block function: compresses one 64-byte block into the eight
// chaining words in place.
void sha256_transform(uint32_t state[8], const uint8_t* block);

// ---- Reading arguments ----------------------------------------------------
// Members never report a bad argument; they read what they can and fall back
// to a default. These helpers are the only places that look at argc.

// Argument i as a string, or null when it is missing or not a string.
inline ObjString* arg_string(int32_t argc, Value* args, int32_t i) {
    return (i < argc && args[i].type == VAL_STRING) ? args[i].as.string : nullptr;
}

// Argument i as a string that C functions can take (a path, a command, a
// variable name): null when it is missing, not a string, or holds a NUL
// byte, which would silently cut it short.
inline const char* arg_c_text(int32_t argc, Value* args, int32_t i) {
    ObjString* s = arg_string(argc, args, i);
    if (!s || memchr(s->chars, '\0', static_cast<size_t>(s->length))) return nullptr;
    return str_cstr(s);
}

inline bool arg_present(int32_t argc, int32_t i) { return i >= 0 && i < argc; }

inline bool arg_is_number(int32_t argc, Value* args, int32_t i) {
    return arg_present(argc, i) && (args[i].type == VAL_INT || args[i].type == VAL_FLOAT);
}

// Argument i as a double: an int becomes the nearest double, a float is
// itself. A missing argument gives `fallback`, and so does one that is not a
// number at all (string, bool, list, ...): the members treat a non-numeric
// argument exactly as if it had not been passed.
inline double arg_number(int32_t argc, Value* args, int32_t i, double fallback = 0.0) {
    if (!arg_is_number(argc, args, i)) return fallback;
    return args[i].type == VAL_INT ? static_cast<double>(args[i].as.integer) : args[i].as.number;
}

// Adds a native function member.
inline void module_add_fn(ValueDict* members, const char* name, BuiltinFn fn) {
    dict_set(members, name, val_builtin(fn));
}
