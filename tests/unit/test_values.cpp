// Values: truthiness, equality, ordering, text forms, arithmetic, lists and
// dictionaries. Runtime errors are caught where they are raised; a case that
// changes the process (its stack limit) or must end it runs in a forked
// child whose exit status and exact standard error are checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "operators.h"
#include "value.h"

namespace {

// Result of one run_isolated call. A status of 1 means the child reported a runtime error. 0 means
// the body returned. Other values come from an explicit _exit in the body.
struct Outcome {
    int status;  // exit status, or -1 when the child did not exit normally
    // Everything the child wrote to descriptors 1 and 2, gathered until each pipe reached end of
    // file.
    std::string out;
    std::string err;
};

// Runs `body` in a child process and collects its output; a body that
// returns exits with status 0, and a runtime error ends it as the driver
// does: the report, then status 1.
Outcome run_isolated(const std::function<void()>& body) {
    // Pending output is flushed before fork, so that the child does not inherit unwritten bytes
    // and write them a second time into its own captured output.
    orvi_flush_stdout();
    fflush(stdout);
    fflush(stderr);
    int out_pipe[2], err_pipe[2];
    // Both pipes are needed before forking; with no way to capture the child's output the tests
    // cannot go on.
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
    pid_t pid = fork();
    // Child: descriptors 1 and 2 now point at the write ends, and the read ends are closed because
    // only the parent reads.
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // OrviError is a C++ exception, so a runtime error unwinds to here. The child then writes
        // the same report the driver writes and ends with status 1.
        try {
            body();
        } catch (const OrviError& error) {
            orvi_report_runtime_error(error);
            // _exit, not exit: the child must not run atexit handlers or flush stdio state copied
            // from the test process.
            _exit(1);
        }
        // _exit flushes nothing, so output from val_print in the body is written out here before
        // the child ends.
        orvi_flush_stdout();
        _exit(0);
    }
    // The parent drops its copies of the write ends. Otherwise read never sees end of file, and
    // the loop below would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome result{-1, "", ""};
    // Both pipes are polled together. A child that fills one pipe while the parent blocks reading
    // the other would otherwise stall both processes.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // If poll itself fails, collection stops with whatever was read so far.
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            // Closed slots (fd -1) and slots with neither data nor hangup are skipped. POLLHUP is
            // included so the final zero-byte read is seen.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            // A read of 0 (end of file) or -1 closes that slot. When both slots are closed,
            // open_count reaches 0 and the loop ends.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    // The child is reaped. If a signal killed it, WIFEXITED is false and status stays -1, which
    // fails any EXPECT_EQ against 1 or 0.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// The exact bytes the driver writes to standard error for a runtime error: a fixed escape-sequence
// prefix, the message, then a newline.
std::string runtime_error(const std::string& message) {
    return "\033[1;31m[!] Runtime Error: \033[0m" + message + "\n";
}

// `body` must raise a runtime error with exactly this message.
void expect_panic(const std::function<void()>& body, const std::string& message) {
    // The body runs in this process. A normal return is recorded as a non-fatal failure. An
    // exception of any other type leaves the test.
    try {
        body();
        ADD_FAILURE() << "no runtime error; expected: " << message;
    } catch (const OrviError& error) {
        EXPECT_EQ(error.message, message);
    }
}

// The same in a child process, for a body that changes the process itself.
void expect_panic_in_child(const std::function<void()>& body, const std::string& message) {
    // The child's standard error must hold the report and nothing else, and its status must be 1
    // rather than a crash.
    Outcome o = run_isolated(body);
    EXPECT_EQ(o.status, 1) << message;
    EXPECT_EQ(o.err, runtime_error(message));
}

std::string text_of(Value v) {
    // val_to_string returns a buffer the caller owns. It is copied into a std::string before being
    // released with orvi_free.
    char* t = val_to_string(v);
    std::string s(t);
    orvi_free(t);
    return s;
}

Value str(const char* s) { return val_string(s); }

// A dictionary entry by C-string key (null when absent), and its presence.
Value dict_get(ValueDict* dict, const char* key) {
    // out starts as null, so the helper returns null when the key is absent.
    Value out = val_null();
    dict_find(dict, key, strlen(key), &out);
    return out;
}

// A null result pointer asks dict_find only whether the key is present.
bool dict_has(ValueDict* dict, const char* key) { return dict_find(dict, key, strlen(key), nullptr); }

Value list_of(std::initializer_list<Value> items) {
    Value l = val_list();
    // Items are appended in the order given, so list_of({1, 2}) prints as [1, 2].
    for (Value v : items) list_append(l.as.list, v);
    return l;
}

// Stands in wherever a builtin value is needed. It is never called.
Value dummy_builtin(int32_t, Value*) { return val_null(); }

// The collector is set up once, as the tool's entry point does.
class GcEnvironment : public ::testing::Environment {
   public:
    // Runs once before any test. Children forked later inherit the collector state along with the
    // rest of memory.
    void SetUp() override { orvi_gc_init(); }
};
// Registration happens during static initialization. Google Test takes ownership of the
// environment, and the pointer only anchors the call.
const auto* const gc_environment = ::testing::AddGlobalTestEnvironment(new GcEnvironment);

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Falsy values include null, false, 0, 0.0 and -0.0, and empty strings, lists and dicts. NaN, a
// non-empty string such as "0", any function and any module are truthy.
TEST(Values, Truthiness) {
    struct Case {
        Value v;
        bool truthy;
    } cases[] = {
        {val_null(), false},        {val_bool(0), false},        {val_bool(1), true},
        {val_bool(2), false},       {val_int(0), false},          {val_int(-3), true},
        {val_float(0.0), false},    {val_float(-0.0), false},     {val_float(kNaN), true},
        {val_float(0.5), true},     {str(""), false},             {str("0"), true},
        {val_list(), false},        {list_of({val_null()}), true}, {val_dict(), false},
        {val_builtin(dummy_builtin), true}, {val_function(nullptr, nullptr, nullptr), true},
        {val_module("m"), true},
    };
    // A failing case is named by its text form.
    for (const Case& c : cases) EXPECT_EQ(val_is_truthy(c.v), c.truthy) << text_of(c.v);
    // A dictionary with one entry, even one holding null, is truthy.
    Value d = val_dict();
    dict_set(d.as.dict, "k", val_null());
    EXPECT_TRUE(val_is_truthy(d));
}

TEST(Values, Equality) {
    // These instances appear on both sides of some cases. Lists, dicts and functions compare by
    // identity, so two separately built [1] are unequal.
    Value shared = list_of({val_int(1)});
    Value shared_dict = val_dict();
    Value fn = val_function("f", nullptr, nullptr);
    struct Case {
        Value a, b;
        bool equal;
    } cases[] = {
        {val_null(), val_null(), true},
        {val_null(), val_bool(0), false},
        {val_bool(1), val_bool(3), true},
        {val_int(1), val_int(1), true},
        {val_int(1), val_float(1.0), false},
        {val_float(0.0), val_float(-0.0), true},
        {val_float(kNaN), val_float(kNaN), false},
        {str("abc"), str("abc"), true},
        {str("abc"), str("abd"), false},
        {str("ab"), str("abc"), false},
        {str(""), str(""), true},
        {shared, shared, true},
        {list_of({val_int(1)}), list_of({val_int(1)}), false},
        {shared_dict, shared_dict, true},
        {val_dict(), val_dict(), false},
        {fn, fn, true},
        {fn, val_function("f", nullptr, nullptr), false},
        {val_builtin(dummy_builtin), val_builtin(dummy_builtin), true},
        {str("1"), val_int(1), false},
    };
    // Each case is checked in both argument orders, so val_equals must be symmetric. For example,
    // str("1") against val_int(1) is false either way.
    for (const Case& c : cases) {
        EXPECT_EQ(val_equals(c.a, c.b), c.equal) << text_of(c.a) << " == " << text_of(c.b);
        EXPECT_EQ(val_equals(c.b, c.a), c.equal) << text_of(c.b) << " == " << text_of(c.a);
    }
}

// Int and float compare numerically here even though val_equals calls 1 and 1.0 unequal. NaN,
// mixed string/number, null and lists give 0. INT64_MAX against INT64_MIN must be positive, which
// a plain 64-bit difference would get wrong because it wraps negative.
TEST(Values, Ordering) {
    struct Case {
        Value a, b;
        int sign;
    } cases[] = {
        {val_int(1), val_int(2), -1},
        {val_int(INT64_MAX), val_int(INT64_MIN), 1},
        {val_int(5), val_int(5), 0},
        {val_float(1.5), val_float(0.5), 1},
        {val_float(kNaN), val_float(1.0), 0},
        {val_int(1), val_float(1.0), 0},
        {val_int(1), val_float(1.5), -1},
        {val_float(2.5), val_int(2), 1},
        {val_int(1), val_float(kNaN), 0},
        {str("B"), str("a"), -1},
        {str("ab"), str("abc"), -1},
        {str("abc"), str("ab"), 1},
        {str("\xc3\xa9"), str("z"), 1},  // bytes compare unsigned
        {str("same"), str("same"), 0},
        {str("1"), val_int(5), 0},
        {val_null(), val_int(1), 0},
        {list_of({val_int(1)}), list_of({val_int(2)}), 0},
    };
    for (const Case& c : cases) {
        int32_t r = val_compare(c.a, c.b);
        // Only the sign matters: r = -7 becomes (0) - (1) = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << text_of(c.a) << " <=> " << text_of(c.b);
    }
}

TEST(Values, TypeNames) {
    struct Case {
        Value v;
        const char* name;
    } cases[] = {
        {val_null(), "null"}, {val_bool(1), "bool"}, {val_int(1), "int"}, {val_float(1), "float"},
        {str("s"), "string"}, {val_list(), "list"}, {val_dict(), "dict"},
        {val_builtin(dummy_builtin), "function"}, {val_function("f", nullptr, nullptr), "function"},
        {val_module("m"), "module"},
    };
    for (const Case& c : cases) EXPECT_STREQ(val_type_name(c.v), c.name);
    Value odd;
    // A type tag outside the enum, with a defined payload, must give the name "unknown" and the
    // text "<unknown>" rather than fail.
    odd.type = static_cast<ValueType>(42);
    odd.as.integer = 0;
    EXPECT_STREQ(val_type_name(odd), "unknown");
    EXPECT_EQ(text_of(odd), "<unknown>");
}

TEST(Values, ScalarTextForms) {
    // Names have no length limit: the text form is never cut.
    std::string long_name(235, 'n');
    // Float texts match what printf's %g gives: six significant digits, so 1234567.0 is
    // 1.23457e+06 and 0.00001 is 1e-05, while 123456 and 0.0001 print plainly. A null function
    // name prints as anonymous, and a null module name prints as module.
    struct Case {
        Value v;
        std::string text;
    } cases[] = {
        {val_null(), "null"},
        {val_bool(1), "true"},
        {val_bool(0), "false"},
        {val_int(0), "0"},
        {val_int(-42), "-42"},
        {val_int(10), "10"},
        {val_int(-1000000), "-1000000"},
        {val_int(1234567890123), "1234567890123"},
        {val_int(INT64_MAX), "9223372036854775807"},
        {val_int(INT64_MIN), "-9223372036854775808"},
        {val_float(3.0), "3"},
        {val_float(0.1), "0.1"},
        {val_float(2.5), "2.5"},
        {val_float(1234567.0), "1.23457e+06"},
        {val_float(123456.0), "123456"},
        {val_float(0.00001), "1e-05"},
        {val_float(0.0001), "0.0001"},
        {val_float(-0.0), "-0"},
        {val_float(kInf), "inf"},
        {val_float(-kInf), "-inf"},
        {val_float(kNaN), "nan"},
        {str("plain text"), "plain text"},
        {str(""), ""},
        {val_builtin(dummy_builtin), "<builtin function>"},
        {val_function("add", nullptr, nullptr), "<function add>"},
        {val_function(nullptr, nullptr, nullptr), "<function anonymous>"},
        {val_function(long_name.c_str(), nullptr, nullptr), "<function " + long_name + ">"},
        {val_module(long_name.c_str()), "<module " + long_name + ">"},
        {val_module("math"), "<module math>"},
        {val_module(nullptr), "<module module>"},
    };
    // Each value goes through three paths: a C string, a string Value (compared by its stored
    // length), and val_append_text after an existing ">", which proves that path appends rather
    // than overwrites.
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(c.v), c.text);
        Value as_string = val_to_string_value(c.v);
        ASSERT_EQ(as_string.type, VAL_STRING);
        EXPECT_EQ(std::string(val_cstr(as_string), static_cast<size_t>(val_strlen(as_string))), c.text);
        StringBuilder sb;
        sb_init(&sb);
        sb_append(&sb, ">");
        val_append_text(&sb, c.v);
        EXPECT_EQ(std::string(sb.data, sb.length), ">" + c.text);
        sb_free(&sb);
    }
    // A value that is already a string comes back as the same object, not a copy.
    Value s = str("kept");
    EXPECT_EQ(val_to_string_value(s).as.string, s.as.string);
}

// Inside containers, strings and dict keys print unquoted, and nested dicts and lists print
// inline.
TEST(Values, ContainerTextForms) {
    Value inner_dict = val_dict();
    dict_set(inner_dict.as.dict, "k", str("v"));
    Value mixed = list_of({val_int(1), val_float(2.5), str("a"), list_of({val_bool(1), val_null()}), inner_dict});
    EXPECT_EQ(text_of(mixed), "[1, 2.5, a, [true, null], {k: v}]");
    EXPECT_EQ(text_of(val_list()), "[]");
    EXPECT_EQ(text_of(val_dict()), "{}");

    Value d = val_dict();
    dict_set(d.as.dict, "b", val_int(1));
    dict_set(d.as.dict, "a", list_of({str("x"), str("y")}));
    dict_set(d.as.dict, "b", val_int(3));
    // Setting "b" a second time replaces its value in place: b keeps its first position and the
    // count stays 2.
    EXPECT_EQ(text_of(d), "{b: 3, a: [x, y]}");

    // A list reachable twice without a cycle prints in full both times.
    Value shared = list_of({val_int(1)});
    Value twice = list_of({shared, shared});
    EXPECT_EQ(text_of(twice), "[[1], [1]]");
    // Changes through one holder show in the other's text.
    list_append(shared.as.list, val_int(2));
    EXPECT_EQ(text_of(twice), "[[1, 2], [1, 2]]");
}

