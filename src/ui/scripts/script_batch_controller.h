#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace zorvan {

class ScriptGenerationTaskManager;

// Step 5's batch control: it starts a batch of generated or optimised scripts through the process-wide
// script task manager, follows the batch of its project (also one started before the page was made),
// pauses and stops it, and shows its progress on its own bar. It owns the batch's state: whether a start
// is being answered, whether the page follows a batch, its operation, failures and pause. The page places
// the pause and stop buttons and the bar, and hears through signals what to refresh; the status line is
// the page's, the controller only sends it texts.
class ScriptBatchController : public QObject {
    Q_OBJECT
public:
    ScriptBatchController(const ProjectContext& ctx, std::shared_ptr<EpisodeScriptService> service,
                          QWidget* page);

    // Made on `page` when the page reaches their place (Tab walks the widgets in the order they are made).
    void build_pause_stop();
    void build_progress_bar();
    QPushButton* pause_button() const { return pause_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QProgressBar* progress_bar() const { return progress_bar_; }

    // Asked after every check that could still refuse a start: typed text is settled (false: no start).
    void set_start_guard(std::function<bool()> allowed) { start_allowed_ = std::move(allowed); }
    // The current text of the status line, put back when a start is refused after it was shown.
    void set_status_reader(std::function<QString()> read) { read_status_ = std::move(read); }

    using EpisodeChoice = std::function<std::vector<int>(const std::vector<ScriptWorkspaceItem>&)>;
    // A start is checked (the step, the route, what is left to do) and recorded off the GUI thread: the
    // buttons go quiet at once, a second start meanwhile is ignored, and the answer (a box, or the batch
    // under way) comes when the work is done; starting() is true until then.
    void start(const std::vector<int>& episodes, const std::string& operation, const Json& guidance);
    // Every episode without a usable script.
    void generate_all();
    // Every yellow episode an optimisation may fix (not imported, not flagged by the plan's balance).
    void optimize_all_advisory(const Json& guidance, std::set<int> imbalanced);
    void toggle_pause();
    void stop_generation();
    // Follows the batch the manager runs for the project, if any (a page made while it runs).
    void restore_shared_task();
    // Shows the bar's range and value; a pending batch progress is dropped.
    void set_progress(int maximum, int value);

    bool starting() const { return starting_; }
    // Whether the page shows a batch of its project going on (from its start until its end is heard).
    bool follows_batch() const { return follows_batch_; }
    // The pause and stop buttons are live: a batch runs (review and writes wait for it).
    bool busy() const { return busy_; }
    // The manager runs a batch for the project (whether or not the page follows it).
    bool manager_active() const;
    const std::vector<std::pair<int, std::string>>& failures() const { return failures_; }
    bool is_paused() const { return is_paused_; }
    const std::string& active_operation() const { return active_operation_; }
    const QString& project_key() const { return key_; }

    // Relayed signals of the script task manager, tagged with the project key.
    void on_episode_started(const QString& key, int episode);
    void on_route_status(const QString& key, const QString& text);
    void on_context_started(const QString& key);
    void on_context_ready(const QString& key, int version);
    void on_context_failed(const QString& key, const QString& message);
    void on_episode_succeeded(const QString& key, int episode);
    void on_episode_failed(const QString& key, int episode, const QString& message);
    void on_progress(const QString& key, int finished, int total, int episode, int succeeded, int failed,
                     int eta);
    void on_completed(const QString& key, int succeeded, int failed, bool cancelled);
    void on_started(const QString& key);
    void on_start_failed(const QString& key, const QString& message);

signals:
    void status_changed(const QString& text);
    // starting(), busy() or follows_batch() changed: the page's buttons follow.
    void controls_changed();
    // A batch of `episodes` is about to start: their old failures are forgotten.
    void batch_starting(const std::vector<int>& episodes);
    // The failures of a batch the page has just taken up.
    void failures_restored(const std::vector<std::pair<int, std::string>>& failures);
    void episode_succeeded(int episode);
    void episode_failed(int episode, const QString& message);
    // The story context was saved (`version`) or could not be made (no version).
    void context_changed(std::optional<int> version);
    void dossier_changed();
    // The batch has ended: the page reads everything again, keeping the status line the controller sets.
    void completed();

private:
    // What a start reads off the GUI thread before anything is asked.
    struct StartRead {
        std::vector<int> episodes;
        bool chosen = false;  // the episodes were chosen from the list just read
        QString list_failure; // the list could not be read
        int resume_step = 0;
        bool has_route = false; // the operation's route has a key
        QString failure;        // the step or the route could not be read
    };
    // Starts a batch of `episodes`, or of those `choose` takes from the newest list (`nothing` when it
    // takes none); the reads run on a background call and continue_start answers.
    void request_start(const std::string& operation, const Json& guidance, std::vector<int> episodes,
                       EpisodeChoice choose, std::function<void()> nothing);
    void continue_start(const StartRead& read, const std::string& operation, const Json& guidance,
                        const std::function<void()>& nothing);
    // The start has been answered without a batch: the buttons come back.
    void end_start();
    void set_busy(bool busy);
    void show_pending_progress();
    void connect_manager();
    bool is_mine(const QString& key) const { return key == key_; }
    void set_status(const QString& text) { emit status_changed(text); }

    ProjectContext ctx_;
    std::shared_ptr<EpisodeScriptService> service_;
    QWidget* page_;
    ScriptGenerationTaskManager& manager_;
    QString key_;
    std::function<bool()> start_allowed_;
    std::function<QString()> read_status_;

    bool follows_batch_ = false;
    bool busy_ = false;
    std::vector<std::pair<int, std::string>> failures_;
    std::string active_operation_ = "generate";
    bool is_paused_ = false;
    std::string context_failure_message_;
    std::set<int> finished_episodes_;
    bool batch_complete_ = false;
    // From a start's click until it is refused or the manager has the batch under way.
    bool starting_ = false;
    QString status_before_start_;

    QPushButton* pause_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    // A batch's progress (the bar and the status line) is shown at most every PROGRESS_MS: the bar
    // repaints itself at once on every new value, which a quick batch would pay for each script.
    QTimer* progress_timer_ = nullptr;
    std::optional<std::pair<int, QString>> pending_progress_;
};

} // namespace zorvan
