/*
 * Runs the project task runner against a real project store and checks three views of each run:
 * what the runner answers, what its observers hear, and what the task row holds. The fixture
 * builds jobs whose observers write labelled lines into a shared log, and the tests wait for those
 * lines instead of sleeping. Gates hold a job's work at a known point while the test pauses,
 * stops, quits or shuts down the runner. The order matters throughout: a test first waits for the
 * line or the queued row write that proves a step is over, and only then reads the row.
 */
#include "core/errors.h"
#include "core/system_messages.h"
#include "project/store_fixture.h"
#include "services/project/workflow_task_service.h"
#include "services/tasks/project_task_runner.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zorvan;

namespace {

// What the observers heard, in order; a test waits for the line it needs.
class Heard {
public:
    // Called from the runner's threads as well as from a job's work, so the list is changed under
    // the lock before waiters are woken.
    void add(std::string line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // True once `line` was heard; the bound only keeps a broken runner from hanging the suite.
    bool wait_for(const std::string& line) {
        std::unique_lock<std::mutex> guard(lock_);
        // The whole list is searched, so a line heard before the call returns true at once. Lines
        // are not removed: a second run of the same kind in one test would be satisfied by the
        // first run's line.
        return changed_.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // Returns a copy, so a test can compare positions while observers may still be adding lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A door the work waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // The flag stays set once opened, so a work that arrives after open() goes straight through.
    void pass() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The same route for whatever task is asked, with a recognisable key that the first test looks for
// inside the work.
TextApiRoute test_route(const std::string&) {
    return TextApiRoute{"deepseek", "deepseek-v4", "sk-runner-0123456789"};
}

} // namespace

// Each test gets its own log and store. The log belongs to the fixture and not to the test body,
// so it outlives the runner declared there, whose observers write to it.
class ProjectTaskRunnerTest : public test::StoreTest {
protected:
    Heard heard;
    WorkflowTaskService tasks;

    // Builds a job that can be started as it is; tests override single fields before start. The
    // kind is both the runner's slot name and the prefix of each line, so "balance" yields
    // "balance started", "balance status 第1步" and "balance finished", and runs of different kinds
    // can be told apart in one log.
    ProjectTaskJob job(const std::string& kind, std::function<Json(const ProjectTaskControl&)> work) {
        ProjectTaskJob s;
        s.kind = kind;
        s.route_task = "story_context";
        s.row.task_type = "AI_EPISODE_BALANCE";
        s.row.task_name = "AI智能分集";
        s.row.stage_code = "AI_PLANNING";
        s.row.start_label = "正在准备AI智能分集";
        s.work = std::move(work);
        s.observer.status = [this, kind](const std::string& text) { heard.add(kind + " status " + text); };
        s.observer.succeeded = [this, kind](const Json&) { heard.add(kind + " succeeded"); };
        s.observer.failed = [this, kind](const std::string& m) { heard.add(kind + " failed " + m); };
        s.observer.cancelled = [this, kind] { heard.add(kind + " cancelled"); };
        s.observer.finished = [this, kind] { heard.add(kind + " finished"); };
        s.observer.started = [this, kind] { heard.add(kind + " started"); };
        s.observer.start_failed = [this, kind](const std::string& m) {
            heard.add(kind + " start_failed " + m);
        };
        return s;
    }
    // Reads the current state of the row from the store. The result is dereferenced unchecked, so
    // `id` must be that of a row already written.
    db::WorkflowTask row(const std::string& id) {
        return *write([&](db::Connection& c) { return db::get_by_id<db::WorkflowTask>(c, id); });
    }
};

// Follows one run from start to end while a second of its kind is refused and another kind runs
// beside it.
TEST_F(ProjectTaskRunnerTest, OneRunPerProjectAndKindWithItsRowKeptToTheEnd) {
    ProjectTaskRunner runner(4, test_route);
    Gate gate;
    std::string seen_key;
    const std::string* held_key = nullptr;
    bool key_wiped_at_end = false;
    auto s = job("balance", [&](const ProjectTaskControl& control) {
        // The key is copied for the comparison, while the pointer watches the original, so the
        // observer can tell whether it was emptied by then.
        seen_key = control.route().api_key;
        held_key = &control.route().api_key;
        control.report("第1步");
        gate.pass();
        return Json{{"episodes", 3}};
    });
    // Turns the work's result into the row's counts: {"episodes": 3} becomes 3 succeeded and 0
    // failed, which is checked below.
    s.row.finish_of = [](const Json& result) { return WorkflowTaskFinish{result.value("episodes", 0), 0}; };
    // The key the work was handed is gone by the time its end is heard.
    s.observer.succeeded = [&](const Json&) {
        key_wiped_at_end = held_key != nullptr && held_key->empty();
        heard.add("balance succeeded");
    };
    ASSERT_TRUE(runner.start(ctx, s));
    // The row is written on the starting thread here, so its id is known as soon as start returns.
    const std::string id = runner.task_id(ctx, "balance");
    EXPECT_EQ(row(id).status, "RUNNING");
    // A second of the same kind is refused and records nothing; another kind runs beside it.
    EXPECT_FALSE(runner.start(ctx, job("balance", [](const ProjectTaskControl&) { return Json(); })));
    EXPECT_EQ(runner.task_id(ctx, "balance"), id);
    ASSERT_TRUE(runner.start(ctx, job("archive", [](const ProjectTaskControl&) { return Json(); })));

    // The status line is the signal that the report went through; the gate still holds the work,
    // so the stage label cannot change under the check.
    ASSERT_TRUE(heard.wait_for("balance status 第1步"));
    EXPECT_EQ(row(id).stage_label, "第1步");
    EXPECT_TRUE(runner.is_active(ctx, "balance"));
    gate.open();
    ASSERT_TRUE(heard.wait_for("balance finished"));
    EXPECT_EQ(seen_key, "sk-runner-0123456789");
    EXPECT_TRUE(key_wiped_at_end);
    const db::WorkflowTask done = row(id);
    EXPECT_EQ(done.status, "COMPLETED");
    EXPECT_EQ(done.succeeded_count, 3);
    EXPECT_FALSE(runner.is_active(ctx, "balance"));
    // The end comes before the runner lets go, and a new run of the kind may start then.
    const auto lines = heard.lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "balance succeeded"),
              std::find(lines.begin(), lines.end(), "balance finished"));
    EXPECT_TRUE(runner.start(ctx, job("balance", [](const ProjectTaskControl&) { return Json(); })));
    ASSERT_TRUE(heard.wait_for("archive finished"));
}

// Each way of failing must leave the same message in two places, the observer and the row's error
// summary. The cases are a missing route, an error with a message for the user, and a thrown int,
// which carries no message and so takes the job's unknown_failure text.
TEST_F(ProjectTaskRunnerTest, FailuresReachTheRowAndTheObserver) {
    struct Case {
        const char* name;
        bool has_route;
        std::function<Json(const ProjectTaskControl&)> work;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no_key", false, [](const ProjectTaskControl&) -> Json { return Json(); },
         "当前固定线路尚未配置API密钥。"},
        {"refused", true, [](const ProjectTaskControl&) -> Json { throw ValueError("分集数量不合法。"); },
         "分集数量不合法。"},
        {"unknown", true, [](const ProjectTaskControl&) -> Json { throw 7; }, "AI智能分集失败。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The route is looked up through this function for each run; nullopt stands for a line
        // without a key and ends the run as failed.
        ProjectTaskRunner runner(2, [&](const std::string& task) -> std::optional<TextApiRoute> {
            if (!c.has_route) {
                return std::nullopt;
            }
            return test_route(task);
        });
        auto s = job(c.name, c.work);
        s.unknown_failure = "AI智能分集失败。";
        ASSERT_TRUE(runner.start(ctx, s));
        const std::string id = runner.task_id(ctx, c.name);
        ASSERT_TRUE(heard.wait_for(std::string(c.name) + " finished"));
        EXPECT_TRUE(heard.wait_for(std::string(c.name) + " failed " + c.message));
        const db::WorkflowTask failed = row(id);
        EXPECT_EQ(failed.status, "FAILED");
        EXPECT_EQ(failed.error_summary.value_or(""), c.message);
    }
}

// `passed` tells how the pause point was left: -1 not yet, 1 resumed, 0 stopped.
TEST_F(ProjectTaskRunnerTest, PauseHoldsTheWorkAndStopWakesItAsCancelled) {
    ProjectTaskRunner runner(4, test_route);
    Gate gate;
    std::atomic<int> passed{-1};
    ASSERT_TRUE(runner.start(ctx, job("resumed", [&](const ProjectTaskControl& control) {
                                 gate.pass();
                                 passed = control.wait_while_paused() ? 1 : 0;
                                 return Json();
                             })));
    // Paused while the gate is still shut, so the pause is in force before the work can reach its
    // pause point.
    ASSERT_TRUE(runner.pause(ctx, "resumed"));
    EXPECT_TRUE(runner.is_paused(ctx, "resumed"));
    gate.open();
    // Paused: the work cannot get past its pause point, so the run goes on until it is resumed.
    EXPECT_TRUE(runner.is_active(ctx, "resumed"));
    EXPECT_EQ(passed.load(), -1);
    ASSERT_TRUE(runner.resume(ctx, "resumed"));
    ASSERT_TRUE(heard.wait_for("resumed finished"));
    EXPECT_EQ(passed.load(), 1);
    EXPECT_TRUE(heard.wait_for("resumed succeeded"));

    Gate second;
    passed = -1;
    ASSERT_TRUE(runner.start(ctx, job("stopped", [&](const ProjectTaskControl& control) {
                                 heard.add("stopped entered");
                                 second.pass();
                                 passed = control.wait_while_paused() ? 1 : 0;
                                 return Json(); // a finished result loses to the stop
                             })));
    // Taken while the run holds its slot, since the row is read after the run has ended.
    const std::string id = runner.task_id(ctx, "stopped");
    ASSERT_TRUE(runner.pause(ctx, "stopped"));
    // Stopped once it works (a run stopped before its work begins never runs it).
    ASSERT_TRUE(heard.wait_for("stopped entered"));
    second.open();
    // The run is still paused, so the stop itself has to wake the work, and wait_while_paused then
    // returns false.
    ASSERT_TRUE(runner.stop(ctx, "stopped"));
    ASSERT_TRUE(heard.wait_for("stopped finished"));
    EXPECT_EQ(passed.load(), 0);
    EXPECT_TRUE(heard.wait_for("stopped cancelled"));
    EXPECT_EQ(row(id).status, "CANCELLED");
    // The run has ended and its slot is free, so there is nothing left to stop.
    EXPECT_FALSE(runner.stop(ctx, "stopped"));
}

// A work waiting for what its own threads make ready is woken by them, by the resume, and by a stop.
TEST_F(ProjectTaskRunnerTest, AWorkWaitsForItsThreadsOrTheResumeAndAStopEndsTheWait) {
    ProjectTaskRunner runner(2, test_route);
    Gate gate;
    std::atomic<bool> ready{false};
    ASSERT_TRUE(runner.start(ctx, job("batch", [&](const ProjectTaskControl& control) {
                                 std::thread helper([&] {
                                     gate.pass();
                                     // Set before wake(), because the waiting work looks at its
                                     // condition again when woken and would otherwise go back to
                                     // waiting.
                                     ready = true;
                                     control.wake();
                                 });
                                 // Paused, and still woken by its own thread.
                                 const bool woke = control.wait_until([&](bool) { return ready.load(); });
                                 helper.join();
                                 heard.add(woke ? "ready" : "stopped early");
                                 const bool resumed = control.wait_until([](bool paused) { return !paused; });
                                 heard.add(resumed ? "resumed" : "stopped early");
                                 // This condition is never true, so only the stop can end the
                                 // wait; wait_until then returns false and the log gets "stopped".
                                 heard.add(control.wait_until([](bool) { return false; }) ? "woke"
                                                                                          : "stopped");
                                 return Json::object();
                             })));
    // The gate still holds the helper, so the pause comes before `ready` can be set.
    EXPECT_TRUE(runner.pause(ctx, "batch"));
    gate.open();
    ASSERT_TRUE(heard.wait_for("ready"));
    EXPECT_TRUE(runner.resume(ctx, "batch"));
    ASSERT_TRUE(heard.wait_for("resumed"));
    EXPECT_TRUE(runner.stop(ctx, "batch"));
    ASSERT_TRUE(heard.wait_for("batch finished"));
    const auto lines = heard.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "stopped"), lines.end());
    // That line would mean one of the first two waits gave up instead of seeing its condition met.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "stopped early"), lines.end());
}

