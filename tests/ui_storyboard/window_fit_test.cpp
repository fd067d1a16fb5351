// The main window on a whole series, page after page: at its first size 1100 × 720 no page or state
// raises its minimum size above it or changes its size, and every button shown lies inside the window
// or inside a part that scrolls; the lists show their rows at 1100 × 720 and at 1360 × 880. With
// ZORVAN_SCREENSHOT_DIR set, also pictures of every page in the window's opening size (best under
// xvfb-run, on screens of several sizes; ZORVAN_SCREENSHOT_THEME "dark" for the dark theme).
#include "asset_unit_fixture.h"

#include "scripts/revision_fixture.h"
#include "services/project/recent_project_service.h"
#include "ui/canvas/canvas_push_result_dialog.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/scripts/delivery_export_page.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/shell/main_window.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/settings_dialog.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_available_dialog.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/image_generation_dialog.h"
#include "ui/storyboard/theme_song_dialog.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDialog>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextDocumentLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QWheelEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#if ZORVAN_TEST_XCB
#include <xcb/xcb.h>
#endif

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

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

    // Waits for the page asked for to be shown and for its opening reads, then for the layout to settle.
    void settle() {
        ASSERT_TRUE(spin_until([&] { return !window->opening_project() && !window->navigation_pending(); }));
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
            if (shot_table(*storyboard)->currentIndex().row() < 0 &&
                shot_table(*storyboard)->model()->rowCount() > 0) {
                shot_table(*storyboard)->selectRow(0);
            }
        }
        if (auto* delivery = qobject_cast<DeliveryExportPage*>(shown)) {
            delivery->findChild<QTabWidget*>(QStringLiteral("deliveryTabs"))
                ->setCurrentWidget(delivery->findChild<QTableWidget*>(QStringLiteral("episodeTable")));
        }
        EXPECT_TRUE(layout_settled());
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

// The height of one line of `pane` as its layout sets it, Chinese text in it (a fallback font may be taller
// than the pane's own).
double line_height(QPlainTextEdit* pane) {
    QTextDocument document;
    document.setDocumentLayout(new QPlainTextDocumentLayout(&document));
    document.setDefaultFont(pane->font());
    document.setPlainText(QStringLiteral("写实电影感 已跳过（本镜不生成）Ag"));
    return document.documentLayout()->blockBoundingRect(document.firstBlock()).height();
}

// Whether `pane` shows whole lines only: its text area holds a whole number of them (to the pixel), and two
// lines of Chinese text show whole, without a scroll bar.
bool shows_whole_lines(QPlainTextEdit* pane) {
    const double text = pane->viewport()->height() - 2 * pane->document()->documentMargin();
    const double line = line_height(pane);
    if (text < 2 * line || std::fmod(text, line) >= 1.0) {
        return false;
    }
    if (pane->height() > pane->minimumHeight()) {
        return true; // taller than two lines: the two-line check below is for the pane at its least
    }
    const QString kept = pane->toPlainText();
    pane->setPlainText(QStringLiteral("【画面风格】\n写实电影感"));
    QCoreApplication::processEvents();
    const bool whole = pane->verticalScrollBar()->maximum() == 0;
    pane->setPlainText(kept);
    return whole;
}

// Rows in view on the step-7 page at 1100 × 720 with its upper panel closed.
constexpr int SHOT_ROWS_AT_FIRST_SIZE = 5;
constexpr int ASSET_ROWS_AT_FIRST_SIZE = 3;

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
            EXPECT_TRUE(shows_whole_lines(video_prompt(*page)));
            EXPECT_TRUE(shows_whole_lines(asset_prompt(*page)));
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
    for (QTableView* table : std::initializer_list<QTableView*>{shot_table(*page), asset_table(*page)}) {
        EXPECT_TRUE(wholly_in_view(table));
    }
    EXPECT_GE(rows_in_view(shot_table(*page)), SHOT_ROWS_AT_FIRST_SIZE);
    EXPECT_GE(rows_in_view(asset_table(*page)), ASSET_ROWS_AT_FIRST_SIZE);
    EXPECT_TRUE(wholly_in_view(collapse_button(*page)));

    // Opened, the lists give up rows and the page does not scroll: one scroll bar at a time.
    collapse_button(*page)->click();
    settle();
    ASSERT_FALSE(page->header_panel_collapsed());
    check("step 7 expanded");
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(shot_table(*page)->verticalScrollBar()->maximum(), 0);
    for (QTableView* table : std::initializer_list<QTableView*>{shot_table(*page), asset_table(*page)}) {
        EXPECT_GE(rows_in_view(table), 1) << table->objectName().toStdString();
    }
    EXPECT_TRUE(wholly_in_view(collapse_button(*page)));
    collapse_button(*page)->click();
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
    collapse_button(*storyboard())->click();
    settle();
    EXPECT_TRUE(window->isMaximized());
    EXPECT_EQ(window->size(), maximized);
}

