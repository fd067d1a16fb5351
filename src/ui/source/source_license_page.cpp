/*
 * Drives step 1: importing the novel, setting which chapter ranges may be used, and starting or
 * watching the build of the story archive. The stored state fills the widgets first; imports then
 * run on a worker and archive builds in a shared task manager, and both report back through
 * signals. Saving checks the table, replaces the stored ranges and leaves a reading plan that the
 * archive build needs, so a build starts only after a successful save. A build is either attached
 * to, by the manager's signals, or followed by polling its task row, and `attached_` tells which.
 */
#include "ui/source/source_license_page.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/workflow_task_service.h"
#include "services/source/license_service.h"
#include "services/source/story_context_service.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/background_call.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/rounded_table_frame.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/source/source_import_worker.h"
#include "ui/source/story_archive_task_manager.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace zorvan {

using theme::style_accent_button;
using theme::style_combo;
using theme::style_primary_button;
using theme::style_progress_bar;
using theme::style_secondary_button;

namespace {

// Shared by the delegate, the row readers and the writers. The header titles are a plain list in
// the same order, so a column that moves has to move there too.
constexpr int COLUMN_START = 0;
constexpr int COLUMN_END = 1;
constexpr int COLUMN_ADAPTATION = 2;
constexpr int COLUMN_REFERENCE = 3;
// Used both as the height of a row and in the table's minimum height, so that the promised number
// of rows really fits.
constexpr int TABLE_ROW_HEIGHT = 34;

const QString IMPORT_TOOLTIP_OPEN = QStringLiteral("导入当前项目使用的 TXT 或 DOCX 小说原文。");
const QString IMPORT_TOOLTIP_LOCKED = QStringLiteral("当前项目已导入小说；如需导入其他小说，请新建项目。");
// The key under which build tasks are created and looked up again. The page finds a build of
// another copy of the program only because the same text is used in each place.
const QString ARCHIVE_TASK_TYPE = QStringLiteral("STORY_SOURCE_ARCHIVE");

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// A column other than the adaptation one gets the reference choices, so this is meant for the two
// permission columns.
const std::vector<PermissionOption>& options_of_column(int column) {
    return column == COLUMN_ADAPTATION ? ADAPTATION_OPTIONS() : REFERENCE_OPTIONS();
}

// A code that is not in the list comes back unchanged, so a stored row with an unfamiliar code
// still shows something in its cell.
QString label_of(const std::vector<PermissionOption>& options, const QString& code) {
    for (const auto& option : options) {
        if (code == QLatin1String(option.code)) {
            return QString::fromUtf8(option.label);
        }
    }
    return code;
}

// A whole number as the page accepts it in a table cell (surrounding blanks allowed).
std::optional<int> whole_number(const QString& text) {
    // The text must be a number as a whole: " 12 " gives 12, while "12a", "1.5", an empty cell and
    // a number too large for an int give nothing.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Cell editors: permission cells are edited through a list of their choices only, so the label shown and
// the code stored under it can never disagree. Every editor fills its cell exactly: the application's
// control sheet gives combo boxes and line edits a height and padding that would spill over the row.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Permission cells get a closed list with the label as text and the code as item data, which
    // setEditorData() and setModelData() rely on. Chapter cells keep Qt's own editor, and the
    // other two methods recognise them by the failed cast to a combo box.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = nullptr;
        if (index.column() == COLUMN_ADAPTATION || index.column() == COLUMN_REFERENCE) {
            auto* combo = new QComboBox(parent);
            for (const auto& option_row : options_of_column(index.column())) {
                combo->addItem(QString::fromUtf8(option_row.label), QString::fromLatin1(option_row.code));
            }
            editor = combo;
        } else {
            editor = QStyledItemDelegate::createEditor(parent, option, index);
        }
        if (editor != nullptr) {
            editor->setMinimumSize(0, 0);
            editor->setStyleSheet(QStringLiteral("QComboBox, QLineEdit { min-height: 0px; padding: 0px 6px;"
                                                 " border-radius: 4px; }"));
        }
        return editor;
    }

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* combo = qobject_cast<QComboBox*>(editor);
        if (combo == nullptr) {
            QStyledItemDelegate::setEditorData(editor, index);
            return;
        }
        // findData() gives -1 for a code that the list does not hold; that becomes 0, the first
        // choice.
        const int found = combo->findData(index.data(Qt::UserRole).toString());
        combo->setCurrentIndex(std::max(0, found));
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* combo = qobject_cast<QComboBox*>(editor);
        if (combo == nullptr) {
            QStyledItemDelegate::setModelData(editor, model, index);
            return;
        }
        // A table widget item keeps its roles apart, so the code and the label are written one
        // after the other. With the label alone the cell would look changed while
        // read_permission() went on returning the old code.
        model->setData(index, combo->currentData().toString(), Qt::UserRole);
        model->setData(index, combo->currentText(), Qt::DisplayRole);
    }
};

// The archive status line shows its whole text up to a few lines, then scrolls: a long failure report
// must not push the rights table below it out of sight.
class StatusLineArea : public QScrollArea {
public:
    static constexpr int MAX_LINES = 3;

    StatusLineArea(QLabel* label, QWidget* parent) : QScrollArea(parent), label_(label) {
        setObjectName(QStringLiteral("archiveStatusArea"));
        setFrameShape(QFrame::NoFrame);
        // The label follows the viewport's width, which is what makes its text wrap instead of
        // running out to the side.
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The fixed vertical policy gives the area exactly the height of sizeHint(). A longer text
        // therefore changes nothing on screen until refit() makes the layout ask for the hint
        // again.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setStyleSheet(
            QStringLiteral("QScrollArea#archiveStatusArea { background: transparent; border: none; }"));
        setWidget(label);
        viewport()->setAutoFillBackground(false);
        label->setAutoFillBackground(false);
    }

    // Call after the label's text changed.
    void refit() { updateGeometry(); }

    QSize sizeHint() const override {
        // The width the label gets once the scroll bar, if any, has taken its share.
        const int width = std::max(1, viewport()->width() - verticalScrollBar()->sizeHint().width());
        const int wanted = label_->heightForWidth(width);
        // A text of one line gets one line's height, one of two lines gets two, and one of seven
        // lines gets the height of MAX_LINES and scrolls.
        return {QScrollArea::sizeHint().width(),
                std::clamp(wanted, lines_height(1), lines_height(MAX_LINES))};
    }
    // The page body scrolls when the window is short, so the line keeps every line it shows.
    QSize minimumSizeHint() const override {
        return {QScrollArea::minimumSizeHint().width(), sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // Only another width wraps the text differently. A change of height alone comes from the
        // layout itself and needs no new hint.
        if (event->oldSize().width() != event->size().width()) {
            updateGeometry();
        }
    }

private:
    // The height of `count` lines as the label lays them out. Chinese lines are taller than the font's
    // own line spacing (their glyphs come from a fallback font), so measure lines of Chinese text.
    int lines_height(int count) const {
        QStringList lines;
        for (int i = 0; i < count; ++i) {
            lines << QStringLiteral("原A");
        }
        // The rectangle is far larger than the text, so nothing wraps and the height comes from
        // the line breaks alone: a count of 3 measures three short lines joined by two breaks.
        return label_->fontMetrics()
            .boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft | Qt::TextWordWrap,
                          lines.join(QLatin1Char('\n')))
            .height();
    }

    // Belongs to the scroll area once setWidget() has taken it, and so lives as long as this
    // object does.
    QLabel* label_;
};

// Fades the bottom edge of a scroll area's view into the panel while more lies below, so that the cut
// through a half-shown row reads as "scroll for more".
class BottomFade : public QWidget {
public:
    static constexpr int HEIGHT = 16;

    explicit BottomFade(QWidget* parent) : QWidget(parent) {
        // The strip lies over the controls at the bottom of the view; clicks and wheel turns have
        // to pass through it to them.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The colour is looked up at each paint, so a change of theme shows at the next one. The
        // clear end is the panel colour with alpha 0, which lets the strip fade without a tint. At
        // a height of 16 the panel colour is solid from 12 pixels down.
        const QColor panel = theme::painted_color("background", QColor(0xff, 0xff, 0xff));
        QColor clear = panel;
        clear.setAlpha(0);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0.0, clear);
        gradient.setColorAt(0.75, panel);
        QPainter(this).fillRect(rect(), gradient);
    }
};

