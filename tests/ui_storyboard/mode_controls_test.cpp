// Storyboard mode chooser, start guide and visual-style row of the step-7 page.
#include "storyboard_page_fixture.h"

#include "core/files.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/workspace/storyboard_mode_preference.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fstream>

namespace zorvan::test {
namespace {

using Modes = StoryboardModePreferenceService;
using Styles = VisualStylePreferenceService;

// Two scripts give the episode chooser the second row that the switching tests below select.
class ModeControlsTest : public StoryboardPageTest {
protected:
    void SetUp() override {
        StoryboardPageTest::SetUp();
        write_scripts(2);
    }
    // Writes the text as it stands, past the preference service, so a test can store a file the
    // service would not produce, such as broken JSON.
    void write_mode_file(const std::string& text) {
        // An ofstream does not create a missing folder; without this line the write would fail
        // silently.
        std::filesystem::create_directories(ctx.root / "cache");
        // Binary mode keeps the bytes equal to the text, which the later read_bytes comparison
        // relies on. The temporary stream closes at the end of the statement, so the file is
        // complete before a page reads it.
        std::ofstream(Modes::_path(ctx), std::ios::binary) << text;
    }
};

// Items 3 and 4 are both 15 seconds long and differ in the prompt variant. Choosing item 3 after
// item 4 must therefore clear the stored variant, or the next page would open on item 4 again.
TEST_F(ModeControlsTest, TheSixItemsAndTheH3ChoiceReopensOnItemFour) {
    auto page = make_page();
    QComboBox* modes = duration_combo(*page);
    ASSERT_EQ(modes->count(), 6);
    const QStringList texts{"请选择分镜模式",     "10秒｜当前正式模式", "10秒｜镜头语言强化",
                            "15秒｜镜头语言强化", "15秒｜H3英文",       "30秒｜叙事分镜"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(modes->itemText(i), texts[i]);
    }
    // The placeholder carries no data, which sets it apart from a real mode.
    EXPECT_FALSE(modes->itemData(0).isValid());
    EXPECT_EQ(modes->toolTip(), "选择本集使用的分镜时长与规则模式");
    EXPECT_EQ(modes->currentIndex(), 0);

    choose_mode(*page, 4);
    // The 10s in the pack id is not the length in use: the duration is stored beside it, here 15.
    EXPECT_EQ(Modes::get(ctx), "doubao_storyboard_10s_lens_enhanced");
    EXPECT_EQ(Modes::get_duration(ctx), 15);
    EXPECT_EQ(Modes::get_prompt_variant(ctx), "h3_en");
    // This second page is a temporary that lives to the end of the statement, long enough for its
    // combo box to be read. Its index comes from the stored choice, not from the first page.
    EXPECT_EQ(duration_combo(*make_page())->currentIndex(), 4);

    choose_mode(*page, 3);
    EXPECT_EQ(Modes::get_prompt_variant(ctx), "");
    EXPECT_EQ(duration_combo(*make_page())->currentIndex(), 3);
}

// A duration missing from the file does not prevent a match, but one that is there must fit the
// pack. The lens pack alone gives item 2, while the same pack with 30 seconds fits no item and
// gives the placeholder. A variant the pack does not offer, an unknown pack and unreadable JSON
// end there too.
TEST_F(ModeControlsTest, StoredFilesSelectTheFirstMatchingItemOrThePlaceholder) {
    struct Case {
        const char* file;
        int item;
    };
    const std::vector<Case> cases{
        {R"({"rule_pack_id": "doubao_storyboard_10s_lens_enhanced"})", 2}, // the first item of that pack
        {R"({"rule_pack_id": "doubao_storyboard_30s"})", 5},
        {R"({"rule_pack_id": "doubao_storyboard_10s_lens_enhanced", "duration_seconds": 30})", 0},
        {R"({"rule_pack_id": "doubao_storyboard_10s", "prompt_variant": "h3_en"})", 0},
        {R"({"rule_pack_id": "unknown_pack", "duration_seconds": 10})", 0},
        {"{broken", 0},
    };
    for (const auto& c : cases) {
        // Names the stored text in a failure, as all cases share the same checks.
        SCOPED_TRACE(c.file);
        write_mode_file(c.file);
        auto page = make_page();
        EXPECT_EQ(duration_combo(*page)->currentIndex(), c.item);
        // Restoring never writes.
        EXPECT_EQ(files::read_bytes(Modes::_path(ctx)), c.file);
    }
}

// No choice is stored as no file at all. The check that the file exists after item 1 proves that
// the placeholder removed it, rather than that it was never written.
TEST_F(ModeControlsTest, ThePlaceholderDeletesTheFile) {
    auto page = make_page();
    choose_mode(*page, 1);
    ASSERT_TRUE(std::filesystem::exists(Modes::_path(ctx)));
    choose_mode(*page, 0);
    EXPECT_FALSE(std::filesystem::exists(Modes::_path(ctx)));
    EXPECT_EQ(duration_combo(*make_page())->currentIndex(), 0);
}

// The mode belongs to the project, not to the episode. Episode 2 is stored with the 30 second
// pack, which is item 5; a chooser that followed the episode would leave item 2.
TEST_F(ModeControlsTest, SwitchingEpisodesNeverChangesTheChooser) {
    Json thirty = make_episode(2, Json::array({make_unit(1)}));
    thirty["rule_pack_id"] = "doubao_storyboard_30s";
    thirty["duration_seconds"] = 30;
    write_workspace(Json::array({thirty}));
    auto page = make_page();
    choose_mode(*page, 2);
    episode_combo(*page)->setCurrentIndex(1);
    // The switch ends some time after the index is set. Without this wait the check below could
    // pass before the new episode is shown.
    ASSERT_TRUE(switched(*page));
    EXPECT_EQ(duration_combo(*page)->currentIndex(), 2);
    episode_combo(*page)->setCurrentIndex(0);
    ASSERT_TRUE(switched(*page));
    EXPECT_EQ(duration_combo(*page)->currentIndex(), 2);
}

// The guide first asks for a mode, then points to the start button, and hides once the shown
// episode has units. Row 0 is episode 1, which has no stored units here, so the first two states
// can be seen on it.
TEST_F(ModeControlsTest, TheStartGuideHasThreeStates) {
    write_workspace(Json::array({make_episode(2, Json::array({make_unit(1)}))}), false); // no archive yet
    auto page = make_page();
    QLabel* guide = start_guide(*page);
    // isHidden reads the widget's own flag, while isVisible would also need its parents to be
    // shown.
    EXPECT_FALSE(guide->isHidden());
    EXPECT_TRUE(guide->styleSheet().contains("#fff8e8"));
    EXPECT_TRUE(duration_combo(*page)->styleSheet().contains("2px solid #c58a1c"));

    choose_mode(*page, 1);
    EXPECT_EQ(guide->text(), "设置已完成｜点击“AI智能引擎｜开始制作本集”。首次制作会自动建立全剧视觉档案。");
    EXPECT_TRUE(guide->styleSheet().contains("#eef5ff"));
    EXPECT_TRUE(duration_combo(*page)->styleSheet().contains("1px solid #6f9ee8"));

    episode_combo(*page)->setCurrentIndex(1); // an episode with units
    ASSERT_TRUE(switched(*page));
    // Hidden or not, the guide still gets the text and colour of its third state.
    EXPECT_TRUE(guide->isHidden());
    EXPECT_EQ(guide->text(), "工作台已启用：先选择左侧分镜，再在右侧处理该镜头需要的人物、场景和道具。");
    EXPECT_TRUE(guide->styleSheet().contains("#edf8f1"));
    EXPECT_TRUE(duration_combo(*page)->styleSheet().isEmpty());
}

TEST_F(ModeControlsTest, AFailedWriteOfTheModeFileWarnsAndShowsTheStoredChoice) {
    auto page = make_page();
    choose_mode(*page, 1);
    // The cache folder turns into a file: neither writing nor deleting can succeed.
    std::filesystem::remove_all(ctx.root / "cache");
    // A plain file under the folder's name makes the failure independent of access rights.
    std::ofstream(ctx.root / "cache") << "x";
    choose_mode(*page, 5);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompts->messages[0].title, "分镜模式未保存");
    EXPECT_FALSE(prompts->messages[0].text.isEmpty());
    // The chooser shows neither the refused item 5 nor the earlier item 1, whose file went with
    // the folder.
    EXPECT_EQ(duration_combo(*page)->currentIndex(), 0); // nothing readable is stored
}

TEST_F(ModeControlsTest, AFailedWriteOfTheStyleFileWarnsAndShowsTheStoredChoice) {
    auto page = make_page();
    std::filesystem::remove_all(ctx.root / "cache");
    std::ofstream(ctx.root / "cache") << "x";
    // The camera style is saved as soon as it is chosen, so the warning comes without the save
    // button.
    camera_style_combo(*page)->setCurrentIndex(1);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompts->messages[0].title, "运镜风格未保存");
    EXPECT_EQ(camera_style_combo(*page)->currentIndex(), 0);