// With one thread in the pool the second run has to queue behind the first, which the gate holds.
TEST_F(ProjectTaskRunnerTest, RunsBeyondThePoolWaitForAFreeThread) {
    ProjectTaskRunner runner(1, test_route);
    Gate gate;
    std::atomic<bool> first_done{false};
    // -1 means the second work has not run, 0 that it ran beside the first, 1 that it ran after
    // it.
    std::atomic<int> second_saw_first_done{-1};
    ASSERT_TRUE(runner.start(ctx, job("first", [&](const ProjectTaskControl&) {
                                 gate.pass();
                                 first_done = true;
                                 return Json();
                             })));
    ASSERT_TRUE(runner.start(ctx, job("second", [&](const ProjectTaskControl&) {
                                 second_saw_first_done = first_done ? 1 : 0;
                                 return Json();
                             })));
    // Waiting counts as running: the kind stays taken.
    EXPECT_TRUE(runner.is_active(ctx, "second"));
    gate.open();
    ASSERT_TRUE(heard.wait_for("second finished"));
    EXPECT_EQ(second_saw_first_done.load(), 1);
}

// One run is held at its pause point and one still queues for the only thread. The shutdown must
// end both and let their observers hear a cancellation, without the queued work ever running.
TEST_F(ProjectTaskRunnerTest, ShutdownStopsEveryRunAndLeavesTheRowsForRecovery) {
    ProjectTaskRunner runner(1, test_route);
    Gate gate;
    auto held = job("held", [&](const ProjectTaskControl& control) {
        gate.pass();
        // The answer is not needed: the work returns either way, and the run counts as cancelled
        // because of the shutdown.
        control.wait_while_paused();
        return Json();
    });
    std::atomic<bool> queued_ran{false};
    auto queued = job("queued", [&](const ProjectTaskControl&) {
        queued_ran = true;
        return Json();
    });
    // Leaves this row as it is at exit, so it is still RUNNING below, while the held run keeps the
    // default and ends as STOPPING.
    queued.row.marked_stopping_at_exit = false;
    ASSERT_TRUE(runner.start(ctx, held));
    ASSERT_TRUE(runner.start(ctx, queued));
    const std::string held_id = runner.task_id(ctx, "held");
    const std::string queued_id = runner.task_id(ctx, "queued");
    ASSERT_TRUE(runner.pause(ctx, "held"));
    gate.open();
    // The held run is paused, so the shutdown has to wake it as a stop does before its thread can
    // finish.
    runner.shutdown(60000);
    EXPECT_FALSE(runner.is_active(ctx, "held"));
    EXPECT_FALSE(runner.is_active(ctx, "queued"));
    EXPECT_FALSE(queued_ran.load());
    EXPECT_TRUE(heard.wait_for("held cancelled"));
    EXPECT_TRUE(heard.wait_for("queued cancelled"));
    // Left unfinished for the next opening's recovery; the exit marks a row stopping where asked.
    EXPECT_EQ(row(held_id).status, "STOPPING");
    EXPECT_EQ(row(queued_id).status, "RUNNING");
    // After a shutdown the runner takes no further runs, not even of a kind it has not seen.
    EXPECT_FALSE(runner.start(ctx, job("late", [](const ProjectTaskControl&) { return Json(); })));
}

// Separates two notions: the slot, which decides whether a kind is active and may start, and the
// live count, which includes a run that has been quit but is still ending.
TEST_F(ProjectTaskRunnerTest, AQuitRunLeavesItsSlotAtOnceAndCountsUntilItsObserverHeardTheEnd) {
    ProjectTaskRunner runner(2, test_route);
    Gate gate;
    auto old = job("balance", [&](const ProjectTaskControl&) {
        heard.add("old entered");
        gate.pass();
        return Json();
    });
    ASSERT_TRUE(runner.start(ctx, old));
    const std::string old_id = runner.task_id(ctx, "balance");
    // Makes sure the old work is inside its gate, so it is surely still live when quit_runs is
    // asked with no time to wait.
    ASSERT_TRUE(heard.wait_for("old entered"));
    EXPECT_FALSE(runner.quit_runs("balance", 0)) << "the work is still held";
    EXPECT_FALSE(runner.is_active(ctx, "balance"));
    EXPECT_EQ(runner.live_count(ctx, "balance"), 1);
    EXPECT_FALSE(runner.wait(ctx, "balance", 0));

    // A new run of the kind starts beside the one still ending; the old one's end leaves it alone.
    Gate second;
    auto fresh = job("balance", [&](const ProjectTaskControl&) {
        second.pass();
        return Json();
    });
    ASSERT_TRUE(runner.start(ctx, fresh));
    const std::string new_id = runner.task_id(ctx, "balance");
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(runner.live_count(ctx, "balance"), 2);
    gate.open();
    // Both runs write the same "balance" lines. The fresh one is still behind its own gate, so
    // these can only come from the old one.
    ASSERT_TRUE(heard.wait_for("balance cancelled"));
    ASSERT_TRUE(heard.wait_for("balance finished"));
    EXPECT_TRUE(runner.is_active(ctx, "balance"));
    // The old run's end must not clear the slot, which belongs to the new run by now.
    EXPECT_EQ(runner.task_id(ctx, "balance"), new_id);
    EXPECT_EQ(row(old_id).status, "STOPPING") << "left for the recovery";
    second.open();
    // Waits for the live runs of the kind, so the count is 0 and the new row is complete
    // afterwards.
    ASSERT_TRUE(runner.wait(ctx, "balance", 60000));
    EXPECT_EQ(runner.live_count(ctx, "balance"), 0);
    EXPECT_EQ(row(new_id).status, "COMPLETED");
}