// The parts above the rights table (import, status line, range and permission controls, help) in a
// scroll area: as tall as they need while the window has room, and the first to give up height when it
// has not, so that the smallest window still shows the table's few rows and the buttons below it.
class UpperPartsScroll : public QScrollArea {
public:
    explicit UpperPartsScroll(QWidget* parent) : QScrollArea(parent) {
        setObjectName(QStringLiteral("sourcePageScrollArea"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Sized here, not by QScrollArea: its resizable mode holds every part at its preferred height.
        setWidgetResizable(false);
        // Transparent over the body's panel, in either theme.
        viewport()->setObjectName(QStringLiteral("sourcePageScrollViewport"));
        viewport()->setAutoFillBackground(false);
        setStyleSheet(
            QStringLiteral("QScrollArea#sourcePageScrollArea { background: transparent; border: none; }"
                           "QWidget#sourcePageScrollViewport, QWidget#sourcePageScrollContent"
                           " { background: transparent; }"));
        auto* content = new QWidget();
        content->setObjectName(QStringLiteral("sourcePageScrollContent"));
        layout_ = new QVBoxLayout(content);
        // Room for the scroll bar on the right, the body's own margin when there is none.
        layout_->setContentsMargins(0, 0, 10, 0);
        setWidget(content); // also routes the content's events through eventFilter below
        content->setAutoFillBackground(false);
        // A child of the viewport, not of the content, so it stays at the bottom edge while the
        // parts scroll beneath it. It has to exist before the connections below, since
        // place_fade() uses it.
        fade_ = new BottomFade(viewport());
        // The value changes when the user scrolls, the range when the content or the view gets
        // another height. Either can decide whether more lies below.
        connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place_fade(); });
        connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { place_fade(); });
    }

    // The page adds its upper parts here. Adding them to the scroll area itself would leave them
    // out of the height that needed_height() works out.
    QVBoxLayout* content_layout() const { return layout_; }

    // The whole of the parts at the area's width.
    QSize sizeHint() const override {
        return {QScrollArea::sizeHint().width(), needed_height(width() - 2 * frameWidth())};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        if (event->oldSize().width() != event->size().width()) {
            updateGeometry(); // wrapped texts need another height at another width
        }
    }

    bool viewportEvent(QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            // The viewport also changes size when the scroll bar appears or goes, which gives the
            // content another width and perhaps another height. With the resizable mode off,
            // nothing but fit() adjusts it.
            fit();
            place_fade();
        }
        return QScrollArea::viewportEvent(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A layout request arrives when a part is shown, hidden or given a longer text. fit() then
        // sizes the content, and updateGeometry() lets the page's layout give the area another
        // height. Without this a progress bar that appears during an import would be squeezed into
        // the old content height.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            fit();
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    // Every part at its minimum, wrapped texts at their full height for `width`.
    int needed_height(int width) const {
        // The plain minimum does not know how far texts wrap. When a part's height depends on its
        // width, the larger of the two figures is taken: a minimum of 260 and a wrapped need of
        // 300 give 300.
        int height = layout_->minimumSize().height();
        if (layout_->hasHeightForWidth()) {
            height = std::max(height, layout_->minimumHeightForWidth(width));
        }
        return height;
    }

    void fit() {
        if (QWidget* content = widget()) {
            const int width = viewport()->width();
            // The content is as wide as the view and at least as high. Parts that need 300 in a
            // view of 400 get 400 and nothing scrolls; in a view of 200 they keep 300 and the
            // scroll bar covers the remaining 100.
            content->resize(width, std::max(needed_height(width), viewport()->height()));
        }
    }

    void place_fade() {
        const QScrollBar* bar = verticalScrollBar();
        // The strip sits on the last pixels of the view: in a viewport 200 high it starts at 184.
        // It is shown while the bar is short of its maximum, so it goes at the very end and stays
        // hidden when nothing scrolls. Raising it keeps it above the content.
        fade_->setGeometry(0, viewport()->height() - BottomFade::HEIGHT, viewport()->width(),
                           BottomFade::HEIGHT);
        fade_->setVisible(bar->value() < bar->maximum());
        fade_->raise();
    }

    QVBoxLayout* layout_ = nullptr;
    BottomFade* fade_ = nullptr;
};

// The rights table's frame: its few rows are its whole claim when height is short (the parts above get
// theirs first); any height to spare is its own.
class RightsTableFrame : public RoundedTableFrame {
public:
    using RoundedTableFrame::RoundedTableFrame;
    QSize sizeHint() const override {
        return {RoundedTableFrame::sizeHint().width(), minimumSizeHint().height()};
    }
};

} // namespace

// The choices for the adaptation column and its combo box. The list is built at the first call and
// lives until the program ends, so references to it stay valid. The first entry is what a freshly
// filled combo box has selected. Codes go to the store and labels are only shown, but
// read_permission() also matches by label, so labels have to differ from each other.
const std::vector<PermissionOption>& ADAPTATION_OPTIONS() {
    static const std::vector<PermissionOption> options = {
        {"已授权，可以正式改编（推荐）", "AUTHORIZED"},
        {"授权待确认，暂不正式使用", "PENDING"},
        {"未授权，不可改编", "UNAUTHORIZED"},
        {"授权情况不清楚，建议先确认", "UNKNOWN"},
    };
    return options;
}

// The choices for the reference column, under the same rules as the adaptation list: one shared
// list, the first entry preselected, codes stored and labels shown.
const std::vector<PermissionOption>& REFERENCE_OPTIONS() {
    static const std::vector<PermissionOption> options = {
        {"不引用其他未授权内容（推荐）", "NO_REFERENCE"},
        {"可以参考完整原文", "FULL_REFERENCE"},
        {"只能参考故事摘要", "SUMMARY_REFERENCE"},
    };
    return options;
}

// One table serves both lists because their codes do not overlap. A code that is not in it gives
// an empty text, and the help line then simply lacks that half.
QString authorization_help_text(const QString& code) {
    static const std::vector<std::pair<const char*, const char*>> texts = {
        {"AUTHORIZED", "已取得正式改编权，软件可以把这些章节用于剧本和分镜。"},
        {"PENDING", "授权还在确认，软件会记录，但不会当作正式可交付素材。"},
        {"UNAUTHORIZED", "没有改编权，这部分内容不能进入正式剧本。"},
        {"UNKNOWN", "暂时说不清授权情况，建议确认后再继续制作。"},
        {"NO_REFERENCE", "只处理上面明确授权的范围，不引用其他未授权内容。"},
        {"FULL_REFERENCE", "允许把完整原文作为理解剧情的参考。"},
        {"SUMMARY_REFERENCE", "只能参考故事摘要，不能使用完整原文细节。"},
    };
    for (const auto& [key, text] : texts) {
        if (code == QLatin1String(key)) {
            return QString::fromUtf8(text);
        }
    }
    return {};
}

QString group_thousands(long long value) {
    return QString::fromStdString(text::group_thousands(value));
}

// Chooses one of three lines for a finished archive. A review marked NEEDS_REVIEW comes first and
// reports its open points, even if no quotation was required. Next comes a missing review or one
// that required no quotations, reported as unchecked. What remains shows verified against required
// quotations. A missing field, or one of the wrong type, counts as 0 or as empty, so a partial
// review still gives a line.
QString archive_quality_line(int version_no, long long source_char_count, int segment_count,
                             const std::optional<std::string>& review_json) {
    // Starts as an empty object so that the lookups below work without a special case. An absent,
    // empty, unreadable or non-object review leaves it that way, and `review_present` keeps the
    // difference.
    Json review = Json::object();
    bool review_present = false;
    if (review_json && !review_json->empty()) {
        try {
            Json parsed = json_text::loads(*review_json);
            if (parsed.is_object() && !parsed.empty()) {
                review = std::move(parsed);
                review_present = true;
            }
        } catch (const std::exception&) {
            // An unreadable review counts as no review.
        }
    }
    // Accepts whole and fractional numbers, the latter cut towards zero: 3 gives 3 and 3.9 gives
    // 3. Text, null or an absent key gives 0.
    auto count = [](const Json& object, const char* key) -> long long {
        const auto found = object.find(key);
        if (found == object.end()) {
            return 0;
        }
        if (found->is_number_integer()) {
            return found->get<long long>();
        }
        if (found->is_number()) {
            return static_cast<long long>(found->get<double>());
        }
        return 0;
    };
    // The number of entries in a list. Anything but an array, an absent key included, counts as 0.
    auto list_size = [](const Json& object, const char* key) -> long long {
        const auto found = object.find(key);
        return found != object.end() && found->is_array() ? static_cast<long long>(found->size()) : 0;
    };
    QString quality_status;
    if (const auto found = review.find("quality_status"); found != review.end() && found->is_string()) {
        // Raised to upper case so that "needs_review" and "NEEDS_REVIEW" both match below.
        quality_status = to_q(found->get<std::string>()).toUpper();
    }
    Json evidence = Json::object();
    if (const auto found = review.find("evidence_validation"); found != review.end() && found->is_object()) {
        evidence = *found;
    }
    const long long verified = count(evidence, "verified_fact_evidence");
    const long long required = count(evidence, "required_fact_evidence");
    const long long repaired = count(evidence, "repaired_fact_evidence");

    if (quality_status == QLatin1String("NEEDS_REVIEW")) {
        // The open points come from three places. A warning count of 2, one consistency finding
        // and three reported contradictions show as 6.
        const long long review_count = count(review, "quality_warning_count") +
                                       list_size(review, "source_consistency_findings") +
                                       list_size(review, "model_reported_contradictions");
        return QStringLiteral(
                   "原著建档流程 v%1 已完成｜%2字｜%3段原文范围完整｜事实质量待复核（%4项，引文坐标%5/%6条，"
                   "自动校正坐标%7条；不阻断后续制作）")
            .arg(version_no)
            .arg(group_thousands(source_char_count))
            .arg(segment_count)
            .arg(review_count)
            .arg(verified)
            .arg(required)
            .arg(repaired);
    }
    // Nothing was checked when no quotation was required or the review is missing: never call that
    // "达标".
    if (!review_present || required == 0) {
        return QStringLiteral("原著建档流程 v%1 已完成｜%2字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收")
            .arg(version_no)
            .arg(group_thousands(source_char_count));
    }
    return QStringLiteral("原著建档流程 v%1 已完成｜%2字｜引文坐标%3/%4条达标｜模型事实标签仍未完成语义验收")
        .arg(version_no)
        .arg(group_thousands(source_char_count))
        .arg(verified)
        .arg(required);
}

