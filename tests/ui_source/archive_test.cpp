// The step-1 page's archive build: following a running task, progress lines, resuming, the lock
// refusal, the missing key and the quality line of a ready archive.
#include "page_fixture.h"
#include "services/project/recent_project_service.h"
#include "services/project/workflow_task_service.h"
#include "services/source/license_service.h"
#include "services/source/source_service.h"
#include "services/source/story_context_service.h"
#include "support/test_support.h"
#include "ui/shell/main_window.h"
#include "ui/source/story_archive_task_manager.h"

#include <future>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zorvan;
using namespace zorvan::test;

namespace {

// Eight chapters of 19,000 characters: eight reading segments.
std::string long_novel() {
    static const char* numbers[] = {"一", "二", "三", "四", "五", "六", "七", "八"};
    std::string text;
    // Each pass writes 8 characters of text and 2 newlines, so 19000 / 10 = 1900 passes give
    // 19,000 characters below each heading. The lengths are in characters: in UTF-8 one pass is 26
    // bytes.
    for (const char* n : numbers) {
        // The std::string around the first literal is needed, because two char pointers cannot be
        // joined with +.
        text += std::string("第") + n + "章 长夜\n";
        for (int i = 0; i < 19000 / 10; ++i) {
            text += "山路弯弯水长流。";
            text += "\n\n";
        }
    }
    return text;
}

// Fixture for the archive tests. prepare() has to run before archive_hash(), add_archive() or
// lock_path() is used, since those three work from the imported and authorised text.
class ArchivePageTest : public PageTest {
protected:
    // Imports `novel` and authorises chapters 1..last.
    void prepare(const std::string& novel, int last) {
        // Goes through the services and not through a page, so a test starts with a novel in place
        // and no import dialog, import task row or page message to account for.
        SourceService().import_document(ctx, write_text("novel.txt", novel));
        LicenseRangeInput range;
        range.start_chapter_index = 1;
        range.end_chapter_index = last;
        range.adaptation_permission = "AUTHORIZED";
        // Replaces the stored ranges with this single one, so the authorised text is exactly
        // chapters 1..last. Its reference permission stays at the struct's default.
        LicenseService().replace_ranges(ctx, {range});
    }

    // The fingerprint of the authorised text, as the archive rows carry it.
    std::string archive_hash() { return StoryContextService().load_source_inputs(ctx).archive_hash; }

    // Inserts an archive row directly, without running a build, and returns it. This is how a test
    // gets a finished or half-finished archive at no cost in model requests.
    db::StorySourceArchive add_archive(const std::string& status, int segments, int completed,
                                       std::optional<std::string> review = std::nullopt) {
        db::StorySourceArchive a;
        a.id = new_id("ARC");
        a.project_id = ctx.project_id;
        a.source_document_id = SourceService().get_latest_document(ctx)->document_id;
        // The row carries the fingerprint of the text as authorised at this moment. If a test
        // changed the ranges afterwards, the row would no longer belong to the current text.
        a.archive_hash = archive_hash();
        // Version 2 and the 23456 characters below are fixed values that come back in the status
        // line as "v2" and "23,456字". They do not depend on the novel's real length, which shows
        // that the page prints what the row stores.
        a.version_no = 2;
        a.model = "deepseek-v4-pro";
        a.schema_version = "STORY_SOURCE_V7_INFERENCE_QUARANTINED";
        a.status = status;
        a.source_char_count = 23456;
        a.segment_count = segments;
        a.completed_segment_count = completed;
        // The profile and the review are filled in for READY only. With another status the
        // `review` argument is ignored.
        if (status == "READY") {
            a.profile_json = "{}";
            a.review_json = review;
        }
        write([&](db::Connection& c) { db::insert(c, a); });
        return a;
    }

