// The compiler: walks the syntax tree once per function and writes its
// register code. What the language decides at run time stays at run time:
//
// - A scope's variables are registers that start unbound each time the scope
//   is entered. A name read where its binding in the nearest scope may not
//   have been made yet (a let that has not run) goes on to the next scope
//   out that can bind it, and at last to the global scope: the read carries
//   the chain of every place the name can be bound (NameChain). Where the
//   compiler can see that the binding was made (a parameter, a let earlier
//   in the same run of statements), the register is read directly.
// - A variable that a function defined inside its scope refers to lives in a
//   box, made afresh each time the scope is entered; closures share the box,
//   so they see later assignments, and each run of a loop body gets its own.
// - Arguments are evaluated in order and only as far as the callee takes
//   them: a user function its parameters' worth, a built-in all, a built-in
//   method what it asks for. Gates between the arguments ask the callee.
#include "compiler.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.h"
#include "debug.h"
#include "operators.h"

namespace {

// ---- The names each scope's code binds ---------------------------------------------

bool is_block(const Stmt* stmt) { return stmt && stmt->type == STMT_BLOCK; }

// The names a statement binds in the scope it runs in: its own let, fn,
// import or loop variable, and those of branches and bodies that are not
// blocks of their own.
void collect_bindings(const Stmt* stmt, std::vector<const char*>* names) {
    if (!stmt) return;
    switch (stmt->type) {
        case STMT_LET: names->push_back(stmt->as.let.name); break;
        case STMT_FN_DEF: names->push_back(stmt->as.fn_def.name); break;
        case STMT_IMPORT: names->push_back(stmt->as.import.module_name); break;
        case STMT_FOR_IN:
            names->push_back(stmt->as.for_in.name);
            if (!is_block(stmt->as.for_in.body)) collect_bindings(stmt->as.for_in.body, names);
            break;
        case STMT_IF:
            if (!is_block(stmt->as.if_stmt.then_branch)) collect_bindings(stmt->as.if_stmt.then_branch, names);
            if (!is_block(stmt->as.if_stmt.else_branch)) collect_bindings(stmt->as.if_stmt.else_branch, names);
            break;
        case STMT_WHILE:
            if (!is_block(stmt->as.while_stmt.body)) collect_bindings(stmt->as.while_stmt.body, names);
            break;
        default: break;
    }
}

// A function's scope holds its parameters and what its body binds: the
// body's statements run in the call's scope itself.
void function_statements(const Stmt* decl, Stmt* const** statements, int32_t* count) {
    Stmt* const* body = &decl->as.fn_def.body;
    if (is_block(*body)) {
        *statements = (*body)->as.program.statements;
        *count = (*body)->as.program.statement_count;
    } else {
        *statements = body;
        *count = *body ? 1 : 0;
    }
}

std::vector<const char*> function_names(const Stmt* decl) {
    std::vector<const char*> names(decl->as.fn_def.params, decl->as.fn_def.params + decl->as.fn_def.param_count);
    Stmt* const* statements;
    int32_t count;
    function_statements(decl, &statements, &count);
    for (int32_t i = 0; i < count; i++) collect_bindings(statements[i], &names);
    return names;
}

std::vector<const char*> block_names(const Stmt* block) {
    std::vector<const char*> names;
    for (int32_t i = 0; i < block->as.program.statement_count; i++) collect_bindings(block->as.program.statements[i], &names);
    return names;
}

// ---- Which variables functions capture ---------------------------------------------
// A first walk finds every (scope, name) that code in a function nested
// inside the scope's function may reach: those variables get boxes.

using ScopeName = std::pair<const void*, const char*>;

struct ScanScope {
    const void* key;
    std::set<const char*> names;
    int32_t function;
};

struct CaptureScan {
    std::vector<ScanScope> scopes;
    std::vector<int32_t> functions;  // the function being walked, innermost last
    int32_t next_function = 1;
    std::set<ScopeName>* captured;
    // Every name gets its global slot before the top level is compiled, so
    // that the top level's other registers can start above them.
    Globals* globals;
};

void scan_binding(CaptureScan* scan, const char* name) { globals_slot(scan->globals, name); }

void scan_reference(CaptureScan* scan, const char* name) {
    scan_binding(scan, name);
    int32_t here = scan->functions.back();
    for (auto scope = scan->scopes.rbegin(); scope != scan->scopes.rend(); ++scope)
        if (scope->function != here && scope->names.count(name)) scan->captured->insert({scope->key, name});
}

void scan_stmt(CaptureScan* scan, const Stmt* stmt);

void scan_expr(CaptureScan* scan, const Expr* expr) {
    if (!expr) return;
    switch (expr->type) {
        case EXPR_LITERAL: break;
        case EXPR_IDENTIFIER: scan_reference(scan, expr->as.identifier.name); break;
        case EXPR_BINARY:
            scan_expr(scan, expr->as.binary.left);
            scan_expr(scan, expr->as.binary.right);
            break;
        case EXPR_UNARY: scan_expr(scan, expr->as.unary.operand); break;
        case EXPR_CALL:
            scan_expr(scan, expr->as.call.callee);
            for (int32_t i = 0; i < expr->as.call.arg_count; i++) scan_expr(scan, expr->as.call.args[i]);
            break;
        case EXPR_INDEX:
            scan_expr(scan, expr->as.index.object);
            scan_expr(scan, expr->as.index.index);
            break;
        case EXPR_MEMBER: scan_expr(scan, expr->as.member.object); break;
        case EXPR_LIST:
            for (int32_t i = 0; i < expr->as.list.element_count; i++) scan_expr(scan, expr->as.list.elements[i]);
            break;
        case EXPR_DICT:
            for (int32_t i = 0; i < expr->as.dict.entry_count; i++) scan_expr(scan, expr->as.dict.values[i]);
            break;
    }
}

void scan_statements(CaptureScan* scan, Stmt* const* statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) scan_stmt(scan, statements[i]);
}

void scan_stmt(CaptureScan* scan, const Stmt* stmt) {
    if (!stmt) return;
    switch (stmt->type) {
        case STMT_LET:
            scan_binding(scan, stmt->as.let.name);
            scan_expr(scan, stmt->as.let.value);
            break;
        case STMT_ASSIGN:
            scan_reference(scan, stmt->as.assign.name);
            scan_expr(scan, stmt->as.assign.value);
            break;
        case STMT_INDEX_ASSIGN:
            scan_expr(scan, stmt->as.index_assign.object);
            scan_expr(scan, stmt->as.index_assign.index);
            scan_expr(scan, stmt->as.index_assign.value);
            break;
        case STMT_MEMBER_ASSIGN:
            scan_expr(scan, stmt->as.member_assign.object);
            scan_expr(scan, stmt->as.member_assign.value);
            break;
        case STMT_SAY:
        case STMT_PRINT:
            for (int32_t i = 0; i < stmt->as.say.arg_count; i++) scan_expr(scan, stmt->as.say.args[i]);
            break;
        case STMT_IF:
            scan_expr(scan, stmt->as.if_stmt.condition);
            scan_stmt(scan, stmt->as.if_stmt.then_branch);
            scan_stmt(scan, stmt->as.if_stmt.else_branch);
            break;
        case STMT_WHILE:
            scan_expr(scan, stmt->as.while_stmt.condition);
            scan_stmt(scan, stmt->as.while_stmt.body);
            break;
        case STMT_FOR_IN:
            scan_binding(scan, stmt->as.for_in.name);
            scan_expr(scan, stmt->as.for_in.iterable);
            scan_stmt(scan, stmt->as.for_in.body);
            break;
        case STMT_FN_DEF: {
            scan_binding(scan, stmt->as.fn_def.name);
            std::vector<const char*> names = function_names(stmt);
            scan->functions.push_back(scan->next_function++);
            scan->scopes.push_back(ScanScope{stmt, std::set<const char*>(names.begin(), names.end()), scan->functions.back()});
            Stmt* const* statements;
            int32_t count;
            function_statements(stmt, &statements, &count);
            scan_statements(scan, statements, count);
            scan->scopes.pop_back();
            scan->functions.pop_back();
            break;
        }
        case STMT_RETURN: scan_expr(scan, stmt->as.ret.value); break;
        case STMT_BLOCK: {
            std::vector<const char*> names = block_names(stmt);
            scan->scopes.push_back(ScanScope{stmt, std::set<const char*>(names.begin(), names.end()), scan->functions.back()});
            scan_statements(scan, stmt->as.program.statements, stmt->as.program.statement_count);
            scan->scopes.pop_back();
            break;
        }
        case STMT_EXPR: scan_expr(scan, stmt->as.expr.expr); break;
        case STMT_PROGRAM: scan_statements(scan, stmt->as.program.statements, stmt->as.program.statement_count); break;
        case STMT_IMPORT: scan_binding(scan, stmt->as.import.module_name); break;
        case STMT_BREAK:
        case STMT_CONTINUE: break;
    }
}

