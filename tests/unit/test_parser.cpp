/*
 * Runs the parser over source text and compares a parenthesized dump of the tree it builds, plus
 * the diagnostics it writes to stderr, against expected strings. The parse helper captures stderr
 * around parser_init, parser_parse and parser_finish, checks that the parser stopped at EOF with
 * its depth back at zero, dumps and frees the tree, then splits the captured text into lines and
 * strips the fixed prefix from each. Table tests cover valid input and broken input, where
 * recovery must still yield a tree. Separate tests check exact diagnostic text, node positions,
 * interning, array growth, the nesting bound, and AST construction and release.
 */
#include <gtest/gtest.h>

#include <string>

#include "ast.h"
#include "common.h"
#include "parser.h"

namespace {

struct ParseResult {
    std::string tree;    // stmt_dump of the program
    std::string errors;  // one "line:col: message" per diagnostic, each ending in '\n'
    bool had_error;
};

// Terminal escape sequences followed by the file name that parse passes to parser_init, so it only
// matches diagnostics for "t.orvi".
const std::string error_prefix = "\033[1;31m[!] Error\033[0m at t.orvi:";

// Parses `source`, dumps and releases the tree, and returns the diagnostics
// with their fixed prefix checked and removed.
ParseResult parse(const std::string& source) {
    // Capture begins before parser_init, which can already report a lexical error for the first
    // token.
    testing::internal::CaptureStderr();
    Parser parser;
    parser_init(&parser, source.c_str(), "t.orvi");
    Stmt* program = parser_parse(&parser);
    // These hold on broken input too: recovery must consume the whole source and unwind every
    // nesting level.
    EXPECT_EQ(parser.current.type, TOKEN_EOF);
    EXPECT_EQ(parser.depth, 0);
    parser_finish(&parser);
    std::string raw = testing::internal::GetCapturedStderr();

    ParseResult result;
    // The dump is taken before stmt_free because it walks the tree; its buffer belongs to the
    // caller.
    char* dump = stmt_dump(program);
    result.tree = dump;
    orvi_free(dump);
    stmt_free(program);
    result.had_error = parser.had_error;
    for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\n', at);
        // end + 1 - at keeps the '\n', as the expected error strings require; a last piece without
        // a newline is taken to the end.
        std::string line = raw.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        // rfind(prefix, 0) can match only at position 0, so it tests for a prefix; a line without
        // it fails the check and is kept whole so its text still appears in errors.
        EXPECT_EQ(line.rfind(error_prefix, 0), 0u) << "unexpected diagnostic: " << line;
        result.errors += line.substr(line.rfind(error_prefix, 0) == 0 ? error_prefix.size() : 0);
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    return result;
}

struct TreeCase {
    const char* source;
    const char* tree;
};

// Each node dumps as a parenthesized form led by its kind or operator. Operators group left within
// a level, so "a - b - c + d % e / f" gives (- (- a b) c) and (/ (% d e) f); `not` binds tighter
// than ==. A newline does not end an expression: "x = 1\n(2)" becomes a call of 1 and "say 1\n-1"
// a subtraction.
const TreeCase tree_cases[] = {
    {"", "(program)"},
    {"# only\n// comments\n/* here */", "(program)"},
    // Precedence and associativity.
    {"let x = 1 + 2 * 3", "(program (let x (+ 1 (* 2 3))))"},
    {"a or b and c", "(program (expr (or a (and b c))))"},
    {"a || b && c", "(program (expr (|| a (&& b c))))"},
    {"a == b < c != d", "(program (expr (!= (== a (< b c)) d)))"},
    {"a < b <= c > d >= e", "(program (expr (>= (> (<= (< a b) c) d) e)))"},
    {"a - b - c + d % e / f", "(program (expr (+ (- (- a b) c) (/ (% d e) f))))"},
    {"not a == b", "(program (expr (== (not a) b)))"},
    {"-2 * 3", "(program (expr (* (- 2) 3)))"},
    {"- - x; not not y; !+z", "(program (expr (- (- x))) (expr (not (not y))) (expr (! (+ z))))"},
    {"(1 + 2) * 3", "(program (expr (* (+ 1 2) 3)))"},
    // Literals.
    {"2.0; 0.5; 007; true; false; null", "(program (expr 2) (expr 0.5) (expr 7) (expr true) (expr false) (expr null))"},
    {"9007199254740993; 9223372036854775807; 9223372036854775808; 18446744073709551616",
     "(program (expr 9007199254740992) (expr 9223372036854775807) (expr 9223372036854775807) "
     "(expr 1.8446744073709552e+19))"},
    {"say 'it\\'s', \"a\\tb\"", "(program (say \"it's\" \"a\\tb\"))"},
    {"x = []; y = {}", "(program (= x (list)) (= y (dict)))"},
    {"x = [1, [2], 'a']", "(program (= x (list 1 (list 2) \"a\")))"},
    {"x = {a: 1, \"b c\": [2], a: 3}", "(program (= x (dict (\"a\" 1) (\"b c\" (list 2)) (\"a\" 3))))"},
    // Postfix chains.
    {"f()", "(program (expr (call f)))"},
    {"f(a)(b, c)", "(program (expr (call (call f a) b c)))"},
    {"[1, 2][0]", "(program (expr (index (list 1 2) 0)))"},
    {"(f)(x)", "(program (expr (call f x)))"},
    {"a.b(x)[i]", "(program (expr (index (call (. a b) x) i)))"},
    {"-a.b; -f(x)", "(program (expr (- (. a b))) (expr (- (call f x))))"},
    {"x = 1\n(2)", "(program (= x (call 1 2)))"},
    {"say 1\n-1", "(program (say (- 1 1)))"},
    // Statements.
    {"let x = 1 let y = 2", "(program (let x 1) (let y 2))"},
    {"let x", "(program (let x null))"},
    {"say(); say(1, 2); print \"a\", x;", "(program (say) (say 1 2) (print \"a\" x))"},
    {"if x say 1 else say 2", "(program (if x (say 1) (say 2)))"},
    {"if (a) { } else if b { say 1 }", "(program (if a (block) (if b (block (say 1)))))"},
    {"while (i < 3) i += 1", "(program (while (< i 3) (+= i 1)))"},
    {"for x in xs { say x }", "(program (for x xs (block (say x))))"},
    {"fn add(a, b) { return a + b }", "(program (fn add (a b) (block (return (+ a b)))))"},
    {"fn f() { return } fn g() { return; }", "(program (fn f () (block (return))) (fn g () (block (return))))"},
    {"break; continue", "(program (break) (continue))"},
    {"{ let x = 1 { x } }", "(program (block (let x 1) (block (expr x))))"},
    {"import math import 'math' import math from 'x'; import os from",
     "(program (import \"math\") (import \"math\") (import \"math\") (import \"os\"))"},
    {"@tag \"value\"; @", "(program (expr null) (expr null))"},
    // Assignment.
    {"x = 1; x += 1; x -= 1; x *= 1; x /= 1; x %= 1",
     "(program (= x 1) (+= x 1) (-= x 1) (*= x 1) (/= x 1) (%= x 1))"},
    {"a[i] = v; a[i] -= 2; a.b = c; d.k *= 3; a.b.c = 1",
     "(program (= (index a i) v) (-= (index a i) 2) (= (. a b) c) (*= (. d k) 3) (= (. (. a b) c) 1))"},
};

// Every valid row needs the exact tree and no diagnostics at all; statements need no separator,
// and duplicate dictionary keys are all kept in source order.
TEST(Parser, TreeTable) {
    for (const TreeCase& c : tree_cases) {
        ParseResult r = parse(c.source);
        EXPECT_EQ(r.tree, c.tree) << "source: " << c.source;
        EXPECT_FALSE(r.had_error) << "source: " << c.source;
        EXPECT_EQ(r.errors, "") << "source: " << c.source;
    }
}

struct ErrorCase {
    const char* source;
    const char* errors;
    const char* tree;
};

// Recovery builds a tree anyway: a missing expression becomes a null literal, so "say" dumps as
// (say null). Columns are 1-based, and the second ';' of "let x = 1;;" is at 11. A bad character
// is reported and dropped, so "$ let x = 1" still yields (let x 1). One misplaced token can
// cascade, as the five diagnostics for "for (x in xs) {}" show.
const ErrorCase error_cases[] = {
    {"let x = 1;;", "1:11: Unexpected token ';' in expression.\n", "(program (let x 1) (expr null))"},
    {"if x {};", "1:8: Unexpected token ';' in expression.\n", "(program (if x (block)) (expr null))"},
    {"say", "1:4: Unexpected token 'EOF' in expression.\n", "(program (say null))"},
    {"say (1 + 2) * 3", "1:13: Unexpected token '*' in expression.\n",
     "(program (say (+ 1 2)) (expr null) (expr 3))"},
    {"if (a) or b { }", "1:8: Unexpected token 'or' in expression.\n",
     "(program (if a (expr null)) (expr b) (block))"},
    {"return", "1:7: Unexpected token 'EOF' in expression.\n", "(program (return null))"},
    {"import 5", "1:1: Expected module name after 'import'.\n", "(program (import \"unknown\") (expr 5))"},
    {"fn f() x = 1 }", "1:8: Expected '{' before block.\n", "(program (fn f () (block (= x 1))))"},
    {"for (x in xs) {}",
     "1:5: Expected variable name after 'for'.\n1:5: Expected 'in' after for variable.\n"
     "1:8: Expected ')' after expression.\n1:8: Unexpected token 'in' in expression.\n"
     "1:13: Unexpected token ')' in expression.\n",
     "(program (for for x (expr null)) (expr xs) (expr null) (block))"},
    {"for x xs {}", "1:7: Expected 'in' after for variable.\n", "(program (for x xs (block)))"},
    {"else x", "1:1: Unexpected token 'else' in expression.\n", "(program (expr null) (expr x))"},
    {"try { } new", "1:1: Unexpected token 'try' in expression.\n1:9: Unexpected token 'new' in expression.\n",
     "(program (expr null) (block) (expr null))"},
    {"{ let x = 1", "1:12: Expected '}' after block.\n", "(program (block (let x 1)))"},
    {"$ let x = 1", "1:1: Unexpected character '$' (0x24)\n", "(program (let x 1))"},
    {"$ ? ~ let x", "1:1: Unexpected character '$' (0x24)\n1:3: Unexpected character '?' (0x3f)\n"
                    "1:5: Unexpected character '~' (0x7e)\n",
     "(program (let x null))"},
    {"a & b", "1:3: Unexpected character '&' (0x26)\n", "(program (expr a) (expr b))"},
    {"say 'abc", "1:5: Unterminated string literal.\n1:9: Unexpected token 'EOF' in expression.\n",
     "(program (say null))"},
    {"[1, 2,]", "1:7: Unexpected token ']' in expression.\n1:8: Expected ']' after list elements.\n",
     "(program (expr (list 1 2 null)))"},
    {"f(1,)", "1:5: Unexpected token ')' in expression.\n1:6: Expected ')' after function arguments.\n",
     "(program (expr (call f 1 null)))"},
    {"x = {a: 1,}", "1:11: Expected string or identifier key in dictionary.\n",
     "(program (= x (dict (\"a\" 1))))"},
    {"x = {1: 2}",
     "1:6: Expected string or identifier key in dictionary.\n1:6: Expected '}' after dictionary.\n"
     "1:7: Unexpected token ':' in expression.\n1:10: Unexpected token '}' in expression.\n",
     "(program (= x (dict)) (expr 1) (expr null) (expr 2) (expr null))"},
    {"x = {a 1}", "1:8: Expected ':' after dictionary key.\n", "(program (= x (dict (\"a\" 1))))"},
    {"x = {a: 1", "1:10: Expected '}' after dictionary.\n", "(program (= x (dict (\"a\" 1))))"},
    {"y = x.else", "1:7: Expected member name after '.'.\n1:7: Unexpected token 'else' in expression.\n",
     "(program (= y (. x .)) (expr null))"},
    {"a[1", "1:4: Expected ']' after index.\n", "(program (expr (index a 1)))"},
    {"x = (1 + 2", "1:11: Expected ')' after expression.\n", "(program (= x (+ 1 2)))"},
    {"if (x say 1", "1:7: Expected ')' after if condition.\n", "(program (if x (say 1)))"},
    {"while (x say 1", "1:10: Expected ')' after while condition.\n", "(program (while x (say 1)))"},
    {"say (1, 2", "1:10: Expected ')' after arguments.\n", "(program (say 1 2))"},
    {"let = 5", "1:5: Expected variable name after 'let'.\n", "(program (let let 5))"},
    {"fn (a) {}", "1:4: Expected function name after 'fn'.\n", "(program (fn fn (a) (block)))"},
    {"fn f a {}", "1:6: Expected '(' after function name.\n1:8: Expected ')' after parameters.\n",
     "(program (fn f (a) (block)))"},
    {"fn f(a, 1) {}", "1:9: Expected parameter name.\n1:9: Expected ')' after parameters.\n"
                      "1:9: Expected '{' before block.\n1:10: Unexpected token ')' in expression.\n"
                      "1:14: Expected '}' after block.\n",
     "(program (fn f (a ,) (block (expr 1) (expr null) (block))))"},
    {"f() = 1", "1:5: Invalid assignment target.\n", "(program (expr (call f)))"},
    {"1 = 2; say 3", "1:3: Invalid assignment target.\n", "(program (expr 1) (say 3))"},
    {"(a) + b += 3", "1:9: Invalid assignment target.\n", "(program (expr (+ a b)))"},
    {"a = b = c", "1:7: Unexpected token '=' in expression.\n", "(program (= a b) (expr null) (expr c))"},
    {"let a = 1\nlet = 2\nsay )",
     "2:5: Expected variable name after 'let'.\n3:5: Unexpected token ')' in expression.\n",
     "(program (let a 1) (let let 2) (say null))"},
};

// The whole sequence of diagnostics must match, in order and in number, not just the first one.
TEST(Parser, ErrorTable) {
    for (const ErrorCase& c : error_cases) {
        ParseResult r = parse(c.source);
        EXPECT_EQ(r.errors, c.errors) << "source: " << c.source;
        EXPECT_EQ(r.tree, c.tree) << "source: " << c.source;
        EXPECT_TRUE(r.had_error) << "source: " << c.source;
    }
}

TEST(Parser, DiagnosticTextIsExact) {
    testing::internal::CaptureStderr();
    Parser parser;
    parser_init(&parser, "say\n  )", "dir/s.orvi");
    stmt_free(parser_parse(&parser));
    parser_finish(&parser);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\033[1;31m[!] Error\033[0m at dir/s.orvi:2:3: Unexpected token ')' in expression.\n");
}

// Only parser_init runs: it already reports the '$' and skips ahead, so current is `let` and
// had_error is set before any parsing. The captured text is discarded.
TEST(Parser, LexicalErrorBeforeTheFirstToken) {
    testing::internal::CaptureStderr();
    Parser parser;
    parser_init(&parser, "$ let x = 1", "t.orvi");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(parser.had_error);
    EXPECT_EQ(parser.current.type, TOKEN_LET);
    parser_finish(&parser);
}

// Positions recorded by the nodes.
TEST(Parser, NodePositions) {
    Parser parser;
    parser_init(&parser, "let x\n  say a + b\nf(1).m[2] = 3\n@x\nif c {}", "t.orvi");
    Stmt* program = parser_parse(&parser);
    parser_finish(&parser);
    ASSERT_FALSE(parser.had_error);
    ASSERT_EQ(program->as.program.statement_count, 5);
    Stmt** s = program->as.program.statements;
    EXPECT_EQ(program->line * 1000 + program->column, 1001);

    Expr* let_value = s[0]->as.let.value;  // the implicit null takes the `let`'s place
    EXPECT_EQ(let_value->line * 1000 + let_value->column, 1001);

    EXPECT_EQ(s[1]->line * 1000 + s[1]->column, 2003);
    Expr* sum = s[1]->as.say.args[0];
    EXPECT_EQ(sum->line * 1000 + sum->column, 2009);  // the operator
    EXPECT_EQ(sum->as.binary.right->column, 11);

    Stmt* assign = s[2];
    ASSERT_EQ(assign->type, STMT_INDEX_ASSIGN);
    EXPECT_EQ(assign->line * 1000 + assign->column, 3001);  // the target's first token
    Expr* member = assign->as.index_assign.object;
    EXPECT_EQ(member->line * 1000 + member->column, 3005);  // the `.`
    Expr* call = member->as.member.object;
    EXPECT_EQ(call->line * 1000 + call->column, 3002);  // the `(`

    EXPECT_EQ(s[3]->line * 1000 + s[3]->column, 0);  // a directive
    EXPECT_EQ(s[3]->as.expr.expr->line, 0);
    EXPECT_EQ(s[4]->line * 1000 + s[4]->column, 5001);
    EXPECT_EQ(s[4]->as.if_stmt.then_branch->column, 6);  // the block's `{`
    stmt_free(program);
}

// Pointer equality: the let's name, the identifier reading it and the parameter must all be the
// one pointer orvi_intern returns for "abc".
TEST(Parser, NamesAreInterned) {
    Parser parser;
    parser_init(&parser, "let abc = abc fn f(abc) {}", "t.orvi");
    Stmt* program = parser_parse(&parser);
    parser_finish(&parser);
    Stmt** s = program->as.program.statements;
    EXPECT_EQ(s[0]->as.let.name, orvi_intern("abc"));
    EXPECT_EQ(s[0]->as.let.value->as.identifier.name, orvi_intern("abc"));
    EXPECT_EQ(s[1]->as.fn_def.params[0], orvi_intern("abc"));
    stmt_free(program);
}

// Arrays double past their first capacity (16 statements, 8 elements, 4 arguments).
TEST(Parser, LongSequences) {
    // Forty statements force 16 → 32 → 64 and twenty arguments 4 → 8 → 16 → 32, so every growth
    // path runs more than once; each expected dump is built in the same loop.
    std::string source, expected = "(program";
    for (int i = 0; i < 40; i++) {
        source += "say " + std::to_string(i) + "\n";
        expected += " (say " + std::to_string(i) + ")";
    }
    EXPECT_EQ(parse(source).tree, expected + ")");

    std::string list = "x = [", call = "f(", dict = "d = {", params = "fn g(";
    std::string list_tree = "(program (= x (list", call_tree = "(program (expr (call f", dict_tree = "(program (= d (dict";
    std::string params_tree = "(program (fn g (";
    for (int i = 0; i < 20; i++) {
        std::string n = std::to_string(i), sep = i ? ", " : "";
        list += sep + n;
        call += sep + n;
        dict += sep + "k" + n + ": " + n;
        params += sep + "p" + n;
        list_tree += " " + n;
        call_tree += " " + n;
        dict_tree += " (\"k" + n + "\" " + n + ")";
        params_tree += (i ? " p" : "p") + n;
    }
    EXPECT_EQ(parse(list + "]").tree, list_tree + ")))");
    EXPECT_EQ(parse(call + ")").tree, call_tree + ")))");
    EXPECT_EQ(parse(dict + "}").tree, dict_tree + ")))");
    EXPECT_EQ(parse(params + ") {}").tree, params_tree + ") (block)))");
}

// ---- Nesting bound ---------------------------------------------------------------

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one past each hit, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += piece;
    return out;
}

// Pathological nesting: reported once, parsed to the end, no deep recursion.
TEST(Parser, DeepNestingIsReportedOnce) {
    // Each input nests 100000 deep in one way: groups, lists, blocks, dictionaries, unary and
    // postfix chains, if and fn bodies, a long binary chain. Each must end with exactly one
    // nesting diagnostic, while parse still checks that depth returns to zero at EOF.
    const int n = 100000;
    const std::string inputs[] = {
        repeat("(", n),
        repeat("[", n),
        repeat("{", n),
        "x = " + repeat("{a: ", n),
        repeat("-", n) + "1",
        repeat("not ", n) + "x",
        "f" + repeat("(", n),
        repeat("if x ", n) + "say 1",
        repeat("fn f() { ", n),
        "x = 1" + repeat(" + 1", n),
        "a" + repeat(".b", n),
        "f" + repeat("()", n),
        "a" + repeat("[0]", n),
        "a" + repeat("[0].b(1)", n) + " = 2",
        repeat("(", n) + "1" + repeat(")", n),
        "say " + repeat("[", n) + repeat("]", n),
    };
    for (const std::string& source : inputs) {
        ParseResult r = parse(source);
        EXPECT_TRUE(r.had_error) << source.substr(0, 30);
        EXPECT_EQ(count_of(r.errors, "Nesting too deep."), 1u) << source.substr(0, 30);
    }
}

// Only the over-deep group is skipped; what follows it is parsed normally.
// (The say's own parenthesis is the first '(', so the 999th expression
// parenthesis, at column 1004, is the first one too deep.)
TEST(Parser, DeepNestingRecovery) {
    // The say keeps a null argument where the group was, and the 5000 closing parentheses add no
    // diagnostic.
    ParseResult r = parse("say " + repeat("(", 5000) + "1" + repeat(")", 5000) + "; say 2");
    EXPECT_EQ(r.errors, "1:1004: Nesting too deep.\n");
    EXPECT_EQ(r.tree, "(program (say null) (say 2))");

    // No "Expected" diagnostic may follow the depth error, so the skipped braces must be matched,
    // and say 2 must remain the last statement of the dump.
    r = parse("{ " + repeat("{", 3000) + repeat("}", 3000) + " say 1 } say 2");
    EXPECT_EQ(count_of(r.errors, "Nesting too deep."), 1u);
    EXPECT_EQ(r.errors.find("Expected"), std::string::npos);
    EXPECT_EQ(r.tree.substr(r.tree.size() - 8), "(say 2))");
}

// Nesting well inside the bound is fine, for every kind of nesting.
TEST(Parser, ModerateNestingIsAccepted) {
    // Three hundred levels of each kind, and 150 nested function bodies, must parse with no
    // diagnostic; a failure shows the first 200 characters of the errors.
    const int n = 300;
    const std::string inputs[] = {
        "x = " + repeat("(", n) + "1" + repeat(")", n),
        "x = " + repeat("[", n) + repeat("]", n),
        repeat("{", n) + repeat("}", n),
        "x = " + repeat("-", n) + "1",
        "x = 1" + repeat(" + 1", n),
        "x = a" + repeat(".b", n) + repeat("[0]", n) + repeat("()", n),
        repeat("if x ", n) + "say 1",
        repeat("fn f() { ", n / 2) + repeat("}", n / 2),
    };
    for (const std::string& source : inputs) {
        ParseResult r = parse(source);
        EXPECT_FALSE(r.had_error) << source.substr(0, 30) << r.errors.substr(0, 200);
    }
}

// ---- Tree construction and release -----------------------------------------------

TEST(Ast, ReleaseHandlesNullAndEmptyNodes) {
    // Both release functions accept nullptr, and an if with no else, an empty block, a bare
    // return, an import and a call with no arguments are each released.
    expr_free(nullptr);
    stmt_free(nullptr);
    stmt_free(stmt_if(expr_literal(val_bool(1), 1, 1), stmt_block(static_cast<Stmt**>(ast_alloc_array(8, sizeof(Stmt*))), 0, 1, 1),
                      nullptr, 1, 1));
    stmt_free(stmt_return(nullptr, 1, 1));
    stmt_free(stmt_import("m", 1, 1));
    expr_free(expr_call(expr_identifier("f", 1, 1), static_cast<Expr**>(ast_alloc_array(4, sizeof(Expr*))), 0, 1, 1));
}

TEST(Ast, StringLiteralOutlivesItsNode) {
    // The string is read after the node is freed, so freeing a literal node must leave its value
    // readable.
    Expr* literal = expr_literal(val_string("kept"), 1, 1);
    Value v = literal->as.literal.value;
    expr_free(literal);
    EXPECT_STREQ(val_cstr(v), "kept");
}

TEST(Ast, ImportNameIsInterned) {
    // The name is a heap copy freed right after stmt_import; the node must hold the interned
    // pointer, which the dump taken after the free also shows.
    char* name = orvi_strdup("mod");
    Stmt* import = stmt_import(name, 2, 3);
    orvi_free(name);
    EXPECT_EQ(import->as.import.module_name, orvi_intern("mod"));
    char* dump = stmt_dump(import);
    EXPECT_STREQ(dump, "(import \"mod\")");
    orvi_free(dump);
    EXPECT_EQ(import->line * 1000 + import->column, 2003);
    stmt_free(import);
}

TEST(Ast, ExprDumpQuotesControlBytes) {
    // A quote, a backslash, a newline and byte 0x01 dump as \", \\, \n and \x01 inside quotes.
    Expr* literal = expr_literal(val_string("a\"\\\n\x01"), 1, 1);
    char* dump = expr_dump(literal);
    EXPECT_STREQ(dump, "\"a\\\"\\\\\\n\\x01\"");
    orvi_free(dump);
    expr_free(literal);
}

}  // namespace
