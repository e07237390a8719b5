// Recursive-descent parser: one pass, one token of lookahead, every error of
// a source reported through orvi_error_at, a complete tree always returned.
#pragma once

#include "ast.h"
#include "lexer.h"

// About the deepest tree level the parser builds (the program node is level
// 0). Deeper input is reported as "Nesting too deep." and skipped, so that the
// parser and everything that walks the tree recurse boundedly.
constexpr int32_t PARSER_MAX_NESTING = 1000;

struct Parser {
    Lexer lexer;
    Token current;
    Token previous;
    bool had_error;
    const char* file_name;
    int32_t depth;  // nesting of statements and expressions being parsed
    SourceText* source;  // given to the program and every function definition
};

void parser_init(Parser* parser, const char* source, const char* file_name);
Stmt* parser_parse(Parser* parser);  // the STMT_PROGRAM node, never null
// Releases the token texts the parser still holds.
void parser_finish(Parser* parser);
