// Shared widgets: flow layout geometry, the adaptive page body, the compact spin box, line icons, the
// page scroll area's focus.
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/flow_layout.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/page_scroll_area.h"
#include "ui/shell/rounded_table_frame.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace zorvan;

namespace {

// The fixed size sets minimum and maximum alike, so a layout can move the item but not resize it.
// The parent owns it.
QWidget* fixed_item(QWidget* parent, int width, int height = 20) {
    auto* item = new QWidget(parent);
    item->setFixedSize(width, height);
    return item;
}

// With a width of 100 and a spacing of 8, a spans 0 to 40 and b 48 to 88. c would end at 136, so
// it wraps to y = 20 + 8 = 28. The wide item follows at 28 + 20 + 8 = 56 and, at 30 high, brings
// the total to 86.
TEST(FlowLayout, WrapsItemsThatWouldPassTheRightEdge) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 8);
    QWidget* a = fixed_item(&host, 40);
    QWidget* b = fixed_item(&host, 40);
    QWidget* c = fixed_item(&host, 40);
    QWidget* wide = fixed_item(&host, 150, 30);
    for (QWidget* w : {a, b, c, wide}) {
        flow->addWidget(w);
    }
    host.show();
    // The rectangle is given to the layout directly, so the host's own size plays no part in the
    // expected positions.
    flow->setGeometry(QRect(0, 0, 100, 200));
    EXPECT_EQ(a->geometry(), QRect(0, 0, 40, 20));
    EXPECT_EQ(b->geometry(), QRect(48, 0, 40, 20));
    EXPECT_EQ(c->geometry(), QRect(0, 28, 40, 20));
    // Too wide for the area: alone on its own line, not shrunk.
    EXPECT_EQ(wide->geometry(), QRect(0, 56, 150, 30));
    EXPECT_EQ(flow->heightForWidth(100), 86);

    // A hidden widget takes no room at the next layout run.
    a->hide();
    flow->setGeometry(QRect(0, 0, 100, 200));
    EXPECT_EQ(b->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(c->geometry().topLeft(), QPoint(48, 0));
    // b and c now share the first line, the wide item starts at 28, and 28 + 30 gives 58.
    EXPECT_EQ(flow->heightForWidth(100), 58);
}

TEST(FlowLayout, ItemAccessAndSizes) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 7);
    EXPECT_EQ(flow->spacing(), 7);
    flow->addWidget(fixed_item(&host, 40, 10));
    flow->addWidget(fixed_item(&host, 30, 25));
    EXPECT_EQ(flow->count(), 2);
    // An index outside the range yields null and leaves the items alone. Qt walks a layout by
    // calling itemAt() until it gets null, so this must hold.
    EXPECT_EQ(flow->itemAt(2), nullptr);
    EXPECT_EQ(flow->itemAt(-1), nullptr);
    EXPECT_EQ(flow->takeAt(5), nullptr);
    // The largest width and the largest height, taken separately: 40 from the first item and 25
    // from the second. It is not the size of a finished line.
    EXPECT_EQ(flow->sizeHint(), QSize(40, 25));
    EXPECT_EQ(flow->minimumSize(), flow->sizeHint());
    EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
    EXPECT_TRUE(flow->hasHeightForWidth());
    QLayoutItem* taken = flow->takeAt(0);
    ASSERT_NE(taken, nullptr);
    // takeAt() hands the layout item to the caller, who must delete it. The widget itself is not
    // deleted with it and remains a child of the host.
    delete taken;
    EXPECT_EQ(flow->count(), 1);
}

// Without a maximum the panel fills the page except for 14 pixels on each side. With one, the
// panel stops growing and the spare width is split between both sides.
TEST(AdaptivePageBody, FillsTheWidthOrCentresAtItsMaximum) {
    QWidget page;
    QVBoxLayout* body = bind_adaptive_body(&page);
    body->addWidget(new QWidget());
    page.resize(1000, 600);
    page.show();
    QWidget* panel = page.findChild<QWidget*>("adaptivePageBody");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry().left(), 14);
    EXPECT_EQ(panel->width(), 1000 - 28);
    EXPECT_EQ(body->contentsMargins(), QMargins(16, 14, 16, 14));
    EXPECT_EQ(body->spacing(), 10);

    QWidget narrow_page;
    bind_adaptive_body(&narrow_page, 500);
    narrow_page.resize(1000, 600);
    narrow_page.show();
    QWidget* narrow = narrow_page.findChild<QWidget*>("adaptivePageBody");
    // The call asks for 500, yet the panel is expected to end at 640, so the argument is not taken
    // literally at this size.
    EXPECT_EQ(narrow->maximumWidth(), 640);
    EXPECT_EQ(narrow->width(), 640);
    const int left_gap = narrow->geometry().left();
    // QRect::right() is left + width - 1, hence the extra 1. With the panel at 180 it is 819, and
    // 1000 - 819 - 1 gives 180 again; the tolerance of 1 covers an odd remainder.
    const int right_gap = 1000 - narrow->geometry().right() - 1;
    EXPECT_LE(std::abs(left_gap - right_gap), 1);
}

