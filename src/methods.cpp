#include "methods.h"

#include "access.h"
#include "common.h"
#include "operators.h"

namespace {

Value string_with_case(Value text, bool upper) {
    int64_t length = val_strlen(text);
    ObjString* result = str_alloc(length);
    const char* source = val_cstr(text);
    for (int64_t i = 0; i < length; i++) {
        char c = source[i];
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        result->chars[i] = c;
    }
    return val_obj_string(result);
}

// ---- Strings ----------------------------------------------------------------------

Value string_upper(Value s, MethodArgs*) { return string_with_case(s, true); }
Value string_lower(Value s, MethodArgs*) { return string_with_case(s, false); }

// ---- Lists --------------------------------------------------------------------------

Value list_push(Value l, MethodArgs* args) {
    list_append(l.as.list, method_arg(args, 0));
    return val_null();
}

Value list_pop_last(Value l, MethodArgs*) { return list_pop(l.as.list); }

Value list_contains(Value l, MethodArgs* args) {
    Value wanted = method_arg(args, 0);
    const Value* items = l.as.list->items;
    int32_t count = l.as.list->count;
    if (wanted.type == VAL_INT) {
        for (int32_t i = 0; i < count; i++)
            if (items[i].type == VAL_INT && items[i].as.integer == wanted.as.integer) return val_bool(true);
        return val_bool(false);
    }
    for (int32_t i = 0; i < count; i++)
        if (val_equals(items[i], wanted)) return val_bool(true);
    return val_bool(false);
}

// ---- Dictionaries ---------------------------------------------------------------------

Value dict_get_or(Value d, MethodArgs* args) {
    Value found = val_null();
    access_dict_find(d.as.dict, method_arg(args, 0), &found);
    if (found.type == VAL_NULL && args->count >= 2) found = method_arg(args, 1);
    return found;
}

Value dict_has_key(Value d, MethodArgs* args) {
    return val_bool(access_dict_find(d.as.dict, method_arg(args, 0), nullptr));
}

}  // namespace

MethodRow method_rows[] = {
    {VAL_STRING, "upper", 0, false, string_upper},
    {VAL_STRING, "lower", 0, false, string_lower},
    {VAL_LIST, "push", 1, false, list_push},
    {VAL_LIST, "pop", 0, false, list_pop_last},
    {VAL_LIST, "contains", 1, false, list_contains},
    {VAL_DICT, "get", 1, false, dict_get_or},
    {VAL_DICT, "has", 1, false, dict_has_key},
};

namespace {

constexpr int32_t TYPE_COUNT = VAL_MODULE + 1;
constexpr int32_t ROW_COUNT = static_cast<int32_t>(sizeof method_rows / sizeof method_rows[0]);

// The rows of each receiver type, in table order, found by one index.
struct MethodIndex {
    const MethodRow* by_type[ROW_COUNT];
    int32_t first[TYPE_COUNT + 1];

    MethodIndex() {
        int32_t n = 0;
        for (int32_t type = 0; type < TYPE_COUNT; type++) {
            first[type] = n;
            for (MethodRow& row : method_rows) {
                if (row.receiver != type) continue;
                row.name = orvi_intern(row.name);
                by_type[n++] = &row;
            }
        }
        first[TYPE_COUNT] = n;
    }
};

const MethodIndex method_index;

}  // namespace

const MethodRow* method_lookup(ValueType receiver, const char* name, int32_t argc) {
    if (receiver < 0 || receiver >= TYPE_COUNT) return nullptr;
    for (int32_t i = method_index.first[receiver]; i < method_index.first[receiver + 1]; i++) {
        const MethodRow* row = method_index.by_type[i];
        if (row->name == name) return argc >= row->min_args ? row : nullptr;
    }
    return nullptr;
}
