// The step-4 page's candidate review: reminders from the audit, the report and table, marks, suggested
// and manual durations, the window adjustment, apply, discard, restoring the rule draft, and one whole
// run from the balance button to step 5.
#include "episode_page_fixture.h"
#include "services/project/project_service.h"
#include "ui_shell/gui_thread_connections.h"

#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>

#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;
using Reminder = EpisodeCandidateReview::Reminder;

// The planning notes that hold an episode's review findings. crafted removes them so that a test
// starts without findings and adds just its own.
const char* const ISSUE_KEYS[] = {"field_review", "capacity_review", "semantic_risk_flags",
                                  "source_grounding_review"};

// A low or high of 0 leaves the field out altogether. With nominal 40, low 0 and high 50 the issue
// carries no low estimate, and the reminder then names 40 seconds.
Json capacity_issue(int episode, const std::string& code, int nominal, int low = 0, int high = 0) {
    Json issue = {{"episode_index", episode},
                  {"code", code},
                  {"severity", "YELLOW"},
                  {"estimated_seconds_nominal", nominal}};
    if (low != 0) {
        issue["estimated_seconds_low"] = low;
    }
    if (high != 0) {
        issue["estimated_seconds_high"] = high;
    }
    return issue;
}

// The message is built from the code, so a code leaking into a user's reminder would show up in
// the comparison of texts.
Json issue(int episode, const std::string& code, const std::string& severity = "YELLOW") {
    return {{"episode_index", episode}, {"code", code}, {"severity", severity}, {"message", code + "说明"}};
}

// Puts the issues straight into the audit, with no service computing them, so the review functions
// can be tested on their input alone.
Json candidate_with(const Json& issues, const Json& episodes = Json::array()) {
    return {{"episodes", episodes}, {"audit", {{"issues", issues}}}};
}

// ---- reminders (pure) ----------------------------------------------------------------------------

TEST(EpisodeCandidateReview, TheAuditBecomesShortChineseReminders) {
    // The durations 75 and 50 differ so that a text shows where its time came from: an issue
    // without a planned time of its own takes that of its episode.
    const Json episodes = Json::array({Json{{"episode_index", 1}, {"planned_duration_seconds", 75}},
                                       Json{{"episode_index", 2}, {"planned_duration_seconds", 50}}});
    // `reminders` is compared position by position, so its order is part of the expectation.
    // `fixed` counts the findings that were already completed locally and give no reminder.
    struct Case {
        const char* name;
        Json issues;
        std::vector<Reminder> reminders;
        std::size_t fixed;
    };
    const std::vector<Case> cases = {
        {"no issues", Json::array(), {}, 0},
        {"a low estimate of 0 reads the nominal; the planned time comes from the episode",
         Json::array({capacity_issue(1, "ADAPTATION_TIME_TOO_LONG", 40, 0, 50)}),
         {{{1},
           "DURATION",
           "第1集：边界完整，按当前改编模式粗估约40秒，当前参考75秒明显偏长；可缩短参考时长，也可保留慢节奏"
           "。"}},
         0},
        {"low and high with the issue's own label and time",
         Json::array({[] {
             // The nominal is 0 but low and high are set, so the text gives the range 120—150 and
             // not the 130 of the performance estimate. The issue's own 55 seconds win over the
             // episode's 50, and its own mode label replaces the general wording.
             Json i = capacity_issue(2, "ADAPTATION_CONTRACT_CONFLICT", 0, 120, 150);
             i["performance_seconds_nominal"] = 130;
             i["adaptation_mode_label"] = "高剧情保留";
             i["planned_duration_seconds"] = 55;
             return i;
         }()}),
         {{{2},
           "DURATION",
           "第2集：边界完整，但按高剧情保留粗估约120—150秒，当前参考55秒差距过大；建议增加时长、增加总集数或"
           "降低剧情保留程度。"}},
         0},
        {"two capacity issues on one episode give one reminder, from the first",
         Json::array({capacity_issue(2, "ADAPTATION_TIME_TOO_SHORT", 90),
                      capacity_issue(2, "ADAPTATION_TIME_TOO_LONG", 20)}),
         {{{2},
           "DURATION",
           "第2集：边界完整，按当前改编模式粗估约90秒，当前参考50秒偏紧；可增加参考时长，也可保持现状交由第5"
           "步按所选模式压缩。"}},
         0},
        {"two leak findings on one episode give one reminder",
         Json::array({issue(1, "CROSS_EPISODE_SOURCE_LEAK"), issue(1, "CROSS_EPISODE_SOURCE_LEAK")}),
         {{{1}, "CONTENT", "第1集：可能带入相邻集原文，建议复核内容归属或调整相邻分界。"}},
         0},
        {"certainty findings give no reminder; local fixes are only counted",
         Json::array({issue(1, "POSSIBLE_CERTAINTY_UPGRADE"), issue(2, "MODEL_FIELDS_COMPLETED_LOCALLY"),
                      issue(1, "INVALID_OPENING_HOOK_COMPLETED_LOCALLY")}),
         {},
         2},
        {"capacity reminders first, in episode order; then the others in issue order",
         Json::array({issue(0, "SOMETHING_GLOBAL"), issue(2, "MODEL_STORY_FIELDS_INCOMPLETE"),
                      capacity_issue(2, "ADAPTATION_TIME_TOO_LONG", 30),
                      capacity_issue(1, "ADAPTATION_TIME_TOO_LONG", 30), issue(1, "OTHER_CODE"),
                      capacity_issue(0, "ADAPTATION_TIME_TOO_LONG", 30)}),
         {{{1},
           "DURATION",
           "第1集：边界完整，按当前改编模式粗估约30秒，当前参考75秒明显偏长；可缩短参考时长，也可保留慢节奏"
           "。"},
          {{2},
           "DURATION",
           "第2集：边界完整，按当前改编模式粗估约30秒，当前参考50秒明显偏长；可缩短参考时长，也可保留慢节奏"
           "。"},
          {{}, "CONTENT", "本次候选存在一项整体设置需要复核。"},
          {{2}, "CONTENT", "第2集：模型返回的制作信息不完整，建议复核后再采用。"},
          {{1}, "CONTENT", "第1集：存在一项需要复核的内容。"}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto review =
            EpisodeCandidateReview::_candidate_user_review(candidate_with(c.issues, episodes));
        // Must be an assertion that stops the test, because the loop below indexes both lists by
        // the same position.
        ASSERT_EQ(review.reminders.size(), c.reminders.size());
        for (std::size_t i = 0; i < c.reminders.size(); ++i) {
            EXPECT_EQ(review.reminders[i].text, c.reminders[i].text);
            EXPECT_EQ(review.reminders[i].kind, c.reminders[i].kind);
            EXPECT_EQ(review.reminders[i].indices, c.reminders[i].indices);
        }
        EXPECT_EQ(review.fixed_locally.size(), c.fixed);
    }
    // Reads the last case of the table, so a case added behind it would change what is checked
    // here. Episodes 1 and 2 each have one capacity issue and one other issue, which gives each a
    // duration text and a content text. Issues with index 0 belong to no episode and get no entry,
    // although one of them did become a general reminder.
    const auto texts =
        EpisodeCandidateReview::_episode_reminder_texts(candidate_with(cases.back().issues, episodes));
    EXPECT_EQ(texts.at(1), (QStringList{"建议调整本集时长", "建议复核本集内容"}));
    EXPECT_EQ(texts.at(2), (QStringList{"建议调整本集时长", "建议复核本集内容"}));
    EXPECT_EQ(texts.count(0), 0u);
}

// The inputs go wrong one level deeper each time: the candidate itself, its audit, the issue list,
// single issues and finally the fields of an issue or episode. Only the absence of an exception is
// checked, not what the review makes of them.
TEST(EpisodeCandidateReview, OddShapesNeverFail) {
    for (const Json& candidate :
         {Json(), Json::array(), Json{{"audit", "x"}}, Json{{"audit", {{"issues", Json::object()}}}},
          candidate_with(Json::array({1, "x", Json::object(), Json{{"episode_index", "三"}, {"code", 5}}})),
          candidate_with(Json::array({Json{{"episode_index", 1.9},
                                           {"code", "ADAPTATION_TIME_TOO_LONG"},
                                           {"estimated_seconds_nominal", "x"}}}),
                         Json::array({1, Json{{"episode_index", Json::array()}}}))}) {
        EXPECT_NO_THROW(EpisodeCandidateReview::_candidate_user_review(candidate)) << candidate.dump();
        EXPECT_NO_THROW(EpisodeCandidateReview::_episode_reminder_texts(candidate));
    }
}

// ---- the page ------------------------------------------------------------------------------------

// Calls `seen` whenever the watched widget is shown.
class ShowWatcher : public QObject {
public:
    // The watcher does nothing until it is installed as an event filter on the widget, and it has
    // to live as long as it is installed.
    explicit ShowWatcher(std::function<void()> seen) : seen_(std::move(seen)) {}
    // A filter sees the event before the widget does, so the callback runs at the very start of
    // being shown. Passing the event to the base class lets it go on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            seen_();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> seen_;
};

// Candidates come from two sources: staged lets the service compute the findings, crafted edits
// the stored file so that a test chooses them. Pages are built afterwards and read what is stored.
class CandidatePageTest : public EpisodePageTest {
protected:
    // A real candidate over the current source: every episode reads as too long for its tiny text.
    Json staged(int sentences = 4, int episodes = 2) {
        // The sentences are shared out evenly by integer division, so their number should be a
        // multiple of the episodes: staged(8, 4) gives four episodes of two sentences.
        ready(1, sentences, episodes);
        return stage(ranges_of(episodes, sentences / episodes));
    }

    // A candidate the service can no longer check against the source (the scheme is gone), so the
    // review notes written here reach its audit unchanged.
    void crafted(const std::function<void(Json& episodes)>& edit) {
        ready(1, 4, 2);
        stage({{1, 2}, {3, 4}});
        exec("DELETE FROM adaptation_plan_selections");
        // Works on the stored document itself, so the page, which is created later, reads the
        // edited candidate like any other.
        Json document = file_json();
        for (Json& episode : document["episodes"]) {
            // Erasing a key that an object does not have changes nothing, so episodes need not
            // carry all four notes.
            for (const char* key : ISSUE_KEYS) {
                episode["planning_notes"].erase(key);
            }
        }
        // The callback gets a reference into the document, so its changes are in place when the
        // file is written back.
        edit(document["episodes"]);
        put_file(document);
    }

    // Selects the table rows of the given episode numbers.
    static void select(EpisodePlanPage& page, const std::vector<int>& episodes) {
        // In extended selection each selectRow call would replace the row chosen before it.
        // Multi-selection adds rows instead, so it is switched on for the loop and then set back;
        // the chosen rows stay selected. Rows are found by the episode number in column 0, and a
        // number that the table does not show is silently skipped.
        table(page)->clearSelection();
        table(page)->setSelectionMode(QAbstractItemView::MultiSelection);
        for (int row = 0; row < table(page)->rowCount(); ++row) {
            if (std::find(episodes.begin(), episodes.end(), cell(page, row, 0).toInt()) != episodes.end()) {
                table(page)->selectRow(row);
            }
        }
        table(page)->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }

    // The text must match exactly. The tests use the result at once without a check, so a renamed
    // entry has to be renamed in them as well.
    static QAction* menu_action(EpisodePlanPage& page, const QString& text) {
        for (QAction* action : more_menu(page)->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    // Asks a new service each time, so the answer is what is stored and not what a page remembers.
    std::optional<Json> pending() { return EpisodePlanService().get_pending_candidate(ctx); }
};

TEST_F(CandidatePageTest, TheReportAndTheTableShowThePendingCandidate) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(cell(page, 0, 8), "暂无优化提醒") << "loading shows the formal plans";
    EXPECT_FALSE(report_label(page)->isHidden());
    // Two episodes of 60 seconds make the 120 in the report, and each is far longer than its two
    // short sentences need, hence two suggestions.
    EXPECT_EQ(
        report_label(page)->text(),
        "本次候选可以使用｜bailian / qwen-test｜共2集｜参考总时长120秒｜发现2项建议调整｜系统已自动修正0项");
    EXPECT_EQ(report_label(page)->styleSheet(), EpisodeCandidateReview::REPORT_REMINDERS);
    const QStringList order = {"标记为待调整",     "查看优化提醒", "采用本次分集", "按建议调整时长",
                               "AI调整已标记分界", "保留当前方案", "更多操作"};
    for (int i = 0; i < order.size(); ++i) {
        EXPECT_EQ(review(page)->buttons()[static_cast<std::size_t>(i)]->text(), order[i]);
        EXPECT_FALSE(review(page)->buttons()[static_cast<std::size_t>(i)]->isHidden());
    }
    // Separators are written as "-", so the grouping of the menu is compared along with its
    // entries.
    QStringList menu;
    for (QAction* action : more_menu(page)->actions()) {
        menu << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    EXPECT_EQ(menu, (QStringList{"查看优化提醒", "查看技术详情", "-", "直接调整所选集时长",
                                 "直接调整所选相邻分界", "-", "恢复规则初稿", "放弃本次候选"}));

    // Showing the reminders also switches the table from the formal plans to the candidate. Tests
    // that select candidate rows click this button first.
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "分集优化提醒");
    EXPECT_EQ(
        prompts->messages.back().text,
        "本次候选可以使用，共发现2项建议优化。\n\n"
        "1. "
        "第1集：边界完整，按高剧情保留粗估约7—9秒，当前参考60秒明显偏长；可缩短参考时长，也可保留慢节奏。\n"
        "2. "
        "第2集：边界完整，按高剧情保留粗估约7—9秒，当前参考60秒明显偏长；可缩短参考时长，也可保留慢节奏。\n\n"
        "内部代码和API诊断请在“更多操作 → 查看技术详情”中查看。");
    ASSERT_EQ(table(page)->rowCount(), 2);
    EXPECT_EQ(cell(page, 0, 1), "第1集标题");
    EXPECT_EQ(cell(page, 0, 2), "约60秒");
    EXPECT_EQ(cell(page, 0, 3), "第1章｜第1章");
    EXPECT_EQ(cell(page, 0, 8), "建议调整本集时长");
    EXPECT_EQ(summary_label(page)->text(), "当前表格显示待确认的AI候选；正式分集和旧剧本尚未改变。");
    // While the table shows a candidate that is not adopted, the way to the next step is closed.
    EXPECT_FALSE(continue_button(page)->isEnabled());

    // The technical details keep the raw severity and code that the reminder dialog leaves out.
    menu_action(page, "查看技术详情")->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "候选技术详情");
    EXPECT_TRUE(
        prompts->messages.back().text.startsWith("第1集｜YELLOW｜ADAPTATION_TIME_TOO_LONG｜第1集边界完整；"));

    // Only the table goes back to the formal plans; the stored candidate and its report stay.
    keep_current_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(cell(page, 0, 8), "暂无优化提醒");
    EXPECT_TRUE(pending().has_value()) << "the candidate stays pending";
    EXPECT_FALSE(report_label(page)->isHidden());
}

// The candidate table's look: every cell's text, no tone, tooltip or alignment of its own, the sizing
// modes of the columns, and the contents columns fitted to what they show.
TEST_F(CandidatePageTest, TheCandidateTableShowsEveryEpisodeInOneLook) {
    // Nothing is staged: the candidate below is handed straight to the review panel, which allows
    // shapes that the service would not store.
    ready(1, 4, 2);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // The page gets a fixed size and is shown so that the header lays out its columns and their
    // widths can be measured.
    page.resize(1300, 800);
    page.show();
    // Four entries give three rows, because the plain string is skipped. Missing numbers read as
    // 0, and the null hook as an empty text. Episode 3 has its start chapter as the string "5" and
    // no end, which gives "第5–章｜". The mark covers episodes 2 and 3, so episode 2 is marked
    // although it has no issue.
    const Json candidate = {
        {"episodes", Json::array({Json{{"episode_index", 1},
                                       {"title", "开端"},
                                       {"planned_duration_seconds", 75},
                                       {"start_chapter", 1},
                                       {"end_chapter", 1},
                                       {"chapter_title", "第一章"},
                                       {"source_char_count", 1200},
                                       {"core_event", "林舟推门而入"},
                                       {"opening_hook", "门外有人"},
                                       {"ending_suspense", "灯灭了"}},
                                  "not an episode",
                                  Json{{"episode_index", 2},
                                       {"title", "一段很长很长的标题，用来撑开标题这一列的宽度"},
                                       {"start_chapter", 2},
                                       {"end_chapter", 4},
                                       {"chapter_title", "第二章"},
                                       {"core_event", "两人沉默良久"},
                                       {"opening_hook", Json()},
                                       {"ending_suspense", "他离开了"}},
                                  Json{{"episode_index", 3}, {"title", "收尾"}, {"start_chapter", "5"}}})},
        {"adjustment_mark", {{"kind", "DURATION"}, {"episode_indices", Json::array({2, 3})}}},
        {"audit",
         {{"issues", Json::array({capacity_issue(1, "ADAPTATION_TIME_TOO_LONG", 30),
                                  issue(1, "CROSS_EPISODE_SOURCE_LEAK"), issue(3, "OTHER_CODE")})}}}};
    review(page)->show_candidate(candidate);
    const std::vector<QStringList> rows = {
        {"1", "开端", "约75秒", "第1章｜第一章", "1200", "林舟推门而入", "门外有人", "灯灭了",
         "建议调整本集时长；建议复核本集内容"},
        {"2", "一段很长很长的标题，用来撑开标题这一列的宽度", "约0秒", "第2–4章｜第二章", "0", "两人沉默良久",
         "", "他离开了", "待调整｜无需调整"},
        {"3", "收尾", "约0秒", "第5–章｜", "0", "", "", "", "待调整｜建议复核本集内容"},
    };
    // Has to hold before the loop, which uses the table's row number as an index into the expected
    // rows.
    ASSERT_EQ(table(page)->rowCount(), static_cast<int>(rows.size()));
    for (int row = 0; row < table(page)->rowCount(); ++row) {
        for (int column = 0; column < table(page)->columnCount(); ++column) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            const QTableWidgetItem* item = table(page)->item(row, column);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->text(), rows[static_cast<std::size_t>(row)][column]);
            // No brush, tooltip or alignment of its own means that the cell leaves its look to the
            // table and the theme; the flags are compared with those of a fresh item.
            EXPECT_EQ(item->foreground().style(), Qt::NoBrush);
            EXPECT_EQ(item->background().style(), Qt::NoBrush);
            EXPECT_TRUE(item->toolTip().isEmpty());
            EXPECT_FALSE(item->data(Qt::TextAlignmentRole).isValid());
            EXPECT_EQ(item->flags(), QTableWidgetItem().flags());
        }
    }
    // Lets pending layout work finish before widths are read.
    QCoreApplication::processEvents();
    const QHeaderView* header = table(page)->horizontalHeader();
    for (int column = 0; column < table(page)->columnCount(); ++column) {
        SCOPED_TRACE(testing::Message() << "column " << column);
        // Columns 5 to 7 hold the core event, the opening hook and the ending suspense; these free
        // texts share the width that is left, while the other columns fit their contents.
        const bool stretches = column >= 5 && column <= 7;
        EXPECT_EQ(header->sectionResizeMode(column),
                  stretches ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
        if (!stretches) {
            // The width is read first and the column then fitted explicitly. An unchanged width
            // proves that it was fitted already.
            const int shown = header->sectionSize(column);
            table(page)->resizeColumnToContents(column);
            EXPECT_EQ(shown, header->sectionSize(column)) << "fitted to its contents";
        }
    }
    // Guards against columns that merely share one default width: the title of episode 2 is much
    // longer than "约75秒".
    EXPECT_GT(header->sectionSize(1), header->sectionSize(2)) << "the long title widened its column";
    EXPECT_EQ(summary_label(page)->text(), "当前表格显示待确认的AI候选；正式分集和旧剧本尚未改变。");
    EXPECT_EQ(summary_label(page)->styleSheet(), EpisodePlanPage::TONE_NOTICE);
    EXPECT_FALSE(continue_button(page)->isEnabled());
}

TEST_F(CandidatePageTest, ACandidateWithoutIssuesIsGreenAndReadyToApply) {
    // An empty edit is enough: crafted has already removed the review notes, so the audit finds
    // nothing.
    crafted([](Json&) {});
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(
        report_label(page)->text(),
        "本次候选可以使用｜bailian / qwen-test｜共2集｜参考总时长120秒｜发现0项建议调整｜系统已自动修正0项");
    EXPECT_EQ(report_label(page)->styleSheet(), EpisodeCandidateReview::REPORT_CLEAN);
    EXPECT_EQ(last_message(),
              "分集优化提醒|本次候选可以使用，共发现0项建议优化。\n\n未发现需要用户处理的项目，可以直接采"
              "用。\n\n内部代码和API诊断请在“更多操作 → 查看技术详情”中查看。");
    EXPECT_EQ(cell(page, 1, 8), "无需调整");
    menu_action(page, "查看技术详情")->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "候选技术详情|没有技术审核项。");
    // No answer is queued, and the prompt then counts as declined.
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "采用本次分集|采用后将更新正式分集；已有剧本会标记为需要重新生成。\n\n是否继续？");
    // No (the default, so also Enter) is said on the page, once however often it is answered.
    const QString declined = "\n未采用本次候选：正式分集和已有剧本都没有改变，候选仍保留待处理。";
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(report_label(page)->text().endsWith(declined)) << report_label(page)->text().toStdString();
    EXPECT_EQ(report_label(page)->text().count(declined), 1);
    EXPECT_TRUE(pending().has_value());
}

