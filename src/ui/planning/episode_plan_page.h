#pragma once

#include "core/json.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/planning/episode_plan_service.h"
#include "services/project/project_context.h"
#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"
#include "ui/planning/episode_plan_view.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace zorvan {

class EpisodeArchiveBadge;
class EpisodeBalanceTaskManager;
class EpisodeCandidateReview;
class PageWork;

// The page of workflow step 4: the formal episode plans (the rule draft when the project has none), the
// AI-balanced planning run and the confirmation that opens step 5. It coordinates two parts: the archive
// badge (EpisodeArchiveBadge: the story-source archive the run needs, and its build) and the candidate
// review (EpisodeCandidateReview: the pending AI candidate, its marks and adjustments, adopting and
// discarding it). The page owns the plan table and the summary line; the parts tell it what to show.
//
// The model jobs belong to the process-wide balance task manager and the archive build to the step-1
// archive manager, so a run goes on while the user is elsewhere and every step-4 page of the project,
// whenever it was built, follows the same run. The opening's reads, the formal plans shown again, the
// candidate actions' reads and changes, an adoption, the rule draft and the archive badge's reads run on
// workers (the page's own work); their results, the questions and everything else are handled on the GUI
// thread.
class EpisodePlanPage : public QWidget {
    Q_OBJECT
public:
    // Summary tones.
    static const QString TONE_RUNNING;
    static const QString TONE_NOTICE;
    static const QString TONE_ARCHIVE_FAILURE;
    static const QString TONE_PLAN_ERROR;

    // The table's column headers.
    static const QStringList COLUMN_HEADERS;
    static constexpr int COLUMN_REVIEW = 8;

    explicit EpisodePlanPage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                             QWidget* parent = nullptr);
    ~EpisodePlanPage() override;

    // ---- plans, run, continue --------------------------------------------------------------------
    // Reads (or drafts) the plans, the pending candidate, the archive and the last run on a worker, then
    // shows them; the page shows its loading look meanwhile.
    void load_or_generate();
    void show_episodes(const std::vector<db::EpisodePlan>& plans);
    void start_ai_balance();
    void stop_ai_balance();
    void continue_to_analysis();

    // ---- relayed run events (the project key first) ----------------------------------------------
    void on_relay_status(const QString& key, const QString& text);
    void on_relay_succeeded(const QString& key, const Json& result);
    void on_relay_failed(const QString& key, const QString& text);
    void on_relay_cancelled(const QString& key);
    void on_balance_status(const QString& text);
    void on_balance_succeeded(const Json& result);
    void on_balance_failed(const QString& text);
    void on_balance_cancelled();

    // The formal plans and the candidate report are read on a worker.
    void show_current_plan();
    // Counts the scripts on a worker, then asks (the question says whether scripts go) and drafts.
    void confirm_regenerate();

    // ---- state, for tests ------------------------------------------------------------------
    const ProjectContext& ctx() const { return ctx_; }
    const QString& project_key() const { return project_key_; }
    bool plan_ready() const { return plan_ready_; }
    bool follows_run() const { return following_; }
    // True while a read or a change whose result the page will show runs on a worker (the opening, the
    // formal plans shown again, a candidate action, an adoption, the rule draft, an archive badge refresh).
    bool loading() const { return pending_reads_ > 0; }
    // The serial of the job the page follows (the manager's RunView), 0 when it follows none.
    std::uint64_t followed_run() const { return followed_run_; }

private:
    using PlanView = EpisodePlanView;
    struct Opening;

    void build_layout();
    // Runs `work` on a worker as the page's own work; what it returns is applied on the GUI thread while
    // the page exists. A page that has left starts nothing.
    void run_for_page(std::function<std::function<void()>()> work);
    // Every change of what the table shows takes a new number; a read's result is shown only while its
    // number is still the newest.
    int claim_display() { return ++display_serial_; }
    bool still_shown(int serial) const { return serial == display_serial_; }
    void show_opening(const Opening& opening);
    void show_plan_view(const PlanView& view);
    // The candidate's episodes in the table, in place of the formal plans.
    void show_candidate_rows(const std::vector<QStringList>& rows);
    void show_adopted(const PlanView& view);
    // Reads the pending candidate on a worker and shows its report while display `serial` is shown.
    void read_candidate_report(int serial);
    void ask_to_regenerate(bool has_scripts);
    // The running look when the manager runs this project's job; false otherwise.
    bool show_running_balance();
    // What the last run's task row says (recoverable, failed), if anything.
    void show_balance_row(const std::optional<db::WorkflowTask>& row);
    void connect_managers();
    void connect_parts();
    void set_summary(const QString& text, const QString& tone = QString());
    void restore_shared_balance_state();
    void enter_running_look();
    void end_of_run();
    void set_continue_enabled(bool enabled);
    // Whether the task has a route (a provider with a key and a model); no key leaves the services.
    bool has_route_for(const char* task);
    // The text of a "no key" box: the keyring's failure when it could not be read, else `no_key_text`.
    QString missing_route_text(const QString& no_key_text) const;
    void launch_balance_run();
    // The window boundary adjustment of the candidate's neighbouring episodes: the route, the question
    // and the start.
    void ask_window_adjustment(const std::vector<int>& indices);

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    std::shared_ptr<EpisodePlanService> plan_service_;
    std::shared_ptr<StoryContextService> story_service_;
    std::shared_ptr<AiCredentialService> credential_service_;
    std::shared_ptr<AiRoutePreferenceService> route_preferences_;
    std::shared_ptr<WorkflowTaskService> task_service_;
    EpisodeBalanceTaskManager* manager_ = nullptr;
    QString project_key_;
    std::uint64_t followed_run_ = 0;
    bool following_ = false; // between the start (or finding) of a run and its relayed end
    bool plan_ready_ = false;
    PageWork* work_ = nullptr;
    int pending_reads_ = 0;
    bool starting_run_ = false; // the database copy before a run is being made
    int display_serial_ = 0;
    int adoption_serial_ = 0; // the display an adoption being saved replaces
    // The rule draft's question waits for the count of the scripts it would delete: another click waits.
    bool regenerate_counting_ = false;

    EpisodeArchiveBadge* archive_badge_ = nullptr;
    EpisodeCandidateReview* review_ = nullptr;
    QLabel* title_label_ = nullptr;
    QLabel* description_label_ = nullptr;
    QLabel* summary_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* balance_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
};

} // namespace zorvan