TEST(CompactSpinBox, PaintedArrowsStepTheValueWithoutTakingFocus) {
    CompactSpinBox box;
    box.setRange(0, 100);
    box.setValue(5);
    box.resize(88, 30);
    box.show();
    EXPECT_EQ(box.objectName(), "compactSpinBox");
    EXPECT_EQ(box.buttonSymbols(), QAbstractSpinBox::NoButtons);
    EXPECT_EQ(box.sizeHint(), QSize(88, 30));
    // The style sheet's sizes count the content box, so the frame may add its border around them.
    EXPECT_EQ(box.minimumHeight(), box.maximumHeight());
    // Positions are taken from the box's actual size, as the frame may add to it. A 16 wide button
    // at width - 18 leaves 2 pixels on the right, and an 11 high one at height - 13 leaves 2
    // below.
    EXPECT_EQ(box.up_button()->pos(), QPoint(box.width() - 18, 2));
    EXPECT_EQ(box.down_button()->pos(), QPoint(box.width() - 18, box.height() - 13));
    EXPECT_EQ(box.up_button()->size(), QSize(16, 11));
    // Without this, a click on an arrow could take the keyboard focus away from the field being
    // edited.
    EXPECT_EQ(box.up_button()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(box.up_button()->autoRepeat());
    box.up_button()->click();
    box.up_button()->click();
    box.down_button()->click();
    // Two steps up and one down from 5.
    EXPECT_EQ(box.value(), 6);
}

// Icons are compared as rendered images, so an unknown kind has to draw exactly what "settings"
// draws.
TEST(LineIcons, EveryKindButAnnouncementIsTheGear) {
    const QColor colour(0x47, 0x54, 0x67);
    const QImage gear = _line_icon("settings", colour).pixmap(18, 18).toImage();
    const QImage other = _line_icon("anything", colour).pixmap(18, 18).toImage();
    const QImage horn = _line_icon("announcement", colour).pixmap(18, 18).toImage();
    EXPECT_EQ(gear, other);
    EXPECT_NE(gear, horn);
    // The corner stays transparent, so the icon can lie on any background.
    EXPECT_EQ(gear.pixelColor(0, 0).alpha(), 0);
}

// Each click is checked against both counters, so crossed signals would be noticed as well as
// missing ones.
TEST(HeaderActionsBar, ForwardsItsTwoButtons) {
    HeaderActionsBar bar;
    int announcement = 0;
    int settings = 0;
    QObject::connect(&bar, &HeaderActionsBar::announcement_clicked, [&] { ++announcement; });
    QObject::connect(&bar, &HeaderActionsBar::settings_clicked, [&] { ++settings; });
    bar.settings_button()->click();
    EXPECT_EQ(announcement, 0);
    EXPECT_EQ(settings, 1);
    bar.announcement_button()->click();
    EXPECT_EQ(announcement, 1);
    EXPECT_EQ(bar.announcement_button()->toolTip(), "系统公告");
    EXPECT_EQ(bar.settings_button()->toolTip(), "软件设置");
    EXPECT_EQ(bar.settings_button()->size(), QSize(30, 30));
}

// Counts the paint events a widget gets.
struct PaintCounter : QObject {
    int paints = 0;
    // Returning false lets the event go on to the widget; the filter only counts and must not
    // change the painting it measures.
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// How often the area is painted while the focus goes from it (a click on a label of its page gives it
// the focus) to a button beside it and back. In the window, the area's repaint is the whole page's: its
// page and viewport are transparent over the window's surface.
int area_paints_on_focus_changes(QScrollArea* area) {
    // The window takes over the area passed in and, being a local, deletes it on return. Callers
    // therefore pass a newly created area and must not use it afterwards.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    area->setParent(&window);
    layout->addWidget(area);
    area->viewport()->setAutoFillBackground(false);
    auto* page = new QWidget;
    (new QLabel(QStringLiteral("本集分镜"), page))->resize(200, 40);
    page->resize(300, 200);
    area->setWidget(page);
    auto* button = new QPushButton(QStringLiteral("确认"), &window);
    layout->addWidget(button);
    window.resize(320, 320);
    window.show();
    // A widget holds the keyboard focus only in the active window, so without this the setFocus()
    // calls might change nothing.
    QApplication::setActiveWindow(&window);
    area->setFocus(Qt::MouseFocusReason);
    for (int turn = 0; turn < 5; ++turn) { // the window's first paint done
        QApplication::processEvents();
    }
    PaintCounter counter;
    // Installed only after the first paints are done, so just those caused by the focus changes
    // are counted. It watches the area itself, not the viewport.
    area->installEventFilter(&counter);
    for (int round = 0; round < 2; ++round) {
        button->setFocus(Qt::MouseFocusReason);
        // Events are processed after every change, so a requested repaint is delivered before the
        // next one and is not merged with it.
        QApplication::processEvents();
        area->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
    }
    // Guards the result: if the focus had never moved, a count of 0 would say nothing about
    // repainting.
    EXPECT_TRUE(area->hasFocus());
    area->removeEventFilter(&counter);
    return counter.paints;
}

TEST(QuietFocusScrollArea, AFocusChangeRepaintsNothing) {
    // The fixture sees the repaint that a plain scroll area makes.
    EXPECT_GT(area_paints_on_focus_changes(new QScrollArea), 0);
    // The zero means something only because the plain area above gave a count over zero under the
    // same steps.
    EXPECT_EQ(area_paints_on_focus_changes(new QuietFocusScrollArea), 0);
}

// The table is created without a parent and the frame adopts it, so it is destroyed along with the
// frame.
TEST(RoundedTableFrame, PreparesTheTable) {
    auto* table = new QTableWidget(2, 2);
    RoundedTableFrame frame(table);
    EXPECT_EQ(frame.objectName(), "roundedTableFrame");
    EXPECT_EQ(table->parentWidget(), &frame);
    EXPECT_EQ(table->frameShape(), QFrame::NoFrame);
    // isHidden() is used because nothing is shown in this test; isVisible() would be false for the
    // header in any case.
    EXPECT_TRUE(table->verticalHeader()->isHidden());
    EXPECT_EQ(frame.layout()->contentsMargins(), QMargins(1, 1, 1, 1));
}

} // namespace
