// The step-4 page: loading the plans, the summary of formal plans, the archive prerequisite and its
// badge, the AI balance run followed through the task manager, stopping it and continuing to step 5,
// driven through the page's widgets against the loopback fake text model.
#include "episode_page_fixture.h"
#include "services/project/project_service.h"
#include "services/project_opening.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"

#include <QHeaderView>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <fstream>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// The tail the summary gains when a page has just built a rule draft and a key for the fixed route
// exists. The tests check both its presence and its absence, so the text must match the page's own
// wording exactly.
const QString AI_HINT = QStringLiteral("｜AI智能平衡可手动启动，AI校验通过后才能进入第5步");

// The requirement, the chapters and the authorised range are all in place, so the one thing
// lacking is an adopted scheme. The reason appears in the summary label instead of a message box.
TEST_F(EpisodePageTest, WithoutAnAdoptedSchemeTheDraftFailsAndTheTableStaysEmpty) {
    save_requirement();
    add_novel({{"第一章", "林舟推门而入。她抬头看他。"}, {"第二章", "两人沉默良久。最终他离开了。"}});
    authorize(1, 2);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(summary_label(page)->text(), "暂时无法生成分集规划：请先采纳一个改编方案。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_PLAN_ERROR);
    EXPECT_EQ(table(page)->rowCount(), 0);
    EXPECT_TRUE(report_label(page)->isHidden());
    // Qt ignores click() on a disabled button, so the message expected below also proves that
    // Continue stays enabled while there are no plans. The click handler itself does the refusing
    // here, unlike with a rule draft, where the button is greyed.
    continue_button(page)->click();
    EXPECT_EQ(last_message(), "没有分集规划|请先生成分集规划。");
}

// The layout the page starts with: title, headers, the ten buttons and their first states.
TEST_F(EpisodePageTest, ARuleDraftIsBuiltAtLoadAndShownAsTheStartingPoint) {
    ready(2, 3, 2);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(title_label(page)->text(), "第4步｜分集规划");
    EXPECT_EQ(table(page)->columnCount(), 9);
    for (int column = 0; column < 9; ++column) {
        EXPECT_EQ(table(page)->horizontalHeaderItem(column)->text(), EpisodePlanPage::COLUMN_HEADERS[column]);
    }
    EXPECT_EQ(table(page)->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table(page)->horizontalHeader()->sectionResizeMode(5), QHeaderView::Stretch);
    EXPECT_EQ(table(page)->horizontalHeader()->sectionResizeMode(8), QHeaderView::ResizeToContents);
    ASSERT_EQ(table(page)->rowCount(), 2);
    EXPECT_EQ(cell(page, 0, 0), "1");
    EXPECT_TRUE(cell(page, 0, 2).startsWith("约"));
    EXPECT_TRUE(cell(page, 0, 3).startsWith("第1章｜"));
    EXPECT_EQ(cell(page, 0, 8), "暂无优化提醒");
    EXPECT_TRUE(summary_label(page)->text().startsWith(
        "已生成 2 集｜参考总时长约 2分钟（不是硬性规定）｜规则初稿（建议智能重新平衡）｜覆盖原文约 "))
        << summary_label(page)->text().toStdString();
    EXPECT_FALSE(summary_label(page)->text().contains(AI_HINT)) << "no key for the fixed route";
    // Tone and readiness are separate: a rule draft is shown in the good tone, yet plan_ready() is
    // false and Continue is disabled just below.
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanView::TONE_GOOD);
    EXPECT_FALSE(page.plan_ready());
    EXPECT_FALSE(continue_button(page)->isEnabled());
    EXPECT_TRUE(balance_button(page)->isEnabled());
    EXPECT_TRUE(stop_button(page)->isHidden());
    EXPECT_FALSE(stop_button(page)->isEnabled());
    // The review buttons belong to an AI candidate, so they stay hidden while the table shows a
    // rule draft. ARunShowsTheRunningLookAndEndsWithTheCandidate checks the opposite state.
    for (QPushButton* button : review(page)->buttons()) {
        EXPECT_TRUE(button->isHidden()) << button->text().toStdString();
    }
    EXPECT_TRUE(progress_bar(page)->isHidden());
    EXPECT_TRUE(archive_badge(page)->isHidden()) << "no archive yet";
    EXPECT_EQ(archive_badge(page)->timer()->interval(), 1000);
    EXPECT_TRUE(archive_badge(page)->timer()->isActive());
    // Loading the page has a lasting effect: building the draft also moves the project on to this
    // status.
    EXPECT_EQ(project_status(), "EPISODE_PLAN_GENERATED");

    // With a key the draft's summary says that the AI balance can be started; plans that already exist
    // are only shown.
    ctx = ProjectService().create_project(dir.path(), "第二个项目");
    // A fresh project is needed because the first one already holds its draft rows, and a page
    // that finds rows only reads them. The hint could not appear there even with a key.
    ready(2, 3, 2);
    set_key();
    EpisodePlanPage with_key(ctx);
    ASSERT_TRUE(settled(with_key));
    EXPECT_TRUE(summary_label(with_key)->text().endsWith(AI_HINT));
    // Same project and same key as the page before, but that page has stored the draft. This one
    // reads existing plans, so the hint is gone.
    EpisodePlanPage again(ctx);
    ASSERT_TRUE(settled(again));
    EXPECT_FALSE(summary_label(again)->text().contains(AI_HINT));
}

