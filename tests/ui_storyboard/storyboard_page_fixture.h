/*
 * Runs the real storyboard page against a fake engine and a project in a temporary directory.
 * StoryboardPageTest builds the surroundings; a test then writes scripts and a workspace as
 * dossier revisions and opens the page, so whatever the opening read should show must be written
 * first. FakeStoryboardEngine reads and rewrites those same revisions, records the edits it is
 * given and can fail or hold them on request. Because the page works through worker threads, tests
 * pump the event loop with the wait helpers before they check widgets, which they reach by object
 * name.
 */
#pragma once

#include "core/errors.h"
#include "core/pictures.h"
#include "core/system_messages.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_asset_edits.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_canvas_panel.h"
#include "ui/storyboard/storyboard_edit_queue.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_generation_run.h"
#include "ui/storyboard/storyboard_media_windows.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_prompt_editor.h"
#include "ui/storyboard/storyboard_prompt_edits.h"
#include "ui/storyboard/storyboard_shot_list.h"
#include "ui/storyboard/storyboard_shot_router.h"
#include "ui/storyboard/storyboard_unit_actions.h"
#include "ui/storyboard/storyboard_workspace_page.h"
#include "ui_shell/fake_prompter.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zorvan::test {

// Runs the event loop until `done` holds; the bound only keeps a broken worker from hanging the run.
inline bool spin_until(const std::function<bool()>& done, int bound_ms = 20000) {
    // The steady clock is used because a change of the system time must neither cut the wait short
    // nor stretch it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    // The condition is tested before the deadline, so a condition that already holds returns true
    // even with a bound of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The short sleep hands the processor to the workers; without it the loop would spin at
        // full load whenever no event is pending.
        QThread::msleep(1);
    }
    // One more round delivers what was posted just as the condition became true, such as the
    // result a finishing worker sends to its widgets. The condition is not tested again
    // afterwards.
    QCoreApplication::processEvents();
    return true;
}

// Runs the event loop until the layouts have taken in every change made so far: a round in which no
// widget asked for a new layout (the requests posted while it ran are handled within it).
inline bool layout_settled() {
    // Installed on the application object, the filter sees the events of the widgets without being
    // attached to each of them. It returns false so that the events still reach their receivers.
    struct Requests : QObject {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            seen += event->type() == QEvent::LayoutRequest ? 1 : 0;
            return false;
        }
    } requests;
    // The filter object lives on this stack frame; Qt drops an event filter when the filtering
    // object is destroyed, so nothing has to be removed by hand.
    QCoreApplication::instance()->installEventFilter(&requests);
    return spin_until([&] {
        // The count is reset per round. If the first round sees three requests, their layouts may
        // ask for more, so another round runs; a round that counts none ends the wait.
        requests.seen = 0;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return requests.seen == 0;
    });
}

// Rows of `table` wholly in its viewport.
inline int rows_in_view(const QTableView* table) {
    int rows = 0;
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        // Positions are relative to the viewport, so a row scrolled off the top has a negative
        // one. With a viewport of 100 and rows of 30, the tops 0, 30 and 60 count, while the row
        // at 90 would end at 120 and does not.
        const int top = table->rowViewportPosition(row);
        if (top >= 0 && top + table->rowHeight(row) <= table->viewport()->height()) {
            ++rows;
        }
    }
    return rows;
}

// The page's opening read has ended and its result is shown.
inline bool loaded(StoryboardWorkspacePage& page) {
    return spin_until([&] { return !page.loading(); });
}

// The episode chosen last in the chooser has been read and is shown.
inline bool switched(StoryboardWorkspacePage& page) {
    return spin_until([&] { return !page.episode_switching(); });
}

// The page's generation run: its worker, the units it delivered, the navigation lock.
inline StoryboardGenerationRun* generation_run(const QWidget& page) {
    return named<StoryboardGenerationRun>(page, "storyboardGenerationRun");
}

// The page's canvas push and pull: the ticked units and the canvas worker.
inline StoryboardCanvasPanel* canvas_panel(const QWidget& page) {
    return named<StoryboardCanvasPanel>(page, "storyboardCanvasPanel");
}

// The page's queue of workspace writes.
inline StoryboardEditQueue& edit_queue(StoryboardWorkspacePage& page) {
    // The result is dereferenced at once, so the page must hold a child of this type and name.
    return *page.findChild<StoryboardEditQueue*>(QStringLiteral("storyboardEditQueue"));
}

// The page's run and every edit it started or queued have ended (their outcomes shown).
// A widget of the page by its object name (a failed test when it has none).
template <typename T> T* part(const QWidget& page, const char* name) {
    return named<T>(page, name);
}

