#pragma once

#include "services/scripts/episode_script_service.h"
#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_episode_table_model.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QSplitter;
class QTableView;
class QWidget;

namespace zorvan {

// What the step-5 counts say beyond the summary line: the page sets its own buttons from them.
struct ScriptEpisodeCounts {
    int total = 0;
    int current = 0; // a script with a valid story context, not marked for redo
    int approved = 0;
    int approvable = 0;     // current, no red finding, not approved or marked for redo yet
    int local_advisory = 0; // yellow findings an optimisation may fix (the plan's balance is not at fault)
};

// Step 5's episode table with its filter and summary line. Its model holds the episodes with their
// newest scripts, the failure text of episodes without one, and which episodes the plan's balance check
// flagged, and filters the rows; the table counts them and answers which episodes are selected. The page
// places the widgets (the summary line shares a row with the page's buttons). A refill selects quietly:
// the page is told of a change of selection the user made, and decides itself what the editor shows.
class ScriptEpisodeTable : public QObject {
    Q_OBJECT
public:
    explicit ScriptEpisodeTable(QObject* parent = nullptr);

    // The widgets are made when the page reaches their place, as Tab walks them in the order they are
    // made: the summary line and the filter on `page`, the table in `splitter`.
    void build_summary(QWidget* page);
    QTableView* build_table(QSplitter* splitter);

    // How the editor shows `item`.
    ScriptItemFlags flags_of(const ScriptWorkspaceItem& item) const { return model_->flags_of(item); }
    bool imbalanced(int episode) const { return model_->imbalanced(episode); }

    // Asked before the filter changes (it may hide the episode being edited); false puts it back.
    void set_filter_guard(std::function<bool()> allowed) { filter_allowed_ = std::move(allowed); }

    // ---- items and failures -----------------------------------------------------------------------
    // A fresh read of every episode; the failure notes stored with the plans are taken over.
    void set_items(std::vector<ScriptWorkspaceItem> items) { model_->set_items(std::move(items)); }
    // One episode read again: its item and its row (kept, refilled, added or taken out as the filter
    // says). False when the page holds no single item of that episode (the plan itself changed).
    bool replace_item(int episode, ScriptWorkspaceItem fresh);
    void set_imbalance(const std::vector<EpisodePlanImbalance>& pairs) { model_->set_imbalance(pairs); }
    void set_failure(int episode, const std::string& message) { model_->set_failure(episode, message); }
    void forget_failure(int episode) { model_->forget_failure(episode); }
    // Failures from a batch's summary; the notes stored with the plans win over them.
    void add_summary_failures(const std::map<int, std::string>& entries) {
        model_->add_summary_failures(entries);
    }

    // ---- rows, counts and selection ---------------------------------------------------------------
    // Refills every row as the filter says, with nothing drawn meanwhile and no selection signal.
    void render();
    // The summary line, and the counts the page's buttons need.
    ScriptEpisodeCounts refresh_counts();
    // The row a refill selects: `target`'s own row (with `after`, the first visible episode after it),
    // else the first row; -1 when there is none.
    int refill_row(std::optional<int> target, bool after) const;
    // Makes `row` current without telling the page; -1 leaves the selection as it is.
    void select_row_quietly(int row);
    // Makes `episode`'s row current without telling the page, when it is shown.
    void select_episode_quietly(int episode);
    int current_row() const;
    bool has_selected_rows() const;

    std::optional<int> selected_episode_index() const;
    const ScriptWorkspaceItem* selected_item() const;
    // The selected episodes in row order, else the current one.
    std::vector<int> selected_episode_indices() const;

    const std::vector<ScriptWorkspaceItem>& items() const { return model_->items(); }
    const std::vector<ScriptWorkspaceItem>& visible_items() const { return model_->visible_items(); }
    const std::map<int, std::string>& failure_messages() const { return model_->failure_messages(); }
    const std::set<int>& plan_imbalance_indices() const { return model_->plan_imbalance_indices(); }

    QComboBox* filter_combo() const { return filter_combo_; }
    QLabel* summary_label() const { return summary_label_; }

signals:
    // The user picked other rows.
    void selection_changed();
    // The filter changed (and its guard allowed it): the rows are to be read again.
    void filter_changed();

private:
    ScriptEpisodeTableModel* model_ = nullptr;
    std::function<bool()> filter_allowed_;
    int filter_index_ = 0;
    bool quiet_ = false; // selection changes made here are not the user's

    QLabel* summary_label_ = nullptr;
    QComboBox* filter_combo_ = nullptr;
    QTableView* table_ = nullptr;
};

} // namespace zorvan
