// Canvas push and pull from the step-7 page against the loopback fake canvas at the project's canvas
// address: controls and ticks, the problem box, inspect → conflict question → push, the push memory,
// the board title and id, pulling into the canvas results folder, and the navigation lock.
#include "asset_unit_fixture.h"

#include "core/files.h"
#include "core/text.h"
#include "fakes/fake_canvas_service.h"
#include "services/canvas/infinite_canvas_preference.h"
#include "support/test_support.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/storyboard/infinite_canvas_bridge_worker.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;
using Prefs = InfiniteCanvasPreferenceService;

// Drives the canvas panel of a storyboard page against a fake canvas server and checks three
// things: what the user is shown, what the server holds and what the preferences remember. The
// fixture replaces the panel's dialogs with hooks that record their arguments, so a typical test
// clicks, waits until the panel has no worker, then reads the recorded vectors. A push records a
// board for the episode and for the pushed units, and a pull starts from that record, which the
// pull tests write by hand. The last test runs a bridge worker on its own, without a page.
struct ShownResult {
    QWidget* parent;
    QString page_url;
    bool reused;
    Json counts;
};

// Shared state of the page tests. The vectors fill up over a whole test, so a test that pushes
// twice looks at the entry it means, or compares with a count taken beforehand.
class CanvasPanelTest : public StoryboardAssetTest {
protected:
    FakeCanvasService fake;
    // The variable is set while the fixture is being constructed, before SetUp. The inherited dir
    // already exists then, because base classes are constructed before members.
    EnvGuard results_env{"PELMORA_CANVAS_RESULTS_DIR", (dir / "results").string()};
    // Stands in for the embedded canvas window. A push has to find it through the page's property
    // and use it as the parent of the result dialog.
    QWidget canvas_window;
    std::vector<Json> conflict_lists;
    // Answers for coming conflict questions, taken from the front. With none left the question
    // returns nullopt, which the panel treats as cancelling the push.
    std::deque<std::optional<Json>> conflict_answers;
    std::vector<ShownResult> results;
    std::vector<QString> canvas_pages;
    std::vector<QString> opened_folders;
    // Each change of the navigation lock after the page has loaded, in order: {true, false} is one
    // locked span.
    std::vector<bool> locks;

    // The base runs first because set_base_url needs a ready ctx. The hooks belong to the panel
    // class, not to one page, so they are in place before a test builds its page.
    void SetUp() override {
        StoryboardAssetTest::SetUp();
        Prefs::set_base_url(ctx, fake.base_url());
        CanvasPanelHooks hooks;
        hooks.resolve_conflicts = [this](QWidget*, const Json& conflicts) -> std::optional<Json> {
            conflict_lists.push_back(conflicts);
            // A test that expects no question therefore does not hang on a dialog; it sees the
            // unexpected entry in conflict_lists.
            if (conflict_answers.empty()) {
                return std::nullopt;
            }
            // Copied before pop_front, which would leave a reference to the front element
            // dangling.
            std::optional<Json> answer = conflict_answers.front();
            conflict_answers.pop_front();
            return answer;
        };
        hooks.show_push_result = [this](QWidget* parent, const QString& url, bool reused,
                                        const Json& counts) {
            results.push_back({parent, url, reused, counts});
        };
        // The embedded window, as the real one registers itself on its parent.
        hooks.show_canvas_page = [this](QWidget* parent, const QString& url) {
            canvas_pages.push_back(url);
            // The property sits on the parent that was passed in, and the QPointer in it turns
            // null if the window is destroyed.
            parent->setProperty(CANVAS_DIALOG_PROPERTY,
                                QVariant::fromValue(QPointer<QWidget>(&canvas_window)));
        };
        hooks.open_folder = [this](const QString& folder) { opened_folders.push_back(folder); };
        StoryboardCanvasPanel::set_hooks_for_tests(std::move(hooks));
    }
    // The hooks capture this fixture, so they are removed before it goes away; otherwise a later
    // page would call into a dead object.
    void TearDown() override {
        StoryboardCanvasPanel::set_hooks_for_tests({});
        StoryboardAssetTest::TearDown();
    }

