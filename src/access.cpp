/*
 * Answers element and member reads and writes for the cases the fast paths in access.h pass on.
 * Index reads dispatch on the object's type: lists by position, strings by byte position, and
 * dictionaries by the text form of the index. Stores read the old value through the same path for
 * a compound operator, then write through list_set or dict_set_str. Member lookups share a slot
 * hint with the caller, confirm it by pointer or text before use, and refresh it on each
 * successful search.
 */
#include "access.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "operators.h"

namespace {

// The one member strings and lists have, made on first use (after the
// collector is set up).
ObjString* length_name() {
    // The function-local static is interned once, so key_is usually matches it against an interned
    // member name by pointer alone.
    static ObjString* const name = str_intern("length", 6);
    return name;
}

// Negative positions count from the end; the result may still be out of range.
inline int64_t from_end(int64_t position, int64_t length) { return position < 0 ? position + length : position; }

Value string_element(Value text, Value index, int32_t line) {
    // Positions count bytes: "abc"[-1] gives length 3 and position -1 + 3 = 2, the one-byte string
    // "c"; "abc"[-4] maps to -1 and panics, reporting the mapped position.
    int64_t length = val_strlen(text);
    int64_t position = from_end(access_position(index, line), length);
    if (position < 0 || position >= length)
        orvi_panic("String index out of bounds (%lld, length %lld).", static_cast<long long>(position),
                   static_cast<long long>(length));
    return val_obj_string(str_byte(static_cast<uint8_t>(text.as.string->chars[position])));
}

Value dict_element(ValueDict* dict, Value key) {
    // out starts as null, so a key with no entry reads as null instead of failing.
    Value out = val_null();
    access_dict_find(dict, key, &out);
    return out;
}

// A member by name, trying the slot it was found at last time first. Names
// and keys stored through them are interned, so the remembered entry is
// usually confirmed by its pointer alone.
inline bool key_is(const ObjString* key, const ObjString* name) {
    return key == name || (key->length == name->length && memcmp(key->chars, name->chars, static_cast<size_t>(name->length)) == 0);
}

int32_t member_slot(ValueDict* dict, ObjString* name, int32_t* hint) {
    // The hint is used only when it is below count and its key matches. Otherwise a search by text
    // runs, and only a hit overwrites the hint, so a miss leaves it unchanged.
    int32_t slot = *hint;
    if (slot < dict->count && key_is(dict->keys[slot], name)) return slot;
    slot = dict_slot_of(dict, name->chars, static_cast<size_t>(name->length));
    if (slot >= 0) *hint = slot;
    return slot;
}

Value dict_member(ValueDict* dict, ObjString* name, int32_t* hint) {
    int32_t slot = member_slot(dict, name, hint);
    return slot < 0 ? val_null() : dict->values[slot];
}

}  // namespace

int64_t access_position(Value index, int32_t line) {
    // Floats go through val_float_to_int; every other type, strings included, is a type error at
    // the caller's line.
    if (index.type == VAL_INT) return index.as.integer;
    if (index.type == VAL_FLOAT) return val_float_to_int(index.as.number);
    orvi_panic_at(line, "Runtime TypeError: Index must be a number");
}

bool access_dict_find_text(ValueDict* dict, Value key, Value* out) {
    // Integer keys, the usual non-string ones, are formatted on the stack.
    if (key.type == VAL_INT) {
        // 24 bytes hold the longest int64 text, 20 characters plus the NUL; key 42 is looked up as
        // the two bytes "42" without allocating a string.
        char text[24];
        int length = snprintf(text, sizeof text, "%lld", static_cast<long long>(key.as.integer));
        return dict_find(dict, text, static_cast<size_t>(length), out);
    }
    return dict_find_str(dict, access_dict_key(key), out);
}

Value access_index(Value object, Value index, int32_t line) {
    switch (object.type) {
        case VAL_LIST: return list_get(object.as.list, access_position(index, line));
        case VAL_STRING: return string_element(object, index, line);
        case VAL_DICT: return dict_element(object.as.dict, index);
        default: orvi_panic_at(line, "Index operator not supported on type");
    }
}

void access_index_store(Value object, Value index, TokenType op, Value value, int32_t line) {
    // A plain store of a string key into a dictionary needs neither a conversion nor the old
    // value, so it is handled before any type check.
    if (op == TOKEN_ASSIGN && object.type == VAL_DICT && index.type == VAL_STRING) {
        dict_set_str(object.as.dict, index.as.string, value);
        return;
    }
    if (object.type != VAL_LIST && object.type != VAL_DICT)
        orvi_panic_at(line, "Index assignment not supported on type");
    // The old value is read through access_index, so a compound store to an out-of-range list
    // position fails on that read. A missing dictionary key reads as null. With d["n"] = 2, d["n"]
    // += 1 stores 3 under "n".
    if (op != TOKEN_ASSIGN) value = op_binary(token_compound_operator(op), access_index(object, index, line), value, line);
    if (object.type == VAL_LIST)
        list_set(object.as.list, access_position(index, line), value);
    else
        dict_set_str(object.as.dict, access_dict_key(index), value);
}

Value access_member(Value object, ObjString* name, int32_t line, int32_t* hint) {
    switch (object.type) {
        case VAL_DICT: return dict_member(object.as.dict, name, hint);
        case VAL_MODULE: {
            Value member = dict_member(object.as.module->members, name, hint);
            // A member whose stored value is null is reported as missing too.
            if (member.type == VAL_NULL)
                orvi_panic_at(line, "Module '%s' has no member '%s'", object.as.module->name, name->chars);
            return member;
        }
        case VAL_STRING:
            // length is the only member of strings and lists; any other name falls through to the
            // panic below.
            if (key_is(length_name(), name)) return val_int(val_strlen(object));
            break;
        case VAL_LIST:
            if (key_is(length_name(), name)) return val_int(object.as.list->count);
            break;
        default: break;
    }
    orvi_panic_at(line, "Member access '%s' not supported on target", name->chars);
}

void access_member_store(Value object, ObjString* name, TokenType op, Value value, int32_t line, int32_t* hint) {
    if (object.type != VAL_DICT) orvi_panic_at(line, "Member assignment only valid on dictionaries");
    ValueDict* dict = object.as.dict;
    int32_t slot = member_slot(dict, name, hint);
    // A missing entry reads as null, so a compound assignment to it fails
    // with the operator's own error.
    if (op != TOKEN_ASSIGN)
        value = op_binary(token_compound_operator(op), slot < 0 ? val_null() : dict->values[slot], value, line);
    // The slot is written in place only when its key is this very pointer; a text match through
    // another key object, or no match, goes through dict_set_str.
    if (slot >= 0 && slot < dict->count && dict->keys[slot] == name) {
        dict->values[slot] = value;
        return;
    }
    dict_set_str(dict, name, value);
}
