// The shot list of the step-7 page: its rows, their check boxes and the selected row.
#include "ui/storyboard/storyboard_shot_list.h"

#include "ui/shell/check_item_delegate.h"
#include "ui/storyboard/storyboard_labels.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidget>

#include <algorithm>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::truthy;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_of;
using storyboard_ui::UNIT_ROLE;
using storyboard_ui::whole;

namespace {

const Json& advisories_of(const Json& unit) {
    return member(unit, "unit_quality_advisories");
}

// Each row's unit as its first cell keeps it, to be looked at in place (the variant shares it, no copy).
std::vector<QVariant> row_units(const QTableWidget* table) {
    std::vector<QVariant> units;
    units.reserve(static_cast<std::size_t>(table->rowCount()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* first = table->item(row, 0);
        units.push_back(first != nullptr ? first->data(UNIT_ROLE) : QVariant());
    }
    return units;
}

const Json* unit_in(const QVariant& data) {
    return data.metaType() == QMetaType::fromType<Json>() ? static_cast<const Json*>(data.constData())
                                                          : nullptr;
}

} // namespace

StoryboardShotList::StoryboardShotList(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("storyboardShotList"));
}

QTableWidget* StoryboardShotList::build_table(QWidget* parent) {
    table_ = storyboard_ui::read_only_table(
        {QStringLiteral("镜头"), QStringLiteral("核心事件"), QStringLiteral("时长"), QStringLiteral("状态")},
        parent);
    table_->setObjectName(QStringLiteral("storyboardShotTable"));
    // The units' check boxes (batch push and export) take clicks where they are drawn.
    table_->setItemDelegateForColumn(0, new CheckItemDelegate(table_));
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // The other columns are measured once per fill (a series' episode has many shots): not again for
    // every cell that is set.
    for (const int column : {0, 2, 3}) {
        table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
    }
    connect(table_, &QTableWidget::itemSelectionChanged, this, &StoryboardShotList::selection_changed);
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item == nullptr || item->column() != 0) {
            return;
        }
        const Json unit = unit_of(item);
        if (unit.is_object()) {
            emit unit_check_changed(unit, item->checkState() == Qt::Checked);
        }
    });
    return table_;
}

// ---- advisories ----

std::size_t StoryboardShotList::advisory_count(const Json& unit) {
    const Json& advisories = advisories_of(unit);
    return advisories.is_array() ? advisories.size() : 0;
}

QString StoryboardShotList::friendly_advisory(const Json& advisory) {
    if (!advisory.is_object()) {
        return q(text::trim(scalar_form(advisory)));
    }
    const std::string code = scalar_form(member(advisory, "code"));
    for (const auto& [known, label] : StoryboardLabels::ADVISORY_LABELS()) {
        if (known == code) {
            return label;
        }
    }
    return q(text::trim(scalar_form(member(advisory, "message"))));
}

QString StoryboardShotList::advisory_summary(const Json& unit, std::optional<int> limit) {
    QStringList labels;
    const Json& advisories = advisories_of(unit);
    if (advisories.is_array()) {
        for (const Json& advisory : advisories) {
            const QString label = friendly_advisory(advisory);
            if (!label.isEmpty() && !labels.contains(label)) {
                labels << label;
            }
        }
    }
    QStringList lines{QStringLiteral("检测到以下可优化问题：")};
    const int shown = limit ? std::min<int>(std::max(*limit, 0), static_cast<int>(labels.size()))
                            : static_cast<int>(labels.size());
    for (int i = 0; i < shown; ++i) {
        lines << QStringLiteral("%1. %2").arg(i + 1).arg(labels[i]);
    }
    if (limit && labels.size() > shown) {
        lines << QStringLiteral("其余%1项请点击AI智能优化本单元查看。").arg(labels.size() - shown);
    }
    lines << QStringLiteral("这些问题不影响继续生成，可一键定向修正。");
    return lines.join(QLatin1Char('\n'));
}

// ---- filling ----

bool StoryboardShotList::begin_fill(const std::vector<const Json*>& units, long long episode_index) {
    // The same units in the same order as the rows show (the episode shown, after an edit of it): the rows
    // stay and only what changed in them is set, so that only that is painted again.
    bool kept = rows_episode_ == episode_index && table_->rowCount() == static_cast<int>(units.size());
    if (kept) {
        const std::vector<QVariant> shown = row_units(table_);
        for (std::size_t row = 0; kept && row < units.size(); ++row) {
            const Json* unit = unit_in(shown[row]);
            kept = unit != nullptr && member(*unit, "unit_index") == member(*units[row], "unit_index");
        }
    }
    const QSignalBlocker blocker(table_);
    if (kept) {
        // Selected again afterwards, which shows the selected shot anew.
        table_->clearSelection();
    } else {
        table_->setRowCount(0);
    }
    return kept;
}

