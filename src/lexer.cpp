/*
 * Turns source text into tokens one at a time: lexer_next_token skips blanks and comments, then
 * picks a scanner by the first byte (letter or underscore, digit, quote, or operator). Each
 * scanner consumes bytes through consume_byte, which keeps the line and column current. Lexemes
 * are heap copies owned by the token and released by token_free; string tokens carry the decoded
 * text, and number tokens carry their value as well. Errors come back as TOKEN_ERROR tokens whose
 * lexeme is the message.
 */
#include "lexer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common.h"

namespace {

// Printable names, indexed by TokenType.
const char* const token_names[] = {
    "EOF", "ERROR", "NUMBER", "STRING", "IDENTIFIER",
    "let", "say", "print", "if", "else", "while", "for", "in", "fn", "return", "import", "from",
    "true", "false", "null", "and", "or", "not", "try", "catch", "throw", "class", "new", "this",
    "break", "continue",
    "+", "-", "*", "/", "%", "=", "+=", "-=", "*=", "/=", "%=", "==", "!=", "<", "<=", ">", ">=",
    "!", "&&", "||", "(", ")", "{", "}", "[", "]", ",", ".", ":", ";", "@",
};
// keyword_type and token_type_name index this table by kind, so its entries must follow the
// TokenType order; the assertion checks only the count.
static_assert(sizeof(token_names) / sizeof(token_names[0]) == TOKEN_AT + 1, "one name per kind");

bool at_end(const Lexer* lx) { return lx->current >= lx->length; }

char peek(const Lexer* lx) { return at_end(lx) ? '\0' : lx->source[lx->current]; }

// Returns '\0' past the end, which matches no test in the scanners, so lookahead at the last byte
// needs no bounds check.
char peek_next(const Lexer* lx) { return lx->current + 1 >= lx->length ? '\0' : lx->source[lx->current + 1]; }

// Consumes one byte and moves the position: a line feed starts a new line,
// every other byte is one column.
char consume_byte(Lexer* lx) {
    char c = lx->source[lx->current++];
    if (c == '\n') {
        lx->line++;
        lx->column = 1;
    } else {
        lx->column++;
    }
    return c;
}

bool match(Lexer* lx, char expected) {
    if (at_end(lx) || lx->source[lx->current] != expected) return false;
    consume_byte(lx);
    return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Token make_token(TokenType type, char* lexeme, int32_t line, int32_t column) {
    Token t;
    t.type = type;
    t.lexeme = lexeme;
    t.line = line;
    t.column = column;
    t.number = 0;
    return t;
}

// The token's text is the source range [start, current).
Token range_token(const Lexer* lx, TokenType type, uint64_t start, int32_t line, int32_t column) {
    return make_token(type, orvi_strndup(lx->source + start, lx->current - start), line, column);
}

void skip_whitespace_and_comments(Lexer* lx) {
    while (!at_end(lx)) {
        char c = peek(lx);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            consume_byte(lx);
        } else if (c == '#' || (c == '/' && peek_next(lx) == '/')) {
            while (!at_end(lx) && peek(lx) != '\n') consume_byte(lx);
        } else if (c == '/' && peek_next(lx) == '*') {
            consume_byte(lx);
            consume_byte(lx);
            // Runs to the first "*/" after the opener; an open comment ends with the input.
            while (!at_end(lx) && !(peek(lx) == '*' && peek_next(lx) == '/')) consume_byte(lx);
            if (!at_end(lx)) {
                consume_byte(lx);
                consume_byte(lx);
            }
        } else {
            return;
        }
    }
}

// A linear search over the keyword kinds from let to continue, comparing the text with each name;
// for example, 'while' gives TOKEN_WHILE and 'whilst' falls through to TOKEN_IDENTIFIER.
TokenType keyword_type(std::string_view text) {
    for (int kind = TOKEN_LET; kind <= TOKEN_CONTINUE; kind++) {
        if (text == token_names[kind]) return static_cast<TokenType>(kind);
    }
    return TOKEN_IDENTIFIER;
}

Token scan_identifier(Lexer* lx, uint64_t start, int32_t line, int32_t column) {
    while (!at_end(lx) && (is_alpha(peek(lx)) || is_digit(peek(lx)))) consume_byte(lx);
    std::string_view text(lx->source + start, lx->current - start);
    return range_token(lx, keyword_type(text), start, line, column);
}

Token scan_number(Lexer* lx, uint64_t start, int32_t line, int32_t column) {
    while (is_digit(peek(lx))) consume_byte(lx);
    // A dot joins the number only when a digit follows it: '3.14' is one token, while '3.' and
    // '3.x' stop at 3 and leave the dot as a TOKEN_DOT.
    if (peek(lx) == '.' && is_digit(peek_next(lx))) {
        consume_byte(lx);
        while (is_digit(peek(lx))) consume_byte(lx);
    }
    Token t = range_token(lx, TOKEN_NUMBER, start, line, column);
    // The lexeme holds only digits and at most one inner dot, so strtod reads all of it.
    t.number = strtod(t.lexeme, nullptr);
    return t;
}

// The opening quote is already consumed. The token's lexeme is the text between the quotes with
// escapes decoded, and a string ends only at the same kind of quote that opened it.
Token scan_string(Lexer* lx, char quote, int32_t line, int32_t column) {
    StringBuilder sb;
    sb_init(&sb);
    while (!at_end(lx)) {
        char c = consume_byte(lx);
        if (c == quote) return make_token(TOKEN_STRING, sb_finish(&sb), line, column);
        if (c == '\\') {
            // A backslash as the last byte leaves the string open, so it yields the
            // unterminated-string error.
            if (at_end(lx)) break;
            char e = consume_byte(lx);
            switch (e) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                default: c = e; break;  // any other byte stands for itself
            }
        }
        sb_append_char(&sb, c);
    }
    sb_free(&sb);
    return make_token(TOKEN_ERROR, orvi_strdup("Unterminated string literal."), line, column);
}

