// Generation runs of the step-7 page: start checks, the live preview of delivered units, the retry rule,
// completion and failure, the running state, the navigation lock and the shutdown.
#include "storyboard_page_fixture.h"

#include "db/session.h"
#include "services/project/recent_project_service.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "ui/shell/main_window.h"
#include "ui/storyboard/storyboard_episode_worker.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>

namespace zorvan::test {
namespace {

// Wording the failure test expects, together with 8 percent, as the first progress report after a
// failure that is going to be retried.
const char* const NOTICE = "刚才的分镜数据需要重新整理，系统正在自动重试失败单元……";

// Units are numbered from 1 while table rows count from 0, so unit 3 of this array is shown in row
// 2 and sits at units[2].
Json six_units() {
    Json units = Json::array();
    for (int i = 1; i <= 6; ++i) {
        units.push_back(make_unit(i));
    }
    return units;
}

// Adds to the storyboard page fixture what a run needs: two scripts, a page ready to start, and a
// record of the navigation lock.
class GenerationRunTest : public StoryboardPageTest {
protected:
    // Each value the page emitted, in order: {true, false} is one complete run and an empty list
    // means no run got as far as locking. GoogleTest builds a new fixture for each test, so it
    // starts empty.
    std::vector<bool> locks;

    // The base SetUp has to be called by hand, since an override replaces it.
    void SetUp() override {
        StoryboardPageTest::SetUp();
        write_scripts(2);
    }

    // Stores a key, builds the page and picks an entry of the mode box. Item 0 leaves the page
    // without a mode, item 1 is the 10 s mode and item 3 a 15 s one. Tests that write a workspace
    // do so before calling this, so that the page finds the episodes when it loads.
    std::unique_ptr<StoryboardWorkspacePage> ready_page(int mode_item = 1) {
        set_key();
        auto page = make_page();
        // Connected before the mode is chosen, so a lock change caused by that choice would be
        // recorded too. The lambda holds this, so the page must not outlive the fixture; the tests
        // keep it in a local variable.
        QObject::connect(page.get(), &StoryboardPageBase::navigation_lock_changed,
                         [this](bool locked) { locks.push_back(locked); });
        choose_mode(*page, mode_item);
        return page;
    }

    // Builds the expected route with the worker's own formatter and the model configured for
    // storyboard generation. The failure test therefore checks that the right route is named, not
    // how a route is spelled.
    QString route() const {
        const TextApiRoute expected{"deepseek", model_for_task("deepseek", "storyboard_generation"), ""};
        return StoryboardEpisodeWorker::route_text(expected.provider, expected.model);
    }
};

TEST_F(GenerationRunTest, WithoutAModeTheRunAsksForOne) {
    auto page = ready_page(0);
    generate_button(*page)->click();
    // message_texts joins the title and the text of a box with a bar. Comparing the whole list
    // also proves that no second box was opened.
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"请先选择分镜模式|生成分镜前，请先在下拉框中选择一种分镜模式。"
                                    "选择后会固定保存到当前项目，只有你手动切换时才会改变。"}));
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_EQ(engine->generate_calls.load(), 0);
}

TEST_F(GenerationRunTest, WithoutAKeyNothingIsDisabled) {
    // Uses make_page directly because ready_page would store a key. The mode is still chosen,
    // otherwise the missing mode could be what stops the run.
    auto page = make_page();
    choose_mode(*page, 1);
    generate_button(*page)->click();
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"智能引擎服务尚未配置|当前固定线路尚未配置API密钥。请点击窗口顶部的"
                                    "“AI线路设置”后再生成分镜；线路失败时不会自动切换。"}));
    // The refusal has to leave nothing half started: the run is not active, the choosers stay
    // usable, no lock is held and no route is remembered.
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_TRUE(generate_button(*page)->isEnabled());
    EXPECT_TRUE(episode_combo(*page)->isEnabled());
    EXPECT_TRUE(duration_combo(*page)->isEnabled());
    EXPECT_FALSE(generation_run(*page)->locked());
    EXPECT_TRUE(generation_run(*page)->route().isEmpty());
}

