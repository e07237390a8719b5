// AArch64 code generation for the compile mode.
//
// The compiled language: integers and booleans in variables, the operators
// + - * / % and unary minus, comparisons, not, and/or with short-circuit
// results, let and assignments (plain and compound), say and print, if/else,
// while, for over range(...) as a counted loop, break, continue, blocks with
// their own bindings, and top-level functions over integer and boolean
// parameters and results, recursion included. Everything else is passed over
// with one warning per construct on standard error.
//
// Never a wrong value. The compiler follows what it knows of every variable
// (its kind: integer, boolean, null, float, or not known; and its value where
// that is fixed) through the program, and compiles an operation only where
// the compiled instructions give exactly the interpreter's result. A
// construct passed over makes every variable it may assign "not known" from
// there on, and a construct that could leave a loop or a function that way
// makes the whole loop or function passed over. Where the interpreter would
// stop with an error that can only be seen at run time (division or
// remainder by zero, recursion too deep, a range too long for a list), the
// compiled program writes the same report and ends with status 1.
//
// Layout of the code: the top-level program first, in statement order, with
// the frame and exit sequence of the straight-line programs; then one routine
// per function and kinds of arguments it is called with; then the output and
// error routines that are in use. The data area holds the string literals of
// `say` and `print`, then the error texts.
//
// Registers: expressions are computed into X0 or X1 (the "other" register is
// the scratch of the one being computed); statements use X0. X9 is a
// short-lived scratch. X20 points at the output line being built (a chain of
// line buffers on the stack, one per say in progress). X28 is the lowest
// stack address a call may start from. Functions take their arguments in X0
// to X7 and return their result in X0; they keep SP, X20 and X28 and may
// change every other register.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common.h"
#include "elf_arm64.h"
#include "elf_emitter.h"