    // Episode 1 of `count` units with bound references inside the project.
    std::unique_ptr<StoryboardWorkspacePage> page_with_units(int count,
                                                             std::optional<ProjectContext> as = {}) {
        // The three pictures are shared by all units of the episode, in the order person, room,
        // key, which become 图1, 图2 and 图3.
        const std::string person = project_image("linwan.png", "PERSON");
        const std::string room = project_image("room.png", "ROOM");
        const std::string key = project_image("key.png", "KEY");
        Json units = Json::array();
        for (int i = 1; i <= count; ++i) {
            units.push_back(export_unit(i, person, room, key));
        }
        // The workspace is stored under ctx before the page exists, so that the page's first load
        // finds it. A context given in `as` changes what the page is told, not where the units are
        // stored.
        store_workspace(Json::array({make_episode(1, units)}));
        // The factory captures a local copy of the shared pointer, so the page's engine does not
        // depend on the fixture member staying unchanged.
        auto shared = engine;
        auto page = std::make_unique<StoryboardWorkspacePage>(as.value_or(ctx), nullptr, nullptr,
                                                              [shared] { return shared; });
        page->resize(1100, 760);
        EXPECT_TRUE(loaded(*page));
        // Connected after the load has finished, so the recorded changes come from the test's own
        // actions.
        QObject::connect(page.get(), &StoryboardPageBase::navigation_lock_changed,
                         [this](bool locked) { locks.push_back(locked); });
        return page;
    }

    // Rows count from 0 and units from 1: in an episode built by page_with_units, row 2 is unit 3.
    // Setting the check state on the item lets the panel react as it would to a click in the cell.
    static void tick(StoryboardWorkspacePage& page, int row, bool ticked = true) {
        shot_item(page, row, 0).setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }

    // Returns false if the worker is still there when spin_until gives up, so callers assert on
    // the result.
    static bool settled(StoryboardWorkspacePage& page) {
        return spin_until([&] { return canvas_panel(page)->worker() == nullptr; });
    }

    // Pushes through the button and waits for the inspection and the push.
    static void push(StoryboardWorkspacePage& page) {
        push_canvas_button(page)->click();
        // A fatal failure here leaves this helper but not the calling test, which goes on to its
        // own checks.
        ASSERT_TRUE(settled(page));
    }

    // An empty string means that no board is recorded for episode 1; tests assert it is not empty
    // before relying on a push.
    std::string episode_board() { return Prefs::episode_canvas_for(ctx, 1).value("canvas_id", ""); }

    // Changes what the board shows for one unit, as a user of the canvas would.
    void edit_prompt_on_board(const std::string& board, const std::string& key) {
        fake.edit_board(board, [&](Json& content) {
            for (Json& node : content["nodes"]) {
                // The type is checked as well as the unit key, because image nodes carry the same
                // key and must stay as they are.
                if (node.value("manga_unit_key", "") == key && node.value("type", "") == "smart-prompt") {
                    node["text"] = "画布上改过的分镜词";
                }
            }
        });
    }

    // Counts since the server started or its request list was last cleared, so tests compare two
    // readings instead of expecting a fixed number.
    std::size_t board_saves() { return fake.requests_to("PUT", "/api/canvases/").size(); }
};

// The label depends on the number of ticks: none means the current unit, one gives the 所选 wording,
// and two or more give the 批量 wording with the count.
TEST_F(CanvasPanelTest, ButtonLabelsAndStatesFollowTheTicks) {
    auto page = page_with_units(4);
    QPushButton* push_button = push_canvas_button(*page);
    EXPECT_EQ(push_button->text(), "送到智能画布");
    EXPECT_TRUE(push_button->isEnabled()); // the current unit has segments
    EXPECT_TRUE(canvas_select_all_button(*page)->isEnabled());
    EXPECT_FALSE(canvas_clear_selection_button(*page)->isEnabled());
    EXPECT_FALSE(pull_canvas_button(*page)->isEnabled());
    EXPECT_TRUE(canvas_settings_button(*page)->isEnabled());

    tick(*page, 2);
    EXPECT_EQ(push_button->text(), "推送所选 1 个单元");
    EXPECT_TRUE(canvas_clear_selection_button(*page)->isEnabled());
    tick(*page, 0);
    tick(*page, 3);
    EXPECT_EQ(push_button->text(), "批量推送 3 个单元");
    // Keys are {episode, unit}. Ticked rows 2, 0 and 3 become units 3, 1 and 4, and the set sorts
    // them, so the order of ticking does not show.
    EXPECT_EQ(canvas_panel(*page)->checked_keys(),
              (std::set<StoryboardWorkspacePage::UnitKey>{{1, 1}, {1, 3}, {1, 4}}));
    tick(*page, 3, false);
    EXPECT_EQ(push_button->text(), "批量推送 2 个单元");

    canvas_clear_selection_button(*page)->click();
    EXPECT_EQ(push_button->text(), "送到智能画布");
    EXPECT_TRUE(canvas_panel(*page)->checked_keys().empty());
    canvas_select_all_button(*page)->click();
    EXPECT_EQ(push_button->text(), "批量推送 4 个单元");
    EXPECT_EQ(canvas_panel(*page)->checked_keys().size(), 4u);
    // A refill keeps the ticks of the shown episode.
    shot_router(*page)->fill_shots();
    EXPECT_EQ(shot_item(*page, 3, 0).checkState(), Qt::Checked);
    EXPECT_EQ(push_button->text(), "批量推送 4 个单元");
}