// ---- Compiling ----------------------------------------------------------------------

struct Binding {
    const char* name;
    int32_t reg;
    bool boxed;
};

struct Scope {
    const void* key;
    std::vector<Binding> bindings;
    // Beyond a few bindings, their positions by name: compiling stays linear
    // however many names one scope binds.
    std::unordered_map<const char*, size_t> index;
    int32_t first_reg;
    int32_t reg_end;
    int32_t reset_at;  // the RESET of its plain registers at entry, or -1
    bool checked;      // some read may find one of them unbound
};

struct Loop {
    std::vector<int32_t> breaks;     // jumps to the loop's end
    std::vector<int32_t> continues;  // jumps to its head
};

struct Position {
    int32_t line;
    int32_t column;
};

struct Compiler;

struct FnState {
    FnState* enclosing;
    Compiler* compiler;
    const Stmt* decl;  // null for the top level
    std::vector<Instr> code;
    std::vector<int32_t> lines;
    std::vector<int32_t> columns;
    std::vector<Value> constants;  // numbers and interned strings, kept anyway
    std::unordered_map<uint64_t, int32_t> constant_index;
    // The functions compiled so far: on the collected heap, held from this
    // record on the native stack, so that the collector sees them.
    Proto** children = nullptr;
    int32_t child_count = 0;
    int32_t child_capacity = 0;
    std::vector<Candidate> candidates;
    std::vector<NameChain> chains;
    std::vector<UpvalueSource> upvalues;  // what each captured variable is, for closures
    std::map<ScopeName, int32_t> upvalue_index;
    std::vector<Scope> scopes;
    std::vector<Loop> loops;
    std::vector<char> bound;  // per register: surely bound at this point of the code
    std::vector<int32_t> bound_trail;
    // break and continue outside any loop at the top level end their statement
    std::vector<int32_t> statement_exits;
    int32_t free_reg = 0;
    int32_t max_reg = 0;
    // The top level's first registers are the global slots; its scopes and
    // temporaries start above them.
    int32_t first_temp = 0;
};

struct Compiler {
    Globals* globals;
    std::set<ScopeName> captured;
    bool show_values;
    SourceText* source;
};

// ---- Emitting ---------------------------------------------------------------------

int32_t emit(FnState* fs, Position at, Opcode op, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0,
             uint16_t x = 0) {
    fs->code.push_back(Instr{op, x, a, b, c, d, nullptr});
    fs->lines.push_back(at.line);
    fs->columns.push_back(at.column);
    return static_cast<int32_t>(fs->code.size()) - 1;
}

int32_t here(const FnState* fs) { return static_cast<int32_t>(fs->code.size()); }

Position pos_of(const Expr* e) { return Position{e->line, e->column}; }
Position pos_of(const Stmt* s) { return Position{s->line, s->column}; }

// Sets the jump target of instruction `at`, whichever operand holds it.
void patch_jump(FnState* fs, int32_t at, int32_t target) {
    Instr& ins = fs->code[static_cast<size_t>(at)];
    switch (ins.op) {
        case OP_JMP:
        case OP_LOOP: ins.a = target; break;
        case OP_JFALSE:
        case OP_JTRUE: ins.b = target; break;
        default: ins.c = target; break;  // compare jumps, GATE, FORNEXT
    }
}

void patch_all(FnState* fs, const std::vector<int32_t>& jumps, int32_t target) {
    for (int32_t at : jumps) patch_jump(fs, at, target);
}

int32_t alloc_reg(FnState* fs) {
    int32_t reg = fs->free_reg++;
    if (fs->free_reg > fs->max_reg) {
        fs->max_reg = fs->free_reg;
        fs->bound.resize(static_cast<size_t>(fs->max_reg), 0);
    }
    return reg;
}

// Equal constants share an entry (strings are interned, so equal ones are
// one record): found by their bits, so that compiling stays linear.
int32_t add_constant(FnState* fs, Value v) {
    uint64_t bits = v.type == VAL_STRING ? reinterpret_cast<uintptr_t>(v.as.string) : static_cast<uint64_t>(v.as.integer);
    uint64_t key = bits ^ (static_cast<uint64_t>(v.type) * 0x9E3779B97F4A7C15ull);
    auto found = fs->constant_index.find(key);
    if (found != fs->constant_index.end()) {
        const Value& k = fs->constants[static_cast<size_t>(found->second)];
        if (k.type == v.type && k.as.integer == v.as.integer) return found->second;
    }
    fs->constants.push_back(v);
    int32_t index = static_cast<int32_t>(fs->constants.size()) - 1;
    fs->constant_index.emplace(key, index);
    return index;
}

// String constants are interned: a key stored through one is found again by
// its pointer.
Value constant_of_literal(Value v) {
    if (v.type == VAL_STRING) return val_obj_string(str_intern(v.as.string->chars, static_cast<size_t>(v.as.string->length)));
    return v;
}

int32_t name_constant(FnState* fs, const char* name) {
    return add_constant(fs, val_obj_string(str_intern(name, strlen(name))));
}

// ---- Names -------------------------------------------------------------------------

constexpr size_t LINEAR_BINDINGS_MAX = 16;

const Binding* scope_binding(const Scope& scope, const char* name) {
    if (!scope.index.empty()) {
        auto found = scope.index.find(name);
        return found == scope.index.end() ? nullptr : &scope.bindings[found->second];
    }
    for (const Binding& b : scope.bindings)
        if (b.name == name) return &b;
    return nullptr;
}

void add_binding(Scope* scope, Binding binding) {
    scope->bindings.push_back(binding);
    if (scope->bindings.size() > LINEAR_BINDINGS_MAX) {
        if (scope->index.empty())
            for (size_t i = 0; i < scope->bindings.size(); i++) scope->index.emplace(scope->bindings[i].name, i);
        else
            scope->index.emplace(binding.name, scope->bindings.size() - 1);
    }
}

int32_t upvalue_index(FnState* fs, FnState* owner, const Scope* scope, const Binding* binding) {
    auto known = fs->upvalue_index.find({scope->key, binding->name});
    if (known != fs->upvalue_index.end()) return known->second;
    ORVI_ASSERT(binding->boxed, "a captured variable has no box");
    UpvalueSource source;
    if (fs->enclosing == owner)
        source = UpvalueSource{true, binding->reg};
    else
        source = UpvalueSource{false, upvalue_index(fs->enclosing, owner, scope, binding)};
    fs->upvalues.push_back(source);
    int32_t index = static_cast<int32_t>(fs->upvalues.size()) - 1;
    fs->upvalue_index.emplace(ScopeName{scope->key, binding->name}, index);
    return index;
}

// Every place `name` can be bound, seen from `fs`, innermost first.
std::vector<Candidate> resolve_name(FnState* fs, const char* name) {
    std::vector<Candidate> chain;
    for (FnState* f = fs; f; f = f->enclosing) {
        for (auto scope = f->scopes.rbegin(); scope != f->scopes.rend(); ++scope) {
            const Binding* b = scope_binding(*scope, name);
            if (!b) continue;
            if (f == fs)
                chain.push_back(Candidate{b->boxed ? CAND_BOX : CAND_REG, b->reg});
            else
                chain.push_back(Candidate{CAND_UPVAL, upvalue_index(fs, f, &*scope, b)});
        }
    }
    int32_t slot = globals_slot(fs->compiler->globals, name);
    chain.push_back(Candidate{fs->decl ? CAND_GLOBAL : CAND_REG, slot});
    return chain;
}

void mark_checked(FnState* fs, int32_t reg);

// A chain read may find any of its registers unbound: their scopes must be
// reset at entry.
int32_t add_chain(FnState* fs, const char* name, const std::vector<Candidate>& chain) {
    for (const Candidate& c : chain)
        if (c.kind == CAND_REG) mark_checked(fs, c.index);
    NameChain entry{name, static_cast<int32_t>(fs->candidates.size()), static_cast<int32_t>(chain.size())};
    fs->candidates.insert(fs->candidates.end(), chain.begin(), chain.end());
    fs->chains.push_back(entry);
    return static_cast<int32_t>(fs->chains.size()) - 1;
}

Scope* scope_of_register(FnState* fs, int32_t reg) {
    for (auto& scope : fs->scopes)
        if (reg >= scope.first_reg && reg < scope.reg_end) return &scope;
    return nullptr;
}

// A read may find this register unbound: its scope must reset it at entry
// (a global slot of the top level needs nothing).
void mark_checked(FnState* fs, int32_t reg) {
    if (Scope* scope = scope_of_register(fs, reg)) scope->checked = true;
}

bool surely_bound(const FnState* fs, int32_t reg) { return fs->bound[static_cast<size_t>(reg)] != 0; }

void mark_bound(FnState* fs, int32_t reg) {
    if (fs->bound[static_cast<size_t>(reg)]) return;
    fs->bound[static_cast<size_t>(reg)] = 1;
    fs->bound_trail.push_back(reg);
}

// The register of a name read when the compiler knows it is bound there, or -1.
int32_t direct_register(FnState* fs, const char* name) {
    for (auto scope = fs->scopes.rbegin(); scope != fs->scopes.rend(); ++scope) {
        const Binding* b = scope_binding(*scope, name);
        if (!b) continue;
        if (!b->boxed && surely_bound(fs, b->reg)) return b->reg;
        return -1;
    }
    if (fs->decl) return -1;
    int32_t slot = globals_find(fs->compiler->globals, name);
    return slot >= 0 && surely_bound(fs, slot) ? slot : -1;
}

// Reads a name into `dest`. `compound`: the error of a name bound nowhere is
// that of a compound assignment.
void read_name(FnState* fs, const char* name, int32_t dest, Position at, bool compound) {
    std::vector<Candidate> chain = resolve_name(fs, name);
    const Candidate& first = chain.front();
    if (first.kind == CAND_REG && surely_bound(fs, first.index)) {
        if (dest != first.index) emit(fs, at, OP_MOVE, dest, first.index);
        return;
    }
    if (first.kind == CAND_GLOBAL) {
        emit(fs, at, OP_GETGLOBAL, dest, first.index, 0, 0, compound ? 1 : 0);
        return;
    }
    if (first.kind == CAND_REG) mark_checked(fs, first.index);
    int32_t chain_index = add_chain(fs, name, chain);
    if (compound) {
        emit(fs, at, OP_GETNAME, dest, chain_index, 0, 0, 1);
        return;
    }
    switch (first.kind) {
        case CAND_REG: emit(fs, at, OP_GETREGC, dest, first.index, chain_index); break;
        case CAND_BOX: emit(fs, at, OP_GETBOX, dest, first.index, chain_index); break;
        case CAND_UPVAL: emit(fs, at, OP_GETUPVAL, dest, first.index, chain_index); break;
        case CAND_GLOBAL: break;
    }
}

// Stores R[src] into the binding an assignment to `name` finds.
void assign_name(FnState* fs, const char* name, int32_t src, Position at) {
    std::vector<Candidate> chain = resolve_name(fs, name);
    const Candidate& first = chain.front();
    if (first.kind == CAND_REG && surely_bound(fs, first.index)) {
        if (src != first.index) emit(fs, at, OP_MOVE, first.index, src);
        return;
    }
    if (first.kind == CAND_GLOBAL) {
        emit(fs, at, OP_SETGLOBAL, first.index, src);
        return;
    }
    if (first.kind == CAND_REG) mark_checked(fs, first.index);
    int32_t chain_index = add_chain(fs, name, chain);
    if (first.kind == CAND_UPVAL)
        emit(fs, at, OP_SETUPVAL, first.index, src, chain_index);
    else
        emit(fs, at, OP_SETNAME, chain_index, src);
}

// The binding a let, fn, import or loop makes in the scope it runs in.
const Binding* own_binding(FnState* fs, const char* name) {
    if (fs->scopes.empty()) return nullptr;
    return scope_binding(fs->scopes.back(), name);
}

// Binds `name` in the current scope to R[src].
void define_name(FnState* fs, const char* name, int32_t src, Position at) {
    const Binding* b = own_binding(fs, name);
    if (!b) {
        // The top level outside any block: the global slot is a register.
        int32_t slot = globals_slot(fs->compiler->globals, name);
        if (src != slot) emit(fs, at, OP_MOVE, slot, src);
        mark_bound(fs, slot);
        return;
    }
    if (b->boxed) {
        emit(fs, at, OP_SETBOX, b->reg, src);
    } else if (src != b->reg) {
        emit(fs, at, OP_MOVE, b->reg, src);
    }
    mark_bound(fs, b->reg);
}

// The register a binding's value may be computed into directly (a plain
// register), or -1.
int32_t plain_target(FnState* fs, const char* name) {
    const Binding* b = own_binding(fs, name);
    if (!b && !fs->decl && fs->scopes.empty()) return globals_slot(fs->compiler->globals, name);
    return b && !b->boxed ? b->reg : -1;
}

// ---- Scopes ----------------------------------------------------------------------------

