#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_page_view.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace zorvan {

class StoryboardEditWorker;

// Where a reference image is to be bound, captured from the asset panel's selection (its bind_target).
// The image window and the face-sculpt dialog capture it when they open and hand it to
// StoryboardAssetEdits::bind_reference_file later, so that a change of selection in between does not move
// their result.
struct AssetBindTarget {
    int episode_index = 0;
    int unit_index = 0;
    std::string asset_id;   // trimmed, never empty
    std::string state_name; // "基础状态" when the binding has none
    std::string asset_name; // "" when the binding has none
};

// The optional arguments of one generation run started from the page (all absent: the whole episode).
struct StoryboardRunRequest {
    std::optional<int> unit_index;
    std::optional<std::string> asset_id;
    std::optional<std::string> asset_state_name;
    bool optimize_unit = false;
    std::optional<int> optimize_duration_seconds;
    bool asset_only = false;
    bool force_rebuild_visual_dossier = false;
};

// One edit of the workspace as the page queues it: the engine call, run on an edit worker with the
// values captured at the click (it touches no widget), and what the page does with its outcome on the
// GUI thread.
struct PageEdit {
    QString busy_text; // the progress line while the edit runs
    std::function<Json(StoryboardEngine&)> call;
    std::function<void(const Json&)> done;
    std::function<void(const QString&)> failed;
    // When set, the worker reads the page's view after the edit and `shown` receives it before `done`;
    // the page then updates only what the edit changed. The view shows `view_episode`, or without one
    // the first episode not yet approved.
    bool reads_view = false;
    std::optional<int> view_episode;
    // The edit leaves the visual dossier as it was: the view does not read it again.
    bool keeps_dossier = false;
    std::function<void(const StoryboardPageView&)> shown;
    // An edit that may need the user's consent: `look` reads on the worker first, then the window's
    // thread asks (`ask`) when `needs_asking` says so, and the edit keeps its place in the queue when
    // agreed to. At quit an edit that would ask is left out; one that would not is stored.
    std::function<Json(StoryboardEngine&)> look;
    std::function<bool(const Json&)> needs_asking;
    std::function<bool(const Json&)> ask;
};

// The step-7 page's writes of the workspace, one at a time in the order of the clicks: each edit runs on
// an edit worker of its own, the next starts when the one before has reported. Binds clicked while a
// generation run is going wait here for its end, and a run asked for while edits are pending waits for
// them. The reads the page starts on edit workers (opening, episode switch) are kept here too, so that
// the shutdown waits for every one of them.
class StoryboardEditQueue : public QObject {
    Q_OBJECT
public:
    // `page` counts the workers as its running work.
    StoryboardEditQueue(ProjectContext ctx, StoryboardEngineFactory engine_factory, QWidget* page);
    // Edits clicked before the page went are stored all the same, in their order, after the one running.
    ~StoryboardEditQueue() override;

    // Runs the edit now, or after the edits queued before it.
    void queue(PageEdit edit);
    // An edit is running or waiting for the one before it.
    bool active() const { return running_ != nullptr || !waiting_.empty(); }
    StoryboardEditWorker* running() const { return running_; }
    std::size_t waiting() const { return waiting_.size(); }

    // A worker for a read (not an edit) that the shutdown waits for; the caller connects and starts it.
    // `followed`: the page counts it as running work.
    StoryboardEditWorker* make_read_worker(std::function<Json(StoryboardEngine&)> call, bool followed);

    // Binds waiting for the active run to end, in the order of the clicks.
    using DeferredBind = std::pair<std::filesystem::path, AssetBindTarget>;
    const std::vector<DeferredBind>& deferred_binds() const { return deferred_binds_; }
    void defer_bind(const std::filesystem::path& path, const AssetBindTarget& target);
    // Takes a waiting bind of `path` out of the queue; false when none waits (bound or refused already).
    bool drop_deferred_bind(const std::filesystem::path& path);
    std::vector<DeferredBind> take_deferred_binds();

    // A run asked for while edits were pending: held until they have all ended, dropped when one fails.
    void hold_run(const StoryboardRunRequest& request) { held_run_ = request; }
    bool has_held_run() const { return held_run_.has_value(); }
    std::optional<StoryboardRunRequest> take_held_run();

    // Outcomes of the workers no longer reach the page (it is shutting down).
    void mute();
    // At shutdown: waits for the running edit, then stores the edits waiting behind it and `more` after
    // them, each with `wait_ms`. An edit that would ask is left out (no question can be asked now).
    void finish_at_shutdown(int wait_ms, std::vector<PageEdit> more);

signals:
    // An edit worker has started; `busy_text` (may be empty) is the line to show while it runs.
    void edit_started(const QString& busy_text);
    // The running edit failed (or its look did): the line shown before it comes back.
    void edit_failed();
    // No edit runs or waits any more.
    void drained();

private:
    void start_next();
    // Runs `call` on a new edit worker; `ended` gets the result or the error.
    void start_worker(std::function<Json(StoryboardEngine&)> call, const QString& busy_text,
                      std::function<void(const Json*, const QString&)> ended);
    void finish(const std::shared_ptr<PageEdit>& edit, const Json* result, const QString& error);
    void keep(StoryboardEditWorker* worker);

    ProjectContext ctx_;
    StoryboardEngineFactory engine_factory_;
    QWidget* page_;
    StoryboardEditWorker* running_ = nullptr;
    std::deque<PageEdit> waiting_;
    // Every worker started until it has deleted itself, for the shutdown.
    std::vector<QPointer<StoryboardEditWorker>> started_;
    std::vector<DeferredBind> deferred_binds_;
    std::optional<StoryboardRunRequest> held_run_;
};

} // namespace zorvan