// The remake in another mode names what it replaces of the user's: the units' saved prompt edits and the
// episode's confirmation.
TEST_F(GenerationRunTest, TheModeSwitchCountsThePromptEditsAndTheConfirmationItReplaces) {
    Json units = six_units();
    // Array places 1 and 4 are units 2 and 5. These two edits are the count of 2 units in the
    // expected question.
    units[1]["manual_prompt_override"] = "用户改过的分镜词";
    units[4]["manual_prompt_override"] = "另一处修改";
    // Both episodes confirmed: the page shows the last.
    write_workspace(
        Json::array({make_episode(1, six_units(), "APPROVED"), make_episode(2, units, "APPROVED")}));
    auto page = ready_page(3);
    // Episode 1 carries no edits, so the counts below only make sense if episode 2 is on show.
    ASSERT_EQ(episode_combo(*page)->currentData().toInt(), 2);
    prompts->answers = {false};
    generate_button(*page)->click();
    // The list holds questions whose default answer is No, so pressing Return cannot replace the
    // user's work. The text gives 6 finished units, 2 edited ones and the lost confirmation.
    EXPECT_EQ(prompts->default_no_questions,
              (std::vector<QString>{
                  "切换分镜模式|切换模式会重新生成本集全部分镜和关联资产。\n本集已完成的6个分镜单元"
                  "会被替换，其中2个单元保存的分镜词修改会被新生成的分镜词替换。\n本集已经确认，"
                  "重新生成后需要再次确认本集。\n新分镜保存之前，原有分镜保持不变。\n是否继续？"}));
    EXPECT_EQ(engine->generate_calls.load(), 0);
}

// With no saved edits and no confirmation to lose, the question is the short form without counts.
TEST_F(GenerationRunTest, NoToTheModeSwitchLeavesTheEpisodeAndThePageIdle) {
    write_workspace(Json::array({make_episode(1, six_units())}));
    auto page = ready_page(3); // 15 s, while the episode was made at 10 s
    prompts->answers = {false};
    generate_button(*page)->click();
    EXPECT_EQ(prompts->questions,
              (std::vector<QString>{"切换分镜模式|切换模式会重新生成本集全部分镜和关联资产。是否继续？"}));
    EXPECT_EQ(prompts->default_no_questions, prompts->questions); // Return keeps the episode
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_EQ(engine->generate_calls.load(), 0);
    EXPECT_EQ(duration_combo(*page)->currentIndex(), 3); // the stored choice is the one just picked
    // The question comes before the page locks, so a No must not produce even a brief lock and
    // unlock.
    EXPECT_TRUE(locks.empty());

    choose_mode(*page, 1); // the episode's own mode: no question
    // Cleared so that the empty check further down speaks of the second click alone.
    prompts->questions.clear();
    // A FakeRun scripts one call to the engine; a default one delivers nothing, does not block and
    // does not fail.
    engine->runs.push_back(FakeRun{});
    generate_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_EQ(engine->generate_calls.load(), 1);
}

// A run asked for while a chosen episode is still being read starts on that episode once it shows; a
// run of one unit of the episode shown before is not started.
TEST_F(GenerationRunTest, ARunAskedForDuringASwitchWaitsForTheChosenEpisode) {
    write_workspace(Json::array({make_episode(1, six_units()), make_episode(2, six_units())}));
    auto page = ready_page(1);
    engine->runs.push_back(FakeRun{});
    // Keeps the read of episode 2 pending, so the page stays between two episodes until the
    // release below.
    engine->hold_episode_reads = true;
    episode_combo(*page)->setCurrentIndex(episode_combo(*page)->findData(2));
    ASSERT_TRUE(page->episode_switching());

    StoryboardRunRequest unit;
    unit.unit_index = 1;
    // The unit request is made first on purpose. Unit 1 belongs to the episode that is being left,
    // so it must be dropped, while the whole-episode request after it is kept for the chosen one.
    page->generate_episode(unit);
    page->generate_episode(StoryboardRunRequest{});
    EXPECT_EQ(engine->generate_calls.load(), 0);

    engine->release_episode_reads();
    // The switch must finish before the waiting run can start, so the two waits go in this order.
    ASSERT_TRUE(switched(*page));
    ASSERT_TRUE(run_over(*page));
    EXPECT_EQ(engine->generate_calls.load(), 1);
    ASSERT_EQ(engine->generate_requests.size(), 1u);
    // Each recorded request is a pair of episode number and options. Episode 2 without a forced
    // unit shows that the whole-episode request was the one that ran.
    EXPECT_EQ(engine->generate_requests[0].first, 2);
    EXPECT_FALSE(engine->generate_requests[0].second.force_unit_index.has_value());
}

