// Step 7's questions before an action replaces the user's work, or changes it beyond the unit shown:
// No is their default (Return keeps the work), and they count what is at stake and where.
#include "asset_unit_fixture.h"

namespace zorvan::test {
namespace {

class ReplacedWorkTest : public StoryboardAssetTest {
protected:
    static constexpr const char* PICTURE = "assets/reference/lin.png";

    // Two confirmed episodes that both use the face master, bound to a picture there and in the library;
    // the second episode's unit 2 (the rich unit) holds a saved prompt edit. The page shows that unit.
    std::unique_ptr<StoryboardWorkspacePage> page_with_work() {
        Json rich = rich_unit(2);
        rich["manual_prompt_override"] = "用户改过的分镜词";
        Json master;
        for (Json& binding : rich["asset_bindings"]) {
            if (binding["asset_role"] == "CHARACTER_MASTER") {
                binding["preparation_status"] = "BOUND";
                binding["reference_image_path"] = PICTURE;
                master = binding;
            }
        }
        Json first = make_unit(1);
        first["asset_bindings"].push_back(master);
        const Json workspace{
            {"record_type", "STORYBOARD_ASSET_WORKSPACE"},
            {"schema_version", "STORYBOARD_ASSET_V3"},
            {"visual_world_dossier", dossier_with_linwan()},
            {"asset_library", Json::array({master})},
            {"episodes", Json::array({make_episode(1, Json::array({first}), "APPROVED"),
                                      make_episode(2, Json::array({make_unit(1), rich}), "APPROVED")})}};
        StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
        auto page = make_page();
        EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 2);
        shot_table(*page)->selectRow(1);
        return page;
    }

    QString last_question() const {
        return prompts->questions.empty() ? QString() : prompts->questions.back();
    }
};

// Every targeted run asks with No as its default and names what it replaces: the unit's prompt edit and
// the episode's confirmation; for a new asset prompt, every place that uses the state, its pictures and
// the states waiting on it; for a new dossier, the library's prompts and pictures, the episode's units,
// prompt edits and confirmation. Afterwards the status line says where the new asset prompt went.
TEST_F(ReplacedWorkTest, TargetedRunsAskWithNoAsDefaultAndCountWhatTheyReplace) {
    set_key();
    auto page = page_with_work();
    choose_mode(*page, 1);

    prompts->answers = {false};
    regenerate_unit_button(*page)->click();
    EXPECT_TRUE(last_question().contains("本单元保存的分镜词修改会被新生成的分镜词替换"));
    EXPECT_TRUE(last_question().contains("本集已经确认，重新生成后需要再次确认本集。"));

    prompts->answers = {false};
    select_asset(*page, "林晚", "五官身份母版");
    regenerate_assets_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_TRUE(
        last_question().contains("“林晚｜五官身份母版”在2集的2处分镜资产和资产库母版中使用，新提示词"
                                 "会同步替换所有这些位置的提示词和状态。其中3处已绑定的参考图会解除绑定。"
                                 "依赖它的1处状态资产会回到等待母版。"))
        << last_question().toStdString();

    prompts->answers = {false};
    rebuild_dossier_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_TRUE(
        last_question().contains("将被替换：视觉档案的1项资产提示词、1集分镜（共2个分镜单元）、1处保存的"
                                 "分镜词修改、1项已绑定的参考图、1集的确认。"))
        << last_question().toStdString();

    ASSERT_EQ(prompts->questions.size(), 3u);
    EXPECT_EQ(prompts->default_no_questions, prompts->questions);
    EXPECT_EQ(engine->generate_calls.load(), 0);
    EXPECT_TRUE(engine->asset_requests.empty());

    prompts->answers = {true};
    select_asset(*page, "林晚", "五官身份母版");
    regenerate_assets_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    ASSERT_EQ(engine->asset_requests.size(), 1u);
    EXPECT_EQ(progress_label(*page)->text(),
              "当前资产提示词已重新生成，并同步替换了2集的2处分镜资产和资产库母版；"
              "这些位置需要重新准备参考图。");
}

// A skip marks the asset state in every episode: used beyond the unit, or bound to a picture, it is asked
// about first with its counts, and No leaves it as it was. A state that only this unit uses is skipped at
// once.
TEST_F(ReplacedWorkTest, ASkipThatReachesOtherEpisodesAsksFirst) {
    auto page = page_with_work();
    const std::optional<Json> before = workspace();
    select_asset(*page, "林晚", "五官身份母版");
    prompts->answers = {false};
    skip_asset_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    ASSERT_EQ(prompts->default_no_questions.size(), 1u);
    EXPECT_EQ(
        prompts->default_no_questions[0],
        "跳过本次上传|“林晚｜五官身份母版”会在所有使用它的位置标记为跳过：2集的2处分镜资产和资产库母版。\n"
        "其中3处已经绑定了参考图，跳过后这些位置不再按已绑定处理（图片文件仍保留在项目中）。\n其中2集已经确认"
        "。\n"
        "各集的资产准备进度会随之更新。\n是否继续？");
    EXPECT_EQ(std::count_if(engine->calls.begin(), engine->calls.end(),
                            [](const std::string& call) { return call.rfind("skip", 0) == 0; }),
              0);
    EXPECT_EQ(workspace(), before);

    prompts->answers = {true};
    select_asset(*page, "林晚", "五官身份母版");
    skip_asset_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(engine->calls.back(), "skip:2:2:CHR_LINWAN:五官身份母版");

    const std::size_t asked = prompts->questions.size();
    select_asset(*page, "大厅", "空间母版·正面");
    skip_asset_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(prompts->questions.size(), asked);
    EXPECT_EQ(engine->calls.back(), "skip:2:2:LOC_HALL:空间母版·正面");
}

} // namespace
} // namespace zorvan::test