void open_scope(FnState* fs, const void* key, const std::vector<const char*>& names, Position at,
                int32_t param_count = 0) {
    Scope scope{key, {}, {}, fs->free_reg, 0, -1, false};
    // Parameters take the first registers in order; a repeated name is bound
    // to its last one (the later argument wins).
    for (int32_t i = 0; i < param_count; i++) {
        alloc_reg(fs);
        const char* name = names[static_cast<size_t>(i)];
        if (const Binding* existing = scope_binding(scope, name))
            const_cast<Binding*>(existing)->reg = i;
        else
            add_binding(&scope, Binding{name, i, false});
    }
    for (size_t i = static_cast<size_t>(param_count); i < names.size(); i++) {
        if (scope_binding(scope, names[i])) continue;
        add_binding(&scope, Binding{names[i], alloc_reg(fs), false});
    }
    scope.reg_end = fs->free_reg;
    for (Binding& b : scope.bindings) b.boxed = fs->compiler->captured.count({key, b.name}) > 0;
    for (int32_t r = scope.first_reg; r < scope.reg_end; r++) fs->bound[static_cast<size_t>(r)] = r < param_count;
    // Variables start unbound at every entry; the reset is dropped again
    // when no read can find one unbound (close_scope).
    if (scope.reg_end > scope.first_reg + param_count) {
        int32_t first = scope.first_reg + param_count;
        scope.reset_at = emit(fs, at, OP_RESET, first, scope.reg_end - first);
    }
    for (const Binding& b : scope.bindings) {
        if (!b.boxed) continue;
        if (b.reg < param_count)
            emit(fs, at, OP_BOXPARAM, b.reg);
        else
            emit(fs, at, OP_NEWBOX, b.reg);
    }
    fs->scopes.push_back(std::move(scope));
}

void close_scope(FnState* fs) {
    Scope& scope = fs->scopes.back();
    if (scope.reset_at >= 0 && !scope.checked) fs->code[static_cast<size_t>(scope.reset_at)].op = OP_NOP;
    for (int32_t r = scope.first_reg; r < scope.reg_end; r++) fs->bound[static_cast<size_t>(r)] = 0;
    fs->free_reg = scope.first_reg;
    fs->scopes.pop_back();
}

// What is surely bound is only ever added to along straight code; a branch
// or a loop body that may not run gives its additions back.
// (A trail of the registers marked since, so that taking a snapshot and
// going back to it costs what the branch marked, not the frame's size.)
size_t bound_snapshot(const FnState* fs) { return fs->bound_trail.size(); }
void bound_restore(FnState* fs, size_t snapshot) {
    while (fs->bound_trail.size() > snapshot) {
        fs->bound[static_cast<size_t>(fs->bound_trail.back())] = 0;
        fs->bound_trail.pop_back();
    }
}

// ---- Expressions ---------------------------------------------------------------------

void expr_to(FnState* fs, const Expr* e, int32_t dest);

void check_depth(const Expr* e) {
    if (orvi_stack_exhausted()) orvi_panic_at_column(e->line, e->column, "Expression nesting too deep to compile");
}

bool is_literal(const Expr* e) { return e->type == EXPR_LITERAL; }

// A register holding the value of `e`: a variable's own register when it
// is surely bound there, else a new temporary.
int32_t expr_any(FnState* fs, const Expr* e) {
    if (e->type == EXPR_IDENTIFIER) {
        int32_t reg = direct_register(fs, e->as.identifier.name);
        if (reg >= 0) return reg;
    }
    int32_t reg = alloc_reg(fs);
    expr_to(fs, e, reg);
    return reg;
}

// Whether a register is a temporary (above every variable of the scopes
// open), which an expression may use for its own parts before its result.
bool is_temporary(const FnState* fs, int32_t reg) {
    return reg >= (fs->scopes.empty() ? fs->first_temp : fs->scopes.back().reg_end);
}

// A register holding the value of `e`, computed into `dest` when that is a
// temporary (so that nested expressions do not take a register per level).
int32_t expr_in(FnState* fs, const Expr* e, int32_t dest) {
    if (e->type == EXPR_IDENTIFIER) {
        int32_t reg = direct_register(fs, e->as.identifier.name);
        if (reg >= 0) return reg;
    }
    if (!is_temporary(fs, dest)) return expr_any(fs, e);
    expr_to(fs, e, dest);
    return dest;
}

bool is_comparison(TokenType op) {
    return op == TOKEN_EQ || op == TOKEN_NEQ || op == TOKEN_LT || op == TOKEN_LE || op == TOKEN_GT || op == TOKEN_GE;
}

// The offset of an operator within its family of opcodes (ADD.. or EQ..).
int32_t operator_offset(TokenType op) {
    switch (op) {
        case TOKEN_PLUS: return 0;
        case TOKEN_MINUS: return 1;
        case TOKEN_STAR: return 2;
        case TOKEN_SLASH: return 3;
        case TOKEN_PERCENT: return 4;
        case TOKEN_EQ: return 0;
        case TOKEN_NEQ: return 1;
        case TOKEN_LT: return 2;
        case TOKEN_LE: return 3;
        case TOKEN_GT: return 4;
        case TOKEN_GE: return 5;
        default: return -1;
    }
}

Opcode opcode_at(Opcode first, int32_t offset) { return static_cast<Opcode>(first + offset); }

