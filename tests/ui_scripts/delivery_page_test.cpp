// The step-6 page and its completion dialog.

#include "ui_scripts/page_fixture.h"

#include "core/files.h"
#include "services/project/recent_project_service.h"
#include "ui/scripts/delivery_export_page.h"
#include "ui/shell/main_window.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>

namespace zorvan::delivery_page_test {

using namespace test_pages;
namespace fs = std::filesystem;

// The page's widgets, found by their names.
QLabel* readiness_label(const DeliveryExportPage& page) {
    // Like the lookups below, this finds the widget by its object name, so renaming a widget in
    // the page breaks these tests at run time and not at compile time.
    return test::named<QLabel>(page, "readinessLabel");
}
QLabel* quick_summary_label(const DeliveryExportPage& page) {
    return test::named<QLabel>(page, "quickSummaryLabel");
}
QLabel* project_label(const DeliveryExportPage& page) {
    return test::named<QLabel>(page, "projectLine");
}
QList<QLabel*> hint_labels(const DeliveryExportPage& page) {
    // Returns all labels of this name, so a test can assert that exactly one hint is shown before
    // it reads the first.
    return page.findChildren<QLabel*>(QStringLiteral("confirmationHint"));
}
// None when the package has no quality warning.
QLabel* quality_warning_label(const DeliveryExportPage& page) {
    return page.findChild<QLabel*>(QStringLiteral("qualityWarningLabel"));
}
QTabWidget* tabs(const DeliveryExportPage& page) {
    return test::named<QTabWidget>(page, "deliveryTabs");
}
QTableWidget* phase_table(const DeliveryExportPage& page) {
    return test::named<QTableWidget>(page, "phaseTable");
}
QTableWidget* episode_table(const DeliveryExportPage& page) {
    return test::named<QTableWidget>(page, "episodeTable");
}
// The page's buttons; the back and continue buttons are there only when the page has somewhere to go.
QPushButton* back_button(const DeliveryExportPage& page) {
    // Goes through button_reading, which gives null without failing the test, so a test can assert
    // that the button is absent.
    return button_reading(page, "返回修改剧本");
}
QPushButton* save_button(const DeliveryExportPage& page) {
    // Goes through button_labelled, which records a failure when no button has this text. The page
    // is thus expected to have a save button in every state tested here.
    return button_labelled(page, "一键保存我的2份剧本");
}
QPushButton* continue_button(const DeliveryExportPage& page) {
    return button_reading(page, "继续制作漫剧｜建立人物场景道具库");
}
QSplitter* side_splitter(const DeliveryExportPage& page) {
    return test::named<QSplitter>(page, "deliverySplitter");
}

// A project of six episodes with the page built directly, without the main window. A test adds
// revisions first, then builds the page, waits for it with settled(), and calls capture() before
// any export that should reach the completion dialog.
class DeliveryPage : public PageTest {
protected:
    DeliveryPage() : PageTest(6) {}
    // Gives episodes 1 to 6 one revision with the same fields. The bound matches the 6 passed to
    // PageTest. The default fields have to count as approved, because callers that pass no review
    // value expect approved episodes.
    void approve_all(const RevisionFields& wanted = {}) {
        for (int i = 1; i <= 6; ++i) {
            add_revision(project, i, wanted);
        }
    }
    // One entry for each completion dialog that was shown, holding the paths it listed. It stays
    // empty when an export stops before the dialog.
    std::vector<QStringList> saved;
    // Replaces the page's way of showing the dialog, so an export hands the dialog to this lambda
    // and goes on when it returns. The lambda holds `this`, so the page must not export after the
    // fixture is gone.
    void capture(DeliveryExportPage& page) {
        page.show_dialog = [this](ExportCompleteDialog& dialog) {
            // Stored before the checks below, because a failed ASSERT leaves just this lambda and
            // not the test. The caller's count of dialogs then still holds.
            saved.push_back(dialog.paths());
            EXPECT_EQ(dialog.title_label()->text(), "剧本保存完成");
            const auto kinds = dialog.findChildren<QLabel*>("exportPathKind");
            ASSERT_EQ(kinds.size(), 2);
            EXPECT_EQ(kinds[0]->text(), "简明版 TXT");
            EXPECT_EQ(kinds[1]->text(), "专业版 TXT");
            EXPECT_EQ(dialog.findChildren<QWidget*>("exportPathCard").size(), 2);
            const auto folders = dialog.findChildren<QLabel*>("exportDirectoryPath");
            // The mask tests for mouse selection alone, whatever other interaction flags the label
            // carries.
            EXPECT_TRUE(folders[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
        };
    }
};

TEST_F(DeliveryPage, ReadyPackageShowsTotalsAndSavesTwiceIntoTheSameNames) {
    // Sets a known character count for the project line to show, where 12345 must appear with a
    // thousands separator as 12,345.
    project.write(
        [&](db::Connection& c) { db::execute(c, "UPDATE source_documents SET total_chars = 12345"); });
    // Six episodes of 45 seconds make 270 seconds, or 4.5 minutes, which the summary is expected
    // to give as 4.
    approve_all({.seconds = 45});
    int continued = 0, back = 0;
    // The first callback is for going back and the second for continuing. The separate counters at
    // the end would show a swap of the two.
    DeliveryExportPage page(
        project.ctx, [&] { ++back; }, [&] { ++continued; });
    // The package is read on a background call, so the labels and tables can be checked only after
    // this returns true.
    ASSERT_TRUE(settled(page));
    capture(page);
    EXPECT_EQ(readiness_label(page)->text(), "🎉 你的 6 集漫剧剧本已经准备完成");
    EXPECT_TRUE(readiness_label(page)->styleSheet().contains("#16743b"));
    EXPECT_EQ(quick_summary_label(page)->text(),
              "共 6 集\u3000｜\u3000预计约 4 分钟\u3000｜\u3000可以保存 2 份 TXT 文件");
    EXPECT_EQ(project_label(page)->text(),
              "项目：剧本测试\u3000｜\u3000原著：novel.txt\u3000｜\u300012,345字 / 6章");
    ASSERT_EQ(hint_labels(page).size(), 1);
    EXPECT_TRUE(hint_labels(page)[0]->text().startsWith("温馨提示："));
    EXPECT_EQ(quality_warning_label(page), nullptr);
    // Six episodes fall into two phases. The second holds just episode 6, so its range starts and
    // ends with the same number.
    EXPECT_EQ(phase_table(page)->rowCount(), 2);
    EXPECT_EQ(phase_table(page)->item(1, 1)->text(), "第6-6集");
    EXPECT_EQ(phase_table(page)->item(0, 3)->text(),
              "开端：林舟夜探仓库发现暗格 阶段推进：林舟夜探仓库发现暗格\n结尾悬念：暗格里传出敲击声。");
    EXPECT_EQ(phase_table(page)->rowHeight(0), 74);
    EXPECT_EQ(episode_table(page)->rowCount(), 6);
    EXPECT_EQ(episode_table(page)->item(0, 2)->text(), "约45秒");
    EXPECT_EQ(episode_table(page)->item(0, 4)->text(), "开头：仓库门被推开。\n结尾：暗格里传出敲击声。");
    // A row holds the two lines of the hooks.
    EXPECT_GE(episode_table(page)->rowHeight(0), 2 * episode_table(page)->fontMetrics().lineSpacing());
    EXPECT_EQ(tabs(page)->tabText(1), "查看每集内容（6集）");
    EXPECT_TRUE(save_button(page)->isEnabled());
    EXPECT_TRUE(continue_button(page)->isEnabled());

    // The test does not create this folder, so the directory count further down relies on the
    // export having made it.
    const fs::path target = project.dir / "chosen";
    // The answer must be queued before the click, because the chooser is asked and the files are
    // written before click() returns.
    prompts->directories.push_back(QString::fromStdString(target.string()));
    save_button(page)->click();
    ASSERT_EQ(saved.size(), 1u);
    // The chooser is expected to start in the project's own delivery folder, and the next check
    // shows that this folder exists by then.
    EXPECT_EQ(prompts->directory_starts.back(),
              QString::fromStdString((project.ctx.root / "exports" / "delivery").string()));
    EXPECT_TRUE(fs::is_directory(project.ctx.root / "exports" / "delivery"));
    ASSERT_EQ(saved[0].size(), 2);
    EXPECT_TRUE(saved[0][0].endsWith("_客户简版方案.txt"));
    // Spoils the second file between the two exports, so the byte check below proves that it was
    // written again and not left alone. The temporary stream closes at the end of the statement,
    // before the export runs.
    std::ofstream(saved[0][1].toStdString(), std::ios::trunc) << "old";
    prompts->directories.push_back(QString::fromStdString(target.string()));
    // Starts the second export directly, with the same folder queued, to show that the button and
    // the method lead to the same result.
    page.export_all();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], saved[1]);
    EXPECT_NE(files::read_bytes(saved[1][1].toStdString()), "old");
    // Two entries after two exports mean that the second replaced the files of the first, without
    // numbered copies or leftovers.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);