// A window maximized on a laptop screen (its taskbar and the window's title bar take their part) shows
// no fewer rows than the window's first size: the tools under the shots stay on one line.
TEST_F(SeriesWindowTest, AMaximizedLaptopWindowShowsTheRowsOfTheFirstSize) {
    window->show();
    window->resize(FIRST_SIZE);
    open_series();
    visit(7);
    StoryboardWorkspacePage* page = storyboard();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->header_panel_collapsed());
    for (const QSize size : {FIRST_SIZE, QSize(1366, 709), QSize(1280, 701)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        window->resize(size);
        settle();
        EXPECT_GE(rows_in_view(shot_table(*page)), SHOT_ROWS_AT_FIRST_SIZE);
        EXPECT_GE(rows_in_view(asset_table(*page)), ASSET_ROWS_AT_FIRST_SIZE);
        if (size != FIRST_SIZE) {
            EXPECT_EQ(storyboard_more_button(*page)->y(), copy_video_button(*page)->y());
        }
        EXPECT_TRUE(shows_whole_lines(video_prompt(*page)));
        EXPECT_TRUE(shows_whole_lines(asset_prompt(*page)));
        auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
        // The style row takes its height from the lists, not from a page that would start to scroll.
        style_options_button(*page)->click();
        settle();
        EXPECT_TRUE(style_wrap(*page)->isVisible());
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "style row open";
        style_options_button(*page)->click();
        settle();
    }
}

// One scroll bar at a time on step 7, its upper panel open or closed, in windows from a small screen's to a
// laptop's maximized one: either the page does not scroll, or the lists inside it are at their least.
TEST_F(SeriesWindowTest, Step7ScrollsAsAWholeOnlyWithItsListsAtTheirLeast) {
    window->show();
    window->resize(FIRST_SIZE);
    open_series();
    visit(7);
    StoryboardWorkspacePage* page = storyboard();
    ASSERT_NE(page, nullptr);
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    auto* lists = page->findChild<QSplitter*>(QStringLiteral("storyboardWorkspaceSplitter"));
    ASSERT_NE(lists, nullptr);
    // The upper panel closed, open, and open with the style row.
    for (const int state : {0, 1, 2}) {
        page->set_header_panel_collapsed(state == 0);
        style_options_button(*page)->setChecked(state == 2);
        ASSERT_EQ(style_wrap(*page)->isVisibleTo(page), state == 2);
        for (const QSize size :
             {FIRST_SIZE, QSize(1366, 709), QSize(1280, 701), QSize(1022, 718), QSize(798, 575)}) {
            SCOPED_TRACE(fmt::format("{} x {}, state {}", size.width(), size.height(), state));
            window->resize(size);
            settle();
            if (area->verticalScrollBar()->maximum() > 0) {
                // The lists' side by side are as low as the taller of them allows.
                EXPECT_EQ(lists->height(), lists->minimumSizeHint().height());
                EXPECT_TRUE(shot_table(*page)->height() == shot_table(*page)->minimumHeight() ||
                            asset_table(*page)->height() == asset_table(*page)->minimumHeight());
            }
            EXPECT_TRUE(shows_whole_lines(video_prompt(*page)));
            EXPECT_TRUE(shows_whole_lines(asset_prompt(*page)));
        }
    }
    // Opened at the first size, the page does not scroll at all; closed again, the lists have their rows.
    style_options_button(*page)->setChecked(false);
    window->resize(FIRST_SIZE);
    settle();
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
    collapse_button(*page)->click();
    settle();
    ASSERT_TRUE(page->header_panel_collapsed());
    EXPECT_GE(rows_in_view(shot_table(*page)), SHOT_ROWS_AT_FIRST_SIZE);
    EXPECT_GE(rows_in_view(asset_table(*page)), ASSET_ROWS_AT_FIRST_SIZE);
}