// ---- ResponsivePermissionRow -------------------------------------------------------------------

ResponsivePermissionRow::ResponsivePermissionRow(QComboBox* permission_combo, QComboBox* reference_combo,
                                                   QPushButton* add_button, QWidget* parent)
    : QWidget(parent), permission_combo_(permission_combo), reference_combo_(reference_combo),
      add_button_(add_button) {
    permission_label_ = new QLabel(QStringLiteral("改编授权"), this);
    reference_label_ = new QLabel(QStringLiteral("参考范围"), this);
    // The controls were made as children of the page. From here on they belong to this row, which
    // places them in its own grid.
    permission_combo_->setParent(this);
    reference_combo_->setParent(this);
    add_button_->setParent(this);
    // Starts with the wide form, as the real width is not known yet. The first resize event
    // corrects it if the row is narrow.
    apply_mode(false);
}

void ResponsivePermissionRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool compact = event->size().width() < COMPACT_BREAKPOINT;
    // The grid is rebuilt only when the width crosses the breakpoint, not at each step of a drag.
    // Exactly at COMPACT_BREAKPOINT the row counts as wide.
    if (compact != compact_) {
        apply_mode(compact);
    }
}

void ResponsivePermissionRow::apply_mode(bool compact) {
    // The same three controls move into a new grid, so their state and connections stay.
    delete grid_;
    // A widget holds one layout at a time, so the old grid must be gone before this one can
    // install itself. Deleting a layout leaves its widgets alive, and they are added anew below.
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(4);
    if (compact) {
        grid_->addWidget(permission_label_, 0, 0);
        // Two rows over four columns: the permission combo box spans columns 1 to 3, the reference
        // one columns 1 to 2, and the button takes column 3. The right edges of both rows
        // therefore line up.
        grid_->addWidget(permission_combo_, 0, 1, 1, 3);
        grid_->addWidget(reference_label_, 1, 0);
        grid_->addWidget(reference_combo_, 1, 1, 1, 2);
        grid_->addWidget(add_button_, 1, 3);
        grid_->setColumnStretch(1, 1);
        grid_->setColumnStretch(2, 1);
    } else {
        // All in one row. Columns 1 and 3 hold the combo boxes and share the spare width equally;
        // labels and button keep their own size.
        grid_->addWidget(permission_label_, 0, 0);
        grid_->addWidget(permission_combo_, 0, 1);
        grid_->addWidget(reference_label_, 0, 2);
        grid_->addWidget(reference_combo_, 0, 3);
        grid_->addWidget(add_button_, 0, 4);
        grid_->setColumnStretch(1, 1);
        grid_->setColumnStretch(3, 1);
    }
    compact_ = compact;
}

// ---- SourceLicensePage --------------------------------------------------------------------------

const QString SourceLicensePage::STATUS_BLUE = QStringLiteral("color: #2459a9;");
const QString SourceLicensePage::STATUS_GREY = QStringLiteral("color: #667085;");
const QString SourceLicensePage::STATUS_GREEN = QStringLiteral("color: #137333; font-weight: 700;");
const QString SourceLicensePage::STATUS_AMBER = QStringLiteral("color: #9a6700; font-weight: 700;");
const QString SourceLicensePage::STATUS_RED = QStringLiteral("color: #b42318;");

// The order of the steps matters. build_layout() makes the widgets that the later steps write to,
// and load_existing_data() starts a background read of the archive state.
// connect_to_archive_builds() comes after it, so that a build already running sets the status line
// last and makes the background read's result void.
SourceLicensePage::SourceLicensePage(const ProjectContext& ctx, std::function<void()> on_continue,
                                     std::function<void()> on_dossier_changed, QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)),
      on_dossier_changed_(std::move(on_dossier_changed)), source_service_(std::make_shared<SourceService>()),
      license_service_(std::make_shared<LicenseService>()),
      story_context_service_(std::make_shared<StoryContextService>()),
      credential_service_(std::make_shared<AiCredentialService>()),
      route_preferences_(std::make_shared<AiRoutePreferenceService>()),
      task_service_(std::make_shared<WorkflowTaskService>()) {
    setObjectName(QStringLiteral("sourceLicensePage"));
    // First, so that the archive read below counts as the page's own work.
    PageWork* work = PageWork::of(this);
    // Polling stops while the page is out of use. stop_following() keeps the task's id, which lets
    // the handler for `returned` take it up again.
    connect(work, &PageWork::left, this, [this] { stop_following(); });
    build_layout();
    update_authorization_help();
    load_existing_data();
    connect_to_archive_builds();
    // A visit after the page was hidden follows the task row it followed again, and reads the stored
    // state again when anything was stored.
    connect(work, &PageWork::returned, this, [this] {
        // Polling resumes only for a task row that is still followed. An attached build reports by
        // signals and needs no timer.
        if (follow_timer_ != nullptr && archive_task_id_ && !attached_) {
            follow_timer_->start(follow_interval_ms());
        }
    });
    work->set_refresh([this] { load_existing_data(); });
}

SourceLicensePage::~SourceLicensePage() {
    // The archive build belongs to the task manager and runs on after the page has gone.
    if (import_worker_ != nullptr && import_worker_->wait(5000)) {
        // Reached only when the thread ended within the five seconds. The worker's own destructor
        // waits without a limit, so deleting a running one would hold up the page until the import
        // was done.
        delete import_worker_;
    }
}

// Gives out a reference to one value shared by every page, in milliseconds, which a caller can
// also set. A timer reads it when it is started, so a new value has no effect on one that is
// already ticking.
int& SourceLicensePage::follow_interval_ms() {
    static int interval = 1000;
    return interval;
}

// Null unless this page is attached, even when the manager is running a build for the project.
const StoryArchiveTaskManager::RunView* SourceLicensePage::archive_run() const {
    return attached_ ? StoryArchiveTaskManager::instance().running(ctx_) : nullptr;
}

bool SourceLicensePage::wait_for_workers(int ms) {
    bool done = true;
    if (import_worker_ != nullptr) {
        // The wait stands before `&& done` so that it runs whatever came earlier. The same holds
        // for the manager's wait below: a timeout of the import does not skip it. Each wait gets
        // the full `ms`, not a share of it.
        done = import_worker_->wait(ms) && done;
    }
    return StoryArchiveTaskManager::instance().wait(ctx_, ms) && done;
}

