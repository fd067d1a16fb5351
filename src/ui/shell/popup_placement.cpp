#include "ui/shell/popup_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QWidget>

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

} // namespace zorvan