// An integer literal small enough to sit in an instruction.
bool is_small_int(const Expr* e, int32_t* out) {
    if (e->type != EXPR_LITERAL || e->as.literal.value.type != VAL_INT) return false;
    int64_t v = e->as.literal.value.as.integer;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The integer-operand form of an arithmetic operator, or OP_NOP.
Opcode immediate_form(TokenType op, int32_t value) {
    switch (op) {
        case TOKEN_PLUS: return OP_ADDI;
        case TOKEN_MINUS: return OP_SUBI;
        case TOKEN_STAR: return OP_MULI;
        case TOKEN_PERCENT: return value != 0 && value != -1 ? OP_MODI : OP_NOP;
        default: return OP_NOP;
    }
}

void binary_to(FnState* fs, const Expr* e, int32_t dest) {
    TokenType op = e->as.binary.op;
    int32_t offset = operator_offset(op);
    Position at = pos_of(e);
    int32_t mark = fs->free_reg;
    if (offset < 0) {
        // Any other operator: both operands, then the general form.
        int32_t l = expr_any(fs, e->as.binary.left);
        int32_t r = expr_any(fs, e->as.binary.right);
        emit(fs, at, OP_BINOP, dest, l, r, 0, static_cast<uint16_t>(op));
        fs->free_reg = mark;
        return;
    }
    bool compare = is_comparison(op);
    Opcode rr = compare ? OP_EQ : OP_ADD;
    Opcode rk = compare ? OP_EQK : OP_ADDK;
    Opcode kr = compare ? OP_KEQ : OP_KADD;
    const Expr* left = e->as.binary.left;
    const Expr* right = e->as.binary.right;
    int32_t imm;
    if (!compare && is_small_int(right, &imm) && immediate_form(op, imm) != OP_NOP) {
        int32_t l = expr_in(fs, left, dest);
        emit(fs, at, immediate_form(op, imm), dest, l, imm);
    } else if (is_literal(right)) {
        int32_t l = expr_in(fs, left, dest);
        emit(fs, at, opcode_at(rk, offset), dest, l, add_constant(fs, constant_of_literal(right->as.literal.value)));
    } else if (is_literal(left)) {
        int32_t r = expr_in(fs, right, dest);
        emit(fs, at, opcode_at(kr, offset), dest, add_constant(fs, constant_of_literal(left->as.literal.value)), r);
    } else {
        int32_t l = expr_in(fs, left, dest);
        int32_t r = expr_any(fs, right);
        emit(fs, at, opcode_at(rr, offset), dest, l, r);
    }
    fs->free_reg = mark;
}

bool is_and(TokenType op) { return op == TOKEN_AND || op == TOKEN_AND_AND; }
bool is_or(TokenType op) { return op == TOKEN_OR || op == TOKEN_OR_OR; }

// `and`/`or` give one operand's value: computed in `dest`, which must be a
// temporary (the left value is there before the right one is evaluated).
void logical_to(FnState* fs, const Expr* e, int32_t dest) {
    expr_to(fs, e->as.binary.left, dest);
    int32_t jump = emit(fs, pos_of(e), is_and(e->as.binary.op) ? OP_JFALSE : OP_JTRUE, dest);
    expr_to(fs, e->as.binary.right, dest);
    patch_jump(fs, jump, here(fs));
}

void unary_to(FnState* fs, const Expr* e, int32_t dest) {
    const Expr* operand = e->as.unary.operand;
    TokenType op = e->as.unary.op;
    if (op == TOKEN_MINUS && is_literal(operand) &&
        (operand->as.literal.value.type == VAL_INT || operand->as.literal.value.type == VAL_FLOAT)) {
        // A negative number: folded (negating a number cannot fail).
        emit(fs, pos_of(e), OP_LOADK, dest, add_constant(fs, op_negate(operand->as.literal.value, e->line)));
        return;
    }
    int32_t mark = fs->free_reg;
    int32_t r = expr_in(fs, operand, dest);
    if (op == TOKEN_MINUS)
        emit(fs, pos_of(e), OP_NEG, dest, r);
    else if (op == TOKEN_BANG || op == TOKEN_NOT)
        emit(fs, pos_of(e), OP_NOT, dest, r);
    else if (dest != r)
        emit(fs, pos_of(e), OP_MOVE, dest, r);
    fs->free_reg = mark;
}

// An argument whose evaluation can neither fail nor have an effect, so that
// it may be evaluated even for a callee that does not take it.
bool argument_is_inert(FnState* fs, const Expr* arg) {
    if (is_literal(arg)) return true;
    return arg->type == EXPR_IDENTIFIER && direct_register(fs, arg->as.identifier.name) >= 0;
}

void call_to(FnState* fs, const Expr* call, int32_t dest) {
    int32_t mark = fs->free_reg;
    int32_t base = alloc_reg(fs);
    expr_to(fs, call->as.call.callee, base);
    std::vector<int32_t> gates;
    int32_t argc = call->as.call.arg_count;
    for (int32_t i = 0; i < argc; i++) {
        const Expr* arg = call->as.call.args[i];
        if (!argument_is_inert(fs, arg)) gates.push_back(emit(fs, pos_of(call), OP_GATE, base, i));
        expr_to(fs, arg, alloc_reg(fs));
    }
    patch_all(fs, gates, here(fs));
    emit(fs, pos_of(call), OP_CALL, base, argc, dest);
    fs->free_reg = mark;
}

// receiver.name(arguments): the receiver, then what the call reaches (a
// built-in method, or the member's value), then the arguments, each that is
// not inert behind a gate that also marks where its code starts: a method
// may ask for an argument after the others were evaluated. The gates are
// linked (d), the last to the call.
void method_call_to(FnState* fs, const Expr* call, int32_t dest) {
    const Expr* member = call->as.call.callee;
    int32_t mark = fs->free_reg;
    int32_t base = alloc_reg(fs);
    expr_to(fs, member->as.member.object, base);
    alloc_reg(fs);
    int32_t argc = call->as.call.arg_count;
    // The number of arguments only decides whether a method applies (it
    // needs at most a few), so a huge one is kept as the most that fits.
    uint16_t counted = static_cast<uint16_t>(argc < 0xffff ? argc : 0xffff);
    int32_t prep = emit(fs, pos_of(member), OP_MPREP, base, name_constant(fs, member->as.member.name), 0, 0, counted);
    std::vector<int32_t> gates;
    for (int32_t i = 0; i < argc; i++) {
        const Expr* arg = call->as.call.args[i];
        // An inert argument is evaluated whether or not it is taken.
        if (!argument_is_inert(fs, arg)) {
            int32_t gate = emit(fs, pos_of(call), OP_GATE, base, i, 0, 0, 1);
            if (!gates.empty()) fs->code[static_cast<size_t>(gates.back())].d = gate;
            gates.push_back(gate);
        }
        expr_to(fs, arg, alloc_reg(fs));
    }
    int32_t finish = here(fs);
    if (!gates.empty()) fs->code[static_cast<size_t>(gates.back())].d = finish;
    patch_all(fs, gates, finish);
    emit(fs, pos_of(call), OP_MCALL, base, argc, dest, prep);
    fs->free_reg = mark;
}

void list_to(FnState* fs, const Expr* e, int32_t dest) {
    int32_t mark = fs->free_reg;
    int32_t count = e->as.list.element_count;
    int32_t first = fs->free_reg;
    for (int32_t i = 0; i < count; i++) expr_to(fs, e->as.list.elements[i], alloc_reg(fs));
    emit(fs, pos_of(e), OP_NEWLIST, dest, first, count);
    fs->free_reg = mark;
}

void dict_to(FnState* fs, const Expr* e, int32_t dest) {
    int32_t mark = fs->free_reg;
    int32_t count = e->as.dict.entry_count;
    int32_t first = fs->free_reg;
    for (int32_t i = 0; i < count; i++) expr_to(fs, e->as.dict.values[i], alloc_reg(fs));
    // The keys are consecutive constants (not shared with other entries).
    int32_t first_key = static_cast<int32_t>(fs->constants.size());
    for (int32_t i = 0; i < count; i++) {
        ObjString* key = e->as.dict.keys[i];
        fs->constants.push_back(val_obj_string(str_intern(key->chars, static_cast<size_t>(key->length))));
    }
    emit(fs, pos_of(e), OP_NEWDICT, dest, first, count, first_key);
    fs->free_reg = mark;
}

// Computes `e` into register `dest`.
void expr_to(FnState* fs, const Expr* e, int32_t dest) {
    check_depth(e);
    int32_t mark = fs->free_reg;
    switch (e->type) {
        case EXPR_LITERAL: {
            Value v = e->as.literal.value;
            if (v.type == VAL_NULL)
                emit(fs, pos_of(e), OP_LOADNULL, dest);
            else
                emit(fs, pos_of(e), OP_LOADK, dest, add_constant(fs, constant_of_literal(v)));
            break;
        }
        case EXPR_IDENTIFIER: read_name(fs, e->as.identifier.name, dest, pos_of(e), false); break;
        case EXPR_BINARY:
            if (is_and(e->as.binary.op) || is_or(e->as.binary.op))
                logical_to(fs, e, dest);
            else
                binary_to(fs, e, dest);
            break;
        case EXPR_UNARY: unary_to(fs, e, dest); break;
        case EXPR_CALL:
            if (e->as.call.callee->type == EXPR_MEMBER)
                method_call_to(fs, e, dest);
            else
                call_to(fs, e, dest);
            break;
        case EXPR_INDEX: {
            int32_t object = expr_in(fs, e->as.index.object, dest);
            const Expr* index = e->as.index.index;
            if (is_literal(index))
                emit(fs, pos_of(e), OP_GETINDEXK, dest, object, add_constant(fs, constant_of_literal(index->as.literal.value)));
            else
                emit(fs, pos_of(e), OP_GETINDEX, dest, object, expr_any(fs, index));
            break;
        }
        case EXPR_MEMBER: {
            int32_t object = expr_in(fs, e->as.member.object, dest);
            emit(fs, pos_of(e), OP_GETMEMBER, dest, object, name_constant(fs, e->as.member.name));
            break;
        }
        case EXPR_LIST: list_to(fs, e, dest); break;
        case EXPR_DICT: dict_to(fs, e, dest); break;
    }
    fs->free_reg = mark;
}

// Whether computing `e` straight into a variable's register is the same as
// computing it aside and storing it: the register is written only by the
// expression's last instruction, after every read of it.
bool writes_target_last(const Expr* e) {
    return !(e->type == EXPR_BINARY && (is_and(e->as.binary.op) || is_or(e->as.binary.op)));
}

// Computes `e` into a variable's register `target` when that is safe, else
// into a temporary; returns the register holding the value.
int32_t expr_for_store(FnState* fs, const Expr* e, int32_t target) {
    if (target >= 0 && writes_target_last(e)) {
        expr_to(fs, e, target);
        return target;
    }
    return expr_any(fs, e);
}

// ---- Conditions ---------------------------------------------------------------------

void jump_if_false(FnState* fs, const Expr* e, std::vector<int32_t>* false_jumps);

void jump_if_true(FnState* fs, const Expr* e, std::vector<int32_t>* true_jumps) {
    check_depth(e);
    int32_t mark = fs->free_reg;
    if (e->type == EXPR_BINARY && is_or(e->as.binary.op)) {
        jump_if_true(fs, e->as.binary.left, true_jumps);
        jump_if_true(fs, e->as.binary.right, true_jumps);
    } else if (e->type == EXPR_BINARY && is_and(e->as.binary.op)) {
        std::vector<int32_t> false_jumps;
        jump_if_false(fs, e->as.binary.left, &false_jumps);
        jump_if_true(fs, e->as.binary.right, true_jumps);
        patch_all(fs, false_jumps, here(fs));
    } else if (e->type == EXPR_UNARY && (e->as.unary.op == TOKEN_BANG || e->as.unary.op == TOKEN_NOT)) {
        jump_if_false(fs, e->as.unary.operand, true_jumps);
    } else {
        int32_t r = expr_any(fs, e);
        true_jumps->push_back(emit(fs, pos_of(e), OP_JTRUE, r));
    }
    fs->free_reg = mark;
}

void jump_if_false(FnState* fs, const Expr* e, std::vector<int32_t>* false_jumps) {
    check_depth(e);
    int32_t mark = fs->free_reg;
    if (e->type == EXPR_BINARY && is_and(e->as.binary.op)) {
        jump_if_false(fs, e->as.binary.left, false_jumps);
        jump_if_false(fs, e->as.binary.right, false_jumps);
    } else if (e->type == EXPR_BINARY && is_or(e->as.binary.op)) {
        std::vector<int32_t> true_jumps;
        jump_if_true(fs, e->as.binary.left, &true_jumps);
        jump_if_false(fs, e->as.binary.right, false_jumps);
        patch_all(fs, true_jumps, here(fs));
    } else if (e->type == EXPR_UNARY && (e->as.unary.op == TOKEN_BANG || e->as.unary.op == TOKEN_NOT)) {
        jump_if_true(fs, e->as.unary.operand, false_jumps);
    } else if (e->type == EXPR_BINARY && is_comparison(e->as.binary.op) && !is_literal(e->as.binary.left)) {
        int32_t offset = operator_offset(e->as.binary.op);
        int32_t l = expr_any(fs, e->as.binary.left);
        const Expr* right = e->as.binary.right;
        int32_t imm;
        if (is_small_int(right, &imm))
            false_jumps->push_back(emit(fs, pos_of(e), opcode_at(OP_JEQI, offset), l, imm));
        else if (is_literal(right))
            false_jumps->push_back(emit(fs, pos_of(e), opcode_at(OP_JEQK, offset), l,
                                        add_constant(fs, constant_of_literal(right->as.literal.value))));
        else
            false_jumps->push_back(emit(fs, pos_of(e), opcode_at(OP_JEQ, offset), l, expr_any(fs, right)));
    } else {
        int32_t r = expr_any(fs, e);
        false_jumps->push_back(emit(fs, pos_of(e), OP_JFALSE, r));
    }
    fs->free_reg = mark;
}

// ---- Statements -----------------------------------------------------------------------

void stmt(FnState* fs, const Stmt* s);
Proto* compile_function(FnState* enclosing, const Stmt* decl);

void statements(FnState* fs, Stmt* const* list, int32_t count) {
    for (int32_t i = 0; i < count; i++) stmt(fs, list[i]);
}

void block_stmt(FnState* fs, const Stmt* s) {
    std::vector<const char*> names = block_names(s);
    if (names.empty()) {
        statements(fs, s->as.program.statements, s->as.program.statement_count);
        return;
    }
    open_scope(fs, s, names, pos_of(s));
    statements(fs, s->as.program.statements, s->as.program.statement_count);
    close_scope(fs);
}

void let_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    int32_t target = plain_target(fs, s->as.let.name);
    // The register is written by the value's last instruction, after every
    // read of the name inside it (which finds the binding further out when
    // this one is not made yet).
    int32_t r = expr_for_store(fs, s->as.let.value, target);
    define_name(fs, s->as.let.name, r, pos_of(s));
    fs->free_reg = mark;
}

