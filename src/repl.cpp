// The REPL: the piped session (one line, one input, the first runtime error
// ends it) and the terminal session (the line editor, multi-line inputs,
// history, completion, errors and Ctrl-C that return to the prompt).
#include "repl.h"

#ifdef ORVI_LINE_EDITOR_LIBRARY
#include <dlfcn.h>
#endif
#include <errno.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ast.h"
#include "common.h"
#include "parser.h"

namespace {

constexpr const char* GOODBYE = ORVI_BOLD_YELLOW "Goodbye Boss! Stalwent RireRede T8 Quen stopping.\n" ORVI_RESET;

bool is_exit_word(const char* text) { return strcmp(text, "exit") == 0 || strcmp(text, "quit") == 0; }

// Says that an input is over the size limit; the session then ends with 1.
void report_line_too_long() {
    orvi_flush_stdout_before_report();
    fprintf(stderr,
            ORVI_BOLD_RED "[!] Error: Input line exceeds maximum allowed threshold of %d bytes.\n" ORVI_RESET,
            SAFE_SIZE_LIMIT);
}

// Parses one input under the name "<repl>" and, when the parse succeeded,
// runs it. A tree that ran is not released: functions defined in it point
// into it, and the collector reclaims it once none does. Runtime errors
// unwind out of here. A text that is not `kept` is a buffer about to be
// read over: once the input has run, the tree no longer points at it (an
// error raised later in one of its functions then shows no source line).
void run_input(const char* text, Vm* vm, bool kept) {
    Parser parser;
    parser_init(&parser, text, "<repl>");
    Stmt* program = parser_parse(&parser);
    bool ok = !parser.had_error && program != nullptr;
    parser_finish(&parser);
    if (!ok) {
        stmt_free(program);
        return;
    }
    SourceText* source = program->as.program.source;
    try {
        vm_run_program(vm, program);
    } catch (...) {
        if (!kept) source->text = nullptr;
        throw;
    }
    if (!kept) source->text = nullptr;
}

// A copy of an input on the collected heap, kept by the tree parsed from it
// (SourceText), so that an error in a function defined in it can still show
// its line later in the session.
char* keep_text(const char* text, size_t length) {
    char* copy = static_cast<char*>(gc_alloc_atomic(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A growable text on the plain heap; the limit plus a line feed and a NUL
// is the most it ever holds.
struct TextBuffer {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    ~TextBuffer() { orvi_free(data); }
};

void text_reserve(TextBuffer* buffer, size_t needed) {
    if (needed <= buffer->capacity) return;
    size_t grown = buffer->capacity ? buffer->capacity : 4096;
    while (grown < needed) grown *= 2;
    if (grown > static_cast<size_t>(SAFE_SIZE_LIMIT) + 2) grown = static_cast<size_t>(SAFE_SIZE_LIMIT) + 2;
    buffer->data = static_cast<char*>(orvi_realloc(buffer->data, grown));
    buffer->capacity = grown;
}

// ---- Piped session ------------------------------------------------------------

enum LineRead {
    LINE_READ,      // a line, or the last bytes of the input without a line feed
    LINE_END,       // end of input (or a read error) before any byte
    LINE_TOO_LONG,  // over the size limit; already reported
};

// Reads one whole line, its line feed included, however long it is: the
// text before the line feed may hold up to the size limit.
LineRead read_line(TextBuffer* line) {
    text_reserve(line, 4096);
    size_t length = 0;
    int c;
    while ((c = getc_unlocked(stdin)) != EOF) {
        if (length >= static_cast<size_t>(SAFE_SIZE_LIMIT) && c != '\n') {
            report_line_too_long();
            return LINE_TOO_LONG;
        }
        // Room for this byte and the terminating NUL.
        text_reserve(line, length + 2);
        line->data[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line->data[length] = '\0';
    line->length = length;
    if (ferror(stdin)) return LINE_END;
    return length > 0 ? LINE_READ : LINE_END;
}

// Cuts one line feed, then one carriage return. The line is a C string from
// here on, so a NUL byte inside it ends it.
void trim_line(char* text) {
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
}

// Runs one line. Only a terminal shows source lines, so only then does the
// tree keep a copy of the text.
void run_piped_line(const char* text, Vm* vm) {
    if (orvi_stderr_is_terminal())
        run_input(keep_text(text, strlen(text)), vm, true);
    else
        run_input(text, vm, false);
}

// The session ends with status 0 at "exit", "quit" or the end of input, and
// with status 1 at its first runtime error or at a line over the size limit.
int piped_session(Vm* vm) {
    TextBuffer line;
    for (;;) {
        orvi_out_text(ORVI_BOLD_GREEN "orvilang> " ORVI_RESET);
        orvi_flush_stdout();
        LineRead read = read_line(&line);
        if (read == LINE_TOO_LONG) return 1;
        if (read == LINE_END) {
            orvi_out_char('\n');
            return 0;
        }
        trim_line(line.data);
        if (is_exit_word(line.data)) {
            orvi_out_text(GOODBYE);
            return 0;
        }
        if (line.data[0] == '\0') continue;
        try {
            run_piped_line(line.data, vm);
        } catch (const OrviError& error) {
            orvi_report_runtime_error(error);
            return 1;
        }
    }
}

// ---- Inputs over several lines ------------------------------------------------------

// Whether an input goes on on the next line: a bracket, brace or parenthesis
// is open, or a string or a block comment has not ended. Strings, escapes
// and comments follow the lexer's rules. Once more closers than openers have
// been seen the input can only be an error, and it is complete.
bool input_is_open(const char* text, size_t length) {
    int64_t depth = 0;
    size_t i = 0;
    while (i < length) {
        char c = text[i];
        char next = i + 1 < length ? text[i + 1] : '\0';
        if (c == '"' || c == '\'') {
            for (i++;; i++) {
                if (i >= length) return true;
                if (text[i] == '\\') {
                    if (++i >= length) return true;
                } else if (text[i] == c) {
                    break;
                }
            }
        } else if (c == '#' || (c == '/' && next == '/')) {
            while (i < length && text[i] != '\n') i++;
        } else if (c == '/' && next == '*') {
            const char* end = static_cast<const char*>(memmem(text + i + 2, length - i - 2, "*/", 2));
            if (!end) return true;
            i = static_cast<size_t>(end - text) + 1;
        } else if (c == '(' || c == '[' || c == '{') {
            depth++;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth < 0) return false;
        }
        i++;
    }
    return depth > 0;
}

// ---- The line editor library ------------------------------------------------------------

// The functions of libedit the terminal session calls. Where the build names
// the library (ORVI_LINE_EDITOR_LIBRARY, see CMakeLists.txt) it is opened
// when a terminal session starts, so that no other run pays for loading it
// and the libraries it needs; otherwise the program is linked with it.
#define ORVI_LINE_EDITOR_FUNCTIONS(X)                                                                         \
    X(el_init) X(el_end) X(el_gets) X(el_set) X(el_get) X(el_line) X(el_insertstr) X(el_deletestr) X(el_cursor) \
    X(history_init) X(history_end) X(history)

struct LineEditor {
#define ORVI_LINE_EDITOR_MEMBER(name) decltype(&::name) name;
    ORVI_LINE_EDITOR_FUNCTIONS(ORVI_LINE_EDITOR_MEMBER)
#undef ORVI_LINE_EDITOR_MEMBER
};

LineEditor edit;

// Fills `edit`; returns null, or why the library could not be used.
const char* line_editor_open() {
#ifdef ORVI_LINE_EDITOR_LIBRARY
    // Every symbol bound now: a library that lacks one fails here, not in
    // the middle of a session.
    void* library = dlopen(ORVI_LINE_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return dlerror();
#define ORVI_LINE_EDITOR_FIND(name)                                              \
    edit.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));     \
    if (!edit.name) {                                                            \
        const char* problem = dlerror();                                         \
        return problem ? problem : ORVI_LINE_EDITOR_LIBRARY ": no function " #name; \
    }
    ORVI_LINE_EDITOR_FUNCTIONS(ORVI_LINE_EDITOR_FIND)
#undef ORVI_LINE_EDITOR_FIND
#else
#define ORVI_LINE_EDITOR_LINK(name) edit.name = &::name;
    ORVI_LINE_EDITOR_FUNCTIONS(ORVI_LINE_EDITOR_LINK)
#undef ORVI_LINE_EDITOR_LINK
#endif
    return nullptr;
}

// ---- Terminal session -------------------------------------------------------------------

struct TerminalSession {
    Vm* vm;
    EditLine* editor;
    History* history;
    char* history_path;  // orvi_malloc; null when there is nowhere to keep it
    bool continuing;     // the input so far is open: the continuation prompt
    sigset_t waiting;    // the signal mask while the editor waits for a key
};

// Prompts of the same width. Between the \1 marks are sequences that take
// no room on the screen; libedit needs a visible character after the last
// of them, hence the reset before the final space.
char* terminal_prompt(EditLine* editor) {
    static char first[] = "\1" ORVI_BOLD_GREEN "\1orvilang>\1" ORVI_RESET "\1 ";
    static char further[] = "\1" ORVI_BOLD_GREEN "\1      ...\1" ORVI_RESET "\1 ";
    TerminalSession* session = nullptr;
    edit.el_get(editor, EL_CLIENTDATA, &session);
    return session && session->continuing ? further : first;
}

// Reads one key for the line editor. SIGINT stays blocked while the editor
// works and is let through only while this waits for input, in one step with
// the wait (ppoll): a Ctrl-C that comes after the prompt is drawn but before
// the wait starts ends the wait at once instead of being missed.
int read_key(EditLine* editor, wchar_t* key) {
    TerminalSession* session = nullptr;
    edit.el_get(editor, EL_CLIENTDATA, &session);
    char bytes[MB_LEN_MAX];
    size_t have = 0;
    *key = L'\0';
    for (;;) {
        if (orvi_interrupt_pending) {
            errno = EINTR;
            return -1;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, &session->waiting) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        ssize_t count = read(STDIN_FILENO, bytes + have, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count < 0) return -1;
        if (count == 0) {
            // The end of input: no earlier wait's EINTR may make it look
            // like a Ctrl-C.
            errno = 0;
            return 0;
        }
        have++;
        for (;;) {
            mbstate_t state{};  // UTF-8 keeps no state between characters
            size_t used = mbrtowc(key, bytes, have, &state);
            if (used != static_cast<size_t>(-1) && used != static_cast<size_t>(-2)) return 1;
            if (used == static_cast<size_t>(-2) && have < sizeof bytes) break;  // more bytes to come
            // Not a character: dropped, but its last byte may begin the next.
            if (have == 1) {
                have = 0;
                break;
            }
            bytes[0] = bytes[have - 1];
            have = 1;
        }
    }
}

// The value of an expression statement, as `say` shows it.
void show_value(Value value) {
    val_print(value);
    orvi_out_char('\n');
    orvi_flush_stdout();
}

// ---- History ----

// $XDG_STATE_HOME/rirerede/history, or ~/.local/state/rirerede/history; a
// relative XDG_STATE_HOME is passed over, as the base directory rules say.
char* history_path() {
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    const char* base;
    const char* middle;
    if (state && state[0] == '/') {
        base = state;
        middle = "";
    } else if (home && home[0]) {
        base = home;
        middle = "/.local/state";
    } else {
        return nullptr;
    }
    const char* tail = "/rirerede/history";
    size_t size = strlen(base) + strlen(middle) + strlen(tail) + 1;
    char* path = static_cast<char*>(orvi_malloc(size));
    snprintf(path, size, "%s%s%s", base, middle, tail);
    return path;
}

// Makes every directory above the file, as `mkdir -p` would; failures show
// when the file is written.
void make_parent_directories(const char* path) {
    size_t length = strlen(path);
    char* prefix = static_cast<char*>(orvi_malloc(length + 1));
    memcpy(prefix, path, length + 1);
    for (size_t i = 1; i < length; i++) {
        if (prefix[i] != '/') continue;
        prefix[i] = '\0';
        mkdir(prefix, 0700);
        prefix[i] = '/';
    }
    orvi_free(prefix);
}

// Stores a line unless it is the one stored last, and writes the file at
// once, so that a session that ends in any way keeps its lines. Failures to
// write are passed over in silence.
void history_remember(TerminalSession* session, const char* line) {
    HistEvent event;
    if (edit.history(session->history, &event, H_FIRST) == 0 && strcmp(event.str, line) == 0) return;
    edit.history(session->history, &event, H_ENTER, line);
    if (!session->history_path) return;
    make_parent_directories(session->history_path);
    edit.history(session->history, &event, H_SAVE, session->history_path);
}

// ---- Completion ----

// Words of the language that complete; the reserved words it does not use
// are left out.
constexpr const char* KEYWORDS[] = {"let",  "say", "print", "if",  "else",  "while", "for",   "in",    "fn",
                                    "return", "import", "true", "false", "null", "and", "or", "not", "break",
                                    "continue"};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_name(const char* text, size_t length) {
    if (length == 0 || !is_name_start(text[0])) return false;
    for (size_t i = 1; i < length; i++)
        if (!is_name_char(text[i])) return false;
    return true;
}

// The candidates that start with the word being completed, without repeats.
struct Matches {
    const char** items = nullptr;  // names interned, keys of live dictionaries, or literals
    size_t count = 0;
    size_t capacity = 0;
    ~Matches() { orvi_free(items); }
};

void matches_offer(Matches* matches, const char* candidate, const char* prefix, size_t prefix_length) {
    if (strncmp(candidate, prefix, prefix_length) != 0) return;
    for (size_t i = 0; i < matches->count; i++)
        if (strcmp(matches->items[i], candidate) == 0) return;
    if (matches->count == matches->capacity) {
        matches->capacity = matches->capacity ? matches->capacity * 2 : 16;
        matches->items = static_cast<const char**>(orvi_realloc(matches->items, matches->capacity * sizeof(const char*)));
    }
    matches->items[matches->count++] = candidate;
}

// The global binding of a name, or null.
const Value* global_named(const Globals* globals, const char* name, size_t length) {
    for (int32_t i = 0; i < globals->count; i++) {
        const char* bound = globals->names[i];
        if (globals_bound(globals, i) && strlen(bound) == length && memcmp(bound, name, length) == 0)
            return &globals->values[i];
    }
    return nullptr;
}

// After `name.`: the members of a module, or those keys of a dictionary
// that can be written after a dot.
void offer_members(Matches* matches, Value object, const char* prefix, size_t prefix_length) {
    ValueDict* dict = object.type == VAL_MODULE ? object.as.module->members
                      : object.type == VAL_DICT ? object.as.dict
                                                : nullptr;
    if (!dict) return;
    for (int32_t i = 0; i < dict->count; i++) {
        ObjString* key = dict->keys[i];
        // Interned: a key's bytes need not end in a NUL (keys grown by
        // appends share a buffer), and the list of matches is not scanned
        // by the collector.
        if (is_name(key->chars, static_cast<size_t>(key->length)))
            matches_offer(matches, orvi_intern_len(key->chars, static_cast<size_t>(key->length)), prefix,
                          prefix_length);
    }
}

int compare_names(const void* a, const void* b) {
    return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Several matches and nothing they all add: they are listed under the line,
// in columns as wide as the terminal allows. Part of the line editor's
// display, so written through its stream, at once.
void list_matches(const Matches* matches) {
    size_t widest = 0;
    for (size_t i = 0; i < matches->count; i++) {
        size_t length = strlen(matches->items[i]);
        if (length > widest) widest = length;
    }
    struct winsize size {};
    size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    size_t per_line = columns / (widest + 2);
    if (per_line == 0) per_line = 1;
    fputc('\n', stdout);
    for (size_t i = 0; i < matches->count; i++) {
        bool last_in_line = (i + 1) % per_line == 0 || i + 1 == matches->count;
        if (last_in_line)
            fprintf(stdout, "%s\n", matches->items[i]);
        else
            fprintf(stdout, "%-*s", static_cast<int>(widest + 2), matches->items[i]);
    }
    fflush(stdout);
}

// Tab: completes the word before the cursor, a keyword or a global name, or
// after `name.` a member of the module or a key of the dictionary bound to
// `name`. Adds what every match shares; lists the matches when that is
// nothing more.
unsigned char terminal_complete(EditLine* editor, int) {
    TerminalSession* session = nullptr;
    edit.el_get(editor, EL_CLIENTDATA, &session);
    const LineInfo* line = edit.el_line(editor);
    const char* end = line->cursor;
    const char* word = end;
    while (word > line->buffer && is_name_char(word[-1])) word--;
    size_t prefix_length = static_cast<size_t>(end - word);
    Matches matches;
    const Globals* globals = &session->vm->globals;
    if (word > line->buffer && word[-1] == '.') {
        const char* object = word - 1;
        while (object > line->buffer && is_name_char(object[-1])) object--;
        size_t object_length = static_cast<size_t>(word - 1 - object);
        // Only a plain name before the dot: `a.b.` or `f().` are not looked into.
        bool plain = object == line->buffer || object[-1] != '.';
        const Value* bound = plain && is_name(object, object_length) ? global_named(globals, object, object_length)
                                                                       : nullptr;
        if (bound) offer_members(&matches, *bound, word, prefix_length);
    } else {
        for (const char* keyword : KEYWORDS) matches_offer(&matches, keyword, word, prefix_length);
        for (int32_t i = 0; i < globals->count; i++)
            if (globals_bound(globals, i)) matches_offer(&matches, globals->names[i], word, prefix_length);
    }
    if (matches.count == 0) return CC_ERROR;
    qsort(matches.items, matches.count, sizeof(const char*), compare_names);
    size_t shared = strlen(matches.items[0]);
    for (size_t i = 1; i < matches.count; i++) {
        size_t k = 0;
        while (k < shared && matches.items[i][k] == matches.items[0][k]) k++;
        shared = k;
    }
    if (shared > prefix_length) {
        size_t extra = shared - prefix_length;
        char* insert = static_cast<char*>(orvi_malloc(extra + 1));
        memcpy(insert, matches.items[0] + prefix_length, extra);
        insert[extra] = '\0';
        edit.el_insertstr(editor, insert);
        orvi_free(insert);
        return CC_REFRESH;
    }
    if (matches.count == 1) return CC_NORM;
    list_matches(&matches);
    return CC_REDISPLAY;
}

// Ctrl-D: on an empty line the end of the input, shown as nothing but the
// line feed the session ends with (libedit's own binding echoes "^D");
// elsewhere it deletes the character under the cursor.
unsigned char terminal_delete_or_end(EditLine* editor, int) {
    const LineInfo* line = edit.el_line(editor);
    if (line->buffer == line->lastchar) return CC_EOF;
    if (line->cursor == line->lastchar) return CC_ERROR;
    edit.el_cursor(editor, 1);
    edit.el_deletestr(editor, 1);
    return CC_REFRESH;
}

// ---- The editor ----

// libedit reads wide characters in the locale's encoding: a UTF-8 one lets
// every byte of UTF-8 text through. Only the character type is changed, so
// numbers still print as the scripts expect.
void use_utf8_input() {
    if (setlocale(LC_CTYPE, "") && strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    setlocale(LC_CTYPE, "C.UTF-8");
}

void bind_keys(EditLine* editor) {
    edit.el_set(editor, EL_EDITOR, "emacs");
    struct Binding {
        const char* keys;
        const char* action;
    };
    static const Binding bindings[] = {
        {"\033[A", "ed-prev-history"},   {"\033OA", "ed-prev-history"},    {"\033[B", "ed-next-history"},
        {"\033OB", "ed-next-history"},   {"\033[C", "ed-next-char"},       {"\033OC", "ed-next-char"},
        {"\033[D", "ed-prev-char"},      {"\033OD", "ed-prev-char"},       {"\033[H", "ed-move-to-beg"},
        {"\033OH", "ed-move-to-beg"},    {"\033[1~", "ed-move-to-beg"},    {"\033[7~", "ed-move-to-beg"},
        {"\033[F", "ed-move-to-end"},    {"\033OF", "ed-move-to-end"},     {"\033[4~", "ed-move-to-end"},
        {"\033[8~", "ed-move-to-end"},   {"\033[3~", "ed-delete-next-char"}, {"\033[1;5D", "ed-prev-word"},
        {"\033[1;5C", "em-next-word"},   {"^A", "ed-move-to-beg"},         {"^E", "ed-move-to-end"},
        {"^K", "ed-kill-line"},          {"^U", "vi-kill-line-prev"},      {"^W", "ed-delete-prev-word"},
        {"^R", "em-inc-search-prev"},    {"^I", "rirerede-complete"},      {"^D", "rirerede-delete-or-end"},
    };
    edit.el_set(editor, EL_ADDFN, "rirerede-complete", "complete a name or a member", terminal_complete);
    edit.el_set(editor, EL_ADDFN, "rirerede-delete-or-end", "delete a character, or end an empty line's input",
           terminal_delete_or_end);
    for (const Binding& binding : bindings) edit.el_set(editor, EL_BIND, binding.keys, binding.action, nullptr);
}

void terminal_open(TerminalSession* session, Vm* vm) {
    session->vm = vm;
    session->continuing = false;
    session->history = edit.history_init();
    HistEvent event;
    edit.history(session->history, &event, H_SETSIZE, 1000);
    session->history_path = history_path();
    // A file that cannot be read is passed over in silence.
    if (session->history_path) edit.history(session->history, &event, H_LOAD, session->history_path);
    use_utf8_input();
    session->editor = edit.el_init("rirerede", stdin, stdout, stderr);
    edit.el_set(session->editor, EL_CLIENTDATA, session);
    edit.el_set(session->editor, EL_PROMPT_ESC, terminal_prompt, '\1');
    edit.el_set(session->editor, EL_HIST, edit.history, session->history);
    // libedit puts the terminal back in order around Ctrl-C and Ctrl-Z and
    // follows changes of its size while it reads; the signal then reaches
    // the handler of orvi_interrupt_install.
    edit.el_set(session->editor, EL_SIGNAL, 1);
    edit.el_set(session->editor, EL_GETCFN, read_key);
    bind_keys(session->editor);
    vm->show_value = show_value;
    orvi_interrupt_install();
}

void terminal_close(TerminalSession* session) {
    orvi_interrupt_remove();
    session->vm->show_value = nullptr;
    edit.el_end(session->editor);
    edit.history_end(session->history);
    orvi_free(session->history_path);
}

// Runs one whole input. A runtime error is reported and Ctrl-C stops the
// input with "Interrupted."; either way the session goes on with what the
// input had done until then.
void terminal_run(TerminalSession* session, const TextBuffer* input) {
    // A Ctrl-C since the line was entered stops the input at once: the flag
    // was cleared before the line was read, not here.
    try {
        run_input(keep_text(input->data, input->length), session->vm, true);
    } catch (const OrviError& error) {
        orvi_report_runtime_error(error);
    } catch (const OrviInterrupt&) {
        orvi_flush_stdout_before_report();
        // After the "^C" the terminal echoed.
        fputs("\n" ORVI_BOLD_RED "Interrupted." ORVI_RESET "\n", stderr);
        // A read of `input` that the signal cut short left its mark.
        clearerr(stdin);
    }
}

// Appends a line and its line feed to the input; false when the input
// would pass the size limit.
bool input_append(TextBuffer* input, const char* line, size_t length) {
    if (input->length + length > static_cast<size_t>(SAFE_SIZE_LIMIT)) return false;
    text_reserve(input, input->length + length + 2);
    memcpy(input->data + input->length, line, length);
    input->length += length;
    input->data[input->length++] = '\n';
    input->data[input->length] = '\0';
    return true;
}

int terminal_loop(TerminalSession* session) {
    TextBuffer line;
    TextBuffer input;
    for (;;) {
        session->continuing = input.length > 0;
        orvi_flush_stdout();
        sigset_t interrupt;
        sigset_t before;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigprocmask(SIG_BLOCK, &interrupt, &before);
        session->waiting = before;
        sigdelset(&session->waiting, SIGINT);
        orvi_interrupt_clear();
        int count = 0;
        const char* read = edit.el_gets(session->editor, &count);
        // A Ctrl-C since the line was entered reaches the handler now.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (!read && count < 0 && (orvi_interrupt_pending || errno == EINTR)) {
            // Ctrl-C at the prompt: the line and any pending input are dropped.
            orvi_interrupt_clear();
            orvi_out_char('\n');
            input.length = 0;
            continue;
        }
        if (!read || count <= 0) {
            orvi_out_char('\n');
            return 0;
        }
        // A C string: the editor holds no NUL byte.
        size_t length = strlen(read);
        if (length > 0 && read[length - 1] == '\n') length--;
        if (length > 0 && read[length - 1] == '\r') length--;
        text_reserve(&line, length + 1);
        memcpy(line.data, read, length);
        line.data[length] = '\0';
        bool first = input.length == 0;
        if (first && is_exit_word(line.data)) {
            orvi_out_text(GOODBYE);
            return 0;
        }
        if (first && length == 0) continue;
        if (length > 0) history_remember(session, line.data);
        if (!input_append(&input, line.data, length)) {
            report_line_too_long();
            return 1;
        }
        if (input_is_open(input.data, input.length)) continue;
        terminal_run(session, &input);
        input.length = 0;
    }
}

int terminal_session(Vm* vm) {
    TerminalSession session;
    terminal_open(&session, vm);
    int status = terminal_loop(&session);
    // Before the line editor puts the terminal back.
    orvi_flush_stdout();
    terminal_close(&session);
    return status;
}

}  // namespace

int repl_session(Vm* vm) {
    if (!isatty(STDIN_FILENO)) return piped_session(vm);
    // Without its line editor the REPL still runs, reading lines as from a pipe.
    if (const char* problem = line_editor_open()) {
        fprintf(stderr, ORVI_BOLD_YELLOW "[!] Warning:" ORVI_RESET " line editing is not available (%s).\n", problem);
        return piped_session(vm);
    }
    return terminal_session(vm);
}