    // Contains the fingerprint, so the path is valid only for the text authorised at the time of
    // the call. The cache directory is not created here; a caller that opens the file has to make
    // it first.
    std::string lock_path() {
        return (ctx.root / "cache" / ("story_archive_" + archive_hash() + ".lock")).string();
    }
};

// Holds the archive's file lock the way another build would.
class HeldLock {
public:
    // flock ties a lock to the open file description, not to the process. A build in this same
    // process that opens the file for itself therefore conflicts with this lock as another program
    // would.
    explicit HeldLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        // LOCK_NB makes a lock that is already taken fail the test at once, where a plain LOCK_EX
        // would block it.
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // Releases the lock but leaves the file on disk. The lock is what refuses a build, not the
    // file's existence.
    ~HeldLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    int fd_ = -1;
};

// The model's answer for a one-chapter novel, as a chat stream held back until `release` is set.
FakeReply held_answer(std::promise<void>& release) {
    const Json answer = test::archive_answer("林冲落难", "武侠", "林冲", "教头");
    FakeReply reply = FakeReply::chat_stream({json_text::dumps(answer)});
    // A promise gives out its future once, so every held reply needs a promise of its own. share()
    // makes the future copyable, which lets the reply carry it.
    reply.hold = release.get_future().share();
    return reply;
}

} // namespace

// Leaving step 1 while its build runs and coming back: the page built on the way back attaches to the
// build, the build goes on without the page that started it, and the new page sees it finish.
TEST_F(ArchivePageTest, APageBuiltDuringABuildFollowsItToTheEnd) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    set_key();
    std::promise<void> release;
    // Queued before the build starts, so the answer is already waiting when the worker asks for
    // it.
    model.enqueue(held_answer(release));
    int first_changes = 0;
    int second_changes = 0;
    // Held by pointer so that the page can be destroyed in the middle of the build.
    auto first = std::make_unique<SourceLicensePage>(ctx, nullptr, [&] { ++first_changes; });
    first->confirm_authorize_and_archive();
    ASSERT_NE(ui::archive_panel(first.get())->run(), nullptr);
    // Once the request has arrived, the build is known to be under way and stuck on the held
    // answer. What is checked from here to the release is thus a steady state of 0 of 1 segments.
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));

    SourceLicensePage second(ctx, {}, [&] { ++second_changes; });
    // Both panels point at the same run object: the second page has joined the build and not
    // started a parallel one.
    EXPECT_EQ(ui::archive_panel(&second)->run(), ui::archive_panel(first.get())->run());
    EXPECT_EQ(ui::archive_panel(&second)->task_id(), ui::archive_panel(first.get())->task_id());
    EXPECT_FALSE(ui::button(&second, "确认授权 并建立原著档案")->isEnabled());
    // The texts are compared with each other, so the new page must show the current state of the
    // build and not some general opening line.
    EXPECT_EQ(ui::label(&second, "archiveStatus")->text(), ui::label(first.get(), "archiveStatus")->text());
    EXPECT_EQ(ui::label(&second, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_BLUE);
    EXPECT_EQ(ui::bar(&second, "archiveProgress")->text(), "建档进度：0/1段（0%）");
    // A second click on the new page starts nothing.
    second.confirm_authorize_and_archive();
    EXPECT_EQ(ui::label(&second, "archiveStatus")->text(), "原著基础档案正在后台建立，请勿重复点击。");

    first.reset(); // the page that started the build goes away; the build does not
    // Released only after the first page is gone, so the end of the build can reach no page but
    // the second.
    release.set_value();
    ASSERT_TRUE(pump_until([&] { return ui::archive_panel(&second)->run() == nullptr; }));
    // Only the start is compared, as the rest of the line depends on the archive's review. It is
    // v1 because no archive existed before.
    EXPECT_TRUE(ui::label(&second, "archiveStatus")->text().startsWith("原著建档流程 v1 已完成"))
        << ui::label(&second, "archiveStatus")->text().toStdString();
    EXPECT_EQ(ui::bar(&second, "archiveProgress")->text(), "建档进度：1/1段（100%）");
    EXPECT_TRUE(ui::button(&second, "确认授权 并建立原著档案")->isEnabled());
    EXPECT_FALSE(ui::archive_panel(&second)->task_id());
    // The page that saw the end reports one change. The first page was destroyed before the end,
    // so its counter stays at 0.
    EXPECT_EQ(second_changes, 1);
    EXPECT_EQ(first_changes, 0);
    const auto rows = tasks("STORY_SOURCE_ARCHIVE");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "COMPLETED");
    // Still one request in total, so neither opening the second page nor clicking on it called the
    // model again.
    EXPECT_EQ(model.request_count(), 1u);

    // This page opens after the build has ended and has no run to follow. It must reach the same
    // wording from the stored archive, which it reads in the background; hence the wait on
    // status_pending().
    SourceLicensePage later(ctx);
    ASSERT_TRUE(pump_until([&] { return !ui::archive_panel(&later)->status_pending(); }));
    EXPECT_EQ(ui::label(&later, "archiveStatus")->text(), ui::label(&second, "archiveStatus")->text());
    EXPECT_TRUE(ui::button(&later, "确认授权 并建立原著档案")->isEnabled());
}

