// Tokens and the lexer: turns one NUL-terminated source text into tokens,
// one per call; lexical errors come back as TOKEN_ERROR tokens.
#pragma once

#include <cstdint>

enum TokenType : int32_t {
    TOKEN_EOF = 0, TOKEN_ERROR, TOKEN_NUMBER, TOKEN_STRING, TOKEN_IDENTIFIER,
    TOKEN_LET, TOKEN_SAY, TOKEN_PRINT, TOKEN_IF, TOKEN_ELSE, TOKEN_WHILE, TOKEN_FOR,
    TOKEN_IN, TOKEN_FN, TOKEN_RETURN, TOKEN_IMPORT, TOKEN_FROM, TOKEN_TRUE, TOKEN_FALSE,
    TOKEN_NULL, TOKEN_AND, TOKEN_OR, TOKEN_NOT, TOKEN_TRY, TOKEN_CATCH, TOKEN_THROW,
    TOKEN_CLASS, TOKEN_NEW, TOKEN_THIS, TOKEN_BREAK, TOKEN_CONTINUE,
    TOKEN_PLUS, TOKEN_MINUS, TOKEN_STAR, TOKEN_SLASH, TOKEN_PERCENT, TOKEN_ASSIGN,
    TOKEN_PLUS_ASSIGN, TOKEN_MINUS_ASSIGN, TOKEN_STAR_ASSIGN, TOKEN_SLASH_ASSIGN,
    TOKEN_PERCENT_ASSIGN, TOKEN_EQ, TOKEN_NEQ, TOKEN_LT, TOKEN_LE, TOKEN_GT, TOKEN_GE,
    TOKEN_BANG, TOKEN_AND_AND, TOKEN_OR_OR, TOKEN_LPAREN, TOKEN_RPAREN, TOKEN_LBRACE,
    TOKEN_RBRACE, TOKEN_LBRACKET, TOKEN_RBRACKET, TOKEN_COMMA, TOKEN_DOT, TOKEN_COLON,
    TOKEN_SEMICOLON, TOKEN_AT,
};
static_assert(TOKEN_AT == 61, "62 token kinds");

struct Token {
    TokenType type;
    char* lexeme;  // owned (orvi_malloc); null only for TOKEN_EOF
    int32_t line;
    int32_t column;
    double number;
};

struct Lexer {
    const char* source;
    const char* source_name;
    uint64_t length;
    uint64_t current;
    int32_t line;
    int32_t column;
};

// The arithmetic operator of a compound assignment (`+=` gives `+`), or
// TOKEN_ASSIGN for a plain `=` and any other token.
inline TokenType token_compound_operator(TokenType op) {
    switch (op) {
        case TOKEN_PLUS_ASSIGN: return TOKEN_PLUS;
        case TOKEN_MINUS_ASSIGN: return TOKEN_MINUS;
        case TOKEN_STAR_ASSIGN: return TOKEN_STAR;
        case TOKEN_SLASH_ASSIGN: return TOKEN_SLASH;
        case TOKEN_PERCENT_ASSIGN: return TOKEN_PERCENT;
        default: return TOKEN_ASSIGN;
    }
}

void lexer_init(Lexer* lexer, const char* source, const char* source_name);
Token lexer_next_token(Lexer* lexer);
const char* token_type_name(int type);
void token_free(Token* token);
