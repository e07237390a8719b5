// The file module: read, write, append and exists. Bytes pass through
// unchanged in both directions (binary modes, no newline translation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    // Read straight into the string's own storage: no second copy. The one
    // byte of a one-byte file is read aside, and its string is shared.
    if (size == 1) {
        char byte;
        size_t got = fread(&byte, 1, 1, f);
        fclose(f);
        return got ? val_obj_string(str_byte(static_cast<uint8_t>(byte))) : val_string_len("", 0);
    }
    ObjString* text = str_alloc(static_cast<int64_t>(size));
    size_t got = size ? fread(text->chars, 1, size, f) : 0;
    fclose(f);
    text->chars[got] = '\0';
    text->length = static_cast<int64_t>(got);
    return val_obj_string(text);
}

// Writes all of `n` bytes with as few write calls as the system allows: one,
// unless it writes only part (then the rest follows), so that the data of
// one call on an append descriptor lands as one record.
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t written = write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the text form of `value`, every byte of it, to the path, replacing
// the file or appending to it. The text is built before the file is opened,
// so a value whose text cannot be built leaves the file as it was. True only
// when every byte was written and the file closed cleanly, so a full disk or
// a file-size limit reports false.
bool file_put(const char* path, Value value, bool append) {
    ObjString* text = val_to_string_value(value).as.string;
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds write no files: as if the path could not be opened.
    (void)path;
    (void)append;
    (void)text;
    return false;
#endif
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, text->chars, static_cast<size_t>(text->length));
    if (close(fd) != 0) ok = false;
    return ok;
}

Value file_write(int32_t argc, Value* args) {
    const char* path = arg_c_text(argc, args, 0);
    if (!path || argc < 2) return val_bool(false);
    return val_bool(file_put(path, args[1], false));
}

Value file_append(int32_t argc, Value* args) {
    const char* path = arg_c_text(argc, args, 0);
    if (!path || argc < 2) return val_bool(false);
    return val_bool(file_put(path, args[1], true));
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
