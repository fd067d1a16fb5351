#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QMenu;
class QWidget;

namespace zorvan {

// Where a popup of `size` opens for an anchor (all in global coordinates): below the anchor when it fits
// inside the anchor's window, else above it when that fits, else on the side with more room, and
// never beyond the screen's available area.
QPoint popup_position(const QRect& anchor, const QSize& size, const QRect& window, const QRect& screen);

// The same for a widget anchor: its window's geometry and its screen's available area.
QPoint popup_position(const QWidget* anchor, const QSize& size);

// Keeps `menu`, opened from `anchor` (a button's menu or a popup at it), inside the anchor's window:
// near the window's bottom edge it opens upwards.
void keep_menu_inside_window(QMenu* menu, QWidget* anchor);

// The geometry a window with client `geometry` and `frame` margins keeps inside `area` (all in global
// coordinates): its own size where that fits, no larger than the area where it does not. With `place`, it
// is also moved inside the area (to the area's centre when it had to shrink).
QRect window_inside_area(const QRect& geometry, const QMargins& frame, const QRect& area, bool place);

// The room `window` (a top-level widget) has on the screen it opens on: the available area less its frame.
QSize room_on_screen(const QWidget* window);

// Fits `window` (a top-level widget) into the available area of the screen it opens on, as window_inside_area
// does; a window the platform places itself (no parent, no position given) keeps that placement, and so
// does a dialog without a position given, which its show centres on the window that asked.
void fit_window_to_screen(QWidget* window);

// Moves and fits a framed `window` whose frame sticks out of its screen's available area back inside it.
void correct_framed_window(QWidget* window);

// Makes `window` open inside the available area of its screen each time it is shown: at the size it
// asks for where that fits, fitted to the area where it does not, its frame (title bar included) counted.
// Its minimum size must fit as well.
void keep_window_inside_screen(QWidget* window);

} // namespace zorvan
