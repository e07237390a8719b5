#include "value.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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

// The record and its bytes in one pointer-free block: `chars` points into
// the block itself, which keeps nothing else alive.
ObjString* str_alloc(int64_t length) {
    ObjString* s = static_cast<ObjString*>(gc_alloc_atomic(sizeof(ObjString) + static_cast<size_t>(length) + 1));
    s->chars = reinterpret_cast<char*>(s + 1);
    s->length = static_cast<int32_t>(length);
    s->hash = 0;
    s->chars[length] = '\0';
    return s;
}

ObjString* str_from(const char* text, size_t length) {
    if (length == 1) return str_byte(static_cast<uint8_t>(text[0]));
    ObjString* s = str_alloc(static_cast<int64_t>(length));
    if (length) memcpy(s->chars, text, length);
    return s;
}

ObjString* str_from_cstr(const char* text) { return str_from(text ? text : "", text ? strlen(text) : 0); }

// hash_bytes of one byte, worked out when compiled.
static constexpr uint32_t byte_hash(uint8_t byte) {
    uint32_t h = (2166136261u ^ byte) * 16777619u;
    return h ? h : 1;
}

// Each record points at its own bytes, as str_alloc lays a string out.
constexpr ByteStrings::ByteStrings() : of{} {
    for (int byte = 0; byte < 256; byte++) {
        ByteString& s = of[byte];
        s.bytes[0] = static_cast<char>(byte);
        s.head = ObjString{s.bytes, 1, byte_hash(static_cast<uint8_t>(byte))};
    }
}
static_assert(offsetof(ByteString, bytes) == sizeof(ObjString), "a string's bytes follow its record");

constinit ByteStrings str_bytes;

// Interned strings: one record per text, kept for the life of the process
// in a scanned array held by static data (the lookup table beside it is on
// the plain heap and only finds them).
namespace {
struct InternedStrings {
    size_t count = 0;
    size_t capacity = 0;
    std::unordered_map<const char*, ObjString*> by_name;
};
InternedStrings& interned_strings() {
    static InternedStrings* table = new InternedStrings();
    return *table;
}
}  // namespace

// In static data, which the collector scans: the array and every string in
// it stay reachable. (Not static: an unread variable could be optimised away.)
ObjString** str_interned_kept;

ObjString* str_intern(const char* text, size_t length) {
    const char* name = orvi_intern_len(text, length);
    InternedStrings& table = interned_strings();
    auto found = table.by_name.find(name);
    if (found != table.by_name.end()) return found->second;
    if (table.count == table.capacity) {
        size_t capacity = table.capacity ? table.capacity * 2 : 64;
        auto* kept = static_cast<ObjString**>(gc_alloc(sizeof(ObjString*) * capacity));
        for (size_t i = 0; i < table.count; i++) kept[i] = str_interned_kept[i];
        str_interned_kept = kept;
        table.capacity = capacity;
    }
    ObjString* s = str_from(text, length);
    str_hash(s);
    str_interned_kept[table.count++] = s;
    table.by_name.emplace(name, s);
    return s;
}

const char* str_terminated_copy(const ObjString* s) {
    return str_from(s->chars, static_cast<size_t>(s->length))->chars;
}

// The string over the first `length` bytes of a buffer.
static ObjString* str_over(StringBuffer* buffer, int64_t length) {
    auto* shared = static_cast<SharedString*>(gc_alloc(sizeof(SharedString)));
    shared->head = ObjString{buffer->bytes, static_cast<int32_t>(length), 0};
    shared->buffer = buffer;
    return &shared->head;
}

// A new buffer holding `left` and `n` bytes of `text`, with `spare` bytes of
// room for appends (within the size limit), and a string over its bytes.
static ObjString* str_buffered(const ObjString* left, const char* text, size_t n, int64_t spare) {
    int64_t length = left->length + static_cast<int64_t>(n);
    int64_t capacity = length + spare + 1;
    if (capacity > static_cast<int64_t>(SAFE_SIZE_LIMIT) + 1) capacity = static_cast<int64_t>(SAFE_SIZE_LIMIT) + 1;
    auto* buffer = static_cast<StringBuffer*>(gc_alloc_atomic(sizeof(StringBuffer) + static_cast<size_t>(capacity)));
    buffer->capacity = capacity;
    buffer->used = length;
    memcpy(buffer->bytes, left->chars, static_cast<size_t>(left->length));
    if (n) memcpy(buffer->bytes + left->length, text, n);
    buffer->bytes[length] = '\0';
    return str_over(buffer, length);
}

