// The large windows of step 7 can be fitted to a small screen: their minimum sizes fit the room a
// 1280 × 720 laptop at 150 % leaves beside its taskbar and title bar (where they open smaller than asked,
// their buttons stay in view).
#include "media_fixture.h"

#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/storyboard/face_sculpt_dialog.h"
#include "ui/storyboard/image_generation_dialog.h"

namespace zorvan::test {
namespace {

const QSize SMALL_SCREEN_ROOM(1280, 650);

using WindowRoomTest = MediaTest;

TEST_F(WindowRoomTest, TheLargeWindowsFitASmallScreen) {
    auto image = make_window();
    FaceSculptDialog sculpt(QStringLiteral("林晚"), Json::object());
    CanvasVideoDialog video;
    for (const QWidget* window :
         {static_cast<const QWidget*>(image.get()), static_cast<const QWidget*>(&sculpt),
          static_cast<const QWidget*>(&video)}) {
        const QSize minimum = window->minimumSizeHint().expandedTo(window->minimumSize());
        EXPECT_LE(minimum.width(), SMALL_SCREEN_ROOM.width()) << window->windowTitle().toStdString();
        EXPECT_LE(minimum.height(), SMALL_SCREEN_ROOM.height()) << window->windowTitle().toStdString();
    }
}

} // namespace
} // namespace zorvan::test
