/*
 * Builds a frameless modal dialog with its own header, close button and size grip, and a
 * confirmation dialog on top of it. The base constructor sets up the frame and an empty body
 * layout, which a subclass fills before exec. Then exec dims the host window, sizes the dialog
 * from its content and the room there is, centres it and enters QDialog's modal loop. While that
 * runs, an event filter on the header moves the window and resizeEvent keeps the grip in its
 * corner. Without a parent there is no host, and the overlay and the centring are skipped.
 */
#include "ui/shell/light_modal_dialog.h"

#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScreen>
#include <QSizeGrip>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

// The selectors match object names, so a widget renamed in the constructor loses its look. The
// dialog stays transparent and the shell draws the white panel, which lets the rounded corners
// show.
const QString LIGHT_MODAL_STYLE = QStringLiteral(
    "QDialog#lightModalDialog { background: transparent; }"
    "QFrame#lightShell { background: #ffffff; border: 1px solid #b9c3d0; border-radius: 12px; }"
    "QLabel#lightTitle { color: #172033; font-size: 18px; font-weight: 700; }"
    "QPushButton#lightClose { min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; padding: "
    "0px;"
    " background: #ffffff; color: #667085; border: 1px solid #b9c3d0; border-radius: 8px; font-size: 16px; }"
    "QPushButton#lightClose:hover { background: #f2f4f7; color: #172033; }");

LightCloseButton::LightCloseButton(QWidget* parent) : QPushButton(parent) {}

// The base class draws the button face first, and the cross goes over it. At the fixed size of 32
// by 32 the lines run from (10,10) to (22,22) and from (22,10) to (10,22).
void LightCloseButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(theme::painted_color("color", QColor(0x5d, 0x6b, 0x7c)));
    pen.setWidthF(1.8);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = 10.0;
    const qreal w = width();
    const qreal h = height();
    painter.drawLine(QPointF(inset, inset), QPointF(w - inset, h - inset));
    painter.drawLine(QPointF(w - inset, inset), QPointF(inset, h - inset));
}

LightModalDialog::LightModalDialog(QWidget* parent, const QString& title, int min_width, int max_width)
    : QDialog(parent) {
    setObjectName(QStringLiteral("lightModalDialog"));
    setModal(true);
    setWindowTitle(title);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground, true);

    setMinimumWidth(min_width);
    // The upper limit is never below the lower one: widths of 300 and 200 become 360 and 360.
    preferred_min_width_ = std::max(360, min_width);
    responsive_max_width_ = std::max(preferred_min_width_, max_width);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* shell = new QFrame(this);
    shell->setObjectName(QStringLiteral("lightShell"));
    outer->addWidget(shell);

    auto* shell_layout = new QVBoxLayout(shell);
    shell_layout->setContentsMargins(22, 18, 22, 18);
    shell_layout->setSpacing(14);

    header_widget_ = new QWidget(shell);
    header_widget_->setObjectName(QStringLiteral("lightHeader"));
    auto* header_layout = new QHBoxLayout(header_widget_);
    header_layout->setContentsMargins(0, 0, 0, 0);
    title_label_ = new QLabel(title, header_widget_);
    title_label_->setObjectName(QStringLiteral("lightTitle"));
    // Plain text shows a title with angle brackets as typed; the label's default would guess
    // whether it is markup.
    title_label_->setTextFormat(Qt::PlainText);
    header_layout->addWidget(title_label_, 1);
    close_button_ = new LightCloseButton(header_widget_);
    close_button_->setObjectName(QStringLiteral("lightClose"));
    close_button_->setFixedSize(32, 32);
    close_button_->setCursor(Qt::PointingHandCursor);
    // An auto-default button could be pressed by Enter from a field in the body and close the
    // dialog.
    close_button_->setAutoDefault(false);
    header_layout->addWidget(close_button_, 0, Qt::AlignTop);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
    shell_layout->addWidget(header_widget_);

    body_ = new QVBoxLayout();
    body_->setSpacing(12);
    shell_layout->addLayout(body_, 1);

    // Both are watched, since a press over the title reaches the label first. The close button is
    // not, and keeps its clicks.
    header_widget_->installEventFilter(this);
    title_label_->installEventFilter(this);

    size_grip_ = new QSizeGrip(this);
    size_grip_->setToolTip(QStringLiteral("拖动调整窗口大小"));
    size_grip_->raise();

    setStyleSheet(LIGHT_MODAL_STYLE);
}

