/*
 * Builds, releases and prints the syntax tree. Each constructor gets a node of the right kind from
 * new_expr or new_stmt, fills one member of its union, and interns any name it is given. expr_free
 * and stmt_free walk the same shapes and hand every node and node array back with gc_release,
 * leaving literal values, interned names and dictionary key strings to the collector. The dump
 * functions write the tree as S-expressions into a StringBuilder and return the text.
 */
#include "ast.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common.h"

// ---- Allocation ---------------------------------------------------------------
// Nodes and their arrays live on the collected heap so that a function value
// pointing at its definition keeps the definition alive. Names are interned
// and string literals / dictionary keys are collected strings: none of them is
// released with the tree, since runtime values may share them.

void* ast_alloc_array(int32_t capacity, size_t element_size) {
    // A capacity of zero or less still allocates room for one element, so an empty argument or
    // statement list gets a real block that the release functions can hand back.
    size_t count = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    return gc_alloc(count * element_size);
}

void* ast_grow_array(void* array, int32_t new_capacity, size_t element_size) {
    // new_capacity counts elements and is turned into bytes here: 8 pointers of 8 bytes each ask
    // for 64.
    return gc_realloc(array, static_cast<size_t>(new_capacity) * element_size);
}

static Expr* new_expr(ExprType type, int line, int column) {
    // Only the kind and position are set here; each constructor fills the union member its kind
    // uses.
    Expr* e = static_cast<Expr*>(gc_alloc(sizeof(Expr)));
    e->type = type;
    e->line = line;
    e->column = column;
    return e;
}

static Stmt* new_stmt(StmtType type, int line, int column) {
    Stmt* s = static_cast<Stmt*>(gc_alloc(sizeof(Stmt)));
    s->type = type;
    s->line = line;
    s->column = column;
    return s;
}

// A null name is passed through as null instead of being interned.
static const char* intern_or_null(const char* name) { return name ? orvi_intern(name) : nullptr; }

// ---- Expression constructors -------------------------------------------------------

Expr* expr_literal(Value value, int line, int column) {
    Expr* e = new_expr(EXPR_LITERAL, line, column);
    // The value is stored as given; nothing it refers to is released by expr_free.
    e->as.literal.value = value;
    return e;
}

Expr* expr_identifier(const char* name, int line, int column) {
    Expr* e = new_expr(EXPR_IDENTIFIER, line, column);
    e->as.identifier.name = intern_or_null(name);
    return e;
}

Expr* expr_binary(TokenType op, Expr* left, Expr* right, int line, int column) {
    Expr* e = new_expr(EXPR_BINARY, line, column);
    e->as.binary.op = op;
    e->as.binary.left = left;
    e->as.binary.right = right;
    return e;
}

Expr* expr_unary(TokenType op, Expr* operand, int line, int column) {
    Expr* e = new_expr(EXPR_UNARY, line, column);
    e->as.unary.op = op;
    e->as.unary.operand = operand;
    return e;
}

Expr* expr_call(Expr* callee, Expr** args, int32_t arg_count, int line, int column) {
    // args is taken over: expr_free releases the array with the node, after freeing each of its
    // arg_count entries.
    Expr* e = new_expr(EXPR_CALL, line, column);
    e->as.call.callee = callee;
    e->as.call.args = args;
    e->as.call.arg_count = arg_count;
    return e;
}

Expr* expr_index(Expr* object, Expr* index, int line, int column) {
    Expr* e = new_expr(EXPR_INDEX, line, column);
    e->as.index.object = object;
    e->as.index.index = index;
    return e;
}

Expr* expr_member(Expr* object, const char* name, int line, int column) {
    Expr* e = new_expr(EXPR_MEMBER, line, column);
    e->as.member.object = object;
    // Only the name is interned; the object expression belongs to this node.
    e->as.member.name = intern_or_null(name);
    return e;
}

Expr* expr_list(Expr** elements, int32_t element_count, int line, int column) {
    Expr* e = new_expr(EXPR_LIST, line, column);
    e->as.list.elements = elements;
    e->as.list.element_count = element_count;
    return e;
}

