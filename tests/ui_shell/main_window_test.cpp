// Main window: creating, opening and resuming projects, the recent list, step navigation and its lock.
#include "core/ids.h"
#include "core/system_messages.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "dialog_test_support.h"
#include "fake_prompter.h"
#include "gui_thread_connections.h"
#include "platform/settings_store.h"
#include "services/project/project_lock.h"
#include "services/project/project_service.h"
#include "services/project/recent_project_service.h"
#include "services/project/story_dossier_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/shell/background_call.h"
#include "ui/shell/elided_label.h"
#include "ui/shell/main_window.h"
#include "ui/shell/project_home_page.h"
#include "ui/shell/prompter.h"
#include "ui/shell/workflow_progress_header.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// A step-7 page whose run (named by `run`) is its own work: while it runs, the window keeps the page.
class FakeStoryboardPage : public StoryboardPageBase {
public:
    FakeStoryboardPage() {
        PageWork::of(this)->set_still_running([this] { return !run.isEmpty(); });
    }
    void end_run() {
        run.clear();
        PageWork::of(this)->recheck();
    }
    bool collapsed = false;
    void set_header_panel_collapsed(bool value) override {
        collapsed = value;
        emit header_collapse_changed(value);
    }
    void report_lock(bool locked) { emit navigation_lock_changed(locked); }
    void shutdown(int wait_ms) override { shutdowns.push_back(wait_ms); }
    QString running_model_run() const override { return run; }
    std::vector<int> shutdowns;
    QString run;
};

// The newest requirement text of the project: what a kept page below shows, and what "another step" edits.
std::string stored_request(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        SQLite::Statement query(
            c, "SELECT raw_request FROM requirements WHERE project_id = ? ORDER BY rowid DESC "
               "LIMIT 1");
        query.bind(1, ctx.project_id);
        return query.executeStep() ? query.getColumn(0).getString() : std::string();
    });
}

// A page kept between visits, as the real step pages are: its refresh reads what it shows from the
// project; its return starts its timer again, which its leaving stopped.
class KeptPage : public PlaceholderStepPage {
public:
    KeptPage(int step, const ProjectContext& ctx, const StepPageCallbacks& callbacks)
        : PlaceholderStepPage(step, ctx, callbacks) {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { ++ticks; });
        PageWork* work = PageWork::of(this);
        QObject::connect(work, &PageWork::left, &timer, &QTimer::stop);
        QObject::connect(work, &PageWork::returned, &timer, qOverload<>(&QTimer::start));
        work->set_refresh([this] { load(); });
        load();
        timer.start();
    }
    void load() {
        ++loads;
        shown = stored_request(ctx());
    }
    QTimer timer;
    int ticks = 0;
    int loads = 0;
    std::string shown;
};

class MainWindowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard projects_env{"PELMORA_PROJECTS_DIR", (dir.path() / "projects").string()};
    test::EnvGuard local_env{"LOCALAPPDATA", (dir.path() / "local").string()};
    test::EnvGuard theme_env{"PELMORA_UI_THEME", std::nullopt};
    std::shared_ptr<test::FakePrompter> prompts = std::make_shared<test::FakePrompter>();
    ScopedPrompter prompter_scope{prompts};
    std::shared_ptr<RecentProjectService> recent =
        std::make_shared<RecentProjectService>(dir.path() / "local" / "recent_projects.json");

    std::vector<int> built_steps;
    std::vector<std::string> calls;
    std::vector<StepPageCallbacks> given_callbacks;
    std::optional<QString> next_name = QString("项目甲");
    QString balance_run; // what the step-4 and step-5 managers report as going on
    QString script_run;
    int quits = 0;
    bool real_quit = false; // the window's own way out of the event loop instead of the counter
    std::function<void()> during_script_shutdown;
    bool kept_pages = false; // steps 1-6 get pages with a refresh entry, kept between visits

    void SetUp() override { settings_store::set_file_for_tests(dir.path() / "settings.ini"); }
    void TearDown() override { settings_store::set_file_for_tests({}); }

    std::unique_ptr<MainWindow> make_window() {
        MainWindow::Options options;
        options.recent_service = recent;
        StepPageSeams seams;
        seams.build_page = [this](int step, const ProjectContext& ctx,
                                  const StepPageCallbacks& cb) -> QWidget* {
            built_steps.push_back(step);
            given_callbacks.push_back(cb);
            if (step == 7) {
                return new FakeStoryboardPage();
            }
            if (kept_pages) {
                return new KeptPage(step, ctx, cb);
            }
            return new PlaceholderStepPage(step, ctx, cb);
        };
        seams.begin_storyboard = [this](const ProjectContext&) { calls.push_back("begin"); };
        seams.shutdown_episode_balance = [this](int ms) { calls.push_back("balance:" + std::to_string(ms)); };
        seams.shutdown_script_generation = [this](int ms) {
            calls.push_back("script:" + std::to_string(ms));
            if (during_script_shutdown) {
                during_script_shutdown();
            }
        };
        seams.episode_balance_run = [this] { return balance_run; };
        seams.script_generation_run = [this] { return script_run; };
        options.seams = seams;
        options.ask_project_name = [this](QWidget*) { return next_name; };
        if (!real_quit) {
            options.quit_application = [this] { ++quits; };
        }
        return std::make_unique<MainWindow>(std::move(options));
    }

    // Runs the event loop until the window's opening in the background has ended.
    static bool opened(MainWindow& window) {
        return test::spin_until([&] { return !window.opening_project(); });
    }
    // Lets the pages that the window released go.
    static void drop_released_pages() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    static int current_step(MainWindow& window) {
        if (auto* page = qobject_cast<PlaceholderStepPage*>(window.stack()->currentWidget())) {
            return page->step();
        }
        return qobject_cast<StoryboardPageBase*>(window.stack()->currentWidget()) != nullptr ? 7 : 0;
    }

    template <class Row> void insert_row(const ProjectContext& ctx, Row row) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) { db::insert(c, row); });
    }
    void add_license(const ProjectContext& ctx) {
        db::LicenseRange range;
        range.id = new_id("LIC");
        range.project_id = ctx.project_id;
        range.start_chapter_index = 1;
        range.end_chapter_index = 3;
        range.adaptation_permission = "AUTHORIZED";
        insert_row(ctx, range);
    }
    void add_requirement(const ProjectContext& ctx) {
        db::Requirement req;
        req.id = new_id("REQ");
        req.project_id = ctx.project_id;
        req.raw_request = "节奏快";
        req.target_total_minutes = 10;
        req.episode_duration_seconds = 60;
        req.adaptation_type = "COMPRESSION";
        req.plot_retention = "HIGH";
        req.pacing = "FAST";
        req.dialogue_level = "MEDIUM";
        req.narration_level = "LOW";
        insert_row(ctx, req);
    }
    // A project with its licence and requirement stored (so its furthest step is 3), opened in a new
    // window, shown first when `shown`.
    std::unique_ptr<MainWindow> window_with_requirement(const ProjectContext& ctx, bool shown = true) {
        add_license(ctx);
        add_requirement(ctx);
        auto window = make_window();
        if (shown) {
            window->show();
        }
        window->_open_project_path(QString::fromStdString(ctx.root.string()));
        return window;
    }
    void set_status(const ProjectContext& ctx, const std::string& status) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            SQLite::Statement update(c, "UPDATE projects SET project_status = ? WHERE id = ?");
            update.bind(1, status);
            update.bind(2, ctx.project_id);
            update.exec();
        });
    }
    ProjectContext created_project(const std::string& name) {
        return ProjectService().create_project(dir.path() / "projects", name);
    }
};