void StoryboardShotList::fill(const std::vector<const Json*>& shown, long long episode_index,
                              const std::set<UnitKey>& ticked, bool kept) {
    const QSignalBlocker blocker(table_);
    const std::vector<QVariant> kept_units = kept ? row_units(table_) : std::vector<QVariant>();
    const auto row_unit = [&kept_units](std::size_t row) { return unit_in(kept_units[row]); };
    // The units come annotated for display (by the read that brought them, or as a run delivered them).
    // The table is filled in one pass, its rows made at once and its columns measured once at the end
    // (painting waits for the new rows; kept rows repaint only the cells that change, as turning
    // painting back on would repaint them all).
    if (!kept) {
        table_->setUpdatesEnabled(false);
        table_->setRowCount(static_cast<int>(shown.size()));
    }
    bool measured_changed = !kept;
    // A kept cell is given only what differs (each change repaints the cell).
    const auto cell = [&](int row, int column, const QString& text, bool measured) {
        QTableWidgetItem* item = table_->item(row, column);
        if (item == nullptr) {
            item = new QTableWidgetItem(text);
            table_->setItem(row, column, item);
        } else if (item->text() != text) {
            item->setText(text);
            measured_changed = measured_changed || measured;
        }
        return item;
    };
    for (std::size_t at = 0; at < shown.size(); ++at) {
        const Json& unit = *shown[at];
        const int row = static_cast<int>(at);
        const long long duration = unit_duration(unit);
        const Json& raw_index = member(unit, "unit_index");
        QTableWidgetItem* shot =
            cell(row, 0,
                 QStringLiteral("第%1个%2秒单元")
                     .arg(raw_index.is_null() ? QStringLiteral("?") : q(scalar_form(raw_index)))
                     .arg(duration),
                 true);
        if (!kept || *row_unit(at) != unit) {
            shot->setData(UNIT_ROLE, QVariant::fromValue(unit));
        }
        if (!(shot->flags() & Qt::ItemIsUserCheckable)) {
            shot->setFlags(shot->flags() | Qt::ItemIsUserCheckable);
        }
        const Qt::CheckState check =
            ticked.count({episode_index, whole(raw_index)}) > 0 ? Qt::Checked : Qt::Unchecked;
        if (shot->data(Qt::CheckStateRole).isNull() || shot->checkState() != check) {
            shot->setCheckState(check);
        }
        cell(row, 1, q(scalar_form(member(unit, "core_event"))), false);
        cell(row, 2, QStringLiteral("%1秒").arg(duration), true);
        const std::size_t advisories = advisory_count(unit);
        QString status = QStringLiteral("请先准备资产");
        QString tip;
        if (advisories > 0) {
            status = QStringLiteral("建议智能优化（%1项）").arg(advisories);
            tip = advisory_summary(unit);
        } else if (truthy(member(member(unit, "checks"), "assets_bound"))) {
            status = QStringLiteral("可制作视频");
        }
        QTableWidgetItem* status_item = cell(row, 3, status, true);
        if (status_item->toolTip() != tip) {
            status_item->setToolTip(tip);
        }
    }
    if (measured_changed) {
        for (const int column : {0, 2, 3}) {
            table_->resizeColumnToContents(column);
        }
    }
    if (!kept) {
        table_->setUpdatesEnabled(true);
    }
    rows_episode_ = episode_index;
}

// ---- rows and selection ----

int StoryboardShotList::row_count() const {
    return table_->rowCount();
}

int StoryboardShotList::current_row() const {
    return table_->currentRow();
}

Json StoryboardShotList::unit_at(int row) const {
    return unit_of(table_->item(row, 0));
}

void StoryboardShotList::select_row(int row, bool quietly) {
    const QSignalBlocker blocker(quietly ? table_ : nullptr);
    table_->selectRow(row);
}

bool StoryboardShotList::select_unit(long long unit_index) {
    for (int row = 0; row < table_->rowCount(); ++row) {
        const Json unit = unit_of(table_->item(row, 0));
        if (unit.is_object() && whole(member(unit, "unit_index")) == unit_index) {
            table_->selectRow(row);
            return true;
        }
    }
    return false;
}

void StoryboardShotList::highlight_unit(const std::function<bool(const Json&)>& which) {
    const QSignalBlocker blocker(table_);
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (which(unit_of(table_->item(row, 0)))) {
            table_->selectRow(row);
            break;
        }
    }
}

void StoryboardShotList::update_unit(const std::function<bool(Json&)>& change) {
    for (int row = 0; row < table_->rowCount(); ++row) {
        QTableWidgetItem* item = table_->item(row, 0);
        Json unit = unit_of(item);
        if (change(unit)) {
            const QSignalBlocker blocker(table_);
            item->setData(UNIT_ROLE, QVariant::fromValue(unit));
            break;
        }
    }
}

std::vector<Json> StoryboardShotList::checked_units() const {
    std::vector<Json> units;
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QTableWidgetItem* item = table_->item(row, 0);
        if (item != nullptr && item->checkState() == Qt::Checked) {
            Json unit = unit_of(item);
            if (unit.is_object()) {
                units.push_back(std::move(unit));
            }
        }
    }
    return units;
}

void StoryboardShotList::set_all_checked(bool ticked) {
    const QSignalBlocker blocker(table_);
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (QTableWidgetItem* item = table_->item(row, 0)) {
            item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        }
    }
}

int StoryboardShotList::scroll() const {
    return table_->verticalScrollBar()->value();
}

void StoryboardShotList::set_scroll(int value) {
    table_->verticalScrollBar()->setValue(value);
}

void StoryboardShotList::fit_list(bool header_collapsed) {
    table_->setMinimumHeight(storyboard_ui::list_minimum_height(table_, header_collapsed ? 3 : 1));
}

} // namespace zorvan
