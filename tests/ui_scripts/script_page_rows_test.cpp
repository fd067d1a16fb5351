// The step-5 page while a batch reports scripts one by one, its opening read, and the question about
// typed text that is not saved yet.

#include "ui_scripts/page_fixture.h"

#include "ui/scripts/script_generation_page.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

namespace zorvan::script_page_rows_test {

using namespace test_pages;
using Page = ScriptGenerationPage;

// Everything the table and its counts show, the selection included.
struct Shown {
    std::vector<QStringList> rows;
    std::optional<int> selected;
    QString summary;
    QString approve_all;
    QString optimize_all;
    QString editor;
    QString review;

    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    for (const auto& row : shown.rows) {
        out << row.join('|').toStdString() << "\n";
    }
    return out << "selected " << shown.selected.value_or(-1) << "\n"
               << shown.summary.toStdString() << "\n"
               << shown.approve_all.toStdString() << " / " << shown.optimize_all.toStdString() << "\n"
               << shown.editor.left(40).toStdString() << " / " << shown.review.left(40).toStdString();
}

Shown shown(const Page& page) {
    Shown out;
    for (int r = 0; r < row_count(page); ++r) {
        QStringList row;
        for (int c = 0; c < script_table(page)->model()->columnCount(); ++c) {
            row << cell_text(page, r, c);
        }
        out.rows.push_back(row);
    }
    out.selected = page._selected_episode_index();
    out.summary = summary_label(page)->text();
    out.approve_all = review_of(page).approve_all_button()->text();
    out.optimize_all = optimize_all_button(page)->text();
    out.editor = script_editor(page)->toPlainText();
    out.review = review_view(page)->toPlainText();
    return out;
}

// ---- a finished script updates its own row ----------------------------------------------------------

// One report of the batch: the episode's new script (its risk) or its failure.
struct Report {
    int episode;
    std::string risk; // empty: the episode failed
};

struct RunCase {
    const char* name;
    const char* filter;
    int selected_first; // 0: nothing selected
    std::vector<Report> reports;
    std::optional<int> selected_after;
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class RowsDuringARun : public PageTest, public ::testing::WithParamInterface<RunCase> {
protected:
    RowsDuringARun() : PageTest(6) {}
};

TEST_P(RowsDuringARun, ShowWhatAFullReloadShows) {
    const RunCase& c = GetParam();
    // Before the run: 1 approved, 2 yellow and pending, 4 failed last time; 3, 5 and 6 without a script.
    add_revision(project, 1);
    add_revision(project, 2, {.risk = "YELLOW", .review = "PENDING", .issues = Json::array({"对白略多"})});
    note_failure(4, "上次超时");
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    filter_combo(page)->setCurrentIndex(filter_combo(page)->findData(QString::fromUtf8(c.filter)));
    if (c.selected_first > 0) {
        select_episode(page, c.selected_first);
    }

    for (const Report& report : c.reports) {
        if (report.risk.empty()) {
            // What the batch stores for a failed episode before it reports it.
            note_failure(report.episode, "模型超时");
            batch_of(page).on_episode_failed(page.project_key(), report.episode, "模型超时");
        } else {
            int version = 1;
            for (const auto& item : service->list_latest(project.ctx)) {
                if (item.episode.episode_index == report.episode && item.script) {
                    version = item.script->version_no + 1;
                }
            }
            add_revision(project, report.episode,
                         {.version = version,
                          .risk = report.risk,
                          .review = "PENDING",
                          .issues = report.risk == "GREEN" ? Json::array() : Json::array({"节奏偏慢"})});
            batch_of(page).on_episode_succeeded(page.project_key(), report.episode);
        }
    }
    // Each finished script's own read comes back in the order the scripts finished.
    ASSERT_TRUE(settled(page));
    const Shown updated = shown(page);
    EXPECT_EQ(updated.selected, c.selected_after);

    page.reload_table();
    EXPECT_EQ(updated, shown(page));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RowsDuringARun,
    ::testing::Values(
        // The selected row holds no script: the finished episode is selected; a failure keeps it.
        RunCase{"EmptyRowFollowsTheFinishedEpisode", "all", 5, {{3, "GREEN"}, {5, ""}, {6, "RED"}}, 3},
        RunCase{"FailureKeepsAnEmptyRow", "all", 5, {{5, ""}}, 5},
        RunCase{"OpeningSelectionIsKept", "all", 0, {{4, "YELLOW"}}, 1},
        // A row with a script keeps the selection whatever finishes.
        RunCase{"ScriptRowIsKept", "all", 2, {{3, "GREEN"}, {4, ""}, {2, "GREEN"}}, 2},
        // The filter takes rows in and out as their scripts change; an empty table selects what comes.
        RunCase{"PendingFilterTakesNewRowsIn", "pending", 2, {{5, "GREEN"}, {3, "YELLOW"}}, 2},
        RunCase{"ApprovedFilterLetsARegeneratedRowGo", "approved", 1, {{1, "GREEN"}}, std::nullopt},
        RunCase{"RedFilterShowsTheNewDecision", "red", 0, {{6, "RED"}, {3, "GREEN"}}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- opening --------------------------------------------------------------------------------------------

TEST_F(PageTest, OpeningReadsBehindALoadingLookAndThenShowsTheTable) {
    confirm_step4();
    add_revision(project, 1, {.review = "PENDING"});
    note_failure(2, "网络超时");
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    // Nothing read yet: no rows, the reading named, nothing to click that acts on scripts.
    EXPECT_TRUE(page.loading());
    EXPECT_EQ(row_count(page), 0);
    EXPECT_EQ(status_label(page)->text(), "正在读取剧本列表……");
    for (const QPushButton* button : {generate_all_button(page), import_button(page),
                                      review_of(page).approve_all_button(), continue_button(page)}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }

    ASSERT_TRUE(settled(page));
    EXPECT_EQ(row_count(page), 3);
    EXPECT_EQ(cell_text(page, 1, 4), "生成失败");
    EXPECT_EQ(status_label(page)->text(), "完整剧本进度：1/3 集");
    EXPECT_FALSE(context_label(page)->text().isEmpty());
    EXPECT_TRUE(generate_all_button(page)->isEnabled());
    EXPECT_TRUE(review_of(page).approve_all_button()->isEnabled());
    EXPECT_EQ(page._selected_episode_index(), 1);
    EXPECT_TRUE(script_editor(page)->toPlainText().startsWith("第1集"));
}

TEST_F(PageTest, APageThatHasLeftStartsNoRead) {
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    PageWork::of(&page)->leave();
    batch_of(page).on_completed(page.project_key(), 1, 0, false);
    EXPECT_FALSE(page.loading());
}

// ---- typed text is never lost without a question -------------------------------------------------------

enum class Leave { PickAnotherEpisode, ConfirmAll, LeaveThePage };

struct UnsavedCase {
    const char* name;
    Leave how;
    Prompter::SaveChoice answer;
    bool refused_save; // the typed text is too short to be saved
    bool goes_on;
};

void PrintTo(const UnsavedCase& c, std::ostream* out) {
    *out << c.name;
}

class UnsavedText : public PageTest, public ::testing::WithParamInterface<UnsavedCase> {};

TEST_P(UnsavedText, IsAskedAboutWithEachAnswer) {
    const UnsavedCase& c = GetParam();
    for (int i = 1; i <= 3; ++i) {
        add_revision(project, i);
    }
    int continued = 0;
    Page page(
        project.ctx, [&] { ++continued; }, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    const QString stored = script_editor(page)->toPlainText();
    const QString typed = c.refused_save ? QString("太短") : QString("第2集 我改过的完整剧本，").repeated(4);
    script_editor(page)->setPlainText(typed);
    ASSERT_TRUE(page.has_unsaved_edit());
    prompts->save_choices = {c.answer};

    bool went_on = false;
    switch (c.how) {
    case Leave::PickAnotherEpisode:
        select_episode(page, 3);
        went_on = page._selected_episode_index() == 3;
        break;
    case Leave::ConfirmAll:
        page.continue_to_delivery();
        ASSERT_TRUE(settled(page));
        // Publishing was tried (done, or refused), or the saved edit of the approved episode stopped the
        // step with the advice to approve it again.
        went_on = continued == 1 || prompts->titles().contains("还不能进入交付") ||
                  status_label(page)->text().contains("请再次通过本集");
        break;
    case Leave::LeaveThePage:
        went_on = page.confirm_leave();
        break;
    }
    // Before confirming the whole script, the question says what saving an approved episode means.
    const QString note = c.how == Leave::ConfirmAll
                             ? QString("\n第2集已经通过确认：保存后本集会变为“已人工修改”，需要再次通过本集，"
                                       "才能确认整部剧本并进入第6步。")
                             : QString();
    ASSERT_EQ(prompts->save_questions,
              std::vector<QString>{"剧本尚未保存|第2集的剧本有未保存的修改。是否先保存？" + note});
    EXPECT_EQ(went_on, c.goes_on);

    const auto saved_text = [&] {
        for (const auto& item : service->list_latest(project.ctx)) {
            if (item.episode.episode_index == 2) {
                return QString::fromStdString(item.script->full_script_text);
            }
        }
        return QString();
    };
    const bool saved = c.answer == Prompter::SaveChoice::Save && !c.refused_save;
    EXPECT_EQ(saved_text(), saved ? typed : stored);
    if (c.refused_save) {
        EXPECT_EQ(prompts->titles(), QStringList{"无法保存"});
    }
    if (!c.goes_on) {
        // Staying keeps the episode and what was typed, still unsaved.
        EXPECT_EQ(page._selected_episode_index(), 2);
        EXPECT_EQ(script_editor(page)->toPlainText(), typed);
        EXPECT_TRUE(page.has_unsaved_edit());
    } else {
        EXPECT_FALSE(page.has_unsaved_edit());
    }
    if (saved && c.how == Leave::PickAnotherEpisode) {
        EXPECT_EQ(cell_text(page, 1, 5), "已人工修改");
    }
    if (c.goes_on) {
        // Nothing left unsaved: nothing asked.
        prompts->save_questions.clear();
        EXPECT_TRUE(page.confirm_leave());
        EXPECT_TRUE(prompts->save_questions.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnsavedText,
    ::testing::Values(
        UnsavedCase{"PickSaves", Leave::PickAnotherEpisode, Prompter::SaveChoice::Save, false, true},
        UnsavedCase{"PickDiscards", Leave::PickAnotherEpisode, Prompter::SaveChoice::Discard, false, true},
        UnsavedCase{"PickStays", Leave::PickAnotherEpisode, Prompter::SaveChoice::Cancel, false, false},
        UnsavedCase{"PickRefusedSaveStays", Leave::PickAnotherEpisode, Prompter::SaveChoice::Save, true,
                    false},
        UnsavedCase{"ConfirmAllSaves", Leave::ConfirmAll, Prompter::SaveChoice::Save, false, true},
        UnsavedCase{"ConfirmAllDiscards", Leave::ConfirmAll, Prompter::SaveChoice::Discard, false, true},
        UnsavedCase{"ConfirmAllStays", Leave::ConfirmAll, Prompter::SaveChoice::Cancel, false, false},
        UnsavedCase{"LeavingDiscards", Leave::LeaveThePage, Prompter::SaveChoice::Discard, false, true},
        UnsavedCase{"LeavingStays", Leave::LeaveThePage, Prompter::SaveChoice::Cancel, false, false},
        UnsavedCase{"LeavingRefusedSaveStays", Leave::LeaveThePage, Prompter::SaveChoice::Save, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace zorvan::script_page_rows_test