TEST_F(MainWindowTest, StartsOnTheHomePage) {
    auto window = make_window();
    EXPECT_EQ(window->windowTitle(), "ZorvanAIGC助手");
    EXPECT_EQ(window->size(), QSize(1100, 720));
    EXPECT_EQ(window->stack()->currentWidget(), window->home());
    EXPECT_TRUE(window->progress_header()->isHidden());
    EXPECT_TRUE(window->progress_header()->context_bar()->isHidden());
    EXPECT_EQ(window->menuWidget(), window->progress_header()->context_bar());
    EXPECT_EQ(window->centralWidget()->objectName(), "appSurface");
    EXPECT_FALSE(window->current_ctx().has_value());
    window->navigate_to_step(1); // no project: nothing
    EXPECT_TRUE(built_steps.empty());
    EXPECT_TRUE(prompts->messages.empty());
}

TEST_F(MainWindowTest, CreateThenReopenAtTheResumeStep) {
    ProjectContext ctx;
    {
        auto window = make_window();
        window->create_project();
        ASSERT_TRUE(prompts->messages.empty()) << prompts->messages[0].text.toStdString();
        ASSERT_TRUE(window->current_ctx().has_value());
        ctx = *window->current_ctx();
        EXPECT_EQ(ctx.name, "项目甲");
        EXPECT_EQ(current_step(*window), 1);
        EXPECT_FALSE(window->progress_header()->isHidden());
        EXPECT_FALSE(window->progress_header()->context_bar()->isHidden());
        EXPECT_EQ(window->progress_header()->current_step(), 1);
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "projects" / "项目甲" / "manifest.json"));
        // The use is recorded on the list's own thread.
        ASSERT_TRUE(window->wait_for_recent_writes());
        ASSERT_EQ(recent->list_entries().size(), 1u);
    }
    add_license(ctx);

    auto window = make_window();
    window->show();
    ASSERT_EQ(window->home()->latest_root().toStdString(), recent->list_entries()[0].root);
    EXPECT_EQ(test::named<QLabel>(*window->home(), "continueDetail")->text().section("\u3000", 0, 0),
              "第2步 · 客户需求");
    test::named<QPushButton>(*window->home(), "continueButton")->click();
    // The opening's database work runs on a worker, the home page waiting without its buttons.
    EXPECT_TRUE(window->opening_project());
    EXPECT_FALSE(window->home()->isEnabled());
    ASSERT_TRUE(opened(*window));
    EXPECT_TRUE(window->home()->isEnabled());
    EXPECT_EQ(current_step(*window), 2);
    EXPECT_EQ(window->current_ctx()->project_id, ctx.project_id);
    EXPECT_EQ(window->progress_header()->max_accessible_step(), 2);

    // Opening through the folder dialog goes the same way.
    auto other = make_window();
    prompts->directories.push_back(QString::fromStdString(ctx.root.string()));
    other->open_project();
    ASSERT_TRUE(opened(*other));
    EXPECT_EQ(current_step(*other), 2);
    ASSERT_FALSE(prompts->directory_starts.empty());
    EXPECT_EQ(prompts->directory_starts.back().toStdString(), (dir.path() / "projects").string());
}

