// Layout of the step-7 page under the program's own style sheets (light and dark): the units' check
// boxes take clicks where they are drawn, the progress bar keeps its width whatever the status says,
// long choices end in "…", the asset state column shows its whole text and the tool menus stay inside
// the window.
#include "asset_unit_fixture.h"

#include "services/project/recent_project_service.h"
#include "services/storyboard/workspace/storyboard_layout_preference.h"
#include "ui/shell/check_item_delegate.h"
#include "ui/shell/eliding_combo_box.h"
#include "ui/shell/main_window.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include <QSplitter>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>

namespace zorvan::test {
namespace {

// A left click at `at` on `widget`, as the window system delivers it.
void left_click(QWidget* widget, const QPoint& at) {
    const QPointF local(at);
    const QPointF global(widget->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
    QCoreApplication::processEvents();
}

bool exposed(QWidget& widget) {
    return spin_until([&] { return widget.windowHandle() != nullptr && widget.windowHandle()->isExposed(); });
}

// The bounding box of the pixels that differ between two pictures of the same size (empty if none).
QRect layout_changed_area(const QImage& before, const QImage& after) {
    QRect area;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (before.pixel(x, y) != after.pixel(x, y)) {
                area |= QRect(x, y, 1, 1);
            }
        }
    }
    return area;
}

class StoryboardLayoutTest : public StoryboardPageTest, public ::testing::WithParamInterface<const char*> {
protected:
    QString sheet_before;
    QPalette palette_before;

    void SetUp() override {
        StoryboardPageTest::SetUp();
        sheet_before = qApp->styleSheet();
        palette_before = QApplication::palette();
        theme::apply_application_theme(QString::fromLatin1(GetParam()));
        write_scripts(2);
    }
    void TearDown() override {
        theme::apply_application_theme(QStringLiteral("light"));
        qApp->setStyleSheet(sheet_before);
        QApplication::setPalette(palette_before);
        StoryboardPageTest::TearDown();
    }