namespace {

// ---- Values as the compiler sees them ------------------------------------------
// K_NONE: no value reaches here (yet): the result of a call whose function has
// not been seen to return. K_MIXED: an integer, a boolean or null, which of
// them not known (the result of and/or over operands of different kinds):
// good for a truth test only. K_ANY: a value whose kind is not known.
enum Kind : uint8_t { K_NONE, K_INT, K_BOOL, K_NULL, K_FLOAT, K_MIXED, K_ANY };

struct Val {
    Kind kind;
    bool known;          // the value is fixed: `bits` (and `number` for a float)
    bool maybe_unbound;  // a binding the interpreter may not have made here
    int64_t bits;        // what the compiled code holds
    double number;       // the interpreter's float
};

Val val_of(Kind kind) { return Val{kind, false, false, 0, 0.0}; }
Val val_const(Kind kind, int64_t bits) { return Val{kind, true, false, bits, 0.0}; }

bool val_same(const Val& a, const Val& b) {
    if (a.kind != b.kind || a.known != b.known || a.maybe_unbound != b.maybe_unbound) return false;
    if (!a.known) return true;
    return a.bits == b.bits && (a.kind != K_FLOAT || memcmp(&a.number, &b.number, sizeof a.number) == 0);
}

Val val_join(const Val& a, const Val& b) {
    if (a.kind == K_NONE && !a.maybe_unbound) return b;
    if (b.kind == K_NONE && !b.maybe_unbound) return a;
    Val out = a;
    out.maybe_unbound = a.maybe_unbound || b.maybe_unbound;
    if (a.kind != b.kind) {
        out.kind = K_ANY;
        out.known = false;
    } else if (!val_same(Val{a.kind, a.known, false, a.bits, a.number}, Val{b.kind, b.known, false, b.bits, b.number})) {
        out.known = false;
    }
    return out;
}

// A value of no reachable path is computed as an integer.
Kind concrete(Kind k) { return k == K_NONE ? K_INT : k; }
bool truth_testable(Kind k) { return k == K_NONE || k == K_INT || k == K_BOOL || k == K_NULL || k == K_MIXED; }

struct State {
    bool dead = false;  // no path reaches here
    std::vector<Val> slots;
};

// ---- Code under construction ------------------------------------------------------

enum Routine {
    R_OUT_BYTES, R_OUT_BIG, R_OUT_SMALL, R_OUT_INT, R_OUT_BOOL, R_END_SAY, R_END_PRINT, R_FLUSH_ALL,
    R_WRITE_FD, R_FAIL_MSG, R_FAIL_DIV, R_FAIL_MOD, R_FAIL_LIST, R_FAIL_DEPTH, R_SETUP_STACK, R_COUNT
};

enum Message { M_DIV, M_MOD, M_LIST, M_DEPTH, M_COUNT };

enum FixupKind {
    FIX_DATA,         // MOVZ/MOVK pair: address of a data offset
    FIX_MESSAGE,      // MOVZ/MOVK pair: address of an error text; `target` its length too
    FIX_BL_ROUTINE,   // BL to a routine
    FIX_B_ROUTINE,    // B to a routine
    FIX_BL_SPEC,      // BL to a compiled function
    FIX_STACK_ADJUST  // MOVZ/MOVK pair: main frame plus the stack margin of the calls
};

struct Fixup {
    uint32_t at;  // word index in its section
    FixupKind kind;
    uint64_t target;
};

enum BranchKind { BR_26, BR_19, BR_COND };

struct LabelRef {
    uint32_t at;
    int32_t label;
    BranchKind kind;
};

struct Section {
    std::vector<uint32_t> words;
    std::vector<Fixup> fixups;
    std::vector<LabelRef> refs;
    std::vector<int32_t> labels;  // word index of each label, -1 until bound
};

struct Warning {
    const void* node;
    int line;
    int column;
    std::string what;  // the construct passed over
};

struct Effects {
    std::vector<const char*> names;  // assigned, interned
    bool wildcard = false;           // may run any function of the program
};

void effects_add(Effects* e, const char* name) {
    for (const char* n : e->names)
        if (n == name) return;
    e->names.push_back(name);
}

void effects_merge(Effects* into, const Effects& from) {
    for (const char* n : from.names) effects_add(into, n);
    into->wildcard = into->wildcard || from.wildcard;
}

// What is known of one function called with arguments of given kinds; kept
// across the passes of the compiler and only ever widened.
struct Summary {
    Kind ret = K_NONE;
    bool failed = false;
    std::string fail_reason;
    Effects effects;  // names outside the function that a call may assign
};

struct Spec {
    const Stmt* decl;
    std::string key;
    int section;
    bool failed;
    int32_t stack_use;  // frame, saved link register, pushes and line buffers
};

struct LoopCtx {
    int32_t brk, cont;
    bool pseudo;  // a top-level statement or a function body: break and continue leave it
    std::vector<State> breaks, conts;
    bool poisoned = false;
    std::string poison;
};

struct Binding {
    const char* name;
    int32_t slot;
    bool function;  // a top-level function
};

struct FnCtx {
    int section;
    bool is_main;
    const Stmt* decl;  // the function, or null for the program
    std::vector<int32_t> slot_offset;
    std::vector<const char*> slot_name;
    std::vector<Binding> bindings;
    std::vector<size_t> scopes;  // index into bindings where each open scope starts
    int32_t frame_offset = 0;
    int32_t push_bias = 0;
    int32_t max_push = 0;
    State state;
    std::vector<LoopCtx*> loops;
    int32_t exit_label = -1;  // function epilogue, or the program's exit sequence
    Kind ret_kind = K_NONE;
    bool failed = false;
    std::string fail_reason;
    Effects effects;  // functions: what they may assign outside themselves
    int32_t top_index = 0;
    int nesting = 0;  // statements nested in the current top-level statement
};

struct Undo {
    int32_t slot;  // -1: the dead flag
    Val old;
};

// A failure while compiling an expression: where and what.
struct Failure {
    const void* node = nullptr;
    int line = 0, column = 0;
    std::string what;
};

struct Globals {
    // Names bound anywhere other than by one top-level fn definition.
    std::unordered_set<std::string_view> bound_elsewhere;
    std::unordered_map<const char*, const Stmt*> functions;  // stable top-level functions
    std::unordered_map<const char*, int32_t> def_index;
    std::unordered_map<const char*, int32_t> reach_index;  // latest definition any call of it needs
    bool range_shadowed = false;
    std::vector<const char*> wildcard_names;  // every name assigned inside some function
};

struct Codegen {
    ElfEmitter* emitter;
    const char* source_name;
    uint64_t data_base;
    Globals globals;
    std::vector<std::unique_ptr<Section>> sections;
    std::vector<Spec> specs;
    std::map<std::string, Summary> summaries;
    std::vector<Warning> warnings;
    std::unordered_set<const void*> warned;
    std::vector<Undo> undo;
    uint32_t routines_used;
    Failure fail;
    bool changed;            // a summary or flag widened during this pass
    bool flag_chain;         // X20 is set up at entry
    bool flag_calls;         // X28 is set up at entry
    bool need_chain, need_calls;
    FnCtx* ctx;
};

constexpr uint32_t FRAME_MIN = 256;
constexpr int32_t MAX_VARIABLES = 500000;
constexpr uint32_t SCRATCH = 9;
constexpr uint32_t CHAIN = 20;
constexpr uint32_t LIMIT = 28;
constexpr uint32_t LR = 30;
constexpr uint32_t SYS_WRITE = 64;
constexpr uint32_t SYS_EXIT = 93;
constexpr uint32_t SYS_PRLIMIT64 = 261;
constexpr int32_t MAX_PARAMS = 8;
constexpr int32_t LINE_CAPACITY = 65536;  // bytes of one line buffer; longer lines take more writes
constexpr int32_t BIG_LITERAL = 65536;    // longer literals are written straight from the data area
constexpr int32_t MAX_LOOP_NESTING = 12;
constexpr int64_t LIST_MAX = INT32_MAX;

const char* const MESSAGES[M_COUNT] = {
    ORVI_RUNTIME_ERROR_HEAD "Arithmetic Error: Division by zero.\n",
    ORVI_RUNTIME_ERROR_HEAD "Arithmetic Error: Modulo by zero.\n",
    ORVI_RUNTIME_ERROR_HEAD "A list cannot hold more than 2147483647 entries.\n",
    ORVI_RUNTIME_ERROR_HEAD "Maximum recursion depth exceeded at line ",
};

// ---- Diagnostics --------------------------------------------------------------------
// One warning per construct passed over, in the style of the syntax errors but
// yellow: "[!] Warning at <source>:<line>:<column>: <construct> is not
// compiled; passed over." The outermost construct is named; nothing inside it
// is reported again.

void warn(Codegen* cg, const void* node, int line, int column, const std::string& what) {
    if (!cg->warned.insert(node).second) return;
    cg->warnings.push_back(Warning{node, line, column, what});
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

bool fail_at(Codegen* cg, const void* node, int line, int column, std::string what) {
    cg->fail.node = node;
    cg->fail.line = line;
    cg->fail.column = column;
    cg->fail.what = std::move(what);
    return false;
}

bool fail_expr(Codegen* cg, const Expr* e, std::string what) { return fail_at(cg, e, e->line, e->column, std::move(what)); }

std::string where(const Failure& f) { return format("%s at %d:%d", f.what.c_str(), f.line, f.column); }

// An operator as the source spells it.
const char* operator_text(TokenType op) { return token_type_name(op); }

const char* kind_text(Kind k) {
    switch (k) {
        case K_BOOL: return "a boolean";
        case K_NULL: return "null";
        case K_FLOAT: return "a float";
        case K_MIXED: return "an integer or a boolean";
        case K_ANY: return "a value of unknown type";
        default: return "an integer";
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
        case STMT_LET: return "let statement";
        case STMT_ASSIGN: return "assignment";
        case STMT_INDEX_ASSIGN: return "index assignment";
        case STMT_MEMBER_ASSIGN: return "member assignment";
        case STMT_SAY: return "say statement";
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

// ---- Emission ---------------------------------------------------------------------------

Section& sec(Codegen* cg) { return *cg->sections[cg->ctx->section]; }

void emit(Codegen* cg, uint32_t word) { sec(cg).words.push_back(word); }

uint32_t here(Codegen* cg) { return static_cast<uint32_t>(sec(cg).words.size()); }

int32_t label_new(Codegen* cg) {
    sec(cg).labels.push_back(-1);
    return static_cast<int32_t>(sec(cg).labels.size() - 1);
}

void label_bind(Codegen* cg, int32_t label) { sec(cg).labels[label] = static_cast<int32_t>(here(cg)); }

void branch(Codegen* cg, int32_t label) {
    sec(cg).refs.push_back(LabelRef{here(cg), label, BR_26});
    emit(cg, arm64_b(0));
}

void branch_cond(Codegen* cg, Arm64Cond cond, int32_t label) {
    sec(cg).refs.push_back(LabelRef{here(cg), label, BR_COND});
    emit(cg, arm64_b_cond(cond, 0));
}

void branch_zero(Codegen* cg, bool if_zero, uint32_t r, int32_t label) {
    sec(cg).refs.push_back(LabelRef{here(cg), label, BR_19});
    emit(cg, if_zero ? arm64_cbz(r, 0) : arm64_cbnz(r, 0));
}

void fixup(Codegen* cg, FixupKind kind, uint64_t target) { sec(cg).fixups.push_back(Fixup{here(cg), kind, target}); }

void call_routine(Codegen* cg, Routine routine) {
    cg->routines_used |= 1u << routine;
    fixup(cg, FIX_BL_ROUTINE, routine);
    emit(cg, arm64_bl(0));
}

void jump_routine(Codegen* cg, Routine routine) {
    cg->routines_used |= 1u << routine;
    fixup(cg, FIX_B_ROUTINE, routine);
    emit(cg, arm64_b(0));
}

// A 32-bit address in a register, filled in once the layout is final.
void load_address(Codegen* cg, uint32_t r, FixupKind kind, uint64_t target) {
    fixup(cg, kind, target);
    emit(cg, arm64_movz(r, 0));
    emit(cg, arm64_movk(r, 0, 1));
}

// MOVZ of the low chunk, always, then a MOVK for each non-zero higher chunk.
void mov_imm(Codegen* cg, uint32_t r, uint64_t value) {
    emit(cg, arm64_movz(r, value & 0xFFFF));
    for (uint32_t hw = 1; hw < 4; hw++) {
        uint32_t chunk = (value >> (16 * hw)) & 0xFFFF;
        if (chunk != 0) emit(cg, arm64_movk(r, chunk, hw));
    }
}

// A load or store of a variable slot; slots beyond the reach of the scaled
// 12-bit offset are addressed through X9.
void slot_access(Codegen* cg, bool load, uint32_t r, int32_t slot_offset) {
    uint64_t offset = static_cast<uint64_t>(slot_offset) + static_cast<uint64_t>(cg->ctx->push_bias);
    if (offset <= 32760) {
        emit(cg, load ? arm64_ldr(r, ARM64_SP, offset) : arm64_str(r, ARM64_SP, offset));
        return;
    }
    mov_imm(cg, SCRATCH, offset);
    emit(cg, 0x8B2063E0 | SCRATCH << 16 | SCRATCH);  // ADD X9, SP, X9 (UXTX)
    emit(cg, load ? arm64_ldr(r, SCRATCH, 0) : arm64_str(r, SCRATCH, 0));
}

// SUB or ADD SP of up to 16 MiB: whole 4 KiB pages, then the rest.
void adjust_sp(Codegen* cg, int32_t bytes, bool down) {
    uint32_t pages = static_cast<uint32_t>(bytes) >> 12, rest = static_cast<uint32_t>(bytes) & 0xFFF;
    if (pages) emit(cg, down ? arm64_sub_imm(ARM64_SP, ARM64_SP, pages, true) : arm64_add_imm(ARM64_SP, ARM64_SP, pages, true));
    if (rest || !pages) emit(cg, down ? arm64_sub_imm(ARM64_SP, ARM64_SP, rest) : arm64_add_imm(ARM64_SP, ARM64_SP, rest));
}

void stack_grow(Codegen* cg, int32_t bytes) {
    cg->ctx->push_bias += bytes;
    if (cg->ctx->push_bias > cg->ctx->max_push) cg->ctx->max_push = cg->ctx->push_bias;
}

void push(Codegen* cg, uint32_t r) {
    emit(cg, arm64_push(r));
    stack_grow(cg, 16);
}

void pop(Codegen* cg, uint32_t r) {
    emit(cg, arm64_pop(r));
    cg->ctx->push_bias -= 16;
}

// ---- State ---------------------------------------------------------------------------------

void set_slot(Codegen* cg, int32_t slot, const Val& v) {
    State& s = cg->ctx->state;
    cg->undo.push_back(Undo{slot, s.slots[slot]});
    s.slots[slot] = v;
}

void set_dead(Codegen* cg, bool dead) {
    cg->undo.push_back(Undo{-1, Val{K_NONE, cg->ctx->state.dead, false, 0, 0.0}});
    cg->ctx->state.dead = dead;
}

// Replaces the current state by another, on the undo log.
void state_assign(Codegen* cg, const State& to) {
    State& s = cg->ctx->state;
    if (s.dead != to.dead) set_dead(cg, to.dead);
    size_t n = std::min(s.slots.size(), to.slots.size());
    for (size_t i = 0; i < n; i++)
        if (!val_same(s.slots[i], to.slots[i])) set_slot(cg, static_cast<int32_t>(i), to.slots[i]);
}

State state_join(const State& a, const State& b) {
    if (a.dead) return b;
    if (b.dead) return a;
    State out = a;
    size_t n = std::min(a.slots.size(), b.slots.size());
    for (size_t i = 0; i < n; i++) out.slots[i] = val_join(a.slots[i], b.slots[i]);
    return out;
}

// Whether `b` holds nothing `a` does not cover, over the first `n` slots.
bool state_covers(const State& a, const State& b, size_t n) {
    if (b.dead) return true;
    if (a.dead) return false;
    for (size_t i = 0; i < n && i < a.slots.size() && i < b.slots.size(); i++)
        if (!val_same(val_join(a.slots[i], b.slots[i]), a.slots[i])) return false;
    return true;
}

int32_t lookup_binding(FnCtx* ctx, const char* name) {
    for (size_t i = ctx->bindings.size(); i-- > 0;)
        if (ctx->bindings[i].name == name) return static_cast<int32_t>(i);
    return -1;
}

int32_t lookup_in_current_scope(FnCtx* ctx, const char* name) {
    size_t start = ctx->scopes.empty() ? 0 : ctx->scopes.back();
    for (size_t i = ctx->bindings.size(); i-- > start;)
        if (ctx->bindings[i].name == name) return static_cast<int32_t>(i);
    return -1;
}

// A new slot in the frame, bound to `name` in the current scope.
int32_t new_slot(Codegen* cg, const char* name, const Val& v, bool bind = true) {
    FnCtx* ctx = cg->ctx;
    ctx->frame_offset += 8;
    ctx->slot_offset.push_back(ctx->frame_offset);
    ctx->slot_name.push_back(name);
    ctx->state.slots.push_back(v);
    int32_t slot = static_cast<int32_t>(ctx->slot_offset.size() - 1);
    if (bind) ctx->bindings.push_back(Binding{name, slot, false});
    return slot;
}

// Every slot of a name may hold anything from here on.
void forget_name(Codegen* cg, const char* name) {
    FnCtx* ctx = cg->ctx;
    for (size_t i = 0; i < ctx->slot_name.size(); i++) {
        if (ctx->slot_name[i] != name) continue;
        Val v = ctx->state.slots[i];
        if (v.kind == K_ANY && !v.known) continue;
        v.kind = K_ANY;
        v.known = false;
        set_slot(cg, static_cast<int32_t>(i), v);
    }
}

bool is_local_name(FnCtx* ctx, const char* name) { return lookup_binding(ctx, name) >= 0; }

// Applies what a construct passed over, or a call, may assign.
void apply_effects(Codegen* cg, const Effects& e) {
    FnCtx* ctx = cg->ctx;
    for (const char* name : e.names) {
        if (!ctx->is_main && !is_local_name(ctx, name)) effects_add(&ctx->effects, name);
        forget_name(cg, name);
    }
    if (e.wildcard) {
        ctx->effects.wildcard = ctx->effects.wildcard || !ctx->is_main;
        for (const char* name : cg->globals.wildcard_names) forget_name(cg, name);
    }
}

// ---- Checkpoints -------------------------------------------------------------------------
// Everything a construct emits can be taken back when it turns out to be
// outside the compiled language, or when a loop is compiled again with what
// was learnt from its first compilation.

struct Checkpoint {
    size_t words, fixups, refs, data, warnings, specs, undo, slots, bindings, scopes;
    int32_t frame_offset, push_bias;
    uint32_t routines;
    size_t effects_names;
    bool effects_wildcard;
    Kind ret_kind;
    bool failed;
};

Checkpoint checkpoint(Codegen* cg) {
    FnCtx* ctx = cg->ctx;
    Section& s = sec(cg);
    return Checkpoint{s.words.size(), s.fixups.size(), s.refs.size(), cg->emitter->data_length,
                      cg->warnings.size(), cg->specs.size(), cg->undo.size(), ctx->slot_offset.size(),
                      ctx->bindings.size(), ctx->scopes.size(), ctx->frame_offset, ctx->push_bias,
                      cg->routines_used, ctx->effects.names.size(), ctx->effects.wildcard, ctx->ret_kind,
                      ctx->failed};
}

void rollback(Codegen* cg, const Checkpoint& cp) {
    FnCtx* ctx = cg->ctx;
    Section& s = sec(cg);
    s.words.resize(cp.words);
    s.fixups.resize(cp.fixups);
    s.refs.resize(cp.refs);
    cg->emitter->data_length = cp.data;
    for (size_t i = cp.warnings; i < cg->warnings.size(); i++) cg->warned.erase(cg->warnings[i].node);
    cg->warnings.resize(cp.warnings);
    cg->specs.resize(cp.specs);
    while (cg->undo.size() > cp.undo) {
        const Undo& u = cg->undo.back();
        if (u.slot < 0) ctx->state.dead = u.old.known;
        else if (static_cast<size_t>(u.slot) < ctx->state.slots.size()) ctx->state.slots[u.slot] = u.old;
        cg->undo.pop_back();
    }
    ctx->slot_offset.resize(cp.slots);
    ctx->slot_name.resize(cp.slots);
    ctx->state.slots.resize(cp.slots);
    ctx->bindings.resize(cp.bindings);
    ctx->scopes.resize(cp.scopes);
    ctx->frame_offset = cp.frame_offset;
    ctx->push_bias = cp.push_bias;
    cg->routines_used = cp.routines;
    ctx->effects.names.resize(cp.effects_names);
    ctx->effects.wildcard = cp.effects_wildcard;
    ctx->ret_kind = cp.ret_kind;
    ctx->failed = cp.failed;
}

// ---- The program as a whole -------------------------------------------------------------

template <typename F>
void walk_expr(const Expr* e, F&& visit) {
    if (!e) return;
    visit(e);
    switch (e->type) {
        case EXPR_BINARY: walk_expr(e->as.binary.left, visit); walk_expr(e->as.binary.right, visit); break;
        case EXPR_UNARY: walk_expr(e->as.unary.operand, visit); break;
        case EXPR_CALL:
            walk_expr(e->as.call.callee, visit);
            for (int32_t i = 0; i < e->as.call.arg_count; i++) walk_expr(e->as.call.args[i], visit);
            break;
        case EXPR_INDEX: walk_expr(e->as.index.object, visit); walk_expr(e->as.index.index, visit); break;
        case EXPR_MEMBER: walk_expr(e->as.member.object, visit); break;
        case EXPR_LIST:
            for (int32_t i = 0; i < e->as.list.element_count; i++) walk_expr(e->as.list.elements[i], visit);
            break;
        case EXPR_DICT:
            for (int32_t i = 0; i < e->as.dict.entry_count; i++) walk_expr(e->as.dict.values[i], visit);
            break;
        default: break;
    }
}

// Visits every statement and expression under `st`; `into_functions` says
// whether the bodies of fn definitions are walked too.
template <typename FS, typename FE>
void walk_stmt(const Stmt* st, bool into_functions, FS&& on_stmt, FE&& on_expr) {
    if (!st) return;
    if (!on_stmt(st)) return;
    auto sub = [&](const Stmt* s) { walk_stmt(s, into_functions, on_stmt, on_expr); };
    switch (st->type) {
        case STMT_PROGRAM:
        case STMT_BLOCK:
            for (int32_t i = 0; i < st->as.program.statement_count; i++) sub(st->as.program.statements[i]);
            break;
        case STMT_LET: walk_expr(st->as.let.value, on_expr); break;
        case STMT_ASSIGN: walk_expr(st->as.assign.value, on_expr); break;
        case STMT_INDEX_ASSIGN:
            walk_expr(st->as.index_assign.object, on_expr);
            walk_expr(st->as.index_assign.index, on_expr);
            walk_expr(st->as.index_assign.value, on_expr);
            break;
        case STMT_MEMBER_ASSIGN:
            walk_expr(st->as.member_assign.object, on_expr);
            walk_expr(st->as.member_assign.value, on_expr);
            break;
        case STMT_SAY:
        case STMT_PRINT:
            for (int32_t i = 0; i < st->as.say.arg_count; i++) walk_expr(st->as.say.args[i], on_expr);
            break;
        case STMT_IF:
            walk_expr(st->as.if_stmt.condition, on_expr);
            sub(st->as.if_stmt.then_branch);
            sub(st->as.if_stmt.else_branch);
            break;
        case STMT_WHILE: walk_expr(st->as.while_stmt.condition, on_expr); sub(st->as.while_stmt.body); break;
        case STMT_FOR_IN: walk_expr(st->as.for_in.iterable, on_expr); sub(st->as.for_in.body); break;
        case STMT_FN_DEF:
            if (into_functions) sub(st->as.fn_def.body);
            break;
        case STMT_RETURN: walk_expr(st->as.ret.value, on_expr); break;
        case STMT_EXPR: walk_expr(st->as.expr.expr, on_expr); break;
        default: break;
    }
}

// What a statement may assign when the interpreter runs it: the names of its
// assignments, and every name any function assigns if it makes a call.
Effects stmt_effects(const Stmt* st) {
    Effects e;
    walk_stmt(
        st, false,
        [&](const Stmt* s) {
            if (s->type == STMT_ASSIGN) effects_add(&e, s->as.assign.name);
            return true;
        },
        [&](const Expr* x) {
            if (x->type == EXPR_CALL) e.wildcard = true;
        });
    return e;
}

Effects expr_effects(const Expr* ex) {
    Effects e;
    walk_expr(ex, [&](const Expr* x) {
        if (x->type == EXPR_CALL) e.wildcard = true;
    });
    return e;
}

bool expr_has_call(const Expr* ex) {
    bool found = false;
    walk_expr(ex, [&](const Expr* x) { found = found || x->type == EXPR_CALL; });
    return found;
}

// Whether a statement holds a return, or a break or continue that would
// leave it, outside nested functions.
void stmt_escapes(const Stmt* st, int loops, bool* returns, bool* leaves) {
    if (!st) return;
    switch (st->type) {
        case STMT_RETURN: *returns = true; return;
        case STMT_BREAK:
        case STMT_CONTINUE:
            if (loops == 0) *leaves = true;
            return;
        case STMT_FN_DEF: return;
        case STMT_PROGRAM:
        case STMT_BLOCK:
            for (int32_t i = 0; i < st->as.program.statement_count; i++)
                stmt_escapes(st->as.program.statements[i], loops, returns, leaves);
            return;
        case STMT_IF:
            stmt_escapes(st->as.if_stmt.then_branch, loops, returns, leaves);
            stmt_escapes(st->as.if_stmt.else_branch, loops, returns, leaves);
            return;
        case STMT_WHILE: stmt_escapes(st->as.while_stmt.body, loops + 1, returns, leaves); return;
        case STMT_FOR_IN: stmt_escapes(st->as.for_in.body, loops + 1, returns, leaves); return;
        default: return;
    }
}

void globals_init(Globals* g, const Stmt* program) {
    std::unordered_map<const char*, int> defs;
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        const Stmt* st = program->as.program.statements[i];
        if (st && st->type == STMT_FN_DEF) {
            defs[st->as.fn_def.name]++;
            g->def_index[st->as.fn_def.name] = i;
            g->functions[st->as.fn_def.name] = st;
        }
    }
    std::unordered_set<std::string_view> wildcard;
    // Walks everything, noting every binding that is not a top-level function.
    std::function<void(const Stmt*, int)> walk = [&](const Stmt* st, int fn_depth) {
        walk_stmt(
            st, false,
            [&](const Stmt* s) {
                switch (s->type) {
                    case STMT_LET: g->bound_elsewhere.insert(s->as.let.name); break;
                    case STMT_ASSIGN:
                        g->bound_elsewhere.insert(s->as.assign.name);
                        if (fn_depth > 0 && wildcard.insert(s->as.assign.name).second)
                            g->wildcard_names.push_back(s->as.assign.name);
                        break;
                    case STMT_FOR_IN: g->bound_elsewhere.insert(s->as.for_in.name); break;
                    case STMT_IMPORT:
                        g->bound_elsewhere.insert(s->as.import.module_name);
                        break;
                    case STMT_FN_DEF:
                        // Top-level definitions are not walked here: this one is nested.
                        g->bound_elsewhere.insert(s->as.fn_def.name);
                        for (int32_t p = 0; p < s->as.fn_def.param_count; p++)
                            g->bound_elsewhere.insert(s->as.fn_def.params[p]);
                        walk(s->as.fn_def.body, fn_depth + 1);
                        return false;
                    default: break;
                }
                return true;
            },
            [](const Expr*) {});
    };
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        const Stmt* st = program->as.program.statements[i];
        if (!st) continue;
        if (st->type == STMT_FN_DEF) {
            for (int32_t p = 0; p < st->as.fn_def.param_count; p++) g->bound_elsewhere.insert(st->as.fn_def.params[p]);
            walk(st->as.fn_def.body, 1);
        } else {
            walk(st, 0);
        }
    }
    for (auto it = g->functions.begin(); it != g->functions.end();) {
        if (defs[it->first] != 1 || g->bound_elsewhere.count(it->first)) it = g->functions.erase(it);
        else ++it;
    }
    g->range_shadowed = g->bound_elsewhere.count("range") || defs.count(orvi_intern("range"));
    // The calls each function may make, by name, and the latest definition
    // that a call of it needs to have run.
    std::unordered_map<const char*, std::vector<const char*>> calls;
    for (auto& [name, decl] : g->functions) {
        std::vector<const char*>& out = calls[name];
        walk_stmt(
            decl->as.fn_def.body, true, [](const Stmt*) { return true; },
            [&](const Expr* x) {
                if (x->type == EXPR_CALL && x->as.call.callee->type == EXPR_IDENTIFIER &&
                    g->def_index.count(x->as.call.callee->as.identifier.name))
                    out.push_back(x->as.call.callee->as.identifier.name);
            });
    }
    for (auto& [name, decl] : g->functions) {
        std::unordered_set<const char*> seen{name};
        std::vector<const char*> todo{name};
        int32_t latest = g->def_index[name];
        while (!todo.empty()) {
            const char* f = todo.back();
            todo.pop_back();
            auto c = calls.find(f);
            if (c == calls.end()) continue;
            for (const char* callee : c->second) {
                if (!seen.insert(callee).second) continue;
                latest = std::max(latest, g->def_index[callee]);
                todo.push_back(callee);
            }
        }
        g->reach_index[name] = latest;
    }
}

// ---- Known values ---------------------------------------------------------------------------

// SDIV and the MSUB remainder: division by zero gives 0, the most negative
// number divided by -1 wraps to itself.
int64_t compiled_div(int64_t a, int64_t b) {
    if (b == 0) return 0;
    if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
    return a / b;
}

int64_t compiled_arith(TokenType op, int64_t a, int64_t b) {
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
        case TOKEN_PLUS: return static_cast<int64_t>(ua + ub);
        case TOKEN_MINUS: return static_cast<int64_t>(ua - ub);
        case TOKEN_STAR: return static_cast<int64_t>(ua * ub);
        case TOKEN_SLASH: return compiled_div(a, b);
        default: return static_cast<int64_t>(ua - static_cast<uint64_t>(compiled_div(a, b)) * ub);
    }
}

double number_of(const Val& v) { return v.kind == K_FLOAT ? v.number : static_cast<double>(v.bits); }

// Whether the compiled integer prints as the interpreter would print the
// value: integers and booleans always (booleans by their words), a float (the
// result of `/`) when it is fixed and its text form is exactly the digits of
// the compiled integer, so 6 / 3 prints 2 but 7 / 2 and 10000000 / 1 (1e+07)
// are passed over.
bool float_prints_as_integer(const Val& v) {
    if (v.kind != K_FLOAT || !v.known) return false;
    char* text = val_to_string(val_float(v.number));
    bool same = std::to_string(v.bits) == text;
    orvi_free(text);
    return same;
}

// ---- Expressions --------------------------------------------------------------------------

bool compile_expr(Codegen* cg, const Expr* e, uint32_t r, Val* out);
bool compile_jump(Codegen* cg, const Expr* e, int32_t label, bool when_true);

// Whether computing the expression into one register may also change the other.
bool writes_other_register(const Expr* e) {
    if (!e) return false;
    if (e->type == EXPR_BINARY || e->type == EXPR_CALL) return true;
    if (e->type == EXPR_UNARY) return writes_other_register(e->as.unary.operand);
    return false;
}

bool compile_literal(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    Value v = e->as.literal.value;
    switch (v.type) {
        case VAL_INT:
            mov_imm(cg, r, static_cast<uint64_t>(v.as.integer));
            *out = val_const(K_INT, v.as.integer);
            return true;
        case VAL_BOOL:
            mov_imm(cg, r, v.as.boolean ? 1 : 0);
            *out = val_const(K_BOOL, v.as.boolean ? 1 : 0);
            return true;
        case VAL_FLOAT: return fail_expr(cg, e, "float literal");
        case VAL_STRING: return fail_expr(cg, e, "string literal");
        case VAL_NULL: return fail_expr(cg, e, "null literal");
        default: return fail_expr(cg, e, "literal");
    }
}

bool compile_identifier(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    FnCtx* ctx = cg->ctx;
    const char* name = e->as.identifier.name;
    int32_t b = lookup_binding(ctx, name);
    if (b < 0) {
        if (ctx->is_main) return fail_expr(cg, e, format("read of undeclared variable '%s'", name));
        return fail_expr(cg, e, format("read of '%s', which is not a parameter or local variable of '%s'", name,
                                       ctx->decl->as.fn_def.name));
    }
    const Binding& binding = ctx->bindings[b];
    if (binding.function) return fail_expr(cg, e, format("function '%s' as a value", name));
    const Val& v = ctx->state.slots[binding.slot];
    if (v.maybe_unbound) return fail_expr(cg, e, format("read of '%s', which may not be bound here", name));
    slot_access(cg, true, r, ctx->slot_offset[binding.slot]);
    *out = v;
    out->maybe_unbound = false;
    return true;
}

// Left into Xr, right into the other register Xs. A right operand that needs
// both registers would overwrite the left value, so that value waits on the
// stack meanwhile.
bool compile_operands(Codegen* cg, const Expr* e, uint32_t r, Val* left, Val* right) {
    uint32_t s = r ^ 1;
    if (!compile_expr(cg, e->as.binary.left, r, left)) return false;
    if (writes_other_register(e->as.binary.right)) {
        push(cg, r);
        bool ok = compile_expr(cg, e->as.binary.right, s, right);
        pop(cg, r);
        return ok;
    }
    return compile_expr(cg, e->as.binary.right, s, right);
}

// A runtime check that Xs is not zero, with the interpreter's report if it is.
void check_not_zero(Codegen* cg, uint32_t s, Routine report) {
    emit(cg, arm64_cbnz(s, 2));
    call_routine(cg, report);
}

bool compile_arith(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    TokenType op = e->as.binary.op;
    Val a, b;
    if (!compile_operands(cg, e, r, &a, &b)) return false;
    Kind ka = concrete(a.kind), kb = concrete(b.kind);
    uint32_t s = r ^ 1;
    auto numeric = [](Kind k) { return k == K_INT || k == K_FLOAT; };
    if (!numeric(ka) || !numeric(kb)) {
        Kind bad = numeric(ka) ? kb : ka;
        return fail_expr(cg, e, format("operator '%s' on %s", operator_text(op), kind_text(bad)));
    }
    bool known = a.known && b.known;
    if (op == TOKEN_PERCENT) {
        if (ka != K_INT || kb != K_INT) return fail_expr(cg, e, "operator '%' on a float");
        if (b.known && b.bits == 0) return fail_expr(cg, e, "remainder by zero");
        if (!b.known) check_not_zero(cg, s, R_FAIL_MOD);
        emit(cg, arm64_sdiv(SCRATCH, r, s));
        emit(cg, arm64_msub(r, SCRATCH, s, r));
        *out = known ? val_const(K_INT, compiled_arith(op, a.bits, b.bits)) : val_of(K_INT);
        return true;
    }
    if (op == TOKEN_SLASH) {
        if (kb == K_FLOAT && !b.known) return fail_expr(cg, e, "division by a float whose value is not known");
        if (b.known && number_of(b) == 0.0) return fail_expr(cg, e, "division by zero");
        if (!b.known) check_not_zero(cg, s, R_FAIL_DIV);
        emit(cg, arm64_sdiv(r, r, s));
        *out = val_of(K_FLOAT);
        if (known) {
            out->known = true;
            out->bits = compiled_arith(op, a.bits, b.bits);
            out->number = number_of(a) / number_of(b);
        }
        return true;
    }
    switch (op) {
        case TOKEN_PLUS: emit(cg, arm64_add(r, r, s)); break;
        case TOKEN_MINUS: emit(cg, arm64_sub(r, r, s)); break;
        default: emit(cg, arm64_mul(r, r, s)); break;
    }
    if (ka == K_INT && kb == K_INT) {
        *out = known ? val_const(K_INT, compiled_arith(op, a.bits, b.bits)) : val_of(K_INT);
        return true;
    }
    *out = val_of(K_FLOAT);
    if (known) {
        double x = number_of(a), y = number_of(b);
        out->known = true;
        out->bits = compiled_arith(op, a.bits, b.bits);
        out->number = op == TOKEN_PLUS ? x + y : op == TOKEN_MINUS ? x - y : x * y;
    }
    return true;
}

bool is_comparison(TokenType op) {
    return op == TOKEN_EQ || op == TOKEN_NEQ || op == TOKEN_LT || op == TOKEN_LE || op == TOKEN_GT || op == TOKEN_GE;
}

Arm64Cond comparison_cond(TokenType op) {
    switch (op) {
        case TOKEN_EQ: return ARM64_EQ;
        case TOKEN_NEQ: return ARM64_NE;
        case TOKEN_LT: return ARM64_LT;
        case TOKEN_LE: return ARM64_LE;
        case TOKEN_GT: return ARM64_GT;
        default: return ARM64_GE;
    }
}

// Both operands of a comparison into X(r) and X(r^1). Sets *constant to -1
// when the result must be computed (a CMP of the two registers follows), or
// to the result the interpreter gives for operands of these kinds whatever
// their values (values of different kinds are never equal; only numbers are
// ordered, every other pair compares as equal).
bool compile_comparison(Codegen* cg, const Expr* e, uint32_t r, int* constant, Val* out) {
    TokenType op = e->as.binary.op;
    Val a, b;
    if (!compile_operands(cg, e, r, &a, &b)) return false;
    Kind ka = concrete(a.kind), kb = concrete(b.kind);
    if (ka == K_ANY || kb == K_ANY || ka == K_MIXED || kb == K_MIXED)
        return fail_expr(cg, e, format("operator '%s' on %s", operator_text(op), kind_text(ka == K_ANY || kb == K_ANY ? K_ANY : K_MIXED)));
    bool equality = op == TOKEN_EQ || op == TOKEN_NEQ;
    *constant = -1;
    if (equality) {
        if (ka != kb) *constant = op == TOKEN_NEQ;
        else if (ka == K_NULL) *constant = op == TOKEN_EQ;
        else if (ka == K_FLOAT) return fail_expr(cg, e, format("operator '%s' on floats", operator_text(op)));
    } else {
        bool na = ka == K_INT || ka == K_FLOAT, nb = kb == K_INT || kb == K_FLOAT;
        if (na && nb) {
            if (ka == K_FLOAT || kb == K_FLOAT)
                return fail_expr(cg, e, format("operator '%s' on a float", operator_text(op)));
        } else {
            *constant = op == TOKEN_LE || op == TOKEN_GE;
        }
    }
    *out = val_of(K_BOOL);
    if (*constant >= 0) {
        *out = val_const(K_BOOL, *constant);
    } else if (a.known && b.known) {
        bool result;
        switch (op) {
            case TOKEN_EQ: result = a.bits == b.bits; break;
            case TOKEN_NEQ: result = a.bits != b.bits; break;
            case TOKEN_LT: result = a.bits < b.bits; break;
            case TOKEN_LE: result = a.bits <= b.bits; break;
            case TOKEN_GT: result = a.bits > b.bits; break;
            default: result = a.bits >= b.bits; break;
        }
        *out = val_const(K_BOOL, result);
    }
    return true;
}

bool is_and(TokenType op) { return op == TOKEN_AND || op == TOKEN_AND_AND; }
bool is_or(TokenType op) { return op == TOKEN_OR || op == TOKEN_OR_OR; }
bool is_not(TokenType op) { return op == TOKEN_NOT || op == TOKEN_BANG; }

// `a and b` is a when a is false, else b; `a or b` is a when a is true, else
// b: the result is an operand, not a converted boolean.
bool compile_logical(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    Val a, b;
    if (!compile_expr(cg, e->as.binary.left, r, &a)) return false;
    if (!truth_testable(a.kind))
        return fail_expr(cg, e, format("operator '%s' on %s", operator_text(e->as.binary.op), kind_text(a.kind)));
    int32_t end = label_new(cg);
    branch_zero(cg, is_and(e->as.binary.op), r, end);
    if (!compile_expr(cg, e->as.binary.right, r, &b)) return false;
    label_bind(cg, end);
    // A call not yet seen to return (K_NONE) adds no kind of its own.
    if (!truth_testable(b.kind)) *out = val_of(K_ANY);
    else if (a.kind == K_NONE || a.kind == b.kind) *out = val_of(b.kind);
    else if (b.kind == K_NONE) *out = val_of(a.kind);
    else *out = val_of(K_MIXED);
    return true;
}

bool compile_call(Codegen* cg, const Expr* e, uint32_t r, Val* out);

bool compile_binary(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    TokenType op = e->as.binary.op;
    switch (op) {
        case TOKEN_PLUS:
        case TOKEN_MINUS:
        case TOKEN_STAR:
        case TOKEN_SLASH:
        case TOKEN_PERCENT: return compile_arith(cg, e, r, out);
        default: break;
    }
    if (is_comparison(op)) {
        int constant;
        if (!compile_comparison(cg, e, r, &constant, out)) return false;
        if (constant >= 0) {
            emit(cg, arm64_movz(r, static_cast<uint32_t>(constant)));
        } else {
            emit(cg, arm64_cmp(r, r ^ 1));
            emit(cg, arm64_cset(r, comparison_cond(op)));
        }
        return true;
    }
    if (is_and(op) || is_or(op)) return compile_logical(cg, e, r, out);
    return fail_expr(cg, e, format("operator '%s'", operator_text(op)));
}

bool compile_unary(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    TokenType op = e->as.unary.op;
    Val v;
    if (!compile_expr(cg, e->as.unary.operand, r, &v)) return false;
    if (op == TOKEN_MINUS) {
        Kind k = concrete(v.kind);
        if (k != K_INT && k != K_FLOAT) return fail_expr(cg, e, format("unary '-' on %s", kind_text(k)));
        emit(cg, arm64_neg(r, r));
        *out = v;
        out->bits = static_cast<int64_t>(0 - static_cast<uint64_t>(v.bits));
        out->number = -v.number;
        return true;
    }
    if (is_not(op)) {
        if (!truth_testable(v.kind)) return fail_expr(cg, e, format("operator '%s' on %s", operator_text(op), kind_text(v.kind)));
        emit(cg, arm64_cmp_imm(r, 0));
        emit(cg, arm64_cset(r, ARM64_EQ));
        *out = v.known ? val_const(K_BOOL, v.bits == 0) : val_of(K_BOOL);
        return true;
    }
    *out = v;  // unary plus: the operand as it is
    return true;
}

// Leaves the value of the expression in Xr and says what it is. Returns false,
// with the reason in cg->fail, for an expression outside the compiled
// language; what it emitted then is taken back by the caller.
bool compile_expr(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    if (!e) return fail_at(cg, nullptr, 0, 0, "missing expression");
    if (orvi_stack_exhausted()) return fail_expr(cg, e, "expression nested this deeply");
    switch (e->type) {
        case EXPR_LITERAL: return compile_literal(cg, e, r, out);
        case EXPR_IDENTIFIER: return compile_identifier(cg, e, r, out);
        case EXPR_BINARY: return compile_binary(cg, e, r, out);
        case EXPR_UNARY: return compile_unary(cg, e, r, out);
        case EXPR_CALL: return compile_call(cg, e, r, out);
        default: return fail_expr(cg, e, expr_kind_text(e->type));
    }
}

// Jumps to `label` when the truth of the expression is `when_true`, and falls
// through otherwise.
bool compile_jump(Codegen* cg, const Expr* e, int32_t label, bool when_true) {
    if (!e) return fail_at(cg, nullptr, 0, 0, "missing condition");
    if (orvi_stack_exhausted()) return fail_expr(cg, e, "expression nested this deeply");
    if (e->type == EXPR_UNARY && is_not(e->as.unary.op)) return compile_jump(cg, e->as.unary.operand, label, !when_true);
    if (e->type == EXPR_BINARY && (is_and(e->as.binary.op) || is_or(e->as.binary.op))) {
        bool and_op = is_and(e->as.binary.op);
        // and: jump when false as soon as one operand is false; or: the mirror.
        if (when_true != and_op) {
            return compile_jump(cg, e->as.binary.left, label, when_true) &&
                   compile_jump(cg, e->as.binary.right, label, when_true);
        }
        int32_t skip = label_new(cg);
        if (!compile_jump(cg, e->as.binary.left, skip, !when_true)) return false;
        if (!compile_jump(cg, e->as.binary.right, label, when_true)) return false;
        label_bind(cg, skip);
        return true;
    }
    if (e->type == EXPR_BINARY && is_comparison(e->as.binary.op)) {
        int constant;
        Val v;
        if (!compile_comparison(cg, e, 0, &constant, &v)) return false;
        if (constant >= 0) {
            if ((constant != 0) == when_true) branch(cg, label);
            return true;
        }
        emit(cg, arm64_cmp(0, 1));
        Arm64Cond cond = comparison_cond(e->as.binary.op);
        branch_cond(cg, when_true ? cond : arm64_invert(cond), label);
        return true;
    }
    Val v;
    if (!compile_expr(cg, e, 0, &v)) return false;
    if (!truth_testable(v.kind)) return fail_expr(cg, e, format("condition whose value is %s", kind_text(v.kind)));
    branch_zero(cg, !when_true, 0, label);
    return true;
}

// ---- Calls ----------------------------------------------------------------------------------

int compile_spec(Codegen* cg, const Stmt* decl, const std::vector<Kind>& params);

std::string spec_key(const Stmt* decl, const std::vector<Kind>& params) {
    std::string key = format("%p:", static_cast<const void*>(decl));
    for (Kind k : params) key += static_cast<char>('0' + k);
    return key;
}

bool compile_call(Codegen* cg, const Expr* e, uint32_t r, Val* out) {
    FnCtx* ctx = cg->ctx;
    const Expr* callee = e->as.call.callee;
    if (callee->type != EXPR_IDENTIFIER) return fail_expr(cg, e, "function call");
    const char* name = callee->as.identifier.name;
    auto fn = cg->globals.functions.find(name);
    if (fn == cg->globals.functions.end()) return fail_expr(cg, e, format("call of '%s'", name));
    const Stmt* decl = fn->second;
    if (ctx->is_main && cg->globals.reach_index[name] >= ctx->top_index)
        return fail_expr(cg, e, format("call of '%s' before every function it may call is defined", name));
    int32_t params = decl->as.fn_def.param_count;
    if (e->as.call.arg_count < params)
        return fail_expr(cg, e, format("call of '%s' with fewer arguments than parameters", name));
    if (params > MAX_PARAMS) return fail_expr(cg, e, format("call of '%s', which has more than 8 parameters", name));
    // Arguments beyond the parameters are never evaluated.
    std::vector<Kind> kinds;
    for (int32_t i = 0; i < params; i++) {
        Val v;
        if (!compile_expr(cg, e->as.call.args[i], 0, &v)) return false;
        Kind k = concrete(v.kind);
        if (k != K_INT && k != K_BOOL) {
            const Expr* a = e->as.call.args[i];
            return fail_expr(cg, a, format("argument of '%s' that is %s", name, kind_text(k)));
        }
        kinds.push_back(k);
        if (i + 1 < params) push(cg, 0);
    }
    if (params > 1) {
        emit(cg, arm64_mov(static_cast<uint32_t>(params - 1), 0));
        for (int32_t i = params - 2; i >= 0; i--) pop(cg, static_cast<uint32_t>(i));
    }
    int index = compile_spec(cg, decl, kinds);
    const Summary& summary = cg->summaries[spec_key(decl, kinds)];
    if (index < 0 || cg->specs[index].failed)
        return fail_expr(cg, e, format("call of '%s', whose body is not compiled (%s)", name, summary.fail_reason.c_str()));
    cg->ctx = ctx;
    // Room on the stack for one more call, or the interpreter's report.
    emit(cg, arm64_cmp_sp(LIMIT));
    int32_t room = label_new(cg);
    branch_cond(cg, ARM64_HS, room);
    mov_imm(cg, 0, static_cast<uint64_t>(e->line));
    call_routine(cg, R_FAIL_DEPTH);
    label_bind(cg, room);
    fixup(cg, FIX_BL_SPEC, static_cast<uint64_t>(index));
    emit(cg, arm64_bl(0));
    cg->need_calls = true;
    if (r != 0) emit(cg, arm64_mov(r, 0));
    apply_effects(cg, summary.effects);
    *out = val_of(summary.ret);
    return true;
}

// ---- Statements ---------------------------------------------------------------------------------

void compile_stmt(Codegen* cg, const Stmt* st);

void compile_block(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    ctx->scopes.push_back(ctx->bindings.size());
    if (st->type == STMT_BLOCK) {
        for (int32_t i = 0; i < st->as.program.statement_count; i++)
            if (st->as.program.statements[i]) compile_stmt(cg, st->as.program.statements[i]);
    } else {
        compile_stmt(cg, st);
    }
    ctx->bindings.resize(ctx->scopes.back());
    ctx->scopes.pop_back();
}

bool try_let(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    if (static_cast<int32_t>(ctx->slot_offset.size()) >= MAX_VARIABLES)
        return fail_at(cg, st, st->line, st->column,
                       format("variable '%s' beyond the limit of %d variables", st->as.let.name, MAX_VARIABLES));
    Val v;
    if (!compile_expr(cg, st->as.let.value, 0, &v)) return false;
    v.maybe_unbound = false;
    int32_t slot = new_slot(cg, st->as.let.name, v);
    slot_access(cg, false, 0, ctx->slot_offset[slot]);
    return true;
}

// x op= v compiles as x = x op v, through a binary node built on the stack;
// the value of x is read first, which is what the interpreter reads after
// evaluating v, since a compiled call changes no variable it can read.
bool try_assign(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    const char* name = st->as.assign.name;
    TokenType op = token_compound_operator(st->as.assign.op);
    int32_t b = lookup_binding(ctx, name);
    if (b < 0 || ctx->bindings[b].function) {
        // The interpreter evaluates the value, then stops; the value is
        // compiled and dropped.
        Val ignored;
        if (!compile_expr(cg, st->as.assign.value, 0, &ignored)) return false;
        if (!ctx->is_main && b < 0) effects_add(&ctx->effects, name);
        if (ctx->is_main || b >= 0)
            warn(cg, st, st->line, st->column, format("assignment to undeclared variable '%s'", name));
        else
            warn(cg, st, st->line, st->column,
                 format("assignment to '%s', which is not a parameter or local variable of '%s'", name,
                        ctx->decl->as.fn_def.name));
        return true;
    }
    int32_t slot = ctx->bindings[b].slot;
    if (ctx->state.slots[slot].maybe_unbound)
        return fail_at(cg, st, st->line, st->column, format("assignment to '%s', which may not be bound here", name));
    Val v;
    if (op == TOKEN_ASSIGN) {
        if (!compile_expr(cg, st->as.assign.value, 0, &v)) return false;
    } else {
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
        if (!compile_expr(cg, &combined, 0, &v)) {
            if (cg->fail.node == &combined || cg->fail.node == &target) cg->fail.node = st;
            return false;
        }
        // A call in the value may have changed the variable: then the
        // interpreter combines with the new value.
        if (ctx->state.slots[slot].kind == K_ANY && expr_has_call(st->as.assign.value))
            return fail_at(cg, st, st->line, st->column,
                           format("compound assignment to '%s', which the call in its value may change", name));
    }
    v.maybe_unbound = false;
    set_slot(cg, slot, v);
    slot_access(cg, false, 0, ctx->slot_offset[slot]);
    return true;
}

bool is_string_literal(const Expr* e) {
    return e && e->type == EXPR_LITERAL && e->as.literal.value.type == VAL_STRING;
}

void out_small(Codegen* cg, uint64_t packed, uint32_t length) {
    mov_imm(cg, 0, packed);
    emit(cg, arm64_movz(2, length));
    call_routine(cg, R_OUT_SMALL);
}

// Adds the text of a value of kind k, held in X0, to the line.
bool print_kind(Codegen* cg, const Expr* e, const Val& v) {
    Kind k = v.kind;
    if (k == K_NONE || k == K_INT || float_prints_as_integer(v)) {
        call_routine(cg, R_OUT_INT);
    } else if (k == K_BOOL) {
        call_routine(cg, R_OUT_BOOL);
    } else if (k == K_NULL) {
        out_small(cg, 0x6C6C756E, 4);  // "null"
    } else {
        return fail_expr(cg, e, "say argument whose value is not an integer or boolean");
    }
    return true;
}

// Evaluates a say argument and adds its text. The result of and/or is one of
// its operands, whose kinds may differ: each way gets the text of its own.
bool print_value(Codegen* cg, const Expr* e) {
    if (e && e->type == EXPR_BINARY && (is_and(e->as.binary.op) || is_or(e->as.binary.op))) {
        Val a;
        if (!compile_expr(cg, e->as.binary.left, 0, &a)) return false;
        if (!truth_testable(a.kind))
            return fail_expr(cg, e, format("operator '%s' on %s", operator_text(e->as.binary.op), kind_text(a.kind)));
        int32_t right = label_new(cg), end = label_new(cg);
        // and: a true left operand gives the right one; or: a false one does.
        branch_zero(cg, !is_and(e->as.binary.op), 0, right);
        if (!print_kind(cg, e->as.binary.left, a)) return false;
        branch(cg, end);
        label_bind(cg, right);
        if (!print_value(cg, e->as.binary.right)) return false;
        label_bind(cg, end);
        return true;
    }
    Val v;
    if (!compile_expr(cg, e, 0, &v)) return false;
    return print_kind(cg, e, v);
}

// say and print: the line is built in a buffer on the stack and written with
// one write call at its end. Arguments are evaluated and their texts added in
// order; an argument passed over leaves no separator behind.
bool try_say(Codegen* cg, const Stmt* st, bool newline) {
    FnCtx* ctx = cg->ctx;
    int32_t args = st->as.say.arg_count;
    int64_t need = 1 + 8;
    for (int32_t i = 0; i < args; i++) {
        const Expr* a = st->as.say.args[i];
        int64_t len = is_string_literal(a) ? a->as.literal.value.as.string->length : 21;
        need += 1 + (len > BIG_LITERAL ? 0 : len);
    }
    int32_t capacity = static_cast<int32_t>(std::min<int64_t>(need, LINE_CAPACITY));
    int32_t frame = (16 + capacity + 15) & ~15;
    adjust_sp(cg, frame, true);
    stack_grow(cg, frame);
    emit(cg, arm64_add_imm(SCRATCH, ARM64_SP, 16));
    emit(cg, arm64_stp(SCRATCH, CHAIN, ARM64_SP, 0));
    emit(cg, arm64_add_imm(CHAIN, ARM64_SP, 0));
    cg->need_chain = true;
    int32_t used = 0;  // bytes of the buffer that may be in use
    int written = 0;
    auto room = [&](int32_t bytes) {
        if (used + bytes + 8 > capacity) {
            call_routine(cg, R_FLUSH_ALL);
            used = 0;
        }
        used += bytes;
    };
    for (int32_t i = 0; i < args; i++) {
        const Expr* a = st->as.say.args[i];
        Checkpoint cp = checkpoint(cg);
        int32_t used_before = used;
        if (written > 0) {
            room(1);
            out_small(cg, ' ', 1);
        }
        if (is_string_literal(a)) {
            const ObjString* text = a->as.literal.value.as.string;
            uint64_t offset = cg->emitter->data_length;
            elf_emitter_add_data(cg->emitter, text->chars);
            int64_t len = text->length;
            load_address(cg, 1, FIX_DATA, offset);
            mov_imm(cg, 2, static_cast<uint64_t>(len));
            if (len > BIG_LITERAL) {
                call_routine(cg, R_OUT_BIG);
                used = 0;
            } else {
                room(static_cast<int32_t>(len));
                call_routine(cg, R_OUT_BYTES);
            }
            written++;
            continue;
        }
        room(21);
        bool ok = print_value(cg, a);
        if (!ok) {
            rollback(cg, cp);
            used = used_before;
            warn(cg, cg->fail.node, cg->fail.line, cg->fail.column, cg->fail.what);
            apply_effects(cg, expr_effects(a));
            continue;
        }
        written++;
    }
    call_routine(cg, newline ? R_END_SAY : R_END_PRINT);
    adjust_sp(cg, frame, false);
    ctx->push_bias -= frame;
    return true;
}

bool try_if(Codegen* cg, const Stmt* st) {
    int32_t otherwise = label_new(cg);
    if (!compile_jump(cg, st->as.if_stmt.condition, otherwise, false)) return false;
    State after_condition = cg->ctx->state;
    compile_block(cg, st->as.if_stmt.then_branch);
    if (st->as.if_stmt.else_branch) {
        int32_t end = label_new(cg);
        branch(cg, end);
        State after_then = cg->ctx->state;
        label_bind(cg, otherwise);
        state_assign(cg, after_condition);
        compile_block(cg, st->as.if_stmt.else_branch);
        state_assign(cg, state_join(after_then, cg->ctx->state));
        label_bind(cg, end);
    } else {
        label_bind(cg, otherwise);
        state_assign(cg, state_join(cg->ctx->state, after_condition));
    }
    return true;
}

// The state a loop starts its first compilation with: what holds before it,
// with the values it may assign no longer fixed.
State loop_head(Codegen* cg, const Stmt* loop) {
    State head = cg->ctx->state;
    head.dead = false;
    Effects e = stmt_effects(loop);
    auto loosen = [&](const char* name) {
        for (size_t i = 0; i < head.slots.size(); i++)
            if (cg->ctx->slot_name[i] == name) head.slots[i].known = false;
    };
    for (const char* name : e.names) loosen(name);
    if (e.wildcard)
        for (const char* name : cg->globals.wildcard_names) loosen(name);
    return head;
}

int loop_depth(FnCtx* ctx) {
    int depth = 0;
    for (const LoopCtx* l : ctx->loops) depth += !l->pseudo;
    return depth;
}

struct ForPlan;

// Compiles a loop until the state at its head holds still: the body is
// compiled with the head state, and compiled again with the wider state when
// the end of the body (or a continue) brings something the head did not
// cover. `body` emits the loop from the head state and returns false when
// the loop must be passed over.
template <typename Body>
bool compile_loop(Codegen* cg, const Stmt* st, Body&& body) {
    FnCtx* ctx = cg->ctx;
    if (loop_depth(ctx) >= MAX_LOOP_NESTING)
        return fail_at(cg, st, st->line, st->column, format("%s nested more than %d loops deep", stmt_kind_text(st->type), MAX_LOOP_NESTING));
    State head = loop_head(cg, st);
    size_t tracked = ctx->state.slots.size();
    for (;;) {
        Checkpoint cp = checkpoint(cg);
        LoopCtx loop{label_new(cg), label_new(cg), false, {}, {}, false, {}};
        ctx->loops.push_back(&loop);
        State back;
        back.dead = true;
        bool ok = body(head, &loop, &back);
        ctx->loops.pop_back();
        if (!ok) return false;
        if (loop.poisoned)
            return fail_at(cg, st, st->line, st->column, format("%s, since %s", stmt_kind_text(st->type), loop.poison.c_str()));
        for (const State& c : loop.conts) back = state_join(back, c);
        if (state_covers(head, back, tracked)) return true;
        State wider = state_join(head, back);
        wider.slots.resize(tracked);
        head = wider;
        rollback(cg, cp);
    }
}

bool try_while(Codegen* cg, const Stmt* st) {
    return compile_loop(cg, st, [&](const State& head, LoopCtx* loop, State* back) {
        FnCtx* ctx = cg->ctx;
        state_assign(cg, head);
        if (!compile_jump(cg, st->as.while_stmt.condition, loop->brk, false)) return false;
        State after_condition = ctx->state;
        int32_t top = label_new(cg);
        label_bind(cg, top);
        compile_block(cg, st->as.while_stmt.body);
        *back = ctx->state;
        label_bind(cg, loop->cont);
        state_assign(cg, head);
        if (!compile_jump(cg, st->as.while_stmt.condition, top, true)) return false;
        label_bind(cg, loop->brk);
        State exit = after_condition;
        for (const State& b : loop->breaks) exit = state_join(exit, b);
        state_assign(cg, exit);
        return true;
    });
}

// range(...) bound or step: an integer as it is; a boolean or null counts as
// 0, as does any other non-number; a fixed float is truncated.
bool range_argument(Codegen* cg, const Expr* a, Val* out) {
    Val v;
    if (!compile_expr(cg, a, 0, &v)) return false;
    Kind k = concrete(v.kind);
    if (k == K_INT) {
        *out = v;
        return true;
    }
    if (k == K_BOOL || k == K_NULL || k == K_MIXED) {
        // Only integers and floats are numbers to range.
        if (k == K_MIXED) return fail_expr(cg, a, "range argument that may be an integer or a boolean");
        emit(cg, arm64_movz(0, 0));
        *out = val_const(K_INT, 0);
        return true;
    }
    if (k == K_FLOAT && v.known) {
        int64_t n = val_float_to_int(v.number);
        mov_imm(cg, 0, static_cast<uint64_t>(n));
        *out = val_const(K_INT, n);
        return true;
    }
    return fail_expr(cg, a, format("range argument that is %s", kind_text(k)));
}

uint64_t range_count(int64_t start, int64_t end, int64_t step) {
    if (step > 0) return start < end ? (static_cast<uint64_t>(end) - static_cast<uint64_t>(start) - 1) / static_cast<uint64_t>(step) + 1 : 0;
    return start > end ? (static_cast<uint64_t>(start) - static_cast<uint64_t>(end) - 1) / (0 - static_cast<uint64_t>(step)) + 1 : 0;
}

// for v in range(...): a counted loop. The bounds are evaluated once; the
// loop runs over start, start + step, ... as the list of range would hold
// them, storing each into the loop variable, which lives in the scope the
// loop runs in.
bool try_for(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    const Expr* it = st->as.for_in.iterable;
    static const char* const RANGE = orvi_intern("range");
    if (!it || it->type != EXPR_CALL || it->as.call.callee->type != EXPR_IDENTIFIER ||
        it->as.call.callee->as.identifier.name != RANGE)
        return fail_at(cg, st, st->line, st->column, "for loop over anything but range(...)");
    if (cg->globals.range_shadowed || lookup_binding(ctx, RANGE) >= 0)
        return fail_at(cg, st, st->line, st->column, "for loop over a 'range' that is not the built-in");
    int32_t argc = it->as.call.arg_count;
    if (argc < 1 || argc > 3) return fail_at(cg, st, st->line, st->column, "for loop over range(...) with other than 1 to 3 arguments");
    // Hidden slots: the next value, the values left, the step.
    int32_t cur = new_slot(cg, nullptr, val_of(K_INT), false);
    int32_t left = new_slot(cg, nullptr, val_of(K_INT), false);
    int32_t step_slot = new_slot(cg, nullptr, val_of(K_INT), false);
    Val vals[3] = {val_const(K_INT, 0), val_const(K_INT, 0), val_const(K_INT, 1)};
    int32_t order[3][3] = {{1, -1, -1}, {0, 1, -1}, {0, 1, 2}};
    int32_t temp_slot[3] = {cur, left, step_slot};
    for (int32_t i = 0; i < argc; i++) {
        Val v;
        if (!range_argument(cg, it->as.call.args[i], &v)) return false;
        int32_t which = order[argc - 1][i];
        vals[which] = v;
        slot_access(cg, false, 0, ctx->slot_offset[temp_slot[which]]);
    }
    bool fixed = vals[0].known && vals[1].known && vals[2].known;
    if (argc < 3) {
        emit(cg, arm64_movz(0, 1));
        slot_access(cg, false, 0, ctx->slot_offset[step_slot]);
    }
    if (argc < 2) {
        emit(cg, arm64_movz(0, 0));
        slot_access(cg, false, 0, ctx->slot_offset[cur]);
    }
    int32_t done = label_new(cg);
    bool maybe_empty = true;
    if (fixed) {
        int64_t step = static_cast<uint64_t>(vals[2].bits) > 1 ? vals[2].bits : 1;
        uint64_t count = range_count(vals[0].bits, vals[1].bits, step);
        if (count > static_cast<uint64_t>(LIST_MAX))
            return fail_at(cg, st, st->line, st->column, "for loop over a range longer than a list can hold");
        mov_imm(cg, 0, static_cast<uint64_t>(step));
        slot_access(cg, false, 0, ctx->slot_offset[step_slot]);
        mov_imm(cg, 0, count);
        slot_access(cg, false, 0, ctx->slot_offset[left]);
        maybe_empty = count == 0;
    } else {
        // step: 0 and 1 both mean 1. Then the count of values, in unsigned
        // arithmetic so that no difference overflows.
        slot_access(cg, true, 2, ctx->slot_offset[step_slot]);
        emit(cg, arm64_cmp_imm(2, 1));
        int32_t keep = label_new(cg);
        branch_cond(cg, ARM64_HI, keep);
        emit(cg, arm64_movz(2, 1));
        label_bind(cg, keep);
        slot_access(cg, false, 2, ctx->slot_offset[step_slot]);
        slot_access(cg, true, 3, ctx->slot_offset[cur]);
        slot_access(cg, true, 4, ctx->slot_offset[left]);  // the end, for now
        emit(cg, arm64_movz(0, 0));
        int32_t counted = label_new(cg), negative = label_new(cg);
        emit(cg, arm64_cmp_imm(2, 0));
        branch_cond(cg, ARM64_LT, negative);
        emit(cg, arm64_cmp(3, 4));
        branch_cond(cg, ARM64_GE, counted);
        emit(cg, arm64_sub(5, 4, 3));  // end - start
        emit(cg, arm64_sub_imm(5, 5, 1));
        emit(cg, 0x9AC00800 | 2 << 16 | 5 << 5 | 0);  // UDIV X0, X5, X2
        emit(cg, arm64_add_imm(0, 0, 1));
        branch(cg, counted);
        label_bind(cg, negative);
        emit(cg, arm64_cmp(3, 4));
        branch_cond(cg, ARM64_LE, counted);
        emit(cg, arm64_sub(5, 3, 4));  // start - end
        emit(cg, arm64_sub_imm(5, 5, 1));
        emit(cg, arm64_neg(6, 2));
        emit(cg, 0x9AC00800 | 6 << 16 | 5 << 5 | 0);  // UDIV X0, X5, X6
        emit(cg, arm64_add_imm(0, 0, 1));
        label_bind(cg, counted);
        // A list holds at most 2^31 - 1 values.
        mov_imm(cg, 5, static_cast<uint64_t>(LIST_MAX));
        emit(cg, arm64_cmp(0, 5));
        emit(cg, arm64_b_cond(ARM64_LS, 2));
        call_routine(cg, R_FAIL_LIST);
        slot_access(cg, false, 0, ctx->slot_offset[left]);
    }
    // The loop variable: the binding of the current scope, or a new one.
    const char* name = st->as.for_in.name;
    int32_t b = lookup_in_current_scope(ctx, name);
    int32_t var;
    bool had_binding = b >= 0 && !ctx->bindings[b].function;
    if (had_binding) {
        var = ctx->bindings[b].slot;
    } else {
        var = new_slot(cg, name, Val{K_NONE, false, true, 0, 0.0});
    }
    Val before = ctx->state.slots[var];
    if (maybe_empty) {
        slot_access(cg, true, 0, ctx->slot_offset[left]);
        branch_zero(cg, true, 0, done);
    }
    State skipped = ctx->state;
    bool ok = compile_loop(cg, st, [&](const State& head, LoopCtx* loop, State* back) {
        state_assign(cg, head);
        int32_t top = label_new(cg);
        label_bind(cg, top);
        slot_access(cg, true, 0, ctx->slot_offset[cur]);
        slot_access(cg, false, 0, ctx->slot_offset[var]);
        set_slot(cg, var, val_of(K_INT));
        compile_block(cg, st->as.for_in.body);
        *back = ctx->state;
        State at_cont = *back;
        for (const State& c : loop->conts) at_cont = state_join(at_cont, c);
        label_bind(cg, loop->cont);
        state_assign(cg, at_cont);
        slot_access(cg, true, 0, ctx->slot_offset[cur]);
        slot_access(cg, true, 1, ctx->slot_offset[step_slot]);
        emit(cg, arm64_add(0, 0, 1));
        slot_access(cg, false, 0, ctx->slot_offset[cur]);
        slot_access(cg, true, 0, ctx->slot_offset[left]);
        emit(cg, arm64_subs_imm(0, 0, 1));
        slot_access(cg, false, 0, ctx->slot_offset[left]);
        branch_cond(cg, ARM64_NE, top);
        State exit = at_cont;
        for (const State& br : loop->breaks) exit = state_join(exit, br);
        state_assign(cg, exit);
        label_bind(cg, loop->brk);
        return true;
    });
    if (!ok) return false;
    label_bind(cg, done);
    if (maybe_empty) {
        state_assign(cg, state_join(ctx->state, skipped));
        Val v = ctx->state.slots[var];
        if (!had_binding) v.maybe_unbound = true;
        else v = val_join(before, v);
        set_slot(cg, var, v);
    }
    return true;
}

bool try_return(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    Val v = val_of(K_NULL);
    if (st->as.ret.value) {
        if (!compile_expr(cg, st->as.ret.value, 0, &v)) return false;
    } else {
        emit(cg, arm64_movz(0, 0));
    }
    if (!ctx->is_main) {
        Kind k = v.kind;
        if (k == K_FLOAT || k == K_ANY || k == K_MIXED)
            return fail_at(cg, st, st->line, st->column, format("return of %s", kind_text(k)));
        ctx->ret_kind = val_join(val_of(ctx->ret_kind), val_of(k)).kind;
    }
    branch(cg, ctx->exit_label);
    set_dead(cg, true);
    return true;
}

bool try_break(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    LoopCtx* loop = ctx->loops.empty() ? nullptr : ctx->loops.back();
    if (!loop || (loop->pseudo && !ctx->is_main)) {
        // Outside any loop a break or continue ends the function body: the
        // call's value is null.
        emit(cg, arm64_movz(0, 0));
        ctx->ret_kind = val_join(val_of(ctx->ret_kind), val_of(K_NULL)).kind;
        branch(cg, ctx->exit_label);
    } else if (st->type == STMT_BREAK) {
        loop->breaks.push_back(ctx->state);
        branch(cg, loop->brk);
    } else {
        loop->conts.push_back(ctx->state);
        branch(cg, loop->cont);
    }
    set_dead(cg, true);
    return true;
}

bool try_expr_stmt(Codegen* cg, const Stmt* st) {
    Val ignored;
    return compile_expr(cg, st->as.expr.expr, 0, &ignored);
}

bool try_stmt(Codegen* cg, const Stmt* st) {
    switch (st->type) {
        case STMT_LET: return try_let(cg, st);
        case STMT_ASSIGN: return try_assign(cg, st);
        case STMT_SAY: return try_say(cg, st, true);
        case STMT_PRINT: return try_say(cg, st, false);
        case STMT_IF: return try_if(cg, st);
        case STMT_WHILE: return try_while(cg, st);
        case STMT_FOR_IN: return try_for(cg, st);
        case STMT_RETURN: return try_return(cg, st);
        case STMT_BREAK:
        case STMT_CONTINUE: return try_break(cg, st);
        case STMT_BLOCK: compile_block(cg, st); return true;
        case STMT_EXPR: return try_expr_stmt(cg, st);
        case STMT_FN_DEF:
            return fail_at(cg, st, st->line, st->column, format("function definition '%s'", st->as.fn_def.name));
        default: return fail_at(cg, st, st->line, st->column, stmt_kind_text(st->type));
    }
}

// The warning of a statement passed over: the construct that is outside the
// compiled language, named as it is for simple statements; compound
// statements name themselves and the cause.
void warn_passed_over(Codegen* cg, const Stmt* st) {
    const Failure& f = cg->fail;
    bool simple = st->type == STMT_LET || st->type == STMT_ASSIGN || st->type == STMT_EXPR ||
                  st->type == STMT_RETURN || st->type == STMT_SAY || st->type == STMT_PRINT;
    if (f.node == st || simple || !f.node) {
        warn(cg, f.node ? f.node : st, f.node ? f.line : st->line, f.node ? f.column : st->column, f.what);
        return;
    }
    warn(cg, st, st->line, st->column, format("%s (%s)", stmt_kind_text(st->type), where(f).c_str()));
}

// What a statement passed over leaves behind: the variables it may assign are
// no longer known, the names it binds in the current scope are bound to
// values not known, and a way out of a loop or function it holds makes that
// loop or function passed over too.
void pass_over(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    warn_passed_over(cg, st);
    apply_effects(cg, stmt_effects(st));
    switch (st->type) {
        case STMT_LET: {
            // The store of whatever X0 holds keeps the slot layout of the
            // straight-line programs.
            int32_t slot = new_slot(cg, st->as.let.name, val_of(K_ANY));
            slot_access(cg, false, 0, ctx->slot_offset[slot]);
            break;
        }
        case STMT_FOR_IN: {
            int32_t b = lookup_in_current_scope(ctx, st->as.for_in.name);
            if (b >= 0) forget_name(cg, st->as.for_in.name);
            else new_slot(cg, st->as.for_in.name, Val{K_ANY, false, true, 0, 0.0});
            break;
        }
        case STMT_FN_DEF: new_slot(cg, st->as.fn_def.name, val_of(K_ANY)); break;
        case STMT_IMPORT:
            new_slot(cg, st->as.import.module_name, val_of(K_ANY));
            break;
        default: break;
    }
    bool returns = false, leaves = false;
    stmt_escapes(st, 0, &returns, &leaves);
    if (st->type == STMT_BREAK || st->type == STMT_CONTINUE) leaves = true;
    if (st->type == STMT_RETURN) returns = true;
    std::string why = format("the %s at %d:%d is not compiled and may leave it", stmt_kind_text(st->type), st->line, st->column);
    if (returns && !ctx->is_main) {
        ctx->failed = true;
        ctx->fail_reason = why;
    }
    if (leaves) {
        LoopCtx* loop = ctx->loops.empty() ? nullptr : ctx->loops.back();
        if (loop && loop->pseudo && ctx->is_main && ctx->nesting == 0) {
            // A top-level statement passed over whole: leaving it early is
            // what passing it over does.
        } else if (loop && !(loop->pseudo && !ctx->is_main)) {
            if (!loop->poisoned) loop->poison = why;
            loop->poisoned = true;
        } else if (!ctx->is_main) {
            ctx->failed = true;
            ctx->fail_reason = why;
        }
    }
}

void compile_stmt(Codegen* cg, const Stmt* st) {
    FnCtx* ctx = cg->ctx;
    Checkpoint cp = checkpoint(cg);
    ctx->nesting++;
    bool ok = try_stmt(cg, st);
    ctx->nesting--;
    if (ok) return;
    rollback(cg, cp);
    pass_over(cg, st);
}

// ---- Functions ----------------------------------------------------------------------------------

void frame_words(int32_t frame_offset, uint32_t minimum, uint32_t* sub, uint32_t* add);

// Compiles a function for arguments of the given kinds, once per pass;
// returns the index of its compiled form, or -1 when it cannot be compiled.
int compile_spec(Codegen* cg, const Stmt* decl, const std::vector<Kind>& params) {
    std::string key = spec_key(decl, params);
    for (size_t i = 0; i < cg->specs.size(); i++)
        if (cg->specs[i].key == key) return static_cast<int>(i);
    Summary& summary = cg->summaries[key];
    if (summary.failed) return -1;
    int index = static_cast<int>(cg->specs.size());
    cg->sections.push_back(std::make_unique<Section>());
    cg->specs.push_back(Spec{decl, key, static_cast<int>(cg->sections.size() - 1), false, 0});
    FnCtx* caller = cg->ctx;
    FnCtx fn;
    fn.section = cg->specs[index].section;
    fn.is_main = false;
    fn.decl = decl;
    cg->ctx = &fn;
    size_t undo_mark = cg->undo.size();
    emit(cg, arm64_push(LR));
    uint32_t frame_at = here(cg);
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 0));
    fn.exit_label = label_new(cg);
    fn.scopes.push_back(0);
    for (int32_t i = 0; i < decl->as.fn_def.param_count; i++) {
        int32_t slot = new_slot(cg, decl->as.fn_def.params[i], val_of(params[i]));
        slot_access(cg, false, static_cast<uint32_t>(i), fn.slot_offset[slot]);
    }
    LoopCtx body_loop{fn.exit_label, fn.exit_label, true, {}, {}, false, {}};
    fn.loops.push_back(&body_loop);
    compile_block(cg, decl->as.fn_def.body);
    fn.loops.pop_back();
    if (!fn.state.dead) {
        emit(cg, arm64_movz(0, 0));
        fn.ret_kind = val_join(val_of(fn.ret_kind), val_of(K_NULL)).kind;
    }
    label_bind(cg, fn.exit_label);
    uint32_t sub_word, add_word;
    frame_words(fn.frame_offset, 16, &sub_word, &add_word);
    sec(cg).words[frame_at] = sub_word;
    emit(cg, add_word);
    emit(cg, arm64_pop(LR));
    emit(cg, arm64_ret());
    cg->undo.resize(undo_mark);
    cg->ctx = caller;
    Spec& spec = cg->specs[index];
    spec.stack_use = static_cast<int32_t>(((static_cast<uint32_t>(fn.frame_offset) + 8 + 15) & ~15u)) + 16 + fn.max_push;
    if (fn.ret_kind == K_FLOAT || fn.ret_kind == K_ANY) {
        fn.failed = true;
        fn.fail_reason = "it returns values of different kinds";
    }
    Summary& s = cg->summaries[key];
    if (fn.failed) {
        spec.failed = true;
        if (!s.failed) {
            s.failed = true;
            s.fail_reason = fn.fail_reason;
            cg->changed = true;
        }
        return index;
    }
    Kind ret = val_join(val_of(s.ret), val_of(fn.ret_kind)).kind;
    if (ret != s.ret) {
        s.ret = ret;
        cg->changed = true;
    }
    if (ret == K_FLOAT || ret == K_ANY) {
        s.failed = true;
        s.fail_reason = "it returns values of different kinds";
        spec.failed = true;
        cg->changed = true;
    }
    size_t names = s.effects.names.size();
    bool wildcard = s.effects.wildcard;
    effects_merge(&s.effects, fn.effects);
    if (s.effects.names.size() != names || s.effects.wildcard != wildcard) cg->changed = true;
    return index;
}