    continue_button(page)->click();
    back_button(page)->click();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(back, 1);
}

TEST_F(DeliveryPage, NotReadyPackageKeepsSaveAndContinueShut) {
    approve_all();
    // Version 2 of episode 2 takes the place of its approved version 1, which brings the count
    // down from 6 to 5. The Latin word in its title is what the quality warning must report for
    // episode 2.
    add_revision(project, 2, {.version = 2, .title = "第2集：Boss出场", .review = "PENDING"});
    // Both callbacks are given so that both buttons exist. The test can then tell a disabled
    // continue button from a missing one.
    DeliveryExportPage page(
        project.ctx, [] {}, [] {});
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(readiness_label(page)->text(), "尚未完成审核：已通过 5/6 集");
    EXPECT_TRUE(readiness_label(page)->styleSheet().contains("#b42318"));
    EXPECT_FALSE(save_button(page)->isEnabled());
    EXPECT_FALSE(continue_button(page)->isEnabled());
    EXPECT_TRUE(back_button(page)->isEnabled());
    // Must be an ASSERT, because the lines below dereference the label.
    ASSERT_NE(quality_warning_label(page), nullptr);
    EXPECT_EQ(quality_warning_label(page)->objectName(), "qualityWarningLabel");
    EXPECT_EQ(quality_warning_label(page)->text(),
              "内部质检提醒（不会出现在客户简版）：\n• 以下分集包含英文或技术词，建议交付前复核：第2集。");
}

TEST_F(DeliveryPage, EmptyPackageAndMissingCallbacks) {
    // No revision is added and no callback is passed, so this covers both the zero counts and the
    // page without its back and continue buttons.
    DeliveryExportPage page(project.ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(readiness_label(page)->text(), "尚未完成审核：已通过 0/0 集");
    // Without any episode there are 0 seconds to add up, yet the estimate is expected to read 1
    // minute.
    EXPECT_TRUE(quick_summary_label(page)->text().startsWith("共 0 集\u3000｜\u3000预计约 1 分钟"));
    EXPECT_EQ(phase_table(page)->rowCount(), 0);
    EXPECT_EQ(episode_table(page)->rowCount(), 0);
    EXPECT_EQ(tabs(page)->tabText(1), "查看每集内容（0集）");
    EXPECT_EQ(back_button(page), nullptr);
    EXPECT_EQ(continue_button(page), nullptr);
}

TEST_F(DeliveryPage, AllImportedProjectCountsEpisodesAndShowsTheFixedHint) {
    // With all six revisions marked as imported, the project line must count episodes (集) where
    // the first test expects chapters (章), and it must name the upload as the source in place of
    // the novel's file.
    approve_all({.link = false, .model = "manual-import"});
    DeliveryExportPage page(project.ctx);
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(project_label(page)->text().endsWith("字 / 6集"));
    EXPECT_TRUE(project_label(page)->text().contains("原著：客户上传已有剧本"));
    ASSERT_EQ(hint_labels(page).size(), 1);
    EXPECT_EQ(hint_labels(page)[0]->text(),
              "温馨提示：这是你上传的现成剧本，系统没有改动正文。建议保存前快速浏览一下内容。");
}

TEST_F(DeliveryPage, CancelledChooserWritesNothingAndFailuresGetTheirBox) {
    approve_all();
    DeliveryExportPage page(project.ctx);
    ASSERT_TRUE(settled(page));
    capture(page);
    // No folder is queued, so the chooser returns none and the export must end without a dialog or
    // a message box.
    page.export_all();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(prompts->messages.empty());
    // is_empty throws for a path that does not exist, so this also shows that the start folder is
    // made before the chooser is asked.
    EXPECT_TRUE(fs::is_empty(project.ctx.root / "exports" / "delivery"));

    // An ordinary file stands where the export expects a folder, so nothing can be written beneath
    // it and the export has to fail.
    const fs::path blocker = project.dir / "a-file";
    std::ofstream(blocker) << "x";
    prompts->directories.push_back(QString::fromStdString(blocker.string()));
    page.export_all();
    EXPECT_TRUE(saved.empty());
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Critical);
    EXPECT_EQ(prompts->messages[0].title, "导出失败");
}

TEST_F(DeliveryPage, IncompleteProjectShowsWhyThePackageCannotBeBuilt) {
    test::TempDir dir;
    // A second project, separate from the fixture's, that has been created and nothing more. It
    // lacks the data the package is built from.
    const ProjectContext empty = ProjectService().create_project(dir.path(), "空项目");
    DeliveryExportPage page(
        empty, [] {}, [] {});
    // The result of the opening read is delivered through the event loop, which has not run yet,
    // so the page must still count as loading right after construction.
    EXPECT_TRUE(page.loading());
    ASSERT_TRUE(settled(page));
    const QString why = "项目资料不完整，暂时无法生成交付方案。";
    EXPECT_EQ(readiness_label(page)->text(), why);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "页面打开失败");
    EXPECT_EQ(prompts->messages[0].text, why);
    // The callbacks were passed, so the buttons are there and must be disabled. The failed read
    // may not leave them usable.
    EXPECT_FALSE(save_button(page)->isEnabled());
    EXPECT_FALSE(continue_button(page)->isEnabled());
    EXPECT_EQ(episode_table(page)->rowCount(), 0);
}

