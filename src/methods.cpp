/*
 * Implements the argument helpers declared in method_support.h, the list and dictionary methods,
 * and the `method_rows` table with an index by receiver type. A caller finds a row with
 * `method_lookup` and then calls either `fn`, which pulls arguments past the pre-evaluated ones
 * lazily through `method_arg`, or `fn1`, which gets its one argument directly. The index is built
 * during this unit's static initialization and interns every row name in place, so lookup compares
 * name pointers and needs an interned name from its caller. Methods that take positions read their
 * arguments before the receiver's length, since evaluating an argument may change a list.
 */
#include "methods.h"

#include <cstring>

#include "access.h"
#include "common.h"
#include "method_support.h"
#include "operators.h"

// ---- Arguments ---------------------------------------------------------------------

void method_require(MethodArgs* args, int32_t needed, const char* method) {
    if (args->count >= needed) return;
    // For example `insert()` called with one argument reports "Runtime TypeError: insert() needs 2
    // arguments, got 1"; the plural "s" is dropped only when exactly one is needed.
    orvi_panic_at(method_line(args), "Runtime TypeError: %s() needs %d argument%s, got %d", method, needed,
                  needed == 1 ? "" : "s", args->count);
}

void method_type_error(MethodArgs* args, const char* method, const char* wanted, Value got) {
    orvi_panic_at(method_line(args), "Runtime TypeError: %s() expects %s, got %s", method, wanted, val_type_name(got));
}

ObjString* method_string_arg(MethodArgs* args, int32_t index, const char* method) {
    Value v = method_arg(args, index);
    if (v.type != VAL_STRING) method_type_error(args, method, "a string", v);
    return v.as.string;
}

static int64_t whole_number(MethodArgs* args, Value v, const char* method) {
    if (v.type == VAL_INT) return v.as.integer;
    if (v.type == VAL_FLOAT) return val_float_to_int(v.as.number);
    // `method_type_error` does not return, so control never falls off the end of this function.
    method_type_error(args, method, "a number", v);
}

int64_t method_int_arg(MethodArgs* args, int32_t index, const char* method) {
    return whole_number(args, method_arg(args, index), method);
}

int64_t clamp_position(int64_t position, int64_t length) {
    // Traced with length 5: position -2 becomes 3, -7 (below -5) becomes 0, and 9 is clamped to 5
    // on the next line.
    if (position < 0) position = position < -length ? 0 : position + length;
    return position > length ? length : position;
}

SliceArgs method_slice_args(MethodArgs* args, const char* method) {
    method_require(args, 1, method);
    // Defaults: start 0 and to the end; a null first argument keeps start 0, and the end is set
    // only by a second argument that is present and not null.
    SliceArgs slice{0, 0, true};
    Value first = method_arg(args, 0);
    if (first.type != VAL_NULL) slice.start = whole_number(args, first, method);
    if (args->count >= 2) {
        Value second = method_arg(args, 1);
        if (second.type != VAL_NULL) {
            slice.end = whole_number(args, second, method);
            slice.to_end = false;
        }
    }
    return slice;
}

SliceRange slice_range(SliceArgs slice, int64_t length) {
    int64_t start = clamp_position(slice.start, length);
    int64_t end = slice.to_end ? length : clamp_position(slice.end, length);
    // For example slice(3, 1) on length 5 gives start 3 and end 1, so the range becomes the empty
    // [3, 3).
    return SliceRange{start, end < start ? start : end};
}

void method_result_too_long(MethodArgs* args) {
    orvi_panic_at(method_line(args), "String concatenation exceeds limit (%d bytes)", SAFE_SIZE_LIMIT);
}