// Certainty findings only (55 of them): no suggestion, but the audit still asks for review; the technical
// details list the first 50; a RED finding adds the second warning to the apply question.
TEST_F(CandidatePageTest, CertaintyFindingsAndARedFindingReachOnlyTheDetailsAndTheApplyQuestion) {
    crafted([](Json& episodes) {
        Json flags = Json::array();
        // 55 is five more than the details list, so the cut after the entry numbered 49 can be
        // seen.
        for (int i = 0; i < 55; ++i) {
            // The findings carry no episode number, yet the details say 第1集: it comes from the
            // episode whose notes hold them.
            flags.push_back(Json{{"code", "POSSIBLE_CERTAINTY_UPGRADE"},
                                 {"severity", "YELLOW"},
                                 {"message", "第" + std::to_string(i) + "处"}});
        }
        episodes[0]["planning_notes"]["semantic_risk_flags"] = flags;
    });
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    review(page)->refresh_pending_candidate();
    EXPECT_TRUE(report_label(page)->text().contains("｜发现0项建议调整｜"));
    EXPECT_EQ(report_label(page)->styleSheet(), EpisodeCandidateReview::REPORT_CLEAN);
    menu_action(page, "查看技术详情")->trigger();
    ASSERT_TRUE(settled(page));
    const QStringList lines = prompts->messages.back().text.split('\n');
    ASSERT_EQ(lines.size(), 50);
    EXPECT_EQ(lines[0], "第1集｜YELLOW｜POSSIBLE_CERTAINTY_UPGRADE｜第0处");
    EXPECT_EQ(lines[49], "第1集｜YELLOW｜POSSIBLE_CERTAINTY_UPGRADE｜第49处");
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "采用本次分集|"
              "采用后将更新正式分集；已有剧本会标记为需要重新生成。\n\n该候选仍有优化提醒；采用表示保留当前剧"
              "情安排。\n\n是否继续？");

    // The file is changed behind the open page and the page is not told. The new question still
    // mentions the overloaded episode, so applying reads the stored candidate again instead of
    // trusting what was shown before.
    Json document = file_json();
    document["episodes"][1]["planning_notes"]["semantic_risk_flags"] =
        Json::array({Json{{"code", "HEAVY_LOAD"}, {"severity", "RED"}}});
    put_file(document);
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "采用本次分集|"
              "采用后将更新正式分集；已有剧本会标记为需要重新生成。\n\n该候选仍有优化提醒；采用表示保留当前剧"
              "情安排。\n部分分集内容明显偏多。建议先调整时长或相邻分界；若继续采用，即表示保留当前剧情并接受"
              "更长的后续"
              "制作/剪辑预算。\n\n是否继续？");
    // Yes on a candidate the service cannot apply shows its message; nothing else changes.
    prompts->answers.push_back(true);
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "候选无法采用");
    EXPECT_FALSE(prompts->messages.back().text.isEmpty());
    // A failed adoption does not use up the candidate, so the user can still adjust or discard it.
    EXPECT_TRUE(pending().has_value());
}

