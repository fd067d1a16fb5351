/*
 * Runs one import on a thread of its own and reports it through signals. start() moves the object
 * to the new thread, where run() imports, sends the outcome, moves the object back to the
 * application's thread and quits the event loop.
 */
#include "ui/source/source_import_worker.h"

#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QThread>

#include <exception>

namespace zorvan {

SourceImportWorker::SourceImportWorker(const ProjectContext& ctx, QString source_path,
                                       std::shared_ptr<SourceService> service, QObject* parent)
    : QObject(parent), ctx_(ctx), source_path_(std::move(source_path)),
      service_(service ? std::move(service) : std::make_shared<SourceService>()) {
    qRegisterMetaType<ImportResult>();
}

SourceImportWorker::~SourceImportWorker() {
    if (thread_ != nullptr) {
        // Waits without a limit: a running thread must not be deleted. It has no parent, so it is
        // deleted here.
        thread_->wait();
        delete thread_;
    }
}

void SourceImportWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    // Qt refuses to move an object that has a parent to another thread.
    setParent(nullptr);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("source-import-worker"));
    moveToThread(thread_);
    // A direct call runs in the thread that emits `started`, the new one.
    connect(thread_, &QThread::started, this, &SourceImportWorker::run, Qt::DirectConnection);
    connect(thread_, &QThread::finished, this, &SourceImportWorker::finished);
    thread_->start();
}

bool SourceImportWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool SourceImportWorker::wait(int ms) {
    return thread_ == nullptr || thread_->wait(ms);
}

void SourceImportWorker::run() {
    auto progress = [this](int percent, const std::string& code, const std::string& label) {
        emit progress_changed(percent, QString::fromStdString(code), QString::fromStdString(label));
    };
    try {
        const ImportResult result = service_->import_document(
            ctx_, std::filesystem::path(source_path_.toStdString()), "NOVEL", progress);
        emit imported(result);
    } catch (const std::exception& error) {
        emit failed(failure_text(error));
    } catch (...) {
        emit failed(QStringLiteral("导入失败。"));
    }
    // An object can be moved only from the thread it lives in, so this must happen here, before
    // the thread ends.
    moveToThread(QCoreApplication::instance()->thread());
    QThread::currentThread()->quit();
}

} // namespace zorvan
