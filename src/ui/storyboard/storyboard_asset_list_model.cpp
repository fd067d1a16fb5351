// The rows of the step-7 asset list as a table model.
#include "ui/storyboard/storyboard_asset_list_model.h"

#include "services/storyboard/storyboard_asset_service.h"
#include "ui/storyboard/storyboard_labels.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <algorithm>
#include <map>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;

namespace {

// Turns one shot's JSON bindings into finished cell texts and serves them to a table view. The
// fill method builds a complete new row list first and then compares it with the rows on display:
// the same shot key and the same positions in the same order lead to in-place updates, anything
// else to a removal followed by an insertion. The view reads the prepared texts through data(), so
// no JSON is touched while painting. Each row carries the index of its binding in the shot's
// asset_bindings, which position() hands back to a caller that needs the binding itself.
const std::array<QString, StoryboardAssetListModel::COLUMNS> HEADERS{
    QStringLiteral("参考"),     QStringLiteral("类型"),     QStringLiteral("名称"),
    QStringLiteral("资产用途"), QStringLiteral("剧情状态"), QStringLiteral("准备状态")};

// The columns whose texts are also their tips.
constexpr int FIRST_TIPPED_COLUMN = 2;

std::string upper_code(const Json& value) {
    return text::to_upper(scalar_form(value));
}

// Positions in `own` of the bindings a selector returned (the selectors hand out the list's own
// elements, so identity, not equality, tells two equal bindings apart).
std::vector<std::size_t> positions_of(const Json& own, const storyboard::BindingRefs& refs) {
    // The result follows the order of `refs`, not that of `own`: refs to elements 4 and 1 give {4,
    // 1}. A ref that points outside `own` is left out without notice.
    std::vector<std::size_t> positions;
    if (!own.is_array()) {
        return positions;
    }
    for (const Json* ref : refs) {
        for (std::size_t i = 0; i < own.size(); ++i) {
            // Addresses are compared, so the refs must come from this very array. Refs into a copy
            // of the shot would match nothing, even with equal contents.
            if (&own[i] == ref) {
                positions.push_back(i);
                break;
            }
        }
    }
    return positions;
}

} // namespace

StoryboardAssetListModel::StoryboardAssetListModel(QObject* parent) : QAbstractTableModel(parent) {}

int StoryboardAssetListModel::rowCount(const QModelIndex& parent) const {
    // A table is flat: a valid parent is a cell, and cells have no child rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int StoryboardAssetListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QVariant StoryboardAssetListModel::data(const QModelIndex& index, int role) const {
    // Both bounds are checked before the casts below turn row and column into array indexes.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMNS) {
        return {};
    }
    const QString& text =
        rows_[static_cast<std::size_t>(index.row())].cells[static_cast<std::size_t>(index.column())];
    switch (role) {
    case Qt::DisplayRole:
        return text;
    case Qt::ToolTipRole:
        // Columns 0 and 1 have no tip; 2 to 5 repeat their cell text.
        return index.column() >= FIRST_TIPPED_COLUMN ? QVariant(text) : QVariant();
    default:
        return {};
    }
}