// Builds two regions: the upper parts in a scroll area that yields height first, and the table
// with its buttons below, which stay in view. Widgets are made before the connections and helper
// calls that use them, so steps can't be moved freely.
void SourceLicensePage::build_layout() {
    QVBoxLayout* page_body = bind_adaptive_body(this);
    page_body->setSpacing(8);
    // The upper parts' scroll bar sits in the body's right margin; every part keeps the rest of it.
    page_body->setContentsMargins(16, 14, 6, 14);
    auto* upper = new UpperPartsScroll(this);
    upper_scroll_ = upper;
    page_body->addWidget(upper);
    auto* lower = new QVBoxLayout();
    lower->setContentsMargins(0, 0, 10, 0);
    lower->setSpacing(8);
    // The stretch of 1 sends spare height to the table's region; the scroll area above has none.
    page_body->addLayout(lower, 1);
    QVBoxLayout* body = upper->content_layout();
    body->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("第1步｜小说与授权"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);

    info_label_ = new QLabel(QStringLiteral("尚未导入小说"), this);
    // File names end up in this line. As plain text, a "<" in a name is shown and not read as
    // markup.
    info_label_->setTextFormat(Qt::PlainText);
    body->addWidget(info_label_);

    auto* import_row = new QHBoxLayout();
    import_button_ = style_accent_button(new QPushButton(QStringLiteral("导入 TXT / DOCX"), this));
    import_button_->setStyleSheet(QStringLiteral("QPushButton#accentButton:disabled { background: #d0d5dd; "
                                                 "color: #667085; border: 1px solid #b8c0cc; }"));
    connect(import_button_, &QPushButton::clicked, this, [this] { import_file(); });
    import_row->addWidget(import_button_);
    import_row->addStretch(1);
    body->addLayout(import_row);

    import_progress_ = style_progress_bar(new QProgressBar(this));
    // The import counts in percent, unlike the archive bar below, which counts segments.
    import_progress_->setRange(0, 100);
    import_progress_->setValue(0);
    import_progress_->hide();
    body->addWidget(import_progress_);

    import_stage_label_ = new QLabel(this);
    import_stage_label_->setTextFormat(Qt::PlainText);
    import_stage_label_->hide();
    body->addWidget(import_stage_label_);

    archive_progress_ = style_progress_bar(new QProgressBar(this));
    // The range is 0 to 1 because Qt shows a range of 0 to 0 as an endless busy bar. That is also
    // why totals are raised to at least 1 wherever this range is set.
    archive_progress_->setRange(0, 1);
    archive_progress_->setValue(0);
    // Qt fills in the value, the maximum and the percentage: 3 of 12 segments reads 3/12 and 25%.
    archive_progress_->setFormat(QStringLiteral("建档进度：%v/%m段（%p%）"));
    archive_progress_->hide();
    body->addWidget(archive_progress_);

    archive_status_label_ = new QLabel(this);
    archive_status_label_->setObjectName(QStringLiteral("archiveStatus"));
    archive_status_label_->setTextFormat(Qt::PlainText);
    archive_status_label_->setWordWrap(true);
    archive_status_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_area_ = new StatusLineArea(archive_status_label_, this);
    // The label and its area are hidden as a pair and shown as a pair in show_status_text().
    // Showing just one of them would leave the line empty or out of sight.
    archive_status_label_->hide();
    status_area_->hide();
    body->addWidget(status_area_);

    // Rights block.
    auto* range_row = new QHBoxLayout();
    start_spin_ = new CompactSpinBox(this);
    end_spin_ = new CompactSpinBox(this);
    for (CompactSpinBox* spin : {start_spin_, end_spin_}) {
        // Chapters count from 1. The minimum is why a chapter count of 0 is raised to 1 before it
        // is put in the end box.
        spin->setRange(1, 999999);
        spin->setValue(1);
    }
    range_row->addWidget(new QLabel(QStringLiteral("从第"), this));
    range_row->addWidget(start_spin_);
    range_row->addWidget(new QLabel(QStringLiteral("章到第"), this));
    range_row->addWidget(end_spin_);
    range_row->addWidget(new QLabel(QStringLiteral("章"), this));
    range_row->addStretch(1);
    body->addLayout(range_row);

    permission_combo_ = style_combo(new QComboBox(this), 180);
    // The label is the visible text and the code the item's data. add_range() and the help line
    // read the data, so labels can be reworded without touching what is stored.
    for (const auto& option : ADAPTATION_OPTIONS()) {
        permission_combo_->addItem(QString::fromUtf8(option.label), QString::fromLatin1(option.code));
    }
    reference_combo_ = style_combo(new QComboBox(this), 180);
    for (const auto& option : REFERENCE_OPTIONS()) {
        reference_combo_->addItem(QString::fromUtf8(option.label), QString::fromLatin1(option.code));
    }
    add_button_ = style_secondary_button(new QPushButton(QStringLiteral("添加授权范围"), this));
    add_button_->setEnabled(false); // until the store says there are chapters
    connect(add_button_, &QPushButton::clicked, this, [this] { add_range(); });
    // Connected after the lists are filled. The first item added to an empty combo box changes the
    // current index, and the handler writes to the help label, which is only made further down.
    connect(permission_combo_, &QComboBox::currentIndexChanged, this,
            [this] { update_authorization_help(); });
    connect(reference_combo_, &QComboBox::currentIndexChanged, this, [this] { update_authorization_help(); });
    permission_row_ = new ResponsivePermissionRow(permission_combo_, reference_combo_, add_button_, this);
    body->addWidget(permission_row_);

    help_label_ = new QLabel(this);
    help_label_->setObjectName(QStringLiteral("authorizationHelp"));
    help_label_->setWordWrap(true);
    help_label_->setTextFormat(Qt::PlainText);
    help_label_->setStyleSheet(
        QStringLiteral("background: #eef6ff; color: #2459a9; border: 1px solid #cfe1fa; "
                       "border-radius: 6px; padding: 7px 10px;"));
    body->addWidget(help_label_);

    table_ = new QTableWidget(0, 4, this);
    table_->setHorizontalHeaderLabels({QStringLiteral("起始章"), QStringLiteral("结束章"),
                                       QStringLiteral("改编权限"), QStringLiteral("参考权限")});
    // Selecting by rows makes a click on any cell mean the whole range, which is what the remove
    // button and the menu act on.
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    // The chapter columns are as wide as their content; the two permission columns share what is
    // left, as their labels are long.
    table_->horizontalHeader()->setSectionResizeMode(COLUMN_START, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(COLUMN_END, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(COLUMN_ADAPTATION, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(COLUMN_REFERENCE, QHeaderView::Stretch);
    // A view does not take ownership of its delegate, so the table is also given as the parent
    // that deletes it.
    table_->setItemDelegate(new CellDelegate(table_));
    table_->verticalHeader()->setDefaultSectionSize(TABLE_ROW_HEIGHT);
    table_->setToolTip(
        QStringLiteral("选中一行后点击“删除所选范围”（或右键）删除；删除后点击“确认授权”保存"));
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QTableWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { show_table_menu(pos); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { update_remove_button(); });
    lower->addWidget(new RightsTableFrame(table_, this), 1);
    // Room for the header and a few rows whatever the status line above says (the header's height comes
    // from the frame's sheet, set just above).
    table_->horizontalHeader()->ensurePolished();
    table_->setMinimumHeight(table_->horizontalHeader()->sizeHint().height() +
                             TABLE_MIN_VISIBLE_ROWS * TABLE_ROW_HEIGHT + 2 * table_->frameWidth() + 2);

    auto* footer = new QHBoxLayout();
    save_button_ = style_primary_button(new QPushButton(QStringLiteral("确认授权 并建立原著档案"), this));
    continue_button_ = style_secondary_button(new QPushButton(QStringLiteral("继续下一步"), this));
    // One click saves the ranges and, if that succeeds, goes on to the archive. The button beside
    // it saves as well, but then moves to the next step without a build.
    connect(save_button_, &QPushButton::clicked, this, [this] { confirm_authorize_and_archive(); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_to_next_step(); });
    footer->addWidget(save_button_);
    footer->addWidget(continue_button_);
    footer->addStretch(1);
    // Right under the table, so that removing a range needs no hidden menu.
    remove_button_ = style_secondary_button(new QPushButton(QStringLiteral("删除所选范围"), this));
    remove_button_->setToolTip(QStringLiteral("删除表格中选中的授权范围；删除后点击“确认授权”保存"));
    // Called without a row, so the table's current row is the one deleted.
    connect(remove_button_, &QPushButton::clicked, this, [this] { delete_range(); });
    footer->addWidget(remove_button_);
    lower->addLayout(footer);
    update_remove_button();
}

void SourceLicensePage::update_remove_button() {
    remove_button_->setEnabled(table_->selectionModel()->hasSelection());
}

void SourceLicensePage::update_authorization_help() {
    const QString adaptation = permission_combo_->currentData().toString();
    const QString reference = reference_combo_->currentData().toString();
    help_label_->setText(QStringLiteral("怎么选：") + authorization_help_text(adaptation) +
                         QStringLiteral(" ") + authorization_help_text(reference));
}

// A stored document locks the import, as a project takes one novel. Chapters are judged
// separately: a document with 0 chapters locks the import and still keeps the range button off.
// Called with nothing, it opens the import again.
void SourceLicensePage::set_import_button_from_document(const std::optional<ImportResult>& document) {
    if (document) {
        import_button_->setEnabled(false);
        import_button_->setToolTip(IMPORT_TOOLTIP_LOCKED);
    } else {
        import_button_->setEnabled(true);
        import_button_->setToolTip(IMPORT_TOOLTIP_OPEN);
    }
    // Ranges are chapter numbers: before there are chapters a range would only block the real ones.
    const bool chapters = document && document->chapter_count > 0;
    add_button_->setEnabled(chapters);
    add_button_->setToolTip(chapters ? QString() : QStringLiteral("请先导入小说，再按章节添加授权范围"));
}

void SourceLicensePage::load_existing_data() {
    try {
        restore_from_store();
    } catch (const std::exception& error) {
        // A project the page cannot read still opens; the reason stays visible.
        set_status(failure_text(error), STATUS_RED);
    }
}

// Replaces what the page shows with what is stored, so rows typed but not saved are dropped. The
// rows are filled before `stored_rows_` is taken, which makes the table count as unchanged
// afterwards. The archive is asked for only when there is a document. An exception from the store
// goes to load_existing_data(), which shows it.
void SourceLicensePage::restore_from_store() {
    const std::optional<ImportResult> document = source_service_->get_latest_document(ctx_);
    set_import_button_from_document(document);
    if (document) {
        info_label_->setText(QStringLiteral("%1｜%2字｜%3章｜已导入")
                                 .arg(to_q(document->file_name), group_thousands(document->total_chars))
                                 .arg(document->chapter_count));
        // The whole novel is offered as the next range: with 120 chapters the end box shows 120.
        end_spin_->setValue(static_cast<int>(std::max<long long>(1, document->chapter_count)));
    }
    table_->setRowCount(0);
    for (const db::LicenseRange& range : license_service_->list_ranges(ctx_)) {
        append_row(range.start_chapter_index, range.end_chapter_index, to_q(range.adaptation_permission),
                   to_q(range.reference_permission));
    }
    // Taken from the table itself, not from the stored records, so that later comparisons set like
    // against like.
    stored_rows_ = table_rows();
    if (document) {
        read_archive_status_in_background();
    }
}

void SourceLicensePage::read_archive_status_in_background() {
    // Which archive is current takes the whole authorised text (its hash): read on a worker so that the
    // page opens at once. A line the page sets meanwhile (a build it follows, an outcome) wins.
    const int request = ++archive_read_;
    archive_status_pending_ = true;
    // The function runs off the GUI thread. It works on its own copies of the context and the
    // service pointer and touches no widget. What it returns is the part that updates the page.
    BackgroundCall::start(
        this, [this, request, ctx = ctx_, service = story_context_service_]() -> std::function<void()> {
            std::optional<db::StorySourceArchive> archive;
            bool read = true;
            try {
                archive = service->get_original_archive(ctx, true);
            } catch (const std::exception&) {
                // A failed read is not reported: the status line stays as it is and only the
                // pending flag is cleared.
                read = false;
            }
            return [this, request, archive, read] {
                // If this read is number 4 and set_status() has run in the meantime, the counter
                // stands at 5 or more and the late result is dropped. The pending flag is left
                // alone then, since it belongs to whoever raised the counter.
                if (request != archive_read_) {
                    return;
                }
                archive_status_pending_ = false;
                if (read) {
                    show_archive_status(archive);
                }
            };
        });
}

// Sets text and colour together and outdates any background read still on its way. Use it for a
// new state or outcome; show_status_text() is for progress within the current one.
void SourceLicensePage::set_status(const QString& text, const QString& look) {
    // Newer than any stored state still being read.
    ++archive_read_;
    archive_status_pending_ = false;
    archive_status_label_->setStyleSheet(look);
    // The line is often visible already: take the new colour through the theme now, not at the next show.
    if (const theme::ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_widget(archive_status_label_);
    }
    show_status_text(text);
    // A new outcome is in view even where a short window has scrolled the upper parts.
    upper_scroll_->ensureWidgetVisible(status_area_, 0, 0);
}

// Changes the text alone. The colour stays, and so does a background read in progress, because the
// read counter is not raised.
void SourceLicensePage::show_status_text(const QString& text) {
    archive_status_label_->setText(text);
    archive_status_label_->show();
    status_area_->show();
    // The cast relies on build_layout() having made this area as a StatusLineArea. The refit is
    // needed because the area's height follows its hint, and the hint depends on the text just
    // set.
    static_cast<StatusLineArea*>(status_area_)->refit();
}

void SourceLicensePage::update_task(const std::optional<std::string>& task_id,
                                    const WorkflowTaskProgress& progress) {
    // Without an id there is no row to mirror to; callers need not check first.
    if (!task_id) {
        return;
    }
    try {
        task_service_->update(ctx_, *task_id, progress);
    } catch (const std::exception&) {
        // Bookkeeping only: a failed mirror write must not stop the job the user is watching.
    }
}

// ---- import -------------------------------------------------------------------------------------

void SourceLicensePage::import_file() {
    // The store is asked again instead of trusting the button, whose state may be older than an
    // import made elsewhere. An existing document only brings a notice. The button is set from the
    // answer in both cases.
    std::optional<ImportResult> existing;
    try {
        existing = source_service_->get_latest_document(ctx_);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Critical, QStringLiteral("导入失败"), failure_text(error));
        return;
    }
    set_import_button_from_document(existing);
    if (existing) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("当前项目已导入小说"),
                           QStringLiteral("为避免原著档案与后续内容错位，当前项目不能再次导入小说。\n\n"
                                          "如需导入另一部小说，请新建项目。"));
        return;
    }
    // One import at a time: the pointer is set until _on_import_finished() clears it.
    if (import_worker_ != nullptr) {
        return;
    }
    const QString path = prompter().open_file(this, QStringLiteral("选择小说"), QString(),
                                              QStringLiteral("Novel (*.txt *.docx)"));
    // An empty path means that the dialog was cancelled. Nothing has been created by then, so
    // there is nothing to undo.
    if (path.isEmpty()) {
        return;
    }
    const QString file_name = QFileInfo(path).fileName();
    try {
        // The task row comes before any visible change, so a store that refuses it ends the
        // attempt with the page as it was. Its total is 100 because the import reports in percent.
        const db::WorkflowTask task =
            task_service_->create(ctx_, "SOURCE_IMPORT", "导入小说：" + file_name.toStdString(), 100,
                                  Json{{"file_name", file_name.toStdString()}});
        task_service_->start(ctx_, task.id, "VALIDATING", "正在检查小说文件");
        current_task_id_ = task.id;
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Critical, QStringLiteral("导入失败"), failure_text(error));
        return;
    }
    import_progress_->setValue(0);
    import_progress_->show();
    import_stage_label_->setText(QStringLiteral("正在检查小说文件"));
    import_stage_label_->show();
    // Stays off until the import ends; both outcome handlers then set it from whether a document
    // exists.
    import_button_->setEnabled(false);

    // Made without a parent, because the worker moves itself to another thread. The page is its
    // owner and deletes it after `finished` or in the destructor.
    import_worker_ = new SourceImportWorker(ctx_, path, source_service_);
    // A page left during the import stays until the import has ended.
    PageWork::of(this)->follow(import_worker_);
    // All connections are in place before start(), so no early signal is lost. The worker lives in
    // its own thread while it imports, so Qt queues its progress and outcome and these handlers
    // run in the page's thread.
    connect(import_worker_, &SourceImportWorker::progress_changed, this,
            &SourceLicensePage::_on_import_progress);
    connect(import_worker_, &SourceImportWorker::imported, this, &SourceLicensePage::_on_imported);
    connect(import_worker_, &SourceImportWorker::failed, this, &SourceLicensePage::_on_import_failed);
    connect(import_worker_, &SourceImportWorker::finished, this, &SourceLicensePage::_on_import_finished);
    import_worker_->start();
}

void SourceLicensePage::_on_import_progress(int percent, const QString& stage_code,
                                            const QString& stage_label) {
    import_progress_->setValue(percent);
    import_stage_label_->setText(stage_label);
    WorkflowTaskProgress progress;
    // The row's total is 100, so the percentage serves as the count as well: 40 percent is 40 of
    // 100.
    progress.current_count = percent;
    progress.progress_percent = percent;
    progress.stage_code = stage_code.toStdString();
    progress.stage_label = stage_label.toStdString();
    update_task(current_task_id_, progress);
}

void SourceLicensePage::_on_imported(const ImportResult& result) {
    info_label_->setText(
        QStringLiteral("%1｜%2字｜%3章")
            .arg(to_q(result.file_name), group_thousands(result.total_chars))
            .arg(result.chapter_count) +
        (result.duplicate ? QStringLiteral("｜已存在，未重复导入") : QStringLiteral("｜导入成功")));
    // As after loading, the end box offers the last chapter, or 1 when no chapters were found.
    end_spin_->setValue(static_cast<int>(std::max<long long>(1, result.chapter_count)));
    import_progress_->setValue(100);
    import_stage_label_->setText(QStringLiteral("小说导入完成，可以继续设置授权范围"));
    if (current_task_id_) {
        try {
            task_service_->finish(ctx_, *current_task_id_, WorkflowTaskFinish{100, 0});
        } catch (const std::exception&) {
            // Bookkeeping only: an unstored row is recovered at the next opening.
        }
        // Forgotten whether or not the row could be written: the import is over, and nothing more
        // may be reported to that row.
        current_task_id_.reset();
    }
    set_import_button_from_document(result);
    set_status(
        QStringLiteral("小说导入完成，可以继续设置授权范围；后台建档不会自动启动，可在后续步骤按需建立。"),
        STATUS_GREY);
    // Told last, when the page already shows the imported novel and its task is closed. The
    // callback may be empty.
    if (on_dossier_changed_) {
        on_dossier_changed_();
    }
}