// A container that is already on the current print path is shown as [...] or {...} instead of
// being entered again.
TEST(Values, SelfContainingContainers) {
    Value l = list_of({val_int(1)});
    list_append(l.as.list, l);
    EXPECT_EQ(text_of(l), "[1, [...]]");

    Value d = val_dict();
    dict_set(d.as.dict, "self", d);
    dict_set(d.as.dict, "n", val_int(2));
    EXPECT_EQ(text_of(d), "{self: {...}, n: 2}");

    // A cycle through both kinds: a -> d -> a.
    Value a = val_list();
    Value via = val_dict();
    dict_set(via.as.dict, "back", a);
    list_append(a.as.list, via);
    list_append(a.as.list, a);
    EXPECT_EQ(text_of(a), "[{back: [...]}, [...]]");
    // Printed from via, the path is via -> a. Inside a, the dict via is marked {...}, and a's own
    // second element, a itself, is marked [...].
    EXPECT_EQ(text_of(via), "{back: [{...}, [...]]}");

    // Deep paths (beyond the inline part of the path record) still find cycles.
    Value top = val_list();
    Value cur = top;
    std::string expected;
    for (int i = 0; i < 100; i++) {
        Value next = val_list();
        list_append(cur.as.list, next);
        cur = next;
        expected += "[";
    }
    list_append(cur.as.list, top);
    // top plus 100 nested lists give 101 opening brackets. The innermost list holds top, which
    // prints as [...], and then 101 brackets close.
    expected += "[[...]";
    expected += std::string(101, ']');
    EXPECT_EQ(text_of(top), expected);
}

