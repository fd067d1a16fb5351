/*
 * Lets the user build a project's list of licensed chapter ranges in a table and save it as a
 * whole. load() fills the table model from the license service; adding, deleting and editing cells
 * change only the model, and save() checks the rows and replaces the stored ranges. A snapshot of
 * the row keys, taken at each load and successful save, tells whether the table holds unsaved
 * changes. The constructor makes the widgets, but place() must run before the remove button
 * exists.
 */
#include "ui/source/rights_table_editor.h"

#include "services/source/license_service.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/cell_delegate.h"
#include "ui/shell/widgets/rights_table_frame.h"
#include "ui/source/permission_options.h"
#include "ui/source/responsive_permission_row.h"
#include "ui/source/rights_table_model.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <vector>

namespace zorvan {

namespace {

// Used both for the rows and for the table's minimum height in place(), which must agree for the
// promised number of rows to fit.
constexpr int RIGHTS_ROW_HEIGHT = 34;

// A whole number as the table accepts it in a cell (surrounding blanks allowed).
std::optional<int> whole_chapter_number(const QString& text) {
    // " 12 " gives 12, while an empty cell, "3.5" or a number too large for int gives nothing.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The permission columns are edited through their choices only; the chapter columns as text.
CellDelegate::Choices rights_choices_of(int column) {
    // Left empty for the chapter columns, which is how they are told apart from the choice
    // columns.
    CellDelegate::Choices choices;
    if (column == RightsTableModel::COLUMN_ADAPTATION || column == RightsTableModel::COLUMN_REFERENCE) {
        const auto& options =
            column == RightsTableModel::COLUMN_ADAPTATION ? ADAPTATION_OPTIONS() : REFERENCE_OPTIONS();
        for (const auto& option : options) {
            choices.emplace_back(QString::fromUtf8(option.label), QString::fromLatin1(option.code));
        }
    }
    return choices;
}

QComboBox* permission_choices(const std::vector<PermissionOption>& options, const QString& name,
                              QWidget* parent) {
    auto* combo = theme::style_combo(new QComboBox(parent), 180);
    combo->setObjectName(name);
    for (const auto& option : options) {
        // The label is what the user sees, and the code travels as item data, which currentData()
        // returns in update_help and add_range.
        combo->addItem(QString::fromUtf8(option.label), QString::fromLatin1(option.code));
    }
    return combo;
}

} // namespace

RightsTableEditor::RightsTableEditor(const ProjectContext& ctx, std::shared_ptr<LicenseService> licenses,
                                     QWidget* page)
    : QObject(page), ctx_(ctx), licenses_(std::move(licenses)), page_(page) {
    setObjectName(QStringLiteral("rightsTableEditor"));
    start_spin_ = new CompactSpinBox(page);
    start_spin_->setObjectName(QStringLiteral("rangeStart"));
    end_spin_ = new CompactSpinBox(page);
    end_spin_->setObjectName(QStringLiteral("rangeEnd"));
    for (CompactSpinBox* spin : {start_spin_, end_spin_}) {
        // Chapters count from 1, so neither end of a range can be set to 0.
        spin->setRange(1, 999999);
        spin->setValue(1);
    }

    permission_combo_ = permission_choices(ADAPTATION_OPTIONS(), QStringLiteral("adaptationChoice"), page);
    reference_combo_ = permission_choices(REFERENCE_OPTIONS(), QStringLiteral("referenceChoice"), page);
    add_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("添加授权范围"), page));
    add_button_->setEnabled(false); // until the store says there are chapters
    connect(add_button_, &QPushButton::clicked, this, [this] { add_range(); });
    connect(permission_combo_, &QComboBox::currentIndexChanged, this, [this] { update_help(); });
    connect(reference_combo_, &QComboBox::currentIndexChanged, this, [this] { update_help(); });
    permission_row_ = new ResponsivePermissionRow(permission_combo_, reference_combo_, add_button_, page);
    permission_row_->setObjectName(QStringLiteral("permissionRow"));

    help_label_ = new QLabel(page);
    help_label_->setObjectName(QStringLiteral("authorizationHelp"));
    help_label_->setWordWrap(true);
    help_label_->setTextFormat(Qt::PlainText);
    help_label_->setStyleSheet(
        QStringLiteral("background: #eef6ff; color: #2459a9; border: 1px solid #cfe1fa; "
                       "border-radius: 6px; padding: 7px 10px;"));

