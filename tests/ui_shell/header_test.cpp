// Workflow progress header: step buttons, guide text and the dossier line.
#include "db/session.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/workflow_progress_header.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace zorvan;

namespace {

// Steps count from 1, so step 3 is looked up as "workflowStep3". The temporary byte array lives
// until the whole return expression is done, which keeps the constData pointer valid during the
// lookup.
QPushButton* step_button(const WorkflowProgressHeader& header, int step) {
    return test::named<QPushButton>(header,
                                    QStringLiteral("workflowStep%1").arg(step).toLatin1().constData());
}

// These paths need not exist, because the tests using this project hand the header a status reader
// of their own that never touches the disk.
ProjectContext sample_ctx() {
    return ProjectContext{"PRJ_0123456789AB", "测试项目", "/tmp/p", "/tmp/p/project.db"};
}

// A default status has no version for any layer and no pending impacts, which the header shows as
// three layers still to be built and links in order.
DossierHeaderStatus empty_dossier(const ProjectContext&) {
    return {};
}

// The project stands at step 3 and may go as far as step 5. Steps 1, 2 and 4 carry a tick, so a
// step after the current one counts as done when it lies before the furthest. Step 5 is open but
// keeps its number, step 3 is disabled because it is already shown, and 6 and 7 are closed.
TEST(WorkflowProgressHeader, StepThreeWithAccessToFive) {
    WorkflowProgressHeader header(nullptr, empty_dossier);
    header.set_project(sample_ctx(), 3, 5);
    struct Expected {
        const char* text;
        bool enabled;
        const char* background;
    };
    const Expected expected[] = {{"✓  小说与授权", true, "#eef8f2"},   {"✓  客户需求", true, "#eef8f2"},
                                 {"3  改编方案", false, "#eaf2ff"},    {"✓  分集规划", true, "#eef8f2"},
                                 {"5  剧本生成审核", true, "#f3f7ff"}, {"6  剧本结果", false, "#ffffff"},
                                 {"7  分镜与资产", false, "#ffffff"}};
    for (int step = 1; step <= 7; ++step) {
        SCOPED_TRACE(step);
        QPushButton* button = step_button(header, step);
        EXPECT_EQ(button->text().toStdString(), expected[step - 1].text);
        EXPECT_EQ(button->isEnabled(), expected[step - 1].enabled);
        EXPECT_TRUE(button->styleSheet().contains(QString("background: ") + expected[step - 1].background));
        // The colour #dceaff belongs in a button's style sheet exactly when the button can be
        // pressed, so the current step must lack it too.
        EXPECT_EQ(button->styleSheet().contains("#dceaff"), expected[step - 1].enabled);
    }
    // The buttons that cannot be pressed say why; the others say nothing.
    for (int step : {6, 7}) {
        EXPECT_EQ(step_button(header, step)->toolTip(),
                  "完成“第5步 · 剧本生成审核”后，后面的页面会自动开放。");
    }
    EXPECT_EQ(step_button(header, 3)->toolTip(), "当前所在步骤");
    EXPECT_TRUE(step_button(header, 1)->toolTip().isEmpty());
    EXPECT_TRUE(step_button(header, 5)->toolTip().isEmpty());
    EXPECT_EQ(test::named<QLabel>(header, "contextProject")->text(), "项目：测试项目");
    EXPECT_EQ(test::named<QLabel>(header, "contextGuide")->text(),
              "现在：改编方案\u3000｜\u3000下一步：分集规划");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer0")->text(), "○ 原著档案待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer1")->text(), "○ 改编版本待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "○ 制作版本待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierImpact")->text(), "档案关联正常");

    // The signal carries the step number counted from 1, not an index into the buttons.
    int requested = 0;
    QObject::connect(&header, &WorkflowProgressHeader::step_requested, [&](int step) { requested = step; });
    step_button(header, 5)->click();
    EXPECT_EQ(requested, 5);
}

