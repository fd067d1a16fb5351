/*
 * Builds two modal dialogs around a push to the canvas: one asks what to do with each storyboard
 * unit that was changed there, the other reports what the push did. The first turns a JSON list of
 * conflicts into rows with a choice box each, and keeps the boxes by unit key so that the bulk
 * buttons and decisions() work on the same widgets. Nothing is pushed or overwritten here:
 * decisions() only reads the boxes, so it needs the dialog to be still alive. The second shows
 * counts and, when there is one, the page address for copying.
 */
#include "ui/canvas/canvas_push_result_dialog.h"

#include "core/text.h"
#include "services/canvas/infinite_canvas_internal.h"
#include "ui/shell/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zorvan {

using canvas_detail::find_member;
using canvas_detail::read_int;
using canvas_detail::truthy_text;

namespace {

// Plain text format keeps titles and reasons that come from data literal; with Qt's automatic
// detection, a title holding "<b>" could be shown as markup. The parent given here owns the label.
QLabel* plain_label(const QString& text, QWidget* parent, const QString& style, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setStyleSheet(style);
    return label;
}

} // namespace

// ---- conflicts ----

CanvasPushConflictDialog::CanvasPushConflictDialog(QWidget* parent, const Json& conflicts)
    : LightModalDialog(parent, QStringLiteral("画布中有分镜被修改"), 680, 820) {
    // Anything but an array counts as no conflicts, so the dialog is still built, with 0 in its
    // introduction and no rows.
    const Json items = conflicts.is_array() ? conflicts : Json::array();

    auto* intro_label =
        plain_label(QStringLiteral("检测到%1个分镜在画布中被修改。为避免丢失画布内容，默认保留画布修改；"
                                   "未冲突的分镜会正常更新。")
                        .arg(items.size()),
                    this, QStringLiteral("color: #344054; font-size: 14px;"), true);
    intro_label->setObjectName(QStringLiteral("canvasConflictIntro"));
    body()->addWidget(intro_label);

    auto* bulk = new QHBoxLayout();
    auto* keep_all_button = new QPushButton(QStringLiteral("全部保留（推荐）"), this);
    keep_all_button->setObjectName(QStringLiteral("canvasKeepAll"));
    theme::style_secondary_button(keep_all_button);
    auto* overwrite_all_button = new QPushButton(QStringLiteral("全部使用助手内容"), this);
    overwrite_all_button->setObjectName(QStringLiteral("canvasOverwriteAll"));
    theme::style_secondary_button(overwrite_all_button);
    // Push buttons in a dialog are auto-default, so Enter on a focused one would press it; with
    // that turned off, Enter does not trigger a bulk change.
    keep_all_button->setAutoDefault(false);
    overwrite_all_button->setAutoDefault(false);
    connect(keep_all_button, &QPushButton::clicked, this, [this] { _set_all(QString::fromUtf8(KEEP)); });
    connect(overwrite_all_button, &QPushButton::clicked, this,
            [this] { _set_all(QString::fromUtf8(OVERWRITE)); });
    bulk->addWidget(keep_all_button);
    bulk->addWidget(overwrite_all_button);
    bulk->addStretch(1);
    body()->addLayout(bulk);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The list follows the width of the viewport, which lets the reason labels wrap; beyond 360
    // pixels of height the rows scroll.
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(360);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("canvasConflictList"));
    list->setStyleSheet(QStringLiteral("QWidget#canvasConflictList { background: transparent; }"));
    auto* list_layout = new QVBoxLayout(list);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(8);
    for (const auto& item : items) {
        auto* row = new QFrame(list);
        row->setObjectName(QStringLiteral("canvasConflictRow"));
        row->setStyleSheet(
            QStringLiteral("QFrame#canvasConflictRow { background: #f8fafc; border: 1px solid #d7dee8; "
                           "border-radius: 8px; }"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(12, 9, 12, 9);

        auto* texts = new QVBoxLayout();
        // With "3" as the unit index and "夜雨" as the title the heading reads "第3分镜｜夜雨"; a blank
        // title leaves out the bar as well.
        std::string heading = "第" + truthy_text(item, "unit_index") + "分镜";
        const std::string title = text::trim(truthy_text(item, "title"));
        if (!title.empty()) {
            heading += "｜" + title;
        }
        // Empty reasons are dropped before joining, so no stray separator appears; when none
        // remain, or the member is missing or no array, a general sentence stands in.
        std::vector<std::string> reasons;
        if (const Json* listed = find_member(item, "reasons"); listed && listed->is_array()) {
            for (const auto& reason : *listed) {
                std::string line = truthy_text(reason);
                if (!line.empty()) {
                    reasons.push_back(line);
                }
            }
        }
        auto* heading_label = plain_label(QString::fromStdString(heading), row,
                                          QStringLiteral("color: #172033; font-weight: 700;"), false);
        auto* reasons_label =
            plain_label(QString::fromStdString(reasons.empty() ? std::string("画布内容已修改")
                                                               : text::join(reasons, "；")),
                        row, QStringLiteral("color: #667085;"), true);
        heading_label->setObjectName(QStringLiteral("canvasConflictHeading"));
        reasons_label->setObjectName(QStringLiteral("canvasConflictReasons"));
        texts->addWidget(heading_label);
        texts->addWidget(reasons_label);
        row_layout->addLayout(texts, 1);

        auto* choice = new QComboBox(row);
        choice->setObjectName(QStringLiteral("canvasConflictChoice"));
        // The visible text is only for the user: the decision travels as the item's data, which
        // _set_all searches and decisions() reads. Keeping the canvas edit is the first item, so
        // an untouched row overwrites nothing.
        choice->addItem(QStringLiteral("保留画布修改（推荐）"), QString::fromUtf8(KEEP));
        choice->addItem(QStringLiteral("使用助手内容覆盖"), QString::fromUtf8(OVERWRITE));
        choice->setCurrentIndex(0);
        choice->setMinimumWidth(210);
        row_layout->addWidget(choice, 0, Qt::AlignVCenter);

        list_layout->addWidget(row);
        // choices_ finds a box by unit key and order_ remembers the order of the rows. A key that
        // comes twice is listed once, at its first place, and maps to the later row's box.
        const std::string key = truthy_text(item, "unit_key");
        if (!choices_.count(key)) {
            order_.push_back(key);
        }
        choices_[key] = choice;
    }
    list_layout->addStretch(1);
    scroll->setWidget(list);
    body()->addWidget(scroll);

    auto* warning_label = plain_label(
        QStringLiteral("选择覆盖会替换该分镜的提示词、参考图和助手连线，操作无法自动撤销。"), this,
        QStringLiteral("color: #9a3412; background: #fff7ed; padding: 9px; border-radius: 7px;"), true);
    warning_label->setObjectName(QStringLiteral("canvasConflictWarning"));
    body()->addWidget(warning_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel_button = theme::style_secondary_button(new QPushButton(QStringLiteral("取消推送"), this));
    cancel_button->setAutoDefault(false);
    auto* confirm_button = theme::style_primary_button(new QPushButton(QStringLiteral("确认并继续"), this));
    // Enter confirms the dialog, and with untouched boxes that means keeping the canvas edits.
    confirm_button->setDefault(true);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel_button);
    buttons->addWidget(confirm_button);
    body()->addLayout(buttons);
}

// Changes only what the boxes show, so single rows can still be set differently before confirming.
// findData gives -1 for an unknown value, and that box stays as it is.
void CanvasPushConflictDialog::_set_all(const QString& value) {
    for (const auto& [key, choice] : choices_) {
        const int index = choice->findData(value);
        if (index >= 0) {
            choice->setCurrentIndex(index);
        }
    }
}

Json CanvasPushConflictDialog::decisions() const {
    Json out = Json::object();
    for (const auto& key : order_) {
        // A box without a selection yields an empty string and counts as KEEP, so overwriting
        // needs an explicit choice. For rows "a" and "b" with only "b" switched, the result is
        // KEEP under "a" and OVERWRITE under "b".
        const QString value = choices_.at(key)->currentData().toString();
        out[key] = value.isEmpty() ? std::string(KEEP) : value.toStdString();
    }
    return out;
}

// ---- result ----

QString CanvasPushResultDialog::counts_text(const Json& counts) {
    // Each arg() call fills the lowest marker still open, so the calls must stay in the order of
    // the sentence. Created 2 and updated 5 alone give "新建2个，自动更新5个，保留0个，确认覆盖0个", since a count
    // that read_int cannot supply becomes 0.
    return QStringLiteral("新建%1个，自动更新%2个，保留%3个，确认覆盖%4个。已生成结果和画布操作设置会保留。")
        .arg(read_int(counts, "created").value_or(0))
        .arg(read_int(counts, "updated").value_or(0))
        .arg(read_int(counts, "preserved").value_or(0))
        .arg(read_int(counts, "overwritten").value_or(0));
}

// The reused flag changes only the title and heading. The address is trimmed once, so a blank one
// hides the whole address row, and the same text is shown and copied.
CanvasPushResultDialog::CanvasPushResultDialog(QWidget* parent, const QString& page_url, bool reused,
                                               const Json& counts)
    : LightModalDialog(parent, reused ? QStringLiteral("智能画布已更新") : QStringLiteral("已送到智能画布"),
                       560, 650),
      page_url_(page_url.trimmed()) {
    auto* summary = new QFrame(this);
    summary->setObjectName(QStringLiteral("canvasPushSummary"));
    summary->setStyleSheet(QStringLiteral(
        "QFrame#canvasPushSummary { background: #edf8f1; border: 1px solid #add9bd; border-radius: 9px; }"));
    auto* summary_layout = new QHBoxLayout(summary);
    summary_layout->setContentsMargins(14, 11, 14, 11);
    summary_layout->setSpacing(11);
    auto* mark = plain_label(
        QStringLiteral("✓"), summary,
        QStringLiteral("color: #ffffff; background: #198754; border-radius: 15px; font-size: 17px; "
                       "font-weight: 700;"),
        false);
    // The radius of 15 is half of the fixed 30 by 30 size, which makes the mark a circle.
    mark->setFixedSize(30, 30);
    mark->setAlignment(Qt::AlignCenter);
    summary_layout->addWidget(mark, 0, Qt::AlignTop);
    auto* summary_texts = new QVBoxLayout();
    auto* heading_label =
        plain_label(reused ? QStringLiteral("当前单元已更新到原画布") : QStringLiteral("当前单元已推送成功"),
                    summary, QStringLiteral("color: #125c33; font-size: 15px; font-weight: 700;"), false);
    heading_label->setObjectName(QStringLiteral("canvasPushHeading"));
    auto* counts_label = plain_label(counts_text(counts), summary, QStringLiteral("color: #39704f;"), true);
    counts_label->setObjectName(QStringLiteral("canvasPushCounts"));
    summary_texts->addWidget(heading_label);
    summary_texts->addWidget(counts_label);
    summary_layout->addLayout(summary_texts, 1);
    body()->addWidget(summary);

    auto* details = new QFrame(this);
    details->setObjectName(QStringLiteral("canvasPushDetails"));
    details->setStyleSheet(QStringLiteral(
        "QFrame#canvasPushDetails { background: #f7f9fc; border: 1px solid #d7dee8; border-radius: 8px; }"));
    auto* details_layout = new QVBoxLayout(details);
    details_layout->setContentsMargins(13, 10, 13, 11);
    details_layout->setSpacing(5);
    details_layout->addWidget(plain_label(QStringLiteral("接下来可以做什么"), details,
                                          QStringLiteral("color: #263244; font-weight: 700;"), false));
    details_layout->addWidget(plain_label(
        QStringLiteral(
            "在智能画布中选择模型生成；视频可直接下载，结果也可回到助手后使用「从画布拉回结果」。"),
        details, QStringLiteral("color: #5d6b7c;"), true));
    body()->addWidget(details);

    if (!page_url_.isEmpty()) {
        body()->addWidget(plain_label(QStringLiteral("画布地址"), this,
                                      QStringLiteral("color: #263244; font-weight: 700;"), false));
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        auto* address_edit = new QLineEdit(page_url_, this);
        address_edit->setObjectName(QStringLiteral("canvasPushAddress"));
        // Read-only still allows selecting and copying by hand; the cursor at 0 shows the start of
        // a long address, and the tooltip holds all of it.
        address_edit->setReadOnly(true);
        address_edit->setCursorPosition(0);
        address_edit->setToolTip(page_url_);
        copy_button_ = new QPushButton(QStringLiteral("复制地址"), this);
        copy_button_->setObjectName(QStringLiteral("canvasPushCopy"));
        theme::style_secondary_button(copy_button_);
        copy_button_->setAutoDefault(false);
        connect(copy_button_, &QPushButton::clicked, this, &CanvasPushResultDialog::_copy_address);
        row->addWidget(address_edit, 1);
        row->addWidget(copy_button_);
        body()->addLayout(row);
    }

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* return_button = theme::style_primary_button(new QPushButton(QStringLiteral("返回智能画布"), this));
    // The button only closes the dialog as accepted; nothing here opens the page.
    connect(return_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(return_button);
    body()->addLayout(buttons);
}

// Copies the whole trimmed address, not a selection in the field. The button's new text is the
// only feedback, and it is not set back afterwards.
void CanvasPushResultDialog::_copy_address() {
    if (QClipboard* clipboard = QApplication::clipboard()) {
        clipboard->setText(page_url_);
    }
    if (copy_button_ != nullptr) {
        copy_button_->setText(QStringLiteral("已复制"));
    }
}

} // namespace zorvan