// The page's own controls: the header, the progress row and the shot tools.
inline QLabel* title_label(const QWidget& page) {
    return part<QLabel>(page, "storyboardTitle");
}
inline QLabel* intro_label(const QWidget& page) {
    return part<QLabel>(page, "storyboardIntro");
}
inline QPushButton* collapse_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardHeaderToggle");
}
inline QLabel* status_card(const QWidget& page) {
    return part<QLabel>(page, "storyboardStatusCard");
}
inline QLabel* check_line(const QWidget& page) {
    return part<QLabel>(page, "storyboardCheckLine");
}
inline QComboBox* episode_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardEpisodeCombo");
}
inline QPushButton* generate_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardGenerateButton");
}
inline QPushButton* rebuild_dossier_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardRebuildDossierButton");
}
inline QProgressBar* progress_bar(const QWidget& page) {
    return part<QProgressBar>(page, "storyboardProgress");
}
inline QLabel* progress_label(const QWidget& page) {
    return part<QLabel>(page, "storyboardProgressLabel");
}
// The approve button keeps the primary look's name: it is the primary button of the progress row.
inline QPushButton* approve_button(const QWidget& page) {
    // The search starts at the progress row, so a button with the same look name elsewhere on the
    // page cannot be picked up.
    return named<QPushButton>(*part<QWidget>(page, "storyboardProgressRow"), "primaryButton");
}
inline QPushButton* image_plugin_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardImagePluginButton");
}
inline QSplitter* workspace_splitter(const QWidget& page) {
    return part<QSplitter>(page, "storyboardWorkspaceSplitter");
}
inline QGroupBox* storyboard_group(const QWidget& page) {
    return part<QGroupBox>(page, "storyboardShotGroup");
}
inline QLabel* storyboard_empty_state(const QWidget& page) {
    return part<QLabel>(page, "storyboardEmptyState");
}
inline QSplitter* storyboard_splitter(const QWidget& page) {
    return part<QSplitter>(page, "storyboardShotSplitter");
}
inline QWidget* storyboard_action_area(const QWidget& page) {
    return part<QWidget>(page, "storyboardShotActions");
}
inline QPushButton* storyboard_more_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardMoreButton");
}
inline QWidget* storyboard_tools_panel(const QWidget& page) {
    return part<QWidget>(page, "storyboardShotTools");
}
inline QPushButton* regenerate_unit_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardRegenerateUnitButton");
}
inline QPushButton* optimize_unit_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardOptimizeUnitButton");
}
inline QPushButton* export_unit_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardExportUnitButton");
}
inline QPushButton* theme_song_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardThemeSongButton");
}
inline QPushButton* push_canvas_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardPushCanvasButton");
}
inline QPushButton* canvas_select_all_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardCanvasSelectAllButton");
}
inline QPushButton* canvas_clear_selection_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardCanvasClearButton");
}
inline QPushButton* pull_canvas_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardPullCanvasButton");
}
inline QPushButton* canvas_settings_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardCanvasSettingsButton");
}

// The shot list of the page.
inline QTableView* shot_table(const QWidget& page) {
    return part<QTableView>(page, "storyboardShotTable");
}
// One cell of the shot list, read and ticked through its model.
struct ShotCell {
    // A plain model index does not follow its row. After rows have been replaced, fetch the cell
    // again through shot_item instead of keeping an old one. The values themselves are read from
    // the model at each call.
    QModelIndex index;
    QString text() const { return index.data().toString(); }
    QString toolTip() const { return index.data(Qt::ToolTipRole).toString(); }
    Qt::CheckState checkState() const {
        // A cell without a check state gives an invalid variant, which converts to 0 and so reads
        // as Qt::Unchecked.
        return static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
    }
    // As the user's click on the check box does.
    void setCheckState(Qt::CheckState state) const {
        // An index hands out its model as const, while setData is not const, hence the cast. Going
        // through setData makes the model handle the tick itself, including whatever it signals to
        // the page.
        const_cast<QAbstractItemModel*>(index.model())->setData(index, state, Qt::CheckStateRole);
    }
    Json unit() const {
        // The result is a null Json when the cell carries no unit, so a test can tell that case
        // from an empty object.
        const QVariant data = index.data(storyboard_ui::UNIT_ROLE);
        return data.canConvert<Json>() ? data.value<Json>() : Json();
    }
};
inline ShotCell shot_item(const QWidget& page, int row, int column) {
    return {shot_table(page)->model()->index(row, column)};
}

// The prompt editor of the page and its controls.
inline StoryboardPromptEditor* prompt_editor(const QWidget& page) {
    return named<StoryboardPromptEditor>(page, "storyboardPromptEditor");
}
inline QPlainTextEdit* video_prompt(const QWidget& page) {
    return part<QPlainTextEdit>(page, "storyboardVideoPrompt");
}
inline QComboBox* prompt_view_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardPromptViewCombo");
}
inline QPushButton* copy_video_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardCopyPromptButton");
}
inline QPushButton* save_prompt_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardSavePromptButton");
}
inline QPushButton* restore_prompt_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardRestorePromptButton");
}

// The selected shot's actions and the episode's confirmation.
inline StoryboardUnitActions* unit_actions(const QWidget& page) {
    return part<StoryboardUnitActions>(page, "storyboardUnitActions");
}

// The page's selected shot and the shot list's fill.
inline StoryboardShotRouter* shot_router(const QWidget& page) {
    return part<StoryboardShotRouter>(page, "storyboardShotRouter");
}
// The selected shot's prompt: what the editor shows of it, its saves and restores.
inline StoryboardPromptEdits* prompt_edits(const QWidget& page) {
    return part<StoryboardPromptEdits>(page, "storyboardPromptEdits");
}

// The media windows of the page.
inline StoryboardMediaWindows* media_windows(const QWidget& page) {
    return named<StoryboardMediaWindows>(page, "storyboardMediaWindows");
}

// The setup card: the mode chooser, its guide and the style row.
inline QFrame* setup_card(const QWidget& page) {
    return part<QFrame>(page, "storyboardSetupCard");
}
inline QLabel* start_guide(const QWidget& page) {
    return part<QLabel>(page, "storyboardStartGuide");
}
inline QComboBox* duration_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardModeCombo");
}
inline QPushButton* style_options_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardStyleOptionsButton");
}
inline QWidget* style_wrap(const QWidget& page) {
    return part<QWidget>(page, "storyboardStyleRow");
}
inline QComboBox* visual_style_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardVisualStyleCombo");
}
inline QLineEdit* visual_style_edit(const QWidget& page) {
    return part<QLineEdit>(page, "storyboardVisualStyleEdit");
}
inline QComboBox* visual_style_preset(const QWidget& page) {
    return part<QComboBox>(page, "storyboardVisualStylePreset");
}
inline QComboBox* camera_style_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardCameraStyleCombo");
}
inline QPushButton* visual_style_save_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardVisualStyleSaveButton");
}

