#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/json_metatype.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/storyboard_engine.h"

#include <QPointer>
#include <QString>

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
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableWidget;
class QWidget;

namespace zorvan {

class AiCredentialService;
class AiRoutePreferenceService;
class ReferenceDropZone;
class StoryboardEpisodeWorker;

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

// A background job of a panel outside the generation run (the canvas worker, an image window's worker)
// as the page sees it: it counts for the navigation lock while `active` says so, and the page's
// shutdown cancels it and waits for it.
struct PageJobHook {
    std::function<bool()> active;
    std::function<void()> cancel;  // may be empty
    std::function<bool(int)> wait; // waits up to ms, true when ended; may be empty
};

// The page of workflow step 7: episode and storyboard-mode choice, generation runs with a live
// preview, the shot list with its prompt editor, and the asset panel beside it. Everything lives on the
// GUI thread; a run's engine call runs on a StoryboardEpisodeWorker. The page writes the workspace only
// through the engine (save, restore, approve and the runs) and re-reads it after every write.
class StoryboardWorkspacePage : public StoryboardPageBase {
    Q_OBJECT
public:
    using LabelTable = std::vector<std::pair<std::string, QString>>;
    static const LabelTable& TYPE_LABELS();
    static const LabelTable& DECISION_LABELS();
    static const LabelTable& PREPARATION_LABELS();
    static const LabelTable& ROLE_LABELS();
    static const LabelTable& EPISODE_STATUS_LABELS();
    static const LabelTable& ADVISORY_LABELS();
    // The table's label of `key`, else the key itself.
    static QString label_for(const LabelTable& table, const std::string& key);

    // One item of the storyboard mode chooser.
    struct StoryboardMode {
        QString text;
        std::string rule_pack_id;
        int duration_seconds = 10;
        std::string prompt_variant;
    };
    // The five mode items after the placeholder, in chooser order.
    static const std::vector<StoryboardMode>& STORYBOARD_MODES();

    // (episode index, unit index) of a unit mapping; nothing for anything else.
    using UnitKey = std::pair<long long, long long>;
    static std::optional<UnitKey> _prompt_unit_key(const Json& unit);
    // The label of one quality advisory (a mapping by its code, anything else as its own text).
    static QString _friendly_advisory(const Json& advisory);

    StoryboardWorkspacePage(const ProjectContext& ctx, std::function<void()> on_back = {},
                            std::function<void()> on_dossier_changed = {},
                            StoryboardEngineFactory engine_factory = {}, QWidget* parent = nullptr);
    ~StoryboardWorkspacePage() override;

    // ---- shell and episode choice ----
    void toggle_header_panel();
    void set_header_panel_collapsed(bool collapsed) override;
    // Cancels the page's image requests and waits for its threads, at most `wait_ms` each.
    void shutdown(int wait_ms) override;
    void _load_episode_choices(std::optional<int> selected_episode_index = std::nullopt);
    void on_episode_changed();
    static void _bind_tool_menu(QPushButton* menu_button, QWidget* panel,
                                const std::vector<QPushButton*>& tools);

    // ---- storyboard mode and visual style ----
    void _restore_episode_mode();
    void _on_duration_mode_changed();
    void _refresh_start_guide();
    void _restore_visual_style();
    void _update_visual_style_controls();
    void _toggle_style_options(bool ticked);
    void _apply_visual_style_preset();
    void _on_visual_style_mode_changed();
    // The saved custom style ("" in AUTO mode), or nothing when the preference was not saved.
    std::optional<std::string> _save_visual_style_preference(bool show_message = false);
    void _on_camera_style_changed();
    // The chooser's mode, or nothing for the placeholder.
    std::optional<StoryboardMode> _selected_mode() const;