Token unexpected_character(char c, int32_t line, int32_t column) {
    char message[64];
    // The byte is shown both as itself and in hex; the cast keeps a negative char from printing as
    // a wide value.
    snprintf(message, sizeof message, "Unexpected character '%c' (0x%02x)", c, static_cast<unsigned char>(c));
    return make_token(TOKEN_ERROR, orvi_strdup(message), line, column);
}

// One- or two-byte operator whose first byte is `c`; TOKEN_ERROR when `c`
// starts no operator.
TokenType operator_type(Lexer* lx, char c) {
    // match consumes the second byte only when it fits, so '<=' is one token and '<x' leaves the x
    // for the next call.
    auto pick = [lx](char second, TokenType two, TokenType one) { return match(lx, second) ? two : one; };
    switch (c) {
        case '+': return pick('=', TOKEN_PLUS_ASSIGN, TOKEN_PLUS);
        case '-': return pick('=', TOKEN_MINUS_ASSIGN, TOKEN_MINUS);
        case '*': return pick('=', TOKEN_STAR_ASSIGN, TOKEN_STAR);
        case '/': return pick('=', TOKEN_SLASH_ASSIGN, TOKEN_SLASH);
        case '%': return pick('=', TOKEN_PERCENT_ASSIGN, TOKEN_PERCENT);
        case '=': return pick('=', TOKEN_EQ, TOKEN_ASSIGN);
        case '!': return pick('=', TOKEN_NEQ, TOKEN_BANG);
        case '<': return pick('=', TOKEN_LE, TOKEN_LT);
        case '>': return pick('=', TOKEN_GE, TOKEN_GT);
        // A lone '&' or '|' is not an operator and becomes an unexpected-character error.
        case '&': return pick('&', TOKEN_AND_AND, TOKEN_ERROR);
        case '|': return pick('|', TOKEN_OR_OR, TOKEN_ERROR);
        case '(': return TOKEN_LPAREN;
        case ')': return TOKEN_RPAREN;
        case '{': return TOKEN_LBRACE;
        case '}': return TOKEN_RBRACE;
        case '[': return TOKEN_LBRACKET;
        case ']': return TOKEN_RBRACKET;
        case ',': return TOKEN_COMMA;
        case '.': return TOKEN_DOT;
        case ':': return TOKEN_COLON;
        case ';': return TOKEN_SEMICOLON;
        case '@': return TOKEN_AT;
        default: return TOKEN_ERROR;
    }
}

}  // namespace

void lexer_init(Lexer* lexer, const char* source, const char* source_name) {
    lexer->source = source;
    lexer->source_name = source_name;
    lexer->length = source ? strlen(source) : 0;
    lexer->current = 0;
    lexer->line = 1;
    lexer->column = 1;
}

Token lexer_next_token(Lexer* lexer) {
    skip_whitespace_and_comments(lexer);
    int32_t line = lexer->line;
    int32_t column = lexer->column;
    // The position is taken after skipping, so a token's line and column are those of its first
    // byte; EOF has no lexeme.
    if (at_end(lexer)) return make_token(TOKEN_EOF, nullptr, line, column);

    uint64_t start = lexer->current;
    char c = consume_byte(lexer);
    if (is_alpha(c)) return scan_identifier(lexer, start, line, column);
    if (is_digit(c)) return scan_number(lexer, start, line, column);
    if (c == '"' || c == '\'') return scan_string(lexer, c, line, column);
    TokenType type = operator_type(lexer, c);
    if (type == TOKEN_ERROR) return unexpected_character(c, line, column);
    // The lexeme is the operator's one or two bytes, for example '+=' for a compound assignment.
    return range_token(lexer, type, start, line, column);
}

const char* token_type_name(int type) {
    if (type < TOKEN_EOF || type > TOKEN_AT) return "UNKNOWN";
    return token_names[type];
}

void token_free(Token* token) {
    if (!token) return;
    orvi_free(token->lexeme);
    token->lexeme = nullptr;
}
