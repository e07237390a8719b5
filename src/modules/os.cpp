// The os module (also imported as "system"): system, getcwd, getenv,
// platform, the script's command-line arguments, exit and capture.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "module_internal.h"

namespace {

// The command-line arguments a script sees as os.args; they belong to the
// driver (main's argv) and live as long as the process.
struct ScriptArgs {
    const char* const* items = nullptr;
    int32_t count = 0;
};

ScriptArgs script_args;

Value os_args_list() {
    Value list = val_list();
    for (int32_t i = 0; i < script_args.count; i++) list_append(list.as.list, val_string(script_args.items[i]));
    return list;
}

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
    orvi_flush_stdout_for_child();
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

// exit(status): ends the process with the status (0 when absent; a float is
// truncated, anything else counts as 0), after flushing standard output.
Value os_exit(int32_t argc, Value* args) {
    int64_t status = arg_present(argc, 0) && args[0].type == VAL_INT ? args[0].as.integer
                                                                      : val_float_to_int(arg_number(argc, args, 0));
    orvi_flush_stdout();
    orvi_exit(static_cast<int>(status));
}

#ifndef ORVI_FUZZ_INERT
// A command's output on the plain heap, released with it.
struct Captured {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    ~Captured() { orvi_free(data); }
};

// Every byte a command writes to its standard output, NUL bytes included;
// false when the output passes the size limit.
bool read_all(FILE* pipe, Captured* out) {
    for (;;) {
        if (out->length == out->capacity) {
            if (out->capacity > SAFE_SIZE_LIMIT) return false;  // one byte over the limit read
            size_t grown = out->capacity ? 2 * out->capacity : 65536;
            out->capacity = grown > SAFE_SIZE_LIMIT + 1u ? SAFE_SIZE_LIMIT + 1u : grown;
            out->data = static_cast<char*>(orvi_realloc(out->data, out->capacity));
        }
        size_t n = fread(out->data + out->length, 1, out->capacity - out->length, pipe);
        if (n == 0) return out->length <= SAFE_SIZE_LIMIT;
        out->length += n;
    }
}
#endif

// capture(command): runs the command through the shell like system and
// gives its standard output as a string; null when it cannot be started.
Value os_capture(int32_t argc, Value* args) {
    const char* command = arg_c_text(argc, args, 0);
    if (!command) return val_null();
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds start no programs: as if none could be started.
    return val_null();
#else
    orvi_flush_stdout();
    FILE* pipe = popen(command, "r");
    if (!pipe) return val_null();
    Captured out;
    bool whole = read_all(pipe, &out);
    pclose(pipe);
    if (!whole) orvi_panic("Output of command exceeds maximum permitted memory size.");
    return val_string_len(out.data ? out.data : "", out.length);
#endif
}

}  // namespace

void os_set_script_args(const char* const* args, int32_t count) {
    script_args.items = args;
    script_args.count = count;
}

void os_module_fill(ValueDict* members) {
    module_add_fn(members, "system", os_system);
    module_add_fn(members, "getcwd", os_getcwd);
    module_add_fn(members, "getenv", os_getenv);
    module_add_fn(members, "platform", os_platform);
    dict_set(members, "args", os_args_list());
    module_add_fn(members, "exit", os_exit);
    module_add_fn(members, "capture", os_capture);
}