// The opening reads on a worker behind a loading look; a candidate shown meanwhile (a run that ended)
// is not replaced by the plans read; a page that has left starts no read and its badge stops.
TEST_F(EpisodePageTest, TheOpeningReadsOnAWorkerAndShowsWhatItReadOnce) {
    ready(1, 4, 2);
    add_plans({{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, ""}});
    {
        // The inner scope destroys this page before the next one opens, so the candidate case
        // below starts with a page of its own.
        EpisodePlanPage page(ctx);
        // These checks come straight after the constructor and before settled() waits for the
        // read, so they see the loading look: no rows, the reading text, and Continue disabled
        // although the stored plans are ready.
        EXPECT_TRUE(page.loading());
        EXPECT_EQ(table(page)->rowCount(), 0);
        EXPECT_EQ(summary_label(page)->text(), "正在读取分集规划……");
        EXPECT_FALSE(continue_button(page)->isEnabled());
        ASSERT_TRUE(settled(page));
        EXPECT_EQ(table(page)->rowCount(), 2);
        EXPECT_EQ(cell(page, 1, 0), "2");
        EXPECT_TRUE(summary_label(page)->text().startsWith("已生成 2 集｜"));
        EXPECT_TRUE(continue_button(page)->isEnabled());
    }
    // Three episodes against two formal plans, so the row count alone tells which of the two the
    // table shows.
    const Json candidate = stage({{1, 1}, {2, 2}, {3, 4}});
    EpisodePlanPage page(ctx);
    // The slot is called directly while the opening read is still under way. The read therefore
    // finishes after the candidate is shown, which is the order in which it could wrongly
    // overwrite the table.
    page.on_relay_succeeded(page.project_key(), candidate);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(table(page)->rowCount(), 3) << "the candidate stays in the table";
    EXPECT_EQ(summary_label(page)->text(), "当前表格显示待确认的AI候选；正式分集和旧剧本尚未改变。");
    EXPECT_FALSE(continue_button(page)->isEnabled());

    ASSERT_TRUE(archive_badge(page)->timer()->isActive());
    PageWork::of(&page)->leave();
    EXPECT_FALSE(archive_badge(page)->timer()->isActive());
    // Both calls are made by hand after leave(). If either still started a read, loading() would
    // turn true or the table would fall back to the two formal plans instead of the candidate's
    // three rows.
    archive_badge(page)->refresh();
    page.show_current_plan();
    EXPECT_FALSE(page.loading());
    EXPECT_EQ(table(page)->rowCount(), 3);
}