    model_ = new RightsTableModel(this);
    table_ = new QTableView(page);
    table_->setObjectName(QStringLiteral("rightsTable"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(RightsTableModel::COLUMN_START, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(RightsTableModel::COLUMN_END, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(RightsTableModel::COLUMN_ADAPTATION, QHeaderView::Stretch);
    header->setSectionResizeMode(RightsTableModel::COLUMN_REFERENCE, QHeaderView::Stretch);
    // A view does not take ownership of its delegate, so the table is passed as its parent to have
    // it freed.
    table_->setItemDelegate(new CellDelegate(rights_choices_of, table_));
    table_->verticalHeader()->setDefaultSectionSize(RIGHTS_ROW_HEIGHT);
    table_->setToolTip(
        QStringLiteral("选中一行后点击“删除所选范围”（或右键）删除；删除后点击“确认授权”保存"));
    // Without this policy the view would not send customContextMenuRequested, and the menu below
    // would never open.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& pos) { show_table_menu(pos); });
    // Must come after setModel, which gives the view the selection model that is connected here.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { update_remove_button(); });
    // Rows removed or reset take their selection along without a selectionChanged.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] { update_remove_button(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { update_remove_button(); });

    // The combos were filled before their signals were connected, so the first help text has to be
    // set by hand.
    update_help();
}

// Hands the widgets to the page's layouts: inputs above, the table taking the spare height, and
// the remove button in the footer.
void RightsTableEditor::place(QVBoxLayout* controls, QVBoxLayout* table_area, QHBoxLayout* footer) {
    auto* range_row = new QHBoxLayout();
    range_row->addWidget(new QLabel(QStringLiteral("从第"), page_));
    range_row->addWidget(start_spin_);
    range_row->addWidget(new QLabel(QStringLiteral("章到第"), page_));
    range_row->addWidget(end_spin_);
    range_row->addWidget(new QLabel(QStringLiteral("章"), page_));
    range_row->addStretch(1);
    controls->addLayout(range_row);
    controls->addWidget(permission_row_);
    controls->addWidget(help_label_);

    table_area->addWidget(new RightsTableFrame(table_, page_), 1);
    // Room for the header and a few rows whatever the status line above says (the header's height comes
    // from the frame's sheet, set just above).
    table_->horizontalHeader()->ensurePolished();
    // Adds the header, the wanted rows at 34 px each, the frame's top and bottom edges and 2 px to
    // spare.
    table_->setMinimumHeight(table_->horizontalHeader()->sizeHint().height() +
                             TABLE_MIN_VISIBLE_ROWS * RIGHTS_ROW_HEIGHT + 2 * table_->frameWidth() + 2);
    // Right under the table, so that removing a range needs no hidden menu. Made here, after the page's
    // own footer buttons, so that it follows them in the tab order.
    remove_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("删除所选范围"), page_));
    remove_button_->setToolTip(QStringLiteral("删除表格中选中的授权范围；删除后点击“确认授权”保存"));
    connect(remove_button_, &QPushButton::clicked, this, [this] { delete_range(); });
    footer->addWidget(remove_button_);
    // Sets the button's first state; with nothing selected it starts disabled.
    update_remove_button();
}

void RightsTableEditor::update_remove_button() {
    if (remove_button_ == nullptr) {
        return; // not placed yet
    }
    remove_button_->setEnabled(table_->selectionModel()->hasSelection());
}

void RightsTableEditor::update_help() {
    // Reads the codes, not the labels, because the help texts are keyed by code.
    const QString adaptation = permission_combo_->currentData().toString();
    const QString reference = reference_combo_->currentData().toString();
    help_label_->setText(QStringLiteral("怎么选：") + authorization_help_text(adaptation) +
                         QStringLiteral(" ") + authorization_help_text(reference));
}

void RightsTableEditor::set_chapters_available(bool available) {
    add_button_->setEnabled(available);
    add_button_->setToolTip(available ? QString() : QStringLiteral("请先导入小说，再按章节添加授权范围"));
}

void RightsTableEditor::set_last_chapter(long long chapter_count) {
    // Only the end of the range moves. The lower bound of 1 keeps the value legal for a novel with
    // no chapters: 0 becomes 1, and 120 stays 120.
    end_spin_->setValue(static_cast<int>(std::max<long long>(1, chapter_count)));
}

void RightsTableEditor::load() {
    // Rows are collected before the model is touched, so if the service throws, the table and its
    // snapshot stay as they were. The exception goes on to the caller.
    std::vector<RightsTableModel::Row> rows;
    for (const db::LicenseRange& range : licenses_->list_ranges(ctx_)) {
        rows.push_back({QString::number(range.start_chapter_index), QString::number(range.end_chapter_index),
                        QString::fromStdString(range.adaptation_permission),
                        QString::fromStdString(range.reference_permission)});
    }
    model_->set_rows(std::move(rows));
    // Taken from the model and not from the ranges, so later comparisons are between keys built in
    // the same way.
    stored_rows_ = model_->row_keys();
}

// Appends to the table only; nothing is stored until save().
void RightsTableEditor::add_range() {
    const int start = start_spin_->value();
    const int end = end_spin_->value();
    if (end < start) {
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                           QStringLiteral("结束章节不能小于起始章节，请先调整章节范围。"));
        return;
    }
    for (const RightsTableModel::Row& row : model_->rows()) {
        const auto row_start = whole_chapter_number(row.start);
        const auto row_end = whole_chapter_number(row.end);
        // A cell edited into something that is not a number cannot be compared, so its row is
        // passed over here; save() refuses it later.
        if (!row_start || !row_end) {
            continue;
        }
        // Two ranges overlap when each starts no later than the other ends. Against 5-10, the row
        // 10-12 overlaps because chapter 10 is in both, while 11-12 does not.
        if (start <= *row_end && *row_start <= end) {
            prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("授权范围重复"),
                               QStringLiteral("第 %1-%2 章与已有范围 第 %3-%4 章重叠，不能重复添加。")
                                   .arg(start)
                                   .arg(end)
                                   .arg(*row_start)
                                   .arg(*row_end));
            return;
        }
    }
    // Rows hold text and permission codes, the same form that load() gives them.
    model_->append_row({QString::number(start), QString::number(end),
                        permission_combo_->currentData().toString(),
                        reference_combo_->currentData().toString()});
}

