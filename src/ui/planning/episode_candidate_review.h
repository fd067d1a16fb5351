#pragma once

#include "core/json.h"
#include "services/planning/episode_plan_service.h"
#include "services/project/project_context.h"
#include "ui/planning/episode_plan_view.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace zorvan {

// The step-4 page's review of the pending AI candidate: the report, the reminders translated from the
// audit, marks, duration adjustments, adopting ("采用本次分集") and discarding ("放弃本次候选"). Every
// change is made by EpisodePlanService on the page's workers; the review decides what to ask and which
// episodes an action concerns, and tells the page what the plan table shows next. The candidate file is
// read afresh by every action (another page of the project may have changed it) and is read tolerantly.
class EpisodeCandidateReview : public QObject {
    Q_OBJECT
public:
    // Report looks: with reminders, without.
    static const QString REPORT_REMINDERS;
    static const QString REPORT_CLEAN;

    // One reminder of the review, built on demand.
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

    // Runs a read or a change on a worker as the page's own work; what it returns is applied on the GUI
    // thread while the page exists.
    using Runner = std::function<void(std::function<std::function<void()>()>)>;

    // `table`: the page's plan table, whose selection says which episodes an action concerns.
    EpisodeCandidateReview(const ProjectContext& ctx, std::shared_ptr<EpisodePlanService> plans,
                           QTableWidget* table, Runner run, QWidget* page);

    // The report line, the row's marking buttons (mark, reminders) and the row of candidate actions.
    void place_report(QVBoxLayout* body);
    void place_marking(QHBoxLayout* row);
    void place_actions(QVBoxLayout* body);
    // Marking waits while a run holds the page.
    void set_marking_enabled(bool enabled);
    // The seven candidate buttons, in row order (mark, reminders, apply, suggested, marked, keep, more).
    std::vector<QPushButton*> buttons() const;
    // The selected episodes: the distinct selected rows in row order, read from the first column.
    std::vector<int> selected_episodes() const;

    // The report of `candidate`, or no candidate controls without one.
    void show_report(const std::optional<Json>& candidate);
    // Without a candidate the pending one is read.
    void refresh_pending_candidate(const std::optional<Json>& candidate = std::nullopt);
    // Shows the candidate's episodes in the plan table (through candidate_shown).
    void show_candidate(const Json& candidate);

    // The actions read the candidate (and change it) on workers; their questions and results come on the
    // GUI thread. Adopting reads before its question and saves after it.
    void mark_selected_for_adjustment();
    void view_pending_candidate();
    void view_candidate_technical_details();
    void apply_pending_candidate();
    void adjust_suggested_durations();
    void run_marked_adjustment();
    void adjust_candidate_duration();
    void adjust_candidate_boundaries();
    void discard_pending_candidate();

signals:
    // The plan table is to show the candidate's episodes (the formal plans are not confirmed meanwhile).
    void candidate_shown(const std::vector<QStringList>& rows);
    // The formal plans are to be shown again (kept, or the candidate discarded).
    void formal_plans_requested();
    // The rule draft is to replace the plans, after the page's question.
    void rule_draft_requested();
    // The AI is to move the boundaries of these two or three neighbouring episodes.
    void boundary_adjustment_requested(const std::vector<int>& indices);
    // The adoption is saving: what the table shows now gives way to the adopted plans.
    void adoption_saving();
    // The candidate became the formal plans.
    void adopted(const EpisodePlanView& view);

private:
    void set_controls_visible(bool visible);
    std::optional<Json> read_pending_candidate() const;
    void select_episode_rows(const std::vector<int>& indices);
    // Reads the pending candidate on a worker, then goes on with it on the GUI thread.
    // `next` gets the pending candidate, or nothing; a candidate that cannot be read goes to `unread`
    // with what failed, when given.
    void with_pending_candidate(std::function<void(const std::optional<Json>&)> next,
                                std::function<void(const QString&)> unread = {});
    // The same, where a candidate that cannot be read is named in a message (`title`) that says what
    // failed and what was kept (`kept`).
    void with_readable_candidate(const QString& title, const QString& kept,
                                 std::function<void(const std::optional<Json>&)> next);
    // Shows a service error of a candidate change, then refreshes the report.
    void report_adjustment_error(const QString& message);
    // Runs `change` (a service change of the candidate that returns it) on a worker, then `done` with the
    // changed candidate on the GUI thread; a service error is reported as an adjustment error.
    void change_candidate(std::function<Json(const EpisodePlanService&)> change,
                          std::function<void(const Json&)> done);
    void suggest_durations(const std::optional<Json>& candidate);
    void ask_duration(const std::vector<int>& selected, const std::optional<Json>& candidate);
    // Checks the window (two or three neighbouring episodes) and hands it to the page.
    void ask_window_adjustment(std::vector<int> indices);
    void ask_to_apply(const std::shared_ptr<const EpisodePlanService::CandidateRead>& read);

    ProjectContext ctx_;
    std::shared_ptr<EpisodePlanService> plans_;
    QTableWidget* table_ = nullptr;
    Runner run_;
    QWidget* page_ = nullptr;
    // An action is between its read and its end (its question, its change on a worker): another click on
    // an action waits for it.
    bool busy_ = false;

    QLabel* report_label_ = nullptr;
    QPushButton* mark_button_ = nullptr;
    QPushButton* view_reminders_button_ = nullptr;
    QPushButton* apply_button_ = nullptr;
    QPushButton* suggested_button_ = nullptr;
    QPushButton* marked_adjust_button_ = nullptr;
    QPushButton* keep_current_button_ = nullptr;
    QPushButton* more_button_ = nullptr;
    QMenu* more_menu_ = nullptr;
};

} // namespace zorvan
