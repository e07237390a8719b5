// The os module (also imported as "system"): system, getcwd, getenv, platform.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "module_internal.h"

namespace {

// Runs the command through the shell; the result is the raw wait status
// (exit code n gives n * 256), or -1 when nothing could be started.
Value os_system(int32_t argc, Value* args) {
    const char* command = arg_c_text(argc, args, 0);
    if (!command) return val_int(-1);
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds start no programs: as if no process could be started.
    return val_int(-1);
#else
    // The command's output must follow everything the script printed so far.
    orvi_flush_stdout();
    return val_int(system(command));
#endif
}

Value os_getcwd(int32_t argc, Value* args) {
    char buffer[1024];
    if (!getcwd(buffer, sizeof buffer)) return val_string(".");
    return val_string(buffer);
}

Value os_getenv(int32_t argc, Value* args) {
    const char* name = arg_c_text(argc, args, 0);
    if (!name) return val_null();
    const char* value = getenv(name);
    return value ? val_string(value) : val_null();
}

Value os_platform(int32_t argc, Value* args) { return val_string("linux-aarch64 (T8 Quen Engine)"); }

}  // namespace

void os_module_fill(ValueDict* members) {
    module_add_fn(members, "system", os_system);
    module_add_fn(members, "getcwd", os_getcwd);
    module_add_fn(members, "getenv", os_getenv);
    module_add_fn(members, "platform", os_platform);
}