    // ---- generation run ----
    void generate_episode(const StoryboardRunRequest& request = {});
    void on_progress(int percent, const QString& text);
    void on_route_status(const QString& text);
    void on_unit_ready(const Json& unit);
    void on_completed(const Json& result);
    void on_failed(const QString& message);
    void _update_progress(int percent);
    void _set_running(bool running);
    void _sync_navigation_lock(std::optional<bool> generation_forced = std::nullopt);
    void _refresh_selected_shot_after_reload();
    // Hooks of the canvas panel and the image windows: their workers count for the navigation lock.
    void set_canvas_job(std::optional<PageJobHook> job);
    void add_image_window(QWidget* window, PageJobHook job);

    // ---- shot list and prompt editor ----
    void _fill_shots();
    void show_selected_shot();
    QString _quality_advisory_summary(const Json& unit, std::optional<int> limit = std::nullopt) const;
    void _on_prompt_editor_changed();
    void _set_prompt_editor_text(const QString& text, bool editable);
    bool _confirm_unsaved_prompt();
    bool save_prompt_override();
    bool restore_prompt_original();
    Json _prompt_payload(const Json& unit) const;
    void _refresh_prompt_view();
    void _fit_prompt_view_combo(const QString& text = QString());
    void approve_and_next();
    void copy_video_prompt();

    // ---- state, for the later panels and tests ----
    const ProjectContext& ctx() const { return ctx_; }
    const std::optional<Json>& current_episode() const { return current_episode_; }
    const std::optional<Json>& current_unit() const { return current_unit_; }
    const std::optional<Json>& current_asset() const { return current_asset_; }
    const std::vector<Json>& live_units() const { return live_units_; }
    StoryboardEpisodeWorker* worker() const { return worker_; }
    bool run_active() const { return running_; }
    bool navigation_locked() const { return navigation_locked_; }
    bool prompt_editor_dirty() const { return prompt_editor_dirty_; }
    const std::optional<UnitKey>& prompt_editor_unit_key() const { return prompt_editor_unit_key_; }
    const QString& active_task_route() const { return active_task_route_; }
    std::set<UnitKey>& canvas_checked_unit_indexes() { return canvas_checked_unit_indexes_; }
    bool initial_workspace_layout_applied() const { return initial_workspace_layout_applied_; }
    bool header_panel_collapsed() const;

