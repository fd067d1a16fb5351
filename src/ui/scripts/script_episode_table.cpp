/*
 * Ties a filter combo, a summary label and a table view to one shared episode model. A filter
 * choice passes the guard, is stored in the model and is announced by a signal; the rows
 * themselves change when `render` refills them. Counting walks the model's full item list, while
 * selection answers go through the visible rows. The `quiet_` flag is raised around programmatic
 * changes so that the view's selection signal is not passed on as a user's choice. Both build
 * functions have to run before rendering, counting or selecting, because those dereference the
 * widgets made there.
 */
#include "ui/scripts/script_episode_table.h"

#include "ui/shell/fitted_columns.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/page_support.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>

#include <algorithm>

namespace zorvan {

ScriptEpisodeTable::ScriptEpisodeTable(QObject* parent)
    : QObject(parent), model_(new ScriptEpisodeTableModel(this)) {}

void ScriptEpisodeTable::build_summary(QWidget* page) {
    summary_label_ = new QLabel(QString(), page);
    summary_label_->setTextFormat(Qt::PlainText);
    summary_label_->setObjectName(QStringLiteral("scriptSummary"));
    summary_label_->setWordWrap(true);
    summary_label_->setStyleSheet(QStringLiteral("color: #176b32; font-weight: 700;"));
    filter_combo_ = theme::style_combo(new QComboBox(page), 150);
    filter_combo_->setObjectName(QStringLiteral("scriptFilter"));
    filter_combo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The second value of each pair is the key that the model's `passes_filter` compares against,
    // so the two lists must change together. "all" stands first because `filter_index_` starts at
    // 0 and the model's filter starts as "all".
    const std::pair<const char*, const char*> filters[] = {
        {"查看全部", "all"},        {"只看需要决定", "red"},
        {"只看建议优化", "yellow"}, {"只看待重新生成", "regenerate"},
        {"只看待确认", "pending"},  {"只看已通过", "approved"}};
    for (const auto& [label, data] : filters) {
        filter_combo_->addItem(QString::fromUtf8(label), QString::fromUtf8(data));
    }
    // Connected after the items are added: the first `addItem` on an empty combo moves its index
    // from -1 to 0, which would otherwise run this handler during construction.
    connect(filter_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The combo already shows the new entry when this runs, so a refusal has to put the old
        // index back. The blocker keeps that step from entering this handler again and asking the
        // guard twice.
        if (filter_allowed_ && !filter_allowed_()) {
            const QSignalBlocker block(filter_combo_);
            filter_combo_->setCurrentIndex(filter_index_);
            return;
        }
        filter_index_ = index;
        model_->set_filter(filter_combo_->itemData(index).toString());
        emit filter_changed();
    });
}

QTableView* ScriptEpisodeTable::build_table(QSplitter* splitter) {
    table_ = new FittedTextView(splitter);
    table_->setObjectName(QStringLiteral("scriptTable"));
    table_->setModel(model_);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->verticalHeader()->setVisible(false);
    QHeaderView* header = table_->horizontalHeader();
    // Section modes can be set here because the model reports its fixed column count even with no
    // rows; the header has no sections to configure before `setModel`.
    for (int c = 0; c < ScriptEpisodeTableModel::COLUMN_COUNT; ++c) {
        header->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    header->setStretchLastSection(false);
    // `setModel` gives the view a new selection model, so this connection must follow it and would
    // have to be made again if another model were set.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!quiet_) {
            emit selection_changed();
        }
    });
    return table_;
}

// ---- rows --------------------------------------------------------------------------------------------

bool ScriptEpisodeTable::replace_item(int episode, ScriptWorkspaceItem fresh) {
    // Taking out a selected row changes the selection, which must not look like a user's choice.
    // The rollback restores the previous value rather than false, so quiet scopes can nest.
    const QScopedValueRollback<bool> quiet(quiet_, true);
    const FittedColumnsHold hold(table_, false);
    return model_->replace_item(episode, std::move(fresh));
}

void ScriptEpisodeTable::render() {
    // One pass: the rows are made at once with nothing drawn meanwhile, and the fitted columns are
    // measured once at the end rather than at every cell.
    const QScopedValueRollback<bool> quiet(quiet_, true);
    const FittedColumnsHold hold(table_);
    table_->clearSelection();
    // The reset behind `refill` also drops the view's current index, so afterwards `current_row`
    // is -1 until a caller selects a row again, for instance with `refill_row` and
    // `select_row_quietly`.
    model_->refill();
}