// The edits of the asset panel's bindings: binds, skips and face sculpts.
inline StoryboardAssetEdits* asset_edits(const QWidget& page) {
    return named<StoryboardAssetEdits>(page, "storyboardAssetEdits");
}
// The asset panel and its widgets.
inline StoryboardAssetPanel* asset_panel(const QWidget& page) {
    return part<StoryboardAssetPanel>(page, "storyboardAssetPanel");
}
inline QTableView* asset_table(const QWidget& page) {
    return part<QTableView>(page, "storyboardAssetTable");
}
// One cell of the asset list, read through its model.
struct AssetCell {
    QModelIndex index;
    QString text() const { return index.data().toString(); }
    QString toolTip() const { return index.data(Qt::ToolTipRole).toString(); }
};
inline AssetCell asset_item(const QWidget& page, int row, int column) {
    return {asset_table(page)->model()->index(row, column)};
}
inline int asset_rows(const QWidget& page) {
    return asset_table(page)->model()->rowCount();
}
inline QLabel* asset_empty_state(const QWidget& page) {
    return part<QLabel>(page, "assetEmptyState");
}
inline QComboBox* asset_folder_combo(const QWidget& page) {
    return part<QComboBox>(page, "storyboardAssetFolderCombo");
}
inline QSplitter* asset_splitter(const QWidget& page) {
    return part<QSplitter>(page, "storyboardAssetSplitter");
}
inline QPlainTextEdit* asset_prompt(const QWidget& page) {
    return part<QPlainTextEdit>(page, "storyboardAssetPrompt");
}
inline QWidget* asset_action_area(const QWidget& page) {
    return part<QWidget>(page, "storyboardAssetActions");
}
inline ReferenceDropZone* upload_asset_button(const QWidget& page) {
    return part<ReferenceDropZone>(page, "storyboardReferenceDropZone");
}
inline QPushButton* copy_asset_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardCopyAssetButton");
}
inline QPushButton* asset_more_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardAssetMoreButton");
}
inline QWidget* asset_tools_panel(const QWidget& page) {
    return part<QWidget>(page, "storyboardAssetTools");
}
inline QPushButton* skip_asset_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardSkipAssetButton");
}
inline QPushButton* regenerate_assets_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardRegenerateAssetsButton");
}
inline QPushButton* face_sculpt_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardFaceSculptButton");
}
inline QPushButton* export_episode_button(const QWidget& page) {
    return part<QPushButton>(page, "storyboardExportEpisodeButton");
}

// Returns at once when nothing is queued, so call it after the action that starts the edit. A run
// counts as over when it is inactive and its worker pointer is cleared, because the thread can
// still be winding down in between. The last event round of spin_until lets the outcome reach the
// widgets.
inline bool edits_over(StoryboardWorkspacePage& page) {
    return spin_until([&] {
        return !generation_run(page)->active() && generation_run(page)->worker() == nullptr &&
               !edit_queue(page).active();
    });
}

// What one attempt of generate_episode does: deliver units from a pool thread, wait until released,
// then fail with a text or save and return an episode.
struct FakeRun {
    // Delivered first, before the run blocks or fails, so a test can see units on the page while
    // the run is still going.
    std::vector<Json> deliver;
    // Holds the run until release() is called; waiting() tells when it has got that far.
    bool block = false;
    // A run that fails this way stores no episode, though its units have already been delivered.
    std::optional<std::string> fail_with;
    std::optional<Json> episode; // saved into the workspace and returned
};

// The engine as the page sees it, over the project's real story dossier: approved scripts in the
// ADAPTATION layer and the workspace in the PRODUCTION layer, written by the test. Writes store new
// activated revisions as the engine does. Runs follow the queued FakeRun scripts.
class FakeStoryboardEngine : public StoryboardEngine {
public:
    explicit FakeStoryboardEngine(ProjectContext ctx) : ctx_(std::move(ctx)) {}

    // Failure texts per operation name ("list_episodes", "get_episode", "save", "restore", "approve").
    std::map<std::string, std::string> failures;
    // The same, thrown as a library's own (English) exception, as SQLite raises "database is locked".
    std::map<std::string, std::string> system_failures;
    std::set<std::string> busy_failures; // operations that fail with the database busy
    // Each generate_episode call takes the front entry. With an empty queue the call behaves like
    // a default FakeRun and stores an episode without units.
    std::deque<FakeRun> runs;
    // These counters are atomic because workers raise them while the test thread reads them.
    std::atomic<int> generate_calls{0};
    std::atomic<int> get_episode_calls{0};
    std::atomic<int> annotate_calls{0};
    // Read this list after edits_over(), or once edit_waiting() is true. A failing edit is listed
    // too, since recording comes before the staged failure.
    std::vector<std::string> calls; // the edits, in order (they run one at a time)
    // Each edit by name ("bind", "skip", ...) with whether it ran on the GUI thread.
    std::vector<std::pair<std::string, bool>> edit_threads;
    // While set, every edit waits after it has been recorded until release_edits().
    std::atomic<bool> hold_edits{false};
    // The options and episode of every generate_episode call (callbacks dropped).
    std::vector<std::pair<int, StoryboardGenerateOptions>> generate_requests;
    std::vector<std::string> asset_requests;  // "episode|unit|asset|state|provider"
    std::vector<Json> sculpt_sliders;         // the sliders of every apply_face_sculpt call
    std::atomic<int> prepared_asset_edits{0}; // prepare_asset_edit calls (on a worker)

    void prepare_asset_edit(const ProjectContext&, const std::string&) override { ++prepared_asset_edits; }

