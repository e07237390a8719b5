#include "operators.h"

#include <cstring>

namespace {

// Widens a numeric pair to doubles; false when either operand is no number.
inline bool numeric_pair(Value a, Value b, double* x, double* y) {
    if (a.type == VAL_FLOAT) *x = a.as.number;
    else if (a.type == VAL_INT) *x = static_cast<double>(a.as.integer);
    else return false;
    if (b.type == VAL_FLOAT) *y = b.as.number;
    else if (b.type == VAL_INT) *y = static_cast<double>(b.as.integer);
    else return false;
    return true;
}

// The text of one concatenation operand: either borrowed string bytes, a
// short text in a local buffer, or a longer text in a builder.
struct OperandText {
    const char* data;
    size_t length;
    char buf[VAL_SHORT_TEXT_MAX];
    StringBuilder sb;
    bool built = false;

    explicit OperandText(Value v) {
        if (v.type == VAL_STRING) {
            data = v.as.string->chars;
            length = static_cast<size_t>(v.as.string->length);
        } else if (!val_has_short_text(v)) {
            sb_init(&sb);
            built = true;
            val_append_text(&sb, v);
            data = sb.data;
            length = sb.length;
        } else {
            length = val_short_text(v, buf);
            data = buf;
        }
    }
    ~OperandText() {
        if (built) sb_free(&sb);
    }
    OperandText(const OperandText&) = delete;
    OperandText& operator=(const OperandText&) = delete;
};

// A string on the left that is no longer short is appended to through a
// buffer (str_concat), so that a string built by `s += t` in a loop grows
// in amortised linear time; short strings are copied.
Value concatenate(Value a, Value b) {
    OperandText left(a);
    OperandText right(b);
    size_t total = left.length + right.length;
    if (total > static_cast<size_t>(SAFE_SIZE_LIMIT))
        orvi_panic("String concatenation exceeds limit (%d bytes).", SAFE_SIZE_LIMIT);
    if (a.type == VAL_STRING && str_append_buffers(a.as.string, static_cast<int64_t>(total)))
        return val_obj_string(str_concat(a.as.string, right.data, right.length));
    if (total == 1) return val_obj_string(str_byte(static_cast<uint8_t>(left.length ? left.data[0] : right.data[0])));
    ObjString* s = str_alloc(static_cast<int64_t>(total));
    if (left.length) memcpy(s->chars, left.data, left.length);
    if (right.length) memcpy(s->chars + left.length, right.data, right.length);
    return val_obj_string(s);
}

}  // namespace

Value op_add(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return val_int(op_wrap_add(a.as.integer, b.as.integer));
    double x, y;
    if (numeric_pair(a, b, &x, &y)) return val_float(x + y);
    if (a.type != VAL_STRING && b.type != VAL_STRING)
        orvi_panic("Runtime TypeError: Invalid operands for '+' operator.");
    return concatenate(a, b);
}

Value op_sub(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return val_int(op_wrap_sub(a.as.integer, b.as.integer));
    double x, y;
    if (numeric_pair(a, b, &x, &y)) return val_float(x - y);
    orvi_panic("Runtime TypeError: Invalid operands for '-' operator.");
}

Value op_mul(Value a, Value b) {
    if (a.type == VAL_INT && b.type == VAL_INT) return val_int(op_wrap_mul(a.as.integer, b.as.integer));
    double x, y;
    if (numeric_pair(a, b, &x, &y)) return val_float(x * y);
    orvi_panic("Runtime TypeError: Invalid operands for '*' operator.");
}

// `/` always gives a float; the operand types are checked before the divisor.
Value op_div(Value a, Value b) {
    double x, y;
    if (!numeric_pair(a, b, &x, &y)) orvi_panic("Runtime TypeError: Invalid operands for '/' operator.");
    if (y == 0.0) orvi_panic("Arithmetic Error: Division by zero.");
    return val_float(x / y);
}

Value op_mod(Value a, Value b) {
    if (a.type != VAL_INT || b.type != VAL_INT)
        orvi_panic("Runtime TypeError: Modulo operator requires integer operands.");
    if (b.as.integer == 0) orvi_panic("Arithmetic Error: Modulo by zero.");
    // INT64_MIN % -1 traps on some machines and is undefined; the answer is 0.
    if (b.as.integer == -1) return val_int(0);
    return val_int(a.as.integer % b.as.integer);
}

Value op_binary_general(TokenType op, Value a, Value b, int32_t line) {
    switch (op) {
        case TOKEN_PLUS: return op_add(a, b);
        case TOKEN_MINUS: return op_sub(a, b);
        case TOKEN_STAR: return op_mul(a, b);
        case TOKEN_SLASH: return op_div(a, b);
        case TOKEN_PERCENT: return op_mod(a, b);
        case TOKEN_EQ: return val_bool(op_equal(a, b));
        case TOKEN_NEQ: return val_bool(!op_equal(a, b));
        case TOKEN_LT: return val_bool(val_compare(a, b) < 0);
        case TOKEN_LE: return val_bool(val_compare(a, b) <= 0);
        case TOKEN_GT: return val_bool(val_compare(a, b) > 0);
        case TOKEN_GE: return val_bool(val_compare(a, b) >= 0);
        default: orvi_panic_at(line, "Unsupported binary operator");
    }
}

Value op_negate(Value v, int32_t line) {
    if (v.type == VAL_INT) return val_int(op_wrap_sub(0, v.as.integer));
    if (v.type == VAL_FLOAT) return val_float(-v.as.number);
    orvi_panic_at(line, "Unary '-' requires numeric operand");
}