    visual_style_combo(*page)->setCurrentIndex(1);
    // setText does not emit editingFinished, so filling the field does not set off a save by
    // itself.
    visual_style_edit(*page)->setText("赛博朋克霓虹");
    visual_style_save_button(*page)->click();
    ASSERT_EQ(prompts->messages.size(), 2u);
    EXPECT_EQ(prompts->messages[1].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompts->messages[1].title, "视觉风格未保存");
    EXPECT_EQ(visual_style_combo(*page)->currentData().toString(), "AUTO"); // what can be read is AUTO
    EXPECT_TRUE(visual_style_edit(*page)->text().isEmpty());
}

// The stored style is restored while the row itself stays folded until its button is clicked.
TEST_F(ModeControlsTest, StyleRowRestoresTogglesAndFollowsTheMode) {
    Styles::set(ctx, Styles::CUSTOM, "水墨国风", Styles::CAMERA_STYLE_POV);
    auto page = make_page();
    EXPECT_EQ(visual_style_combo(*page)->currentData().toString(), "CUSTOM");
    EXPECT_EQ(visual_style_edit(*page)->text(), "水墨国风");
    EXPECT_EQ(camera_style_combo(*page)->currentText(), "第一视角（POV）");
    EXPECT_EQ(visual_style_edit(*page)->maxLength(), 2000);
    EXPECT_EQ(visual_style_preset(*page)->itemText(0), "选择渲染风格预设");
    // Row 0 is the hint, so preset i sits at row i + 1.
    EXPECT_EQ(visual_style_preset(*page)->count(), static_cast<int>(Styles::CUSTOM_PRESETS().size()) + 1);

    EXPECT_TRUE(style_wrap(*page)->isHidden());
    style_options_button(*page)->click();
    EXPECT_FALSE(style_wrap(*page)->isHidden());
    EXPECT_EQ(style_options_button(*page)->text(), "收起画面风格");
    EXPECT_FALSE(visual_style_edit(*page)->isHidden());
    style_options_button(*page)->click();
    EXPECT_TRUE(style_wrap(*page)->isHidden());
    EXPECT_EQ(style_options_button(*page)->text(), "画面风格（可选）");

    // Switching to AUTO hides the custom controls and saves at once.
    visual_style_combo(*page)->setCurrentIndex(0);
    // The whole row is folded at this point, but isHidden still tells whether each control was
    // hidden itself.
    EXPECT_TRUE(visual_style_edit(*page)->isHidden());
    EXPECT_TRUE(visual_style_preset(*page)->isHidden());
    EXPECT_TRUE(visual_style_save_button(*page)->isHidden());
    EXPECT_EQ(Styles::get(ctx).mode, "AUTO");
    // Saving the mode must carry the camera style along.
    EXPECT_EQ(Styles::get(ctx).camera_style, Styles::CAMERA_STYLE_POV);
}

