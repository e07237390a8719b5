#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "debug.h"

namespace {

// The collector is set up once for the whole unit-test binary.
const bool collector_ready = (orvi_gc_init(), true);

// Death tests re-run the binary (threadsafe style), so that no child is a
// fork of a process with collector threads. Under qemu-user the binary
// cannot be re-run (the machine does not run its code), so there the child
// is a fork, which the emulator itself does not mind.
class DeathTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* emulated = getenv("ORVI_EMULATED");
        GTEST_FLAG_SET(death_test_style, emulated && *emulated == '1' ? "fast" : "threadsafe");
    }
};
using AllocationDeathTest = DeathTest;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#ifdef ORVI_GC_STRESS
constexpr bool stress = true;
#else
constexpr bool stress = false;
#endif

#ifdef ORVI_CHECKS
constexpr bool checked = true;
#else
constexpr bool checked = false;
#endif

const std::string red = "\033[1;31m";
const std::string yellow = "\033[1;33m";
const std::string reset = "\033[0m";

struct Raised {
    std::string message;  // "(none)" when nothing was raised
    int32_t line;
};

// The runtime error `body` raises, caught where it was raised.
template <typename Body>
Raised raised_by(Body body) {
    try {
        body();
    } catch (const OrviError& error) {
        return {error.message, error.line};
    }
    return {"(none)", -1};
}

// Standard output and standard error of `body`, both into one file, in the
// order they were written.
template <typename Body>
std::string merged_output_of(Body body) {
    orvi_flush_stdout();
    fflush(stdout);
    FILE* file = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    body();
    orvi_flush_stdout();
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;) text += static_cast<char>(c);
    fclose(file);
    return text;
}

TEST(Allocation, ZeroSizesAndNullInputs) {
    EXPECT_EQ(orvi_malloc(0), nullptr);
    EXPECT_EQ(orvi_calloc(0, 8), nullptr);
    EXPECT_EQ(orvi_calloc(8, 0), nullptr);
    EXPECT_EQ(orvi_strdup(nullptr), nullptr);
    EXPECT_EQ(orvi_strndup(nullptr, 3), nullptr);
    orvi_free(nullptr);

    void* block = orvi_realloc(nullptr, 16);  // a null block allocates
    ASSERT_NE(block, nullptr);
    memset(block, 1, 16);
    EXPECT_EQ(orvi_realloc(block, 0), nullptr);  // and size 0 frees

    unsigned char* zeros = static_cast<unsigned char*>(orvi_calloc(4, 4));
    for (int i = 0; i < 16; i++) EXPECT_EQ(zeros[i], 0);
    orvi_free(zeros);
}

TEST(Allocation, StrndupCopiesExactlyTheRange) {
    char* empty = orvi_strndup("abc", 0);
    EXPECT_STREQ(empty, "");
    char* two = orvi_strndup("abc", 2);
    EXPECT_STREQ(two, "ab");
    const char with_nul[] = {'a', '\0', 'b'};
    char* three = orvi_strndup(with_nul, 3);  // does not stop at the NUL
    EXPECT_EQ(three[2], 'b');
    EXPECT_EQ(three[3], '\0');
    orvi_free(empty);
    orvi_free(two);
    orvi_free(three);
}

TEST(Allocation, StrndupIsCappedAtTheLimit) {
    const size_t size = SAFE_SIZE_LIMIT + 16;
    char* source = static_cast<char*>(orvi_malloc(size));  // only the bytes at the cut matter
    source[SAFE_SIZE_LIMIT - 1] = 'a';
    source[SAFE_SIZE_LIMIT] = 'b';
    char* copy = orvi_strndup(source, size);
    EXPECT_EQ(copy[SAFE_SIZE_LIMIT - 1], 'a');
    EXPECT_EQ(copy[SAFE_SIZE_LIMIT], '\0');
    orvi_free(copy);
    orvi_free(source);
}