// The summary of formal plans: modes, total time, routes, the count review and the tone.
TEST_F(EpisodePageTest, TheSummaryOfFormalPlansReadsTheirStatusesTagsAndRoutes) {
    ready(1, 3, 2);
    const std::string gate = EpisodePlanService::QUALITY_GATE_VERSION;
    // Builds the planning notes of one plan: the quality-gate tag, which decides whether an AI
    // plan counts as current, and the provider and model, from which the route text is made.
    auto notes = [&](const std::string& tag, const std::string& provider, const std::string& model) {
        return json_text::dumps(Json{
            {"quality_gate_version", tag}, {"generation_provider", provider}, {"generation_model", model}});
    };
    // The expected readiness and tone are given separately because neither follows from the other.
    // Plans with a fallback are ready but keep the review tone, while a draft among AI plans is
    // not ready but keeps the good tone.
    struct Case {
        const char* name;
        std::vector<PlanFields> plans;
        QString mode;
        QString tail; // what follows "授权检查通过"
        bool ready;
        QString tone;
        QString total;
    };
    const QString review = EpisodePlanView::TONE_REVIEW;
    const QString good = EpisodePlanView::TONE_GOOD;
    // Times are summed over the plans: 600 + 600 = 1200 seconds reads 20分钟, while 600 + 605 = 1205
    // seconds is 20 minutes and 5 seconds and reads 20分05秒, with the seconds padded to two digits.
    // Provider names are compared without surrounding spaces, so " deepseek " and "deepseek" make
    // one route. A single plan with an old tag or a draft status decides the mode of the whole
    // set.
    const std::vector<Case> cases = {
        {"current AI plans over one route",
         {{"AI_BALANCED", 600, notes(gate, "deepseek", "deepseek-v4")},
          {"AI_BALANCED", 600, notes(gate, " deepseek ", "deepseek-v4")}},
         "AI智能引擎剧情平衡规划",
         "｜本次线路：DeepSeek / deepseek-v4",
         true,
         good,
         "20分钟"},
        {"1205 seconds",
         {{"AI_BALANCED", 600, notes(gate, "bailian", "")}, {"AI_BALANCED", 605, notes(gate, "bailian", "")}},
         "AI智能引擎剧情平衡规划",
         "｜本次线路：阿里云百炼 / 未知模型",
         true,
         good,
         "20分05秒"},
        {"an unknown provider is shown as named, an empty one as unknown",
         {{"AI_BALANCED", 60, notes(gate, "", "m1")}},
         "AI智能引擎剧情平衡规划",
         "｜本次线路：未知线路 / m1",
         true,
         good,
         "1分钟"},
        {"two routes",
         {{"AI_BALANCED", 60, notes(gate, "deepseek", "a")}, {"AI_BALANCED", 60, notes(gate, "mimo", "b")}},
         "AI智能引擎剧情平衡规划",
         "｜本次结果包含多条生成线路，请重新生成后复核",
         true,
         good,
         "2分钟"},
        {"an older quality-gate tag",
         {{"AI_BALANCED", 60, notes(gate, "", "")}, {"AI_BALANCED", 60, notes("EPISODE_PLAN_V22", "", "")}},
         "旧版AI分集结果（需按当前事实语义规则重新生成）",
         "",
         false,
         review,
         "2分钟"},
        {"notes that are not JSON",
         {{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, "{not json"}},
         "旧版AI分集结果（需按当前事实语义规则重新生成）",
         "",
         false,
         review,
         "2分钟"},
        {"both fallbacks",
         {{"AI_BALANCED_WITH_FALLBACK", 60, ""}, {"AI_BALANCED_WITH_BOUNDARY_FALLBACK", 60, ""}},
         "已采用AI候选（含边界和原文安全兜底，请复核提示项）",
         "",
         true,
         review,
         "2分钟"},
        {"the boundary fallback",
         {{"AI_BALANCED_WITH_BOUNDARY_FALLBACK", 60, ""}},
         "已采用AI候选（含边界安全兜底，请复核提示项）",
         "",
         true,
         review,
         "1分钟"},
        {"the field fallback",
         {{"AI_BALANCED_WITH_FALLBACK", 60, ""}},
         "已采用AI候选（含原文安全兜底，请复核提示项）",
         "",
         true,
         review,
         "1分钟"},
        {"a count review",
         {{"AI_BALANCED_COUNT_REVIEW", 60, ""}},
         "AI智能引擎剧情平衡规划",
         "｜AI建议集数偏离客户目标，已标记为需复核",
         true,
         good,
         "1分钟"},
        {"a draft among AI plans",
         {{"AI_BALANCED", 60, ""}, {"DRAFT", 60, ""}},
         "规则初稿（建议智能重新平衡）",
         "",
         false,
         good,
         "2分钟"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // add_plans replaces the rows of the previous case, as the episode count in the expected
        // text shows. The page must be new each time because it reads the plans when it opens.
        add_plans(c.plans);
        EpisodePlanPage page(ctx);
        ASSERT_TRUE(settled(page));
        // The fixture's plans count 1000 source characters each, so a case with two plans expects
        // 2000, grouped the same way the page groups it.
        const QString chars = group_thousands(1000LL * static_cast<long long>(c.plans.size()));
        // The count fills %1 first, then the three-argument arg() fills %2 to %4 in one pass, so a
        // percent sign inside one text is not taken for a placeholder. The tail is appended
        // afterwards and is not substituted at all.
        EXPECT_EQ(summary_label(page)->text(),
                  QStringLiteral(
                      "已生成 %1 集｜参考总时长约 %2（不是硬性规定）｜%3｜覆盖原文约 %4 字｜授权检查通过")
                          .arg(c.plans.size())
                          .arg(c.total, c.mode, chars) +
                      c.tail);
        EXPECT_EQ(summary_label(page)->styleSheet(), c.tone);
        EXPECT_EQ(page.plan_ready(), c.ready);
        EXPECT_EQ(continue_button(page)->isEnabled(), c.ready);
    }
}

// Three clicks meet three outcomes: a draft is refused by the page, plans that changed after
// loading are refused by the confirmation, and valid plans go through. The counter is shared by
// both pages, so it also shows that neither refusal called the callback.
TEST_F(EpisodePageTest, ContinuingChecksTheRunThePlansAndTheConfirmation) {
    ready(1, 3, 2);
    int continued = 0;
    add_plans({{"DRAFT", 60, ""}});
    {
        EpisodePlanPage page(ctx, [&] { ++continued; });
        ASSERT_TRUE(settled(page));
        // Without this the click would be swallowed, since Qt ignores click() on a disabled
        // button, and the handler's own check would not be reached.
        continue_button(page)->setEnabled(true); // a click re-checks everything anyway
        continue_button(page)->click();
        EXPECT_EQ(last_message(),
                  "AI分集尚未通过|"
                  "当前仍是规则初稿或上一次AI校验失败结果。请先完成AI智能平衡分集，通过完整性和必须事件校"
                  "验后再进入第5步。");
    }
    add_plans({{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, ""}});
    EpisodePlanPage page(ctx, [&] { ++continued; });
    ASSERT_TRUE(settled(page));
    ASSERT_TRUE(continue_button(page)->isEnabled());
    // The confirmation fails when the rows changed underneath (a plan of the old tag appeared).
    exec("UPDATE episode_plans SET planning_notes_json = '{}' WHERE episode_index = 2");
    // The page still holds the readiness it read at load, so the button is enabled and the page's
    // first check passes. The confirmation reads the rows again, finds episode 2 without its
    // quality-gate tag, and refuses.
    continue_button(page)->click();
    EXPECT_EQ(last_message(),
              "无法确认分集|第4步AI分集尚未通过当前事实语义校验，请重新运行AI智能分集后再进入剧本生成。");
    EXPECT_EQ(continued, 0);
    add_plans({{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, ""}});
    // The same page is clicked again without being reloaded. It succeeds because the confirmation
    // judges the rows now in the database, and only then does the project's status move on.
    continue_button(page)->click();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(project_status(), "EPISODE_PLAN_CONFIRMED");
}

// ---- the archive prerequisite ------------------------------------------------------------------

TEST_F(EpisodePageTest, TheBadgeFollowsTheArchiveAndItsNewestTask) {
    ready(1, 3, 2);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(archive_badge(page)->isHidden());
    add_archive("RUNNING", 8, 2);
    struct Case {
        const char* status;
        const char* label;
        int current;
        QString text;
        QString tone;
    };
    const QString building = EpisodeArchiveBadge::BADGE_BUILDING;
    const QString not_done = EpisodeArchiveBadge::BADGE_NOT_DONE;
    // The badge reads the task's label before its counters. "档案分段 4/8" gives 4/8 although the
    // counter says 3, and "5 / 9" gives 5/9 although the task's total is 8. Only a label without
    // such numbers falls back to the counters, as in 6/8. A PAUSED task still counts as building,
    // while a RECOVERABLE one gets a fixed text whatever its label says.
    const std::vector<Case> cases = {
        {"RUNNING", "第5/5步｜一致性复核：正在核对", 3, "建档中：全书一致性复核", building},
        {"RUNNING", "第4/5步｜本地合并分段档案", 3, "建档中：正在合并档案", building},
        {"RUNNING", "档案分段 4/8：正在接收", 3, "建档中：第4/8段正在分析", building},
        {"PAUSED", "档案分段进度 5 / 9", 5, "建档中：第5/9段正在分析", building},
        {"RUNNING", "正在按完整原文建立基础档案", 6, "建档中：已完成6/8段", building},
        {"RECOVERABLE", "上次任务已中断", 3, "建档未完成，可重新建档", not_done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        add_archive_task(c.status, c.current, 8, c.label);
        // Refreshing by hand avoids waiting for the one-second timer. The read runs on a worker,
        // so settled() must follow before the badge is checked.
        archive_badge(page)->refresh();
        ASSERT_TRUE(settled(page));
        EXPECT_FALSE(archive_badge(page)->isHidden());
        EXPECT_EQ(archive_badge(page)->text(), c.text);
        EXPECT_EQ(archive_badge(page)->styleSheet(), c.tone + EpisodeArchiveBadge::BADGE_COMMON);
        // While building, the tooltip carries the task's full label, which the badge shortens. For
        // a RECOVERABLE task it repeats the badge text. Building a std::string makes this a
        // comparison of contents, not of two char pointers.
        EXPECT_EQ(archive_badge(page)->toolTip(), c.status == std::string("RECOVERABLE") ? c.text : c.label);
    }
    // The newest task row is still the RECOVERABLE one from the last case. The text changes all
    // the same, so a FAILED archive outranks its task, and so does a READY one below.
    exec("UPDATE story_source_archives SET status = 'FAILED'");
    archive_badge(page)->refresh();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(archive_badge(page)->text(), "建档未完成，可返回第1步重试");
    exec("UPDATE story_source_archives SET status = 'READY', profile_json = '{}'");
    archive_badge(page)->refresh();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(archive_badge(page)->text(), "原著档案已完成");
    EXPECT_EQ(archive_badge(page)->styleSheet(),
              EpisodeArchiveBadge::BADGE_DONE + EpisodeArchiveBadge::BADGE_COMMON);
}

// A build started on the step-1 page is live: the balance button explains and asks nothing.
TEST_F(EpisodePageTest, ALiveBuildFromStepOneHoldsTheBalanceBack) {
    ready(1, 3, 2);
    // With the key set, a missing key cannot be what holds the balance back. The reason left is
    // the archive and its task both being RUNNING, and the 3/8 in the message is that task's
    // progress.
    set_key();
    add_archive("RUNNING", 8, 3);
    add_archive_task("RUNNING", 3, 8, "档案分段进度 3/8");
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    balance_button(page)->click();
    EXPECT_EQ(summary_label(page)->text(),
              "原著基础档案正在后台建立：已完成3/"
              "8段。为避免当前固定AI线路与建档任务同时请求而互相影响，暂不能启动AI分集；"
              "档案完成后再试。规则初稿已保留，可继续查看。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    // The refusal comes before anything with an effect: no question was asked, no request reached
    // the model, and no balance task was recorded.
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_FALSE(latest_task("AI_EPISODE_BALANCE"));
}

// An archive left RUNNING when the program ended (its row RECOVERABLE): the question defaults to Yes, and
// Yes resumes the build through the archive manager, which the step-1 page follows as well.
TEST_F(EpisodePageTest, AnArchiveLeftRunningIsResumedFromThisPage) {
    ready(1, 3, 2);
    set_key();
    leave_failed_archive();
    // The archive says RUNNING while its task row says RECOVERABLE. This pair means that no build
    // is alive, so the page offers to resume instead of holding back as it does for a live build.
    exec("UPDATE story_source_archives SET status = 'RUNNING'");
    add_archive_task("RECOVERABLE", 0, 1, "上次任务已中断，可从未完成内容继续");
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // The second page is opened before the build starts and is never clicked. It is there to show
    // that the end of the build reaches every open page of the project, not just the one that
    // started it.
    EpisodePlanPage other(ctx);
    ASSERT_TRUE(settled(other));
    EXPECT_EQ(archive_badge(page)->text(), "建档未完成，可重新建档");

    FakeReply reply = FakeReply::chat_stream({json_text::dumps(archive_answer())});
    // The model's answer waits on this future until open_release(), which keeps the build running
    // long enough to check its task row, the badge and a second click.
    reply.hold = release.get_future().share();
    model.enqueue(reply);
    // The question is asked and answered inside the click, so the answer has to be queued first.
    prompts->answers.push_back(true);
    balance_button(page)->click();
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_TRUE(prompts->default_no_questions.empty()) << "the archive question defaults to Yes";
    EXPECT_EQ(prompts->questions[0],
              "原著基础档案未完成|"
              "AI平衡分集需要先读取完整的原著基础档案。当前档案尚未完成，是否按窗口顶部当前选择的固定"
              "AI线路重新建立？\n\n重新建档会调用AI并可能产生费用；已成功分析的分段会直接复用，只重试未完成分"
              "段。本次确"
              "认后只启动后台建档，不会同时启动AI平衡分集。");
    EXPECT_EQ(summary_label(page)->text(),
              "已开始恢复原著基础档案；本次不会同时启动AI平衡分集，档案完成后可再次点击平衡。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_RUNNING);
    ASSERT_NE(StoryArchiveTaskManager::instance().running(ctx), nullptr);
    const auto row = latest_task("STORY_SOURCE_ARCHIVE");
    EXPECT_EQ(row->status, "RUNNING");
    EXPECT_EQ(row->display_name, "建立原著基础档案");
    EXPECT_EQ(row->total_count, 1);
    EXPECT_EQ(json_text::loads(row->resume_payload_json), (Json{{"segment_count", 1}}));
    EXPECT_EQ(row->stage_code, "READING_SOURCE");
    EXPECT_EQ(archive_badge(page)->styleSheet(),
              EpisodeArchiveBadge::BADGE_BUILDING + EpisodeArchiveBadge::BADGE_COMMON);
    EXPECT_EQ(latest_task("AI_EPISODE_BALANCE"), std::nullopt) << "one click never starts both";

    // A second click while the build runs is held back as a live build.
    balance_button(page)->click();
    EXPECT_EQ(prompts->questions.size(), 1u);
    EXPECT_TRUE(summary_label(page)->text().startsWith("原著基础档案正在后台建立：已完成0/1段。"));

    open_release();
    // The build ends on a background worker and its result reaches the pages through the event
    // loop, so the test has to pump events instead of just waiting.
    ASSERT_TRUE(pump_until([&] { return StoryArchiveTaskManager::instance().running(ctx) == nullptr; }));
    for (EpisodePlanPage* p : {&page, &other}) {
        ASSERT_TRUE(settled(*p));
        EXPECT_EQ(summary_label(*p)->text(),
                  "原著建档流程已完成；请留意上方事实质量提示。现在可以再次点击AI平衡分集。");
        EXPECT_EQ(summary_label(*p)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
        EXPECT_EQ(archive_badge(*p)->text(), "原著档案已完成");
    }
    EXPECT_EQ(latest_task("STORY_SOURCE_ARCHIVE")->status, "COMPLETED");
    // Resuming does not reuse the interrupted row: the RECOVERABLE one stays as a record and the
    // new build adds its own, which makes two.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks WHERE task_type = 'STORY_SOURCE_ARCHIVE'"), 2);
}

// A FAILED archive: the badge points back to step 1, the question is asked, Yes builds again from here;
// a failing build reports its reason; No leaves the notice.
TEST_F(EpisodePageTest, AFailedArchiveIsBuiltAgainAndItsFailureShown) {
    ready(1, 3, 2);
    set_key();
    leave_failed_archive();
    add_archive_task("FAILED", 0, 1, "任务未完成，可以重新尝试");
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(archive_badge(page)->text(), "建档未完成，可返回第1步重试");
    EXPECT_EQ(archive_badge(page)->styleSheet(),
              EpisodeArchiveBadge::BADGE_NOT_DONE + EpisodeArchiveBadge::BADGE_COMMON);

    prompts->answers.push_back(false);
    balance_button(page)->click();
    EXPECT_EQ(summary_label(page)->text(), "原著基础档案尚未完成，本次未启动AI平衡分集；规则初稿已保留。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    // The one row is the FAILED task added above, so answering No recorded nothing new.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks"), 1);

    // Set as the default instead of queued once, so that every request of the build gets the same
    // error, however many it sends.
    model.set_default(FakeReply::http_error(400, R"({"error":{"message":"bad request"}})"));
    prompts->answers.push_back(true);
    balance_button(page)->click();
    ASSERT_TRUE(pump_until([&] { return StoryArchiveTaskManager::instance().running(ctx) == nullptr; }));
    EXPECT_TRUE(summary_label(page)->text().startsWith(
        "原著基础档案本次未完成；已成功的分段会保留，下次只重试未完成分段。原因："))
        << summary_label(page)->text().toStdString();
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_ARCHIVE_FAILURE);
    EXPECT_EQ(latest_task("STORY_SOURCE_ARCHIVE")->status, "FAILED");
}

// Another copy of the program builds the archive (its task row is active, this program runs nothing): the
// build asked for here is not started beside it.
TEST_F(EpisodePageTest, ABuildOfAnotherCopyIsNotStartedAgain) {
    ready(1, 3, 2);
    set_key();
    leave_failed_archive();
    add_archive_task("RUNNING", 0, 1, "档案分段进度 0/1");
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // Preparing the failed archive may already have used the model, so the later check compares
    // with this count instead of with zero.
    const std::size_t requests = model.request_count();
    prompts->answers.push_back(true);
    balance_button(page)->click();
    ASSERT_TRUE(settled(page));
    // The archive itself is FAILED, so the question is still asked. The block comes after Yes,
    // when the active task row is found: no build runs in this program, no second row appears, and
    // no request is sent.
    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_EQ(StoryArchiveTaskManager::instance().running(ctx), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks WHERE task_type = 'STORY_SOURCE_ARCHIVE'"), 1);
    EXPECT_EQ(model.request_count(), requests);
}

// Two refusals are provoked in turn, each with only its own cause present. Both must leave the
// task table empty, so neither may come after a task row has been created.
TEST_F(EpisodePageTest, ArchiveBuildRefusalsNameTheirReason) {
    ready(1, 3, 2);
    add_archive("FAILED", 1, 0);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // No key for the route: the box says where keys are set in this program.
    prompts->answers.push_back(true);
    balance_button(page)->click();
    EXPECT_EQ(last_message(),
              "需要配置智能引擎服务|当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在"
              "“API设置”页配置密钥后再重新建立原著档案。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks"), 0);
    // No authorised text any more: the reading plan cannot be built.
    set_key();
    exec("DELETE FROM license_ranges");
    prompts->answers.push_back(true);
    balance_button(page)->click();
    EXPECT_EQ(last_message(), "无法重新建立原著档案|没有可用于正式改编的授权原文。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks"), 0);
}

// ---- the AI balance run ------------------------------------------------------------------------

TEST_F(EpisodePageTest, ClosingTheConfirmationStartsNothing) {
    ready_to_balance();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // The dialog opens and closes within the click, so the reply must be set up beforehand. The
    // returned record keeps what the dialog showed, for the checks that follow.
    const auto seen = answer_confirm(false);
    balance_button(page)->click();
    EXPECT_EQ(seen->opened, 1);
    EXPECT_EQ(seen->title, "AI智能引擎重新平衡分集");
    EXPECT_EQ(seen->summary, "AI会重新通读连续剧情并确定分集边界");
    EXPECT_EQ(seen->warning,
              "已有剧本不会被删除。若分集数量或边界发生变化，相关剧本会标记为“需要重新生成”。");
    EXPECT_EQ(seen->confirm_text, "开始AI分集");
    EXPECT_EQ(backups("before_ai_episode_rebalance"), 0);
    EXPECT_FALSE(latest_task("AI_EPISODE_BALANCE"));
    EXPECT_FALSE(manager.is_active(ctx));
    EXPECT_TRUE(balance_button(page)->isEnabled());
}

TEST_F(EpisodePageTest, WithoutAKeyOrABackupNoRunStarts) {
    ready(1, 4, 2);
    // A READY archive takes the archive question out of the way, so the start gets as far as the
    // key check.
    add_archive("READY");
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    click_balance(page);
    EXPECT_EQ(last_message(), "开发版需要配置智能引擎服务|"
                              "当前固定线路尚未配置API密钥。请点击窗口顶部的“软件设置”按钮，在“API设置”页配"
                              "置密钥后再执行AI分集；线路失败时不会自动切换。");
    EXPECT_EQ(backups("before_ai_episode_rebalance"), 0);
    EXPECT_FALSE(latest_task("AI_EPISODE_BALANCE"));

    // A backup that cannot be written ends the start before any worker exists.
    set_key();
    fs::remove_all(ctx.root / "backups");
    // A plain file now has the name of the backup folder, so the folder cannot be created and
    // nothing can be written below it. The temporary stream closes at the end of the statement.
    std::ofstream(ctx.root / "backups") << "a file where the folder should be";
    click_balance(page);
    ASSERT_FALSE(prompts->messages.empty());
    EXPECT_EQ(prompts->messages.back().title, "无法启动AI分集");
    EXPECT_EQ(prompts->messages.back().icon, Prompter::Icon::Warning);
    EXPECT_FALSE(latest_task("AI_EPISODE_BALANCE"));
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(EpisodePageTest, ARunShowsTheRunningLookAndEndsWithTheCandidate) {
    ready_to_balance();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // isVisible() in Qt is true only when the parent window is shown too, so the checks on the
    // stop button and progress bar need a shown page. The message box at the end of the run also
    // depends on it.
    page.show();
    // The last argument holds the model's reply until open_release(), so the running look can be
    // checked without racing the end of the run.
    answer_plan({{1, 2}, {3, 4}}, true);
    click_balance(page);
    EXPECT_EQ(backups("before_ai_episode_rebalance"), 1);
    ASSERT_TRUE(manager.is_active(ctx));
    EXPECT_EQ(page.followed_run(), manager.run(ctx)->serial);
    EXPECT_FALSE(balance_button(page)->isEnabled());
    EXPECT_TRUE(stop_button(page)->isVisible());
    EXPECT_TRUE(stop_button(page)->isEnabled());
    EXPECT_FALSE(continue_button(page)->isEnabled());
    EXPECT_TRUE(progress_bar(page)->isVisible());
    EXPECT_EQ(progress_bar(page)->maximum(), 0) << "busy";
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_RUNNING);
    // The request and the progress text arrive at different moments, the text through the event
    // loop, so each is waited for on its own.
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));
    ASSERT_TRUE(pump_until([&] { return summary_label(page)->text().startsWith("AI智能引擎："); }));
    EXPECT_EQ(latest_task("AI_EPISODE_BALANCE")->status, "RUNNING");
    // A continue click during the run is refused.
    continue_button(page)->setEnabled(true);
    continue_button(page)->click();
    EXPECT_EQ(last_message(), "AI平衡尚未完成|请等待AI平衡完成，或点击“停止AI平衡”后再进入下一步。");

    open_release();
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    EXPECT_EQ(last_message(),
              "本次AI分集候选已保存|结果已经保存并显示。请根据中文优化提醒选择采用、标记调整或保留当前方"
              "案；系统不会自动再次调用API。");
    EXPECT_EQ(page.followed_run(), 0u);
    EXPECT_TRUE(balance_button(page)->isEnabled());
    EXPECT_TRUE(stop_button(page)->isHidden());
    EXPECT_TRUE(progress_bar(page)->isHidden());
    // A maximum of 0 is what makes Qt draw the endless busy animation, so it has to be set back
    // even though the bar is hidden.
    EXPECT_EQ(progress_bar(page)->maximum(), 1);
    EXPECT_FALSE(continue_button(page)->isEnabled()) << "the table shows the candidate";
    EXPECT_EQ(summary_label(page)->text(), "当前表格显示待确认的AI候选；正式分集和旧剧本尚未改变。");
    EXPECT_FALSE(report_label(page)->isHidden());
    for (QPushButton* button : review(page)->buttons()) {
        EXPECT_FALSE(button->isHidden()) << button->text().toStdString();
    }
    EXPECT_EQ(table(page)->rowCount(), 2);
    EXPECT_EQ(cell(page, 0, 1), "第1集标题");
    EXPECT_EQ(latest_task("AI_EPISODE_BALANCE")->status, "COMPLETED");
}

