// Edits of the step-7 page (bind, skip, approve, prompt save and restore, face sculpt) on the edit
// worker: every engine call off the GUI thread, the locked look while one runs, clicks meanwhile queued
// and applied in order, errors shown, the quit waiting for them, and a process killed in the middle of
// an edit keeping every revision it had committed.
#include "asset_unit_fixture.h"

#include "core/json_text.h"
#include "db/session.h"
#include "platform/process.h"
#include "services/project_opening.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/reference_drop_zone.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

class EditWorkerTest : public StoryboardAssetTest {
protected:
    std::vector<bool> locks;

    // Episode 1: unit 1 plain, unit 2 rich (shown); episode 2 plain.
    std::unique_ptr<StoryboardWorkspacePage> page_on_rich_unit() {
        store_workspace(Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2)})),
                                     make_episode(2, Json::array({make_unit(1)}))}));
        auto page = make_page();
        QObject::connect(page.get(), &StoryboardPageBase::navigation_lock_changed,
                         [this](bool locked) { locks.push_back(locked); });
        shot_table(*page)->selectRow(1);
        return page;
    }

    Json stored_binding(int position) {
        return workspace()->at("episodes")[0]["units"][1]["asset_bindings"][position];
    }

    // Binds the heroine's face master with the engine holding the edit, and waits until it runs.
    void start_held_bind(StoryboardWorkspacePage& page) {
        select_asset(page, "林晚", "五官身份母版");
        engine->hold_edits = true;
        asset_edits(page)->bind_reference_file(QString::fromStdString(image("first.png").string()));
        ASSERT_TRUE(spin_until([&] { return engine->edit_waiting(); }));
    }
};

TEST_F(EditWorkerTest, EveryEditCallsTheEngineOffTheGuiThread) {
    auto page = page_on_rich_unit();
    set_face_sculpt_runner_for_tests([](FaceSculptDialog& dialog) {
        test::named<QPushButton>(dialog, "faceSculptApply")->click();
        return dialog.result();
    });
    struct Edit {
        const char* name;
        std::function<void(StoryboardWorkspacePage&)> click;
    };
    const std::vector<Edit> edits{
        {"bind",
         [&](StoryboardWorkspacePage& p) {
             select_asset(p, "林晚", "五官身份母版");
             asset_edits(p)->bind_reference_file(QString::fromStdString(image("master.png").string()));
         }},
        {"skip",
         [&](StoryboardWorkspacePage& p) {
             select_asset(p, "林晚的房间", "夜晚");
             skip_asset_button(p)->click();
         }},
        {"face_sculpt",
         [&](StoryboardWorkspacePage& p) {
             select_asset(p, "林晚", "五官身份母版");
             face_sculpt_button(p)->click();
         }},
        {"save",
         [](StoryboardWorkspacePage& p) {
             video_prompt(p)->setPlainText("第二镜改写");
             save_prompt_button(p)->click();
         }},
        {"restore", [](StoryboardWorkspacePage& p) { restore_prompt_button(p)->click(); }},
        {"approve", [](StoryboardWorkspacePage& p) { unit_actions(p)->approve_and_next(); }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        const std::size_t before = engine->edit_threads.size();
        edit.click(*page);
        ASSERT_TRUE(edits_over(*page));
        ASSERT_EQ(engine->edit_threads.size(), before + 1);
        EXPECT_EQ(engine->edit_threads.back(), std::make_pair(std::string(edit.name), false));
    }
    set_face_sculpt_runner_for_tests(nullptr);
    EXPECT_TRUE(prompts->messages.empty()) << message_texts().front().toStdString();
    EXPECT_EQ(stored_binding(1)["preparation_status"], "BOUND");
    EXPECT_EQ(stored_binding(5)["preparation_status"], "SKIPPED");
    EXPECT_TRUE(stored_binding(1).contains("face_sculpt"));
    EXPECT_EQ(workspace()->at("episodes")[0]["status"], "APPROVED");
    EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 2);
}