ObjString* str_concat(ObjString* left, const char* text, size_t n) {
    int64_t length = left->length + static_cast<int64_t>(n);
    if (!str_is_shared(left)) {
        // The first append of some length: most such strings are appended
        // to no further, so the room to spare is a quarter.
        if (length >= STR_BUFFER_MIN) return str_buffered(left, text, n, length / 4 + 16);
    } else if (StringBuffer* buffer = reinterpret_cast<SharedString*>(left)->buffer; buffer->used == left->length) {
        // Nothing has used the space past this string's end: claim it.
        if (length < buffer->capacity) {
            memcpy(buffer->bytes + left->length, text, n);
            buffer->bytes[length] = '\0';
            buffer->used = length;
            return str_over(buffer, length);
        }
        return str_buffered(left, text, n, length);  // full: double
    }
    // Short, or a second string grown from the same prefix (a branch, not
    // one string being built): a plain copy.
    ObjString* s = str_alloc(length);
    memcpy(s->chars, left->chars, static_cast<size_t>(left->length));
    if (n) memcpy(s->chars + left->length, text, n);
    return s;
}

static inline bool str_equal_bytes(const ObjString* s, const char* text, size_t length) {
    return static_cast<size_t>(s->length) == length && memcmp(s->chars, text, length) == 0;
}

// ---- Constructors ------------------------------------------------------------

Value val_string(const char* text) { return val_obj_string(str_from_cstr(text)); }

Value val_string_len(const char* text, size_t length) { return val_obj_string(str_from(text, length)); }

Value val_list() {
    Value v;
    v.type = VAL_LIST;
    v.as.list = list_new(8);
    return v;
}

Value val_dict() {
    Value v;
    v.type = VAL_DICT;
    v.as.dict = dict_new(8);
    return v;
}

Value val_builtin(BuiltinFn fn) {
    Value v;
    v.type = VAL_BUILTIN;
    v.as.builtin = fn;
    return v;
}

Value val_function(const char* name, Proto* proto, Box** upvalues) {
    // The name is interned, so it lives as long as the process; the record
    // keeps the code and the captured variables reachable for the collector.
    FunctionValue* fn = static_cast<FunctionValue*>(gc_alloc(sizeof(FunctionValue)));
    fn->name = name;
    fn->proto = proto;
    fn->upvalues = upvalues;
    Value v;
    v.type = VAL_FUNCTION;
    v.as.function = fn;
    return v;
}

Value val_module(const char* name) {
    ModuleValue* mod = static_cast<ModuleValue*>(gc_alloc(sizeof(ModuleValue)));
    mod->name = orvi_intern(name ? name : "module");
    mod->members = dict_new(16);
    Value v;
    v.type = VAL_MODULE;
    v.as.module = mod;
    return v;
}

// ---- Properties ----------------------------------------------------------------

bool val_is_truthy(Value v) {
    switch (v.type) {
        case VAL_NULL: return false;
        case VAL_BOOL: return v.as.boolean;
        case VAL_INT: return v.as.integer != 0;
        case VAL_FLOAT: return v.as.number != 0.0;  // NaN is true
        case VAL_STRING: return v.as.string && v.as.string->length > 0;
        case VAL_LIST: return v.as.list && v.as.list->count > 0;
        case VAL_DICT: return v.as.dict && v.as.dict->count > 0;
        default: return true;
    }
}

static inline bool str_equals(const ObjString* a, const ObjString* b) {
    if (a == b) return true;
    if (a->length != b->length) return false;
    if (a->hash && b->hash && a->hash != b->hash) return false;
    return memcmp(a->chars, b->chars, static_cast<size_t>(a->length)) == 0;
}

