/*
 * Runs one archive build on a thread of its own and reports it through signals. start() moves the
 * object to the new thread, run() makes the blocking service call there, then hands the object
 * back and ends the thread, which brings the finished signal. The cancel flag is shared with the
 * service call, so stop() takes effect from another thread.
 */
#include "ui/source/story_archive_worker.h"

#include "services/source/story_context_service.h"
#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QThread>

#include <exception>

namespace zorvan {

StoryArchiveWorker::StoryArchiveWorker(const ProjectContext& ctx, std::string provider, std::string model,
                                       std::string api_key, std::shared_ptr<StoryContextService> service,
                                       QObject* parent)
    : QObject(parent), ctx_(ctx), provider_(std::move(provider)), model_(std::move(model)),
      api_key_(std::move(api_key)),
      service_(service ? std::move(service) : std::make_shared<StoryContextService>()),
      cancel_event_(make_cancel_flag()) {}

StoryArchiveWorker::~StoryArchiveWorker() {
    // Destroying a QThread that is still running is fatal, so this blocks without a time limit
    // until it ends.
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
    // Covers a worker that was never started; after a run the key is already empty.
    std::fill(api_key_.begin(), api_key_.end(), '\0');
}

void StoryArchiveWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // A parented object cannot change threads; the page keeps the pointer itself.
    setParent(nullptr);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("story-archive-worker"));
    moveToThread(thread_);
    // The thread emits started from within itself, so a direct connection makes run() execute
    // there.
    connect(thread_, &QThread::started, this, &StoryArchiveWorker::run, Qt::DirectConnection);
    // Receiver lives on the GUI thread again by then, so this arrives there (queued).
    connect(thread_, &QThread::finished, this, &StoryArchiveWorker::finished);
    thread_->start();
}

void StoryArchiveWorker::stop() {
    // Set directly rather than by a queued call, which would not be handled while run() occupies
    // the thread.
    cancel_event_->store(true, std::memory_order_release);
}

bool StoryArchiveWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool StoryArchiveWorker::wait(int ms) {
    return thread_ == nullptr || thread_->wait(ms);
}

void StoryArchiveWorker::run() {
    auto status = [this](const std::string& line) { emit status_changed(QString::fromStdString(line)); };
    try {
        const auto archive =
            service_->ensure_original(ctx_, api_key_, model_, provider_, nullptr, status, cancel_event_);
        emit completed(archive.version_no);
    } catch (const std::exception& error) {
        emit failed(failure_text(error));
    } catch (...) {
        emit failed(QStringLiteral("原著基础档案建立失败。"));
    }
    // The key is not needed any more; do not keep it in memory longer than the run.
    std::fill(api_key_.begin(), api_key_.end(), '\0');
    api_key_.clear();
    // Only the thread an object lives in may push it elsewhere, so this happens here, before
    // quit() lets the thread end and emit finished.
    moveToThread(QCoreApplication::instance()->thread());
    QThread::currentThread()->quit();
}

} // namespace zorvan
