/*
 * Checks what the main window does through its hooks: the automatic update check at start and the
 * dialogs behind the header buttons. The fixture points settings at a temporary folder and builds
 * windows with no start delay. A replaced network hook counts requests, and a timer closes each
 * modal dialog so that the tests can go on.
 */
#include "platform/settings_store.h"
#include "services/project/recent_project_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/shell/announcement_dialog.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/main_window.h"
#include "ui/shell/project_home_page.h"
#include "ui/shell/update_check.h"
#include "ui/shell/workflow_progress_header.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zorvan;

namespace {

class MainWindowHooksTest : public ::testing::Test {
protected:
    void SetUp() override { settings_store::set_file_for_tests(dir / "settings.ini"); }
    void TearDown() override {
        // The hooks are shared by the whole process and the installed one refers to a counter
        // local to a test, so it must be gone before the next test runs.
        update_flow_hooks() = UpdateFlowHooks{};
        settings_store::set_file_for_tests({});
    }
    MainWindow::Options options(bool check_updates) {
        MainWindow::Options o;
        o.recent_service = std::make_shared<RecentProjectService>();
        o.check_updates = check_updates;
        o.update_check_delay_ms = 0;
        return o;
    }
    // Clicks `button` and reports the class of the modal dialog it opened (closed again at once).
    std::string modal_opened_by(QAbstractButton* button) {
        std::string seen;
        // Queued before the click because a modal dialog holds click() in its own event loop; the
        // timer fires inside that loop, notes the class and closes the dialog.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                seen = modal->metaObject()->className();
                modal->close();
            }
        });
        button->click();
        return seen;
    }

    test::TempDir dir;
    test::EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    test::EnvGuard api{"PELMORA_SERVICE_API", std::nullopt};
};

void process_events_for(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

TEST_F(MainWindowHooksTest, AutomaticUpdateCheckRunsOnlyWhenAskedFor) {
    for (bool check : {false, true}) {
        std::atomic<int> requests{0};
        update_flow_hooks().check_update = [&](const std::string&) {
            ++requests;
            return Json::object({{"update_available", false}});
        };
        {
            MainWindow window(options(check));
            // A wanted check gets up to about 3 seconds and stops waiting at the first request;
            // for an unwanted one, about 200 ms of silence is enough.
            for (int i = 0; i < (check ? 300 : 20) && requests.load() == 0; ++i) {
                process_events_for(10);
            }
            // Leaves time for a second request, which would make the count wrong.
            process_events_for(50);
            wait_for_update_workers(2000);
        }
        EXPECT_EQ(requests.load(), check ? 1 : 0) << check;
    }
}

TEST_F(MainWindowHooksTest, HomeAndHeaderButtonsOpenTheSameDialogs) {
    MainWindow window(options(false));
    window.show();
    auto* home_bar = test::named<HeaderActionsBar>(*window.home(), "headerActionsBar");
    auto* header_bar =
        test::named<HeaderActionsBar>(*window.progress_header()->context_bar(), "headerActionsBar");
    EXPECT_EQ(modal_opened_by(home_bar->announcement_button()), "zorvan::AnnouncementDialog");
    EXPECT_EQ(modal_opened_by(header_bar->announcement_button()), "zorvan::AnnouncementDialog");
    EXPECT_EQ(modal_opened_by(home_bar->settings_button()), "zorvan::SettingsDialog");
    EXPECT_EQ(modal_opened_by(header_bar->settings_button()), "zorvan::SettingsDialog");
}