// On smaller screens (their windows less the frame): at 1024 × 768 no page scrolls sideways; at 800 × 600
// step 7's way back to the step buttons is in view without scrolling.
TEST_F(SeriesWindowTest, SmallerScreensNeedNoSidewaysScrollingToGoOn) {
    window->show();
    window->resize(1022, 718);
    open_series();
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "step " << step;
    }
    collapse_button(*storyboard())->click();
    settle();
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "step 7 expanded";
    style_options_button(*storyboard())->click();
    settle();
    ASSERT_TRUE(style_wrap(*storyboard())->isVisible());
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "step 7 with its style row";
    style_options_button(*storyboard())->click();
    collapse_button(*storyboard())->click();
    window->resize(798, 575);
    settle();
    ASSERT_TRUE(storyboard()->header_panel_collapsed());
    EXPECT_TRUE(wholly_in_view(collapse_button(*storyboard())));
    // Step 1 there scrolls either as a whole or in its upper form, never both.
    visit(1);
    auto* upper = page()->findChild<QScrollArea*>(QStringLiteral("sourcePageScrollArea"));
    ASSERT_NE(upper, nullptr);
    EXPECT_FALSE(area->verticalScrollBar()->maximum() > 0 && upper->verticalScrollBar()->maximum() > 0)
        << area->verticalScrollBar()->maximum() << " " << upper->verticalScrollBar()->maximum();
}

// The lists show at least the rows they showed before pages could scroll, in a common laptop window.
TEST_F(SeriesWindowTest, TheListsKeepTheirRowsInALargerWindow) {
    window->show();
    window->resize(1360, 880);
    open_series();
    visit(4);
    EXPECT_GE(rows_in_view(page()->findChild<QTableWidget*>(QStringLiteral("episodePlanTable"))), 13);
    visit(5);
    EXPECT_GE(rows_in_view(page()->findChild<QTableView*>(QStringLiteral("scriptTable"))), 12);
    visit(6);
    EXPECT_GE(rows_in_view(page()->findChild<QTableWidget*>(QStringLiteral("episodeTable"))), 12);
    visit(7);
    ASSERT_NE(storyboard(), nullptr);
    EXPECT_GE(rows_in_view(shot_table(*storyboard())), 10);
    EXPECT_GE(rows_in_view(asset_table(*storyboard())), 6);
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
    for (QPushButton* button : {test::named<QPushButton>(sculpt, "faceSculptReset"),
                                test::named<QPushButton>(sculpt, "faceSculptApply"),
                                test::named<QPushButton>(sculpt, "faceSculptGenerateButton"),
                                test::named<QPushButton>(sculpt, "faceSculptClose")}) {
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
    collapse_button(*storyboard())->click();
    save(QStringLiteral("step7_expanded"));
    if (auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"))) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        save(QStringLiteral("step7_expanded_scrolled"));
    }
    EXPECT_EQ(window->size(), opened);
    theme::apply_application_theme(QStringLiteral("light"));
}

// ---- a wheel over an input --------------------------------------------------------------------------

bool is_value_input(const QWidget* widget) {
    return qobject_cast<const QComboBox*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           (qobject_cast<const QAbstractSlider*>(widget) != nullptr &&
            qobject_cast<const QScrollBar*>(widget) == nullptr);
}

// What a wheel could change: a chooser's entry, a number field's text, a slider's position.
QString value_of(const QWidget* input) {
    if (auto* combo = qobject_cast<const QComboBox*>(input)) {
        return QString::number(combo->currentIndex()) + QLatin1Char('|') + combo->currentText();
    }
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(input)) {
        return spin->text();
    }
    return QString::number(qobject_cast<const QAbstractSlider*>(input)->value());
}

void wheel_over(QWidget* input, int notches) {
    const QPointF centre = QRectF(input->rect()).center();
    QWheelEvent wheel(centre, input->mapToGlobal(centre), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(input, &wheel);
}

// Wheels over every shown input of `root` without focus, down then up: no value changes. Returns how many
// inputs it tried and whether a wheel over one scrolled `page` (set back after each).
std::pair<int, bool> wheel_over_inputs(QWidget* root, QScrollArea* page) {
    int tried = 0;
    bool scrolled = false;
    for (QWidget* input : root->findChildren<QWidget*>()) {
        if (!is_value_input(input) || !input->isVisible() || !input->isEnabled()) {
            continue;
        }
        if (input->hasFocus()) {
            input->clearFocus();
        }
        EXPECT_NE(input->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus) << input->objectName().toStdString();
        const QString before = value_of(input);
        const int page_before = page != nullptr ? page->verticalScrollBar()->value() : 0;
        if (page != nullptr) {
            page->verticalScrollBar()->setValue(0);
        }
        wheel_over(input, 3);
        EXPECT_EQ(value_of(input).toStdString(), before.toStdString())
            << input->metaObject()->className() << " " << input->objectName().toStdString();
        scrolled = scrolled || (page != nullptr && page->verticalScrollBar()->value() > 0);
        wheel_over(input, -3);
        EXPECT_EQ(value_of(input).toStdString(), before.toStdString())
            << input->metaObject()->className() << " " << input->objectName().toStdString();
        if (page != nullptr) {
            page->verticalScrollBar()->setValue(page_before);
        }
        ++tried;
    }
    return {tried, scrolled};
}

TEST_F(SeriesWindowTest, AWheelOverAnInputWithoutFocusScrollsThePageAndLeavesItsValue) {
    window->show();
    window->resize(FIRST_SIZE);
    open_series();
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    int tried = 0;
    bool scrolled = false;
    auto walk = [&](const std::string& where) {
        SCOPED_TRACE(where);
        settle();
        const auto [count, moved] = wheel_over_inputs(window.get(), area);
        tried += count;
        scrolled = scrolled || moved;
    };
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        walk("step " + std::to_string(step));
    }
    collapse_button(*storyboard())->click();
    walk("step 7 expanded");
    // A smaller window, where the pages scroll.
    window->resize(1024, 600);
    for (int step : {1, 2, 3}) {
        visit(step);
        walk("step " + std::to_string(step) + " at 1024 x 600");
    }
    visit(7);
    collapse_button(*storyboard())->click();
    walk("step 7 expanded at 1024 x 600");
    EXPECT_GT(tried, 10);
    EXPECT_TRUE(scrolled) << "a wheel over an input never scrolled its page";

    // The sliders of the face-sculpt dialog sit in a list of their own.
    FaceSculptDialog sculpt(QStringLiteral("林晚"), Json{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}},
                            QString(), QString(), window.get());
    sculpt.show();
    settle();
    EXPECT_GT(wheel_over_inputs(&sculpt, nullptr).first, 3);

    // With focus (clicked or tabbed to), the wheel is the input's own again.
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    visit(2);
    QComboBox* chooser = nullptr;
    for (QComboBox* combo : page()->findChildren<QComboBox*>()) {
        if (combo->isVisible() && combo->isEnabled() && combo->count() > 1 && combo->currentIndex() == 0) {
            chooser = combo;
            break;
        }
    }
    ASSERT_NE(chooser, nullptr);
    chooser->setFocus(Qt::MouseFocusReason);
    if (chooser->hasFocus()) {
        wheel_over(chooser, 1);
        EXPECT_EQ(chooser->currentIndex(), 1);
    }
}

// ---- under a window manager ------------------------------------------------------------------------
// tests/ui_storyboard/window_manager_walk.sh runs these on virtual screens that openbox frames (one with a
// dock reserving a strip along its bottom, as a taskbar does); elsewhere they skip.

bool under_window_manager() {
    const char* set = std::getenv("ZORVAN_WINDOW_MANAGER");
    return set != nullptr && *set != '\0' && QGuiApplication::platformName() == QStringLiteral("xcb");
}

#if ZORVAN_TEST_XCB
// A dock along the bottom of the screen that reserves `height` pixels through the window-manager hints.
class ReservedStrip {
public:
    explicit ReservedStrip(int height) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect all = screen->geometry();
        dock_.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        dock_.setStyleSheet(QStringLiteral("background: #2b3038;"));
        dock_.setGeometry(all.left(), all.bottom() + 1 - height, all.width(), height);
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        connection_ = x11 != nullptr ? x11->connection() : nullptr;
        if (connection_ == nullptr) {
            return;
        }
        const qreal ratio = screen->devicePixelRatio();
        const auto bottom = static_cast<uint32_t>(std::lround(height * ratio));
        const auto right = static_cast<uint32_t>(std::lround(all.width() * ratio)) - 1;
        const uint32_t strut[12] = {0, 0, 0, bottom, 0, 0, 0, 0, 0, 0, 0, right};
        const auto id = static_cast<xcb_window_t>(dock_.winId());
        const xcb_atom_t dock_type = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &dock_type);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL,
                            32, 4, strut);
        xcb_flush(connection_);
        dock_.show();
        reserved_ =
            spin_until([&] { return screen->availableGeometry().bottom() <= all.bottom() - height; }, 10000);
    }
    bool reserved() const { return reserved_; }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    QWidget dock_;
    xcb_connection_t* connection_ = nullptr;
    bool reserved_ = false;
};
#endif

