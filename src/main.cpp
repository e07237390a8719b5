// The rirerede command: argument dispatch, banner and usage, the run modes
// (script file, code string, native compile) and the interactive REPL.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ast.h"
#include "common.h"
#include "native/elf_emitter.h"
#include "evaluator.h"
#include "modules.h"
#include "parser.h"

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
    "\033[2m----------------------------------------------------------------------\n\033[0m";

void print_banner() {
    fputs("\033[1;36m", stdout);
    for (const char* line : BANNER_ART) {
        fputs(line, stdout);
        fputc('\n', stdout);
    }
    fputs("\033[0m", stdout);
    fputs(RULE, stdout);
    printf(" \033[1;32m[+]\033[0m \033[1mEngine:\033[0m %s v%s\n", "T8 Quen Flagship",
           "3.0.0 (T8 Quen Edition)");
    printf(" \033[1;34m[*]\033[0m \033[1mArchitect:\033[0m %s\n",
           "Velmor (Founder & CEO, Orvi Group of Technology)");
    fputs(" \033[1;35m[⚡]\033[0m \033[1mRuntime:\033[0m Pure C Native Binary Execution (Zero Python "
          "Overhead)\n",
          stdout);
    fputs(RULE, stdout);
}

void print_usage() {
    puts("Usage:");
    puts("  orvilang <script.orvi>              Execute RireRede script with high-speed native engine");
    printf("  orvilang -b <script.orvi> -o <bin>  Compile directly to raw standalone ELF machine binary "
           "(0%% C, 0%% Python)\n\n");
    puts("  orvilang -c \"<code>\"                 Execute inline RireRede code string");
    puts("  orvilang                            Start RireRede interactive REPL shell");
    puts("  orvilang -v, --version              Show engine version");
}

// ---- Sources ------------------------------------------------------------------

// An evaluator with the library open: the global built-ins defined and the
// built-in modules importable.
void open_evaluator(Evaluator* evaluator) {
    evaluator_init(evaluator);
    register_builtin_globals(evaluator->globals);
    evaluator->load_module = load_builtin_module;
}