TEST_F(EditWorkerTest, ClicksDuringAnEditAreQueuedAndAppliedInOrderUnderOneLock) {
    auto page = page_on_rich_unit();
    ASSERT_NO_FATAL_FAILURE(start_held_bind(*page));

    // The page looks locked while the edit runs.
    EXPECT_TRUE(edit_queue(*page).active());
    EXPECT_TRUE(generation_run(*page)->locked());
    EXPECT_EQ(progress_label(*page)->text(), "正在保存参考图……");
    for (QWidget* control : std::initializer_list<QWidget*>{
             generate_button(*page), episode_combo(*page), approve_button(*page), save_prompt_button(*page),
             upload_asset_button(*page), skip_asset_button(*page), face_sculpt_button(*page),
             image_plugin_button(*page), export_episode_button(*page)}) {
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    }
    EXPECT_TRUE(video_prompt(*page)->isReadOnly());

    // What still arrives meanwhile (a drop, an image window's result, a key press) waits its turn.
    emit upload_asset_button(*page)->file_dropped(QString::fromStdString(image("second.png").string()));
    select_asset(*page, "林晚的房间", "夜晚");
    asset_edits(*page)->skip_asset_reference();
    unit_actions(*page)->approve_and_next();
    EXPECT_EQ(edit_queue(*page).waiting(), 3u);
    EXPECT_EQ(engine->calls.size(), 1u);

    engine->release_edits();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"bind:1:2:CHR_LINWAN:五官身份母版",
                                                       "bind:1:2:CHR_LINWAN:五官身份母版",
                                                       "skip:1:2:LOC_ROOM:夜晚", "approve:1"}));
    // The second picture is the one kept.
    EXPECT_EQ(stored_binding(1)["reference_image_path"], "assets/reference/CHR_LINWAN_2.png");
    EXPECT_EQ(stored_binding(5)["preparation_status"], "SKIPPED");
    EXPECT_EQ(locks, (std::vector<bool>{true, false}));
    EXPECT_TRUE(generate_button(*page)->isEnabled());
    EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 2);
    EXPECT_EQ(progress_label(*page)->text(), "本集已确认，已进入下一集。");
    EXPECT_TRUE(prompts->messages.empty());
}

// A control disabled while it has the keyboard focus would hand it to the next one, often a table that
// then repaints all its rows while the edit runs: the focus waits, and comes back after the edit.
TEST_F(EditWorkerTest, TheFocusOfAControlAnEditDisablesWaitsAndComesBack) {
    auto page = page_on_rich_unit();
    page->show();
    QApplication::setActiveWindow(page.get());
    select_asset(*page, "林晚", "五官身份母版");
    // The bind of a picture dropped while the focus is on the copy button beside the drop box.
    copy_asset_button(*page)->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(copy_asset_button(*page)->hasFocus());
    ASSERT_NO_FATAL_FAILURE(start_held_bind(*page));
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    engine->release_edits();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_TRUE(copy_asset_button(*page)->hasFocus());

    // A control the edit leaves disabled (an approved episode's button) passes the focus on as Tab would.
    approve_button(*page)->setEnabled(true);
    approve_button(*page)->setFocus(Qt::MouseFocusReason);
    unit_actions(*page)->approve_and_next();
    ASSERT_TRUE(edits_over(*page));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_NE(focused, approve_button(*page));
    EXPECT_TRUE(focused->isEnabled() && page->isAncestorOf(focused));
}

TEST_F(EditWorkerTest, AFailedEditShowsItsMessageAndTheQueueGoesOn) {
    auto page = page_on_rich_unit();
    select_asset(*page, "林晚", "五官身份母版");
    engine->failures["bind"] = "参考图目录不在当前项目中。";
    engine->hold_edits = true;
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("first.png").string()));
    ASSERT_TRUE(spin_until([&] { return engine->edit_waiting(); }));
    select_asset(*page, "林晚的房间", "夜晚");
    asset_edits(*page)->skip_asset_reference();
    engine->release_edits();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts(), (std::vector<QString>{"参考图没有保存|参考图目录不在当前项目中。"}));
    EXPECT_EQ(stored_binding(1)["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(stored_binding(5)["preparation_status"], "SKIPPED");
    EXPECT_EQ(progress_label(*page)->text(), "已跳过当前资产，已为你定位到下一个需要准备的参考图。");
    EXPECT_FALSE(generation_run(*page)->locked());
}

TEST_F(EditWorkerTest, AnUnsavedPromptIsStoredBeforeTheRunThatAskedForIt) {
    set_key();
    auto page = page_on_rich_unit();
    choose_mode(*page, 1);
    video_prompt(*page)->setPlainText("先保存的分镜词");
    engine->hold_edits = true;
    prompts->save_choices = {Prompter::SaveChoice::Save};
    engine->runs.push_back(FakeRun{});
    // The click returns only once the save has ended; while the store is held, no run has started.
    std::optional<int> runs_while_saving;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (engine->edit_waiting() && !runs_while_saving) {
            runs_while_saving = engine->generate_calls.load();
            engine->release_edits();
        }
    });
    poll.start();
    generate_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    poll.stop();
    EXPECT_EQ(runs_while_saving, 0); // the run waits for the save
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"save:1:2:先保存的分镜词"}));
    EXPECT_EQ(engine->generate_calls.load(), 1);
}