bool val_equals(Value a, Value b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case VAL_NULL: return true;
        case VAL_BOOL: return a.as.boolean == b.as.boolean;
        case VAL_INT: return a.as.integer == b.as.integer;
        case VAL_FLOAT: return a.as.number == b.as.number;
        case VAL_STRING: return str_equals(a.as.string, b.as.string);
        case VAL_LIST: return a.as.list == b.as.list;
        case VAL_DICT: return a.as.dict == b.as.dict;
        case VAL_BUILTIN: return a.as.builtin == b.as.builtin;
        case VAL_FUNCTION: return a.as.function == b.as.function;
        case VAL_MODULE: return a.as.module == b.as.module;
        case VAL_UNBOUND:
        case VAL_BOX:
        case VAL_METHOD: break;  // never a script's value
    }
    return false;
}

static inline int32_t sign_of_double(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

int32_t val_compare(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT)
        return a.as.integer < b.as.integer ? -1 : (a.as.integer > b.as.integer ? 1 : 0);
    if (a.type == VAL_FLOAT && b.type == VAL_FLOAT)
        return a.as.number < b.as.number ? -1 : (a.as.number > b.as.number ? 1 : 0);
    if (a.type == VAL_INT && b.type == VAL_FLOAT)
        return sign_of_double(static_cast<double>(a.as.integer) - b.as.number);
    if (a.type == VAL_FLOAT && b.type == VAL_INT)
        return sign_of_double(a.as.number - static_cast<double>(b.as.integer));
    if (a.type == VAL_STRING && b.type == VAL_STRING) {
        const ObjString* x = a.as.string;
        const ObjString* y = b.as.string;
        size_t common = static_cast<size_t>(x->length < y->length ? x->length : y->length);
        int c = memcmp(x->chars, y->chars, common);  // memcmp compares unsigned bytes
        if (c != 0) return c < 0 ? -1 : 1;
        return x->length < y->length ? -1 : (x->length > y->length ? 1 : 0);
    }
    return 0;
}

const char* val_type_name(Value v) {
    switch (v.type) {
        case VAL_NULL: return "null";
        case VAL_BOOL: return "bool";
        case VAL_INT: return "int";
        case VAL_FLOAT: return "float";
        case VAL_STRING: return "string";
        case VAL_LIST: return "list";
        case VAL_DICT: return "dict";
        case VAL_BUILTIN: return "function";
        case VAL_FUNCTION: return "function";
        case VAL_MODULE: return "module";
        case VAL_UNBOUND:
        case VAL_BOX:
        case VAL_METHOD: break;  // never a script's value
    }
    return "unknown";
}

// ---- Text form ---------------------------------------------------------------------

// The text forms of null, booleans, numbers and built-ins fit a small
// buffer; functions and modules, whose names have no length limit, and
// containers are built in a StringBuilder.
enum { SCALAR_TEXT_MAX = VAL_SHORT_TEXT_MAX };

static inline bool has_short_text(Value v) { return val_has_short_text(v); }

// Decimal text of an integer, as "%ld" gives it, without the cost of a
// formatted-printing call (integers are what scripts print most).
static size_t int_text(int64_t value, char* buf) {
    char digits[24];
    size_t n = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    size_t length = 0;
    if (value < 0) buf[length++] = '-';
    while (n) buf[length++] = digits[--n];
    buf[length] = '\0';
    return length;
}

size_t val_short_text(Value v, char (&buf)[VAL_SHORT_TEXT_MAX]) {
    int n;
    switch (v.type) {
        case VAL_NULL: memcpy(buf, "null", 5); return 4;
        case VAL_BOOL:
            if (v.as.boolean) { memcpy(buf, "true", 5); return 4; }
            memcpy(buf, "false", 6);
            return 5;
        case VAL_INT: return int_text(v.as.integer, buf);
        case VAL_FLOAT: n = snprintf(buf, sizeof buf, "%g", v.as.number); break;
        case VAL_BUILTIN: n = snprintf(buf, sizeof buf, "<builtin function>"); break;
        default: n = snprintf(buf, sizeof buf, "<unknown>"); break;
    }
    if (n < 0) n = 0;
    return static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
}

// "<function name>" or "<module name>", whole however long the name is.
static void append_named(StringBuilder* sb, Value v) {
    const char* prefix = v.type == VAL_FUNCTION ? "<function " : "<module ";
    const char* name = v.type == VAL_FUNCTION ? (v.as.function->name ? v.as.function->name : "anonymous")
                                              : v.as.module->name;
    sb_append(sb, prefix);
    sb_append(sb, name);
    sb_append_char(sb, '>');
}

// The containers on the way from the outermost value to the one being
// printed. A container met again on that way is a cycle and prints as
// "[...]" or "{...}". Shallow paths are searched linearly; very deep ones
// spill into a hash set so that printing stays linear in the nesting depth.
// Every container here is also reachable from the value being printed, so
// the collector never depends on this record.
struct PrintPath {
    enum { INLINE = 32 };
    const void* near[INLINE];
    int32_t depth = 0;
    std::unordered_set<const void*>* deep = nullptr;

    ~PrintPath() { delete deep; }

    bool contains(const void* p) const {
        int32_t shallow = depth < INLINE ? depth : INLINE;
        for (int32_t i = 0; i < shallow; i++)
            if (near[i] == p) return true;
        return deep && deep->count(p) != 0;
    }
    void push(const void* p) {
        if (depth < INLINE) {
            near[depth] = p;
        } else {
            if (!deep) deep = new std::unordered_set<const void*>();
            deep->insert(p);
        }
        depth++;
    }
    void pop(const void* p) {
        depth--;
        if (depth >= INLINE) deep->erase(p);
    }
};

static void append_text(StringBuilder* sb, Value v, PrintPath* path);

static void enter_container(const void* p, PrintPath* path) {
    if (orvi_stack_exhausted()) orvi_panic("Value nesting too deep to print.");
    path->push(p);
}

static void append_list(StringBuilder* sb, ValueList* list, PrintPath* path) {
    if (path->contains(list)) {
        sb_append_len(sb, "[...]", 5);
        return;
    }
    enter_container(list, path);
    sb_append_char(sb, '[');
    for (int32_t i = 0; i < list->count; i++) {
        if (i) sb_append_len(sb, ", ", 2);
        append_text(sb, list->items[i], path);
    }
    sb_append_char(sb, ']');
    path->pop(list);
}

static void append_dict(StringBuilder* sb, ValueDict* dict, PrintPath* path) {
    if (path->contains(dict)) {
        sb_append_len(sb, "{...}", 5);
        return;
    }
    enter_container(dict, path);
    sb_append_char(sb, '{');
    for (int32_t i = 0; i < dict->count; i++) {
        if (i) sb_append_len(sb, ", ", 2);
        ObjString* key = dict->keys[i];
        sb_append_len(sb, key->chars, static_cast<size_t>(key->length));
        sb_append_len(sb, ": ", 2);
        append_text(sb, dict->values[i], path);
    }
    sb_append_char(sb, '}');
    path->pop(dict);
}

// Kept out of line so that the formatting buffer is not part of every frame
// of the container recursion.
__attribute__((noinline)) static void append_scalar(StringBuilder* sb, Value v) {
    char buf[SCALAR_TEXT_MAX];
    size_t n = val_short_text(v, buf);
    sb_append_len(sb, buf, n);
}

static void append_text(StringBuilder* sb, Value v, PrintPath* path) {
    switch (v.type) {
        case VAL_STRING: sb_append_len(sb, v.as.string->chars, static_cast<size_t>(v.as.string->length)); return;
        case VAL_LIST: append_list(sb, v.as.list, path); return;
        case VAL_DICT: append_dict(sb, v.as.dict, path); return;
        case VAL_FUNCTION:
        case VAL_MODULE: append_named(sb, v); return;
        default: append_scalar(sb, v); return;
    }
}

void val_append_text(StringBuilder* sb, Value v) {
    if (v.type == VAL_LIST || v.type == VAL_DICT) {
        PrintPath path;
        append_text(sb, v, &path);
        return;
    }
    append_text(sb, v, nullptr);  // scalars and strings never reach the path
}

static char* text_copy(const char* text, size_t n) {
    char* out = static_cast<char*>(orvi_malloc(n + 1));
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

char* val_to_string(Value v) {
    if (v.type == VAL_STRING) return text_copy(v.as.string->chars, static_cast<size_t>(v.as.string->length));
    if (has_short_text(v)) {
        char buf[SCALAR_TEXT_MAX];
        size_t n = val_short_text(v, buf);
        return text_copy(buf, n);
    }
    StringBuilder sb;
    sb_init(&sb);
    val_append_text(&sb, v);
    return sb_finish(&sb);
}

Value val_to_string_value(Value v) {
    if (v.type == VAL_STRING) return v;
    if (has_short_text(v)) {
        char buf[SCALAR_TEXT_MAX];
        size_t n = val_short_text(v, buf);
        return val_string_len(buf, n);
    }
    StringBuilder sb;
    sb_init(&sb);
    val_append_text(&sb, v);
    Value out = val_string_len(sb.data, sb.length);
    sb_free(&sb);
    return out;
}

void val_print(Value v) {
    if (v.type == VAL_STRING) {
        orvi_out_write(v.as.string->chars, static_cast<size_t>(v.as.string->length));
        return;
    }
    if (has_short_text(v)) {
        char buf[SCALAR_TEXT_MAX];
        size_t n = val_short_text(v, buf);
        orvi_out_write(buf, n);
        return;
    }
    StringBuilder sb;
    sb_init(&sb);
    val_append_text(&sb, v);
    orvi_out_write(sb.data, sb.length);
    sb_free(&sb);
}

// ---- Lists ------------------------------------------------------------------------------

enum { CONTAINER_MAX = INT32_MAX };

// Doubles a capacity, staying within the signed 32-bit count.
static int32_t grown_capacity(int32_t capacity, const char* what) {
    if (capacity >= CONTAINER_MAX) orvi_panic("%s cannot hold more than %d entries.", what, CONTAINER_MAX);
    if (capacity < 1) return 8;
    return capacity > CONTAINER_MAX / 2 ? CONTAINER_MAX : capacity * 2;
}

ValueList* list_new(int32_t capacity) {
    if (capacity < 1) capacity = 8;
    ValueList* list = static_cast<ValueList*>(gc_alloc(sizeof(ValueList)));
    list->items = static_cast<Value*>(gc_alloc_array(sizeof(Value) * static_cast<size_t>(capacity)));
    list->count = 0;
    list->capacity = capacity;
    return list;
}

// The array belongs to its list alone (slices and copies get their own),
// so the old one is given back as soon as the values have moved.
void list_append(ValueList* list, Value v) {
    if (list->count >= list->capacity) {
        int32_t capacity = grown_capacity(list->capacity, "A list");
        list->items = static_cast<Value*>(gc_grow_array(list->items, sizeof(Value) * static_cast<size_t>(list->count),
                                                        sizeof(Value) * static_cast<size_t>(capacity)));
        list->capacity = capacity;
    }
    list->items[list->count++] = v;
}

// Negative positions count from the end; every 64-bit position is checked,
// and the one reported is the position after counting from the end.
Value list_get(ValueList* list, int64_t index) {
    if (index < 0) index += list->count;
    if (index < 0 || index >= list->count)
        orvi_panic("IndexError: List index %lld out of bounds (length %d).", static_cast<long long>(index), list->count);
    return list->items[index];
}

void list_set(ValueList* list, int64_t index, Value v) {
    if (index < 0) index += list->count;
    if (index < 0 || index >= list->count)
        orvi_panic("IndexError: List assignment index %lld out of range (length %d).", static_cast<long long>(index),
                   list->count);
    list->items[index] = v;
}

Value list_pop(ValueList* list) {
    if (list->count == 0) orvi_panic("Runtime Error: Cannot pop from empty list.");
    return list->items[--list->count];
}

// ---- Dictionaries ----------------------------------------------------------------------------
//
// Entries live in insertion order in the parallel `keys` / `values` arrays.
// Small dictionaries (most of them: literals, module members, records) are
// searched linearly, comparing cached hashes first. Beyond DICT_LINEAR_MAX
// entries an open-addressing index of slot numbers and hashes (linear
// probing, at most half full) is kept beside the arrays. Keys are compared by
// identity, else by length and bytes; the hash only rules entries out.

enum { DICT_LINEAR_MAX = 8 };

ValueDict* dict_new(int32_t capacity) {
    if (capacity < 1) capacity = 8;
    ValueDict* dict = static_cast<ValueDict*>(gc_alloc(sizeof(ValueDict)));
    dict->keys = static_cast<ObjString**>(gc_alloc_array(sizeof(ObjString*) * static_cast<size_t>(capacity)));
    dict->values = static_cast<Value*>(gc_alloc_array(sizeof(Value) * static_cast<size_t>(capacity)));
    dict->count = 0;
    dict->capacity = capacity;
    dict->index = nullptr;
    dict->index_capacity = 0;
    return dict;
}

static inline bool key_matches(const ObjString* key, uint32_t hash, const char* text, size_t length) {
    return key->hash == hash && str_equal_bytes(key, text, length);
}

// Slot of the key, or -1. `same`, when given, is the key as a string: the
// entry that holds that very string matches without comparing bytes.
static int32_t dict_slot(const ValueDict* dict, uint32_t hash, const char* text, size_t length,
                         const ObjString* same = nullptr) {
    if (!dict->index) {
        for (int32_t i = 0; i < dict->count; i++)
            if (dict->keys[i] == same || key_matches(dict->keys[i], hash, text, length)) return i;
        return -1;
    }
    uint32_t mask = static_cast<uint32_t>(dict->index_capacity) - 1;
    for (uint32_t cell = hash & mask;; cell = (cell + 1) & mask) {
        DictCell entry = dict->index[cell];
        if (entry.slot < 0) return -1;
        if (entry.hash != hash) continue;
        const ObjString* key = dict->keys[entry.slot];
        if (key == same || str_equal_bytes(key, text, length)) return entry.slot;
    }
}

static void index_put(DictCell* index, int32_t index_capacity, uint32_t hash, int32_t slot) {
    uint32_t mask = static_cast<uint32_t>(index_capacity) - 1;
    uint32_t cell = hash & mask;
    while (index[cell].slot >= 0) cell = (cell + 1) & mask;
    index[cell] = DictCell{slot, hash};
}

static void index_rebuild(ValueDict* dict, int32_t index_capacity) {
    // Slot numbers and hashes hold no pointers: the collector need not scan them.
    size_t bytes = sizeof(DictCell) * static_cast<size_t>(index_capacity);
    auto* index = static_cast<DictCell*>(gc_alloc_atomic(bytes));
    memset(index, 0xff, bytes);  // every slot -1
    for (int32_t i = 0; i < dict->count; i++) index_put(index, index_capacity, dict->keys[i]->hash, i);
    if (dict->index) gc_release(dict->index);
    dict->index = index;
    dict->index_capacity = index_capacity;
}

// Appends a new entry; the key's hash is already cached.
static void dict_append(ValueDict* dict, ObjString* key, Value v) {
    if (dict->count >= dict->capacity) {
        // Like a list's array, each of these belongs to its dictionary alone.
        int32_t capacity = grown_capacity(dict->capacity, "A dictionary");
        size_t count = static_cast<size_t>(dict->count);
        dict->keys = static_cast<ObjString**>(gc_grow_array(dict->keys, sizeof(ObjString*) * count,
                                                             sizeof(ObjString*) * static_cast<size_t>(capacity)));
        dict->values = static_cast<Value*>(
            gc_grow_array(dict->values, sizeof(Value) * count, sizeof(Value) * static_cast<size_t>(capacity)));
        dict->capacity = capacity;
    }
    int32_t slot = dict->count++;
    dict->keys[slot] = key;
    dict->values[slot] = v;
    if (dict->index) {
        // Keep the index at most half full.
        if (static_cast<int64_t>(dict->count) * 2 > dict->index_capacity)
            index_rebuild(dict, dict->index_capacity * 2);
        else
            index_put(dict->index, dict->index_capacity, key->hash, slot);
    } else if (dict->count > DICT_LINEAR_MAX) {
        index_rebuild(dict, 64);
    }
}

void dict_set(ValueDict* dict, const char* key, Value v) {
    if (!key) key = "";
    size_t length = strlen(key);
    uint32_t hash = hash_bytes(key, length);
    int32_t slot = dict_slot(dict, hash, key, length);
    if (slot >= 0) {
        dict->values[slot] = v;
        return;
    }
    ObjString* copy = str_from(key, length);
    copy->hash = hash;
    dict_append(dict, copy, v);
}

void dict_set_str(ValueDict* dict, ObjString* key, Value v) {
    // Strings never change, so the dictionary may share the caller's key.
    uint32_t hash = str_hash(key);
    int32_t slot = dict_slot(dict, hash, key->chars, static_cast<size_t>(key->length), key);
    if (slot >= 0) {
        dict->values[slot] = v;
        return;
    }
    dict_append(dict, key, v);
}

int32_t dict_slot_of(ValueDict* dict, const char* key, size_t length) {
    return dict_slot(dict, hash_bytes(key, length), key, length);
}

bool dict_find(ValueDict* dict, const char* key, size_t length, Value* out) {
    int32_t slot = dict_slot(dict, hash_bytes(key, length), key, length);
    if (slot < 0) return false;
    if (out) *out = dict->values[slot];
    return true;
}

bool dict_find_str(ValueDict* dict, ObjString* key, Value* out) {
    int32_t slot = dict_slot(dict, str_hash(key), key->chars, static_cast<size_t>(key->length), key);
    if (slot < 0) return false;
    if (out) *out = dict->values[slot];
    return true;
}

// The index cell that holds a slot, found by probing from its key's hash.
static uint32_t index_cell_of(const ValueDict* dict, int32_t slot) {
    uint32_t mask = static_cast<uint32_t>(dict->index_capacity) - 1;
    uint32_t cell = dict->keys[slot]->hash & mask;
    while (dict->index[cell].slot != slot) cell = (cell + 1) & mask;
    return cell;
}

// Empties a cell of the index, moving later cells of the same probe run
// back so that every key stays reachable from its home cell.
static void index_delete(ValueDict* dict, uint32_t cell) {
    uint32_t mask = static_cast<uint32_t>(dict->index_capacity) - 1;
    uint32_t hole = cell;
    for (uint32_t next = (hole + 1) & mask; dict->index[next].slot >= 0; next = (next + 1) & mask) {
        uint32_t home = dict->index[next].hash & mask;
        // The entry may move into the hole unless its home lies after the
        // hole, on the way from the hole to where the entry is.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            dict->index[hole] = dict->index[next];
            hole = next;
        }
    }
    dict->index[hole].slot = -1;
}

bool dict_remove_str(ValueDict* dict, ObjString* key, Value* out) {
    int32_t slot = dict_slot(dict, str_hash(key), key->chars, static_cast<size_t>(key->length), key);
    if (slot < 0) return false;
    if (out) *out = dict->values[slot];
    if (dict->index) {
        index_delete(dict, index_cell_of(dict, slot));
        for (int32_t later = slot + 1; later < dict->count; later++) dict->index[index_cell_of(dict, later)].slot = later - 1;
    }
    size_t after = static_cast<size_t>(dict->count - slot - 1);
    memmove(&dict->keys[slot], &dict->keys[slot + 1], sizeof(ObjString*) * after);
    memmove(&dict->values[slot], &dict->values[slot + 1], sizeof(Value) * after);
    dict->count--;
    // The freed slot must not keep its old key and value alive.
    dict->keys[dict->count] = nullptr;
    dict->values[dict->count] = val_null();
    return true;
}

// ---- Numbers ----------------------------------------------------------------------------------

int64_t val_float_to_int(double number) {
    if (std::isnan(number)) return 0;
    // 2^63 is exactly representable; everything at or beyond it saturates.
    if (number >= 9223372036854775808.0) return INT64_MAX;
    if (number <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(number);
}