TEST_F(ModeControlsTest, PresetsFillOnlyInCustomModeAndSaveNothing) {
    auto page = make_page();
    visual_style_preset(*page)->setCurrentIndex(1); // AUTO: nothing happens
    EXPECT_TRUE(visual_style_edit(*page)->text().isEmpty());

    visual_style_combo(*page)->setCurrentIndex(1);
    // Row 2 is CUSTOM_PRESETS()[1]. It also differs from the row chosen above: setting a combo box
    // to the index it already has sends no change signal.
    visual_style_preset(*page)->setCurrentIndex(2);
    EXPECT_EQ(visual_style_edit(*page)->text(), QString::fromStdString(Styles::CUSTOM_PRESETS()[1].second));
    // The page shows CUSTOM with a filled field, yet the stored mode stays AUTO until the save
    // button is clicked.
    EXPECT_EQ(Styles::get(ctx).mode, "AUTO");

    visual_style_save_button(*page)->click();
    EXPECT_EQ(Styles::get(ctx).mode, "CUSTOM");
    EXPECT_EQ(Styles::get(ctx).custom_style, Styles::CUSTOM_PRESETS()[1].second);
}

TEST_F(ModeControlsTest, AnEmptyCustomSaveIsSilentWhileARunStartShowsTheRefusal) {
    set_key();
    // Storing a style first gives the comparison below a real file to start from.
    Styles::set(ctx, Styles::AUTO, "", Styles::CAMERA_STYLE_POV);
    const std::string before = files::read_bytes(Styles::_path(ctx));
    auto page = make_page();
    choose_mode(*page, 1);
    visual_style_combo(*page)->setCurrentIndex(1);
    visual_style_save_button(*page)->click();
    // Sent by hand, as Enter or a loss of focus would send it; this second way to save must be as
    // quiet as the button.
    emit visual_style_edit(*page)->editingFinished();
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(files::read_bytes(Styles::_path(ctx)), before);

    generate_button(*page)->click();
    EXPECT_EQ(message_texts(), (std::vector<QString>{"视觉风格未保存|请选择用户自定义后填写视觉风格。"}));
    // The refusal comes before the run starts: no run is active and the engine was not called.
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_EQ(engine->generate_calls.load(), 0);
}