TEST(Allocation, StrdupAcceptsExactlyTheLimit) {
    char* text = static_cast<char*>(orvi_malloc(SAFE_SIZE_LIMIT + 1));
    memset(text, 'x', SAFE_SIZE_LIMIT);
    text[SAFE_SIZE_LIMIT] = '\0';
    char* copy = orvi_strdup(text);
    EXPECT_EQ(copy[SAFE_SIZE_LIMIT - 1], 'x');
    EXPECT_EQ(copy[SAFE_SIZE_LIMIT], '\0');
    orvi_free(copy);
    orvi_free(text);
}

TEST_F(AllocationDeathTest, StrdupRefusesOneByteMore) {
    auto over_limit = [] {
        char* text = static_cast<char*>(malloc(SAFE_SIZE_LIMIT + 2));
        memset(text, 'x', SAFE_SIZE_LIMIT + 1);
        text[SAFE_SIZE_LIMIT + 1] = '\0';
        orvi_strdup(text);
    };
    EXPECT_EXIT(over_limit(), testing::ExitedWithCode(1),
                testing::Eq(red + "[!] Error: String length 134217729 exceeds maximum permitted size (134217728 bytes)." +
                            reset + "\n"));
}

TEST_F(AllocationDeathTest, OutOfMemoryTexts) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
    const size_t huge = SIZE_MAX / 2;
    // The blocks are kept in a volatile: an optimiser may drop an allocation
    // whose result nobody uses, and with it the failure.
    void* volatile kept = nullptr;
    EXPECT_EXIT(kept = orvi_malloc(huge), testing::ExitedWithCode(1),
                testing::Eq(red + "[!] Critical Error: Out of memory allocating " + std::to_string(huge) + " bytes." +
                            reset + "\n"));
    EXPECT_EXIT(kept = orvi_calloc(huge, 4), testing::ExitedWithCode(1),
                testing::Eq(red + "[!] Critical Error: Out of memory in calloc (" + std::to_string(huge) + " * 4)." +
                            reset + "\n"));
    EXPECT_EXIT(kept = orvi_realloc(nullptr, huge), testing::ExitedWithCode(1),
                testing::Eq(red + "[!] Critical Error: Out of memory reallocating to " + std::to_string(huge) +
                            " bytes." + reset + "\n"));
    (void)kept;
}

// ---- StringBuilder ------------------------------------------------------------------

TEST(StringBuilder, GrowsByDoubling) {
    StringBuilder sb;
    sb_init(&sb);
    EXPECT_EQ(sb.capacity, 64u);
    EXPECT_STREQ(sb.data, "");
    for (int i = 0; i < 63; i++) sb_append_char(&sb, 'a');
    EXPECT_EQ(sb.capacity, 64u);  // 63 characters and the NUL fit
    sb_append_char(&sb, 'b');
    EXPECT_EQ(sb.capacity, 128u);
    EXPECT_EQ(sb.length, 64u);
    EXPECT_EQ(std::string(sb.data), std::string(63, 'a') + "b");
    sb_free(&sb);
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.length + sb.capacity, 0u);
}

TEST(StringBuilder, AppendResizesOnce) {
    const std::string text(200, 'z');
    struct {
        size_t n;
        uint64_t capacity;
    } cases[] = {{63, 64}, {64, 128}, {200, 256}};
    for (auto c : cases) {
        StringBuilder sb;
        sb_init(&sb);
        sb_append_len(&sb, text.data(), c.n);
        EXPECT_EQ(sb.capacity, c.capacity) << c.n;
        EXPECT_EQ(sb.length, c.n);
        EXPECT_EQ(sb.data[c.n], '\0');
        sb_free(&sb);
    }
}

TEST(StringBuilder, NothingToAppend) {
    StringBuilder sb;
    sb_init(&sb);
    sb_append(&sb, "ab");
    sb_append(&sb, nullptr);
    sb_append_len(&sb, "xyz", 0);
    sb_append_len(&sb, nullptr, 5);
    EXPECT_EQ(sb.length, 2u);
    EXPECT_STREQ(sb.data, "ab");
    sb_free(&sb);

    sb_init(&sb);
    char* text = sb_finish(&sb);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.length + sb.capacity, 0u);
    orvi_free(text);
}