// ---- Output and error routines ---------------------------------------------------------------
// A line buffer: [X20] the next free byte, [X20 + 8] the line buffer of the
// say this one runs inside (0 for none), the text from X20 + 16. Every
// routine keeps X19 to X28 and may change X0 to X15.

void emit_write_fd(Codegen* cg) {
    // write_fd: writes X2 bytes from X1 to descriptor X3, again after a short
    // write; stops on an error.
    int32_t loop = label_new(cg), done = label_new(cg);
    label_bind(cg, loop);
    branch_zero(cg, true, 2, done);
    emit(cg, arm64_mov(0, 3));
    emit(cg, arm64_movz(8, SYS_WRITE));
    emit(cg, arm64_svc0());
    emit(cg, arm64_cmp_imm(0, 0));
    branch_cond(cg, ARM64_LE, done);
    emit(cg, arm64_add(1, 1, 0));
    emit(cg, arm64_sub(2, 2, 0));
    branch(cg, loop);
    label_bind(cg, done);
    emit(cg, arm64_ret());
}

void emit_flush_all(Codegen* cg) {
    // Writes the text of every line in progress, the outermost first, and
    // empties them: the chain is reversed, walked and written, and reversed
    // back on the way.
    emit(cg, arm64_push(LR));
    emit(cg, arm64_mov(11, CHAIN));
    emit(cg, arm64_movz(12, 0));
    int32_t rev = label_new(cg), walk = label_new(cg), next = label_new(cg), done = label_new(cg);
    label_bind(cg, rev);
    branch_zero(cg, true, 11, walk);
    emit(cg, arm64_ldr(13, 11, 8));
    emit(cg, arm64_str(12, 11, 8));
    emit(cg, arm64_mov(12, 11));
    emit(cg, arm64_mov(11, 13));
    branch(cg, rev);
    label_bind(cg, walk);
    emit(cg, arm64_movz(14, 0));
    label_bind(cg, next);
    branch_zero(cg, true, 12, done);
    emit(cg, arm64_add_imm(1, 12, 16));
    emit(cg, arm64_ldr(2, 12, 0));
    emit(cg, arm64_sub(2, 2, 1));
    emit(cg, arm64_str(1, 12, 0));
    emit(cg, arm64_movz(3, 1));
    call_routine(cg, R_WRITE_FD);
    emit(cg, arm64_ldr(13, 12, 8));
    emit(cg, arm64_str(14, 12, 8));
    emit(cg, arm64_mov(14, 12));
    emit(cg, arm64_mov(12, 13));
    branch(cg, next);
    label_bind(cg, done);
    emit(cg, arm64_pop(LR));
    emit(cg, arm64_ret());
}

