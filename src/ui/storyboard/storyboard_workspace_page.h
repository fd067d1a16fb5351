#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/json_metatype.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/storyboard_canvas_panel.h"
#include "ui/storyboard/storyboard_edit_queue.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_exporter.h"
#include "ui/storyboard/storyboard_generation_run.h"
#include "ui/storyboard/storyboard_labels.h"
#include "ui/storyboard/storyboard_page_view.h"
#include "ui/storyboard/storyboard_shot_router.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QWidget;

namespace zorvan {

class AiCredentialService;
class StoryboardAssetEdits;
class StoryboardAssetPanel;
class StoryboardMediaWindows;
class StoryboardModeBar;
class StoryboardPromptEditor;
class StoryboardPromptEdits;
class StoryboardShotList;
class StoryboardUnitActions;
class StorageSettingsService;
class StoryboardEditWorker;
class StoryboardEpisodeWorker;

// The page of workflow step 7: episode and storyboard-mode choice, generation runs with a live
// preview, the shot list with its prompt editor, and the asset panel beside it. Everything lives on the
// GUI thread; a run's engine call runs on a StoryboardEpisodeWorker and every edit (bind, skip, approve,
// prompt save and restore, face sculpt) on a StoryboardEditWorker, one at a time in the order of the
// clicks. The page writes the workspace only through the engine and re-reads it after every write.
class StoryboardWorkspacePage : public StoryboardPageBase, public LeaveGuardedPage {
    Q_OBJECT
public:
    // (episode index, unit index) of a unit mapping.
    using UnitKey = StoryboardShotRouter::UnitKey;

    StoryboardWorkspacePage(const ProjectContext& ctx, std::function<void()> on_back = {},
                            std::function<void()> on_dossier_changed = {},
                            StoryboardEngineFactory engine_factory = {}, QWidget* parent = nullptr);
    ~StoryboardWorkspacePage() override;

    // ---- shell and episode choice ----
    void toggle_header_panel();
    void set_header_panel_collapsed(bool collapsed) override;
    // Cancels the page's image requests and waits for its threads, at most `wait_ms` each.
    void shutdown(int wait_ms) override;
    // "第7步分镜生成" (or its asset-prompt run) while a generation run is going.
    QString running_model_run() const override;
    // Reads the view on the window's thread (over the warm shared document) and shows it.
    void _load_episode_choices(std::optional<int> selected_episode_index = std::nullopt);
    // Shows a view read elsewhere: the chooser rows whose text changed, and the episode's shot list and
    // asset panel once, unless the page already shows that very episode (and `refill` is not asked).
    void apply_view(StoryboardPageView view, ShotSelection selection = {}, bool refill = false);
    // The user chose another episode: it is read on a worker and shown when the read ends.
    void on_episode_changed();
    // The workspace is being read for the page's opening.
    bool loading() const { return loading_; }
    // The episode chosen last is being read; the page still shows the one before.
    bool episode_switching() const { return switch_reading_; }
    static void _bind_tool_menu(QPushButton* menu_button, QWidget* panel,
                                const std::vector<QPushButton*>& tools);

    // ---- generation run ----
    void generate_episode(const StoryboardRunRequest& request = {});
    void on_progress(int percent, const QString& text);
    void on_route_status(const QString& text);
    void on_unit_ready(const Json& unit);
    void on_completed(const Json& result);
    void on_failed(const QString& message);
    void _update_progress(int percent);
    void _sync_navigation_lock(std::optional<bool> generation_forced = std::nullopt);
    // Locks or frees the controls for the current run and edit state.
    void _apply_busy_look();
    void _give_back_held_focus();
    // Runs the edit on an edit worker now, or after the edits queued before it.
    void queue_edit(PageEdit edit) { edits_->queue(std::move(edit)); }

    // ---- prompt editor ----
    bool _confirm_unsaved_prompt();
    // Leaving the page or closing the window asks about an unsaved prompt first.
    bool confirm_leave() override;

    // ---- the dossier's targeted run ----
    void rebuild_visual_dossier();

    // ---- media windows ----
    // Opens an image window for the selected binding (see StoryboardMediaWindows).
    void open_image_plugin();
    // Sculpts the selected identity master and writes the sliders back through the engine.
    // `start`: the sliders of a sculpt whose write failed, shown again so that nothing is lost.
    void open_face_sculpt(std::optional<Json> start = std::nullopt);
    void open_theme_song_page();

    // ---- storyboard export ----
    void export_current_episode();
    // True until an export's outcome is shown.
    bool exporting() const { return exporter_->exporting(); }

    // ---- state, for the later panels and tests ----
    const ProjectContext& ctx() const { return ctx_; }
    const std::optional<Json>& current_episode() const { return current_episode_; }
    bool initial_workspace_layout_applied() const { return initial_workspace_layout_applied_; }
    bool header_panel_collapsed() const;

private:
    // Layout, in the order of the page.
    void build_layout();
    // Each part is made inside the widget that holds it: a part moved to another parent afterwards would
    // have its whole tree styled again.
    QWidget* build_top_panel(QWidget* parent);
    QWidget* build_progress_row(QWidget* parent);
    QGroupBox* build_storyboard_panel(QWidget* parent);
    void connect_controls();

    // A run or an edit holds the page: nothing else may write the workspace meanwhile. Until the opening
    // read has ended nothing may start either.
    bool busy() const { return run_->active() || edit_active() || loading_; }
    // An edit is running or waiting for the one before it.
    bool edit_active() const { return edits_->active(); }
    // The splitters the user can drag, by the name their sizes are kept under.
    std::vector<std::pair<std::string, QSplitter*>> named_splitters() const;
    // Gives them the sizes kept for the project and keeps what the user drags.
    void restore_splitters();
    // Starts the opening read on a worker (before the page is built: it touches no widget).
    void start_loading();
    // Lets the engine ready itself for the edits on a worker of its own.
    void prepare_edits();
    void show_loading_look();
    // Starts the run asked for while edits were pending or a chosen episode was being read, once
    // neither is.
    void resume_deferred_run();

    // Shows current_episode_: the mode, the shot list with `selection`, the line beside the bar.
    void show_episode(const ShotSelection& selection);
    // The episode after the one shown, prepared on a worker while the user looks at this one.
    void warm_next_episode();
    // Runs job on a lowered worker with an engine of its own, `running` set until it ends; a failure
    // only loses the head start.
    void run_ahead(bool& running, std::function<void(StoryboardEngine&)> job);
    // Small reads of the shown state.
    int shown_episode_index() const;
    std::optional<int> chosen_episode_index() const;
    bool episode_approvable() const;
    bool episode_approved() const;
    // The visual dossier of the stored workspace, as the last view read it.
    const Json& current_dossier() const { return dossier_; }
    // The shot list is about to show the episode: the header, the empty state and the start guide.
    void lay_out_for_episode(bool has_units);
    // The episode's confirmation and export, its status card and its progress.
    void show_episode_progress(bool has_units);
    void set_status_card(const QString& text, const QString& look);
    // The line beside the progress bar.
    void show_status_line(const QString& text);
    // Tells the window that the stored workspace changed.
    void tell_dossier_changed();
    void warn(const QString& title, const QString& text);
    void inform(const QString& title, const QString& text);

    ProjectContext ctx_;
    std::function<void()> on_back_;
    std::function<void()> on_dossier_changed_;
    StoryboardEngineFactory engine_factory_;
    std::shared_ptr<StoryboardEngine> engine_;
    std::shared_ptr<AiCredentialService> credential_service_;

    std::optional<Json> current_episode_;
    Json dossier_ = Json::object();
    bool loading_ = false;
    // shutdown() has run: nothing more is started.
    bool shut_down_ = false;
    bool warming_ = false;
    // The episode switch whose read may still show its result; a later switch or view ends it.
    std::uint64_t switch_ticket_ = 0;
    bool switch_reading_ = false;
    // The generation run: its worker, the units it delivered and the navigation lock.
    StoryboardGenerationRun* run_ = nullptr;
    std::shared_ptr<StorageSettingsService> storage_settings_;
    StoryboardExporter* exporter_ = nullptr;
    StoryboardAssetPanel* asset_panel_ = nullptr;
    // The binds, skips and face sculpts of the asset panel's bindings.
    StoryboardAssetEdits* asset_edits_ = nullptr;
    StoryboardModeBar* mode_bar_ = nullptr;
    StoryboardMediaWindows* media_ = nullptr;
    // The workspace's writes, the binds waiting for a run and a run waiting for the writes.
    StoryboardEditQueue* edits_ = nullptr;
    // The line beside the bar before the running edit replaced it (shown again when the edit fails).
    QString edit_label_before_;
    // The canvas push and pull: the ticked units and the canvas worker.
    StoryboardCanvasPanel* canvas_ = nullptr;
    // The selected shot's actions and the episode's confirmation, with their buttons.
    StoryboardUnitActions* unit_actions_ = nullptr;
    // The control that had the keyboard focus when the busy look disabled it (see _apply_busy_look).
    QPointer<QWidget> focus_held_;
    // The shown episode's shot rows, their check boxes and the selected row.
    StoryboardShotList* shot_list_ = nullptr;
    // The selected shot's prompt: its views, typed text and the notice of a newer prompt.
    StoryboardPromptEditor* prompt_editor_ = nullptr;
    // What the editor shows of the selected shot's prompt, and its saves and restores.
    StoryboardPromptEdits* prompt_edits_ = nullptr;
    // The selected shot and what shows it (the shot list's fill, the merge of a stored unit).
    StoryboardShotRouter* router_ = nullptr;
    bool initial_workspace_layout_applied_ = false;
    // The engine's message when the episode list or the shown episode could not be read.
    QString load_error_;
    // Splitters dragged since their sizes were last kept, and the pause that keeps them.
    std::set<std::string> moved_splitters_;
    QTimer* layout_save_timer_ = nullptr;

    QLabel* title_label_ = nullptr;
    QLabel* intro_label_ = nullptr;
    QPushButton* collapse_button_ = nullptr;
    QLabel* status_card_ = nullptr;
    QComboBox* episode_combo_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QPushButton* rebuild_dossier_button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QPushButton* image_plugin_button_ = nullptr;
    QLabel* check_line_ = nullptr;
    QSplitter* workspace_splitter_ = nullptr;
    QGroupBox* storyboard_group_ = nullptr;
    QLabel* storyboard_empty_state_ = nullptr;
    QSplitter* storyboard_splitter_ = nullptr;
    QWidget* storyboard_action_area_ = nullptr;
    QPushButton* storyboard_more_button_ = nullptr;
    QWidget* storyboard_tools_panel_ = nullptr;
    QPushButton* theme_song_button_ = nullptr;
};

} // namespace zorvan