QVariant StoryboardAssetListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMNS) {
        return HEADERS[static_cast<std::size_t>(section)];
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags StoryboardAssetListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

std::optional<std::size_t> StoryboardAssetListModel::position(int row) const {
    // An invalid QModelIndex has row -1, so a caller may pass the row of a missing current index
    // and gets nothing back.
    if (row < 0 || row >= rowCount()) {
        return std::nullopt;
    }
    return rows_[static_cast<std::size_t>(row)].position;
}

void StoryboardAssetListModel::clear() {
    // The key goes before the early return, so that after a clear() the next fill() cannot take
    // its rows for those of the shot shown before, even if there were no rows to remove.
    rows_unit_.reset();
    // With no rows the last row would be -1, which is not a valid range for beginRemoveRows.
    if (rows_.empty()) {
        return;
    }
    beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
    rows_.clear();
    endRemoveRows();
}

// Builds the rows in the order of `positions`, then decides whether the present rows can stay.
// Rows are kept only with a unit_key: without one, each call replaces them.
bool StoryboardAssetListModel::fill(const Json& unit, const std::vector<std::size_t>& positions,
                                    const QString& filter, std::optional<UnitKey> unit_key) {
    std::vector<Row> rows;
    const Json& own = member(unit, "asset_bindings");
    if (own.is_array()) {
        std::map<std::size_t, int> numbers; // position in the unit -> N of 图N
        // Numbers are given over the whole shot before the filter is applied, so a filtered list
        // keeps the numbers of the full one. With `shown` as {4, 1}, the binding at 4 is 图1 and
        // the one at 1 is 图2, even if just the latter passes the filter.
        const std::vector<std::size_t> shown =
            positions_of(own, StoryboardAssetService::assets_for_video_prompt(unit));
        for (std::size_t i = 0; i < shown.size(); ++i) {
            numbers.emplace(shown[i], static_cast<int>(i) + 1);
        }
        for (const std::size_t position : positions) {
            // A position past the end of this shot's bindings is skipped, not reported.
            if (position >= own.size()) {
                continue;
            }
            const Json& binding = own[position];
            const std::string type = upper_code(member(binding, "asset_type"));
            // Both prefixes are five characters long, hence mid(5): "type:PROP" leaves "PROP". The
            // binding's type is upper-cased first, so the filter has to carry its type in
            // capitals; names are compared trimmed but with their case.
            if (filter.startsWith(QLatin1String("type:")) && q(type) != filter.mid(5)) {
                continue;
            }
            if (filter.startsWith(QLatin1String("name:")) &&
                q(text::trim(scalar_form(member(binding, "name")))) != filter.mid(5)) {
                continue;
            }
            QString reference;
            // The order of these cases matters: a character master shows its own text even if it
            // also has a number, and the lookup of a number is reached only by bindings that
            // require a reference.
            if (upper_code(member(binding, "asset_role")) == "CHARACTER_MASTER") {
                reference = QStringLiteral("人物母版");
            } else if (!StoryboardAssetService::_asset_requires_reference(binding)) {
                reference = QStringLiteral("—");
            } else if (const auto found = numbers.find(position); found != numbers.end()) {
                reference = QStringLiteral("图%1").arg(found->second);
            } else {
                reference = QStringLiteral("本单元未出镜");
            }
            const std::string role = upper_code(member(binding, "asset_role"));
            const std::string decision = scalar_form(member(binding, "decision"));
            // The use falls back in steps: the label of the role, then the label of the decision,
            // then the decision as it is stored.
            const QString use =
                StoryboardLabels::known_label(StoryboardLabels::ROLE_LABELS(), role)
                    .value_or(StoryboardLabels::known_label(StoryboardLabels::DECISION_LABELS(),
                                                            text::to_upper(decision))
                                  .value_or(q(decision)));
            // An unknown type shows its stored spelling, not the upper-cased form used for the
            // lookup.
            const QString type_text = StoryboardLabels::known_label(StoryboardLabels::TYPE_LABELS(), type)
                                          .value_or(q(scalar_form(member(binding, "asset_type"))));
            const std::string status = scalar_form(member(binding, "preparation_status"));
            rows.push_back(
                Row{position,
                    {reference, type_text, q(scalar_form(member(binding, "name"))), use,
                     q(scalar_form(member(binding, "state_name"))),
                     StoryboardLabels::label_for(StoryboardLabels::PREPARATION_LABELS(), status)}});
        }
    }

    // The same bindings of the same shot as the rows show (the shot shown again after an edit of it): the
    // rows stay, with their selection and scroll, and each row reports the cells that read differently, so
    // that only they are painted again.
    bool kept = unit_key && rows_unit_ == unit_key && rows_.size() == rows.size();
    // Positions are compared pairwise, so a changed order counts as different rows: {0, 2} against
    // {2, 0} has the same size and is still replaced.
    for (std::size_t at = 0; kept && at < rows.size(); ++at) {
        kept = rows_[at].position == rows[at].position;
    }
    if (!kept) {
        // This also drops the old key, so the new one can be set only afterwards. It stays empty
        // when the shot has no array of bindings.
        clear();
        rows_unit_ = own.is_array() ? unit_key : std::nullopt;
        // The insertion is announced only for a non-empty list, as the last row would otherwise be
        // -1.
        if (!rows.empty()) {
            beginInsertRows(QModelIndex(), 0, static_cast<int>(rows.size()) - 1);
            rows_ = std::move(rows);
            endInsertRows();
        }
        return false;
    }
    // Finds the outermost changed columns of each row. If cells 0 and 3 differ, one signal covers
    // columns 0 to 3, with the unchanged 1 and 2 in between; a row without differences sends none.
    for (std::size_t at = 0; at < rows.size(); ++at) {
        int first = COLUMNS;
        int last = -1;
        for (int column = 0; column < COLUMNS; ++column) {
            const auto cell = static_cast<std::size_t>(column);
            if (rows[at].cells[cell] != rows_[at].cells[cell]) {
                first = std::min(first, column);
                last = std::max(last, column);
            }
        }
        if (last >= 0) {
            // The new texts are stored before the signal, because a view may call data() as soon
            // as it receives it.
            rows_[at] = std::move(rows[at]);
            const int row = static_cast<int>(at);
            emit dataChanged(index(row, first), index(row, last), {Qt::DisplayRole, Qt::ToolTipRole});
        }
    }
    return true;
}

} // namespace zorvan
