// Request body building and reply decoding of the ai module.
#include <gtest/gtest.h>

#include <string>

#include "modules/ai_internal.h"

namespace {

// Builds the whole expected body for model "m", with the prompt pasted in unchanged, so callers
// pass the prompt already in its escaped form.
std::string body_for(const std::string& prompt) {
    return "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"" + prompt + "\"}]}";
}

// The body is one exact line of JSON: the model key first, then a single user message that carries
// the prompt.
TEST(AiBody, TemplateIsOneLineWithModelThenPrompt) {
    EXPECT_EQ(ai_request_body("rirurovir/orvi-3-flash", "hi"),
              "{\"model\": \"rirurovir/orvi-3-flash\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}");
}

TEST(AiBody, EscapesEveryByteBelowSpaceAndQuotes) {
    std::string prompt = "\"\\\n\r\t\b\f\x01\x1f\x7f caf\xc3\xa9 '$`/";
    EXPECT_EQ(ai_request_body("m", prompt),
              body_for("\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f caf\xc3\xa9 '$`/"));
    EXPECT_EQ(ai_request_body("a\"b\\", "x"),
              "{\"model\": \"a\\\"b\\\\\", \"messages\": [{\"role\": \"user\", \"content\": \"x\"}]}");
}

// Escaped units are added until the running length passes 2043 bytes, and the unit that passes it
// is still kept whole. With 1500 quotes, each escaping to 2 bytes, 1021 of them make 2042, which
// still fits. The 1022nd makes 2044 and is kept, so exactly 1022 are sent.
TEST(AiBody, PromptIsCutOnceItsEscapedFormPasses2043Bytes) {
    struct Case {
        std::string prompt;
        std::string sent;
    };
    const std::string a2043(2043, 'a');
    std::string quotes;
    // Builds the 1022 two-byte quote escapes the quote case expects.
    for (int i = 0; i < 1022; i++) quotes += "\\\"";
    // A multibyte UTF-8 character counts as one unit and is kept or dropped whole. A stray
    // continuation byte counts as a unit of its own, so only the first one survives.
    const Case cases[] = {
        {a2043, a2043},                                       // fits exactly
        {std::string(2044, 'a'), std::string(2044, 'a')},     // the byte that passes the limit is kept
        {std::string(3000, 'a'), std::string(2044, 'a')},     // the rest is left out
        {std::string(1500, '"'), quotes},                     // 1022 escapes make 2044 bytes
        {a2043 + "\x01zz", a2043 + "\\u0001"},                // a six-byte escape is kept whole
        {a2043 + "\xc3\xa9zz", a2043 + "\xc3\xa9"},            // a character is never split
        {a2043 + "\xf0\x9f\x98\x80z", a2043 + "\xf0\x9f\x98\x80"},
        {a2043 + "\xa9\xa9", a2043 + "\xa9"},                 // stray continuation bytes count alone
    };
    for (const Case& c : cases) EXPECT_EQ(ai_request_body("m", c.prompt), body_for(c.sent));
}

// The model has no length cap: 127 quotes become 254 escaped bytes, and all of them appear.
TEST(AiBody, ModelIdentifierIsNotCut) {
    std::string model(127, '"');
    std::string body = ai_request_body(model, "x");
    std::string expected;
    for (int i = 0; i < 127; i++) expected += "\\\"";
    EXPECT_NE(body.find("\"model\": \"" + expected + "\", "), std::string::npos);
}

// answered is the expected return value. answer is compared only when answered is true.
struct ReplyCase {
    const char* name;
    std::string reply;
    bool answered;
    std::string answer;
};

// Valid JSON is searched for the first "content" key in document order, at any nesting depth, and
// its value must be a string. A first match of any other type gives no answer, even when a later
// key holds a string. The 10000-byte padding pushes the key past 8191 bytes, so the search is not
// limited to the front of the reply. Text that is not JSON falls to a plain scan that needs the
// exact `"content":` spelling.
TEST(AiReply, OutcomesOfTheReplyTable) {
    const std::string padding = "\"pad\": \"" + std::string(10000, 'x') + "\", ";
    const ReplyCase cases[] = {
        {"chat shape", R"({"choices":[{"message":{"role":"assistant","content":"Hi\nthere"}}]})", true,
         "Hi\nthere"},
        {"every escape",
         R"({"content":"q\" b\\ s\/ n\n r\r t\t b\b f\f e\u00e9 E\u00C9 s\ud83d\ude00 z"})", true,
         "q\" b\\ s/ n\n r\r t\t b\b f\f e\xc3\xa9 E\xc3\x89 s\xf0\x9f\x98\x80 z"},
        {"null content", R"({"content": null})", false, ""},
        {"number content", R"({"content": 12345})", false, ""},
        {"object content", R"({"content": {"content": "x"}})", false, ""},
        {"no content key", R"({"choices": [{"message": {"role": "assistant"}}]})", false, ""},
        {"empty content", R"({"content":  ""})", true, ""},
        {"space before colon", "{\"content\" \t\r\n :  \"hi\"}", true, "hi"},
        {"first in document order", R"({"a": {"content": "inner"}, "content": "outer"})", true, "inner"},
        {"first is not a string", R"({"a": {"content": 1}, "content": "outer"})", false, ""},
        {"key spelled with an escape", R"({"cont\u0065nt": "yes"})", true, "yes"},
        {"answer past 8191 bytes", "{" + padding + "\"content\": \"far\"}", true, "far"},
        {"long answer", "{\"content\": \"" + std::string(20000, 'y') + "\"}", true, std::string(20000, 'y')},
        {"decoded NUL ends the answer", R"({"content": "ab\u0000cd"})", true, "ab"},
        {"ten bytes", R"({"c":"xy"})", false, ""},
        {"empty reply", "", false, ""},
        {"top-level string", R"("content: 'x'")", false, ""},
        // Not JSON: the text scan takes over, with the same decoding.
        {"unterminated", R"({"content": "caf\u00e9 \ud83d\ude00 \"q\")", true, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\""},
        {"trailing comma", R"({"content":"x\ty",})", true, "x\ty"},
        {"scan: null", R"(junk "content": null)", false, ""},
        {"scan: needs the exact key", R"(junk "content" : "a")", false, ""},
        {"scan: no key", R"(<html>error</html>)", false, ""},
        {"scan: trailing backslash", "junk \"content\": \"ab\\", true, "ab\\"},
        {"scan: lone surrogate", R"(junk "content": "a\ud800b")", true, "a\xef\xbf\xbd" "b"},
        {"scan: bad \\u digits", R"(junk "content": "\uZZ!")", true, "uZZ!"},
        {"scan: unknown escape", R"(junk "content": "\q")", true, "q"},
        {"scan: raw NUL ends the text", std::string("junk \"content\": \"a\0b\"", 21), true, "a"},
    };
    for (const ReplyCase& c : cases) {
        // Preset so that a call which fails without touching the output still leaves a known
        // value; that value is not checked.
        std::string answer = "unset";
        bool answered = ai_reply_answer(c.reply, &answer);
        EXPECT_EQ(answered, c.answered) << c.name;
        if (c.answered) {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
    }
}

// The scan takes the first string after the key and stops at its first unescaped quote. The JSON
// reader gives -1 for trailing text after the document and 0 for valid JSON without the key.
TEST(AiReply, ScanAloneFollowsTheTextRules) {
    std::string answer;
    ASSERT_TRUE(ai_reply_answer_scan(R"({"content":"a\"b" "content":"c"})", &answer));
    EXPECT_EQ(answer, "a\"b");
    EXPECT_EQ(ai_reply_answer_json(R"({"content":"a"} x)", &answer), -1);
    EXPECT_EQ(ai_reply_answer_json(R"({"x":1})", &answer), 0);
}

}  // namespace
