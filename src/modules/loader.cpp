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
                entry.fill(module.as.module->members);
                return module;
            }
        }
    }
    return val_null();
}
