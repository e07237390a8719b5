// AArch64 code generation for the compile mode.
//
// The compiled subset: integer and boolean literals, variables in stack slots,
// + - * / % and unary minus on 64-bit integers, `let`, plain and compound
// assignment, and `say` of string literals and integer expressions. The
// program is straight-line code: it reserves its frame, runs the top-level
// statements in order and ends with exit(0). Everything else is passed over
// with one warning per construct on standard error.
//
// Registers: expressions are computed into X0 or X1 (the "other" register is
// the scratch of the one being computed); statements use X0. X9 is a
// short-lived scratch (remainders, far slots, call addresses). Variables live
// at SP + 8, SP + 16, ... in `let` order; the frame is 256 bytes up to 31
// variables and grows with more.
//
// Output: `say` writes with the Linux write call through three small routines
// (put_str, put_int, put_char) appended after the exit sequence, and only when
// a say needs them. The data area holds exactly the string literals of `say`;
// separators, digits and minus signs are made on the stack.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "elf_arm64.h"
#include "elf_emitter.h"

namespace {

// What the compiler knows about a value. Programs are straight-line, so the
// value of every expression of the subset is known while compiling: `bits` is
// what the compiled code computes, and `kind` with `number` is what the
// interpreter would hold for the same expression. `say` uses this to write an
// integer only where the interpreter would print the same text.
struct Shadow {
    bool known;        // the compiled code leaves a defined value
    int64_t bits;      // that value
    ValueType kind;    // the interpreter's type: VAL_INT, VAL_BOOL, VAL_FLOAT, or VAL_NULL for anything else
    double number;     // the interpreter's value when kind is VAL_FLOAT
};

struct VarSlot {
    const char* name;
    int32_t offset;  // from SP, without pushes
    Shadow value;
};

enum Routine { ROUTINE_PUT_STR, ROUTINE_PUT_INT, ROUTINE_PUT_CHAR, ROUTINE_COUNT };

struct Fixup {
    uint64_t at;      // code offset of a MOVZ/MOVK pair to fill in
    uint64_t target;  // data offset, or a Routine
};

struct Codegen {
    ElfEmitter* emitter;
    const char* source_name;
    std::vector<VarSlot> slots;
    std::unordered_map<std::string_view, size_t> newest;  // name -> index of its newest slot
    int32_t frame_offset;  // offset of the slot handed out last
    int32_t push_bias;     // bytes pushed below the frame while computing an expression
    std::vector<Fixup> data_fixups;
    std::vector<Fixup> call_fixups;
    bool routine_used[ROUTINE_COUNT];
    int warning_count;
};

constexpr uint32_t FRAME_MIN = 256;
// Keeps the frame within what one SUB instruction reserves and well inside
// the usual 8 MiB stack limit.
constexpr int32_t MAX_VARIABLES = 500000;
constexpr uint32_t SCRATCH = 9;
constexpr uint32_t SYS_WRITE = 64;
constexpr uint32_t SYS_EXIT = 93;

// ---- Diagnostics -------------------------------------------------------------
// One warning per construct passed over, in the style of the syntax errors but
// yellow: "[!] Warning at <source>:<line>:<column>: <construct> is not
// compiled; passed over." The outermost construct is named; nothing inside it
// is reported again.

void codegen_warn(Codegen* cg, int line, int column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void codegen_warn(Codegen* cg, int line, int column, const char* format, ...) {
    fprintf(stderr, "\033[1;33m[!] Warning\033[0m at %s:%d:%d: ",
            cg->source_name ? cg->source_name : "<input>", line, column);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs(" is not compiled; passed over.\n", stderr);
    cg->warning_count++;
}

const char* operator_text(TokenType op) {
    switch (op) {
        case TOKEN_EQ: return "==";
        case TOKEN_NEQ: return "!=";
        case TOKEN_LT: return "<";
        case TOKEN_LE: return "<=";
        case TOKEN_GT: return ">";
        case TOKEN_GE: return ">=";
        case TOKEN_AND: return "and";
        case TOKEN_OR: return "or";
        case TOKEN_NOT: return "not";
        case TOKEN_AND_AND: return "&&";
        case TOKEN_OR_OR: return "||";
        case TOKEN_BANG: return "!";
        case TOKEN_PLUS: return "+";
        case TOKEN_MINUS: return "-";
        default: return "?";
    }
}

const char* expr_kind_text(ExprType type) {
    switch (type) {
        case EXPR_CALL: return "function call";
        case EXPR_INDEX: return "index expression";
        case EXPR_MEMBER: return "member access";
        case EXPR_LIST: return "list literal";
        case EXPR_DICT: return "dictionary literal";
        default: return "expression";
    }
}

const char* stmt_kind_text(StmtType type) {
    switch (type) {
        case STMT_PROGRAM: return "nested program";
        case STMT_INDEX_ASSIGN: return "index assignment";
        case STMT_MEMBER_ASSIGN: return "member assignment";
        case STMT_PRINT: return "print statement";
        case STMT_IF: return "if statement";
        case STMT_WHILE: return "while loop";
        case STMT_FOR_IN: return "for loop";
        case STMT_FN_DEF: return "function definition";
        case STMT_RETURN: return "return statement";
        case STMT_BREAK: return "break statement";
        case STMT_CONTINUE: return "continue statement";
        case STMT_BLOCK: return "block";
        case STMT_EXPR: return "expression statement";
        case STMT_IMPORT: return "import statement";
        default: return "statement";
    }
}

// ---- Emission helpers --------------------------------------------------------------

void emit(Codegen* cg, uint32_t word) { elf_emitter_emit(cg->emitter, word); }

void patch(Codegen* cg, uint64_t at, uint32_t word) {
    for (int i = 0; i < 4; i++) cg->emitter->code[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

// MOVZ of the low chunk, always, then a MOVK for each non-zero higher chunk.
void arm64_mov_imm(Codegen* cg, uint32_t r, uint64_t value) {
    emit(cg, arm64_movz(r, value & 0xFFFF));
    for (uint32_t hw = 1; hw < 4; hw++) {
        uint32_t chunk = (value >> (16 * hw)) & 0xFFFF;
        if (chunk != 0) emit(cg, arm64_movk(r, chunk, hw));
    }
}

// A load or store of a variable slot; slots beyond the reach of the scaled
// 12-bit offset are addressed through X9.
void emit_slot_access(Codegen* cg, bool load, uint32_t r, int32_t slot_offset) {
    uint64_t offset = static_cast<uint64_t>(slot_offset) + static_cast<uint64_t>(cg->push_bias);
    if (offset <= 32760) {
        emit(cg, load ? arm64_ldr(r, ARM64_SP, offset) : arm64_str(r, ARM64_SP, offset));
        return;
    }
    arm64_mov_imm(cg, SCRATCH, offset);
    emit(cg, 0x8B2063E0 | SCRATCH << 16 | SCRATCH);  // ADD X9, SP, X9 (UXTX)
    emit(cg, load ? arm64_ldr(r, SCRATCH, 0) : arm64_str(r, SCRATCH, 0));
}

// A 32-bit address in a register, filled in once the layout is final.
void emit_address_placeholder(Codegen* cg, uint32_t r, std::vector<Fixup>* fixups, uint64_t target) {
    fixups->push_back({cg->emitter->code_length, target});
    emit(cg, arm64_movz(r, 0));
    emit(cg, arm64_movk(r, 0, 1));
}

void emit_call(Codegen* cg, Routine routine) {
    cg->routine_used[routine] = true;
    emit_address_placeholder(cg, SCRATCH, &cg->call_fixups, routine);
    emit(cg, arm64_blr(SCRATCH));
}

// ---- Variables ---------------------------------------------------------------------

// The newest slot of a name: a repeated `let` hides the earlier one.
VarSlot* codegen_lookup(Codegen* cg, const char* name) {
    auto found = cg->newest.find(name);
    return found == cg->newest.end() ? nullptr : &cg->slots[found->second];
}

void codegen_add_slot(Codegen* cg, const char* name, int32_t offset, const Shadow& value) {
    cg->newest[name] = cg->slots.size();
    cg->slots.push_back(VarSlot{name, offset, value});
}

// ---- What a value is -------------------------------------------------------------------

Shadow shadow_unknown() { return Shadow{false, 0, VAL_NULL, 0.0}; }

bool is_arith_op(TokenType op) {
    return op == TOKEN_PLUS || op == TOKEN_MINUS || op == TOKEN_STAR || op == TOKEN_SLASH ||
           op == TOKEN_PERCENT;
}

bool is_number_kind(ValueType kind) { return kind == VAL_INT || kind == VAL_FLOAT; }

double shadow_number(const Shadow& s) { return s.kind == VAL_FLOAT ? s.number : static_cast<double>(s.bits); }

// SDIV and the MSUB remainder: division by zero gives 0, the most negative
// number divided by -1 wraps to itself.
int64_t compiled_div(int64_t a, int64_t b) {
    if (b == 0) return 0;
    if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
    return a / b;
}

int64_t compiled_rem(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(compiled_div(a, b)) * static_cast<uint64_t>(b));
}

int64_t compiled_arith(TokenType op, int64_t a, int64_t b) {
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
        case TOKEN_PLUS: return static_cast<int64_t>(ua + ub);
        case TOKEN_MINUS: return static_cast<int64_t>(ua - ub);
        case TOKEN_STAR: return static_cast<int64_t>(ua * ub);
        case TOKEN_SLASH: return compiled_div(a, b);
        default: return compiled_rem(a, b);
    }
}

// The interpreter's view of `a op b`: integers stay integers (wrapping) except
// under `/`; a float operand makes a float; anything else is an error there.
void shadow_interpreted(TokenType op, const Shadow& a, const Shadow& b, Shadow* out) {
    out->kind = VAL_NULL;
    if (!is_number_kind(a.kind) || !is_number_kind(b.kind)) return;
    bool ints = a.kind == VAL_INT && b.kind == VAL_INT;
    if (op == TOKEN_PERCENT) {
        if (ints && b.bits != 0) out->kind = VAL_INT;
        return;
    }
    if (op == TOKEN_SLASH) {
        if (shadow_number(b) == 0.0) return;
        out->kind = VAL_FLOAT;
        out->number = shadow_number(a) / shadow_number(b);
        return;
    }
    if (ints) {
        out->kind = VAL_INT;
        return;
    }
    double x = shadow_number(a), y = shadow_number(b);
    out->kind = VAL_FLOAT;
    out->number = op == TOKEN_PLUS ? x + y : op == TOKEN_MINUS ? x - y : x * y;
}

Shadow shadow_binary(TokenType op, const Shadow& a, const Shadow& b) {
    if (!is_arith_op(op) || !a.known || !b.known) return shadow_unknown();
    Shadow out{true, compiled_arith(op, a.bits, b.bits), VAL_NULL, 0.0};
    shadow_interpreted(op, a, b, &out);
    return out;
}

Shadow shadow_of(Codegen* cg, const Expr* e);

Shadow shadow_unary(Codegen* cg, const Expr* e) {
    Shadow s = shadow_of(cg, e->as.unary.operand);
    if (e->as.unary.op == TOKEN_PLUS || !s.known) return s;
    if (e->as.unary.op != TOKEN_MINUS) return shadow_unknown();
    s.bits = static_cast<int64_t>(0 - static_cast<uint64_t>(s.bits));
    if (s.kind == VAL_FLOAT) s.number = -s.number;
    else if (s.kind != VAL_INT) s.kind = VAL_NULL;
    return s;
}

Shadow shadow_of(Codegen* cg, const Expr* e) {
    if (!e || orvi_stack_exhausted()) return shadow_unknown();
    switch (e->type) {
        case EXPR_LITERAL: {
            Value v = e->as.literal.value;
            if (v.type == VAL_INT) return Shadow{true, v.as.integer, VAL_INT, 0.0};
            if (v.type == VAL_BOOL) return Shadow{true, v.as.boolean ? 1 : 0, VAL_BOOL, 0.0};
            return shadow_unknown();
        }
        case EXPR_IDENTIFIER: {
            VarSlot* slot = codegen_lookup(cg, e->as.identifier.name);
            return slot ? slot->value : shadow_unknown();
        }
        case EXPR_UNARY: return shadow_unary(cg, e);
        case EXPR_BINARY:
            return shadow_binary(e->as.binary.op, shadow_of(cg, e->as.binary.left), shadow_of(cg, e->as.binary.right));
        default: return shadow_unknown();
    }
}

// Whether the compiled integer prints as the interpreter would print the
// value. Booleans are written as the integers they compile to. A float (the
// result of `/`) is written when its text form is exactly the integer's
// digits, so 6 / 3 prints 2 but 7 / 2 and 10000000 / 1 (1e+07) are passed over.
bool shadow_printable(const Shadow& s) {
    if (!s.known) return false;
    if (s.kind == VAL_INT || s.kind == VAL_BOOL) return true;
    if (s.kind != VAL_FLOAT) return false;
    char* text = val_to_string(val_float(s.number));
    bool same = std::to_string(s.bits) == text;
    orvi_free(text);
    return same;
}

// ---- Expressions -----------------------------------------------------------------------

void compile_expr_to_reg(Codegen* cg, const Expr* e, uint32_t r);

// Whether computing the expression into one register also writes the other.
bool writes_other_register(const Expr* e) {
    if (!e) return false;
    if (e->type == EXPR_BINARY) return is_arith_op(e->as.binary.op);
    if (e->type == EXPR_UNARY && (e->as.unary.op == TOKEN_MINUS || e->as.unary.op == TOKEN_PLUS))
        return writes_other_register(e->as.unary.operand);
    return false;
}

void compile_literal(Codegen* cg, const Expr* e, uint32_t r) {
    Value v = e->as.literal.value;
    switch (v.type) {
        case VAL_INT: arm64_mov_imm(cg, r, static_cast<uint64_t>(v.as.integer)); break;
        case VAL_BOOL: arm64_mov_imm(cg, r, v.as.boolean ? 1 : 0); break;
        case VAL_FLOAT: codegen_warn(cg, e->line, e->column, "float literal"); break;
        case VAL_STRING: codegen_warn(cg, e->line, e->column, "string literal"); break;
        case VAL_NULL: codegen_warn(cg, e->line, e->column, "null literal"); break;
        default: codegen_warn(cg, e->line, e->column, "literal"); break;
    }
}

void emit_arith(Codegen* cg, TokenType op, uint32_t r, uint32_t s) {
    switch (op) {
        case TOKEN_PLUS: emit(cg, arm64_add(r, r, s)); break;
        case TOKEN_MINUS: emit(cg, arm64_sub(r, r, s)); break;
        case TOKEN_STAR: emit(cg, arm64_mul(r, r, s)); break;
        case TOKEN_SLASH: emit(cg, arm64_sdiv(r, r, s)); break;
        default:  // %: the remainder of truncating division, r - (r / s) * s
            emit(cg, arm64_sdiv(SCRATCH, r, s));
            emit(cg, arm64_msub(r, SCRATCH, s, r));
            break;
    }
}

// Left into Xr, right into the other register Xs, then Xr = Xr op Xs. A right
// operand that needs both registers would overwrite the left value, so that
// value waits on the stack meanwhile.
void compile_binary(Codegen* cg, const Expr* e, uint32_t r) {
    TokenType op = e->as.binary.op;
    if (!is_arith_op(op)) {
        codegen_warn(cg, e->line, e->column, "operator '%s'", operator_text(op));
        return;
    }
    uint32_t s = r ^ 1;
    compile_expr_to_reg(cg, e->as.binary.left, r);
    if (writes_other_register(e->as.binary.right)) {
        emit(cg, arm64_push(r));
        cg->push_bias += 16;
        compile_expr_to_reg(cg, e->as.binary.right, s);
        cg->push_bias -= 16;
        emit(cg, arm64_pop(r));
    } else {
        compile_expr_to_reg(cg, e->as.binary.right, s);
    }
    emit_arith(cg, op, r, s);
}

void compile_unary(Codegen* cg, const Expr* e, uint32_t r) {
    TokenType op = e->as.unary.op;
    if (op != TOKEN_MINUS && op != TOKEN_PLUS) {
        codegen_warn(cg, e->line, e->column, "operator '%s'", operator_text(op));
        return;
    }
    compile_expr_to_reg(cg, e->as.unary.operand, r);
    if (op == TOKEN_MINUS) emit(cg, arm64_neg(r, r));
}

// Leaves the value of the expression in Xr. A construct outside the subset
// emits nothing (Xr keeps whatever it held) and is reported once.
void compile_expr_to_reg(Codegen* cg, const Expr* e, uint32_t r) {
    if (!e) return;
    if (orvi_stack_exhausted()) {
        codegen_warn(cg, e->line, e->column, "expression nested this deeply");
        return;
    }
    switch (e->type) {
        case EXPR_LITERAL: compile_literal(cg, e, r); break;
        case EXPR_IDENTIFIER: {
            VarSlot* slot = codegen_lookup(cg, e->as.identifier.name);
            if (slot) emit_slot_access(cg, true, r, slot->offset);
            else codegen_warn(cg, e->line, e->column, "read of undeclared variable '%s'", e->as.identifier.name);
            break;
        }
        case EXPR_BINARY: compile_binary(cg, e, r); break;
        case EXPR_UNARY: compile_unary(cg, e, r); break;
        default: codegen_warn(cg, e->line, e->column, "%s", expr_kind_text(e->type)); break;
    }
}

// Reports what in the expression is outside the subset, emitting nothing.
// Returns whether anything was reported.
bool report_unsupported(Codegen* cg, const Expr* e) {
    uint64_t mark = cg->emitter->code_length;
    int before = cg->warning_count;
    compile_expr_to_reg(cg, e, 0);
    cg->emitter->code_length = mark;
    return cg->warning_count > before;
}

// ---- Statements ------------------------------------------------------------------------

void compile_let(Codegen* cg, const Stmt* st) {
    if (static_cast<int32_t>(cg->slots.size()) >= MAX_VARIABLES) {
        codegen_warn(cg, st->line, st->column, "variable '%s' beyond the limit of %d variables",
                     st->as.let.name, MAX_VARIABLES);
        return;
    }
    compile_expr_to_reg(cg, st->as.let.value, 0);
    Shadow value = shadow_of(cg, st->as.let.value);
    cg->frame_offset += 8;
    emit_slot_access(cg, false, 0, cg->frame_offset);
    codegen_add_slot(cg, st->as.let.name, cg->frame_offset, value);
}

// x op= v compiles as x = x op v, through a binary node built on the stack.
void compile_assign(Codegen* cg, const Stmt* st) {
    const char* name = st->as.assign.name;
    TokenType op = token_compound_operator(st->as.assign.op);
    VarSlot* slot = codegen_lookup(cg, name);
    if (!slot || op == TOKEN_ASSIGN) {
        compile_expr_to_reg(cg, st->as.assign.value, 0);
        if (!slot) {
            codegen_warn(cg, st->line, st->column, "assignment to undeclared variable '%s'", name);
            return;
        }
        slot->value = shadow_of(cg, st->as.assign.value);
        emit_slot_access(cg, false, 0, slot->offset);
        return;
    }
    Expr target{};
    target.type = EXPR_IDENTIFIER;
    target.line = st->line;
    target.column = st->column;
    target.as.identifier.name = name;
    Expr combined{};
    combined.type = EXPR_BINARY;
    combined.line = st->line;
    combined.column = st->column;
    combined.as.binary.op = op;
    combined.as.binary.left = &target;
    combined.as.binary.right = st->as.assign.value;
    compile_expr_to_reg(cg, &combined, 0);
    slot->value = shadow_of(cg, &combined);
    emit_slot_access(cg, false, 0, slot->offset);
}

void emit_put_char(Codegen* cg, char c) {
    emit(cg, arm64_movz(0, static_cast<uint8_t>(c)));
    emit_call(cg, ROUTINE_PUT_CHAR);
}

void emit_put_string_literal(Codegen* cg, const char* text) {
    uint64_t offset = cg->emitter->data_length;
    elf_emitter_add_data(cg->emitter, text);
    emit_address_placeholder(cg, 1, &cg->data_fixups, offset);
    arm64_mov_imm(cg, 2, strlen(text));
    emit_call(cg, ROUTINE_PUT_STR);
}

bool is_string_literal(const Expr* e) {
    return e && e->type == EXPR_LITERAL && e->as.literal.value.type == VAL_STRING;
}

// The arguments the program can write, separated by single spaces, then a
// line feed. An argument passed over leaves no separator behind.
void compile_say(Codegen* cg, const Stmt* st) {
    int written = 0;
    for (int32_t i = 0; i < st->as.say.arg_count; i++) {
        const Expr* arg = st->as.say.args[i];
        if (is_string_literal(arg)) {
            if (written++ > 0) emit_put_char(cg, ' ');
            emit_put_string_literal(cg, arg->as.literal.value.as.string->chars);
        } else if (shadow_printable(shadow_of(cg, arg))) {
            if (written++ > 0) emit_put_char(cg, ' ');
            compile_expr_to_reg(cg, arg, 0);
            emit_call(cg, ROUTINE_PUT_INT);
        } else if (arg && !report_unsupported(cg, arg)) {
            codegen_warn(cg, arg->line, arg->column, "say argument whose value is not an integer");
        }
    }
    emit_put_char(cg, '\n');
}

void compile_statement(Codegen* cg, const Stmt* st) {
    switch (st->type) {
        case STMT_LET: compile_let(cg, st); break;
        case STMT_ASSIGN: compile_assign(cg, st); break;
        case STMT_SAY: compile_say(cg, st); break;
        case STMT_FN_DEF:
            codegen_warn(cg, st->line, st->column, "function definition '%s'", st->as.fn_def.name);
            break;
        default: codegen_warn(cg, st->line, st->column, "%s", stmt_kind_text(st->type)); break;
    }
}

// ---- Output routines ----------------------------------------------------------------------

void emit_write_syscall(Codegen* cg) {
    emit(cg, arm64_movz(0, 1));
    emit(cg, arm64_movz(8, SYS_WRITE));
    emit(cg, arm64_svc0());
}

// put_str: writes X2 bytes from X1, again after a short write; stops on error.
void emit_routine_put_str(Codegen* cg) {
    emit(cg, arm64_cbz(2, 9));            // loop: nothing left -> done
    emit_write_syscall(cg);
    emit(cg, arm64_cmp_imm(0, 0));
    emit(cg, arm64_b_cond(ARM64_LE, 4));  // error or nothing written -> done
    emit(cg, arm64_add(1, 1, 0));
    emit(cg, arm64_sub(2, 2, 0));
    emit(cg, arm64_b(-8));                // -> loop
    emit(cg, arm64_ret());                // done
}

// put_int: writes X0 in decimal. Digits are taken from the truncated
// remainders, made positive one at a time, so the most negative number needs
// no special case; they are stored backwards below a 32-byte stack buffer.
void emit_routine_put_int(Codegen* cg) {
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 32));
    emit(cg, arm64_add_imm(1, ARM64_SP, 32));  // X1: start of the text, moving down
    emit(cg, arm64_mov(3, 0));                 // X3: what is left
    emit(cg, arm64_movz(5, 10));
    emit(cg, arm64_sdiv(4, 3, 5));             // loop: X4 = X3 / 10
    emit(cg, arm64_msub(6, 4, 5, 3));          // X6 = X3 % 10, signed
    emit(cg, arm64_cmp_imm(6, 0));
    emit(cg, arm64_cneg_lt(6, 6));
    emit(cg, arm64_add_imm(6, 6, '0'));
    emit(cg, arm64_strb_predec(6, 1));
    emit(cg, arm64_mov(3, 4));
    emit(cg, arm64_cbnz(3, -7));               // -> loop
    emit(cg, arm64_tbz_sign(0, 3));            // not negative -> write
    emit(cg, arm64_movz(6, '-'));
    emit(cg, arm64_strb_predec(6, 1));
    emit(cg, arm64_add_imm(2, ARM64_SP, 32));  // write: X2 = end - X1
    emit(cg, arm64_sub(2, 2, 1));
    emit_write_syscall(cg);
    emit(cg, arm64_add_imm(ARM64_SP, ARM64_SP, 32));
    emit(cg, arm64_ret());
}

