// Shared by the built-in modules: the member-filling function of each module
// and the one vocabulary for reading arguments.
#pragma once

#include <cstdint>

#include "../modules.h"
#include "../value.h"

// Each fills a fresh member dictionary in the module's member order.
void math_module_fill(ValueDict* members);
void os_module_fill(ValueDict* members);
void time_module_fill(ValueDict* members);
void file_module_fill(ValueDict* members);
void crypto_module_fill(ValueDict* members);
void ai_module_fill(ValueDict* members);

// Argument i as a string, or null when it is missing or not a string.
inline ObjString* arg_string(int32_t argc, Value* args, int32_t i) {
    return (i < argc && args[i].type == VAL_STRING) ? args[i].as.string : nullptr;
}