void assign_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    const char* name = s->as.assign.name;
    Position at = pos_of(s);
    TokenType op = token_compound_operator(s->as.assign.op);
    int32_t direct = direct_register(fs, name);
    if (op == TOKEN_ASSIGN) {
        int32_t r = expr_for_store(fs, s->as.assign.value, direct);
        assign_name(fs, name, r, at);
    } else {
        // The value first, then the variable is read, combined and stored.
        int32_t offset = operator_offset(op);
        const Expr* value_expr = s->as.assign.value;
        int32_t imm;
        if (direct >= 0 && is_small_int(value_expr, &imm) && immediate_form(op, imm) != OP_NOP) {
            emit(fs, at, immediate_form(op, imm), direct, direct, imm);
            fs->free_reg = mark;
            return;
        }
        if (direct >= 0 && is_literal(value_expr)) {
            emit(fs, at, opcode_at(OP_ADDK, offset), direct, direct,
                 add_constant(fs, constant_of_literal(value_expr->as.literal.value)));
            fs->free_reg = mark;
            return;
        }
        int32_t value = expr_any(fs, value_expr);
        if (direct >= 0) {
            emit(fs, at, opcode_at(OP_ADD, offset), direct, direct, value);
        } else {
            int32_t current = alloc_reg(fs);
            read_name(fs, name, current, at, true);
            emit(fs, at, opcode_at(OP_ADD, offset), current, current, value);
            assign_name(fs, name, current, at);
        }
    }
    fs->free_reg = mark;
}

void index_assign_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    int32_t object = expr_any(fs, s->as.index_assign.object);
    const Expr* index_expr = s->as.index_assign.index;
    if (is_literal(index_expr)) {
        int32_t k = add_constant(fs, constant_of_literal(index_expr->as.literal.value));
        int32_t value = expr_any(fs, s->as.index_assign.value);
        emit(fs, pos_of(s), OP_SETINDEXK, object, k, value, 0, static_cast<uint16_t>(s->as.index_assign.op));
        fs->free_reg = mark;
        return;
    }
    int32_t index = expr_any(fs, index_expr);
    const Expr* value_expr = s->as.index_assign.value;
    if (s->as.index_assign.op == TOKEN_ASSIGN && is_literal(value_expr)) {
        emit(fs, pos_of(s), OP_SETINDEXV, object, index, add_constant(fs, constant_of_literal(value_expr->as.literal.value)));
        fs->free_reg = mark;
        return;
    }
    int32_t value = expr_any(fs, value_expr);
    emit(fs, pos_of(s), OP_SETINDEX, object, index, value, 0, static_cast<uint16_t>(s->as.index_assign.op));
    fs->free_reg = mark;
}

