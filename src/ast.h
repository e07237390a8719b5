// Syntax tree: expression and statement nodes, their constructors and release
// functions. Nodes live on the collected heap, so a function value that points
// at its definition keeps that definition alive; `stmt_free` and `expr_free`
// give a tree back at once when nothing can still refer to it.
//
// Ownership: a node owns its children and arrays. Every name (identifiers,
// member names, variables, parameters, function names) is interned
// (orvi_intern), so names compare by pointer and are never freed with the
// tree. Literal values and dictionary-literal keys are strings on the
// collected heap and outlive the tree while anything holds them.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "value.h"

enum ExprType : int32_t {
    EXPR_LITERAL = 0,
    EXPR_IDENTIFIER = 1,
    EXPR_BINARY = 2,
    EXPR_UNARY = 3,
    EXPR_CALL = 4,
    EXPR_INDEX = 5,
    EXPR_MEMBER = 6,
    EXPR_LIST = 7,
    EXPR_DICT = 8,
};

enum StmtType : int32_t {
    STMT_PROGRAM = 0,
    STMT_LET = 1,
    STMT_ASSIGN = 2,
    STMT_INDEX_ASSIGN = 3,
    STMT_MEMBER_ASSIGN = 4,
    STMT_SAY = 5,
    STMT_PRINT = 6,
    STMT_IF = 7,
    STMT_WHILE = 8,
    STMT_FOR_IN = 9,
    STMT_FN_DEF = 10,
    STMT_RETURN = 11,
    STMT_BREAK = 12,
    STMT_CONTINUE = 13,
    STMT_BLOCK = 14,
    STMT_EXPR = 15,
    STMT_IMPORT = 16,
};

// The source a tree was parsed from, for the reports of runtime errors on a
// terminal, which show the failing node's line of text. The parser makes one
// per source (on the collected heap) and hands it to the program node and
// to every function definition. `text` is the parser's input, `length`
// bytes; whoever parses must keep it unchanged while the tree can still run,
// or set it to null.
struct SourceText {
    const char* name;  // a copy of the parser's source name
    const char* text;
    uint64_t length;
};

struct Expr;
struct Stmt;

struct Expr {
    ExprType type;
    int32_t line;
    int32_t column;
    union {
        struct { Value value; } literal;
        struct { const char* name; } identifier;
        struct { TokenType op; Expr* left; Expr* right; } binary;
        struct { TokenType op; Expr* operand; } unary;
        struct { Expr* callee; Expr** args; int32_t arg_count; } call;
        struct { Expr* object; Expr* index; } index;
        struct { Expr* object; const char* name; } member;
        struct { Expr** elements; int32_t element_count; } list;
        struct { ObjString** keys; Expr** values; int32_t entry_count; } dict;
    } as;
};

struct Stmt {
    StmtType type;
    int32_t line;
    int32_t column;
    union {
        // Also STMT_BLOCK; `source` is null there.
        struct { Stmt** statements; int32_t statement_count; SourceText* source; } program;
        struct { const char* name; Expr* value; } let;
        struct { const char* name; TokenType op; Expr* value; } assign;
        // `op` is TOKEN_ASSIGN or one of the compound assignment operators.
        struct { Expr* object; Expr* index; Expr* value; TokenType op; } index_assign;
        struct { Expr* object; const char* name; Expr* value; TokenType op; } member_assign;
        struct { Expr** args; int32_t arg_count; } say;  // also STMT_PRINT
        struct { Expr* condition; Stmt* then_branch; Stmt* else_branch; } if_stmt;
        struct { Expr* condition; Stmt* body; } while_stmt;
        struct { const char* name; Expr* iterable; Stmt* body; } for_in;
        struct { const char* name; const char** params; int32_t param_count; Stmt* body; SourceText* source; } fn_def;
        struct { Expr* value; } ret;
        struct { Expr* expr; } expr;
        // The parser reads and drops an `import name from source` clause.
        struct { const char* module_name; } import;
    } as;
};

// Arrays handed to constructors come from ast_alloc_array and are taken over.
void* ast_alloc_array(int32_t capacity, size_t element_size);
void* ast_grow_array(void* array, int32_t new_capacity, size_t element_size);

Expr* expr_literal(Value value, int line, int column);
Expr* expr_identifier(const char* name, int line, int column);
Expr* expr_binary(TokenType op, Expr* left, Expr* right, int line, int column);
Expr* expr_unary(TokenType op, Expr* operand, int line, int column);
Expr* expr_call(Expr* callee, Expr** args, int32_t arg_count, int line, int column);
Expr* expr_index(Expr* object, Expr* index, int line, int column);
Expr* expr_member(Expr* object, const char* name, int line, int column);
Expr* expr_list(Expr** elements, int32_t element_count, int line, int column);
Expr* expr_dict(ObjString** keys, Expr** values, int32_t entry_count, int line, int column);

Stmt* stmt_program(Stmt** statements, int32_t statement_count, int line, int column);
Stmt* stmt_let(const char* name, Expr* value, int line, int column);
Stmt* stmt_assign(const char* name, TokenType op, Expr* value, int line, int column);
Stmt* stmt_index_assign(Expr* object, Expr* index, Expr* value, TokenType op, int line, int column);
Stmt* stmt_member_assign(Expr* object, const char* name, Expr* value, TokenType op, int line, int column);
Stmt* stmt_say(Expr** args, int32_t arg_count, int line, int column);
Stmt* stmt_print(Expr** args, int32_t arg_count, int line, int column);
Stmt* stmt_if(Expr* condition, Stmt* then_branch, Stmt* else_branch, int line, int column);
Stmt* stmt_while(Expr* condition, Stmt* body, int line, int column);
Stmt* stmt_for_in(const char* name, Expr* iterable, Stmt* body, int line, int column);
Stmt* stmt_fn_def(const char* name, const char** params, int32_t param_count, Stmt* body, int line, int column);
Stmt* stmt_return(Expr* value, int line, int column);
Stmt* stmt_break(int line, int column);
Stmt* stmt_continue(int line, int column);
Stmt* stmt_block(Stmt** statements, int32_t statement_count, int line, int column);
Stmt* stmt_expr(Expr* expr, int line, int column);
Stmt* stmt_import(const char* module_name, int line, int column);

void expr_free(Expr* expr);
void stmt_free(Stmt* stmt);

// A compact one-line rendering of a tree, for tests and debugging, e.g.
// (program (let x (+ 1 (* 2 3))) (say "a" x)).
char* stmt_dump(const Stmt* stmt);  // orvi_malloc text
char* expr_dump(const Expr* expr);