// One unready unit holds back the whole batch: unit 1 is complete, yet it is not sent either.
TEST_F(CanvasPanelTest, ProblemsBlockTheBatchBeforeAnythingIsSent) {
    auto page = page_with_units(3);
    // The message further down names just the second picture of this unit; the third is skipped,
    // and a skipped picture is not a problem.
    Json missing = export_unit(2, project_image("linwan.png", "P"), "", "SKIPPED");
    store_workspace(
        Json::array({make_episode(1, Json::array({shot_router(*page)->current_unit().value(), missing}))}));
    page->_load_episode_choices(1);
    tick(*page, 0);
    tick(*page, 1);
    // Whatever was requested while the page loaded is dropped, so the empty list below speaks for
    // push_units alone.
    fake.clear_requests();
    canvas_panel(*page)->push_units();
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"所选分镜暂时不能送到画布|以下内容还没有准备好：\n第2个10秒单元：图2｜林"
                                    "晚的房间\n\n请补齐后再批量推送，本次没有提交任何分镜。"}));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(canvas_panel(*page)->worker(), nullptr);
}

// A bound picture past the limits is named with its size, as the picture rule says it everywhere.
TEST_F(CanvasPanelTest, ABoundPicturePastTheLimitsIsNamedWithItsSize) {
    auto page = page_with_units(1);
    for (const test::PictureCase& c : test::picture_cases(false)) {
        // The shared picture cases cover several kinds of refusal; those about size are picked out
        // by their wording.
        if (c.refusal.find("太大") == std::string::npos) {
            continue;
        }
        files::write_bytes(ctx.root / "assets" / "reference" / c.name, c.bytes);
        std::vector<QString> problems;
        // Problems come back through the out parameter and the payload is ignored. The other two
        // references are skipped, so the list can hold just the oversized picture.
        canvas_panel(*page)->unit_payload(export_unit(1, "assets/reference/" + c.name, "SKIPPED", "SKIPPED"),
                                          problems);
        EXPECT_EQ(problems, (std::vector<QString>{
                                QStringLiteral("第1个10秒单元：图1｜林晚（") +
                                QString::fromStdString(text::replace_all(c.refusal, "{name}", "参考图")) +
                                QStringLiteral("请重新上传）")}))
            << c.label;
    }
}

// Labels follow the position of the reference, not its place among the pictures sent. With the
// second one skipped, the two images are 图1 and 图3; closing the gap would make the numbers
// disagree with a prompt that refers to pictures by number.
TEST_F(CanvasPanelTest, PayloadLabelsKeepTheGapOfASkippedReference) {
    auto page = page_with_units(1);
    Json unit = export_unit(1, project_image("linwan.png", "P"), "SKIPPED", project_image("key.png", "K"));
    std::vector<QString> problems;
    const Json payload = canvas_panel(*page)->unit_payload(unit, problems);
    EXPECT_TRUE(problems.empty());
    // Fatal on a mismatch, since the lines below index both entries.
    ASSERT_EQ(payload["images"].size(), 2u);
    EXPECT_EQ(payload["images"][0][0], "图1｜林晚");
    EXPECT_EQ(payload["images"][1][0], "图3｜旧钥匙");
    // An image entry is a pair of label and absolute path, although the unit may store the path
    // relative to the project root.
    EXPECT_EQ(payload["images"][1][1], (ctx.root / "assets" / "reference" / "key.png").string());
    EXPECT_EQ(payload["project_id"], ctx.project_id);
    EXPECT_EQ(payload["project_name"], "分镜测试");
    EXPECT_EQ(payload["title"], "单元1");
    EXPECT_EQ(payload["duration_seconds"], 10);
    EXPECT_EQ(payload["prompt"], "【参考图】图1：林晚\n图2：林晚的房间\n【0-10秒】林晚拿起旧钥匙。");
}

