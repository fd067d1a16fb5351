#pragma once

#include "services/project/project_context.h"
#include "services/project/workflow_task_service.h"
#include "services/source/story_context_service.h"

#include <QLabel>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace zorvan {

// The step-4 page's story-source archive prerequisite: the live badge beside the summary, the build
// started from step 4 and what the step-1 archive manager reports of the project's build. The build
// itself belongs to that manager, which mirrors it into its task row and stops it when the program
// quits; the badge reads the archive and its newest task row on the page's workers and tells the page
// what to say on its summary line.
class EpisodeArchiveBadge : public QLabel {
    Q_OBJECT
public:
    // Badge tones; each is followed by BADGE_COMMON.
    static const QString BADGE_DONE;
    static const QString BADGE_NOT_DONE;
    static const QString BADGE_BUILDING;
    static const QString BADGE_COMMON;
    static constexpr int INTERVAL_MS = 1000;

    // How a summary line the badge asks for looks.
    enum class Tone { Running, Notice, Failure };

    // The archive and its newest build task, as the badge shows them; `readable` is false when the
    // database could not be read.
    struct State {
        bool readable = false;
        std::optional<db::StorySourceArchive> archive;
        std::optional<db::WorkflowTask> task;
    };

    // Runs a read on a worker as the page's own work; what it returns is applied on the GUI thread.
    using Runner = std::function<void(std::function<std::function<void()>()>)>;

    EpisodeArchiveBadge(const ProjectContext& ctx, std::shared_ptr<StoryContextService> stories,
                        std::shared_ptr<WorkflowTaskService> tasks, Runner run, QWidget* parent = nullptr);
    ~EpisodeArchiveBadge() override;

    static State read_state(const StoryContextService& stories, const WorkflowTaskService& tasks,
                            const ProjectContext& ctx);
    void show_state(const State& state);
    // Reads the state on a worker and shows it; one read at a time, a refresh asked for meanwhile reads
    // once more after it.
    void refresh();
    // The poll that keeps the badge current while the page is shown.
    QTimer* timer() const { return timer_; }

    // The archive and its newest build task as stored now (nothing when unreadable).
    std::optional<db::StorySourceArchive> read_archive() const;
    std::optional<db::WorkflowTask> latest_task() const;
    // A build is live while the archive is unfinished and its newest task row is still active.
    static bool build_live(const std::optional<db::StorySourceArchive>& archive,
                           const std::optional<db::WorkflowTask>& task);
    // Starts the project's build through the archive build panel's start procedure; a missing route or
    // a failure is said in a box, a start on the summary line.
    void start_build();

signals:
    // A line for the page's summary.
    void summary(const QString& text, EpisodeArchiveBadge::Tone tone);

private:
    void on_status();
    void on_completed();
    void on_failed(const QString& message);

    ProjectContext ctx_;
    std::shared_ptr<StoryContextService> stories_;
    std::shared_ptr<WorkflowTaskService> tasks_;
    Runner run_;
    QWidget* page_ = nullptr; // the page the badge's boxes belong to (the layout reparents the badge)
    QTimer* timer_ = nullptr;
    bool reading_ = false;
    bool read_again_ = false; // a refresh asked for while the badge was being read
};

} // namespace zorvan