TEST_F(GenerationRunTest, DeliveredUnitsReplaceTheirRowsAndTheRunLocksThePage) {
    write_workspace(Json::array({make_episode(1, six_units())}));
    auto page = ready_page(1);
    FakeRun run;
    // Unit 3 arrives twice. The page keeps one live unit per number, so three deliveries give two
    // live units, and row 2 ends with the later text.
    run.deliver = {make_unit(3, "新的第三镜"), make_unit(5, "新的第五镜"), make_unit(3, "再次收到的第三镜")};
    // Holds the run after its deliveries, so the preview and the disabled controls can be checked
    // before release ends it.
    run.block = true;
    // The finished episode has 6 of 6 units and 1 of 4 reference images bound, which gives the
    // final bar value: 65 + 35 × 1/4 = 73.75, shown as 74.
    run.episode = make_episode(1, six_units(), "AWAITING_ASSETS", 6, 6, 1, 4);
    engine->runs.push_back(run);
    // Starts away from the first row, otherwise the jump back to row 0 could not be seen.
    shot_table(*page)->selectRow(2);

    EXPECT_EQ(page->running_model_run(), "");
    generate_button(*page)->click();
    EXPECT_TRUE(generation_run(*page)->active());
    EXPECT_EQ(page->running_model_run(), "第7步分镜生成"); // named when the window is asked to close
    // Waiting for the engine alone is not enough: it can be blocked before the page has handled
    // the delivered units, so the live units are awaited as well.
    ASSERT_TRUE(
        spin_until([&] { return engine->waiting() && generation_run(*page)->live_units().size() == 2; }));
    QTableView* shots = shot_table(*page);
    ASSERT_EQ(shots->model()->rowCount(), 6);
    // Unit 2 was not delivered and must still show its stored text beside the replaced rows.
    EXPECT_EQ(shot_item(*page, 1, 1).text(), "林晚发现第2个线索");
    EXPECT_EQ(shot_item(*page, 2, 1).text(), "再次收到的第三镜");
    EXPECT_EQ(shot_item(*page, 4, 1).text(), "新的第五镜");
    EXPECT_EQ(shots->currentIndex().row(), 0); // every delivered unit jumps back to the first shot
    // Replacing rows and moving the selection must not be taken for the user leaving an unsaved
    // edit.
    EXPECT_TRUE(prompts->save_questions.empty());
    EXPECT_EQ(progress_label(*page)->text(), "已收到第3个完整10秒分镜单元，正在继续生成；当前仅供预览。");

    // Everything that writes is disabled, and the window hears of the lock once.
    for (QWidget* control : std::initializer_list<QWidget*>{
             generate_button(*page), episode_combo(*page), duration_combo(*page), visual_style_combo(*page),
             camera_style_combo(*page), style_options_button(*page), rebuild_dossier_button(*page),
             approve_button(*page), copy_video_button(*page), save_prompt_button(*page),
             restore_prompt_button(*page), regenerate_unit_button(*page), optimize_unit_button(*page),
             export_unit_button(*page), export_episode_button(*page), canvas_select_all_button(*page),
             canvas_settings_button(*page), image_plugin_button(*page)}) {
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    }
    EXPECT_TRUE(video_prompt(*page)->isReadOnly());
    EXPECT_EQ(locks, (std::vector<bool>{true}));
    // A disabled button ignores click(), so it is enabled by hand here. That way the run's own
    // check against a second start is tested and not just the button state.
    generate_button(*page)->setEnabled(true);
    generate_button(*page)->click(); // a second start while running does nothing
    EXPECT_EQ(engine->generate_calls.load(), 1);

    engine->release();
    ASSERT_TRUE(run_over(*page));
    EXPECT_EQ(page->running_model_run(), "");
    EXPECT_EQ(progress_bar(*page)->value(), 74);
    EXPECT_EQ(progress_label(*page)->text(), "分镜生成：已完成｜参考图准备：1/4 已绑定。");
    EXPECT_EQ(locks, (std::vector<bool>{true, false}));
    EXPECT_EQ(dossier_changes, 1);
    // The preview units are dropped at the end, so the table goes back to what the engine returned
    // and stored.
    EXPECT_TRUE(generation_run(*page)->live_units().empty());
    EXPECT_EQ(shot_item(*page, 2, 1).text(), "林晚发现第3个线索"); // the stored episode again
    EXPECT_TRUE(generate_button(*page)->isEnabled());
    EXPECT_TRUE(canvas_settings_button(*page)->isEnabled());
    EXPECT_FALSE(video_prompt(*page)->isReadOnly());
    EXPECT_TRUE(generation_run(*page)->route().isEmpty());

    // A reference into the engine's request list, which stays valid because no further run is
    // added in this test.
    const auto& [episode_index, options] = engine->generate_requests.at(0);
    EXPECT_EQ(episode_index, 1);
    EXPECT_EQ(options.duration_seconds, 10);
    EXPECT_EQ(options.rule_pack_id, "doubao_storyboard_10s");
    EXPECT_EQ(options.provider, "deepseek");
    EXPECT_TRUE(options.api_key.empty()); // the engine reads the key where its requests are made
    EXPECT_FALSE(options.force_unit_index.has_value());
}

