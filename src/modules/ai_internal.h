// The text side of the ai module: request body building and reply decoding.
// Kept apart from the process handling so that it can be tested and fuzzed
// on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The escaped prompt stops growing once it is longer than this many bytes.
constexpr size_t AI_PROMPT_ESCAPED_LIMIT = 2043;

// Replies longer than this (16 MiB) are not read further and count as
// invalid: they give the greeting, like any reply without an answer.
constexpr size_t AI_REPLY_LIMIT = 16u << 20;

// Replies shorter than this cannot hold an answer and give the greeting.
constexpr size_t AI_REPLY_MIN_LENGTH = 11;

// Appends `text` to `out` as the contents of a JSON string: \" and \\, the
// short escapes \n \r \t \b \f, \u00xx for the other bytes below 0x20, every
// other byte unchanged. Works one character at a time (a UTF-8 sequence is
// one character) and stops as soon as the escaped part is longer than
// `limit` bytes.
void ai_json_escape_append(std::string* out, std::string_view text, size_t limit);

// The one-line request body for a model identifier and a prompt (the prompt
// cut as above).
std::string ai_request_body(std::string_view model, std::string_view prompt);

// The answer held by an endpoint reply. A reply that is valid JSON yields the
// first member named content in document order, when that member is a
// string; any other reply falls back to a plain text scan for the key
// "content": followed by a string. Returns false when there is no answer
// (the caller then greets). The answer ends before a decoded NUL, since
// strings of the language cannot hold one.
bool ai_reply_answer(std::string_view reply, std::string* answer);

// The two halves of `ai_reply_answer`, exposed for tests. The JSON half
// returns 1 with an answer, 0 for a valid document without a string
// content member, -1 for a reply that is not valid JSON.
int ai_reply_answer_json(std::string_view reply, std::string* answer);
bool ai_reply_answer_scan(std::string_view reply, std::string* answer);

// Decodes the escapes of a JSON string's contents (\uXXXX with surrogate
// pairs as UTF-8). Unknown escapes give the escaped byte itself, a lone
// surrogate gives U+FFFD, a trailing backslash stays. Stops at a decoded NUL.
std::string ai_json_unescape(std::string_view raw);