TEST(Values, ModeratelyDeepNestingPrints) {
    Value outer = val_list();
    Value cur = outer;
    // 1000 levels is shallow enough for the depth guard, so all 1001 lists print in full.
    const int depth = 1000;
    for (int i = 0; i < depth; i++) {
        Value next = val_list();
        list_append(cur.as.list, next);
        cur = next;
    }
    EXPECT_EQ(text_of(outer), std::string(depth + 1, '[') + std::string(depth + 1, ']'));
}

// Whether a process can lower its own stack limit: qemu-user answers
// setrlimit of the stack with success and changes nothing.
bool stack_limit_takes_effect() {
    // The check runs in a child, so the test process keeps its own limit. Exit status 3 means the
    // new limit did not read back. Only status 0 counts as success.
    Outcome o = run_isolated([] {
        // 2u << 20 is 2097152 bytes (2 MiB), used as both the soft and the hard limit.
        struct rlimit small = {2u << 20, 2u << 20};
        struct rlimit now = {};
        if (setrlimit(RLIMIT_STACK, &small) != 0 || getrlimit(RLIMIT_STACK, &now) != 0 ||
            now.rlim_cur != small.rlim_cur)
            _exit(3);
    });
    return o.status == 0;
}

TEST(Values, TooDeepNestingIsAnOrderlyError) {
    if (!stack_limit_takes_effect())
        GTEST_SKIP() << "skipped: setrlimit of the stack has no effect here (as under qemu-user), so the stack cannot be made small";
    // A crash from stack overflow would end the child by a signal, giving status -1. The check
    // demands status 1 and the exact report instead.
    expect_panic_in_child(
        [] {
            // A small native stack makes the guard trip quickly.
            struct rlimit small = {2u << 20, 2u << 20};
            setrlimit(RLIMIT_STACK, &small);
            char base;
            // Hands the guard the address of a local in this frame as its reference point for
            // measuring stack use.
            orvi_stack_init(&base);
            Value outer = val_list();
            Value cur = outer;
            // 100000 levels alternate: even i adds a list, odd i adds a dict holding its child
            // under "k". Each container is sized for its single element, and this depth is far
            // beyond what the 2 MiB stack allows printing.
            for (int i = 0; i < 100000; i++) {
                Value next;
                if (i % 2) {
                    next.type = VAL_DICT;
                    next.as.dict = dict_new(1);
                } else {
                    next.type = VAL_LIST;
                    next.as.list = list_new(1);
                }
                if (cur.type == VAL_LIST) list_append(cur.as.list, next);
                else dict_set(cur.as.dict, "k", next);
                cur = next;
            }
            val_print(outer);
        },
        "Value nesting too deep to print.");
}

