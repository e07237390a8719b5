/*
 * Builds a NUL-terminated text on the plain heap by appending bytes, doubling its buffer as
 * needed. Each append checks the size limit, reserves room for the bytes plus the terminator, then
 * copies them and rewrites the terminator. sb_finish hands the buffer over and zeroes the
 * capacity, so any later append fails the assertion in sb_reserve; sb_free releases the buffer
 * instead.
 */
#include "string_builder.h"

#include <cstring>

#include "debug.h"
#include "diagnostics.h"
#include "memory.h"

void sb_init(StringBuilder* sb) {
    sb->data = static_cast<char*>(orvi_malloc(64));
    sb->data[0] = '\0';
    sb->length = 0;
    sb->capacity = 64;
}

static void sb_reserve(StringBuilder* sb, uint64_t needed) {
    if (needed <= sb->capacity) return;
    ORVI_ASSERT(sb->capacity > 0, "append to a finished or freed StringBuilder");
    // Doubles until the need fits: from 64, a need of 200 gives 128, then 256.
    uint64_t capacity = sb->capacity;
    while (capacity < needed) capacity *= 2;
    sb->data = static_cast<char*>(orvi_realloc(sb->data, capacity));
    sb->capacity = capacity;
}

static void sb_check_limit(const StringBuilder* sb, size_t n) {
    // The total must stay strictly below SAFE_SIZE_LIMIT.
    if (sb->length + n >= SAFE_SIZE_LIMIT)
        orvi_panic("StringBuilder exceeded safe string threshold of %d bytes.", SAFE_SIZE_LIMIT);
}

void sb_append_len(StringBuilder* sb, const char* text, size_t n) {
    // A null or empty text changes nothing and skips the limit check.
    if (!text || n == 0) return;
    sb_check_limit(sb, n);
    sb_reserve(sb, sb->length + n + 1);
    memcpy(sb->data + sb->length, text, n);
    sb->length += n;
    sb->data[sb->length] = '\0';
}

void sb_append(StringBuilder* sb, const char* text) {
    if (text) sb_append_len(sb, text, strlen(text));
}

void sb_append_char(StringBuilder* sb, char c) {
    sb_check_limit(sb, 1);
    sb_reserve(sb, sb->length + 2);
    sb->data[sb->length++] = c;
    sb->data[sb->length] = '\0';
}

char* sb_finish(StringBuilder* sb) {
    char* text = sb->data;
    sb->data = nullptr;
    sb->length = 0;
    sb->capacity = 0;
    return text;
}

void sb_free(StringBuilder* sb) {
    orvi_free(sb->data);
    sb->data = nullptr;
    sb->length = 0;
    sb->capacity = 0;
}
