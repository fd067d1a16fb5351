/*
 * Pins the exact text that json_text writes and the input it takes or refuses, comparing whole
 * strings, so a change of one space breaks a test. Values are built in code or parsed, then go
 * through dumps, the strict or the tolerant reader, or member_text. Failures are checked by
 * message and by position, where the parser's byte offset is turned into a line and a column. The
 * tests share no state and can run in any order.
 */
#include "core/errors.h"
#include "core/json_text.h"

#include <gtest/gtest.h>

using namespace zorvan;
using json_text::Profile;

namespace {

// Turns the outcome of a strict read into text that can be compared; an exception other than
// ValueError is not caught here and fails the test.
std::string test_error(const std::string& text) {
    try {
        json_text::loads(text);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(JsonText, ProfilesLayOutTheSameValue) {
    Json v = Json::parse(R"({"b": 1, "a": [1, 2.5, "x"], "c": {}, "d": []})");
    EXPECT_EQ(json_text::dumps(v, Profile::plain), R"({"b": 1, "a": [1, 2.5, "x"], "c": {}, "d": []})");
    EXPECT_EQ(json_text::dumps(v, Profile::canonical), R"({"a": [1, 2.5, "x"], "b": 1, "c": {}, "d": []})");
    EXPECT_EQ(json_text::dumps(v, Profile::compact_sorted), R"({"a":[1,2.5,"x"],"b":1,"c":{},"d":[]})");
    EXPECT_EQ(json_text::dumps(v, Profile::compact), R"({"b":1,"a":[1,2.5,"x"],"c":{},"d":[]})");
    EXPECT_EQ(json_text::dumps(v, Profile::pretty),
              "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
    Json v = std::string("引号\"反斜杠\\/换行\n制表\t\x01\x1f€");
    EXPECT_EQ(json_text::dumps(v), "\"引号\\\"反斜杠\\\\/换行\\n制表\\t\\u0001\\u001f€\"");
}

TEST(JsonText, SortedKeysFollowCodePointOrder) {
    // 乙 is U+4E59 and 甲 is U+7532, so 乙 comes first; likewise B (0x42) comes before b (0x62).
    Json v = Json::object({{"乙", 1}, {"b", 2}, {"甲", 3}, {"B", 4}});
    EXPECT_EQ(json_text::dumps(v, Profile::compact_sorted), R"({"B":4,"b":2,"乙":1,"甲":3})");
}

TEST(JsonText, FloatsAsShortestRoundTrip) {
    // 1e15 is still written in full and 1e16 is not; 0.0001 is plain and 1e-05 is not. A whole
    // number keeps its ".0", so it reads back as a float, and negative zero keeps its sign.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {0.1, "0.1"},          {1e-05, "1e-05"},   {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {-2.5, "-2.5"}, {123.456, "123.456"},
        {1.5e-07, "1.5e-07"}, {2.5e+20, "2.5e+20"}, {0.30000000000000004, "0.30000000000000004"},
        {100.0, "100.0"},   {-0.0, "-0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text::format_double(c.value), c.text) << c.text;
    }
    EXPECT_EQ(json_text::dumps(Json::parse("[1.0, 3]")), "[1.0, 3]");
}

TEST(JsonText, TolerantReaderAcceptsRawLineBreaksInStrings) {
    Json v = json_text::loads_tolerant("{\"a\": \"第一行\n第二行\t尾\", \"b\": \"x\\\"y\"}");
    EXPECT_EQ(v["a"], "第一行\n第二行\t尾");
    EXPECT_EQ(v["b"], "x\"y");
    EXPECT_THROW(json_text::loads("{\"a\": \"x\ny\"}"), ValueError);
}

TEST(JsonText, NestingIsBoundedOnReadAndWrite) {
    // Brackets inside strings do not count.
    EXPECT_FALSE(json_text::nesting_exceeded_at(R"({"a": "[[[[[[", "b": [[1]]})", 3));
    // The result is the offset of the bracket that goes too deep: the { at 0 and the [ at 6 use up
    // the two levels, so the [ at 7 is reported.
    EXPECT_EQ(json_text::nesting_exceeded_at(R"({"a": [[1]]})", 2), 7u);

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(test_error(deep), "JSON 格式错误：嵌套层数超过512层。");
    EXPECT_NO_THROW(json_text::loads(std::string(512, '[') + std::string(512, ']')));

    // A value built deeper than any text may be is refused by the writer rather than overflowing the stack.
    Json v = 1;
    // Each turn moves the inner value into a new array. Copying it instead would walk the whole
    // depth on every turn.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    EXPECT_THROW(json_text::dumps(v), ValueError);
    EXPECT_THROW(json_text::dumps(v, Profile::pretty), ValueError);
}

TEST(JsonText, MemberTextOfAnyValue) {
    const Json mapping = json_text::loads(R"({"s": "甲", "n": 3, "f": 1.0, "o": {"a": [1]}, "z": null})");
    EXPECT_EQ(json_text::member_text(mapping, "s"), "甲");
    EXPECT_EQ(json_text::member_text(mapping, "n"), "3");
    EXPECT_EQ(json_text::member_text(mapping, "f"), "1.0");
    EXPECT_EQ(json_text::member_text(mapping, "o"), R"({"a": [1]})");
    EXPECT_EQ(json_text::member_text(mapping, "z"), "");
    EXPECT_EQ(json_text::member_text(mapping, "missing"), "");
    EXPECT_EQ(json_text::member_text(Json::array({1}), "s"), "");
}

TEST(JsonText, SyntaxErrorStartsAtTheUnexpectedToken) {
    struct Case {
        std::string text;
        std::size_t line, column;
    };
    // Columns count characters, not bytes: in the fifth case the two-character key takes six
    // bytes, yet tru is expected at column 9, where a byte count would give 13.
    const std::vector<Case> cases = {
        {R"({"a": 1 "b": 2})", 1, 9}, // the parser stops after "b"
        {R"({"a": 1)", 1, 8},         // end of input
        {R"([1,])", 1, 4},
        {R"({"a":1}})", 1, 8},
        {"{\n  \"名字\": tru}", 2, 9},
        {"", 1, 1},
    };
    for (const auto& c : cases) {
        try {
            Json parsed = Json::parse(c.text);
            ADD_FAILURE() << c.text << " parsed as " << parsed.dump();
        } catch (const Json::parse_error& e) {
            auto pos = json_text::position_at(c.text, json_text::syntax_error_start(c.text, e.byte));
            EXPECT_EQ(pos.line, c.line) << c.text;
            EXPECT_EQ(pos.column, c.column) << c.text;
        }
    }
}