// A unit changed on the board alone is kept without a question, while a unit unchanged there is
// updated. The result counts and the push memory must both show that difference.
TEST_F(CanvasPanelTest, PushCreatesTheBoardAndALaterPushPreservesAUnitChangedOnTheBoard) {
    auto page = page_with_units(3);
    shot_table(*page)->selectRow(2); // unit 3 is current, units 2 and 1 ticked
    tick(*page, 1);
    tick(*page, 0);
    push(*page);
    EXPECT_TRUE(conflict_lists.empty());
    EXPECT_EQ(progress_label(*page)->text(),
              "已创建本集智能画布：处理2个分镜，自动更新0个，保留0个，确认覆盖0个。");
    const std::string board = episode_board();
    ASSERT_FALSE(board.empty());
    EXPECT_EQ(Prefs::episode_canvas_for(ctx, 1).value("title", ""), "分镜测试｜第1集｜制作画布");
    EXPECT_EQ(fake.board(board)->value("title", ""), "分镜测试｜第1集｜制作画布");
    for (int unit : {1, 2}) {
        const Json record = Prefs::last_push_for(ctx, 1, unit);
        EXPECT_EQ(record.value("canvas_id", ""), board);
        // One URL for each of the three bound references of the unit.
        EXPECT_EQ(record.at("pushed_urls").size(), 3u);
    }
    // Ticks take precedence over the current unit: unit 3 is selected but not ticked, so it is not
    // pushed.
    EXPECT_TRUE(Prefs::last_push_for(ctx, 1, 3).empty());
    ASSERT_EQ(canvas_pages.size(), 1u);
    EXPECT_TRUE(canvas_pages[0].contains("/static/smart-canvas.html?id=" + QString::fromStdString(board)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].parent, &canvas_window); // over the canvas window that the push opened
    EXPECT_EQ(results[0].page_url, canvas_pages[0]);
    EXPECT_FALSE(results[0].reused);
    EXPECT_EQ(results[0].counts["created"], 2);
    EXPECT_FALSE(generation_run(*page)->locked());
    // Two locked spans, one for the inspection and one for the push that follows it.
    EXPECT_EQ(locks, (std::vector<bool>{true, false, true, false}));

    // Unit 1 changed on the board since; its memory is marked to see whether it is written again.
    edit_prompt_on_board(board, "1:1");
    // The marker title replaces the real record. If the second push wrote unit 1 again, 旧记录 would
    // be gone; for unit 2 the proper title is expected.
    Prefs::remember_push(ctx, 1, 1, board, "旧记录", {"/old"});
    push(*page);
    EXPECT_TRUE(conflict_lists.empty());
    EXPECT_EQ(progress_label(*page)->text(),
              "已更新本集智能画布：处理2个分镜，自动更新1个，保留1个，确认覆盖0个。");
    EXPECT_EQ(Prefs::last_push_for(ctx, 1, 1).value("title", ""), "旧记录");
    EXPECT_EQ(Prefs::last_push_for(ctx, 1, 2).value("title", ""), "分镜测试｜第1集｜制作画布");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].reused);
    EXPECT_EQ(results[1].counts["preserved"], 1);
    // The board keeps the canvas user's text for the preserved unit.
    bool kept = false;
    const Json stored = fake.board(board).value();
    for (const Json& node : stored.at("nodes")) {
        kept = kept ||
               (node.value("manga_unit_key", "") == "1:1" && node.value("text", "") == "画布上改过的分镜词");
    }
    EXPECT_TRUE(kept);
}