TEST_F(CandidatePageTest, MarksNeedOneEpisodeOrARunOfTwoOrThree) {
    // Four episodes are the fewest that allow both wrong selections below: a gap, and a run longer
    // than three.
    staged(8, 4);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    // Nothing is selected yet, which has a message of its own, apart from the one for a wrong
    // range.
    mark_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "请选择分集|请先在候选表格中选择需要调整的分集。");
    // {1, 3} has an allowed size but is not consecutive; {1, 2, 3, 4} is consecutive but one too
    // many.
    for (const std::vector<int>& bad : {std::vector<int>{1, 3}, std::vector<int>{1, 2, 3, 4}}) {
        select(page, bad);
        mark_button(page)->click();
        ASSERT_TRUE(settled(page));
        EXPECT_EQ(last_message(), "选择范围不正确|调整时长请选择1集；调整相邻分界请选择连续2—3集。");
    }
    // The refused attempts must leave no mark in the stored candidate.
    EXPECT_FALSE(pending()->contains("adjustment_mark"));

    select(page, {2, 3});
    mark_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(),
              "已标记为待调整|第2—3集将标记为调整相邻分界，只重新分配这几集共同覆盖的原文。\n请点击“按建议调"
              "整时长”或“AI调整已标记分界”继续。");
    EXPECT_TRUE(report_label(page)->text().endsWith("｜已标记第2—3集待调整"));
    EXPECT_EQ(cell(page, 1, 8), "待调整｜建议调整本集时长");
    EXPECT_EQ(review(page)->selected_episodes(), (std::vector<int>{2, 3}))
        << "the marked rows are selected again";
    // The kind follows from the number of episodes: two or three neighbours make a boundary mark,
    // a single one a duration mark.
    EXPECT_EQ((*pending())["adjustment_mark"]["kind"], "BOUNDARY");

    // A new mark replaces the earlier one, so from here only episode 4 is marked and the report no
    // longer names 2—3.
    select(page, {4});
    mark_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(),
              "已标记为待调整|第4集将标记为调整预定时长。\n请点击“按建议调整时长”或“AI调整已标记分界”继续。");
    // A duration mark never calls the model.
    marked_adjust_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(),
              "这是时长调整标记|当前提醒只需要本地调整时长，请点击“按建议调整时长”，不会调用API。");
    EXPECT_EQ(model.request_count(), 0u);

    // After "保留当前方案" the table shows formal plans the candidate does not have: the service refuses.
    add_plans(
        {{"DRAFT", 60, ""}, {"DRAFT", 60, ""}, {"DRAFT", 60, ""}, {"DRAFT", 60, ""}, {"DRAFT", 60, ""}});
    // Five formal plans stand against a candidate of four episodes, so once the table shows the
    // plans it has a row for episode 5 that the candidate does not know.
    keep_current_button(page)->click();
    ASSERT_TRUE(settled(page));
    select(page, {5});
    mark_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "无法调整|所选集数与当前候选不一致，请重新选择。");
    // The refusal leaves the earlier mark as it was.
    EXPECT_TRUE(report_label(page)->text().endsWith("｜已标记第4集待调整"));
}

