#include "intern.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "debug.h"
#include "memory.h"

const char* orvi_intern_len(const char* text, size_t length) {
    ORVI_ASSERT(text != nullptr, "interning a null text");
    static std::unordered_set<std::string_view>* table = new std::unordered_set<std::string_view>();
    std::string_view key(text, length);
    auto it = table->find(key);
    if (it != table->end()) return it->data();
    // Copied here rather than by orvi_strndup: that is a call into another
    // unit, and start-up interns every built-in member's name.
    char* copy = static_cast<char*>(orvi_malloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    orvi_fuzz_untrack(copy);  // it outlives every fuzz run
    table->insert(std::string_view(copy, length));
    return copy;
}

const char* orvi_intern(const char* text) { return orvi_intern_len(text, strlen(text)); }
