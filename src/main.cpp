// The rirerede command: argument dispatch, banner and usage, the run modes
// (script file, code string, native compile) and the start of the REPL,
// whose session is repl.cpp.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ast.h"
#include "common.h"
#include "native/elf_emitter.h"
#include "vm.h"
#include "modules.h"
#include "parser.h"
#include "repl.h"

namespace {

// ---- Banner and usage -------------------------------------------------------

// Six lines of lettering, "RIREREDE T8", 74 or 75 columns wide.
constexpr const char* BANNER_ART[6] = {
    "  #####  ###### #####  ###### #####  ###### #####  ######     ######  ####",
    "  ##  ##   ##   ##  ## ##     ##  ## ##     ##  ## ##           ##   ##  ##",
    "  ##  ##   ##   ##  ## #####  ##  ## #####  ##  ## #####        ##    ####",
    "  #####    ##   #####  ##     #####  ##     ##  ## ##           ##   ##  ##",
    "  ## ##    ##   ## ##  ##     ## ##  ##     ##  ## ##           ##   ##  ##",
    "  ##  ## ###### ##  ## ###### ##  ## ###### #####  ######       ##    ####",
};

constexpr const char* RULE =
    ORVI_DIM "----------------------------------------------------------------------\n" ORVI_RESET;

void print_banner() {
    orvi_out_text(ORVI_BOLD_CYAN);
    for (const char* line : BANNER_ART) {
        orvi_out_text(line);
        orvi_out_char('\n');
    }
    orvi_out_text(ORVI_RESET);
    orvi_out_text(RULE);
    orvi_out_text(" " ORVI_BOLD_GREEN "[+]" ORVI_RESET " " ORVI_BOLD "Engine:" ORVI_RESET
                  " T8 Quen Flagship v3.0.0 (T8 Quen Edition)\n");
    orvi_out_text(" " ORVI_BOLD_BLUE "[*]" ORVI_RESET " " ORVI_BOLD "Architect:" ORVI_RESET
                  " Velmor (Founder & CEO, Orvi Group of Technology)\n");
    orvi_out_text(" " ORVI_BOLD_MAGENTA "[⚡]" ORVI_RESET " " ORVI_BOLD "Runtime:" ORVI_RESET
                  " Pure C Native Binary Execution (Zero Python Overhead)\n");
    orvi_out_text(RULE);
}

void print_usage() {
    orvi_out_text("Usage:\n");
    orvi_out_text("  orvilang <script.orvi>              Execute RireRede script with high-speed native engine\n");
    orvi_out_text("  orvilang -b <script.orvi> -o <bin>  Compile directly to raw standalone ELF machine binary "
                  "(0% C, 0% Python)\n\n");
    orvi_out_text("  orvilang -c \"<code>\"                 Execute inline RireRede code string\n");
    orvi_out_text("  orvilang                            Start RireRede interactive REPL shell\n");
    orvi_out_text("  orvilang -v, --version              Show engine version\n");
}

// ---- Sources ------------------------------------------------------------------

// An vm with the library open: the global built-ins defined and the
// built-in modules importable.
void open_vm(Vm* vm) {
    vm_init(vm);
    register_builtin_globals(&vm->globals);
    vm->load_module = load_builtin_module;
}

// Reads a whole file into a NUL-terminated orvi_malloc buffer. When it
// cannot be opened or is over the size limit, says so and returns null.
char* read_file_source(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, ORVI_BOLD_RED "[!] Error: Could not open source file '%s'.\n" ORVI_RESET, path);
        return nullptr;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    // A size that cannot be told (a directory, a pipe) counts as too large.
    if (size < 0 || size > SAFE_SIZE_LIMIT || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        fprintf(stderr,
                ORVI_BOLD_RED "[!] Error: Source file exceeds maximum allowed threshold of %d bytes.\n" ORVI_RESET,
                SAFE_SIZE_LIMIT);
        return nullptr;
    }
    char* buffer = static_cast<char*>(orvi_malloc(static_cast<size_t>(size) + 1));
    size_t read = fread(buffer, 1, static_cast<size_t>(size), file);
    buffer[read] = '\0';
    fclose(file);
    return buffer;
}

// Parses one source text. `ok` tells whether the parse reported no error;
// the tree is returned either way and belongs to the caller.
Stmt* parse_source(const char* source, const char* source_name, bool* ok) {
    Parser parser;
    parser_init(&parser, source, source_name);
    Stmt* program = parser_parse(&parser);
    *ok = !parser.had_error && program != nullptr;
    parser_finish(&parser);
    return program;
}

// Parses and, when the parse succeeded, runs a source in the given vm,
// then releases the tree. Returns false when the source had syntax errors.
bool run_source(const char* source, const char* source_name, Vm* vm) {
    bool ok = false;
    Stmt* program = parse_source(source, source_name, &ok);
    if (ok) vm_run_program(vm, program);
    stmt_free(program);
    return ok;
}

// A runtime error unwinds out of the run that raised it (a script file, the
// code string, one REPL line, a compilation) to here, the top of that run,
// where its report is printed. Returns false when that happened; the run
// then ends with status 1. What the run left behind (its tree, the scopes
// of the calls it was in) is the collector's.
template <typename Run>
bool run_catching_errors(Run run) {
    try {
        run();
        return true;
    } catch (const OrviError& error) {
        orvi_report_runtime_error(error);
        return false;
    }
}