// A current step beyond the last is cut back, 9 becoming 7. A furthest step below the current one
// is raised to it: 4 with a limit of 2 gives 4, and 2 with a limit of 0 gives 2.
TEST(WorkflowProgressHeader, ClampsStepsAndLocks) {
    WorkflowProgressHeader header(nullptr, empty_dossier);
    header.set_project(sample_ctx(), 9);
    EXPECT_EQ(header.current_step(), 7);
    // The last step has no next one to announce, so the second half of the guide describes the
    // stage instead.
    EXPECT_EQ(test::named<QLabel>(header, "contextGuide")->text(),
              "现在：分镜与资产\u3000｜\u3000当前阶段：逐集制作分镜与专属资产");
    header.set_project(sample_ctx(), 4, 2);
    EXPECT_EQ(header.max_accessible_step(), 4);
    header.set_project(sample_ctx(), 2, 0);
    EXPECT_EQ(header.max_accessible_step(), 2);

    header.set_project(sample_ctx(), 3, 5);
    header.set_navigation_locked(true);
    // The lock overrides the access rules for every button, including those that were open a
    // moment before.
    for (int step = 1; step <= 7; ++step) {
        EXPECT_FALSE(step_button(header, step)->isEnabled()) << step;
    }
    EXPECT_EQ(test::named<QLabel>(header, "contextGuide")->text(),
              "第7步任务正在运行｜完成、失败或停止后可切换步骤");
    // The lock's tooltip replaces the usual one on open and closed steps alike; step 7 was already
    // out of reach here.
    for (int step : {1, 5, 7}) {
        EXPECT_EQ(step_button(header, step)->toolTip(),
                  "第7步任务正在运行：任务完成、失败或停止后才能切换步骤。")
            << step;
    }
    // Unlocking must bring back the earlier state from what the header remembers, since
    // set_project is not called again: step 5 opens because the furthest step is still 5.
    header.set_navigation_locked(false);
    EXPECT_TRUE(step_button(header, 1)->toolTip().isEmpty());
    EXPECT_TRUE(step_button(header, 1)->isEnabled());
    EXPECT_TRUE(step_button(header, 5)->isEnabled());
    EXPECT_EQ(header.max_accessible_step(), 5);
}

TEST(WorkflowProgressHeader, DossierLineShowsVersionsAndImpacts) {
    WorkflowProgressHeader header(nullptr, [](const ProjectContext&) {
        DossierHeaderStatus status;
        // Only the first layer gets a version; the other two optionals stay empty and must read as
        // not yet built rather than as version 0.
        status.versions[0] = 2;
        status.pending_impacts = 3;
        return status;
    });
    header.set_project(sample_ctx(), 1);
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer0")->text(), "✓ 原著档案 v2");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer1")->text(), "○ 改编版本待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "○ 制作版本待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierImpact")->text(), "⚠ 3项内容需要重新检查");
    EXPECT_TRUE(test::named<QLabel>(header, "dossierImpact")->styleSheet().contains("#b45309"));
}

// After a page's edit the dossier line is read on a worker (the window's thread opens no database) and
// shown when the read ends; the step buttons stay as they are.
TEST(WorkflowProgressHeader, DossierLineAfterAnEditIsReadOffTheWindowThread) {
    // Both values are atomic because the reader uses them on a worker while the test's thread sets
    // and checks them.
    std::atomic<int> version{1};
    std::atomic<bool> read_on_window_thread{false};
    QThread* window_thread = QThread::currentThread();
    WorkflowProgressHeader header(nullptr, [&](const ProjectContext&) {
        // Or-ing with the old value makes a hit stick, so a later read on a worker cannot hide an
        // earlier one on the window's thread.
        read_on_window_thread = read_on_window_thread || QThread::currentThread() == window_thread;
        DossierHeaderStatus status;
        status.versions[2] = version.load();
        return status;
    });
    header.set_project(sample_ctx(), 7);
    ASSERT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "✓ 制作版本 v1");
    // Showing a new project reads the status at once on this thread and so sets the flag. It is
    // cleared here so that only the later refresh is judged.
    read_on_window_thread = false;
    const QString step_sheet = step_button(header, 7)->styleSheet();

    version = 2;
    header.refresh_dossier_line_later();
    QElapsedTimer waited;
    waited.start();
    // The worker's result reaches the label through this thread's event loop, so the wait has to
    // process events rather than sleep. After ten seconds it gives up and the check below reports
    // the stale text.
    while (test::named<QLabel>(header, "dossierLayer2")->text() != "✓ 制作版本 v2" &&
           waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "✓ 制作版本 v2");
    EXPECT_FALSE(read_on_window_thread);
    EXPECT_EQ(step_button(header, 7)->styleSheet(), step_sheet);
}

