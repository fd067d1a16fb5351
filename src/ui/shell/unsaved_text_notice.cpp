/*
 * Builds a hidden amber bar holding a wrapping label and two buttons, which show_text fills and
 * reveals. Left alone, it takes whatever place a layout gives it. After float_over_parent it
 * listens for its parent's resize events, and place() stretches it across the parent's top edge.
 */
#include "ui/shell/unsaved_text_notice.h"

#include "ui/shell/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace zorvan {

const QString UnsavedTextNotice::KEEP_TEXT = QStringLiteral("保留我的修改");
const QString UnsavedTextNotice::TAKE_TEXT = QStringLiteral("采用新版本");

UnsavedTextNotice::UnsavedTextNotice(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("unsavedTextNotice"));
    setStyleSheet(QStringLiteral("QFrame#unsavedTextNotice { background: #fff4df; border: 1px solid #f5b95b;"
                                 " border-radius: 5px; }"
                                 "QFrame#unsavedTextNotice QLabel { color: #8a4b08; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    keep_button_ = theme::style_secondary_button(new QPushButton(KEEP_TEXT, this));
    take_button_ = theme::style_secondary_button(new QPushButton(TAKE_TEXT, this));
    row->addWidget(label_, 1);
    row->addWidget(keep_button_);
    row->addWidget(take_button_);
    hide();
}

void UnsavedTextNotice::show_text(const QString& text) {
    label_->setText(text);
    show();
    if (floating_) {
        place();
    }
}

void UnsavedTextNotice::float_over_parent() {
    if (!floating_ && parentWidget() != nullptr) {
        floating_ = true;
        parentWidget()->installEventFilter(this);
    }
}

// Needs a parent, which floating_ stands for: it is set only when one exists. A parent 400 wide
// gives a width of 384, 8 free on each side, and the height then follows from how the text wraps
// at that width.
void UnsavedTextNotice::place() {
    const int width = std::max(0, parentWidget()->width() - 16);
    int height = layout()->heightForWidth(width);
    if (height < 0) {
        height = sizeHint().height();
    }
    setGeometry(8, 8, width, height);
    raise();
}

bool UnsavedTextNotice::eventFilter(QObject* watched, QEvent* event) {
    // A hidden notice skips resizes, because show_text places it afresh.
    if (floating_ && watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        place();
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace zorvan