TEST_F(CandidatePageTest, WithoutAMarkTheMarkedAdjustmentExplains) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // No key has been set up in this test either, yet the user is told about the missing mark,
    // which has to be dealt with first.
    marked_adjust_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "尚未标记|请先选择1集或连续2—3集，然后点击“标记为待调整”。");
}

TEST_F(CandidatePageTest, SuggestedDurationsFollowTheEstimatesAndTheSelection) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    // With no row selected the suggestion covers every episode that has one. The rough estimate
    // for these texts is about 8 seconds, and the suggestion is 10, the shortest duration that the
    // manual input accepts.
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    ASSERT_FALSE(prompts->default_no_questions.empty());
    EXPECT_EQ(prompts->default_no_questions.back(),
              "确认建议时长|本操作不调用API，也不会改变剧情边界。\n\n第1集：60秒 → 建议10秒\n第2集：60秒 → "
              "建议10秒\n\n"
              "是否应用以上建议？");
    EXPECT_EQ((*pending())["episodes"][0]["planned_duration_seconds"], 60) << "No changes nothing";

    // A selection narrows the suggestion: only episode 2 appears in the question and only its
    // duration changes.
    select(page, {2});
    // A queued answer serves one question. Where none is queued the answer is No, which is how the
    // tests decline.
    prompts->answers.push_back(true);
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(prompts->default_no_questions.back().contains("\n\n第2集：60秒 → 建议10秒\n\n"));
    EXPECT_EQ(last_message(), "时长已调整|建议时长已应用，并已按当前剧情保留/压缩模式重新粗评。");
    EXPECT_EQ(cell(page, 1, 2), "约10秒");
    EXPECT_EQ(cell(page, 0, 2), "约60秒");
    // The table is checked above and the stored candidate here, so a value that only changed on
    // screen would be noticed.
    EXPECT_EQ((*pending())["episodes"][1]["planned_duration_seconds"], 10);
}