TEST_F(EditWorkerTest, TheQuitWaitsForTheRunningEditAndKeepsTheQueuedOnes) {
    auto page = page_on_rich_unit();
    ASSERT_NO_FATAL_FAILURE(start_held_bind(*page));
    select_asset(*page, "林晚的房间", "夜晚");
    asset_edits(*page)->skip_asset_reference();
    // A skip that would ask first (the key is used twice) cannot be asked about at the quit: it is left out.
    select_asset(*page, "旧钥匙", "基础母版");
    asset_edits(*page)->skip_asset_reference();
    // The edit is still held when the quit begins; it is let go from elsewhere.
    std::thread releaser([this] { engine->release_edits(); });
    page->shutdown(20000);
    releaser.join();
    EXPECT_EQ(stored_binding(1)["preparation_status"], "BOUND");
    EXPECT_EQ(stored_binding(5)["preparation_status"], "SKIPPED");
    EXPECT_EQ(stored_binding(2)["preparation_status"], "PENDING_IMAGE");
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_TRUE(prompts->messages.empty());
}

// After a bind the asset table keeps the bound row selected and in view, however far down it was.
TEST_F(EditWorkerTest, ABindKeepsTheBoundRowSelectedAndInView) {
    auto page = page_on_rich_unit();
    page->resize(1100, 560);
    page->show();
    QTableView* table = asset_table(*page);
    const int last = asset_rows(*page) - 1;
    ASSERT_GE(last, 3);
    const QString name = asset_item(*page, last, 2).text();
    const QString state = asset_item(*page, last, 4).text();
    table->selectRow(last);
    table->scrollToBottom();
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("last.png").string()));
    ASSERT_TRUE(edits_over(*page));
    const int bound = row_of(*page, name, state);
    ASSERT_GE(bound, 0);
    EXPECT_EQ(table->currentIndex().row(), bound);
    EXPECT_TRUE(table->selectionModel()->isRowSelected(bound, QModelIndex()));
    EXPECT_TRUE(spin_until([&] {
        return table->viewport()->rect().contains(table->visualRect(table->model()->index(bound, 0)));
    }));
    EXPECT_EQ(asset_panel(*page)->current_asset()->value("preparation_status", ""), "BOUND");
}

// The window lets a page go once its own work has ended; a page destroyed while an edit still runs
// and others wait stores them all the same, in order.
TEST_F(EditWorkerTest, APageDestroyedDuringAnEditStillStoresItAndTheQueuedOnes) {
    auto page = page_on_rich_unit();
    ASSERT_NO_FATAL_FAILURE(start_held_bind(*page));
    select_asset(*page, "林晚的房间", "夜晚");
    asset_edits(*page)->skip_asset_reference();
    unit_actions(*page)->approve_and_next();
    ASSERT_EQ(edit_queue(*page).waiting(), 2u);
    page.reset();
    engine->release_edits();
    ASSERT_TRUE(spin_until([&] { return engine->calls.size() == 3; }));
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"bind:1:2:CHR_LINWAN:五官身份母版",
                                                       "skip:1:2:LOC_ROOM:夜晚", "approve:1"}));
    EXPECT_EQ(stored_binding(1)["preparation_status"], "BOUND");
    EXPECT_EQ(stored_binding(5)["preparation_status"], "SKIPPED");
    EXPECT_TRUE(prompts->messages.empty());
}

// ---- a process killed in the middle of an edit ----

constexpr const char* KILL_ROOT_ENV = "ZORVAN_TEST_EDIT_KILL_ROOT";
constexpr const char* KILL_ID_ENV = "ZORVAN_TEST_EDIT_KILL_PROJECT";

// The document a revision stored, parsed back, and its stored hash.
// A revision as the store gives it back, beside the hash recorded when it was written.
std::pair<Json, std::string> stored_revision(const ProjectContext& ctx, const std::string& id) {
    const std::string hash = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        SQLite::Statement query(c, "SELECT content_hash FROM story_dossier_revisions WHERE id = ?");
        query.bind(1, id);
        if (!query.executeStep()) {
            throw std::runtime_error("no revision " + id);
        }
        return query.getColumn(0).getString();
    });
    const auto document = StoryDossierService().get_revision_content(ctx, id);
    if (!document) {
        throw std::runtime_error("unreadable revision " + id);
    }
    return {*document, hash};
}

