#include "value.h"

#include <cstring>

// ---- Strings ---------------------------------------------------------------

uint32_t hash_bytes(const char* text, size_t length) {
    // FNV-1a; 0 is reserved for "not computed yet".
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++) {
        h ^= static_cast<uint8_t>(text[i]);
        h *= 16777619u;
    }
    return h ? h : 1;
}

uint32_t str_hash(ObjString* s) {
    if (s->hash == 0) s->hash = hash_bytes(s->chars, static_cast<size_t>(s->length));
    return s->hash;
}

ObjString* str_alloc(int64_t length) {
    ObjString* s = static_cast<ObjString*>(gc_alloc_atomic(sizeof(ObjString) + static_cast<size_t>(length) + 1));
    s->length = length;
    s->hash = 0;
    s->chars[length] = '\0';
    return s;
}

ObjString* str_from(const char* text, size_t length) {
    ObjString* s = str_alloc(static_cast<int64_t>(length));
    if (length) memcpy(s->chars, text, length);
    return s;
}

ObjString* str_from_cstr(const char* text) { return str_from(text ? text : "", text ? strlen(text) : 0); }

Value val_string(const char* text) { return val_obj_string(str_from_cstr(text)); }

Value val_string_len(const char* text, size_t length) { return val_obj_string(str_from(text, length)); }

Value val_string_take(char* text) {
    Value v = val_string(text);
    orvi_free(text);
    return v;
}