    std::unique_ptr<StoryboardWorkspacePage> shown_page(Json episodes) {
        write_workspace(std::move(episodes));
        auto page = make_page();
        page->show();
        EXPECT_TRUE(exposed(*page));
        return page;
    }
};

TEST_P(StoryboardLayoutTest, AClickOnTheDrawnCheckBoxTicksTheUnit) {
    Json units = Json::array();
    for (int i = 1; i <= 4; ++i) {
        units.push_back(make_unit(i));
    }
    auto page = shown_page(Json::array({make_episode(1, units)}));
    QTableView* shots = shot_table(*page);
    ASSERT_EQ(shots->model()->rowCount(), 4);
    const ShotCell item = shot_item(*page, 2, 0);
    QStyleOptionViewItem option;
    option.initFrom(shots);
    option.widget = shots;
    option.rect = shots->visualRect(shots->model()->index(2, 0));
    const QRect box = CheckItemDelegate::check_rect(option);
    ASSERT_TRUE(option.rect.contains(box));

    // Where the box is drawn: the pixels that a tick changes lie inside the computed box.
    const QImage unticked = shots->viewport()->grab().toImage();
    item.setCheckState(Qt::Checked);
    const QImage ticked = shots->viewport()->grab().toImage();
    item.setCheckState(Qt::Unchecked);
    const qreal ratio = ticked.devicePixelRatio();
    const QRect drawn = layout_changed_area(unticked, ticked);
    ASSERT_FALSE(drawn.isEmpty());
    const QRect drawn_logical(
        QPoint(static_cast<int>(drawn.left() / ratio), static_cast<int>(drawn.top() / ratio)),
        QPoint(static_cast<int>(drawn.right() / ratio), static_cast<int>(drawn.bottom() / ratio)));
    EXPECT_TRUE(box.contains(drawn_logical))
        << "drawn " << drawn_logical.x() << "," << drawn_logical.y() << " box " << box.x() << "," << box.y();

    // A click at the box's centre ticks the unit for the canvas; a second one unticks it.
    left_click(shots->viewport(), box.center());
    EXPECT_EQ(item.checkState(), Qt::Checked);
    EXPECT_EQ(canvas_panel(*page)->checked_keys(), (std::set<StoryboardWorkspacePage::UnitKey>{{1, 3}}));
    // Its left edge counts too (the former hit area began some pixels to the right of it).
    left_click(shots->viewport(), QPoint(box.left() + 1, box.center().y()));
    EXPECT_EQ(item.checkState(), Qt::Unchecked);
    // A click on the text beside the box selects the row and leaves the tick alone.
    left_click(shots->viewport(), QPoint(box.right() + 24, box.center().y()));
    EXPECT_EQ(item.checkState(), Qt::Unchecked);
    EXPECT_EQ(shots->currentIndex().row(), 2);
    // Space still ticks the current row's unit.
    shots->setCurrentIndex(shots->model()->index(2, 0));
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(shots, &space);
    EXPECT_EQ(item.checkState(), Qt::Checked);
}

TEST_P(StoryboardLayoutTest, TheProgressBarKeepsItsWidthWhateverTheStatusSays) {
    auto page = shown_page(Json::array({make_episode(1, Json::array({make_unit(1)}))}));
    auto width_with = [&](const QString& status) {
        progress_label(*page)->setText(status);
        progress_label(*page)->parentWidget()->layout()->activate();
        QCoreApplication::processEvents();
        return progress_bar(*page)->width();
    };
    const int short_width = width_with(QStringLiteral("准备就绪"));
    const int long_width = width_with(QStringLiteral(
        "当前分镜词修改已保存；复制、导出和推送画布将使用修改版。另有三张参考图正在等待上传。"));
    EXPECT_EQ(short_width, long_width);
    EXPECT_EQ(width_with(QString()), short_width);
    EXPECT_GE(short_width, 220);
}

TEST_P(StoryboardLayoutTest, LongEpisodeChoicesEndInAnEllipsis) {
    Json episode = make_episode(1, Json::array({make_unit(1)}));
    auto page = shown_page(Json::array({episode}));
    auto* chooser = qobject_cast<ElidingComboBox*>(episode_combo(*page));
    ASSERT_NE(chooser, nullptr);
    const QString whole =
        QStringLiteral("第1集｜一个很长很长的分集标题，讲林晚在雨夜的老街上寻找外婆的旧书店｜待准备资产");
    chooser->setItemText(0, whole);
    chooser->setFixedWidth(180);
    const QString shown = chooser->shown_text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(whole.startsWith(shown.chopped(1)));
    EXPECT_LE(chooser->fontMetrics().horizontalAdvance(shown), 180);
    // A text that fits is shown whole.
    chooser->setFixedWidth(1000);
    EXPECT_EQ(chooser->shown_text(), whole);
}

TEST_P(StoryboardLayoutTest, TheAssetStateColumnShowsItsWholeText) {
    Json workspace{
        {"record_type", "STORYBOARD_ASSET_WORKSPACE"},
        {"visual_world_dossier", dossier_with_linwan()},
        {"episodes", Json::array({make_episode(1, Json::array({rich_unit(1)}), "AWAITING_ASSETS")})}};
    StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    auto page = make_page();
    page->resize(1360, 820);
    page->show();
    ASSERT_TRUE(exposed(*page));
    shot_table(*page)->selectRow(0);
    QTableView* assets = asset_table(*page);
    ASSERT_GT(asset_rows(*page), 0);
    bool master_seen = false;
    for (int row = 0; row < asset_rows(*page); ++row) {
        const QString state = asset_item(*page, row, 4).text();
        master_seen = master_seen || state == QStringLiteral("五官身份母版");
        // Room for the text and the item's padding on either side.
        EXPECT_GE(assets->columnWidth(4), assets->fontMetrics().horizontalAdvance(state) + 16) << row;
    }
    EXPECT_TRUE(master_seen);
}

TEST_P(StoryboardLayoutTest, TheToolMenusOpenInsideTheWindow) {
    auto page = shown_page(Json::array({make_episode(1, Json::array({make_unit(1), make_unit(2)}))}));
    // A window that ends well above the screen's bottom edge: the toolkit alone would open the menu
    // below the buttons, past the window's edge.
    page->resize(780, 640);
    page->move(0, 0);
    QCoreApplication::processEvents();
    for (QPushButton* button : {asset_more_button(*page), storyboard_more_button(*page)}) {
        QRect menu_geometry;
        QTimer::singleShot(0, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                menu_geometry = menu->geometry();
                menu->close();
            }
        });
        button->showMenu();
        ASSERT_FALSE(menu_geometry.isEmpty());
        const QRect window = page->geometry();
        EXPECT_LE(menu_geometry.bottom(), window.bottom());
        EXPECT_GE(menu_geometry.top(), window.top());
        // It opens upwards, ending at the button's top.
        EXPECT_EQ(menu_geometry.bottom() + 1, button->mapToGlobal(QPoint(0, 0)).y());
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, StoryboardLayoutTest, ::testing::Values("light", "dark"));

} // namespace
} // namespace zorvan::test

namespace zorvan::test {
namespace {

// Step 7 in the program's window: the lists get the room the window has to spare, and the splitters the
// user drags keep their sizes for the next page.
class StoryboardWindowRoomTest : public StoryboardPageTest {
protected:
    std::unique_ptr<MainWindow> window;

