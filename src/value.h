// Values: the tagged Value record, its heap payloads, constructors, truthiness,
// equality, ordering, text form, arithmetic, lists and dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

struct Proto;
struct Box;
struct MethodRow;

enum ValueType : int32_t {
    VAL_NULL = 0,
    VAL_BOOL = 1,
    VAL_INT = 2,
    VAL_FLOAT = 3,
    VAL_STRING = 4,
    VAL_LIST = 5,
    VAL_DICT = 6,
    VAL_BUILTIN = 7,
    VAL_FUNCTION = 8,
    VAL_MODULE = 9,
    // Internal to the virtual machine, never seen by a script: a variable
    // not bound yet, a variable's box (captured variables), and the
    // built-in method a call found.
    VAL_UNBOUND = 10,
    VAL_BOX = 11,
    VAL_METHOD = 12,
};

// An immutable byte string on the collected heap: `length` bytes at
// `chars`, any of them NUL; `hash` is 0 until first computed. Strings are
// at most the size limit long, so the length fits 32 bits and the record
// stays 16 bytes.
//
// Most strings are one pointer-free block, their bytes right after the
// record. A string grown by appends is a SharedString instead: its bytes
// are the front of a StringBuffer it shares with the shorter strings it was
// built from. An append whose left string ends exactly where the buffer's
// used bytes end writes the new bytes after them, in place, and the result
// is a new record over the longer prefix. Bytes within any string's length
// never change, so every string stays immutable; but the byte after a
// shorter string's end may have been overwritten since, so C functions get
// the text through str_cstr, never `chars` directly.
struct ObjString {
    char* chars;
    int32_t length;
    uint32_t hash;
};

// Bytes that appends fill from the front: `used` bytes are taken by the
// strings that share it, followed by a NUL. Pointer-free.
struct StringBuffer {
    int64_t capacity;  // bytes at `bytes`, the NUL included
    int64_t used;
    char bytes[];
};

// A string over a StringBuffer. The record holds the buffer, so the
// collector keeps the buffer for as long as any string over it lives.
struct SharedString {
    ObjString head;
    StringBuffer* buffer;
};

inline bool str_is_shared(const ObjString* s) { return s->chars != reinterpret_cast<const char*>(s + 1); }

struct Value;
struct ValueList;
struct ValueDict;
struct FunctionValue;
struct ModuleValue;

// Every native function: argument count and the evaluated arguments, lent
// for the call.
typedef Value (*BuiltinFn)(int32_t argc, Value* args);

struct Value {
    ValueType type;
    union {
        bool boolean;
        int64_t integer;
        double number;
        ObjString* string;
        ValueList* list;
        ValueDict* dict;
        BuiltinFn builtin;
        FunctionValue* function;
        ModuleValue* module;
        Box* box;
        const MethodRow* method;
    } as;
};

struct ValueList {
    Value* items;
    int32_t count;
    int32_t capacity;
};

// One cell of a dictionary's hash index: a slot number (-1 marks an empty
// cell) and the hash of the key there, so that a probe rules out other keys
// without reading them.
struct DictCell {
    int32_t slot;
    uint32_t hash;
};

// Insertion-ordered parallel arrays with an open-addressing hash index of
// slot numbers beside them.
struct ValueDict {
    ObjString** keys;
    Value* values;
    int32_t count;
    int32_t capacity;
    DictCell* index;
    int32_t index_capacity;  // a power of two, 0 while there is no index
};

// A variable that functions capture: shared by the frame that binds it and
// every closure made while it lives.
struct Box {
    Value value;
};

struct FunctionValue {
    const char* name;  // interned, or null
    Proto* proto;      // its compiled code
    Box** upvalues;    // the captured variables its code reads, `proto->upvalue_count` of them
};

struct ModuleValue {
    const char* name;
    ValueDict* members;
};

