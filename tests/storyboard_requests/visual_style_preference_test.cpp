/*
 * Checks how a project's visual style preference is stored, read back and turned into prompt
 * words. Storing normalises the mode, style and camera style and writes a small JSON file in the
 * project's cache folder; reading normalises again, since the file may hold anything. The two
 * directions treat trouble differently: set throws on bad input or a failed write, while get falls
 * back to AUTO. The helpers for camera names, combined style text and signatures work without a
 * project and are tested on plain strings.
 */
#include "services/storyboard/knowledge/visual_style_preference_service.h"

#include "core/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zorvan {
namespace {

using Service = VisualStylePreferenceService;
namespace fs = std::filesystem;

// Here n counts copies of the piece, not bytes, so repeat("甲", 1999) is 1999 characters but 5997
// bytes in UTF-8. Zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

class VisualStylePreferenceTest : public ::testing::Test {
protected:
    void SetUp() override { ctx.root = dir.path() / "project"; }
    // Writes past Service::set, so a test can plant content that set would refuse or normalise.
    void write_file(const std::string& content) { files::write_bytes(Service::_path(ctx), content); }
    std::string file_text() { return files::read_bytes(Service::_path(ctx)); }

    test::TempDir dir;
    ProjectContext ctx{"PRJ_0123456789AB", "测试项目", {}, {}};
};

TEST_F(VisualStylePreferenceTest, ReadingNeverFails) {
    const VisualStylePreference fallback{"AUTO", "", ""};
    EXPECT_EQ(Service::get(ctx), fallback); // no file
    // This is 2002 characters long. Cutting at 2000 leaves 1999 characters and the blank, which
    // the trim then removes; trimming before the cut would leave that blank at the end.
    const std::string long_style = repeat("甲", 1999) + " 乙乙";
    // An unknown mode discards the other fields as well, whereas CUSTOM without a style only falls
    // back to AUTO and keeps its camera style.
    struct Case {
        const char* name;
        std::string content;
        VisualStylePreference expected;
    } cases[] = {
        {"lower-case mode", R"({"mode": " custom ", "custom_style": " 水彩 "})", {"CUSTOM", "水彩", ""}},
        {"unknown mode drops the camera style too",
         R"({"mode": "MANUAL", "custom_style": "水彩", "camera_style": "POV"})", fallback},
        {"CUSTOM without style keeps the camera style",
         R"({"mode": "CUSTOM", "camera_style": "第一视角"})",
         {"AUTO", "", "第一视角（POV）"}},
        {"AUTO drops the style; lower-case pov is no camera style",
         R"({"mode": "AUTO", "custom_style": "水彩", "camera_style": "pov"})", fallback},
        {"missing mode reads as AUTO",
         R"({"camera_style": "第一人称视角"})",
         {"AUTO", "", "第一视角（POV）"}},
        {"style cut to 2000 characters, then trimmed",
         R"({"mode": "CUSTOM", "custom_style": ")" + long_style + "\"}",
         {"CUSTOM", repeat("甲", 1999), ""}},
        {"corrupt JSON", R"({"mode": "CUSTOM", "custom_)", fallback},
        {"not an object", R"(["CUSTOM", "水彩"])", fallback},
        {"wrong value types", R"({"mode": 7, "custom_style": ["水彩"], "camera_style": {"a": 1}})", fallback},
        {"not UTF-8", "{\"mode\": \"CUSTOM\", \"custom_style\": \"\xff\xfe\"}", fallback},
        {"empty file", "", fallback},
    };
    // The rows reuse one project, so a result remembered from the previous row would show up as a
    // mismatch.
    for (const auto& c : cases) {
        write_file(c.content);
        EXPECT_EQ(Service::get(ctx), c.expected) << c.name;
    }
}

TEST_F(VisualStylePreferenceTest, StoringWritesThePrettyFileAtomically) {
    // The mode is matched without regard to case, AUTO discards the given style, and the short
    // name POV is stored in its full form.
    auto stored = Service::set(ctx, "auto", "  水彩  ", "POV");
    EXPECT_EQ(stored, (VisualStylePreference{"AUTO", "", "第一视角（POV）"}));
    EXPECT_EQ(
        file_text(),
        "{\n  \"mode\": \"AUTO\",\n  \"custom_style\": \"\",\n  \"camera_style\": \"第一视角（POV）\"\n}");
    // Without a camera style the stored one is kept; an empty mode means AUTO.
    EXPECT_EQ(Service::set(ctx, "CUSTOM", " 水彩 "),
              (VisualStylePreference{"CUSTOM", "水彩", "第一视角（POV）"}));
    // A camera style that is given but not recognised clears the stored one; only leaving the
    // argument out keeps it.
    EXPECT_EQ(Service::set(ctx, "", "ignored", "广角"), (VisualStylePreference{"AUTO", "", ""}));
    EXPECT_EQ(Service::get(ctx), (VisualStylePreference{"AUTO", "", ""}));
    // Only the target file remains in the cache folder.
    int entries = 0;
    // A temporary file left behind by the write would be counted here as a second entry.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Service::_path(ctx).parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(Service::_path(ctx), ctx.root / "cache" / "visual_style_preference.json");
}