// In the window: going to step 2 hides the step-1 page that started the build (the build is its
// manager's work, not the page's), which stops its polls; on the way back the same page follows the
// build to the end.
TEST_F(ArchivePageTest, TheWindowKeepsTheStartingPageHiddenAndItFollowsTheBuildWhenItComesBack) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    set_key();
    std::promise<void> release;
    model.enqueue(held_answer(release));
    MainWindow::Options options;
    // The list of recent projects goes to the test's own directory, away from the list of whoever
    // runs the tests.
    options.recent_service = std::make_shared<RecentProjectService>(dir.path() / "recent.json");
    options.quit_application = [] {};
    MainWindow window(std::move(options));
    window.show_source_page(ctx);
    // A QPointer turns null when its object is deleted, so the test can ask whether the page
    // survived without touching a dangling pointer.
    QPointer<SourceLicensePage> first = qobject_cast<SourceLicensePage*>(window.stack()->currentWidget());
    ASSERT_FALSE(first.isNull());
    first->confirm_authorize_and_archive();
    ASSERT_TRUE(pump_until([&] { return model.request_count() == 1; }));

    // Each click reads the furthest step first (the build stores its progress meanwhile).
    window.navigate_to_step(2);
    // The step change does not complete inside the call, so the test waits for the stack to show
    // another page.
    ASSERT_TRUE(pump_until([&] { return window.stack()->currentWidget() != first.data(); }));
    // Runs pending deleteLater() calls now. Had the window scheduled the page for deletion, the
    // null check on the next line would catch it; without this line the page could still look
    // alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(first.isNull());
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(PageWork::find(first)->has_left());
    window.navigate_to_step(1);
    ASSERT_TRUE(pump_until([&] { return window.stack()->currentWidget() == first.data(); }));
    auto* back = qobject_cast<SourceLicensePage*>(window.stack()->currentWidget());
    ASSERT_NE(back, nullptr);
    // The very same object comes back, not a new page for the same project.
    EXPECT_EQ(back, first.data());
    EXPECT_NE(ui::archive_panel(back)->run(), nullptr);
    // The answer is still held, so the page must come back with 0 of 1 and must not show the build
    // as ended or lost.
    EXPECT_EQ(ui::bar(back, "archiveProgress")->text(), "建档进度：0/1段（0%）");

    release.set_value();
    ASSERT_TRUE(pump_until([&] { return ui::archive_panel(back)->run() == nullptr; }));
    EXPECT_TRUE(ui::label(back, "archiveStatus")->text().startsWith("原著建档流程 v1 已完成"))
        << ui::label(back, "archiveStatus")->text().toStdString();
    EXPECT_EQ(tasks("STORY_SOURCE_ARCHIVE").at(0).status, "COMPLETED");
    // Waits out the writes to recent.json, so none is still going on when the window and the
    // test's directory are torn down.
    EXPECT_TRUE(window.wait_for_recent_writes());
}

// Two pages of the project see the same failure; the task row records it once.
TEST_F(ArchivePageTest, EveryPageOfTheProjectSeesTheBuildFail) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    set_key();
    std::promise<void> release;
    FakeReply refusal = FakeReply::http_error(400, R"({"error":{"message":"bad request"}})");
    // The refusal is held back as well, which leaves time to check that both pages are locked
    // before the build fails.
    refusal.hold = release.get_future().share();
    model.enqueue(refusal);
    SourceLicensePage first(ctx);
    SourceLicensePage second(ctx);
    first.confirm_authorize_and_archive();
    // The second page existed before the build began and was not clicked. It still has the task id
    // straight after the first page's confirmation, so a start reaches pages that are already
    // open.
    EXPECT_EQ(ui::archive_panel(&second)->task_id(), ui::archive_panel(&first)->task_id());
    EXPECT_FALSE(ui::button(&second, "确认授权 并建立原著档案")->isEnabled());
    release.set_value();
    // Waits for both panels, because one may have handled the end of the run while the other has
    // not yet.
    ASSERT_TRUE(pump_until([&] {
        return ui::archive_panel(&first)->run() == nullptr && ui::archive_panel(&second)->run() == nullptr;
    }));
    for (SourceLicensePage* page : {&first, &second}) {
        // Compared only up to "原因：". What follows is the reason for this particular failure, which
        // this test leaves open.
        EXPECT_TRUE(
            ui::label(page, "archiveStatus")
                ->text()
                .startsWith("原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因："));
        EXPECT_EQ(ui::label(page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);
        EXPECT_TRUE(ui::button(page, "确认授权 并建立原著档案")->isEnabled());
    }
    const auto rows = tasks("STORY_SOURCE_ARCHIVE");
    // Two pages handled the failure, yet there is one task row, and it ended as FAILED.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "FAILED");
}

// A build run by another copy of the program only writes its task row: the page re-reads the row, moves
// with it and shows the archive once the row has ended.
TEST_F(ArchivePageTest, ABuildOfAnotherCopyOfTheProgramIsFollowedThroughItsTaskRow) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    // The interval is reached through a reference and shared by the panels, so the old value is
    // kept and put back on the test's last line. At 10 ms the test does not have to sit through
    // the normal interval.
    const int saved_interval = ArchiveBuildPanel::follow_interval_ms();
    ArchiveBuildPanel::follow_interval_ms() = 10;
    WorkflowTaskService tasks_service;
    // The task row is written by hand and no build is started here. The page has only this row to
    // go by, as with a build in another process.
    const auto task =
        tasks_service.create(ctx, "STORY_SOURCE_ARCHIVE", "建立原著基础档案", 8, Json{{"segment_count", 8}});
    tasks_service.start(ctx, task.id, "READING_SOURCE", "正在按完整原文建立基础档案");
    // Only the count is set in this update. The stage label is left out, which is why the page
    // first shows its own "3/8段" wording.
    WorkflowTaskProgress three;
    three.current_count = 3;
    tasks_service.update(ctx, task.id, three);

    int changes = 0;
    SourceLicensePage page(ctx, {}, [&] { ++changes; });
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), "原著基础档案正在后台建立：3/8段");
    // 3 of 8 is 37.5 percent; the bar drops the fraction and shows 37.
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->text(), "建档进度：3/8段（37%）");
    EXPECT_EQ(ui::archive_panel(&page)->task_id(), task.id);

    WorkflowTaskProgress five;
    five.current_count = 5;
    five.stage_label = "档案分段进度 5/8｜第5段已保存；其他分段失败时本段不会重做。";
    tasks_service.update(ctx, task.id, five);
    ASSERT_TRUE(pump_until([&] { return ui::bar(&page, "archiveProgress")->value() == 5; }));
    // Once the row's update carries a label, the page shows that label word for word in place of
    // its own text.
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), QString::fromStdString(*five.stage_label));

    // The archive is stored before the task is finished. The page looks for the archive when it
    // sees the row end, so in the other order it could look too early and find none.
    add_archive("READY", 8, 8);
    tasks_service.finish(ctx, task.id, WorkflowTaskFinish{8, 0});
    ASSERT_TRUE(pump_until([&] { return !ui::archive_panel(&page)->task_id(); }));
    // v2 and 23,456 are the values from add_archive(). No review was passed in, so the line says
    // that the quotes have not been checked.
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              "原著建档流程 v2 已完成｜23,456字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收");
    // The row changed several times, but the change callback runs once, for the end of the build.
    EXPECT_EQ(changes, 1);
    ArchiveBuildPanel::follow_interval_ms() = saved_interval;
}

