// The step-5 editor and the versions under it: every action that replaces, regenerates or approves the
// shown script asks about typed text first; a newer version that arrives under typed text overwrites
// nothing until the user chooses; a batch shows the editor read-only and says why.

#include "ui_scripts/page_fixture.h"

#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/shell/unsaved_text_notice.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <fstream>

namespace zorvan::script_editor_test {

using namespace test_pages;
using Page = ScriptGenerationPage;
using Choice = Prompter::SaveChoice;

// Differs from what the fixture stores, so putting it in the editor always leaves an unsaved edit.
// The repetition makes it long enough for a save to accept.
const QString TYPED = QString("第2集 我在旧版本上改过的完整剧本，").repeated(3);
// The prompter records a question as title and text joined by "|". Episode 2 is written into the
// text, so a test that compares with it has to type on episode 2.
const QString QUESTION = "剧本尚未保存|第2集的剧本有未保存的修改。是否先保存？";

// Every version of one episode, oldest first.
std::vector<db::EpisodeScriptRevision> versions(ScriptProject& project, int episode) {
    // Versions hang on the episode's plan, not on its number, so the plan's id is looked up first.
    const std::string plan = project.plan(episode).id;
    return project.write([&](db::Connection& c) {
        // The ascending order is what the tests lean on: front() is the version the user typed on,
        // back() is the newest one.
        return db::query<db::EpisodeScriptRevision>(c, "WHERE episode_plan_id = ? ORDER BY version_no", plan);
    });
}

// ---- every action asks first ---------------------------------------------------------------------------

enum class Act {
    GenerateAll,
    GenerateSelected,
    OptimiseSelected,
    OptimiseAll,
    MarkRedo,
    ApproveAll,
    ApproveShown,
    Import
};

// One action paired with the one answer the user gives when asked about the typed text.
struct AskCase {
    const char* name;
    Act act;
    // Cancel must stop the action. Save and Discard both let it run and differ only in whether the
    // typed text is stored first.
    Choice answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the bytes of the struct.
void PrintTo(const AskCase& c, std::ostream* out) {
    *out << c.name;
}

class ActionsWithTypedText : public PageTest, public ::testing::WithParamInterface<AskCase> {
protected:
    // Episode 1 green, episode 2 yellow (approvable and worth optimising), episode 3 without a script.
    void SetUp() override {
        PageTest::SetUp();
        confirm_step4();
        set_key();
        // Both scripts start as PENDING so that an approval is visible: done() looks for APPROVED,
        // which would hold without any click if a script were approved here.
        add_revision(project, 1, {.review = "PENDING"});
        add_revision(project, 2,
                     {.risk = "YELLOW", .review = "PENDING", .issues = Json::array({"对白略多"})});
    }

    // Clicks the button the user would click, then waits until everything the click started is
    // over, so that done() and the version checks read final data.
    void act(Page& page, Act what) {
        switch (what) {
        case Act::GenerateAll:
            generate_all_button(page)->click();
            break;
        case Act::GenerateSelected:
            generate_selected_button(page)->click();
            break;
        case Act::OptimiseSelected:
            optimize_selected_button(page)->click();
            break;
        case Act::OptimiseAll:
            optimize_all_button(page)->click();
            break;
        case Act::MarkRedo:
            redo_button(page)->click();
            break;
        case Act::ApproveAll:
            review_of(page).approve_all_button()->click();
            break;
        case Act::ApproveShown:
            approve_button(page)->click();
            break;
        case Act::Import: {
            // Without an episode title the import goes to the selected episode.
            const auto file = project.dir / "episode2.txt";
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the import opens it. Binary mode keeps "\n" from becoming "\r\n"
            // on Windows.
            std::ofstream(file, std::ios::binary)
                << "林舟顺着敲击声找到地下通道，发现通道尽头有一扇铁门，门上刻着旧日的记号。\n";
            // The chosen path is queued before the click, because the import runs from inside the
            // click.
            prompts->files.push_back(QString::fromStdString(file.string()));
            import_button(page)->click();
            break;
        }
        }
        // A start is answered off the window's thread; a batch it started then runs to its end.
        settled(page);
        // If no batch was started, as after Cancel, the condition holds at once and this wait
        // costs nothing.
        pump_until([&] { return !page.follows_batch(); });
        // The end of a batch makes the page read its table again, so it has to settle a second
        // time.
        settled(page);
    }