// Takes the top-level window of the parent, so a dialog opened from a nested widget dims and
// centres on the whole window.
QWidget* LightModalDialog::host_window() const {
    QWidget* parent = parentWidget();
    return parent != nullptr ? parent->window() : nullptr;
}

// The grip is in no layout and is placed by hand, its size first because the position depends on
// it: a 16 by 16 grip in a 720 by 400 dialog lands at (704,384). The null check covers a resize
// before the constructor has made the grip.
void LightModalDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (size_grip_ != nullptr) {
        size_grip_->resize(size_grip_->sizeHint());
        size_grip_->move(std::max(0, width() - size_grip_->width()),
                         std::max(0, height() - size_grip_->height()));
        size_grip_->raise();
    }
}

bool LightModalDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_widget_ || watched == title_label_) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // This offset stays fixed during a drag: a press at (500,300) on a frame at
                // (400,280) stores (100,20), and a move to (530,310) puts the frame at (430,290).
                drag_offset_ = mouse->globalPosition().toPoint() - frameGeometry().topLeft();
                return true;
            }
            break;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A held button is not enough: the drag must have begun with a press seen here.
            if ((mouse->buttons() & Qt::LeftButton) && drag_offset_.has_value()) {
                move(mouse->globalPosition().toPoint() - *drag_offset_);
                return true;
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            drag_offset_.reset();
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The width is the largest of the content's hint, the preferred minimum and 72 percent of the
// available width, the last capped at the responsive maximum. With limits of 600 and 720 in a host
// 1200 wide, the share of 864 is capped to 720. A wider hint still wins, up to the 1152 that
// leaves the margin.
void LightModalDialog::_fit_to_available_area() {
    int available_width = 0;
    int available_height = 0;
    if (QWidget* host = host_window()) {
        available_width = host->width();
        available_height = host->height();
    } else {
        // With no host, the screen under the dialog's centre decides, then the primary one; with
        // neither, the size stays as it is.
        QScreen* screen = QGuiApplication::screenAt(frameGeometry().center());
        if (screen == nullptr) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen == nullptr) {
            return;
        }
        const QRect area = screen->availableGeometry();
        available_width = area.width();
        available_height = area.height();
    }
    // The floors win over the margin: a host 400 wide gives 360, not 352.
    const int max_width = std::max(360, available_width - 48);
    const int max_height = std::max(240, available_height - 48);
    const int responsive_width = std::min(static_cast<int>(available_width * 0.72), responsive_max_width_);
    const QSize hint = sizeHint();
    const int target_width =
        std::min(max_width, std::max({hint.width(), preferred_min_width_, responsive_width}));
    // Wrapped texts take fewer lines at the final width: the height is what that width needs, so that
    // no empty band is left under the content.
    const int needed = hasHeightForWidth() ? heightForWidth(target_width) : -1;
    // A layout whose height does not depend on its width gives -1 above, and the larger of the
    // current height and the hint is used.
    const int target_height = std::min(max_height, needed > 0 ? needed : std::max(height(), hint.height()));
    // resize cannot go below the minimum width, so a small host lowers the minimum first: 600
    // preferred with 360 allowed becomes 360.
    setMinimumWidth(std::min(preferred_min_width_, max_width));
    resize(target_width, target_height);
}

// The overlay is hidden at once and deleted later by the event loop. The QPointer is null if the
// host has already destroyed it, so calling this again does no harm.
void LightModalDialog::remove_overlay() {
    if (overlay_) {
        overlay_->hide();
        overlay_->deleteLater();
    }
    overlay_ = nullptr;
}