Expr* expr_dict(ObjString** keys, Expr** values, int32_t entry_count, int line, int column) {
    // keys and values are parallel arrays of entry_count entries, with keys[i] naming values[i].
    // expr_free gives back both arrays but not the key strings.
    Expr* e = new_expr(EXPR_DICT, line, column);
    e->as.dict.keys = keys;
    e->as.dict.values = values;
    e->as.dict.entry_count = entry_count;
    return e;
}

// ---- Statement constructors --------------------------------------------------------

Stmt* stmt_program(Stmt** statements, int32_t statement_count, int line, int column) {
    // statements is taken over together with its statement_count entries, each later freed by
    // stmt_free.
    Stmt* s = new_stmt(STMT_PROGRAM, line, column);
    s->as.program.statements = statements;
    s->as.program.statement_count = statement_count;
    return s;
}

Stmt* stmt_let(const char* name, Expr* value, int line, int column) {
    Stmt* s = new_stmt(STMT_LET, line, column);
    s->as.let.name = intern_or_null(name);
    s->as.let.value = value;
    return s;
}

Stmt* stmt_assign(const char* name, TokenType op, Expr* value, int line, int column) {
    Stmt* s = new_stmt(STMT_ASSIGN, line, column);
    s->as.assign.name = intern_or_null(name);
    // op tells plain assignment from a compound one; the dump prints it as the head of the form.
    s->as.assign.op = op;
    s->as.assign.value = value;
    return s;
}

Stmt* stmt_index_assign(Expr* object, Expr* index, Expr* value, TokenType op, int line, int column) {
    Stmt* s = new_stmt(STMT_INDEX_ASSIGN, line, column);
    s->as.index_assign.object = object;
    s->as.index_assign.index = index;
    s->as.index_assign.value = value;
    s->as.index_assign.op = op;
    return s;
}

Stmt* stmt_member_assign(Expr* object, const char* name, Expr* value, TokenType op, int line, int column) {
    Stmt* s = new_stmt(STMT_MEMBER_ASSIGN, line, column);
    s->as.member_assign.object = object;
    s->as.member_assign.name = intern_or_null(name);
    s->as.member_assign.value = value;
    s->as.member_assign.op = op;
    return s;
}

Stmt* stmt_say(Expr** args, int32_t arg_count, int line, int column) {
    Stmt* s = new_stmt(STMT_SAY, line, column);
    s->as.say.args = args;
    s->as.say.arg_count = arg_count;
    return s;
}

Stmt* stmt_print(Expr** args, int32_t arg_count, int line, int column) {
    // A print node has the same layout as a say node, so it is built as one and retagged. Freeing
    // and dumping reach both kinds through the say member.
    Stmt* s = stmt_say(args, arg_count, line, column);
    s->type = STMT_PRINT;
    return s;
}

Stmt* stmt_if(Expr* condition, Stmt* then_branch, Stmt* else_branch, int line, int column) {
    // else_branch may be null; the dump then leaves it out, and stmt_free skips it.
    Stmt* s = new_stmt(STMT_IF, line, column);
    s->as.if_stmt.condition = condition;
    s->as.if_stmt.then_branch = then_branch;
    s->as.if_stmt.else_branch = else_branch;
    return s;
}

Stmt* stmt_while(Expr* condition, Stmt* body, int line, int column) {
    Stmt* s = new_stmt(STMT_WHILE, line, column);
    s->as.while_stmt.condition = condition;
    s->as.while_stmt.body = body;
    return s;
}

Stmt* stmt_for_in(const char* name, Expr* iterable, Stmt* body, int line, int column) {
    Stmt* s = new_stmt(STMT_FOR_IN, line, column);
    s->as.for_in.name = intern_or_null(name);
    s->as.for_in.iterable = iterable;
    s->as.for_in.body = body;
    return s;
}

// `params` is taken over; its entries must already be interned names.
Stmt* stmt_fn_def(const char* name, const char** params, int32_t param_count, Stmt* body, int line, int column) {
    Stmt* s = new_stmt(STMT_FN_DEF, line, column);
    s->as.fn_def.name = intern_or_null(name);
    // Unlike name, the entries are stored as they come; stmt_free releases the array but none of
    // the names.
    s->as.fn_def.params = params;
    s->as.fn_def.param_count = param_count;
    s->as.fn_def.body = body;
    return s;
}

