// The rows of the step-7 shot list as a table model.
#include "ui/storyboard/storyboard_shot_list_model.h"

#include "ui/shell/json_metatype.h"
#include "ui/storyboard/storyboard_labels.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QStringList>

#include <algorithm>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::truthy;
using storyboard_ui::unit_duration;
using storyboard_ui::UNIT_ROLE;
using storyboard_ui::whole;

namespace {

// The position in this array is the column number. data, flags and setData name columns 0 and 3 as
// plain numbers for the check box, the unit and the status tooltip, and MEASURED follows the same
// order, so moving a column means changing all of them together.
const std::array<QString, StoryboardShotListModel::COLUMNS> HEADERS{
    QStringLiteral("镜头"), QStringLiteral("核心事件"), QStringLiteral("时长"), QStringLiteral("状态")};

// The value may be of any JSON type, so callers test is_array before they count or loop.
const Json& advisories_of(const Json& unit) {
    return member(unit, "unit_quality_advisories");
}

// The columns measured to their contents after a fill.
constexpr std::array<bool, StoryboardShotListModel::COLUMNS> MEASURED{true, false, true, true};

} // namespace

// ---- advisories ----

std::size_t StoryboardShotListModel::advisory_count(const Json& unit) {
    const Json& advisories = advisories_of(unit);
    // Entries are counted as stored, while advisory_summary drops empty and repeated labels. Three
    // advisories of which two share a code count as 3 but are listed as two lines.
    return advisories.is_array() ? advisories.size() : 0;
}

// Tries the sources in order: an advisory that is not an object gives its own text, a known code
// gives its label, and an unknown code falls back to the trimmed message. The result can be empty,
// which advisory_summary skips.
QString StoryboardShotListModel::friendly_advisory(const Json& advisory) {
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

QString StoryboardShotListModel::advisory_summary(const Json& unit, std::optional<int> limit) {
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
    // A negative limit counts as 0 and a large one stops at the number of labels. With three
    // labels, a limit of 1 lists one and the closing count says 2 more, while a limit of 5 lists
    // all three and adds no such line.
    const int shown = limit ? std::min<int>(std::max(*limit, 0), static_cast<int>(labels.size()))
                            : static_cast<int>(labels.size());
    for (int i = 0; i < shown; ++i) {
        // The label is put in last, so a percent sign followed by a digit inside it is not taken
        // for a place marker.
        lines << QStringLiteral("%1. %2").arg(i + 1).arg(labels[i]);
    }
    if (limit && labels.size() > shown) {
        lines << QStringLiteral("其余%1项请点击AI智能优化本单元查看。").arg(labels.size() - shown);
    }
    lines << QStringLiteral("这些问题不影响继续生成，可一键定向修正。");
    return lines.join(QLatin1Char('\n'));
}

// ---- the rows ----

StoryboardShotListModel::StoryboardShotListModel(QObject* parent) : QAbstractTableModel(parent) {}

int StoryboardShotListModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so any valid parent answers 0; the bounds checks in this class
    // use the default, invalid parent.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int StoryboardShotListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QVariant StoryboardShotListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMNS) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.texts[static_cast<std::size_t>(index.column())];
    case Qt::ToolTipRole:
        return index.column() == 3 ? QVariant(row.status_tip) : QVariant();
    case Qt::CheckStateRole:
        // Only the first column answers this role. A valid value in another column would make the
        // view draw a check box there too.
        return index.column() == 0 ? QVariant(static_cast<int>(row.checked ? Qt::Checked : Qt::Unchecked))
                                   : QVariant();
    case UNIT_ROLE:
        return index.column() == 0 ? QVariant::fromValue(row.unit) : QVariant();
    default:
        return {};
    }
}

QVariant StoryboardShotListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMNS) {
        return HEADERS[static_cast<std::size_t>(section)];
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags StoryboardShotListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Without the checkable flag the view's delegate would not turn a click on the box into a
    // setData call.
    return index.column() == 0 ? flags | Qt::ItemIsUserCheckable : flags;
}

bool StoryboardShotListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0 || index.row() >= rowCount()) {
        return false;
    }
    Row& row = rows_[static_cast<std::size_t>(index.row())];
    // Only Qt::Checked ticks the row; any other state, a partial one included, unticks it.
    row.checked = static_cast<Qt::CheckState>(value.toInt()) == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (row.unit.is_object()) {
        // Emitted only here, after the row holds its new state. set_units and set_all_checked
        // write the flag directly, so ticks set by the program do not come back as the user's.
        emit unit_check_changed(row.unit, row.checked);
    }
    return true;
}

StoryboardShotListModel::Row StoryboardShotListModel::row_of(const Json& unit, long long episode_index,
                                                             const std::set<UnitKey>& ticked,
                                                             bool with_unit) {
    Row row;
    if (with_unit) {
        row.unit = unit;
    }
    const long long duration = unit_duration(unit);
    const Json& raw_index = member(unit, "unit_index");
    // A unit whose index reads 3 and whose duration is 8 becomes "第3个8秒单元"; a null index shows as
    // "?".
    row.texts[0] = QStringLiteral("第%1个%2秒单元")
                       .arg(raw_index.is_null() ? QStringLiteral("?") : q(scalar_form(raw_index)))
                       .arg(duration);
    row.texts[1] = q(scalar_form(member(unit, "core_event")));
    row.texts[2] = QStringLiteral("%1秒").arg(duration);
    const std::size_t advisories = advisory_count(unit);
    // The states have an order: advisories come before bound assets, and this text stays when
    // neither applies. A unit with bound assets and two advisories therefore reads "建议智能优化（2项）".
    // The tooltip is filled only in the advisory case.
    row.texts[3] = QStringLiteral("请先准备资产");
    if (advisories > 0) {
        row.texts[3] = QStringLiteral("建议智能优化（%1项）").arg(advisories);
        row.status_tip = advisory_summary(unit);
    } else if (truthy(member(member(unit, "checks"), "assets_bound"))) {
        row.texts[3] = QStringLiteral("可制作视频");
    }
    row.checked = ticked.count({episode_index, whole(raw_index)}) > 0;
    return row;
}

