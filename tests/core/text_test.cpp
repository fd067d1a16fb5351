#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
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

namespace {

// UTF-8 as the decoder reads it, one code point at a time: what it reads as U+FFFD from a single byte
// of 0x80 or above is not UTF-8.
bool valid_as_decoded(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        if (length == 0 || i + length > s.size()) {
            return false;
        }
        char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

// Every one- and two-byte text, and the sequences around each boundary of the lead and continuation
// bytes, behind ASCII runs of every length up to a word and more (which the check takes a word at a
// time), read the same as the decoder reads them.
TEST(Text, ValidUtf8IsWhatTheDecoderReads) {
    std::vector<std::string> cases;
    for (int a = 0; a < 256; ++a) {
        cases.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            cases.push_back({static_cast<char>(a), static_cast<char>(b)});
        }
    }
    const std::vector<int> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    for (int a : edges) {
        for (int b : edges) {
            for (int c : edges) {
                cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                for (int d : {0x80, 0xBF, 0x41}) {
                    cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                     static_cast<char>(d)});
                }
            }
        }
    }
    for (const std::string tail : {"中", "\xE4\xB8", "😀", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\xAF"}) {
        for (std::size_t ascii = 0; ascii <= 17; ++ascii) {
            cases.push_back(std::string(ascii, 'a') + tail + std::string(ascii % 3, 'b'));
        }
    }
    for (const std::string& s : cases) {
        ASSERT_EQ(text::is_valid_utf8(s), valid_as_decoded(s)) << testing::PrintToString(s);
    }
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