    void release() {
        // The flag changes under the mutex, so a run cannot test it, find it unset and then miss
        // the wake-up. A release that comes before the run waits is kept, and the run passes
        // straight through.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waiting() const { return waiting_.load(); }
    void release_edits() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared under the lock for the same reason: an edit between its test and its sleep would
        // otherwise miss the notification and hang.
        hold_edits = false;
        changed_.notify_all();
    }
    // An edit is held inside the engine.
    bool edit_waiting() const { return edit_waiting_.load(); }
    // While set, list_episodes waits until release_reads() (the page's opening read, say).
    std::atomic<bool> hold_reads{false};
    void release_reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_reads = false;
        changed_.notify_all();
    }
    bool read_waiting() const { return read_waiting_.load(); }
    // While set, get_episode waits until release_episode_reads() (the read of a switch, say).
    std::atomic<bool> hold_episode_reads{false};
    void release_episode_reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_episode_reads = false;
        changed_.notify_all();
    }
    // get_episode calls made on the window's thread.
    std::atomic<int> episode_reads_on_gui{0};

    // This goes into calls directly and not through record(), so it neither waits for hold_edits
    // nor adds an entry to edit_threads.
    void begin(const ProjectContext&) override { calls.push_back("begin"); }

    std::optional<Json> get_current(const ProjectContext& ctx) override {
        // Reads the active revision on each call, so a workspace written by the test or by an
        // earlier edit is seen at once. The snapshot needs a name because the reference taken from
        // it points into it.
        const DossierSnapshot snapshot = StoryDossierService().get_active_snapshot(ctx);
        const auto& production = snapshot["PRODUCTION"];
        // The object test has to come before value(), which throws on other JSON types. A missing
        // layer or another record type counts as no workspace and not as an error.
        if (!production || !production->content.is_object() ||
            production->content.value("record_type", "") != "STORYBOARD_ASSET_WORKSPACE") {
            return std::nullopt;
        }
        return production->content;
    }

    // Rows follow the approved scripts; the workspace adds status and unit count. With two scripts
    // and a stored approved episode 1 of four units, the rows are 旧钥匙, APPROVED, 4 and 老街,
    // NOT_STARTED, 0. A stored episode without a script is not listed.
    Json list_episodes(const ProjectContext& ctx) override {
        {
            // The inner scope gives the mutex back before the store is read, so a slow read does
            // not block the other operations or the release functions.
            std::unique_lock<std::mutex> lock(mutex_);
            // Set from the hold flag, so read_waiting() stays false for a read that passes
            // straight through.
            read_waiting_ = hold_reads.load();
            changed_.wait(lock, [this] { return !hold_reads.load(); });
            read_waiting_ = false;
        }
        // The staged failure is looked up after the hold, so a test can decide on it while the
        // read is still waiting.
        fail_if("list_episodes");
        const DossierSnapshot snapshot = StoryDossierService().get_active_snapshot(ctx);
        const auto& adaptation = snapshot["ADAPTATION"];
        if (!adaptation || adaptation->content.value("record_type", "") != "APPROVED_EPISODE_SCRIPTS") {
            throw ValueError("请先在第5步确认整部剧本。");
        }
        // Without a workspace an empty object stands in, so the lookups below find nothing and
        // each script is listed as not started.
        const Json workspace = get_current(ctx).value_or(Json::object());
        Json rows = Json::array();
        for (const Json& script : adaptation->content.at("episodes")) {
            const int index = script.at("episode_index").get<int>();
            const Json episode = find_episode(workspace, index).value_or(Json::object());
            rows.push_back(Json{{"episode_index", index},
                                {"title", script.value("title", "第" + std::to_string(index) + "集")},
                                {"duration_seconds", script.value("estimated_duration_seconds", 60)},
                                {"status", episode.value("status", "NOT_STARTED")},
                                {"unit_count", episode.contains("units") ? episode["units"].size() : 0}});
        }
        return rows;
    }

    std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) override {
        // Counted before the wait, so a held read already shows in the counter.
        ++get_episode_calls;
        // The application object lives on the GUI thread, so comparing against its thread tells a
        // read on a worker from one that would freeze the window.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            ++episode_reads_on_gui;
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !hold_episode_reads.load(); });
        }
        fail_if("get_episode");
        return find_episode(get_current(ctx).value_or(Json::object()), episode_index);
    }

    // Plays one script in a fixed order: record the request, report progress, deliver units,
    // block, fail, store and return. A test can therefore rely on the units having arrived before
    // the block or the failure takes effect.
    Json generate_episode(const ProjectContext& ctx, int episode_index,
                          const StoryboardGenerateOptions& options) override {
        ++generate_calls;
        FakeRun run;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The recorded copy loses its callbacks because they would keep whatever they captured
            // alive after the run. The calls below use the original options.
            StoryboardGenerateOptions copy = options;
            copy.progress_callback = nullptr;
            copy.unit_ready_callback = nullptr;
            copy.status_callback = nullptr;
            generate_requests.emplace_back(episode_index, copy);
            if (!runs.empty()) {
                run = runs.front();
                runs.pop_front();
            }
        }
        if (options.progress_callback) {
            options.progress_callback(5, "正在核对定稿剧本、视觉档案和跨集状态……");
        }
        // Units arrive from a pool thread, as the engine delivers them.
        if (!run.deliver.empty()) {
            // A second thread makes the page's callback handle units from a thread that is neither
            // the GUI nor the run's own worker. It is joined at once, so the references captured
            // by the lambda stay valid.
            std::thread pool([&] {
                for (const Json& unit : run.deliver) {
                    if (options.unit_ready_callback) {
                        options.unit_ready_callback(unit);
                    }
                }
            });
            pool.join();
        }
        if (run.block) {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_ = true;
            // The wait gives up the mutex while it sleeps, so release() and the record functions
            // can still get it.
            changed_.wait(lock, [this] { return released_; });
            // The release is used up here, so the next blocked run needs one of its own.
            released_ = false;
            waiting_ = false;
        }
        if (run.fail_with) {
            throw ValueError(*run.fail_with);
        }
        // Without a scripted episode an empty one is stored, and it replaces an episode of the
        // same index together with its units. Give the FakeRun an episode when the stored units
        // matter.
        Json episode = run.episode.value_or(Json{{"episode_index", episode_index}, {"units", Json::array()}});
        store_episode(ctx, episode);
        return episode;
    }

    // Records the request, for example "1|2|CHR_LINWAN|state|provider", and answers with a pending
    // entry. The workspace is not changed, and neither the staged failures nor hold_edits apply
    // here.
    Json regenerate_asset_prompt(const ProjectContext&, int episode_index, int unit_index,
                                 const std::string& asset_id, const std::string& state_name,
                                 const std::string& provider, const std::string&,
                                 const std::function<void(const std::string&)>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asset_requests.push_back(std::to_string(episode_index) + "|" + std::to_string(unit_index) + "|" +
                                 asset_id + "|" + state_name + "|" + provider);
        return Json{
            {"asset_id", asset_id}, {"state_name", state_name}, {"preparation_status", "PENDING_IMAGE"}};
    }

    // Like the other edits it records, then may fail, then changes the store, so a refused save is
    // visible in calls and leaves the workspace as it was.
    Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& text) override {
        record("save",
               "save:" + std::to_string(episode_index) + ":" + std::to_string(unit_index) + ":" + text);
        fail_if("save");
        return edit_unit(ctx, episode_index, unit_index, [&](Json& unit) {
            // A unit without a stored baseline takes its current copy_prompt as one. That must
            // happen before copy_prompt is overwritten below, or the AI text would be lost.
            const std::string baseline = unit.value("ai_prompt_original", unit.value("copy_prompt", ""));
            unit["ai_prompt_original"] = baseline;
            // Take a unit that has just the copy_prompt A. Saving B keeps A as the baseline and
            // sets B as override and copy text; saving A again finds it equal to the baseline and
            // removes the override.
            if (text == baseline) {
                unit.erase("manual_prompt_override");
            } else {
                unit["manual_prompt_override"] = text;
            }
            unit["copy_prompt"] = text;
        });
    }

    Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index, int unit_index) override {
        record("restore", "restore:" + std::to_string(episode_index) + ":" + std::to_string(unit_index));
        fail_if("restore");
        return edit_unit(ctx, episode_index, unit_index, [](Json& unit) {
            // Dropping the override and setting copy_prompt back belong together, because
            // copy_prompt still holds the text of the last save. A unit without a baseline ends
            // with an empty copy_prompt.
            unit.erase("manual_prompt_override");
            unit["copy_prompt"] = unit.value("ai_prompt_original", "");
        });
    }

    // Sets the status whatever the coverage or the bound assets are. To test a refusal, stage it
    // through failures["approve"].
    Json approve_episode(const ProjectContext& ctx, int episode_index) override {
        record("approve", "approve:" + std::to_string(episode_index));
        fail_if("approve");
        Json workspace = get_current(ctx).value_or(Json::object());
        // On an empty workspace the index operator adds a null entry; iterating over null runs
        // zero times, so control falls through to the error at the end.
        for (Json& episode : workspace["episodes"]) {
            if (episode.value("episode_index", 0) == episode_index) {
                episode["status"] = "APPROVED";
                save(ctx, workspace);
                return episode;
            }
        }
        throw ValueError("请先生成本集分镜。");
    }

    // Binds as the engine does, lightly: the copy goes to assets/reference, every library entry and
    // binding of the key points at it as BOUND, and states waiting for that master become PENDING_IMAGE.
    Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name,
                              const std::filesystem::path& source_path) override {
        record("bind", "bind:" + std::to_string(episode_index) + ":" + std::to_string(unit_index) + ":" +
                           asset_id + ":" + state_name);
        fail_if("bind");
        namespace fs = std::filesystem;
        // Checked before the workspace is read or a file is written, so a wrong path leaves no
        // trace.
        if (!fs::is_regular_file(source_path)) {
            throw ValueError("没有找到选择的参考图。");
        }
        const std::string extension = pictures::reference_extension(source_path);
        Json workspace = get_current(ctx).value_or(Json());
        if (workspace.is_null()) {
            throw ValueError("当前还没有可绑定的分镜资产。");
        }
        const fs::path folder = ctx.root / "assets" / "reference";
        fs::create_directories(folder);
        // The counter gives each bind its own file name: binding CHR_LINWAN twice makes
        // CHR_LINWAN_1 and CHR_LINWAN_2 plus the extension, and the earlier picture stays on disk.
        const std::string name = asset_id + "_" + std::to_string(++bind_counter_) + extension;
        fs::copy_file(source_path, folder / name, fs::copy_options::overwrite_existing);
        // The stored path is relative to the project root and uses forward slashes, so it does not
        // depend on where the project lies.
        const std::string relative = "assets/reference/" + name;
        Json result =
            edit_key(workspace, episode_index, unit_index, asset_id, state_name, [&](Json& binding) {
                binding["reference_image_path"] = relative;
                binding["preparation_status"] = "BOUND";
            });
        // Null means no binding had the key, so the copied file is removed again and the edited
        // workspace is dropped unsaved. An empty object is different: the key was bound in other
        // units, and the change is kept.
        if (result.is_null()) {
            fs::remove(folder / name);
            throw ValueError("没有找到需要绑定的当前资产。");
        }
        save(ctx, workspace);
        return result;
    }

    Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name) override {
        record("skip", "skip:" + std::to_string(episode_index) + ":" + std::to_string(unit_index) + ":" +
                           asset_id + ":" + state_name);
        fail_if("skip");
        Json workspace = get_current(ctx).value_or(Json());
        if (workspace.is_null()) {
            throw ValueError("当前还没有可跳过的分镜资产。");
        }
        Json result = edit_key(workspace, episode_index, unit_index, asset_id, state_name, [](Json& binding) {
            // The status and the reason go into the library entry as well as into the bindings of
            // the key, since edit_key applies the edit to both.
            binding["preparation_status"] = "SKIPPED";
            binding["skip_reason"] = "用户选择跳过本次上传";
        });
        if (result.is_null()) {
            throw ValueError("没有找到需要跳过的当前资产。");
        }
        save(ctx, workspace);
        return result;
    }

    // Sculpts as the engine does, lightly: the dossier character's fields take the sliders, and every
    // CHARACTER_MASTER library entry and binding of the id gets the new master prompt and the sliders.
    Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                           const std::string& asset_id, const std::string& state_name,
                           const Json& sliders) override {
        record("face_sculpt", "face_sculpt:" + std::to_string(episode_index) + ":" +
                                  std::to_string(unit_index) + ":" + asset_id + ":" + state_name);
        // Kept before the staged failure is looked up, so the sliders of a refused call can be
        // checked too.
        sculpt_sliders.push_back(sliders);
        fail_if("face_sculpt");
        Json workspace = get_current(ctx).value_or(Json());
        if (workspace.is_null()) {
            throw ValueError("当前还没有可捏脸的人物母版。");
        }
        // Points into the local workspace, so changing it changes the document saved at the end.
        // The loop does not stop at a hit; with duplicate ids the last character is used.
        Json* character = nullptr;
        if (workspace.contains("visual_world_dossier") &&
            workspace["visual_world_dossier"].contains("characters")) {
            for (Json& item : workspace["visual_world_dossier"]["characters"]) {
                if (item.value("asset_id", "") == asset_id) {
                    character = &item;
                }
            }
        }
        if (character == nullptr) {
            throw ValueError("没有找到可捏脸的人物母版档案。");
        }
        // The prompt is built from the character before the sliders are written into it by the
        // next statement. Swapping the two would feed the sliders in twice.
        const std::string prompt = FaceSculptService::build_master_prompt(*character, sliders);
        *character = FaceSculptService::apply_to_descriptor(*character, sliders);
        // The role is tested as well as the id, so other records of the same character, such as
        // derived states, keep their prompt.
        auto master = [&](const Json& record) {
            return record.is_object() && record.value("asset_id", "") == asset_id &&
                   record.value("asset_role", "") == "CHARACTER_MASTER";
        };
        if (workspace.contains("asset_library")) {
            for (Json& entry : workspace["asset_library"]) {
                if (master(entry)) {
                    entry["image_prompt"] = prompt;
                    entry["face_sculpt"] = sliders;
                }
            }
        }
        // Starts as null so that a missing binding in the named unit can be told apart and
        // reported before anything is saved.
        Json result;
        for (Json& episode : workspace["episodes"]) {
            for (Json& unit : episode["units"]) {
                for (Json& binding : unit["asset_bindings"]) {
                    if (!master(binding)) {
                        continue;
                    }
                    binding["image_prompt"] = prompt;
                    binding["face_sculpt"] = sliders;
                    // The state name is compared as passed, while state_key never gives an empty
                    // string. The basic state must therefore be named 基础状态 here; an empty name
                    // finds no binding.
                    if (episode.value("episode_index", 0) == episode_index &&
                        unit.value("unit_index", 0) == unit_index && state_key(binding) == state_name &&
                        result.is_null()) {
                        result = binding;
                    }
                }
            }
        }
        if (result.is_null()) {
            throw ValueError("没有找到需要捏脸的人物母版。");
        }
        save(ctx, workspace);
        return result;
    }

    void annotate_unit_for_display(Json& unit) override {
        ++annotate_calls;
        // The mark has no meaning for the page; it lets a test tell an annotated unit from a
        // stored one.
        unit["annotated_for_display"] = true;
    }

