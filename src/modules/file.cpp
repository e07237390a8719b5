// The file module: read, write, append and exists. Bytes pass through
// unchanged in both directions (binary modes, no newline translation).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "module_internal.h"

namespace {

// The whole file as a string, every byte of it; null when it cannot be
// opened or is a directory. A file over the size limit ends the run.
Value file_read(int32_t argc, Value* args) {
    if (!arg_string(argc, args, 0)) return val_string("");
    const char* path = arg_c_text(argc, args, 0);
    if (!path) return val_null();
    FILE* f = fopen(path, "rb");
    if (!f) return val_null();
    // Linux opens directories for reading; they have no bytes to give (and
    // their end position is a hash-table size, not a length).
    struct stat info;
    if (fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode)) {
        fclose(f);
        return val_null();
    }
    fseeko(f, 0, SEEK_END);
    off_t end = ftello(f);
    fseeko(f, 0, SEEK_SET);
    // A failed position query (-1) is huge as an unsigned number.
    uint64_t size = static_cast<uint64_t>(end);
    if (size > SAFE_SIZE_LIMIT) {
        fclose(f);
        orvi_panic("File %s exceeds maximum permitted memory size.", path);
    }
    // Read straight into the string's own storage: no second copy.
    ObjString* text = str_alloc(static_cast<int64_t>(size));
    size_t got = size ? fread(text->chars, 1, size, f) : 0;
    fclose(f);
    text->chars[got] = '\0';
    text->length = static_cast<int64_t>(got);
    return val_obj_string(text);
}

// Writes the text form of `value`, every byte of it, to the path opened in
// `mode`. The text is built before the file is opened, so a value whose
// text cannot be built leaves the file as it was. True only when every byte
// was written and the file closed cleanly, so a full disk reports false.
bool file_put(const char* path, Value value, const char* mode) {
    ObjString* text = val_to_string_value(value).as.string;
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds write no files: as if the path could not be opened.
    (void)path;
    (void)mode;
    (void)text;
    return false;
#endif
    FILE* f = fopen(path, mode);
    if (!f) return false;
    size_t n = static_cast<size_t>(text->length);
    bool ok = fwrite(text->chars, 1, n, f) == n;
    if (fclose(f) != 0) ok = false;
    return ok;
}

Value file_write(int32_t argc, Value* args) {
    const char* path = arg_c_text(argc, args, 0);
    if (!path || argc < 2) return val_bool(false);
    return val_bool(file_put(path, args[1], "wb"));
}

Value file_append(int32_t argc, Value* args) {
    const char* path = arg_c_text(argc, args, 0);
    if (!path || argc < 2) return val_bool(false);
    return val_bool(file_put(path, args[1], "ab"));
}

// True for any existing path, directories included.
Value file_exists(int32_t argc, Value* args) {
    const char* path = arg_c_text(argc, args, 0);
    if (!path) return val_bool(false);
    struct stat info;
    return val_bool(stat(path, &info) == 0);
}

}  // namespace

void file_module_fill(ValueDict* members) {
    module_add_fn(members, "read", file_read);
    module_add_fn(members, "write", file_write);
    module_add_fn(members, "append", file_append);
    module_add_fn(members, "exists", file_exists);
}
