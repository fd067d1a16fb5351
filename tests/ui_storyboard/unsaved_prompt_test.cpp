// A typed, unsaved step-7 prompt: every action that regenerates, approves or replaces the shown shot asks
// first; an edit elsewhere that refills the list keeps the typed text on its shot and, when the shot's
// prompt changed underneath, lets the user choose.
#include "storyboard_page_fixture.h"

#include "ui/shell/unsaved_text_notice.h"

#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

namespace zorvan::test {
namespace {

using Choice = Prompter::SaveChoice;

// Typed over shot 2's prompt. The tests look for this exact text in the editor, in the recorded
// save call and in the stored unit.
const QString TYPED = QStringLiteral("第二镜我改过的写法：林晚合上相册。");
const QString QUESTION = QStringLiteral("分镜词尚未保存|当前分镜词有未保存的修改。是否先保存？");

// Units are numbered from 1, so units(3) holds make_unit(1), make_unit(2) and make_unit(3), and
// table row n shows unit n + 1. A count of 0 gives an empty array, not null.
Json units(int count) {
    Json out = Json::array();
    for (int i = 1; i <= count; ++i) {
        out.push_back(make_unit(i));
    }
    return out;
}

// Writes two scripts and a workspace whose first episode has three shots and whose second has two.
// With shot 2 as the typed one, episode 1 still has a next shot to move to and the combo has
// another episode to switch to.
class TypedPromptTest : public StoryboardPageTest {
protected:
    void SetUp() override {
        StoryboardPageTest::SetUp();
        write_scripts(2);
        write_workspace(Json::array(
            {make_episode(1, units(3), "READY_FOR_REVIEW", 3, 3, 2, 2), make_episode(2, units(2))}));
    }

    // The page with shot 2 of episode 1 selected and its prompt typed over.
    std::unique_ptr<StoryboardWorkspacePage> typed_page() {
        set_key();
        auto page = make_page();
        choose_mode(*page, 1);
        // Rows count from 0, so row 1 is unit 2. The row is selected before typing: once the text
        // is dirty, a move to another shot raises the save question.
        shot_table(*page)->selectRow(1);
        video_prompt(*page)->setPlainText(TYPED);
        // EXPECT, not ASSERT: a fatal GoogleTest assertion returns without a value, which does not
        // compile in a function that returns the page.
        EXPECT_TRUE(prompt_editor(*page)->dirty());
        return page;
    }

