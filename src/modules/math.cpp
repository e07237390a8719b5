// The math module: sqrt, pow, abs, floor, ceil and the constants pi and e.
// A non-numeric argument counts as a missing one (see arg_number).
#include <cmath>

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

}  // namespace

void math_module_fill(ValueDict* members) {
    module_add_fn(members, "sqrt", math_sqrt);
    module_add_fn(members, "pow", math_pow);
    module_add_fn(members, "abs", math_abs);
    module_add_fn(members, "floor", math_floor);
    module_add_fn(members, "ceil", math_ceil);
    dict_set(members, "pi", val_float(3.141592653589793));
    dict_set(members, "e", val_float(2.718281828459045));
}
