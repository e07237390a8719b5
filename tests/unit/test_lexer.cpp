/*
 * Checks the lexer by rendering every token of a source as one string, so each table row states
 * kinds, texts, number values and 1-based line:column positions at once. Separate tests cover a
 * NUL inside the input, EOF returned repeatedly, the number field of other kinds, token_type_name
 * for known and out-of-range kinds, and freeing tokens twice or null.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common.h"
#include "lexer.h"

namespace {

// One token as "kind[ "text"][=number]@line:col"; the text is shown for the
// kinds whose name does not already say it.
std::string render(const Token& t) {
    // Operators and keywords are shown by their kind's name alone, since that name is already
    // their text.
    std::string out = token_type_name(t.type);
    if (t.type == TOKEN_IDENTIFIER || t.type == TOKEN_NUMBER || t.type == TOKEN_STRING || t.type == TOKEN_ERROR)
        out += " \"" + std::string(t.lexeme) + "\"";
    if (t.type == TOKEN_NUMBER) {
        char number[64];
        // %.17g prints enough digits to tell doubles apart, so "3.14" shows as 3.1400000000000001
        // and 9007199254740993 shows its rounding to 9007199254740992.
        snprintf(number, sizeof number, "=%.17g", t.number);
        out += number;
    }
    return out + "@" + std::to_string(t.line) + ":" + std::to_string(t.column);
}

// Every token up to and including the first EOF, separated by " | ".
std::string lex_all(const char* source) {
    Lexer lexer;
    lexer_init(&lexer, source, "t.orvi");
    std::string out;
    for (;;) {
        Token t = lexer_next_token(&lexer);
        if (!out.empty()) out += " | ";
        out += render(t);
        // The kind is read before token_free, which releases the text; the EOF token is freed as
        // well.
        bool done = t.type == TOKEN_EOF;
        token_free(&t);
        if (done) return out;
    }
}

struct LexCase {
    const char* source;
    const char* tokens;
};

// Rows of note: "=>" lexes as '=' then '>', and "!==" as "!=" then '='. An unclosed block comment
// runs to the end, putting EOF at 1:18. A lone '&' or '|' becomes an error token while lexing
// continues.
const LexCase lex_cases[] = {
    {"", "EOF@1:1"},
    {"let x = 5;", "let@1:1 | IDENTIFIER \"x\"@1:5 | =@1:7 | NUMBER \"5\"=5@1:9 | ;@1:10 | EOF@1:11"},
    {"let x = 5;\n", "let@1:1 | IDENTIFIER \"x\"@1:5 | =@1:7 | NUMBER \"5\"=5@1:9 | ;@1:10 | EOF@2:1"},
    {"3.14.15", "NUMBER \"3.14\"=3.1400000000000001@1:1 | .@1:5 | NUMBER \"15\"=15@1:6 | EOF@1:8"},
    {"1.", "NUMBER \"1\"=1@1:1 | .@1:2 | EOF@1:3"},
    {".5", ".@1:1 | NUMBER \"5\"=5@1:2 | EOF@1:3"},
    {"12abc", "NUMBER \"12\"=12@1:1 | IDENTIFIER \"abc\"@1:3 | EOF@1:6"},
    {"007 9007199254740993", "NUMBER \"007\"=7@1:1 | NUMBER \"9007199254740993\"=9007199254740992@1:5 | EOF@1:21"},
    {"Let letter let", "IDENTIFIER \"Let\"@1:1 | IDENTIFIER \"letter\"@1:5 | let@1:12 | EOF@1:15"},
    {"_a1 try this", "IDENTIFIER \"_a1\"@1:1 | try@1:5 | this@1:9 | EOF@1:13"},
    {"a++", "IDENTIFIER \"a\"@1:1 | +@1:2 | +@1:3 | EOF@1:4"},
    {"x>=1!=y", "IDENTIFIER \"x\"@1:1 | >=@1:2 | NUMBER \"1\"=1@1:4 | !=@1:5 | IDENTIFIER \"y\"@1:7 | EOF@1:8"},
    {"=> !== += -= *= /= %= <= < > ! == && ||",
     "=@1:1 | >@1:2 | !=@1:4 | =@1:6 | +=@1:8 | -=@1:11 | *=@1:14 | /=@1:17 | %=@1:20 | <=@1:23 | <@1:26 | "
     ">@1:28 | !@1:30 | ==@1:32 | &&@1:35 | ||@1:38 | EOF@1:40"},
    {"(){}[],.:;@", "(@1:1 | )@1:2 | {@1:3 | }@1:4 | [@1:5 | ]@1:6 | ,@1:7 | .@1:8 | :@1:9 | ;@1:10 | @@1:11 | EOF@1:12"},
    {"a & b", "IDENTIFIER \"a\"@1:1 | ERROR \"Unexpected character '&' (0x26)\"@1:3 | IDENTIFIER \"b\"@1:5 | EOF@1:6"},
    {"a|", "IDENTIFIER \"a\"@1:1 | ERROR \"Unexpected character '|' (0x7c)\"@1:2 | EOF@1:3"},
    {"$\f", "ERROR \"Unexpected character '$' (0x24)\"@1:1 | ERROR \"Unexpected character '\f' (0x0c)\"@1:2 | EOF@1:3"},
    {"\xc3\xa9", "ERROR \"Unexpected character '\xc3' (0xc3)\"@1:1 | ERROR \"Unexpected character '\xa9' (0xa9)\"@1:2 | EOF@1:3"},
    {"x # note", "IDENTIFIER \"x\"@1:1 | EOF@1:9"},
    {"x // note\ny", "IDENTIFIER \"x\"@1:1 | IDENTIFIER \"y\"@2:1 | EOF@2:2"},
    {"a /* x */ b", "IDENTIFIER \"a\"@1:1 | IDENTIFIER \"b\"@1:11 | EOF@1:12"},
    {"a /* never closed", "IDENTIFIER \"a\"@1:1 | EOF@1:18"},
    {"/*/ still open */x", "IDENTIFIER \"x\"@1:18 | EOF@1:19"},
    {"a /* one\ntwo */ b", "IDENTIFIER \"a\"@1:1 | IDENTIFIER \"b\"@2:8 | EOF@2:9"},
    {"a / b", "IDENTIFIER \"a\"@1:1 | /@1:3 | IDENTIFIER \"b\"@1:5 | EOF@1:6"},
    {"\tx\r\n y", "IDENTIFIER \"x\"@1:2 | IDENTIFIER \"y\"@2:2 | EOF@2:3"},
    {"'it\\'s' \"say \\\"hi\\\"\"", "STRING \"it's\"@1:1 | STRING \"say \"hi\"\"@1:9 | EOF@1:21"},
    {"\"a'b\" 'a\"b'", "STRING \"a'b\"@1:1 | STRING \"a\"b\"@1:7 | EOF@1:12"},
    {"'\\q\\0\\\\\\n\\t\\r'", "STRING \"q0\\\n\t\r\"@1:1 | EOF@1:15"},
    {"\"two\nlines\" x", "STRING \"two\nlines\"@1:1 | IDENTIFIER \"x\"@2:8 | EOF@2:9"},
    {"'a\\\nb'", "STRING \"a\nb\"@1:1 | EOF@2:3"},
    {"\"\xc3\xa9\" x", "STRING \"\xc3\xa9\"@1:1 | IDENTIFIER \"x\"@1:6 | EOF@1:7"},
    {"x 'abc", "IDENTIFIER \"x\"@1:1 | ERROR \"Unterminated string literal.\"@1:3 | EOF@1:7"},
    {"'abc\\", "ERROR \"Unterminated string literal.\"@1:1 | EOF@1:6"},
    {"\"\"", "STRING \"\"@1:1 | EOF@1:3"},
};

TEST(Lexer, TokenTable) {
    for (const LexCase& c : lex_cases) EXPECT_EQ(lex_all(c.source), c.tokens) << "source: " << c.source;
}

TEST(Lexer, NulEndsTheInput) {
    // The array holds 'a', NUL, 'b'. Lexing stops at the NUL, so 'b' is never reached and EOF sits
    // at 1:2.
    const char source[] = "a\0b";
    EXPECT_EQ(lex_all(source), "IDENTIFIER \"a\"@1:1 | EOF@1:2");
}

TEST(Lexer, EofRepeatsAtTheSamePosition) {
    Lexer lexer;
    // A null source name is accepted.
    lexer_init(&lexer, "x\n", nullptr);
    Token t = lexer_next_token(&lexer);
    token_free(&t);
    for (int i = 0; i < 3; i++) {
        t = lexer_next_token(&lexer);
        // After the last token, every further call returns EOF at the same position with no text.
        EXPECT_EQ(render(t), "EOF@2:1");
        EXPECT_EQ(t.lexeme, nullptr);
    }
    // A null source is lexed as empty input, giving EOF at 1:1.
    lexer_init(&lexer, nullptr, nullptr);
    t = lexer_next_token(&lexer);
    EXPECT_EQ(render(t), "EOF@1:1");
}

TEST(Lexer, NumberFieldIsZeroForOtherKinds) {
    Lexer lexer;
    lexer_init(&lexer, "x 'y' +", "t");
    // Four tokens: an identifier, a string, '+' and EOF; none of them is a number.
    for (int i = 0; i < 4; i++) {
        Token t = lexer_next_token(&lexer);
        EXPECT_EQ(t.number, 0.0);
        token_free(&t);
    }
}

TEST(Lexer, TokenTypeNames) {
    EXPECT_STREQ(token_type_name(TOKEN_EOF), "EOF");
    EXPECT_STREQ(token_type_name(TOKEN_IDENTIFIER), "IDENTIFIER");
    EXPECT_STREQ(token_type_name(TOKEN_CONTINUE), "continue");
    EXPECT_STREQ(token_type_name(TOKEN_PERCENT_ASSIGN), "%=");
    EXPECT_STREQ(token_type_name(TOKEN_AT), "@");
    // Both values lie outside the named kinds, on either side, and map to "UNKNOWN".
    EXPECT_STREQ(token_type_name(62), "UNKNOWN");
    EXPECT_STREQ(token_type_name(-1), "UNKNOWN");
}

TEST(Lexer, TokenFreeClearsTheText) {
    Token t{TOKEN_IDENTIFIER, orvi_strdup("x"), 1, 1, 0};
    token_free(&t);
    EXPECT_EQ(t.lexeme, nullptr);
    // A second free after the text is cleared, and a free of null, must both do nothing.
    token_free(&t);
    token_free(nullptr);
}

}  // namespace
