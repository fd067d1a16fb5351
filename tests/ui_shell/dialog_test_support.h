#pragma once

#include "platform/settings_store.h"
#include "support/test_support.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <memory>

namespace zorvan::test {

// Runs the event loop until `done` holds; gives up after a generous bound so that a fault fails
// instead of hanging (no test relies on the bound being reached).
inline bool spin_until(const std::function<bool()>& done, int bound_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > bound_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    return true;
}

// Per-user folder, settings file and prompter of one widget test.
class DialogFixture {
public:
    DialogFixture() : prompter(std::make_shared<FakePrompter>()), scoped(prompter) {
        settings_store::set_file_for_tests(dir / "settings.ini");
    }
    ~DialogFixture() { settings_store::set_file_for_tests({}); }

    TempDir dir;
    EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    std::shared_ptr<FakePrompter> prompter;
    ScopedPrompter scoped;
};

} // namespace zorvan::test
