// "...".format(arguments): printf-style directives, formatted here. Each
// directive is `%`, flags among `-` `0` `+` and space, a width, a `.` and a
// precision, and one of s d f e g x; `%%` is a percent sign. The script's
// text is never handed to the C library: a float is formatted by snprintf
// with a directive built here from the parsed parts alone.
#include <cstdio>
#include <cstring>

#include "method_support.h"

namespace {

struct Directive {
    const char* text;  // from the `%` to the conversion, for messages
    size_t text_length;
    bool left = false;   // `-`: pad on the right
    bool zero = false;   // `0`: pad numbers with zeros after the sign
    bool plus = false;   // `+`: a sign on positive numbers too
    bool space = false;  // ` `: a space where a positive number has no sign
    int64_t width = 0;
    int64_t precision = -1;  // -1: none given
    char conversion = '\0';
};

struct FormatState {
    MethodArgs* args;
    int32_t next_arg = 0;
    TextBuffer out;

    explicit FormatState(MethodArgs* call_args) : args(call_args) {}
};

[[noreturn]] void unknown_directive(FormatState* state, const Directive& d) {
    orvi_panic_at(method_line(state->args), "Runtime TypeError: format() has an unknown directive '%.*s'",
                  static_cast<int>(d.text_length), d.text);
}

// Digits of a width or precision, at most the size limit.
int64_t read_count(FormatState* state, const char** at, const char* end) {
    int64_t n = 0;
    for (; *at < end && **at >= '0' && **at <= '9'; (*at)++) {
        n = n * 10 + (**at - '0');
        if (n > SAFE_SIZE_LIMIT) method_result_too_long(state->args);
    }
    return n;
}

// Parses the directive starting at the `%` at `*at`, leaving `*at` after it.
Directive parse_directive(FormatState* state, const char** at, const char* end) {
    Directive d;
    d.text = *at;
    const char* p = *at + 1;
    for (; p < end; p++) {
        if (*p == '-') d.left = true;
        else if (*p == '0') d.zero = true;
        else if (*p == '+') d.plus = true;
        else if (*p == ' ') d.space = true;
        else break;
    }
    d.width = read_count(state, &p, end);
    if (p < end && *p == '.') {
        p++;
        d.precision = read_count(state, &p, end);
    }
    if (p < end) d.conversion = *p++;
    d.text_length = static_cast<size_t>(p - d.text);
    *at = p;
    if (!d.conversion || !strchr("sdfegx", d.conversion)) unknown_directive(state, d);
    return d;
}

Value next_argument(FormatState* state, const Directive& d) {
    if (state->next_arg >= state->args->count)
        orvi_panic_at(method_line(state->args), "Runtime TypeError: format() directive '%.*s' has no argument",
                      static_cast<int>(d.text_length), d.text);
    return method_arg(state->args, state->next_arg++);
}

[[noreturn]] void not_a_number(FormatState* state, const Directive& d, Value v) {
    orvi_panic_at(method_line(state->args), "Runtime TypeError: format() directive '%.*s' expects a number, got %s",
                  static_cast<int>(d.text_length), d.text, val_type_name(v));
}

// n bytes of c, a block at a time; the result stays within the size limit.
void pad(FormatState* state, int64_t n, char c) {
    if (n <= 0) return;
    if (n >= static_cast<int64_t>(SAFE_SIZE_LIMIT - state->out.sb.length)) method_result_too_long(state->args);
    char block[64];
    memset(block, c, sizeof block);
    for (; n > 0; n -= static_cast<int64_t>(sizeof block))
        sb_append_len(&state->out.sb, block, n < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(n) : sizeof block);
}

// The sign, `zeros` zeros and `body`, padded to the width: on the right
// with `-`, else on the left, with zeros after the sign when `zero_fill`.
void emit_padded(FormatState* state, const Directive& d, const char* sign, int64_t zeros, const char* body,
                 size_t length, bool zero_fill) {
    size_t sign_length = strlen(sign);
    int64_t fill = d.width - static_cast<int64_t>(sign_length + length) - zeros;
    // The builder holds less than the size limit.
    int64_t total = static_cast<int64_t>(sign_length + length) + zeros + (fill > 0 ? fill : 0);
    if (total >= static_cast<int64_t>(SAFE_SIZE_LIMIT - state->out.sb.length)) method_result_too_long(state->args);
    if (fill > 0 && !d.left && !zero_fill) pad(state, fill, ' ');
    sb_append_len(&state->out.sb, sign, sign_length);
    if (fill > 0 && !d.left && zero_fill) pad(state, fill, '0');
    pad(state, zeros, '0');
    sb_append_len(&state->out.sb, body, length);
    if (fill > 0 && d.left) pad(state, fill, ' ');
}

void format_text(FormatState* state, const Directive& d, Value v) {
    TextBuffer text;
    val_append_text(&text.sb, v);
    size_t length = text.sb.length;
    if (d.precision >= 0 && static_cast<uint64_t>(d.precision) < length) length = static_cast<size_t>(d.precision);
    emit_padded(state, d, "", 0, text.sb.data, length, false);
}

// %d and %x: the sign, then the magnitude's digits, at least `precision` of them.
void format_integer(FormatState* state, const Directive& d, Value v) {
    int64_t n;
    if (v.type == VAL_INT) n = v.as.integer;
    else if (v.type == VAL_FLOAT) n = val_float_to_int(v.as.number);
    else not_a_number(state, d, v);
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    unsigned base = d.conversion == 'x' ? 16 : 10;
    char digits[24];
    size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = "0123456789abcdef"[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    const char* sign = n < 0 ? "-" : d.plus ? "+" : d.space ? " " : "";
    int64_t zeros = d.precision > static_cast<int64_t>(count) ? d.precision - static_cast<int64_t>(count) : 0;
    emit_padded(state, d, sign, zeros, digits + sizeof digits - count, count, d.zero);
}

// %f, %e and %g through snprintf, with a directive made of the parsed flags
// only; the width and precision are passed as numbers.
void format_float(FormatState* state, const Directive& d, Value v) {
    double x;
    if (v.type == VAL_FLOAT) x = v.as.number;
    else if (v.type == VAL_INT) x = static_cast<double>(v.as.integer);
    else not_a_number(state, d, v);
    char pattern[16];
    size_t n = 0;
    pattern[n++] = '%';
    if (d.left) pattern[n++] = '-';
    if (d.plus) pattern[n++] = '+';
    if (d.space) pattern[n++] = ' ';
    if (d.zero) pattern[n++] = '0';
    memcpy(pattern + n, "*.*", 3);
    n += 3;
    pattern[n++] = d.conversion;
    pattern[n] = '\0';
    int width = static_cast<int>(d.width);
    int precision = d.precision >= 0 ? static_cast<int>(d.precision) : 6;
    char small[128];
    int length = snprintf(small, sizeof small, pattern, width, precision, x);
    if (length < 0 || length >= static_cast<int64_t>(SAFE_SIZE_LIMIT - state->out.sb.length))
        method_result_too_long(state->args);
    if (static_cast<size_t>(length) < sizeof small) {
        sb_append_len(&state->out.sb, small, static_cast<size_t>(length));
        return;
    }
    char* large = static_cast<char*>(orvi_malloc(static_cast<size_t>(length) + 1));
    snprintf(large, static_cast<size_t>(length) + 1, pattern, width, precision, x);
    sb_append_len(&state->out.sb, large, static_cast<size_t>(length));
    orvi_free(large);
}

void format_directive(FormatState* state, const Directive& d) {
    Value v = next_argument(state, d);
    switch (d.conversion) {
        case 's': format_text(state, d, v); return;
        case 'd':
        case 'x': format_integer(state, d, v); return;
        default: format_float(state, d, v); return;
    }
}

}  // namespace

Value string_format(Value s, MethodArgs* args) {
    FormatState state(args);
    const char* at = s.as.string->chars;
    const char* end = at + s.as.string->length;
    while (at < end) {
        const char* percent = static_cast<const char*>(memchr(at, '%', static_cast<size_t>(end - at)));
        if (!percent) percent = end;
        sb_append_len(&state.out.sb, at, static_cast<size_t>(percent - at));
        at = percent;
        if (at == end) break;
        if (at + 1 < end && at[1] == '%') {
            sb_append_char(&state.out.sb, '%');
            at += 2;
            continue;
        }
        format_directive(&state, parse_directive(&state, &at, end));
    }
    return state.out.to_string();
}
