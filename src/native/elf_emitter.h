// Native compiler: AArch64 code generation for the language over integers and
// booleans (branches, loops, functions) and the writer of the standalone ELF
// image.
#pragma once

#include <cstdint>

#include "ast.h"

struct ElfEmitter {
    uint8_t* code;
    uint64_t code_length;
    uint64_t code_capacity;
    uint8_t* data;
    uint64_t data_length;
    uint64_t data_capacity;
    uint64_t base_address;
};

void elf_emitter_init(ElfEmitter* emitter);
void elf_emitter_free(ElfEmitter* emitter);
void elf_emitter_emit(ElfEmitter* emitter, uint32_t word);
void elf_emitter_add_data(ElfEmitter* emitter, const char* text);
bool elf_emitter_write_image(ElfEmitter* emitter, const char* output_path);

// Compiles a parsed program and writes the executable. Constructs outside the
// compiled language are passed over, each with a warning on standard error
// naming `source_name`.
bool elf_emitter_compile_ast(ElfEmitter* emitter, Stmt* program, const char* output_path,
                             const char* source_name);