// Rows of `table` wholly in view.
int rows_in_view(const QTableWidget* table) {
    // A row counts only if its whole rectangle lies inside the viewport. With rows of 70 pixels in
    // a viewport of 300 pixels scrolled to the top, four rows count and the fifth, cut off at 280
    // to 350, does not.
    int rows = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->viewport()->rect().contains(table->visualRect(table->model()->index(row, 0)))) {
            ++rows;
        }
    }
    return rows;
}

// The parameter pairs a window size with the least number of rows that must be wholly visible
// there. Thirty episodes give the table more rows than either case asks for, so a low count means
// too little height and not too little data.
class DeliveryRoom : public PageTest, public ::testing::WithParamInterface<std::pair<QSize, int>> {
protected:
    DeliveryRoom() : PageTest(30) {}
};

// The episode preview takes the height the page has to spare, in the window at its first size and in
// a larger one.
TEST_P(DeliveryRoom, TheEpisodePreviewShowsItsRows) {
    const auto [size, wanted] = GetParam();
    for (int i = 1; i <= 30; ++i) {
        add_revision(project, i);
    }
    // Set before the window is built, so that code reading this variable finds the temporary
    // folder and not the user's.
    test::EnvGuard local{"LOCALAPPDATA", (settings_dir.path() / "local").string()};
    MainWindow::Options options;
    options.recent_service =
        std::make_shared<RecentProjectService>(settings_dir.path() / "local" / "recent.json");
    MainWindow window(std::move(options));
    // Sized once shown: the window opens fitted to the test screen, which is smaller.
    window.show();
    window.resize(size);
    window.show_delivery_export_page(project.ctx);
    auto* page = qobject_cast<DeliveryExportPage*>(window.stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(settled(*page));
    // The table sits on a tab, and its geometry can be trusted only once that tab is the current
    // one.
    tabs(*page)->setCurrentWidget(episode_table(*page));
    // The condition is false on purpose: the call just runs the event loop for 50 ms so that the
    // layout can finish.
    pump_until([] { return false; }, 50ms);
    EXPECT_GE(rows_in_view(episode_table(*page)), wanted)
        << "viewport " << episode_table(*page)->viewport()->height();
    // The recent list is stored in the temporary folder, so its writes must end before the test's
    // objects are destroyed.
    EXPECT_TRUE(window.wait_for_recent_writes());
}

// The boundary the user drags between the preview and the side column is kept for the next visit.
TEST_F(DeliveryPage, TheSideColumnKeepsTheWidthTheUserGaveIt) {
    approve_all();
    auto page = std::make_unique<DeliveryExportPage>(project.ctx);
    page->resize(1300, 700);
    page->show();
    ASSERT_TRUE(settled(*page));
    pump_until([] { return false; }, 30ms);
    QSplitter* splitter = side_splitter(*page);
    // Index 1 is the side column, the widget to the right of the handle used below.
    const int before = splitter->sizes()[1];
    // handle(1) lies between widgets 0 and 1. Qt keeps handle(0) hidden, so it cannot be dragged.
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint from = handle->rect().center();
    // A move of 120 pixels to the left takes width from the preview and gives it to the side
    // column.
    const QPoint to = from - QPoint(120, 0);
    QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &press);
    // Qt reports a drag with no button as the cause of the move and the left button among those
    // held, so the event is built the same way.
    QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &release);
    const int dragged = splitter->sizes()[1];
    // Half of the 120 pixels is enough, which leaves room for size limits that stop the handle
    // early.
    EXPECT_GT(dragged, before + 60);

    // The new page is constructed before the assignment destroys the old one, so a width that is
    // read during construction must have been stored by the drag itself.
    page = std::make_unique<DeliveryExportPage>(project.ctx);
    // The same size as for the first page, because the stored width can be compared exactly only
    // when both splitters have the same space.
    page->resize(1300, 700);
    page->show();
    ASSERT_TRUE(settled(*page));
    pump_until([] { return false; }, 30ms);
    EXPECT_EQ(side_splitter(*page)->sizes()[1], dragged);
}

// The large window must show at least 10 whole rows and the small one at least 3.
INSTANTIATE_TEST_SUITE_P(WindowSizes, DeliveryRoom,
                         ::testing::Values(std::make_pair(QSize(1360, 880), 10),
                                           std::make_pair(QSize(1100, 720), 3)));

} // namespace zorvan::delivery_page_test
