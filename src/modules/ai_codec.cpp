// Request body and reply decoding for the ai module.
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_internal.h"

namespace {

// Bytes in the UTF-8 sequence a lead byte announces (1 for anything else,
// so stray continuation bytes and invalid leads count as one character).
size_t utf8_sequence_length(unsigned char lead) {
    // Lead bytes 0xC0 to 0xDF announce two bytes, 0xE0 to 0xEF three and 0xF0 to 0xF7 four. For
    // example, 0xE2 gives 3, so the escaper copies up to two continuation bytes along with it.
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 1;
}

void escape_byte(std::string* out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out->append("\\\""); return;
        case '\\': out->append("\\\\"); return;
        case '\n': out->append("\\n"); return;
        case '\r': out->append("\\r"); return;
        case '\t': out->append("\\t"); return;
        case '\b': out->append("\\b"); return;
        case '\f': out->append("\\f"); return;
        default: break;
    }
    if (c < 0x20) {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out->append(escaped, sizeof escaped);
    } else {
        // Bytes 0x80 and above pass unchanged, so UTF-8 input stays UTF-8.
        out->push_back(static_cast<char>(c));
    }
}

void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Values above U+FFFF reach this branch only from surrogate pairs, which top out at
        // 0x10FFFF.
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Four hexadecimal digits at raw[pos], or -1.
int32_t read_hex4(std::string_view raw, size_t pos) {
    if (pos + 4 > raw.size()) return -1;
    int32_t value = 0;
    for (size_t i = pos; i < pos + 4; i++) {
        char c = raw[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Decodes the \u escape whose four digits start at raw[*pos]; on return *pos
// is past everything consumed. Returns false when the digits are not there
// (the caller then keeps the letter u as an ordinary escaped byte).
bool decode_unicode_escape(std::string_view raw, size_t* pos, uint32_t* cp) {
    int32_t first = read_hex4(raw, *pos);
    if (first < 0) return false;
    *pos += 4;
    uint32_t unit = static_cast<uint32_t>(first);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate counts only with a low one right after it.
        if (*pos + 1 < raw.size() && raw[*pos] == '\\' && raw[*pos + 1] == 'u') {
            int32_t second = read_hex4(raw, *pos + 2);
            if (second >= 0xDC00 && second <= 0xDFFF) {
                *pos += 6;
                *cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
                return true;
            }
        }
        *cp = 0xFFFD;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        *cp = 0xFFFD;
    } else {
        *cp = unit;
    }
    // Every path that read four digits returns true, so those digits are never echoed back as
    // text.
    return true;
}

// SAX handler that notes the value of the first member named content, in
// document order, at any depth. Parsing goes on to the end so that only a
// wholly valid document is trusted.
struct FirstContentFinder {
    using json = nlohmann::json;
    enum State { SEARCHING, PENDING, FOUND_STRING, FOUND_OTHER };
    State state = SEARCHING;
    std::string value;

    // Only the value right after the first content key is judged. An object, array, number or
    // other non-string ends the search as FOUND_OTHER, so a content member nested inside that
    // value is never taken.
    bool other_value() {
        if (state == PENDING) state = FOUND_OTHER;
        return true;
    }
    bool null() { return other_value(); }
    bool boolean(bool) { return other_value(); }
    bool number_integer(json::number_integer_t) { return other_value(); }
    bool number_unsigned(json::number_unsigned_t) { return other_value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
    bool binary(json::binary_t&) { return other_value(); }
    bool start_object(std::size_t) { return other_value(); }
    bool start_array(std::size_t) { return other_value(); }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool string(json::string_t& text) {
        if (state == PENDING) {
            value = std::move(text);
            state = FOUND_STRING;
        }
        return true;
    }
    bool key(json::string_t& name) {
        // Keys are watched only while SEARCHING. The first content key anywhere in the document
        // wins, however deep it sits.
        if (state == SEARCHING && name == "content") state = PENDING;
        return true;
    }
    // Returning false makes sax_parse report failure. The caller then returns -1, and
    // ai_reply_answer falls back to the text scan.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

void ai_json_escape_append(std::string* out, std::string_view text, size_t limit) {
    // The limit counts only the bytes this call appends, not what out already held.
    size_t start = out->size();
    size_t i = 0;
    // The test runs before each character, so the escaped part can pass the limit by one
    // character's escape. With limit 2 and input """ the output grows 0, 2, 4, then stops at 4
    // bytes.
    while (i < text.size() && out->size() - start <= limit) {
        size_t length = utf8_sequence_length(static_cast<unsigned char>(text[i]));
        escape_byte(out, static_cast<unsigned char>(text[i++]));
        // Continuation bytes travel with their lead, so a cut never splits
        // a character.
        for (size_t k = 1; k < length && i < text.size(); k++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            // A byte outside 0x80 to 0xBF ends the sequence early and is handled by the next outer
            // pass as its own character.
            if (c < 0x80 || c > 0xBF) break;
            out->push_back(static_cast<char>(c));
            i++;
        }
    }
}

std::string ai_request_body(std::string_view model, std::string_view prompt) {
    std::string body = "{\"model\": \"";
    // SIZE_MAX leaves the model identifier uncut.
    ai_json_escape_append(&body, model, SIZE_MAX);
    body.append("\", \"messages\": [{\"role\": \"user\", \"content\": \"");
    ai_json_escape_append(&body, prompt, AI_PROMPT_ESCAPED_LIMIT);
    body.append("\"}]}");
    return body;
}

std::string ai_json_unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i++];
        if (c == '\0') break;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i == raw.size()) {
            // A lone backslash as the last byte is kept as itself.
            out.push_back('\\');
            break;
        }
        char e = raw[i++];
        uint32_t cp = 0;
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u':
                if (!decode_unicode_escape(raw, &i, &cp)) {
                    out.push_back('u');
                    break;
                }
                // Returns at once, dropping everything after the NUL.
                if (cp == 0) return out;
                append_utf8(&out, cp);
                break;
            default: out.push_back(e); break;
        }
    }
    return out;
}