// Changing the camera style must leave the stored custom text alone, although both are kept by the
// same service.
TEST_F(ModeControlsTest, TheCameraStyleIsStoredAloneAndRedrawsTheShownPrompt) {
    Styles::set(ctx, Styles::CUSTOM, "水墨国风");
    write_workspace(Json::array({make_episode(1, Json::array({make_unit(1)}))}));
    auto page = make_page();
    // Text set from code counts as an unsaved edit too, which the dirty check confirms before the
    // switch.
    video_prompt(*page)->setPlainText("手动改动");
    ASSERT_TRUE(prompt_editor(*page)->dirty());
    // Switching the camera style redraws the editor: the edit is asked about first, then dropped.
    prompts->save_choices = {Prompter::SaveChoice::Discard};
    camera_style_combo(*page)->setCurrentIndex(1);
    EXPECT_EQ(prompts->save_questions.size(), 1u);
    EXPECT_EQ(Styles::get(ctx).camera_style, Styles::CAMERA_STYLE_POV);
    EXPECT_EQ(Styles::get(ctx).custom_style, "水墨国风");
    EXPECT_FALSE(prompt_editor(*page)->dirty());
    // The unit's own prompt is back, so the manual text was dropped and not stored.
    EXPECT_EQ(video_prompt(*page)->toPlainText().toStdString(), "第1镜：林晚 在 林晚的房间 翻看相册。");
}

} // namespace
} // namespace zorvan::test