TEST_F(VisualStylePreferenceTest, InvalidInputWritesNothing) {
    // Exactly 2000 characters are still accepted, while 2001 are refused below. This also puts a
    // valid file in place for the comparisons that follow.
    EXPECT_EQ(Service::set(ctx, "CUSTOM", repeat("墨", 2000)).custom_style, repeat("墨", 2000));
    const std::string before = file_text();
    // The blank style includes a full-width space, which must count as white space too. The last
    // row has its mode in lower case, so the length limit has to apply after the mode is
    // normalised.
    struct Case {
        std::string mode;
        std::string style;
        std::string message;
    } cases[] = {
        {"MANUAL", "水彩", "当前不支持所选视觉风格模式。"},
        {"CUSTOM", "  　", "请选择用户自定义后填写视觉风格。"},
        {"custom", repeat("墨", 2001), "自定义视觉风格不能超过2000个字符。"},
    };
    for (const auto& c : cases) {
        // The camera style passed here is valid, so an unchanged file shows that a refused call
        // does not store even its good parts.
        EXPECT_EQ(test::error_of([&] { Service::set(ctx, c.mode, c.style, "POV"); }), c.message);
        EXPECT_EQ(file_text(), before);
    }
    // With the project folder gone, a refused call must not bring it back, so checking the input
    // has to come before creating any folder.
    fs::remove_all(ctx.root);
    EXPECT_EQ(test::error_of([&] { Service::set(ctx, "CUSTOM", ""); }), "请选择用户自定义后填写视觉风格。");
    EXPECT_FALSE(fs::exists(ctx.root));
}

TEST_F(VisualStylePreferenceTest, WriteFailurePropagatesAndKeepsNoHalfFile) {
    fs::create_directories(ctx.root);
    // A plain file named cache makes it impossible to create the folder, whatever the permissions
    // are.
    files::write_bytes(ctx.root / "cache", "a file where the folder belongs");
    EXPECT_THROW(Service::set(ctx, "CUSTOM", "水彩"), OSError);
    EXPECT_EQ(Service::get(ctx), (VisualStylePreference{"AUTO", "", ""}));
}

// Changing the camera style leaves the stored mode and style alone. The lower-case "pov" is not a
// known name and so clears the camera style.
TEST_F(VisualStylePreferenceTest, CameraStyleAlone) {
    Service::set(ctx, "CUSTOM", "水彩");
    EXPECT_EQ(Service::set_camera_style(ctx, "POV"),
              (VisualStylePreference{"CUSTOM", "水彩", "第一视角（POV）"}));
    EXPECT_EQ(Service::set_camera_style(ctx, "pov"), (VisualStylePreference{"CUSTOM", "水彩", ""}));
    EXPECT_EQ(Service::get(ctx), (VisualStylePreference{"CUSTOM", "水彩", ""}));
}

TEST(VisualStyleWords, NormaliseAndCompose) {
    // Names are trimmed and then matched exactly; an unknown one gives an empty string, not an
    // error.
    const std::pair<const char*, const char*> cameras[] = {
        {"", ""},
        {"  ", ""},
        {"第一视角（POV）", "第一视角（POV）"},
        {" POV ", "第一视角（POV）"},
        {"第一人称", "第一视角（POV）"},
        {"第一人称视角", "第一视角（POV）"},
        {"第一视角", "第一视角（POV）"},
        {"pov", ""},
        {"广角", ""},
    };
    for (const auto& [value, expected] : cameras) {
        EXPECT_EQ(Service::normalize_camera_style(value), expected) << value;
    }
    // Closing punctuation is dropped from the look before the camera style is joined with "；", so
    // "二维动漫。" with POV gives "二维动漫；第一视角（POV）". A look that already mentions the first-person view
    // gets no second mention, and here the lower-case "pov" does count.
    const std::tuple<const char*, const char*, const char*> composed[] = {
        {"二维动漫。", "POV", "二维动漫；第一视角（POV）"},
        {"写实，第一视角跟拍", "POV", "写实，第一视角跟拍"},
        {"写实 pov 镜头；", "第一人称", "写实 pov 镜头"},
        {"", "POV", "第一视角（POV）"},
        {" 水彩 ；。", "", "水彩"},
        {"水彩", "广角", "水彩"},
    };
    for (const auto& [look, camera, expected] : composed) {
        EXPECT_EQ(Service::compose_storyboard_style(look, camera), expected) << look << " + " << camera;
    }
}

TEST(VisualStyleWords, Signatures) {
    // Fixed values of 64 hex digits: any change to the text that is hashed, even one that looks
    // harmless, alters the signature and fails here.
    EXPECT_EQ(Service::signature(), "dad1c6a8da52bb91bbec6afc12f3a446f5f4e65818c25806bbbe1a713a661340");
    EXPECT_EQ(Service::signature("CUSTOM", "水彩"),
              "0cef2aa820cb6ea69d38aad50e0811a8f9a5d4b3eb4fc36c938ac438cf4fbc96");
    // The signature is taken after normalising, so a style that AUTO ignores, an empty mode or
    // stray blanks do not change it.
    EXPECT_EQ(Service::signature("AUTO", "水彩"), Service::signature());
    EXPECT_EQ(Service::signature("", ""), Service::signature());
    EXPECT_EQ(Service::signature(" custom ", " 水彩 "), Service::signature("CUSTOM", "水彩"));
    EXPECT_NE(Service::signature("CUSTOM", "油画"), Service::signature("CUSTOM", "水彩"));
}

} // namespace
} // namespace zorvan