namespace {

// ---- Lists --------------------------------------------------------------------------

Value list_push(Value l, Value item) {
    // push returns null, not the list.
    list_append(l.as.list, item);
    return val_null();
}

// Any arguments are ignored; the popped value is whatever `list_pop` returns.
Value list_pop_last(Value l, MethodArgs*) { return list_pop(l.as.list); }

Value list_contains(Value l, Value wanted) {
    const Value* items = l.as.list->items;
    int32_t count = l.as.list->count;
    // Integer search: only items of type VAL_INT are compared, by their integer value, without
    // calling `val_equals`.
    if (wanted.type == VAL_INT) {
        for (int32_t i = 0; i < count; i++)
            if (items[i].type == VAL_INT && items[i].as.integer == wanted.as.integer) return val_bool(true);
        return val_bool(false);
    }
    for (int32_t i = 0; i < count; i++)
        if (val_equals(items[i], wanted)) return val_bool(true);
    return val_bool(false);
}

Value list_index(Value l, MethodArgs* args) {
    method_require(args, 1, "index");
    Value wanted = method_arg(args, 0);
    const ValueList* list = l.as.list;
    for (int32_t i = 0; i < list->count; i++)
        if (val_equals(list->items[i], wanted)) return val_int(i);
    // The index of the first equal item, or -1 when none is equal.
    return val_int(-1);
}

// A new list holding `count` items copied from `items`.
Value list_of(const Value* items, int32_t count) {
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(count);
    if (count) memcpy(result.as.list->items, items, sizeof(Value) * static_cast<size_t>(count));
    result.as.list->count = count;
    return result;
}

Value list_join(Value l, MethodArgs* args) {
    // With no argument the items are joined with no separator at all.
    ObjString* separator = args->count >= 1 ? method_string_arg(args, 0, "join") : nullptr;
    TextBuffer text;
    const ValueList* list = l.as.list;
    // The count is read afresh: the list may hold itself, but nothing here
    // runs script code that could change it.
    for (int32_t i = 0; i < list->count; i++) {
        if (i && separator) sb_append_len(&text.sb, separator->chars, static_cast<size_t>(separator->length));
        val_append_text(&text.sb, list->items[i]);
    }
    return text.to_string();
}

Value list_reverse(Value l, MethodArgs*) {
    ValueList* list = l.as.list;
    // On an empty list j starts at -1 and the loop does not run; with an odd count the middle item
    // stays put.
    for (int32_t i = 0, j = list->count - 1; i < j; i++, j--) {
        Value swap = list->items[i];
        list->items[i] = list->items[j];
        list->items[j] = swap;
    }
    return val_null();
}

// insert(i, v): before position i, counted from the end when negative;
// positions beyond either end insert at that end.
Value list_insert(Value l, MethodArgs* args) {
    method_require(args, 2, "insert");
    int64_t position = method_int_arg(args, 0, "insert");
    Value item = method_arg(args, 1);
    ValueList* list = l.as.list;
    position = clamp_position(position, list->count);  // after the arguments, which may change the list
    list_append(list, item);  // grows the array; the item then moves into place
    // After the append the count is one more than before, so count - 1 - position items move up by
    // one. Traced: [a, b, c] with insert(1, x) becomes [a, b, c, x], two items move to give [a, b,
    // b, c], and slot 1 takes x: [a, x, b, c]. Inserting at the end moves nothing.
    memmove(&list->items[position + 1], &list->items[position],
            sizeof(Value) * static_cast<size_t>(list->count - 1 - position));
    list->items[position] = item;
    return val_null();
}

Value list_remove_at(Value l, MethodArgs* args) {
    method_require(args, 1, "remove");
    int64_t position = method_int_arg(args, 0, "remove");
    ValueList* list = l.as.list;
    Value removed = list_get(list, position);  // the usual IndexError when out of range
    // `list_get` has already accepted the position, so after this it lies in [0, count). Traced:
    // count 4 and remove(-1) give position 3, nothing moves and the count becomes 3.
    if (position < 0) position += list->count;
    memmove(&list->items[position], &list->items[position + 1],
            sizeof(Value) * static_cast<size_t>(list->count - 1 - position));
    list->items[--list->count] = val_null();  // the freed slot keeps nothing alive
    return removed;
}

Value list_slice(Value l, MethodArgs* args) {
    SliceArgs slice = method_slice_args(args, "slice");  // first: evaluating them may change the list
    const ValueList* list = l.as.list;
    SliceRange range = slice_range(slice, list->count);
    // The range lies within [0, count], so its width fits an int32_t.
    int32_t count = static_cast<int32_t>(range.end - range.start);
    // The new list is made before the source's array is read: only a
    // pointer to the start of a large array keeps it alive, and the list,
    // held here, holds that.
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(count);
    if (count) memcpy(result.as.list->items, list->items + range.start, sizeof(Value) * static_cast<size_t>(count));
    result.as.list->count = count;
    return result;
}

Value list_copy(Value l, MethodArgs*) { return list_of(l.as.list->items, l.as.list->count); }

Value list_extend(Value l, MethodArgs* args) {
    method_require(args, 1, "extend");
    Value other = method_arg(args, 0);
    if (other.type != VAL_LIST) method_type_error(args, "extend", "a list", other);
    // Counted first, so that extending a list by itself doubles it once.
    int32_t count = other.as.list->count;
    for (int32_t i = 0; i < count; i++) list_append(l.as.list, other.as.list->items[i]);
    return val_null();
}

// ---- Dictionaries ---------------------------------------------------------------------

Value dict_get_or(Value d, MethodArgs* args) {
    Value found = val_null();
    access_dict_find(d.as.dict, method_arg(args, 0), &found);
    // A found value of null counts as absent too, so an entry holding null also yields the
    // default; the default argument is evaluated only in that case.
    if (found.type == VAL_NULL && args->count >= 2) found = method_arg(args, 1);
    return found;
}

// The one-argument form: called with the key already evaluated, and it reads no value.
Value dict_has_key(Value d, Value key) { return val_bool(access_dict_find(d.as.dict, key, nullptr)); }

Value dict_keys(Value d, MethodArgs*) {
    const ValueDict* dict = d.as.dict;
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(dict->count);
    // Slots are written by index up to the count, relying on `list_new(n)` giving room for n
    // items, as `list_of` also does.
    for (int32_t i = 0; i < dict->count; i++) result.as.list->items[i] = val_obj_string(dict->keys[i]);
    result.as.list->count = dict->count;
    return result;
}

Value dict_values(Value d, MethodArgs*) { return list_of(d.as.dict->values, d.as.dict->count); }

Value dict_items(Value d, MethodArgs*) {
    const ValueDict* dict = d.as.dict;
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(dict->count);
    for (int32_t i = 0; i < dict->count; i++) {
        Value pair[2] = {val_obj_string(dict->keys[i]), dict->values[i]};
        // Each entry becomes a new two-item list [key, value], appended in the dictionary's order.
        list_append(result.as.list, list_of(pair, 2));
    }
    return result;
}

// remove(k): the key is the text form of k, as for get and indexing.
Value dict_remove_key(Value d, MethodArgs* args) {
    method_require(args, 1, "remove");
    Value removed = val_null();
    // The argument is turned into key text first; the result stays null unless `dict_remove_str`
    // writes the removed value into `removed`.
    dict_remove_str(d.as.dict, access_dict_key(method_arg(args, 0)), &removed);
    return removed;
}

}  // namespace