// The opening on a worker is the window's whole opening: a core run an earlier run of the program left
// open is closed by it, as every capability's recovery runs.
TEST_F(MainWindowTest, AnOpeningInTheBackgroundRecoversWhatAnEarlierRunLeftOpen) {
    const ProjectContext ctx = created_project("中断");
    add_license(ctx);
    StoryDossierService().ensure(ctx, true);
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::CoreRun run;
        run.id = new_id("RUN");
        run.project_id = ctx.project_id;
        SQLite::Statement dossier(c, "SELECT id FROM story_dossiers");
        ASSERT_TRUE(dossier.executeStep());
        run.dossier_id = dossier.getColumn(0).getString();
        run.core_type = "CORE";
        run.rule_pack_id = "pack";
        run.rule_pack_version = "1";
        run.input_payload_json = "{}";
        run.status = "RUNNING";
        db::insert(c, run);
    });
    auto window = make_window();
    window->open_recent_project(QString::fromStdString(ctx.root.string()));
    ASSERT_TRUE(opened(*window));
    EXPECT_EQ(current_step(*window), 2);
    const auto runs = db::make_session_factory(ctx.db_path).read([](db::Connection& c) {
        return db::query<db::CoreRun>(c, "");
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "FAILED");
}

TEST_F(MainWindowTest, CreationFailuresShowTheServiceMessage) {
    auto window = make_window();
    next_name = QString("   "); // the service refuses an empty name of its own
    window->create_project();
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "项目创建失败");
    EXPECT_EQ(prompts->messages[0].text, "项目名称不能为空");
    EXPECT_EQ(window->stack()->currentWidget(), window->home());

    next_name.reset(); // cancelled
    window->create_project();
    EXPECT_EQ(prompts->messages.size(), 1u);
}

TEST_F(MainWindowTest, OpeningAFolderThatIsNoProjectFails) {
    auto window = make_window();
    fs::create_directories(dir.path() / "empty");
    prompts->directories.push_back(QString::fromStdString((dir.path() / "empty").string()));
    window->open_project(QString::fromStdString(dir.path().string()));
    ASSERT_TRUE(opened(*window));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "项目打开失败");
    EXPECT_TRUE(window->home()->isEnabled());
    EXPECT_EQ(prompts->directory_starts.back().toStdString(), dir.path().string());
    EXPECT_FALSE(window->current_ctx().has_value());
}

TEST_F(MainWindowTest, AProjectOpenInAnotherCopyIsNotOpenedHere) {
    const ProjectContext ctx = created_project("双开项目");
    // Another copy holds the project on a lock file of its own; this process's old one is gone with the
    // file it locked.
    const fs::path lock_file = ctx.root / PROJECT_LOCK_FILE_NAME;
    fs::remove(lock_file);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string holder = std::to_string(::getpid());
    ASSERT_EQ(::write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));

    auto window = make_window();
    const QString root = QString::fromStdString(ctx.root.string());
    window->_open_project_path(root);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompts->messages[0].title, "项目已在另一个窗口中打开");
    EXPECT_TRUE(prompts->messages[0].text.startsWith("该项目正在另一个窗口中打开：双开项目（进程 " +
                                                     QString::fromStdString(holder) + "）"))
        << prompts->messages[0].text.toStdString();
    EXPECT_FALSE(window->current_ctx().has_value());
    EXPECT_EQ(window->stack()->currentWidget(), window->home());

    // Once the other copy is gone the project opens here.
    ::close(fd);
    window->_open_project_path(root);
    EXPECT_EQ(prompts->messages.size(), 1u);
    ASSERT_TRUE(window->current_ctx().has_value());
    EXPECT_EQ(window->current_ctx()->project_id, ctx.project_id);
}

TEST_F(MainWindowTest, MovedProjectIsOfferedForRelocation) {
    const ProjectContext ctx = created_project("漂流");
    recent->remember(ctx);
    fs::create_directories(dir.path() / "elsewhere");
    const fs::path moved = dir.path() / "elsewhere" / "漂流";
    fs::rename(ctx.root, moved);

    auto window = make_window();
    const auto cards =
        test::named<QWidget>(*window->home(), "recentCards")->findChildren<QFrame*>("recentProjectCard");
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(test::named<QPushButton>(*window->home(), "continueButton")->text(), "重新定位");

    prompts->answers.push_back(false);
    window->open_recent_project(QString::fromStdString(ctx.root.string()));
    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_EQ(prompts->questions[0],
              "项目位置发生变化|没有在原位置找到这个项目。是否重新选择它现在所在的文件夹？");
    EXPECT_TRUE(prompts->directory_starts.empty());

    prompts->answers.push_back(true);
    prompts->directories.push_back(QString::fromStdString(moved.string()));
    window->open_recent_project(QString::fromStdString(ctx.root.string()));
    ASSERT_TRUE(opened(*window));
    ASSERT_EQ(prompts->directory_starts.size(), 1u);
    EXPECT_EQ(prompts->directory_starts[0].toStdString(), ctx.root.parent_path().string());
    EXPECT_EQ(current_step(*window), 1);
    EXPECT_EQ(window->current_ctx()->root, moved);

    // One card per project: the stale card of the old folder is gone.
    ASSERT_TRUE(window->wait_for_recent_writes());
    ASSERT_EQ(recent->list_entries().size(), 1u);
    EXPECT_EQ(fs::path(recent->list_entries()[0].root), moved);
    window->refresh_home();
    EXPECT_EQ(test::named<QWidget>(*window->home(), "recentCards")
                  ->findChildren<QFrame*>("recentProjectCard")
                  .size(),
              1);
}