void emit_out_bytes(Codegen* cg) {
    // out_bytes: appends X2 bytes from X1.
    int32_t loop = label_new(cg), done = label_new(cg);
    emit(cg, arm64_ldr(9, CHAIN, 0));
    branch_zero(cg, true, 2, done);
    label_bind(cg, loop);
    emit(cg, arm64_ldrb_postinc(10, 1));
    emit(cg, arm64_strb_postinc(10, 9));
    emit(cg, arm64_subs_imm(2, 2, 1));
    branch_cond(cg, ARM64_NE, loop);
    label_bind(cg, done);
    emit(cg, arm64_str(9, CHAIN, 0));
    emit(cg, arm64_ret());
}

void emit_out_big(Codegen* cg) {
    // out_big: writes what the line holds so far, then X2 bytes from X1.
    emit(cg, arm64_push(LR));
    emit(cg, arm64_push_pair(1, 2));
    call_routine(cg, R_FLUSH_ALL);
    emit(cg, arm64_pop_pair(1, 2));
    emit(cg, arm64_movz(3, 1));
    call_routine(cg, R_WRITE_FD);
    emit(cg, arm64_pop(LR));
    emit(cg, arm64_ret());
}

void emit_out_small(Codegen* cg) {
    // out_small: appends the X2 (at most 8) bytes packed in X0; the buffer
    // keeps 8 bytes of room past its text for this store.
    emit(cg, arm64_ldr(9, CHAIN, 0));
    emit(cg, arm64_str(0, 9, 0));
    emit(cg, arm64_add(9, 9, 2));
    emit(cg, arm64_str(9, CHAIN, 0));
    emit(cg, arm64_ret());
}

