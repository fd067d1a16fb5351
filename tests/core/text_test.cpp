#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace zorvan;

TEST(Text, CodePointCountsAndSlices) {
    std::string s = "第1回 林教头😀end";
    EXPECT_EQ(text::length(s), 11u);
    EXPECT_EQ(text::substr(s, 4, 3), "林教头");
    EXPECT_EQ(text::substr(s, 7, 1), "😀");
    EXPECT_EQ(text::substr(s, 20, 3), "");
    EXPECT_EQ(text::left(s, 2), "第1");
    EXPECT_EQ(text::cp_offset(s, text::byte_offset(s, 7)), 7u);
}

TEST(Text, TrimIsUnicodeAware) {
    EXPECT_EQ(text::trim("\u3000\u00a0 文字 \t\n\u3000"), "文字");
    EXPECT_EQ(text::trim(" \u3000 "), "");
    EXPECT_TRUE(text::is_blank("\u3000\r\n"));
    EXPECT_EQ(text::rtrim("ab  "), "ab");
    EXPECT_EQ(text::ltrim("  ab "), "ab ");
}

// The end of a text is found reading back from it; bytes that are not UTF-8 read as U+FFFD (never a
// space), as when the text is read from its start.
TEST(Text, TrimReadsTheEndOfBrokenTextAsReadFromTheStart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xC2\xA0 \xE3\x80\x80", "a"},                       // no-break and ideographic spaces
        {"a\xF0\x9F\x98\x80 ", "a\xF0\x9F\x98\x80"},            // a four-byte character kept
        {"\xE3\x80\x80", ""},                                   // only a space
        {"a\xE3\x80", "a\xE3\x80"},                              // a space cut short
        {"a \x80", "a \x80"},                                    // a stray continuation byte
        {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},             // more of them than a character holds
        {"a\xC0\xA0", "a\xC0\xA0"},                              // an overlong space is no space
        {"a\xE3\x80\x80\xE3 ", "a\xE3\x80\x80\xE3"},              // a lead byte alone before a space
        {"a\xE3 \x80\x80", "a\xE3 \x80\x80"},                    // a space inside a broken character
    };
    for (const auto& [input, trimmed] : cases) {
        EXPECT_EQ(text::rtrim(input), trimmed) << input;
        EXPECT_EQ(text::trim(" " + input), trimmed) << input;
    }
}

TEST(Text, StripSetsAndKeys) {
    EXPECT_EQ(text::strip_chars("。。甲。乙。 ", "。"), "甲。乙。 ");
    EXPECT_EQ(text::strip_chars("\u3000；禁止，\n、", "；，、", true), "禁止");
    EXPECT_EQ(text::strip_chars("；；", "；"), "");
    EXPECT_EQ(text::whitespace_free_key(" 甲 乙\u3000丙\n"), "甲乙丙");
    EXPECT_EQ(text::normalized_key("\u3000甲  乙\t\n丙 "), "甲 乙 丙");
    EXPECT_TRUE(text::is_cjk(U'一'));
    EXPECT_TRUE(text::is_cjk(U'\u9FFF'));
    EXPECT_FALSE(text::is_cjk(U'\u3400'));
    EXPECT_FALSE(text::is_cjk(U'。'));
}

TEST(Text, ThousandsAreGroupedByThree) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {6000, "6,000"},
        {23456, "23,456"},
        {1234567, "1,234,567"},
        {-1234, "-1,234"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(text::group_thousands(value), expected) << value;
    }
}

TEST(Text, CaseMappingCoversNonAscii) {
    EXPECT_EQ(text::to_lower("DARK"), "dark");
    EXPECT_EQ(text::to_lower("ÄBC"), "äbc");
    EXPECT_EQ(text::casefold("ÄbC"), "äbc");
}

TEST(Text, RegexOffsetsAreCodePoints) {
    text::Regex re(R"(第(?<num>[0-9一二三四五六七八九十百]+)回)");
    std::string s = "楔子……第一回 张天师 第十二回 王教头";
    auto all = re.find_all(s);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].start(), 4u);
    EXPECT_EQ(all[0].named("num"), "一");
    EXPECT_EQ(all[1].start(), 12u);
    EXPECT_EQ(all[1].end(), 16u);
    auto m = re.search_cp(s, 5);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "第十二回");
}

TEST(Text, RegexUnicodeClassesAndSubstitution) {
    text::Regex space(R"(\s+)");
    EXPECT_EQ(space.sub("a\u3000\u3000b \n c", " "), "a b c");
    text::Regex word(R"(\w+)");
    EXPECT_EQ(word.find_all("林冲 和 lu zhishen").size(), 4u);
    text::Regex empty("x*");
    EXPECT_EQ(empty.sub("abc", "-"), "-a-b-c-");
    EXPECT_TRUE(text::Regex("chapter", text::Regex::IGNORECASE).contains_in("CHAPTER 5"));
    EXPECT_FALSE(text::Regex("^b", text::Regex::NONE).contains_in("a\nb"));
    EXPECT_TRUE(text::Regex("^b", text::Regex::MULTILINE).contains_in("a\nb"));
}

TEST(Text, RegexEscapeMatchesTheLiteral) {
    for (std::string literal : {"a.b*(c)", "[第1集]|{x}", "价格$5^2+1?", "back\\slash #1 - 2", "林晚"}) {
        text::Regex exact(text::Regex::escape(literal));
        EXPECT_TRUE(exact.fullmatch(literal)) << literal;
        EXPECT_EQ(exact.sub("<" + literal + ">", "_"), "<_>") << literal;
    }
    EXPECT_FALSE(text::Regex(text::Regex::escape("a.c")).contains_in("abc"));
}

TEST(Text, InvalidUtf8NeverMatchesAndOffsetsBelongToTheGivenText) {
    std::string bad = "ab\xff\xfe中";
    EXPECT_FALSE(text::is_valid_utf8(bad));
    EXPECT_EQ(text::sanitize_utf8(bad), "ab\xEF\xBF\xBD\xEF\xBF\xBD中");
    auto all = text::Regex("中").find_all(bad);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].groups[0].byte_start, 4u); // in `bad`, not in a repaired copy (where it is 8)
    EXPECT_EQ(bad.substr(all[0].groups[0].byte_start, 3), "中");

    // A chapter heading after one stray byte: byte and code-point offsets both fit the original.
    const std::string text = "前言\xff\n第一章 风雪";
    auto m = text::Regex("(?m)^第一章").search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups[0].byte_start, 8u);
    EXPECT_EQ(m->start(), text::cp_offset(text, 8));
    EXPECT_EQ(text::Regex(".").find_all(bad).size(), 3u); // a, b, 中: invalid bytes match nothing
    EXPECT_EQ(text::Regex("x").split("1x\xff"
                                     "2"),
              (std::vector<std::string>{"1", "\xff"
                                             "2"}));
}