private:
    void record(const std::string& operation, const std::string& call) {
        // The thread is checked before any waiting, so edit_threads tells whether the page kept
        // its writes off the GUI thread.
        const bool on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
        std::unique_lock<std::mutex> lock(mutex_);
        calls.push_back(call);
        edit_threads.emplace_back(operation, on_gui);
        // Set after the call has been stored, under the same lock. Once edit_waiting() is true,
        // the held call is already in calls.
        edit_waiting_ = hold_edits.load();
        changed_.wait(lock, [this] { return !hold_edits.load(); });
        edit_waiting_ = false;
    }

    // Picks the kind of exception: a ValueError carries the engine's own text, a runtime_error
    // stands for a library's message, and SystemFailure for a busy store. The first match wins,
    // and an entry stays in force until the test removes it.
    void fail_if(const std::string& operation) {
        const auto found = failures.find(operation);
        if (found != failures.end()) {
            throw ValueError(found->second);
        }
        const auto system = system_failures.find(operation);
        if (system != system_failures.end()) {
            throw std::runtime_error(system->second);
        }
        // As the database layer reports a store that waited past the busy timeout.
        if (busy_failures.count(operation) > 0) {
            throw SystemFailure(SystemTrouble::busy, trouble_message(SystemTrouble::busy));
        }
    }

    // Returns a copy of the first episode with the index, so changing the result does not touch
    // the workspace. A workspace without episodes gives an empty optional.
    static std::optional<Json> find_episode(const Json& workspace, int episode_index) {
        if (!workspace.contains("episodes")) {
            return std::nullopt;
        }
        for (const Json& episode : workspace.at("episodes")) {
            if (episode.value("episode_index", 0) == episode_index) {
                return episode;
            }
        }
        return std::nullopt;
    }

    // Writes the whole document as a new active PRODUCTION revision, which get_current then reads
    // back. Callers therefore have to pass the complete workspace and not just the part they
    // changed.
    void save(const ProjectContext& ctx, const Json& workspace) {
        StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台测试保存",
                                              std::nullopt, true);
    }

    void store_episode(const ProjectContext& ctx, const Json& episode) {
        // The first run of a project finds no workspace, so a minimal one is started. It needs
        // this record_type, or get_current would not recognise it afterwards.
        Json workspace = get_current(ctx).value_or(
            Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"}, {"episodes", Json::array()}});
        Json episodes = Json::array();
        bool replaced = false;
        for (const Json& held : workspace["episodes"]) {
            // A known episode is replaced in its place and a new one goes to the end: storing 2
            // into 1, 2, 3 keeps the order, storing 4 gives 1, 2, 3, 4.
            if (held.value("episode_index", 0) == episode.value("episode_index", 0)) {
                episodes.push_back(episode);
                replaced = true;
            } else {
                episodes.push_back(held);
            }
        }
        if (!replaced) {
            episodes.push_back(episode);
        }
        workspace["episodes"] = episodes;
        save(ctx, workspace);
    }

    // Finds the unit by episode and unit number, applies the edit in place, saves the whole
    // workspace and returns the edited unit. If the pair is not found it throws and saves nothing.
    Json edit_unit(const ProjectContext& ctx, int episode_index, int unit_index,
                   const std::function<void(Json&)>& edit) {
        Json workspace = get_current(ctx).value_or(Json::object());
        for (Json& episode : workspace["episodes"]) {
            if (episode.value("episode_index", 0) != episode_index) {
                continue;
            }
            for (Json& unit : episode["units"]) {
                if (unit.value("unit_index", 0) == unit_index) {
                    edit(unit);
                    save(ctx, workspace);
                    return unit;
                }
            }
        }
        throw ValueError("找不到要保存的分镜单元。");
    }

    // A missing or empty state name means the basic state, so the bindings of make_unit, which
    // have no state_name, match both "" and 基础状态.
    static std::string state_key(const Json& record) {
        const std::string state = record.value("state_name", "");
        return state.empty() ? "基础状态" : state;
    }

    // Applies `edit` to every library entry and binding of the key; the named unit's binding after the
    // edit ({} when that unit holds none), or null when no binding had the key.
    static Json edit_key(Json& workspace, int episode_index, int unit_index, const std::string& asset_id,
                         const std::string& state_name, const std::function<void(Json&)>& edit) {
        const std::string state = state_name.empty() ? "基础状态" : state_name;
        auto matches = [&](const Json& record) {
            return record.is_object() && record.value("asset_id", "") == asset_id &&
                   state_key(record) == state;
        };
        // The library is edited first but does not count as a hit. A key found there alone still
        // gives null, and the caller then throws without saving the changed copy.
        if (workspace.contains("asset_library")) {
            for (Json& entry : workspace["asset_library"]) {
                if (matches(entry)) {
                    edit(entry);
                }
            }
        }
        bool any = false;
        Json result = Json::object();
        for (Json& episode : workspace["episodes"]) {
            if (!episode.contains("units")) {
                continue;
            }
            for (Json& unit : episode["units"]) {
                if (!unit.contains("asset_bindings")) {
                    continue;
                }
                for (Json& binding : unit["asset_bindings"]) {
                    if (matches(binding)) {
                        edit(binding);
                        any = true;
                        // The edit goes to each matching binding, but the result is the first one
                        // in the named unit. It is copied after the edit, so it shows the new
                        // status.
                        if (episode.value("episode_index", 0) == episode_index &&
                            unit.value("unit_index", 0) == unit_index && result.empty()) {
                            result = binding;
                        }
                    }
                }
                // States that waited for this master can be prepared now.
                for (Json& binding : unit["asset_bindings"]) {
                    if (!binding.is_object() || binding.value("preparation_status", "") != "WAITING_MASTER" ||
                        !binding.contains("depends_on")) {
                        continue;
                    }
                    for (const Json& dependency : binding["depends_on"]) {
                        // Dependencies are compared by the same key, so one that names no state
                        // means the basic state of the master. A single matching dependency is
                        // enough to free the binding.
                        if (matches(dependency)) {
                            binding["preparation_status"] = "PENDING_IMAGE";
                        }
                    }
                }
            }
        }
        // Callers tell three cases apart: a filled binding, an empty object when the key was bound
        // elsewhere, and null when no binding had it.
        return any ? result : Json();
    }

    ProjectContext ctx_;
    int bind_counter_ = 0;
    // Guards the queued runs, the recorded calls and requests, and the flags that the waits test.
    std::mutex mutex_;
    // Runs, edits and reads share this condition, which is why the release functions wake all
    // waiters; each one then tests its own flag and goes back to sleep if it was not meant.
    std::condition_variable changed_;
    bool released_ = false;
    // The waiting flags are atomic because tests poll them from spin_until without taking the
    // mutex.
    std::atomic<bool> waiting_{false};
    std::atomic<bool> edit_waiting_{false};
    std::atomic<bool> read_waiting_{false};
};

