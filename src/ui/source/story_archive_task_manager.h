#pragma once

#include "services/project/project_context.h"
#include "ui/shell/gui_relay.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorvan {

class StoryContextService;

// The GUI's view of the step-1 archive builds, one at most per project, which run on the project task
// runner of the services (it keeps their task rows and resolves their route and key).
//
// A build belongs to the runner, not to the page that started it: the window builds a new page on every
// visit, so leaving step 1 (or a page going away) never stops a build, and every step-1 page of the
// project, whenever it was built, attaches to the running build and follows its progress, completion and
// failure, relayed here on the GUI thread.
class StoryArchiveTaskManager : public QObject {
    Q_OBJECT
public:
    // What a page needs to show a running build.
    struct RunView {
        std::string task_id;
        int segment_count = 0; // the reading plan's segments
        int done = 0;          // the last progress line's counts (the segments already saved at start)
        int total = 0;
        QString last_status; // the last status line, empty before the first
    };

    static StoryArchiveTaskManager& instance();
    // The key under which a project's build is reported (its database path).
    static QString key_of(const ProjectContext& ctx);

    // Starts the build of `ctx` on the runner, kept in the started task `task_id`; false (and nothing
    // started) when the project already has a running build. `already_done` is where the bar starts
    // (segments a resumed build has saved).
    bool start(const ProjectContext& ctx, std::shared_ptr<StoryContextService> service, int segment_count,
               int already_done, const std::string& task_id);
    std::optional<RunView> run_of(const ProjectContext& ctx) const;
    // The project's running build until its last report has arrived here, else nothing; the same build
    // gives the same pointer to every page.
    const RunView* running(const ProjectContext& ctx) const;
    // Waits up to `ms` for the project's build to end; true when none runs any more.
    bool wait(const ProjectContext& ctx, int ms) const;
    // Asks every build to stop and waits up to `wait_ms` for each (program exit). Workers still running
    // afterwards are left to the process exit.
    void shutdown(int wait_ms);

signals:
    void started(const QString& key);
    void status_changed(const QString& key, const QString& text);
    void completed(const QString& key, int version_no);
    void failed(const QString& key, const QString& message);
    // After the last report of a build; the manager has let go of it.
    void finished(const QString& key);

private:
    explicit StoryArchiveTaskManager(QObject* parent);
    ~StoryArchiveTaskManager() override;

    struct Run {
        std::uint64_t serial = 0;
        ProjectContext ctx;
        RunView view;
    };
    void on_status(const QString& key, const QString& text);
    void on_finished(const QString& key);

    std::map<QString, Run> runs_;
    std::uint64_t serial_ = 0;
    GuiRelay relay_;
};

// The counts of an archive progress line ("档案分段进度 {done}/{total}..."), if it is one.
std::optional<std::pair<int, int>> archive_progress_counts(const QString& text);

} // namespace zorvan
