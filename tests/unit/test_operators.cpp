// The operator rules and the access rules through the entry points scripts
// run: op_binary (the fast paths and the general form behind them), the
// compound forms of index and member stores, and the index and member reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "access.h"
#include "common.h"
#include "operators.h"
#include "value.h"

namespace {

class OperatorTest : public ::testing::Test {
protected:
    // Runs before each test, ahead of any value the test body builds.
    void SetUp() override { orvi_gc_init(); }
};

// val_to_string returns a buffer the caller must release, so it is copied into a std::string and
// freed right away.
std::string text_of(Value v) {
    char* text = val_to_string(v);
    std::string out(text);
    orvi_free(text);
    return out;
}

Value str(const char* text) { return val_string(text); }

// The message of the runtime error `body` raises, or "" when it raises none.
std::string error_of(const std::function<void()>& body) {
    // Only OrviError is caught; any other exception type propagates out and fails the test.
    try {
        body();
    } catch (const OrviError& error) {
        return error.message;
    }
    return "";
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(OperatorTest, BinaryOperatorsOnEveryOperandPairing) {
    // Worked rows: INT64_MAX + 1 wraps to INT64_MIN, and INT64_MAX * 2 (2^64 − 2 in exact
    // arithmetic) wraps to −2; 6 / 3 gives a float whose text form is "2"; INT64_MIN % −1 gives 0;
    // int 2 == float 2.0 is false even though 2 < 2.5 widens the int.
    struct Case {
        TokenType op;
        Value a, b;
        const char* text;  // the result's text form and type name
        const char* type;
    } cases[] = {
        // Integers: wrap-around, `/` always a float, `%` with the dividend's sign.
        {TOKEN_PLUS, val_int(INT64_MAX), val_int(1), "-9223372036854775808", "int"},
        {TOKEN_MINUS, val_int(INT64_MIN), val_int(1), "9223372036854775807", "int"},
        {TOKEN_STAR, val_int(INT64_MAX), val_int(2), "-2", "int"},
        {TOKEN_SLASH, val_int(7), val_int(2), "3.5", "float"},
        {TOKEN_SLASH, val_int(6), val_int(3), "2", "float"},
        {TOKEN_PERCENT, val_int(-7), val_int(3), "-1", "int"},
        {TOKEN_PERCENT, val_int(INT64_MIN), val_int(-1), "0", "int"},
        {TOKEN_LT, val_int(1), val_int(2), "true", "bool"},
        {TOKEN_GE, val_int(1), val_int(2), "false", "bool"},
        {TOKEN_EQ, val_int(3), val_int(3), "true", "bool"},
        // Floats, NaN orderings compare as "equal".
        {TOKEN_PLUS, val_float(0.5), val_float(0.25), "0.75", "float"},
        {TOKEN_SLASH, val_float(1.0), val_float(4.0), "0.25", "float"},
        {TOKEN_LE, val_float(kNaN), val_float(1.0), "true", "bool"},
        {TOKEN_GE, val_float(kNaN), val_float(1.0), "true", "bool"},
        {TOKEN_LT, val_float(kNaN), val_float(1.0), "false", "bool"},
        {TOKEN_EQ, val_float(kNaN), val_float(kNaN), "false", "bool"},
        {TOKEN_NEQ, val_float(kNaN), val_float(kNaN), "true", "bool"},
        // Mixed numbers widen to floats.
        {TOKEN_PLUS, val_int(1), val_float(2.5), "3.5", "float"},
        {TOKEN_LT, val_int(2), val_float(2.5), "true", "bool"},
        {TOKEN_EQ, val_int(2), val_float(2.0), "false", "bool"},
        // Strings: concatenation of text forms, bytewise order.
        {TOKEN_PLUS, str("a"), val_int(1), "a1", "string"},
        {TOKEN_PLUS, val_null(), str("x"), "nullx", "string"},
        {TOKEN_LT, str("ab"), str("b"), "true", "bool"},
        {TOKEN_EQ, str("ab"), str("ab"), "true", "bool"},
        {TOKEN_NEQ, str("1"), val_int(1), "true", "bool"},
    };
    // Both the text and the type name are checked, since the text alone cannot tell a float 2 from
    // an int 2.
    for (const Case& c : cases) {
        Value r = op_binary(c.op, c.a, c.b, 1);
        EXPECT_EQ(text_of(r), c.text) << token_type_name(c.op) << " " << text_of(c.a) << " " << text_of(c.b);
        EXPECT_STREQ(val_type_name(r), c.type) << token_type_name(c.op);
    }
}

// Type and arithmetic messages carry no line, while the unsupported-operator and unary messages
// append " at line N" from the line argument, which is why 7 and 4 are passed.
TEST_F(OperatorTest, OperatorErrorsOnEveryPath) {
    struct Case {
        TokenType op;
        Value a, b;
        const char* message;
    } cases[] = {
        {TOKEN_PLUS, val_bool(1), val_int(1), "Runtime TypeError: Invalid operands for '+' operator."},
        {TOKEN_MINUS, str("a"), val_int(1), "Runtime TypeError: Invalid operands for '-' operator."},
        {TOKEN_STAR, val_null(), val_float(1.0), "Runtime TypeError: Invalid operands for '*' operator."},
        {TOKEN_SLASH, str("a"), val_int(0), "Runtime TypeError: Invalid operands for '/' operator."},
        {TOKEN_SLASH, val_int(1), val_null(), "Runtime TypeError: Invalid operands for '/' operator."},
        {TOKEN_SLASH, val_int(1), val_int(0), "Arithmetic Error: Division by zero."},
        {TOKEN_SLASH, val_float(1.0), val_float(0.0), "Arithmetic Error: Division by zero."},
        {TOKEN_PERCENT, val_int(1), val_int(0), "Arithmetic Error: Modulo by zero."},
        {TOKEN_PERCENT, val_float(5.0), val_int(2), "Runtime TypeError: Modulo operator requires integer operands."},
        {TOKEN_COMMA, val_int(1), val_int(2), "Unsupported binary operator at line 7."},
    };
    for (const Case& c : cases) {
        Value a = c.a, b = c.b;
        TokenType op = c.op;
        EXPECT_EQ(error_of([=] { op_binary(op, a, b, 7); }), c.message) << token_type_name(c.op);
    }
    EXPECT_EQ(error_of([] { op_negate(str("x"), 4); }), "Unary '-' requires numeric operand at line 4.");
    // Negating INT64_MIN wraps back to INT64_MIN, and negating float 0.0 keeps the sign, printing
    // "-0".
    EXPECT_EQ(text_of(op_negate(val_int(INT64_MIN), 1)), "-9223372036854775808");
    EXPECT_EQ(text_of(op_negate(val_float(0.0), 1)), "-0");
}

// access_index_fast and access_index must agree on every row. Float indices truncate toward zero
// (1.9 → 1, −1.5 → −1, the last element), negative indices count from the end (−3 on "abc" is
// 'a'), and a missing dictionary key reads as null.
TEST_F(OperatorTest, IndexReadsOfListsStringsAndDictionaries) {
    Value list = val_list();
    for (int i = 0; i < 3; i++) list_append(list.as.list, val_int(i * 10));
    Value dict = val_dict();
    // A dictionary is keyed by the text form of the index: 1 and "1" are one key.
    access_index_store(dict, val_int(1), TOKEN_ASSIGN, str("one"), 1);
    // Stored under the text form "2.5", so the string "2.5" finds it below.
    access_index_store(dict, val_float(2.5), TOKEN_ASSIGN, str("two and a half"), 1);
    struct Case {
        Value object, index;
        const char* text;
    } cases[] = {
        {list, val_int(0), "0"},        {list, val_int(-1), "20"},   {list, val_float(1.9), "10"},
        {list, val_float(-1.5), "20"},  {str("abc"), val_int(-3), "a"}, {dict, str("1"), "one"},
        {dict, val_int(1), "one"},      {dict, str("2.5"), "two and a half"}, {dict, val_int(9), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(access_index_fast(c.object, c.index, 1)), c.text) << text_of(c.index);
        EXPECT_EQ(text_of(access_index(c.object, c.index, 1)), c.text) << text_of(c.index);
    }
    // 1 << 32 is reported with its full value; narrowed to 32 bits it would be 0, which is in
    // range. Bounds errors carry no line suffix, unlike the type error that follows.
    EXPECT_EQ(error_of([=] { access_index(list, val_int(1ll << 32), 3); }),
              "IndexError: List index 4294967296 out of bounds (length 3).");
    EXPECT_EQ(error_of([=] { access_index(list, str("0"), 3); }), "Runtime TypeError: Index must be a number at line 3.");
    EXPECT_EQ(error_of([] { access_index(str("ab"), val_int(2), 3); }), "String index out of bounds (2, length 2).");
    EXPECT_EQ(error_of([] { access_index(val_int(5), val_int(0), 3); }), "Index operator not supported on type at line 3.");
}

// A compound store reads the element, combines it by the operator rules and writes it back: 5 += 2
// gives 7, then index −1 /= 2 gives 3.5, a float as `/` always yields.
TEST_F(OperatorTest, CompoundStoresCombineThroughTheOperatorRules) {
    Value list = val_list();
    list_append(list.as.list, val_int(5));
    access_index_store(list, val_int(0), TOKEN_PLUS_ASSIGN, val_int(2), 1);
    access_index_store(list, val_int(-1), TOKEN_SLASH_ASSIGN, val_int(2), 1);
    EXPECT_EQ(text_of(list), "[3.5]");
    Value dict = val_dict();
    int32_t hint = 0;
    auto name = [](const char* text) { return str_intern(text, strlen(text)); };
    access_member_store(dict, name("k"), TOKEN_ASSIGN, str("a"), 1, &hint);
    // A string value combined with += concatenates the int's text form, so "a" becomes "a1".
    access_member_store(dict, name("k"), TOKEN_PLUS_ASSIGN, val_int(1), 1, &hint);
    EXPECT_EQ(text_of(dict), "{k: a1}");
    EXPECT_EQ(text_of(access_member(dict, name("k"), 1, &hint)), "a1");
    // On a list, the member 'length' reads the element count, 1 here.
    EXPECT_EQ(text_of(access_member(list, name("length"), 1, &hint)), "1");

    EXPECT_EQ(error_of([=] { access_index_store(list, val_int(0), TOKEN_SLASH_ASSIGN, val_null(), 2); }),
              "Runtime TypeError: Invalid operands for '/' operator.");
    // `mutable` is needed because `&hint` of a by-copy capture is const otherwise. A missing key
    // raises no lookup error of its own: the combination fails with the '-' operand TypeError.
    EXPECT_EQ(error_of([=]() mutable { access_member_store(dict, name("missing"), TOKEN_MINUS_ASSIGN, val_int(1), 2, &hint); }),
              "Runtime TypeError: Invalid operands for '-' operator.");
    // One past the end is refused, so an index store never appends.
    EXPECT_EQ(error_of([=] { access_index_store(list, val_int(1), TOKEN_ASSIGN, val_int(0), 2); }),
              "IndexError: List assignment index 1 out of range (length 1).");
    // Strings can be read by index but not assigned through it.
    EXPECT_EQ(error_of([] { access_index_store(str("s"), val_int(0), TOKEN_ASSIGN, val_int(0), 2); }),
              "Index assignment not supported on type at line 2.");
    EXPECT_EQ(error_of([=]() mutable { access_member_store(list, name("k"), TOKEN_ASSIGN, val_int(0), 2, &hint); }),
              "Member assignment only valid on dictionaries at line 2.");
    EXPECT_EQ(error_of([=]() mutable { access_member(list, name("k"), 2, &hint); }),
              "Member access 'k' not supported on target at line 2.");
}

}  // namespace
