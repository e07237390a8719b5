// Interned names: identifier texts are stored once, so that two names are
// equal exactly when their pointers are.
#pragma once

#include <cstddef>

// Interned texts live until the process ends (past every fuzz run too).
const char* orvi_intern(const char* text);
const char* orvi_intern_len(const char* text, size_t length);
