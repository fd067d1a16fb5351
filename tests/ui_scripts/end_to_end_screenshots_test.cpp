// Steps 5 and 6 end to end in the real main window against the loopback text model, with pictures for a
// person to look at: runs only when ZORVAN_SCREENSHOT_DIR names a folder (ZORVAN_SCREENSHOT_THEME "dark"
// for the dark theme), best under xvfb-run.

#include "ui_scripts/page_fixture.h"

#include "fakes/fake_text_model.h"
#include "services/planning/episode_plan_service.h"
#include "services/project/recent_project_service.h"
#include "ui/scripts/delivery_export_page.h"
#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"
#include "ui/shell/unsaved_text_notice.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>
#include <future>

namespace zorvan::end_to_end_test {

using namespace test_pages;
namespace fs = std::filesystem;

void settle(int ms = 150) {
    // The condition is never true, so this runs the event loop for the given time and ignores the
    // false that comes back.
    pump_until([] { return false; }, std::chrono::milliseconds(ms));
}

// Lets pending layout and painting finish, then draws the widget into a PNG. The target folder
// must exist, since saving a pixmap does not create it, and a failed save fails the test without
// ending it.
void save(QWidget& widget, const QString& folder, const QString& name) {
    settle();
    EXPECT_TRUE(widget.grab().save(folder + "/" + name + ".png"));
}

// One long scenario in which each stage builds on the database and the window left by the one
// before, so stages cannot be reordered. ASSERT is used where later lines need the result, and
// EXPECT where the pictures are still worth taking after a failure.
TEST(ScriptStepsEndToEnd, GenerateReviewPublishAndSave) {
    const char* folder_env = std::getenv("ZORVAN_SCREENSHOT_DIR");
    // An empty value counts as unset, so the test is skipped in both cases before it touches the
    // theme, the environment or the vault.
    if (folder_env == nullptr || *folder_env == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_env);
    const char* theme_env = std::getenv("ZORVAN_SCREENSHOT_THEME");
    // The returned theme name becomes the suffix of the picture names, so runs with different
    // themes can share one folder.
    const QString theme =
        theme::apply_application_theme(QString::fromLocal8Bit(theme_env ? theme_env : "light"));

    // Declared ahead of the model, the project and the window. Destruction runs in reverse order,
    // so the folder outlives everything that keeps files in it.
    test::TempDir dir;
    test::FakeTextModelService model;
    // The guards must be in place before the project and the window are made, since from then on
    // folders, route and host may be looked up.
    test::EnvGuard projects_env{"PELMORA_PROJECTS_DIR", (dir.path() / "projects").string()};
    test::EnvGuard local_env{"LOCALAPPDATA", (dir.path() / "local").string()};
    test::EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    // Removes a key set in the environment of whoever runs the test, so the key must come from the
    // vault filled below.
    test::EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    // Sends the requests for this route to the loopback model in place of the real host.
    test::EnvGuard host_env{"PELMORA_HOST_DEEPSEEK", model.base_url()};
    settings_store::set_file_for_tests(dir.path() / "settings.ini");
    auto vault = std::make_shared<credential_vault::InMemoryVault>();
    credential_vault::set_vault_for_tests(vault);
    // Goes into the in-memory vault, so the credential store of the machine is not written to.
    AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    auto prompts = std::make_shared<RecordingPrompter>();
    ScopedPrompter scoped(prompts);

    // Steps 1 to 4: a novel of six long chapters, the rule draft, and the confirmation step 4 gives.
    fs::create_directories(dir.path() / "projects");
    ScriptProject project(6, dir.path() / "projects");
    const ProjectContext& ctx = project.ctx;
    project.write([&](db::Connection& c) {
        for (int i = 1; i <= 6; ++i) {
            std::string text = ScriptProject::chapter_text(i);
            // Appends the sentence until the chapter has at least 900 characters. The total
            // written below, 5400, is 6 times this lower bound.
            while (text::length(text) < 900) {
                text += "林舟沿着墙根走了几步，又回头看那道暗格，心里越来越不安。";
            }
            db::execute(c,
                        "UPDATE source_chapters SET raw_text = ?, normalized_text = ?, char_count = ? WHERE "
                        "chapter_index = ?",
                        text, text, static_cast<int>(text::length(text)), i);
        }
        db::execute(c, "UPDATE source_documents SET total_chars = 5400");
        // Removes the plans that came with the project, so that the six checked below come from
        // the plan service.
        db::execute(c, "DELETE FROM episode_plans");
    });
    const auto plans = EpisodePlanService().generate(ctx);
    ASSERT_EQ(plans.size(), 6u);
    for (const auto& plan : plans) {
        // Parses the notes and adds one field, so whatever else the planner wrote into them is
        // kept.
        Json notes = json_text::loads(plan.planning_notes_json);
        notes["quality_gate_version"] = config::EPISODE_PLAN_QUALITY_GATE_VERSION;
        project.write([&](db::Connection& c) {
            db::execute(
                c,
                "UPDATE episode_plans SET plan_status = 'AI_BALANCED', planning_notes_json = ? WHERE id = ?",
                json_text::dumps(notes), plan.id);
        });
    }
    // Comes after the loop, because the confirmation is meant to see plans that are marked as
    // balanced and carry the current quality gate version.
    ProjectService().confirm_episode_plan(ctx);
    project.add_ready_archive();

    // The text model answers every request once the test lets it.
    std::promise<void> go;
    Json answer = creative_answer();
    Json beats = Json::array({beat("ACTION", "", "林舟推开仓库的门，举起手电照向墙面。")});
    for (const char* line : {"有人吗？我听见了，别躲了。", "这暗格是谁留下的？里面到底藏着什么东西？",
                             "三下，又是三下，和那天夜里一模一样。", "我数到三，你再不出声，我就把它撬开。",
                             "你要是认得我，就再敲一次，让我知道你还在。"}) {
        // Five lines, each followed by an action, on top of the opening action make a scene of 11
        // beats.
        beats.push_back(beat("DIALOGUE", "林舟", line));
        beats.push_back(beat("ACTION", "", "林舟屏住呼吸，把耳朵贴近暗格，手电的光微微发抖。"));
    }
    answer["scenes"][0]["beats"] = beats;
    test::FakeReply reply = test::FakeReply::chat_stream({json_text::dumps(answer)});
    // The future has to be shared because several requests wait on it, while a plain std::future
    // can be read just once.
    reply.hold = go.get_future().share();
    model.set_default(reply);

    MainWindow::Options options;
    options.recent_service = std::make_shared<RecentProjectService>(dir.path() / "local" / "recent.json");
    MainWindow window(std::move(options));
    window.resize(1280, 860);
    window.show();
    // Opening the project by its path is expected to land on step 5, which is why the current
    // widget is cast to that page.
    window._open_project_path(QString::fromStdString(ctx.root.string()));
    auto* page = qobject_cast<ScriptGenerationPage*>(window.stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(row_count(*page), 6);
    save(window, folder, "step5_start_" + theme);

    // Generation runs; the user leaves step 5 and comes back to a busy page.
    page->generate_all();
    ASSERT_TRUE(settled(*page)); // the start is answered off the window's thread
    ASSERT_TRUE(page->follows_batch());
    // All replies are still held, so three requests show that the batch has several episodes in
    // flight at once.
    ASSERT_TRUE(pump_until([&] { return model.request_count() >= 3; }));
    save(window, folder, "step5_midbatch_" + theme);
    window.navigate_to_step(4);
    window.navigate_to_step(5);
    // The page is kept while its project is open: the visit shows the same page, still busy.
    auto* back = qobject_cast<ScriptGenerationPage*>(window.stack()->currentWidget());
    ASSERT_EQ(back, page);
    ASSERT_TRUE(settled(*back));
    EXPECT_TRUE(back->follows_batch());
    // Importing must stay shut while the batch runs, also after the user has left the page and
    // returned.
    EXPECT_FALSE(import_button(*back)->isEnabled());
    // Releases the waiting requests and those still to come, since the shared future stays ready
    // from here on.
    go.set_value();
    // Waits longer than the default 20 seconds, because the whole batch has to run through the
    // real services.
    ASSERT_TRUE(pump_until([&] { return !back->follows_batch(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(settled(*back));
    // Guards the call to back() on the next line, which needs at least one recorded message.
    ASSERT_FALSE(prompts->messages.empty());
    EXPECT_EQ(prompts->messages.back().title, "剧本生成完成") << prompts->messages.back().text.toStdString();
    EXPECT_EQ(prompts->messages.size(), 1u); // the hidden first page shows no box
    save(window, folder, "step5_generated_" + theme);

    // Text typed on episode 2 while a newer version of it arrives: the editor keeps the text, says so on
    // itself, and the newest version gets the text only when the user keeps it.
    EpisodeScriptService scripts;
    // Rows count from 0, so row 1 is episode 2, the one that receives the newer version below.
    select_row(*back, 1);
    script_editor(*back)->appendPlainText("林舟：这一句是我自己加的。");
    const QString typed = script_editor(*back)->toPlainText();
    // Read before the new revision is added, so that typed_on + 1 is the next free version number.
    const int typed_on = scripts.list_latest(ctx)[1].script->version_no;
    add_revision(project, 2,
                 {.version = typed_on + 1,
                  .title = "第2集：庄前练棒",
                  .review = "PENDING",
                  .script = "第2集：庄前练棒\n【场景1】庄前·晨\n林舟：再练一遍棒法，这回不许停。"});
    // The revision was written straight to the database, so the page has not heard of it. Calling
    // the controller's handler delivers the news that a finished episode would bring.
    batch_of(*back).on_episode_succeeded(back->project_key(), 2);
    ASSERT_TRUE(settled(*back));
    EXPECT_FALSE(unsaved_notice(*back)->isHidden());
    EXPECT_EQ(script_editor(*back)->toPlainText(), typed);
    // Until the user decides, the newest stored script must be the arrived one, without any of the
    // typed text mixed in.
    EXPECT_EQ(scripts.list_latest(ctx)[1].script->full_script_text,
              "第2集：庄前练棒\n【场景1】庄前·晨\n林舟：再练一遍棒法，这回不许停。");
    save(window, folder, "step5_newer_version_" + theme);
    unsaved_notice(*back)->keep_button()->click();
    ASSERT_TRUE(settled(*back));
    // The text is compared trimmed, because the stored script is expected without surrounding
    // blank space.
    EXPECT_EQ(QString::fromStdString(scripts.list_latest(ctx)[1].script->full_script_text), typed.trimmed());
    save(window, folder, "step5_typed_text_kept_" + theme);

    // A batch of episode 6 holds every script read-only; the editor says why.
    std::promise<void> again;
    reply.hold = again.get_future().share();
    // The model was given the earlier reply, so the changed one has to be set again to take
    // effect.
    model.set_default(reply);
    select_row(*back, 5);
    back->generate_selected();
    ASSERT_TRUE(settled(*back));
    ASSERT_TRUE(back->follows_batch());
    // Episode 1 is not part of this batch, which shows that the lock covers scripts beyond the one
    // being generated.
    select_row(*back, 0);
    EXPECT_TRUE(script_editor(*back)->isReadOnly());
    EXPECT_FALSE(editor_lock_line(*back)->isHidden());
    save(window, folder, "step5_batch_read_only_" + theme);
    again.set_value();
    ASSERT_TRUE(pump_until([&] { return !back->follows_batch(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(settled(*back));
    EXPECT_FALSE(script_editor(*back)->isReadOnly());

    // Review: two approved, one with a decision to make, one sent back for rework.
    auto items = scripts.list_latest(ctx);
    ASSERT_EQ(items.size(), 6u);
    for (const auto& item : items) {
        ASSERT_TRUE(item.script.has_value()) << item.episode.episode_index;
    }
    scripts.approve(ctx, items[0].script->id);
    // Indexes run one behind the episodes: items 0 and 1 are episodes 1 and 2, and item 3 further
    // down is episode 4.
    scripts.approve(ctx, items[1].script->id);
    scripts.mark_needs_revision(ctx, items[3].script->id);
    // Gives episode 3 a newer RED version with issues and a question, the case in which the review
    // asks the user for a decision.
    add_revision(project, 3,
                 {.version = items[2].script->version_no + 1,
                  .title = "第3集：暗格里的人",
                  .risk = "RED",
                  .review = "PENDING",
                  .issues = Json::array({"核心事件缺失：没有交代暗格里敲击声的来源。", "主要场景超过2个"}),
                  .auto_fixes = Json::array({"统一了人物称呼"}),
                  .decision_question = "是否重新生成本集，并补回原著中敲击声的来源？"});
    // The changes above bypassed the page, so it is visited again to read them.
    window.navigate_to_step(5);
    auto* mixed = qobject_cast<ScriptGenerationPage*>(window.stack()->currentWidget());
    ASSERT_NE(mixed, nullptr);
    ASSERT_TRUE(settled(*mixed));
    save(window, folder, "step5_mixed_" + theme);
    select_row(*mixed, 2);
    save(window, folder, "step5_red_review_" + theme);

    // Step 6 before everything is approved.
    window.show_delivery_export_page(ctx);
    auto* not_ready = qobject_cast<DeliveryExportPage*>(window.stack()->currentWidget());
    ASSERT_NE(not_ready, nullptr);
    ASSERT_TRUE(settled(*not_ready));
    save(window, folder, "step6_not_ready_" + theme);

    // The user settles every episode, publishes and previews the delivery.
    add_revision(
        project, 3,
        {.version = items[2].script->version_no + 2, .title = "第3集：暗格里的人", .review = "APPROVED"});
    add_revision(project, 4, {.version = items[3].script->version_no + 1, .review = "APPROVED"});
    window.navigate_to_step(5);
    auto* last = qobject_cast<ScriptGenerationPage*>(window.stack()->currentWidget());
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(settled(*last));
    // Episodes 1 to 4 are settled by now, so this has to approve episodes 5 and 6, whose generated
    // versions are still open.
    review_of(*last).approve_all_safe();
    ASSERT_TRUE(settled(*last));
    ASSERT_TRUE(continue_button(*last)->isEnabled());
    continue_button(*last)->click();
    // The next page does not have to be there when click() returns, so the event loop runs until
    // the window shows it.
    ASSERT_TRUE(pump_until(
        [&] { return qobject_cast<DeliveryExportPage*>(window.stack()->currentWidget()) != nullptr; }));
    auto* delivery = qobject_cast<DeliveryExportPage*>(window.stack()->currentWidget());
    ASSERT_TRUE(settled(*delivery));
    EXPECT_TRUE(delivery->package().is_ready());
    save(window, folder, "step6_ready_" + theme);

    const fs::path out = dir.path() / "out";
    prompts->directories.push_back(QString::fromStdString(out.string()));
    bool grabbed = false;
    // Must be set before the click, because the dialog keeps click() from returning. The timer
    // fires inside the dialog's own event loop, takes the picture and accepts the dialog, and only
    // then does the test go on.
    QTimer::singleShot(400, [&] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            save(*dialog, folder, "save_dialog_" + theme);
            grabbed = true;
            if (auto* d = qobject_cast<QDialog*>(dialog)) {
                d->accept();
            }
        }
    });
    button_labelled(*delivery, "一键保存我的2份剧本")->click();
    // Stays false if no modal dialog was open when the timer fired, so a missing dialog is
    // reported here.
    EXPECT_TRUE(grabbed);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

    // The window is closed while the test vault and settings are still in place, so its closing
    // work does not reach the real ones.
    window.close();
    credential_vault::set_vault_for_tests(nullptr);
    settings_store::set_file_for_tests({});
}

} // namespace zorvan::end_to_end_test