// A build known only by its task row must stop a confirmation from starting a second one. The page
// then follows that task, and the lines handed to on_status() go into its row.
TEST_F(ArchivePageTest, ConfirmFollowsARunningBuildAndItsProgressLines) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    WorkflowTaskService tasks_service;
    const auto task =
        tasks_service.create(ctx, "STORY_SOURCE_ARCHIVE", "建立原著基础档案", 8, Json{{"segment_count", 8}});
    tasks_service.start(ctx, task.id, "READING_SOURCE", "正在按完整原文建立基础档案");
    WorkflowTaskProgress three;
    three.current_count = 3;
    tasks_service.update(ctx, task.id, three);
    // With a key in place, the running task is what keeps the build from starting, not a missing
    // key.
    set_key();

    SourceLicensePage page(ctx);
    page.confirm_authorize_and_archive();
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              "原著基础档案正在后台建立：3/8段；本次不会重复调用 API。");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_BLUE);
    // The page is never shown in this test, so isVisible() would be false whatever the panel did.
    // isVisibleTo() asks whether the bar would appear if the page were shown.
    EXPECT_TRUE(ui::bar(&page, "archiveProgress")->isVisibleTo(&page));
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->text(), "建档进度：3/8段（37%）");
    EXPECT_EQ(ui::archive_panel(&page)->task_id(), task.id);
    // A task id without a run marks a followed build: the panel knows the row, but no worker of
    // this process belongs to it.
    EXPECT_EQ(ui::archive_panel(&page)->run(), nullptr);
    EXPECT_EQ(tasks("STORY_SOURCE_ARCHIVE").size(), 1u);
    EXPECT_EQ(model.request_count(), 0u);

    // A progress line moves the bar and the followed task; other lines only relabel the task.
    const QString line = "档案分段进度 5/8｜第5段已保存；其他分段失败时本段不会重做。";
    // Called by hand, as there is no worker here to send the line. The panel takes the 5 and the 8
    // out of the text.
    ui::archive_panel(&page)->on_status(line);
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), line);
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_BLUE);
    // 5 of 8 is 62.5 percent, shown as 62.
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->text(), "建档进度：5/8段（62%）");
    auto row = tasks("STORY_SOURCE_ARCHIVE").front();
    EXPECT_EQ(std::tuple(row.current_count, row.succeeded_count, row.total_count), std::tuple(5, 5, 8));
    EXPECT_EQ(row.stage_label, line.toStdString());

    const QString review = "第3/5步｜全部原文分段已覆盖，正在执行全局一致性复核……";
    // This line has a fraction too, the "3/5" of the step number. It must not be read as segments:
    // the bar stays at 5 and does not fall back to 3.
    ui::archive_panel(&page)->on_status(review);
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), review);
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->value(), 5);
    row = tasks("STORY_SOURCE_ARCHIVE").front();
    EXPECT_EQ(row.current_count, 5);
    // The text of the stage changes, while its code stays the one given when the task was started.
    EXPECT_EQ(row.stage_code, "READING_SOURCE");
    EXPECT_EQ(row.stage_label, review.toStdString());
}

