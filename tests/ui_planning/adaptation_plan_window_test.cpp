// The step-3 page in a 1360×880 main window, in either theme: its confirm button is wholly in view,
// pinned under the scrolling content however long that is.
#include "adaptation_plan_widgets.h"
#include "page_fixture.h"
#include "services/project/recent_project_service.h"
#include "support/test_support.h"
#include "ui/planning/adaptation_plan_page.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThread>

#include <cstdlib>

namespace zorvan::test {
namespace {

// Whether the whole of `widget` is seen: inside its window and inside every scroll area around it.
bool seen_whole(QWidget* widget) {
    for (QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        if (!outer->rect().contains(QRect(widget->mapTo(outer, QPoint(0, 0)), widget->size()))) {
            return false;
        }
        if (outer->isWindow()) {
            break;
        }
    }
    return widget->isVisible();
}

class AdaptationPlanWindowTest : public PlanningPageTest, public ::testing::WithParamInterface<const char*> {
protected:
    EnvGuard local_env{"LOCALAPPDATA", (dir.path() / "local").string()};
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        PlanningPageTest::SetUp();
        save_requirement();
        add_two_chapter_novel();
        authorize(1, 2);
        MainWindow::Options options;
        options.recent_service = std::make_shared<RecentProjectService>(dir.path() / "local" / "recent.json");
        window = std::make_unique<MainWindow>(std::move(options));
        theme::apply_application_theme(GetParam());
        window->show_adaptation_plan_page(ctx);
        window->show();
        window->resize(1360, 880);
        // The page shows its assessment once the worker has read it.
        auto* page = qobject_cast<AdaptationPlanPage*>(window->stack()->currentWidget());
        QElapsedTimer waited;
        waited.start();
        while (page != nullptr && page->loading() && waited.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
        }
    }
    void TearDown() override {
        window.reset();
        theme::apply_application_theme("light");
        PlanningPageTest::TearDown();
    }
};

TEST_P(AdaptationPlanWindowTest, TheConfirmButtonIsWhollyInViewAt1360By880) {
    auto* page = qobject_cast<AdaptationPlanPage*>(window->stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(plan_cards(*page).empty());
    EXPECT_TRUE(seen_whole(plan_continue_button(*page)));
    EXPECT_TRUE(seen_whole(named<QPushButton>(*page, "reassessButton")));
    // Its place does not depend on scrolling: the content scrolls above it.
    auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->isAncestorOf(plan_continue_button(*page)));

    if (const char* folder = std::getenv("ZORVAN_SCREENSHOT_DIR"); folder != nullptr && *folder != '\0') {
        EXPECT_TRUE(
            window->grab().save(QString::fromLocal8Bit(folder) + "/step3_1360x880_" + GetParam() + ".png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, AdaptationPlanWindowTest, ::testing::Values("light", "dark"));

} // namespace
} // namespace zorvan::test
