// The built-in methods of strings. Strings are byte strings: positions and
// lengths count bytes, and only ASCII letters and white space are told
// apart from other bytes. Every method that changes nothing may return its
// receiver, since strings never change.
#include <cstring>

#include "method_support.h"

namespace {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline size_t size_of(const ObjString* s) { return static_cast<size_t>(s->length); }

// The first place of `needle` in `haystack` at or after `from`, or null.
//
// memmem is given a window after `from` that doubles until it holds a
// match or reaches the end, so that finding the next match costs time in
// proportion to the distance to it, not to the rest of the haystack: a
// split or replace with many matches stays linear even where each call's
// arguments are checked whole (the sanitizer builds).
const char* find_bytes(const ObjString* haystack, size_t from, const ObjString* needle) {
    size_t n = size_of(needle);
    const char* start = haystack->chars + from;
    size_t left = size_of(haystack) - from;
    if (n == 1) return static_cast<const char*>(memchr(start, static_cast<unsigned char>(needle->chars[0]), left));
    for (size_t window = 2 * n + 64;; window *= 2) {
        if (left < n) return nullptr;
        size_t searched = window < left ? window : left;
        const char* found = static_cast<const char*>(memmem(start, searched, needle->chars, n));
        if (found || searched == left) return found;
    }
}

// A piece of a string as a string of its own (a single byte is shared).
inline Value piece(const char* start, size_t length) { return val_string_len(start, length); }

inline char with_case(char c, bool upper) {
    if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

Value with_case(Value text, bool upper) {
    int64_t length = val_strlen(text);
    const char* source = text.as.string->chars;
    if (length == 1) return val_obj_string(str_byte(static_cast<uint8_t>(with_case(source[0], upper))));
    ObjString* result = str_alloc(length);
    char* out = result->chars;  // held apart: a store through it could change `result->chars`
    for (int64_t i = 0; i < length; i++) out[i] = with_case(source[i], upper);
    return val_obj_string(result);
}

Value split_on_space(const ObjString* s) {
    Value result = val_list();
    const char* at = s->chars;
    const char* end = at + s->length;
    for (;;) {
        while (at < end && is_space(*at)) at++;
        if (at == end) return result;
        const char* start = at;
        while (at < end && !is_space(*at)) at++;
        list_append(result.as.list, piece(start, static_cast<size_t>(at - start)));
    }
}

Value split_bytes(const ObjString* s) {
    Value result;
    result.type = VAL_LIST;
    result.as.list = list_new(static_cast<int32_t>(s->length > 8 ? s->length : 8));
    for (int64_t i = 0; i < s->length; i++)
        list_append(result.as.list, val_obj_string(str_byte(static_cast<uint8_t>(s->chars[i]))));
    return result;
}

Value split_on(const ObjString* s, const ObjString* separator) {
    Value result = val_list();
    size_t from = 0;
    while (const char* found = find_bytes(s, from, separator)) {
        size_t at = static_cast<size_t>(found - s->chars);
        list_append(result.as.list, piece(s->chars + from, at - from));
        from = at + size_of(separator);
    }
    list_append(result.as.list, piece(s->chars + from, size_of(s) - from));
    return result;
}

}  // namespace

Value string_upper(Value s, MethodArgs*) { return with_case(s, true); }
Value string_lower(Value s, MethodArgs*) { return with_case(s, false); }

// split(): runs of white space separate, and no piece is empty; split(""):
// every byte; split(sep): the pieces between the separators, empty ones too.
Value string_split(Value s, MethodArgs* args) {
    Value separator = args->count >= 1 ? method_arg(args, 0) : val_null();
    if (separator.type == VAL_NULL) return split_on_space(s.as.string);
    if (separator.type != VAL_STRING) method_type_error(args, "split", "a string", separator);
    if (separator.as.string->length == 0) return split_bytes(s.as.string);
    return split_on(s.as.string, separator.as.string);
}

Value string_trim(Value s, MethodArgs*) {
    const char* start = s.as.string->chars;
    const char* end = start + s.as.string->length;
    while (start < end && is_space(*start)) start++;
    while (end > start && is_space(end[-1])) end--;
    if (end - start == s.as.string->length) return s;
    return val_string_len(start, static_cast<size_t>(end - start));
}

// Every occurrence, left to right, without overlaps; counted first, so that
// the result is made in one piece.
Value string_replace(Value s, MethodArgs* args) {
    method_require(args, 2, "replace");
    ObjString* old_text = method_string_arg(args, 0, "replace");
    ObjString* new_text = method_string_arg(args, 1, "replace");
    const ObjString* text = s.as.string;
    if (old_text->length == 0) return s;
    int64_t occurrences = 0;
    for (const char* found = find_bytes(text, 0, old_text); found;
         found = find_bytes(text, static_cast<size_t>(found - text->chars) + size_of(old_text), old_text))
        occurrences++;
    if (occurrences == 0) return s;
    int64_t growth = new_text->length - old_text->length;
    if (growth > 0 && occurrences > (SAFE_SIZE_LIMIT - text->length) / growth) method_result_too_long(args);
    int64_t length = text->length + occurrences * growth;
    // A one-byte result is built on the stack and then shared.
    char one[2];
    ObjString* result = length == 1 ? nullptr : str_alloc(length);
    char* out = result ? result->chars : one;
    size_t from = 0;
    while (const char* found = find_bytes(text, from, old_text)) {
        size_t at = static_cast<size_t>(found - text->chars);
        memcpy(out, text->chars + from, at - from);
        out += at - from;
        memcpy(out, new_text->chars, size_of(new_text));
        out += new_text->length;
        from = at + size_of(old_text);
    }
    memcpy(out, text->chars + from, size_of(text) - from);
    return val_obj_string(result ? result : str_byte(static_cast<uint8_t>(one[0])));
}

Value string_find(Value s, MethodArgs* args) {
    method_require(args, 1, "find");
    const char* found = find_bytes(s.as.string, 0, method_string_arg(args, 0, "find"));
    return val_int(found ? found - s.as.string->chars : -1);
}

Value string_contains(Value s, MethodArgs* args) {
    method_require(args, 1, "contains");
    return val_bool(find_bytes(s.as.string, 0, method_string_arg(args, 0, "contains")) != nullptr);
}

Value string_startswith(Value s, MethodArgs* args) {
    method_require(args, 1, "startswith");
    const ObjString* prefix = method_string_arg(args, 0, "startswith");
    const ObjString* text = s.as.string;
    return val_bool(prefix->length <= text->length && memcmp(text->chars, prefix->chars, size_of(prefix)) == 0);
}

Value string_endswith(Value s, MethodArgs* args) {
    method_require(args, 1, "endswith");
    const ObjString* suffix = method_string_arg(args, 0, "endswith");
    const ObjString* text = s.as.string;
    return val_bool(suffix->length <= text->length &&
                    memcmp(text->chars + (text->length - suffix->length), suffix->chars, size_of(suffix)) == 0);
}

Value string_slice(Value s, MethodArgs* args) {
    SliceArgs slice = method_slice_args(args, "slice");
    SliceRange range = slice_range(slice, s.as.string->length);
    if (range.start == 0 && range.end == s.as.string->length) return s;
    return piece(s.as.string->chars + range.start, static_cast<size_t>(range.end - range.start));
}

// repeat(n): n copies; none for n of 0 or less. The copies double, so that
// the work is a few large copies.
Value string_repeat(Value s, MethodArgs* args) {
    method_require(args, 1, "repeat");
    int64_t times = method_int_arg(args, 0, "repeat");
    const ObjString* text = s.as.string;
    if (times <= 0 || text->length == 0) return val_string_len("", 0);
    if (times > SAFE_SIZE_LIMIT / text->length) method_result_too_long(args);
    int64_t total = text->length * times;
    if (total == 1) return s;
    ObjString* result = str_alloc(total);
    memcpy(result->chars, text->chars, size_of(text));
    for (int64_t filled = text->length; filled < total;) {
        int64_t n = filled < total - filled ? filled : total - filled;
        memcpy(result->chars + filled, result->chars, static_cast<size_t>(n));
        filled += n;
    }
    return val_obj_string(result);
}
