/*
 * A framed box that turns mouse presses and file drags into signals and leaves the binding of the
 * image to its listeners. A drag carrying URLs is accepted on entry, and the drop then reports its
 * first local file. Each handler checks the enabled state itself.
 */
#include "ui/storyboard/reference_drop_zone.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace zorvan {

const QString ReferenceDropZone::DEFAULT_MESSAGE = QStringLiteral("上传并绑定参考图\n可以拖拽图片到这里");

ReferenceDropZone::ReferenceDropZone(QWidget* parent) : QFrame(parent) {
    // The style sheet below selects the frame by this name; renaming one without the other loses
    // the border and background.
    setObjectName(QStringLiteral("referenceDropZone"));
    setAcceptDrops(true);
    // As low as its two lines allow: the asset list above it gets the height.
    setMinimumHeight(40);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QFrame#referenceDropZone { border: 1px dashed #6b9bd2; border-radius: 8px;"
                                 " background: #f4f8fd; }"
                                 "QLabel { color: #55717b; border: none; background: transparent; }"
                                 // Locked during a run or while the master is missing: it looks locked.
                                 "QFrame#referenceDropZone:disabled { border: 1px dashed #c8d1dc;"
                                 " background: #f3f5f8; }"
                                 "QLabel:disabled { color: #98a2b3; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    label_ = new QLabel(DEFAULT_MESSAGE, this);
    // Text given to set_message() is shown literally, so a "<" in it is not read as markup, and
    // "\n" still breaks the line.
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_);
}

void ReferenceDropZone::set_message(const QString& text) {
    label_->setText(text);
}

void ReferenceDropZone::mousePressEvent(QMouseEvent* event) {
    if (isEnabled()) {
        emit clicked();
    }
    QFrame::mousePressEvent(event);
}

void ReferenceDropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (isEnabled() && event->mimeData()->hasUrls()) {
        // Without acceptance here Qt would not deliver the drop. Web URLs pass this check too;
        // dropEvent() sorts them out.
        event->acceptProposedAction();
        emit drag_entered();
        return;
    }
    event->ignore();
}

void ReferenceDropZone::dropEvent(QDropEvent* event) {
    // The box may have been disabled since the drag entered.
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    // With a web link, a.png and b.png dropped together, a.png alone is reported; without a local
    // file the drop is ignored.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            emit file_dropped(url.toLocalFile());
            return;
        }
    }
    event->ignore();
}

} // namespace zorvan
