/*
 * Keeps the full episode list and, beside it, a filtered copy with ready-made cell texts, which is
 * what the view reads. New items, failures, imbalance marks and filter keys change stored state
 * without touching the rows; `refill` then rebuilds them all in a reset. `replace_item` instead
 * updates one item and emits the narrowest matching change for its row. `visible_items_` and
 * `cells_` share row numbers, so each insertion, removal or refill has to alter both between the
 * same begin and end calls.
 */
#include "ui/scripts/script_episode_table_model.h"

#include "ui/scripts/script_labels.h"
#include "ui/shell/widgets/page_support.h"

#include <algorithm>

namespace zorvan {

using planning_ui::q;

namespace {

const QString EPISODE_FAILURE_DEFAULT = QStringLiteral("本集生成失败，可单独重试。");

// A key missing from the label map is shown as it is, so an unfamiliar status stays visible
// instead of leaving an empty cell.
QString episode_cell_label(const std::map<std::string, QString>& labels, const std::string& key) {
    const auto found = labels.find(key);
    return found != labels.end() ? found->second : q(key);
}

} // namespace

ScriptEpisodeTableModel::ScriptEpisodeTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int ScriptEpisodeTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent means a cell is being asked for children, and it has none.
    return parent.isValid() ? 0 : static_cast<int>(visible_items_.size());
}

int ScriptEpisodeTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant ScriptEpisodeTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMN_COUNT) {
        return {};
    }
    const auto row = static_cast<std::size_t>(index.row());
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        // Texts come from the cache, so a changed failure note or imbalance mark does not show
        // until the row is filled again.
        return cells_[row][static_cast<std::size_t>(index.column())];
    }
    if (role == Qt::UserRole && index.column() == 0) {
        return visible_items_[row].episode.episode_index;
    }
    return {};
}