    // ---- widgets ----
    QLabel* title_label() const { return title_label_; }
    QLabel* intro_label() const { return intro_label_; }
    QPushButton* collapse_button() const { return collapse_button_; }
    QLabel* status_card() const { return status_card_; }
    QFrame* setup_card() const { return setup_card_; }
    QLabel* start_guide() const { return start_guide_; }
    QComboBox* episode_combo() const { return episode_combo_; }
    QComboBox* duration_combo() const { return duration_combo_; }
    QPushButton* generate_button() const { return generate_button_; }
    QPushButton* style_options_button() const { return style_options_button_; }
    QPushButton* rebuild_dossier_button() const { return rebuild_dossier_button_; }
    QWidget* style_wrap() const { return style_wrap_; }
    QComboBox* visual_style_combo() const { return visual_style_combo_; }
    QLineEdit* visual_style_edit() const { return visual_style_edit_; }
    QComboBox* visual_style_preset() const { return visual_style_preset_; }
    QComboBox* camera_style_combo() const { return camera_style_combo_; }
    QPushButton* visual_style_save_button() const { return visual_style_save_button_; }
    QProgressBar* progress() const { return progress_; }
    QLabel* progress_label() const { return progress_label_; }
    QPushButton* approve_button() const { return approve_button_; }
    QPushButton* image_plugin_button() const { return image_plugin_button_; }
    QLabel* check_line() const { return check_line_; }
    QSplitter* workspace_splitter() const { return workspace_splitter_; }
    QGroupBox* storyboard_group() const { return storyboard_group_; }
    QLabel* storyboard_empty_state() const { return storyboard_empty_state_; }
    QSplitter* storyboard_splitter() const { return storyboard_splitter_; }
    QTableWidget* shot_table() const { return shot_table_; }
    QPlainTextEdit* video_prompt() const { return video_prompt_; }
    QWidget* storyboard_action_area() const { return storyboard_action_area_; }
    QComboBox* prompt_view_combo() const { return prompt_view_combo_; }
    QPushButton* copy_video_button() const { return copy_video_button_; }
    QPushButton* save_prompt_button() const { return save_prompt_button_; }
    QPushButton* restore_prompt_button() const { return restore_prompt_button_; }
    QPushButton* storyboard_more_button() const { return storyboard_more_button_; }
    QWidget* storyboard_tools_panel() const { return storyboard_tools_panel_; }
    QPushButton* regenerate_unit_button() const { return regenerate_unit_button_; }
    QPushButton* optimize_unit_button() const { return optimize_unit_button_; }
    QPushButton* export_unit_button() const { return export_unit_button_; }
    QPushButton* theme_song_button() const { return theme_song_button_; }
    QPushButton* push_canvas_button() const { return push_canvas_button_; }
    QPushButton* canvas_select_all_button() const { return canvas_select_all_button_; }
    QPushButton* canvas_clear_selection_button() const { return canvas_clear_selection_button_; }
    QPushButton* pull_canvas_button() const { return pull_canvas_button_; }
    QPushButton* canvas_settings_button() const { return canvas_settings_button_; }
    QGroupBox* asset_group() const { return asset_group_; }
    QLabel* asset_empty_state() const { return asset_empty_state_; }
    QComboBox* asset_folder_combo() const { return asset_folder_combo_; }
    QSplitter* asset_splitter() const { return asset_splitter_; }
    QTableWidget* asset_table() const { return asset_table_; }
    QPlainTextEdit* asset_prompt() const { return asset_prompt_; }
    QWidget* asset_action_area() const { return asset_action_area_; }
    ReferenceDropZone* upload_asset_button() const { return upload_asset_button_; }
    QPushButton* copy_asset_button() const { return copy_asset_button_; }
    QPushButton* asset_more_button() const { return asset_more_button_; }
    QWidget* asset_tools_panel() const { return asset_tools_panel_; }
    QPushButton* skip_asset_button() const { return skip_asset_button_; }
    QPushButton* regenerate_assets_button() const { return regenerate_assets_button_; }
    QPushButton* face_sculpt_button() const { return face_sculpt_button_; }
    QPushButton* export_episode_button() const { return export_episode_button_; }

private:
    // Layout, in the order of the page.
    void build_layout();
    QWidget* build_top_panel();
    QFrame* build_setup_card();
    QWidget* build_style_row();
    QWidget* build_progress_row();
    QGroupBox* build_storyboard_panel();
    QGroupBox* build_asset_panel();
    void connect_controls();

    // Small reads of the shown state.
    int shown_episode_index() const;
    std::optional<int> chosen_episode_index() const;
    Json shown_units() const;
    bool episode_approvable() const;
    bool episode_approved() const;
    Json current_dossier() const;
    std::string stored_camera_style() const;
    bool compiled_view_shown() const;
    // The unit copies of the shown episode, the selected unit and the shot-list row of `key` take the
    // fields of a unit the store returned; an override it does not carry is removed from each.
    void merge_stored_unit(const Json& stored);
    // The empty states and the asset panel for a shot list without a selected shot.
    void reset_asset_panel();
    // The asset panel of the selected shot (the asset panel fills it).
    void fill_asset_panel(const Json& bindings);
    // The canvas controls for `allowed` (no run active); the canvas panel refines push and pull.
    void _refresh_canvas_buttons(bool allowed);
    void set_status_card(const QString& text, const QString& look);
    void warn(const QString& title, const QString& text);
    void inform(const QString& title, const QString& text);

    ProjectContext ctx_;
    std::function<void()> on_back_;
    std::function<void()> on_dossier_changed_;
    StoryboardEngineFactory engine_factory_;
    std::shared_ptr<StoryboardEngine> engine_;
    std::shared_ptr<AiCredentialService> credential_service_;
    std::shared_ptr<AiRoutePreferenceService> route_preferences_;

