/*
 * Tests of workflow tasks, the stored records of long operations and their progress. A task starts
 * as PENDING, moves on through start, pause and request_stop, and is closed by finish or fail.
 * recover_interrupted marks unfinished tasks as RECOVERABLE, and start accepts them again. A step
 * that the current status does not allow raises an error, whose text the cases compare. Returned
 * tasks are copies, so load is used where the stored row matters.
 */
#include "core/errors.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/project/workflow_task_service.h"
#include "store_fixture.h"

using namespace zorvan;
using test::StoreTest;

namespace {

using test::error_of;

} // namespace

class WorkflowTasks : public StoreTest {
protected:
    WorkflowTaskService svc;
    db::WorkflowTask load(const std::string& id) {
        return *write([&](db::Connection& c) { return db::get_by_id<db::WorkflowTask>(c, id); });
    }
};

TEST_F(WorkflowTasks, CreateValidatesAndStoresThePayload) {
    // Spaces around the type and the name are trimmed, while the payload keeps its member order,
    // as the stored text below shows.
    auto t = svc.create(ctx, "  SCRIPT_GENERATION ", " 生成完整分集剧本 ", 3,
                        json_text::loads(R"({"episode_indices": [1, 2, 3], "operation": "generate"})"));
    EXPECT_TRUE(text::starts_with(t.id, "TSK_"));
    EXPECT_EQ(t.task_type, "SCRIPT_GENERATION");
    EXPECT_EQ(t.display_name, "生成完整分集剧本");
    EXPECT_EQ(t.status, "PENDING");
    EXPECT_EQ(t.stage_code, "WAITING");
    EXPECT_EQ(t.stage_label, "等待开始");
    EXPECT_EQ(load(t.id).resume_payload_json, R"({"episode_indices": [1, 2, 3], "operation": "generate"})");
    // A payload that is left out is stored as an empty object, not as missing.
    EXPECT_EQ(load(svc.create(ctx, "SOURCE_IMPORT", "导入").id).resume_payload_json, "{}");
    EXPECT_EQ(error_of([&] { svc.create(ctx, " ", "x"); }), "任务类型和名称不能为空。");
    // Just negative totals are refused. Zero is valid and is used below for tasks of unknown size.
    EXPECT_EQ(error_of([&] { svc.create(ctx, "X", "x", -1); }), "任务总数不能小于0。");
    EXPECT_EQ(error_of([&] { svc.start(ctx, "TSK_NONE"); }), "找不到任务记录。");
}

TEST_F(WorkflowTasks, TransitionTable) {
    auto t = svc.create(ctx, "AI_EPISODE_BALANCE", "AI智能分集", 1);
    const std::string refused = "当前任务状态不支持此操作。";
    // A pending task has not begun, so it can be neither paused nor stopped.
    EXPECT_EQ(error_of([&] { svc.pause(ctx, t.id); }), refused);
    EXPECT_EQ(error_of([&] { svc.request_stop(ctx, t.id); }), refused);
    auto started = svc.start(ctx, t.id, "AI_PLANNING", "正在准备AI智能分集");
    EXPECT_EQ(started.status, "RUNNING");
    EXPECT_EQ(started.stage_code, "AI_PLANNING");
    ASSERT_TRUE(started.started_at);
    // A second start of a running task is refused, and the first stage and start time stay.
    EXPECT_EQ(error_of([&] { svc.start(ctx, t.id); }), refused);
    auto paused = svc.pause(ctx, t.id);
    EXPECT_EQ(paused.status, "PAUSED");
    EXPECT_EQ(paused.stage_label, "已暂停，可继续");
    // Starting without stage texts sets the default ones, which replace the paused label.
    auto resumed = svc.start(ctx, t.id);
    EXPECT_EQ(resumed.stage_code, "STARTING");
    EXPECT_EQ(resumed.stage_label, "正在准备");
    // The first start time survives a pause, so resuming does not reset it.
    EXPECT_EQ(resumed.started_at, started.started_at);
    auto stopping = svc.request_stop(ctx, t.id);
    EXPECT_EQ(stopping.status, "STOPPING");
    EXPECT_EQ(stopping.stage_label, "正在安全停止并保存已完成结果");
    // The cancelled flag decides the final status here, and with it a stopping task becomes
    // CANCELLED.
    auto cancelled = svc.finish(ctx, t.id, {.succeeded_count = 0, .failed_count = 0, .cancelled = true});
    EXPECT_EQ(cancelled.status, "CANCELLED");
    EXPECT_EQ(cancelled.stage_label, "已停止，完成结果已保存");
    EXPECT_EQ(error_of([&] { svc.start(ctx, t.id); }), refused);

    // A final task is returned unchanged by finish; fail overwrites it.
    auto again = svc.finish(ctx, t.id, {.succeeded_count = 5});
    EXPECT_EQ(again.status, "CANCELLED");
    EXPECT_EQ(again.succeeded_count, 0);
    auto failed = svc.fail(ctx, t.id, "  网络中断  ");
    EXPECT_EQ(failed.status, "FAILED");
    EXPECT_EQ(failed.stage_code, "FAILED");
    EXPECT_EQ(failed.stage_label, "任务未完成，可以重新尝试");
    EXPECT_EQ(failed.error_summary, "网络中断");
    // FAILED is final for finish as well, so a late finish cannot turn it into a success.
    EXPECT_EQ(svc.finish(ctx, t.id, {}).status, "FAILED");
}