std::vector<std::string> production_revisions(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        SQLite::Statement query(
            c, "SELECT id FROM story_dossier_revisions WHERE layer_type = 'PRODUCTION' ORDER BY version_no");
        std::vector<std::string> ids;
        while (query.executeStep()) {
            ids.push_back(query.getColumn(0).getString());
        }
        return ids;
    });
}

// The child: binds pictures through the page without end, noting each revision it has seen committed
// (id and digest, one line each), until the parent kills it.
TEST(EditKillChild, BindsUntilKilled) {
    const char* root = std::getenv(KILL_ROOT_ENV);
    const char* id = std::getenv(KILL_ID_ENV);
    if (root == nullptr || id == nullptr) {
        GTEST_SKIP() << "runs only as the child of EditKill";
    }
    const fs::path folder(root);
    ProjectContext ctx{id, "分镜测试", folder, folder / "project.db"};
    settings_store::set_file_for_tests(folder / "child_settings.ini");
    credential_vault::set_vault_for_tests(std::make_shared<credential_vault::InMemoryVault>());
    auto engine = std::make_shared<FakeStoryboardEngine>(ctx);
    StoryboardWorkspacePage page(ctx, nullptr, nullptr, [engine] { return engine; });
    loaded(page);
    shot_table(page)->selectRow(1);
    std::ofstream log(folder / "committed.txt", std::ios::app);
    for (int n = 1;; ++n) {
        const fs::path picture = folder / ("picture_" + std::to_string(n) + ".png");
        test::write_picture(picture, n);
        asset_table(page)->selectRow(0);
        asset_edits(page)->bind_reference_file(QString::fromStdString(picture.string()));
        if (!edits_over(page)) {
            ADD_FAILURE() << "an edit never ended";
            std::_Exit(3);
        }
        const DossierSnapshot snapshot = StoryDossierService().get_active_snapshot(ctx);
        const auto& production = snapshot["PRODUCTION"];
        log << production->revision_id << ' ' << dossier::content_digest(production->content) << std::endl;
    }
}

TEST_F(EditWorkerTest, AProcessKilledInTheMiddleOfAnEditKeepsEveryCommittedRevision) {
    store_workspace(Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2)}))}));
    const std::size_t before = production_revisions(ctx).size();
    process::SpawnOptions options;
    options.env[KILL_ROOT_ENV] = ctx.root.string();
    options.env[KILL_ID_ENV] = ctx.project_id;
    options.env["QT_QPA_PLATFORM"] = std::string("offscreen");
    const pid_t child =
        process::spawn_detached("/proc/self/exe", {"--gtest_filter=EditKillChild.BindsUntilKilled"}, options);
    ASSERT_GT(child, 0);
    // Killed once some edits have been committed, while it is storing the next ones.
    const bool enough = spin_until([&] { return production_revisions(ctx).size() >= before + 6; }, 60000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(enough) << "the child committed too few edits";
    EXPECT_TRUE(WIFSIGNALED(status));

    // The project opens, and every revision reads back as the document its hash names.
    make_project_service().open_project(ctx.root);
    const std::vector<std::string> ids = production_revisions(ctx);
    ASSERT_GE(ids.size(), before + 6);
    for (const std::string& id : ids) {
        const auto [document, hash] = stored_revision(ctx, id);
        EXPECT_EQ(dossier::content_digest(document), hash) << id;
    }
    // Each edit the page had seen committed is there as it was.
    std::ifstream log(ctx.root / "committed.txt");
    std::string id;
    std::string digest;
    int seen = 0;
    while (log >> id >> digest) {
        ++seen;
        EXPECT_EQ(dossier::content_digest(stored_revision(ctx, id).first), digest) << id;
    }
    EXPECT_GE(seen, 5);
    const Json active = *StoryDossierService().get_active_content(ctx, "PRODUCTION");
    EXPECT_EQ(active["record_type"], "STORYBOARD_ASSET_WORKSPACE");
    EXPECT_EQ(active["episodes"][0]["units"][1]["asset_bindings"][1]["preparation_status"], "BOUND");
}

} // namespace
} // namespace zorvan::test
