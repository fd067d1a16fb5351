#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"
#include "ui/source/story_archive_task_manager.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace zorvan {

class StatusLineArea;
struct WorkflowTaskProgress;

// The story-archive build as a page starts and follows it: the build's progress bar and status line,
// the start procedure (a running or stored build is never started twice; step 4 starts its build through
// the same procedure and says the outcome in its own words), and the following of the project's build,
// whether the task manager runs it in this program or another copy of the program only writes its task
// row. The build itself belongs to StoryArchiveTaskManager and outlives the page.
class ArchiveBuildPanel : public QObject {
    Q_OBJECT
public:
    // Status-line looks.
    static const QString STATUS_BLUE;
    static const QString STATUS_GREY;
    static const QString STATUS_GREEN;
    static const QString STATUS_AMBER;
    static const QString STATUS_RED;

    ArchiveBuildPanel(const ProjectContext& ctx, std::shared_ptr<StoryContextService> stories,
                      std::shared_ptr<WorkflowTaskService> tasks, QWidget* page);

    // Adds the bar and the status line to `body`.
    void place(QVBoxLayout* body);
    // Hears the project's builds from the task manager and shows one that runs (here or in another copy
    // of the program). Call once the page is laid out.
    void connect_to_builds();

    // Starts the build of the authorised text in `segment_count` segments, unless one runs or a ready
    // archive is stored; the outcome is shown on the status line.
    void start_build(int segment_count);
    // Reads the stored archive now and shows its state.
    void refresh_status();
    // Reads the stored archive on a worker and shows its state unless a newer line was set meanwhile.
    void read_status_in_background();
    // Sets the status line (newer than any stored state still being read).
    void set_status(const QString& text, const QString& look);
    // Stops (and restarts on a later visit) the poll of a task row another copy of the program writes.
    void pause_following();
    void resume_following();

    // The task manager's reports of the build this panel follows.
    void on_status(const QString& text);
    void on_completed(int version_no);
    void on_failed(const QString& message);
    void on_finished();

    // The status line's scrolling area, for the page to keep in view.
    QWidget* status_line() const;
    // The project's running build while the panel follows it (the task manager keeps it).
    const StoryArchiveTaskManager::RunView* run() const;
    const std::optional<std::string>& task_id() const { return task_id_; }
    int segment_count() const { return segment_count_; }
    // True while the stored archive's state, read on a worker, has not been shown.
    bool status_pending() const { return status_pending_; }
    // How often a panel re-reads an archive task that another copy of the program runs (tests shorten it).
    static int& follow_interval_ms();

    // How a start of the project's build came out.
    struct Start {
        enum class Outcome {
            Running,   // this program's task manager runs the project's build
            Following, // another copy of the program runs it: `active` is its task row
            Ready,     // a ready archive is stored: `archive`
            NoRoute,   // no route for the build: `route_failure` when the keyring could not be read
            Started,   // handed to the task manager: `task_id`, resumed from `already_done` segments
            Failed,    // nothing was started: `error`
        };
        Outcome outcome = Outcome::Failed;
        std::optional<db::WorkflowTask> active;
        std::optional<db::StorySourceArchive> archive;
        std::optional<QString> route_failure;
        int already_done = 0;
        std::string task_id;
        QString error;
    };
    // The start procedure: a build that runs (here or in another copy of the program) or a ready archive
    // is never started again, and a build without a route is not started; otherwise the build of the
    // authorised text in `segment_count` segments is handed to the task manager (the services resolve its
    // key), `before_hand_over` being called just before with the segments it resumes from.
    static Start start(const ProjectContext& ctx, std::shared_ptr<StoryContextService> stories,
                       WorkflowTaskService& tasks, int segment_count,
                       const std::function<void(int already_done)>& before_hand_over = {});

signals:
    // The build runs (true) or has let go (false): the page holds back its save meanwhile.
    void build_running(bool running);
    // A new status line was set: the page keeps it in view.
    void status_set();
    // A build completed: the project's dossier changed.
    void archive_completed();

private:
    // Opens the build's task row and hands the build to the task manager (the services resolve its key).
    // Throws when the row cannot be opened (the row, if made, is closed as failed); the id of the row
    // otherwise. `started` tells whether the manager took the build.
    struct Handed {
        std::string task_id;
        bool started = false;
    };
    static Handed hand_to_manager(const ProjectContext& ctx, WorkflowTaskService& tasks,
                                  std::shared_ptr<StoryContextService> stories, int segment_count,
                                  int already_done);
    void show_status_text(const QString& text);
    void show_archive(const std::optional<db::StorySourceArchive>& archive);
    void show_progress(int done, int total);
    void attach_to_build();
    void follow_task_row(const db::WorkflowTask& task);
    void stop_following();
    void poll_followed_task();
    void update_task(const WorkflowTaskProgress& progress);

    ProjectContext ctx_;
    std::shared_ptr<StoryContextService> stories_;
    std::shared_ptr<WorkflowTaskService> tasks_;

    // True while the panel follows a build of the task manager (started here or elsewhere in the program).
    bool attached_ = false;
    // Polls a task row that another copy of the program keeps current.
    QTimer* follow_timer_ = nullptr;
    std::optional<std::string> task_id_;
    int segment_count_ = 0;
    // The archive read started last; any status line set since makes its result stale.
    int archive_read_ = 0;
    bool status_pending_ = false;

    QProgressBar* progress_ = nullptr;
    QLabel* status_label_ = nullptr;
    StatusLineArea* status_area_ = nullptr;
};

} // namespace zorvan