// put_char: writes the byte in X0.
void emit_routine_put_char(Codegen* cg) {
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 16));
    emit(cg, arm64_strb(0, ARM64_SP, 0));
    emit(cg, arm64_add_imm(1, ARM64_SP, 0));
    emit(cg, arm64_movz(2, 1));
    emit_write_syscall(cg);
    emit(cg, arm64_add_imm(ARM64_SP, ARM64_SP, 16));
    emit(cg, arm64_ret());
}

// ---- Layout ----------------------------------------------------------------------------

// The frame covers every slot and keeps SP 16-byte aligned; past what a
// 12-bit immediate holds it is reserved in whole pages (the shifted form).
void frame_words(int32_t frame_offset, uint32_t* sub, uint32_t* add) {
    uint32_t frame = (static_cast<uint32_t>(frame_offset) + 8 + 15) & ~15u;
    if (frame < FRAME_MIN) frame = FRAME_MIN;
    if (frame <= 4095) {
        *sub = arm64_sub_imm(ARM64_SP, ARM64_SP, frame);
        *add = arm64_add_imm(ARM64_SP, ARM64_SP, frame);
        return;
    }
    uint32_t pages = (frame + 4095) / 4096;
    *sub = arm64_sub_imm(ARM64_SP, ARM64_SP, pages, true);
    *add = arm64_add_imm(ARM64_SP, ARM64_SP, pages, true);
}