// Rows with `min_args` 0 whose method still needs arguments check them
// themselves and report a missing one; the rows with arguments needed (the
// first methods) instead do not apply to a call with fewer, which then
// reads and calls the member of that name.
MethodRow method_rows[] = {
    {VAL_STRING, "upper", 0, false, string_upper, nullptr},
    {VAL_STRING, "lower", 0, false, string_lower, nullptr},
    {VAL_LIST, "push", 1, false, nullptr, list_push},
    {VAL_LIST, "pop", 0, false, list_pop_last, nullptr},
    {VAL_LIST, "contains", 1, false, nullptr, list_contains},
    {VAL_DICT, "get", 1, false, dict_get_or, nullptr},
    {VAL_DICT, "has", 1, false, nullptr, dict_has_key},
    {VAL_STRING, "split", 0, false, string_split, nullptr},
    {VAL_STRING, "trim", 0, false, string_trim, nullptr},
    {VAL_STRING, "replace", 0, false, string_replace, nullptr},
    {VAL_STRING, "find", 0, false, string_find, nullptr},
    {VAL_STRING, "contains", 0, false, string_contains, nullptr},
    {VAL_STRING, "startswith", 0, false, string_startswith, nullptr},
    {VAL_STRING, "endswith", 0, false, string_endswith, nullptr},
    {VAL_STRING, "slice", 0, false, string_slice, nullptr},
    {VAL_STRING, "repeat", 0, false, string_repeat, nullptr},
    {VAL_STRING, "format", 0, false, string_format, nullptr},
    {VAL_LIST, "join", 0, false, list_join, nullptr},
    {VAL_LIST, "sort", 0, false, list_sort, nullptr},
    {VAL_LIST, "reverse", 0, false, list_reverse, nullptr},
    {VAL_LIST, "insert", 0, false, list_insert, nullptr},
    {VAL_LIST, "remove", 0, false, list_remove_at, nullptr},
    {VAL_LIST, "index", 0, false, list_index, nullptr},
    {VAL_LIST, "slice", 0, false, list_slice, nullptr},
    {VAL_LIST, "copy", 0, false, list_copy, nullptr},
    {VAL_LIST, "extend", 0, false, list_extend, nullptr},
    {VAL_DICT, "keys", 0, true, dict_keys, nullptr},
    {VAL_DICT, "values", 0, true, dict_values, nullptr},
    {VAL_DICT, "items", 0, true, dict_items, nullptr},
    {VAL_DICT, "remove", 0, true, dict_remove_key, nullptr},
};

namespace {

// Receiver types numbered 0 through VAL_MODULE each get a slice of the index.
constexpr int32_t TYPE_COUNT = VAL_MODULE + 1;
constexpr int32_t ROW_COUNT = static_cast<int32_t>(sizeof method_rows / sizeof method_rows[0]);

// The rows of each receiver type, in table order, found by one index.
struct MethodIndex {
    const MethodRow* by_type[ROW_COUNT];
    // One entry more than the types, so type t's rows are the ones from `first[t]` up to `first[t
    // + 1]`, even for the last type.
    int32_t first[TYPE_COUNT + 1];

    MethodIndex() {
        int32_t n = 0;
        for (int32_t type = 0; type < TYPE_COUNT; type++) {
            first[type] = n;
            for (MethodRow& row : method_rows) {
                if (row.receiver != type) continue;
                // The name in the table itself is replaced by its interned pointer, which
                // `method_lookup` compares and `method_by_id` callers see.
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
    // A receiver type outside the index has no methods.
    if (receiver < 0 || receiver >= TYPE_COUNT) return nullptr;
    for (int32_t i = method_index.first[receiver]; i < method_index.first[receiver + 1]; i++) {
        const MethodRow* row = method_index.by_type[i];
        // The first row of the name decides: with fewer arguments than it needs the result is
        // null, and no later row of that name is tried. For example `l.contains()` with no
        // argument gives null, so the member `contains` is read and called.
        if (row->name == name) return argc >= row->min_args ? row : nullptr;
    }
    return nullptr;
}
