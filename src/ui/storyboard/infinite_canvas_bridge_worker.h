#pragma once

#include "core/json.h"
#include "ui/shell/json_metatype.h"

#include <QObject>
#include <QString>

class QThread;

namespace zorvan {

// One canvas action of the step-7 page on a thread of its own: a new InfiniteCanvasClient for the
// address, one call, one report. Actions and payloads:
//   "inspect_push": {title, episode_index, canvas_id, units}            -> inspect_units
//   "push_batch":   the same plus {decisions, expected_tokens}          -> push_units
//   "pull":         {canvas_id, save_dir, skip_urls, episode_index, unit_index} -> pull_results
//                   (the result: the saved files' paths as a list of texts)
// Every action ends with exactly one of `completed` and `failed` (any failure at all, the address
// refusal included, with its text). The worker moves to its thread for the run and back to the GUI thread
// before the thread ends; the page lets it delete itself on `finished`.
class InfiniteCanvasBridgeWorker : public QObject {
    Q_OBJECT
public:
    InfiniteCanvasBridgeWorker(QString action, QString base_url, Json payload);
    ~InfiniteCanvasBridgeWorker() override;

    // Starts the thread once; later calls do nothing.
    void start();
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);

    const QString& action() const { return action_; }
    const QString& base_url() const { return base_url_; }
    const Json& payload() const { return payload_; }

    // The client call of one action, on the calling thread.
    static Json perform(const QString& action, const QString& base_url, const Json& payload);

signals:
    void completed(const QString& action, const zorvan::Json& result);
    void failed(const QString& message);
    // The thread's own end, delivered on the GUI thread after the outcome.
    void finished();

private:
    void run();

    QString action_;
    QString base_url_;
    Json payload_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan
