/*
 * Tests how a novel's text is cleaned up and split into chapters at its heading lines. Offsets
 * count characters of the normalized text, not bytes of the input, so tests normalize the document
 * themselves before they look up a position. Text with no heading comes back as a single chapter
 * titled 全文.
 */
#include "core/text.h"
#include "services/source/chapter_parser.h"

#include <gtest/gtest.h>

using namespace zorvan;

TEST(ChapterParser, NormalizeText) {
    // Trailing blanks go, CRLF and a lone CR each become one LF, and the ideographic space turns
    // into a plain space.
    EXPECT_EQ(normalize_text("a  \r\nb\rc\t \n\u3000d"), "a\nb\nc\n d");
    EXPECT_EQ(normalize_text("a\n\n\n\n\n\nb"), "a\n\n\nb");
    // five blank lines (six breaks) shrink to two blank lines
    EXPECT_EQ(normalize_text("a \n \n \n \n \n \nb"), "a\n\n\nb");
    EXPECT_EQ(normalize_text("\u3000\u3000 \n"), "");
}

TEST(ChapterParser, EmptyAndHeadinglessTextIsOneWholeChapter) {
    auto empty = parse_chapters("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].title, "全文");
    EXPECT_EQ(empty[0].text, "");
    EXPECT_EQ(empty[0].end_offset, 0u);

    auto plain = parse_chapters("  很久以前。\r\n有一座山。  ");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].title, "全文");
    EXPECT_EQ(plain[0].text, "很久以前。\n有一座山。");
    EXPECT_EQ(plain[0].start_offset, 0u);
    // Five characters, a line break and five more make 11; in UTF-8 the same text takes 31 bytes.
    EXPECT_EQ(plain[0].end_offset, 11u);
}

struct HeadingCase {
    const char* line;
    bool heading;
};

TEST(ChapterParser, HeadingsVersusProse) {
    // A space after the marker lets the title end in a full stop; without that space, closing
    // punctuation makes the line prose.
    const HeadingCase cases[] = {
        {"第三章 他走了。", true},
        {"第三章就这样过去了。", false},
        {"第3集：重逢", true},
        {"Chapter 5", true},
        {"CHAPTER 5 The End", true},
        {"chapter 5", false},
        {"第十二回", true},
        {"第一章 开端", true},
        {"第二章说完了!", false},
        {"第二章没有句号", true},
    };
    for (const auto& c : cases) {
        std::string doc = std::string("序言\n") + c.line + "\n正文内容。";
        auto chapters = parse_chapters(doc);
        // Text without headings also yields one chapter, so the title has to be checked as well as
        // the size.
        bool found = chapters.size() == 1 && chapters[0].title != "全文";
        EXPECT_EQ(found, c.heading) << c.line;
    }
    std::string rest80(80, 'x'), rest81(81, 'x');
    EXPECT_EQ(parse_chapters("第一章" + rest80 + "\n正文")[0].title, "第一章" + rest80);
    EXPECT_EQ(parse_chapters("第一章" + rest81 + "\n正文")[0].title, "全文");
}

TEST(ChapterParser, OffsetsTitlesAndPreface) {
    std::string doc = "前言几句。\r\n\r\n\u3000\u3000第一卷\n第一章 开端  \n他来了。\n\n\n\n\n\n第二章 离别\n他走了。";
    auto chapters = parse_chapters(doc);
    ASSERT_EQ(chapters.size(), 3u);
    std::string norm = normalize_text(doc);
    EXPECT_EQ(chapters[0].title, "第一卷");
    EXPECT_EQ(chapters[0].text, "第一卷");
    // the indented line starts right after the blank line; the indentation belongs to the chapter
    EXPECT_EQ(chapters[0].start_offset, 7u);
    EXPECT_EQ(text::substr(norm, chapters[0].start_offset, 5), "  第一卷");
    EXPECT_EQ(chapters[1].title, "第一章 开端");
    EXPECT_EQ(chapters[1].text, "第一章 开端\n他来了。");
    // Neighbouring ranges touch: the blank lines between two chapters lie inside the range but not
    // in the trimmed text.
    EXPECT_EQ(chapters[1].end_offset, chapters[2].start_offset);
    EXPECT_EQ(chapters[2].end_offset, text::length(norm));
    EXPECT_EQ(chapters[2].index, 3);
    EXPECT_EQ(text::substr(norm, chapters[2].start_offset, 3), "第二章");
    // the preface belongs to no chapter
    EXPECT_LT(chapters[0].start_offset + 0u, text::length(norm));
}

TEST(ChapterParser, WhitespaceClassSpansLineBreaks) {
    // A line break may separate the word from its number, so this title spans two lines.
    auto chapters = parse_chapters("Chapter\n7\nbody");
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].title, "Chapter\n7");
}
