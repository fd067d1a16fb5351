#pragma once

#include "core/cancel_flag.h"
#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/json_metatype.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QThread;

namespace zorvan {

class EpisodePlanService;

// One model job of step 4 on its own thread: a whole-plan AI-balanced planning run, or, with candidate
// episode numbers, the boundary re-plan of that window of the pending candidate. Both always stage their
// result in the candidate; the formal plans stay untouched. Every run ends with exactly one of
// `succeeded`, `failed` and `cancelled`, then the key is wiped. The worker object moves to its thread
// for the run and comes back to the GUI thread before the thread ends.
class EpisodeBalanceWorker : public QObject {
    Q_OBJECT
public:
    static constexpr int REQUEST_TIMEOUT_SECONDS = 45;
    static constexpr int NETWORK_ATTEMPTS = 2;
    static constexpr int STRUCTURE_ATTEMPTS = 2;
    static constexpr int MAX_COMPLETION_TOKENS = 6000;

    // `service` is the page's own; an empty one is made here.
    EpisodeBalanceWorker(const ProjectContext& project, std::string api_key, std::string provider,
                         std::string model, std::shared_ptr<EpisodePlanService> service = nullptr,
                         std::vector<int> candidate_episode_indices = {}, QObject* parent = nullptr);
    // Waits for the thread (the owner lets a running worker go instead of destroying it).
    ~EpisodeBalanceWorker() override;

    // Starts the thread once; later calls do nothing.
    void start();
    // Sets the cancel event, which the service and its text client watch.
    void cancel();
    // Asks the thread for interruption; the job itself obeys only the cancel event.
    void request_interruption();
    bool is_running() const;
    bool is_cancelled() const { return is_set(cancel_event_); }
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);

    const ProjectContext& project() const { return project_; }
    const std::string& provider() const { return provider_; }
    const std::string& model() const { return model_; }
    const std::vector<int>& candidate_episode_indices() const { return indices_; }
    // Empty once the run has ended.
    bool holds_api_key() const { return !api_key_.empty(); }

signals:
    void status_changed(const QString& text);
    // The pending candidate the job returned.
    void succeeded(const zorvan::Json& result);
    void failed(const QString& text);
    void cancelled();
    // The thread's own end, delivered on the GUI thread after the outcome.
    void finished();

private:
    void run();
    void forget_key();

    ProjectContext project_;
    std::string api_key_;
    std::string provider_;
    std::string model_;
    std::shared_ptr<EpisodePlanService> service_;
    std::vector<int> indices_;
    CancelFlag cancel_event_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan
