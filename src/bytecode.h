// Compiled code: the instruction set of the virtual machine and the record
// of one compiled function (a Proto). The compiler (compiler.cpp) writes
// them; the machine (vm.cpp) runs them.
//
// Registers are the slots of a frame on the machine's value stack: a
// function's parameters first, then its variables and temporaries. A call
// puts the callee in a register and its arguments in the ones after it; the
// callee's frame starts at the first argument. Operands named K are indices
// into the Proto's constants, J are instruction indices (jump targets).
#pragma once

#include <cstdint>

#include "ast.h"
#include "value.h"

// Name, then what the operands mean. `x` is the instruction's small field.
#define ORVI_OPCODES(X)                                                               \
    X(NOP)          /* nothing (a scope entry that needs no reset; removed)   */     \
    X(LOADK)        /* R[a] = K[b]                                            */     \
    X(LOADNULL)     /* R[a] = null                                            */     \
    X(MOVE)         /* R[a] = R[b]                                            */     \
    X(RESET)        /* R[a .. a+b) = unbound (a scope's variables)            */     \
    X(NEWBOX)       /* R[a] = a new box, unbound                              */     \
    X(BOXPARAM)     /* R[a] = a new box holding R[a]                          */     \
    X(GETGLOBAL)    /* R[a] = global b; unbound: error (x: 1 compound)        */     \
    X(DEFGLOBAL)    /* global a = R[b] (let, fn, import)                      */     \
    X(SETGLOBAL)    /* global a = R[b]; unbound: error                        */     \
    X(GETREGC)      /* R[a] = R[b], or by chain c when R[b] is unbound        */     \
    X(GETBOX)       /* R[a] = box R[b], or by chain c                         */     \
    X(SETBOX)       /* box R[a] = R[b] (a binding)                            */     \
    X(GETUPVAL)     /* R[a] = upvalue b, or by chain c                        */     \
    X(SETUPVAL)     /* upvalue a = R[b] when bound, else by chain c           */     \
    X(GETNAME)      /* R[a] = name by chain b (x: 1 compound)                 */     \
    X(SETNAME)      /* name by chain a = R[b]                                 */     \
    X(ADD) X(SUB) X(MUL) X(DIV) X(MOD)          /* R[a] = R[b] op R[c]        */     \
    X(ADDK) X(SUBK) X(MULK) X(DIVK) X(MODK)     /* R[a] = R[b] op K[c]        */     \
    X(KADD) X(KSUB) X(KMUL) X(KDIV) X(KMOD)     /* R[a] = K[b] op R[c]        */     \
    X(EQ) X(NE) X(LT) X(LE) X(GT) X(GE)         /* R[a] = R[b] cmp R[c]       */     \
    X(EQK) X(NEK) X(LTK) X(LEK) X(GTK) X(GEK)   /* R[a] = R[b] cmp K[c]       */     \
    X(KEQ) X(KNE) X(KLT) X(KLE) X(KGT) X(KGE)   /* R[a] = K[b] cmp R[c]       */     \
    X(ADDI) X(SUBI) X(MULI) X(MODI)             /* R[a] = R[b] op c (an integer) */  \
    X(ADDF) X(SUBF) X(MULF) X(DIVF)             /* ADD.. quickened: floats seen */   \
    X(JEQ) X(JNE) X(JLT) X(JLE) X(JGT) X(JGE)   /* unless R[a] cmp R[b]: to J c */   \
    X(JEQI) X(JNEI) X(JLTI) X(JLEI) X(JGTI) X(JGEI) /* unless R[a] cmp b (an integer): to c */ \
    X(JEQK) X(JNEK) X(JLTK) X(JLEK) X(JGTK) X(JGEK) /* unless R[a] cmp K[b]: to c */ \
    X(BINOP)        /* R[a] = R[b] (operator x) R[c], the general form        */     \
    X(NEG)          /* R[a] = -R[b]                                           */     \
    X(NOT)          /* R[a] = not R[b]                                        */     \
    X(JMP)          /* to a                                                   */     \
    X(LOOP)         /* to a, a loop's back edge (interrupts, budgets)         */     \
    X(JFALSE)       /* to b when R[a] is false                                */     \
    X(JTRUE)        /* to b when R[a] is true                                 */     \
    X(GETINDEX)     /* R[a] = R[b][R[c]]                                      */     \
    X(GETINDEXK)    /* R[a] = R[b][K[c]]                                      */     \
    X(SETINDEX)     /* R[a][R[b]] = R[c] (x: assignment operator)             */     \
    X(SETINDEXK)    /* R[a][K[b]] = R[c] (x: assignment operator)             */     \
    X(SETINDEXV)    /* R[a][R[b]] = K[c]                                      */     \
    X(GETMEMBER)    /* R[a] = R[b].K[c]; d: cached entry                      */     \
    X(SETMEMBER)    /* R[a].K[b] = R[c] (x: operator); d: cached entry        */     \
    X(NEWLIST)      /* R[a] = [R[b] .. R[b+c])                                */     \
    X(NEWDICT)      /* R[a] = {K[d+i]: R[b+i]} for i below c                  */     \
    X(GATE)         /* before argument b of the call at R[a]: to c when the   */     \
                    /* callee does not take it                                 */     \
    X(GETGLOBALG)   /* GETGLOBAL a, b, then the gate of argument d of the     */     \
                    /* call at c (an error of the call is reported there)      */     \
    X(CALL)         /* R[c] = R[a](b arguments from R[a+1])                   */     \
    X(MPREP)        /* R[a] receiver; R[a+1] = its method or member K[b];     */     \
                    /* c arguments; d: cached method                          */     \
    X(MCALL)        /* R[c] = the method call at R[a] with b arguments        */     \
                    /* from R[a+2]                                            */     \
    X(RETURN)       /* return R[a]                                            */     \
    X(RETNULL)      /* return null                                            */     \
    X(CLOSURE)      /* R[a] = a function of child b                           */     \
    X(SPACE)        /* write a space (between the texts of say and print)     */     \
    X(PRINT)        /* write the text form of R[a]                            */     \
    X(ENDSAY)       /* x: 1 write a line feed; then the output is done        */     \
    X(IMPORT)       /* R[a] = the module named K[b]                           */     \
    X(FORPREP)      /* R[a] must be a list; R[a+1] = 0                        */     \
    X(FORNEXT)      /* next element of list R[a] at R[a+1] into R[b];         */     \
                    /* done: to c                                              */     \
    X(SHOW)         /* the REPL shows R[a] when not null                      */