// Saves a picture of the whole screen, window frames included, where ZORVAN_SCREENSHOT_DIR says.
void save_screen(const QString& name) {
    const char* folder = std::getenv("ZORVAN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') {
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    const QString file = QStringLiteral("%1/wm_%2x%3_scale%4_%5.png")
                             .arg(QString::fromLocal8Bit(folder))
                             .arg(screen->geometry().width())
                             .arg(screen->geometry().height())
                             .arg(scale, name);
    EXPECT_TRUE(screen->grabWindow(0).save(file)) << file.toStdString();
}

std::string rect_text(const QRect& rect) {
    return fmt::format("{}x{}+{}+{}", rect.width(), rect.height(), rect.x(), rect.y());
}

// Waits until the window manager has framed a shown `window` and the program has placed it, then checks
// that its outer frame, title bar included, lies inside the screen's available area.
void expect_frame_inside_area(QWidget* window, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(spin_until(
        [&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }, 10000));
    const bool frameless = window->windowFlags().testFlag(Qt::FramelessWindowHint);
    if (!frameless) {
        ASSERT_TRUE(spin_until([&] { return !window->windowHandle()->frameMargins().isNull(); }, 10000))
            << "the window manager framed no window";
    }
    // The window manager answers a move or resize asynchronously: wait until the frame stays.
    QRect last;
    int steady = 0;
    spin_until(
        [&] {
            const QRect now = window->windowHandle()->frameGeometry();
            steady = now == last ? steady + 1 : 0;
            last = now;
            return steady >= 10;
        },
        5000);
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->windowHandle()->frameGeometry()))
        << rect_text(window->windowHandle()->frameGeometry()) << " outside " << rect_text(area) << " (client "
        << rect_text(window->geometry()) << ", least " << window->minimumSize().width() << " x "
        << window->minimumSize().height() << ")";
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << rect_text(window->frameGeometry()) << " outside " << rect_text(area);
    if (!frameless) {
        EXPECT_GT(window->windowHandle()->frameMargins().top(), 0) << "no title bar";
    }
}

// A dialog opens centred on the window that asked (`anchor`), frames compared, unless that would put it
// partly off the screen's available area (where it is kept, checked above). The window manager settles a
// new window's place on its own time: near the middle counts, the screen's corner does not.
void expect_centred_on(QWidget* window, QWidget* anchor, const std::string& what) {
    SCOPED_TRACE(what);
    const QRect frame = window->windowHandle()->frameGeometry();
    const QRect around = anchor->windowHandle()->frameGeometry();
    QRect centred(QPoint(0, 0), frame.size());
    centred.moveCenter(around.center());
    if (!window->screen()->availableGeometry().contains(centred)) {
        return;
    }
    const QPoint off = frame.center() - around.center();
    EXPECT_LE(std::abs(off.x()), around.width() / 4) << rect_text(frame) << " over " << rect_text(around);
    EXPECT_LE(std::abs(off.y()), around.height() / 4) << rect_text(frame) << " over " << rect_text(around);
}