// set_key() is not called here, and that is the whole difference from the tests that do build. The
// missing key is a normal state, so the line is grey and not red.
TEST_F(ArchivePageTest, WithoutAKeyTheRangesAreSavedAndNothingStarts) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    SourceLicensePage page(ctx);
    page.confirm_authorize_and_archive();
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              "授权范围已保存。当前固定线路尚未配置密钥；请点击窗口顶部"
              "的“软件设置”按钮，在“API设置”页配置密钥后即可建档。");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_GREY);
    EXPECT_EQ(ui::archive_panel(&page)->run(), nullptr);
    EXPECT_TRUE(tasks("STORY_SOURCE_ARCHIVE").empty());
    // prepare() had already stored one range. The confirmation saves the page's table over it, so
    // the count stays at 1 and the range is neither lost nor doubled.
    EXPECT_EQ(LicenseService().list_ranges(ctx).size(), 1u);
}

// A keyring that cannot be read is said as such, never as a missing key; nothing starts.
TEST_F(ArchivePageTest, AnUnreadableKeyringIsNotAMissingKey) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    set_key();
    // The key exists, but reading it fails from here on. The two strings are the readable reason
    // and the technical detail, which the page shows in different places.
    vault->fail_with("系统密钥环拒绝了访问。", "org.freedesktop.Secret.Error.IsLocked");
    SourceLicensePage page(ctx);
    page.confirm_authorize_and_archive();
    const QString text = ui::label(&page, "archiveStatus")->text();
    EXPECT_TRUE(text.startsWith(
        "授权范围已保存，但无法读取系统密钥环中保存的API密钥，本次没有建档。系统密钥环拒绝了访问。"
        "请确认系统密钥环服务"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("DEEPSEEK_API_KEY"));
    // The technical detail comes last, after a blank line, so the advice on what to do is read
    // first.
    EXPECT_TRUE(text.endsWith("\n\n详细信息：org.freedesktop.Secret.Error.IsLocked"));
    EXPECT_FALSE(text.contains("尚未配置密钥"));
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);
    EXPECT_EQ(ui::archive_panel(&page)->run(), nullptr);
    EXPECT_TRUE(tasks("STORY_SOURCE_ARCHIVE").empty());
    EXPECT_EQ(model.request_count(), 0u);
}

// A finished archive of the current text is reused: a confirmation shows the same line again and
// creates no task, though a key is set.
TEST_F(ArchivePageTest, AReadyArchiveShowsItsQualityLineAndIsReused) {
    prepare("第一章 开端\n林冲在东京做教头。\n", 1);
    // The status is in lower case here and in upper case in the QualityLine cases; both must be
    // understood. The 5 items in the expected line match 2 warnings, 1 consistency finding and 2
    // contradictions.
    const Json review = {
        {"quality_status", "needs_review"},
        {"quality_warning_count", 2},
        {"source_consistency_findings", Json::array({"a"})},
        {"model_reported_contradictions", Json::array({"b", "c"})},
        {"evidence_validation",
         {{"verified_fact_evidence", 10}, {"required_fact_evidence", 12}, {"repaired_fact_evidence", 1}}}};
    add_archive("READY", 2, 2, json_text::dumps(review, json_text::Profile::compact));
    set_key();
    SourceLicensePage page(ctx);
    // The stored archive's state is read on a worker as the page opens.
    EXPECT_TRUE(ui::archive_panel(&page)->status_pending());
    ASSERT_TRUE(pump_until([&] { return !ui::archive_panel(&page)->status_pending(); }));
    const QString line =
        "原著建档流程 v2 已完成｜23,456字｜2段原文范围完整｜事实质量待复核（5项，引文坐标10/12条，"
        "自动校正坐标1条；不阻断后续制作）";
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), line);
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_AMBER);
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->text(), "建档进度：2/2段（100%）");

    // Empties the table and enters the range again through the controls. The spin boxes stand at
    // the novel's single chapter, so the authorised text, and with it the fingerprint, is the same
    // as before.
    ui::rights_table(&page)->model()->removeRows(0, ui::rows(&page));
    ui::rights_editor(&page)->add_range();
    page.confirm_authorize_and_archive();
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), line);
    EXPECT_EQ(ui::archive_panel(&page)->run(), nullptr);
    EXPECT_TRUE(tasks("STORY_SOURCE_ARCHIVE").empty());
}