Stmt* stmt_return(Expr* value, int line, int column) {
    Stmt* s = new_stmt(STMT_RETURN, line, column);
    // value may be null for a bare return, which prints as (return).
    s->as.ret.value = value;
    return s;
}

// break and continue carry only their position, so releasing one frees just the node.
Stmt* stmt_break(int line, int column) { return new_stmt(STMT_BREAK, line, column); }

Stmt* stmt_continue(int line, int column) { return new_stmt(STMT_CONTINUE, line, column); }

Stmt* stmt_block(Stmt** statements, int32_t statement_count, int line, int column) {
    // A block shares the program layout and is retagged after being built as a program.
    Stmt* s = stmt_program(statements, statement_count, line, column);
    s->type = STMT_BLOCK;
    return s;
}

Stmt* stmt_expr(Expr* expr, int line, int column) {
    Stmt* s = new_stmt(STMT_EXPR, line, column);
    s->as.expr.expr = expr;
    return s;
}

// Module names are interned like every other name: a module value may keep
// the text after the tree is gone.
Stmt* stmt_import(const char* module_name, int line, int column) {
    Stmt* s = new_stmt(STMT_IMPORT, line, column);
    s->as.import.module_name = intern_or_null(module_name);
    return s;
}

// ---- Release ----------------------------------------------------------------------
// Only nodes and node arrays are given back. Recursion depth equals the tree's
// height, which the parser bounds.

static void expr_free_all(Expr** exprs, int32_t count) {
    // The entries go first and the array last; with a zero count the array itself is still
    // released.
    for (int32_t i = 0; i < count; i++) expr_free(exprs[i]);
    gc_release(exprs);
}

void expr_free(Expr* expr) {
    // Null is accepted, so optional children such as a valueless return's expression can be passed
    // straight in.
    if (!expr) return;
    switch (expr->type) {
        // Literal values and identifier names are not released, since runtime values may share the
        // strings.
        case EXPR_LITERAL:
        case EXPR_IDENTIFIER:
            break;
        case EXPR_BINARY:
            expr_free(expr->as.binary.left);
            expr_free(expr->as.binary.right);
            break;
        case EXPR_UNARY:
            expr_free(expr->as.unary.operand);
            break;
        case EXPR_CALL:
            expr_free(expr->as.call.callee);
            expr_free_all(expr->as.call.args, expr->as.call.arg_count);
            break;
        case EXPR_INDEX:
            expr_free(expr->as.index.object);
            expr_free(expr->as.index.index);
            break;
        case EXPR_MEMBER:
            // The member name is interned and stays; only the object expression is owned by this
            // node.
            expr_free(expr->as.member.object);
            break;
        case EXPR_LIST:
            expr_free_all(expr->as.list.elements, expr->as.list.element_count);
            break;
        case EXPR_DICT:
            // The key strings stay: a dictionary built from the literal may use them.
            gc_release(expr->as.dict.keys);
            expr_free_all(expr->as.dict.values, expr->as.dict.entry_count);
            break;
    }
    // The node goes last, after every child it points to has been read and released.
    gc_release(expr);
}

static void stmt_free_all(Stmt** stmts, int32_t count) {
    for (int32_t i = 0; i < count; i++) stmt_free(stmts[i]);
    gc_release(stmts);
}

