#include "ui/shell/application_guards.h"

#include "ui/shell/popup_placement.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QMainWindow>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace zorvan {

namespace {

bool is_value_input(const QObject* object) {
    return qobject_cast<const QComboBox*>(object) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(object) != nullptr ||
           (qobject_cast<const QAbstractSlider*>(object) != nullptr &&
            qobject_cast<const QScrollBar*>(object) == nullptr);
}

// The windows the program opens: its main window, dialogs and message boxes.
bool is_program_window(const QWidget* widget) {
    const Qt::WindowType type = widget->windowType();
    return widget->isWindow() && (type == Qt::Window || type == Qt::Dialog) &&
           !(widget->windowFlags() & Qt::FramelessWindowHint) &&
           (qobject_cast<const QDialog*>(widget) != nullptr ||
            qobject_cast<const QMainWindow*>(widget) != nullptr);
}

// Hands the wheel to the widgets around `input`, innermost first, until one takes it (a scroll area at the
// end of its range passes it on, as Qt does with a wheel no widget takes).
void pass_wheel_on(QWidget* input, const QWheelEvent* wheel) {
    for (QWidget* outer = input->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        QWheelEvent passed(outer->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                           wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                           wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
        QCoreApplication::sendEvent(outer, &passed);
        if (passed.isAccepted() || outer->isWindow() || outer->testAttribute(Qt::WA_NoMousePropagation)) {
            return;
        }
    }
}

class ApplicationGuards : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Polish:
            // Qt gives spin boxes (and some styles choosers) focus on a wheel, which would let the very
            // wheel that scrolls past them change them.
            if (is_value_input(watched)) {
                auto* input = static_cast<QWidget*>(watched);
                if ((input->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
                    input->setFocusPolicy(Qt::StrongFocus);
                }
            }
            break;
        case QEvent::Show:
            if (watched->isWidgetType() && is_program_window(static_cast<QWidget*>(watched))) {
                // Its own filter, installed now, still sees this show.
                keep_window_inside_screen(static_cast<QWidget*>(watched));
            }
            break;
        case QEvent::Wheel:
            if (is_value_input(watched) && !static_cast<QWidget*>(watched)->hasFocus()) {
                pass_wheel_on(static_cast<QWidget*>(watched), static_cast<QWheelEvent*>(event));
                // Taken here either way: Qt would otherwise hand the same wheel to the parents again.
                event->accept();
                return true;
            }
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

void install_application_guards() {
    QCoreApplication* app = QCoreApplication::instance();
    if (qobject_cast<QApplication*>(app) == nullptr ||
        app->findChild<QObject*>(QStringLiteral("zorvanApplicationGuards"), Qt::FindDirectChildrenOnly)) {
        return;
    }
    auto* guards = new ApplicationGuards(app);
    guards->setObjectName(QStringLiteral("zorvanApplicationGuards"));
    app->installEventFilter(guards);
}

} // namespace zorvan
