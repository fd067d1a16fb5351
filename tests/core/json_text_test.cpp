#include "core/errors.h"
#include "core/json_text.h"

#include <gtest/gtest.h>

using namespace zorvan;
using json_text::Profile;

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
    Json v = Json::object({{"乙", 1}, {"b", 2}, {"甲", 3}, {"B", 4}});
    EXPECT_EQ(json_text::dumps(v, Profile::compact_sorted), R"({"B":4,"b":2,"乙":1,"甲":3})");
}

TEST(JsonText, FloatsAsShortestRoundTrip) {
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
