// The virtual machine: one dispatch loop over the instructions of
// bytecode.h, threaded with computed goto where the compiler has it (a
// switch elsewhere). Numbers of one kind are answered inline by every
// operator; everything else goes to the general forms of operators.cpp and
// access.cpp, out of line.
//
// Errors are C++ exceptions (OrviError). The loop saves the running
// instruction in its frame before anything that can raise one; execute()
// then notes where it happened as it passes: the failing instruction's line
// and column, then each frame it leaves, with the call that made it.
#include "vm.h"

#include <cstdio>
#include <cstring>

#include <gc/gc.h>
#include <gc/gc_mark.h>

#include "access.h"
#include "common.h"
#include "compiler.h"
#include "debug.h"
#include "methods.h"
#include "operators.h"

namespace {

// How a run of the loop was entered, and so what it owns when it ends.
enum class Entry {
    Program,   // a program's top level: its own frame
    Call,      // a function called from native code: its own frame
    Argument,  // an argument a method asks for: code of the frame running
};

constexpr int32_t FIRST_STACK_SLOTS = 1024;
constexpr int32_t FIRST_FRAMES = 64;

int32_t line_at(const Proto* proto, const Instr* ins) { return proto->lines[ins - proto->code]; }
int32_t column_at(const Proto* proto, const Instr* ins) { return proto->columns[ins - proto->code]; }

// ---- The stack and the frames ------------------------------------------------------------

// Moves the value stack to a block of at least `needed` slots; frames
// follow. Callers reload every register pointer they hold.
[[gnu::noinline]] void grow_stack(Vm* vm, size_t needed) {
    size_t used = static_cast<size_t>(vm->stack_end - vm->stack);
    size_t capacity = used * 2;
    while (capacity < needed) capacity *= 2;
    auto* stack = static_cast<Value*>(gc_alloc(sizeof(Value) * capacity));
    memcpy(static_cast<void*>(stack), vm->stack, sizeof(Value) * used);
    for (int32_t i = 0; i <= vm->depth; i++) vm->frames[i].base = stack + (vm->frames[i].base - vm->stack);
    vm->high_water = stack + (vm->high_water - vm->stack);
    gc_release(vm->stack);
    vm->stack = stack;
    vm->stack_end = stack + capacity;
    vm->globals.values = stack;
    vm->globals.capacity = static_cast<int32_t>(capacity);
}

// Room for `slots` registers from `base` (a pointer into the stack);
// returns `base` where it is now.
inline Value* ensure_stack(Vm* vm, Value* base, int32_t slots) {
    if (base + slots <= vm->stack_end) return base;
    size_t offset = static_cast<size_t>(base - vm->stack);
    grow_stack(vm, offset + static_cast<size_t>(slots));
    return vm->stack + offset;
}

[[gnu::noinline]] void grow_frames(Vm* vm) {
    int32_t capacity = vm->frame_capacity * 2;
    if (capacity > VM_MAX_DEPTH) capacity = VM_MAX_DEPTH;
    auto* frames = static_cast<VmFrame*>(gc_alloc(sizeof(VmFrame) * static_cast<size_t>(capacity)));
    memcpy(static_cast<void*>(frames), vm->frames, sizeof(VmFrame) * static_cast<size_t>(vm->frame_capacity));
    gc_release(vm->frames);
    vm->frames = frames;
    vm->frame_capacity = capacity;
}

// ---- Stale registers ---------------------------------------------------------------------
// Registers above the running frame still hold what the frames that
// returned left there, and the stack is scanned whole: a dropped list would
// stay alive until its register is used again. Each collection therefore
// starts by clearing them, up to the highest register used since the last.

Vm* running_vm;  // the machine whose stack the collector must see right

// The first register above those of the running frame.
inline Value* frame_top(Vm* vm) {
    VmFrame* frame = &vm->frames[vm->depth];
    return frame->base + frame->function->proto->register_count;
}

void clear_stale_registers() {
    Vm* vm = running_vm;
    if (!vm || !vm->stack) return;
    Value* top = vm->depth >= 0 ? frame_top(vm) : vm->stack + vm->globals.count;
    if (top < vm->high_water) memset(static_cast<void*>(top), 0, sizeof(Value) * static_cast<size_t>(vm->high_water - top));
    vm->high_water = top;
}

[[gnu::noinline, gnu::cold]] void too_deep(int32_t line, int32_t column) {
    orvi_panic_at_column(line, column, "Maximum recursion depth exceeded");
}

// Room for one more frame, or the recursion error at the call.
[[gnu::noinline]] void frames_full(Vm* vm, int32_t line, int32_t column) {
    if (vm->depth + 1 >= VM_MAX_DEPTH) too_deep(line, column);
    grow_frames(vm);
}

// Fills in frame depth + 1 for `function` with registers from `base`; the
// caller has made room for it.
inline void place_frame(Vm* vm, FunctionValue* function, Value* base) {
    VmFrame* frame = &vm->frames[++vm->depth];
    frame->function = function;
    frame->base = base;
    frame->pc = function->proto->code;
    Value* top = base + function->proto->register_count;
    if (top > vm->high_water) vm->high_water = top;
}

// The frame capacity never passes VM_MAX_DEPTH, so one comparison serves
// both the growth and the limit.
inline void push_frame(Vm* vm, FunctionValue* function, Value* base, int32_t line, int32_t column) {
    if (__builtin_expect(vm->depth + 1 >= vm->frame_capacity, 0)) frames_full(vm, line, column);
    place_frame(vm, function, base);
}

// A native call's argument registers are temporaries that nothing reads
// again; cleared, they keep nothing alive while the frame runs on.
inline void drop_arguments(Value* args, int32_t count) {
    for (int32_t i = 0; i < count; i++) args[i].as.integer = 0;
}

// ---- Names found by their chain ------------------------------------------------------------

inline Value* candidate_slot(Vm* vm, VmFrame* frame, const Candidate& c) {
    switch (c.kind) {
        case CAND_REG: return &frame->base[c.index];
        case CAND_BOX: return &frame->base[c.index].as.box->value;
        case CAND_UPVAL: return &frame->function->upvalues[c.index]->value;
        case CAND_GLOBAL: return &vm->globals.values[c.index];
    }
    ORVI_UNREACHABLE();
}

// The binding of a name that its chain finds first, or null.
Value* chain_slot(Vm* vm, VmFrame* frame, int32_t chain_index) {
    const Proto* proto = frame->function->proto;
    const NameChain& chain = proto->chains[chain_index];
    for (int32_t i = 0; i < chain.count; i++) {
        Value* slot = candidate_slot(vm, frame, proto->candidates[chain.first + i]);
        if (slot->type != VAL_UNBOUND) return slot;
    }
    return nullptr;
}

// How a name was used when no binding answered: the error each use reports.
enum class NameUse { Read = 0, Compound = 1, Assign = 2 };

[[noreturn, gnu::noinline, gnu::cold]] void name_unbound(const Proto* proto, const Instr* ins, const char* name,
                                                         NameUse use) {
    int32_t line = line_at(proto, ins);
    int32_t column = column_at(proto, ins);
    if (use == NameUse::Compound) orvi_panic_at_column(line, column, "Variable '%s' not found for compound assignment", name);
    if (use == NameUse::Assign) orvi_panic_at_column(line, column, "Cannot assign to undeclared variable '%s'", name);
    orvi_panic_at_column(line, column, "Runtime Error: Undefined variable '%s'", name);
}

[[gnu::noinline]] Value chain_read(Vm* vm, VmFrame* frame, const Instr* ins, int32_t chain_index, bool compound) {
    Value* slot = chain_slot(vm, frame, chain_index);
    if (slot) return *slot;
    const Proto* proto = frame->function->proto;
    name_unbound(proto, ins, proto->chains[chain_index].name, compound ? NameUse::Compound : NameUse::Read);
}

[[gnu::noinline]] void chain_store(Vm* vm, VmFrame* frame, const Instr* ins, int32_t chain_index, Value value) {
    Value* slot = chain_slot(vm, frame, chain_index);
    const Proto* proto = frame->function->proto;
    if (!slot) name_unbound(proto, ins, proto->chains[chain_index].name, NameUse::Assign);
    *slot = value;
}

// A global slot read or assigned while unbound; `use` as NameUse.
[[noreturn, gnu::noinline, gnu::cold]] void global_unbound(Vm* vm, const Proto* proto, const Instr* ins, int32_t slot,
                                                           int use) {
    name_unbound(proto, ins, vm->globals.names[slot], static_cast<NameUse>(use));
}

// ---- Calls --------------------------------------------------------------------------------

[[gnu::noinline, gnu::cold]] void not_callable(const Proto* proto, const Instr* ins) {
    orvi_panic_at_column(line_at(proto, ins), column_at(proto, ins), "Attempted to call a non-function value");
}

// How many arguments a callee takes (the others are not evaluated); a value
// that cannot be called is an error of the call.
inline int32_t arguments_taken(Value target, const Proto* proto, const Instr* ins) {
    switch (target.type) {
        case VAL_FUNCTION: return target.as.function->proto->param_count;
        case VAL_METHOD: return target.as.method->fn1 ? 1 : target.as.method->min_args;
        case VAL_BUILTIN: return INT32_MAX;
        default: not_callable(proto, ins);
    }
    return 0;
}

// Starts a user-function call whose `argc` arguments (as many as it takes)
// are at `args`: missing parameters are null.
// The stack has no room for a frame of `slots` registers at `args`: grown,
// or the recursion error at the call.
[[gnu::noinline]] Value* stack_full(Vm* vm, Value* args, int32_t slots, const Proto* caller, const Instr* ins) {
    if (static_cast<size_t>(args - vm->stack) + static_cast<size_t>(slots) > VM_MAX_STACK_SLOTS)
        too_deep(line_at(caller, ins), column_at(caller, ins));
    return ensure_stack(vm, args, slots);
}

[[gnu::noinline]] void frames_full_at(Vm* vm, const Proto* caller, const Instr* ins) {
    frames_full(vm, line_at(caller, ins), column_at(caller, ins));
}

inline Value* enter_function(Vm* vm, FunctionValue* function, Value* args, int32_t argc, const Proto* caller,
                             const Instr* ins) {
    const Proto* proto = function->proto;
    if (__builtin_expect(args + proto->register_count > vm->stack_end, 0))
        args = stack_full(vm, args, proto->register_count, caller, ins);
    for (int32_t i = argc; i < proto->param_count; i++) args[i] = val_null();
    // (The place of a call is worked out only for its error.)
    if (__builtin_expect(vm->depth + 1 >= vm->frame_capacity, 0)) frames_full_at(vm, caller, ins);
    place_frame(vm, function, args);
    orvi_step();
    orvi_check_interrupt();
    return args;
}

Value execute(Vm* vm, int32_t entry_depth, Entry entry, int32_t call_line);

// A built-in method's view of the call that runs it: arguments it asks for
// are evaluated by running their code in the caller's frame.
struct MethodSite {
    MethodArgs args;  // first: the method's view of this record
    Vm* vm;
    int32_t depth;
    int32_t base;        // the call's first register
    int32_t first_code;  // where the arguments' code starts
    int32_t finish;      // the call instruction, where it ends
    int32_t line;
};

// The gate before argument `index` of a method call, or -1 when the
// argument is inert (evaluated already, with no gate).
int32_t gate_of_argument(const Instr* code, const MethodSite* site, int32_t index) {
    // The first gate follows the inert arguments before it, one instruction each.
    int32_t at = site->first_code;
    while (at < site->finish && !(code[at].op == OP_GATE && code[at].a == site->base)) at++;
    while (at < site->finish && code[at].b != index) at = code[at].d;
    return at < site->finish ? at : -1;
}

Value site_argument(MethodArgs* args, int32_t index) {
    auto* site = reinterpret_cast<MethodSite*>(args);
    Vm* vm = site->vm;
    VmFrame* frame = &vm->frames[site->depth];
    Instr* code = frame->function->proto->code;
    int32_t gate = gate_of_argument(code, site, index);
    if (gate < 0) return frame->base[site->base + 2 + index];
    // The argument's code runs in a nested loop on the native stack, so a
    // recursion through such arguments is bounded by that stack.
    if (orvi_stack_exhausted()) too_deep(site->line, 0);
    int32_t saved_depth = vm->stop_depth;
    int32_t saved_base = vm->stop_base;
    vm->stop_depth = site->depth;
    vm->stop_base = site->base;
    frame->pc = code + gate + 1;
    try {
        execute(vm, site->depth, Entry::Argument, 0);
    } catch (...) {
        vm->stop_depth = saved_depth;
        vm->stop_base = saved_base;
        throw;
    }
    vm->stop_depth = saved_depth;
    vm->stop_base = saved_base;
    return vm->frames[site->depth].base[site->base + 2 + index];
}

Value site_call(MethodArgs* args, Value callee, int32_t argc, Value* argv) {
    auto* site = reinterpret_cast<MethodSite*>(args);
    return vm_call_value(site->vm, callee, argc, argv, site->line);
}

int32_t site_line(MethodArgs* args) { return reinterpret_cast<MethodSite*>(args)->line; }

const MethodHost method_host{site_argument, site_call, site_line};

// The method row for a receiver's type and a call's name, remembered in the
// instruction (the name and the number of arguments are fixed there).
const MethodRow* method_for(Instr* ins, const Proto* proto, ValueType type) {
    int32_t cached = ins->d;
    if (cached && (cached >> 16) == type + 1) return method_by_id(cached & 0xffff);
    ObjString* name = proto->constants[ins->b].as.string;
    const MethodRow* row = method_lookup(type, orvi_intern_len(name->chars, static_cast<size_t>(name->length)), ins->x);
    ins->d = ((type + 1) << 16) | (row ? method_id(row) : 0);
    return row;
}

// Whether a dictionary has an entry of the method's name, which then wins
// over a built-in method that gives way to entries.
bool entry_shadows(Value receiver, const MethodRow* row, ObjString* name) {
    return row->entry_first && receiver.type == VAL_DICT &&
           dict_slot_of(receiver.as.dict, name->chars, static_cast<size_t>(name->length)) >= 0;
}

// What receiver.name(...) calls: a built-in method, or the member's value.
// Out of line, like every path that calls out with values in hand: the loop's
// own frame lives as long as the program, and a value spilled into it on a
// rare path would stay there, keeping whatever it points to alive.
[[gnu::noinline]] Value method_target(Instr* ins, const Proto* proto, Value receiver) {
    ObjString* name = proto->constants[ins->b].as.string;
    if (receiver.type != VAL_MODULE) {
        const MethodRow* row = method_for(ins, proto, receiver.type);
        if (row && !entry_shadows(receiver, row, name)) {
            Value v;
            v.type = VAL_METHOD;
            v.as.method = row;
            return v;
        }
    }
    return access_member(receiver, name, line_at(proto, ins), &ins->c);
}

[[gnu::noinline]] Value call_method(Vm* vm, const Instr* ins, const Proto* proto, const MethodRow* row, Value* call) {
    if (row->fn1) return row->fn1(call[0], call[2]);
    int32_t argc = ins->b;
    int32_t given = row->min_args < argc ? row->min_args : argc;
    MethodSite site{{argc, given, call + 2, &method_host},
                    vm,
                    vm->depth,
                    static_cast<int32_t>(call - vm->frames[vm->depth].base),
                    ins->d + 1,
                    static_cast<int32_t>(ins - proto->code),
                    line_at(proto, ins)};
    return row->fn(call[0], &site.args);
}

// ---- Printing ------------------------------------------------------------------------------

void say_space() { orvi_out_char(' '); }

void say_end(bool newline) {
    if (newline) orvi_out_char('\n');
    orvi_statement_output_done();
}

// ---- Errors on their way out -----------------------------------------------------------------

void note_function(OrviError& error, const FunctionValue* function) {
    const Proto* proto = function->proto;
    const SourceText* source = proto->source;
    const char* name = function->name ? function->name : (proto->name ? proto->name : "anonymous");
    if (source)
        orvi_error_note_region(error, name, source->name, source->text, static_cast<size_t>(source->length));
    else
        orvi_error_note_region(error, name, nullptr, nullptr, 0);
}

void note_program(OrviError& error, const Proto* proto) {
    const SourceText* source = proto->source;
    if (source)
        orvi_error_note_region(error, nullptr, source->name, source->text, static_cast<size_t>(source->length));
    else
        orvi_error_note_region(error, nullptr, nullptr, nullptr, 0);
}

// Leaves the frames an error passes: the failing instruction of the
// running frame, then each frame with the call that made it.
[[gnu::cold, gnu::noinline]] void unwind_noting(Vm* vm, OrviError& error, const Instr* failing, int32_t entry_depth,
                                                Entry entry, int32_t call_line) {
    const Proto* running = vm->frames[vm->depth].function->proto;
    orvi_error_note_node(error, line_at(running, failing), column_at(running, failing));
    for (; vm->depth > entry_depth; vm->depth--) {
        note_function(error, vm->frames[vm->depth].function);
        const VmFrame& caller = vm->frames[vm->depth - 1];
        orvi_error_note_call(error, line_at(caller.function->proto, caller.pc));
    }
    if (entry == Entry::Call) {
        note_function(error, vm->frames[vm->depth].function);
        orvi_error_note_call(error, call_line);
        vm->depth--;
    } else if (entry == Entry::Program) {
        note_program(error, vm->frames[vm->depth].function->proto);
        vm->depth--;
    }
}

void unwind_quietly(Vm* vm, int32_t entry_depth, Entry entry) {
    vm->depth = entry == Entry::Argument ? entry_depth : entry_depth - 1;
}

// ---- Checking the compiler's registers ------------------------------------------------------
// With ORVI_CHECK_REGISTERS, every register an instruction reads directly
// must hold a value: a variable the compiler took for bound is bound, and a
// box is only read by the instructions for boxes.

#ifdef ORVI_CHECK_REGISTERS
enum : unsigned { READS_A = 1, READS_B = 2, READS_C = 4, READS_RANGE = 8, BOX_A = 16, BOX_B = 32 };

unsigned operands_read(Opcode op) {
    if ((op >= OP_ADD && op <= OP_MOD) || (op >= OP_ADDF && op <= OP_DIVF)) return READS_B | READS_C;
    if (op >= OP_ADDK && op <= OP_MODK) return READS_B;
    if (op >= OP_KADD && op <= OP_KMOD) return READS_C;
    if (op >= OP_EQ && op <= OP_GE) return READS_B | READS_C;
    if (op >= OP_EQK && op <= OP_GEK) return READS_B;
    if (op >= OP_KEQ && op <= OP_KGE) return READS_C;
    if (op >= OP_ADDI && op <= OP_MODI) return READS_B;
    if (op >= OP_JEQ && op <= OP_JGE) return READS_A | READS_B;
    if ((op >= OP_JEQI && op <= OP_JGEI) || (op >= OP_JEQK && op <= OP_JGEK)) return READS_A;
    switch (op) {
        case OP_MOVE:
        case OP_DEFGLOBAL:
        case OP_SETGLOBAL:
        case OP_SETUPVAL:
        case OP_SETNAME:
        case OP_NEG:
        case OP_NOT:
        case OP_GETINDEXK:
        case OP_GETMEMBER: return READS_B;
        case OP_GETGLOBALG: return 0;
        case OP_BOXPARAM:
        case OP_JFALSE:
        case OP_JTRUE:
        case OP_GATE:
        case OP_CALL:
        case OP_MPREP:
        case OP_MCALL:
        case OP_RETURN:
        case OP_PRINT:
        case OP_FORPREP:
        case OP_FORNEXT:
        case OP_SHOW: return READS_A;
        case OP_GETBOX: return BOX_B;
        case OP_SETBOX: return BOX_A | READS_B;
        case OP_BINOP:
        case OP_GETINDEX: return READS_B | READS_C;
        case OP_SETINDEXV: return READS_A | READS_B;
        case OP_SETINDEX: return READS_A | READS_B | READS_C;
        case OP_SETINDEXK:
        case OP_SETMEMBER: return READS_A | READS_C;
        case OP_NEWLIST:
        case OP_NEWDICT: return READS_RANGE;
        default: return 0;
    }
}

void check_value(const Value& v, const Instr* ip, const char* what) {
    if (v.type == VAL_UNBOUND || v.type == VAL_BOX) {
        fprintf(stderr, "%s: %s reads register holding %s\n", opcode_name(ip->op), what,
                v.type == VAL_UNBOUND ? "no binding" : "a box");
        ORVI_ASSERT(false, "an instruction reads a register that holds no value");
    }
}

void check_registers(const Instr* ip, const Value* R) {
    unsigned reads = operands_read(ip->op);
    if (reads & READS_A) check_value(R[ip->a], ip, "a");
    if (reads & READS_B) check_value(R[ip->b], ip, "b");
    if (reads & READS_C) check_value(R[ip->c], ip, "c");
    if (reads & READS_RANGE)
        for (int32_t i = 0; i < ip->c; i++) check_value(R[ip->b + i], ip, "an element");
    if (reads & BOX_A) ORVI_ASSERT(R[ip->a].type == VAL_BOX, "a box instruction finds no box");
    if (reads & BOX_B) ORVI_ASSERT(R[ip->b].type == VAL_BOX, "a box instruction finds no box");
}
#define CHECK_REGISTERS() check_registers(ip, R)
#else
#define CHECK_REGISTERS() ((void)0)
#endif

// ---- Operators inline ----------------------------------------------------------------------
// Two integers or two floats are answered here, the result written straight
// into its register; false leaves every other case (and every error) to the
// general form.

template <TokenType Op>
inline bool fast_binary(const Value* x, const Value* y, Value* d) {
    if (x->type == VAL_INT && y->type == VAL_INT) {
        int64_t a = x->as.integer;
        int64_t b = y->as.integer;
        if constexpr (Op == TOKEN_PLUS) {
            d->as.integer = op_wrap_add(a, b);
        } else if constexpr (Op == TOKEN_MINUS) {
            d->as.integer = op_wrap_sub(a, b);
        } else if constexpr (Op == TOKEN_STAR) {
            d->as.integer = op_wrap_mul(a, b);
        } else if constexpr (Op == TOKEN_SLASH) {
            if (b == 0) return false;
            d->as.number = static_cast<double>(a) / static_cast<double>(b);
            d->type = VAL_FLOAT;
            return true;
        } else if constexpr (Op == TOKEN_PERCENT) {
            if (b == 0 || b == -1) return false;
            d->as.integer = a % b;
        } else {
            bool holds = Op == TOKEN_LT ? a < b : Op == TOKEN_LE ? a <= b : Op == TOKEN_GT ? a > b : Op == TOKEN_GE ? a >= b
                                               : Op == TOKEN_EQ ? a == b : a != b;
            d->as.integer = holds;
            d->type = VAL_BOOL;
            return true;
        }
        d->type = VAL_INT;
        return true;
    }
    if (x->type == VAL_FLOAT && y->type == VAL_FLOAT) {
        double a = x->as.number;
        double b = y->as.number;
        if constexpr (Op == TOKEN_PERCENT) {
            return false;
        } else if constexpr (Op == TOKEN_PLUS || Op == TOKEN_MINUS || Op == TOKEN_STAR || Op == TOKEN_SLASH) {
            if (Op == TOKEN_SLASH && b == 0.0) return false;
            d->as.number = Op == TOKEN_PLUS ? a + b : Op == TOKEN_MINUS ? a - b : Op == TOKEN_STAR ? a * b : a / b;
            d->type = VAL_FLOAT;
            return true;
        } else {
            Value out;
            op_float_binary(Op, a, b, &out);
            d->as.integer = out.as.boolean;
            d->type = VAL_BOOL;
            return true;
        }
    }
    return false;
}

// The general form into register `dest`, out of line.
[[gnu::noinline]] void slow_binary(TokenType op, Value x, Value y, Value* dest, int32_t line) {
    *dest = op_binary_general(op, x, y, line);
}

template <TokenType Op>
inline bool fast_compare(const Value* x, const Value* y, bool* holds) {
    Value out;
    if (!fast_binary<Op>(x, y, &out)) return false;
    *holds = out.as.integer != 0;
    return true;
}

[[gnu::noinline]] bool slow_compare(TokenType op, Value x, Value y, int32_t line) {
    return op_truthy(op_binary_general(op, x, y, line));
}

[[gnu::noinline]] Value slow_index(Value object, Value index, int32_t line) { return access_index(object, index, line); }

// ---- The loop --------------------------------------------------------------------------------

#if defined(__GNUC__) && !defined(ORVI_SWITCH_DISPATCH)
#define ORVI_COMPUTED_GOTO 1
#endif

// Runs frames[entry_depth] (and the calls it makes) until it returns, or,
// for an argument, until that argument's code ends. Before anything that can
// raise an error, the running frame's `pc` is set to the instruction
// (SAVE_PC), so that execute() knows where the error happened.
Value run(Vm* vm, int32_t entry_depth) {
    VmFrame* frame = &vm->frames[vm->depth];
    Instr* ip = frame->pc;
    Value* R = frame->base;
    const Proto* proto = frame->function->proto;
    const Value* K = proto->constants;
    Value* G = vm->globals.values;

#define LINE() line_at(proto, ip)
#define COLUMN() column_at(proto, ip)
#define SAVE_PC() (frame->pc = ip)
// After anything that may run other code (a call, a method): the stack and
// the frames may have moved.
#define RELOAD()                            \
    do {                                    \
        frame = &vm->frames[vm->depth];     \
        R = frame->base;                    \
        G = vm->globals.values;             \
    } while (0)
#define ENTER_FRAME()                          \
    do {                                       \
        frame = &vm->frames[vm->depth];        \
        R = frame->base;                       \
        proto = frame->function->proto;        \
        K = proto->constants;                  \
        ip = frame->pc;                        \
        G = vm->globals.values;                \
    } while (0)

#ifdef ORVI_COMPUTED_GOTO
    static void* const labels[] = {
#define ORVI_LABEL(name) &&L_##name,
        ORVI_OPCODES(ORVI_LABEL)
#undef ORVI_LABEL
    };
#define CASE(name) L_##name:
#define DISPATCH()            \
    do {                      \
        CHECK_REGISTERS();    \
        goto* ip->handler;    \
    } while (0)
// Fills in the handler of every instruction of a function on its first run.
#define THREAD(p)                                                                         \
    do {                                                                                  \
        if (__builtin_expect(!(p)->threaded, 0)) {                                        \
            for (int32_t i_ = 0; i_ < (p)->code_count; i_++) (p)->code[i_].handler = labels[(p)->code[i_].op]; \
            const_cast<Proto*>(p)->threaded = true;                                       \
        }                                                                                 \
    } while (0)
// Quickening rewrites an instruction, handler and all.
#define REWRITE(to)                  \
    do {                             \
        ip->op = (to);               \
        ip->handler = labels[(to)];  \
    } while (0)
#else
#define CASE(name) case OP_##name:
#define DISPATCH() goto dispatch
#define THREAD(p) ((void)0)
#define REWRITE(to) (ip->op = (to))
#endif
#define NEXT()      \
    do {            \
        ip++;       \
        DISPATCH(); \
    } while (0)
#define JUMP(target)                 \
    do {                             \
        ip = proto->code + (target); \
        DISPATCH();                  \
    } while (0)

#define BINARY(OP, X, Y)                                               \
    do {                                                               \
        const Value* x_ = (X);                                         \
        const Value* y_ = (Y);                                         \
        if (!fast_binary<OP>(x_, y_, &R[ip->a])) {                     \
            SAVE_PC();                                                 \
            slow_binary(OP, *x_, *y_, &R[ip->a], LINE());              \
        }                                                              \
        NEXT();                                                        \
    } while (0)

// A comparison that decides a jump: on to the next instruction when it
// holds, else to the target.
#define COMPARE_JUMP(OP, X, Y)                                         \
    do {                                                               \
        const Value* x_ = (X);                                         \
        const Value* y_ = (Y);                                         \
        bool holds_;                                                   \
        if (!fast_compare<OP>(x_, y_, &holds_)) {                      \
            SAVE_PC();                                                 \
            holds_ = slow_compare(OP, *x_, *y_, LINE());               \
        }                                                              \
        if (holds_) NEXT();                                            \
        JUMP(ip->c);                                                   \
    } while (0)

#ifdef ORVI_COMPUTED_GOTO
    THREAD(proto);
    DISPATCH();
#else
dispatch:
    CHECK_REGISTERS();
    switch (ip->op) {
#endif
    CASE(NOP) NEXT();
    CASE(LOADK) R[ip->a] = K[ip->b]; NEXT();
    CASE(LOADNULL) R[ip->a] = val_null(); NEXT();
    CASE(MOVE) R[ip->a] = R[ip->b]; NEXT();
    CASE(RESET) {
        for (int32_t i = 0; i < ip->b; i++) R[ip->a + i].type = VAL_UNBOUND;
        NEXT();
    }
    CASE(NEWBOX) {
        auto* box = static_cast<Box*>(gc_alloc(sizeof(Box)));
        box->value = val_unbound();
        R[ip->a].type = VAL_BOX;
        R[ip->a].as.box = box;
        NEXT();
    }
    CASE(BOXPARAM) {
        auto* box = static_cast<Box*>(gc_alloc(sizeof(Box)));
        box->value = R[ip->a];
        R[ip->a].type = VAL_BOX;
        R[ip->a].as.box = box;
        NEXT();
    }
    CASE(GETGLOBAL) {
        const Value* g = &G[ip->b];
        if (__builtin_expect(g->type == VAL_UNBOUND, 0)) {
            SAVE_PC();
            global_unbound(vm, proto, ip, ip->b, ip->x);
        }
        R[ip->a] = *g;
        NEXT();
    }
    CASE(DEFGLOBAL) G[ip->a] = R[ip->b]; NEXT();
    CASE(SETGLOBAL) {
        if (__builtin_expect(G[ip->a].type == VAL_UNBOUND, 0)) {
            SAVE_PC();
            global_unbound(vm, proto, ip, ip->a, 2);
        }
        G[ip->a] = R[ip->b];
        NEXT();
    }
// A variable's value, or when it is not bound yet, its name's chain.
#define READ_OR_CHAIN(SOURCE)                                      \
    do {                                                           \
        const Value* v_ = (SOURCE);                                \
        if (v_->type != VAL_UNBOUND) {                             \
            R[ip->a] = *v_;                                        \
            NEXT();                                                \
        }                                                          \
        SAVE_PC();                                                 \
        R[ip->a] = chain_read(vm, frame, ip, ip->c, false);        \
        NEXT();                                                    \
    } while (0)
    CASE(GETREGC) READ_OR_CHAIN(&R[ip->b]);
    CASE(GETBOX) READ_OR_CHAIN(&R[ip->b].as.box->value);
    CASE(SETBOX) R[ip->a].as.box->value = R[ip->b]; NEXT();
    CASE(GETUPVAL) READ_OR_CHAIN(&frame->function->upvalues[ip->b]->value);
#undef READ_OR_CHAIN
    CASE(SETUPVAL) {
        Box* box = frame->function->upvalues[ip->a];
        if (box->value.type != VAL_UNBOUND) {
            box->value = R[ip->b];
            NEXT();
        }
        SAVE_PC();
        chain_store(vm, frame, ip, ip->c, R[ip->b]);
        NEXT();
    }
    CASE(GETNAME) {
        SAVE_PC();
        R[ip->a] = chain_read(vm, frame, ip, ip->b, ip->x != 0);
        NEXT();
    }
    CASE(SETNAME) {
        SAVE_PC();
        chain_store(vm, frame, ip, ip->a, R[ip->b]);
        NEXT();
    }

// Quickening: an operator on two registers that finds two floats becomes
// its float form, which tries floats first (and still answers any operands).
#define FLOATS_FIRST(OP, EXPR, QUICK)                                                  \
    do {                                                                               \
        const Value* fx_ = &R[ip->b];                                                   \
        const Value* fy_ = &R[ip->c];                                                   \
        if (fx_->type == VAL_FLOAT && fy_->type == VAL_FLOAT && (OP != TOKEN_SLASH || fy_->as.number != 0.0)) { \
            double fa_ = fx_->as.number;                                                 \
            double fb_ = fy_->as.number;                                                 \
            R[ip->a].as.number = (EXPR);                                               \
            R[ip->a].type = VAL_FLOAT;                                                 \
            QUICK;                                                                     \
            NEXT();                                                                    \
        }                                                                              \
        BINARY(OP, fx_, fy_);                                                            \
    } while (0)
    CASE(ADD) {
        if (R[ip->b].type == VAL_INT) BINARY(TOKEN_PLUS, &R[ip->b], &R[ip->c]);
        FLOATS_FIRST(TOKEN_PLUS, fa_ + fb_, REWRITE(OP_ADDF));
    }
    CASE(SUB) {
        if (R[ip->b].type == VAL_INT) BINARY(TOKEN_MINUS, &R[ip->b], &R[ip->c]);
        FLOATS_FIRST(TOKEN_MINUS, fa_ - fb_, REWRITE(OP_SUBF));
    }
    CASE(MUL) {
        if (R[ip->b].type == VAL_INT) BINARY(TOKEN_STAR, &R[ip->b], &R[ip->c]);
        FLOATS_FIRST(TOKEN_STAR, fa_ * fb_, REWRITE(OP_MULF));
    }
    CASE(DIV) {
        if (R[ip->b].type == VAL_INT) BINARY(TOKEN_SLASH, &R[ip->b], &R[ip->c]);
        FLOATS_FIRST(TOKEN_SLASH, fa_ / fb_, REWRITE(OP_DIVF));
    }
    CASE(ADDF) FLOATS_FIRST(TOKEN_PLUS, fa_ + fb_, (void)0);
    CASE(SUBF) FLOATS_FIRST(TOKEN_MINUS, fa_ - fb_, (void)0);
    CASE(MULF) FLOATS_FIRST(TOKEN_STAR, fa_ * fb_, (void)0);
    CASE(DIVF) FLOATS_FIRST(TOKEN_SLASH, fa_ / fb_, (void)0);
#undef FLOATS_FIRST
    CASE(MOD) BINARY(TOKEN_PERCENT, &R[ip->b], &R[ip->c]);
    CASE(ADDK) BINARY(TOKEN_PLUS, &R[ip->b], &K[ip->c]);
    CASE(SUBK) BINARY(TOKEN_MINUS, &R[ip->b], &K[ip->c]);
    CASE(MULK) BINARY(TOKEN_STAR, &R[ip->b], &K[ip->c]);
    CASE(DIVK) BINARY(TOKEN_SLASH, &R[ip->b], &K[ip->c]);
    CASE(MODK) BINARY(TOKEN_PERCENT, &R[ip->b], &K[ip->c]);
    CASE(KADD) BINARY(TOKEN_PLUS, &K[ip->b], &R[ip->c]);
    CASE(KSUB) BINARY(TOKEN_MINUS, &K[ip->b], &R[ip->c]);
    CASE(KMUL) BINARY(TOKEN_STAR, &K[ip->b], &R[ip->c]);
    CASE(KDIV) BINARY(TOKEN_SLASH, &K[ip->b], &R[ip->c]);
    CASE(KMOD) BINARY(TOKEN_PERCENT, &K[ip->b], &R[ip->c]);
    CASE(EQ) BINARY(TOKEN_EQ, &R[ip->b], &R[ip->c]);
    CASE(NE) BINARY(TOKEN_NEQ, &R[ip->b], &R[ip->c]);
    CASE(LT) BINARY(TOKEN_LT, &R[ip->b], &R[ip->c]);
    CASE(LE) BINARY(TOKEN_LE, &R[ip->b], &R[ip->c]);
    CASE(GT) BINARY(TOKEN_GT, &R[ip->b], &R[ip->c]);
    CASE(GE) BINARY(TOKEN_GE, &R[ip->b], &R[ip->c]);
    CASE(EQK) BINARY(TOKEN_EQ, &R[ip->b], &K[ip->c]);
    CASE(NEK) BINARY(TOKEN_NEQ, &R[ip->b], &K[ip->c]);
    CASE(LTK) BINARY(TOKEN_LT, &R[ip->b], &K[ip->c]);
    CASE(LEK) BINARY(TOKEN_LE, &R[ip->b], &K[ip->c]);
    CASE(GTK) BINARY(TOKEN_GT, &R[ip->b], &K[ip->c]);
    CASE(GEK) BINARY(TOKEN_GE, &R[ip->b], &K[ip->c]);
    CASE(KEQ) BINARY(TOKEN_EQ, &K[ip->b], &R[ip->c]);
    CASE(KNE) BINARY(TOKEN_NEQ, &K[ip->b], &R[ip->c]);
    CASE(KLT) BINARY(TOKEN_LT, &K[ip->b], &R[ip->c]);
    CASE(KLE) BINARY(TOKEN_LE, &K[ip->b], &R[ip->c]);
    CASE(KGT) BINARY(TOKEN_GT, &K[ip->b], &R[ip->c]);
    CASE(KGE) BINARY(TOKEN_GE, &K[ip->b], &R[ip->c]);
// An instruction's integer operand as a value (its type test folds away).
#define IMMEDIATE(field) \
    Value imm_;          \
    imm_.type = VAL_INT; \
    imm_.as.integer = (field)
    CASE(ADDI) { IMMEDIATE(ip->c); BINARY(TOKEN_PLUS, &R[ip->b], &imm_); }
    CASE(SUBI) { IMMEDIATE(ip->c); BINARY(TOKEN_MINUS, &R[ip->b], &imm_); }
    CASE(MULI) { IMMEDIATE(ip->c); BINARY(TOKEN_STAR, &R[ip->b], &imm_); }
    CASE(MODI) { IMMEDIATE(ip->c); BINARY(TOKEN_PERCENT, &R[ip->b], &imm_); }
    CASE(JEQI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_EQ, &R[ip->a], &imm_); }
    CASE(JNEI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_NEQ, &R[ip->a], &imm_); }
    CASE(JLTI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_LT, &R[ip->a], &imm_); }
    CASE(JLEI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_LE, &R[ip->a], &imm_); }
    CASE(JGTI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_GT, &R[ip->a], &imm_); }
    CASE(JGEI) { IMMEDIATE(ip->b); COMPARE_JUMP(TOKEN_GE, &R[ip->a], &imm_); }