// Another step of the same project: the steps change at once, the dossier line is read on a worker.
TEST(WorkflowProgressHeader, AnotherStepOfTheProjectReadsTheDossierLineOffTheWindowThread) {
    std::atomic<int> version{1};
    std::atomic<int> window_reads{0};
    QThread* window_thread = QThread::currentThread();
    WorkflowProgressHeader header(nullptr, [&](const ProjectContext&) {
        if (QThread::currentThread() == window_thread) {
            ++window_reads;
        }
        DossierHeaderStatus status;
        status.versions[2] = version.load();
        return status;
    });
    header.set_project(sample_ctx(), 7);
    ASSERT_EQ(window_reads, 1); // a project newly shown has its line at once
    version = 2;
    // Same project, new step: the step buttons must follow before the call returns, while the
    // dossier line may still show the old v1 until events are processed.
    header.set_project(sample_ctx(), 5, 7);
    EXPECT_EQ(header.current_step(), 5);
    EXPECT_EQ(step_button(header, 5)->toolTip(), "当前所在步骤");
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "✓ 制作版本 v1");
    QElapsedTimer waited;
    waited.start();
    while (test::named<QLabel>(header, "dossierLayer2")->text() != "✓ 制作版本 v2" &&
           waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer2")->text(), "✓ 制作版本 v2");
    // Still the single read made when the project was first shown, so the one that found v2 ran on
    // another thread.
    EXPECT_EQ(window_reads, 1);
}

// No reader is passed, so the header uses its default one. A failed read must end in the same
// texts as an empty dossier, without an exception leaving set_project.
TEST(WorkflowProgressHeader, UnreadableDossierReadsAsNothingBuilt) {
    // A project folder that does not exist: the dossier service fails, the line stays calm.
    WorkflowProgressHeader header;
    header.set_project(ProjectContext{"PRJ_X", "x", "/nonexistent/zorvan", "/nonexistent/zorvan/project.db"},
                       1);
    EXPECT_EQ(test::named<QLabel>(header, "dossierLayer0")->text(), "○ 原著档案待建立");
    EXPECT_EQ(test::named<QLabel>(header, "dossierImpact")->text(), "档案关联正常");
}

// Two originals and one adaptation are stored, the second original after the adaptation. The
// status must then give version 2 for the original, none for the adaptation and one pending
// impact, all without parsing a stored document.
TEST(WorkflowProgressHeader, TheDossierLineReadsVersionsAndImpactsWithoutTheDocuments) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "档案头");
    StoryDossierService dossiers;
    dossiers.create_revision(ctx, "ORIGINAL", Json{{"record_type", "ORIGINAL_FACTS"}}, "原著", {}, true);
    dossiers.create_revision(ctx, "ADAPTATION", Json{{"record_type", "PLAN"}}, "改编", {}, true);
    dossiers.create_revision(ctx, "ORIGINAL", Json{{"record_type", "ORIGINAL_FACTS"}, {"n", 2}}, "原著二", {},
                             true);
    // Every stored document becomes unreadable (and unknown to the parsed-document cache): a reader of
    // any document would fail now.
    db::make_session_factory(ctx.db_path).write([](db::Connection& c) {
        // A lone brace is not valid JSON, and the changed hash keeps a copy parsed earlier from
        // being used in its place.
        c.exec("UPDATE story_dossier_revisions SET content_json = '{', content_hash = 'broken'");
    });
    // Proves that the damage works: a call that does need the documents fails, so the success
    // below means the status read did without them.
    EXPECT_ANY_THROW(dossiers.get_active_snapshot(ctx));

    const DossierHeaderStatus status = read_dossier_header_status(ctx);
    EXPECT_EQ(status.versions[0], 2);
    EXPECT_FALSE(status.versions[1].has_value()); // gone stale with the new original
    EXPECT_FALSE(status.versions[2].has_value());
    EXPECT_EQ(status.pending_impacts, 1);
}

// Locking and unlocking redraw from the status already held, which keeps the count at 1, while an
// explicit refresh asks the reader again and brings it to 2 before returning.
TEST(WorkflowProgressHeader, ALockChangeDoesNotReadTheDossierAgain) {
    int reads = 0;
    WorkflowProgressHeader header(nullptr, [&reads](const ProjectContext&) {
        ++reads;
        return DossierHeaderStatus{};
    });
    header.set_project(sample_ctx(), 7, 7);
    EXPECT_EQ(reads, 1);
    header.set_navigation_locked(true);
    header.set_navigation_locked(false);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(test::named<QLabel>(header, "contextGuide")->text(),
              "现在：分镜与资产\u3000｜\u3000当前阶段：逐集制作分镜与专属资产");
    header.refresh();
    EXPECT_EQ(reads, 2);
}

// With no project there is nothing to hand to the reader, so refresh must leave the starting texts
// alone.
TEST(WorkflowProgressHeader, RefreshBeforeAProjectDoesNothing) {
    WorkflowProgressHeader header(nullptr, [](const ProjectContext&) -> DossierHeaderStatus {
        throw std::runtime_error("must not be asked");
    });
    header.refresh();
    EXPECT_EQ(test::named<QLabel>(header, "contextProject")->text(), "尚未打开项目");
    EXPECT_EQ(step_button(header, 1)->text(), "1  小说与授权");
    EXPECT_EQ(header.context_bar()->objectName(), "projectContextBar");
}

} // namespace
