// The shapes of compiled code that the machine's speed rests on (variables
// in registers, globals of the top level in place, compare-and-jump, boxes
// only for what functions capture, gates only before arguments that can do
// something): each case lists the instructions of one function, in order.
// Then what the machine allocates for a list literal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "compiler.h"
#include "modules.h"
#include "parser.h"
#include "vm.h"

namespace {

const bool collector_ready = (orvi_gc_init(), true);

// The opcode names of the function named `name` (or of the top level when
// `name` is empty), found among the program's functions.
const Proto* find_proto(const Proto* proto, const std::string& name) {
    if (name.empty() ? proto->name == nullptr : (proto->name && name == proto->name)) return proto;
    for (int32_t i = 0; i < proto->child_count; i++)
        if (const Proto* found = find_proto(proto->children[i], name)) return found;
    return nullptr;
}

std::string opcodes_of(const char* source, const std::string& function) {
    Parser parser;
    parser_init(&parser, source, "test.orvi");
    Stmt* program = parser_parse(&parser);
    parser_finish(&parser);
    Globals globals;
    globals_init(&globals);
    register_builtin_globals(&globals);
    const Proto* proto = find_proto(compile_program(program, &globals, false), function);
    std::ostringstream out;
    for (int32_t i = 0; proto && i < proto->code_count; i++) out << (i ? " " : "") << opcode_name(proto->code[i].op);
    globals_free(&globals);
    return proto ? out.str() : "(no such function)";
}

struct Shape {
    const char* what;
    const char* source;
    const char* function;
    const char* opcodes;
};

const Shape shapes[] = {
    {"locals are registers: x = i + j is one instruction", "fn f(i, j) { let x = i + j\n return x }", "f",
     "ADD RETURN RETNULL"},
    {"a loop's condition is one compare-and-jump, its counter one add", "fn f(n) { let i = 0\n while i < n { i += 1 } }",
     "f", "LOADK JLT ADDI LOOP RETNULL"},
    {"top-level globals bound for sure are registers", "let a = 1\nlet b = a * 2\nb += a", "", "LOADK MULI ADD RETNULL"},
    {"a global not bound yet is read with its check", "say later", "", "GETREGC PRINT ENDSAY RETNULL"},
    {"a function reads a global through its slot", "fn f() { return g }", "f", "GETGLOBAL RETURN RETNULL"},
    {"a variable a function captures gets a box, read through it", "fn f() { let c = 1\n fn g() { return c }\n return g }",
     "f", "NEWBOX LOADK SETBOX CLOSURE RETURN RETNULL"},
    {"the capturing function reads the box it was given", "fn f() { let c = 1\n fn g() { return c }\n return g }", "g",
     "GETUPVAL RETURN RETNULL"},
    {"an argument that can fail or act waits behind a gate", "fn f(x) { return x }\nf(1 / 0)", "",
     "CLOSURE MOVE GATE LOADK DIVK CALL RETNULL"},
    {"inert arguments are evaluated without one", "fn f(x, y) { return g(x, 1) }", "f",
     "GETGLOBAL MOVE LOADK CALL RETURN RETNULL"},
    {"a read before the let of its scope checks, and the scope resets it", "fn f() { say v\n let v = 1 }", "f",
     "RESET GETREGC PRINT ENDSAY LOADK RETNULL"},
    {"object-style calls and stores are one instruction each", "fn f(o, i) { o.v = i\n return o.m(i) }", "f",
     "SETMEMBER MOVE MPREP MOVE MCALL RETURN RETNULL"},
};

TEST(Compiler, CodeShapes) {
    for (const Shape& shape : shapes) EXPECT_EQ(opcodes_of(shape.source, shape.function), shape.opcodes) << shape.what;
}

}  // namespace

namespace {

// Runs a program in a machine with the library and hands back the machine.
void run_in(Vm* vm, const char* source) {
    vm_init(vm);
    register_builtin_globals(&vm->globals);
    vm->load_module = load_builtin_module;
    Parser parser;
    parser_init(&parser, source, "test.orvi");
    Stmt* program = parser_parse(&parser);
    parser_finish(&parser);
    vm_run_program(vm, program);
}

TEST(Machine, ListLiteralsGetExactlyTheirCapacity) {
    Vm vm;
    run_in(&vm, "let three = [1, 2, 3]\nlet pairs = []\nlet i = 0\nwhile i < 4 { pairs.push([i, i]) i += 1 }");
    const Value* three = globals_lookup(&vm.globals, orvi_intern("three"));
    ASSERT_TRUE(three && three->type == VAL_LIST);
    EXPECT_EQ(three->as.list->capacity, 3);
    const Value* pairs = globals_lookup(&vm.globals, orvi_intern("pairs"));
    ASSERT_TRUE(pairs && pairs->type == VAL_LIST);
    for (int32_t i = 0; i < pairs->as.list->count; i++) EXPECT_EQ(pairs->as.list->items[i].as.list->capacity, 2);
    vm_cleanup(&vm);
}

}  // namespace

namespace {

// Member names are interned: an entry made through `o.v = ...`, a literal's
// key and a module's member are the very strings that compiled code names
// them by, so that a member found where it was last time is confirmed by
// comparing pointers, never bytes.
TEST(Machine, MemberKeysAreTheInternedNames) {
    Vm vm;
    run_in(&vm, "import math\nlet o = {}\no.v = 1\nlet p = {v: 2}\nlet r = o.v + p.v + math.pi");
    ObjString* v = str_intern("v", 1);
    const Value* o = globals_lookup(&vm.globals, orvi_intern("o"));
    const Value* p = globals_lookup(&vm.globals, orvi_intern("p"));
    const Value* math = globals_lookup(&vm.globals, orvi_intern("math"));
    ASSERT_TRUE(o && p && math);
    EXPECT_EQ(o->as.dict->keys[0], v);
    EXPECT_EQ(p->as.dict->keys[0], v);
    ValueDict* members = math->as.module->members;
    bool found = false;
    for (int32_t i = 0; i < members->count; i++)
        if (members->keys[i] == str_intern("pi", 2)) found = true;
    EXPECT_TRUE(found);
    vm_cleanup(&vm);
}

}  // namespace
