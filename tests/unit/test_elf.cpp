// Native compiler: instruction words of compiled programs, the image layout
// and the writing of the output file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "ast.h"
#include "common.h"
#include "native/elf_emitter.h"

namespace {

// ---- Building trees --------------------------------------------------------------

Expr* num(int64_t v) { return expr_literal(val_int(v), 1, 1); }
Expr* var(const char* name) { return expr_identifier(orvi_intern(name), 1, 1); }
Expr* bin(TokenType op, Expr* left, Expr* right) { return expr_binary(op, left, right, 1, 1); }
Expr* str(const char* text) { return expr_literal(val_string(text), 1, 1); }

// Copies the pointers into an array from ast_alloc_array. The array has one slot more than
// `items`, and only the first items.size() slots are filled here.
template <typename T>
T** array_of(std::initializer_list<T*> items) {
    T** array = static_cast<T**>(ast_alloc_array(static_cast<int32_t>(items.size()) + 1, sizeof(T*)));
    int i = 0;
    for (T* item : items) array[i++] = item;
    return array;
}

Stmt* let(const char* name, Expr* value, int line = 1) { return stmt_let(orvi_intern(name), value, line, 1); }
Stmt* assign(const char* name, Expr* value, TokenType op = TOKEN_ASSIGN) {
    return stmt_assign(orvi_intern(name), op, value, 1, 1);
}
Stmt* say(std::initializer_list<Expr*> args) {
    return stmt_say(array_of(args), static_cast<int32_t>(args.size()), 1, 1);
}
Stmt* block(std::initializer_list<Stmt*> statements) {
    return stmt_block(array_of(statements), static_cast<int32_t>(statements.size()), 1, 1);
}
Stmt* program(std::initializer_list<Stmt*> statements) {
    return stmt_program(array_of(statements), static_cast<int32_t>(statements.size()), 1, 1);
}

// The four words that close every compiled program. with_frame puts the single opening frame word
// in front of a case's body and these after it, so each case lists only its body.
const std::vector<uint32_t> CLOSING = {0x910403FF, 0xD2800000, 0xD2800BA8, 0xD4000001};

std::vector<uint32_t> with_frame(std::vector<uint32_t> body) {
    std::vector<uint32_t> words = {0xD10403FF};
    words.insert(words.end(), body.begin(), body.end());
    words.insert(words.end(), CLOSING.begin(), CLOSING.end());
    return words;
}

// Prints each word as eight upper-case hex digits followed by a space. When a comparison fails,
// the message then shows the words side by side.
std::string hex_words(const std::vector<uint32_t>& words) {
    std::string out;
    char buf[16];
    for (uint32_t w : words) {
        snprintf(buf, sizeof buf, "%08X ", w);
        out += buf;
    }
    return out;
}

// Rebuilds 32-bit words from the code bytes in little-endian order. A trailing part-word of fewer
// than four bytes is dropped. The top byte is cast to uint32_t before the 24-bit shift, so that
// shift is done unsigned.
std::vector<uint32_t> code_words(const ElfEmitter& em) {
    std::vector<uint32_t> words;
    for (uint64_t i = 0; i + 4 <= em.code_length; i += 4) {
        words.push_back(em.code[i] | em.code[i + 1] << 8 | em.code[i + 2] << 16 |
                        static_cast<uint32_t>(em.code[i + 3]) << 24);
    }
    return words;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads `size` bytes at `at` as a little-endian number, starting from the highest byte. For
// example, bytes 78 00 40 00 00 00 00 00 give 0x400078.
uint64_t le(const std::string& bytes, size_t at, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// Each test gets a fresh directory from mkdtemp and an emitter initialised in SetUp. TearDown
// frees the emitter and deletes the directory with rm -rf. Tests that compile several times free
// and re-init the emitter in between, so code and data from one case do not carry into the next.
class ElfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvi-elf-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        out = dir + "/out";
        elf_emitter_init(&em);
    }
    void TearDown() override {
        elf_emitter_free(&em);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Compiles and returns the code words; warnings go to `warnings`.
    std::vector<uint32_t> compile(Stmt* prog) {
        // Stderr is captured around the compile only, so `warnings` holds exactly what this one
        // compile printed. A failed compile is recorded but the words are still returned.
        testing::internal::CaptureStderr();
        bool ok = elf_emitter_compile_ast(&em, prog, out.c_str(), "t.orvi");
        warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok);
        return code_words(em);
    }
    // The length is passed explicitly so the NUL terminators between strings stay in the result.
    std::string data() const { return std::string(reinterpret_cast<char*>(em.data), em.data_length); }

    ElfEmitter em{};
    std::string dir, out, warnings;
};

// ---- Instruction words ---------------------------------------------------------------

TEST_F(ElfTest, EmptyProgramIsFrameAndExit) {
    // Even an empty program gets the opening frame word and the four closing words. It puts
    // nothing in the data area and prints no warnings.
    EXPECT_EQ(hex_words(compile(program({}))), "D10403FF 910403FF D2800000 D2800BA8 D4000001 ");
    EXPECT_EQ(em.data_length, 0u);
    EXPECT_EQ(warnings, "");
}

struct WordsCase {
    const char* name;
    Stmt* (*build)();
    std::vector<uint32_t> body;  // between the frame word and the closing words
};

const WordsCase WORD_CASES[] = {
    {"let x = 5", [] { return program({let("x", num(5))}); }, {0xD28000A0, 0xF90007E0}},
    {"let x = 1; let y = x - 2",
     [] { return program({let("x", num(1)), let("y", bin(TOKEN_MINUS, var("x"), num(2)))}); },
     {0xD2800020, 0xF90007E0, 0xF94007E0, 0xD2800041, 0xCB010000, 0xF9000BE0}},
    {"let big = 4294967296", [] { return program({let("big", num(4294967296))}); },
     {0xD2800000, 0xF2C00020, 0xF90007E0}},
    {"let all = -1 as a literal value", [] { return program({let("all", num(-1))}); },
     {0xD29FFFE0, 0xF2BFFFE0, 0xF2DFFFE0, 0xF2FFFFE0, 0xF90007E0}},
    {"let t = true", [] { return program({let("t", expr_literal(val_bool(1), 1, 1))}); },
     {0xD2800020, 0xF90007E0}},
    {"let f = false", [] { return program({let("f", expr_literal(val_bool(0), 1, 1))}); },
     {0xD2800000, 0xF90007E0}},
    {"let f = 1.5", [] { return program({let("f", expr_literal(val_float(1.5), 1, 1))}); }, {0xF90007E0}},
    {"let s = string", [] { return program({let("s", str("hi"))}); }, {0xF90007E0}},
    {"let n = null", [] { return program({let("n", expr_literal(val_null(), 1, 1))}); }, {0xF90007E0}},
    {"let m = -1 negates", [] { return program({let("m", expr_unary(TOKEN_MINUS, num(1), 1, 1))}); },
     {0xD2800020, 0xCB0003E0, 0xF90007E0}},
    {"x = 3 without let", [] { return program({assign("x", num(3))}); }, {0xD2800060}},
    {"let x = 1; let x = 2; x = 3 uses the newest slot",
     [] { return program({let("x", num(1)), let("x", num(2)), assign("x", num(3))}); },
     {0xD2800020, 0xF90007E0, 0xD2800040, 0xF9000BE0, 0xD2800060, 0xF9000BE0}},
    {"if/while/fn bodies contribute nothing",
     [] {
         // Nothing inside the if, while or fn bodies is compiled, and neither are the statements
         // themselves. The expected body is empty even though each block holds lets.
         Stmt* body = block({let("a", num(1)), let("b", num(2))});
         return program({stmt_if(var("c"), body, block({let("d", num(3))}), 1, 1),
                         stmt_while(var("c"), block({let("e", num(4))}), 2, 1),
                         stmt_fn_def(orvi_intern("f"), nullptr, 0, block({let("g", num(5))}), 3, 1)});
     },
     {}},
    {"a - b - c stays left-nested",
     [] {
         // Parsed as (a - 2) - 3: a is loaded once and each operator adds one load of its constant
         // and one subtraction word.
         return program({let("a", num(9)), let("b", bin(TOKEN_MINUS, bin(TOKEN_MINUS, var("a"), num(2)), num(3)))});
     },
     {0xD2800120, 0xF90007E0, 0xF94007E0, 0xD2800041, 0xCB010000, 0xD2800061, 0xCB010000, 0xF9000BE0}},
    {"2 + 3 * 4 keeps the left value on the stack",
     [] { return program({let("r", bin(TOKEN_PLUS, num(2), bin(TOKEN_STAR, num(3), num(4))))}); },
     {0xD2800040, 0xF81F0FE0, 0xD2800061, 0xD2800080, 0x9B007C21, 0xF84107E0, 0x8B010000, 0xF90007E0}},
    {"x += 5 adds", [] { return program({let("x", num(1)), assign("x", num(5), TOKEN_PLUS_ASSIGN)}); },
     {0xD2800020, 0xF90007E0, 0xF94007E0, 0xD28000A1, 0x8B010000, 0xF90007E0}},
    {"x /= 5 divides", [] { return program({let("x", num(1)), assign("x", num(5), TOKEN_SLASH_ASSIGN)}); },
     {0xD2800020, 0xF90007E0, 0xF94007E0, 0xD28000A1, 0x9AC10C00, 0xF90007E0}},
    {"x %= 5 takes the remainder",
     [] { return program({let("x", num(1)), assign("x", num(5), TOKEN_PERCENT_ASSIGN)}); },
     {0xD2800020, 0xF90007E0, 0xF94007E0, 0xD28000A1, 0x9AC10C09, 0x9B018120, 0xF90007E0}},
    {"x -= on an undeclared name stores nothing",
     [] { return program({assign("x", num(5), TOKEN_MINUS_ASSIGN)}); }, {0xD28000A0}},
};

// The emitter is reset before each case, so each listed body is compared against a clean frame.
TEST_F(ElfTest, ListedProgramsGiveExactWords) {
    for (const WordsCase& c : WORD_CASES) {
        SCOPED_TRACE(c.name);
        elf_emitter_free(&em);
        elf_emitter_init(&em);
        EXPECT_EQ(hex_words(compile(c.build())), hex_words(with_frame(c.body)));
    }
}

// Only the string arguments reach the data area, each ending in a NUL: "a" then "b" make 4 bytes.
// The integer argument adds nothing there.
TEST_F(ElfTest, SayKeepsExactlyItsStringLiteralsInTheDataArea) {
    compile(program({say({str("a"), num(1), str("b")})}));
    EXPECT_EQ(data(), std::string("a\0b\0", 4));
    EXPECT_EQ(warnings, "");
}

// Variable n lives at SP + (n+1)*8, and the frame is that size rounded up to 16 bytes, with 256 as
// the least. So 31 variables give 256, the same as the empty program. 32 give 33*8 = 264, rounded
// to 272. 5000 give 40008, rounded to 40016. The first word and the fourth-from-last word (the
// first closing word) must change together.
TEST_F(ElfTest, FrameGrowsPastThirtyOneVariables) {
    auto build = [](int count) {
        Stmt** statements = static_cast<Stmt**>(ast_alloc_array(count, sizeof(Stmt*)));
        for (int i = 0; i < count; i++) statements[i] = let(("v" + std::to_string(i)).c_str(), num(i));
        return stmt_program(statements, count, 1, 1);
    };
    struct Case { int variables; uint32_t sub, add; };
    const Case cases[] = {
        {31, 0xD10403FF, 0x910403FF},
        {32, 0xD10443FF, 0x910443FF},    // 272 bytes
        {5000, 0xD1402BFF, 0x91402BFF},  // 40016 bytes, reserved as 10 pages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variables);
        elf_emitter_free(&em);
        elf_emitter_init(&em);
        std::vector<uint32_t> words = compile(build(c.variables));
        EXPECT_EQ(words.front(), c.sub);
        EXPECT_EQ(words[words.size() - 4], c.add);
    }
}

// 4096 lets put v4095 at SP + 4096*8 = 32768 and "far" at 32776. Both are beyond the largest
// scaled 12-bit offset, 4095*8 = 32760, so each access costs three words. The slice takes the six
// words just before the four closing ones. The frame is (4097+1)*8 = 32784 bytes.
TEST_F(ElfTest, FarSlotsAreAddressedThroughScratchRegister) {
    Stmt** statements = static_cast<Stmt**>(ast_alloc_array(4097, sizeof(Stmt*)));
    for (int i = 0; i < 4096; i++) statements[i] = let(("v" + std::to_string(i)).c_str(), num(0));
    statements[4096] = let("far", var("v4095"));
    std::vector<uint32_t> words = compile(stmt_program(statements, 4097, 1, 1));
    // v4095 lives at SP + 32768, one slot past the scaled 12-bit offset.
    std::vector<uint32_t> tail(words.end() - 4 - 6, words.end() - 4);
    EXPECT_EQ(hex_words(tail), hex_words({0xD2900009, 0x8B2963E9, 0xF9400120,    // LDR X0, [SP + 32768]
                                          0xD2900109, 0x8B2963E9, 0xF9000120}));  // STR X0, [SP + 32776]
    EXPECT_EQ(words.front(), 0xD14027FFu);  // 32784 bytes, reserved as 9 pages
    EXPECT_EQ(words[words.size() - 4], 0x914027FFu);
}

// Both a null tree and a lone let statement are refused before any code is emitted or any file is
// created.
TEST_F(ElfTest, NullOrNonProgramIsRefusedWithoutFile) {
    EXPECT_FALSE(elf_emitter_compile_ast(&em, nullptr, out.c_str(), "t.orvi"));
    EXPECT_FALSE(elf_emitter_compile_ast(&em, let("x", num(1)), out.c_str(), "t.orvi"));
    EXPECT_EQ(em.code_length, 0u);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// ---- Warnings --------------------------------------------------------------------------

TEST_F(ElfTest, ConstructsOutsideTheSubsetAreReportedOnce) {
    // Every warning begins with this coloured prefix and the file name passed to the compile.
    const char* W = "\033[1;33m[!] Warning\033[0m at t.orvi:";
    Expr* call = expr_call(var("f"), nullptr, 0, 4, 9);
    // Warnings come out in statement order, one per construct. The let holding 1 + f() reports
    // only the call. In the say, the comparison 1 < 2 passes, and the division, built at 1:1, is
    // the one reported.
    Stmt* prog = program({
        let("f", expr_literal(val_float(1.5), 2, 9), 2),
        stmt_if(var("x"), block({let("a", num(1))}), nullptr, 3, 1),
        let("c", bin(TOKEN_PLUS, num(1), call), 4),
        assign("nope", num(1)),
        say({expr_binary(TOKEN_LT, num(1), num(2), 6, 5), bin(TOKEN_SLASH, num(7), num(2))}),
    });
    compile(prog);
    EXPECT_EQ(warnings, std::string(W) + "2:9: float literal is not compiled; passed over.\n" +
                            W + "3:1: if statement (read of undeclared variable 'x' at 1:1) is not compiled; passed over.\n" +
                            W + "4:9: call of 'f' is not compiled; passed over.\n" +
                            W + "1:1: assignment to undeclared variable 'nope' is not compiled; passed over.\n" +
                            W + "1:1: say argument whose value is not an integer or boolean is not compiled; passed over.\n");
}

// ---- Image -------------------------------------------------------------------------------

TEST_F(ElfTest, ImageHeadersAndLayout) {
    // Five words are emitted by hand, so the layout is checked without going through the compiler.
    for (uint32_t w : {0xD10403FFu, 0x910403FFu, 0xD2800000u, 0xD2800BA8u, 0xD4000001u}) elf_emitter_emit(&em, w);
    ASSERT_TRUE(elf_emitter_write_image(&em, out.c_str()));
    std::string img = read_bytes(out);
    // The ELF64 header takes 64 bytes and one 56-byte program header follows it, so code starts at
    // offset 120. Five words bring the file to 120 + 20 = 140 bytes.
    ASSERT_EQ(img.size(), 140u);
    EXPECT_EQ(img.substr(0, 16), std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(le(img, 16, 2), 2u);
    EXPECT_EQ(le(img, 18, 2), 183u);
    EXPECT_EQ(le(img, 20, 4), 1u);
    // The entry point is the load address 0x400000 plus the code offset 120, which is 0x400078.
    EXPECT_EQ(le(img, 24, 8), 0x400078u);
    EXPECT_EQ(le(img, 32, 8), 64u);
    EXPECT_EQ(le(img, 40, 8), 0u);
    EXPECT_EQ(le(img, 48, 4), 0u);
    EXPECT_EQ(le(img, 52, 2), 64u);
    EXPECT_EQ(le(img, 54, 2), 56u);
    EXPECT_EQ(le(img, 56, 2), 1u);
    EXPECT_EQ(le(img, 58, 6), 0u);
    // The single program header is a loadable segment with flags 7 (read, write, execute). It maps
    // the whole file from offset 0 at 0x400000, with file and memory sizes equal to the file
    // length and 0x1000 alignment.
    EXPECT_EQ(le(img, 64, 4), 1u);
    EXPECT_EQ(le(img, 68, 4), 7u);
    EXPECT_EQ(le(img, 72, 8), 0u);
    EXPECT_EQ(le(img, 80, 8), 0x400000u);
    EXPECT_EQ(le(img, 88, 8), 0x400000u);
    EXPECT_EQ(le(img, 96, 8), 140u);
    EXPECT_EQ(le(img, 104, 8), 140u);
    EXPECT_EQ(le(img, 112, 8), 0x1000u);
    EXPECT_EQ(le(img, 120, 4), 0xD10403FFu);
    EXPECT_EQ(le(img, 136, 4), 0xD4000001u);

    // Data goes after the code. Adding "hi" with its NUL grows the file and the segment to 143
    // bytes but leaves the entry point where it was.
    elf_emitter_add_data(&em, "hi");
    ASSERT_TRUE(elf_emitter_write_image(&em, out.c_str()));
    img = read_bytes(out);
    ASSERT_EQ(img.size(), 143u);
    EXPECT_EQ(img.substr(140), std::string("hi\0", 3));
    EXPECT_EQ(le(img, 96, 8), 143u);
    EXPECT_EQ(le(img, 24, 8), 0x400078u);
}

TEST_F(ElfTest, BuffersGrowAndKeepEverythingInOrder) {
    // Multiplying by the constant wraps modulo 2^32, so the 1500 words (6000 bytes) differ from
    // one another and any reordering would show. The code buffer must have grown past 4096 bytes.
    for (uint32_t i = 0; i < 1500; i++) elf_emitter_emit(&em, i * 2654435761u);
    EXPECT_GT(em.code_capacity, 4096u);
    std::string texts;
    for (int i = 0; i < 300; i++) {
        std::string t = "text number " + std::to_string(i);
        elf_emitter_add_data(&em, t.c_str());
        texts += t + '\0';
    }
    EXPECT_GT(texts.size(), 4096u);
    EXPECT_GE(em.data_capacity, texts.size());
    ASSERT_TRUE(elf_emitter_write_image(&em, out.c_str()));
    std::string img = read_bytes(out);
    // The file is the 120 header bytes, then 6000 code bytes, then every text with its NUL, in the
    // order added.
    ASSERT_EQ(img.size(), 120 + 6000 + texts.size());
    for (uint32_t i = 0; i < 1500; i++) ASSERT_EQ(le(img, 120 + 4 * i, 4), i * 2654435761u) << i;
    EXPECT_EQ(img.substr(6120), texts);
    EXPECT_EQ(le(img, 96, 8), img.size());
}

// One 5001-byte add, 5000 characters plus the NUL, leaves the capacity at exactly (5000 + 4096) *
// 2 + 2 = 18194.
TEST_F(ElfTest, DataAreaGrowthRule) {
    std::string big(5000, 'x');
    elf_emitter_add_data(&em, big.c_str());
    EXPECT_EQ(em.data_capacity, (5000u + 4096u) * 2 + 2);
    EXPECT_EQ(em.data_length, 5001u);
}

// ---- Writing the file ------------------------------------------------------------------------

TEST_F(ElfTest, MissingDirectoryFailsAndCreatesNothing) {
    // The compile fails and no missing parent directory is created along the way.
    std::string path = dir + "/no/such/dir/out";
    EXPECT_FALSE(elf_emitter_compile_ast(&em, program({}), path.c_str(), "t.orvi"));
    EXPECT_NE(access((dir + "/no").c_str(), F_OK), 0);
}

TEST_F(ElfTest, FullDeviceIsAFailure) {
    // Writes to /dev/full fail for lack of space, and the compile has to report that as a failure.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
    EXPECT_FALSE(elf_emitter_compile_ast(&em, program({}), "/dev/full", "t.orvi"));
}

// The old 10000-byte file is cut down to the 140-byte image rather than overwritten only at its
// start. It ends with mode 0755 even though it was 0600 and the umask is 077.
TEST_F(ElfTest, ExistingFileIsReplacedWithMode0755WhateverTheUmask) {
    {
        std::ofstream old(out, std::ios::binary);
        old << std::string(10000, 'z');
    }
    chmod(out.c_str(), 0600);
    // The umask is put back right after each compile, so later tests in the process do not inherit
    // 077.
    mode_t saved = umask(077);
    bool ok = elf_emitter_compile_ast(&em, program({}), out.c_str(), "t.orvi");
    umask(saved);
    ASSERT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 140);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    std::string fresh = dir + "/fresh";
    saved = umask(077);
    ok = elf_emitter_compile_ast(&em, program({}), fresh.c_str(), "t.orvi");
    umask(saved);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Writing the image to a character device succeeds and leaves the device's mode untouched.
TEST_F(ElfTest, DeviceOutputKeepsItsMode) {
    struct stat before, after;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    EXPECT_TRUE(elf_emitter_compile_ast(&em, program({}), "/dev/null", "t.orvi"));
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(ElfTest, UnwritablePathFails) {
    // Both a directory given as the output path and an empty path must make the compile fail.
    EXPECT_FALSE(elf_emitter_compile_ast(&em, program({}), dir.c_str(), "t.orvi"));  // a directory
    EXPECT_FALSE(elf_emitter_compile_ast(&em, program({}), "", "t.orvi"));
}

}  // namespace
