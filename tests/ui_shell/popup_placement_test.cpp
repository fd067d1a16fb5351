// Where popups open: below their anchor when they fit inside its window, above it near the window's
// bottom edge, and never off the screen; windows open inside the screen's available area.
#include "ui/shell/popup_placement.h"

#include <gtest/gtest.h>

using namespace zorvan;

namespace {

struct PlaceCase {
    const char* name;
    QRect anchor;
    QSize size;
    QPoint expected;
};

const QRect SCREEN(0, 0, 1360, 880);
const QRect WINDOW(100, 40, 1000, 760); // bottom edge at y = 799

class PopupPosition : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PopupPosition, StaysInsideTheWindowAndTheScreen) {
    const PlaceCase& c = GetParam();
    const QPoint at = popup_position(c.anchor, c.size, WINDOW, SCREEN);
    EXPECT_EQ(at, c.expected);
    EXPECT_TRUE(SCREEN.contains(QRect(at, c.size)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopupPosition,
    ::testing::Values(
        // Room below inside the window: below the anchor, at its left edge.
        PlaceCase{"Below", QRect(300, 200, 120, 36), QSize(200, 160), QPoint(300, 236)},
        // Near the window's bottom edge (the screen would have room): above the anchor.
        PlaceCase{"AboveNearTheWindowsBottom", QRect(900, 740, 120, 36), QSize(200, 160), QPoint(900, 580)},
        // Near the window's right edge: moved left to end at it.
        PlaceCase{"ShiftedLeftAtTheRightEdge", QRect(1020, 200, 60, 36), QSize(200, 160), QPoint(900, 236)},
        // Taller than the window on either side: the roomier side, kept on the screen.
        PlaceCase{"TallerThanTheWindow", QRect(300, 600, 120, 36), QSize(200, 700), QPoint(300, 0)},
        PlaceCase{"TallerThanTheScreenSide", QRect(300, 100, 120, 36), QSize(200, 760), QPoint(300, 120)}),
    [](const auto& info) { return std::string(info.param.name); });

struct WindowCase {
    const char* name;
    QRect geometry; // the client area the window asks for
    QMargins frame;
    QRect area;
    bool place;
    QRect expected;
};

class WindowInsideArea : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowInsideArea, KeepsTheFramedWindowInsideTheArea) {
    const WindowCase& c = GetParam();
    const QRect fitted = window_inside_area(c.geometry, c.frame, c.area, c.place);
    EXPECT_EQ(fitted, c.expected);
    if (c.place) {
        EXPECT_TRUE(c.area.contains(fitted.marginsAdded(c.frame)));
    }
}

const QMargins TITLE_BAR(8, 31, 8, 8);

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowInsideArea,
    ::testing::Values(
        // The canvas window on a 1280 × 720 screen above a 40 px taskbar: as large as the area, centred.
        WindowCase{"CanvasOnA720Screen", QRect(0, 0, 1280, 800), TITLE_BAR, QRect(0, 0, 1280, 680), true,
                   QRect(8, 31, 1264, 641)},
        // The face-sculpt dialog on a 1366 × 768 laptop with its taskbar: its width, the area's height.
        WindowCase{"FaceSculptOnALaptop", QRect(300, 20, 860, 720), QMargins(1, 31, 1, 1),
                   QRect(0, 0, 1366, 728), true, QRect(253, 31, 860, 696)},
        // A window that fits keeps its size and place.
        WindowCase{"Fits", QRect(100, 100, 400, 300), QMargins(), QRect(0, 0, 1280, 720), true,
                   QRect(100, 100, 400, 300)},
        // One placed past the area's edges is moved back inside.
        WindowCase{"MovedInside", QRect(1100, 600, 400, 300), QMargins(), QRect(0, 0, 1280, 720), true,
                   QRect(880, 420, 400, 300)},
        // The main window, which the platform places: only its size changes.
        WindowCase{"PlatformPlaced", QRect(0, 0, 1100, 720), TITLE_BAR, QRect(0, 0, 1366, 728), false,
                   QRect(0, 0, 1100, 689)}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