QVariant ScriptEpisodeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QString HEADERS[COLUMN_COUNT] = {QStringLiteral("集数"),     QStringLiteral("剧本标题"),
                                                  QStringLiteral("实际估算"), QStringLiteral("版本"),
                                                  QStringLiteral("剧情审核"), QStringLiteral("确认状态")};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMN_COUNT) {
        return HEADERS[section];
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags ScriptEpisodeTableModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// ---- classification --------------------------------------------------------------------------------

bool ScriptEpisodeTableModel::item_has_valid_context(const ScriptWorkspaceItem& item) {
    // A manual import counts as valid without a context profile. A script that is neither imported
    // nor tied to a profile is what `cells_of` treats as legacy.
    return item.script &&
           (item.context_profile_id.has_value() || EpisodeScriptService::is_manual_import(&*item.script));
}

bool ScriptEpisodeTableModel::item_needs_regeneration(const ScriptWorkspaceItem& item) {
    return item.script && item.script->human_review_status == "NEEDS_REVISION";
}

ScriptItemFlags ScriptEpisodeTableModel::flags_of(const ScriptWorkspaceItem& item) const {
    ScriptItemFlags flags;
    flags.needs_regeneration = item_needs_regeneration(item);
    flags.valid_context = item_has_valid_context(item);
    flags.imbalanced = imbalanced(item.episode.episode_index);
    return flags;
}

// ---- items and failures ------------------------------------------------------------------------------

void ScriptEpisodeTableModel::set_items(std::vector<ScriptWorkspaceItem> items) {
    // Replaces the items but leaves the rows and the failure map's existing entries alone. An old
    // entry can outlast its failure harmlessly for the display, since `cells_of` reaches the
    // failed texts when there is no script.
    items_ = std::move(items);
    for (const auto& item : items_) {
        take_persisted_failure(item);
    }
}

void ScriptEpisodeTableModel::take_persisted_failure(const ScriptWorkspaceItem& item) {
    if (item.script) {
        return;
    }
    const std::optional<std::string> message = EpisodeScriptService::retryable_failure(item.episode);
    if (message) {
        // A stored note overwrites an earlier message for the episode. An empty note still marks a
        // failure, so it gets the default text.
        failure_messages_[item.episode.episode_index] =
            message->empty() ? EPISODE_FAILURE_DEFAULT.toStdString() : *message;
    }
}

void ScriptEpisodeTableModel::add_summary_failures(const std::map<int, std::string>& entries) {
    for (const auto& [episode, message] : entries) {
        failure_messages_[episode] = message;
    }
    // Plan notes read with the items win over the summary, as a fresh reload has them.
    for (const auto& item : items_) {
        take_persisted_failure(item);
    }
}

void ScriptEpisodeTableModel::set_imbalance(const std::vector<EpisodePlanImbalance>& pairs) {
    // Each call replaces the previous marks. Both sides of a pair are flagged, and the set merges
    // repeats: pairs 3/4 and 4/5 leave 3, 4 and 5.
    plan_imbalance_indices_.clear();
    for (const auto& pair : pairs) {
        plan_imbalance_indices_.insert(pair.overloaded_episode);
        plan_imbalance_indices_.insert(pair.underfilled_episode);
    }
}

bool ScriptEpisodeTableModel::replace_item(int episode, ScriptWorkspaceItem fresh) {
    const auto of_episode = [&](const ScriptWorkspaceItem& item) {
        return item.episode.episode_index == episode;
    };
    const auto found = std::find_if(items_.begin(), items_.end(), of_episode);
    // With the episode absent or present twice there is no single item to replace, so nothing is
    // changed and the caller learns of it through false.
    if (found == items_.end() || std::count_if(items_.begin(), items_.end(), of_episode) != 1) {
        return false;
    }
    *found = std::move(fresh);
    // Must run before `cells_of` below, which reads the failure map to choose the texts.
    take_persisted_failure(*found);

    // Its row: kept, refilled, added or taken out as the filter now says.
    const bool visible = passes_filter(*found);
    int row = -1;
    int insert_at = 0;
    // Finds the episode's row or, failing that, the place to insert it: just after the last
    // visible row whose item precedes it in `items_`. With episodes 1 to 5 and rows 1, 3, 5,
    // episode 4 moves `insert_at` to 1, then 2; episode 5 lies later and leaves it there, so the
    // new row lands between 3 and 5.
    for (int r = 0; r < static_cast<int>(visible_items_.size()); ++r) {
        const int shown = visible_items_[static_cast<std::size_t>(r)].episode.episode_index;
        if (shown == episode) {
            row = r;
            break;
        }
        // Rows follow the items' order, which is the episode order.
        const auto pos = std::find_if(items_.begin(), items_.end(), [&](const ScriptWorkspaceItem& item) {
            return item.episode.episode_index == shown;
        });
        if (pos < found) {
            insert_at = r + 1;
        }
    }
    if (visible && row >= 0) {
        const auto at = static_cast<std::size_t>(row);
        // The copy is refreshed even when the texts turn out equal, because `visible_items` hands
        // out the whole item. The signal is held back in that case, sparing the view a needless
        // update.
        visible_items_[at] = *found;
        Cells cells = cells_of(*found);
        if (cells != cells_[at]) {
            cells_[at] = std::move(cells);
            emit dataChanged(index(row, 0), index(row, COLUMN_COUNT - 1), {Qt::DisplayRole});
        }
    } else if (visible) {
        // The row must be announced before either vector grows, and both must have grown before
        // `endInsertRows`, since the view may then ask for the new row's data at once.
        beginInsertRows(QModelIndex(), insert_at, insert_at);
        visible_items_.insert(visible_items_.begin() + insert_at, *found);
        cells_.insert(cells_.begin() + insert_at, cells_of(*found));
        endInsertRows();
    } else if (row >= 0) {
        beginRemoveRows(QModelIndex(), row, row);
        visible_items_.erase(visible_items_.begin() + row);
        cells_.erase(cells_.begin() + row);
        endRemoveRows();
    }
    return true;
}

// ---- rows --------------------------------------------------------------------------------------------

bool ScriptEpisodeTableModel::passes_filter(const ScriptWorkspaceItem& item) const {
    const bool stale = item_needs_regeneration(item);
    const std::string risk = item.script ? item.script->risk_level : std::string();
    const std::string review = item.script ? item.script->human_review_status : std::string();
    // A script marked for redo leaves the "red" and "yellow" lists whatever its risk level and
    // appears under "regenerate".
    if (filter_ == QLatin1String("red")) {
        return item.script && risk == "RED" && !stale;
    }
    if (filter_ == QLatin1String("yellow")) {
        return item.script && risk == "YELLOW" && !stale;
    }
    if (filter_ == QLatin1String("regenerate")) {
        return stale;
    }
    if (filter_ == QLatin1String("pending")) {
        // Anything neither approved nor marked for redo is pending, including a script with an
        // empty review status or no valid context.
        return item.script && review != "APPROVED" && review != "NEEDS_REVISION";
    }
    if (filter_ == QLatin1String("approved")) {
        return item.script && review == "APPROVED";
    }
    // "all" has no branch of its own; it and any unrecognised key let every episode through.
    return true;
}

ScriptEpisodeTableModel::Cells ScriptEpisodeTableModel::cells_of(const ScriptWorkspaceItem& item) const {
    const int episode = item.episode.episode_index;
    const bool stale = item_needs_regeneration(item);
    const bool legacy = item.script && !item_has_valid_context(item);
    const bool imported = EpisodeScriptService::is_manual_import(item.script ? &*item.script : nullptr);
    const bool failed = failure_messages_.count(episode) > 0;

    // A script marked for redo no longer speaks for the episode's length, so the planned duration
    // is shown instead. With a target of 90 and a plan of 80, a usable script reads "约90秒" and one
    // marked for redo "参考约80秒".
    const QString estimate = item.script && !stale
                                 ? QStringLiteral("约%1秒").arg(item.script->target_duration_seconds)
                                 : QStringLiteral("参考约%1秒").arg(item.episode.planned_duration_seconds);
    QString review;
    // The order of the branches is the priority. Redo hides everything else, and an imbalance mark
    // hides the import, risk and failure texts, so a "RED" script in a flagged episode shows the
    // boundary text here.
    if (stale) {
        review = QStringLiteral("分集已更新·待重新生成");
    } else if (imbalanced(episode)) {
        review = QStringLiteral("分集边界需调整");
    } else if (imported) {
        review = QStringLiteral("客户导入");
    } else if (item.script && !legacy) {
        review = episode_cell_label(script_risk_labels(), item.script->risk_level);
    } else if (legacy) {
        review = QStringLiteral("旧版需升级");
    } else if (failed) {
        review = QStringLiteral("生成失败");
    } else {
        review = QStringLiteral("等待生成");
    }
    QString confirm;
    // Imbalance has no branch in this column: a flagged episode still shows its script's review
    // status, or the retry text if it failed without a script.
    if (stale) {
        confirm = QStringLiteral("需要重做");
    } else if (item.script && !legacy) {
        confirm = episode_cell_label(script_review_labels(), item.script->human_review_status);
    } else if (legacy) {
        confirm = QStringLiteral("重新生成");
    } else if (failed) {
        confirm = QStringLiteral("点击重试");
    } else {
        confirm = QStringLiteral("未开始");
    }
    const QString title = item.script ? q(item.script->script_title) : q(item.episode.episode_title);
    return Cells{QString::number(episode),
                 title,
                 estimate,
                 item.script ? QStringLiteral("V%1").arg(item.script->version_no) : QStringLiteral("未生成"),
                 review,
                 confirm};
}

void ScriptEpisodeTableModel::refill() {
    // A reset makes attached views drop their selection and current index, so the caller has to
    // select again afterwards.
    beginResetModel();
    visible_items_.clear();
    cells_.clear();
    for (const auto& item : items_) {
        if (passes_filter(item)) {
            // Rows hold copies, so a later `set_items` cannot alter what is on screen before the
            // next refill.
            visible_items_.push_back(item);
            cells_.push_back(cells_of(item));
        }
    }
    endResetModel();
}

int ScriptEpisodeTableModel::episode_at(int row) const {
    // Out-of-range rows are accepted, which lets callers pass the -1 of an invalid index without
    // checking first.
    if (row < 0 || row >= rowCount()) {
        return -1;
    }
    return visible_items_[static_cast<std::size_t>(row)].episode.episode_index;
}

// Searches the visible rows, so -1 may also mean that the episode exists but the filter hides it.
int ScriptEpisodeTableModel::row_of(int episode) const {
    for (int r = 0; r < rowCount(); ++r) {
        if (visible_items_[static_cast<std::size_t>(r)].episode.episode_index == episode) {
            return r;
        }
    }
    return -1;
}

} // namespace zorvan
