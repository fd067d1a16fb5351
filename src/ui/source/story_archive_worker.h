#pragma once

#include "core/cancel_flag.h"
#include "services/project/project_context.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>

class QThread;

namespace zorvan {

class StoryContextService;

// Builds or resumes the project's story-context archive on its own thread. The worker object moves to
// that thread for the run and comes back to the GUI thread before the thread ends, so the page can
// delete it (deleteLater) once `finished` arrives.
class StoryArchiveWorker : public QObject {
    Q_OBJECT
public:
    StoryArchiveWorker(const ProjectContext& ctx, std::string provider, std::string model,
                       std::string api_key, std::shared_ptr<StoryContextService> service = nullptr,
                       QObject* parent = nullptr);
    // Waits for the thread (the owner must have let it end, or asked it to stop).
    ~StoryArchiveWorker() override;

    // Starts the run once; later calls do nothing.
    void start();
    // Asks the build to stop: every running and later model request ends with the cancellation error.
    void stop();
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);
    // The model, for display and tests.
    const std::string& model() const { return model_; }

signals:
    void status_changed(const QString& text);
    void completed(int version_no);
    void failed(const QString& message);
    // The thread's own finished notice, delivered on the GUI thread.
    void finished();

private:
    void run();

    ProjectContext ctx_;
    std::string provider_;
    std::string model_;
    std::string api_key_;
    std::shared_ptr<StoryContextService> service_;
    CancelFlag cancel_event_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan
