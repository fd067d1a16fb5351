#pragma once

#include "core/json.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/planning/episode_plan_service.h"
#include "services/project/project_context.h"
#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"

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
class QMenu;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace zorvan {

class EpisodeBalanceTaskManager;
class PageWork;

// The page of workflow step 4: the formal episode plans (the rule draft when the project has none), the
// AI-balanced planning run and the story-source archive it needs, the review of the pending AI candidate
// (reminders, marks, duration and boundary adjustments, apply, discard, restore the rule draft) and the
// confirmation that opens step 5.
//
// The model jobs belong to the process-wide balance task manager and the archive build to the step-1
// archive manager, so a run goes on while the user is elsewhere and every step-4 page of the project,
// whenever it was built, follows the same run. The opening's reads, the formal plans shown again, the
// candidate actions' reads and changes, an adoption, the rule draft and the archive badge's reads run on
// workers (the page's own work); their results, the questions and everything else are handled on the GUI
// thread. The code is split by concern: plans and the run (episode_plan_page.cpp), the archive
// prerequisite (episode_plan_page_archive.cpp) and the candidate review (episode_plan_page_candidate.cpp).
class EpisodePlanPage : public QWidget {
    Q_OBJECT
public:
    // Summary tones.
    static const QString TONE_RUNNING;
    static const QString TONE_NOTICE;
    static const QString TONE_ARCHIVE_FAILURE;
    static const QString TONE_PLAN_ERROR;
    static const QString TONE_PLAN_REVIEW;
    static const QString TONE_PLAN_GOOD;
    // Archive badge tones; each is followed by BADGE_COMMON.
    static const QString BADGE_DONE;
    static const QString BADGE_NOT_DONE;
    static const QString BADGE_BUILDING;
    static const QString BADGE_COMMON;
    // Candidate report looks: with reminders, without.
    static const QString REPORT_REMINDERS;
    static const QString REPORT_CLEAN;

    // The table's column headers.
    static const QStringList COLUMN_HEADERS;
    static constexpr int COLUMN_REVIEW = 8;
    static constexpr int BADGE_INTERVAL_MS = 1000;

    // What the table and the summary show of the formal plans, and whether step 4 may be confirmed.
    struct PlanView {
        std::vector<QStringList> rows;
        QString summary;
        QString tone;
        bool ready = false;
    };
    static PlanView plan_view(const std::vector<db::EpisodePlan>& plans);
    // The same, each plan's notes taken from the episode of the same index in `candidate` when it has
    // one (the candidate the plans were stored from) instead of parsed from the plan.
    static PlanView plan_view(const std::vector<db::EpisodePlan>& plans, const Json* candidate);

    // One reminder of the candidate review, built on demand.
    struct Reminder {
        std::vector<int> indices; // ascending; empty for a project-wide reminder
        QString kind;             // "DURATION" or "CONTENT"
        QString text;
        bool operator==(const Reminder&) const = default;
    };
    struct UserReview {
        std::vector<Reminder> reminders;
        std::vector<Json> fixed_locally; // the issues the service completed by itself
    };

    // The reminders of a candidate's audit and its locally fixed issues.
    static UserReview _candidate_user_review(const Json& candidate);
    // Short texts per episode index, in first-seen order.
    static std::map<int, QStringList> _episode_reminder_texts(const Json& candidate);
    // The plan's quality-gate tag; empty for missing, empty or unreadable notes.
    static std::string _episode_quality_gate_version(const db::EpisodePlan& plan);
    // "20分05秒", or "20分钟" on whole minutes.
    static QString format_total_time(long long seconds);
    // The provider's label in the route text ("未知线路" for an empty identifier).
    static QString route_provider_label(const std::string& provider);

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

    // ---- archive prerequisite --------------------------------------------------------------------
    void refresh_archive_live_status();
    void on_archive_status(const QString& text);
    void on_archive_completed(int version_no);
    void on_archive_failed(const QString& message);
    void on_archive_worker_finished();

