// Project home page: continue panel, cards and the empty state.
#include "support/named_child.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/project_home_page.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace zorvan;

namespace {

// Collects what the page reports through its callbacks. The callbacks capture the fixture, which
// outlives the pages because those are locals of the test bodies. Callbacks not set in actions()
// stay empty unless a test fills them in.
struct HomeFixture : ::testing::Test {
    std::vector<QString> recent;
    std::vector<QString> removed;
    int announcements = 0;
    ProjectHomePage::Actions actions() {
        ProjectHomePage::Actions a;
        a.on_recent = [this](const QString& root) { recent.push_back(root); };
        a.on_remove_recent = [this](const QString& root) { removed.push_back(root); };
        return a;
    }
    // Searches by object name below the card container, so the frame of the empty state is not
    // counted as a project. Tests rely on the cards coming back in list order.
    static QList<QFrame*> cards(ProjectHomePage& page) {
        return test::named<QWidget>(page, "recentCards")->findChildren<QFrame*>("recentProjectCard");
    }
};

TEST_F(HomeFixture, EmptyListShowsTheEmptyState) {
    ProjectHomePage page(actions());
    page.show();
    EXPECT_FALSE(test::named<QFrame>(page, "continuePanel")->isVisible());
    EXPECT_EQ(test::named<QLabel>(page, "recentCount")->text(), "0个");
    auto* empty = test::named<QWidget>(page, "recentCards")->findChild<QFrame*>("emptyRecentProjects");
    ASSERT_NE(empty, nullptr);
    bool has_title = false;
    // The title label is recognised by its text, so one match among all labels of the frame is
    // enough.
    for (QLabel* label : empty->findChildren<QLabel*>()) {
        has_title |= label->text() == "还没有最近项目";
    }
    EXPECT_TRUE(has_title);
    // Called directly because the panel holding the continue button is hidden while the list is
    // empty.
    page._open_latest(); // nothing remembered: nothing happens
    EXPECT_TRUE(recent.empty());
}

TEST_F(HomeFixture, CardsForAnExistingAndAMovedProject) {
    ProjectHomePage page(actions());
    page.show();
    // The values are name, folder, detail, last use and whether the project is still at its place.
    // The markup in the first name must appear letter for letter, which is why the label's text
    // format is checked as well.
    page.set_recent_projects({{"<b>甲</b>", "/p/a", "第3步 · 改编方案", "03月05日 14:07 使用", true},
                              {"乙", "/p/b", "项目位置已变化", "最近使用", false}});
    EXPECT_TRUE(test::named<QFrame>(page, "continuePanel")->isVisible());
    EXPECT_EQ(test::named<QLabel>(page, "continueName")->text(), "<b>甲</b>");
    EXPECT_EQ(test::named<QLabel>(page, "continueName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(test::named<QLabel>(page, "continueDetail")->text(),
              "第3步 · 改编方案\u3000·\u300003月05日 14:07 使用");
    EXPECT_EQ(test::named<QPushButton>(page, "continueButton")->text(), "继续制作  →");
    EXPECT_EQ(test::named<QLabel>(page, "recentCount")->text(), "2个");

    const auto all = cards(page);
    ASSERT_EQ(all.size(), 2);
    auto detail = [](QFrame* card) { return card->findChild<QLabel*>("cardDetail"); };
    auto action = [](QFrame* card) { return card->findChild<QPushButton*>("cardAction"); };
    EXPECT_EQ(detail(all[0])->text(), "第3步 · 改编方案\u3000·\u300003月05日 14:07 使用");
    EXPECT_EQ(action(all[0])->text(), "继续");
    EXPECT_EQ(detail(all[1])->text(), "项目位置已变化，可以重新定位或移除记录");
    EXPECT_TRUE(detail(all[1])->styleSheet().contains("#b45309"));
    EXPECT_EQ(action(all[1])->text(), "重新定位");

    // Relocating and resuming share one callback: the moved project's action reports /p/b, the
    // continue button then reports /p/a as the first entry, and removal goes to its own list.
    action(all[1])->click();
    all[1]->findChild<QPushButton*>("cardRemove")->click();
    test::named<QPushButton>(page, "continueButton")->click();
    EXPECT_EQ(recent, (std::vector<QString>{"/p/b", "/p/a"}));
    EXPECT_EQ(removed, (std::vector<QString>{"/p/b"}));
}

// A second list replaces the first instead of adding to it. The panel follows the first entry even
// when that project has moved and a later one is still available.
TEST_F(HomeFixture, UnavailableFirstProjectOffersRelocationAndRebuildsReplaceCards) {
    ProjectHomePage page(actions());
    page.set_recent_projects({{"甲", "/p/a", "第1步 · 小说与授权", "最近使用", true}});
    page.set_recent_projects({{"乙", "/p/b", "项目位置已变化", "最近使用", false},
                              {"丙", "/p/c", "第2步 · 客户需求", "最近使用", true}});
    QApplication::processEvents(); // let the deleted cards go
    EXPECT_EQ(test::named<QLabel>(page, "continueDetail")->text(), "项目位置已变化，请重新定位");
    EXPECT_EQ(test::named<QPushButton>(page, "continueButton")->text(), "重新定位");
    EXPECT_EQ(page.latest_root(), "/p/b");
    const auto all = cards(page);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0]->findChild<QLabel*>("cardName")->text(), "乙");
    EXPECT_EQ(all[1]->findChild<QLabel*>("cardName")->text(), "丙");
}

TEST_F(HomeFixture, HeaderButtonsWithoutCallbacksDoNothing) {
    // This page has neither an announcement nor a settings callback, so clicking both buttons
    // checks that unset callbacks are skipped rather than called.
    ProjectHomePage quiet(actions());
    test::named<HeaderActionsBar>(quiet, "headerActionsBar")->announcement_button()->click();
    test::named<HeaderActionsBar>(quiet, "headerActionsBar")->settings_button()->click();

    auto with = actions();
    with.on_announcement = [this] { ++announcements; };
    ProjectHomePage page(with);
    test::named<HeaderActionsBar>(page, "headerActionsBar")->announcement_button()->click();
    EXPECT_EQ(announcements, 1);
}

} // namespace