    std::optional<Json> current_episode_;
    std::optional<Json> current_unit_;
    std::optional<Json> current_asset_;
    std::vector<Json> live_units_;
    StoryboardEpisodeWorker* worker_ = nullptr;
    // Every worker started by this page until it has deleted itself, for the shutdown.
    std::vector<QPointer<StoryboardEpisodeWorker>> started_workers_;
    std::optional<PageJobHook> canvas_job_;
    std::vector<std::pair<QPointer<QWidget>, PageJobHook>> image_plugin_dialogs_;
    std::set<UnitKey> canvas_checked_unit_indexes_;
    bool navigation_locked_ = false;
    bool running_ = false;
    bool prompt_editor_loading_ = false;
    bool prompt_editor_dirty_ = false;
    std::optional<UnitKey> prompt_editor_unit_key_;
    bool initial_workspace_layout_applied_ = false;
    QString active_task_route_;
    // The engine's message when the episode list or the shown episode could not be read.
    QString load_error_;

    QLabel* title_label_ = nullptr;
    QLabel* intro_label_ = nullptr;
    QPushButton* collapse_button_ = nullptr;
    QLabel* status_card_ = nullptr;
    QFrame* setup_card_ = nullptr;
    QLabel* start_guide_ = nullptr;
    QComboBox* episode_combo_ = nullptr;
    QComboBox* duration_combo_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QPushButton* style_options_button_ = nullptr;
    QPushButton* rebuild_dossier_button_ = nullptr;
    QWidget* style_wrap_ = nullptr;
    QComboBox* visual_style_combo_ = nullptr;
    QLineEdit* visual_style_edit_ = nullptr;
    QComboBox* visual_style_preset_ = nullptr;
    QComboBox* camera_style_combo_ = nullptr;
    QPushButton* visual_style_save_button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QPushButton* approve_button_ = nullptr;
    QPushButton* image_plugin_button_ = nullptr;
    QLabel* check_line_ = nullptr;
    QSplitter* workspace_splitter_ = nullptr;
    QGroupBox* storyboard_group_ = nullptr;
    QLabel* storyboard_empty_state_ = nullptr;
    QSplitter* storyboard_splitter_ = nullptr;
    QTableWidget* shot_table_ = nullptr;
    QPlainTextEdit* video_prompt_ = nullptr;
    QWidget* storyboard_action_area_ = nullptr;
    QComboBox* prompt_view_combo_ = nullptr;
    QPushButton* copy_video_button_ = nullptr;
    QPushButton* save_prompt_button_ = nullptr;
    QPushButton* restore_prompt_button_ = nullptr;
    QPushButton* storyboard_more_button_ = nullptr;
    QWidget* storyboard_tools_panel_ = nullptr;
    QPushButton* regenerate_unit_button_ = nullptr;
    QPushButton* optimize_unit_button_ = nullptr;
    QPushButton* export_unit_button_ = nullptr;
    QPushButton* theme_song_button_ = nullptr;
    QPushButton* push_canvas_button_ = nullptr;
    QPushButton* canvas_select_all_button_ = nullptr;
    QPushButton* canvas_clear_selection_button_ = nullptr;
    QPushButton* pull_canvas_button_ = nullptr;
    QPushButton* canvas_settings_button_ = nullptr;
    QGroupBox* asset_group_ = nullptr;
    QLabel* asset_empty_state_ = nullptr;
    QComboBox* asset_folder_combo_ = nullptr;
    QSplitter* asset_splitter_ = nullptr;
    QTableWidget* asset_table_ = nullptr;
    QPlainTextEdit* asset_prompt_ = nullptr;
    QWidget* asset_action_area_ = nullptr;
    ReferenceDropZone* upload_asset_button_ = nullptr;
    QPushButton* copy_asset_button_ = nullptr;
    QPushButton* asset_more_button_ = nullptr;
    QWidget* asset_tools_panel_ = nullptr;
    QPushButton* skip_asset_button_ = nullptr;
    QPushButton* regenerate_assets_button_ = nullptr;
    QPushButton* face_sculpt_button_ = nullptr;
    QPushButton* export_episode_button_ = nullptr;
};

} // namespace zorvan