    // ---- relayed run events (the project key first) ----------------------------------------------
    void on_relay_status(const QString& key, const QString& text);
    void on_relay_succeeded(const QString& key, const Json& result);
    void on_relay_failed(const QString& key, const QString& text);
    void on_relay_cancelled(const QString& key);
    void on_balance_status(const QString& text);
    void on_balance_succeeded(const Json& result);
    void on_balance_failed(const QString& text);
    void on_balance_cancelled();

    // ---- candidate review ------------------------------------------------------------------------
    // Without a candidate the pending one is read.
    void refresh_pending_candidate(const std::optional<Json>& candidate = std::nullopt);
    // The candidate actions read the candidate (and change it) on workers; their questions and results
    // come on the GUI thread. Adopting reads before its question and saves after it.
    void show_candidate(const Json& candidate);
    void mark_selected_for_adjustment();
    void view_pending_candidate();
    void view_candidate_technical_details();
    void apply_pending_candidate();
    void adjust_suggested_durations();
    void run_marked_adjustment();
    // The formal plans and the candidate report are read on a worker.
    void show_current_plan();
    void adjust_candidate_duration();
    void adjust_candidate_boundaries();
    // Counts the scripts on a worker, then asks (the question says whether scripts go) and drafts.
    void confirm_regenerate();
    void discard_pending_candidate();