// One storyboard unit as the engine stores it: a baseline prompt, two bindings, checks.
inline Json make_unit(int index, const std::string& core_event = "", bool assets_bound = false) {
    // The prompts name CHR_LINWAN and LOC_ROOM, and the bindings give the names for them, so unit
    // 1 is displayed as "第1镜：林晚 在 林晚的房间 翻看相册。". Both prompt fields hold the same text, which means
    // no manual edit. The assets_bound argument sets the check flag; the bindings themselves get
    // no status.
    return Json{
        {"unit_index", index},
        {"title", "单元" + std::to_string(index)},
        {"duration_seconds", 10},
        {"core_event", core_event.empty() ? "林晚发现第" + std::to_string(index) + "个线索" : core_event},
        {"rule_pack_id", "doubao_storyboard_10s"},
        {"segments", Json::array({Json{{"start_sec", 0}, {"end_sec", 10}, {"image", "林晚在房间里"}}})},
        {"asset_bindings",
         Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}, {"asset_type", "CHARACTER"}},
                      Json{{"asset_id", "LOC_ROOM"}, {"name", "林晚的房间"}, {"asset_type", "LOCATION"}}})},
        {"checks", Json{{"assets_bound", assets_bound}, {"continuity_checked", true}}},
        {"unit_quality_advisories", Json::array()},
        {"ai_prompt_original", "第" + std::to_string(index) + "镜：CHR_LINWAN 在 LOC_ROOM 翻看相册。"},
        {"copy_prompt", "第" + std::to_string(index) + "镜：CHR_LINWAN 在 LOC_ROOM 翻看相册。"}};
}