// With the row written off the starting thread, the slot is taken before the row exists. The test
// blocks that write to look at the state in between, then checks that pause, resume and end reach
// the row in the order they were asked for.
TEST_F(ProjectTaskRunnerTest, ARowWrittenOffTheThreadTakesTheSlotAtOnceAndItsWritesFollowItInOrder) {
    ProjectTaskRunner runner(4, test_route);
    Gate gate;
    std::atomic<bool> saw_pause{false};
    auto s = job("batch", [&](const ProjectTaskControl& control) {
        // Looks at the pause without waiting at it, as a work collecting what it has running does.
        saw_pause = control.paused();
        heard.add("batch entered");
        gate.pass();
        WorkflowTaskProgress counts;
        counts.current_count = 2;
        counts.succeeded_count = 1;
        control.record(counts);
        control.report("刚完成第2集");
        return Json{{"ok", 1}, {"bad", 1}};
    });
    s.row.written_off_thread = true;
    // Becomes the row's stage label when the run is resumed.
    s.row.resume_label = "继续生成完整剧本";
    // One success and one failure: the failure is what turns the final status into
    // COMPLETED_WITH_ERRORS.
    s.row.finish_of = [](const Json& r) { return WorkflowTaskFinish{r.value("ok", 0), r.value("bad", 0)}; };

    // Another connection holds the write lock: the row waits for it, the starting thread does not.
    auto holder = std::make_unique<SQLite::Database>(ctx.db_path.string(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
    // insert of the row is blocked from here to the COMMIT.
    holder->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(runner.start(ctx, s));
    EXPECT_TRUE(runner.is_active(ctx, "batch"));
    EXPECT_TRUE(runner.is_starting(ctx, "batch"));
    // No id exists before the row does; the kind is taken all the same, so the next start is
    // refused.
    EXPECT_EQ(runner.task_id(ctx, "batch"), "");
    EXPECT_FALSE(runner.start(ctx, job("batch", [](const ProjectTaskControl&) { return Json(); })));
    // Asked before the row exists: recorded after it.
    ASSERT_TRUE(runner.pause(ctx, "batch"));
    holder->exec("COMMIT");
    holder.reset();

    ASSERT_TRUE(heard.wait_for("batch entered"));
    EXPECT_TRUE(saw_pause.load());
    EXPECT_FALSE(runner.is_starting(ctx, "batch"));
    const std::string id = runner.task_id(ctx, "batch");
    // Row changes are queued here, so the queue has to run empty before the row shows the pause.
    ASSERT_TRUE(runner.wait_for_row_writes(60000));
    EXPECT_EQ(row(id).status, "PAUSED");
    ASSERT_TRUE(runner.resume(ctx, "batch"));
    ASSERT_TRUE(runner.wait_for_row_writes(60000));
    EXPECT_EQ(row(id).status, "RUNNING");
    EXPECT_EQ(row(id).stage_label, "继续生成完整剧本");

    gate.open();
    ASSERT_TRUE(heard.wait_for("batch finished"));
    ASSERT_TRUE(runner.wait_for_row_writes(60000));
    const db::WorkflowTask done = row(id);
    EXPECT_EQ(done.status, "COMPLETED_WITH_ERRORS");
    EXPECT_EQ(done.succeeded_count, 1);
    EXPECT_EQ(done.failed_count, 1);
    const auto lines = heard.lines();
    // The start is announced only when the row is written, and the work begins after that.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "batch started"),
              std::find(lines.begin(), lines.end(), "batch entered"));
}

// When the row cannot be written the work must not run either, as nothing would record it. The
// observer hears start_failed in place of started.
TEST_F(ProjectTaskRunnerTest, ARowThatCannotBeRecordedOffTheThreadFreesTheSlotWithoutRunningTheWork) {
    write([](db::Connection& c) {
        // Makes SQLite abort each insert into the task table with this text, as a failed write
        // would.
        db::execute(c, "CREATE TRIGGER refuse_rows BEFORE INSERT ON workflow_tasks "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    std::string expected;
    // Causes the same refusal directly through the task service, so the expected wording comes
    // from the program's own message and is not copied here.
    try {
        tasks.create(ctx, "SCRIPT_GENERATION", "生成完整分集剧本", 2);
    } catch (const std::exception& error) {
        expected = user_message(error);
    }
    // Without a message the comparison below would prove little, so the trigger is shown to have
    // fired first.
    ASSERT_FALSE(expected.empty());
    ProjectTaskRunner runner(4, test_route);
    std::atomic<bool> ran{false};
    auto s = job("batch", [&](const ProjectTaskControl&) {
        ran = true;
        return Json();
    });
    s.row.written_off_thread = true;
    ASSERT_TRUE(runner.start(ctx, s));
    ASSERT_TRUE(heard.wait_for("batch finished"));
    // The whole log is compared, which also rules out a started, status, failed or cancelled line.
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"batch start_failed " + expected, "batch finished"}));
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(runner.is_active(ctx, "batch"));
    EXPECT_TRUE(runner.wait(ctx, "batch", 60000));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks"), 0);
}

// With work_decides_end set, a stop becomes a request the work may answer with its own result or
// error, and that end is what the observer and the row get. Each case stops the run while its work
// is held, then lets it return or throw.
TEST_F(ProjectTaskRunnerTest, AWorkThatDecidesItsEndKeepsItDespiteAStop) {
    struct Case {
        const char* name;
        bool written_off_thread;
        bool throws;
        std::string heard_end;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"result", false, false, "succeeded", "COMPLETED"},
        {"failure", false, true, "failed 本剧全书理解档案建立失败：已停止", "FAILED"},
        {"result_off_thread", true, false, "succeeded", "COMPLETED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectTaskRunner runner(4, test_route);
        Gate gate;
        const std::string kind = c.name;
        auto s = job(kind, [&](const ProjectTaskControl& control) -> Json {
            heard.add(kind + " entered");
            gate.pass();
            if (c.throws) {
                throw RuntimeError("本剧全书理解档案建立失败：已停止");
            }
            // Proves that the stop reached the work before it returned, so the COMPLETED row is no
            // accident of timing.
            EXPECT_TRUE(control.stop_requested());
            return Json{{"ok", 2}};
        });
        s.work_decides_end = true;
        s.row.written_off_thread = c.written_off_thread;
        s.row.finish_of = [](const Json& r) { return WorkflowTaskFinish{r.value("ok", 0), 0}; };
        ASSERT_TRUE(runner.start(ctx, s));
        // The stop must come after the work has begun, because a run stopped before that is
        // cancelled, as the last part of the test shows.
        ASSERT_TRUE(heard.wait_for(kind + " entered"));
        const std::string id = runner.task_id(ctx, kind);
        ASSERT_TRUE(runner.stop(ctx, kind));
        gate.open();
        ASSERT_TRUE(heard.wait_for(kind + " finished"));
        EXPECT_TRUE(heard.wait_for(kind + " " + c.heard_end));
        ASSERT_TRUE(runner.wait_for_row_writes(60000));
        EXPECT_EQ(row(id).status, c.status);
    }

    // Stopped before the work ran, the run is cancelled all the same.
    ProjectTaskRunner runner(4, test_route);
    std::atomic<bool> ran{false};
    auto s = job("early", [&](const ProjectTaskControl&) {
        ran = true;
        return Json();
    });
    s.work_decides_end = true;
    s.row.written_off_thread = true;
    auto holder = std::make_unique<SQLite::Database>(ctx.db_path.string(), SQLite::OPEN_READWRITE);
    // Holding the write lock keeps the row from being written and so the work from starting, which
    // guarantees that the stop comes first.
    holder->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(runner.start(ctx, s));
    ASSERT_TRUE(runner.stop(ctx, "early"));
    holder->exec("COMMIT");
    holder.reset();
    ASSERT_TRUE(heard.wait_for("early finished"));
    EXPECT_TRUE(heard.wait_for("early cancelled"));
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(runner.wait_for_row_writes(60000));
    // The rows of the three cases above ended as COMPLETED or FAILED, so the single cancelled row
    // is that of the early stop.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks WHERE status = 'CANCELLED'"), 1);
}