#undef IMMEDIATE
    CASE(JEQ) COMPARE_JUMP(TOKEN_EQ, &R[ip->a], &R[ip->b]);
    CASE(JNE) COMPARE_JUMP(TOKEN_NEQ, &R[ip->a], &R[ip->b]);
    CASE(JLT) COMPARE_JUMP(TOKEN_LT, &R[ip->a], &R[ip->b]);
    CASE(JLE) COMPARE_JUMP(TOKEN_LE, &R[ip->a], &R[ip->b]);
    CASE(JGT) COMPARE_JUMP(TOKEN_GT, &R[ip->a], &R[ip->b]);
    CASE(JGE) COMPARE_JUMP(TOKEN_GE, &R[ip->a], &R[ip->b]);
    CASE(JEQK) COMPARE_JUMP(TOKEN_EQ, &R[ip->a], &K[ip->b]);
    CASE(JNEK) COMPARE_JUMP(TOKEN_NEQ, &R[ip->a], &K[ip->b]);
    CASE(JLTK) COMPARE_JUMP(TOKEN_LT, &R[ip->a], &K[ip->b]);
    CASE(JLEK) COMPARE_JUMP(TOKEN_LE, &R[ip->a], &K[ip->b]);
    CASE(JGTK) COMPARE_JUMP(TOKEN_GT, &R[ip->a], &K[ip->b]);
    CASE(JGEK) COMPARE_JUMP(TOKEN_GE, &R[ip->a], &K[ip->b]);
    CASE(BINOP) {
        SAVE_PC();
        slow_binary(static_cast<TokenType>(ip->x), R[ip->b], R[ip->c], &R[ip->a], LINE());
        NEXT();
    }
    CASE(NEG) {
        const Value* v = &R[ip->b];
        if (v->type == VAL_INT) {
            int64_t i = v->as.integer;
            R[ip->a].as.integer = op_wrap_sub(0, i);
            R[ip->a].type = VAL_INT;
        } else if (v->type == VAL_FLOAT) {
            double f = v->as.number;
            R[ip->a].as.number = -f;
            R[ip->a].type = VAL_FLOAT;
        } else {
            SAVE_PC();
            R[ip->a] = op_negate(*v, LINE());
        }
        NEXT();
    }
    CASE(NOT) {
        bool truthy = op_truthy(R[ip->b]);
        R[ip->a].as.integer = !truthy;
        R[ip->a].type = VAL_BOOL;
        NEXT();
    }
    CASE(JMP) JUMP(ip->a);
    CASE(LOOP) {
        SAVE_PC();
        orvi_step();
        orvi_check_interrupt();
        JUMP(ip->a);
    }
    CASE(JFALSE) {
        if (op_truthy(R[ip->a])) NEXT();
        JUMP(ip->b);
    }
    CASE(JTRUE) {
        if (!op_truthy(R[ip->a])) NEXT();
        JUMP(ip->b);
    }
    CASE(GETINDEX) {
        const Value* object = &R[ip->b];
        const Value* index = &R[ip->c];
        if (const Value* element = access_list_element(object, index)) {
            R[ip->a] = *element;
            NEXT();
        }
        if (object->type == VAL_DICT && index->type == VAL_STRING) {
            Value found;
            if (!dict_find_str(object->as.dict, index->as.string, &found)) found = val_null();
            R[ip->a] = found;
            NEXT();
        }
        SAVE_PC();
        R[ip->a] = slow_index(*object, *index, LINE());
        NEXT();
    }
    CASE(GETINDEXK) {
        const Value* object = &R[ip->b];
        const Value* index = &K[ip->c];
        if (const Value* element = access_list_element(object, index)) {
            R[ip->a] = *element;
            NEXT();
        }
        SAVE_PC();
        R[ip->a] = slow_index(*object, *index, LINE());
        NEXT();
    }
    CASE(SETINDEXK) {
        const Value* object = &R[ip->a];
        const Value* index = &K[ip->b];
        if (Value* element = ip->x == TOKEN_ASSIGN ? access_list_element(object, index) : nullptr) {
            *element = R[ip->c];
            NEXT();
        }
        SAVE_PC();
        access_index_store(*object, *index, static_cast<TokenType>(ip->x), R[ip->c], LINE());
        NEXT();
    }
    CASE(SETINDEXV) {
        const Value* object = &R[ip->a];
        const Value* index = &R[ip->b];
        if (Value* element = access_list_element(object, index)) {
            *element = K[ip->c];
            NEXT();
        }
        SAVE_PC();
        access_index_store(*object, *index, TOKEN_ASSIGN, K[ip->c], LINE());
        NEXT();
    }
    CASE(SETINDEX) {
        const Value* object = &R[ip->a];
        const Value* index = &R[ip->b];
        if (Value* element = ip->x == TOKEN_ASSIGN ? access_list_element(object, index) : nullptr) {
            *element = R[ip->c];
            NEXT();
        }
        if (ip->x == TOKEN_ASSIGN && object->type == VAL_DICT && index->type == VAL_STRING) {
            SAVE_PC();
            dict_set_str(object->as.dict, index->as.string, R[ip->c]);
            NEXT();
        }
        SAVE_PC();
        access_index_store(*object, *index, static_cast<TokenType>(ip->x), R[ip->c], LINE());
        NEXT();
    }
    CASE(GETMEMBER) {
        const Value* object = &R[ip->b];
        ObjString* name = K[ip->c].as.string;
        if (object->type == VAL_DICT || object->type == VAL_MODULE) {
            ValueDict* dict = object->type == VAL_DICT ? object->as.dict : object->as.module->members;
            int32_t slot = ip->d;
            if (slot < dict->count && dict->keys[slot] == name &&
                (object->type == VAL_DICT || dict->values[slot].type != VAL_NULL)) {
                R[ip->a] = dict->values[slot];
                NEXT();
            }
        }
        SAVE_PC();
        R[ip->a] = access_member(*object, name, LINE(), &ip->d);
        NEXT();
    }
    CASE(SETMEMBER) {
        const Value* object = &R[ip->a];
        ObjString* name = K[ip->b].as.string;
        if (object->type == VAL_DICT) {
            ValueDict* dict = object->as.dict;
            int32_t slot = ip->d;
            if (slot < dict->count && dict->keys[slot] == name) {
                if (ip->x == TOKEN_ASSIGN) {
                    dict->values[slot] = R[ip->c];
                    NEXT();
                }
                // A compound store to the entry found last time: combined in place.
                SAVE_PC();
                dict->values[slot] = op_binary(token_compound_operator(static_cast<TokenType>(ip->x)), dict->values[slot],
                                               R[ip->c], LINE());
                NEXT();
            }
        }
        SAVE_PC();
        access_member_store(*object, name, static_cast<TokenType>(ip->x), R[ip->c], LINE(), &ip->d);
        NEXT();
    }
    CASE(NEWLIST) {
        int32_t count = ip->c;
        SAVE_PC();
        ValueList* list = list_new(count);
        for (int32_t i = 0; i < count; i++) list->items[i] = R[ip->b + i];
        list->count = count;
        R[ip->a].type = VAL_LIST;
        R[ip->a].as.list = list;
        NEXT();
    }
    CASE(NEWDICT) {
        SAVE_PC();
        Value dict = val_dict();
        for (int32_t i = 0; i < ip->c; i++) dict_set_str(dict.as.dict, K[ip->d + i].as.string, R[ip->b + i]);
        R[ip->a] = dict;
        NEXT();
    }
    CASE(GATE) {
        Value target;
        if (ip->x) {
            if (__builtin_expect(vm->stop_depth == vm->depth, 0) && ip->a == vm->stop_base) return val_null();
            target = R[ip->a + 1];
        } else {
            target = R[ip->a];
        }
        if (target.type == VAL_FUNCTION) {
            if (ip->b < target.as.function->proto->param_count) NEXT();
            JUMP(ip->c);
        }
        SAVE_PC();
        if (ip->b < arguments_taken(target, proto, ip)) NEXT();
        JUMP(ip->c);
    }
    CASE(GETGLOBALG) {
        const Value* g = &G[ip->b];
        if (__builtin_expect(g->type == VAL_UNBOUND, 0)) {
            SAVE_PC();
            global_unbound(vm, proto, ip, ip->b, 0);
        }
        R[ip->a] = *g;
        if (g->type == VAL_FUNCTION) {
            if (ip->d < g->as.function->proto->param_count) NEXT();
            JUMP(ip->c);
        }
        // Any other callee: its errors are the call's.
        Instr* call = proto->code + ip->c;
        SAVE_PC();
        frame->pc = call;
        if (ip->d < arguments_taken(*g, proto, call)) NEXT();
        JUMP(ip->c);
    }
    CASE(CALL) {
        const Value* callee = &R[ip->a];
        int32_t argc = ip->b;
        SAVE_PC();
        if (callee->type == VAL_FUNCTION) {
            FunctionValue* function = callee->as.function;
            int32_t taken = function->proto->param_count;
            enter_function(vm, function, R + ip->a + 1, argc < taken ? argc : taken, proto, ip);
            ENTER_FRAME();
            THREAD(proto);
            DISPATCH();
        }
        if (callee->type != VAL_BUILTIN) not_callable(proto, ip);
        Value result = callee->as.builtin(argc, R + ip->a + 1);
        RELOAD();
        drop_arguments(R + ip->a + 1, argc);
        R[ip->c] = result;
        NEXT();
    }
    CASE(MPREP) {
        // A module's member, or the entry of a dictionary whose type has no
        // method of this name, found where it was last time.
        const Value* receiver = &R[ip->a];
        ValueDict* members = receiver->type == VAL_MODULE ? receiver->as.module->members
                             : receiver->type == VAL_DICT && ip->d == (VAL_DICT + 1) << 16 ? receiver->as.dict
                                                                                         : nullptr;
        if (members) {
            int32_t slot = ip->c;
            if (slot < members->count && members->keys[slot] == K[ip->b].as.string &&
                members->values[slot].type != VAL_NULL) {
                R[ip->a + 1] = members->values[slot];
                NEXT();
            }
        } else if (ip->d >> 16 == receiver->type + 1 && (ip->d & 0xffff) != 0) {
            // The built-in method this call found for the type, unless a
            // dictionary's own entry may take its place.
            const MethodRow* row = method_by_id(ip->d & 0xffff);
            if (!row->entry_first) {
                R[ip->a + 1].type = VAL_METHOD;
                R[ip->a + 1].as.method = row;
                NEXT();
            }
        }
        SAVE_PC();
        R[ip->a + 1] = method_target(ip, proto, *receiver);
        NEXT();
    }
    CASE(MCALL) {
        if (__builtin_expect(vm->stop_depth == vm->depth, 0) && ip->a == vm->stop_base) return val_null();
        Value target = R[ip->a + 1];
        int32_t argc = ip->b;
        SAVE_PC();
        Value result;
        switch (target.type) {
            case VAL_METHOD: result = call_method(vm, ip, proto, target.as.method, R + ip->a); break;
            case VAL_FUNCTION: {
                FunctionValue* function = target.as.function;
                int32_t taken = function->proto->param_count;
                enter_function(vm, function, R + ip->a + 2, argc < taken ? argc : taken, proto, ip);
                ENTER_FRAME();
                THREAD(proto);
                DISPATCH();
            }
            case VAL_BUILTIN: result = target.as.builtin(argc, R + ip->a + 2); break;
            default: not_callable(proto, ip);
        }
        RELOAD();
        drop_arguments(R + ip->a, argc + 2);
        R[ip->c] = result;
        NEXT();
    }
    CASE(RETURN) {
        Value result = R[ip->a];
        vm->depth--;
        if (vm->depth < entry_depth) return result;
        ENTER_FRAME();
        R[ip->c] = result;
        NEXT();
    }
    CASE(RETNULL) {
        vm->depth--;
        if (vm->depth < entry_depth) return val_null();
        ENTER_FRAME();
        R[ip->c] = val_null();
        NEXT();
    }
    CASE(CLOSURE) {
        Proto* child = proto->children[ip->b];
        Box** upvalues = nullptr;
        if (child->upvalue_count > 0) {
            upvalues = static_cast<Box**>(gc_alloc(sizeof(Box*) * static_cast<size_t>(child->upvalue_count)));
            for (int32_t i = 0; i < child->upvalue_count; i++) {
                const UpvalueSource& source = child->upvalue_sources[i];
                upvalues[i] = source.from_register ? R[source.index].as.box : frame->function->upvalues[source.index];
            }
        }
        R[ip->a] = val_function(child->name, child, upvalues);
        NEXT();
    }
    CASE(SPACE) {
        SAVE_PC();
        say_space();
        NEXT();
    }
    CASE(PRINT) {
        SAVE_PC();
        val_print(R[ip->a]);
        NEXT();
    }
    CASE(ENDSAY) {
        SAVE_PC();
        say_end(ip->x != 0);
        NEXT();
    }
    CASE(IMPORT) {
        SAVE_PC();
        const char* name = K[ip->b].as.string->chars;
        Value module = vm->load_module ? vm->load_module(name) : val_null();
        if (module.type == VAL_NULL) orvi_panic_at_column(LINE(), COLUMN(), "Module '%s' could not be loaded", name);
        R[ip->a] = module;
        NEXT();
    }
    CASE(FORPREP) {
        if (R[ip->a].type != VAL_LIST) {
            SAVE_PC();
            orvi_panic_at_column(LINE(), COLUMN(), "'for..in' loop requires an iterable list");
        }
        R[ip->a + 1].as.integer = 0;
        R[ip->a + 1].type = VAL_INT;
        NEXT();
    }
    CASE(FORNEXT) {
        // The count is read afresh each time: the body may push to or pop from the list.
        ValueList* list = R[ip->a].as.list;
        int64_t i = R[ip->a + 1].as.integer;
        if (i >= list->count) JUMP(ip->c);
        R[ip->b] = list->items[i];
        R[ip->a + 1].as.integer = i + 1;
        NEXT();
    }
    CASE(SHOW) {
        SAVE_PC();
        Value v = R[ip->a];
        if (vm->show_value && v.type != VAL_NULL) vm->show_value(v);
        NEXT();
    }
