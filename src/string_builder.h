// StringBuilder: a growable text on the plain heap, always NUL-terminated
// while live; it starts at 64 bytes and doubles.
#pragma once

#include <cstddef>
#include <cstdint>

struct StringBuilder {
    char* data;
    uint64_t length;
    uint64_t capacity;
};

void sb_init(StringBuilder* sb);
// Appends reaching the size limit are a runtime error (orvi_panic).
void sb_append_len(StringBuilder* sb, const char* text, size_t n);
void sb_append(StringBuilder* sb, const char* text);
void sb_append_char(StringBuilder* sb, char c);
// Hands the text to the caller (orvi_free) and leaves the builder dead.
char* sb_finish(StringBuilder* sb);
void sb_free(StringBuilder* sb);