// Counts every item, whether or not the filter shows it. The terms overlap and do not add up to
// the total: an approved "GREEN" script with valid context counts as current, normal and approved,
// while an episode without a script adds to the total alone.
ScriptEpisodeCounts ScriptEpisodeTable::refresh_counts() {
    int current = 0, imported = 0, regenerate = 0, normal = 0, advisory = 0, decide = 0, legacy = 0,
        approved = 0, approvable = 0, local_advisory = 0;
    for (const auto& item : model_->items()) {
        const bool stale = ScriptEpisodeTableModel::item_needs_regeneration(item);
        const bool valid = ScriptEpisodeTableModel::item_has_valid_context(item);
        const bool is_current = valid && !stale;
        const bool is_import = EpisodeScriptService::is_manual_import(item.script ? &*item.script : nullptr);
        const std::string risk = item.script ? item.script->risk_level : std::string();
        const std::string review = item.script ? item.script->human_review_status : std::string();
        current += is_current;
        imported += is_import && !stale;
        regenerate += stale;
        normal += is_current && risk == "GREEN";
        // Manual imports are left out of the advisory count, although the "yellow" filter does
        // list them, so the two figures can differ.
        const bool is_advisory = is_current && !is_import && risk == "YELLOW";
        advisory += is_advisory;
        decide += is_current && risk == "RED";
        legacy += item.script && !valid;
        approved += is_current && review == "APPROVED";
        approvable += is_current && risk != "RED" && review != "APPROVED" && review != "NEEDS_REVISION";
        local_advisory += is_advisory && !imbalanced(item.episode.episode_index);
    }
    const int total = static_cast<int>(model_->items().size());
    // A narrow window wraps the line between its terms only ("旧版待" / "升级 0" would read as two): each
    // term's characters are held together by word joiners, its number by a no-break space.
    const std::vector<std::pair<QString, int>> terms{
        {QStringLiteral("当前可用"), current},      {QStringLiteral("已导入"), imported},
        {QStringLiteral("待重新生成"), regenerate}, {QStringLiteral("正常"), normal},
        {QStringLiteral("建议优化"), advisory},     {QStringLiteral("需要决定"), decide},
        {QStringLiteral("旧版待升级"), legacy},     {QStringLiteral("已通过"), approved}};
    // Joins a term's characters with U+2060 so that no line break can fall inside it. "正常", a
    // no-break space and "3" are four characters and become seven, leaving the separators between
    // terms as the places to wrap.
    auto unbroken = [](const QString& term) {
        QString joined;
        for (qsizetype i = 0; i < term.size(); ++i) {
            if (i > 0) {
                joined += QChar(0x2060);
            }
            joined += term.at(i);
        }
        return joined;
    };
    QStringList parts{unbroken(QStringLiteral("总览：%1集").arg(total))};
    for (const auto& [name, count] : terms) {
        parts << unbroken(name + QChar(0x00A0) + QString::number(count));
    }
    summary_label_->setText(parts.join(QStringLiteral("｜")));
    return ScriptEpisodeCounts{total, current, approved, approvable, local_advisory};
}

// ---- selection ---------------------------------------------------------------------------------------

int ScriptEpisodeTable::refill_row(std::optional<int> target, bool after) const {
    // With visible episodes 2, 5 and 7, target 5 gives row 1, or row 2 with `after`. Target 7 with
    // `after`, or a hidden target 3 without it, finds no match and falls back to row 0. Taking the
    // first larger number as the next episode relies on rows being in episode order.
    const int rows = model_->rowCount();
    int row = rows > 0 ? 0 : -1;
    if (target && row >= 0) {
        for (int r = 0; r < rows; ++r) {
            const int episode = model_->episode_at(r);
            if (after ? episode > *target : episode == *target) {
                return r;
            }
        }
    }
    return row;
}

void ScriptEpisodeTable::select_row_quietly(int row) {
    const QScopedValueRollback<bool> quiet(quiet_, true);
    if (row >= 0) {
        // Moves the current index and replaces the selection in one call, so `current_row` and the
        // selected rows agree afterwards.
        table_->selectionModel()->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::ClearAndSelect |
                                                                             QItemSelectionModel::Rows);
    }
}

void ScriptEpisodeTable::select_episode_quietly(int episode) {
    const int row = model_->row_of(episode);
    if (row >= 0) {
        select_row_quietly(row);
    }
}

int ScriptEpisodeTable::current_row() const {
    // An invalid current index has row -1, which `episode_at` accepts and answers with -1.
    return table_->currentIndex().row();
}

bool ScriptEpisodeTable::has_selected_rows() const {
    return !table_->selectionModel()->selectedRows().isEmpty();
}

std::optional<int> ScriptEpisodeTable::selected_episode_index() const {
    const int episode = model_->episode_at(current_row());
    if (episode < 0) {
        return std::nullopt;
    }
    return episode;
}

// Searches the full item list, not the row copies. The pointer refers into the model's vector:
// `set_items` invalidates it, and `replace_item` overwrites the element it points to.
const ScriptWorkspaceItem* ScriptEpisodeTable::selected_item() const {
    const auto episode = selected_episode_index();
    if (!episode) {
        return nullptr;
    }
    for (const auto& item : model_->items()) {
        if (item.episode.episode_index == *episode) {
            return &item;
        }
    }
    return nullptr;
}

std::vector<int> ScriptEpisodeTable::selected_episode_indices() const {
    std::vector<int> out;
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    // The selection model does not promise row order, so rows picked as 4 then 1 are sorted to 1,
    // 4 before being turned into episodes.
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        const int episode = model_->episode_at(row);
        if (episode >= 0 && std::find(out.begin(), out.end(), episode) == out.end()) {
            out.push_back(episode);
        }
    }
    // A row can be current without being selected, for example after a Ctrl-click deselects it;
    // the current episode then stands in. `has_selected_rows` makes no such substitution.
    if (out.empty()) {
        if (const auto episode = selected_episode_index()) {
            out.push_back(*episode);
        }
    }
    return out;
}

} // namespace zorvan
