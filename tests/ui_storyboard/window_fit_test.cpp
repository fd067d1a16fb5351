// The main window on a whole series, page after page: at its first size 1100 × 720 no page or state
// raises its minimum size above it or changes its size, and every button shown lies inside the window
// or inside a part that scrolls; the lists show their rows at 1100 × 720 and at 1360 × 880. With
// ZORVAN_SCREENSHOT_DIR set, also pictures of every page in the window's opening size (best under
// xvfb-run, on screens of several sizes; ZORVAN_SCREENSHOT_THEME "dark" for the dark theme).
#include "asset_unit_fixture.h"

#include "scripts/revision_fixture.h"
#include "services/project/recent_project_service.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/scripts/delivery_export_page.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/main_window.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/face_sculpt_dialog.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QDialog>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextDocument>

#include <cmath>
#include <cstdlib>

namespace zorvan::test {
namespace {

const QSize FIRST_SIZE(1100, 720);
constexpr int EPISODES = 24;
constexpr int UNITS = 16;

// Whether the whole of `widget` can be brought into view: it lies inside each widget around it up to the
// window, except that inside a scroll area's viewport it may lie anywhere in the scrolled content.
bool reachable(const QWidget* widget) {
    const QWidget* inner = widget;
    QRect rect(QPoint(0, 0), widget->size());
    for (const QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        rect.translate(inner->pos());
        auto* area = qobject_cast<const QAbstractScrollArea*>(outer->parentWidget());
        if (area != nullptr && area->viewport() == outer) {
            // Scrolled content: the scroll area itself has to be in reach.
            inner = area;
            rect = QRect(QPoint(0, 0), area->size());
            outer = area;
            if (outer->isWindow()) {
                return true;
            }
            continue;
        }
        if (!outer->rect().contains(rect)) {
            return false;
        }
        if (outer->isWindow()) {
            return true;
        }
        inner = outer;
    }
    return true;
}

// Whether the whole of `widget` is on screen now, without any scrolling.
bool wholly_in_view(const QWidget* widget) {
    for (const QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        if (!outer->rect().contains(QRect(widget->mapTo(outer, QPoint(0, 0)), widget->size()))) {
            return false;
        }
        if (outer->isWindow()) {
            break;
        }
    }
    return widget->isVisible();
}

// A series at step 7: the novel with its rights, the requirements, the chosen scheme and the episode
// plans of steps 1-4, approved scripts of every episode (steps 5 and 6) and a first storyboard episode.
class SeriesWindowTest : public ::testing::Test {
protected:
    test_pipeline::ScriptProject project{EPISODES};
    const ProjectContext& ctx = project.ctx;
    EnvGuard local_env{"LOCALAPPDATA", (project.dir / "local").string()};
    EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    std::shared_ptr<FilePrompter> prompts = std::make_shared<FilePrompter>();
    std::unique_ptr<ScopedPrompter> scoped_prompter;
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    std::shared_ptr<FakeStoryboardEngine> engine;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        settings_store::set_file_for_tests(project.dir / "settings.ini");
        credential_vault::set_vault_for_tests(vault);
        scoped_prompter = std::make_unique<ScopedPrompter>(prompts);
        project.add_ready_archive();
        Json scripts = Json::array();
        for (int i = 1; i <= EPISODES; ++i) {
            test_pipeline::add_revision(project, i);
            scripts.push_back(Json{{"episode_index", i},
                                   {"title", "第" + std::to_string(i) + "集"},
                                   {"estimated_duration_seconds", 60},
                                   {"full_script", "第" + std::to_string(i) + "集剧本"}});
        }
        StoryDossierService dossier;
        dossier.create_revision(ctx, "ADAPTATION",
                                Json{{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", scripts}},
                                "定稿剧本", std::nullopt, true);
        Json units = Json::array();
        for (int i = 1; i <= UNITS; ++i) {
            Json unit = rich_unit(i);
            // Twice the assets, so that the asset list has more rows than a large window shows.
            Json more = unit["asset_bindings"];
            for (Json binding : more) {
                binding["asset_id"] = binding["asset_id"].get<std::string>() + "_B";
                binding["name"] = binding["name"].get<std::string>() + "乙";
                unit["asset_bindings"].push_back(binding);
            }
            units.push_back(std::move(unit));
        }
        dossier.create_revision(ctx, "PRODUCTION",
                                Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                                     {"schema_version", "STORYBOARD_ASSET_V3"},
                                     {"visual_world_dossier", dossier_with_linwan()},
                                     {"episodes", Json::array({make_episode(1, units)})}},
                                "分镜工作台", std::nullopt, true);
        project.write([&](db::Connection& c) {
            db::execute(c, "UPDATE projects SET project_status = 'STORYBOARD_ASSET_STARTED' WHERE id = ?",
                        ctx.project_id);
        });
        engine = std::make_shared<FakeStoryboardEngine>(ctx);

        MainWindow::Options options;
        options.recent_service =
            std::make_shared<RecentProjectService>(project.dir / "local" / "recent.json");
        options.quit_application = [] {};
        StepPageSeams seams = StepPageSeams::defaults();
        seams.begin_storyboard = [](const ProjectContext&) {};
        seams.build_page = [shared = engine,
                            defaults = seams.build_page](int step, const ProjectContext& page_ctx,
                                                         const StepPageCallbacks& callbacks) -> QWidget* {
            if (step != 7) {
                return defaults(step, page_ctx, callbacks);
            }
            return new StoryboardWorkspacePage(
                page_ctx, callbacks.on_back, callbacks.on_dossier_changed, [shared] { return shared; },
                callbacks.parent);
        };
        options.seams = seams;
        window = std::make_unique<MainWindow>(std::move(options));
    }
    void TearDown() override {
        if (window) {
            window->wait_for_recent_writes();
        }
        window.reset();
        scoped_prompter.reset();
        credential_vault::set_vault_for_tests(nullptr);
        settings_store::set_file_for_tests({});
    }