    // Picks the engine's recorded calls that begin with `name`, in the order they were made. A
    // call reads like "save:1:2:text" (episode, unit, text), so "save" finds it whatever its
    // arguments are.
    std::vector<std::string> calls_named(const std::string& name) const {
        std::vector<std::string> out;
        for (const std::string& call : engine->calls) {
            if (call.rfind(name, 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Reads the unit back from the stored workspace, not from the page, so a test can tell what
    // was saved from what is merely shown. The episode is matched by its own number, not by the
    // number its units carry. With no workspace, or no such episode or unit, the result is a null
    // Json.
    Json stored_unit(int episode, int unit) {
        const Json workspace = engine->get_current(ctx).value_or(Json::object());
        for (const Json& e : workspace.value("episodes", Json::array())) {
            if (e.value("episode_index", 0) == episode) {
                for (const Json& u : e["units"]) {
                    if (u.value("unit_index", 0) == unit) {
                        return u;
                    }
                }
            }
        }
        return Json();
    }
};

// ---- actions ask first ----------------------------------------------------------------------------------

enum class Act { RegenerateShot, ApproveEpisode, SwitchEpisode, SwitchView, CameraStyle };

struct ActCase {
    const char* name;
    Act act;
    Choice answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ActCase& c, std::ostream* out) {
    *out << c.name;
}

class ActionsOnATypedPrompt : public TypedPromptTest, public ::testing::WithParamInterface<ActCase> {};

// Each case does one act on the typed page with one scripted answer, and sets `done` if the act
// took effect. The checks after the switch are shared: one question asked, the act done unless the
// answer was Cancel, and a save recorded for Save alone.
TEST_P(ActionsOnATypedPrompt, AskFirst) {
    const ActCase& c = GetParam();
    auto page = typed_page();
    engine->runs.push_back(FakeRun{});
    prompts->answers = {true}; // "重新生成本单元分镜词": yes
    prompts->save_choices = {c.answer};
    const int camera = camera_style_combo(*page)->currentIndex();

    bool done = false;
    switch (c.act) {
    case Act::RegenerateShot:
        regenerate_unit_button(*page)->click();
        ASSERT_TRUE(edits_over(*page));
        // Under Cancel no generation may start, so the count stays 0 and `done` is false.
        done = engine->generate_calls.load() == 1;
        break;
    case Act::ApproveEpisode:
        approve_button(*page)->click();
        ASSERT_TRUE(edits_over(*page));
        done = calls_named("approve") == std::vector<std::string>{"approve:1"};
        break;
    case Act::SwitchEpisode:
        episode_combo(*page)->setCurrentIndex(1);
        // Both waits have to succeed under Cancel too, when the page ends on episode 1 again; the
        // episode is read after them.
        ASSERT_TRUE(switched(*page));
        ASSERT_TRUE(edits_over(*page));
        done = page->current_episode()->value("episode_index", 0) == 2;
        break;
    case Act::SwitchView:
        prompt_view_combo(*page)->setCurrentIndex(1);
        // Under Cancel the combo itself has to go back: if it still stood at 1, `done` would be
        // true and the comparison with the answer would fail.
        done = prompt_view_combo(*page)->currentIndex() == 1;
        break;
    case Act::CameraStyle:
        // Picks an index that differs from the current one (0 gives 1, 3 gives 0), because a
        // QComboBox set to the index it already has emits no change signal and nothing would be
        // asked.
        camera_style_combo(*page)->setCurrentIndex(camera == 0 ? 1 : 0);
        done = camera_style_combo(*page)->currentIndex() != camera;
        break;
    }
    // Exactly one entry: an act that asked twice, or not at all, fails here as well as one with
    // other wording.
    EXPECT_EQ(prompts->save_questions, std::vector<QString>{QUESTION});
    EXPECT_EQ(done, c.answer != Choice::Cancel);
    // Saved only when the user said so, and into the shot it was typed for.
    EXPECT_EQ(calls_named("save"), c.answer == Choice::Save
                                       ? std::vector<std::string>{"save:1:2:" + TYPED.toStdString()}
                                       : std::vector<std::string>{});
    if (c.answer == Choice::Cancel) {
        EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
        EXPECT_TRUE(prompt_editor(*page)->dirty());
        EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
        EXPECT_EQ(page->current_episode()->value("episode_index", 0), 1);
    } else {
        EXPECT_FALSE(prompt_editor(*page)->dirty());
    }
}

// The last argument names each test after its case, as in
// Answers/ActionsOnATypedPrompt.AskFirst/RegenerateStays. GoogleTest needs these names to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, ActionsOnATypedPrompt,
    ::testing::Values(ActCase{"RegenerateStays", Act::RegenerateShot, Choice::Cancel},
                      ActCase{"RegenerateDiscards", Act::RegenerateShot, Choice::Discard},
                      ActCase{"RegenerateSaves", Act::RegenerateShot, Choice::Save},
                      ActCase{"ApproveStays", Act::ApproveEpisode, Choice::Cancel},
                      ActCase{"ApproveSaves", Act::ApproveEpisode, Choice::Save},
                      ActCase{"SwitchEpisodeStays", Act::SwitchEpisode, Choice::Cancel},
                      ActCase{"SwitchEpisodeDiscards", Act::SwitchEpisode, Choice::Discard},
                      ActCase{"SwitchViewStays", Act::SwitchView, Choice::Cancel},
                      ActCase{"CameraStyleStays", Act::CameraStyle, Choice::Cancel}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TypedPromptTest, LeavingThePageAsksFirst) {
    auto page = typed_page();
    // Answers for two attempts in turn. Cancel leaves the text dirty, so the second
    // confirm_leave() has to ask again, which makes two questions.
    prompts->save_choices = {Choice::Cancel, Choice::Discard};
    EXPECT_FALSE(page->confirm_leave());
    EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
    EXPECT_TRUE(page->confirm_leave());
    EXPECT_EQ(prompts->save_questions.size(), 2u);
}

// ---- "保存" first, then the move ------------------------------------------------------------------------

enum class Move { Shot, Episode, Leave };

struct SaveCase {
    const char* name;
    Move move;
    bool store_fails; // the store throws its own English text, as SQLite does for a busy database
};

void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.name;
}

class SaveThenMove : public TypedPromptTest, public ::testing::WithParamInterface<SaveCase> {};

// Holds the save in the store, records what the page shows meanwhile, then releases it. The move
// may follow only a successful save; a failed one has to leave the page, its selection and the
// typed text as they were.
TEST_P(SaveThenMove, MovesOnlyOnceTheTextIsStored) {
    const SaveCase& c = GetParam();
    auto page = typed_page();
    prompts->save_choices = {Choice::Save};
    if (c.store_fails) {
        engine->system_failures["save"] = "database is locked";
    }
    // The store is held; while it is, the page must still show the shot the text was typed for.
    engine->hold_edits = true;
    // These stay empty unless a save was really seen waiting, and an empty optional never equals a
    // number, so a move made without a held save fails the checks below.
    std::optional<long long> unit_while_storing;
    std::optional<long long> episode_while_storing;
    std::optional<int> row_while_storing;
    // The release has to come from a timer: confirm_leave() returns whether the page may be left,
    // which depends on the save's outcome, so code placed after that call would come too late to
    // release the store.
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The second condition lets this run once, on the first tick that finds the save waiting.
        // The page is read before the release, while the text is still unstored.
        if (engine->edit_waiting() && !unit_while_storing) {
            unit_while_storing = shot_router(*page)->current_unit()->value("unit_index", 0);
            episode_while_storing = page->current_episode()->value("episode_index", 0);
            row_while_storing = shot_table(*page)->currentIndex().row();
            engine->release_edits();
        }
    });
    poll.start();
    bool left = false;
    switch (c.move) {
    case Move::Shot:
        shot_table(*page)->selectRow(2);
        break;
    case Move::Episode:
        episode_combo(*page)->setCurrentIndex(1);
        ASSERT_TRUE(switched(*page));
        break;
    case Move::Leave:
        left = page->confirm_leave();
        break;
    }
    ASSERT_TRUE(edits_over(*page));
    // The timer runs until the edits are over, since stopping it earlier could leave the store
    // held.
    poll.stop();
    EXPECT_EQ(unit_while_storing, 2);
    EXPECT_EQ(episode_while_storing, 1);
    EXPECT_EQ(row_while_storing, 1); // the typed shot stays highlighted until its text is stored
    EXPECT_EQ(calls_named("save"), std::vector<std::string>{"save:1:2:" + TYPED.toStdString()});

    if (c.store_fails) {
        // Where the user was, with the typed text, and told in Chinese what was kept.
        EXPECT_FALSE(left);
        EXPECT_EQ(page->current_episode()->value("episode_index", 0), 1);
        EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
        EXPECT_EQ(shot_table(*page)->currentIndex().row(), 1);
        // The combo's data is the episode number, not its index: after a failed save the chooser
        // has to name episode 1 again, not just the page.
        EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 1);
        EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
        EXPECT_TRUE(prompt_editor(*page)->dirty());
        EXPECT_FALSE(stored_unit(1, 2).contains("manual_prompt_override"));
        // Fatal, because the next lines read messages[0].
        ASSERT_EQ(prompts->messages.size(), 1u);
        EXPECT_EQ(prompts->messages[0].title, "保存分镜词失败");
        // The store's own text was "database is locked"; none of it may reach the user.
        EXPECT_FALSE(prompts->messages[0].text.contains("database"))
            << prompts->messages[0].text.toStdString();
        EXPECT_TRUE(prompts->messages[0].text.contains("仍在编辑框中"));
        EXPECT_EQ(progress_label(*page)->text(), "分镜词没有保存，修改仍在编辑框中。");
        return;
    }
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(stored_unit(1, 2).value("manual_prompt_override", ""), TYPED.toStdString());
    EXPECT_FALSE(prompt_editor(*page)->dirty());
    // Where each move ends after a successful save: row 2 is unit 3, the other episode is number
    // 2, and leaving is allowed.
    switch (c.move) {
    case Move::Shot:
        EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 3);
        EXPECT_EQ(shot_table(*page)->currentIndex().row(), 2);
        break;
    case Move::Episode:
        EXPECT_EQ(page->current_episode()->value("episode_index", 0), 2);
        break;
    case Move::Leave:
        EXPECT_TRUE(left);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, SaveThenMove,
                         ::testing::Values(SaveCase{"NextShot", Move::Shot, false},
                                           SaveCase{"NextShotStoreFails", Move::Shot, true},
                                           SaveCase{"OtherEpisode", Move::Episode, false},
                                           SaveCase{"OtherEpisodeStoreFails", Move::Episode, true},
                                           SaveCase{"LeaveThePage", Move::Leave, false},
                                           SaveCase{"LeaveThePageStoreFails", Move::Leave, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an edit elsewhere refills the list -----------------------------------------------------------------

enum class After { Nothing, Keep, Take };

// `after` says which button of the notice is pressed. It is Nothing where the prompt did not
// change, as the test returns before that step.
struct RefillCase {
    const char* name;
    bool prompt_changed; // the shot's stored prompt changed before the edit's read
    int bind_episode;    // where the picture goes: the typed shot (1) or a shot of episode 2
    After after;
};

void PrintTo(const RefillCase& c, std::ostream* out) {
    *out << c.name;
}

class RefillUnderATypedPrompt : public TypedPromptTest, public ::testing::WithParamInterface<RefillCase> {};

// Binds a picture while the typed text is unsaved, which refills the list. The text has to stay on
// shot 2 without a question; only a prompt rewritten underneath brings up the notice, and its two
// buttons then settle which text wins.
TEST_P(RefillUnderATypedPrompt, KeepsTheTextOnItsShot) {
    const RefillCase& c = GetParam();
    auto page = typed_page();
    // The rewritten prompt as the page shows it: the stored text below has CHR_LINWAN and LOC_ROOM
    // where this one has 林晚 and 林晚的房间.
    const QString fresh = QStringLiteral("第2镜：林晚 在 林晚的房间 把相册锁进木箱。");
    if (c.prompt_changed) {
        // Another writer rewrote the shot's prompt; the page has not read it yet.
        Json workspace = *engine->get_current(ctx);
        for (Json& unit : workspace["episodes"][0]["units"]) {
            if (unit.value("unit_index", 0) == 2) {
                unit["ai_prompt_original"] = "第2镜：CHR_LINWAN 在 LOC_ROOM 把相册锁进木箱。";
                unit["copy_prompt"] = unit["ai_prompt_original"];
            }
        }
        // `workspace` is a local copy, so the rewrite counts only once it is stored as a new
        // revision. It bypasses the page's own edits.
        StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    }
    // A picture bound to the room; after it the page stays on the typed shot.
    const std::filesystem::path picture = dir / "room.png";
    QImage image(4, 4, QImage::Format_RGB32);
    // A QImage made from a size and format starts with uninitialised pixels.
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    // Episode 1 goes with unit 2, the typed shot itself; episode 2 goes with unit 1, a shot the
    // page is not showing.
    asset_edits(*page)->bind_reference_file(
        QString::fromStdString(picture.string()),
        AssetBindTarget{c.bind_episode, c.bind_episode == 1 ? 2 : 1, "LOC_ROOM", "基础状态", "林晚的房间"});
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(calls_named("bind").size(), 1u);
    EXPECT_EQ(page->current_episode()->value("episode_index", 0), 1);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
    EXPECT_TRUE(prompt_editor(*page)->dirty());
    EXPECT_TRUE(prompts->save_questions.empty());
    EXPECT_EQ(prompt_editor(*page)->newer_prompt().has_value(), c.prompt_changed);
    if (!c.prompt_changed) {
        // The notice may not exist yet when there was nothing to tell, so null counts as hidden.
        EXPECT_TRUE(prompt_editor(*page)->notice() == nullptr || prompt_editor(*page)->notice()->isHidden());
        EXPECT_TRUE(save_prompt_button(*page)->isEnabled());
        return;
    }
    EXPECT_EQ(*prompt_editor(*page)->newer_prompt(), fresh);
    EXPECT_FALSE(prompt_editor(*page)->notice()->isHidden());
    // While the choice is open the ordinary save is off, so the newer prompt is not overwritten
    // without the user choosing to.
    EXPECT_FALSE(save_prompt_button(*page)->isEnabled());
    EXPECT_TRUE(calls_named("save").empty());

    // Keeping saves the typed text as the shot's override, so there is an edit to wait for. Taking
    // the new prompt only refills the editor and records no save.
    if (c.after == After::Keep) {
        prompt_editor(*page)->notice()->keep_button()->click();
        ASSERT_TRUE(edits_over(*page));
        EXPECT_EQ(calls_named("save"), std::vector<std::string>{"save:1:2:" + TYPED.toStdString()});
        EXPECT_EQ(stored_unit(1, 2).value("manual_prompt_override", ""), TYPED.toStdString());
        EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
    } else {
        prompt_editor(*page)->notice()->take_button()->click();
        EXPECT_TRUE(calls_named("save").empty());
        EXPECT_EQ(video_prompt(*page)->toPlainText(), fresh);
        EXPECT_FALSE(stored_unit(1, 2).contains("manual_prompt_override"));
    }
    EXPECT_FALSE(prompt_editor(*page)->dirty());
    EXPECT_FALSE(prompt_editor(*page)->newer_prompt().has_value());
    EXPECT_TRUE(prompt_editor(*page)->notice()->isHidden());
}

// Units that carry another episode's number (a copied workspace): the typed text belongs to the episode
// the page shows, and a refill keeps the page there.
TEST_F(TypedPromptTest, TheHeldTextBelongsToTheShownEpisode) {
    Json first = units(3);
    Json second = units(2);
    // Loops over pointers because an initializer list of Json values would hold copies, and the
    // changes would be lost.
    for (Json* list : {&first, &second}) {
        for (Json& unit : *list) {
            unit["episode_index"] = 1;
        }
    }
    write_workspace(
        Json::array({make_episode(1, first, "READY_FOR_REVIEW", 3, 3, 2, 2), make_episode(2, second)}));
    set_key();
    auto page = make_page();
    choose_mode(*page, 1);
    episode_combo(*page)->setCurrentIndex(episode_combo(*page)->findData(2));
    // The switch has to finish before the row is selected, or the text could be typed into episode
    // 1's shot.
    ASSERT_TRUE(switched(*page));
    shot_table(*page)->selectRow(1);
    video_prompt(*page)->setPlainText(TYPED);
    ASSERT_TRUE(prompt_editor(*page)->dirty());

    const std::filesystem::path picture = dir / "room.png";
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    // Binds to shot 1 of the shown episode while the text is held for shot 2, so the refill
    // touches the same list but not the typed shot.
    asset_edits(*page)->bind_reference_file(QString::fromStdString(picture.string()),
                                            AssetBindTarget{2, 1, "LOC_ROOM", "基础状态", "林晚的房间"});
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(calls_named("bind").size(), 1u);
    EXPECT_EQ(page->current_episode()->value("episode_index", 0), 2);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    EXPECT_EQ(video_prompt(*page)->toPlainText(), TYPED);
    EXPECT_TRUE(prompt_editor(*page)->dirty());

    // Saved, it goes into the shown episode's shot.
    ASSERT_TRUE(prompt_edits(*page)->save());
    ASSERT_TRUE(edits_over(*page));
    // The unit itself says episode 1. A save that took the number from there would read
    // "save:1:2:" and land in the other episode.
    EXPECT_EQ(calls_named("save"), std::vector<std::string>{"save:2:2:" + TYPED.toStdString()});
    EXPECT_EQ(stored_unit(2, 2).value("manual_prompt_override", ""), TYPED.toStdString());
    EXPECT_FALSE(prompt_editor(*page)->dirty());
}

// The picture goes once to each episode with the prompt unchanged and once to each with it
// changed, and each button of the notice is pressed in one case.
INSTANTIATE_TEST_SUITE_P(Cases, RefillUnderATypedPrompt,
                         ::testing::Values(RefillCase{"SameShotSamePrompt", false, 1, After::Nothing},
                                           RefillCase{"OtherEpisodeSamePrompt", false, 2, After::Nothing},
                                           RefillCase{"ChangedPromptKeepMine", true, 2, After::Keep},
                                           RefillCase{"ChangedPromptTakeNew", true, 1, After::Take}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zorvan::test
