// Operators: the rules of the arithmetic, comparison and unary operators on
// values, and their errors. Every caller applies an operator through this
// unit: the virtual machine's inline paths, compound assignments to names, indices
// and members, and the general path. Two integers or two floats are answered
// inline; every other pairing goes to the out-of-line general form.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "value.h"

// ---- Integers wrap around ---------------------------------------------------
// Two's-complement wrap-around without signed overflow: the operation is done
// on the unsigned representation and converted back (modular since C++20).
inline int64_t op_wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t op_wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t op_wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// ---- The general forms --------------------------------------------------------
// Each arithmetic operator on any two values: numbers (an integer and a float
// give a float), `+` with a string operand concatenates text forms, anything
// else is the operator's runtime error.
Value op_add(Value a, Value b);
Value op_sub(Value a, Value b);
Value op_mul(Value a, Value b);
Value op_div(Value a, Value b);
Value op_mod(Value a, Value b);

// Any binary operator but the short-circuit ones on any two values; `line`
// is the operator's, for the report of an operator the language lacks.
Value op_binary_general(TokenType op, Value a, Value b, int32_t line);

// Unary minus (numbers only) and logical negation.
Value op_negate(Value v, int32_t line);

// ---- Fast paths -------------------------------------------------------------------

// The binary operators on two integers, answered in place; false leaves the
// case (a division, a zero or -1 divisor of `%`) to the general form.
inline bool op_int_binary(TokenType op, int64_t x, int64_t y, Value* out) {
    switch (op) {
        case TOKEN_PLUS: *out = val_int(op_wrap_add(x, y)); return true;
        case TOKEN_MINUS: *out = val_int(op_wrap_sub(x, y)); return true;
        case TOKEN_STAR: *out = val_int(op_wrap_mul(x, y)); return true;
        case TOKEN_LT: *out = val_bool(x < y); return true;
        case TOKEN_LE: *out = val_bool(x <= y); return true;
        case TOKEN_GT: *out = val_bool(x > y); return true;
        case TOKEN_GE: *out = val_bool(x >= y); return true;
        case TOKEN_EQ: *out = val_bool(x == y); return true;
        case TOKEN_NEQ: *out = val_bool(x != y); return true;
        case TOKEN_PERCENT:
            if (y == 0 || y == -1) return false;
            *out = val_int(x % y);
            return true;
        default: return false;
    }
}

// The same for two floats. An ordering with NaN compares as "equal", so
// `<=` and `>=` are the negations of `>` and `<`.
inline bool op_float_binary(TokenType op, double x, double y, Value* out) {
    switch (op) {
        case TOKEN_PLUS: *out = val_float(x + y); return true;
        case TOKEN_MINUS: *out = val_float(x - y); return true;
        case TOKEN_STAR: *out = val_float(x * y); return true;
        case TOKEN_SLASH:
            if (y == 0.0) return false;
            *out = val_float(x / y);
            return true;
        case TOKEN_LT: *out = val_bool(x < y); return true;
        case TOKEN_LE: *out = val_bool(!(x > y)); return true;
        case TOKEN_GT: *out = val_bool(x > y); return true;
        case TOKEN_GE: *out = val_bool(!(x < y)); return true;
        case TOKEN_EQ: *out = val_bool(x == y); return true;
        case TOKEN_NEQ: *out = val_bool(!(x == y)); return true;
        default: return false;
    }
}

// A binary operator (not `and`/`or`) on two evaluated operands: numbers of
// one kind in place, everything else by the general form.
inline Value op_binary(TokenType op, Value a, Value b, int32_t line) {
    Value result;
    if (a.type == VAL_INT && b.type == VAL_INT) {
        if (op_int_binary(op, a.as.integer, b.as.integer, &result)) return result;
    } else if (a.type == VAL_FLOAT && b.type == VAL_FLOAT) {
        if (op_float_binary(op, a.as.number, b.as.number, &result)) return result;
    }
    return op_binary_general(op, a, b, line);
}

// `==` of the language, with the integer case in place.
inline bool op_equal(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return a.as.integer == b.as.integer;
    return val_equals(a, b);
}

// Truthiness with the boolean case in place.
inline bool op_truthy(Value v) { return v.type == VAL_BOOL ? v.as.boolean : val_is_truthy(v); }
