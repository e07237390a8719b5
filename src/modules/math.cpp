// The math module: roots and powers, trigonometry, logarithms, rounding,
// minimum and maximum, random numbers, and the constants pi and e.
// A non-numeric argument counts as a missing one (see arg_number).
#include <sys/random.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "module_internal.h"

namespace {

Value math_sqrt(int32_t argc, Value* args) { return val_float(std::sqrt(arg_number(argc, args, 0))); }

Value math_pow(int32_t argc, Value* args) {
    return val_float(std::pow(arg_number(argc, args, 0), arg_number(argc, args, 1)));
}

Value math_abs(int32_t argc, Value* args) {
    if (arg_present(argc, 0) && args[0].type == VAL_INT) {
        int64_t i = args[0].as.integer;
        // Two's-complement negation: the most negative value stays as it is.
        return val_int(i < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(i)) : i);
    }
    return val_float(std::fabs(arg_number(argc, args, 0)));
}

Value math_floor(int32_t argc, Value* args) {
    return val_int(val_float_to_int(std::floor(arg_number(argc, args, 0))));
}

Value math_ceil(int32_t argc, Value* args) { return val_int(val_float_to_int(std::ceil(arg_number(argc, args, 0)))); }

// ---- Functions of one number ---------------------------------------------------------

template <double (*F)(double)>
Value math_unary(int32_t argc, Value* args) {
    return val_float(F(arg_number(argc, args, 0)));
}

double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }
double asin_of(double x) { return std::asin(x); }
double acos_of(double x) { return std::acos(x); }
double atan_of(double x) { return std::atan(x); }
double exp_of(double x) { return std::exp(x); }
double log10_of(double x) { return std::log10(x); }

Value math_atan2(int32_t argc, Value* args) {
    return val_float(std::atan2(arg_number(argc, args, 0), arg_number(argc, args, 1)));
}

// log(x) is the natural logarithm; log(x, base) the logarithm to that base.
Value math_log(int32_t argc, Value* args) {
    double x = arg_number(argc, args, 0);
    if (!arg_is_number(argc, args, 1)) return val_float(std::log(x));
    return val_float(std::log(x) / std::log(arg_number(argc, args, 1)));
}

// ---- Rounding -------------------------------------------------------------------------

// x rounded to n decimals (n may be negative: tens, hundreds), halves away
// from zero, decided on the exact value of the double: its full decimal
// expansion is rounded as text, then read back. So round(2.675, 2) is 2.67,
// because the double nearest 2.675 lies just below it.
double round_to_decimals(double x, int64_t n) {
    // Below the 340th decimal no double has anything left to round.
    if (!std::isfinite(x) || n > 340) return x;
    if (n < -400) n = -400;
    // Every digit of the exact value (at most 309 before the point, 1074
    // after it), behind a 0 that takes a carry off the front.
    char digits[1500];
    digits[0] = '0';
    snprintf(digits + 1, sizeof digits - 1, "%.1100f", std::fabs(x));
    char* point = strchr(digits, '.');
    int64_t integer_digits = point - digits;
    memmove(point, point + 1, strlen(point + 1) + 1);
    int64_t count = static_cast<int64_t>(strlen(digits));
    int64_t last = integer_digits + n - 1;  // the last digit kept
    if (last < 0) return std::copysign(0.0, x);
    bool up = last + 1 < count && digits[last + 1] >= '5';
    for (int64_t i = last; up; i--) {
        up = digits[i] == '9';
        digits[i] = up ? '0' : static_cast<char>(digits[i] + 1);
    }
    // The kept digits are a whole number of units of 10^-n.
    snprintf(digits + last + 1, sizeof digits - static_cast<size_t>(last + 1), "e%lld", static_cast<long long>(-n));
    return std::copysign(strtod(digits, nullptr), x);
}

// An int rounded to a multiple of 10^-n for negative n, halves away from zero.
int64_t round_int_to_decimals(int64_t x, int64_t n) {
    if (n >= 0) return x;
    if (n < -19) return 0;
    __int128 unit = 1;
    for (int64_t i = 0; i < -n; i++) unit *= 10;
    __int128 value = x;
    __int128 rest = value % unit;  // sign of x
    value -= rest;
    if (2 * (rest < 0 ? -rest : rest) >= unit) value += rest < 0 ? -unit : unit;
    // A result past the 64-bit range wraps, as integer arithmetic does.
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(value)));
}

// round(x): the nearest integer, halves away from zero, as an int;
// round(x, n): x to n decimals, a float for a float and an int for an int.
Value math_round(int32_t argc, Value* args) {
    bool is_int = arg_present(argc, 0) && args[0].type == VAL_INT;
    if (arg_is_number(argc, args, 1)) {
        int64_t n = val_float_to_int(arg_number(argc, args, 1));
        if (args[1].type == VAL_INT) n = args[1].as.integer;
        if (is_int) return val_int(round_int_to_decimals(args[0].as.integer, n));
        return val_float(round_to_decimals(arg_number(argc, args, 0), n));
    }
    if (is_int) return args[0];
    return val_int(val_float_to_int(std::round(arg_number(argc, args, 0))));
}