int ai_reply_answer_json(std::string_view reply, std::string* answer) {
    FirstContentFinder finder;
    // The whole reply must parse. Invalid JSON anywhere, even after the content member, gives -1.
    if (!nlohmann::json::sax_parse(reply.begin(), reply.end(), &finder)) return -1;
    if (finder.state != FirstContentFinder::FOUND_STRING) return 0;
    size_t nul = finder.value.find('\0');
    if (nul != std::string::npos) finder.value.resize(nul);
    *answer = std::move(finder.value);
    return 1;
}

bool ai_reply_answer_scan(std::string_view reply, std::string* answer) {
    static constexpr std::string_view key = "\"content\":";
    // Only the text before the first raw NUL is searched.
    std::string_view text = reply.substr(0, reply.find('\0'));
    // Only the exact key with the colon right after it matches; "content" : with a space does not.
    size_t pos = text.find(key);
    if (pos == std::string_view::npos) return false;
    pos += key.size();
    while (pos < text.size() && strchr(" \t\r\n", text[pos]) != nullptr) pos++;
    if (pos >= text.size() || text[pos] != '"') return false;
    size_t start = ++pos;
    while (pos < text.size() && text[pos] != '"') pos += (text[pos] == '\\') ? 2 : 1;
    if (pos > text.size()) pos = text.size();  // a backslash as the last byte
    *answer = ai_json_unescape(text.substr(start, pos - start));
    return true;
}

bool ai_reply_answer(std::string_view reply, std::string* answer) {
    if (reply.size() < AI_REPLY_MIN_LENGTH) return false;
    int parsed = ai_reply_answer_json(reply, answer);
    // A valid document without a string content member gives 0 and returns false. Only invalid
    // JSON reaches the scan.
    if (parsed >= 0) return parsed == 1;
    return ai_reply_answer_scan(reply, answer);
}
