// Built-in library: the global built-in functions and the module loader.
#pragma once

#include <cstdint>

#include "env.h"
#include "value.h"

// Defines len, range, input, type, int, float and str in the global scope.
void register_builtin_globals(Env* globals);

// A float truncated toward zero to a 64-bit integer, saturating at the
// limits; NaN gives 0. Shared by int(), range and indexing.
int64_t orvi_float_to_int(double number);

// A fresh module value for a module name or alias, or null for an unknown name.
Value load_builtin_module(const char* name);

// SHA-256 of `length` bytes as 64 lower-case hexadecimal digits and a NUL.
void orvi_sha256(const uint8_t* data, uint64_t length, char out[65]);