// Changing both the board and the unit makes a conflict, which has to be put to the user.
// Cancelling leaves the board, the preferences and the result list as they were; accepting saves
// the board once.
TEST_F(CanvasPanelTest, ACancelledConflictWritesNothingAndAnAcceptedOneOverwrites) {
    auto page = page_with_units(1);
    push(*page);
    const std::string board = episode_board();
    ASSERT_FALSE(board.empty());
    // All canvas preferences are compared later, not just the record of unit 1, so a stray write
    // elsewhere would show too.
    const Json memory = Prefs::get(ctx);

    // Changed on both sides: the board and the unit's prompt.
    edit_prompt_on_board(board, "1:1");
    engine->save_unit_prompt_override(ctx, 1, 1, "林晚在雨夜里拿起旧钥匙。");
    // The override went straight to the engine, so the page must reload to push the new prompt.
    page->_load_episode_choices(1);
    // The first push has already saved the board and shown a result, so both counts are taken here
    // as the starting point.
    const std::size_t saves = board_saves();
    const std::size_t shown = results.size();
    // No answer is queued, so the hook returns nullopt and the push is cancelled.
    push(*page);
    ASSERT_EQ(conflict_lists.size(), 1u);
    ASSERT_EQ(conflict_lists[0].size(), 1u);
    EXPECT_EQ(conflict_lists[0][0]["unit_key"], "1:1");
    EXPECT_EQ(conflict_lists[0][0]["status"], "conflict");
    EXPECT_EQ(progress_label(*page)->text(), "已取消推送，画布内容没有改变。");
    EXPECT_EQ(board_saves(), saves);
    EXPECT_EQ(Prefs::get(ctx), memory);
    EXPECT_EQ(results.size(), shown);

    // An answer maps the unit key, written episode:unit, to the decision for that unit.
    conflict_answers.push_back(Json{{"1:1", "overwrite"}});
    push(*page);
    EXPECT_EQ(board_saves(), saves + 1);
    EXPECT_EQ(progress_label(*page)->text(),
              "已更新本集智能画布：处理1个分镜，自动更新0个，保留0个，确认覆盖1个。");
}

TEST_F(CanvasPanelTest, AProjectWithoutANameTitlesItsBoardPelmora) {
    ProjectContext nameless = ctx;
    // A name made of spaces counts as no name. The project id and database stay those of ctx, so
    // episode_board still finds the push.
    nameless.name = "  ";
    auto page = page_with_units(1, nameless);
    push(*page);
    EXPECT_EQ(fake.board(episode_board())->value("title", ""), "Pelmora｜第1集｜制作画布");
}

// With no board recorded for the episode, the push looks at the last push of the units being sent.
// Unit 3 is ticked before unit 2, yet the board of unit 2 is used: unit order decides, not tick
// order.
TEST_F(CanvasPanelTest, TheBoardIsFoundThroughTheFirstUnitsLastPush) {
    const std::string found = fake.add_board(Json{{"title", "早先的画布"}});
    const std::string other = fake.add_board(Json{{"title", "另一张画布"}});
    auto page = page_with_units(3);
    Prefs::remember_push(ctx, 1, 2, found, "早先的画布", {});
    Prefs::remember_push(ctx, 1, 3, other, "另一张画布", {});
    tick(*page, 2);
    tick(*page, 1);
    push(*page);
    EXPECT_EQ(episode_board(), found);
    EXPECT_FALSE(fake.board(found)->at("nodes").empty());
    // The other board must stay empty, which shows that the units were not spread over their
    // separate boards.
    EXPECT_TRUE(fake.board(other)->at("nodes").empty());
}

TEST_F(CanvasPanelTest, PullNeedsAPushOfTheCurrentUnit) {
    const std::string board = fake.add_board(Json{{"title", "板"}});
    auto page = page_with_units(2);
    // Written after the page was built, so the row selection that follows is what makes the panel
    // look at the record.
    Prefs::remember_push(ctx, 1, 2, board, "板", {});
    shot_table(*page)->selectRow(1);
    EXPECT_TRUE(pull_canvas_button(*page)->isEnabled());
    shot_table(*page)->selectRow(0);
    EXPECT_FALSE(pull_canvas_button(*page)->isEnabled());
    // Called directly because click() does nothing on a disabled button. The panel has to refuse
    // on its own and start no worker.
    canvas_panel(*page)->pull_unit();
    EXPECT_EQ(
        message_texts(),
        (std::vector<QString>{"还没有可拉回的画布|请先把当前单元送到智能画布，在里面生成后再拉回或下载。"}));
    EXPECT_EQ(canvas_panel(*page)->worker(), nullptr);
}

