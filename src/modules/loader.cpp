// The module table: which names `import` answers to, the module's own name,
// and how its members are made.
#include <cstring>

#include "module_internal.h"

namespace {

struct ModuleEntry {
    const char* names[2];  // the name and an alias (or null)
    const char* own_name;
    void (*fill)(ValueDict* members);
};

const ModuleEntry module_table[] = {
    {{"math", nullptr}, "math", math_module_fill},
    {{"os", "system"}, "os", os_module_fill},
    {{"time", nullptr}, "time", time_module_fill},
    {{"file", nullptr}, "file", file_module_fill},
    {{"crypto", "sec"}, "crypto", crypto_module_fill},
    {{"ai", "voriru"}, "ai", ai_module_fill},
};

}  // namespace

Value load_builtin_module(const char* name) {
    if (!name) return val_null();
    for (const ModuleEntry& entry : module_table) {
        for (const char* candidate : entry.names) {
            if (candidate && strcmp(candidate, name) == 0) {
                Value module = val_module(entry.own_name);
                ValueDict* members = module.as.module->members;
                entry.fill(members);
                // Member names are the interned strings compiled code names
                // them by, so that a member read is confirmed by a pointer.
                for (int32_t i = 0; i < members->count; i++)
                    members->keys[i] = str_intern(members->keys[i]->chars, static_cast<size_t>(members->keys[i]->length));
                return module;
            }
        }
    }
    return val_null();
}