void member_assign_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    int32_t object = expr_any(fs, s->as.member_assign.object);
    int32_t value = expr_any(fs, s->as.member_assign.value);
    emit(fs, pos_of(s), OP_SETMEMBER, object, name_constant(fs, s->as.member_assign.name), value, 0,
         static_cast<uint16_t>(s->as.member_assign.op));
    fs->free_reg = mark;
}

void say_stmt(FnState* fs, const Stmt* s, bool newline) {
    for (int32_t i = 0; i < s->as.say.arg_count; i++) {
        if (i > 0) emit(fs, pos_of(s), OP_SPACE);
        int32_t mark = fs->free_reg;
        const Expr* arg = s->as.say.args[i];
        emit(fs, pos_of(arg), OP_PRINT, expr_any(fs, arg));
        fs->free_reg = mark;
    }
    emit(fs, pos_of(s), OP_ENDSAY, 0, 0, 0, 0, newline ? 1 : 0);
}

void if_stmt(FnState* fs, const Stmt* s) {
    std::vector<int32_t> false_jumps;
    jump_if_false(fs, s->as.if_stmt.condition, &false_jumps);
    size_t before = bound_snapshot(fs);
    stmt(fs, s->as.if_stmt.then_branch);
    bound_restore(fs, before);
    if (s->as.if_stmt.else_branch) {
        int32_t skip = emit(fs, pos_of(s), OP_JMP);
        patch_all(fs, false_jumps, here(fs));
        stmt(fs, s->as.if_stmt.else_branch);
        bound_restore(fs, before);
        patch_jump(fs, skip, here(fs));
    } else {
        patch_all(fs, false_jumps, here(fs));
    }
}

void while_stmt(FnState* fs, const Stmt* s) {
    int32_t head = here(fs);
    fs->loops.push_back(Loop{});
    std::vector<int32_t> exits;
    jump_if_false(fs, s->as.while_stmt.condition, &exits);
    size_t before = bound_snapshot(fs);
    stmt(fs, s->as.while_stmt.body);
    bound_restore(fs, before);
    emit(fs, pos_of(s), OP_LOOP, head);
    Loop loop = std::move(fs->loops.back());
    fs->loops.pop_back();
    patch_all(fs, exits, here(fs));
    patch_all(fs, loop.breaks, here(fs));
    patch_all(fs, loop.continues, head);
}

void for_in_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    Position at = pos_of(s);
    int32_t list = alloc_reg(fs);
    alloc_reg(fs);  // the position
    expr_to(fs, s->as.for_in.iterable, list);
    emit(fs, at, OP_FORPREP, list);
    const char* name = s->as.for_in.name;
    int32_t target = plain_target(fs, name);
    int32_t element = target >= 0 ? target : alloc_reg(fs);
    int32_t head = emit(fs, at, OP_FORNEXT, list, element);
    fs->loops.push_back(Loop{});
    size_t before = bound_snapshot(fs);
    if (target < 0)
        define_name(fs, name, element, at);
    else
        mark_bound(fs, target);
    stmt(fs, s->as.for_in.body);
    bound_restore(fs, before);
    emit(fs, at, OP_LOOP, head);
    Loop loop = std::move(fs->loops.back());
    fs->loops.pop_back();
    patch_jump(fs, head, here(fs));
    patch_all(fs, loop.breaks, here(fs));
    patch_all(fs, loop.continues, head);
    fs->free_reg = mark;
}

void fn_def_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    Proto* child = compile_function(fs, s);
    if (fs->child_count == fs->child_capacity) {
        int32_t capacity = fs->child_capacity ? fs->child_capacity * 2 : 4;
        auto* children = static_cast<Proto**>(gc_alloc(sizeof(Proto*) * static_cast<size_t>(capacity)));
        for (int32_t i = 0; i < fs->child_count; i++) children[i] = fs->children[i];
        fs->children = children;
        fs->child_capacity = capacity;
    }
    fs->children[fs->child_count++] = child;
    int32_t target = plain_target(fs, s->as.fn_def.name);
    int32_t r = target >= 0 ? target : alloc_reg(fs);
    emit(fs, pos_of(s), OP_CLOSURE, r, fs->child_count - 1);
    define_name(fs, s->as.fn_def.name, r, pos_of(s));
    fs->free_reg = mark;
}

void return_stmt(FnState* fs, const Stmt* s) {
    if (!s->as.ret.value) {
        emit(fs, pos_of(s), OP_RETNULL);
        return;
    }
    int32_t mark = fs->free_reg;
    emit(fs, pos_of(s), OP_RETURN, expr_any(fs, s->as.ret.value));
    fs->free_reg = mark;
}

// break and continue: to their loop; outside any loop a function returns
// null and the top level ends the statement.
void loop_jump(FnState* fs, const Stmt* s, bool is_break) {
    if (fs->loops.empty()) {
        if (fs->decl)
            emit(fs, pos_of(s), OP_RETNULL);
        else
            fs->statement_exits.push_back(emit(fs, pos_of(s), OP_JMP));
        return;
    }
    // A continue goes back to the loop's head, so it counts as an iteration
    // (and can be interrupted) like the loop's own jump back.
    int32_t jump = emit(fs, pos_of(s), is_break ? OP_JMP : OP_LOOP);
    if (is_break)
        fs->loops.back().breaks.push_back(jump);
    else
        fs->loops.back().continues.push_back(jump);
}

void import_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    const char* name = s->as.import.module_name;
    int32_t target = plain_target(fs, name);
    int32_t r = target >= 0 ? target : alloc_reg(fs);
    emit(fs, pos_of(s), OP_IMPORT, r, name_constant(fs, name));
    define_name(fs, name, r, pos_of(s));
    fs->free_reg = mark;
}

void expr_stmt(FnState* fs, const Stmt* s) {
    int32_t mark = fs->free_reg;
    int32_t r = alloc_reg(fs);
    expr_to(fs, s->as.expr.expr, r);
    fs->free_reg = mark;
}

void stmt(FnState* fs, const Stmt* s) {
    if (!s) return;
    switch (s->type) {
        case STMT_LET: let_stmt(fs, s); break;
        case STMT_ASSIGN: assign_stmt(fs, s); break;
        case STMT_INDEX_ASSIGN: index_assign_stmt(fs, s); break;
        case STMT_MEMBER_ASSIGN: member_assign_stmt(fs, s); break;
        case STMT_SAY: say_stmt(fs, s, true); break;
        case STMT_PRINT: say_stmt(fs, s, false); break;
        case STMT_IF: if_stmt(fs, s); break;
        case STMT_WHILE: while_stmt(fs, s); break;
        case STMT_FOR_IN: for_in_stmt(fs, s); break;
        case STMT_FN_DEF: fn_def_stmt(fs, s); break;
        case STMT_RETURN: return_stmt(fs, s); break;
        case STMT_BREAK: loop_jump(fs, s, true); break;
        case STMT_CONTINUE: loop_jump(fs, s, false); break;
        case STMT_BLOCK: block_stmt(fs, s); break;
        case STMT_EXPR: expr_stmt(fs, s); break;
        case STMT_IMPORT: import_stmt(fs, s); break;
        case STMT_PROGRAM: break;
    }
}

// ---- Finishing a function ------------------------------------------------------------

bool is_jump_in_c(Opcode op) {
    return (op >= OP_JEQ && op <= OP_JGEI) || (op >= OP_JEQK && op <= OP_JGEK) || op == OP_GATE || op == OP_FORNEXT ||
           op == OP_GETGLOBALG;
}

