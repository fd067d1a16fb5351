#include "ui/scripts/script_episode_table.h"

#include "ui/scripts/script_generation_task_manager.h"
#include "ui/scripts/script_labels.h"
#include "ui/shell/fitted_columns.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/page_support.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>

#include <algorithm>

namespace zorvan {

using planning_ui::q;

namespace {

const QString EPISODE_FAILURE_DEFAULT = QStringLiteral("本集生成失败，可单独重试。");

QString episode_cell_label(const std::map<std::string, QString>& labels, const std::string& key) {
    const auto found = labels.find(key);
    return found != labels.end() ? found->second : q(key);
}

} // namespace

ScriptEpisodeTable::ScriptEpisodeTable(QObject* parent) : QObject(parent) {}

void ScriptEpisodeTable::build_summary(QWidget* page) {
    summary_label_ = new QLabel(QString(), page);
    summary_label_->setTextFormat(Qt::PlainText);
    summary_label_->setObjectName(QStringLiteral("scriptSummary"));
    summary_label_->setWordWrap(true);
    summary_label_->setStyleSheet(QStringLiteral("color: #176b32; font-weight: 700;"));
    filter_combo_ = theme::style_combo(new QComboBox(page), 150);
    filter_combo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const std::pair<const char*, const char*> filters[] = {
        {"查看全部", "all"},        {"只看需要决定", "red"},
        {"只看建议优化", "yellow"}, {"只看待重新生成", "regenerate"},
        {"只看待确认", "pending"},  {"只看已通过", "approved"}};
    for (const auto& [label, data] : filters) {
        filter_combo_->addItem(QString::fromUtf8(label), QString::fromUtf8(data));
    }
    connect(filter_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (filter_allowed_ && !filter_allowed_()) {
            const QSignalBlocker block(filter_combo_);
            filter_combo_->setCurrentIndex(filter_index_);
            return;
        }
        filter_index_ = index;
        emit filter_changed();
    });
}

QTableWidget* ScriptEpisodeTable::build_table(QSplitter* splitter) {
    table_ = new FittedTextTable(0, 6, splitter);
    table_->setObjectName(QStringLiteral("scriptTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("集数"), QStringLiteral("剧本标题"),
                                       QStringLiteral("实际估算"), QStringLiteral("版本"),
                                       QStringLiteral("剧情审核"), QStringLiteral("确认状态")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->verticalHeader()->setVisible(false);
    QHeaderView* header = table_->horizontalHeader();
    for (int c = 0; c < 6; ++c) {
        header->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    header->setStretchLastSection(false);
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { emit selection_changed(); });
    return table_;
}

// ---- classification --------------------------------------------------------------------------------

bool ScriptEpisodeTable::item_has_valid_context(const ScriptWorkspaceItem& item) {
    return item.script &&
           (item.context_profile_id.has_value() || EpisodeScriptService::is_manual_import(&*item.script));
}

bool ScriptEpisodeTable::item_needs_regeneration(const ScriptWorkspaceItem& item) {
    return item.script && item.script->human_review_status == "NEEDS_REVISION";
}

ScriptItemFlags ScriptEpisodeTable::flags_of(const ScriptWorkspaceItem& item) const {
    ScriptItemFlags flags;
    flags.needs_regeneration = item_needs_regeneration(item);
    flags.valid_context = item_has_valid_context(item);
    flags.imbalanced = imbalanced(item.episode.episode_index);
    return flags;
}

// ---- items and failures ------------------------------------------------------------------------------

void ScriptEpisodeTable::set_items(std::vector<ScriptWorkspaceItem> items) {
    items_ = std::move(items);
    for (const auto& item : items_) {
        take_persisted_failure(item);
    }
}

void ScriptEpisodeTable::take_persisted_failure(const ScriptWorkspaceItem& item) {
    if (item.script) {
        return;
    }
    const std::optional<std::string> message = EpisodeScriptService::retryable_failure(item.episode);
    if (message) {
        failure_messages_[item.episode.episode_index] =
            message->empty() ? EPISODE_FAILURE_DEFAULT.toStdString() : *message;
    }
}

void ScriptEpisodeTable::add_summary_failures(const std::map<int, std::string>& entries) {
    for (const auto& [episode, message] : entries) {
        failure_messages_[episode] = message;
    }
    // Plan notes read with the items win over the summary, as a fresh reload has them.
    for (const auto& item : items_) {
        take_persisted_failure(item);
    }
}

void ScriptEpisodeTable::set_imbalance(const std::vector<EpisodePlanImbalance>& pairs) {
    plan_imbalance_indices_.clear();
    for (const auto& pair : pairs) {
        plan_imbalance_indices_.insert(pair.overloaded_episode);
        plan_imbalance_indices_.insert(pair.underfilled_episode);
    }
}

bool ScriptEpisodeTable::replace_item(int episode, ScriptWorkspaceItem fresh) {
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const ScriptWorkspaceItem& item) {
        return item.episode.episode_index == episode;
    });
    const bool single = found != items_.end() &&
                        std::count_if(items_.begin(), items_.end(), [&](const ScriptWorkspaceItem& item) {
                            return item.episode.episode_index == episode;
                        }) == 1;
    if (!single) {
        return false;
    }
    *found = std::move(fresh);
    take_persisted_failure(*found);

    // Its row: kept, refilled, added or taken out as the filter now says.
    const bool visible = passes_filter(*found);
    int row = -1;
    int insert_at = 0;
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
    const QSignalBlocker block(table_);
    const FittedColumnsHold hold(table_, false);
    if (visible && row >= 0) {
        visible_items_[static_cast<std::size_t>(row)] = *found;
        fill_row(row, *found);
    } else if (visible) {
        visible_items_.insert(visible_items_.begin() + insert_at, *found);
        table_->insertRow(insert_at);
        fill_row(insert_at, *found);
    } else if (row >= 0) {
        visible_items_.erase(visible_items_.begin() + row);
        table_->removeRow(row);
    }
    return true;
}