void emit_out_bool(Codegen* cg) {
    int32_t is_false = label_new(cg);
    branch_zero(cg, true, 0, is_false);
    mov_imm(cg, 0, 0x65757274);  // "true"
    emit(cg, arm64_movz(2, 4));
    jump_routine(cg, R_OUT_SMALL);
    label_bind(cg, is_false);
    mov_imm(cg, 0, 0x65736C6166);  // "false"
    emit(cg, arm64_movz(2, 5));
    jump_routine(cg, R_OUT_SMALL);
}

void emit_out_int(Codegen* cg) {
    // out_int: appends X0 in decimal. Digits are taken from the truncated
    // remainders, made positive one at a time, so the most negative number
    // needs no special case; they are stored backwards below a 32-byte stack
    // buffer, then copied.
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 32));
    emit(cg, arm64_add_imm(1, ARM64_SP, 32));
    emit(cg, arm64_mov(3, 0));
    emit(cg, arm64_movz(5, 10));
    int32_t loop = label_new(cg), positive = label_new(cg);
    label_bind(cg, loop);
    emit(cg, arm64_sdiv(4, 3, 5));
    emit(cg, arm64_msub(6, 4, 5, 3));
    emit(cg, arm64_cmp_imm(6, 0));
    emit(cg, arm64_cneg_lt(6, 6));
    emit(cg, arm64_add_imm(6, 6, '0'));
    emit(cg, arm64_strb_predec(6, 1));
    emit(cg, arm64_mov(3, 4));
    branch_zero(cg, false, 3, loop);
    emit(cg, arm64_tbz_sign(0, 3));
    emit(cg, arm64_movz(6, '-'));
    emit(cg, arm64_strb_predec(6, 1));
    label_bind(cg, positive);
    emit(cg, arm64_add_imm(2, ARM64_SP, 32));
    emit(cg, arm64_sub(2, 2, 1));
    emit(cg, arm64_push(LR));
    call_routine(cg, R_OUT_BYTES);
    emit(cg, arm64_pop(LR));
    emit(cg, arm64_add_imm(ARM64_SP, ARM64_SP, 32));
    emit(cg, arm64_ret());
}