// Starts from a board as it looks after a push and some work on it, without pushing. board_with
// must run before the page is built, so that the page finds the remembered push and enables the
// pull button.
class CanvasPullTest : public CanvasPanelTest {
protected:
    std::string board;

    // Kept so that the saved file can be compared byte for byte with what the server handed out.
    const std::string generated_picture = test::picture_bytes("PNG", 16, 12);

    // A board with unit 1's reference and its generate node holding `results`.
    void board_with(Json generated) {
        fake.put_file("/assets/uploads/ref.png", test::picture_bytes("PNG"));
        fake.put_file("/output/gen.png", generated_picture);
        // The generate node has the same unit key as the reference and is connected from it. The
        // reference image is present in every pull test and must not be counted as a result.
        board = fake.add_board(
            Json{{"title", "板"},
                 {"nodes",
                  Json::array({Json{{"id", "ref1"},
                                    {"type", "smart-image"},
                                    {"manga_unit_key", "1:1"},
                                    {"manga_ref", "图1"},
                                    {"images", {Json{{"url", "/assets/uploads/ref.png"}, {"name", "图1"}}}}},
                               Json{{"id", "gen1"},
                                    {"type", "smart-image"},
                                    {"manga_unit_key", "1:1"},
                                    {"title", "生成"},
                                    {"images", std::move(generated)}}})},
                 {"connections", Json::array({Json{{"from", "ref1"}, {"to", "gen1"}}})}});
        // Without this record the pull would be refused for lack of a push. It also lists the
        // reference's URL as one that was pushed.
        Prefs::remember_push(ctx, 1, 1, board, "板", {"/assets/uploads/ref.png"});
    }
};

// An empty result list leaves just the pushed reference on the board. That is reported as a
// failure with a warning, no folder is opened, and the button is usable again for another try.
TEST_F(CanvasPullTest, OnlyTheUnitsOwnReferencesIsAFailureWithTheClientsText) {
    board_with(Json::array());
    auto page = page_with_units(1);
    pull_canvas_button(*page)->click();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(progress_label(*page)->text(), "vuda操作没有完成。");
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(message_texts()[0],
              "vuda操作失败|这张画布上还没有新的生成结果。请先在vuda里出图或出视频，再拉回。");
    EXPECT_TRUE(opened_folders.empty());
    EXPECT_TRUE(pull_canvas_button(*page)->isEnabled());
}

TEST_F(CanvasPullTest, ResultsGoIntoTheProjectsFolderBelowTheResultsRootAndTheFolderOpens) {
    board_with(Json::array({"/output/gen.png"}));
    auto page = page_with_units(1);
    pull_canvas_button(*page)->click();
    // Read straight after the click, before events are processed again, so the closing text cannot
    // have replaced it yet.
    EXPECT_EQ(progress_label(*page)->text(), "正在从vuda拉回生成结果……");
    ASSERT_TRUE(settled(*page));
    // The path is built from the results root, the project name, and the episode and unit numbers.
    const fs::path folder = dir / "results" / "分镜测试" / "第1集_第1单元";
    ASSERT_TRUE(fs::is_directory(folder));
    // The default-constructed iterator is the end of the listing, so the vector takes in the whole
    // folder.
    std::vector<fs::path> saved{fs::directory_iterator(folder), fs::directory_iterator()};
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(files::read_bytes(saved[0]), generated_picture);
    const QString shown = QString::fromStdString(folder.string());
    EXPECT_EQ(opened_folders, (std::vector<QString>{shown}));
    EXPECT_EQ(progress_label(*page)->text(), "已从画布拉回1个文件：" + shown);
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"已从画布拉回|已保存1个生成结果到：\n" + shown +
                                    "\n\n视频也可直接在智能画布里下载。尾帧图可拖到右侧资产上绑定。"}));
}