TEST_F(EpisodePageTest, AFailedRunKeepsTheDraftAndBlocksContinuing) {
    ready_to_balance();
    // Ready formal plans make the checks below meaningful: Continue is enabled before the run, so
    // its being disabled afterwards can only come from the failure.
    add_plans({{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, ""}});
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    ASSERT_TRUE(continue_button(page)->isEnabled());
    model.enqueue(FakeReply::http_error(401, R"({"error":{"message":"invalid api key"}})"));
    click_balance(page);
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    EXPECT_TRUE(summary_label(page)->text().startsWith("AI分集未完成，已保留规则初稿："));
    EXPECT_TRUE(
        summary_label(page)->text().endsWith("。请修复后重新点击AI平衡，AI分集校验通过后才能进入第5步。"));
    // The error text may bring its own full stop and the page adds another, so the page has to
    // drop one. The same holds for the text a later page takes from the task row.
    EXPECT_FALSE(summary_label(page)->text().contains("。。")) << summary_label(page)->text().toStdString();
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    EXPECT_FALSE(page.plan_ready());
    EXPECT_FALSE(continue_button(page)->isEnabled());
    EXPECT_TRUE(balance_button(page)->isEnabled());
    // A page built afterwards reports the failed run from its task row.
    EpisodePlanPage later(ctx);
    ASSERT_TRUE(settled(later));
    EXPECT_TRUE(summary_label(later)->text().startsWith("上次AI分集未完成，规则初稿仍然保留："));
    EXPECT_FALSE(summary_label(later)->text().contains("。。")) << summary_label(later)->text().toStdString();
    EXPECT_EQ(summary_label(later)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
}

TEST_F(EpisodePageTest, AnInterruptedRunIsReportedAsRecoverable) {
    ready(1, 3, 2);
    const WorkflowTaskService tasks;
    const auto row =
        tasks.create(ctx, "AI_EPISODE_BALANCE", "AI智能分集", 1, Json{{"restart_required", true}});
    tasks.start(ctx, row.id, "AI_PLANNING", "正在准备AI智能分集");
    // The task was left started with no worker behind it, as after a crash. Reopening the project
    // is what marks such a row as recoverable, so the page must be built after this call.
    const ProjectContext reopened = make_project_service().open_project(ctx.root);
    EpisodePlanPage page(reopened);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(summary_label(page)->text(),
              "上次AI分集因软件关闭或连接中断而停止，规则初稿仍然保留；请重新点击AI分集继续处理。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    // Without a stored error the page falls back to a general reason, which is why the same phrase
    // appears twice in the expected text.
    exec("UPDATE workflow_tasks SET status = 'FAILED', error_summary = NULL");
    EpisodePlanPage failed(ctx);
    ASSERT_TRUE(settled(failed));
    EXPECT_EQ(summary_label(failed)->text(),
              "上次AI分集未完成，规则初稿仍然保留：上次AI分集未完成。请重新点击AI分集。");
}

TEST_F(EpisodePageTest, StopGreysAtOnceAndTheCancellationBlocksContinuing) {
    ready_to_balance();
    add_plans({{"AI_BALANCED", 60, ""}, {"AI_BALANCED", 60, ""}});
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    ASSERT_TRUE(page.plan_ready());
    // The held reply is not released in this test, so the run cannot finish by being answered. It
    // can end only through the cancellation.
    answer_plan({{1, 2}, {3, 4}}, true);
    click_balance(page);
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));
    stop_button(page)->click();
    // Stop is greyed but stays visible: a second click is impossible while the worker winds down,
    // and the page still shows that the run has not ended.
    EXPECT_FALSE(stop_button(page)->isEnabled());
    EXPECT_FALSE(stop_button(page)->isHidden());
    EXPECT_EQ(summary_label(page)->text(), "正在停止AI平衡，当前规则初稿会保留……");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_RUNNING) << "tone unchanged";
    EXPECT_FALSE(balance_button(page)->isEnabled()) << "the running look stays until the end arrives";
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    EXPECT_EQ(summary_label(page)->text(),
              "AI平衡已停止，规则初稿和已有内容均已保留；AI分集校验通过后才能进入第5步。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    EXPECT_FALSE(continue_button(page)->isEnabled()) << "even though the formal plans were ready";
    EXPECT_FALSE(page.plan_ready());
    EXPECT_TRUE(balance_button(page)->isEnabled());
    EXPECT_EQ(latest_task("AI_EPISODE_BALANCE")->status, "CANCELLED");
    // Stop with nothing running does nothing.
    page.stop_ai_balance();
    EXPECT_EQ(summary_label(page)->text(),
              "AI平衡已停止，规则初稿和已有内容均已保留；AI分集校验通过后才能进入第5步。");
}