void emit_end_say(Codegen* cg) {
    emit(cg, arm64_ldr(9, CHAIN, 0));
    emit(cg, arm64_movz(10, '\n'));
    emit(cg, arm64_strb_postinc(10, 9));
    emit(cg, arm64_str(9, CHAIN, 0));
    jump_routine(cg, R_END_PRINT);
}

void emit_end_print(Codegen* cg) {
    // Writes the line (and any line it runs inside) and leaves its buffer.
    emit(cg, arm64_push(LR));
    call_routine(cg, R_FLUSH_ALL);
    emit(cg, arm64_pop(LR));
    emit(cg, arm64_ldr(CHAIN, CHAIN, 8));
    emit(cg, arm64_ret());
}

void emit_exit(Codegen* cg, uint32_t status) {
    emit(cg, arm64_movz(0, status));
    emit(cg, arm64_movz(8, SYS_EXIT));
    emit(cg, arm64_svc0());
}

void emit_fail_msg(Codegen* cg) {
    // fail_msg: the lines in progress, then X2 bytes from X1 on standard
    // error, then exit status 1.
    emit(cg, arm64_push_pair(1, 2));
    call_routine(cg, R_FLUSH_ALL);
    emit(cg, arm64_pop_pair(1, 2));
    emit(cg, arm64_movz(3, 2));
    call_routine(cg, R_WRITE_FD);
    emit_exit(cg, 1);
}

