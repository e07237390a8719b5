// Built-in library: the global built-in functions and the module loader.
#pragma once

#include <cstdint>

#include "globals.h"
#include "value.h"

// Defines len, range, input, type, int, float and str in the global scope.
void register_builtin_globals(Globals* globals);

// A fresh module value for a module name or alias, or null for an unknown name.
Value load_builtin_module(const char* name);

// The strings os.args lists: the script path (or "-c") and the arguments
// after it. They are not copied; they must live as long as the process
// (main's argv does). Until this is called, os.args is empty.
void os_set_script_args(const char* const* args, int32_t count);

// SHA-256 of `length` bytes as 64 lower-case hexadecimal digits and a NUL.
void orvi_sha256(const uint8_t* data, uint64_t length, char out[65]);
