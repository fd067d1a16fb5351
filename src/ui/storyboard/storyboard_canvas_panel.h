#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/project/storage_settings_service.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QPushButton;
class QWidget;

namespace zorvan {

class InfiniteCanvasBridgeWorker;
class StoryboardExporter;
class StoryboardShotList;

// What the canvas panel shows outside the page itself. An empty member means the real one: the
// conflict dialog (the decisions of an accepted dialog, nothing when it was cancelled), the push result
// dialog, the embedded canvas window, and the system's file browser.
struct CanvasPanelHooks {
    std::function<std::optional<Json>(QWidget* parent, const Json& conflicts)> resolve_conflicts;
    std::function<void(QWidget* parent, const QString& page_url, bool reused, const Json& counts)>
        show_push_result;
    std::function<void(QWidget* parent, const QString& url)> show_canvas_page;
    std::function<void(const QString& folder)> open_folder;
};

// The canvas push and pull of the step-7 page: the ticks in the shot list (kept per episode and unit),
// the five canvas tools (built here, placed by the page), the unit payloads, inspect → conflict question →
// push, the push memory, and pulling a unit's results. The client calls run on an InfiniteCanvasBridgeWorker;
// everything here runs on the GUI thread.
class StoryboardCanvasPanel : public QObject {
    Q_OBJECT
public:
    // (episode index, unit index) of a ticked unit.
    using UnitKey = std::pair<long long, long long>;

    struct Shown {
        std::function<const std::optional<Json>&()> episode;
        std::function<const std::optional<Json>&()> unit;
        // A run or an edit holds the page: nothing may start here.
        std::function<bool()> page_busy;
        // The generation worker runs.
        std::function<bool()> generating;
        // A unit's paste-ready prompt.
        std::function<std::string(const Json&)> prompt_text;
    };

    // Boxes open over `page`; `shot_list` holds the ticks; `exporter` lists a unit's reference images.
    StoryboardCanvasPanel(ProjectContext ctx, StoryboardShotList* shot_list, Shown shown,
                          const StoryboardExporter* exporter, QWidget* page);

    // Makes the five canvas tools in `parent`, in the order the page places them: push, select all,
    // clear the ticks, pull, the canvas address.
    std::vector<QPushButton*> build_buttons(QWidget* parent);

    // Replaces the hooks for the whole process (tests); a default-constructed value restores the real ones.
    static void set_hooks_for_tests(CanvasPanelHooks hooks);

    // Enables the tools for the page's state (`can_operate`) and the ticks.
    void sync_buttons(bool can_operate);
    // While the page is busy every tool is off; idle, the canvas address can be set again (the others
    // come back through sync_buttons).
    void apply_busy_look(bool busy);
    // The five tools (the busy look holds the keyboard focus of any of them).
    std::vector<QWidget*> tools() const;
    // The ticked units of the shown episode, by their keys; the shot list keeps them over a refill.
    const std::set<UnitKey>& checked_keys() const { return checked_; }
    void set_checked_keys(std::set<UnitKey> keys) { checked_ = std::move(keys); }
    // The units ticked in the shot list, in row order.
    std::vector<Json> checked_units() const;

    void push_units();
    void pull_unit();
    void open_settings();
    // The CanvasUnitPayload of a unit of the shown episode; its problems (no prompt, missing images)
    // are appended to `problems`.
    Json unit_payload(const Json& unit, std::vector<QString>& problems) const;

    // The canvas worker runs (it counts for the navigation lock).
    bool active() const { return worker_ != nullptr; }
    InfiniteCanvasBridgeWorker* worker() const { return worker_; }
    // At shutdown: the outcomes of the workers reach nobody any more.
    void mute();
    // Waits up to `ms` for each worker started; true when all have ended.
    bool wait(int ms);

signals:
    // The line beside the bar.
    void status(const QString& text);
    // The worker started or ended.
    void active_changed();

private:
    void on_check_changed(const Json& unit, bool checked);
    void set_all_checks(bool ticked);
    QString base_url() const;
    bool ensure_reachable();
    void start_worker(const QString& action, const Json& payload);
    void on_completed(const QString& action, const Json& result);
    void on_failed(const QString& message);
    long long shown_episode_index() const;
    void warn(const QString& title, const QString& text);
    void inform(const QString& title, const QString& text);

    ProjectContext ctx_;
    StoryboardShotList* shot_list_;
    QPushButton* push_ = nullptr;
    QPushButton* select_all_ = nullptr;
    QPushButton* clear_selection_ = nullptr;
    QPushButton* pull_ = nullptr;
    QPushButton* settings_ = nullptr;
    Shown shown_;
    const StoryboardExporter* exporter_;
    QWidget* page_;
    StorageSettingsService storage_settings_;
    std::set<UnitKey> checked_;
    // The running worker (forgotten as soon as it reports), every worker started until it has deleted
    // itself (for the shutdown), and the payload of the last action.
    InfiniteCanvasBridgeWorker* worker_ = nullptr;
    std::vector<QPointer<InfiniteCanvasBridgeWorker>> started_;
    Json payload_;
};

} // namespace zorvan
