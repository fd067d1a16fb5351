// The one rule for file and folder names made from a user's or a service's text.
#include "core/files.h"
#include "support/windows_names.h"

#include <gtest/gtest.h>

using namespace zorvan;

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

} // namespace

TEST(FileNames, TableOfNames) {
    const std::string water85 = repeat("水", 85); // 255 bytes
    const std::string emoji = "\xF0\x9F\x98\x80"; // 4 bytes
    struct Case {
        std::string name;
        std::size_t reserved;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"水浒\t测试", 0, "水浒_测试"},
        {"第1行\n第2行\r\n", 0, "第1行_第2行_"},
        {"a\x7F"
         "b",
         0, "a_b"},
        {"第2版:夜景?*", 0, "第2版_夜景_"},
        {"02_第2版:夜景?*.png", 0, "02_第2版_夜景_.png"},
        {"a<>:\"/\\|?*b", 0, "a_b"},
        {"CON", 0, "CON_"},
        {"con.txt", 0, "con_.txt"},
        {"Nul .tar.gz", 0, "Nul_ .tar.gz"},
        {"lpt9", 0, "lpt9_"},
        {"COM\u00B9.png", 0, "COM\u00B9_.png"},
        {"CONSOLE.txt", 0, "CONSOLE.txt"},
        {"COM0", 0, "COM0"},
        {"夜景.", 0, "夜景"},
        {"夜景 ", 0, "夜景"},
        {"夜景. . ", 0, "夜景"},
        {"...", 0, "_"},
        {"", 0, "_"},
        // 85 × 水 is 255 bytes: valid alone, cut when a writer adds a temporary's 17 bytes.
        {water85, 0, water85},
        {water85, files::TEMPORARY_SUFFIX_BYTES, repeat("水", 79)},
        {repeat("水", 100) + ".txt", files::TEMPORARY_SUFFIX_BYTES, repeat("水", 78) + ".txt"},
        // The cut falls inside the emoji: the whole emoji goes, the extension stays.
        {std::string(249, 'a') + emoji + ".png", 0, std::string(249, 'a') + ".png"},
        {std::string(247, 'a') + emoji + ".png", 0, std::string(247, 'a') + emoji + ".png"},
        // A cut that leaves a device word.
        {"CON" + std::string(300, ' ') + ".txt", 0, "CON_.txt"},
        // Valid names stay exactly as they are: leading blanks, inner dots, full-width characters.
        {"第1集_雨夜重逢 v2.png", 0, "第1集_雨夜重逢 v2.png"},
        {" 前导空格", 0, " 前导空格"},
        {"a..b", 0, "a..b"},
        {"全角：问号？", 0, "全角：问号？"},
    };
    for (const Case& c : cases) {
        const std::string safe = files::safe_file_name(c.name, c.reserved);
        EXPECT_EQ(safe, c.expected) << c.name;
        EXPECT_EQ(test::windows_name_fault(safe, c.reserved), "") << c.name;
        // The rule keeps what it made.
        EXPECT_EQ(files::safe_file_name(safe, c.reserved), safe) << c.name;
        EXPECT_EQ(files::is_safe_file_name(c.name, c.reserved), c.name == c.expected) << c.name;
    }
}

TEST(FileNames, FallbackAndInvalidBytes) {
    EXPECT_EQ(files::safe_file_name(" . ", 0, "未命名项目"), "未命名项目");
    EXPECT_EQ(files::safe_file_name("?", 0, "未命名项目"), "_");
    // Bytes that are no UTF-8 are replaced, never passed on into a name.
    const std::string safe = files::safe_file_name("a\xFF\xFE"
                                                   "b");
    EXPECT_EQ(test::windows_name_fault(safe), "") << safe;
    EXPECT_FALSE(files::is_safe_file_name("a\xFF"
                                          "b"));
    EXPECT_FALSE(files::is_safe_file_name(""));
}