// An episode of the given units with its progress fields.
inline Json make_episode(int index, Json units, const std::string& status = "AWAITING_ASSETS",
                         int covered = -1, int total = -1, int bound = 0, int required = 2) {
    // The count is taken first because the units are moved into the result further down. A
    // negative covered or total stands for this count, so five units with 5 and 6 give 5/6, and
    // with the defaults 5/5. The assets check holds when bound equals required, which the defaults
    // 0 and 2 do not meet.
    const int count = static_cast<int>(units.size());
    return Json{{"episode_index", index},
                {"title", "第" + std::to_string(index) + "集"},
                {"status", status},
                {"rule_pack_id", "doubao_storyboard_10s"},
                {"duration_seconds", 10},
                {"prompt_variant", ""},
                {"coverage_progress",
                 Json{{"covered", covered < 0 ? count : covered}, {"total", total < 0 ? count : total}}},
                {"asset_progress", Json{{"bound", bound}, {"required", required}}},
                {"checks", Json{{"script_coverage_complete", true},
                                {"all_units_valid", true},
                                {"assets_bound", bound == required}}},
                {"units", std::move(units)}};
}

// The status card shows these as 2 characters, 1 location and 3 props. The characters have no
// asset_id, so a face sculpt test has to write a dossier of its own.
inline Json make_dossier() {
    return Json{
        {"characters", Json::array({Json{{"name", "林晚"}}, Json{{"name", "店主"}}})},
        {"locations", Json::array({Json{{"name", "林晚的房间"}}})},
        {"props", Json::array({Json{{"name", "旧钥匙"}}, Json{{"name", "旧相册"}}, Json{{"name", "木箱"}}})},
        {"style_profile", Json{{"visual_style", "写实电影感，暖色台灯光"}}}};
}

