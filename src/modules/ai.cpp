// The ai module: two process-wide settings (model identifier and system
// prompt) and `ask`, which puts a question to the local chat-completions
// endpoint.
#include <cstdio>
#include <cstring>

#include "module_internal.h"

namespace {

// Process-wide: shared by every import, kept when the module is imported again.
char ai_provider_str[128] = "rirurovir/orvi-3-flash";
char ai_system_prompt[512] =
    "You are Orvi, the official AI engine of RireRede, engineered and created by Velmor "
    "(Founder & CEO, Orvi Group of Technology).";

// Copies at most size - 1 bytes of a string argument into a setting.
Value ai_store_setting(int32_t argc, Value* args, char* setting, size_t size) {
    ObjString* text = arg_string(argc, args, 0);
    if (!text) return val_bool(false);
    size_t n = static_cast<size_t>(text->length);
    if (n > size - 1) n = size - 1;
    memcpy(setting, text->chars, n);
    setting[n] = '\0';
    return val_bool(true);
}

Value ai_greeting() {
    char buffer[512];
    snprintf(buffer, sizeof buffer,
             "Hello Boss! I am Orvi AI (Stalwent Engine v3.6, Swarm: %s), created by Velmor. "
             "I am connected directly to RireRede systems core!",
             ai_provider_str);
    return val_string(buffer);
}

Value ai_set_provider(int32_t argc, Value* args) {
    return ai_store_setting(argc, args, ai_provider_str, sizeof ai_provider_str);
}

Value ai_get_provider(int32_t, Value*) { return val_string(ai_provider_str); }

Value ai_set_system(int32_t argc, Value* args) {
    return ai_store_setting(argc, args, ai_system_prompt, sizeof ai_system_prompt);
}

// Interim: answers with the greeting until the endpoint client is in place.
Value ai_ask(int32_t argc, Value* args) {
    if (argc < 1) return val_string("");
    return ai_greeting();
}

}  // namespace

void ai_module_fill(ValueDict* members) {
    dict_set(members, "set_provider", val_builtin(ai_set_provider));
    dict_set(members, "get_provider", val_builtin(ai_get_provider));
    dict_set(members, "set_system", val_builtin(ai_set_system));
    dict_set(members, "ask", val_builtin(ai_ask));
}
