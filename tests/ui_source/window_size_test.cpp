// The step-1 page in the smallest main window after a failed archive build, in either theme; with
// ZORVAN_SCREENSHOT_DIR set, also pictures of it for a person to look at (best under xvfb-run).
#include "page_fixture.h"
#include "services/project/recent_project_service.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>

#include <cstdlib>

using namespace zorvan;
using namespace zorvan::test;

namespace {

const QSize SMALLEST_WINDOW(824, 633);

// A failure of every segment of a long novel, as the build reports it: one detail per distinct error.
QString failure_report() {
    return QStringLiteral(
        "长篇原著档案有11段未完成。已成功的分段均已保存，下次只重试失败段。"
        "第1、2、3、4、5、6、7、8、9段：AI服务拒绝了请求（HTTP 400）：The request was rejected because "
        "the input is too long for this model；第10、11段：AI服务暂时不可用（HTTP 503），请稍后重试。");
}

void settle() {
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
    }
}

// Whether the whole of `widget` is on screen: inside the window and inside every scroll area around it.
bool wholly_in_view(QWidget* widget) {
    for (QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        const QRect seen = outer->rect();
        if (!seen.contains(QRect(widget->mapTo(outer, QPoint(0, 0)), widget->size()))) {
            return false;
        }
        if (outer->isWindow()) {
            break;
        }
    }
    return widget->isVisible();
}

class SmallestWindowTest : public PageTest, public ::testing::WithParamInterface<const char*> {
protected:
    EnvGuard local_env{"LOCALAPPDATA", (dir / "local").string()};
    std::unique_ptr<MainWindow> window;
    SourceLicensePage* page = nullptr;

    void SetUp() override {
        PageTest::SetUp();
        MainWindow::Options options;
        options.recent_service = std::make_shared<RecentProjectService>(dir / "local" / "recent.json");
        window = std::make_unique<MainWindow>(std::move(options));
        theme::apply_application_theme(GetParam());
        window->show_source_page(ctx);
        page = qobject_cast<SourceLicensePage*>(window->stack()->currentWidget());
        ASSERT_NE(page, nullptr);
        ui::rights_editor(page)->add_range();
        ui::archive_panel(page)->on_failed(failure_report());
        window->show();
        window->resize(SMALLEST_WINDOW);
        settle();
    }
    void TearDown() override {
        window.reset();
        theme::apply_application_theme("light");
        PageTest::TearDown();
    }
};

// The window can be made 824×633 after a failed build, and there the whole failure report, the rights
// table with its few rows and the buttons below it are all in view.
TEST_P(SmallestWindowTest, AFailedBuildKeepsTheReportTheTableRowsAndTheButtonsInView) {
    for (const QSize minimum : {window->minimumSizeHint(), window->minimumSize()}) {
        EXPECT_LE(minimum.width(), SMALLEST_WINDOW.width());
        EXPECT_LE(minimum.height(), SMALLEST_WINDOW.height());
    }
    ASSERT_EQ(window->size(), SMALLEST_WINDOW);

    QTableView* table = ui::rights_table(page);
    EXPECT_GE(table->viewport()->height(), RightsTableEditor::TABLE_MIN_VISIBLE_ROWS * table->rowHeight(0));
    EXPECT_TRUE(wholly_in_view(table));
    EXPECT_TRUE(wholly_in_view(ui::button(page, "确认授权 并建立原著档案")));
    EXPECT_TRUE(wholly_in_view(ui::button(page, "继续下一步")));

    // The report is in view and needs no scrolling inside its line.
    auto* status_area = qobject_cast<QScrollArea*>(ui::child<QWidget>(page, "archiveStatusArea"));
    ASSERT_NE(status_area, nullptr);
    EXPECT_TRUE(wholly_in_view(status_area));
    EXPECT_LE(ui::label(page, "archiveStatus")->height(), status_area->viewport()->height());
    EXPECT_TRUE(ui::label(page, "archiveStatus")->text().endsWith(failure_report()));

    // With room to spare nothing scrolls and the table takes the height.
    const int rows_height = table->viewport()->height();
    window->resize(1100, 900);
    settle();
    auto* upper = page->findChild<QScrollArea*>(QStringLiteral("sourcePageScrollArea"));
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(upper->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(table->viewport()->height(), rows_height);
    EXPECT_TRUE(wholly_in_view(ui::label(page, "authorizationHelp")));
}

INSTANTIATE_TEST_SUITE_P(Themes, SmallestWindowTest, ::testing::Values("light", "dark"));

TEST_P(SmallestWindowTest, Screenshots) {
    const char* folder = std::getenv("ZORVAN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    const auto save = [&](const QString& name) {
        settle();
        EXPECT_TRUE(window->grab().save(
            QStringLiteral("%1/step1_failed_%2_%3.png")
                .arg(QString::fromLocal8Bit(folder), name, QString::fromLatin1(GetParam()))));
    };
    save(QStringLiteral("824x633"));
    auto* upper = page->findChild<QScrollArea*>(QStringLiteral("sourcePageScrollArea"));
    ASSERT_NE(upper, nullptr);
    upper->verticalScrollBar()->setValue(upper->verticalScrollBar()->maximum());
    save(QStringLiteral("824x633_scrolled"));
    window->resize(window->minimumSizeHint());
    save(QStringLiteral("minimum"));
    window->resize(1100, 720); // the window's first size
    save(QStringLiteral("1100x720"));
}

} // namespace