// Every page of the project follows the run; only the visible one shows the box at its end.
TEST_F(EpisodePageTest, TwoHiddenPagesAndAVisibleOneFollowTheSameRun) {
    ready_to_balance();
    EpisodePlanPage first(ctx);
    ASSERT_TRUE(settled(first));
    answer_plan({{1, 2}, {3, 4}}, true);
    click_balance(first);
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));
    // Waits until the status has moved past its preparing text. With the reply held it then stays
    // still, so the pages opened next can be compared with latest_status() without the text
    // changing in between.
    ASSERT_TRUE(pump_until([&] { return !manager.latest_status(ctx).startsWith("正在准备"); }));
    EpisodePlanPage second(ctx);
    ASSERT_TRUE(settled(second));
    EpisodePlanPage visible(ctx);
    ASSERT_TRUE(settled(visible));
    visible.show();
    for (EpisodePlanPage* page : {&first, &second, &visible}) {
        EXPECT_TRUE(page->follows_run());
        EXPECT_FALSE(balance_button(*page)->isEnabled());
        EXPECT_FALSE(stop_button(*page)->isHidden());
        EXPECT_EQ(summary_label(*page)->text(), "AI智能引擎：" + manager.latest_status(ctx));
    }
    // A second start from another page meets the running task and only restores the running look.
    visible.start_ai_balance();
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks WHERE task_type = 'AI_EPISODE_BALANCE'"), 1);

    // All three pages receive the end of the run, so exactly one more message than this count
    // shows that the two hidden ones stayed silent.
    const std::size_t before = prompts->messages.size();
    open_release();
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    for (EpisodePlanPage* page : {&first, &second, &visible}) {
        EXPECT_FALSE(page->follows_run());
        EXPECT_TRUE(balance_button(*page)->isEnabled());
        EXPECT_EQ(table(*page)->rowCount(), 2);
        EXPECT_FALSE(report_label(*page)->isHidden());
    }
    ASSERT_EQ(prompts->messages.size(), before + 1);
    EXPECT_EQ(prompts->messages.back().title, "本次AI分集候选已保存");
}