    // ---- state and widgets, for tests ------------------------------------------------------------
    const ProjectContext& ctx() const { return ctx_; }
    const QString& project_key() const { return project_key_; }
    bool plan_ready() const { return plan_ready_; }
    bool follows_run() const { return following_; }
    // True while a read or a change whose result the page will show runs on a worker (the opening, the
    // formal plans shown again, a candidate action, an adoption, the rule draft, an archive badge refresh).
    bool loading() const { return pending_reads_ > 0; }
    // The serial of the job the page follows (the manager's RunView), 0 when it follows none.
    std::uint64_t followed_run() const { return followed_run_; }
    // The selected episodes: the distinct selected rows in row order, read from the first column.
    std::vector<int> selected_episodes() const;
    QLabel* title_label() const { return title_label_; }
    QLabel* description_label() const { return description_label_; }
    QLabel* summary_label() const { return summary_label_; }
    QLabel* archive_badge() const { return archive_badge_; }
    QLabel* report_label() const { return report_label_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QTableWidget* table() const { return table_; }
    QPushButton* balance_button() const { return balance_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QPushButton* mark_button() const { return mark_button_; }
    QPushButton* view_reminders_button() const { return view_reminders_button_; }
    QPushButton* apply_button() const { return apply_button_; }
    QPushButton* suggested_button() const { return suggested_button_; }
    QPushButton* marked_adjust_button() const { return marked_adjust_button_; }
    QPushButton* keep_current_button() const { return keep_current_button_; }
    QPushButton* more_button() const { return more_button_; }
    QPushButton* continue_button() const { return continue_button_; }
    QMenu* more_menu() const { return more_menu_; }
    QTimer* badge_timer() const { return badge_timer_; }
    // The seven candidate buttons, in row order (mark, reminders, apply, suggested, marked, keep, more).
    std::vector<QPushButton*> candidate_buttons() const;

private:
    // The archive and its newest build task, as the badge shows them; `readable` is false when the
    // database could not be read.
    struct ArchiveState {
        bool readable = false;
        std::optional<db::StorySourceArchive> archive;
        std::optional<db::WorkflowTask> task;
    };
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
    void show_candidate_report(const std::optional<Json>& candidate);
    // Reads the pending candidate on a worker and shows its report while display `serial` is shown.
    void read_candidate_report(int serial);
    void ask_to_regenerate(bool has_scripts);
    static ArchiveState read_archive_state(const StoryContextService& stories,
                                           const WorkflowTaskService& tasks, const ProjectContext& ctx);
    void show_archive_state(const ArchiveState& state);
    // The running look when the manager runs this project's job; false otherwise.
    bool show_running_balance();
    // What the last run's task row says (recoverable, failed), if anything.
    void show_balance_row(const std::optional<db::WorkflowTask>& row);
    void ask_to_apply(const std::shared_ptr<const EpisodePlanService::CandidateRead>& read);
    void connect_managers();
    void set_summary(const QString& text, const QString& tone = QString());
    void restore_shared_balance_state();
    void enter_running_look();
    void end_of_run();
    void set_continue_enabled(bool enabled);
    // Whether the task has a route (a provider with a key and a model); no key leaves the services.
    bool has_route_for(const char* task);
    // The text of a "no key" box: the keyring's failure when it could not be read, else `no_key_text`.
    QString missing_route_text(const QString& no_key_text) const;
    void start_archive_build();
    void launch_balance_run();
    bool archive_build_live(const std::optional<db::StorySourceArchive>& archive,
                            const std::optional<db::WorkflowTask>& task) const;
    std::optional<db::StorySourceArchive> read_archive() const;
    std::optional<db::WorkflowTask> latest_archive_task() const;
    // Reads the pending candidate on a worker, then goes on with it on the GUI thread.
    // `next` gets the pending candidate, or nothing; a candidate that cannot be read goes to `unread`
    // with what failed, when given.
    void with_pending_candidate(std::function<void(const std::optional<Json>&)> next,
                                std::function<void(const QString&)> unread = {});
    // The same, where a candidate that cannot be read is named in a message (`title`) that says what
    // failed and what was kept (`kept`).
    void with_readable_candidate(const QString& title, const QString& kept,
                                 std::function<void(const std::optional<Json>&)> next);
    // The window boundary adjustment once the candidate was read: the route, the question and the start.
    void ask_window_adjustment(std::vector<int> indices, bool candidate_pending);
    void select_episode_rows(const std::vector<int>& indices);
    void set_candidate_controls_visible(bool visible);
    std::optional<Json> read_pending_candidate() const;
    // Shows a service error of a candidate change, then refreshes the report.
    void report_adjustment_error(const QString& message);
    // Runs `change` (a service change of the candidate that returns it) on a worker, then `done` with the
    // changed candidate on the GUI thread; a service error is reported as an adjustment error.
    void change_candidate(std::function<Json(const EpisodePlanService&)> change,
                          std::function<void(const Json&)> done);
    void suggest_durations(const std::optional<Json>& candidate);
    void ask_duration(const std::vector<int>& selected, const std::optional<Json>& candidate);

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    std::shared_ptr<EpisodePlanService> plan_service_;
    std::shared_ptr<StoryContextService> story_service_;
    std::shared_ptr<AiCredentialService> credential_service_;
    std::shared_ptr<AiRoutePreferenceService> route_preferences_;
    std::shared_ptr<WorkflowTaskService> task_service_;
    EpisodeBalanceTaskManager* manager_ = nullptr;
    QString project_key_;
    QString archive_key_;
    std::uint64_t followed_run_ = 0;
    bool following_ = false; // between the start (or finding) of a run and its relayed end
    bool plan_ready_ = false;
    PageWork* work_ = nullptr;
    int pending_reads_ = 0;
    bool starting_run_ = false; // the database copy before a run is being made
    int display_serial_ = 0;
    bool badge_reading_ = false;
    bool badge_again_ = false; // a refresh asked for while the badge was being read
    // A candidate action is between its read and its end (its question, its change on a worker): another
    // click on a candidate action waits for it.
    bool candidate_busy_ = false;
    // The rule draft's question waits for the count of the scripts it would delete: another click waits.
    bool regenerate_counting_ = false;

    QLabel* title_label_ = nullptr;
    QLabel* description_label_ = nullptr;
    QLabel* summary_label_ = nullptr;
    QLabel* archive_badge_ = nullptr;
    QLabel* report_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* balance_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* mark_button_ = nullptr;
    QPushButton* view_reminders_button_ = nullptr;
    QPushButton* apply_button_ = nullptr;
    QPushButton* suggested_button_ = nullptr;
    QPushButton* marked_adjust_button_ = nullptr;
    QPushButton* keep_current_button_ = nullptr;
    QPushButton* more_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
    QMenu* more_menu_ = nullptr;
    QTimer* badge_timer_ = nullptr;
};

} // namespace zorvan