#ifndef ORVI_COMPUTED_GOTO
        case OP_COUNT: break;
    }
#endif
    ORVI_UNREACHABLE();
#undef LINE
#undef COLUMN
#undef SAVE_PC
#undef RELOAD
#undef ENTER_FRAME
#undef CASE
#undef DISPATCH
#undef NEXT
#undef JUMP
#undef BINARY
#undef COMPARE_JUMP
}

// Runs a frame's code (run) and, when an error passes, notes where it
// happened and leaves the frames it passes.
Value execute(Vm* vm, int32_t entry_depth, Entry entry, int32_t call_line) {
    try {
        return run(vm, entry_depth);
    } catch (OrviError& error) {
        unwind_noting(vm, error, vm->frames[vm->depth].pc, entry_depth, entry, call_line);
        throw;
    } catch (...) {
        unwind_quietly(vm, entry_depth, entry);
        throw;
    }
}

}  // namespace

void vm_init(Vm* vm) {
    globals_init(&vm->globals, FIRST_STACK_SLOTS);
    vm->load_module = nullptr;
    vm->show_value = nullptr;
    vm->frames = static_cast<VmFrame*>(gc_alloc(sizeof(VmFrame) * FIRST_FRAMES));
    vm->frame_capacity = FIRST_FRAMES;
    vm->depth = -1;
    vm->stack = vm->globals.values;
    vm->stack_end = vm->stack + vm->globals.capacity;
    vm->stop_depth = -1;
    vm->stop_base = -1;
    vm->high_water = vm->stack;
    static bool callback_set = false;
    if (!callback_set) {
        GC_set_start_callback(clear_stale_registers);
        callback_set = true;
    }
}