TEST_F(SeriesWindowTest, UnderAWindowManagerEveryWindowsFrameOpensInsideTheAvailableArea) {
    if (!under_window_manager()) {
        GTEST_SKIP() << "runs under a window manager (tests/ui_storyboard/window_manager_walk.sh)";
    }
#if ZORVAN_TEST_XCB
    std::optional<ReservedStrip> strip;
    if (const char* reserve = std::getenv("ZORVAN_RESERVED_BOTTOM"); reserve != nullptr && *reserve != '\0') {
        strip.emplace(std::atoi(reserve));
        ASSERT_TRUE(strip->reserved()) << "the window manager reserved no strip for the dock";
    }
#endif
    window->show();
    expect_frame_inside_area(window.get(), "main window");
    save_screen(QStringLiteral("home"));
    const QSize opened = window->size();
    open_series();
    for (int step = 1; step <= 7; ++step) {
        visit(step);
        expect_frame_inside_area(window.get(), "step " + std::to_string(step));
        EXPECT_EQ(window->size(), opened);
        save_screen(QStringLiteral("step%1").arg(step));
    }
    // Every other window over the main window, as the program opens it.
    set_theme_song_web_engine_for_tests(true);
    const Json sculpted{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}};
    const Json conflicts = Json::array({Json{{"unit_index", 3},
                                             {"unit_key", "1:3"},
                                             {"title", "雨夜追车"},
                                             {"reasons", Json::array({"连线已修改"})}}});
    QWidget* parent = window.get();
    const std::vector<std::pair<QString, std::function<QWidget*()>>> makers = {
        {QStringLiteral("image"),
         [&]() -> QWidget* {
             return new ImageGenerationDialog(ctx, QStringLiteral("林晚，正面半身"), {},
                                              QStringLiteral("林晚"), QStringLiteral("CHARACTER"), true,
                                              ImageGenerationCredentialResolver(), parent);
         }},
        {QStringLiteral("image_key"),
         [&]() -> QWidget* {
             return new ImageCredentialSettingsDialog(
                 ImageGenerationCredentialResolver(), [] {}, parent);
         }},
        {QStringLiteral("face_sculpt"),
         [&]() -> QWidget* {
             return new FaceSculptDialog(QStringLiteral("林晚"), sculpted, QString(), QString(), parent);
         }},
        {QStringLiteral("theme_song"),
         [&]() -> QWidget* { return new ThemeSongWebDialog(QUrl(QStringLiteral("about:blank")), parent); }},
        {QStringLiteral("canvas"),
         [&]() -> QWidget* { return new CanvasWebDialog(QStringLiteral("about:blank"), parent); }},
        {QStringLiteral("video"), [&]() -> QWidget* { return new CanvasVideoDialog(parent); }},
        {QStringLiteral("canvas_settings"),
         [&]() -> QWidget* { return new InfiniteCanvasSettingsDialog(ctx, parent); }},
        {QStringLiteral("new_project"), [&]() -> QWidget* { return new NewProjectDialog(parent); }},
        {QStringLiteral("settings"), [&]() -> QWidget* { return new SettingsDialog(parent); }},
        {QStringLiteral("update"),
         [&]() -> QWidget* {
             return new UpdateAvailableDialog(parent, QStringLiteral("1.0.0"), QStringLiteral("1.1.0"),
                                              QStringLiteral("修复若干问题"));
         }},
        {QStringLiteral("confirm"),
         [&]() -> QWidget* {
             return new LightConfirmDialog(parent, QStringLiteral("确认"), QStringLiteral("确定继续吗？"));
         }},
        {QStringLiteral("push_conflicts"),
         [&]() -> QWidget* { return new CanvasPushConflictDialog(parent, conflicts); }},
        {QStringLiteral("message"),
         [&]() -> QWidget* {
             return new QMessageBox(QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("已保存。"),
                                    QMessageBox::Ok, parent);
         }},
    };
    for (const auto& [name, make] : makers) {
        std::unique_ptr<QWidget> dialog(make());
        dialog->show();
        expect_frame_inside_area(dialog.get(), name.toStdString());
        if (!dialog->windowFlags().testFlag(Qt::FramelessWindowHint)) {
            expect_centred_on(dialog.get(), parent, name.toStdString());
        }
        // The image window's rows of buttons are in view, however small the screen.
        if (auto* image = qobject_cast<ImageGenerationDialog*>(dialog.get())) {
            for (QPushButton* button : {test::named<QPushButton>(*image, "imageGenerateButton"),
                                        test::named<QPushButton>(*image, "imageStopButton"),
                                        test::named<QPushButton>(*image, "imageSaveAs"),
                                        test::named<QPushButton>(*image, "primaryButton"),
                                        test::named<QPushButton>(*image, "imageClose")}) {
                EXPECT_TRUE(wholly_in_view(button)) << button->text().toStdString();
            }
        }
        save_screen(name);
        dialog->close();
    }
    // A question of a dialog opens over that dialog, not over the main window.
    {
        FaceSculptDialog asking(QStringLiteral("林晚"), sculpted, QString(), QString(), parent);
        asking.show();
        expect_frame_inside_area(&asking, "face sculpt asking");
        QMessageBox question(QMessageBox::Question, QStringLiteral("是否保存"),
                             QStringLiteral("刚才调整的五官还没有应用，是否应用？"),
                             QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, &asking);
        question.show();
        expect_frame_inside_area(&question, "face sculpt question");
        expect_centred_on(&question, &asking, "face sculpt question");
        save_screen(QStringLiteral("face_sculpt_question"));
    }
    set_theme_song_web_engine_for_tests(std::nullopt);
    // The main window keeps its place through them all.
    expect_frame_inside_area(window.get(), "main window at the end");
}

} // namespace
} // namespace zorvan::test