// A builder one byte short of the limit takes one more byte, then no more:
// the refused append is a runtime error and leaves the builder as it was.
TEST(StringBuilder, StopsBelowTheLimit) {
    for (bool by_char : {true, false}) {
        StringBuilder sb;
        sb.data = static_cast<char*>(malloc(SAFE_SIZE_LIMIT));  // untouched pages cost nothing
        sb.capacity = SAFE_SIZE_LIMIT;
        sb.length = SAFE_SIZE_LIMIT - 2;
        sb.data[sb.length] = '\0';
        sb_append_char(&sb, 'a');
        ASSERT_EQ(sb.length, SAFE_SIZE_LIMIT - 1u);
        Raised error = raised_by([&] {
            if (by_char) sb_append_char(&sb, 'b');
            else sb_append_len(&sb, "b", 1);
        });
        EXPECT_EQ(error.message, "StringBuilder exceeded safe string threshold of 134217728 bytes.") << by_char;
        EXPECT_EQ(error.line, 0);
        EXPECT_EQ(sb.length, SAFE_SIZE_LIMIT - 1u);
        EXPECT_EQ(sb.data[sb.length], '\0');
        free(sb.data);
    }
}

// ---- Collector roots -------------------------------------------------------------------

// A word of the test program's own writable data.
int program_data_word = 1;

bool holds(const ProgramData& data, const void* p) {
    const char* at = static_cast<const char*>(p);
    for (int i = 0; i < data.count; i++)
        if (data.start[i] <= at && at < data.end[i]) return true;
    return false;
}

// The roots are the program's own data wherever the loader lists the
// program: glibc lists it first, Android's linker lists itself first. The
// objects of this very process are handed over in every rotation of their
// real order, so that the program comes first, second, ... and last.
TEST(CollectorRoots, ProgramDataWhereverTheProgramIsListed) {
    std::vector<dl_phdr_info> objects;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* list) {
            static_cast<std::vector<dl_phdr_info>*>(list)->push_back(*info);
            return 0;
        },
        &objects);
    ASSERT_GE(objects.size(), 2u);  // the program, the C library, ...
    for (size_t first = 0; first < objects.size(); first++) {
        std::vector<dl_phdr_info> order(objects.begin() + first, objects.end());
        order.insert(order.end(), objects.begin(), objects.begin() + first);
        ProgramData found{};
        for (dl_phdr_info& info : order)
            if (orvi_find_program_data(&info, sizeof info, &found)) break;
        EXPECT_GT(found.count, 0) << "program listed at " << (objects.size() - first) % objects.size();
        EXPECT_TRUE(holds(found, &program_data_word)) << "program listed at " << (objects.size() - first) % objects.size();
        EXPECT_FALSE(holds(found, stdout)) << "the C library's data is not the program's";
    }
}


// ---- Runtime errors --------------------------------------------------------------------

// orvi_panic and orvi_panic_at throw the whole message, as the report
// prints it, and orvi_panic_at the line it was given.
TEST(RuntimeErrors, CarryTheirMessageAndLine) {
    const std::string long_name(100000, 'n');
    struct Case {
        Raised raised;
        std::string message;
        int32_t line;
    } cases[] = {
        {raised_by([] { orvi_panic("Arithmetic Error: %s %d.", "Division", 7); }), "Arithmetic Error: Division 7.",
         0},
        {raised_by([] { orvi_panic("%d%% of %s", 50, "it"); }), "50% of it", 0},
        {raised_by([] { orvi_panic_at(3, "Runtime Error: Undefined variable '%s'", "x"); }),
         "Runtime Error: Undefined variable 'x' at line 3.", 3},
        {raised_by([] { orvi_panic_at(2147483647, "Maximum recursion depth exceeded"); }),
         "Maximum recursion depth exceeded at line 2147483647.", 2147483647},
        // No length is too long for the message.
        {raised_by([&] { orvi_panic_at(12, "Undefined variable '%s'", long_name.c_str()); }),
         "Undefined variable '" + long_name + "' at line 12.", 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.raised.message, c.message);
        EXPECT_EQ(c.raised.line, c.line) << c.message.substr(0, 40);
    }
}