// Project B's page shows nothing of project A's run and runs its own meanwhile.
TEST_F(EpisodePageTest, TwoProjectsRunSideBySide) {
    ready_to_balance();
    const ProjectContext first = ctx;
    // Declared before the pages, so this folder is removed only after they are destroyed and none
    // of them loses its database while still open.
    TempDir other_dir;
    ctx = ProjectService().create_project(other_dir.path(), "另一个项目");
    ready(1, 6, 3);
    add_archive("READY");
    const ProjectContext second = ctx;
    // The fixture's helpers work on ctx, so it is pointed at the second project only while that
    // one is filled, then set back. The two copies keep both projects at hand.
    ctx = first;

    EpisodePlanPage page_a(first);
    ASSERT_TRUE(settled(page_a));
    EpisodePlanPage page_b(second);
    ASSERT_TRUE(settled(page_b));
    const QString b_summary = summary_label(page_b)->text();
    answer_plan({{1, 2}, {3, 4}}, true);
    click_balance(page_a);
    // A's request must have taken the held reply before B's is queued. Otherwise B could receive
    // the reply meant for A and the run expected to finish first would hang.
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));
    ASSERT_TRUE(pump_until([&] { return summary_label(page_a)->text().startsWith("AI智能引擎："); }));
    EXPECT_EQ(summary_label(page_b)->text(), b_summary);
    EXPECT_TRUE(balance_button(page_b)->isEnabled());
    EXPECT_FALSE(page_b.follows_run());

    answer_plan({{1, 2}, {3, 4}, {5, 6}});
    click_balance(page_b);
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(second); }));
    EXPECT_EQ(table(page_b)->rowCount(), 3);
    EXPECT_TRUE(manager.is_active(first));
    EXPECT_FALSE(balance_button(page_a)->isEnabled()) << "A still runs";
    open_release();
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(first); }));
    EXPECT_EQ(table(page_a)->rowCount(), 2);
    // Different episode counts, two for A and three for B, make a candidate shown on the wrong
    // page visible: A's end must leave B's three rows alone.
    EXPECT_EQ(table(page_b)->rowCount(), 3);
}

} // namespace
} // namespace zorvan::test
