/*
 * Builds a frameless, see-through dialog around one rounded dark panel and runs it over a dimmed
 * host widget. The constructor lays out the header, the notes and the buttons, and wires both "稍后"
 * and the cross to reject, so that of the buttons only "立即更新" gives Accepted. exec() puts a
 * dimming layer over the host, centres the dialog on the host's top-level window and then enters
 * the modal loop. A guard object removes the layer when exec() is left.
 */
#include "ui/shell/update_available_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zorvan {

namespace {

// The selectors match the object names set in the constructor, so a name changed in one place only
// loses its styling without an error.
const char* const UPDATE_DIALOG_STYLE = R"(
QDialog { background: transparent; }
QFrame#updateShell { background: #2b2b2b; border: 1px solid #c4a36a; border-radius: 16px; }
QLabel#downloadBadge { background: #c4a36a; color: #2a2418; border-radius: 8px; font-size: 18px;
                       font-weight: bold; }
QLabel#updateTitle { color: #ffffff; font-size: 18px; font-weight: bold; background: transparent; }
QLabel#updateVersions { color: #c9c9c9; font-size: 12px; background: transparent; }
QPushButton#updateClose { background: transparent; border: none; color: #b0b0b0; font-size: 18px; }
QPushButton#updateClose:hover { color: #ffffff; }
QPlainTextEdit#updateNotes { background: #1f1f1f; color: #f3f3f3; border: 1px solid #3d3d3d;
                             border-radius: 8px; padding: 10px; font-size: 13px; }
QPushButton#updateLater, QPushButton#updateNow { min-width: 88px; min-height: 34px; border-radius: 8px;
                                                 font-size: 13px; }
QPushButton#updateLater { background: #2b2b2b; color: #ffffff; border: 1px solid #6a6a6a; }
QPushButton#updateLater:hover { background: #353535; }
QPushButton#updateNow { background: #c4a36a; color: #2a2418; border: none; font-weight: bold; }
QPushButton#updateNow:hover { background: #d4b57c; }
)";

} // namespace

UpdateAvailableDialog::UpdateAvailableDialog(QWidget* parent, const QString& current_version,
                                             const QString& latest_version, const QString& notes)
    : QDialog(parent) {
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::Dialog);
    // Lets what lies behind show through outside the panel's rounded corners. The dialog paints no
    // background of its own, so the shell frame draws all of the visible body.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("发现新版本"));
    setMinimumWidth(460);
    setStyleSheet(QString::fromUtf8(UPDATE_DIALOG_STYLE));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* shell = new QFrame(this);
    shell->setObjectName(QStringLiteral("updateShell"));
    outer->addWidget(shell);

    auto* column = new QVBoxLayout(shell);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    auto* badge = new QLabel(QStringLiteral("↓"), shell);
    badge->setObjectName(QStringLiteral("downloadBadge"));
    badge->setFixedSize(36, 36);
    badge->setAlignment(Qt::AlignCenter);
    header->addWidget(badge, 0, Qt::AlignTop);

    auto* titles = new QVBoxLayout();
    titles->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("发现新版本"), shell);
    title->setObjectName(QStringLiteral("updateTitle"));
    title->setTextFormat(Qt::PlainText);
    // Version texts come from the vendor service: plain text only.
    auto* versions = new QLabel(QStringLiteral("当前 %1 -> 新版本 %2")
                                    .arg(_version_label(current_version), _version_label(latest_version)),
                                shell);
    versions->setObjectName(QStringLiteral("updateVersions"));
    versions->setTextFormat(Qt::PlainText);
    versions->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(versions);
    header->addLayout(titles, 1);

    auto* close_button = new QPushButton(QStringLiteral("×"), shell);
    close_button->setObjectName(QStringLiteral("updateClose"));
    close_button->setFixedSize(28, 28);
    close_button->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default, and one that has the focus would take Return from
    // the default button.
    close_button->setAutoDefault(false);
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close_button, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* notes_view = new QPlainTextEdit(shell);
    notes_view->setObjectName(QStringLiteral("updateNotes"));
    notes_view->setReadOnly(true);
    // Notes that are empty or only white space give way to a standing sentence, so the box is
    // never blank.
    const QString trimmed = notes.trimmed();
    notes_view->setPlainText(trimmed.isEmpty() ? QStringLiteral("本次更新内容请查看发布说明。") : trimmed);
    notes_view->setMinimumHeight(88);
    // Longer notes scroll inside the box instead of stretching the dialog.
    notes_view->setMaximumHeight(160);
    column->addWidget(notes_view);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* later = new QPushButton(QStringLiteral("稍后"), shell);
    later->setObjectName(QStringLiteral("updateLater"));
    later->setCursor(Qt::PointingHandCursor);
    // Return takes the safe choice: installing closes the program and needs a deliberate click.
    later->setDefault(true);
    connect(later, &QPushButton::clicked, this, &QDialog::reject);
    auto* now = new QPushButton(QStringLiteral("立即更新"), shell);
    now->setObjectName(QStringLiteral("updateNow"));
    now->setCursor(Qt::PointingHandCursor);
    // Without this, moving the focus here with Tab would make this button the default, and Return
    // would accept the update.
    now->setAutoDefault(false);
    connect(now, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(later);
    buttons->addWidget(now);
    column->addLayout(buttons);
}

// Trims the text and adds a "v" only where none stands: " 1.4.0 " becomes "v1.4.0", "V2.0" stays
// as it is, and an empty version shows as "v-".
QString UpdateAvailableDialog::_version_label(const QString& version) {
    const QString text = version.trimmed();
    if (text.isEmpty()) {
        return QStringLiteral("v-");
    }
    if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V'))) {
        return text;
    }
    return QStringLiteral("v") + text;
}

int UpdateAvailableDialog::exec() {
    QWidget* host = parentWidget();
    if (host != nullptr) {
        auto* dim = new QWidget(host);
        dim->setObjectName(QStringLiteral("updateDim"));
        // A plain QWidget needs this attribute to paint the background its style sheet gives it.
        dim->setAttribute(Qt::WA_StyledBackground, true);
        dim->setStyleSheet(QStringLiteral("QWidget#updateDim { background: rgba(8, 10, 14, 168); }"));
        dim->setGeometry(host->rect());
        dim->show();
        dim->raise();
        dim_ = dim;
    }
    // Its destructor runs on a normal return and on an exception alike. It refers to the QPointer
    // itself, so a layer already destroyed along with its host reads as null and is left alone, as
    // is the case without a host.
    struct DimGuard {
        QPointer<QWidget>& dim;
        ~DimGuard() {
            if (dim) {
                dim->hide();
                dim->deleteLater();
                dim = nullptr;
            }
        }
    } guard{dim_};

    // The size has to be settled before the move below, which centres by width and height. With a
    // frame centre of (800, 500) and a dialog of 460 by 300, the top left corner lands at (570,
    // 350).
    adjustSize();
    if (host != nullptr) {
        // The position comes from the top-level window, even where the host is a child widget; the
        // dimming covers just the host.
        const QRect frame = host->window()->frameGeometry();
        move(frame.center() - QPoint(width() / 2, height() / 2));
    }
    raise();
    activateWindow();
    return QDialog::exec();
}

} // namespace zorvan
