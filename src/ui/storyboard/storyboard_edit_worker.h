#pragma once

#include "core/json.h"
#include "ui/shell/json_metatype.h"
#include "ui/storyboard/storyboard_engine.h"

#include <QObject>
#include <QString>

#include <functional>

class QThread;

namespace zorvan {

// One edit of the workspace (bind, skip, approve, prompt save or restore, face sculpt) on its own
// thread, so that reading and storing the workspace never holds the window. The edit gets an engine of
// its own and may touch no widget. It ends with exactly one of `completed` and `failed`, then
// `finished` on the GUI thread; like the run worker it is never destroyed while its thread runs.
class StoryboardEditWorker : public QObject {
    Q_OBJECT
public:
    using Edit = std::function<Json(StoryboardEngine&)>;

    StoryboardEditWorker(Edit edit, StoryboardEngineFactory engine_factory);
    ~StoryboardEditWorker() override;

    // Starts the thread once; later calls do nothing.
    void start();
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);

signals:
    void completed(const zorvan::Json& result);
    void failed(const QString& message);
    void finished();

private:
    void run();

    Edit edit_;
    StoryboardEngineFactory engine_factory_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan
