// What the units of the built-in methods share: the one vocabulary for
// reading a method's arguments and reporting wrong ones, a text builder
// that frees itself when a runtime error unwinds through it, and the
// method functions each unit gives the table in methods.cpp.
#pragma once

#include <cstdint>

#include "common.h"
#include "methods.h"
#include "value.h"

// ---- Arguments --------------------------------------------------------------
// Errors name the method as `name()` and end with the call's line.

// A method called with fewer than `needed` arguments.
void method_require(MethodArgs* args, int32_t needed, const char* method);

// "Runtime TypeError: <method>() expects <wanted>, got <type of got>".
[[noreturn]] void method_type_error(MethodArgs* args, const char* method, const char* wanted, Value got);

// Argument i, which must be a string.
ObjString* method_string_arg(MethodArgs* args, int32_t index, const char* method);

// Argument i as a whole number: an integer, or a float truncated toward zero.
int64_t method_int_arg(MethodArgs* args, int32_t index, const char* method);

// The arguments of slice(start, end), read before the receiver's length
// is: evaluating them may change a list. A null start is 0, a missing or
// null end is the end.
struct SliceArgs {
    int64_t start;
    int64_t end;
    bool to_end;
};
SliceArgs method_slice_args(MethodArgs* args, const char* method);

// The range [start, end) such a slice picks from `length` items: negative
// positions count from the end, positions out of range are clamped, and an
// end before the start gives an empty range.
struct SliceRange {
    int64_t start;
    int64_t end;
};
SliceRange slice_range(SliceArgs slice, int64_t length);

// A position counted from the end when negative, then clamped to [0, length].
int64_t clamp_position(int64_t position, int64_t length);

// A string result over the size limit.
[[noreturn]] void method_result_too_long(MethodArgs* args);

// ---- Building text ---------------------------------------------------------------

// A StringBuilder released when it goes out of scope, also by a runtime
// error unwinding through its owner.
struct TextBuffer {
    StringBuilder sb;
    TextBuffer() { sb_init(&sb); }
    ~TextBuffer() { sb_free(&sb); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    Value to_string() const { return val_string_len(sb.data, sb.length); }
};

// ---- The methods of each unit -------------------------------------------------------

// string_methods.cpp
Value string_upper(Value s, MethodArgs* args);
Value string_lower(Value s, MethodArgs* args);
Value string_split(Value s, MethodArgs* args);
Value string_trim(Value s, MethodArgs* args);
Value string_replace(Value s, MethodArgs* args);
Value string_find(Value s, MethodArgs* args);
Value string_contains(Value s, MethodArgs* args);
Value string_startswith(Value s, MethodArgs* args);
Value string_endswith(Value s, MethodArgs* args);
Value string_slice(Value s, MethodArgs* args);
Value string_repeat(Value s, MethodArgs* args);

// format.cpp: "...".format(arguments)
Value string_format(Value s, MethodArgs* args);

// sort.cpp: list.sort() and list.sort(f)
Value list_sort(Value l, MethodArgs* args);
