// Closing the main window while a step-5 batch runs: the question first, then a stopped batch and the
// end of the program; saved scripts stay and the next opening offers to go on.

#include "page_fixture.h"

#include "services/project/recent_project_service.h"
#include "services/tasks/project_task_runner.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <thread>

namespace zorvan::test_pages {

namespace {

class QuitDuringBatchTest : public PageTest {
protected:
    test::EnvGuard local_env{"LOCALAPPDATA", (settings_dir.path() / "local").string()};

    // The real window and managers; step 5 is the real page on the gated service.
    std::unique_ptr<MainWindow> make_window() {
        MainWindow::Options options;
        options.recent_service =
            std::make_shared<RecentProjectService>(settings_dir.path() / "local" / "recent_projects.json");
        StepPageSeams seams = StepPageSeams::defaults();
        seams.build_page = [this](int step, const ProjectContext& ctx,
                                  const StepPageCallbacks& callbacks) -> QWidget* {
            if (step == 5) {
                return new ScriptGenerationPage(ctx, callbacks.on_continue, callbacks.on_dossier_changed,
                                                callbacks.on_rebalance, nullptr, service);
            }
            return new PlaceholderStepPage(step, ctx, callbacks);
        };
        options.seams = std::move(seams);
        return std::make_unique<MainWindow>(std::move(options));
    }

    bool has_script(int episode) const {
        for (const auto& item : service->list_latest(project.ctx)) {
            if (item.episode.episode_index == episode && item.script) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(QuitDuringBatchTest, NoKeepsTheBatchYesStopsItAndEndsTheProgramThoughAnEpisodeEndsMeanwhile) {
    confirm_step4();
    set_key();
    service->gate({1});
    auto& manager = script_generation_task_manager();
    auto window = make_window();
    window->show();
    window->show_episode_analysis_page(project.ctx);
    auto* page = qobject_cast<ScriptGenerationPage*>(window->stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    page->start_generation({1});
    // The start is checked and recorded off the window's thread.
    ASSERT_TRUE(settled(*page));
    ASSERT_TRUE(page->follows_batch());
    const ProjectTaskRunner& runner = ProjectTaskRunner::instance();
    const char* batch = ScriptGenerationTaskManager::TASK_TYPE;
    // The close comes while the first episode is being written, not before the batch reaches it.
    ASSERT_TRUE(pump_until([&] { return !service->calls().empty(); }));

    const QString question =
        "确认关闭|正在进行第5步剧本批量生成，关闭窗口会停止当前任务，已保存的内容会保留。"
        "确定要关闭吗？";
    prompts->answers = {false};
    EXPECT_FALSE(window->close());
    EXPECT_EQ(prompts->default_no_questions, (std::vector<QString>{question}));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(manager.is_active(project.ctx));
    EXPECT_EQ(runner.live_count(project.ctx, batch), 1);

    // The episode in flight cannot be called off and ends while the close waits for the batch: its
    // outcome arrives after the close was accepted, and the program still ends.
    service->ignore_stop(1);
    std::thread finisher([this] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!service->stop_seen() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        service->release(1);
    });
    prompts->answers = {true};
    bool accepted = false;
    QTimer::singleShot(0, window.get(), [&] { accepted = window->close(); });
    // Only keeps a broken test from hanging.
    QTimer hang_guard;
    hang_guard.setSingleShot(true);
    QObject::connect(&hang_guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    hang_guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
    finisher.join();

    EXPECT_TRUE(accepted);
    EXPECT_EQ(prompts->default_no_questions.size(), 2U);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(manager.is_active(project.ctx));
    EXPECT_TRUE(runner.wait(project.ctx, batch, 0)); // the batch ended within the close's bound
    // No late box over the closed window, and the episode that ended is kept.
    EXPECT_TRUE(prompts->messages.empty()) << prompts->titles().join("|").toStdString();
    EXPECT_TRUE(has_script(1));

    // The next opening finds the batch interrupted and names the button that goes on.
    WorkflowTaskService().recover_interrupted(project.ctx);
    ScriptGenerationPage reopened(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(reopened));
    EXPECT_EQ(status_label(reopened)->text(), "上次生成被中断；点击“生成全部未完成 / 重试失败集”即可继续。");
}

TEST_F(QuitDuringBatchTest, ClosingWithoutABatchAsksNothing) {
    confirm_step4();
    auto window = make_window();
    window->show();
    window->show_episode_analysis_page(project.ctx);
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(prompts->default_no_questions.empty());
    EXPECT_FALSE(window->isVisible());
}

} // namespace

} // namespace zorvan::test_pages