// Closes the task row, sets the button from the store and then tells the user. The store decides
// about the button because a failed run does not prove that the project has no document.
void SourceLicensePage::_on_import_failed(const QString& message) {
    if (current_task_id_) {
        try {
            task_service_->fail(ctx_, *current_task_id_, message.toStdString());
        } catch (const std::exception&) {
            // Bookkeeping only: an unstored row is recovered at the next opening.
        }
        current_task_id_.reset();
    }
    std::optional<ImportResult> document;
    try {
        document = source_service_->get_latest_document(ctx_);
    } catch (const std::exception&) {
        // Unreadable: the button offers a fresh import.
    }
    set_import_button_from_document(document);
    import_stage_label_->setText(QStringLiteral("导入没有完成，请检查文件后重试"));
    // Comes last, so the row and the button are already settled while the message is open.
    prompter().message(this, Prompter::Icon::Critical, QStringLiteral("导入失败"), message);
}

void SourceLicensePage::_on_import_finished() {
    if (import_worker_ != nullptr) {
        // This runs inside a signal of the worker itself, so its deletion has to wait until
        // control is back in the event loop. Clearing the pointer lets the next import start.
        import_worker_->deleteLater();
        import_worker_ = nullptr;
    }
}

// ---- rights table -------------------------------------------------------------------------------

void SourceLicensePage::append_row(int start, int end, const QString& adaptation_code,
                                   const QString& reference_code) {
    // New rows go to the end; the table is not sorted here, and the order is also the order in
    // which the ranges are saved.
    const int row = table_->rowCount();
    table_->insertRow(row);
    table_->setItem(row, COLUMN_START, new QTableWidgetItem(QString::number(start)));
    table_->setItem(row, COLUMN_END, new QTableWidgetItem(QString::number(end)));
    // The cell shows the label and carries the code in the user role. An unfamiliar code is shown
    // as it stands and kept as well, so saving an untouched row gives back the code that was read.
    auto* adaptation = new QTableWidgetItem(label_of(ADAPTATION_OPTIONS(), adaptation_code));
    adaptation->setData(Qt::UserRole, adaptation_code);
    table_->setItem(row, COLUMN_ADAPTATION, adaptation);
    auto* reference = new QTableWidgetItem(label_of(REFERENCE_OPTIONS(), reference_code));
    reference->setData(Qt::UserRole, reference_code);
    table_->setItem(row, COLUMN_REFERENCE, reference);
}

// Reads a permission in three steps: the code in the user role, else the code whose label equals
// the text, else the text itself. Unknown text is passed on as it is, so judging it is left to the
// service that stores the ranges. A cell without an item gives an empty text.
QString SourceLicensePage::read_permission(int row, int column) const {
    const QTableWidgetItem* item = table_->item(row, column);
    if (item == nullptr) {
        return {};
    }
    const QString code = item->data(Qt::UserRole).toString();
    if (!code.isEmpty()) {
        return code;
    }
    const QString text = item->text();
    for (const auto& option : options_of_column(column)) {
        if (text == QString::fromUtf8(option.label)) {
            return QString::fromLatin1(option.code);
        }
    }
    return text;
}

// Adds the range from the controls to the table only; the store is not touched until the rows are
// saved. A range that ends before it starts or overlaps an existing row is refused with a message.
void SourceLicensePage::add_range() {
    const int start = start_spin_->value();
    const int end = end_spin_->value();
    // Equal numbers are fine: 7 to 7 is a range of one chapter.
    if (end < start) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                           QStringLiteral("结束章节不能小于起始章节，请先调整章节范围。"));
        return;
    }
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QTableWidgetItem* start_item = table_->item(row, COLUMN_START);
        const QTableWidgetItem* end_item = table_->item(row, COLUMN_END);
        const auto row_start_read = start_item ? whole_number(start_item->text()) : std::nullopt;
        const auto row_end_read = end_item ? whole_number(end_item->text()) : std::nullopt;
        // A row that is being edited into something other than numbers can't be compared, so it is
        // passed over here. save_ranges() is where it gets reported.
        if (!row_start_read || !row_end_read) {
            continue;
        }
        const int row_start = *row_start_read;
        const int row_end = *row_end_read;
        // Two ranges overlap when each starts no later than the other ends. A new 5-8 meets an
        // existing 8-10, since 5 <= 10 and 8 <= 8. It does not meet 9-10, since 9 <= 8 fails.
        // Touching ends count as overlap because both ranges include their last chapter.
        if (start <= row_end && row_start <= end) {
            prompter().message(this, Prompter::Icon::Warning, QStringLiteral("授权范围重复"),
                               QStringLiteral("第 %1-%2 章与已有范围 第 %3-%4 章重叠，不能重复添加。")
                                   .arg(start)
                                   .arg(end)
                                   .arg(row_start)
                                   .arg(row_end));
            return;
        }
    }
    append_row(start, end, permission_combo_->currentData().toString(),
               reference_combo_->currentData().toString());
}

void SourceLicensePage::delete_range(std::optional<int> row) {
    // The current row is -1 when there is none, and the check below turns that into no action.
    // Only the table changes; the stored range goes at the next save.
    const int target = row.value_or(table_->currentRow());
    if (target < 0 || target >= table_->rowCount()) {
        return;
    }
    table_->removeRow(target);
}

void SourceLicensePage::show_table_menu(const QPoint& pos) {
    // The position counts from the viewport, not from the table with its header, so the viewport
    // also has to translate it for the menu. A click below the last row hits no cell and opens
    // nothing.
    const QModelIndex index = table_->indexAt(pos);
    if (!index.isValid()) {
        return;
    }
    const int row = index.row();
    // Selects the row first, so the user sees which range the menu is about.
    table_->selectRow(row);
    QMenu menu(this);
    QAction* remove = menu.addAction(QStringLiteral("删除此授权范围"));
    // exec() gives null when the menu is dismissed, which matches no action. Events go on being
    // handled while it is open, and delete_range() checks the row against the table's size at that
    // later time.
    if (menu.exec(table_->viewport()->mapToGlobal(pos)) == remove) {
        delete_range(row);
    }
}

// Saves in stages: read every row, replace the stored ranges in one call, then measure the
// authorised text. The first bad row stops it before anything is written. True means that all
// stages passed. If only the measuring fails, the ranges are already stored, but the result is
// still false, so callers neither move on nor start a build.
bool SourceLicensePage::save_ranges() {
    std::vector<LicenseRangeInput> ranges;
    for (int row = 0; row < table_->rowCount(); ++row) {
        LicenseRangeInput input;
        for (const int column : {COLUMN_START, COLUMN_END}) {
            const QTableWidgetItem* item = table_->item(row, column);
            // A missing item reads as an empty text, which is no whole number and is refused like
            // any other bad cell. The message counts rows from 1, as the user does.
            const QString text = item ? item->text() : QString();
            const auto value = whole_number(text);
            if (!value) {
                prompter().message(this, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                                   QStringLiteral("第%1行的章节序号不是整数：%2").arg(row + 1).arg(text));
                return false;
            }
            (column == COLUMN_START ? input.start_chapter_index : input.end_chapter_index) = *value;
        }
        input.adaptation_permission = read_permission(row, COLUMN_ADAPTATION).toStdString();
        input.reference_permission = read_permission(row, COLUMN_REFERENCE).toStdString();
        ranges.push_back(std::move(input));
    }
    // An empty table is refused, so a save never replaces the stored ranges with nothing.
    if (ranges.empty()) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("未设置授权"),
                           QStringLiteral("请至少添加一个授权范围。"));
        return false;
    }
    try {
        license_service_->replace_ranges(ctx_, ranges);
        // Taken only after the write has succeeded. If it throws, the old picture stays and the
        // table still counts as unsaved.
        stored_rows_ = table_rows();
    } catch (const std::exception& error) {
        // A refusal of the ranges names what is wrong with them; a failed write says what was kept.
        const bool refused = classify_failure(error) == SystemTrouble::none;
        prompter().message(this, Prompter::Icon::Warning,
                           refused ? QStringLiteral("授权范围有问题") : QStringLiteral("授权范围没有保存"),
                           failure_text(error, QStringLiteral("表格里的修改仍然保留，请稍后再试。")));
        return false;
    }
    try {
        // The plan is kept for start_archive_build(), which takes the segment count from it. The
        // character count goes into the status line, and a missing one shows as 0.
        Json plan = story_context_service_->inspect_authorized_source(ctx_);
        const long long chars = plan.value("source_char_count", 0LL);
        reading_plan_ = std::move(plan);
        set_status(QStringLiteral("授权已保存：共%1个范围，覆盖约%2字。")
                       .arg(static_cast<int>(ranges.size()))
                       .arg(group_thousands(chars)),
                   STATUS_GREEN);
        return true;
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                           failure_text(error));
        return false;
    }
}

