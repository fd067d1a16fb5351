// Step 7 end to end in the real main window with the real storyboard engine against the loopback text
// model, with pictures for a person to look at: runs only when ZORVAN_SCREENSHOT_DIR names a folder
// (ZORVAN_SCREENSHOT_THEME "dark" for the dark theme), best under xvfb-run.
#include "storyboard_page_fixture.h"

#include "core/json_text.h"
#include "db/session.h"
#include "fakes/fake_text_model.h"
#include "services/project/recent_project_service.h"
#include "support/storyboard_model_answers.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"

#include <QColor>
#include <QComboBox>
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>

#include <cstdlib>

namespace zorvan::test {
namespace {

TEST(StoryboardEndToEnd, TheMainWindowGeneratesAnEpisode) {
    const char* folder_env = std::getenv("ZORVAN_SCREENSHOT_DIR");
    // An empty value counts as unset, so the test is skipped instead of writing to paths that
    // begin with a bare slash.
    if (folder_env == nullptr || *folder_env == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_env);
    const char* theme_env = std::getenv("ZORVAN_SCREENSHOT_THEME");
    // The file names below use the theme name returned here, not the one asked for, so a picture
    // is labelled with what the theme code answered.
    const QString theme =
        theme::apply_application_theme(QString::fromLocal8Bit(theme_env ? theme_env : "light"));

    TempDir dir;
    FakeTextModelService model;
    EnvGuard projects_env{"PELMORA_PROJECTS_DIR", (dir.path() / "projects").string()};
    EnvGuard local_env{"LOCALAPPDATA", (dir.path() / "local").string()};
    EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    EnvGuard host_env{"PELMORA_HOST_DEEPSEEK", model.base_url()};
    EnvGuard proxy_env{"PELMORA_USE_SYSTEM_PROXY", std::string("0")};
    settings_store::set_file_for_tests(dir.path() / "settings.ini");
    // One vault object serves both the process-wide override and the service that saves the key,
    // so a lookup through the override finds the key saved here.
    auto vault = std::make_shared<credential_vault::InMemoryVault>();
    credential_vault::set_vault_for_tests(vault);
    AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    auto prompts = std::make_shared<FakePrompter>();
    ScopedPrompter scoped(prompts);

    // A project whose step 5 published its approved scripts; opening it resumes at step 7.
    std::filesystem::create_directories(dir.path() / "projects");
    const ProjectContext ctx = ProjectService().create_project(dir.path() / "projects", "旧钥匙");
    StoryDossierService dossier;
    dossier.create_revision(ctx, "ORIGINAL", {{"record_type", "ORIGINAL_FACTS"}}, "原著", std::nullopt, true);
    const Json script = engine_script(60);
    Json second = engine_script(60, 2);
    second["title"] = "阁楼";
    dossier.create_revision(
        ctx, "ADAPTATION",
        {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", Json::array({script, second})}},
        "确认2集完整漫剧剧本", std::nullopt, true);
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::execute(c, "UPDATE projects SET project_status = 'STORYBOARD_ASSET_STARTED' WHERE id = ?",
                    ctx.project_id);
    });
    // The script is captured by value, so the responder owns its copy. The answer is built from
    // the second of the two chat prompts, the user prompt.
    model.set_responder([script](const RecordedRequest& request) -> std::optional<FakeReply> {
        const auto prompts_of = chat_prompts(request.json());
        return FakeReply::chat_stream(
            {json_text::dumps(storyboard_answer_for_prompt(script, 10, prompts_of.second))});
    });

    MainWindow::Options options;
    options.recent_service = std::make_shared<RecentProjectService>(dir.path() / "local" / "recent.json");
    MainWindow window(std::move(options));
    window.resize(1360, 900);
    window.show();
    window._open_project_path(QString::fromStdString(ctx.root.string()));
    auto* page = qobject_cast<StoryboardWorkspacePage*>(window.stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    // The condition is never true, so the event loop runs for the full wait and pending repaints
    // finish. Moving the pointer to the corner keeps hover effects out of the picture.
    auto settle = [] {
        QCursor::setPos(0, 0);
        spin_until([] { return false; }, 200);
    };
    settle();
    EXPECT_TRUE(window.grab().save(folder + "/step7_start_" + theme + ".png"));

    duration_combo(*page)->setCurrentIndex(1);
    generate_button(*page)->click();
    // Waits for the worker to be gone as well as for the run to end, so nothing is still
    // delivering when the table is read.
    ASSERT_TRUE(spin_until(
        [&] { return !generation_run(*page)->active() && generation_run(*page)->worker() == nullptr; },
        60000));
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(model.request_count(), 3u);
    // A 60 second script in ten-second units gives 60 / 10 = 6 rows.
    EXPECT_EQ(shot_table(*page)->model()->rowCount(), 6);
    shot_table(*page)->selectRow(1);
    settle();
    EXPECT_TRUE(window.grab().save(folder + "/step7_generated_" + theme + ".png"));

    // The first reference of the shot, bound from a picture outside the project: copied into the
    // project's reference folder and shown bound after the reload.
    ASSERT_GT(asset_rows(*page), 0);
    asset_table(*page)->selectRow(0);
    // Name and state together identify the asset after the reload, when its row number may have
    // changed.
    const QString name = asset_item(*page, 0, 2).text();
    const QString state = asset_item(*page, 0, 4).text();
    QImage picture(64, 96, QImage::Format_RGB32);
    picture.fill(QColor("#3a6ea5"));
    const QString picture_path = QString::fromStdString((dir.path() / "参考.png").string());
    ASSERT_TRUE(picture.save(picture_path));
    // A prompt typed over before the bind stays on its shot through the reload that follows it.
    video_prompt(*page)->appendPlainText(QStringLiteral("（这一句是我加的）"));
    const QString typed = video_prompt(*page)->toPlainText();
    asset_edits(*page)->bind_reference_file(picture_path);
    ASSERT_TRUE(edits_over(*page));
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(video_prompt(*page)->toPlainText(), typed);
    EXPECT_TRUE(prompt_editor(*page)->dirty());
    // Stays -1 when no row matches, and the assertion after the loop then stops the test before it
    // is used as a row.
    int bound_row = -1;
    for (int row = 0; row < asset_rows(*page); ++row) {
        if (asset_item(*page, row, 2).text() == name && asset_item(*page, row, 4).text() == state) {
            bound_row = row;
        }
    }
    ASSERT_GE(bound_row, 0);
    EXPECT_EQ(asset_item(*page, bound_row, 5).text(), "已上传并绑定");
    // This overload of is_empty throws when the folder does not exist, so a copy that was never
    // made fails the test in either case.
    EXPECT_FALSE(std::filesystem::is_empty(ctx.root / "assets" / "reference"));
    settle();
    EXPECT_TRUE(window.grab().save(folder + "/step7_bound_" + theme + ".png"));

    // Both overrides are process-wide; clearing them keeps later tests off this vault and off a
    // settings file in a deleted folder.
    credential_vault::set_vault_for_tests(nullptr);
    settings_store::set_file_for_tests({});
}

} // namespace
} // namespace zorvan::test
