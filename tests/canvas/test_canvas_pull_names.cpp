// Results pulled back from the canvas are saved under names Windows accepts, whatever the canvas called
// them.
#include "canvas_test_helpers.h"

#include "core/files.h"
#include "support/windows_names.h"

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using test::CanvasTest;

TEST_F(CanvasTest, PulledResultsAreSavedUnderValidNames) {
    const std::string png = test::picture_bytes("PNG");
    std::string water85;
    for (int i = 0; i < 85; ++i) {
        water85 += "水";
    }
    const std::string emoji = "\xF0\x9F\x98\x80";
    // With "08_" before it the emoji spans bytes 232 to 235, across the cut at 234 (255 less a temporary's
    // 17 bytes and the extension's 4).
    const std::string emoji_at_cut = std::string(229, 'a') + emoji + ".png";
    struct Case {
        std::string name, saved;
    };
    const std::vector<Case> cases = {
        {"第2版:夜景?*.png", "01_第2版_夜景_.png"},
        {"水浒\t测试.png", "02_水浒_测试.png"},
        {"第1行\n第2行", "03_第1行_第2行.png"},
        {"CON", "04_CON.png"},
        {"夜景.", "05_夜景..png"},
        {"夜景 ", "06_夜景 .png"},
        {water85 + ".png", "07_" + water85.substr(0, 77 * 3) + ".png"},
        {emoji_at_cut, "08_" + std::string(229, 'a') + ".png"},
        {"a\\b.png", "09_a_b.png"},
        {"成片 第1集.png", "10_成片 第1集.png"},
    };
    Json images = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string url = "/output/r" + std::to_string(i) + ".png";
        fake.put_file(url, png);
        images.push_back(Json{{"url", url}, {"name", cases[i].name}});
    }
    const std::string board = fake.add_board(
        Json{{"title", "板"},
             {"nodes", Json::array({Json{{"id", "g"}, {"type", "output"}, {"images", images}}})}});

    const fs::path folder = dir / "第1集_第1单元";
    const auto saved = client.pull_results(board, folder);
    ASSERT_EQ(saved.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(saved[i].filename().string(), cases[i].saved) << cases[i].name;
        EXPECT_EQ(saved[i].parent_path(), folder);
        EXPECT_EQ(files::read_bytes(saved[i]), png) << cases[i].name;
    }
    EXPECT_EQ(test::windows_name_faults_below(folder, files::TEMPORARY_SUFFIX_BYTES),
              std::vector<std::string>{});
}

} // namespace
} // namespace zorvan