void stmt_free(Stmt* stmt) {
    // Null is accepted, which covers a missing else branch, a missing body and the null program
    // the fuzz harness may pass after a failed parse.
    if (!stmt) return;
    switch (stmt->type) {
        case STMT_PROGRAM:
        case STMT_BLOCK:
            stmt_free_all(stmt->as.program.statements, stmt->as.program.statement_count);
            break;
        case STMT_LET:
            expr_free(stmt->as.let.value);
            break;
        case STMT_ASSIGN:
            expr_free(stmt->as.assign.value);
            break;
        case STMT_INDEX_ASSIGN:
            expr_free(stmt->as.index_assign.object);
            expr_free(stmt->as.index_assign.index);
            expr_free(stmt->as.index_assign.value);
            break;
        case STMT_MEMBER_ASSIGN:
            expr_free(stmt->as.member_assign.object);
            expr_free(stmt->as.member_assign.value);
            break;
        case STMT_SAY:
        case STMT_PRINT:
            expr_free_all(stmt->as.say.args, stmt->as.say.arg_count);
            break;
        case STMT_IF:
            expr_free(stmt->as.if_stmt.condition);
            stmt_free(stmt->as.if_stmt.then_branch);
            stmt_free(stmt->as.if_stmt.else_branch);
            break;
        case STMT_WHILE:
            expr_free(stmt->as.while_stmt.condition);
            stmt_free(stmt->as.while_stmt.body);
            break;
        case STMT_FOR_IN:
            expr_free(stmt->as.for_in.iterable);
            stmt_free(stmt->as.for_in.body);
            break;
        case STMT_FN_DEF:
            // Parameter names are interned, so only the array holding them is given back.
            gc_release(stmt->as.fn_def.params);
            stmt_free(stmt->as.fn_def.body);
            break;
        case STMT_RETURN:
            expr_free(stmt->as.ret.value);
            break;
        case STMT_EXPR:
            expr_free(stmt->as.expr.expr);
            break;
        case STMT_BREAK:
        case STMT_CONTINUE:
        // An import's module name is interned and may outlive the tree in a module value, so
        // nothing is released for it.
        case STMT_IMPORT:
            break;
    }
    gc_release(stmt);
}

// ---- Compact printing ------------------------------------------------------------------
// S-expressions: (op left right), (call f args...), (index a i), (. a name),
// (list ...), (dict ("k" v) ...); statements as (let x e), (= x e),
// (+= (index a i) e), (if c then else), (fn f (a b) body), (expr e) ...

static void dump_expr(StringBuilder* sb, const Expr* e);
static void dump_stmt(StringBuilder* sb, const Stmt* s);

// Each byte is written as it would appear in a string literal. Quote, backslash and the three
// common controls get short escapes. Other control bytes and 0x7f become \x with two hex digits,
// so byte 1 gives \x01. Bytes from 0x80 up are copied unchanged.
static void dump_quoted(StringBuilder* sb, const char* text) {
    sb_append_char(sb, '"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        switch (*p) {
            case '"': sb_append(sb, "\\\""); break;
            case '\\': sb_append(sb, "\\\\"); break;
            case '\n': sb_append(sb, "\\n"); break;
            case '\r': sb_append(sb, "\\r"); break;
            case '\t': sb_append(sb, "\\t"); break;
            default:
                if (*p < 0x20 || *p == 0x7f) {
                    // \xNN is four characters plus the NUL, well within eight.
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02x", *p);
                    sb_append(sb, hex);
                } else {
                    sb_append_char(sb, static_cast<char>(*p));
                }
        }
    }
    sb_append_char(sb, '"');
}

static void dump_value(StringBuilder* sb, Value v) {
    char buffer[64];
    switch (v.type) {
        case VAL_NULL: sb_append(sb, "null"); return;
        case VAL_BOOL: sb_append(sb, v.as.boolean ? "true" : "false"); return;
        case VAL_INT:
            snprintf(buffer, sizeof buffer, "%" PRId64, v.as.integer);
            sb_append(sb, buffer);
            return;
        case VAL_FLOAT:
            // A float must never read like an integer in a dump.
            snprintf(buffer, sizeof buffer, "%.17g", v.as.number);
            sb_append(sb, buffer);
            // Without a point, an exponent or the letters of inf and nan, the text would look like
            // an integer, so ".0" is added: 2.0 prints as 2 and becomes 2.0, while 1e+20 and inf
            // stay as they are.
            if (!strpbrk(buffer, ".eni")) sb_append(sb, ".0");
            return;
        // A string literal with no string object prints as empty quotes.
        case VAL_STRING: dump_quoted(sb, v.as.string ? v.as.string->chars : ""); return;
        // Any other kind of value prints as a placeholder rather than its contents.
        default: sb_append(sb, "<value>"); return;
    }
}

static void dump_exprs(StringBuilder* sb, Expr* const* exprs, int32_t count) {
    // Each element is preceded by one space, so callers write the head without a trailing one, as
    // in (list 1 2).
    for (int32_t i = 0; i < count; i++) {
        sb_append_char(sb, ' ');
        dump_expr(sb, exprs[i]);
    }
}