    // Whether the action did its work.
    bool done(Act what) {
        // Reads the stored versions or the service's calls, not the page, so a change that is only
        // displayed does not count as done.
        switch (what) {
        case Act::GenerateAll:
        case Act::GenerateSelected:
        case Act::OptimiseSelected:
        case Act::OptimiseAll:
            // One check serves all four generating actions: any call to the service means that
            // work began, and after Cancel there must be none.
            return !service->calls().empty();
        case Act::MarkRedo:
            // Marking for redo acts on the selected episode, and the test selects episode 2.
            return versions(project, 2).back().human_review_status == "NEEDS_REVISION";
        case Act::ApproveAll:
            // Episode 1 is the witness here: it starts green and pending and nobody types on it,
            // so only the approval can change its status.
            return versions(project, 1).back().human_review_status == "APPROVED";
        case Act::ApproveShown:
            return versions(project, 2).back().human_review_status == "APPROVED";
        case Act::Import:
            // An import adds a version on top, so the newest one is checked for the model name
            // that marks it.
            return versions(project, 2).back().model == "manual-import";
        }
        // Every enumerator returns above; this line only gives the function a value on the path
        // after the switch.
        return false;
    }
};

// Types on episode 2, queues one answer, runs the action, then checks three things in turn: what
// was asked, whether the action ran, and where the typed text ended up.
TEST_P(ActionsWithTypedText, AskFirstAndDoOnlyWhatTheAnswerSays) {
    const AskCase& c = GetParam();
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    // Taken before typing, since it is what version 1 must still hold after Cancel or Discard.
    const QString stored = script_editor(page)->toPlainText();
    script_editor(page)->setPlainText(TYPED);
    prompts->save_choices = {c.answer};

    act(page, c.act);
    // Comparing the whole list catches a missing question as well as a second one for the same
    // action.
    ASSERT_EQ(prompts->save_questions, std::vector<QString>{QUESTION});
    // For MarkRedoStays both sides are false: the status is still PENDING and the answer was
    // Cancel. For MarkRedoSaves both are true.
    EXPECT_EQ(done(c.act), c.answer != Choice::Cancel);
    // Typed text lands only in the version it was typed on, and only when the user says so.
    const std::string first = versions(project, 2).front().full_script_text;
    // A save with no newer version present writes into the version typed on and adds none. That is
    // why the first version is compared, even when the action has since put another on top of it.
    EXPECT_EQ(QString::fromStdString(first), c.answer == Choice::Save ? TYPED : stored);
    if (c.answer == Choice::Cancel) {
        EXPECT_EQ(script_editor(page)->toPlainText(), TYPED);
        EXPECT_TRUE(page.has_unsaved_edit());
    } else {
        // Discard has to clear the unsaved state too, or the next action would ask about the same
        // text again.
        EXPECT_FALSE(page.has_unsaved_edit());
    }
    if (c.act == Act::GenerateSelected && c.answer != Choice::Cancel) {
        // The batch's version is the newest and is what the editor shows.
        const auto all = versions(project, 2);
        // The seeded version and the batch's make two, in the Save case as well, because that save
        // went into version 1.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(script_editor(page)->toPlainText(), QString::fromStdString(all.back().full_script_text));
    }
}

// Every action except ApproveShown has a Cancel case; the Save and Discard cases show that the
// action still goes on after the text is dealt with. The case name becomes the test's suffix, so
// it may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Answers, ActionsWithTypedText,
    ::testing::Values(AskCase{"GenerateAllStays", Act::GenerateAll, Choice::Cancel},
                      AskCase{"GenerateSelectedStays", Act::GenerateSelected, Choice::Cancel},
                      AskCase{"GenerateSelectedSaves", Act::GenerateSelected, Choice::Save},
                      AskCase{"GenerateSelectedDiscards", Act::GenerateSelected, Choice::Discard},
                      AskCase{"OptimiseSelectedStays", Act::OptimiseSelected, Choice::Cancel},
                      AskCase{"OptimiseAllStays", Act::OptimiseAll, Choice::Cancel},
                      AskCase{"MarkRedoStays", Act::MarkRedo, Choice::Cancel},
                      AskCase{"MarkRedoSaves", Act::MarkRedo, Choice::Save},
                      AskCase{"ApproveAllStays", Act::ApproveAll, Choice::Cancel},
                      AskCase{"ApproveAllSaves", Act::ApproveAll, Choice::Save},
                      AskCase{"ApproveShownSaves", Act::ApproveShown, Choice::Save},
                      AskCase{"ImportStays", Act::Import, Choice::Cancel},
                      AskCase{"ImportDiscards", Act::Import, Choice::Discard}),
    [](const auto& info) { return std::string(info.param.name); });

// The save has to come before the approval. A save leaves a version EDITED, so in the other order
// episode 2 would not end as APPROVED.
TEST_F(PageTest, ApprovingEverythingApprovesTheTextTheUserSaw) {
    add_revision(project, 1, {.review = "PENDING"});
    add_revision(project, 2, {.review = "PENDING"});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    script_editor(page)->setPlainText(TYPED);
    prompts->save_choices = {Choice::Save};
    review_of(page).approve_all_safe();
    ASSERT_TRUE(settled(page));
    const auto approved = versions(project, 2).back();
    EXPECT_EQ(approved.human_review_status, "APPROVED");
    // Together with the next check this ties three texts together: the one approved, the one on
    // screen and the one typed.
    EXPECT_EQ(QString::fromStdString(approved.full_script_text), script_editor(page)->toPlainText());
    EXPECT_EQ(QString::fromStdString(approved.full_script_text), TYPED);
}

// ---- a newer version under typed text --------------------------------------------------------------

enum class Resolve { Keep, Take, LeaveSaving, LeaveDiscarding, LeaveStaying, TypeBack };

// One way for the page to learn of the newer version, with one way for the user to settle it.
struct NewerCase {
    const char* name;
    bool announced; // the page is told of the new version; else it learns of it when a save is refused
    // Keep and LeaveSaving turn the typed text into a third version; the other four leave the two
    // that exist.
    Resolve resolve;
};

void PrintTo(const NewerCase& c, std::ostream* out) {
    *out << c.name;
}

class NewerVersion : public PageTest, public ::testing::WithParamInterface<NewerCase> {};

// Builds the conflict first: text typed on version 1 while version 2 is already stored. It then
// checks that nothing has moved, settles the conflict in the way the case names, and checks the
// versions, the notice and the editor.
TEST_P(NewerVersion, OverwritesNothingUntilTheUserChooses) {
    const NewerCase& c = GetParam();
    add_revision(project, 1, {.review = "PENDING"});
    add_revision(project, 2, {.review = "PENDING"});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    const QString old_text = script_editor(page)->toPlainText();
    script_editor(page)->setPlainText(TYPED);

    // A batch writes episode 2's next version while the text is typed.
    const std::string generated = "第2集 模型刚写好的新版本\n【场景1】庄前·晨\n林舟：再练一遍棒法。";
    // Written straight to the project, so the page goes on treating version 1 as the newest until
    // it is told or a save is refused.
    add_revision(project, 2, {.version = 2, .review = "PENDING", .script = generated});
    ScriptEditorPanel& panel = *editor_panel(page);
    if (c.announced) {
        // Stands in for the report a running batch sends when an episode is finished.
        batch_of(page).on_episode_succeeded(page.project_key(), 2);
    } else {
        // The save meets version 2 and is refused. That refusal is how the page finds out, and
        // from here on both ways must lead to the same state.
        page.save_manual_edit();
        // Has to stop the test when it fails, because back() on an empty list is undefined.
        ASSERT_FALSE(prompts->messages.empty());
        EXPECT_EQ(prompts->messages.back().title, "无法保存");
        EXPECT_EQ(
            prompts->messages.back().text,
            "本集已经有更新的剧本版本，你的修改没有保存到旧版本。请先查看新版本，再决定是否保留你的修改。");
    }
    ASSERT_TRUE(settled(page));
    // Rows count from 0, so row 1 is episode 2. The table already shows the new version while the
    // editor still holds the typed text.
    EXPECT_EQ(cell_text(page, 1, 3), "V2");
    // Nothing is overwritten: the editor keeps the typed text and says so; saving waits for the choice.
    ASSERT_TRUE(panel.newer_version().has_value());
    EXPECT_FALSE(unsaved_notice(page)->isHidden());
    EXPECT_TRUE(unsaved_notice(page)->label()->text().startsWith("第2集刚有了新版本V2。"));
    EXPECT_EQ(script_editor(page)->toPlainText(), TYPED);
    EXPECT_TRUE(page.has_unsaved_edit());
    EXPECT_FALSE(save_button(page)->isEnabled());
    EXPECT_FALSE(approve_button(page)->isEnabled());
    // Calls the save directly, past the disabled button: the page itself must write nothing while
    // the choice is open.
    page.save_manual_edit();
    // Neither version may have taken the typed text: version 2 is still the generated one and
    // version 1 the one first shown.
    EXPECT_EQ(versions(project, 2).back().full_script_text, generated);
    EXPECT_EQ(QString::fromStdString(versions(project, 2).front().full_script_text), old_text);

    // The usual question plus what each answer now means: saving puts the edit after V2, as V3,
    // and not saving shows V2.
    const QString newer_question = QUESTION + "\n本集已有新版本V2：保存会把你的修改存为V2之后的人工修改新版本"
                                              "，V2保留在历史中；不保存则显示新版本。";
    bool kept = false;
    // Stays true for Keep, Take and TypeBack, which never try to leave the page.
    bool went_on = true;
    switch (c.resolve) {
    case Resolve::Keep:
        unsaved_notice(page)->keep_button()->click();
        kept = true;
        break;
    case Resolve::Take:
        unsaved_notice(page)->take_button()->click();
        break;
    case Resolve::LeaveSaving:
        prompts->save_choices = {Choice::Save};
        went_on = page.confirm_leave();
        kept = true;
        break;
    case Resolve::LeaveDiscarding:
        prompts->save_choices = {Choice::Discard};
        went_on = page.confirm_leave();
        break;
    case Resolve::LeaveStaying:
        prompts->save_choices = {Choice::Cancel};
        went_on = page.confirm_leave();
        break;
    case Resolve::TypeBack:
        // Putting the old text back leaves no edit to protect, so the page moves on to the new
        // version without a click or a question.
        script_editor(page)->setPlainText(old_text);
        break;
    }
    // Only leaving the page puts the question; in the other cases the click or the typing is
    // itself the choice.
    if (c.resolve == Resolve::LeaveSaving || c.resolve == Resolve::LeaveDiscarding ||
        c.resolve == Resolve::LeaveStaying) {
        EXPECT_EQ(prompts->save_questions, std::vector<QString>{newer_question});
    }
    const auto all = versions(project, 2);
    // With the text kept the list is old, generated, typed; otherwise only the first two. It must
    // stop on failure because all[1] is read below.
    ASSERT_EQ(all.size(), kept ? 3u : 2u);
    EXPECT_EQ(QString::fromStdString(all.front().full_script_text), old_text);
    // The newer (generated) version stays in the history whatever the choice.
    EXPECT_EQ(all[1].full_script_text, generated);
    // Staying decides nothing: the typed text and the open conflict both remain, so the checks for
    // a settled conflict below do not apply.
    if (c.resolve == Resolve::LeaveStaying) {
        EXPECT_FALSE(went_on);
        EXPECT_EQ(all.back().full_script_text, generated);
        EXPECT_EQ(script_editor(page)->toPlainText(), TYPED);
        EXPECT_TRUE(panel.newer_version().has_value());
        return;
    }
    EXPECT_TRUE(went_on);
    EXPECT_FALSE(panel.newer_version().has_value());
    EXPECT_TRUE(unsaved_notice(page)->isHidden());
    EXPECT_FALSE(page.has_unsaved_edit());
    if (kept) {
        // Saved as a new hand-edited version on top of the newest one, by the user's choice.
        EXPECT_EQ(QString::fromStdString(all.back().full_script_text), TYPED);
        // The edit was typed on version 1 but is numbered after the newest, 2 + 1 = 3, so it
        // replaces neither.
        EXPECT_EQ(all.back().version_no, 3);
        EXPECT_EQ(all.back().human_review_status, "EDITED");
        EXPECT_EQ(cell_text(page, 1, 3), "V3");
        EXPECT_EQ(cell_text(page, 1, 5), "已人工修改");
        // The hand edit marks only its own version; version 2 keeps the review state it arrived
        // with.
        EXPECT_EQ(all[1].human_review_status, "PENDING");
    } else {
        EXPECT_EQ(all.back().full_script_text, generated);
        EXPECT_EQ(script_editor(page)->toPlainText(), QString::fromStdString(generated));
    }
    EXPECT_TRUE(save_button(page)->isEnabled());
}

// The six announced cases cover each way to settle the conflict once. The two with false repeat
// Keep and Take for a page that learned of the version from a refused save.
INSTANTIATE_TEST_SUITE_P(Choices, NewerVersion,
                         ::testing::Values(NewerCase{"KeepMine", true, Resolve::Keep},
                                           NewerCase{"TakeTheNewVersion", true, Resolve::Take},
                                           NewerCase{"LeavingSavesOverTheNewest", true, Resolve::LeaveSaving},
                                           NewerCase{"LeavingDiscardsToTheNewest", true,
                                                     Resolve::LeaveDiscarding},
                                           NewerCase{"LeavingStays", true, Resolve::LeaveStaying},
                                           NewerCase{"TypingBackTakesTheNewVersion", true, Resolve::TypeBack},
                                           NewerCase{"ARefusedSaveFindsItKeepMine", false, Resolve::Keep},
                                           NewerCase{"ARefusedSaveFindsItTakeNew", false, Resolve::Take}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the editor during a batch -----------------------------------------------------------------------

TEST_F(PageTest, ABatchShowsTheEditorReadOnlyAndSaysWhy) {
    confirm_step4();
    set_key();
    add_revision(project, 1, {.review = "PENDING"});
    // Holds back episode 2's script so that the batch is still running while the locked editor is
    // checked.
    service->gate({2});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 1);
    QLabel* line = editor_lock_line(page);
    EXPECT_TRUE(line->isHidden());
    EXPECT_FALSE(script_editor(page)->isReadOnly());
    // Kept to compare with later: the look must change under the lock and come back exactly
    // afterwards, whatever the style is.
    const QString look = script_editor(page)->styleSheet();

    page.generate_all();
    ASSERT_TRUE(settled(page));
    // If the batch were already over, the read-only checks below would fail for the wrong reason,
    // so the test stops here.
    ASSERT_TRUE(page.follows_batch());
    EXPECT_TRUE(script_editor(page)->isReadOnly());
    EXPECT_FALSE(line->isHidden());
    EXPECT_EQ(line->text(), "只读：本批次剧本仍在生成，全部完成后才能修改、确认或重新生成。");
    EXPECT_NE(script_editor(page)->styleSheet(), look);

    service->release_all();
    ASSERT_TRUE(pump_until([&] { return !page.follows_batch(); }));
    ASSERT_TRUE(settled(page));
    // Selects episode 1 again so that the last checks look at the same script as the first ones,
    // wherever the batch left the selection.
    select_episode(page, 1);
    EXPECT_FALSE(script_editor(page)->isReadOnly());
    EXPECT_TRUE(line->isHidden());
    EXPECT_EQ(script_editor(page)->styleSheet(), look);
}

// ---- an episode marked for redo ----------------------------------------------------------------------

TEST_F(PageTest, AnEpisodeMarkedForRedoShowsItsEditorReadOnlyAndSaysWhy) {
    add_revision(project, 1, {.review = "PENDING"});
    // Only episode 2 is marked for redo; episode 1 is there to show that the lock belongs to the
    // episode and not to the page.
    add_revision(project, 2, {.review = "NEEDS_REVISION"});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 1);
    QLabel* line = editor_lock_line(page);
    EXPECT_FALSE(script_editor(page)->isReadOnly());
    EXPECT_TRUE(line->isHidden());

    select_episode(page, 2);
    EXPECT_TRUE(script_editor(page)->isReadOnly());
    EXPECT_FALSE(line->isHidden());
    EXPECT_EQ(line->text(),
              "只读：本集已标记重做（分集规划已经更新），请先重新生成本集，再进行人工修改或确认。");
    EXPECT_FALSE(save_button(page)->isEnabled());
    EXPECT_FALSE(approve_button(page)->isEnabled());

    // Going back must lift the lock again, which shows that it is worked out anew for each
    // selected episode.
    select_episode(page, 1);
    EXPECT_FALSE(script_editor(page)->isReadOnly());
    EXPECT_TRUE(line->isHidden());
    EXPECT_TRUE(save_button(page)->isEnabled());
}

// ---- confirming the whole script with text typed on an approved episode --------------------------------

TEST_F(PageTest, SavingAnApprovedEpisodeFromTheConfirmQuestionSaysItMustBeApprovedAgain) {
    // Both scripts start approved, so the save in the middle of the confirmation is what takes an
    // approval away.
    add_revision(project, 1, {.review = "APPROVED"});
    add_revision(project, 2, {.review = "APPROVED"});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    script_editor(page)->setPlainText(TYPED);
    prompts->save_choices = {Choice::Save};
    page.continue_to_delivery();
    ASSERT_TRUE(settled(page));
    // The usual question is extended with the cost of saving: the episode becomes hand-edited and
    // has to be approved again before step 6.
    EXPECT_EQ(prompts->save_questions,
              std::vector<QString>{QUESTION + "\n第2集已经通过确认：保存后本集会变为“已人工修改”，需要再次"
                                              "通过本集，才能确认整部剧本并进入第6步。"});
    EXPECT_EQ(QString::fromStdString(versions(project, 2).back().full_script_text), TYPED);
    // The approval covered the earlier text, so it does not carry over to the text just saved.
    EXPECT_EQ(versions(project, 2).back().human_review_status, "EDITED");
    // The step stops with that advice instead of a refusal box.
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(status_label(page)->text(), "第2集的修改已保存；请再次通过本集，然后确认整部剧本并进入第6步。");
}

} // namespace zorvan::script_editor_test