// ---- Minimum and maximum ------------------------------------------------------------------

inline double number_of(Value v) { return v.type == VAL_INT ? static_cast<double>(v.as.integer) : v.as.number; }

// The smallest (or largest) of the numbers given as arguments or in one
// list argument, as it was given (an int stays an int); the first of equal
// ones wins. A non-numeric item counts as the int 0, as a missing argument
// does; no numbers at all give 0.
template <bool Largest>
Value math_extreme(int32_t argc, Value* args) {
    const Value* items = args;
    int64_t count = argc;
    if (argc == 1 && args[0].type == VAL_LIST) {
        items = args[0].as.list->items;
        count = args[0].as.list->count;
    }
    if (count == 0) return val_int(0);
    auto numeric = [](Value v) { return v.type == VAL_INT || v.type == VAL_FLOAT ? v : val_int(0); };
    Value best = numeric(items[0]);
    for (int64_t i = 1; i < count; i++) {
        Value v = numeric(items[i]);
        bool better;
        if (v.type == VAL_INT && best.type == VAL_INT)
            better = Largest ? v.as.integer > best.as.integer : v.as.integer < best.as.integer;
        else
            better = Largest ? number_of(v) > number_of(best) : number_of(v) < number_of(best);
        if (better) best = v;
    }
    return best;
}

// ---- Random numbers ---------------------------------------------------------------------------
// xoshiro256** seeded through splitmix64: fast, with a period far beyond any
// script's needs; not for secrets.

struct Random {
    uint64_t state[4];
    bool seeded = false;
};

Random generator;

uint64_t splitmix64(uint64_t* x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void random_seed(uint64_t seed) {
    for (uint64_t& word : generator.state) word = splitmix64(&seed);
    generator.seeded = true;
}

inline uint64_t rotate_left(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t random_next() {
    if (!generator.seeded) {
        uint64_t seed = 0;
#ifndef ORVI_FUZZ_INERT
        // Fuzz runs keep the fixed seed 0, so that they replay exactly.
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(&seed);
#endif
        random_seed(seed);
    }
    uint64_t* s = generator.state;
    uint64_t result = rotate_left(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotate_left(s[3], 45);
    return result;
}

// A float in [0, 1): the top 53 bits of a draw.
Value math_random(int32_t, Value*) { return val_float(static_cast<double>(random_next() >> 11) * 0x1.0p-53); }

// A whole-number argument: an int, a float truncated, anything else 0.
int64_t whole_arg(int32_t argc, Value* args, int32_t i) {
    if (arg_present(argc, i) && args[i].type == VAL_INT) return args[i].as.integer;
    return val_float_to_int(arg_number(argc, args, i));
}

// randint(a, b): an int from a to b, both included (the ends in either
// order); every value equally likely.
Value math_randint(int32_t argc, Value* args) {
    int64_t low = whole_arg(argc, args, 0);
    int64_t high = whole_arg(argc, args, 1);
    if (low > high) {
        int64_t swap = low;
        low = high;
        high = swap;
    }
    uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;  // 0: all 2^64 values
    uint64_t draw = random_next();
    if (span != 0) {
        // Draws from the incomplete last block of `span` values are redrawn.
        uint64_t limit = UINT64_MAX - UINT64_MAX % span;
        while (draw >= limit) draw = random_next();
        draw %= span;
    }
    return val_int(static_cast<int64_t>(static_cast<uint64_t>(low) + draw));
}

Value math_seed(int32_t argc, Value* args) {
    random_seed(static_cast<uint64_t>(whole_arg(argc, args, 0)));
    return val_null();
}

}  // namespace

void math_module_fill(ValueDict* members) {
    module_add_fn(members, "sqrt", math_sqrt);
    module_add_fn(members, "pow", math_pow);
    module_add_fn(members, "abs", math_abs);
    module_add_fn(members, "floor", math_floor);
    module_add_fn(members, "ceil", math_ceil);
    dict_set(members, "pi", val_float(3.141592653589793));
    dict_set(members, "e", val_float(2.718281828459045));
    module_add_fn(members, "sin", math_unary<sin_of>);
    module_add_fn(members, "cos", math_unary<cos_of>);
    module_add_fn(members, "tan", math_unary<tan_of>);
    module_add_fn(members, "asin", math_unary<asin_of>);
    module_add_fn(members, "acos", math_unary<acos_of>);
    module_add_fn(members, "atan", math_unary<atan_of>);
    module_add_fn(members, "atan2", math_atan2);
    module_add_fn(members, "exp", math_unary<exp_of>);
    module_add_fn(members, "log", math_log);
    module_add_fn(members, "log10", math_unary<log10_of>);
    module_add_fn(members, "round", math_round);
    module_add_fn(members, "min", math_extreme<false>);
    module_add_fn(members, "max", math_extreme<true>);
    module_add_fn(members, "random", math_random);
    module_add_fn(members, "randint", math_randint);
    module_add_fn(members, "seed", math_seed);
}