// A call of a global function whose first argument has a gate loads the
// callee and asks the gate in one instruction (the gate's place is the
// call's, which the fused instruction finds at its target).
void fuse_global_callees(FnState* fs) {
    size_t n = fs->code.size();
    std::vector<char> targeted(n + 1, 0);
    for (const Instr& ins : fs->code) {
        if (ins.op == OP_JMP || ins.op == OP_LOOP) targeted[static_cast<size_t>(ins.a)] = 1;
        if (ins.op == OP_JFALSE || ins.op == OP_JTRUE) targeted[static_cast<size_t>(ins.b)] = 1;
        if (is_jump_in_c(ins.op)) targeted[static_cast<size_t>(ins.c)] = 1;
    }
    for (size_t i = 0; i + 1 < n; i++) {
        Instr& load = fs->code[i];
        Instr& gate = fs->code[i + 1];
        if (load.op != OP_GETGLOBAL || load.x != 0 || gate.op != OP_GATE || gate.x != 0 || gate.a != load.a ||
            targeted[i + 1])
            continue;
        load = Instr{OP_GETGLOBALG, 0, load.a, load.b, gate.c, gate.b, nullptr};
        gate.op = OP_NOP;
    }
}

// Drops the NOPs (scope entries that needed no reset) and moves every jump
// target, gate link and call's preparation to the new positions.
void remove_nops(FnState* fs) {
    size_t n = fs->code.size();
    std::vector<int32_t> moved(n + 1);
    int32_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        moved[i] = kept;
        if (fs->code[i].op != OP_NOP) kept++;
    }
    moved[n] = kept;
    if (static_cast<size_t>(kept) == n) return;
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        Instr ins = fs->code[i];
        if (ins.op == OP_NOP) continue;
        if (ins.op == OP_JMP || ins.op == OP_LOOP) ins.a = moved[static_cast<size_t>(ins.a)];
        if (ins.op == OP_JFALSE || ins.op == OP_JTRUE) ins.b = moved[static_cast<size_t>(ins.b)];
        if (is_jump_in_c(ins.op)) ins.c = moved[static_cast<size_t>(ins.c)];
        if (ins.op == OP_GATE && ins.x) ins.d = moved[static_cast<size_t>(ins.d)];
        if (ins.op == OP_MCALL) ins.d = moved[static_cast<size_t>(ins.d)];
        fs->code[out] = ins;
        fs->lines[out] = fs->lines[i];
        fs->columns[out] = fs->columns[i];
        out++;
    }
    fs->code.resize(out);
    fs->lines.resize(out);
    fs->columns.resize(out);
}

template <class T>
T* gc_copy(const std::vector<T>& items, bool pointer_free) {
    if (items.empty()) return nullptr;
    size_t bytes = sizeof(T) * items.size();
    T* out = static_cast<T*>(pointer_free ? gc_alloc_atomic(bytes) : gc_alloc(bytes));
    for (size_t i = 0; i < items.size(); i++) out[i] = items[i];
    return out;
}

Proto* finish(FnState* fs, const char* name, int32_t param_count) {
    fuse_global_callees(fs);
    remove_nops(fs);
    auto* proto = static_cast<Proto*>(gc_alloc(sizeof(Proto)));
    proto->name = name;
    proto->source = fs->compiler->source;
    proto->code = gc_copy(fs->code, true);
    proto->lines = gc_copy(fs->lines, true);
    proto->columns = gc_copy(fs->columns, true);
    proto->constants = gc_copy(fs->constants, false);
    proto->children = fs->children;
    proto->candidates = gc_copy(fs->candidates, true);
    proto->chains = gc_copy(fs->chains, true);
    proto->upvalue_sources = gc_copy(fs->upvalues, true);
    proto->code_count = static_cast<int32_t>(fs->code.size());
    proto->constant_count = static_cast<int32_t>(fs->constants.size());
    proto->child_count = fs->child_count;
    proto->chain_count = static_cast<int32_t>(fs->chains.size());
    proto->param_count = param_count;
    proto->upvalue_count = static_cast<int32_t>(fs->upvalues.size());
    proto->register_count = fs->max_reg > 0 ? fs->max_reg : 1;
    proto->threaded = false;
    return proto;
}

Proto* compile_function(FnState* enclosing, const Stmt* decl) {
    FnState fs;
    fs.enclosing = enclosing;
    fs.compiler = enclosing->compiler;
    fs.decl = decl;
    open_scope(&fs, decl, function_names(decl), pos_of(decl), decl->as.fn_def.param_count);
    Stmt* const* list;
    int32_t count;
    function_statements(decl, &list, &count);
    statements(&fs, list, count);
    emit(&fs, pos_of(decl), OP_RETNULL);
    close_scope(&fs);
    return finish(&fs, decl->as.fn_def.name, decl->as.fn_def.param_count);
}

}  // namespace

Proto* compile_program(Stmt* program, Globals* globals, bool show_values) {
    Compiler compiler{globals, {}, show_values, program->as.program.source};
    CaptureScan scan;
    scan.captured = &compiler.captured;
    scan.globals = globals;
    scan.functions.push_back(0);
    scan_stmt(&scan, program);
    FnState fs;
    fs.enclosing = nullptr;
    fs.compiler = &compiler;
    fs.decl = nullptr;
    fs.first_temp = fs.free_reg = fs.max_reg = globals->count;
    fs.bound.resize(static_cast<size_t>(globals->count));
    for (int32_t i = 0; i < globals->count; i++) fs.bound[static_cast<size_t>(i)] = globals_bound(globals, i);
    for (int32_t i = 0; i < program->as.program.statement_count; i++) {
        const Stmt* s = program->as.program.statements[i];
        if (show_values && s && s->type == STMT_EXPR) {
            // The REPL shows the value of an expression statement.
            int32_t r = alloc_reg(&fs);
            expr_to(&fs, s->as.expr.expr, r);
            emit(&fs, pos_of(s), OP_SHOW, r);
            fs.free_reg = fs.first_temp;
            continue;
        }
        stmt(&fs, s);
        patch_all(&fs, fs.statement_exits, here(&fs));
        fs.statement_exits.clear();
    }
    emit(&fs, Position{program->line, program->column}, OP_RETNULL);
    return finish(&fs, nullptr, 0);
}

const char* opcode_name(Opcode op) {
    static const char* const names[] = {
#define ORVI_OPCODE_NAME(name) #name,
        ORVI_OPCODES(ORVI_OPCODE_NAME)
#undef ORVI_OPCODE_NAME
    };
    return op < OP_COUNT ? names[op] : "?";
}

char* proto_dump(const Proto* proto) {
    StringBuilder sb;
    sb_init(&sb);
    for (int32_t i = 0; i < proto->code_count; i++) {
        const Instr& ins = proto->code[i];
        char line[160];
        snprintf(line, sizeof line, "%d %s %d %d %d %d x%u @%d\n", i, opcode_name(ins.op), ins.a, ins.b, ins.c, ins.d,
                 ins.x, proto->lines[i]);
        sb_append(&sb, line);
    }
    for (int32_t i = 0; i < proto->child_count; i++) {
        char* child = proto_dump(proto->children[i]);
        sb_append(&sb, "-- ");
        sb_append(&sb, proto->children[i]->name ? proto->children[i]->name : "?");
        sb_append(&sb, "\n");
        sb_append(&sb, child);
        orvi_free(child);
    }
    return sb_finish(&sb);
}