void emit_fail_fixed(Codegen* cg, Message m) {
    load_address(cg, 1, FIX_MESSAGE, m);
    emit(cg, arm64_movz(2, static_cast<uint32_t>(strlen(MESSAGES[m]))));
    jump_routine(cg, R_FAIL_MSG);
}

void emit_fail_depth(Codegen* cg) {
    // fail_depth: the recursion report for the call on line X0.
    emit(cg, arm64_mov(15, 0));
    call_routine(cg, R_FLUSH_ALL);
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 128));
    emit(cg, arm64_add_imm(9, ARM64_SP, 16));
    emit(cg, arm64_stp(9, ARM64_XZR, ARM64_SP, 0));
    emit(cg, arm64_add_imm(CHAIN, ARM64_SP, 0));
    load_address(cg, 1, FIX_MESSAGE, M_DEPTH);
    emit(cg, arm64_movz(2, static_cast<uint32_t>(strlen(MESSAGES[M_DEPTH]))));
    call_routine(cg, R_OUT_BYTES);
    emit(cg, arm64_mov(0, 15));
    call_routine(cg, R_OUT_INT);
    mov_imm(cg, 0, 0x0A2E);  // ".\n"
    emit(cg, arm64_movz(2, 2));
    call_routine(cg, R_OUT_SMALL);
    emit(cg, arm64_add_imm(1, CHAIN, 16));
    emit(cg, arm64_ldr(2, CHAIN, 0));
    emit(cg, arm64_sub(2, 2, 1));
    emit(cg, arm64_movz(3, 2));
    call_routine(cg, R_WRITE_FD);
    emit_exit(cg, 1);
}

