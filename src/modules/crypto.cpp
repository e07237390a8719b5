// The crypto module (also imported as "sec"): sha256 and its second name
// hash, one function under both.
#include "module_internal.h"

namespace {

// The digest of the argument's text form; a string hashes its own bytes.
// With no argument the result is the empty string, not a digest.
Value crypto_sha256(int32_t argc, Value* args) {
    if (argc < 1) return val_string("");
    char digest[65];
    // A string is hashed in place: a large one is not copied first.
    ObjString* s = val_to_string_value(args[0]).as.string;
    orvi_sha256(reinterpret_cast<const uint8_t*>(s->chars), static_cast<uint64_t>(s->length), digest);
    return val_string_len(digest, 64);
}

}  // namespace

void crypto_module_fill(ValueDict* members) {
    module_add_fn(members, "sha256", crypto_sha256);
    module_add_fn(members, "hash", crypto_sha256);
}