    StoryboardWorkspacePage* open_in_window(QSize size, bool header_collapsed) {
        Json units = Json::array();
        for (int i = 1; i <= 12; ++i) {
            units.push_back(rich_unit(i));
        }
        write_scripts(1);
        write_workspace(Json::array({make_episode(1, units)}));
        MainWindow::Options options;
        options.recent_service = std::make_shared<RecentProjectService>(dir / "recent.json");
        options.quit_application = [] {};
        StepPageSeams seams = StepPageSeams::defaults();
        auto shared = engine;
        seams.begin_storyboard = [](const ProjectContext&) {};
        seams.build_page = [shared](int, const ProjectContext& ctx,
                                    const StepPageCallbacks& callbacks) -> QWidget* {
            return new StoryboardWorkspacePage(ctx, callbacks.on_back, callbacks.on_dossier_changed,
                                               [shared] { return shared; });
        };
        options.seams = seams;
        window = std::make_unique<MainWindow>(std::move(options));
        window->resize(size);
        window->show();
        window->show_asset_library_page(ctx);
        auto* page = qobject_cast<StoryboardWorkspacePage*>(window->stack()->currentWidget());
        EXPECT_NE(page, nullptr);
        if (page == nullptr || !loaded(*page)) {
            return nullptr;
        }
        page->set_header_panel_collapsed(header_collapsed);
        window->resize(size);
        shot_table(*page)->selectRow(0);
        EXPECT_TRUE(layout_settled());
        return page;
    }

    void TearDown() override {
        window.reset();
        StoryboardPageTest::TearDown();
    }
};

TEST_F(StoryboardWindowRoomTest, TheListsShowTheirRowsAtBothWindowSizes) {
    struct Case {
        QSize size;
        bool collapsed;
        int rows;
    };
    // A common laptop size and the window's first size, the upper panel closed.
    for (const Case& c : {Case{{1360, 880}, true, 5}, Case{{1100, 720}, true, 3}}) {
        SCOPED_TRACE(c.size.width());
        StoryboardWorkspacePage* page = open_in_window(c.size, c.collapsed);
        ASSERT_NE(page, nullptr);
        ASSERT_GE(asset_rows(*page), c.rows);
        EXPECT_EQ(window->size(), c.size);
        EXPECT_GE(rows_in_view(shot_table(*page)), c.rows);
        EXPECT_GE(rows_in_view(asset_table(*page)), c.rows);
        window.reset();
    }
    // With the panel open the lists give up rows before the page scrolls, and keep one row of one line.
    StoryboardWorkspacePage* page = open_in_window({1100, 720}, false);
    ASSERT_NE(page, nullptr);
    auto* area = window->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
    for (QTableView* table : std::initializer_list<QTableView*>{shot_table(*page), asset_table(*page)}) {
        EXPECT_GE(table->viewport()->height(), table->verticalHeader()->defaultSectionSize());
    }
}

// The page takes the light scroll bars from the window when it joins the window's stack.
TEST_F(StoryboardWindowRoomTest, ThePageInTheWindowHasTheLightScrollBars) {
    StoryboardWorkspacePage* page = open_in_window({1360, 880}, true);
    ASSERT_NE(page, nullptr);
    // The application's sheet gives them their look once: no bar needs a sheet or style of its own.
    ASSERT_TRUE(qApp->styleSheet().contains(theme::LIGHT_SCROLLBAR_STYLE));
    for (QScrollBar* bar : {shot_table(*page)->verticalScrollBar(), asset_table(*page)->verticalScrollBar(),
                            video_prompt(*page)->verticalScrollBar()}) {
        EXPECT_TRUE(bar->styleSheet().isEmpty());
        EXPECT_EQ(bar->sizeHint().width(), 14); // the light bar's width, not the platform's
    }
}

TEST_F(StoryboardWindowRoomTest, DraggedSplittersKeepTheirSizesForTheNextPage) {
    StoryboardWorkspacePage* page = open_in_window({1360, 880}, true);
    ASSERT_NE(page, nullptr);
    QSplitter* splitter = storyboard_splitter(*page);
    const QList<int> before = splitter->sizes();
    const QList<int> dragged{before[0] - 120, before[1] + 120};
    splitter->setSizes(dragged);
    emit splitter->splitterMoved(dragged[0], 1);
    ASSERT_TRUE(
        spin_until([&] { return std::filesystem::exists(StoryboardLayoutPreferenceService::_path(ctx)); }));
    window.reset();

    page = open_in_window({1360, 880}, true);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(storyboard_splitter(*page)->sizes(), dragged);
    // The others keep the page's own sizes.
    EXPECT_EQ(StoryboardLayoutPreferenceService::get(ctx).count("asset"), 0u);
}

} // namespace
} // namespace zorvan::test