// A runtime error unwinds through the frames between the error and the
// catch, as it does from deep inside the virtual machine to the driver.
TEST(RuntimeErrors, UnwindThroughCallers) {
    struct Deep {
        static int down(int depth, int line) {
            if (depth > 0) return down(depth - 1, line) + 1;
            if (line > 0) orvi_panic_at(line, "bottom reached");
            return 0;
        }
    };
    EXPECT_EQ(Deep::down(1000, 0), 1000);
    Raised error = raised_by([] { Deep::down(1000, 9); });
    EXPECT_EQ(error.message, "bottom reached at line 9.");
    EXPECT_EQ(error.line, 9);
}

TEST(RuntimeErrors, CopiesOwnTheirMessage) {
    try {
        orvi_panic("first");
        ADD_FAILURE() << "nothing raised";
    } catch (const OrviError& error) {
        OrviError copy(error);
        EXPECT_NE(copy.message, error.message);
        EXPECT_STREQ(copy.message, "first");
        EXPECT_EQ(copy.line, 0);
    }
}

// The report of a caught error is the exact text the process ends with, and
// it comes after everything printed before it, even what standard output
// still held in its buffer.
TEST(RuntimeErrors, ReportComesAfterEarlierOutput) {
    std::string got = merged_output_of([] {
        orvi_out_text("before ");  // still in the buffer
        try {
            orvi_panic("Arithmetic Error: %s %d.", "Division", 7);
        } catch (const OrviError& error) {
            orvi_report_runtime_error(error);
        }
    });
    EXPECT_EQ(got, "before " + red + "[!] Runtime Error: " + reset + "Arithmetic Error: Division 7.\n");
}

// ---- Positional reports ------------------------------------------------------------------

TEST(Diagnostics, ErrorAtReturnsAndNamesTheSource) {
    testing::internal::CaptureStderr();
    orvi_error_at(nullptr, 3, 7, "Expected %s.", "x");
    orvi_error_at("script.orvi", 1, 2, "%s", "plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              red + "[!] Error" + reset + " at <input>:3:7: Expected x.\n" + red + "[!] Error" + reset +
                  " at script.orvi:1:2: plain\n");
}

// The native compiler's warnings: the layout of the syntax errors, yellow.
TEST(Diagnostics, WarningAtHasTheErrorLayout) {
    std::string got = merged_output_of([] {
        orvi_out_text("before ");
        orvi_warning_at("prog.orvi", 4, 9, "%s is not compiled; passed over.", "float literal");
        orvi_warning_at(nullptr, 1, 1, "plain");
    });
    EXPECT_EQ(got, "before " + yellow + "[!] Warning" + reset +
                       " at prog.orvi:4:9: float literal is not compiled; passed over.\n" + yellow + "[!] Warning" +
                       reset + " at <input>:1:1: plain\n");
}

// ---- Build switches ------------------------------------------------------------------------

// Checked where the suite runs under the sanitizers or the stress collector,
// and free elsewhere: an unchecked assertion does not even evaluate its
// condition.
TEST(BuildSwitches, AssertionsCheckedInSanitizerAndStressBuilds) {
    if (sanitized || stress) {
        EXPECT_TRUE(checked);
    }
    int evaluated = 0;
    ORVI_ASSERT(++evaluated > 0, "counts its evaluations");
    EXPECT_EQ(evaluated, checked ? 1 : 0);
}

// ---- Interned names --------------------------------------------------------------------

TEST(Intern, EqualTextsShareOnePointer) {
    const char* a = orvi_intern("name");
    std::string copy = "name";
    EXPECT_EQ(orvi_intern(copy.c_str()), a);
    EXPECT_EQ(orvi_intern_len("names", 4), a);
    EXPECT_NE(orvi_intern("names"), a);
    EXPECT_STREQ(orvi_intern_len("xyz", 2), "xy");
    EXPECT_STREQ(orvi_intern(""), "");
}

}  // namespace