// ---- rows --------------------------------------------------------------------------------------------

bool ScriptEpisodeTable::passes_filter(const ScriptWorkspaceItem& item) const {
    const QString filter = filter_combo_->currentData().toString();
    const bool stale = item_needs_regeneration(item);
    const std::string risk = item.script ? item.script->risk_level : std::string();
    const std::string review = item.script ? item.script->human_review_status : std::string();
    if (filter == QLatin1String("red")) {
        return item.script && risk == "RED" && !stale;
    }
    if (filter == QLatin1String("yellow")) {
        return item.script && risk == "YELLOW" && !stale;
    }
    if (filter == QLatin1String("regenerate")) {
        return stale;
    }
    if (filter == QLatin1String("pending")) {
        return item.script && review != "APPROVED" && review != "NEEDS_REVISION";
    }
    if (filter == QLatin1String("approved")) {
        return item.script && review == "APPROVED";
    }
    return true;
}

void ScriptEpisodeTable::fill_row(int row, const ScriptWorkspaceItem& item) {
    const int episode = item.episode.episode_index;
    const bool stale = item_needs_regeneration(item);
    const bool legacy = item.script && !item_has_valid_context(item);
    const bool imported = EpisodeScriptService::is_manual_import(item.script ? &*item.script : nullptr);
    const bool failed = failure_messages_.count(episode) > 0;

    const QString estimate = item.script && !stale
                                 ? QStringLiteral("约%1秒").arg(item.script->target_duration_seconds)
                                 : QStringLiteral("参考约%1秒").arg(item.episode.planned_duration_seconds);
    QString review;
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
    const QString cells[6] = {QString::number(episode),
                              title,
                              estimate,
                              item.script ? QStringLiteral("V%1").arg(item.script->version_no)
                                          : QStringLiteral("未生成"),
                              review,
                              confirm};
    for (int c = 0; c < 6; ++c) {
        if (QTableWidgetItem* cell = table_->item(row, c)) {
            if (cell->text() != cells[c]) {
                cell->setText(cells[c]);
            }
            continue;
        }
        auto* cell = new QTableWidgetItem(cells[c]);
        if (c == 0) {
            cell->setData(Qt::UserRole, episode);
        }
        table_->setItem(row, c, cell);
    }
}

