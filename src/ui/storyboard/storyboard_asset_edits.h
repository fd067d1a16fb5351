#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_edit_queue.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_page_view.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace zorvan {

class StoryboardAssetPanel;
class StoryboardGenerationRun;
class StoryboardShotList;

// The step-7 page's edits of a binding: a picture bound to it (chosen, dropped, or accepted in an image
// window), an upload skipped, a face sculpt written. The target is the asset panel's selected binding
// unless one was captured earlier; each edit is queued on the edit queue, and a bind clicked during a
// generation run waits there for the run's end. After an edit the page is told to show the target's
// episode with its shot and binding selected, and what to say. A new prompt for the selected asset state
// is asked about (with every place it reaches) and started as a generation run.
class StoryboardAssetEdits : public QObject {
    Q_OBJECT
public:
    // The parts the edits read and select in.
    struct Parts {
        StoryboardAssetPanel* assets = nullptr;
        StoryboardShotList* shots = nullptr;
        StoryboardEditQueue* edits = nullptr;
        // Its finished line is set for a run the edits start.
        StoryboardGenerationRun* run = nullptr;
    };
    // What the edits ask of the page.
    struct Hooks {
        // A run or an edit holds the page.
        std::function<bool()> busy;
        // (episode index, unit index) of the shot the page shows; nothing without one.
        std::function<std::optional<std::pair<int, int>>()> shown_shot;
        // The unit of the selected shot.
        std::function<const std::optional<Json>&()> unit;
        // Starts a generation run of the shown episode.
        std::function<void(const StoryboardRunRequest&)> start_run;
        // Runs `job` off the window's thread with an engine of its own, `running` set until it ends.
        std::function<void(bool& running, std::function<void(StoryboardEngine&)> job)> run_ahead;
    };

    // `host` (the page) is the parent and the window the questions open over.
    StoryboardAssetEdits(ProjectContext ctx, Parts parts, Hooks page, QWidget* host);

    // A picture is about to be chosen or dropped for the selected binding: what its bind reads is read
    // meanwhile.
    void prepare_bind_of_current_asset();
    // Binds the picture at `path` to `target` (the selected binding without one) and shows the result.
    // While a run is active the bind waits in the queue and is stored, in order, when the run has ended
    // (before its reload), so that the run's save cannot replace it.
    void bind_reference_file(const QString& path,
                             const std::optional<AssetBindTarget>& target = std::nullopt);
    // Marks the selected binding's asset state as skipped (asking first when that reaches further), then
    // selects the next binding that awaits a picture.
    void skip_asset_reference();
    // Writes the sliders of a sculpt applied in its dialog to `target`, then (with `generate_after`) asks
    // for an image window on the sculpted master.
    void sculpt_face(const AssetBindTarget& target, const Json& sliders, const QString& name,
                     bool generate_after);
    // Asks, with the places it reaches, whether the selected asset state gets a new prompt, and starts
    // that run.
    void regenerate_current_asset();
    // The run has ended: the binds that waited for it are queued, in their order.
    void apply_deferred_binds();
    // At shutdown: nothing more is prepared, and the binds that waited for the ended run are handed back
    // as edits to store.
    void stop() { stopped_ = true; }
    std::vector<PageEdit> take_deferred_bind_edits();

signals:
    // The line beside the page's progress bar (empty: cleared).
    void status(const QString& text);
    void warning(const QString& title, const QString& text);
    // An edit stored a new revision of the workspace.
    void dossier_changed();
    // The view read after an edit, to be shown with `target`'s shot and binding selected.
    void target_read(const StoryboardPageView& view, const AssetBindTarget& target);
    // A sculpt asked for an image window on its master, which is selected again.
    void image_window_wanted();
    // A sculpt whose store failed: its dialog is to open again with the sliders applied.
    void face_sculpt_wanted(const Json& sliders);

private:
    PageEdit bind_edit(const std::filesystem::path& path, const AssetBindTarget& target);
    // Lets `edit` read the view of `target`'s episode after it and show it with the target selected.
    void show_target_after(PageEdit& edit, const AssetBindTarget& target);
    // After a skip: the skipped shot at its scroll position, and the next binding that awaits a picture
    // (true), else the skipped one again.
    bool restore_after_asset_skip(int unit_index, const std::string& asset_id, const std::string& state_name,
                                  int shot_scroll, int asset_scroll);

    ProjectContext ctx_;
    Parts parts_;
    Hooks page_;
    QWidget* host_;
    bool preparing_bind_ = false;
    bool stopped_ = false;
};

} // namespace zorvan