    QWidget* page() const { return window->stack()->currentWidget(); }

    // Waits for the page's opening reads, then lets the layout settle.
    void settle() {
        QWidget* shown = page();
        spin_until([shown] {
            if (auto* storyboard = qobject_cast<StoryboardWorkspacePage*>(shown)) {
                return !storyboard->loading();
            }
            if (auto* plans = qobject_cast<EpisodePlanPage*>(shown)) {
                return !plans->loading();
            }
            if (auto* scripts = qobject_cast<ScriptGenerationPage*>(shown)) {
                return !scripts->loading();
            }
            if (auto* delivery = qobject_cast<DeliveryExportPage*>(shown)) {
                return !delivery->loading();
            }
            const PageWork* work = PageWork::find(shown);
            return work == nullptr || !work->running();
        });
        if (auto* storyboard = qobject_cast<StoryboardWorkspacePage*>(shown)) {
            if (storyboard->shot_table()->currentRow() < 0 && storyboard->shot_table()->rowCount() > 0) {
                storyboard->shot_table()->selectRow(0);
            }
        }
        if (auto* delivery = qobject_cast<DeliveryExportPage*>(shown)) {
            delivery->tabs()->setCurrentWidget(delivery->episode_table());
        }
        spin_until([] { return false; }, 150);
    }