TEST_F(GenerationRunTest, CompletionRoundsHalvesToEven) {
    auto page = ready_page(1);
    FakeRun run;
    run.episode = make_episode(1, six_units(), "AWAITING_ASSETS", 6, 6, 1, 2);
    engine->runs.push_back(run);
    // QProgressBar emits valueChanged only when the value really changes, so the refill with the
    // same 82 adds no fourth entry. Rounding halves upward would give 83 here.
    std::vector<int> values;
    QObject::connect(progress_bar(*page), &QProgressBar::valueChanged,
                     [&](int value) { values.push_back(value); });
    generate_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    // 2 at the start, the engine's 5, then 65 + 35 × 1/2 = 82.5, which goes to the even neighbour; the
    // refill of the stored episode agrees.
    EXPECT_EQ(values, (std::vector<int>{2, 5, 82}));
    EXPECT_EQ(progress_label(*page)->text(), "分镜生成：已完成｜参考图准备：1/2 已绑定。");
    EXPECT_EQ(episode_combo(*page)->currentText(), "第1集｜旧钥匙｜待准备资产");
}

TEST_F(GenerationRunTest, AFailureNamingAssetsIsRetriedOnceWithTheNotice) {
    auto page = ready_page(1);
    const std::string failure =
        "第3个分镜暂未生成成功。已完成的2个单元已经保存，再次点击会从失败位置继续。原因：资产绑定不完整";
    // The fields are the delivered units, whether to block, the failure text and the resulting
    // episode. The first run blocks so that the test can connect to its worker before the failure
    // is reported; the second fails at once.
    engine->runs.push_back(FakeRun{{}, true, failure, std::nullopt});
    engine->runs.push_back(FakeRun{{}, false, failure, std::nullopt});
    generate_button(*page)->click();
    ASSERT_TRUE(spin_until([&] { return engine->waiting(); }));
    std::vector<std::pair<int, QString>> reports;
    // The worker exists only once the run has started. Connecting while the engine is held means
    // the reports made before this point are missed, so the first one recorded is the retry
    // notice.
    QObject::connect(generation_run(*page)->worker(), &StoryboardEpisodeWorker::progress_changed,
                     [&](int percent, const QString& text) { reports.emplace_back(percent, text); });
    engine->release();
    ASSERT_TRUE(run_over(*page));
    // One retry follows the first failure; the second failure ends the run although its text would
    // qualify again. Only that last failure opens a box.
    EXPECT_EQ(engine->generate_calls.load(), 2);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(8, QString(NOTICE)));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Information);
    EXPECT_EQ(prompts->messages[0].title, "已保存，可继续生成");
    EXPECT_EQ(prompts->messages[0].text,
              "部分分镜已经保存。系统刚才尝试自动整理失败单元，但仍有一个单元需要继续生成。\n\n"
              "请再次点击“开始制作本集”，系统会从未完成的位置继续，不会重复已保存内容。\n\n详细原因：本次任务"
              "线路：" +
                  route() + "\n" + QString::fromStdString(failure));
    // After a failed whole-episode run the bar returns to 0 and the lock is released, but the
    // dossier is not announced as changed.
    EXPECT_EQ(progress_bar(*page)->value(), 0);
    EXPECT_EQ(progress_label(*page)->text(), "本次没有全部完成，已完成单元和上游档案均已保留，可继续生成。");
    EXPECT_EQ(locks, (std::vector<bool>{true, false}));
    EXPECT_EQ(dossier_changes, 0);
    EXPECT_TRUE(generate_button(*page)->isEnabled());
}

