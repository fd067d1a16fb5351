#include "ui/shell/popup_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace zorvan {

namespace {

// Moves the menu to its place as it is shown (after the toolkit placed it below its button).
class MenuPlacement : public QObject {
public:
    MenuPlacement(QMenu* menu, QWidget* anchor) : QObject(menu), anchor_(anchor) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && anchor_ && anchor_->isVisible()) {
            auto* menu = static_cast<QMenu*>(watched);
            menu->move(popup_position(anchor_, menu->size()));
        }
        return false;
    }

private:
    QPointer<QWidget> anchor_;
};

// Fits its window to the screen as it is shown (after a dialog was centred over its parent, before the
// window appears).
class ScreenFit : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* window = static_cast<QWidget*>(watched);
            if (window->isWindow() &&
                !(window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
                fit_window_to_screen(window);
            }
        }
        return false;
    }
};

// Known once the platform made the window (on some platforms only once it is mapped: until then the
// whole area counts as the client's).
QMargins frame_of(const QWidget* window) {
    return window->windowHandle() != nullptr ? window->windowHandle()->frameMargins() : QMargins();
}

QScreen* screen_of(const QWidget* window) {
    if (QScreen* at = QGuiApplication::screenAt(window->geometry().center())) {
        return at;
    }
    if (const QWidget* parent = window->parentWidget(); parent != nullptr && parent->screen() != nullptr) {
        return parent->screen();
    }
    return window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
}

} // namespace

QPoint popup_position(const QRect& anchor, const QSize& size, const QRect& window, const QRect& screen) {
    QRect bounds = window.intersected(screen);
    if (bounds.isEmpty()) {
        bounds = screen;
    }
    const int below = anchor.bottom() + 1;
    const int above = anchor.top() - size.height();
    int y = below;
    if (below + size.height() <= bounds.bottom() + 1) {
        y = below;
    } else if (above >= bounds.top()) {
        y = above;
    } else {
        // Too tall for the window on either side: the roomier side of the screen.
        const int room_below = screen.bottom() + 1 - below;
        const int room_above = anchor.top() - screen.top();
        y = room_below >= room_above ? below : above;
    }
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));

    int x = anchor.left();
    const QRect sides = size.width() <= bounds.width() ? bounds : screen;
    x = std::clamp(x, sides.left(), std::max(sides.left(), sides.right() + 1 - size.width()));
    return {x, y};
}

QPoint popup_position(const QWidget* anchor, const QSize& size) {
    const QRect global(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QWidget* window = anchor->window();
    QScreen* screen = anchor->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen != nullptr ? screen->availableGeometry() : window->geometry();
    return popup_position(global, size, window->geometry(), area);
}

void keep_menu_inside_window(QMenu* menu, QWidget* anchor) {
    menu->installEventFilter(new MenuPlacement(menu, anchor));
}

QRect window_inside_area(const QRect& geometry, const QMargins& frame, const QRect& area, bool place) {
    const QSize room = area.size().shrunkBy(frame);
    const QSize size = geometry.size().boundedTo(room).expandedTo(QSize(1, 1));
    QRect framed(geometry.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    if (place) {
        if (size != geometry.size()) {
            framed.moveCenter(area.center());
        }
        framed.moveLeft(
            std::clamp(framed.left(), area.left(), std::max(area.left(), area.right() + 1 - framed.width())));
        framed.moveTop(
            std::clamp(framed.top(), area.top(), std::max(area.top(), area.bottom() + 1 - framed.height())));
    }
    return framed.marginsRemoved(frame);
}

QSize room_on_screen(const QWidget* window) {
    const QScreen* screen = screen_of(window);
    return screen != nullptr ? screen->availableGeometry().size().shrunkBy(frame_of(window))
                             : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void fit_window_to_screen(QWidget* window) {
    const QScreen* screen = screen_of(window);
    if (screen == nullptr) {
        return;
    }
    const QMargins frame = frame_of(window);
    const bool place = window->parentWidget() != nullptr || window->testAttribute(Qt::WA_Moved);
    const QRect fitted = window_inside_area(window->geometry(), frame, screen->availableGeometry(), place);
    if (fitted.size() != window->size()) {
        window->resize(fitted.size());
    }
    if (place && fitted.topLeft() != window->geometry().topLeft()) {
        window->move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
    }
}

void keep_window_inside_screen(QWidget* window) {
    window->installEventFilter(new ScreenFit(window));
}

} // namespace zorvan