void patch_address(Codegen* cg, const Fixup& fixup, uint64_t address) {
    uint32_t r = cg->emitter->code[fixup.at] & 0x1F;
    patch(cg, fixup.at, arm64_movz(r, address & 0xFFFF));
    patch(cg, fixup.at + 4, arm64_movk(r, (address >> 16) & 0xFFFF, 1));
}

// Appends the routines in use and fills in every address. Returns false when
// the image would not fit below 4 GiB, where the two-word addresses reach.
bool finish_layout(Codegen* cg) {
    uint64_t routine_at[ROUTINE_COUNT] = {};
    void (*const routines[ROUTINE_COUNT])(Codegen*) = {emit_routine_put_str, emit_routine_put_int,
                                                       emit_routine_put_char};
    for (int i = 0; i < ROUTINE_COUNT; i++) {
        if (!cg->routine_used[i]) continue;
        routine_at[i] = cg->emitter->code_length;
        routines[i](cg);
    }
    ElfEmitter* em = cg->emitter;
    uint64_t code_address = em->base_address + 120;
    uint64_t data_address = code_address + em->code_length;
    if (data_address + em->data_length > 0xFFFFFFFFu) return false;
    for (const Fixup& f : cg->call_fixups) patch_address(cg, f, code_address + routine_at[f.target]);
    for (const Fixup& f : cg->data_fixups) patch_address(cg, f, data_address + f.target);
    return true;
}

}  // namespace

bool elf_emitter_compile_ast(ElfEmitter* emitter, Stmt* program, const char* output_path,
                             const char* source_name) {
    if (!program || program->type != STMT_PROGRAM) return false;
    Codegen cg{};
    cg.emitter = emitter;
    cg.source_name = source_name;

    uint64_t frame_at = emitter->code_length;
    emit(&cg, arm64_sub_imm(ARM64_SP, ARM64_SP, FRAME_MIN));
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        const Stmt* st = program->as.program.statements[i];
        if (st) compile_statement(&cg, st);
    }
    uint32_t sub_word, add_word;
    frame_words(cg.frame_offset, &sub_word, &add_word);
    patch(&cg, frame_at, sub_word);
    emit(&cg, add_word);
    emit(&cg, arm64_movz(0, 0));
    emit(&cg, arm64_movz(8, SYS_EXIT));
    emit(&cg, arm64_svc0());

    if (!finish_layout(&cg)) return false;
    return elf_emitter_write_image(emitter, output_path);
}