// At 800 × 600 (the window less its frame) the home page needs no sideways scrolling, whatever the names:
// a long name (66 characters are allowed) shows its start and "…", whole in its tooltip, and every button
// stays in view.
TEST_F(MainWindowTest, TheHomePageFitsASmallScreenWithALongProjectName) {
    const QString long_name = QString(66, QChar(0x6F2B)); // 漫 × 66
    const ProjectContext ctx = created_project(long_name.toStdString());
    recent->remember(ctx);
    auto window = make_window();
    window->refresh_home();
    window->show();
    window->resize(798, 575);
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    ProjectHomePage* home = window->home();
    auto in_view = [&](QWidget* widget) {
        const QRect shown(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        return widget->isVisible() && window->rect().contains(shown);
    };
    EXPECT_TRUE(in_view(test::named<QPushButton>(*home, "continueButton")));
    const auto cards = test::named<QWidget>(*home, "recentCards")->findChildren<QFrame*>("recentProjectCard");
    ASSERT_EQ(cards.size(), 1);
    EXPECT_TRUE(in_view(cards[0]->findChild<QPushButton*>("cardAction")));
    EXPECT_TRUE(in_view(cards[0]->findChild<QPushButton*>("cardRemove")));
    for (auto* name : {qobject_cast<ElidedLabel*>(test::named<QLabel>(*home, "continueName")),
                       cards[0]->findChild<ElidedLabel*>("cardName")}) {
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(name->shown_text().endsWith(QStringLiteral("…"))) << name->shown_text().toStdString();
        EXPECT_TRUE(name->toolTip().startsWith(long_name));
        EXPECT_TRUE(in_view(name));
    }
}

// Two copies of one project, one of them in a folder that cannot be written: the cards show each folder,
// the read-only copy is named as such (not as moved) and opening it says why it cannot be opened.
TEST_F(MainWindowTest, AReadOnlyCopyIsNamedForWhatItIsAndEachCardShowsItsFolder) {
    const ProjectContext ctx = created_project("两份");
    const fs::path copy = dir.path() / "copy" / "两份";
    fs::create_directories(copy.parent_path());
    fs::copy(ctx.root, copy, fs::copy_options::recursive);
    recent->remember(ctx);
    recent->remember(ProjectContext{ctx.project_id, ctx.name, copy, copy / "project.db"});
    writable_probe_for_tests() = [&](const fs::path& folder) -> std::optional<bool> {
        return folder == copy ? std::optional<bool>(false) : std::nullopt;
    };
    auto window = make_window();
    window->refresh_home();
    const auto cards =
        test::named<QWidget>(*window->home(), "recentCards")->findChildren<QFrame*>("recentProjectCard");
    ASSERT_EQ(cards.size(), 2);
    auto label = [](QFrame* card, const char* name) { return card->findChild<QLabel*>(name)->text(); };
    EXPECT_EQ(cards[0]->toolTip().toStdString(), copy.string());
    EXPECT_EQ(cards[1]->toolTip().toStdString(), ctx.root.string());
    EXPECT_EQ(label(cards[0], "cardFolder").toStdString(), copy.string());
    EXPECT_EQ(label(cards[1], "cardFolder").toStdString(), ctx.root.string());
    EXPECT_TRUE(label(cards[0], "cardDetail").startsWith("项目文件夹没有写入权限"))
        << label(cards[0], "cardDetail").toStdString();
    EXPECT_TRUE(label(cards[1], "cardDetail").startsWith("第1步"))
        << label(cards[1], "cardDetail").toStdString();
    EXPECT_EQ(cards[0]->findChild<QPushButton*>("cardAction")->text(), "继续");
    EXPECT_TRUE(
        test::named<QLabel>(*window->home(), "continueDetail")->text().startsWith("项目文件夹没有写入权限"));

    window->open_recent_project(QString::fromStdString(copy.string()));
    ASSERT_TRUE(opened(*window));
    writable_probe_for_tests() = nullptr;
    EXPECT_TRUE(prompts->questions.empty()); // not offered for relocation
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "项目打开失败");
    EXPECT_EQ(prompts->messages[0].text.toStdString(), trouble_message(SystemTrouble::read_only));
    EXPECT_FALSE(window->current_ctx().has_value());
}

TEST_F(MainWindowTest, NavigationStopsAtTheResumeStep) {
    const ProjectContext ctx = created_project("三步");
    auto window = window_with_requirement(ctx, false);
    ASSERT_EQ(current_step(*window), 3);
    QWidget* step3 = window->stack()->currentWidget();

    window->navigate_to_step(5);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "请先完成当前步骤");
    EXPECT_EQ(prompts->messages[0].text, "完成“第3步 · 改编方案”后，后面的页面会自动开放。");
    EXPECT_EQ(window->stack()->currentWidget(), step3);

    // Going back builds a new page each time.
    window->navigate_to_step(2);
    QWidget* first_visit = window->stack()->currentWidget();
    window->navigate_to_step(2);
    EXPECT_NE(window->stack()->currentWidget(), first_visit);
    EXPECT_EQ(window->progress_header()->current_step(), 2);
    EXPECT_EQ(window->progress_header()->max_accessible_step(), 3);

    // A page callback opens the next page without the step limit.
    ASSERT_TRUE(given_callbacks.back().on_continue);
    given_callbacks.back().on_continue();
    EXPECT_EQ(current_step(*window), 3);
    given_callbacks.back().on_continue();
    EXPECT_EQ(current_step(*window), 4);
    EXPECT_EQ(prompts->messages.size(), 1u);
}

TEST_F(MainWindowTest, StepSevenCollapsesTheHeaderAndHoldsTheLock) {
    const ProjectContext ctx = created_project("分镜");
    set_status(ctx, "STORYBOARD_ASSET_STARTED");
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(ctx.root.string()));
    ASSERT_EQ(current_step(*window), 7);
    EXPECT_EQ(calls, (std::vector<std::string>{"begin"}));
    auto* page = static_cast<FakeStoryboardPage*>(window->stack()->currentWidget());
    EXPECT_TRUE(page->collapsed);
    EXPECT_FALSE(window->progress_header()->isVisible());
    EXPECT_TRUE(window->progress_header()->context_bar()->isVisible());
    page->set_header_panel_collapsed(false);
    EXPECT_TRUE(window->progress_header()->isVisible());

    page->report_lock(true);
    EXPECT_TRUE(window->step_navigation_locked());
    EXPECT_EQ(window->step_navigation_lock_owner(), page);
    EXPECT_FALSE(test::named<QPushButton>(*window->progress_header(), "workflowStep1")->isEnabled());
    window->navigate_to_step(1);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "第7步正在工作");
    EXPECT_EQ(prompts->messages[0].text,
              "当前分镜或资产任务尚未结束。为保护项目数据，任务完成、失败或停止前不能切换步骤。");
    EXPECT_EQ(window->stack()->currentWidget(), page);

    // Only the owner may unlock.
    FakeStoryboardPage stranger;
    window->_set_step_navigation_locked(false, &stranger);
    EXPECT_TRUE(window->step_navigation_locked());
    page->report_lock(false);
    EXPECT_FALSE(window->step_navigation_locked());
    EXPECT_TRUE(test::named<QPushButton>(*window->progress_header(), "workflowStep1")->isEnabled());

    // A step-7 page that is not the current page cannot take the lock.
    window->navigate_to_step(1);
    ASSERT_EQ(current_step(*window), 1);
    page->report_lock(true);
    EXPECT_FALSE(window->step_navigation_locked());
}

TEST_F(MainWindowTest, ClosingShutsDownTheTaskManagersInOrder) {
    auto window = make_window();
    window->show();
    EXPECT_TRUE(window->close());
    // Nothing was running: nothing is asked, and the accepted close ends the program.
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_EQ(calls, (std::vector<std::string>{"balance:5000", "script:5000"}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quits, 1);
}

TEST_F(MainWindowTest, AnAcceptedCloseEndsTheEventLoopThoughALateOutcomeOpensABox) {
    real_quit = true;
    auto window = make_window();
    window->show();
    // A worker that ends while the close waits for it has its outcome queued; the box it opens shows
    // before the toolkit's own quit, which a newly shown window calls off.
    QDialog late_box(window.get());
    during_script_shutdown = [&] { QTimer::singleShot(0, &late_box, [&] { late_box.show(); }); };
    bool accepted = false;
    QTimer::singleShot(0, window.get(), [&] { accepted = window->close(); });
    // Only keeps a broken test from hanging.
    QTimer hang_guard;
    hang_guard.setSingleShot(true);
    QObject::connect(&hang_guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    hang_guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, ClosingDuringAModelRunAsksFirstAndNoKeepsEverything) {
    const ProjectContext ctx = created_project("关闭询问");
    set_status(ctx, "STORYBOARD_ASSET_STARTED");
    struct Case {
        QString balance;
        QString script;
        QString storyboard;
        QString named;
    };
    const std::vector<Case> cases = {
        {"第4步AI智能分集", "", "", "第4步AI智能分集"},
        {"", "第5步剧本批量生成", "", "第5步剧本批量生成"},
        {"", "", "第7步分镜生成", "第7步分镜生成"},
        {"第4步AI智能分集", "第5步剧本批量优化", "", "第4步AI智能分集、第5步剧本批量优化"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.toStdString());
        quits = 0;
        prompts->questions.clear();
        prompts->default_no_questions.clear();
        balance_run = c.balance;
        script_run = c.script;
        auto window = make_window();
        window->show();
        window->_open_project_path(QString::fromStdString(ctx.root.string()));
        QPointer<FakeStoryboardPage> page =
            dynamic_cast<FakeStoryboardPage*>(window->stack()->currentWidget());
        ASSERT_NE(page, nullptr);
        page->run = c.storyboard;
        if (!c.storyboard.isEmpty()) {
            // The step-7 run is found on a page the user has left as well.
            window->navigate_to_step(1);
        }
        calls.clear();

        const QString question =
            "确认关闭|正在进行" + c.named + "，关闭窗口会停止当前任务，已保存的内容会保留。确定要关闭吗？";
        prompts->answers = {false};
        EXPECT_FALSE(window->close());
        EXPECT_EQ(prompts->default_no_questions, (std::vector<QString>{question}));
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(page->shutdowns.empty());
        EXPECT_EQ(quits, 0);

        prompts->answers = {true};
        EXPECT_TRUE(window->close());
        EXPECT_EQ(prompts->default_no_questions.size(), 2U);
        EXPECT_EQ(calls, (std::vector<std::string>{"balance:5000", "script:5000"}));
        EXPECT_EQ(page->shutdowns, (std::vector<int>{5000}));
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(quits, 1);
    }
}

TEST_F(MainWindowTest, AReplacedPageIsDestroyedAndItsTimerStops) {
    const ProjectContext ctx = created_project("换页");
    add_license(ctx);
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(ctx.root.string()));
    QPointer<QWidget> step2 = window->stack()->currentWidget();
    int ticks = 0;
    auto* timer = new QTimer(step2);
    QObject::connect(timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer->start(1);
    ASSERT_TRUE(test::spin_until([&] { return ticks > 0; }));

    window->navigate_to_step(1);
    // Out of the stack at once, destroyed once control is back in the event loop.
    EXPECT_EQ(window->stack()->indexOf(step2), -1);
    EXPECT_EQ(window->stack()->count(), 2); // the home page and the page shown
    drop_released_pages();
    EXPECT_TRUE(step2.isNull());
    const int after = ticks;
    test::spin_until([] { return false; }, 30); // a while of the event loop
    EXPECT_EQ(ticks, after);

    // The page of a callback goes too, though the callback came from it.
    QPointer<QWidget> step1 = window->stack()->currentWidget();
    given_callbacks.back().on_continue();
    EXPECT_EQ(current_step(*window), 2);
    drop_released_pages();
    EXPECT_TRUE(step1.isNull());
    EXPECT_EQ(window->stack()->count(), 2);
}

// A page's own work: a worker it follows, a background call it started, a step-7 run.
TEST_F(MainWindowTest, APageWithItsOwnWorkRunningIsKeptUntilTheWorkEnds) {
    const ProjectContext ctx = created_project("留页");
    add_license(ctx);
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(ctx.root.string()));

    // A worker the page follows.
    QPointer<QWidget> page = window->stack()->currentWidget();
    auto* worker = new QObject();
    PageWork::of(page)->follow(worker);
    window->navigate_to_step(1);
    drop_released_pages();
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(window->stack()->indexOf(page), -1);
    EXPECT_FALSE(page->isVisible());
    EXPECT_TRUE(PageWork::find(page)->has_left());
    delete worker;
    drop_released_pages();
    EXPECT_TRUE(page.isNull());

    // A background call made for a widget of the page.
    page = window->stack()->currentWidget();
    std::atomic<bool> release{false};
    std::atomic<bool> applied{false};
    PageWork::of(page);
    BackgroundCall::start(page->findChild<QWidget*>(), [&]() -> std::function<void()> {
        while (!release) {
            QThread::msleep(1);
        }
        return [&] { applied = true; };
    });
    window->navigate_to_step(2);
    drop_released_pages();
    ASSERT_FALSE(page.isNull());
    release = true;
    // The call's result still reaches the kept page; then the page goes.
    ASSERT_TRUE(test::spin_until([&] { return page.isNull(); }));
    EXPECT_TRUE(applied);
    EXPECT_TRUE(window->running_model_runs().isEmpty());
}

TEST_F(MainWindowTest, ALeftStepSevenRunIsNamedAtTheCloseAndStoppedWithIt) {
    const ProjectContext ctx = created_project("分镜关闭");
    set_status(ctx, "STORYBOARD_ASSET_STARTED");
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(ctx.root.string()));
    QPointer<FakeStoryboardPage> running = static_cast<FakeStoryboardPage*>(window->stack()->currentWidget());
    running->run = "第7步分镜生成";
    window->navigate_to_step(1);
    window->navigate_to_step(7);
    QPointer<FakeStoryboardPage> idle = static_cast<FakeStoryboardPage*>(window->stack()->currentWidget());
    window->navigate_to_step(1);
    drop_released_pages();
    // Kept for its run and still named; the page without one is gone.
    ASSERT_FALSE(running.isNull());
    EXPECT_TRUE(idle.isNull());
    EXPECT_EQ(window->running_model_runs(), QStringList{"第7步分镜生成"});

    prompts->answers = {true};
    EXPECT_TRUE(window->close());
    EXPECT_EQ(running->shutdowns, (std::vector<int>{5000}));
    // Once its run has ended the kept page goes.
    running->end_run();
    drop_released_pages();
    EXPECT_TRUE(running.isNull());
}

TEST_F(MainWindowTest, AKeptPageIsShownAgainWithWhatAnotherStepChanged) {
    kept_pages = true;
    const ProjectContext ctx = created_project("留用");
    auto window = window_with_requirement(ctx);
    ASSERT_EQ(current_step(*window), 3);
    window->navigate_to_step(2);
    QPointer<KeptPage> step2 = dynamic_cast<KeptPage*>(window->stack()->currentWidget());
    ASSERT_FALSE(step2.isNull());
    EXPECT_EQ(step2->shown, "节奏快");

    // Another step stores an edit while step 2's page is hidden; the next visit shows the same page,
    // read again before it is shown.
    window->navigate_to_step(3);
    drop_released_pages();
    ASSERT_FALSE(step2.isNull());
    EXPECT_EQ(window->stack()->indexOf(step2), -1);
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        SQLite::Statement update(c, "UPDATE requirements SET raw_request = ? WHERE project_id = ?");
        update.bind(1, std::string("慢一点"));
        update.bind(2, ctx.project_id);
        update.exec();
    });
    EXPECT_EQ(step2->shown, "节奏快");
    // Something was stored: the click goes on once the furthest step is read again.
    window->navigate_to_step(2);
    ASSERT_TRUE(test::spin_until([&] { return window->stack()->currentWidget() == step2.data(); }));
    EXPECT_EQ(step2->shown, "慢一点");
    EXPECT_EQ(step2->loads, 2);
    EXPECT_FALSE(PageWork::find(step2)->has_left());
    EXPECT_EQ(std::count(built_steps.begin(), built_steps.end(), 2), 1);

    // A callback reaches the kept page of its step as well; the stack holds the home page and the page
    // shown, whatever is kept.
    given_callbacks.back().on_continue(); // step 2's: on to step 3
    EXPECT_EQ(current_step(*window), 3);
    EXPECT_EQ(std::count(built_steps.begin(), built_steps.end(), 3), 1);
    EXPECT_EQ(window->stack()->count(), 2);

    // Nothing stored since its last read: the page shows what it read then, without reading again.
    window->navigate_to_step(2);
    EXPECT_EQ(window->stack()->currentWidget(), step2.data());
    EXPECT_EQ(step2->loads, 2);
    EXPECT_FALSE(PageWork::find(step2)->has_left());
}

