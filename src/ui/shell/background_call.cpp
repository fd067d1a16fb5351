#include "ui/shell/background_call.h"

#include "ui/shell/step_pages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSet>

#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zorvan {

namespace {

QSet<BackgroundCall*>& running_calls() {
    static QSet<BackgroundCall*> calls;
    return calls;
}

// How long the program's exit waits for each call still running.
constexpr int EXIT_WAIT_MS = 3000;

} // namespace

BackgroundCall::BackgroundCall(Work work) : QThread(nullptr), work_(std::move(work)) {
    setObjectName(QStringLiteral("background-call"));
}

BackgroundCall* BackgroundCall::start(QObject* context, Work work) {
    static const bool exit_hook = [] {
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                             [] { wait_for_background_calls(EXIT_WAIT_MS); });
        }
        return true;
    }();
    (void)exit_hook;
    auto* call = new BackgroundCall(std::move(work));
    // The connection goes with the context: a result for a closed dialog is dropped.
    connect(call, &BackgroundCall::ready, context, [call] {
        // The result runs from a local: it may open a modal box, whose event loop can delete the
        // finished call, and with it a result kept there, while the result still runs.
        const std::function<void()> apply = std::move(call->apply_);
        if (apply) {
            apply();
        }
    });
    // A call made for a step page is that page's own work: a replaced page stays until it has ended.
    if (PageWork* page_work = PageWork::around(context)) {
        page_work->follow(call);
    }
    running_calls().insert(call);
    connect(call, &QThread::finished, call, [call] {
        running_calls().remove(call);
        call->deleteLater();
    });
    call->QThread::start();
    return call;
}

void BackgroundCall::run() {
    try {
        apply_ = work_();
    } catch (...) {
        // The work reports its own failures through its result; anything else is dropped here.
        apply_ = nullptr;
    }
    // What the work holds (a read's inputs, a candidate) is let go here rather than on the GUI thread,
    // where the finished call is deleted.
    work_ = nullptr;
    emit ready();
}

bool wait_for_background_calls(int wait_ms) {
    bool all = true;
    const auto calls = running_calls();
    for (BackgroundCall* call : calls) {
        all = call->wait(QDeadlineTimer(wait_ms)) && all;
    }
    return all;
}

void release_freed_memory(QObject* context) {
#ifdef __GLIBC__
    BackgroundCall::start(context, []() -> std::function<void()> {
        malloc_trim(0);
        return {};
    });
#else
    (void)context;
#endif
}

} // namespace zorvan