TEST_F(CanvasPullTest, AResultNamedAsAPictureThatIsNoneIsNotSavedAndTheFailureNamesIt) {
    // The good picture comes first, so the failure happens after one file has already been
    // fetched.
    board_with(Json::array({"/output/gen.png", Json{{"url", "/output/fake.png"}, {"name", "fake.png"}}}));
    fake.put_file("/output/fake.png", "<html>找不到文件</html>");
    auto page = page_with_units(1);
    pull_canvas_button(*page)->click();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(message_texts(), (std::vector<QString>{"vuda操作失败|拉回文件失败：“fake.png”不是可读取的图片。"
                                                     "本次拉回没有保存任何文件。"}));
    EXPECT_TRUE(opened_folders.empty());
    // A pull that fails part-way keeps nothing: not the picture fetched before it, not the text.
    const fs::path folder = dir / "results" / "分镜测试" / "第1集_第1单元";
    std::vector<std::string> names;
    // directory_iterator throws if the folder does not exist, so this also requires the folder to
    // be there after the failed pull, only empty.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(names.empty());
}

// Holds the worker inside a request, so that the locked state can be checked for as long as needed
// without depending on timing.
TEST_F(CanvasPullTest, NavigationIsLockedWhileTheWorkerRuns) {
    board_with(Json::array({"/output/gen.png"}));
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    // Atomic because the hook sets it on the thread serving the request while the test thread
    // polls it.
    std::atomic<bool> held{false};
    fake.set_request_hook([&](const CanvasRequest& request, FakeCanvasService&) {
        // rfind with position 0 matches at the start alone, so this lets through requests whose
        // path does not begin with the canvas prefix, such as the download of the picture.
        if (request.path.rfind("/api/canvases/", 0) != 0) {
            return;
        }
        held = true;
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return open; });
    });
    auto page = page_with_units(1);
    pull_canvas_button(*page)->click();
    // Once a request is held, the worker is certain to be running and cannot finish before the
    // gate opens.
    ASSERT_TRUE(spin_until([&] { return held.load(); }));
    EXPECT_TRUE(generation_run(*page)->locked());
    EXPECT_EQ(locks, (std::vector<bool>{true}));
    for (QPushButton* button : {push_canvas_button(*page), pull_canvas_button(*page),
                                canvas_select_all_button(*page), canvas_settings_button(*page)}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
    // A second action while busy does nothing.
    canvas_panel(*page)->pull_unit();
    canvas_panel(*page)->push_units();
    {
        // The flag changes under the mutex so that a waiter cannot check it and then miss the
        // notification. It stays true, so later requests pass without waiting.
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(settled(*page));
    EXPECT_FALSE(generation_run(*page)->locked());
    EXPECT_EQ(locks, (std::vector<bool>{true, false}));
    EXPECT_TRUE(canvas_settings_button(*page)->isEnabled());
    // One folder opened means the pull tried while busy was dropped, not queued for later.
    EXPECT_EQ(opened_folders.size(), 1u);
    // The hook refers to local variables of this test, while the server belongs to the fixture and
    // outlives them.
    fake.set_request_hook({});
}

// Each case breaks one rule: a known action with an address outside the loopback, then a loopback
// address with an unknown action. The second must report the action, not a failed connection.
TEST(CanvasBridgeWorker, EveryFailureIsReportedWithItsText) {
    struct Case {
        const char* action;
        const char* address;
        const char* message;
    } cases[] = {
        {"pull", "http://10.0.0.8:3000", "智能画布只允许连接本机 localhost/127.0.0.1 地址。"},
        {"rename", "http://127.0.0.1:9", "不支持的画布操作：rename"},
    };
    for (const auto& c : cases) {
        // A new worker for each case, so no state or connection carries over from the one before.
        InfiniteCanvasBridgeWorker worker(QString::fromUtf8(c.action), QString::fromUtf8(c.address),
                                          Json{{"canvas_id", "x"}});
        QString failure;
        bool ended = false;
        QObject::connect(&worker, &InfiniteCanvasBridgeWorker::failed,
                         [&](const QString& text) { failure = text; });
        QObject::connect(&worker, &InfiniteCanvasBridgeWorker::finished, [&] { ended = true; });
        worker.start();
        // Waits for finished rather than failed, which also shows that a worker that fails still
        // comes to an end.
        ASSERT_TRUE(spin_until([&] { return ended; }));
        EXPECT_EQ(failure.toStdString(), c.message) << c.action;
    }
}

} // namespace
} // namespace zorvan::test