    void open_series() {
        window->_open_project_path(QString::fromStdString(ctx.root.string()));
        settle();
    }
    void visit(int step) {
        window->navigate_to_step(step);
        ASSERT_TRUE(prompts->messages.empty()) << prompts->messages.back().text.toStdString();
        settle();
    }
    StoryboardWorkspacePage* storyboard() const { return qobject_cast<StoryboardWorkspacePage*>(page()); }
};

// Every control shown (buttons, choosers, fields, lists and texts) can be brought into view.
void expect_controls_in_reach(const QWidget& window) {
    for (const QWidget* control : window.findChildren<QWidget*>()) {
        const bool is_control = qobject_cast<const QAbstractButton*>(control) != nullptr ||
                                qobject_cast<const QComboBox*>(control) != nullptr ||
                                qobject_cast<const QLineEdit*>(control) != nullptr ||
                                qobject_cast<const QAbstractSpinBox*>(control) != nullptr ||
                                qobject_cast<const QAbstractItemView*>(control) != nullptr ||
                                qobject_cast<const QPlainTextEdit*>(control) != nullptr;
        if (is_control && control->isVisible() && control->window() == &window) {
            EXPECT_TRUE(reachable(control))
                << control->metaObject()->className() << " " << control->objectName().toStdString() << " "
                << control->property("text").toString().toStdString();
        }
    }
}

// Whether `pane` shows whole lines only: its text area holds a whole number of them (to the pixel).
bool shows_whole_lines(const QPlainTextEdit* pane) {
    const double text = pane->viewport()->height() - 2 * pane->document()->documentMargin();
    const double line = QFontMetricsF(pane->font()).lineSpacing();
    return text >= line && std::fmod(text, line) < 1.0;
}

// Rows in view on the step-7 page at 1100 × 720 with its upper panel closed.
constexpr int SHOT_ROWS_AT_FIRST_SIZE = 4;
constexpr int ASSET_ROWS_AT_FIRST_SIZE = 2;

TEST_F(SeriesWindowTest, EveryPageAndStateKeepsTheWindowsSizeAndEveryControlInReach) {
    window->show();
    // Where the screen has room the window opens at its first size; the test screen has less.
    EXPECT_EQ(window->size(), FIRST_SIZE.boundedTo(room_on_screen(window.get())));
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
    window->resize(FIRST_SIZE);
    settle();

    auto check = [&](const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_LE(window->minimumSize().width(), FIRST_SIZE.width());
        EXPECT_LE(window->minimumSize().height(), FIRST_SIZE.height());
        EXPECT_LE(window->minimumSizeHint().width(), FIRST_SIZE.width());
        EXPECT_LE(window->minimumSizeHint().height(), FIRST_SIZE.height());
        EXPECT_EQ(window->size(), FIRST_SIZE);
        expect_controls_in_reach(*window);
        if (StoryboardWorkspacePage* page = storyboard()) {
            EXPECT_TRUE(shows_whole_lines(page->video_prompt()));
            EXPECT_TRUE(shows_whole_lines(page->asset_prompt()));
        }
    };
    check("home");
    // The series opens at step 7 (its loading look has taller parts than the page).
    open_series();
    ASSERT_NE(storyboard(), nullptr);
    check("step 7 opened");
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        check("step " + std::to_string(step));
    }

    // Step 7 with its upper panel closed shows its lists without any scrolling.
    StoryboardWorkspacePage* page = storyboard();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->header_panel_collapsed());
    for (QTableWidget* table : {page->shot_table(), page->asset_table()}) {
        EXPECT_TRUE(wholly_in_view(table));
    }
    EXPECT_GE(rows_in_view(page->shot_table()), SHOT_ROWS_AT_FIRST_SIZE);
    EXPECT_GE(rows_in_view(page->asset_table()), ASSET_ROWS_AT_FIRST_SIZE);
    EXPECT_TRUE(wholly_in_view(page->collapse_button()));

    // Opened, it needs more room than the window has: the page scrolls, the window stays.
    page->collapse_button()->click();
    settle();
    ASSERT_FALSE(page->header_panel_collapsed());
    check("step 7 expanded");
    page->collapse_button()->click();
    settle();
    check("step 7 collapsed again");
    visit(1);
    check("step 1 after step 7");
}

TEST_F(SeriesWindowTest, AMaximizedWindowStaysMaximizedFromPageToPage) {
    window->showMaximized();
    settle();
    ASSERT_TRUE(window->isMaximized());
    const QSize maximized = window->size();
    open_series();
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        EXPECT_TRUE(window->isMaximized()) << step;
        EXPECT_EQ(window->size(), maximized) << step;
    }
    storyboard()->collapse_button()->click();
    settle();
    EXPECT_TRUE(window->isMaximized());
    EXPECT_EQ(window->size(), maximized);
}