// ---- Strings -------------------------------------------------------------
// A new string whose bytes the caller fills. Where the length can be 1,
// callers give the shared one-byte string instead (str_byte).
ObjString* str_alloc(int64_t length);              // uninitialised bytes, NUL placed
// A copy of `length` bytes; one byte gives the shared one-byte string.
ObjString* str_from(const char* text, size_t length);
ObjString* str_from_cstr(const char* text);
// The one string record of a text, made once and kept: names and constants
// of compiled code, so that a key stored through them is found again by
// comparing pointers.
ObjString* str_intern(const char* text, size_t length);
// The one-byte strings, one per byte value, in the program's static data:
// every one-byte string made anywhere (indexing, split, slice, case, `+`,
// str, ...) is one of these, so that making one allocates nothing. They are
// built by the compiler, costing nothing at start-up, with their hashes
// worked out. Static data is writable and scanned by the collector; it is
// never given to the collector to free.
struct ByteString {
    ObjString head;
    char bytes[8];  // the byte and its NUL, right after the record as in every plain string
};
struct ByteStrings {
    ByteString of[256];
    constexpr ByteStrings();
};
extern ByteStrings str_bytes;
inline ObjString* str_byte(uint8_t byte) { return &str_bytes.of[byte].head; }
// `left` followed by `n` bytes of `text`. A left string of some length
// made by concatenation moves to a buffer with room to spare, and an append
// to a string that ends where its buffer's used bytes end is written in
// place, so that building a string by repeated appends costs linear time in
// all. The caller checks the size limit.
ObjString* str_concat(ObjString* left, const char* text, size_t n);
// Whether an append to `left` giving `length` bytes goes through a buffer
// (str_concat) rather than a plain copy: when left is in a buffer already,
// or is no longer short (short strings are cheap to copy).
enum { STR_BUFFER_MIN = 64 };
inline bool str_append_buffers(const ObjString* left, int64_t length) {
    return length >= STR_BUFFER_MIN || str_is_shared(left);
}
uint32_t str_hash(ObjString* s);                     // computes and caches
uint32_t hash_bytes(const char* text, size_t length);
// The bytes followed by a NUL, for C functions: the string's own bytes, or
// a copy when a longer string has taken the byte after them.
const char* str_terminated_copy(const ObjString* s);
inline const char* str_cstr(const ObjString* s) {
    return s->chars[s->length] == '\0' ? s->chars : str_terminated_copy(s);
}
inline const char* val_cstr(Value v) { return str_cstr(v.as.string); }
inline int64_t val_strlen(Value v) { return v.as.string->length; }

// ---- Constructors --------------------------------------------------------
inline Value val_null() { Value v; v.type = VAL_NULL; v.as.integer = 0; return v; }
inline Value val_bool(int b) { Value v; v.type = VAL_BOOL; v.as.integer = 0; v.as.boolean = (b & 1) != 0; return v; }
inline Value val_int(int64_t i) { Value v; v.type = VAL_INT; v.as.integer = i; return v; }
inline Value val_float(double d) { Value v; v.type = VAL_FLOAT; v.as.number = d; return v; }
inline Value val_unbound() { Value v; v.type = VAL_UNBOUND; v.as.integer = 0; return v; }
inline Value val_obj_string(ObjString* s) { Value v; v.type = VAL_STRING; v.as.string = s; return v; }
Value val_string(const char* text);                 // copies; null gives ""
Value val_string_len(const char* text, size_t length);
Value val_list();
Value val_dict();
Value val_builtin(BuiltinFn fn);
Value val_function(const char* name, Proto* proto, Box** upvalues);
Value val_module(const char* name);

// ---- Properties ------------------------------------------------------------
bool val_is_truthy(Value v);
bool val_equals(Value a, Value b);
int32_t val_compare(Value a, Value b);
const char* val_type_name(Value v);  // "null", "bool", "int", ... as `type` reports

// Text form: a new orvi_malloc text the caller releases with orvi_free.
char* val_to_string(Value v);
// Text form as a string value; a string value is returned as it is.
Value val_to_string_value(Value v);
// Appends the text form to a builder (no temporary text).
void val_append_text(StringBuilder* sb, Value v);
// Writes the text form to standard output without a newline or flush.
void val_print(Value v);
// Null, booleans, numbers and built-ins have a text form of at most this
// many bytes, written into a caller's buffer without any allocation.
enum { VAL_SHORT_TEXT_MAX = 64 };
inline bool val_has_short_text(Value v) {
    return v.type != VAL_STRING && v.type != VAL_LIST && v.type != VAL_DICT && v.type != VAL_FUNCTION &&
           v.type != VAL_MODULE;
}
// The text form of such a value into `buf` (NUL-terminated); its length.
size_t val_short_text(Value v, char (&buf)[VAL_SHORT_TEXT_MAX]);

// A float truncated toward zero to a 64-bit integer, saturating at the
// limits; NaN gives 0. Shared by int(), range and indexing.
int64_t val_float_to_int(double number);

// ---- Lists -----------------------------------------------------------------
ValueList* list_new(int32_t capacity);
// Growing gives the old array back at once (gc_grow_array): `items` read
// before an append is stale after it, so code that can append, or run
// script code that can, reads `items` afresh afterwards.
void list_append(ValueList* list, Value v);
// Element reads and writes by position; negative positions count from the end.
Value list_get(ValueList* list, int64_t index);
void list_set(ValueList* list, int64_t index, Value v);
Value list_pop(ValueList* list);

// ---- Dictionaries ------------------------------------------------------------
ValueDict* dict_new(int32_t capacity);
void dict_set(ValueDict* dict, const char* key, Value v);
// Fast forms for keys that already are strings (no copy, cached hash).
void dict_set_str(ValueDict* dict, ObjString* key, Value v);
bool dict_find_str(ValueDict* dict, ObjString* key, Value* out);
bool dict_find(ValueDict* dict, const char* key, size_t length, Value* out);
// The slot of a key, or -1. A removal moves the later entries down one
// slot, so a slot remembered from earlier must be checked before use.
int32_t dict_slot_of(ValueDict* dict, const char* key, size_t length);
// Removes the entry of a key, keeping the order of the others; its value, or
// false when there is none. Costs time in proportion to the entries after it.
bool dict_remove_str(ValueDict* dict, ObjString* key, Value* out);
