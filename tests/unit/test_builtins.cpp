// The global built-ins that are easiest to pin down from C++: the range
// arithmetic at the 64-bit limits and the number conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "globals.h"
#include "modules.h"

namespace {

// Each test starts the collector, builds fresh globals and registers the built-ins into them.
class BuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvi_gc_init();
        globals_init(&globals);
        register_builtin_globals(&globals);
    }

    // Looks the built-in up by interned name and calls it with a contiguous copy of the arguments,
    // as it takes a count and a pointer.
    Value call(const char* name, std::initializer_list<Value> args) {
        const Value* slot = globals_lookup(&globals, orvi_intern(name));
        EXPECT_TRUE(slot) << name;
        Value fn = slot ? *slot : val_null();
        EXPECT_EQ(fn.type, VAL_BUILTIN);
        std::vector<Value> copy(args);
        return fn.as.builtin(static_cast<int32_t>(copy.size()), copy.data());
    }

    // Calls range and unpacks the returned list, expecting every item to be an integer.
    std::vector<int64_t> range(std::initializer_list<Value> args) {
        Value list = call("range", args);
        EXPECT_EQ(list.type, VAL_LIST);
        std::vector<int64_t> out;
        for (int32_t i = 0; i < list.as.list->count; i++) {
            EXPECT_EQ(list.as.list->items[i].type, VAL_INT);
            out.push_back(list.as.list->items[i].as.integer);
        }
        return out;
    }

    Globals globals{};
};

using Ints = std::vector<int64_t>;

// Registration order fixes the slot order, so exactly these seven names fill slots 0 to 6.
TEST_F(BuiltinsTest, RegistersTheSevenGlobalsInOrder) {
    const char* names[] = {"len", "range", "input", "type", "int", "float", "str"};
    ASSERT_EQ(globals.count, 7);
    for (int i = 0; i < 7; i++) EXPECT_EQ(globals.names[i], orvi_intern(names[i]));
}

// No arguments give an empty list, and one argument is the stop. A step of 0 behaves as 1, and
// arguments past the third are ignored. A step that points away from the stop gives an empty list.
TEST_F(BuiltinsTest, RangeBoundsAndSteps) {
    EXPECT_EQ(range({}), Ints{});
    EXPECT_EQ(range({val_int(5)}), (Ints{0, 1, 2, 3, 4}));
    EXPECT_EQ(range({val_int(2), val_int(5)}), (Ints{2, 3, 4}));
    EXPECT_EQ(range({val_int(5), val_int(0), val_int(-2)}), (Ints{5, 3, 1}));
    EXPECT_EQ(range({val_int(0), val_int(3), val_int(0)}), (Ints{0, 1, 2}));
    EXPECT_EQ(range({val_int(0), val_int(7), val_int(3), val_int(99)}), (Ints{0, 3, 6}));
    EXPECT_EQ(range({val_int(5), val_int(2)}), Ints{});
    EXPECT_EQ(range({val_int(0), val_int(5), val_int(-1)}), Ints{});
}

// Float bounds are truncated toward zero, so -2.5 becomes -2 and gives an empty list. NaN also
// gives an empty list.
TEST_F(BuiltinsTest, RangeTruncatesFloats) {
    EXPECT_EQ(range({val_float(2.9)}), (Ints{0, 1}));
    EXPECT_EQ(range({val_float(-2.5)}), Ints{});
    EXPECT_EQ(range({val_int(0), val_float(3.7)}), (Ints{0, 1, 2}));
    EXPECT_EQ(range({val_float(NAN)}), Ints{});
}

// A null stop counts as 0, so range(-2, null) runs from -2 up to -1.
TEST_F(BuiltinsTest, RangeCountsNonNumbersAsZero) {
    EXPECT_EQ(range({val_string("5")}), Ints{});
    EXPECT_EQ(range({val_int(-2), val_null()}), (Ints{-2, -1}));
    EXPECT_EQ(range({val_int(0), val_int(3), val_list()}), (Ints{0, 1, 2}));
}

// Generation stops when the next value would overflow. Starting at INT64_MAX-3 with step
// INT64_MAX, the next value cannot be represented, so only the start is returned.
TEST_F(BuiltinsTest, RangeStopsAtTheIntegerLimitsInsteadOfWrapping) {
    EXPECT_EQ(range({val_int(INT64_MAX - 2), val_int(INT64_MAX)}), (Ints{INT64_MAX - 2, INT64_MAX - 1}));
    EXPECT_EQ(range({val_int(INT64_MAX - 3), val_int(INT64_MAX), val_int(INT64_MAX)}), (Ints{INT64_MAX - 3}));
    EXPECT_EQ(range({val_int(INT64_MIN + 1), val_int(INT64_MIN), val_int(-5)}), (Ints{INT64_MIN + 1}));
    EXPECT_EQ(range({val_int(INT64_MIN + 10), val_int(INT64_MIN), val_int(INT64_MIN)}), (Ints{INT64_MIN + 10}));
}

// Floats are truncated and saturate at the 64-bit limits, and NaN gives 0. Strings skip leading
// spaces, read up to the first non-digit and saturate on overflow. Any other type, or no argument
// at all, gives 0.
TEST_F(BuiltinsTest, IntConversions) {
    struct Case {
        Value in;
        int64_t want;
    } cases[] = {
        {val_bool(true), 1},
        {val_float(3.99), 3},
        {val_float(-3.99), -3},
        {val_float(1e300), INT64_MAX},
        {val_float(-1e300), INT64_MIN},
        {val_float(NAN), 0},
        {val_string("  42abc"), 42},
        {val_string("abc"), 0},
        {val_string("-7"), -7},
        {val_string("99999999999999999999"), INT64_MAX},
        {val_null(), 0},
        {val_list(), 0},
    };
    for (const Case& c : cases) {
        Value got = call("int", {c.in});
        EXPECT_EQ(got.type, VAL_INT);
        EXPECT_EQ(got.as.integer, c.want);
    }
    EXPECT_EQ(call("int", {}).as.integer, 0);
}

// Strings may use an exponent or a hex prefix, and an unparsable one gives 0.0. A bool gives 0.0,
// even true. With no argument the result is still a float.
TEST_F(BuiltinsTest, FloatConversions) {
    EXPECT_EQ(call("float", {val_string("1e3")}).as.number, 1000.0);
    EXPECT_EQ(call("float", {val_string("x")}).as.number, 0.0);
    EXPECT_EQ(call("float", {val_string("0x10")}).as.number, 16.0);
    EXPECT_EQ(call("float", {val_int(2)}).as.number, 2.0);
    Value from_bool = call("float", {val_bool(true)});
    EXPECT_EQ(from_bool.type, VAL_FLOAT);
    EXPECT_EQ(from_bool.as.number, 0.0);
    EXPECT_EQ(call("float", {}).type, VAL_FLOAT);
}

}  // namespace