TEST_F(CandidatePageTest, ANominalAbove600IsSuggestedAs600) {
    // One episode takes all 200 sentences, which pushes its estimate above the upper bound of 600
    // seconds; the suggestion stops at that bound.
    ready(1, 200, 1);
    stage({{1, 200}});
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // Clicked while the table still shows the formal plans: the suggestion is worked out from the
    // pending candidate, not from the rows on view.
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    ASSERT_FALSE(prompts->default_no_questions.empty());
    EXPECT_TRUE(prompts->default_no_questions.back().contains("第1集：60秒 → 建议600秒"))
        << prompts->default_no_questions.back().toStdString();
}

// A nominal of 0 or a current duration of 0 changes nothing; neither does a selection without a
// suggested episode.
TEST_F(CandidatePageTest, NothingToSuggestIsSaid) {
    // Each episode lacks one half of a suggestion: the first has an estimate of 90 but a current
    // duration of 0, the second a current duration but an estimate of 0.
    crafted([](Json& episodes) {
        episodes[0]["planned_duration_seconds"] = 0;
        episodes[0]["planning_notes"]["capacity_review"] = capacity_issue(1, "ADAPTATION_TIME_TOO_SHORT", 90);
        episodes[1]["planning_notes"]["capacity_review"] = capacity_issue(2, "ADAPTATION_TIME_TOO_SHORT", 0);
        // These two notes go as well, so that no figure of theirs stands beside the review's 0.
        episodes[1]["planning_notes"].erase("adaptation_feasibility");
        episodes[1]["planning_notes"].erase("capacity_profile");
    });
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(),
              "没有可调整的建议时长|当前选择中没有需要调整时长的分集；如需手动设置，可在“更多操作”中调整所"
              "选集时长。");
    // The message replaces the question; there is no empty list to confirm.
    EXPECT_TRUE(prompts->default_no_questions.empty());

    Json document = file_json();
    // With 60 seconds episode 1 now has a suggestion, since its estimate is 90. Selecting only
    // episode 2 must still end in the same message, so the suggestion does not fall back to
    // episodes outside the selection.
    document["episodes"][0]["planned_duration_seconds"] = 60;
    put_file(document);
    // Clicked again so that the page reads the changed file and shows the candidate in the table.
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    select(page, {2});
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "没有可调整的建议时长");
    EXPECT_TRUE(prompts->default_no_questions.empty());
}

TEST_F(CandidatePageTest, OneEpisodesDurationGoesThroughTheIntegerInput) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    QAction* adjust = menu_action(page, "直接调整所选集时长");
    // Two rows are one too many here: the input asks for a single value for a single episode.
    select(page, {1, 2});
    adjust->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "请选择一集|请在候选表格中只选择一集。");
    select(page, {2});
    adjust->trigger(); // cancelled
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(prompts->integer_inputs.size(), 1u);
    // The recorded text ends with the current value, the lowest, the highest and the step: 60, 10,
    // 600 and 1. The estimate of 8 seconds is only named in the label and is not the preset value.
    EXPECT_EQ(prompts->integer_inputs[0],
              "调整本集时长|第2集新的参考时长（秒）；按高剧情保留粗估建议约8秒：|60|10|600|1");
    EXPECT_EQ((*pending())["episodes"][1]["planned_duration_seconds"], 60);
    prompts->integers.push_back(45);
    adjust->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(cell(page, 1, 2), "约45秒");
    EXPECT_EQ((*pending())["episodes"][1]["planned_duration_seconds"], 45);
    // Changing a duration leaves the table on the candidate and does not jump back to the formal
    // plans.
    EXPECT_TRUE(summary_label(page)->text().startsWith("当前表格显示待确认的AI候选"));
}