static void dump_expr(StringBuilder* sb, const Expr* e) {
    // A null child prints as <null> instead of failing, so a partly built tree can still be shown.
    if (!e) {
        sb_append(sb, "<null>");
        return;
    }
    switch (e->type) {
        // Literals and identifiers are atoms and return early; every case that breaks is closed by
        // the single parenthesis after the switch.
        case EXPR_LITERAL: dump_value(sb, e->as.literal.value); return;
        case EXPR_IDENTIFIER: sb_append(sb, e->as.identifier.name); return;
        case EXPR_BINARY:
            // The head is token_type_name of the operator, so 1 + x prints as that name followed
            // by 1 and x, all inside one pair of parentheses.
            sb_append_char(sb, '(');
            sb_append(sb, token_type_name(e->as.binary.op));
            sb_append_char(sb, ' ');
            dump_expr(sb, e->as.binary.left);
            sb_append_char(sb, ' ');
            dump_expr(sb, e->as.binary.right);
            break;
        case EXPR_UNARY:
            sb_append_char(sb, '(');
            sb_append(sb, token_type_name(e->as.unary.op));
            sb_append_char(sb, ' ');
            dump_expr(sb, e->as.unary.operand);
            break;
        case EXPR_CALL:
            sb_append(sb, "(call ");
            dump_expr(sb, e->as.call.callee);
            dump_exprs(sb, e->as.call.args, e->as.call.arg_count);
            break;
        case EXPR_INDEX:
            sb_append(sb, "(index ");
            dump_expr(sb, e->as.index.object);
            sb_append_char(sb, ' ');
            dump_expr(sb, e->as.index.index);
            break;
        case EXPR_MEMBER:
            sb_append(sb, "(. ");
            dump_expr(sb, e->as.member.object);
            sb_append_char(sb, ' ');
            sb_append(sb, e->as.member.name);
            break;
        case EXPR_LIST:
            sb_append(sb, "(list");
            dump_exprs(sb, e->as.list.elements, e->as.list.element_count);
            break;
        case EXPR_DICT:
            sb_append(sb, "(dict");
            // Each entry becomes a pair of its quoted key and its value: one entry with key a and
            // value 1 prints as (dict ("a" 1)).
            for (int32_t i = 0; i < e->as.dict.entry_count; i++) {
                sb_append(sb, " (");
                dump_quoted(sb, e->as.dict.keys[i] ? e->as.dict.keys[i]->chars : "");
                sb_append_char(sb, ' ');
                dump_expr(sb, e->as.dict.values[i]);
                sb_append_char(sb, ')');
            }
            break;
        // An unknown kind prints as <expr> and returns early, so no closing parenthesis is left
        // without its opening one.
        default:
            sb_append(sb, "<expr>");
            return;
    }
    sb_append_char(sb, ')');
}

static void dump_stmts(StringBuilder* sb, Stmt* const* stmts, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        sb_append_char(sb, ' ');
        dump_stmt(sb, stmts[i]);
    }
}

// (op target value) for the three assignment kinds.
static void dump_assign_head(StringBuilder* sb, TokenType op) {
    // Only the opening parenthesis and the operator are written; dump_stmt's closing parenthesis
    // ends the form.
    sb_append_char(sb, '(');
    sb_append(sb, token_type_name(op));
    sb_append_char(sb, ' ');
}

