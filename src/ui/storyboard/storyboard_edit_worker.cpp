/*
 * Runs one edit on a thread of its own: start() moves the object there, run() makes an engine,
 * calls the edit and reports, then moves the object back to the application's thread and ends the
 * thread.
 */
#include "ui/storyboard/storyboard_edit_worker.h"

#include "core/system_messages.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>

namespace zorvan {

StoryboardEditWorker::StoryboardEditWorker(Edit edit, StoryboardEngineFactory engine_factory)
    : edit_(std::move(edit)), engine_factory_(std::move(engine_factory)) {
    // Queued signals between threads can carry a Json only once its type is registered.
    static const int json_type = qRegisterMetaType<Json>("zorvan::Json");
    (void)json_type;
}

StoryboardEditWorker::~StoryboardEditWorker() {
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
}

void StoryboardEditWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // Qt refuses to move an object that has a parent to another thread.
    setParent(nullptr);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("storyboard-edit-worker"));
    moveToThread(thread_);
    connect(thread_, &QThread::started, this, &StoryboardEditWorker::run, Qt::DirectConnection);
    connect(thread_, &QThread::finished, this, &StoryboardEditWorker::finished);
    thread_->start();
}

bool StoryboardEditWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool StoryboardEditWorker::wait(int ms) {
    // A negative `ms` counts as 0 and would otherwise convert to a huge unsigned timeout.
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

void StoryboardEditWorker::run() {
    try {
        const std::shared_ptr<StoryboardEngine> engine =
            engine_factory_ ? engine_factory_() : make_storyboard_engine();
        emit completed(edit_(*engine));
    } catch (...) {
        emit failed(QString::fromStdString(error_text(std::current_exception(), "保存失败。")));
    }
    // The captured values (paths, texts, sliders) go with the edit, on the thread that used them.
    edit_ = nullptr;
    // A read may outlive its page and, at a quick exit, the application itself.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Only the thread an object lives in can move it away, so this comes before quit().
        // Afterwards `finished` and deleteLater are handled on the application's thread, where the
        // destructor can wait for this one.
        moveToThread(app->thread());
    }
    QThread::currentThread()->quit();
}

} // namespace zorvan
