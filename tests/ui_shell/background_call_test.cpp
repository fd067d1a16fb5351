#include "ui/shell/background_call.h"
#include "ui_shell/dialog_test_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace zorvan {
namespace {

// A result that opens a modal box runs an event loop of its own, in which the finished call is deleted;
// what the result holds must stay until it returns.
TEST(BackgroundCallTest, AResultKeepsWhatItHoldsThroughAModalLoopThatDeletesTheCall) {
    QWidget context;
    auto kept = std::make_shared<int>(7);
    std::weak_ptr<int> watch = kept;
    bool ran = false;
    bool held_after_loop = false;
    QPointer<BackgroundCall> call;
    call = BackgroundCall::start(&context, [&, kept = std::move(kept)]() -> std::function<void()> {
        return [&ran, &held_after_loop, &call, &watch, kept] {
            // Locals: in the fault this closure is gone by the time the loop returns.
            bool* const ran_flag = &ran;
            bool* const held_flag = &held_after_loop;
            QPointer<BackgroundCall>* const running = &call;
            std::weak_ptr<int>* const watched = &watch;
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, running] {
                // The event dispatcher of a desktop session deletes what finished meanwhile inside
                // the modal loop; here that is asked for explicitly.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                if (running->isNull()) {
                    loop.quit();
                }
            });
            poll.start(1);
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
            *ran_flag = true;
            *held_flag = running->isNull() && !watched->expired();
        };
    });
    // The result is delivered from a running event loop, as the program's own.
    QEventLoop outer;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &outer, [&] {
        if (ran) {
            outer.quit();
        }
    });
    poll.start(1);
    QTimer::singleShot(20000, &outer, &QEventLoop::quit);
    outer.exec();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(held_after_loop);
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace zorvan