// Reads a whole file into a NUL-terminated orvi_malloc buffer, or ends the
// process with status 1 when it cannot be opened or is over the size limit.
char* read_file_source(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "\033[1;31m[!] Error: Could not open source file '%s'.\n\033[0m", path);
        exit(1);
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    // A size that cannot be told (a directory, a pipe) counts as too large.
    if (size < 0 || size > SAFE_SIZE_LIMIT || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        fprintf(stderr,
                "\033[1;31m[!] Error: Source file exceeds maximum allowed threshold of %d bytes.\n\033[0m",
                SAFE_SIZE_LIMIT);
        exit(1);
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

// Parses and, when the parse succeeded, runs a source in the given evaluator,
// then releases the tree. Returns false when the source had syntax errors.
bool run_source(const char* source, const char* source_name, Evaluator* evaluator) {
    bool ok = false;
    Stmt* program = parse_source(source, source_name, &ok);
    if (ok) eval_program(evaluator, program);
    stmt_free(program);
    return ok;
}

// A script with syntax errors runs nothing and ends with status 1.
int run_file(const char* path) {
    char* source = read_file_source(path);
    Evaluator evaluator;
    open_evaluator(&evaluator);
    bool ok = run_source(source, path, &evaluator);
    evaluator_cleanup(&evaluator);
    orvi_free(source);
    return ok ? 0 : 1;
}

int run_code_string(int argc, char** argv) {
    if (argc < 3) {
        fputs("\033[1;31m[!] Error: -c requires a code string argument.\n\033[0m", stderr);
        return 1;
    }
    Evaluator evaluator;
    open_evaluator(&evaluator);
    bool ok = run_source(argv[2], "<cli-eval>", &evaluator);
    evaluator_cleanup(&evaluator);
    return ok ? 0 : 1;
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

// Syntax errors and a failed emission both end with status 1.
int run_compile(int argc, char** argv) {
    if (argc < 3) {
        fputs("\033[1;31m[!] Error: -b requires an input .orvi file.\n\033[0m", stderr);
        return 1;
    }
    const char* input_path = argv[2];
    const char* output_path = compile_output_path(argc, argv);
    char* source = read_file_source(input_path);
    bool ok = false;
    Stmt* program = parse_source(source, input_path, &ok);
    int status = 1;
    if (ok) {
        ElfEmitter emitter;
        elf_emitter_init(&emitter);
        if (elf_emitter_compile_ast(&emitter, program, output_path, input_path)) {
            printf("\033[1;32m[✓] Standalone Raw Machine-Code ELF Binary created:\033[0m %s\n",
                   output_path);
            printf("\033[1;36m[*] Zero Dependencies (0%% C, 0%% Python, Static Bare-Metal ELF)\n\033[0m");
            status = 0;
        } else {
            fputs("\033[1;31m[!] Failed to emit ELF binary.\n\033[0m", stderr);
        }
        elf_emitter_free(&emitter);
    }
    stmt_free(program);
    orvi_free(source);
    return status;
}

// ---- REPL --------------------------------------------------------------------------

struct LineBuffer {
    char* data = nullptr;  // orvi_malloc; text only, never a pointer into the collected heap
    size_t capacity = 0;
    ~LineBuffer() { orvi_free(data); }
};

constexpr size_t LINE_LIMIT = SAFE_SIZE_LIMIT;

[[noreturn]] void repl_line_too_long() {
    fprintf(stderr,
            "\033[1;31m[!] Error: Input line exceeds maximum allowed threshold of %d bytes.\n\033[0m",
            SAFE_SIZE_LIMIT);
    exit(1);
}

// Reads one whole line, its line feed included, however long it is: the
// text before the line feed may hold up to the size limit. Returns false at
// end of input (or on a read error) when nothing was read; a last line
// without a line feed is still a line.
bool repl_read_line(LineBuffer* line) {
    if (!line->data) {
        line->capacity = 4096;
        line->data = static_cast<char*>(orvi_malloc(line->capacity));
    }
    size_t length = 0;
    int c;
    while ((c = getc_unlocked(stdin)) != EOF) {
        if (length >= LINE_LIMIT && c != '\n') repl_line_too_long();
        // Room for this byte and the terminating NUL; the limit plus a line
        // feed and a NUL is the most a line ever needs.
        if (length + 2 > line->capacity) {
            size_t grown = line->capacity * 2;
            if (grown > LINE_LIMIT + 2) grown = LINE_LIMIT + 2;
            line->data = static_cast<char*>(orvi_realloc(line->data, grown));
            line->capacity = grown;
        }
        line->data[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line->data[length] = '\0';
    if (ferror(stdin)) return false;
    return length > 0;
}

// Cuts one line feed, then one carriage return. The line is a C string from
// here on, so a NUL byte inside it ends it.
void repl_trim(char* text) {
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
}

// Runs one REPL line. A tree that ran is not released: functions defined on
// the line point into it, and the collector reclaims it once none does.
void repl_run_line(const char* text, Evaluator* evaluator) {
    bool ok = false;
    Stmt* program = parse_source(text, "<repl>", &ok);
    if (ok) {
        eval_program(evaluator, program);
    } else {
        stmt_free(program);
    }
}

int run_repl() {
    print_banner();
    fputs("\033[1;36mType your RireRede statements or 'exit'/'quit' to exit.\n\n\033[0m", stdout);
    Evaluator evaluator;
    open_evaluator(&evaluator);
    LineBuffer line;
    for (;;) {
        fputs("\033[1;32morvilang> \033[0m", stdout);
        fflush(stdout);
        if (!repl_read_line(&line)) {
            fputc('\n', stdout);
            break;
        }
        repl_trim(line.data);
        if (strcmp(line.data, "exit") == 0 || strcmp(line.data, "quit") == 0) {
            fputs("\033[1;33mGoodbye Boss! Stalwent RireRede T8 Quen stopping.\n\033[0m", stdout);
            break;
        }
        if (line.data[0] == '\0') continue;
        repl_run_line(line.data, &evaluator);
    }
    evaluator_cleanup(&evaluator);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int stack_marker = 0;
    orvi_stack_init(&stack_marker);
    orvi_gc_init();
    orvi_output_init();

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
    return run_file(mode);
}
