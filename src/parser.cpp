#include "parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common.h"

// Nesting bound.
//
// Statements, prefix operators, parentheses, lists, dictionaries, indexes and
// argument lists nest by recursion, and everything that walks the finished
// tree (evaluation, native code generation, stmt_free, the dumps) recurses
// once per tree level. So the parser keeps the tree within about
// PARSER_MAX_NESTING levels (a placeholder may sit one level below):
//   - `depth` counts the levels above the node being parsed; a statement or
//     an operand that would start deeper reports "Nesting too deep." and the
//     parser skips the rest of the enclosing bracket group (at least one
//     token, without recursion) and puts a null placeholder in its place.
//     A closer or the end of the input is exempt: it starts nothing nested,
//     and the ordinary rules deal with it;
//   - left-nested chains grow the tree without recursion (a + b + c ...,
//     a.b.c ..., f()()...), so each parse function also returns the height
//     of what it built, and a chain that would exceed the bound stops growing
//     (the rest of the chain is still parsed and dropped) after one report.
// The parse thus stays linear and shallow, however the input is nested.

namespace {

// Counts "Nesting too deep." reports, so that a chain that is too deep only
// because an operand already overflowed does not report the same fault twice.
uint64_t nesting_reports;

// ---- Token operations ---------------------------------------------------------

Token empty_token() {
    Token t;
    t.type = TOKEN_EOF;
    t.lexeme = nullptr;
    t.line = 0;
    t.column = 0;
    t.number = 0;
    return t;
}

// Under a report on a terminal, its source line; found from where the lexer is.
void show_excerpt(const Parser* p, int line, int column) {
    const Lexer& lexer = p->lexer;
    orvi_show_source_excerpt(lexer.source, lexer.length, lexer.current, lexer.line, line, column);
}

// Pulls the next good token into `current`, reporting lexical errors on the way.
void fetch(Parser* p) {
    for (;;) {
        Token t = lexer_next_token(&p->lexer);
        if (t.type != TOKEN_ERROR) {
            p->current = t;
            return;
        }
        orvi_error_at(p->file_name, t.line, t.column, "%s", t.lexeme);
        show_excerpt(p, t.line, t.column);
        p->had_error = true;
        token_free(&t);
    }
}

void advance(Parser* p) {
    token_free(&p->previous);
    p->previous = p->current;
    fetch(p);
}

bool check(const Parser* p, TokenType type) { return p->current.type == type; }

bool match(Parser* p, TokenType type) {
    if (!check(p, type)) return false;
    advance(p);
    return true;
}

void match_semicolon(Parser* p) { match(p, TOKEN_SEMICOLON); }

void error_at(Parser* p, int line, int column, const char* message) {
    orvi_error_at(p->file_name, line, column, "%s", message);
    show_excerpt(p, line, column);
    p->had_error = true;
}

void consume(Parser* p, TokenType type, const char* message) {
    if (check(p, type)) {
        advance(p);
        return;
    }
    error_at(p, p->current.line, p->current.column, message);
}

// The text of the token consumed last, interned. After a failed `consume`
// this is still the previous token's text, as the recovery rules want.
const char* previous_name(const Parser* p) { return orvi_intern(p->previous.lexeme ? p->previous.lexeme : ""); }

// ---- Nesting bound --------------------------------------------------------------

bool fits(const Parser* p, int32_t height) { return p->depth + height <= PARSER_MAX_NESTING; }

void report_too_deep(Parser* p, int line, int column) {
    nesting_reports++;
    error_at(p, line, column, "Nesting too deep.");
}

bool is_opener(TokenType t) { return t == TOKEN_LPAREN || t == TOKEN_LBRACKET || t == TOKEN_LBRACE; }
bool is_closer(TokenType t) { return t == TOKEN_RPAREN || t == TOKEN_RBRACKET || t == TOKEN_RBRACE; }

// Whether a statement or an operand starting at `current` would go past the
// bound, or past the native stack the process has (a small stack that cannot
// be raised holds fewer levels). A closer or the end of the input can start
// nothing nested: the normal rules report it without recursing, so the skip
// that ended there is not followed by a second report for the same fault.
bool too_deep(const Parser* p) {
    return (p->depth >= PARSER_MAX_NESTING || orvi_stack_exhausted()) && !is_closer(p->current.type) &&
           !check(p, TOKEN_EOF);
}

// Skips at least one token and then up to the closer of the enclosing group,
// leaving that closer for the construct that opened it.
void skip_too_deep(Parser* p) {
    int64_t balance = 0;
    do {
        if (is_opener(p->current.type)) balance++;
        else if (is_closer(p->current.type) && balance > 0) balance--;
        advance(p);
    } while (!check(p, TOKEN_EOF) && !(balance == 0 && is_closer(p->current.type)));
}

// A chain link that would exceed the bound: reported once per chain, and only
// when nothing inside the chain was reported already.
void chain_too_deep(Parser* p, uint64_t reports_before, int line, int column) {
    if (nesting_reports == reports_before) report_too_deep(p, line, column);
}

// ---- Growable node arrays -------------------------------------------------------

template <typename T>
void append(T*& array, int32_t& count, int32_t& capacity, T item) {
    if (count == capacity) {
        capacity *= 2;
        array = static_cast<T*>(ast_grow_array(array, capacity, sizeof(T)));
    }
    array[count++] = item;
}

template <typename T>
T* new_array(int32_t capacity) {
    return static_cast<T*>(ast_alloc_array(capacity, sizeof(T)));
}

// ---- Expressions ------------------------------------------------------------------
// Every function returns the expression and stores its height (1 for a leaf).

Expr* expression(Parser* p, int32_t* height);
Expr* unary(Parser* p, int32_t* height);

Expr* null_literal(int line, int column) { return expr_literal(val_null(), line, column); }

// Binary precedence levels, loosest first; all associate to the left.
struct BinaryLevel {
    TokenType ops[4];
    int count;
};
const BinaryLevel binary_levels[] = {
    {{TOKEN_OR, TOKEN_OR_OR}, 2},
    {{TOKEN_AND, TOKEN_AND_AND}, 2},
    {{TOKEN_EQ, TOKEN_NEQ}, 2},
    {{TOKEN_LT, TOKEN_LE, TOKEN_GT, TOKEN_GE}, 4},
    {{TOKEN_PLUS, TOKEN_MINUS}, 2},
    {{TOKEN_STAR, TOKEN_SLASH, TOKEN_PERCENT}, 3},
};
constexpr int binary_level_count = sizeof(binary_levels) / sizeof(binary_levels[0]);

bool at_level_operator(const Parser* p, int level) {
    const BinaryLevel& l = binary_levels[level];
    return std::find(l.ops, l.ops + l.count, p->current.type) != l.ops + l.count;
}

Expr* binary(Parser* p, int level, int32_t* height) {
    if (level == binary_level_count) return unary(p, height);
    uint64_t reports_before = nesting_reports;
    int32_t left_height;
    Expr* left = binary(p, level + 1, &left_height);
    while (at_level_operator(p, level)) {
        advance(p);
        TokenType op = p->previous.type;
        int line = p->previous.line, column = p->previous.column;
        int32_t right_height;
        p->depth++;
        Expr* right = binary(p, level + 1, &right_height);
        p->depth--;
        int32_t grown = std::max(left_height, right_height) + 1;
        if (!fits(p, grown)) {
            chain_too_deep(p, reports_before, line, column);
            expr_free(right);
            continue;
        }
        left = expr_binary(op, left, right, line, column);
        left_height = grown;
    }
    *height = left_height;
    return left;
}

Expr* expression(Parser* p, int32_t* height) { return binary(p, 0, height); }

Expr* expression(Parser* p) {
    int32_t height;
    return expression(p, &height);
}

// Whole values become integers, whatever the spelling (2.0 is 2); values at or
// above 2^63 saturate, and only 2^63 itself survives the round trip.
Value number_value(double x) {
    int64_t i = x >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(x);
    return static_cast<double>(i) == x ? val_int(i) : val_float(x);
}

// After the `[`.
Expr* list_literal(Parser* p, int line, int column, int32_t* height) {
    int32_t capacity = 8, count = 0, max_height = 0;
    Expr** elements = new_array<Expr*>(capacity);
    p->depth++;
    if (!check(p, TOKEN_RBRACKET)) {
        do {
            int32_t h;
            append(elements, count, capacity, expression(p, &h));
            max_height = std::max(max_height, h);
        } while (match(p, TOKEN_COMMA));
    }
    p->depth--;
    consume(p, TOKEN_RBRACKET, "Expected ']' after list elements.");
    *height = max_height + 1;
    return expr_list(elements, count, line, column);
}

// After the `{`. Keys are taken as written: a name key is its text.
Expr* dict_literal(Parser* p, int line, int column, int32_t* height) {
    int32_t capacity = 8, count = 0, max_height = 0;
    ObjString** keys = new_array<ObjString*>(capacity);
    Expr** values = new_array<Expr*>(capacity);
    p->depth++;
    if (!check(p, TOKEN_RBRACE)) {
        do {
            if (check(p, TOKEN_STRING)) {
                advance(p);
            } else if (!match(p, TOKEN_IDENTIFIER)) {
                error_at(p, p->current.line, p->current.column, "Expected string or identifier key in dictionary.");
                break;
            }
            ObjString* key = str_from_cstr(p->previous.lexeme);
            consume(p, TOKEN_COLON, "Expected ':' after dictionary key.");
            int32_t h;
            Expr* value = expression(p, &h);
            max_height = std::max(max_height, h);
            if (count == capacity) {
                capacity *= 2;
                keys = static_cast<ObjString**>(ast_grow_array(keys, capacity, sizeof(ObjString*)));
                values = static_cast<Expr**>(ast_grow_array(values, capacity, sizeof(Expr*)));
            }
            keys[count] = key;
            values[count++] = value;
        } while (match(p, TOKEN_COMMA));
    }
    p->depth--;
    consume(p, TOKEN_RBRACE, "Expected '}' after dictionary.");
    *height = max_height + 1;
    return expr_dict(keys, values, count, line, column);
}

Expr* primary(Parser* p, int32_t* height) {
    int line = p->current.line, column = p->current.column;
    *height = 1;
    switch (p->current.type) {
        case TOKEN_NUMBER:
            advance(p);
            return expr_literal(number_value(p->previous.number), line, column);
        case TOKEN_STRING:
            advance(p);
            return expr_literal(val_string(p->previous.lexeme), line, column);
        case TOKEN_IDENTIFIER:
            advance(p);
            return expr_identifier(previous_name(p), line, column);
        case TOKEN_TRUE:
        case TOKEN_FALSE:
            advance(p);
            return expr_literal(val_bool(p->previous.type == TOKEN_TRUE), line, column);
        case TOKEN_NULL:
            advance(p);
            return null_literal(line, column);
        case TOKEN_LPAREN: {
            // No node of its own, but the recursion still counts.
            advance(p);
            p->depth++;
            Expr* inner = expression(p, height);
            p->depth--;
            consume(p, TOKEN_RPAREN, "Expected ')' after expression.");
            return inner;
        }
        case TOKEN_LBRACKET:
            advance(p);
            return list_literal(p, line, column, height);
        case TOKEN_LBRACE:
            advance(p);
            return dict_literal(p, line, column, height);
        default:
            orvi_error_at(p->file_name, line, column, "Unexpected token '%s' in expression.",
                          p->current.lexeme ? p->current.lexeme : "EOF");
            show_excerpt(p, line, column);
            p->had_error = true;
            advance(p);
            return null_literal(line, column);
    }
}

// After the `(` of a call: the arguments and the closing `)`.
Expr** call_arguments(Parser* p, int32_t* count, int32_t* max_height) {
    int32_t capacity = 4;
    Expr** args = new_array<Expr*>(capacity);
    *count = 0;
    *max_height = 0;
    p->depth++;
    if (!check(p, TOKEN_RPAREN)) {
        do {
            int32_t h;
            append(args, *count, capacity, expression(p, &h));
            *max_height = std::max(*max_height, h);
        } while (match(p, TOKEN_COMMA));
    }
    p->depth--;
    consume(p, TOKEN_RPAREN, "Expected ')' after function arguments.");
    return args;
}

// Member, index and call suffixes, chaining to the left.
Expr* postfix_chain(Parser* p, Expr* object, int32_t* height, uint64_t reports_before) {
    for (;;) {
        int line = p->current.line, column = p->current.column;
        int32_t grown;
        if (match(p, TOKEN_DOT)) {
            consume(p, TOKEN_IDENTIFIER, "Expected member name after '.'.");
            const char* name = previous_name(p);
            grown = *height + 1;
            if (fits(p, grown)) {
                object = expr_member(object, name, line, column);
                *height = grown;
            } else {
                chain_too_deep(p, reports_before, line, column);
            }
        } else if (match(p, TOKEN_LBRACKET)) {
            int32_t index_height;
            p->depth++;
            Expr* index = expression(p, &index_height);
            p->depth--;
            consume(p, TOKEN_RBRACKET, "Expected ']' after index.");
            grown = std::max(*height, index_height) + 1;
            if (fits(p, grown)) {
                object = expr_index(object, index, line, column);
                *height = grown;
            } else {
                chain_too_deep(p, reports_before, line, column);
                expr_free(index);
            }
        } else if (match(p, TOKEN_LPAREN)) {
            int32_t count, args_height;
            Expr** args = call_arguments(p, &count, &args_height);
            grown = std::max(*height, args_height) + 1;
            if (fits(p, grown)) {
                object = expr_call(object, args, count, line, column);
                *height = grown;
            } else {
                chain_too_deep(p, reports_before, line, column);
                for (int32_t i = 0; i < count; i++) expr_free(args[i]);
                gc_release(args);
            }
        } else {
            return object;
        }
    }
}

bool is_prefix_operator(TokenType t) {
    return t == TOKEN_NOT || t == TOKEN_BANG || t == TOKEN_MINUS || t == TOKEN_PLUS;
}

Expr* unary(Parser* p, int32_t* height) {
    if (too_deep(p)) {
        int line = p->current.line, column = p->current.column;
        report_too_deep(p, line, column);
        skip_too_deep(p);
        *height = 1;
        return null_literal(line, column);
    }
    if (is_prefix_operator(p->current.type)) {
        advance(p);
        TokenType op = p->previous.type;
        int line = p->previous.line, column = p->previous.column;
        int32_t operand_height;
        p->depth++;
        Expr* operand = unary(p, &operand_height);
        p->depth--;
        *height = operand_height + 1;
        return expr_unary(op, operand, line, column);
    }
    uint64_t reports_before = nesting_reports;
    Expr* object = primary(p, height);
    return postfix_chain(p, object, height, reports_before);
}

// ---- Statements -------------------------------------------------------------------

Stmt* statement(Parser* p);

// The condition of `if` and `while`: parenthesised or bare.
Expr* condition(Parser* p, const char* unclosed_message) {
    if (!match(p, TOKEN_LPAREN)) return expression(p);
    Expr* cond = expression(p);
    consume(p, TOKEN_RPAREN, unclosed_message);
    return cond;
}

Stmt* block(Parser* p) {
    int line = p->current.line, column = p->current.column;
    consume(p, TOKEN_LBRACE, "Expected '{' before block.");
    int32_t capacity = 8, count = 0;
    Stmt** statements = new_array<Stmt*>(capacity);
    while (!check(p, TOKEN_RBRACE) && !check(p, TOKEN_EOF)) append(statements, count, capacity, statement(p));
    consume(p, TOKEN_RBRACE, "Expected '}' after block.");
    return stmt_block(statements, count, line, column);
}

Stmt* let_statement(Parser* p, int line, int column) {
    consume(p, TOKEN_IDENTIFIER, "Expected variable name after 'let'.");
    const char* name = previous_name(p);
    Expr* value = match(p, TOKEN_ASSIGN) ? expression(p) : null_literal(line, column);
    match_semicolon(p);
    return stmt_let(name, value, line, column);
}

// The keyword has been consumed; `say(...)` and `say ...` both work, and only
// the token right after the keyword picks the parenthesised form.
Stmt* say_or_print_statement(Parser* p, bool is_say) {
    int line = p->previous.line, column = p->previous.column;
    int32_t capacity = 4, count = 0;
    Expr** args = new_array<Expr*>(capacity);
    bool parenthesised = match(p, TOKEN_LPAREN);
    if (!(parenthesised && check(p, TOKEN_RPAREN))) {
        do {
            append(args, count, capacity, expression(p));
        } while (match(p, TOKEN_COMMA));
    }
    if (parenthesised) consume(p, TOKEN_RPAREN, "Expected ')' after arguments.");
    match_semicolon(p);
    return is_say ? stmt_say(args, count, line, column) : stmt_print(args, count, line, column);
}

Stmt* if_statement(Parser* p, int line, int column) {
    Expr* cond = condition(p, "Expected ')' after if condition.");
    Stmt* then_branch = statement(p);
    Stmt* else_branch = match(p, TOKEN_ELSE) ? statement(p) : nullptr;
    return stmt_if(cond, then_branch, else_branch, line, column);
}

Stmt* while_statement(Parser* p, int line, int column) {
    Expr* cond = condition(p, "Expected ')' after while condition.");
    Stmt* body = statement(p);
    return stmt_while(cond, body, line, column);
}

Stmt* for_statement(Parser* p, int line, int column) {
    consume(p, TOKEN_IDENTIFIER, "Expected variable name after 'for'.");
    const char* name = previous_name(p);
    consume(p, TOKEN_IN, "Expected 'in' after for variable.");
    Expr* iterable = expression(p);
    Stmt* body = statement(p);
    return stmt_for_in(name, iterable, body, line, column);
}

Stmt* fn_statement(Parser* p, int line, int column) {
    consume(p, TOKEN_IDENTIFIER, "Expected function name after 'fn'.");
    const char* name = previous_name(p);
    consume(p, TOKEN_LPAREN, "Expected '(' after function name.");
    int32_t capacity = 4, count = 0;
    const char** params = new_array<const char*>(capacity);
    if (!check(p, TOKEN_RPAREN)) {
        do {
            consume(p, TOKEN_IDENTIFIER, "Expected parameter name.");
            append(params, count, capacity, previous_name(p));
        } while (match(p, TOKEN_COMMA));
    }
    consume(p, TOKEN_RPAREN, "Expected ')' after parameters.");
    p->depth++;  // the body block is one level below the definition
    Stmt* body = block(p);
    p->depth--;
    Stmt* definition = stmt_fn_def(name, params, count, body, line, column);
    definition->as.fn_def.source = p->source;
    return definition;
}

Stmt* return_statement(Parser* p, int line, int column) {
    if (check(p, TOKEN_RBRACE) || match(p, TOKEN_SEMICOLON)) return stmt_return(nullptr, line, column);
    Expr* value = expression(p);
    match_semicolon(p);
    return stmt_return(value, line, column);
}

bool is_module_name(const Parser* p) { return check(p, TOKEN_IDENTIFIER) || check(p, TOKEN_STRING); }

Stmt* import_statement(Parser* p, int line, int column) {
    const char* module_name = "unknown";
    if (is_module_name(p)) {
        advance(p);
        module_name = previous_name(p);
    } else {
        error_at(p, line, column, "Expected module name after 'import'.");
    }
    // `from source` is accepted and has no effect.
    if (match(p, TOKEN_FROM) && is_module_name(p)) advance(p);
    match_semicolon(p);
    return stmt_import(module_name, line, column);
}

// `@` and the token after it, an optional string and `;`: read and ignored.
Stmt* directive(Parser* p) {
    match(p, TOKEN_AT);
    advance(p);
    if (check(p, TOKEN_STRING)) advance(p);
    match_semicolon(p);
    return stmt_expr(null_literal(0, 0), 0, 0);
}

bool is_assignment_operator(TokenType t) {
    return t == TOKEN_ASSIGN || t == TOKEN_PLUS_ASSIGN || t == TOKEN_MINUS_ASSIGN || t == TOKEN_STAR_ASSIGN ||
           t == TOKEN_SLASH_ASSIGN || t == TOKEN_PERCENT_ASSIGN;
}

// An expression, or an assignment to a name, an index or a member. Compound
// operators are kept for all three targets. Any other target is an error; its
// right-hand side is still parsed as part of this statement and dropped.
Stmt* expression_statement(Parser* p) {
    int line = p->current.line, column = p->current.column;
    Expr* target = expression(p);
    if (!is_assignment_operator(p->current.type)) {
        match_semicolon(p);
        return stmt_expr(target, line, column);
    }
    advance(p);
    TokenType op = p->previous.type;
    int op_line = p->previous.line, op_column = p->previous.column;
    Stmt* result;
    switch (target->type) {
        case EXPR_IDENTIFIER: {
            const char* name = target->as.identifier.name;
            gc_release(target);
            result = stmt_assign(name, op, expression(p), line, column);
            break;
        }
        case EXPR_INDEX: {
            Expr* object = target->as.index.object;
            Expr* index = target->as.index.index;
            gc_release(target);
            result = stmt_index_assign(object, index, expression(p), op, line, column);
            break;
        }
        case EXPR_MEMBER: {
            Expr* object = target->as.member.object;
            const char* name = target->as.member.name;
            gc_release(target);
            result = stmt_member_assign(object, name, expression(p), op, line, column);
            break;
        }
        default:
            error_at(p, op_line, op_column, "Invalid assignment target.");
            expr_free(expression(p));
            result = stmt_expr(target, line, column);
            break;
    }
    match_semicolon(p);
    return result;
}

Stmt* nested_statement(Parser* p) {
    int line = p->current.line, column = p->current.column;
    TokenType type = p->current.type;
    switch (type) {
        case TOKEN_LBRACE: return block(p);
        case TOKEN_AT: return directive(p);
        case TOKEN_LET:
        case TOKEN_SAY:
        case TOKEN_PRINT:
        case TOKEN_IF:
        case TOKEN_WHILE:
        case TOKEN_FOR:
        case TOKEN_FN:
        case TOKEN_RETURN:
        case TOKEN_IMPORT:
        case TOKEN_BREAK:
        case TOKEN_CONTINUE:
            break;
        default: return expression_statement(p);
    }
    // A keyword statement: its position is the keyword's.
    advance(p);
    line = p->previous.line;
    column = p->previous.column;
    switch (type) {
        case TOKEN_LET: return let_statement(p, line, column);
        case TOKEN_SAY: return say_or_print_statement(p, true);
        case TOKEN_PRINT: return say_or_print_statement(p, false);
        case TOKEN_IF: return if_statement(p, line, column);
        case TOKEN_WHILE: return while_statement(p, line, column);
        case TOKEN_FOR: return for_statement(p, line, column);
        case TOKEN_FN: return fn_statement(p, line, column);
        case TOKEN_RETURN: return return_statement(p, line, column);
        case TOKEN_IMPORT: return import_statement(p, line, column);
        case TOKEN_BREAK:
            match_semicolon(p);
            return stmt_break(line, column);
        default:
            match_semicolon(p);
            return stmt_continue(line, column);
    }
}

Stmt* statement(Parser* p) {
    if (too_deep(p)) {
        int line = p->current.line, column = p->current.column;
        report_too_deep(p, line, column);
        skip_too_deep(p);
        return stmt_expr(null_literal(line, column), line, column);
    }
    p->depth++;
    Stmt* s = nested_statement(p);
    p->depth--;
    return s;
}

// The record of the source for the tree; the name is copied, the text not.
SourceText* source_text_new(const char* name, const char* text, uint64_t length) {
    auto* record = static_cast<SourceText*>(gc_alloc(sizeof(SourceText)));
    if (name) {
        size_t size = strlen(name) + 1;
        char* copy = static_cast<char*>(gc_alloc_atomic(size));
        memcpy(copy, name, size);
        record->name = copy;
    }
    record->text = text;
    record->length = length;
    return record;
}

}  // namespace

void parser_init(Parser* parser, const char* source, const char* file_name) {
    lexer_init(&parser->lexer, source, file_name);
    parser->source = source_text_new(file_name, source, parser->lexer.length);
    parser->file_name = file_name;
    parser->had_error = false;
    parser->depth = 0;
    parser->current = empty_token();
    parser->previous = empty_token();
    fetch(parser);
}

Stmt* parser_parse(Parser* parser) {
    int32_t capacity = 16, count = 0;
    Stmt** statements = new_array<Stmt*>(capacity);
    parser->depth = 1;  // the program node is level 0
    while (!check(parser, TOKEN_EOF)) append(statements, count, capacity, statement(parser));
    parser->depth = 0;
    Stmt* program = stmt_program(statements, count, 1, 1);
    program->as.program.source = parser->source;
    return program;
}

void parser_finish(Parser* parser) {
    token_free(&parser->previous);
    token_free(&parser->current);
}
