// The global built-in functions: len, range, input, type, int, float, str.
// None of them reports an error; a missing or unusable argument gives the
// function's neutral result.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module_internal.h"

namespace {

// A range bound or step. Arguments that are not numbers count as 0, so
// range("x") is [] and range(3, "x") is [] like range(3, 0); the call never
// fails, in line with the other built-ins.
int64_t range_argument(Value v) {
    if (v.type == VAL_INT) return v.as.integer;
    if (v.type == VAL_FLOAT) return val_float_to_int(v.as.number);
    return 0;
}

Value builtin_len(int32_t argc, Value* args) {
    if (argc < 1) return val_int(0);
    switch (args[0].type) {
        case VAL_STRING: return val_int(val_strlen(args[0]));
        case VAL_LIST: return val_int(args[0].as.list->count);
        case VAL_DICT: return val_int(args[0].as.dict->count);
        default: return val_int(0);
    }
}

Value builtin_range(int32_t argc, Value* args) {
    int64_t start = 0, end = 0, step = 1;
    if (argc == 1) {
        end = range_argument(args[0]);
    } else if (argc >= 2) {
        start = range_argument(args[0]);
        end = range_argument(args[1]);
    }
    if (argc >= 3) {
        int64_t wanted = range_argument(args[2]);
        // 0 and 1 both mean 1; every negative step stays negative.
        if (static_cast<uint64_t>(wanted) > 1) step = wanted;
    }
    Value result = val_list();
    // The distance to the bound is measured in 128 bits, so a step that would
    // carry the counter past the 64-bit limits ends the range instead.
    if (step > 0) {
        for (__int128 value = start; value < end; value += step) list_append(result.as.list, val_int(static_cast<int64_t>(value)));
    } else {
        for (__int128 value = start; value > end; value += step) list_append(result.as.list, val_int(static_cast<int64_t>(value)));
    }
    return result;
}

Value builtin_input(int32_t argc, Value* args) {
    if (argc >= 1) val_print(args[0]);
    // The prompt, and whatever the script printed before, shows before the
    // read waits.
    orvi_flush_stdout();
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds read nothing: as at the end of input.
    return val_string("");
#endif
    char buffer[1024];
    if (!fgets(buffer, sizeof buffer, stdin)) return val_string("");
    size_t length = strlen(buffer);
    if (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) length--;
    return val_string_len(buffer, length);
}

Value builtin_type(int32_t argc, Value* args) {
    if (argc < 1) return val_string("null");
    return val_string(val_type_name(args[0]));
}

Value builtin_to_int(int32_t argc, Value* args) {
    if (argc < 1) return val_int(0);
    Value v = args[0];
    switch (v.type) {
        case VAL_BOOL: return val_int(v.as.boolean ? 1 : 0);
        case VAL_INT: return v;
        case VAL_FLOAT: return val_int(val_float_to_int(v.as.number));
        case VAL_STRING: return val_int(strtoll(val_cstr(v), nullptr, 10));
        default: return val_int(0);
    }
}

Value builtin_to_float(int32_t argc, Value* args) {
    if (argc < 1) return val_float(0.0);
    Value v = args[0];
    switch (v.type) {
        case VAL_INT: return val_float(static_cast<double>(v.as.integer));
        case VAL_FLOAT: return v;
        case VAL_STRING: return val_float(strtod(val_cstr(v), nullptr));
        default: return val_float(0.0);
    }
}

Value builtin_to_str(int32_t argc, Value* args) {
    if (argc < 1) return val_string("");
    // Strings never change in place, so a string argument can be its own result.
    return val_to_string_value(args[0]);
}

}  // namespace

void register_builtin_globals(Globals* globals) {
    static const struct {
        const char* name;
        BuiltinFn fn;
    } table[] = {
        {"len", builtin_len},   {"range", builtin_range},    {"input", builtin_input}, {"type", builtin_type},
        {"int", builtin_to_int}, {"float", builtin_to_float}, {"str", builtin_to_str},
    };
    for (const auto& entry : table) globals_define(globals, orvi_intern(entry.name), val_builtin(entry.fn));
}