// One text per row, with the cells joined by tabs: chapters 1 to 10 with the first choices give 1,
// 10, AUTHORIZED and NO_REFERENCE. Chapters are trimmed, so a stray blank is no change.
// Permissions go through read_permission(), so they compare by code.
QStringList SourceLicensePage::table_rows() const {
    QStringList rows;
    for (int row = 0; row < table_->rowCount(); ++row) {
        QStringList cells;
        for (const int column : {COLUMN_START, COLUMN_END}) {
            const QTableWidgetItem* item = table_->item(row, column);
            cells << (item ? item->text().trimmed() : QString());
        }
        cells << read_permission(row, COLUMN_ADAPTATION) << read_permission(row, COLUMN_REFERENCE);
        rows << cells.join(QLatin1Char('\t'));
    }
    return rows;
}

bool SourceLicensePage::has_unsaved_changes() const {
    // Rows are compared in order, so the same ranges in another order count as a change, while an
    // edit that is typed back does not.
    return table_rows() != stored_rows_;
}

// Returns whether the page may be left. With unsaved rows the user decides: saving allows it only
// if save_ranges() succeeds, so a refused range keeps the user here. Discarding takes the table as
// it is for settled, and cancelling stays.
bool SourceLicensePage::confirm_leave() {
    if (!has_unsaved_changes()) {
        return true;
    }
    switch (prompter().save_discard_stay(this, QStringLiteral("授权范围尚未保存"),
                                         QStringLiteral("授权范围有未保存的修改。是否先保存？"))) {
    case Prompter::SaveChoice::Save:
        return save_ranges();
    case Prompter::SaveChoice::Discard:
        // The page is left or the window closes; the table is read from the store when shown again.
        stored_rows_ = table_rows();
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

void SourceLicensePage::continue_to_next_step() {
    // Saves even when nothing was changed, so the step can't be passed without at least one
    // accepted range.
    if (save_ranges() && on_continue_) {
        on_continue_();
    }
}

void SourceLicensePage::confirm_authorize_and_archive() {
    // The build depends on the save: it works from the stored ranges' text and from the reading
    // plan that save_ranges() has just renewed.
    if (save_ranges()) {
        start_archive_build();
    }
}

// ---- archive ------------------------------------------------------------------------------------

void SourceLicensePage::connect_to_archive_builds() {
    // The manager is shared by all projects, so each handler compares the signal's key with this
    // project's. `started` is the one handled without being attached, since it is what attaches
    // the page. The others need `attached_`, which holds until `finished`, the last of them,
    // clears it.
    StoryArchiveTaskManager& manager = StoryArchiveTaskManager::instance();
    const QString key = StoryArchiveTaskManager::key_of(ctx_);
    // Every page of the project hears the project's build, whichever page started it and whenever this
    // page was built.
    connect(&manager, &StoryArchiveTaskManager::started, this, [this, key](const QString& k) {
        if (k == key) {
            attach_to_build();
        }
    });
    connect(&manager, &StoryArchiveTaskManager::status_changed, this,
            [this, key](const QString& k, const QString& t) {
                if (k == key && attached_) {
                    _on_archive_status(t);
                }
            });
    connect(&manager, &StoryArchiveTaskManager::completed, this, [this, key](const QString& k, int version) {
        if (k == key && attached_) {
            _on_archive_completed(version);
        }
    });
    connect(&manager, &StoryArchiveTaskManager::failed, this,
            [this, key](const QString& k, const QString& m) {
                if (k == key && attached_) {
                    _on_archive_failed(m);
                }
            });
    connect(&manager, &StoryArchiveTaskManager::finished, this, [this, key](const QString& k) {
        if (k == key && attached_) {
            _on_archive_finished();
        }
    });
    // A build that started before this page existed sends no second start signal, so it is picked
    // up here. It then reports by signals, and the task row need not be looked at.
    if (manager.run_of(ctx_)) {
        attach_to_build();
        return;
    }
    // A build of another copy of the program writes only the task row: follow that.
    try {
        if (const auto active = task_service_->active(ctx_, ARCHIVE_TASK_TYPE.toStdString())) {
            follow_task_row(*active);
            set_status(QStringLiteral("原著基础档案正在后台建立：%1/%2段")
                           .arg(active->current_count)
                           .arg(active->total_count),
                       STATUS_BLUE);
        }
    } catch (const std::exception&) {
        // The stored archive state shown at construction stays.
    }
}

// Brings the page level with a build in this program. Earlier signals may have been missed, so
// counts and text come from the manager's own record. Polling stops because signals take over. The
// save button stays off until the build ends. If the manager has no run, nothing changes.
void SourceLicensePage::attach_to_build() {
    const auto run = StoryArchiveTaskManager::instance().run_of(ctx_);
    if (!run) {
        return;
    }
    stop_following();
    attached_ = true;
    archive_task_id_ = run->task_id;
    archive_segment_count_ = run->segment_count;
    archive_progress_->setRange(0, std::max(1, run->total));
    archive_progress_->setValue(run->done);
    archive_progress_->show();
    save_button_->setEnabled(false);
    set_status(
        run->last_status.isEmpty()
            ? QStringLiteral("原著基础档案正在后台建立：%1/%2段").arg(run->done).arg(run->segment_count)
            : run->last_status,
        STATUS_BLUE);
}

// Watches a build that sends this page no signals, by reading its task row at intervals.
// `attached_` stays false and the save button stays usable: a click saves the ranges, and
// start_archive_build() then finds the active row and goes on following it.
void SourceLicensePage::follow_task_row(const db::WorkflowTask& task) {
    archive_task_id_ = task.id;
    archive_progress_->setRange(0, std::max(1, task.total_count));
    archive_progress_->setValue(task.current_count);
    archive_progress_->show();
    // Made at the first use and kept for later ones, so the handler is connected once. Starting a
    // timer that is already running just begins its interval again.
    if (follow_timer_ == nullptr) {
        follow_timer_ = new QTimer(this);
        connect(follow_timer_, &QTimer::timeout, this, [this] { poll_followed_task(); });
    }
    follow_timer_->start(follow_interval_ms());
}

// Stops the clock only. `archive_task_id_` stays, so a page that is shown again can resume; a
// caller that is done with the task clears the id itself.
void SourceLicensePage::stop_following() {
    if (follow_timer_ != nullptr) {
        follow_timer_->stop();
    }
}

// One tick of following has three outcomes. An unreadable store changes nothing and is asked
// again, an active row refreshes the bar, and anything else ends the following and shows the
// result.
void SourceLicensePage::poll_followed_task() {
    // A build that this page has meanwhile attached to reports by signals, and without an id there
    // is nothing to look for.
    if (attached_ || !archive_task_id_) {
        stop_following();
        return;
    }
    std::optional<db::WorkflowTask> row;
    try {
        // Asks for the latest row, not the active one: a finished build is no longer active, and
        // its final status is needed below.
        row = task_service_->latest(ctx_, ARCHIVE_TASK_TYPE.toStdString());
    } catch (const std::exception&) {
        return; // a busy database is asked again at the next tick
    }
    if (row && row->id == *archive_task_id_ && workflow_task::ACTIVE_STATUSES.count(row->status) > 0) {
        archive_progress_->setRange(0, std::max(1, row->total_count));
        archive_progress_->setValue(row->current_count);
        // Only a label that contains counts is shown. Other stage labels leave the line as it is,
        // while the bar moves either way.
        if (archive_progress_counts(to_q(row->stage_label))) {
            show_status_text(to_q(row->stage_label));
        }
        return;
    }
    // The followed build has ended (or a newer one replaced it): show what it left.
    stop_following();
    archive_task_id_.reset();
    if (row && row->status == workflow_task::FAILED) {
        set_status(
            QStringLiteral("原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因：") +
                to_q(row->error_summary.value_or("")),
            STATUS_RED);
        return;
    }
    // Any end but a failure is read from the stored archive. The callback below runs for a
    // completed build only, since a build that ended otherwise has no finished archive to
    // announce.
    refresh_archive_status();
    if (row && row->status == workflow_task::COMPLETED && on_dossier_changed_) {
        on_dossier_changed_();
    }
}

// Goes through the reasons not to start, in order: this page is attached to a build, another build
// is active, the archive is ready, or no key can be used. Each one leaves a status and returns
// before a task row is created. After that the row is made and the build handed to the manager.
void SourceLicensePage::start_archive_build() {
    if (attached_) {
        set_status(QStringLiteral("原著基础档案正在后台建立，请勿重复点击。"), STATUS_BLUE);
        return;
    }
    try {
        // An active row means that the build is already being done, perhaps by another copy of the
        // program. It is followed, not started a second time.
        if (const auto active = task_service_->active(ctx_, ARCHIVE_TASK_TYPE.toStdString())) {
            follow_task_row(*active);
            set_status(QStringLiteral("原著基础档案正在后台建立：%1/%2段；本次不会重复调用 API。")
                           .arg(active->current_count)
                           .arg(active->total_count),
                       STATUS_BLUE);
            return;
        }
        const std::optional<db::StorySourceArchive> archive =
            story_context_service_->get_original_archive(ctx_, true);
        // A ready archive is just shown again, so pressing the button once more repeats no work.
        if (archive && StoryContextService::READY_STATUSES.count(archive->status) > 0) {
            refresh_archive_status();
            return;
        }
        const std::string provider = route_preferences_->get_provider();
        const bool route = has_preferred_route(*credential_service_, "story_context", provider);
        if (!route && credential_service_->last_vault_failure()) {
            // The key may well be saved: the keyring could not be read. Never call that "no key".
            const auto& failure = *credential_service_->last_vault_failure();
            set_status(QStringLiteral("授权范围已保存，但无法读取系统密钥环中保存的API密钥，本次没有建档。") +
                           to_q(AiCredentialService::vault_failure_text(failure, provider)),
                       STATUS_RED);
            return;
        }
        if (!route) {
            set_status(
                QStringLiteral("授权范围已保存。当前固定线路尚未配置密钥；请点击窗口顶部的“软件设置”按钮，"
                               "在“API设置”页配置密钥后即可建档。"),
                STATUS_GREY);
            return;
        }
        // The plan comes from the last save. Without one the count is 0, and the bar's range is
        // still raised to 1.
        const int segment_count =
            reading_plan_ ? static_cast<int>(reading_plan_->value("segment_count", 0LL)) : 0;
        // An unfinished build of the same text resumes from its saved segments; show where it stands.
        const int already_done = archive ? archive->completed_segment_count : 0;
        archive_segment_count_ = segment_count;
        archive_progress_->setRange(0, std::max(1, segment_count));
        archive_progress_->setValue(already_done);
        archive_progress_->show();
        // Turned off before the store is written to, so a second click can't create another row.
        // The handler at the end turns it on again if something throws.
        save_button_->setEnabled(false);
        set_status(QStringLiteral("原著基础档案正在后台建立：%1/%2段").arg(already_done).arg(segment_count),
                   STATUS_BLUE);

        const db::WorkflowTask task =
            task_service_->create(ctx_, ARCHIVE_TASK_TYPE.toStdString(), "建立原著基础档案", segment_count,
                                  Json{{"segment_count", segment_count}});
        task_service_->start(ctx_, task.id, "READING_SOURCE", "正在按完整原文建立基础档案");
        // Recorded before the manager is called: if start() throws, the handler below finds the
        // row by this id and marks it as failed.
        archive_task_id_ = task.id;

        // The manager owns the build (it outlives this page); its start signal attaches this page.
        StoryArchiveTaskManager::instance().start(ctx_, story_context_service_, segment_count, already_done,
                                                  task.id);
    } catch (const std::exception& error) {
        // Nothing was started: release the button and close the task row created for this build.
        if (!attached_) {
            // Only for a page that never got attached. If the start signal had already come, the
            // button and the row are left to the signals of the build.
            save_button_->setEnabled(true);
            if (archive_task_id_) {
                try {
                    task_service_->fail(ctx_, *archive_task_id_, user_message(error));
                } catch (const std::exception&) {
                    // Bookkeeping only: an unstored row is recovered at the next opening.
                }
                archive_task_id_.reset();
            }
        }
        set_status(
            QStringLiteral("原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因：") +
                failure_text(error),
            STATUS_RED);
    }
}

void SourceLicensePage::_on_archive_status(const QString& text) {
    show_status_text(text);
    WorkflowTaskProgress progress;
    progress.stage_code = "READING_SOURCE";
    progress.stage_label = text.toStdString();
    // A text with counts, say 3 of 12, moves the bar to 3 and its range to 12. A text without them
    // changes the line only, and the bar keeps its place.
    if (const auto counts = archive_progress_counts(text)) {
        archive_progress_->setRange(0, std::max(1, counts->second));
        archive_progress_->setValue(counts->first);
        progress.current_count = counts->first;
        progress.succeeded_count = counts->first;
        progress.total_count = counts->second;
    }
    // The task manager keeps the row of a build it owns; a page writes only a row it follows alone.
    if (!attached_) {
        update_task(archive_task_id_, progress);
    }
}

void SourceLicensePage::_on_archive_completed(int /*version_no*/) {
    // The bar is filled from the count known at the start, at least 1. refresh_archive_status()
    // then sets it from the stored archive; if that can't be read, the full bar stays.
    const int segments = std::max(1, archive_segment_count_);
    archive_progress_->setRange(0, segments);
    archive_progress_->setValue(segments);
    refresh_archive_status();
    if (archive_task_id_) {
        if (!attached_) {
            try {
                task_service_->finish(ctx_, *archive_task_id_, WorkflowTaskFinish{archive_segment_count_, 0});
            } catch (const std::exception&) {
                // Bookkeeping only: an unstored row is recovered at the next opening.
            }
        }
        // The build is over, so its id is dropped; otherwise a return to the page would start
        // polling an ended task.
        archive_task_id_.reset();
    }
    save_button_->setEnabled(true);
    if (on_dossier_changed_) {
        on_dossier_changed_();
    }
}

// Shows the reason, drops the task's id and frees the button for another try. The bar keeps its
// last value, so the segments already done remain visible.
void SourceLicensePage::_on_archive_failed(const QString& message) {
    set_status(QStringLiteral("原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因：") +
                   message,
               STATUS_RED);
    if (archive_task_id_) {
        if (!attached_) {
            try {
                task_service_->fail(ctx_, *archive_task_id_, message.toStdString());
            } catch (const std::exception&) {
                // Bookkeeping only: an unstored row is recovered at the next opening.
            }
        }
        archive_task_id_.reset();
    }
    save_button_->setEnabled(true);
}

void SourceLicensePage::_on_archive_finished() {
    // The manager has released the worker (it deletes it); the page lets go of the build.
    attached_ = false;
    // The outcome handlers have already done this. Here it holds for any end of the build,
    // whichever signals came before.
    save_button_->setEnabled(true);
}

// Reads the archive in the calling thread, unlike the background read at opening, so the line is
// up to date when it returns. If the read fails, the line stays as it was.
void SourceLicensePage::refresh_archive_status() {
    std::optional<db::StorySourceArchive> archive;
    try {
        archive = story_context_service_->get_original_archive(ctx_, true);
    } catch (const std::exception&) {
        return;
    }
    show_archive_status(archive);
}

void SourceLicensePage::show_archive_status(const std::optional<db::StorySourceArchive>& archive) {
    // No archive means nothing to report: the line and the bar are left as they are.
    if (!archive) {
        return;
    }
    // Bar and text come from the same record, so they agree: 5 of 8 segments in the line is 5 of 8
    // on the bar.
    archive_progress_->setRange(0, std::max(1, archive->segment_count));
    archive_progress_->setValue(archive->completed_segment_count);
    archive_progress_->show();
    if (StoryContextService::READY_STATUSES.count(archive->status) > 0) {
        // Amber and not green, because each of the three texts that archive_quality_line() can
        // give names a check that is still open.
        set_status(archive_quality_line(archive->version_no, archive->source_char_count,
                                        archive->segment_count, archive->review_json),
                   STATUS_AMBER);
    } else if (archive->status == "FAILED") {
        set_status(QStringLiteral("原著基础档案已完成%1/%2段；未完成部分可继续重试。")
                       .arg(archive->completed_segment_count)
                       .arg(archive->segment_count),
                   STATUS_RED);
    } else {
        // Any status that is neither ready nor FAILED is shown as a build in progress.
        set_status(QStringLiteral("原著基础档案正在建立：%1/%2段")
                       .arg(archive->completed_segment_count)
                       .arg(archive->segment_count),
                   STATUS_BLUE);
    }
}

} // namespace zorvan