TEST_F(MainWindowTest, AHiddenKeptPageRunsNoTimer) {
    kept_pages = true;
    const ProjectContext ctx = created_project("静止");
    add_license(ctx);
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(ctx.root.string()));
    QPointer<KeptPage> step2 = dynamic_cast<KeptPage*>(window->stack()->currentWidget());
    ASSERT_FALSE(step2.isNull());
    ASSERT_TRUE(test::spin_until([&] { return step2->ticks > 0; }));

    window->navigate_to_step(1);
    drop_released_pages();
    ASSERT_FALSE(step2.isNull());
    EXPECT_FALSE(step2->isVisible());
    EXPECT_TRUE(PageWork::find(step2)->has_left());
    EXPECT_FALSE(step2->timer.isActive());
    const int after = step2->ticks;
    test::spin_until([] { return false; }, 30); // a while of the event loop
    EXPECT_EQ(step2->ticks, after);

    // Its visit wakes it again.
    window->navigate_to_step(2);
    EXPECT_TRUE(step2->timer.isActive());
    EXPECT_TRUE(test::spin_until([&] { return step2->ticks > after; }));
}

TEST_F(MainWindowTest, AnotherProjectDropsTheKeptPages) {
    kept_pages = true;
    const ProjectContext first = created_project("甲剧");
    add_license(first);
    add_requirement(first);
    const ProjectContext second = created_project("乙剧");
    auto window = make_window();
    window->show();
    window->_open_project_path(QString::fromStdString(first.root.string()));
    QPointer<QWidget> step3 = window->stack()->currentWidget();
    window->navigate_to_step(1);
    QPointer<QWidget> step1 = window->stack()->currentWidget();
    window->navigate_to_step(2);
    drop_released_pages();
    ASSERT_FALSE(step1.isNull());
    ASSERT_FALSE(step3.isNull());
    // Kept pages count as live: a close asks them too.
    EXPECT_TRUE(window->running_model_runs().isEmpty());

    // A page whose own work still runs stays until that work ends, as a replaced page does.
    auto* worker = new QObject();
    PageWork::of(step3)->follow(worker);
    const std::size_t built = built_steps.size();
    window->_open_project_path(QString::fromStdString(second.root.string()));
    ASSERT_EQ(window->current_ctx()->root, second.root);
    // The new project's page is built for it.
    EXPECT_EQ(built_steps.size(), built + 1);
    auto* page = dynamic_cast<KeptPage*>(window->stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->ctx().root, second.root);
    drop_released_pages();
    EXPECT_TRUE(step1.isNull());
    ASSERT_FALSE(step3.isNull());
    EXPECT_EQ(window->stack()->indexOf(step3), -1);
    delete worker;
    drop_released_pages();
    EXPECT_TRUE(step3.isNull());
    EXPECT_EQ(window->stack()->count(), 2);
}

TEST_F(MainWindowTest, AHeaderClickAfterAStoredChangeReadsTheFurthestStepOffTheWindowsThread) {
    const ProjectContext ctx = created_project("点击");
    auto window = window_with_requirement(ctx);
    ASSERT_EQ(current_step(*window), 3);
    QWidget* step3 = window->stack()->currentWidget();
    test::GuiThreadConnections connections;
    // Another step's edit, stored by a worker of its own.
    auto store_a_change = [&] {
        std::thread([&] {
            db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
                SQLite::Statement update(c, "UPDATE requirements SET raw_request = ? WHERE project_id = ?");
                update.bind(1, std::string("再快一点"));
                update.bind(2, ctx.project_id);
                update.exec();
            });
        }).join();
    };

    // A locked step still says so, with the same text, once the furthest step is read.
    store_a_change();
    window->navigate_to_step(5);
    EXPECT_TRUE(prompts->messages.empty());
    ASSERT_TRUE(test::spin_until([&] { return !prompts->messages.empty(); }));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "请先完成当前步骤");
    EXPECT_EQ(prompts->messages[0].text, "完成“第3步 · 改编方案”后，后面的页面会自动开放。");
    EXPECT_EQ(window->stack()->currentWidget(), step3);

    // A second click while the first one's read runs wins: the first one's step is never shown.
    store_a_change();
    const std::size_t built = built_steps.size();
    window->navigate_to_step(1);
    window->navigate_to_step(2);
    ASSERT_TRUE(test::spin_until([&] { return current_step(*window) == 2; }));
    test::spin_until([] { return false; }, 50); // the first read has answered too by now
    EXPECT_EQ(current_step(*window), 2);
    EXPECT_EQ(std::vector<int>(built_steps.begin() + static_cast<std::ptrdiff_t>(built), built_steps.end()),
              std::vector<int>{2});

    // Nothing stored since: the step read last decides at once.
    window->navigate_to_step(1);
    EXPECT_EQ(current_step(*window), 1);
    window->navigate_to_step(4);
    ASSERT_EQ(prompts->messages.size(), 2u);
    EXPECT_EQ(prompts->messages[1].title, "请先完成当前步骤");
    EXPECT_EQ(connections.count, 0);
}

TEST_F(MainWindowTest, TheFurthestStepIsReadOffTheWindowsThreadForACallbacksPage) {
    const ProjectContext ctx = created_project("后读");
    auto window = window_with_requirement(ctx);
    ASSERT_EQ(current_step(*window), 3);
    window->navigate_to_step(1);
    // Step 1's continue opens step 2 without a read of its own: the steps known so far show at once.
    given_callbacks.back().on_continue();
    EXPECT_EQ(window->progress_header()->current_step(), 2);
    EXPECT_EQ(window->progress_header()->max_accessible_step(), 3);
    // What the worker reads then shows: here the project got further meanwhile.
    set_status(ctx, "STORYBOARD_ASSET_STARTED");
    given_callbacks.back().on_continue();
    EXPECT_EQ(window->progress_header()->max_accessible_step(), 3);
    EXPECT_TRUE(test::spin_until([&] { return window->progress_header()->max_accessible_step() == 7; }));
}

