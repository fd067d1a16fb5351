// What the step-7 page shows of the episode it shows: the episode chosen when the page is built again,
// and every status line and button after confirming an episode and during a run on the next one.
#include "asset_unit_fixture.h"

#include <QPlainTextEdit>
#include <QPushButton>

namespace zorvan::test {
namespace {

class EpisodeStatesTest : public StoryboardAssetTest {
protected:
    // A project of its own with `statuses.size()` scripts; an empty status means no saved episode.
    void new_project(const std::vector<std::string>& statuses) {
        ctx = ProjectService().create_project(dir / "projects", "分镜测试" + std::to_string(++projects_));
        StoryDossierService().ensure(ctx);
        engine = std::make_shared<FakeStoryboardEngine>(ctx);
        write_scripts(static_cast<int>(statuses.size()));
        Json episodes = Json::array();
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (!statuses[i].empty()) {
                episodes.push_back(make_episode(static_cast<int>(i) + 1, Json::array({make_unit(1)}), statuses[i]));
            }
        }
        store_workspace(episodes);
    }

    static int shown(StoryboardWorkspacePage& page) { return episode_combo(page)->currentData().toInt(); }

    int projects_ = 0;
};

TEST_F(EpisodeStatesTest, AFirstVisitOpensOnTheFirstEpisodeNotYetApproved) {
    struct Case {
        std::vector<std::string> statuses;
        int expected;
    };
    for (const Case& c : {Case{{"APPROVED", "AWAITING_ASSETS", ""}, 2}, Case{{"APPROVED", "APPROVED", ""}, 3},
                          Case{{"", "", ""}, 1}, Case{{"APPROVED", "APPROVED"}, 2}}) {
        new_project(c.statuses);
        auto page = make_page();
        EXPECT_EQ(shown(*page), c.expected) << c.statuses.size() << " " << c.statuses[0];
    }
}

TEST_F(EpisodeStatesTest, ComingBackOpensOnTheEpisodeShownLast) {
    new_project({"APPROVED", "AWAITING_ASSETS", ""});
    {
        auto page = make_page();
        ASSERT_EQ(shown(*page), 2);
        episode_combo(*page)->setCurrentIndex(0); // the user looks back at episode 1
        ASSERT_TRUE(switched(*page));
    }
    EXPECT_EQ(shown(*make_page()), 1);
    {
        auto page = make_page();
        episode_combo(*page)->setCurrentIndex(2);
        ASSERT_TRUE(switched(*page));
    }
    EXPECT_EQ(shown(*make_page()), 3);
}

TEST_F(EpisodeStatesTest, AfterConfirmingEpisodeOneEpisodeTwoShowsOnlyItsOwnState) {
    Json advised = rich_unit(1);
    advised["unit_quality_advisories"] = Json::array({Json{{"code", "GENERIC_UNIT_TITLE"}}});
    store_workspace(Json::array({make_episode(1, Json::array({advised}), "READY_FOR_REVIEW", 1, 1, 2, 2)}));
    auto page = make_page();
    choose_mode(*page, 1);
    select_asset(*page, "林晚", "五官身份母版");
    ASSERT_EQ(image_plugin_button(*page)->text(), "为林晚生图");
    ASSERT_TRUE(check_line(*page)->text().contains("建议点击AI智能优化本单元"));
    video_prompt(*page)->setPlainText("没保存的改写");
    ASSERT_TRUE(save_prompt_button(*page)->isEnabled());

    // The approval asks about the typed prompt first; dropping it lets the approval go on.
    prompts->save_choices = {Prompter::SaveChoice::Discard};
    approve_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(prompts->save_questions.size(), 1u);
    ASSERT_EQ(shown(*page), 2);
    EXPECT_EQ(check_line(*page)->text(),
              "系统将依次完成：整集剧情覆盖计划 → 分镜生成 → 人场道判断 → 连续性检查");
    EXPECT_EQ(image_plugin_button(*page)->text(), "请先选择右侧资产");
    EXPECT_FALSE(image_plugin_button(*page)->isEnabled());
    EXPECT_FALSE(save_prompt_button(*page)->isEnabled());
    EXPECT_FALSE(approve_button(*page)->isEnabled());
    // The archive exists: neither the guide nor the card promises to build it.
    EXPECT_FALSE(start_guide(*page)->isHidden());
    EXPECT_EQ(start_guide(*page)->text(),
              "设置已完成｜点击“AI智能引擎｜开始制作本集”。本剧视觉档案已建立，本集直接复用。");
    EXPECT_FALSE(status_card(*page)->text().contains("首次制作"));
    EXPECT_EQ(progress_bar(*page)->value(), 10);

    // A run on episode 2: the bar follows the run, nothing writes, the preview's rows show.
    set_key();
    FakeRun run;
    run.deliver = {make_unit(1, "第二集第一镜")};
    run.block = true;
    run.episode = make_episode(2, Json::array({make_unit(1, "第二集第一镜")}), "AWAITING_ASSETS", 1, 1, 0, 2);
    engine->runs.push_back(run);
    generate_button(*page)->click();
    ASSERT_TRUE(
        spin_until([&] { return engine->waiting() && generation_run(*page)->live_units().size() == 1; }));
    EXPECT_EQ(progress_bar(*page)->value(), 5);
    EXPECT_FALSE(save_prompt_button(*page)->isEnabled());
    EXPECT_FALSE(approve_button(*page)->isEnabled());
    EXPECT_FALSE(restore_prompt_button(*page)->isEnabled());
    EXPECT_EQ(shot_item(*page, 0, 1).text(), "第二集第一镜");

    engine->release();
    ASSERT_TRUE(run_over(*page));
    EXPECT_EQ(progress_bar(*page)->value(), 65);
    EXPECT_TRUE(status_card(*page)->text().endsWith("请按右侧提示准备参考图"));
    EXPECT_FALSE(approve_button(*page)->isEnabled());
}

TEST_F(EpisodeStatesTest, TheLineBesideTheBarSpeaksOfTheEpisodeShown) {
    store_workspace(Json::array({make_episode(1, Json::array({make_unit(1)}), "AWAITING_ASSETS"),
                                 make_episode(2, Json::array({make_unit(1)}), "READY_FOR_REVIEW", 1, 1, 2, 2)}));
    auto page = make_page();
    EXPECT_TRUE(status_card(*page)->text().endsWith("请按右侧提示准备参考图"));
    EXPECT_EQ(progress_label(*page)->text(), "待准备资产");
    episode_combo(*page)->setCurrentIndex(1);
    ASSERT_TRUE(switched(*page));
    EXPECT_TRUE(status_card(*page)->text().endsWith("全部条件通过，可以确认本集"));
    EXPECT_EQ(progress_label(*page)->text(), "待确认");
    EXPECT_TRUE(approve_button(*page)->isEnabled());
}

} // namespace
} // namespace zorvan::test