static void dump_stmt(StringBuilder* sb, const Stmt* s) {
    if (!s) {
        sb_append(sb, "<null>");
        return;
    }
    switch (s->type) {
        case STMT_PROGRAM:
        case STMT_BLOCK:
            // Program and block share one layout and differ only in the word at the head.
            sb_append(sb, s->type == STMT_PROGRAM ? "(program" : "(block");
            dump_stmts(sb, s->as.program.statements, s->as.program.statement_count);
            break;
        case STMT_LET:
            sb_append(sb, "(let ");
            sb_append(sb, s->as.let.name);
            sb_append_char(sb, ' ');
            dump_expr(sb, s->as.let.value);
            break;
        case STMT_ASSIGN:
            dump_assign_head(sb, s->as.assign.op);
            sb_append(sb, s->as.assign.name);
            sb_append_char(sb, ' ');
            dump_expr(sb, s->as.assign.value);
            break;
        case STMT_INDEX_ASSIGN:
            dump_assign_head(sb, s->as.index_assign.op);
            sb_append(sb, "(index ");
            dump_expr(sb, s->as.index_assign.object);
            sb_append_char(sb, ' ');
            dump_expr(sb, s->as.index_assign.index);
            sb_append(sb, ") ");
            dump_expr(sb, s->as.index_assign.value);
            break;
        case STMT_MEMBER_ASSIGN:
            dump_assign_head(sb, s->as.member_assign.op);
            sb_append(sb, "(. ");
            dump_expr(sb, s->as.member_assign.object);
            sb_append_char(sb, ' ');
            sb_append(sb, s->as.member_assign.name);
            sb_append(sb, ") ");
            dump_expr(sb, s->as.member_assign.value);
            break;
        case STMT_SAY:
        case STMT_PRINT:
            sb_append(sb, s->type == STMT_SAY ? "(say" : "(print");
            dump_exprs(sb, s->as.say.args, s->as.say.arg_count);
            break;
        case STMT_IF:
            sb_append(sb, "(if ");
            dump_expr(sb, s->as.if_stmt.condition);
            sb_append_char(sb, ' ');
            dump_stmt(sb, s->as.if_stmt.then_branch);
            // An if without an else prints with two parts, not with a <null> third.
            if (s->as.if_stmt.else_branch) {
                sb_append_char(sb, ' ');
                dump_stmt(sb, s->as.if_stmt.else_branch);
            }
            break;
        case STMT_WHILE:
            sb_append(sb, "(while ");
            dump_expr(sb, s->as.while_stmt.condition);
            sb_append_char(sb, ' ');
            dump_stmt(sb, s->as.while_stmt.body);
            break;
        case STMT_FOR_IN:
            sb_append(sb, "(for ");
            sb_append(sb, s->as.for_in.name);
            sb_append_char(sb, ' ');
            dump_expr(sb, s->as.for_in.iterable);
            sb_append_char(sb, ' ');
            dump_stmt(sb, s->as.for_in.body);
            break;
        case STMT_FN_DEF:
            sb_append(sb, "(fn ");
            sb_append(sb, s->as.fn_def.name);
            sb_append(sb, " (");
            // Parameters are separated by single spaces, with none before the first: (fn f (a b)
            // body).
            for (int32_t i = 0; i < s->as.fn_def.param_count; i++) {
                if (i) sb_append_char(sb, ' ');
                sb_append(sb, s->as.fn_def.params[i]);
            }
            sb_append(sb, ") ");
            dump_stmt(sb, s->as.fn_def.body);
            break;
        case STMT_RETURN:
            sb_append(sb, "(return");
            if (s->as.ret.value) {
                sb_append_char(sb, ' ');
                dump_expr(sb, s->as.ret.value);
            }
            break;
        case STMT_BREAK: sb_append(sb, "(break"); break;
        case STMT_CONTINUE: sb_append(sb, "(continue"); break;
        case STMT_EXPR:
            sb_append(sb, "(expr ");
            dump_expr(sb, s->as.expr.expr);
            break;
        case STMT_IMPORT:
            sb_append(sb, "(import ");
            // A missing module name prints as empty quotes.
            dump_quoted(sb, s->as.import.module_name ? s->as.import.module_name : "");
            break;
        // An unknown kind returns early, as in dump_expr, so no closing parenthesis is added.
        default:
            sb_append(sb, "<stmt>");
            return;
    }
    sb_append_char(sb, ')');
}

char* stmt_dump(const Stmt* stmt) {
    // The builder is local; sb_finish turns its contents into the returned text, which the caller
    // then holds.
    StringBuilder sb;
    sb_init(&sb);
    dump_stmt(&sb, stmt);
    return sb_finish(&sb);
}

char* expr_dump(const Expr* expr) {
    StringBuilder sb;
    sb_init(&sb);
    dump_expr(&sb, expr);
    return sb_finish(&sb);
}
