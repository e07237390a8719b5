// The ai module: two process-wide settings (model identifier and system
// prompt) and `ask`, which puts a question to the chat-completions endpoint
// on this machine. Every external program runs from an argument vector found
// on the search path; no command shell is involved anywhere, so no byte of a
// prompt, a model identifier or the home path can change what runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai_internal.h"
#include "module_internal.h"
#include "spawn.h"

namespace {

// Process-wide: shared by every import, kept when the module is imported again.
char ai_provider_str[128] = "rirurovir/orvi-3-flash";
// Stored for scripts that set it; requests carry only the user's message.
char ai_system_prompt[512] =
    "You are Orvi, the official AI engine of RireRede, engineered and created by Velmor "
    "(Founder & CEO, Orvi Group of Technology).";

// Unused in the inert fuzz build, where ai.ask reaches nothing.
[[maybe_unused]] const char* const AI_ENDPOINT_URL = "http://127.0.0.1:8080/v1/chat/completions";
[[maybe_unused]] const char* const AI_SERVER_PATTERN = "Orvi-AI-Endpoint/server.py";
[[maybe_unused]] const char* const AI_SERVER_SCRIPT = "/Orvi-AI-Endpoint/server.py";  // under $HOME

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

#ifndef ORVI_FUZZ_INERT

// Waits for a child to end; returns its wait status, or -1.
int ai_wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void ai_sleep_one_second() {
    timespec rest = {1, 0};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The server this process started, reaped once it ends so that a server that
// fails at once leaves no zombie behind.
pid_t ai_started_server = -1;

void ai_reap_started_server() {
    if (ai_started_server > 0 && waitpid(ai_started_server, nullptr, WNOHANG) == ai_started_server) {
        ai_started_server = -1;
    }
}

// Starts the endpoint server unless a process whose command line holds the
// server's path is already running, then gives it a second to come up.
// When HOME is unset the path starts at the root, as an unset variable
// would expand in a shell; a HOME that is not an absolute path (one that
// starts with "-" would reach python3 as options) starts nothing.
void ai_ensure_server() {
    ai_reap_started_server();
    const char* pgrep_argv[] = {"pgrep", "-f", AI_SERVER_PATTERN, nullptr};
    pid_t pgrep = spawn_program(pgrep_argv, -1, false);
    if (pgrep > 0) {
        int status = ai_wait(pgrep);
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    }
    const char* home = getenv("HOME");
    if (home && home[0] != '/') return;
    std::string script = std::string(home ? home : "") + AI_SERVER_SCRIPT;
    const char* server_argv[] = {"python3", script.c_str(), nullptr};
    pid_t server = spawn_program(server_argv, -1, true);
    if (server > 0) ai_started_server = server;
    ai_sleep_one_second();
    ai_reap_started_server();
}

// Runs curl with the request and returns everything it wrote. False when
// curl could not be started or the reply is longer than AI_REPLY_LIMIT
// bytes (it is then treated like an invalid one). The request goes to the
// loopback endpoint only: curl reads no configuration file (-q, which must
// come first) and takes no proxy from the environment.
bool ai_post(const std::string& body, std::string* reply) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const char* curl_argv[] = {"curl", "-q", "-s", "--noproxy", "*", "-m", "35", "-X", "POST", AI_ENDPOINT_URL,
                               "-H", "Content-Type: application/json", "-d", body.c_str(), nullptr};
    pid_t curl = spawn_program(curl_argv, pipe_fds[1], false);
    close(pipe_fds[1]);
    if (curl <= 0) {
        close(pipe_fds[0]);
        return false;
    }
    // One byte more than the limit tells a reply that is too long.
    char chunk[65536];
    while (reply->size() <= AI_REPLY_LIMIT) {
        size_t want = AI_REPLY_LIMIT + 1 - reply->size();
        ssize_t got = read(pipe_fds[0], chunk, want < sizeof chunk ? want : sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply->append(chunk, static_cast<size_t>(got));
    }
    // Closing first lets a curl with more to say end on the broken pipe.
    close(pipe_fds[0]);
    ai_wait(curl);
    return reply->size() <= AI_REPLY_LIMIT;
}

#endif  // ORVI_FUZZ_INERT

Value ai_set_provider(int32_t argc, Value* args) {
    return ai_store_setting(argc, args, ai_provider_str, sizeof ai_provider_str);
}

Value ai_get_provider(int32_t, Value*) { return val_string(ai_provider_str); }

Value ai_set_system(int32_t argc, Value* args) {
    return ai_store_setting(argc, args, ai_system_prompt, sizeof ai_system_prompt);
}

Value ai_ask(int32_t argc, Value* args) {
    if (argc < 1) return val_string("");
    ObjString* prompt = val_to_string_value(args[0]).as.string;
    std::string body = ai_request_body(ai_provider_str, std::string_view(prompt->chars, static_cast<size_t>(prompt->length)));
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds never start programs or touch the network.
    (void)body;
    return ai_greeting();
#else
    ai_ensure_server();
    std::string reply;
    std::string answer;
    if (!ai_post(body, &reply) || !ai_reply_answer(reply, &answer)) return ai_greeting();
    return val_string_len(answer.data(), answer.size());
#endif
}

}  // namespace

void ai_module_fill(ValueDict* members) {
    dict_set(members, "set_provider", val_builtin(ai_set_provider));
    dict_set(members, "get_provider", val_builtin(ai_get_provider));
    dict_set(members, "set_system", val_builtin(ai_set_system));
    dict_set(members, "ask", val_builtin(ai_ask));
}