TEST_F(WorkflowTasks, UpdatePercentagesAndRefusals) {
    auto t = svc.create(ctx, "SCRIPT_GENERATION", "生成完整分集剧本", 8);
    svc.start(ctx, t.id, "GENERATING", "正在生成");
    struct Case {
        long long current;
        std::optional<double> percent;
        int expected;
    };
    // With a total of 8, 1 gives 12.5 and becomes 12, while 3 gives 37.5 and becomes 38: halves go
    // to the even neighbour. A given percentage replaces the computed one, is held within 0 to 100
    // and is cut, not rounded, so 42.9 gives 42.
    for (const Case& c : {Case{1, {}, 12}, Case{3, {}, 38}, Case{4, {}, 50}, Case{5, 150.0, 100},
                          Case{5, -5.0, 0}, Case{5, 42.9, 42}}) {
        auto u = svc.update(ctx, t.id, {.current_count = c.current, .progress_percent = c.percent});
        EXPECT_EQ(u.progress_percent, c.expected) << c.current;
    }
    // The new total of 3 replaces 8 before the percentage is computed: 1 of 3 is 33.3, stored as
    // 33.
    auto thirds = svc.update(ctx, t.id, {.current_count = 1, .total_count = 3});
    EXPECT_EQ(thirds.progress_percent, 33);

    // Each refused update mixes acceptable values with a bad one. None of them may be stored, so
    // the checks have to come before the first change.
    const auto before = load(t.id);
    EXPECT_EQ(error_of([&] { svc.update(ctx, t.id, {.current_count = 5, .total_count = 4}); }),
              "已完成数量不能超过任务总数。");
    EXPECT_EQ(error_of([&] { svc.update(ctx, t.id, {.succeeded_count = 2, .failed_count = -1}); }),
              "任务进度不能小于0。");
    const auto after = load(t.id);
    EXPECT_EQ(after.total_count, before.total_count);
    EXPECT_EQ(after.current_count, before.current_count);
    EXPECT_EQ(after.succeeded_count, before.succeeded_count);

    // Empty stage texts keep the stored ones; given ones replace them.
    auto staged = svc.update(ctx, t.id, {.stage_code = "", .stage_label = "新阶段"});
    EXPECT_EQ(staged.stage_code, "GENERATING");
    EXPECT_EQ(staged.stage_label, "新阶段");

    // A total of 0 keeps the stored percentage.
    auto zero = svc.create(ctx, "X", "x", 0);
    svc.update(ctx, zero.id, {.progress_percent = 40});
    // With no total, a current count of 7 is accepted and not held against the 0.
    EXPECT_EQ(svc.update(ctx, zero.id, {.current_count = 7}).progress_percent, 40);

    svc.finish(ctx, t.id, {.succeeded_count = 3});
    EXPECT_EQ(error_of([&] { svc.update(ctx, t.id, {.current_count = 1}); }), "已结束的任务不能更新进度。");
}