int LightModalDialog::exec() {
    QWidget* host = host_window();
    if (host != nullptr) {
        remove_overlay();
        auto* overlay = new QWidget(host);
        overlay->setObjectName(QStringLiteral("lightModalOverlay"));
        overlay->setAttribute(Qt::WA_StyledBackground, true);
        overlay->setStyleSheet(QStringLiteral("background: rgba(23, 32, 51, 88);"));
        overlay->setGeometry(host->rect());
        overlay->show();
        overlay->raise();
        overlay_ = overlay;
    }
    auto cleanup = qScopeGuard([this] { remove_overlay(); });

    // The size must be settled before the move below, which centres by it. The host's origin is
    // mapped to global coordinates because a top-level dialog is moved on the screen, not inside
    // its host.
    adjustSize();
    _fit_to_available_area();
    if (host != nullptr) {
        const QPoint origin = host->mapToGlobal(QPoint(0, 0));
        const int cx = origin.x() + floor_half(host->width());
        const int cy = origin.y() + floor_half(host->height());
        move(cx - floor_half(width()), cy - floor_half(height()));
    }
    raise();
    activateWindow();
    theme::install_light_scrollbars(this);
    return QDialog::exec();
}

void LightModalDialog::notify(const QString& title, const QString& text, bool warning) {
    prompter().notify(this, title, text, warning);
}

LightConfirmDialog::LightConfirmDialog(QWidget* parent, const QString& title, const QString& summary)
    : LightConfirmDialog(parent, title, summary, Options{}) {}

// The base constructor runs first and makes the body layout, to which the parts are added in the
// order they appear.
LightConfirmDialog::LightConfirmDialog(QWidget* parent, const QString& title, const QString& summary,
                                       const Options& options)
    : LightModalDialog(parent, title, options.min_width, options.max_width) {
    summary_label_ = new QLabel(summary, this);
    summary_label_->setTextFormat(Qt::PlainText);
    summary_label_->setWordWrap(true);
    summary_label_->setStyleSheet(QStringLiteral(
        "background:#f0f7ff;color:#234f87;border:1px solid #cfe1f5;border-radius:8px;padding:10px 12px;"
        "font-weight:600;"));
    body()->addWidget(summary_label_);

    for (const auto& [heading, text] : options.sections) {
        auto* section = new QFrame(this);
        section->setObjectName(QStringLiteral("confirmSection"));
        section->setStyleSheet(QStringLiteral(
            "QFrame#confirmSection{background:#ffffff;border:1px solid #d7dee8;border-radius:8px;}"));
        auto* layout = new QVBoxLayout(section);
        layout->setContentsMargins(12, 9, 12, 10);
        layout->setSpacing(4);
        auto* heading_label = new QLabel(heading, section);
        heading_label->setTextFormat(Qt::PlainText);
        heading_label->setStyleSheet(QStringLiteral("font-weight:700;color:#263244;"));
        auto* text_label = new QLabel(text, section);
        text_label->setTextFormat(Qt::PlainText);
        text_label->setWordWrap(true);
        text_label->setStyleSheet(QStringLiteral("color:#5d6b7c;"));
        layout->addWidget(heading_label);
        layout->addWidget(text_label);
        body()->addWidget(section);
    }

    // An empty warning adds no label and warning_label() stays null, so callers must check it.
    if (!options.warning.isEmpty()) {
        warning_label_ = new QLabel(options.warning, this);
        warning_label_->setTextFormat(Qt::PlainText);
        warning_label_->setWordWrap(true);
        warning_label_->setStyleSheet(QStringLiteral(
            "background:#fff8e8;color:#8a5700;border:1px solid #ecd8a4;border-radius:8px;padding:9px 12px;"));
        body()->addWidget(warning_label_);
    }

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    cancel_button_ = new QPushButton(options.cancel_text, this);
    cancel_button_->setObjectName(QStringLiteral("secondaryButton"));
    cancel_button_->setCursor(Qt::PointingHandCursor);
    cancel_button_->setAutoDefault(false);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    // This button keeps the auto-default that push buttons in a dialog start with, while cancel
    // and close give it up, so Enter confirms.
    confirm_button_ = new QPushButton(options.confirm_text, this);
    confirm_button_->setObjectName(QStringLiteral("primaryButton"));
    confirm_button_->setCursor(Qt::PointingHandCursor);
    connect(confirm_button_, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(cancel_button_);
    row->addWidget(confirm_button_);
    body()->addLayout(row);
}

} // namespace zorvan