// One review and the exact line it must give. `name` ends up in the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct QualityCase {
    const char* name;
    std::optional<std::string> review;
    const char* expected;
};

class QualityLine : public ::testing::TestWithParam<QualityCase> {};

TEST_P(QualityLine, NeverClaimsVerifiedQuotesThatWereNotChecked) {
    // 3 comes back as "v3" and 1234567 as the character count. The 9 segments appear only in the
    // line for an archive that needs review.
    EXPECT_EQ(archive_quality_line(3, 1234567, 9, GetParam().review).toStdString(), GetParam().expected);
}

// Only a review that passed with counted quotes may say "达标". Empty evidence, no review and
// unparseable JSON all fall back to "尚未核验", so bad data neither throws nor looks like a success. A
// needs-review result without details shows zeros.
INSTANTIATE_TEST_SUITE_P(
    Reviews, QualityLine,
    ::testing::Values(
        QualityCase{"passed",
                    R"({"quality_status": "PASSED", "evidence_validation": {"verified_fact_evidence": 11,
                        "required_fact_evidence": 12}})",
                    "原著建档流程 v3 已完成｜1,234,567字｜引文坐标11/12条达标｜模型事实标签仍未完成语义验收"},
        QualityCase{"nothing_required", R"({"quality_status": "PASSED", "evidence_validation": {}})",
                    "原著建档流程 v3 已完成｜1,234,567字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收"},
        QualityCase{"missing", std::nullopt,
                    "原著建档流程 v3 已完成｜1,234,567字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收"},
        QualityCase{"malformed", std::string("{not json"),
                    "原著建档流程 v3 已完成｜1,234,567字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收"},
        QualityCase{
            "needs_review_empty", R"({"quality_status": "NEEDS_REVIEW"})",
            "原著建档流程 v3 已完成｜1,234,567字｜9段原文范围完整｜事实质量待复核（0项，引文坐标0/0条，"
            "自动校正坐标0条；不阻断后续制作）"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupThousands, WritesCommasEveryThreeDigits) {
    EXPECT_EQ(group_thousands(0), "0");
    // 999 is the largest value without a comma, and 1234567 is the case where a second comma is
    // needed.
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(23456), "23,456");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");
}