// Runs a source in an vm of its own. A source with syntax errors runs
// nothing and ends with status 1.
int run_alone(const char* source, const char* source_name) {
    Vm vm;
    open_vm(&vm);
    bool parsed = false;
    bool ran = run_catching_errors([&] { parsed = run_source(source, source_name, &vm); });
    vm_cleanup(&vm);
    return ran && parsed ? 0 : 1;
}

// What a script sees as os.args: `name` (the script path as given, or "-c"
// for a code string), then the command-line arguments from `first` on.
void pass_script_args(const char* name, int first, int argc, char** argv) {
    static std::vector<const char*> args;
    args.assign(1, name);
    if (first < argc) args.insert(args.end(), argv + first, argv + argc);
    os_set_script_args(args.data(), static_cast<int32_t>(args.size()));
}

int run_file(const char* path) {
    char* source = read_file_source(path);
    if (!source) return 1;
    int status = run_alone(source, path);
    orvi_free(source);
    return status;
}

int run_code_string(int argc, char** argv) {
    if (argc < 3) {
        fputs(ORVI_BOLD_RED "[!] Error: -c requires a code string argument.\n" ORVI_RESET, stderr);
        return 1;
    }
    pass_script_args("-c", 3, argc, argv);
    return run_alone(argv[2], "<cli-eval>");
}

// ---- Compile mode ---------------------------------------------------------------

// The first `-o` from argument 3 on that has an argument after it names the
// output; otherwise the output is "a.out".
const char* compile_output_path(int argc, char** argv) {
    for (int i = 3; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-o") == 0) return argv[i + 1];
    }
    return "a.out";
}

// Parses a script and, when the parse succeeded, compiles it into the
// output file. Returns whether an executable was written.
bool compile_source(const char* source, const char* input_path, const char* output_path) {
    bool ok = false;
    Stmt* program = parse_source(source, input_path, &ok);
    bool compiled = false;
    if (ok) {
        ElfEmitter emitter;
        elf_emitter_init(&emitter);
        compiled = elf_emitter_compile_ast(&emitter, program, output_path, input_path);
        if (compiled) {
            orvi_out_text(ORVI_BOLD_GREEN "[✓] Standalone Raw Machine-Code ELF Binary created:" ORVI_RESET " ");
            orvi_out_text(output_path);
            orvi_out_char('\n');
            orvi_out_text(ORVI_BOLD_CYAN "[*] Zero Dependencies (0% C, 0% Python, Static Bare-Metal ELF)\n" ORVI_RESET);
            orvi_flush_stdout();
        } else {
            fputs(ORVI_BOLD_RED "[!] Failed to emit ELF binary.\n" ORVI_RESET, stderr);
        }
        elf_emitter_free(&emitter);
    }
    stmt_free(program);
    return compiled;
}

// Whether two paths name one existing file (the same device and inode).
bool same_file(const char* a, const char* b) {
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Syntax errors and a failed emission both end with status 1.
int run_compile(int argc, char** argv) {
    if (argc < 3) {
        fputs(ORVI_BOLD_RED "[!] Error: -b requires an input .orvi file.\n" ORVI_RESET, stderr);
        return 1;
    }
    const char* input_path = argv[2];
    const char* output_path = compile_output_path(argc, argv);
    char* source = read_file_source(input_path);
    if (!source) return 1;
    // Writing the program over its own source would lose the source.
    if (same_file(input_path, output_path)) {
        orvi_free(source);
        fputs(ORVI_BOLD_RED "[!] Failed to emit ELF binary.\n" ORVI_RESET, stderr);
        return 1;
    }
    bool compiled = false;
    bool ran = run_catching_errors([&] { compiled = compile_source(source, input_path, output_path); });
    orvi_free(source);
    return ran && compiled ? 0 : 1;
}

// ---- REPL --------------------------------------------------------------------------

int run_repl() {
    print_banner();
    orvi_out_text(ORVI_BOLD_CYAN "Type your RireRede statements or 'exit'/'quit' to exit.\n\n" ORVI_RESET);
    orvi_flush_stdout();
    Vm vm;
    open_vm(&vm);
    int status = repl_session(&vm);
    vm_cleanup(&vm);
    return status;
}

int run_mode(int argc, char** argv) {
    if (argc <= 1) return run_repl();
    const char* mode = argv[1];
    if (strcmp(mode, "-v") == 0 || strcmp(mode, "--version") == 0) {
        print_banner();
        return 0;
    }
    if (strcmp(mode, "-h") == 0 || strcmp(mode, "--help") == 0) {
        print_banner();
        print_usage();
        return 0;
    }
    if (strcmp(mode, "--emit-elf") == 0 || strcmp(mode, "-b") == 0) return run_compile(argc, argv);
    if (strcmp(mode, "-c") == 0) return run_code_string(argc, argv);
    pass_script_args(mode, 2, argc, argv);
    return run_file(mode);
}

}  // namespace

int main(int argc, char** argv) {
    int stack_marker = 0;
    orvi_stack_init(&stack_marker);
    orvi_gc_init();
    orvi_output_init();
    int status = run_mode(argc, argv);
    // Every run ends with a checked flush: output that cannot be written
    // ends it with the write-failure report (or quietly, for a reader that
    // went away) and status 1.
    orvi_flush_stdout();
    return status;
}
