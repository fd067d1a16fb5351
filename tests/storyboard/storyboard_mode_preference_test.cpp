// Storyboard mode preference: the three readers over odd files, the document written through the
// temporary sibling with its keys in order, refusals and clearing.
#include "core/files.h"
#include "services/storyboard/workspace/storyboard_mode_preference.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zorvan {
namespace {

using Service = StoryboardModePreferenceService;

// Only root is set in the context, so the service has to find its file from the project root
// alone.
class ModePreferenceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ProjectContext ctx;

    void SetUp() override { ctx.root = dir.path(); }

    // Bypasses set() so that documents it would refuse can still be read back. The cache folder is
    // created first because ofstream does not create missing directories.
    void write(const std::string& text) {
        std::filesystem::create_directories(dir / "cache");
        std::ofstream(Service::_path(ctx), std::ios::binary) << text;
    }
    // Returns the exact bytes, so comparisons also pin indentation, key order and the absence of a
    // final newline.
    std::string stored() { return files::read_bytes(Service::_path(ctx)); }
};

TEST_F(ModePreferenceTest, ReadersOverStoredDocuments) {
    struct Case {
        const char* file;
        std::optional<std::string> pack;
        std::optional<int> duration;
        std::string variant;
    };
    // Each reader judges its own field, whatever the others hold: other_pack yields no pack, yet
    // its duration 15 and h3_en still come back. Pack and variant are trimmed, and the variant is
    // case-sensitive, so H3_EN reads as empty. For durations, 10.9 is cut to 10 and the string 15
    // is accepted, while the string 15.0, the number 20 and true give nothing.
    const std::vector<Case> cases{
        {R"({"rule_pack_id": " doubao_storyboard_30s ", "duration_seconds": 30})", "doubao_storyboard_30s",
         30, ""},
        {R"({"rule_pack_id": "doubao_storyboard_10s_lens_enhanced", "duration_seconds": "15",)"
         R"( "prompt_variant": " h3_en "})",
         "doubao_storyboard_10s_lens_enhanced", 15, "h3_en"},
        {R"({"rule_pack_id": "doubao_storyboard_10s", "duration_seconds": 10.9})", "doubao_storyboard_10s",
         10, ""},
        {R"({"rule_pack_id": "doubao_storyboard_10s", "duration_seconds": "15.0"})", "doubao_storyboard_10s",
         std::nullopt, ""},
        {R"({"rule_pack_id": "doubao_storyboard_10s", "duration_seconds": 20, "prompt_variant": "H3_EN"})",
         "doubao_storyboard_10s", std::nullopt, ""},
        {R"({"rule_pack_id": "doubao_storyboard_10s", "duration_seconds": "", "prompt_variant": 3})",
         "doubao_storyboard_10s", std::nullopt, ""},
        {R"({"rule_pack_id": "other_pack", "duration_seconds": 15, "prompt_variant": "h3_en"})", std::nullopt,
         15, "h3_en"},
        {R"({"rule_pack_id": ["doubao_storyboard_10s"], "duration_seconds": true})", std::nullopt,
         std::nullopt, ""},
        {R"(["doubao_storyboard_10s"])", std::nullopt, std::nullopt, ""},
        {"not json", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        EXPECT_EQ(Service::get(ctx), c.pack);
        EXPECT_EQ(Service::get_duration(ctx), c.duration);
        EXPECT_EQ(Service::get_prompt_variant(ctx), c.variant);
    }
    Service::clear(ctx);
    EXPECT_EQ(Service::get(ctx), std::nullopt);
    EXPECT_EQ(Service::get_duration(ctx), std::nullopt);
    EXPECT_EQ(Service::get_prompt_variant(ctx), "");
}

TEST_F(ModePreferenceTest, SetWritesTheKeysInOrderThroughTheTemporarySibling) {
    // Half-way through the write only the temporary sibling holds the new text.
    std::vector<bool> temporary_seen;
    const auto temporary = dir / "cache" / ".storyboard_mode_preference.json.tmp";
    // The hook is global and captures locals by reference, so it has to be reset before this test
    // returns; resetting it right after the first set() also keeps the later calls out of the
    // record.
    files::mid_write_hook_for_tests() = [&](const std::filesystem::path&) {
        temporary_seen.push_back(std::filesystem::exists(temporary));
    };
    Service::set(ctx, " doubao_storyboard_10s_lens_enhanced ", 15, " h3_en ");
    files::mid_write_hook_for_tests() = nullptr;
    EXPECT_EQ(stored(), "{\n  \"rule_pack_id\": \"doubao_storyboard_10s_lens_enhanced\",\n"
                        "  \"duration_seconds\": 15,\n  \"prompt_variant\": \"h3_en\"\n}");
    // A single entry shows that the hook fired once for this set() and that the sibling existed at
    // that moment.
    EXPECT_EQ(temporary_seen, (std::vector<bool>{true}));
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // A duration or variant outside the allowed values is left out without a word.
    Service::set(ctx, "doubao_storyboard_30s", 25, "en");
    // The duration 15 and the variant h3_en of the previous call are gone as well: set() replaces
    // the whole document and merges nothing from the old one.
    EXPECT_EQ(stored(), "{\n  \"rule_pack_id\": \"doubao_storyboard_30s\"\n}");
    Service::set(ctx, "doubao_storyboard_10s");
    EXPECT_EQ(Service::get(ctx), "doubao_storyboard_10s");
    EXPECT_EQ(Service::get_duration(ctx), std::nullopt);
}

TEST_F(ModePreferenceTest, AnUnlistedPackIsRefusedAndNothingIsWritten) {
    Service::set(ctx, "doubao_storyboard_10s", 10);
    const std::string before = stored();
    EXPECT_EQ(test::error_of([&] { Service::set(ctx, "doubao_storyboard_60s", 10); }),
              "当前不支持所选分镜规则模式。");
    // A blank pack id gets the same refusal; it is no shorthand for clearing the preference.
    EXPECT_EQ(test::error_of([&] { Service::set(ctx, "  "); }), "当前不支持所选分镜规则模式。");
    EXPECT_EQ(stored(), before);
}

TEST_F(ModePreferenceTest, ClearDeletesTheFileAndAMissingFileIsNoError) {
    Service::clear(ctx); // no cache folder at all
    Service::set(ctx, "doubao_storyboard_10s", 10);
    Service::clear(ctx);
    EXPECT_FALSE(std::filesystem::exists(Service::_path(ctx)));
    // Here the cache folder exists and only the file is gone, unlike in the first call.
    Service::clear(ctx);
}

} // namespace
} // namespace zorvan
