#pragma once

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

} // namespace zorvan
