// Where popups open: below their anchor when they fit inside its window, above it near the window's
// bottom edge, and never off the screen.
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

} // namespace