// A project with approved scripts, a settings file, an in-memory vault, the fixed route "deepseek"
// without a key, a recording prompter and the fake engine.
class StoryboardPageTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the directory outlives the other members that may
    // still refer to files in it.
    TempDir dir;
    ProjectContext ctx;
    std::shared_ptr<FakePrompter> prompts = std::make_shared<FakePrompter>();
    std::unique_ptr<ScopedPrompter> scoped_prompter;
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    // The guards are members, so the provider is fixed and the key variable cleared before SetUp
    // runs, whatever the environment of the machine holds.
    EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    std::shared_ptr<FakeStoryboardEngine> engine;
    // Raised by the callback that make_page passes in. The callback captures the fixture, so the
    // page must not outlive the test, which holds when it is a local of the test body.
    int dossier_changes = 0;

    // Settings, vault and prompter are redirected before the project is created, so that nothing
    // that follows touches the user's own settings or opens a real dialog.
    void SetUp() override {
        settings_store::set_file_for_tests(dir / "settings.ini");
        credential_vault::set_vault_for_tests(vault);
        scoped_prompter = std::make_unique<ScopedPrompter>(prompts);
        std::filesystem::create_directories(dir / "projects");
        ctx = ProjectService().create_project(dir / "projects", "分镜测试");
        // The dossier has to be set up before the write functions below add revisions to its
        // layers.
        StoryDossierService().ensure(ctx);
        engine = std::make_shared<FakeStoryboardEngine>(ctx);
    }
    // Takes the process-wide replacements back in reverse order, so the next test does not start
    // with this one's vault or settings file. Pages held by the test body are already gone at this
    // point.
    void TearDown() override {
        scoped_prompter.reset();
        credential_vault::set_vault_for_tests(nullptr);
        settings_store::set_file_for_tests({});
    }

    // Puts a key for the fixed route into the in-memory vault, for tests that need a configured
    // provider. Call it before the step that looks for the key.
    void set_key() {
        AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    }

    // Approved scripts of `count` episodes titled 旧钥匙, 老街, 阁楼, ...
    void write_scripts(int count = 3) {
        // Titles repeat after five: episode 6 takes (6 - 1) % 5 = 0 and is called 旧钥匙 again. The
        // chooser shows these titles and not the ones from make_episode.
        static const char* titles[] = {"旧钥匙", "老街", "阁楼", "木箱", "归途"};
        Json episodes = Json::array();
        for (int i = 1; i <= count; ++i) {
            episodes.push_back(Json{{"episode_index", i},
                                    {"title", titles[(i - 1) % 5]},
                                    {"estimated_duration_seconds", 60},
                                    {"full_script", "第" + std::to_string(i) + "集剧本"}});
        }
        StoryDossierService().create_revision(
            ctx, "ADAPTATION", Json{{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", episodes}},
            "定稿剧本", std::nullopt, true);
    }

    // The workspace document with the given episodes (and the dossier unless told otherwise).
    void write_workspace(Json episodes, bool with_dossier = true) {
        // Each call writes a full new revision, so episodes from an earlier call are gone unless
        // they are passed again. An empty array is valid and gives a workspace without
        // storyboards.
        Json workspace{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                       {"schema_version", "STORYBOARD_ASSET_V3"}};
        if (with_dossier) {
            workspace["visual_world_dossier"] = make_dossier();
        }
        workspace["episodes"] = std::move(episodes);
        StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    }

    std::unique_ptr<StoryboardWorkspacePage> make_page() {
        // The factory holds its own reference, so the engine stays alive for as long as the page
        // keeps the factory, even if a test replaces the fixture's engine.
        auto shared = engine;
        auto page = std::make_unique<StoryboardWorkspacePage>(
            ctx, nullptr, [this] { ++dossier_changes; }, [shared] { return shared; });
        // A fixed size keeps checks that depend on the layout repeatable.
        page->resize(1100, 760);
        // The opening read runs on a worker, so the page is returned once its rows are shown.
        // EXPECT is used because the fatal form needs a void function. A test that sets hold_reads
        // must build its page itself, or this waits until the bound runs out.
        EXPECT_TRUE(loaded(*page));
        return page;
    }

    // Selects the mode item through the chooser, as the user does.
    static void choose_mode(StoryboardWorkspacePage& page, int item) {
        duration_combo(page)->setCurrentIndex(item);
    }

    static bool run_over(StoryboardWorkspacePage& page) { return edits_over(page); }

    // Joins title and text with a bar, in the order shown, so one comparison covers both parts of
    // a message.
    std::vector<QString> message_texts() const {
        std::vector<QString> out;
        for (const auto& m : prompts->messages) {
            out.push_back(m.title + "|" + m.text);
        }
        return out;
    }
};

} // namespace zorvan::test
