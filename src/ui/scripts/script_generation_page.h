#pragma once

#include "core/json.h"
#include "services/ai/ai_provider_config.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"
#include "ui/scripts/script_batch_controller.h"
#include "ui/scripts/script_context_line.h"
#include "ui/scripts/script_episode_reader.h"
#include "ui/scripts/script_episode_table.h"
#include "ui/scripts/script_review_actions.h"
#include "ui/shell/step_pages.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;

namespace zorvan {

class ScriptEditorPanel;

// The page of workflow step 5: every planned episode with the state of its newest script, filters and
// counts, the batch controls that generate or optimise scripts, and the review actions. The episode table
// (its rows, filter, counts and selection), the editor panel beside it (the selected episode's script,
// review and basis, and what the editor's text belongs to), the reader that reads the episodes for the
// table, the batch controller (a batch's start, progress, pause and stop, and its failures) and the review
// actions are parts of their own; the page coordinates them. The opening read, the read after a batch, a
// batch's start, the bulk approval and the publishing run on background calls behind a loading look; a script
// that a batch finishes updates its own row. Typed text that is not saved yet is never dropped or overwritten
// without a question: every action that replaces, regenerates, approves or publishes what the editor shows
// asks first.
class ScriptGenerationPage : public QWidget, public LeaveGuardedPage {
    Q_OBJECT
public:
    static const QStringList OPTIMIZATION_DIRECTIONS;
    static const QString LOCK_TITLE;
    static const QString LOCK_TEXT;

    // `service` serves the page and the batches it starts; a new EpisodeScriptService when absent.
    ScriptGenerationPage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                         std::function<void()> on_dossier_changed = {},
                         std::function<void()> on_rebalance = {}, QWidget* parent = nullptr,
                         std::shared_ptr<EpisodeScriptService> service = nullptr);

    // ---- table and review panes -------------------------------------------------------------------
    void reload_table(bool ignored = false, std::optional<int> select_after = std::nullopt,
                      std::optional<int> select_episode = std::nullopt);
    void load_selected();
    std::optional<int> _selected_episode_index() const { return episodes_->selected_episode_index(); }

    // ---- batch control and review actions ---------------------------------------------------------
    void generate_selected();
    void generate_all();
    void optimize_selected();
    void optimize_all_advisory();
    void import_existing_script();
    void save_manual_edit();
    void continue_to_delivery();
    void go_to_rebalance();
    // Starts a batch through the batch controller (see ScriptBatchController::start).
    void start_generation(const std::vector<int>& episodes);
    bool starting() const { return batch_->starting(); }

    void refresh_context_status(std::optional<int> version = std::nullopt);
    void restore_interrupted_hint();
    static std::map<int, std::string> _failure_messages_from_summary(const std::string& text);

    // Asks about unsaved text in the script editor (save, discard or stay); false keeps the user here.
    bool confirm_leave() override;
    // The editor holds text the user typed and has not saved.
    bool has_unsaved_edit() const;

    // ---- state, for tests -------------------------------------------------------------------------
    // True while the page reads or writes on a background call (the opening read, a finished episode's
    // read, the read after a batch, a batch's start, the bulk approval, publishing); the table is
    // complete and a start answered once it is false.
    bool loading() const { return reader_->busy() || batch_->starting() || background_actions_ > 0; }
    const std::vector<ScriptWorkspaceItem>& items() const { return episodes_->items(); }
    // Whether the page shows a batch of its project going on (from its start until its end is heard).
    bool follows_batch() const { return batch_->follows_batch(); }
    const std::map<int, std::string>& failure_messages() const { return episodes_->failure_messages(); }
    const std::set<int>& plan_imbalance_indices() const { return episodes_->plan_imbalance_indices(); }
    const QString& project_key() const { return batch_->project_key(); }

private:
    using TableRead = ScriptTableRead;
    using Selection = ScriptTableSelection;

    const ScriptWorkspaceItem* _selected_item() const { return episodes_->selected_item(); }
    std::vector<int> _selected_episode_indices() const { return episodes_->selected_episode_indices(); }
    void _clear_detail();
    void _refresh_review_controls();
    bool _review_actions_locked() const;
    Json _optimization_guidance() const;

    void show_context_line(const ScriptContextLine& line);
    void apply_table_read(TableRead read, const Selection& selection);
    void show_balance_warning(const std::vector<EpisodePlanImbalance>& pairs);
    void render_table(const Selection& selection, std::optional<int> remembered);
    // The table's counts and summary line, and the buttons that follow the counts.
    ScriptEpisodeCounts refresh_counts();
    void select_after_refill(const Selection& selection, std::optional<int> remembered);
    // Fills the tabs for the row the table has just selected quietly (none: they are emptied).
    void show_selected_row(int row);
    // An episode read again (see ScriptEpisodeReader): its own row, counts and summary, and the selection
    // rule as a reload applies it.
    void apply_episode_item(int episode, std::optional<ScriptWorkspaceItem> fresh,
                            std::optional<int> select_episode);
    void start_opening();
    void connect_reader();
    void set_loading_look(bool loading);
    void apply_interrupted_hint(const std::optional<db::WorkflowTask>& task);
    // Runs `work` on a background call, then what it returns on the GUI thread; the page looks busy
    // meanwhile.
    void run_action(std::function<std::function<void()>()> work);
    // The unsaved-text question; true when the user may go on (saved or discarded).
    bool settle_unsaved_edit();
    void select_editor_row();

    void build_layout();
    void connect_batch();
    void connect_review();
    // A reload from a relayed signal: a failing read is shown in the status line, never thrown.
    void reload_quietly(std::optional<int> select_episode = std::nullopt);
    bool locked_box();
    void set_status(const QString& text);

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    std::function<void()> on_dossier_changed_;
    std::function<void()> on_rebalance_;
    std::shared_ptr<EpisodeScriptService> service_;
    ScriptBatchController* batch_ = nullptr;
    ScriptReviewActions* review_ = nullptr;
    ScriptEpisodeReader* reader_ = nullptr;

    int local_advisory_count_ = 0;
    bool may_continue_ = false;
    int background_actions_ = 0;

    QLabel* context_label_ = nullptr;
    QLabel* balance_warning_ = nullptr;
    QPushButton* rebalance_button_ = nullptr;
    QPushButton* import_button_ = nullptr;
    QPushButton* generate_selected_button_ = nullptr;
    QPushButton* generate_all_button_ = nullptr;
    QPushButton* optimize_all_button_ = nullptr;
    QComboBox* scope_combo_ = nullptr;
    QComboBox* direction_combo_ = nullptr;
    QComboBox* intensity_combo_ = nullptr;
    QPushButton* optimize_selected_button_ = nullptr;
    QLabel* status_label_ = nullptr;
    QSplitter* splitter_ = nullptr;
    ScriptEpisodeTable* episodes_ = nullptr;
    ScriptEditorPanel* editor_panel_ = nullptr;
    QPushButton* continue_button_ = nullptr;
};

} // namespace zorvan