void RightsTableEditor::delete_range(std::optional<int> row) {
    // The menu passes the row it was opened on, while the button passes none and so means the
    // current row; -1 stands for no row at all.
    const int target = row.value_or(table_->currentIndex().isValid() ? table_->currentIndex().row() : -1);
    if (target < 0 || target >= model_->rowCount()) {
        return;
    }
    // The model reports the removal, which refreshes the remove button; the stored ranges change
    // only with the next save().
    model_->removeRows(target, 1);
}

void RightsTableEditor::show_table_menu(const QPoint& pos) {
    const QModelIndex index = table_->indexAt(pos);
    // A click on the empty area below the rows opens no menu.
    if (!index.isValid()) {
        return;
    }
    const int row = index.row();
    // Selecting the row first shows the user which range the menu entry would delete.
    table_->selectRow(row);
    QMenu menu(page_);
    QAction* remove = menu.addAction(QStringLiteral("删除此授权范围"));
    // The position is relative to the viewport, not to the whole table with its header, so the
    // viewport does the mapping. A dismissed menu returns null and deletes nothing.
    if (menu.exec(table_->viewport()->mapToGlobal(pos)) == remove) {
        delete_range(row);
    }
}

// Returns the number of ranges stored, or nothing when the save was refused or failed; the user
// has been told why by then.
std::optional<int> RightsTableEditor::save() {
    std::vector<LicenseRangeInput> ranges;
    int number = 0;
    for (const RightsTableModel::Row& row : model_->rows()) {
        ++number;
        LicenseRangeInput input;
        // Walks over pointers to the two cells so that the address can decide below whether the
        // value is the start or the end.
        for (const QString* text : {&row.start, &row.end}) {
            const auto value = whole_chapter_number(*text);
            if (!value) {
                // Stops at the first bad cell, before anything is written. Rows are numbered from
                // 1 in the message: "x" in the third row is reported for row 3.
                prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                                   QStringLiteral("第%1行的章节序号不是整数：%2").arg(number).arg(*text));
                return std::nullopt;
            }
            (text == &row.start ? input.start_chapter_index : input.end_chapter_index) = *value;
        }
        input.adaptation_permission = row.adaptation.toStdString();
        input.reference_permission = row.reference.toStdString();
        ranges.push_back(std::move(input));
    }
    // The service is not called with an empty list, so deleting all rows and saving leaves the
    // stored ranges as they are.
    if (ranges.empty()) {
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("未设置授权"),
                           QStringLiteral("请至少添加一个授权范围。"));
        return std::nullopt;
    }
    try {
        licenses_->replace_ranges(ctx_, ranges);
        // Reached only if replace_ranges did not throw; after a failure the old snapshot stays,
        // and the edits still count as unsaved.
        stored_rows_ = model_->row_keys();
    } catch (const std::exception& error) {
        // A refusal of the ranges names what is wrong with them; a failed write says what was kept.
        const bool refused = classify_failure(error) == SystemTrouble::none;
        prompter().message(page_, Prompter::Icon::Warning,
                           refused ? QStringLiteral("授权范围有问题") : QStringLiteral("授权范围没有保存"),
                           failure_text(error, QStringLiteral("表格里的修改仍然保留，请稍后再试。")));
        return std::nullopt;
    }
    return static_cast<int>(ranges.size());
}

bool RightsTableEditor::has_unsaved_changes() const {
    // Compares contents and keeps no edit flag, so adding a range and deleting it again leaves
    // nothing unsaved.
    return model_->row_keys() != stored_rows_;
}

void RightsTableEditor::forget_changes() {
    // Makes the present table the new baseline without storing it or restoring the old rows; only
    // later edits count as changes.
    stored_rows_ = model_->row_keys();
}

} // namespace zorvan