// Compares the episode, the number of rows and each unit_index by position, nothing else. Units
// with edited contents still count as the same rows, and set_units then finds the differences cell
// by cell.
bool StoryboardShotListModel::shows(const std::vector<const Json*>& units, long long episode_index) const {
    if (episode_index_ != episode_index || rows_.size() != units.size()) {
        return false;
    }
    for (std::size_t at = 0; at < units.size(); ++at) {
        if (member(rows_[at].unit, "unit_index") != member(*units[at], "unit_index")) {
            return false;
        }
    }
    return true;
}

void StoryboardShotListModel::clear() {
    // With no rows the range would run from 0 to -1, which beginRemoveRows does not accept.
    if (rows_.empty()) {
        return;
    }
    beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
    rows_.clear();
    endRemoveRows();
}

bool StoryboardShotListModel::set_units(const std::vector<const Json*>& units, long long episode_index,
                                        const std::set<UnitKey>& ticked) {
    // Has to be asked before episode_index_ is overwritten, because shows compares against the
    // episode of the old rows.
    const bool kept = shows(units, episode_index);
    episode_index_ = episode_index;
    if (!kept) {
        clear();
        // Returns before beginInsertRows, which would otherwise get a last row of -1.
        if (units.empty()) {
            return true;
        }
        beginInsertRows(QModelIndex(), 0, static_cast<int>(units.size()) - 1);
        rows_.reserve(units.size());
        for (const Json* unit : units) {
            rows_.push_back(row_of(*unit, episode_index, ticked));
        }
        endInsertRows();
        return true;
    }
    // A kept row reports the cells that read differently, in one change from the first to the last.
    bool measured_changed = false;
    for (std::size_t at = 0; at < units.size(); ++at) {
        // The unit is copied only when it differs from the row's: most rows of a refill are unchanged.
        Row fresh = row_of(*units[at], episode_index, ticked, false);
        Row& row = rows_[at];
        const bool unit_changed = *units[at] != row.unit;
        // Starts as an empty range that changed() widens. Differences in columns 1 and 3 give
        // first 1 and last 3, so column 2 is reported along with them; last stays -1 when nothing
        // differs.
        int first = COLUMNS;
        int last = -1;
        const auto changed = [&first, &last](int column) {
            first = std::min(first, column);
            last = std::max(last, column);
        };
        for (int column = 0; column < COLUMNS; ++column) {
            if (fresh.texts[static_cast<std::size_t>(column)] !=
                row.texts[static_cast<std::size_t>(column)]) {
                changed(column);
                measured_changed = measured_changed || MEASURED[static_cast<std::size_t>(column)];
            }
        }
        // The unit and the check box are both served by the first column, so a change there is
        // reported even when every text reads the same.
        if (unit_changed || fresh.checked != row.checked) {
            changed(0);
        }
        // The tooltip can change under an unchanged status text: two advisories replaced by two
        // others still read as 2 items.
        if (fresh.status_tip != row.status_tip) {
            changed(3);
        }
        // fresh was built without its unit, so it takes the new one or gets the row's own back.
        // This must come before the row is overwritten, or an unchanged unit would be lost.
        fresh.unit = unit_changed ? *units[at] : std::move(row.unit);
        row = std::move(fresh);
        if (last >= 0) {
            const int at_row = static_cast<int>(at);
            // Sent once the row is complete, since views may read data() straight from the signal.
            // No roles are named, so all of them count as changed.
            emit dataChanged(index(at_row, first), index(at_row, last));
        }
    }
    return measured_changed;
}

const Json& StoryboardShotListModel::unit(int row) const {
    // Gives the returned reference something lasting to point to when the row is out of range. A
    // reference to a real row holds only until the rows are changed.
    static const Json none;
    return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)].unit : none;
}

void StoryboardShotListModel::replace_unit(int row, Json unit) {
    if (row < 0 || row >= rowCount()) {
        return;
    }
    rows_[static_cast<std::size_t>(row)].unit = std::move(unit);
    // Texts, tooltip and tick keep their old values. The next set_units builds them from the units
    // it is given and reports whatever then differs.
    emit dataChanged(index(row, 0), index(row, 0), {UNIT_ROLE});
}

bool StoryboardShotListModel::checked(int row) const {
    return row >= 0 && row < rowCount() && rows_[static_cast<std::size_t>(row)].checked;
}

void StoryboardShotListModel::set_all_checked(bool ticked) {
    for (Row& row : rows_) {
        row.checked = ticked;
    }
    if (!rows_.empty()) {
        // One signal covers the whole check column, and unit_check_changed is not emitted for the
        // rows.
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    }
}

} // namespace zorvan