enum Opcode : uint16_t {
#define ORVI_OPCODE_ENUM(name) OP_##name,
    ORVI_OPCODES(ORVI_OPCODE_ENUM)
#undef ORVI_OPCODE_ENUM
    OP_COUNT
};

const char* opcode_name(Opcode op);

struct Instr {
    Opcode op;
    uint16_t x;
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t d;
    // Where the machine's loop handles `op`: filled in when the function
    // first runs (threaded code), so that each instruction jumps straight to
    // the next one's handler.
    const void* handler;
};

// Where a name may be bound, innermost first: a register of the frame, a
// box in a register of the frame, a captured variable, a global slot. A read
// takes the first bound one; none bound is an error.
enum CandidateKind : int32_t { CAND_REG, CAND_BOX, CAND_UPVAL, CAND_GLOBAL };
struct Candidate {
    CandidateKind kind;
    int32_t index;
};
struct NameChain {
    const char* name;
    int32_t first;  // into Proto::candidates
    int32_t count;
};

// How a closure finds each variable it captures when it is made: a box in
// a register of the frame that makes it, or one of that frame's own.
struct UpvalueSource {
    bool from_register;
    int32_t index;
};

struct Proto {
    const char* name;       // interned; null for a program's top level
    SourceText* source;
    Instr* code;            // pointer-free block
    int32_t* lines;         // per instruction
    int32_t* columns;
    Value* constants;
    Proto** children;       // the functions defined in this one
    Candidate* candidates;
    NameChain* chains;
    UpvalueSource* upvalue_sources;
    int32_t code_count;
    int32_t constant_count;
    int32_t child_count;
    int32_t chain_count;
    int32_t param_count;
    int32_t upvalue_count;
    int32_t register_count;  // the frame's size
    bool threaded;           // every instruction's handler is filled in
};