void emit_setup_stack(Codegen* cg) {
    // X28 = the stack top (SP plus the program's frame) less half the stack
    // limit (at most 8 MiB counted: the stack of an emulator may not grow past
    // that), plus the room the deepest function needs between two checks.
    // Half, because the arguments and environment may take up to a quarter.
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, 16));
    emit(cg, arm64_movz(0, 0));
    emit(cg, arm64_movz(1, 3));  // RLIMIT_STACK
    emit(cg, arm64_movz(2, 0));
    emit(cg, arm64_add_imm(3, ARM64_SP, 0));
    emit(cg, arm64_movz(8, SYS_PRLIMIT64));
    emit(cg, arm64_svc0());
    emit(cg, arm64_ldr(9, ARM64_SP, 0));
    emit(cg, arm64_add_imm(ARM64_SP, ARM64_SP, 16));
    emit(cg, arm64_movz(10, 0x80, 1));  // 8 MiB
    int32_t use_cap = label_new(cg), keep = label_new(cg);
    branch_zero(cg, false, 0, use_cap);
    emit(cg, arm64_cmp(9, 10));
    branch_cond(cg, ARM64_LS, keep);
    label_bind(cg, use_cap);
    emit(cg, arm64_mov(9, 10));
    label_bind(cg, keep);
    emit(cg, arm64_lsr_imm(9, 9, 1));
    emit(cg, arm64_add_imm(10, ARM64_SP, 0));
    emit(cg, arm64_sub(LIMIT, 10, 9));
    load_address(cg, 9, FIX_STACK_ADJUST, 0);
    emit(cg, arm64_add(LIMIT, LIMIT, 9));
    emit(cg, arm64_ret());
}

void emit_routine(Codegen* cg, Routine r) {
    switch (r) {
        case R_OUT_BYTES: emit_out_bytes(cg); break;
        case R_OUT_BIG: emit_out_big(cg); break;
        case R_OUT_SMALL: emit_out_small(cg); break;
        case R_OUT_INT: emit_out_int(cg); break;
        case R_OUT_BOOL: emit_out_bool(cg); break;
        case R_END_SAY: emit_end_say(cg); break;
        case R_END_PRINT: emit_end_print(cg); break;
        case R_FLUSH_ALL: emit_flush_all(cg); break;
        case R_WRITE_FD: emit_write_fd(cg); break;
        case R_FAIL_MSG: emit_fail_msg(cg); break;
        case R_FAIL_DIV: emit_fail_fixed(cg, M_DIV); break;
        case R_FAIL_MOD: emit_fail_fixed(cg, M_MOD); break;
        case R_FAIL_LIST: emit_fail_fixed(cg, M_LIST); break;
        case R_FAIL_DEPTH: emit_fail_depth(cg); break;
        case R_SETUP_STACK: emit_setup_stack(cg); break;
        default: break;
    }
}

// ---- Layout ----------------------------------------------------------------------------------------

// The frame covers every slot and keeps SP 16-byte aligned; past what a
// 12-bit immediate holds it is reserved in whole pages (the shifted form).
void frame_words(int32_t frame_offset, uint32_t minimum, uint32_t* sub, uint32_t* add) {
    uint32_t frame = (static_cast<uint32_t>(frame_offset) + 8 + 15) & ~15u;
    if (frame < minimum) frame = minimum;
    if (frame <= 4095) {
        *sub = arm64_sub_imm(ARM64_SP, ARM64_SP, frame);
        *add = arm64_add_imm(ARM64_SP, ARM64_SP, frame);
        return;
    }
    uint32_t pages = (frame + 4095) / 4096;
    *sub = arm64_sub_imm(ARM64_SP, ARM64_SP, pages, true);
    *add = arm64_add_imm(ARM64_SP, ARM64_SP, pages, true);
}

uint32_t frame_bytes(uint32_t sub_word) {
    uint32_t imm = (sub_word >> 10) & 0xFFF;
    return (sub_word & (1u << 22)) ? imm << 12 : imm;
}

bool fits(int64_t value, int bits) { return value >= -(int64_t{1} << (bits - 1)) && value < (int64_t{1} << (bits - 1)); }

// Fills in the branches of a section to its labels.
bool resolve_labels(Section& s) {
    for (const LabelRef& ref : s.refs) {
        int32_t target = s.labels[ref.label];
        if (target < 0) return false;
        int64_t delta = static_cast<int64_t>(target) - static_cast<int64_t>(ref.at);
        uint32_t& w = s.words[ref.at];
        if (ref.kind == BR_26) {
            if (!fits(delta, 26)) return false;
            w = (w & 0xFC000000) | (static_cast<uint32_t>(delta) & 0x3FFFFFF);
        } else {
            if (!fits(delta, 19)) return false;
            w = (w & 0xFF00001F) | (static_cast<uint32_t>(delta) & 0x7FFFF) << 5;
        }
    }
    return true;
}

void set_pair(uint32_t* words, uint64_t address) {
    uint32_t r = words[0] & 0x1F;
    words[0] = arm64_movz(r, address & 0xFFFF);
    words[1] = arm64_movk(r, (address >> 16) & 0xFFFF, 1);
}

// One pass over the whole program.
void compile_program(Codegen* cg, const Stmt* program) {
    cg->sections.clear();
    cg->specs.clear();
    cg->warnings.clear();
    cg->warned.clear();
    cg->undo.clear();
    cg->routines_used = 0;
    cg->changed = false;
    cg->need_chain = false;
    cg->need_calls = false;
    cg->emitter->data_length = cg->data_base;
    cg->sections.push_back(std::make_unique<Section>());
    FnCtx main_ctx;
    main_ctx.section = 0;
    main_ctx.is_main = true;
    main_ctx.decl = nullptr;
    cg->ctx = &main_ctx;
    emit(cg, arm64_sub_imm(ARM64_SP, ARM64_SP, FRAME_MIN));
    if (cg->flag_chain) emit(cg, arm64_mov(CHAIN, ARM64_XZR));
    if (cg->flag_calls) call_routine(cg, R_SETUP_STACK);
    main_ctx.exit_label = label_new(cg);
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        const Stmt* st = program->as.program.statements[i];
        if (!st) continue;
        main_ctx.top_index = i;
        if (st->type == STMT_FN_DEF) {
            // A binding that holds a function, not a value.
            main_ctx.bindings.push_back(Binding{st->as.fn_def.name, -1, true});
            continue;
        }
        Checkpoint cp = checkpoint(cg);
        LoopCtx top{label_new(cg), 0, true, {}, {}, false, {}};
        top.cont = top.brk;
        main_ctx.loops.push_back(&top);
        compile_stmt(cg, st);
        main_ctx.loops.pop_back();
        if (top.poisoned) {
            rollback(cg, cp);
            warn(cg, st, st->line, st->column, format("%s, since %s", stmt_kind_text(st->type), top.poison.c_str()));
            apply_effects(cg, stmt_effects(st));
            continue;
        }
        label_bind(cg, top.brk);
        State end = main_ctx.state;
        for (const State& b : top.breaks) end = state_join(end, b);
        for (const State& b : top.conts) end = state_join(end, b);
        state_assign(cg, end);
    }
    label_bind(cg, main_ctx.exit_label);
    uint32_t sub_word, add_word;
    frame_words(main_ctx.frame_offset, FRAME_MIN, &sub_word, &add_word);
    sec(cg).words[0] = sub_word;
    emit(cg, add_word);
    emit_exit(cg, 0);
    bool uses_fail = cg->routines_used & ((1u << R_FAIL_DIV) | (1u << R_FAIL_MOD) | (1u << R_FAIL_LIST) | (1u << R_FAIL_DEPTH));
    if ((cg->need_chain || uses_fail) && !cg->flag_chain) {
        cg->flag_chain = true;
        cg->changed = true;
    }
    if (cg->need_calls && !cg->flag_calls) {
        cg->flag_calls = true;
        cg->changed = true;
    }
    cg->ctx = nullptr;
}

// Appends the routines in use and every section to the emitter and fills in
// the addresses. Returns false when a branch is out of range or the image
// would not fit below 4 GiB, where the two-word addresses reach.
bool finish_layout(Codegen* cg) {
    FnCtx routines_ctx;
    routines_ctx.is_main = false;
    cg->sections.push_back(std::make_unique<Section>());
    routines_ctx.section = static_cast<int>(cg->sections.size() - 1);
    cg->ctx = &routines_ctx;
    int32_t routine_at[R_COUNT];
    for (int i = 0; i < R_COUNT; i++) routine_at[i] = -1;
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < R_COUNT; i++) {
            if (!(cg->routines_used & (1u << i)) || routine_at[i] >= 0) continue;
            routine_at[i] = static_cast<int32_t>(here(cg));
            emit_routine(cg, static_cast<Routine>(i));
            more = true;
        }
    }
    cg->ctx = nullptr;
    // Sections in order: the program, the functions, the routines.
    std::vector<int> order{0};
    for (const Spec& s : cg->specs)
        if (!s.failed) order.push_back(s.section);
    order.push_back(routines_ctx.section);
    std::vector<uint64_t> base(cg->sections.size(), UINT64_MAX);
    uint64_t words = 0;
    for (int s : order) {
        base[s] = words;
        words += cg->sections[s]->words.size();
    }
    ElfEmitter* em = cg->emitter;
    uint64_t data_address = em->base_address + 120 + em->code_length + words * 4;
    uint64_t message_at[M_COUNT] = {};
    bool any_message = false;
    for (int s : order)
        for (const Fixup& f : cg->sections[s]->fixups) any_message = any_message || f.kind == FIX_MESSAGE;
    if (any_message) {
        for (int m = 0; m < M_COUNT; m++) {
            message_at[m] = em->data_length;
            elf_emitter_add_data(em, MESSAGES[m]);
        }
    }
    if (data_address + em->data_length > 0xFFFFFFFFu) return false;
    int32_t stack_use = 0;
    for (const Spec& s : cg->specs)
        if (!s.failed) stack_use = std::max(stack_use, s.stack_use);
    uint64_t adjust = frame_bytes(cg->sections[0]->words[0]) + static_cast<uint64_t>(stack_use) + 1024;
    for (int s : order) {
        Section& sc = *cg->sections[s];
        if (!resolve_labels(sc)) return false;
        for (const Fixup& f : sc.fixups) {
            uint64_t at = base[s] + f.at;
            uint32_t* w = &sc.words[f.at];
            switch (f.kind) {
                case FIX_DATA: set_pair(w, data_address + f.target); break;
                case FIX_MESSAGE: set_pair(w, data_address + message_at[f.target]); break;
                case FIX_STACK_ADJUST: set_pair(w, adjust); break;
                case FIX_BL_ROUTINE:
                case FIX_B_ROUTINE:
                case FIX_BL_SPEC: {
                    uint64_t target;
                    if (f.kind == FIX_BL_SPEC) {
                        const Spec& sp = cg->specs[f.target];
                        if (sp.failed) return false;
                        target = base[sp.section];
                    } else {
                        target = base[routines_ctx.section] + static_cast<uint64_t>(routine_at[f.target]);
                    }
                    int64_t delta = static_cast<int64_t>(target) - static_cast<int64_t>(at);
                    if (!fits(delta, 26)) return false;
                    *w = (*w & 0xFC000000) | (static_cast<uint32_t>(delta) & 0x3FFFFFF);
                    break;
                }
            }
        }
    }
    for (int s : order)
        for (uint32_t w : cg->sections[s]->words) elf_emitter_emit(em, w);
    return true;
}

}  // namespace

bool elf_emitter_compile_ast(ElfEmitter* emitter, Stmt* program, const char* output_path,
                             const char* source_name) {
    if (!program || program->type != STMT_PROGRAM) return false;
    auto cg = std::make_unique<Codegen>();
    cg->emitter = emitter;
    cg->source_name = source_name;
    cg->data_base = emitter->data_length;
    globals_init(&cg->globals, program);
    // Passes until what is known of the functions holds still; every
    // summary only widens, so this ends.
    for (int pass = 0;; pass++) {
        compile_program(cg.get(), program);
        if (!cg->changed || pass > 200) break;
    }
    for (const Warning& w : cg->warnings)
        orvi_warning_at(cg->source_name, w.line, w.column, "%s is not compiled; passed over.", w.what.c_str());
    if (!finish_layout(cg.get())) return false;
    return elf_emitter_write_image(emitter, output_path);
}
