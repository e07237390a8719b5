// ELF image writer: the emitter's two growable buffers (machine code and the
// data area of string literals) and the file that the kernel loads directly:
// ELF header, one program header mapping the whole file read/write/execute at
// `base_address`, the code at file offset 120, the data area right after it.
#include "elf_emitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"

static constexpr uint64_t ELF_HEADER_SIZE = 64;
static constexpr uint64_t PROGRAM_HEADER_SIZE = 56;
static constexpr uint64_t IMAGE_HEADERS_SIZE = ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE;  // 120
static constexpr uint64_t INITIAL_BUFFER_SIZE = 4096;

void elf_emitter_init(ElfEmitter* emitter) {
    emitter->code_capacity = INITIAL_BUFFER_SIZE;
    emitter->code = static_cast<uint8_t*>(orvi_malloc(emitter->code_capacity));
    emitter->code_length = 0;
    emitter->data_capacity = INITIAL_BUFFER_SIZE;
    emitter->data = static_cast<uint8_t*>(orvi_malloc(emitter->data_capacity));
    emitter->data_length = 0;
    emitter->base_address = 0x400000;
}

void elf_emitter_free(ElfEmitter* emitter) {
    if (emitter->code) orvi_free(emitter->code);
    if (emitter->data) orvi_free(emitter->data);
    emitter->code = nullptr;
    emitter->data = nullptr;
    emitter->code_length = 0;
    emitter->data_length = 0;
}

void elf_emitter_emit(ElfEmitter* emitter, uint32_t word) {
    if (emitter->code_length + 4 > emitter->code_capacity) {
        emitter->code_capacity *= 2;
        emitter->code = static_cast<uint8_t*>(orvi_realloc(emitter->code, emitter->code_capacity));
    }
    uint8_t* at = emitter->code + emitter->code_length;
    for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(word >> (8 * i));
    emitter->code_length += 4;
}

void elf_emitter_add_data(ElfEmitter* emitter, const char* text) {
    uint64_t n = strlen(text);
    if (emitter->data_length + n + 1 > emitter->data_capacity) {
        // Grows past the text itself at once, so a run of long literals
        // does not reallocate for each one.
        emitter->data_capacity = (n + emitter->data_capacity) * 2 + 2;
        emitter->data = static_cast<uint8_t*>(orvi_realloc(emitter->data, emitter->data_capacity));
    }
    memcpy(emitter->data + emitter->data_length, text, n + 1);
    emitter->data_length += n + 1;
}

// ---- Image ---------------------------------------------------------------------

static void put_le(uint8_t* at, uint64_t value, int size) {
    for (int i = 0; i < size; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

static void elf_build_headers(const ElfEmitter* emitter, uint8_t* out) {
    memset(out, 0, IMAGE_HEADERS_SIZE);
    uint64_t image_size = IMAGE_HEADERS_SIZE + emitter->code_length + emitter->data_length;
    const uint8_t ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    memcpy(out, ident, sizeof ident);
    put_le(out + 16, 2, 2);    // e_type: executable
    put_le(out + 18, 183, 2);  // e_machine: AArch64
    put_le(out + 20, 1, 4);    // e_version
    put_le(out + 24, emitter->base_address + IMAGE_HEADERS_SIZE, 8);  // e_entry
    put_le(out + 32, ELF_HEADER_SIZE, 8);                             // e_phoff
    put_le(out + 52, ELF_HEADER_SIZE, 2);                             // e_ehsize
    put_le(out + 54, PROGRAM_HEADER_SIZE, 2);                         // e_phentsize
    put_le(out + 56, 1, 2);                                           // e_phnum

    uint8_t* ph = out + ELF_HEADER_SIZE;
    put_le(ph + 0, 1, 4);  // p_type: loadable
    put_le(ph + 4, 7, 4);  // p_flags: read, write, execute
    put_le(ph + 8, 0, 8);  // p_offset: the segment starts with the ELF header
    put_le(ph + 16, emitter->base_address, 8);
    put_le(ph + 24, emitter->base_address, 8);
    put_le(ph + 32, image_size, 8);  // p_filesz
    put_le(ph + 40, image_size, 8);  // p_memsz
    put_le(ph + 48, 0x1000, 8);      // p_align
}

static bool write_all(int fd, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Sets the executable mode on the file just written, through its descriptor,
// so that whatever the path names by now is not touched; devices, pipes and
// other special files keep their mode.
static bool elf_make_executable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    if ((st.st_mode & 07777) == 0755) return true;
    return fchmod(fd, 0755) == 0;
}

// Returns true only when every byte reached the file, the file was closed
// without error and a regular file ended with mode 0755. A regular file whose
// write failed is emptied, so no truncated program is left behind to run.
bool elf_emitter_write_image(ElfEmitter* emitter, const char* output_path) {
    uint8_t headers[IMAGE_HEADERS_SIZE];
    elf_build_headers(emitter, headers);

    int fd = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, headers, IMAGE_HEADERS_SIZE) &&
              write_all(fd, emitter->code, emitter->code_length) &&
              write_all(fd, emitter->data, emitter->data_length);
    if (ok) {
        ok = elf_make_executable(fd);
    } else {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!ftruncate(fd, 0);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}