void vm_cleanup(Vm* vm) {
    if (!vm->frames) return;
    if (running_vm == vm) running_vm = nullptr;
    globals_free(&vm->globals);
    gc_release(vm->frames);
    vm->frames = nullptr;
    vm->stack = nullptr;
    vm->stack_end = nullptr;
}

void vm_run_program(Vm* vm, Stmt* program) {
    if (!program || program->type != STMT_PROGRAM) return;
    ORVI_ASSERT(vm->depth == -1, "a program run while another runs");
    Proto* proto = compile_program(program, &vm->globals, vm->show_value != nullptr);
    Value top = val_function(nullptr, proto, nullptr);
    // Compiling may have moved the global slots; the top level's registers
    // start with them.
    vm->stack = vm->globals.values;
    vm->stack_end = vm->stack + vm->globals.capacity;
    Value* base = ensure_stack(vm, vm->stack, proto->register_count);
    push_frame(vm, top.as.function, base, program->line, program->column);
    Vm* outer = running_vm;
    running_vm = vm;
    try {
        execute(vm, vm->depth, Entry::Program, 0);
    } catch (...) {
        running_vm = outer;
        throw;
    }
    running_vm = outer;
}

Value vm_call_value(Vm* vm, Value callee, int32_t argc, Value* argv, int32_t line) {
    if (callee.type == VAL_BUILTIN) return callee.as.builtin(argc, argv);
    if (callee.type != VAL_FUNCTION) orvi_panic_at(line, "Attempted to call a non-function value");
    if (orvi_stack_exhausted()) orvi_panic_at(line, "Maximum recursion depth exceeded");
    FunctionValue* function = callee.as.function;
    const Proto* proto = function->proto;
    int32_t taken = argc < proto->param_count ? argc : proto->param_count;
    // The callee's registers go above the running frame's. `argv` may point
    // into the stack, which may move to make room: it is found again there.
    int32_t slots = 1 + (proto->register_count > argc ? proto->register_count : argc);
    Value* top = frame_top(vm);
    bool args_on_stack = argv >= vm->stack && argv < vm->stack_end;
    size_t argv_offset = args_on_stack ? static_cast<size_t>(argv - vm->stack) : 0;
    top = ensure_stack(vm, top, slots);
    if (args_on_stack) argv = vm->stack + argv_offset;
    top[0] = callee;
    for (int32_t i = 0; i < taken; i++) top[1 + i] = argv[i];
    for (int32_t i = taken; i < proto->param_count; i++) top[1 + i] = val_null();
    push_frame(vm, function, top + 1, line, 0);
    orvi_step();
    orvi_check_interrupt();
    return execute(vm, vm->depth, Entry::Call, line);
}
