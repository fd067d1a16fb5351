#include "ui/shell/popup_placement.h"

#include <QDialog>
#include <QElapsedTimer>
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

// A window the window manager frames (no popup, tool tip or frameless window).
bool has_frame(Qt::WindowFlags flags) {
    const auto type = static_cast<Qt::WindowType>(int(flags & Qt::WindowType_Mask));
    return (type == Qt::Window || type == Qt::Dialog) && !(flags & Qt::FramelessWindowHint);
}

// The frame around a window as its platform knows it: on X11 only once the window manager has framed it,
// after it was mapped; none before, and none where no window manager runs.
QMargins known_frame(const QWindow* handle) {
    return handle != nullptr && handle->handle() != nullptr ? handle->frameMargins() : QMargins();
}

// The window's own frame once it has one, else that of another framed window of the program (a window
// manager frames its windows alike), else none (the first window corrects itself once framed).
QMargins frame_of(const QWidget* window) {
    if (!has_frame(window->windowFlags())) {
        return {};
    }
    const QWindow* own = window->windowHandle();
    if (const QMargins margins = known_frame(own); !margins.isNull()) {
        return margins;
    }
    for (const QWindow* other : QGuiApplication::topLevelWindows()) {
        if (other != own && other->isVisible() && has_frame(other->flags()) &&
            !(other->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
            if (const QMargins margins = known_frame(other); !margins.isNull()) {
                return margins;
            }
        }
    }
    return {};
}

// Moves a framed window whose frame fits the screen's available area but sticks out of it back inside,
// by as little as it takes; its size stays.
void move_frame_inside(QWidget* window) {
    const QWindow* handle = window->windowHandle();
    const QScreen* screen = handle != nullptr ? handle->screen() : nullptr;
    if (screen == nullptr) {
        return;
    }
    const QRect frame = handle->frameGeometry();
    const QRect area = screen->availableGeometry();
    if (area.contains(frame) || frame.width() > area.width() || frame.height() > area.height()) {
        return;
    }
    QPoint shift;
    if (frame.left() < area.left()) {
        shift.setX(area.left() - frame.left());
    } else if (frame.right() > area.right()) {
        shift.setX(area.right() - frame.right());
    }
    if (frame.top() < area.top()) {
        shift.setY(area.top() - frame.top());
    } else if (frame.bottom() > area.bottom()) {
        shift.setY(area.bottom() - frame.bottom());
    }
    window->move(window->pos() + shift);
}

QScreen* screen_of(const QWidget* window);

// A dialog shown without a place of its own is centred by its show over the window that asked, but Qt
// takes the frame it allows for as the window's corner while the platform places the client there: the
// dialog lands a title bar's height too high. Centred again here, frames included, inside the screen's
// available area.
void centre_on_asking_window(QWidget* window) {
    const QWidget* anchor = window->parentWidget() != nullptr ? window->parentWidget()->window() : nullptr;
    const QScreen* screen = screen_of(window);
    if (anchor == nullptr || !anchor->isVisible() || screen == nullptr) {
        return;
    }
    const QMargins frame = frame_of(window);
    QRect framed(QPoint(0, 0), window->size().grownBy(frame));
    // The asking window's frame as the platform knows it; just placed, as the frame it will have.
    const QWindow* anchor_handle = anchor->windowHandle();
    const QRect around = anchor_handle != nullptr && !known_frame(anchor_handle).isNull()
                             ? anchor_handle->frameGeometry()
                             : anchor->geometry().marginsAdded(frame_of(anchor));
    framed.moveCenter(around.center());
    const QRect area = screen->availableGeometry();
    framed.moveLeft(
        std::clamp(framed.left(), area.left(), std::max(area.left(), area.right() + 1 - framed.width())));
    framed.moveTop(
        std::clamp(framed.top(), area.top(), std::max(area.top(), area.bottom() + 1 - framed.height())));
    // Placed by its client's corner, which means the same before and after the window manager framed it.
    window->setGeometry(QRect(framed.topLeft() + QPoint(frame.left(), frame.top()), window->size()));
}

// Fits its window to the screen as it is shown (after a dialog was centred over its parent, before the
// window appears) with the frame it will get, as far as known; once the window manager has framed it,
// once more with its own frame where that sticks out. The window manager may still place the window
// after that first framed look: while the window settles, a frame that fits the area but sticks out is
// moved back inside. Later moves are the user's and stay.
class ScreenFit : public QObject {
public:
    explicit ScreenFit(QWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool shown_as_is = (window_->windowState() &
                                  (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) != 0;
        if (centred_ && watched == window_ && event->type() == QEvent::Resize && !shown_as_is &&
            shown_.isValid() && !shown_.hasExpired(SETTLE_MS)) {
            // A message box lays its text out again once shown: centred at its new size.
            centre_on_asking_window(window_);
        }
        if (watched == window_ && event->type() == QEvent::Show && window_->isWindow()) {
            if (QWindow* handle = window_->windowHandle(); handle != nullptr && handle != handle_) {
                handle->installEventFilter(this);
                handle_ = handle;
            }
            framed_ = false;
            centred_ = false;
            shown_.start();
            // Its show centres a dialog without a place of its own right after this, by a move.
            centre_pending_ = !shown_as_is && !event->spontaneous() &&
                              qobject_cast<const QDialog*>(window_) != nullptr &&
                              !window_->testAttribute(Qt::WA_Moved);
            if (!shown_as_is) {
                fit_window_to_screen(window_);
            }
        } else if (centre_pending_ && watched == window_ && event->type() == QEvent::Move) {
            centre_pending_ = false;
            centre_on_asking_window(window_);
            centred_ = true;
        } else if (!framed_ && window_->isVisible() &&
                   (event->type() == QEvent::Expose || event->type() == QEvent::Move ||
                    event->type() == QEvent::Resize)) {
            // Known once framed; the platform's frame rectangle is not always up to date at the first
            // event after that (smaller than the client): the next event is awaited then.
            const QWindow* handle = window_->windowHandle();
            const QSize framed_size = handle != nullptr ? handle->frameGeometry().size() : QSize();
            if (!known_frame(handle).isNull() && framed_size.width() >= window_->width() &&
                framed_size.height() >= window_->height()) {
                framed_ = true;
                // A dialog is centred (again) with the frame it got, which also keeps it on the screen.
                if ((centre_pending_ || centred_) && !shown_as_is) {
                    centre_on_asking_window(window_);
                    centred_ = true;
                } else if (!shown_as_is) {
                    correct_framed_window(window_);
                }
                centre_pending_ = false;
            }
        } else if (framed_ && !shown_as_is && shown_.isValid() && !shown_.hasExpired(SETTLE_MS) &&
                   window_->isVisible() && event->type() == QEvent::Move) {
            move_frame_inside(window_);
        }
        return false;
    }

private:
    QWidget* window_;
    // How long after a show the window manager's placing counts as the window settling.
    static constexpr qint64 SETTLE_MS = 1500;

    QPointer<QWindow> handle_;
    bool framed_ = false;
    bool centre_pending_ = false;
    bool centred_ = false; // centred here since it was shown
    QElapsedTimer shown_;
};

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

namespace {

void place_window(QWidget* window, const QMargins& frame, bool place) {
    const QScreen* screen = screen_of(window);
    if (screen == nullptr) {
        return;
    }
    const QRect fitted = window_inside_area(window->geometry(), frame, screen->availableGeometry(), place);
    if (fitted.size() != window->size()) {
        window->resize(fitted.size());
    }
    if (place && fitted.topLeft() != window->geometry().topLeft()) {
        // A window moves by its frame's corner once framed; before, the platform takes the corner given
        // for its client's.
        const bool framed = !known_frame(window->windowHandle()).isNull();
        window->move(fitted.topLeft() - (framed ? QPoint(frame.left(), frame.top()) : QPoint(0, 0)));
    }
}

} // namespace

void fit_window_to_screen(QWidget* window) {
    // A dialog shown without a place of its own is centred on the window that asked right after this,
    // and kept on the screen, by its own show: moved here first, it would stay where the move put it (the
    // screen's corner, as a dialog's place is before it is centred). Its size is fitted only.
    const bool centred_later =
        qobject_cast<const QDialog*>(window) != nullptr && !window->testAttribute(Qt::WA_Moved);
    const bool place =
        !centred_later && (window->parentWidget() != nullptr || window->testAttribute(Qt::WA_Moved));
    place_window(window, frame_of(window), place);
}

void correct_framed_window(QWidget* window) {
    const QScreen* screen = screen_of(window);
    const QWindow* handle = window->windowHandle();
    if (screen == nullptr || handle == nullptr) {
        return;
    }
    if (!screen->availableGeometry().contains(handle->frameGeometry())) {
        place_window(window, handle->frameMargins(), true);
    }
}

void keep_window_inside_screen(QWidget* window) {
    static const char* const KEPT = "zorvanKeptInsideScreen";
    if (!window->property(KEPT).toBool()) {
        window->setProperty(KEPT, true);
        window->installEventFilter(new ScreenFit(window));
    }
}

} // namespace zorvan