// An unfinished archive of 3 of 8 segments: the page shows it, a confirmation resumes it from 3 of 8,
// and a build already holding the lock refuses the second one without any model request.
TEST_F(ArchivePageTest, ResumedBuildStartsAtItsSavedSegmentsAndTheLockRefusalIsShown) {
    // The long text matters: its eight segments agree with the stored row's 8, so there is
    // something left to resume after the first 3.
    prepare(long_novel(), 8);
    add_archive("FAILED", 8, 3);
    set_key();
    int dossier_changes = 0;
    SourceLicensePage page(ctx, {}, [&] { ++dossier_changes; });
    ASSERT_TRUE(pump_until([&] { return !ui::archive_panel(&page)->status_pending(); }));
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), "原著基础档案已完成3/8段；未完成部分可继续重试。");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);

    // open() creates the lock file but not its directory, so the directory must be there before
    // HeldLock is built.
    std::filesystem::create_directories(ctx.root / "cache");
    // Taken before the confirmation and held to the end of the test, so the build cannot get hold
    // of the lock at any moment.
    HeldLock lock(lock_path());
    page.confirm_authorize_and_archive();
    // The run does start. The refusal comes later from the build itself, so the page passes
    // through its normal running state first.
    ASSERT_NE(ui::archive_panel(&page)->run(), nullptr);
    EXPECT_EQ(ui::archive_panel(&page)->segment_count(), 8);
    // The bar starts at the 3 saved segments and not at 0.
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->text(), "建档进度：3/8段（37%）");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), "原著基础档案正在后台建立：3/8段");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_BLUE);
    EXPECT_FALSE(ui::button(&page, "确认授权 并建立原著档案")->isEnabled());
    auto rows = tasks("STORY_SOURCE_ARCHIVE");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "RUNNING");
    EXPECT_EQ(rows[0].display_name, "建立原著基础档案");
    EXPECT_EQ(rows[0].total_count, 8);
    EXPECT_EQ(rows[0].stage_code, "READING_SOURCE");
    // The row stores the segment count as its resume data, the same shape the hand-made tasks in
    // the tests above use.
    EXPECT_EQ(json_text::loads(rows[0].resume_payload_json), (Json{{"segment_count", 8}}));

    // A second click while the worker is there starts nothing more.
    page.confirm_authorize_and_archive();
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(), "原著基础档案正在后台建立，请勿重复点击。");

    ASSERT_TRUE(pump_until([&] { return ui::archive_panel(&page)->run() == nullptr; }));
    // The lock refusal is shown as an ordinary failed build, with its own wording after "原因：".
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              "原著基础档案本次未完成；已成功的分段均已保存。下次会从失败段继续。原因：当前项目已有建档请求正"
              "在运行，未重复调用 API。");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);
    EXPECT_TRUE(ui::button(&page, "确认授权 并建立原著档案")->isEnabled());
    EXPECT_FALSE(ui::archive_panel(&page)->task_id());
    rows = tasks("STORY_SOURCE_ARCHIVE");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "FAILED");
    EXPECT_EQ(model.request_count(), 0u);
    // A failed build leaves the archive as it was, so the change callback is not run.
    EXPECT_EQ(dossier_changes, 0);
}

// A build on its own: it reports the failure of its run exactly once, on the GUI thread, and is let go.
TEST_F(ArchivePageTest, ArchiveBuildEndsWithExactlyOneReport) {
    set_key();
    // The manager is one object for the whole process. Its signals carry a project key, and each
    // handler below compares it so that builds of other projects are not counted.
    StoryArchiveTaskManager& manager = StoryArchiveTaskManager::instance();
    const QString key = StoryArchiveTaskManager::key_of(ctx);
    std::vector<QString> failures;
    int completions = 0;
    bool finished = false;
    bool on_gui_thread = true;
    // Owns the connections: they end when it is destroyed. It is declared after the variables the
    // handlers capture, so it goes first, and the longer-lived manager can never call into dead
    // locals.
    QObject context;
    QObject::connect(&manager, &StoryArchiveTaskManager::failed, &context,
                     [&](const QString& k, const QString& m) {
                         if (k == key) {
                             failures.push_back(m);
                             on_gui_thread = on_gui_thread && QThread::currentThread() ==
                                                                  QCoreApplication::instance()->thread();
                         }
                     });
    QObject::connect(&manager, &StoryArchiveTaskManager::completed, &context,
                     [&](const QString& k, int) { completions += k == key ? 1 : 0; });
    QObject::connect(&manager, &StoryArchiveTaskManager::finished, &context,
                     [&](const QString& k) { finished = finished || k == key; });
    // Within this test the name hides the fixture's tasks() function.
    WorkflowTaskService tasks;
    const db::WorkflowTask task = tasks.create(ctx, "STORY_SOURCE_ARCHIVE", "建立原著基础档案", 1);
    tasks.start(ctx, task.id, "READING_SOURCE", "正在按完整原文建立基础档案");
    // prepare() was not called, so the project has no novel and the build must fail by itself. The
    // task row has to exist beforehand, as the manager is given its id.
    ASSERT_TRUE(manager.start(ctx, nullptr, 1, 0, task.id));
    ASSERT_TRUE(pump_until([&] { return finished; }));
    // Comparing the whole list checks the wording and, at the same time, that there was exactly
    // one report.
    EXPECT_EQ(failures, std::vector<QString>{"请先导入小说原文。"});
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(on_gui_thread);
    EXPECT_EQ(manager.running(ctx), nullptr);
}