TEST(Values, PrintWritesTextWithoutNewline) {
    // val_print adds no newline, so the three outputs run together on the child's captured
    // standard output.
    Outcome o = run_isolated([] {
        val_print(list_of({str("a"), val_int(1)}));
        val_print(str("|"));
        val_print(val_float(0.5));
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "[a, 1]|0.5");
}

// ---- Arithmetic ------------------------------------------------------------------

TEST(Values, Arithmetic) {
    using Op = Value (*)(Value, Value);
    // Ints wrap in two's complement: max+1 is min, and 0-min and min*-1 are both min. Division
    // always yields a float, so 6/3 is 2.0. The remainder takes the dividend's sign. min%-1 gives
    // 0, a case C's own % leaves undefined. min%7 is -1 because min = -(7 * 1317624576693539401) -
    // 1.
    struct Case {
        const char* what;
        Op op;
        Value a, b;
        Value expected;
    } cases[] = {
        {"1+2", op_add, val_int(1), val_int(2), val_int(3)},
        {"max+1", op_add, val_int(INT64_MAX), val_int(1), val_int(INT64_MIN)},
        {"min+min", op_add, val_int(INT64_MIN), val_int(INT64_MIN), val_int(0)},
        {"1+2.5", op_add, val_int(1), val_float(2.5), val_float(3.5)},
        {"2.5+1", op_add, val_float(2.5), val_int(1), val_float(3.5)},
        {"0.5+0.25", op_add, val_float(0.5), val_float(0.25), val_float(0.75)},
        {"min-1", op_sub, val_int(INT64_MIN), val_int(1), val_int(INT64_MAX)},
        {"0-min", op_sub, val_int(0), val_int(INT64_MIN), val_int(INT64_MIN)},
        {"5-7.5", op_sub, val_int(5), val_float(7.5), val_float(-2.5)},
        {"6*7", op_mul, val_int(6), val_int(7), val_int(42)},
        {"max*2", op_mul, val_int(INT64_MAX), val_int(2), val_int(-2)},
        {"min*-1", op_mul, val_int(INT64_MIN), val_int(-1), val_int(INT64_MIN)},
        {"2*0.5", op_mul, val_int(2), val_float(0.5), val_float(1.0)},
        {"7/2", op_div, val_int(7), val_int(2), val_float(3.5)},
        {"6/3", op_div, val_int(6), val_int(3), val_float(2.0)},
        {"10/4", op_div, val_int(10), val_int(4), val_float(2.5)},
        {"1/-0.5", op_div, val_int(1), val_float(-0.5), val_float(-2.0)},
        {"-7%3", op_mod, val_int(-7), val_int(3), val_int(-1)},
        {"7%-3", op_mod, val_int(7), val_int(-3), val_int(1)},
        {"0%5", op_mod, val_int(0), val_int(5), val_int(0)},
        {"min%-1", op_mod, val_int(INT64_MIN), val_int(-1), val_int(0)},
        {"min%7", op_mod, val_int(INT64_MIN), val_int(7), val_int(-1)},
        {"max%max", op_mod, val_int(INT64_MAX), val_int(INT64_MAX), val_int(0)},
    };
    for (const Case& c : cases) {
        Value r = c.op(c.a, c.b);
        // Checking the type separately gives a clearer failure, for example when 6/3 returns int
        // 2.
        EXPECT_EQ(r.type, c.expected.type) << c.what;
        EXPECT_TRUE(val_equals(r, c.expected)) << c.what << " gave " << text_of(r);
    }
    // val_equals treats 0.0 and -0.0 as equal, so the sign bit of 0 / -2 is checked directly. NaN
    // equals nothing, so isnan is used.
    Value neg_zero = op_div(val_int(0), val_int(-2));
    EXPECT_TRUE(neg_zero.type == VAL_FLOAT && neg_zero.as.number == 0.0 && std::signbit(neg_zero.as.number));
    EXPECT_TRUE(std::isnan(op_div(val_int(1), val_float(kNaN)).as.number));
}

// When either operand of + is a string, the other is converted to its text form. This covers null,
// lists, dicts, bools and modules.
TEST(Values, Concatenation) {
    Value small_dict = val_dict();
    dict_set(small_dict.as.dict, "k", val_int(1));
    struct Case {
        Value a, b;
        const char* text;
    } cases[] = {
        {str("a"), val_int(1), "a1"},
        {val_int(1), str("a"), "1a"},
        {str("x"), val_null(), "xnull"},
        {str("x"), list_of({val_int(1), val_int(2)}), "x[1, 2]"},
        {val_bool(1), str("x"), "truex"},
        {str("x"), val_float(2.50), "x2.5"},
        {small_dict, str("!"), "{k: 1}!"},
        {str("ab"), str("cd"), "abcd"},
        {str(""), str(""), ""},
        {val_module("os"), str(""), "<module os>"},
    };
    for (const Case& c : cases) {
        Value r = op_add(c.a, c.b);
        ASSERT_EQ(r.type, VAL_STRING);
        // The stored length must agree with the bytes, so "" gives length 0.
        EXPECT_EQ(val_strlen(r), static_cast<int64_t>(strlen(c.text)));
        EXPECT_STREQ(val_cstr(r), c.text);
    }
    // The operands stay as they were.
    Value left = str("left");
    // Concatenation builds a new string object and leaves both operands unchanged.
    Value joined = op_add(left, str("right"));
    EXPECT_STREQ(val_cstr(left), "left");
    EXPECT_NE(joined.as.string, left.as.string);
}

TEST(Values, ArithmeticErrors) {
    const std::string plus = "Runtime TypeError: Invalid operands for '+' operator.";
    const std::string minus = "Runtime TypeError: Invalid operands for '-' operator.";
    const std::string times = "Runtime TypeError: Invalid operands for '*' operator.";
    const std::string div0 = "Arithmetic Error: Division by zero.";
    const std::string divt = "Runtime TypeError: Invalid operands for '/' operator.";
    const std::string mod0 = "Arithmetic Error: Modulo by zero.";
    const std::string modt = "Runtime TypeError: Modulo operator requires integer operands.";
    using Op = Value (*)(Value, Value);
    struct Case {
        Op op;
        Value a, b;
        const std::string& message;
    } cases[] = {
        {op_add, val_bool(1), val_int(1), plus},
        {op_add, val_null(), val_int(1), plus},
        {op_add, list_of({val_int(1)}), list_of({val_int(2)}), plus},
        {op_sub, str("a"), val_int(1), minus},
        {op_sub, val_int(1), val_bool(0), minus},
        {op_mul, str("ab"), val_int(3), times},
        {op_mul, val_null(), val_float(1.0), times},
        {op_div, val_int(1), val_int(0), div0},
        {op_div, val_int(1), val_float(0.0), div0},
        {op_div, val_int(1), val_float(-0.0), div0},
        {op_div, val_int(1), val_null(), divt},
        {op_div, val_int(1), str("2"), divt},
        {op_div, str("a"), val_int(2), divt},
        {op_div, str("a"), val_int(0), divt},
        {op_div, val_bool(1), val_int(1), divt},
        {op_mod, val_int(5), val_int(0), mod0},
        {op_mod, val_float(5.0), val_int(2), modt},
        {op_mod, val_int(5), val_float(2.0), modt},
        {op_mod, val_int(5), val_float(0.0), modt},
    };
    for (const Case& c : cases) {
        // The lambda captures plain copies of the operation and operands.
        Op op = c.op;
        Value a = c.a, b = c.b;
        expect_panic([=] { op(a, b); }, c.message);
    }
}

TEST(Values, ConcatenationLimit) {
    // Exactly the limit is allowed; one byte more is refused.
    Outcome o = run_isolated([] {
        // SAFE_SIZE_LIMIT - 1 bytes plus "y" reaches the limit exactly, which must succeed. Adding
        // "z" in front then asks for one byte more, which must fail.
        ObjString* big = str_alloc(SAFE_SIZE_LIMIT - 1);
        memset(big->chars, 'x', SAFE_SIZE_LIMIT - 1);
        Value full = op_add(val_obj_string(big), str("y"));
        // Status 3 marks a wrong result in the allowed case, kept apart from the status 1 of the
        // expected error.
        if (val_strlen(full) != SAFE_SIZE_LIMIT || val_cstr(full)[SAFE_SIZE_LIMIT - 1] != 'y') _exit(3);
        op_add(str("z"), full);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, runtime_error("String concatenation exceeds limit (134217728 bytes)."));
}

// ---- Lists ------------------------------------------------------------------------

TEST(Values, ListGrowthKeepsElements) {
    // Capacity starts at 8 and doubles to 16 on the ninth append, and all earlier elements survive
    // the move.
    ValueList* list = list_new(8);
    EXPECT_EQ(list->capacity, 8);
    for (int i = 0; i < 9; i++) list_append(list, val_int(i * 10));
    EXPECT_EQ(list->capacity, 16);
    EXPECT_EQ(list->count, 9);
    for (int i = 0; i < 9; i++) EXPECT_EQ(list_get(list, i).as.integer, i * 10);
    EXPECT_EQ(val_list().as.list->capacity, 8);
}

TEST(Values, ListIndexing) {
    // Negative indices count from the end: -1 is the last element and -3 is the first.
    Value l = list_of({str("a"), str("b"), str("c")});
    struct Case {
        int64_t index;
        const char* element;
    } ok[] = {{0, "a"}, {2, "c"}, {-1, "c"}, {-3, "a"}};
    for (const Case& c : ok) EXPECT_STREQ(val_cstr(list_get(l.as.list, c.index)), c.element) << c.index;

    list_set(l.as.list, -1, val_int(9));
    list_set(l.as.list, 0, val_int(7));
    EXPECT_EQ(text_of(l), "[7, b, 9]");

    // Error messages report a negative index after the length is added: -4 + 3 = -1, and -5 + 3 =
    // -2. Non-negative indices are reported as given. If 1 << 32 were cut to 32 bits it would
    // become 0, a valid index, so its rejection shows the full width is kept.
    struct Bad {
        int64_t index;
        int64_t reported;
    } bad[] = {{3, 3},
               {-4, -1},
               {-5, -2},
               {INT32_MAX, INT32_MAX},
               {INT32_MIN, INT32_MIN + 3ll},
               // Positions beyond 32 bits are never cut to an element's.
               {1ll << 32, 1ll << 32},
               {(1ll << 32) + 1, (1ll << 32) + 1},
               {INT64_MAX, INT64_MAX},
               {INT64_MIN, INT64_MIN + 3}};
    for (const Bad& b : bad) {
        ValueList* list = l.as.list;
        int64_t index = b.index;
        // Reading and assigning share the same bounds but use different wording in their messages.
        expect_panic([=] { list_get(list, index); },
                     "IndexError: List index " + std::to_string(b.reported) + " out of bounds (length 3).");
        expect_panic([=] { list_set(list, index, val_null()); },
                     "IndexError: List assignment index " + std::to_string(b.reported) + " out of range (length 3).");
    }
}

TEST(Values, ListPop) {
    Value l = list_of({val_int(1), val_int(2)});
    // Pop removes from the end. Emptying the list leaves capacity at 8, and popping an empty list
    // is a runtime error.
    EXPECT_EQ(list_pop(l.as.list).as.integer, 2);
    EXPECT_EQ(list_pop(l.as.list).as.integer, 1);
    EXPECT_EQ(text_of(l), "[]");
    EXPECT_EQ(l.as.list->capacity, 8);
    ValueList* list = l.as.list;
    expect_panic([=] { list_pop(list); }, "Runtime Error: Cannot pop from empty list.");
}

// ---- Dictionaries ----------------------------------------------------------------------

TEST(Values, DictionarySemantics) {
    // Keys are case-sensitive, a key holding null still counts as present, and resetting "Key"
    // keeps its first position and the count.
    Value d = val_dict();
    ValueDict* dict = d.as.dict;
    EXPECT_EQ(dict->capacity, 8);
    dict_set(dict, "Key", val_int(1));
    dict_set(dict, "key", val_int(2));
    dict_set(dict, "nothing", val_null());
    dict_set(dict, "Key", val_int(3));
    EXPECT_EQ(text_of(d), "{Key: 3, key: 2, nothing: null}");
    EXPECT_EQ(dict->count, 3);

    EXPECT_EQ(dict_get(dict, "key").as.integer, 2);
    EXPECT_EQ(dict_get(dict, "missing").type, VAL_NULL);
    EXPECT_TRUE(dict_has(dict, "nothing"));
    EXPECT_FALSE(dict_has(dict, "missing"));
    EXPECT_FALSE(dict_has(dict, "KEY"));

    // Lookup by a slice that is not NUL-terminated.
    Value out;
    // Exactly len bytes are compared and the lengths must match: "keyboard" with length 3 finds
    // "key", while "ke" finds nothing.
    EXPECT_TRUE(dict_find(dict, "keyboard", 3, &out));
    EXPECT_EQ(out.as.integer, 2);
    EXPECT_FALSE(dict_find(dict, "ke", 2, &out));

    // A key that is a string value is shared, and later lookups find it by bytes.
    Value key = str("shared");
    // dict_set_str stores the given string object itself as the key, which keys[3] shows by
    // pointer. A later dict_set with equal bytes updates that entry, and the count stays 4.
    dict_set_str(dict, key.as.string, val_int(4));
    EXPECT_EQ(dict->keys[3], key.as.string);
    EXPECT_EQ(dict_get(dict, "shared").as.integer, 4);
    dict_set(dict, "shared", val_int(5));
    EXPECT_TRUE(dict_find_str(dict, str("shared").as.string, &out));
    EXPECT_EQ(out.as.integer, 5);
    EXPECT_EQ(dict->count, 4);

    // The caller's key text is not kept.
    char buffer[] = "temp";
    dict_set(dict, buffer, val_int(6));
    buffer[0] = 'X';
    EXPECT_EQ(dict_get(dict, "temp").as.integer, 6);
    EXPECT_FALSE(dict_has(dict, "Xemp"));

    // A module's member table starts with capacity 16, against 8 for a plain dict.
    EXPECT_EQ(val_module("m").as.module->members->capacity, 16);
}

TEST(Values, DictionaryKeysWithEqualHashesStayApart) {
    // These two texts have the same 32-bit hash.
    ASSERT_EQ(hash_bytes("key583084", 9), hash_bytes("key1092000", 10));
    // The filler keys f0, f1, … bring the count up to exactly `entries`. Because the two keys
    // share a hash, the dict must compare their bytes to keep both values.
    for (int entries : {2, 40}) {  // without and with the index
        ValueDict* dict = dict_new(8);
        char filler[16];
        for (int i = 0; i < entries - 2; i++) {
            snprintf(filler, sizeof filler, "f%d", i);
            dict_set(dict, filler, val_int(-1));
        }
        dict_set(dict, "key583084", val_int(1));
        EXPECT_FALSE(dict_has(dict, "key1092000"));
        dict_set(dict, "key1092000", val_int(2));
        EXPECT_EQ(dict->count, entries);
        EXPECT_EQ(dict_get(dict, "key583084").as.integer, 1);
        EXPECT_EQ(dict_get(dict, "key1092000").as.integer, 2);
    }
}

TEST(Values, LargeDictionaryStaysCorrect) {
    const int n = 100000;
    ValueDict* dict = dict_new(8);
    char key[32];
    for (int i = 0; i < n; i++) {
        snprintf(key, sizeof key, "k%d", i);
        dict_set(dict, key, val_int(i));
        // After keys k8 and k1000 are inserted, an earlier key is read back: k4 and k500.
        if (i == 8 || i == 1000) {  // around the index being built and grown
            snprintf(key, sizeof key, "k%d", i / 2);
            ASSERT_EQ(dict_get(dict, key).as.integer, i / 2);
        }
    }
    ASSERT_EQ(dict->count, n);
    // Every third key is overwritten with its negative. Overwriting must not add entries, so k3
    // ends as -3 and k4 stays 4.
    for (int i = 0; i < n; i += 3) {
        snprintf(key, sizeof key, "k%d", i);
        dict_set(dict, key, val_int(-i));
    }
    ASSERT_EQ(dict->count, n);
    for (int i = 0; i < n; i++) {
        snprintf(key, sizeof key, "k%d", i);
        ASSERT_STREQ(dict->keys[i]->chars, key);  // insertion order
        ASSERT_EQ(dict_get(dict, key).as.integer, i % 3 ? i : -i);
    }
    // k100000 is just past the last key inserted, and k-1 was never inserted.
    EXPECT_FALSE(dict_has(dict, "k100000"));
    EXPECT_FALSE(dict_has(dict, "k-1"));
}