// The lists show at least the rows they showed before pages could scroll, in a common laptop window.
TEST_F(SeriesWindowTest, TheListsKeepTheirRowsInALargerWindow) {
    window->show();
    window->resize(1360, 880);
    open_series();
    visit(4);
    EXPECT_GE(rows_in_view(qobject_cast<EpisodePlanPage*>(page())->table()), 13);
    visit(5);
    EXPECT_GE(rows_in_view(qobject_cast<ScriptGenerationPage*>(page())->table()), 12);
    visit(6);
    EXPECT_GE(rows_in_view(qobject_cast<DeliveryExportPage*>(page())->episode_table()), 12);
    visit(7);
    ASSERT_NE(storyboard(), nullptr);
    EXPECT_GE(rows_in_view(storyboard()->shot_table()), 10);
    EXPECT_GE(rows_in_view(storyboard()->asset_table()), 6);
}

TEST(WindowOnScreenTest, AWindowLargerThanItsScreenOpensInsideIt) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The face-sculpt dialog asks for 860 × 720 (wider than the offscreen test screen); the plain dialog
    // for more than any screen has.
    FaceSculptDialog sculpt(QStringLiteral("林晚"), Json{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}});
    QDialog huge;
    huge.resize(area.size() * 2);
    keep_window_inside_screen(&huge);
    for (QDialog* dialog : {static_cast<QDialog*>(&sculpt), &huge}) {
        dialog->show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(area.contains(dialog->frameGeometry())) << dialog->metaObject()->className();
    }
    EXPECT_EQ(sculpt.size(), QSize(860, 720).boundedTo(room_on_screen(&sculpt)));
    for (QPushButton* button : {sculpt.reset_button(), sculpt.apply_button(), sculpt.apply_generate_button(),
                                sculpt.close_button()}) {
        EXPECT_TRUE(wholly_in_view(button)) << button->text().toStdString();
    }
    // A window that fits keeps its own size.
    QDialog small;
    small.resize(area.size() / 2);
    keep_window_inside_screen(&small);
    small.show();
    EXPECT_EQ(small.size(), area.size() / 2);
}

TEST_F(SeriesWindowTest, Screenshots) {
    const char* folder = std::getenv("ZORVAN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    const char* theme_name = std::getenv("ZORVAN_SCREENSHOT_THEME");
    const QString theme =
        theme::apply_application_theme(QString::fromLocal8Bit(theme_name ? theme_name : "light"));
    // The window as it opens on the screen the test runs on (under xvfb-run: the chosen screen size).
    window->show();
    settle();
    const QSize opened = window->size();
    const QString prefix = QStringLiteral("%1/%2_%3x%4_")
                               .arg(QString::fromLocal8Bit(folder), theme)
                               .arg(opened.width())
                               .arg(opened.height());
    auto save = [&](const QString& name) {
        settle();
        EXPECT_TRUE(window->grab().save(prefix + name + ".png"));
    };
    save(QStringLiteral("home"));
    open_series();
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        save(QStringLiteral("step%1").arg(step));
        if (auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"))) {
            if (area->verticalScrollBar()->maximum() > 0) {
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                save(QStringLiteral("step%1_scrolled").arg(step));
            }
        }
    }
    // The face-sculpt dialog over the window.
    FaceSculptDialog sculpt(QStringLiteral("林晚"), Json{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}},
                            QString(), QString(), window.get());
    sculpt.show();
    settle();
    EXPECT_TRUE(sculpt.grab().save(
        prefix + QStringLiteral("face_sculpt_%1x%2.png").arg(sculpt.width()).arg(sculpt.height())));
    EXPECT_TRUE(sculpt.screen()->availableGeometry().contains(sculpt.frameGeometry()));
    sculpt.hide();
    storyboard()->collapse_button()->click();
    save(QStringLiteral("step7_expanded"));
    if (auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"))) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        save(QStringLiteral("step7_expanded_scrolled"));
    }
    EXPECT_EQ(window->size(), opened);
    theme::apply_application_theme(QStringLiteral("light"));
}

} // namespace
} // namespace zorvan::test