void ScriptEpisodeTable::render() {
    visible_items_.clear();
    for (const auto& item : items_) {
        if (passes_filter(item)) {
            visible_items_.push_back(item);
        }
    }

    // One pass: the rows are made at once with nothing drawn meanwhile, and the fitted columns are
    // measured once at the end rather than at every cell.
    const QSignalBlocker block(table_);
    const FittedColumnsHold hold(table_);
    table_->clearSelection();
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(visible_items_.size()));
    for (int row = 0; row < static_cast<int>(visible_items_.size()); ++row) {
        fill_row(row, visible_items_[static_cast<std::size_t>(row)]);
    }
}

ScriptEpisodeCounts ScriptEpisodeTable::refresh_counts() {
    int current = 0, imported = 0, regenerate = 0, normal = 0, advisory = 0, decide = 0, legacy = 0,
        approved = 0, approvable = 0, local_advisory = 0;
    for (const auto& item : items_) {
        const bool stale = item_needs_regeneration(item);
        const bool valid = item_has_valid_context(item);
        const bool is_current = valid && !stale;
        const bool is_import = EpisodeScriptService::is_manual_import(item.script ? &*item.script : nullptr);
        const std::string risk = item.script ? item.script->risk_level : std::string();
        const std::string review = item.script ? item.script->human_review_status : std::string();
        current += is_current;
        imported += is_import && !stale;
        regenerate += stale;
        normal += is_current && risk == "GREEN";
        const bool is_advisory = is_current && !is_import && risk == "YELLOW";
        advisory += is_advisory;
        decide += is_current && risk == "RED";
        legacy += item.script && !valid;
        approved += is_current && review == "APPROVED";
        approvable += is_current && risk != "RED" && review != "APPROVED" && review != "NEEDS_REVISION";
        local_advisory += is_advisory && !imbalanced(item.episode.episode_index);
    }
    const int total = static_cast<int>(items_.size());
    // A narrow window wraps the line between its terms only ("旧版待" / "升级 0" would read as two): each
    // term's characters are held together by word joiners, its number by a no-break space.
    const std::vector<std::pair<QString, int>> terms{
        {QStringLiteral("当前可用"), current},      {QStringLiteral("已导入"), imported},
        {QStringLiteral("待重新生成"), regenerate}, {QStringLiteral("正常"), normal},
        {QStringLiteral("建议优化"), advisory},     {QStringLiteral("需要决定"), decide},
        {QStringLiteral("旧版待升级"), legacy},     {QStringLiteral("已通过"), approved}};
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
    int row = table_->rowCount() > 0 ? 0 : -1;
    if (target && row >= 0) {
        for (int r = 0; r < table_->rowCount(); ++r) {
            const int episode = visible_items_[static_cast<std::size_t>(r)].episode.episode_index;
            if (after ? episode > *target : episode == *target) {
                return r;
            }
        }
    }
    return row;
}

void ScriptEpisodeTable::select_row_quietly(int row) {
    const QSignalBlocker block(table_);
    if (row >= 0) {
        table_->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void ScriptEpisodeTable::select_episode_quietly(int episode) {
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QTableWidgetItem* cell = table_->item(r, 0);
        if (cell != nullptr && cell->data(Qt::UserRole).toInt() == episode) {
            select_row_quietly(r);
            return;
        }
    }
}

int ScriptEpisodeTable::current_row() const {
    return table_->currentRow();
}

bool ScriptEpisodeTable::has_selected_rows() const {
    return !table_->selectionModel()->selectedRows().isEmpty();
}

std::optional<int> ScriptEpisodeTable::selected_episode_index() const {
    const int row = table_->currentRow();
    if (row < 0 || row >= table_->rowCount()) {
        return std::nullopt;
    }
    const QTableWidgetItem* cell = table_->item(row, 0);
    if (cell == nullptr) {
        return std::nullopt;
    }
    return cell->data(Qt::UserRole).toInt();
}

const ScriptWorkspaceItem* ScriptEpisodeTable::selected_item() const {
    const auto episode = selected_episode_index();
    if (!episode) {
        return nullptr;
    }
    for (const auto& item : items_) {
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
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        if (const QTableWidgetItem* cell = table_->item(row, 0)) {
            const int episode = cell->data(Qt::UserRole).toInt();
            if (std::find(out.begin(), out.end(), episode) == out.end()) {
                out.push_back(episode);
            }
        }
    }
    if (out.empty()) {
        if (const auto episode = selected_episode_index()) {
            out.push_back(*episode);
        }
    }
    return out;
}

} // namespace zorvan
