#pragma once

#include "services/scripts/episode_script_service.h"
#include "ui/scripts/script_editor_panel.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zorvan {

// Step 5's episodes with their newest scripts as the episode table shows them: the failure text of
// episodes without a script, which episodes the plan's balance check flagged, and the status filter.
// The rows are the episodes the filter lets through, with their texts as they were when the row was
// last filled: a fresh read of every episode shows once the rows are refilled, while one episode read
// again changes its own row at once (one dataChanged, or its row added or taken out). The user role of
// the first column is the episode number.
class ScriptEpisodeTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int COLUMN_COUNT = 6;

    explicit ScriptEpisodeTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static bool item_has_valid_context(const ScriptWorkspaceItem& item);
    static bool item_needs_regeneration(const ScriptWorkspaceItem& item);
    // How the editor shows `item`.
    ScriptItemFlags flags_of(const ScriptWorkspaceItem& item) const;
    bool imbalanced(int episode) const { return plan_imbalance_indices_.count(episode) > 0; }

    // ---- items and failures -----------------------------------------------------------------------
    // A fresh read of every episode; the failure notes stored with the plans are taken over.
    void set_items(std::vector<ScriptWorkspaceItem> items);
    // One episode read again: its item and its row (kept, refilled, added or taken out as the filter
    // says). False when the model holds no single item of that episode (the plan itself changed).
    bool replace_item(int episode, ScriptWorkspaceItem fresh);
    void set_imbalance(const std::vector<EpisodePlanImbalance>& pairs);
    void set_failure(int episode, const std::string& message) { failure_messages_[episode] = message; }
    void forget_failure(int episode) { failure_messages_.erase(episode); }
    // Failures from a batch's summary; the notes stored with the plans win over them.
    void add_summary_failures(const std::map<int, std::string>& entries);
    // The status filter ("all", "red", "yellow", "regenerate", "pending", "approved"): rows follow it
    // from the next refill, or an episode's own update.
    void set_filter(const QString& key) { filter_ = key; }

    // ---- rows -------------------------------------------------------------------------------------
    // Every row again as the filter says (a reset).
    void refill();
    // The episode of `row`, -1 for none.
    int episode_at(int row) const;
    // The row of `episode`, -1 when it is not shown.
    int row_of(int episode) const;

    const std::vector<ScriptWorkspaceItem>& items() const { return items_; }
    const std::vector<ScriptWorkspaceItem>& visible_items() const { return visible_items_; }
    const std::map<int, std::string>& failure_messages() const { return failure_messages_; }
    const std::set<int>& plan_imbalance_indices() const { return plan_imbalance_indices_; }

private:
    using Cells = std::array<QString, COLUMN_COUNT>;

    void take_persisted_failure(const ScriptWorkspaceItem& item);
    bool passes_filter(const ScriptWorkspaceItem& item) const;
    Cells cells_of(const ScriptWorkspaceItem& item) const;

    std::vector<ScriptWorkspaceItem> items_;
    std::vector<ScriptWorkspaceItem> visible_items_;
    std::vector<Cells> cells_; // by row, beside visible_items_
    std::map<int, std::string> failure_messages_;
    std::set<int> plan_imbalance_indices_;
    QString filter_ = QStringLiteral("all");
};

} // namespace zorvan