// Two separate decisions are read from the failure text: whether to try again and which box to
// show. The first two cases are retried yet get the general box; the last gets the box for saved
// units without a retry.
TEST_F(GenerationRunTest, RetryWordsAndBoxWordsDiffer) {
    struct Case {
        const char* failure;
        bool optimise;
        int attempts;
        const char* box;
    };
    const std::vector<Case> cases{
        {"场景链接缺失", false, 2, "本集暂未全部完成"},
        {"模型返回的JSON无法解析", false, 2, "本集暂未全部完成"},
        {"网络连接中断", false, 1, "本集暂未全部完成"},
        {"节拍对应不完整", true, 1, "已保存，可继续生成"}, // an optimisation is never repeated
    };
    write_workspace(Json::array({make_episode(1, six_units())}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        auto page = ready_page(1);
        prompts->messages.clear();
        // The engine and the prompter are shared by all cases while the page is new each time, so
        // their counters and messages are reset here.
        engine->generate_calls = 0;
        // Two failures are scripted even where one attempt is expected, so an unwanted retry would
        // show up as a count of 2. Assigning the list also discards a run left over from the case
        // before.
        engine->runs = {FakeRun{{}, false, c.failure, std::nullopt},
                        FakeRun{{}, false, c.failure, std::nullopt}};
        StoryboardRunRequest request;
        if (c.optimise) {
            request.unit_index = 2;
            request.optimize_unit = true;
        }
        page->generate_episode(request);
        ASSERT_TRUE(run_over(*page));
        EXPECT_EQ(engine->generate_calls.load(), c.attempts);
        ASSERT_EQ(prompts->messages.size(), 1u);
        EXPECT_EQ(prompts->messages[0].title, c.box);
        if (QString(c.box) == "本集暂未全部完成") {
            EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
            EXPECT_TRUE(prompts->messages[0].text.startsWith(
                "已完成的分镜不会丢失。请稍后再次点击“开始制作本集”继续。\n\n详细原因：本次任务线路："));
        }
    }
}

// A failed optimisation or regeneration of one unit stores nothing: the page says the unit was not
// updated and the episode keeps its state, bar and confirm button, with no "continue" advice.
TEST_F(GenerationRunTest, AUnitThatWasNotUpdatedLeavesTheEpisodeConfirmable) {
    // All units, and both reference images, are given as complete, so the episode can be confirmed
    // from the start. The loop asserts this first, since a button that was already disabled would
    // prove nothing.
    Json units = Json::array();
    for (int i = 1; i <= 6; ++i) {
        units.push_back(make_unit(i, "", true));
    }
    write_workspace(Json::array({make_episode(1, units, "READY_FOR_REVIEW", 6, 6, 2, 2)}));
    const std::string failure =
        "第2个分镜这次没有更新成功，原来的分镜和本集状态保持不变。原因：节拍对应不完整";
    // Optimising is not repeated after a failure while a regeneration may be, but both have to end
    // in the same words and the same untouched episode.
    for (const bool optimise : {true, false}) {
        SCOPED_TRACE(optimise ? "optimise" : "regenerate");
        auto page = ready_page(1);
        ASSERT_TRUE(approve_button(*page)->isEnabled());
        // Taken before the run as the value to compare with, because the episode's entry in the
        // box also shows its state.
        const QString combo_text = episode_combo(*page)->currentText();
        prompts->messages.clear();
        engine->runs = {FakeRun{{}, false, failure, std::nullopt}, FakeRun{{}, false, failure, std::nullopt}};
        StoryboardRunRequest request;
        request.unit_index = 2;
        request.optimize_unit = optimise;
        page->generate_episode(request);
        ASSERT_TRUE(run_over(*page));

        ASSERT_EQ(prompts->messages.size(), 1u);
        EXPECT_EQ(prompts->messages[0].title, "本单元这次没有更新");
        EXPECT_TRUE(prompts->messages[0].text.contains("本集保持原来的状态"));
        EXPECT_TRUE(prompts->messages[0].text.endsWith(QString::fromStdString(failure)));
        EXPECT_FALSE(prompts->messages[0].text.contains("继续生成"));
        EXPECT_EQ(progress_label(*page)->text(),
                  "这次没有更新该分镜单元；原来的分镜已保留，本集保持原来的状态，仍可确认本集。");
        // The stored episode has 2 of 2 images bound, so the bar goes back to 65 + 35 × 2/2 = 100
        // instead of the 0 of a failed whole-episode run.
        EXPECT_EQ(progress_bar(*page)->value(), 100);
        EXPECT_EQ(episode_combo(*page)->currentText(), combo_text);
        EXPECT_TRUE(approve_button(*page)->isEnabled());
        EXPECT_TRUE(status_card(*page)->text().endsWith("全部条件通过，可以确认本集"));
    }
}

TEST_F(GenerationRunTest, UnitLevelRunsKeepTheEpisodesPackVariantAndDuration) {
    Json episode = make_episode(1, six_units());
    // Pack, duration and variant all differ from what the chooser offers, so each value in the
    // recorded options shows where it was taken from.
    episode["rule_pack_id"] = "doubao_storyboard_10s_lens_enhanced";
    episode["duration_seconds"] = 15;
    episode["prompt_variant"] = "h3_en";
    write_workspace(Json::array({episode}));
    auto page = ready_page(1); // the chooser says 10 s of the default pack
    // Both runs return the same episode, so the second one starts from the same stored settings as
    // the first.
    engine->runs = {FakeRun{{}, false, std::nullopt, episode}, FakeRun{{}, false, std::nullopt, episode}};

    StoryboardRunRequest regenerate;
    regenerate.unit_index = 2;
    page->generate_episode(regenerate);
    ASSERT_TRUE(run_over(*page));
    // The chooser and the episode disagree, but a run of a single unit is no mode switch and must
    // not ask.
    EXPECT_TRUE(prompts->questions.empty());

    StoryboardRunRequest optimise;
    optimise.unit_index = 4;
    optimise.optimize_unit = true;
    optimise.optimize_duration_seconds = 8;
    page->generate_episode(optimise);
    ASSERT_TRUE(run_over(*page));

    ASSERT_EQ(engine->generate_requests.size(), 2u);
    // These references are taken after both runs are over, because adding a request to the vector
    // could move its elements.
    const StoryboardGenerateOptions& first = engine->generate_requests[0].second;
    // An optional compared with a number is simply unequal when empty, so a missing unit fails
    // this check without throwing.
    EXPECT_EQ(first.force_unit_index, 2);
    EXPECT_EQ(first.rule_pack_id, "doubao_storyboard_10s_lens_enhanced");
    EXPECT_EQ(first.prompt_variant, "h3_en");
    EXPECT_EQ(first.duration_seconds, 15);
    const StoryboardGenerateOptions& second = engine->generate_requests[1].second;
    EXPECT_TRUE(second.optimize_unit);
    EXPECT_EQ(second.optimize_duration_seconds, 8);
    EXPECT_EQ(second.duration_seconds, 10); // the chooser's duration is the rule limit
    EXPECT_EQ(second.rule_pack_id, "doubao_storyboard_10s_lens_enhanced");
}

TEST_F(GenerationRunTest, TheStatusTextOfEachRunKind) {
    write_workspace(Json::array({make_episode(1, six_units())}));
    auto page = ready_page(1);
    struct Case {
        StoryboardRunRequest request;
        const char* text;
    };
    StoryboardRunRequest whole_episode;
    StoryboardRunRequest unit;
    unit.unit_index = 3;
    // Copied from the unit request, so it also aims at unit 3 and differs only in the optimise
    // flag.
    StoryboardRunRequest optimise = unit;
    optimise.optimize_unit = true;
    StoryboardRunRequest dossier;
    dossier.force_rebuild_visual_dossier = true;
    const std::vector<Case> cases{{whole_episode, "正在准备本集制作资料……"},
                                  {unit, "正在重新生成第3个10秒单元的分镜词及关联资产……"},
                                  {optimise, "正在优化第3个10秒单元的分镜词及关联资产……"},
                                  {dossier, "正在准备本集制作资料……"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Blocking keeps the run alive while its first text is read; the text and the value 2 are
        // set before generate_episode returns.
        engine->runs.push_back(FakeRun{{}, true, std::nullopt, std::nullopt});
        page->generate_episode(c.request);
        EXPECT_EQ(progress_label(*page)->text(), c.text); // before any report is delivered
        EXPECT_EQ(progress_bar(*page)->value(), 2);
        ASSERT_TRUE(spin_until([&] { return engine->waiting(); }));
        engine->release();
        // A start during a running run does nothing, so each case has to end before the next
        // begins.
        ASSERT_TRUE(run_over(*page));
    }
    // The dossier rebuild shows the same text as a whole-episode run, so only the option that
    // reached the engine tells them apart. It was the last case, hence back().
    EXPECT_TRUE(engine->generate_requests.back().second.force_rebuild_visual_dossier);
}

TEST_F(GenerationRunTest, AnAssetPromptRunReloadsAndReportsItsOwnText) {
    write_workspace(Json::array({make_episode(1, six_units())}));
    auto page = ready_page(1);
    StoryboardRunRequest request;
    request.unit_index = 2;
    request.asset_id = "CHR_LINWAN";
    request.asset_only = true;
    page->generate_episode(request);
    EXPECT_EQ(progress_label(*page)->text(), "正在重新生成第2个单元的当前资产提示词……");
    ASSERT_TRUE(run_over(*page));
    // The parts are episode, unit, asset, asset state and provider. The request sets no state, and
    // the base state is what arrives. No FakeRun is scripted, because this path does not go
    // through the generate call.
    EXPECT_EQ(engine->asset_requests, (std::vector<std::string>{"1|2|CHR_LINWAN|基础状态|deepseek"}));
    EXPECT_EQ(engine->generate_calls.load(), 0);
    EXPECT_EQ(progress_label(*page)->text(), "当前资产提示词已重新生成，其他分镜和资产未改变。");
    EXPECT_EQ(dossier_changes, 1);
}

// A whole-episode run in another style remakes every finished unit in the same mode: it is asked first
// (default No) with the counts, and a remake that fails before replacing them shows the stored episode
// and says that it stayed as it was.
TEST_F(GenerationRunTest, ARemakeInAnotherStyleAsksFirstAndAFailureKeepsTheEpisode) {
    using Styles = VisualStylePreferenceService;
    Json units = six_units();
    units[1]["manual_prompt_override"] = "我改过的第2镜";
    units[4]["manual_prompt_override"] = "我改过的第5镜";
    write_workspace(Json::array({make_episode(1, units)}));
    // The style is stored before the page is built, so the page opens with a style other than the
    // one the episode was made in. The mode stays the same, which leaves the style as the only
    // reason for a remake.
    Styles::set(ctx, Styles::CUSTOM, "水墨国风", Styles::CAMERA_STYLE_NONE);
    auto page = ready_page(1);
    const QString question =
        "重新制作本集|画面风格已经改变，开始制作会重新生成本集已完成的6个分镜单元，其中2个单元保存的分镜词"
        "修改也会被新生成的分镜词替换。新分镜保存之前，原有分镜保持不变。是否继续？";
    // No is tried first, to show that declining starts nothing. The same click with Yes then
    // reaches the engine.
    prompts->answers = {false};
    generate_button(*page)->click();
    EXPECT_EQ(prompts->default_no_questions, std::vector<QString>{question});
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_EQ(engine->generate_calls.load(), 0);

    const std::string failure = "第4个分镜暂未生成成功。本集原有的6个分镜单元保持不变，这次新生成的单元没有"
                                "替换它们；再次点击会重新制作本集。原因：HTTP 500";
    engine->runs = {FakeRun{{}, false, failure, std::nullopt}, FakeRun{{}, false, failure, std::nullopt}};
    prompts->answers = {true};
    generate_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    // How often the failure is retried is not the subject here, so one call or two are both
    // accepted.
    EXPECT_GE(engine->generate_calls.load(), 1);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "本集没有重新制作完成");
    EXPECT_TRUE(prompts->messages[0].text.contains("保存过的分镜词修改和已绑定的参考图都保持不变"));
    // The usual promise that finished units are not lost fits a run that can be continued. Here
    // the old units stay and the new ones did not replace them, so other words are required.
    EXPECT_FALSE(prompts->messages[0].text.contains("不会丢失"));
    EXPECT_EQ(progress_label(*page)->text(), "本集这次没有重新制作完成，原有分镜保持不变。");
    EXPECT_EQ(shot_table(*page)->model()->rowCount(), 6);
}

TEST_F(GenerationRunTest, AnUnsavedEditIsSettledBeforeTheRunStarts) {
    write_workspace(Json::array({make_episode(1, six_units())}));
    auto page = ready_page(1);
    video_prompt(*page)->setPlainText("改过的分镜词");
    // Cancel has to stop the start and also keep the edit, which is why the editor must still be
    // dirty afterwards.
    prompts->save_choices = {Prompter::SaveChoice::Cancel};
    generate_button(*page)->click();
    EXPECT_EQ(prompts->save_questions,
              (std::vector<QString>{"分镜词尚未保存|当前分镜词有未保存的修改。是否先保存？"}));
    EXPECT_FALSE(generation_run(*page)->active());
    EXPECT_TRUE(prompt_editor(*page)->dirty());

    prompts->save_choices = {Prompter::SaveChoice::Save};
    engine->runs.push_back(FakeRun{});
    generate_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    // The save names episode 1, unit 1 and the edited text. With the edit settled, the same click
    // goes on to start the run.
    EXPECT_EQ(engine->calls.back(), "save:1:1:改过的分镜词");
    EXPECT_EQ(engine->generate_calls.load(), 1);
}

TEST_F(GenerationRunTest, TheMainWindowRefusesToChangeStepsDuringARun) {
    // Both folders are pointed into the test's own directory before the window is built, so the
    // user's projects and recent list are not touched.
    EnvGuard projects_env{"PELMORA_PROJECTS_DIR", (dir / "projects").string()};
    EnvGuard local_env{"LOCALAPPDATA", (dir / "local").string()};
    set_key();
    // With this status the window is expected to open the project directly on step 7; the test
    // does no navigation of its own before looking for that page.
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        SQLite::Statement update(c, "UPDATE projects SET project_status = ? WHERE id = ?");
        update.bind(1, "STORYBOARD_ASSET_STARTED");
        update.bind(2, ctx.project_id);
        update.exec();
    });
    MainWindow::Options options;
    options.recent_service = std::make_shared<RecentProjectService>(dir / "local" / "recent_projects.json");
    StepPageSeams seams = StepPageSeams::defaults();
    std::vector<int> shut_down;
    // A lambda can capture a local variable by copy but not a member, so this copy lets the seams
    // share ownership of the engine without holding the fixture.
    auto shared = engine;
    seams.build_page = [shared](int step, const ProjectContext& project,
                                const StepPageCallbacks& cb) -> QWidget* {
        // Only step 7 gets the real page, connected to the fake engine. The other steps are
        // placeholders, as the test needs them only as a place to navigate to.
        if (step == 7) {
            return new StoryboardWorkspacePage(project, cb.on_back, cb.on_dossier_changed,
                                               [shared] { return shared; });
        }
        return new PlaceholderStepPage(step, project, cb);
    };
    seams.begin_storyboard = [shared](const ProjectContext& project) { shared->begin(project); };
    // The shutdown steps of the other two features are replaced by empty functions, so closing the
    // window here involves only the storyboard run.
    seams.shutdown_episode_balance = [](int) {};
    seams.shutdown_script_generation = [](int) {};
    options.seams = seams;
    // Counted instead of leaving the event loop, which would end every later nested loop of this process.
    int quits = 0;
    options.quit_application = [&quits] { ++quits; };
    // The options are moved from and must not be used after this. quits is captured by reference
    // and is declared earlier, so it outlives the window.
    MainWindow window(std::move(options));
    window.show();
    window._open_project_path(QString::fromStdString(ctx.root.string()));
    auto* page = qobject_cast<StoryboardWorkspacePage*>(window.stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(engine->calls.front(), "begin");
    EXPECT_TRUE(page->header_panel_collapsed());

    choose_mode(*page, 1);
    // The run is held open so that both the refused navigation and the first close happen while it
    // is working.
    engine->runs.push_back(FakeRun{{}, true, std::nullopt, std::nullopt});
    generate_button(*page)->click();
    ASSERT_TRUE(spin_until([&] { return engine->waiting(); }));
    EXPECT_TRUE(window.step_navigation_locked());
    // The refusal is seen in two ways: the same page stays on show and a box says that step 7 is
    // at work.
    window.navigate_to_step(1);
    EXPECT_EQ(window.stack()->currentWidget(), page);
    ASSERT_FALSE(prompts->messages.empty());
    EXPECT_EQ(prompts->messages.back().title, "第7步正在工作");

    // Closing asks first (No keeps the run), then waits for the run's thread; its late outcome opens no
    // box.
    const QString question = "确认关闭|正在进行第7步分镜生成，关闭窗口会停止当前任务，已保存的内容会保留。"
                             "确定要关闭吗？";
    prompts->answers = {false};
    EXPECT_FALSE(window.close());
    EXPECT_EQ(prompts->default_no_questions, (std::vector<QString>{question}));
    EXPECT_TRUE(generation_run(*page)->active());
    EXPECT_EQ(quits, 0);
    // Released before the second close, because that close waits for the run's thread and a held
    // engine would keep it from ending. The outcome is then still on its way when the window
    // closes.
    engine->release();
    // Counted after the navigation box and before the close, so a box opened by the late outcome
    // would raise the number.
    const std::size_t shown = prompts->messages.size();
    prompts->answers = {true};
    EXPECT_TRUE(window.close());
    EXPECT_EQ(quits, 1);
    // QPointer turns null when the worker is deleted, so both a deleted worker and a stopped one
    // are accepted here.
    QPointer<StoryboardEpisodeWorker> worker(generation_run(*page)->worker());
    EXPECT_TRUE(worker.isNull() || !worker->is_running());
    // Lets events run for up to two seconds so that a late outcome has time to arrive. The result
    // is not checked, since the box count below is what matters.
    spin_until([&] { return worker.isNull(); }, 2000);
    EXPECT_EQ(prompts->messages.size(), shown);
}

} // namespace
} // namespace zorvan::test