TEST_F(CandidatePageTest, TheWindowAdjustmentRunsThroughTheManager) {
    // Three episodes of two sentences each leave one episode outside the window 1–2 and allow the
    // gap {1, 3}.
    staged(6, 3);
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    page.show();
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    QAction* window = menu_action(page, "直接调整所选相邻分界");
    select(page, {1, 3});
    window->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "请选择连续分集|请在候选表格中选择2–3个连续分集。");
    select(page, {1, 2});
    window->trigger();
    ASSERT_TRUE(settled(page));
    // The selection was checked first, then the key. Without a key the user is not asked to agree
    // to a call that could not be made.
    EXPECT_EQ(last_message(), "需要配置智能引擎服务|请先配置当前固定AI线路的API密钥。");
    EXPECT_TRUE(prompts->default_no_questions.empty()) << "refused before any question";

    set_key();
    window->trigger(); // No
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "AI局部调整分集边界|"
              "只重新分析第1–2集共同覆盖的原文，窗口外分集不会改变。本操作会调用一次当前AI线路，是否继续？");
    EXPECT_FALSE(manager.is_active(ctx));

    // The window covers episodes 1 and 2, so its four blocks are counted from 1 to 4. The answer
    // moves the cut from after block 2 to after block 1. The run stays held until open_release, so
    // its running state can be checked.
    answer_plan({{1, 1}, {2, 4}}, true); // local block numbers of the window
    prompts->answers.push_back(true);
    const QString summary = summary_label(page)->text();
    // The summary when the running look appears, before any status of the run can arrive.
    QString summary_at_start;
    // The progress bar becoming visible marks the start of the running look. Reading the summary
    // at that moment is needed because a status of the run may replace it shortly after.
    ShowWatcher watcher([&] { summary_at_start = summary_label(page)->text(); });
    progress_bar(page)->installEventFilter(&watcher);
    window->trigger();
    ASSERT_TRUE(settled(page));
    // The summary was caught at the start; a later showing of the bar must not overwrite it.
    progress_bar(page)->removeEventFilter(&watcher);
    ASSERT_TRUE(manager.is_active(ctx));
    // The manager has to know the window, since this is how a run over a few episodes differs from
    // one over the whole project.
    EXPECT_EQ(manager.run(ctx)->candidate_episode_indices, (std::vector<int>{1, 2}));
    EXPECT_TRUE(page.follows_run());
    EXPECT_FALSE(balance_button(page)->isEnabled());
    EXPECT_EQ(summary_at_start, summary) << "the summary is not changed at the start";
    EXPECT_EQ(backups("before_ai_episode_rebalance"), 0) << "no backup for a window";
    // Restoring the rule draft is ignored while the run is followed.
    menu_action(page, "恢复规则初稿")->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.size(), 2u) << "the window's No and Yes, nothing more";

    open_release();
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    EXPECT_EQ(prompts->messages.back().title, "本次AI分集候选已保存");
    EXPECT_EQ((*pending())["audit_log"].back()["action"], "AI_ADJUST_BOUNDARIES");
    // The re-plan may give the episode another duration, so the cell is compared with the stored
    // value and not with a fixed number.
    EXPECT_EQ(cell(page, 0, 2), QStringLiteral("约%1秒").arg(
                                    (*pending())["episodes"][0]["planned_duration_seconds"].get<int>()));
}

// The note of a window run that fell back to the local cut follows the box of the visible page.
TEST_F(CandidatePageTest, ALocalFallbackAddsTheCompletionNote) {
    Json result = staged();
    // Added as the last audit entry: its mode is what brings the extra paragraph about the local
    // cut into the completion dialog.
    result["audit_log"].push_back(
        Json{{"action", "AI_ADJUST_BOUNDARIES"}, {"mode", "LOCAL_CAPACITY_FALLBACK"}});
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    // The completion dialog belongs to a visible page, so the page is shown before the event is
    // sent.
    page.show();
    // No run is started. The slot is called directly with the page's own key, since an event under
    // another key would be dropped.
    page.on_relay_succeeded(page.project_key(), result);
    EXPECT_EQ(last_message(),
              "本次AI分集候选已保存|"
              "结果已经保存并显示。请根据中文优化提醒选择采用、标记调整或保留当前方案；系统不会自动再"
              "次调用API。\n\nAI返回格式不合格，系统已改用本地表演容量算法移动合法事件切点；原文范围、顺序和"
              "连续覆盖已经"
              "重新校验。");
    // Another project's events are dropped.
    const std::size_t shown = prompts->messages.size();
    // Success and failure are both tried, because each has its own slot and each must compare the
    // key.
    page.on_relay_succeeded("PRJ_OTHER|/elsewhere", result);
    page.on_relay_failed("PRJ_OTHER|/elsewhere", "x");
    EXPECT_EQ(prompts->messages.size(), shown);
    EXPECT_TRUE(summary_label(page)->text().startsWith("当前表格显示待确认的AI候选"));
}

TEST_F(CandidatePageTest, DiscardingAndAVanishedCandidate) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    // Triggered twice, first declined and then accepted, so that the candidate is seen to survive
    // a No.
    menu_action(page, "放弃本次候选")->trigger(); // No
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "放弃本次候选|只删除待处理候选，正式分集、剧本和原文均不受影响。是否继续？");
    EXPECT_TRUE(pending().has_value());
    prompts->answers.push_back(true);
    menu_action(page, "放弃本次候选")->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_FALSE(pending().has_value());
    EXPECT_TRUE(report_label(page)->isHidden());
    for (QPushButton* button : review(page)->buttons()) {
        EXPECT_TRUE(button->isHidden());
    }
    // Without a candidate the table shows the formal plans again, whose rows carry the neutral
    // reminder text.
    EXPECT_EQ(cell(page, 0, 8), "暂无优化提醒");

    // The candidate is gone (another page discarded it): dialogs say so, the rest does nothing.
    const std::size_t questions = prompts->questions.size();
    // click() also works on a hidden button, so this reaches the page as it would if the candidate
    // had vanished while its buttons were still on view.
    view_reminders_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "没有候选|当前没有待处理的AI分集候选。");
    // Cleared before each step, so that a message left over from the one before cannot pass for a
    // new one.
    prompts->messages.clear();
    menu_action(page, "查看技术详情")->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(last_message(), "没有候选|当前没有待处理的AI分集候选。");
    prompts->messages.clear();
    // These three are called directly and must stay silent: with no candidate they show neither a
    // message nor a question.
    review(page)->apply_pending_candidate();
    ASSERT_TRUE(settled(page));
    review(page)->discard_pending_candidate();
    ASSERT_TRUE(settled(page));
    review(page)->adjust_suggested_durations();
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(prompts->questions.size(), questions);
}