TEST_F(WorkflowTasks, FinishWithErrorsCutsTheSummaryAndClampsThePercentage) {
    auto t = svc.create(ctx, "SCRIPT_GENERATION", "生成完整分集剧本", 4);
    svc.start(ctx, t.id);
    // 1200 characters of three bytes each in UTF-8. The limit of 1000 counts characters, so a cut
    // by bytes would keep far fewer.
    std::string long_summary;
    for (int i = 0; i < 1200; ++i) {
        long_summary += "错";
    }
    auto done = svc.finish(ctx, t.id,
                           {.succeeded_count = 3, .failed_count = 2, .error_summary = "  " + long_summary});
    EXPECT_EQ(done.status, "COMPLETED_WITH_ERRORS");
    EXPECT_EQ(done.stage_code, "DONE_WITH_ERRORS");
    // 3 succeeded and 2 failed make 5 processed units, and the current count must reach that even
    // though the total is 4.
    EXPECT_GE(done.current_count, 5);
    ASSERT_TRUE(done.error_summary);
    EXPECT_EQ(text::length(*done.error_summary), 1000u);
    // 5 of 4 finished units would be 125 %: clamped as update clamps.
    EXPECT_EQ(done.progress_percent, 100);
    ASSERT_TRUE(done.completed_at);

    // finish also accepts a task that was never started. A summary of spaces is stored as absent,
    // not as empty text.
    auto blank = svc.create(ctx, "X", "x", 2);
    EXPECT_FALSE(svc.finish(ctx, blank.id, {.succeeded_count = 1, .failed_count = 1, .error_summary = "   "})
                     .error_summary);

    // With a total of 0 there is nothing to divide by, and a finished task still shows 100
    // percent.
    auto no_total = svc.create(ctx, "X", "x", 0);
    auto ok = svc.finish(ctx, no_total.id, {.succeeded_count = 1});
    EXPECT_EQ(ok.status, "COMPLETED");
    EXPECT_EQ(ok.stage_label, "已完成");
    EXPECT_EQ(ok.progress_percent, 100);
    EXPECT_FALSE(ok.error_summary);
}

TEST_F(WorkflowTasks, RecoveryLatestAndActive) {
    // Sets up one task in each of six states. The order of creation matters for the checks on
    // active and latest.
    auto pending = svc.create(ctx, "SOURCE_IMPORT", "a");
    auto running = svc.create(ctx, "SOURCE_IMPORT", "b");
    svc.start(ctx, running.id);
    auto paused = svc.create(ctx, "SCRIPT_GENERATION", "c");
    svc.start(ctx, paused.id);
    svc.pause(ctx, paused.id);
    auto stopping = svc.create(ctx, "SCRIPT_GENERATION", "d");
    svc.start(ctx, stopping.id);
    svc.request_stop(ctx, stopping.id);
    auto cancelled = svc.create(ctx, "SCRIPT_GENERATION", "e");
    svc.finish(ctx, cancelled.id, {.cancelled = true});
    auto failed = svc.create(ctx, "AI_EPISODE_BALANCE", "f");
    svc.fail(ctx, failed.id, "x");

    // active passes over the closed tasks e and f, although they are newer, and returns d. latest
    // ignores the status and takes the newest task, of the given type if there is one.
    EXPECT_EQ(svc.active(ctx)->id, stopping.id);
    EXPECT_EQ(svc.latest(ctx, "SCRIPT_GENERATION")->id, cancelled.id);
    EXPECT_EQ(svc.latest(ctx)->id, failed.id);

    // Pending and paused tasks count as interrupted too, which makes four. The cancelled and the
    // failed task keep their status.
    EXPECT_EQ(svc.recover_interrupted(ctx), 4);
    for (const auto& id : {pending.id, running.id, paused.id, stopping.id}) {
        auto t = load(id);
        EXPECT_EQ(t.status, "RECOVERABLE") << id;
        EXPECT_EQ(t.stage_code, "RECOVERABLE");
        EXPECT_EQ(t.stage_label, "上次任务已中断，可从未完成内容继续");
    }
    EXPECT_EQ(load(cancelled.id).status, "CANCELLED");
    EXPECT_EQ(load(failed.id).status, "FAILED");
    // Recoverable tasks are not active: they wait for a new start.
    EXPECT_FALSE(svc.active(ctx));
    EXPECT_FALSE(svc.active(ctx, "SOURCE_IMPORT"));

    // A recoverable task accepts progress and can be started again.
    EXPECT_EQ(svc.update(ctx, running.id, {.current_count = 0}).status, "RECOVERABLE");
    EXPECT_EQ(svc.start(ctx, running.id).status, "RUNNING");
    EXPECT_EQ(svc.active(ctx, "SOURCE_IMPORT")->id, running.id);
    // Just the restarted task is changed. The other three are already recoverable and are not
    // counted again.
    EXPECT_EQ(svc.recover_interrupted(ctx), 1);
}