TEST_F(MainWindowTest, LastOpenedLabel) {
    test::EnvGuard tz("TZ", "CST-8");
    tzset();
    EXPECT_EQ(MainWindow::_format_last_opened("2025-03-05T06:07:00+00:00"), "03月05日 14:07 使用");
    EXPECT_EQ(MainWindow::_format_last_opened("昨天"), "最近使用");
    EXPECT_EQ(MainWindow::_format_last_opened(""), "最近使用");
    unsetenv("TZ");
    tzset();
}

void press_return(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Enter behaves as the create button: an empty name keeps the dialog open and says why.
TEST(NewProjectDialog, AnEmptyNameKeepsTheDialogOpenAndSaysWhy) {
    NewProjectDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "新建项目");
    EXPECT_EQ(dialog.minimumWidth(), 430);
    dialog.show();
    EXPECT_FALSE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    test::named<QPushButton>(dialog, "newProjectCreate")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    EXPECT_EQ(test::named<QLabel>(dialog, "newProjectError")->text(), "项目名称不能为空");

    test::named<QLineEdit>(dialog, "newProjectName")->setText("   ");
    EXPECT_FALSE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    press_return(test::named<QLineEdit>(dialog, "newProjectName"));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(test::named<QLabel>(dialog, "newProjectError")->isVisible());

    test::named<QLineEdit>(dialog, "newProjectName")->setText("  新项目  ");
    press_return(test::named<QLineEdit>(dialog, "newProjectName"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.project_name(), "新项目");

    NewProjectDialog named;
    named.show();
    test::named<QLineEdit>(named, "newProjectName")->setText("  新项目  ");
    test::named<QPushButton>(named, "newProjectCreate")->click();
    EXPECT_EQ(named.result(), QDialog::Accepted);
    EXPECT_EQ(named.project_name(), "新项目");
}

// A pasted tab or line break leaves the field as it arrives; a name longer than every file name built
// from it allows is refused with the reason while typing and on creating.
TEST(NewProjectDialog, ControlCharactersGoAndTooLongIsSaid) {
    NewProjectDialog dialog;
    dialog.show();
    test::named<QLineEdit>(dialog, "newProjectName")->setText("水浒\t测试\n第二季");
    EXPECT_EQ(test::named<QLineEdit>(dialog, "newProjectName")->text(), "水浒测试第二季");
    EXPECT_EQ(dialog.project_name(), "水浒测试第二季");
    test::named<QLineEdit>(dialog, "newProjectName")->setCursorPosition(2);
    test::named<QLineEdit>(dialog, "newProjectName")->insert("\r\n新");
    EXPECT_EQ(test::named<QLineEdit>(dialog, "newProjectName")->text(), "水浒新测试第二季");
    EXPECT_EQ(test::named<QLineEdit>(dialog, "newProjectName")->cursorPosition(), 3);

    QString longest;
    for (int i = 0; i < 66; ++i) {
        longest += QStringLiteral("水");
    }
    test::named<QLineEdit>(dialog, "newProjectName")->setText(longest + "x"); // 199 bytes
    EXPECT_FALSE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    test::named<QLineEdit>(dialog, "newProjectName")->setText(longest + QStringLiteral("水"));
    EXPECT_TRUE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    EXPECT_EQ(test::named<QLabel>(dialog, "newProjectError")->text(),
              QString::fromUtf8(ProjectService::NAME_TOO_LONG_MESSAGE));
    test::named<QPushButton>(dialog, "newProjectCreate")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(test::named<QLabel>(dialog, "newProjectError")->isVisible());

    test::named<QLineEdit>(dialog, "newProjectName")->setText(longest);
    EXPECT_FALSE(test::named<QLabel>(dialog, "newProjectError")->isVisible());
    test::named<QPushButton>(dialog, "newProjectCreate")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.project_name(), longest);
}

// A chosen save path as it is written: the file name valid, the chosen filter's extension added when the
// name does not already carry one of the filter's.
TEST(SavePaths, CompletedWithTheFiltersExtension) {
    struct Case {
        QString path, filter, completed;
    };
    const std::vector<Case> cases = {
        {"/d/封面", "PNG图片 (*.png)", "/d/封面.png"},
        {"/d/封面.Png", "PNG图片 (*.png)", "/d/封面.Png"},
        {"/d/v1.2", "PNG图片 (*.png)", "/d/v1.2.png"},
        {"/d/照片.jpeg", "JPG图片 (*.jpg *.jpeg)", "/d/照片.jpeg"},
        {"/d/照片", "JPG图片 (*.jpg *.jpeg)", "/d/照片.jpg"},
        {"/d/表", "表格 (*.csv);;全部文件 (*)", "/d/表.csv"},
        {"/d/第2版:夜景?*", "PNG图片 (*.png)", "/d/第2版_夜景_.png"},
        {"/d/第2版:夜景?*", "", "/d/第2版_夜景_"},
        {"/d/任意", "全部文件 (*)", "/d/任意"},
        {"/d/尾点.", "PNG图片 (*.png)", "/d/尾点.png"},
        {"", "PNG图片 (*.png)", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(completed_save_path(c.path, c.filter), c.completed) << c.path.toStdString();
    }
    // A long name typed without the extension still fits once it is added.
    const QString typed = "/d/" + QString(300, QLatin1Char('a'));
    const QString completed = completed_save_path(typed, "PNG图片 (*.png)");
    EXPECT_TRUE(completed.endsWith(".png"));
    EXPECT_EQ(completed.mid(3).toUtf8().size(), 255 - 17);
}

} // namespace
