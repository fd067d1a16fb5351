/*
 * Checks how the text of a language model's answer becomes a JSON object or a failure message. The
 * decoding tests feed whole answers, wrapped in code fences or prose, cut off or malformed, and
 * compare the object or the start of the failure. The others look at the scan that finds balanced
 * objects in a text and at the helpers that gather text from structured replies and stream events.
 */
#include "services/ai/script_generation_client.h"

#include <gtest/gtest.h>

using zorvan::Json;
using zorvan::ScriptGenerationClient;

TEST(JsonRecovery, DecodesOrNamesTheFailure) {
    struct Case {
        std::string text;
        std::optional<Json> object;
        std::string failure; // prefix of the failure text
    };
    // Light damage is repaired: trailing commas, raw control characters inside strings, a leading
    // byte order mark. Two complete objects are refused, as nothing says which one is meant.
    const std::vector<Case> cases = {
        {"```json\n{\"title\": \"第一集\", \"beats\": [1, 2,],}\n```",
         Json{{"title", "第一集"}, {"beats", {1, 2}}}, ""},
        {"```JSON {\"a\": 1}```", Json{{"a", 1}}, ""},
        {"\xEF\xBB\xBF  {\"a\": 1}", Json{{"a", 1}}, ""},
        {"好的，结果如下：{\"a\": {\"b\": \"x\"}} 以上。", Json{{"a", {{"b", "x"}}}}, ""},
        {"前言 {\"title\": \"大结局}\", \"n\": \"{\"} 后记", Json{{"title", "大结局}"}, {"n", "{"}}, ""},
        {"{\"text\": \"line one\nline two\ttab\"}", Json{{"text", "line one\nline two\ttab"}}, ""},
        {"说明 {\"a\": [1, 2,], } 结束", Json{{"a", {1, 2}}}, ""},
        {"{\"a\": 1} {\"b\": 2}", std::nullopt, "响应中包含多个完整JSON对象，无法确定应采用哪一个"},
        {"{\"a\": 1, \"b\": [2, 3", std::nullopt, "JSON对象没有闭合，通常是输出被截断或模型漏写了结尾大括号"},
        {"抱歉，无法完成。", std::nullopt, "响应中没有找到JSON对象起始大括号"},
        {"[1, 2, 3]", std::nullopt, "响应中没有找到JSON对象起始大括号"},
        {"{\"a\" 1}", std::nullopt, "JSON语法错误："},
        {"} {", std::nullopt, "JSON对象没有闭合"},
        // Numbers beyond the double range fail like any other unparsable answer, with or without raw
        // control characters (which send the parse through the escaping retry).
        {"{\"a\": \"甲\t乙\", \"n\": 67e7377}", std::nullopt, "结果不是完整JSON对象"},
        {"{\"n\": 2221e22222202222222222, \"a\": \"甲\n乙\"}", std::nullopt, "结果不是完整JSON对象"},
        {"\x01 55555555551E5555555551 {\"n\": 55555555551E5555555551}", std::nullopt, "结果不是完整JSON对象"},
        {"67e7377\x0b", std::nullopt, "响应中没有找到JSON对象起始大括号"},
        {"{\"n\": 1e999}", std::nullopt, "结果不是完整JSON对象"},
        // The scan passes over an object that overflows and keeps the one that parses.
        {"{\"n\": -1e400, \"t\": \"\x1f\"} {\"a\": 1}", Json{{"a", 1}}, ""},
    };
    for (const auto& c : cases) {
        auto r = ScriptGenerationClient::_decode_json_object(c.text);
        if (c.object) {
            ASSERT_TRUE(r.object.has_value()) << c.text << " -> " << r.failure;
            EXPECT_EQ(*r.object, *c.object) << c.text;
        } else {
            EXPECT_FALSE(r.object.has_value()) << c.text;
            EXPECT_EQ(r.failure.rfind(c.failure, 0), 0u) << c.text << " -> " << r.failure;
        }
    }
    EXPECT_EQ(ScriptGenerationClient::_decode_json_object(Json(5)).failure, "结果不是文本");
    // The 1 stands where a colon is expected, as the fifth character of the second line.
    auto syntax = ScriptGenerationClient::_decode_json_object(std::string("{\n\"a\" 1}"));
    EXPECT_NE(syntax.failure.find("（第2行第5列）"), std::string::npos) << syntax.failure;
}

TEST(JsonRecovery, SyntaxErrorsNameWhereTheUnexpectedTokenStarts) {
    struct Case {
        std::string text;
        std::string position;
    };
    // Columns start at 1 and count characters, not bytes: in the last row 乙, three bytes in UTF-8,
    // takes one column, and the string that lacks a comma before it opens at column 4.
    const std::vector<Case> cases = {
        {"{\"a\": 1 \"b\": 2}", "（第1行第9列）"}, // a string token, not the column after it
        {"{\"a\": tru}", "（第1行第7列）"},        // a bad literal
        {"{\"a\": 12x}", "（第1行第7列）"},        // a bad number
        {"{\"a\": \"甲\n乙\" \"b\": 2}",
         "（第2行第4列）"}, // a raw line break inside a string counts as a line
    };
    for (const auto& c : cases) {
        auto r = ScriptGenerationClient::_decode_json_object(c.text);
        EXPECT_NE(r.failure.find(c.position), std::string::npos) << c.text << " -> " << r.failure;
    }
}

TEST(JsonRecovery, AnswerNestedBeyondTheBoundIsASyntaxFailure) {
    // The outer object is level 1, so the 512th bracket opens level 513. Six characters precede
    // the brackets, which puts it at column 6 + 512 = 518.
    const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = ScriptGenerationClient::_decode_json_object(deep);
    EXPECT_FALSE(r.object.has_value());
    EXPECT_EQ(r.failure, "JSON语法错误：嵌套层数超过512层（第1行第518列）");
    // Within the bound it still decodes.
    const std::string fine = "{\"a\": " + std::string(511, '[') + std::string(511, ']') + "}";
    EXPECT_TRUE(ScriptGenerationClient::_decode_json_object(fine).object.has_value());
}

TEST(JsonRecovery, BalancedScanSkipsBracesInStringsAndEscapes) {
    // The escaped quote does not close the string, so the braces after it are text. The lone brace
    // after y closes nothing and must not disturb the search for the second object.
    auto objects = ScriptGenerationClient::_balanced_json_objects(R"(x {"a": "\"}{"} y } {"b": [1]} z)");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], (Json{{"a", "\"}{"}}));
    EXPECT_EQ(objects[1], (Json{{"b", {1}}}));
}

TEST(ContentText, ListsObjectsAndOtherValues) {
    // The empty `text` of the third entry gives way to its `content`; the entry with only `value`
    // and the bare number add nothing, hence abc.
    Json list =
        Json::array({"a", Json{{"text", "b"}}, Json{{"text", ""}, {"content", "c"}}, Json{{"value", 5}}, 7});
    EXPECT_EQ(ScriptGenerationClient::_content_to_text(list), "abc");
    EXPECT_EQ(ScriptGenerationClient::_content_to_text(Json(nullptr)), "");
    EXPECT_EQ(
        ScriptGenerationClient::_stream_reasoning_text(
            Json{{"reasoning_content", "r"}, {"thinking", {{"text", "t"}}}, {"thought", Json::array({"u"})}}),
        "rtu");
    Json ev = {
        {"response",
         {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "x"}}}}}}}}}};
    EXPECT_EQ(ScriptGenerationClient::_responses_output_text(ev), "x");
}
