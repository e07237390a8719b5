// Access: reading and writing elements by index (lists, strings,
// dictionaries) and members by name (dictionaries, modules, the length of
// strings and lists), with their errors. Dictionaries are keyed by the text
// form of an index, built by one helper. The virtual machine answers
// an in-range list element themselves and hand everything else here.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "value.h"

// A list or string index as a position: integers keep all 64 bits, floats
// are truncated toward zero (saturating), anything else is refused.
int64_t access_position(Value index, int32_t line);

// The dictionary key of an index: its text form, every byte of it; a string
// is its own key.
inline ObjString* access_dict_key(Value key) {
    return key.type == VAL_STRING ? key.as.string : val_to_string_value(key).as.string;
}
// Finds the entry of an index in a dictionary (false when there is none).
bool access_dict_find_text(ValueDict* dict, Value key, Value* out);
inline bool access_dict_find(ValueDict* dict, Value key, Value* out) {
    return key.type == VAL_STRING ? dict_find_str(dict, key.as.string, out) : access_dict_find_text(dict, key, out);
}

// object[index] for any object and index.
Value access_index(Value object, Value index, int32_t line);

// The element of a list at an in-range integer index, or null: the case
// every read and store of an element answers in place.
inline Value* access_list_element(const Value* object, const Value* index) {
    if (object->type == VAL_LIST && index->type == VAL_INT &&
        static_cast<uint64_t>(index->as.integer) < static_cast<uint64_t>(object->as.list->count))
        return &object->as.list->items[index->as.integer];
    return nullptr;
}

// object[index] with an in-range list element answered in place.
inline Value access_index_fast(Value object, Value index, int32_t line) {
    if (Value* element = access_list_element(&object, &index)) return *element;
    return access_index(object, index, line);
}

// object[index] = value, or combined with the operator of a compound
// assignment (`op` is TOKEN_ASSIGN or one of `+=` ... `%=`).
void access_index_store(Value object, Value index, TokenType op, Value value, int32_t line);

// object.name, for an interned name (str_intern). `hint` is where the
// member was found last time (a cache the caller keeps per instruction); it
// is tried first and updated.
Value access_member(Value object, ObjString* name, int32_t line, int32_t* hint);

// object.name = value, or combined with a compound operator; only
// dictionaries have members that can be set. A new entry's key is `name`
// itself.
void access_member_store(Value object, ObjString* name, TokenType op, Value value, int32_t line, int32_t* hint);