// The scripts are counted off the GUI thread before the question, which names what goes.
TEST_F(CandidatePageTest, RestoringTheRuleDraftAsksAccordingToTheScripts) {
    staged();
    EpisodePlanPage page(ctx);
    ASSERT_TRUE(settled(page));
    QAction* restore = menu_action(page, "恢复规则初稿");
    const std::size_t asked = prompts->default_no_questions.size();
    {
        // The counter lives only in this block, because the test's own queries further down also
        // open connections on this thread.
        test::GuiThreadConnections connections;
        restore->trigger();
        // Comes before the event loop has turned again, so the first request is still pending and
        // the second must be ignored.
        restore->trigger(); // a second click while the first one counts
        ASSERT_TRUE(settled(page));
        EXPECT_EQ(connections.count, 0);
    }
    ASSERT_EQ(prompts->default_no_questions.size(), asked + 1) << "one question for the two clicks";
    EXPECT_EQ(prompts->default_no_questions.back(),
              "重新生成分集规划|重新生成会替换当前规则初稿，是否继续？");
    // With a script in the project the same action asks a stronger question, one that names the
    // deletion and the backup.
    add_plan_with_script(7);
    const auto before = count("SELECT COUNT(*) FROM episode_plans");
    restore->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.back(),
              "重新生成分集规划|"
              "重新生成会替换当前全部分集规划，并删除已生成的剧本；删除前会自动备份项目数据库。是否继续？");
    // Declining leaves the number of plans as it was, the one with the script included.
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), before);
    prompts->answers.push_back(true);
    restore->trigger();
    ASSERT_TRUE(settled(page));
    // The new draft replaces all plans, the added one too, and returns to the two episodes the
    // project was prepared with; the script goes with its plan.
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 0);
    EXPECT_EQ(table(page)->rowCount(), 2);
    EXPECT_TRUE(pending().has_value()) << "the candidate stays";
    // A failing draft shows the service's message.
    exec("DELETE FROM license_ranges");
    // The earlier Yes was used up by its own question, so this attempt needs another.
    prompts->answers.push_back(true);
    restore->trigger();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "分集规划生成失败");
}

// One run end to end: start, report, mark, suggested durations, apply with its backup, confirmation.
TEST_F(CandidatePageTest, OneRunFromTheBalanceButtonToStepFive) {
    ready_to_balance();
    // Three older plans with a script: the two-episode candidate changes the count, so applying backs up.
    add_plans({{"DRAFT", 60, ""}, {"DRAFT", 60, ""}, {"DRAFT", 60, ""}});
    // The script is written straight into the database: a revision tied to the plan of episode 1
    // is enough to make that episode count as having an old script.
    write([&](db::Connection& c) {
        const auto plan =
            db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = 1", ctx.project_id);
        db::EpisodeScriptRevision rev;
        rev.id = new_id("SCR");
        rev.project_id = ctx.project_id;
        rev.episode_plan_id = plan->id;
        rev.version_no = 1;
        rev.model = "m";
        rev.risk_level = "GREEN";
        db::insert(c, rev);
    });
    // Counts the calls of the page's continue callback, which stands for the step to the next
    // page.
    int continued = 0;
    EpisodePlanPage page(ctx, [&] { ++continued; });
    ASSERT_TRUE(settled(page));
    page.show();
    // The three old draft plans do not open the way on; that happens only after the candidate has
    // been adopted.
    EXPECT_FALSE(continue_button(page)->isEnabled());
    answer_plan({{1, 2}, {3, 4}});
    click_balance(page);
    ASSERT_TRUE(pump_until([&] { return !manager.is_active(ctx); }));
    EXPECT_EQ(prompts->messages.back().title, "本次AI分集候选已保存");
    // Compared only up to the provider, so the test does not depend on the name of the model.
    EXPECT_TRUE(report_label(page)->text().startsWith("本次候选可以使用｜deepseek / "));
    EXPECT_TRUE(report_label(page)->text().contains("｜共2集｜参考总时长120秒｜发现2项建议调整｜"));

    select(page, {1});
    mark_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(report_label(page)->text().endsWith("｜已标记第1集待调整"));
    prompts->answers.push_back(true);
    // The marked row is still selected, and a selection would limit the suggestion to episode 1.
    // Clearing it lets the suggestion cover both episodes.
    table(page)->clearSelection();
    suggested_button(page)->click();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "时长已调整");
    EXPECT_EQ(cell(page, 0, 2), "约10秒");
    // A mark is a reminder of work to be done, so it must not outlive the adjustment it asked for.
    EXPECT_FALSE(report_label(page)->text().contains("已标记")) << "the adjusted episode clears the mark";

    prompts->answers.push_back(true);
    apply_button(page)->click();
    ASSERT_TRUE(settled(page));
    const auto applied = prompts->messages.back();
    EXPECT_EQ(applied.title, "候选已采用");
    ASSERT_TRUE(applied.text.startsWith(
        "候选已成为正式分集；受影响的旧剧本已标记为需要重新生成。\n采用前数据库备份："))
        << applied.text.toStdString();
    // The text after the label is the path of the backup; taking it from the message checks that
    // the path told to the user really exists.
    EXPECT_TRUE(fs::exists(applied.text.section(QStringLiteral("采用前数据库备份："), 1).toStdString()));
    EXPECT_TRUE(report_label(page)->isHidden());
    EXPECT_EQ(table(page)->rowCount(), 2);
    EXPECT_TRUE(page.plan_ready());
    EXPECT_TRUE(continue_button(page)->isEnabled());
    EXPECT_TRUE(summary_label(page)->text().contains("｜AI智能引擎剧情平衡规划｜"));
    EXPECT_TRUE(summary_label(page)->text().contains("｜本次线路：DeepSeek / "));

    continue_button(page)->click();
    // Exactly one call: the click must neither be lost nor passed on twice.
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(project_status(), "EPISODE_PLAN_CONFIRMED");
    // Counted at the very end, so the whole way from the run to the confirmation made a single
    // backup of this kind.
    EXPECT_EQ(backups("before_ai_episode_rebalance"), 1);
}

} // namespace
} // namespace zorvan::test
