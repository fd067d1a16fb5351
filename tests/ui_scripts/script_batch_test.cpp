// The step-5 batch and its task manager, with a scripted script service, on a task runner of the test's own.

#include "scripts/pipeline_fixture.h"

#include "fakes/fake_text_model.h"
#include "platform/settings_store.h"
#include "services/ai/ai_provider_config.h"
#include "services/project/workflow_task_service.h"
#include "services/project_opening.h"
#include "services/tasks/project_task_runner.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/failure_text.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zorvan::batch_test {

using namespace test_pipeline;
using namespace std::chrono_literals;
using Manager = ScriptGenerationTaskManager;

// True once `done` holds; the event loop runs meanwhile. The bound only keeps a broken test from
// hanging.
template <class F> bool pump_until(F&& done, std::chrono::milliseconds bound = 15s) {
    // A condition that already holds returns true without running the event loop, because it is
    // tested before the deadline is looked at.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Work that other threads queue for the test's thread runs only here. A plain sleep would
        // leave the manager's deferred steps undone and the condition would never come true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The condition never holds, so the loop runs for the whole span. Tests use this to give an
// unwanted event time to happen before they check that it did not.
void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// A script service whose episodes end when the test says so.
class ScriptedService : public EpisodeScriptService {
public:
    // By default an episode succeeds. With `ok` false the message is thrown, as a
    // ScriptGenerationError marked fatal when `fatal` is set and as a plain ValueError otherwise.
    struct Outcome {
        bool ok = true;
        std::string message;
        bool fatal = false;
    };

    // ---- set by the test ----
    void gate(std::initializer_list<int> episodes) {
        std::lock_guard<std::mutex> g(lock_);
        gated_.insert(episodes.begin(), episodes.end());
    }
    // A release is remembered and not just signalled, so it also counts for an episode that
    // reaches its gate later. It is never taken back: a second run of the same episode passes
    // straight through.
    void release(int episode) {
        {
            std::lock_guard<std::mutex> g(lock_);
            released_.insert(episode);
        }
        // Notified after the inner block has given up the lock, so a woken worker does not run
        // straight into a mutex that is still held.
        changed_.notify_all();
    }
    // Opens the gates known at this moment and the story context. An episode gated afterwards is
    // held again unless it had been released before.
    void release_all() {
        {
            std::lock_guard<std::mutex> g(lock_);
            released_.insert(gated_.begin(), gated_.end());
            context_released_ = true;
        }
        changed_.notify_all();
    }
    // The outcome is looked up after the episode's wait ends, so for a gated episode it can still
    // be set or replaced until the release.
    void fail(int episode, Outcome outcome) {
        std::lock_guard<std::mutex> g(lock_);
        outcomes_[episode] = std::move(outcome);
    }
    // Must be called before the episode starts, since `run` reads this set once on entering its
    // wait. Such an episode leaves its gate on a release and not on a stop.
    void ignore_cancel(int episode) {
        std::lock_guard<std::mutex> g(lock_);
        stubborn_.insert(episode);
    }
    void gate_context() {
        std::lock_guard<std::mutex> g(lock_);
        context_gated_ = true;
    }
    void release_context() {
        {
            std::lock_guard<std::mutex> g(lock_);
            context_released_ = true;
        }
        changed_.notify_all();
    }
    // An empty message stands for no failure, so a failing context needs a text.
    void fail_context(std::string message) {
        std::lock_guard<std::mutex> g(lock_);
        context_error_ = std::move(message);
    }

    // ---- read by the test ----
    std::vector<int> calls() const {
        // Hands out a copy taken under the lock, as worker threads may be appending. Episodes are
        // entered before they wait at their gate, so a held episode already counts as called.
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    std::vector<std::pair<int, std::string>> notes() const {
        std::lock_guard<std::mutex> g(lock_);
        return notes_;
    }
    std::vector<Json> guidance() const {
        std::lock_guard<std::mutex> g(lock_);
        return guidance_;
    }
    std::vector<bool> draft_flags() const {
        std::lock_guard<std::mutex> g(lock_);
        return draft_flags_;
    }
    // The story context each episode was handed by its batch ("" for none).
    std::vector<std::string> series_contexts() const {
        std::lock_guard<std::mutex> g(lock_);
        return series_contexts_;
    }
    std::vector<std::string> context_models() const {
        std::lock_guard<std::mutex> g(lock_);
        return context_models_;
    }
    // The keys the story context and the episodes were handed.
    std::set<std::string> keys() const {
        std::lock_guard<std::mutex> g(lock_);
        return keys_;
    }

    // ---- the service ----
    db::StoryContextProfile prepare_story_context(const ProjectContext&, const std::string& key,
                                                  const std::string& model, const std::string&,
                                                  const ScriptStatusCallback& status,
                                                  CancelFlag stop) const override {
        {
            // Noted before the wait, so a test can see which model and key arrived while the
            // context is still held.
            std::lock_guard<std::mutex> g(lock_);
            context_models_.push_back(model);
            keys_.insert(key);
        }
        // The callback is run with the lock released. It leads into code outside this service,
        // which may call back into it or take locks of its own.
        if (status) {
            status("第1/5步｜正在读取原著基础档案……");
        }
        std::unique_lock<std::mutex> g(lock_);
        // Passes when there is no gate, when the gate has been released, or when a stop is asked
        // for. What follows decides which of these it was.
        wait(g, [&] { return !context_gated_ || context_released_ || is_set(stop); });
        // The stop is checked before the scripted error, so a stopped context reports the stop
        // even if a failure was also set.
        if (is_set(stop)) {
            throw ValueError("剧本生成任务已停止。");
        }
        if (!context_error_.empty()) {
            throw ValueError(context_error_);
        }
        db::StoryContextProfile p;
        // The tests look for these two values again: the id in what each episode is handed, and
        // the version in the relayed event "ready 3".
        p.id = "CTX_TEST";
        p.version_no = 3;
        return p;
    }

    db::EpisodeScriptRevision generate_episode(const ProjectContext& ctx, int episode, const std::string& key,
                                               const std::string&, const std::string&, bool use_draft,
                                               const ScriptStatusCallback& status, CancelFlag stop,
                                               const ScriptSeriesInputs* series) const override {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Only generation notes this flag. Optimisation has no such argument, so the list
            // counts generated episodes alone.
            draft_flags_.push_back(use_draft);
            series_contexts_.push_back(series ? series->story_context().id : "");
            keys_.insert(key);
        }
        return run(ctx, episode, status, stop);
    }

    db::EpisodeScriptRevision optimize_episode(const ProjectContext& ctx, int episode, const std::string& key,
                                               const std::string&, const std::string&,
                                               const ScriptStatusCallback& status, CancelFlag stop,
                                               const Json& guidance,
                                               const ScriptSeriesInputs* series) const override {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Stored exactly as received, so a test can tell a JSON null, meaning that no guidance
            // was handed on, from an object with contents.
            guidance_.push_back(guidance);
            series_contexts_.push_back(series ? series->story_context().id : "");
            keys_.insert(key);
        }
        return run(ctx, episode, status, stop);
    }

    void record_generation_failure(const ProjectContext&, int episode,
                                   const std::string& message) const override {
        std::lock_guard<std::mutex> g(lock_);
        // Overrides the service's own recording, so failure notes are collected in memory in the
        // order they come in. The cut-short and skipped episodes of a batch show up here too.
        notes_.emplace_back(episode, message);
    }

private:
    // The stop flag changes without a notification, so the wait looks again every few milliseconds.
    template <class P> void wait(std::unique_lock<std::mutex>& g, P done) const {
        // After this bound the wait returns even though its condition does not hold, and the
        // caller goes on, so a forgotten gate cannot block a worker for ever.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Gives up the lock while sleeping, which lets the test's setters in, and holds it
            // again when the condition is evaluated. The condition may therefore read the guarded
            // sets freely.
            changed_.wait_for(g, 2ms);
        }
    }

    // Shared path of generation and optimisation: note the call, report a status, wait at the
    // gate, then return a revision or throw the scripted outcome. The status is sent before the
    // wait, so it is seen even for a held episode.
    db::EpisodeScriptRevision run(const ProjectContext&, int episode, const ScriptStatusCallback& status,
                                  const CancelFlag& stop) const {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(episode);
        }
        if (status) {
            status("完整剧本生成中");
        }
        Outcome outcome;
        {
            std::unique_lock<std::mutex> g(lock_);
            const bool stubborn = stubborn_.count(episode) > 0;
            // An ungated episode passes at once, whatever the stop flag says. A gated one needs
            // its release, or a stop if it is not listed as stubborn.
            wait(g, [&] {
                return !gated_.count(episode) || released_.count(episode) || (!stubborn && is_set(stop));
            });
            // A release wins over a stop: an episode that has been let go still ends with its
            // scripted outcome although a stop is set. Only one still behind its gate reports a
            // cancellation.
            if (!released_.count(episode) && gated_.count(episode) && is_set(stop)) {
                throw ScriptGenerationError("任务已停止。", false, ScriptGenerationActionCode::CANCELLED);
            }
            if (auto it = outcomes_.find(episode); it != outcomes_.end()) {
                outcome = it->second;
            }
        }
        if (!outcome.ok) {
            if (outcome.fatal) {
                throw ScriptGenerationError(outcome.message, true);
            }
            throw ValueError(outcome.message);
        }
        db::EpisodeScriptRevision r;
        r.id = "SCR_" + std::to_string(episode);
        return r;
    }

    // The service's methods are const overrides but have to lock, notify and record, hence the
    // mutable members. This mutex guards every other field below except the condition variable.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::set<int> gated_;
    std::set<int> released_;
    std::set<int> stubborn_;
    std::map<int, Outcome> outcomes_;
    bool context_gated_ = false;
    bool context_released_ = false;
    std::string context_error_;
    mutable std::vector<int> calls_;
    mutable std::vector<std::pair<int, std::string>> notes_;
    mutable std::vector<Json> guidance_;
    mutable std::vector<bool> draft_flags_;
    mutable std::vector<std::string> series_contexts_;
    mutable std::vector<std::string> context_models_;
    mutable std::set<std::string> keys_;
};

// What the manager relays, in arrival order.
struct Relay {
    // Short tags such as "started 1", "ready 3" or "failed 2" put signals of different kinds into
    // one sequence, so a test can check their order against each other.
    std::vector<std::string> events;
    std::vector<int> started;
    std::vector<std::pair<int, std::string>> failed;
    // Each entry holds finished, total, episode, succeeded, failed and the remaining seconds, in
    // that order; index 5 is the ETA.
    std::vector<std::vector<int>> progress;
    // Empty until a batch completes, then succeeded, failed and cancelled. It is not cleared by a
    // new start, so a test that runs a second batch resets it first.
    std::optional<std::tuple<int, int, bool>> completed;
    std::set<std::string> keys;
    std::vector<std::string> statuses;
    std::string context_failure;
};

// Runs the real manager and a real task runner against the scripted service. A test gates
// episodes, starts a batch, waits on the service's calls or the relay, releases the gates and
// finally compares the relayed signals with the recorded row.
class ScriptBatchTest : public ::testing::Test {
protected:
    void SetUp() override { listen(manager, relay); }

    // The gates open first, because an episode that ignores cancellation would otherwise outlast
    // the stop. Each batch is then waited for, since its threads use the service, the manager and
    // the relay. A test with a further project or service adds it to these two lists.
    void TearDown() override {
        for (auto& s : services) {
            s->release_all();
        }
        for (const ProjectContext& ctx : projects) {
            runner.stop(ctx, Manager::TASK_TYPE);
            EXPECT_TRUE(runner.wait(ctx, Manager::TASK_TYPE, 15000));
        }
    }

    // No receiver object is given, so each handler runs directly on the thread that emits. The
    // handlers keep a reference to `r`, which must stay alive as long as the manager can emit.
    void listen(Manager& m, Relay& r) {
        QObject::connect(&m, &Manager::episode_started, [&r](const QString& key, int episode) {
            r.keys.insert(key.toStdString());
            r.started.push_back(episode);
            r.events.push_back("started " + std::to_string(episode));
        });
        QObject::connect(&m, &Manager::route_status, [&r](const QString&, const QString& text) {
            r.statuses.push_back(text.toStdString());
        });
        QObject::connect(&m, &Manager::context_started,
                         [&r](const QString&) { r.events.push_back("context"); });
        QObject::connect(&m, &Manager::context_ready,
                         [&r](const QString&, int v) { r.events.push_back("ready " + std::to_string(v)); });
        QObject::connect(&m, &Manager::context_failed, [&r](const QString&, const QString& message) {
            r.context_failure = message.toStdString();
            r.events.push_back("context failed");
        });
        QObject::connect(&m, &Manager::episode_succeeded, [&r](const QString&, int episode) {
            r.events.push_back("ok " + std::to_string(episode));
        });
        QObject::connect(&m, &Manager::episode_failed,
                         [&r](const QString&, int episode, const QString& message) {
                             r.failed.emplace_back(episode, message.toStdString());
                             r.events.push_back("failed " + std::to_string(episode));
                         });
        QObject::connect(
            &m, &Manager::progress,
            [&r](const QString&, int finished, int total, int episode, int ok, int bad, int eta) {
                r.progress.push_back({finished, total, episode, ok, bad, eta});
            });
        QObject::connect(&m, &Manager::completed, [&r](const QString& key, int ok, int bad, bool cancelled) {
            r.keys.insert(key.toStdString());
            r.completed = std::make_tuple(ok, bad, cancelled);
            r.events.push_back("completed");
        });
    }

    // Takes the service and clock as they are at this moment, so a test that wants its own clock
    // sets it before asking for a request.
    script_batch::Request request(std::vector<int> episodes, const std::string& operation = "generate",
                                  Json guidance = Json::object()) {
        script_batch::Request r;
        r.episode_indices = std::move(episodes);
        r.operation = operation;
        r.guidance = std::move(guidance);
        r.service = service;
        r.clock = clock;
        return r;
    }

    // Started as far as its recorded row.
    void record_start(std::vector<int> episodes, const std::string& operation = "generate",
                      Json guidance = Json::object()) {
        // A true result only means that the batch was accepted. The row is written on another
        // thread, so without the second wait `row()` might find nothing.
        EXPECT_TRUE(manager.start(project.ctx, request(episodes, operation, std::move(guidance))));
        EXPECT_TRUE(manager.wait_for_row_writes(15000));
    }
    void start(std::vector<int> episodes, const std::string& operation = "generate",
               Json guidance = Json::object()) {
        record_start(std::move(episodes), operation, std::move(guidance));
        // The recorded row alone does not end the starting phase; the event loop has to run until
        // the manager has taken note of it.
        EXPECT_TRUE(pump_until([&] { return !manager.is_starting(project.ctx); }));
    }

    // Takes every thread of the runner until the returned gate opens: a batch started meanwhile waits
    // with its row recorded.
    std::shared_ptr<std::promise<void>> hold_runner() {
        // The holding jobs belong to a project of their own, so they take up threads without
        // making the tested project busy.
        holder.emplace(0);
        auto gate = std::make_shared<std::promise<void>>();
        // Every job gets a copy of one shared future, so a single set_value opens them all.
        // Dropping the promise unopened ends the wait too, so a test that leaves early does not
        // block the runner.
        std::shared_future<void> open = gate->get_future().share();
        for (int i = 0; i < RUNNER_THREADS; ++i) {
            ProjectTaskJob hold;
            // Each job has a kind of its own, "hold 0" and "hold 1", which keeps the two apart
            // within the one project.
            hold.kind = "hold " + std::to_string(i);
            hold.row.task_type = "TEST_HOLD";
            hold.row.task_name = hold.kind;
            hold.work = [open](const ProjectTaskControl&) {
                open.wait();
                return Json::object();
            };
            EXPECT_TRUE(runner.start(holder->ctx, std::move(hold)));
        }
        return gate;
    }

    // The batch holds no key of its own: what it hands on is the key the runner resolved.
    bool keys_from_runner() const { return service->keys() == std::set<std::string>{route_key}; }

    // Counts episodes that have entered the service, finished or not. With gated episodes this
    // tells how many places are taken.
    bool started_count(std::size_t n) {
        return pump_until([&] { return service->calls().size() >= n; });
    }
    // The batch has ended and its row's last write has landed.
    bool completion() {
        // The completed signal can come before the row's last write, so both are awaited, in this
        // order; reading the row after the signal alone could show an older status.
        return pump_until([&] { return relay.completed.has_value(); }) && manager.wait_for_row_writes(15000);
    }

    db::WorkflowTask row(const ScriptProject& p) const {
        // Takes the newest script row and dereferences it without a check, so a batch must already
        // have been recorded for that project.
        return *WorkflowTaskService().latest(p.ctx, std::string("SCRIPT_GENERATION"));
    }
    db::WorkflowTask row() const { return row(project); }

    // One batch takes one place here, which lets two projects run side by side. Its three parallel
    // episodes do not each need one of these threads, as the first test shows.
    static constexpr int RUNNER_THREADS = 2;
    ScriptProject project{0};
    std::optional<ScriptProject> holder;
    // Member order matters from here on: the lists copy from the project and the service above
    // them, the runner's resolver uses the route members, and the manager takes the runner's
    // address. Destruction goes the other way, so the manager is gone before the runner, and the
    // runner before the state its resolver touches.
    std::vector<ProjectContext> projects{project.ctx};
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::vector<std::shared_ptr<ScriptedService>> services{service};
    std::function<double()> clock;
    // The key of the user's fixed route, as the runner resolves it, and the route tasks it was asked for.
    std::string route_key = KEY;
    std::vector<std::string> route_tasks;
    std::mutex route_lock;
    // Answers every task with the current `route_key`, so a test can change the key before a
    // start. The lock is there because the list may be written on another thread while the test
    // reads it.
    ProjectTaskRunner runner{RUNNER_THREADS, [this](const std::string& task) {
                                 std::lock_guard<std::mutex> guard(route_lock);
                                 route_tasks.push_back(task);
                                 return std::optional<TextApiRoute>(TextApiRoute{PROVIDER, MODEL, route_key});
                             }};
    Manager manager{nullptr, &runner};
    Relay relay;
};

// ---- the episode loop ------------------------------------------------------------------------------

TEST_F(ScriptBatchTest, FiveEpisodesRunThreeAtATimeInBatchOrder) {
    service->gate({1, 2, 3, 4, 5});
    start({1, 2, 3, 4, 5});
    ASSERT_TRUE(started_count(3));
    // All five episodes are gated, so the count can grow only if a fourth is started while three
    // are running. The pause gives that mistake time to show.
    pump_for(60ms);
    EXPECT_EQ(service->calls().size(), 3u);
    EXPECT_TRUE(manager.is_active(project.ctx));
    EXPECT_EQ(row().status, "RUNNING");

    // The middle episode is let go first: the freed place goes to the next in the batch, episode
    // 4, whichever of the three ended.
    service->release(2);
    ASSERT_TRUE(started_count(4));
    EXPECT_EQ(service->calls().back(), 4);
    service->release_all();
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.completed, std::make_tuple(5, 0, false));
    EXPECT_TRUE(keys_from_runner());
    EXPECT_EQ(relay.started, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(relay.events.front(), "context");
    EXPECT_EQ(relay.events[1], "ready 3");
    EXPECT_FALSE(manager.is_active(project.ctx));
    EXPECT_EQ(service->draft_flags(), std::vector<bool>(5, false));
    EXPECT_EQ(service->context_models(), std::vector<std::string>{model_for_task(PROVIDER, "story_context")});
    // The context prepared once is handed to every episode.
    EXPECT_EQ(service->series_contexts(), std::vector<std::string>(5, "CTX_TEST"));
    const auto r = row();
    EXPECT_EQ(r.status, "COMPLETED");
    EXPECT_EQ(r.display_name, "生成完整分集剧本");
    EXPECT_EQ(r.succeeded_count, 5);
    // The payload is compared as a whole, so a batch without guidance must record these two keys
    // and nothing else.
    EXPECT_EQ(json_text::loads(r.resume_payload_json),
              (Json{{"episode_indices", Json::array({1, 2, 3, 4, 5})}, {"operation", "generate"}}));
    // The service reports only the part after the bar; the batch puts the episode's number in
    // front, so parallel episodes can be told apart.
    EXPECT_TRUE(std::find(relay.statuses.begin(), relay.statuses.end(), "第4集｜完整剧本生成中") !=
                relay.statuses.end());
}

TEST_F(ScriptBatchTest, PauseHoldsBackNewEpisodesOnly) {
    service->gate({1, 2, 3, 4, 5});
    start({1, 2, 3, 4, 5});
    ASSERT_TRUE(started_count(3));
    EXPECT_TRUE(manager.pause(project.ctx));
    // Pausing a paused batch is refused, just as resuming a running one is further down; the
    // return value says whether anything changed.
    EXPECT_FALSE(manager.pause(project.ctx));
    // Pause, resume and stop write the row on the writer thread.
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().status, "PAUSED");
    EXPECT_EQ(manager.state(project.ctx)->status, "已暂停；当前请求完成后会等待。");
    EXPECT_TRUE(manager.state(project.ctx)->paused);
    for (int e : {1, 2, 3}) {
        service->release(e);
    }
    // Three progress reports prove that all three places are free again. That no fourth call
    // follows is then due to the pause and not to a lack of room.
    ASSERT_TRUE(pump_until([&] { return relay.progress.size() == 3; }));
    pump_for(60ms);
    EXPECT_EQ(service->calls().size(), 3u);

    EXPECT_TRUE(manager.resume(project.ctx));
    EXPECT_FALSE(manager.resume(project.ctx));
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().status, "RUNNING");
    EXPECT_EQ(row().stage_label, "继续生成完整剧本");
    EXPECT_EQ(manager.state(project.ctx)->status, "已继续处理。");
    ASSERT_TRUE(pump_until([&] { return relay.started.size() == 5; }));
    EXPECT_EQ(relay.started, (std::vector<int>{1, 2, 3, 4, 5}));
    service->release_all();
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.completed, std::make_tuple(5, 0, false));
}

TEST_F(ScriptBatchTest, AResumeStartsTheNextEpisodeWhileOthersStillRun) {
    service->gate({1, 2, 3, 4, 5});
    start({1, 2, 3, 4, 5});
    ASSERT_TRUE(started_count(3));
    EXPECT_TRUE(manager.pause(project.ctx));
    service->release(1);
    ASSERT_TRUE(pump_until([&] { return relay.progress.size() == 1; }));
    // One place is free but the batch is paused, so the count stays at 3 until the resume.
    EXPECT_EQ(service->calls().size(), 3u);
    // Episodes 2 and 3 still run: the free place is taken at the resume, not when one of them ends.
    EXPECT_TRUE(manager.resume(project.ctx));
    ASSERT_TRUE(started_count(4));
    EXPECT_EQ(relay.progress.size(), 1u);
    service->release_all();
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.completed, std::make_tuple(5, 0, false));
}

TEST_F(ScriptBatchTest, PauseDuringTheStoryContextStageTakesEffectAtTheLoop) {
    service->gate_context();
    start({1, 2});
    ASSERT_TRUE(pump_until([&] { return !relay.events.empty(); }));
    // The stage is written on the row writer.
    ASSERT_TRUE(pump_until([&] { return row().stage_code == "STORY_CONTEXT"; }));
    EXPECT_TRUE(manager.state(project.ctx)->building_context);
    EXPECT_TRUE(manager.pause(project.ctx));
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().status, "PAUSED");
    service->release_context();
    // The second event is the finished context. Only from there could episodes start, so the empty
    // call list checked below means that the pause took hold.
    ASSERT_TRUE(pump_until([&] { return relay.events.size() >= 2; }));
    pump_for(60ms);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(manager.resume(project.ctx));
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.completed, std::make_tuple(2, 0, false));
}

TEST_F(ScriptBatchTest, StopWhilePausedEndsTheBatchCancelled) {
    service->gate({1, 2, 3, 4, 5});
    // Episode 2 goes on past the stop, so that the row is seen stopping before the batch ends; it fails
    // once let go.
    service->ignore_cancel(2);
    service->fail(2, {false, "任务已停止。", false});
    start({1, 2, 3, 4, 5});
    ASSERT_TRUE(started_count(3));
    EXPECT_TRUE(manager.pause(project.ctx));
    service->release(1);
    ASSERT_TRUE(pump_until([&] { return relay.progress.size() == 1; }));
    EXPECT_TRUE(manager.cancel(project.ctx));
    // After a stop request pause and resume change nothing.
    EXPECT_FALSE(manager.pause(project.ctx));
    EXPECT_FALSE(manager.resume(project.ctx));
    // A stop does not lift the pause in the manager's state; the batch ends from the paused state
    // without a resume.
    EXPECT_TRUE(manager.state(project.ctx)->paused);
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().status, "STOPPING");
    service->release(2);
    ASSERT_TRUE(completion());
    // Only episode 1 ended before the stop. Episode 3 is cancelled at its gate and episode 2 fails
    // after its release; with the stop set, both are left out of the two counts.
    EXPECT_EQ(relay.completed, std::make_tuple(1, 0, true));
    EXPECT_TRUE(keys_from_runner());
    EXPECT_EQ(service->calls().size(), 3u);
    EXPECT_EQ(relay.progress.size(), 1u); // jobs cut short by the stop are not reported
    // Their failure notes are their own.
    EXPECT_EQ(service->notes().size(), 2u);
    EXPECT_EQ(row().status, "CANCELLED");
    EXPECT_FALSE(manager.cancel(project.ctx));
}

TEST_F(ScriptBatchTest, StopAfterEveryReportIsNotACancellation) {
    service->fail(2, {false, "对白不合格", false});
    // The stop arrives after the last report but before the batch ends: the clock is read once as the
    // batch starts and once as each episode is reported.
    auto reads = std::make_shared<std::atomic<int>>(0);
    // The first read is the start of the batch, the second and third are the reports of its two
    // episodes. On the third read the stop is set, when no episode is left to cut short.
    clock = [this, reads] {
        if (++*reads == 3) {
            runner.stop(project.ctx, Manager::TASK_TYPE);
        }
        return 0.0;
    };
    ASSERT_TRUE(manager.start(project.ctx, request({1, 2})));
    ASSERT_TRUE(completion());
    EXPECT_EQ(reads->load(), 3);
    // One success and one failure are reported as usual and the cancelled flag stays false,
    // because the stop found every episode already accounted for.
    EXPECT_EQ(relay.completed, std::make_tuple(1, 1, false));
    EXPECT_EQ(row().status, "COMPLETED_WITH_ERRORS");
    EXPECT_EQ(row().error_summary, std::optional<std::string>("第2集：对白不合格"));
}

TEST_F(ScriptBatchTest, AFatalFailureSkipsEveryEpisodeNotYetStarted) {
    // Episodes 4 and 5 have no gate, so had they been started they would show up in the calls at
    // once.
    service->gate({1, 2, 3});
    service->fail(1, {false, "API Key 无效，请检查后重试。", true});
    start({1, 2, 3, 4, 5});
    ASSERT_TRUE(started_count(3));
    service->release(1);
    ASSERT_TRUE(pump_until([&] { return !relay.failed.empty(); }));
    pump_for(60ms);
    EXPECT_EQ(service->calls().size(), 3u);
    service->release(2);
    service->release(3);
    ASSERT_TRUE(completion());
    // Episodes 2 and 3 were already running and may still succeed. The three failures are episode
    // 1 itself and the skipped 4 and 5.
    EXPECT_EQ(relay.completed, std::make_tuple(2, 3, false));
    // A skipped episode is reported as failed without ever being reported as started, so a
    // listener cannot count on the two coming in pairs.
    EXPECT_EQ(relay.started, (std::vector<int>{1, 2, 3}));
    const std::string skipped = script_batch::FATAL_SKIP_NOTE;
    ASSERT_EQ(relay.failed.size(), 3u);
    EXPECT_EQ(relay.failed[1], std::make_pair(4, skipped));
    EXPECT_EQ(relay.failed[2], std::make_pair(5, skipped));
    EXPECT_EQ(relay.progress.back(), (std::vector<int>{5, 5, 5, 2, 3, 0}));
    // The fourth report is the first skip: 4 of 5 finished, episode 4, 2 succeeded, 2 failed (1
    // and 4). The skip of episode 5 then gives 5 of 5 with 3 failed.
    EXPECT_EQ(relay.progress[3], (std::vector<int>{4, 5, 4, 2, 2, 0}));
    const auto notes = service->notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], std::make_pair(1, std::string("API Key 无效，请检查后重试。")));
    // Skipped episodes also get a failure note through the service, so the reason is kept with
    // each episode and not only in the row.
    EXPECT_EQ(notes[2], std::make_pair(5, skipped));
    const auto r = row();
    EXPECT_EQ(r.status, "COMPLETED_WITH_ERRORS");
    EXPECT_EQ(r.error_summary,
              "第1集：API Key 无效，请检查后重试。；第4集：" + skipped + "；第5集：" + skipped);
}

TEST_F(ScriptBatchTest, FailureSummaryKeepsArrivalOrder) {
    service->gate({5, 2, 7});
    service->fail(5, {false, "甲", false});
    service->fail(2, {false, "乙", false});
    service->fail(7, {false, "丙", false});
    start({2, 5, 7});
    ASSERT_TRUE(started_count(3));
    for (int e : {5, 2, 7}) {
        service->release(e);
        // Waiting for each failure before the next release fixes the arrival order as 5, 2, 7,
        // which differs from the batch's 2, 5, 7.
        ASSERT_TRUE(pump_until([&] { return !relay.failed.empty() && relay.failed.back().first == e; }));
    }
    ASSERT_TRUE(completion());
    EXPECT_EQ(row().error_summary, "第5集：甲；第2集：乙；第7集：丙");
    EXPECT_EQ(Manager::failure_summary({{5, "甲"}, {2, "乙"}}), "第5集：甲；第2集：乙");
}

// ---- the story-context stage -------------------------------------------------------------------

TEST_F(ScriptBatchTest, AStoryContextFailureFailsTheRow) {
    service->fail_context("建档失败");
    start({1, 2});
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.context_failure, "本剧全书理解档案建立失败：建档失败");
    // Without a story context no episode is tried, so both counts stay 0 and the cancelled flag is
    // false. The batch still sends its completed signal, which a page can rely on to end its busy
    // state.
    EXPECT_EQ(relay.completed, std::make_tuple(0, 0, false));
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(keys_from_runner());
    const auto r = row();
    EXPECT_EQ(r.status, "FAILED");
    EXPECT_EQ(r.error_summary, std::optional<std::string>("本剧全书理解档案建立失败：建档失败"));
}

TEST_F(ScriptBatchTest, AStopDuringTheStoryContextStageEndsAsAContextFailure) {
    service->gate_context();
    start({1, 2, 3});
    ASSERT_TRUE(pump_until([&] { return !relay.events.empty(); }));
    EXPECT_TRUE(manager.cancel(project.ctx));
    ASSERT_TRUE(completion());
    EXPECT_EQ(relay.context_failure, "本剧全书理解档案建立失败：剧本生成任务已停止。");
    EXPECT_EQ(relay.completed, std::make_tuple(0, 0, false));
    // A stop in this stage surfaces as an error of the context call, so the row ends FAILED. The
    // same stop during the episode loop ends it CANCELLED.
    EXPECT_EQ(row().status, "FAILED");
}

TEST_F(ScriptBatchTest, AnEmptyBatchOnlyCompletes) {
    start({});
    ASSERT_TRUE(completion());
    // With no episodes the story context is not prepared either; neither its signals nor a model
    // call occur, only the completion.
    EXPECT_EQ(relay.events, std::vector<std::string>{"completed"});
    EXPECT_EQ(relay.completed, std::make_tuple(0, 0, false));
    EXPECT_TRUE(service->context_models().empty());
    EXPECT_EQ(row().status, "COMPLETED");
}

// ---- optimisation, ETA and the key ------------------------------------------------------------------

TEST_F(ScriptBatchTest, OptimisationPassesGuidanceOnlyWhenGiven) {
    // Read before the batch runs: its first stage (the story context) would write over the row.
    const auto hold = hold_runner();
    // `start` would not do here: it waits until the batch is no longer starting, whereas this test
    // needs the row as first written, while the runner's threads are held.
    record_start({1}, "optimize", Json{{"direction", "强化冲突"}, {"intensity", "中"}});
    EXPECT_EQ(row().display_name, "按建议优化分集剧本");
    EXPECT_EQ(row().stage_code, "OPTIMIZING");
    EXPECT_EQ(row().stage_label, "正在按具体建议优化剧本并重新自检");
    hold->set_value();
    ASSERT_TRUE(completion());
    EXPECT_TRUE(keys_from_runner());
    EXPECT_EQ(row().stage_label, "已完成");
    // Without the reset the next `completion()` would be satisfied by the first batch's result and
    // return too early.
    relay.completed.reset();
    start({2}, "optimize");
    ASSERT_TRUE(completion());
    const auto guidance = service->guidance();
    ASSERT_EQ(guidance.size(), 2u);
    EXPECT_EQ(guidance[0]["direction"], "强化冲突");
    // The second batch was given the default empty object; the service receives null for it, not
    // an empty object.
    EXPECT_TRUE(guidance[1].is_null());
    EXPECT_EQ(service->series_contexts(), std::vector<std::string>(2, "CTX_TEST"));
    // The runner resolved the optimisation's route for both.
    std::lock_guard<std::mutex> guard(route_lock);
    // Two entries for two batches: the route is resolved once for each batch and not again for its
    // context or its episodes.
    EXPECT_EQ(route_tasks, std::vector<std::string>(2, "script_optimization"));
}

TEST_F(ScriptBatchTest, EtaFromTheAverageTimePerReportedEpisode) {
    // Atomic because the clock may be read on a batch thread while the test moves the time
    // forward.
    std::atomic<double> now{0.0};
    clock = [&now] { return now.load(); };
    std::vector<std::string> progress_statuses;
    // The status text is captured while the signal is being handled. Read later, it could already
    // be replaced by a status from the episode that took the free place.
    QObject::connect(&manager, &Manager::progress, [&](const QString&, int, int, int, int, int, int) {
        progress_statuses.push_back(manager.state(project.ctx)->status);
    });
    service->gate({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    start({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(started_count(3));
    now = 50.0;
    service->release(1);
    ASSERT_TRUE(pump_until([&] { return relay.progress.size() == 1; }));
    // One episode reported after 50 seconds gives an average of 50, and with 9 left that makes 50
    // x 9 = 450.
    EXPECT_EQ(relay.progress[0][5], 450);
    now = 100.0;
    service->release(2);
    ASSERT_TRUE(pump_until([&] { return relay.progress.size() == 2; }));
    // Two episodes in 100 seconds again average 50, and 8 are left: 50 x 8 = 400 seconds, shown as
    // 6 minutes 40 in the status and in the row.
    EXPECT_EQ(relay.progress[1], (std::vector<int>{2, 10, 2, 2, 0, 400}));
    const auto state = manager.state(project.ctx);
    EXPECT_EQ(progress_statuses.at(1),
              "已处理 2/10 集｜成功 2｜失败 0｜预计还需 6分40秒｜已完成剧本可实时查看");
    EXPECT_EQ(state->finished_indices, (std::set<int>{1, 2}));
    // The progress reaches the row through the manager's writer thread.
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().stage_label, "刚完成第2集，预计还需6分40秒");
    EXPECT_EQ(row().current_count, 2);
    // 2 of 10 episodes is 20 percent; failed episodes would count as well, since the figure
    // follows the finished ones.
    EXPECT_EQ(row().progress_percent, 20);
    // The clock and the extra progress handler refer to locals of this test, so the batch is ended
    // here and awaited before they go out of scope.
    manager.cancel(project.ctx);
    ASSERT_TRUE(completion());

    struct Case {
        int seconds;
        std::string text;
    };
    for (const Case& c :
         std::vector<Case>{{75, "1分15秒"}, {60, "1分00秒"}, {5, "5秒"}, {-3, "0秒"}, {400, "6分40秒"}}) {
        // Seconds are padded to two digits only after a minutes part (60 gives 1 and 00, 5 stays
        // 5). A negative value, as from an estimate already overrun, is shown as 0.
        EXPECT_EQ(Manager::eta_text(c.seconds), c.text);
    }
}

// ---- the manager ---------------------------------------------------------------------------------------

TEST_F(ScriptBatchTest, ASecondStartForTheSameProjectIsRefused) {
    service->gate({1});
    start({1});
    const auto first_row = row();
    EXPECT_FALSE(manager.start(project.ctx, request({2})));
    // The refused start has left no second row behind, and the state still names the first batch's
    // episodes.
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM workflow_tasks"), 1);
    EXPECT_EQ(manager.state(project.ctx)->episode_indices, std::vector<int>{1});
    // The same folder reached through another path is the same project.
    ProjectContext again = project.ctx;
    // The added parts lead down into a folder and back up again, so the path differs as text while
    // it names the same place. The key has to be built from the resolved path.
    again.root = project.ctx.root / "." / "cache" / "..";
    EXPECT_EQ(Manager::project_key(again), Manager::project_key(project.ctx));
    EXPECT_TRUE(manager.is_active(again));
    service->release_all();
    ASSERT_TRUE(completion());
    EXPECT_EQ(row().id, first_row.id);
    EXPECT_EQ(service->calls(), std::vector<int>{1}); // the refused batch never ran
}

TEST_F(ScriptBatchTest, ARowThatCannotBeRecordedLeavesTheBatchUnstartedAndTheProjectFree) {
    project.write([](db::Connection& c) {
        // The trigger makes every insert into the table fail, first for the direct call below,
        // which supplies the expected message, and then for the manager's own write.
        db::execute(c, "CREATE TRIGGER refuse_rows BEFORE INSERT ON workflow_tasks "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    // The message a page shows for the same failure met on its own thread.
    QString expected;
    try {
        WorkflowTaskService().create(project.ctx, "SCRIPT_GENERATION", "生成完整分集剧本", 2);
    } catch (const std::exception& error) {
        expected = failure_text(error);
    }
    ASSERT_FALSE(expected.isEmpty());
    std::vector<std::pair<std::string, QString>> refusals;
    int started = 0;
    QObject::connect(&manager, &Manager::start_failed, [&](const QString& key, const QString& message) {
        refusals.emplace_back(key.toStdString(), message);
    });
    QObject::connect(&manager, &Manager::started, [&](const QString&) { ++started; });

    ASSERT_TRUE(manager.start(project.ctx, request({1, 2})));
    // The project is busy at once: a second start is refused while the row is being recorded.
    EXPECT_TRUE(manager.is_active(project.ctx));
    // The event loop has not run since the start, so the failed write cannot have been handled yet
    // and the project is still marked as starting. These checks have to stay ahead of the pumping.
    EXPECT_TRUE(manager.is_starting(project.ctx));
    EXPECT_FALSE(manager.start(project.ctx, request({3})));
    EXPECT_TRUE(manager.pause(project.ctx));

    ASSERT_TRUE(pump_until([&] { return !refusals.empty(); }));
    // Exactly one refusal is signalled. The second start was turned down through its return value
    // alone, without a signal.
    EXPECT_EQ(refusals,
              (std::vector<std::pair<std::string, QString>>{{Manager::project_key(project.ctx), expected}}));
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(runner.wait(project.ctx, Manager::TASK_TYPE, 15000)); // let go without having run
    EXPECT_FALSE(manager.is_active(project.ctx));
    EXPECT_FALSE(manager.pause(project.ctx));
    ASSERT_TRUE(manager.wait_for_row_writes());
    pump_for(30ms);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(relay.events.empty());
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM workflow_tasks"), 0);
}

TEST_F(ScriptBatchTest, PauseAndStopAskedBeforeTheRowIsRecordedFollowIt) {
    service->gate({1, 2});
    // Another connection holds the database's write lock: the row waits for it.
    auto lock_holder =
        std::make_unique<SQLite::Database>(project.ctx.db_path.string(), SQLite::OPEN_READWRITE);
    // Takes the write lock at once, without writing anything, so the manager's insert has to wait
    // until the COMMIT below.
    lock_holder->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(manager.start(project.ctx, request({1, 2})));
    pump_for(30ms);
    EXPECT_TRUE(manager.is_starting(project.ctx));
    EXPECT_TRUE(service->context_models().empty()); // the batch has not started
    // There is no row to mark yet. The request is kept in the manager's state and must be applied
    // after the row exists, which the PAUSED status further down confirms.
    EXPECT_TRUE(manager.pause(project.ctx));
    EXPECT_TRUE(manager.state(project.ctx)->paused);
    lock_holder->exec("COMMIT");
    lock_holder.reset();

    // The row is recorded, then paused; the batch starts paused and starts no episode.
    ASSERT_TRUE(pump_until([&] { return !manager.is_starting(project.ctx); }));
    ASSERT_TRUE(pump_until([&] { return relay.events.size() >= 2u; })); // the story context is made
    pump_for(60ms);
    EXPECT_TRUE(service->calls().empty());
    ASSERT_TRUE(manager.wait_for_row_writes());
    EXPECT_EQ(row().status, "PAUSED");

    EXPECT_TRUE(manager.cancel(project.ctx));
    ASSERT_TRUE(completion());
    // Nothing was started, yet the batch counts as cancelled: the story context was already
    // finished, so the stop reached the episode loop and not the context stage.
    EXPECT_EQ(relay.completed, std::make_tuple(0, 0, true));
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(row().status, "CANCELLED");
}

TEST_F(ScriptBatchTest, TwoProjectsRunSideBySide) {
    ScriptProject other{0};
    // Registers the second project, so that TearDown also stops and awaits its batch; the service
    // is added below for the same reason.
    projects.push_back(other.ctx);
    auto other_service = std::make_shared<ScriptedService>();
    services.push_back(other_service);
    service->gate({1});
    other_service->gate({1});
    start({1});
    script_batch::Request other_request = request({1});
    other_request.service = other_service;
    ASSERT_TRUE(manager.start(other.ctx, std::move(other_request)));
    ASSERT_TRUE(started_count(1));
    ASSERT_TRUE(pump_until([&] { return other_service->calls().size() == 1; }));
    ASSERT_TRUE(pump_until([&] { return relay.keys.size() == 2; }));
    EXPECT_EQ(relay.keys,
              (std::set<std::string>{Manager::project_key(project.ctx), Manager::project_key(other.ctx)}));
    other_service->release(1);
    // Both projects report into the same relay. The first project is still held at its gate, so
    // this completion can only be the other one's.
    ASSERT_TRUE(completion());
    EXPECT_TRUE(manager.is_active(project.ctx));
    EXPECT_FALSE(manager.is_active(other.ctx));
    EXPECT_EQ(row(other).status, "COMPLETED");
    EXPECT_EQ(row().status, "RUNNING");
    relay.completed.reset();
    service->release(1);
    ASSERT_TRUE(completion());
    EXPECT_EQ(row().status, "COMPLETED");
}

TEST_F(ScriptBatchTest, ShutdownWaitsBoundedlyAndLeavesRowsForRecovery) {
    service->gate({1});
    // The episode must outlast the stop, otherwise the batch could end within the 30 milliseconds
    // and the bounded wait would not be tested.
    service->ignore_cancel(1);
    start({1});
    ASSERT_TRUE(started_count(1));
    const auto before = std::chrono::steady_clock::now();
    manager.shutdown(30);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // The manager drops its entry although the task is still running, so its own state and the
    // runner's live count differ from here on.
    EXPECT_FALSE(manager.is_active(project.ctx));
    EXPECT_EQ(row().status, "STOPPING");
    pump_for(50ms);
    EXPECT_EQ(runner.live_count(project.ctx, Manager::TASK_TYPE), 1); // still running: left alone

    make_project_service().open_project(project.ctx.root);
    // Opening the project turns the row left as STOPPING into RECOVERABLE. The late end of the
    // batch must not overwrite this, which the last check confirms.
    EXPECT_EQ(row().status, "RECOVERABLE");
    // The late completion finds no entry and changes nothing.
    service->release_all();
    ASSERT_TRUE(runner.wait(project.ctx, Manager::TASK_TYPE, 15000));
    QCoreApplication::processEvents(); // what the batch's end handed to the window's thread
    EXPECT_FALSE(relay.completed.has_value());
    EXPECT_EQ(row().status, "RECOVERABLE");
}

// ---- keys ------------------------------------------------------------------------------------------

// A service that repeats the key in its failures, met by a generation batch and then by an AI
// optimisation: the key is in no row, log, timing line or message afterwards.
TEST_F(ScriptBatchTest, AKeyEchoedByTheServiceIsKeptNowhere) {
    const std::string key = "sk-ECHOED-2c8a6e0f4d";
    test::TempDir settings;
    // Points the settings at a file in a temporary folder, so the test neither reads nor changes
    // the user's own; the empty path near the end undoes it.
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    std::vector<std::unique_ptr<test::EnvGuard>> env;
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_HOST_DEEPSEEK", fake.base_url()));
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    env.push_back(std::make_unique<test::EnvGuard>(EpisodeScriptService::PIPELINE_ENV, "legacy"));
    // Proxy variables from the surrounding environment are taken out, as they could send the
    // requests somewhere other than the local fake service.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    }
    ScriptProject keyed{2};
    keyed.add_ready_archive();
    projects.push_back(keyed.ctx);
    route_key = key;
    // Episode 1 is answered until `echo_all`; episode 2 always fails, alternately as an HTTP error and as
    // a stream error event, repeating the request's key.
    auto echo_all = std::make_shared<std::atomic<bool>>(false);
    auto echoes = std::make_shared<std::atomic<int>>(0);
    const std::string second = "授权原文】\n" + ScriptProject::chapter_text(2);
    fake.set_responder([=](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
        bool episode_two = false;
        for (const auto& message : request.json().value("messages", Json::array())) {
            episode_two = episode_two || (message["content"].is_string() &&
                                          text::contains(message["content"].get<std::string>(), second));
        }
        if (*echo_all || episode_two) {
            // Even counts answer with status 200 and carry the error inside the stream, odd counts
            // answer with 400. Two echoes are thus enough to have met both forms.
            return test::FakeReply::echoing_key(request, (*echoes)++ % 2 == 0 ? 200 : 400);
        }
        return test::FakeReply::chat_stream({json_text::dumps(legacy_answer())});
    });
    EpisodeScriptService::Options o;
    o.rule_packs = local_rule_packs();
    auto real = std::make_shared<EpisodeScriptService>(std::move(o));
    const auto run = [&](const std::string& operation, std::vector<int> episodes, Json guidance) {
        relay.completed.reset();
        script_batch::Request r = request(std::move(episodes), operation, std::move(guidance));
        // Replaces the scripted service that `request` put in, so the real service sends real
        // requests to the fake model and handles their errors itself.
        r.service = real;
        ASSERT_TRUE(manager.start(keyed.ctx, std::move(r)));
        ASSERT_TRUE(pump_until([&] { return relay.completed.has_value(); }, 60s));
    };
    run("generate", {1, 2}, Json::object());
    // Only episode 2 fails in the first batch. Episode 1 therefore has a saved script, which the
    // optimisation that follows can work on.
    EXPECT_EQ(std::get<1>(*relay.completed), 1);
    echo_all->store(true);
    run("optimize", {1}, Json{{"direction", "强化冲突"}, {"intensity", "中"}});
    EXPECT_EQ(std::get<0>(*relay.completed), 0);
    settings_store::set_file_for_tests({});

    ASSERT_GE(echoes->load(), 2);
    // Shows that the key really was sent. If it were not, the searches below would find nothing
    // for the wrong reason and prove nothing.
    EXPECT_NE(fake.requests().back().header("authorization").value_or("").find(key), std::string::npos);
    ASSERT_GE(relay.failed.size(), 2u);
    for (const auto& [episode, message] : relay.failed) {
        EXPECT_EQ(message.find(key), std::string::npos) << episode << ": " << message;
    }
    for (const auto& line : relay.statuses) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    EXPECT_EQ(relay.context_failure.find(key), std::string::npos);
    // Looks through the project's folder as a whole, which covers what the messages and statuses
    // above do not: what was written to disk.
    EXPECT_EQ(test::places_holding(keyed.ctx.root, key), std::vector<std::string>{});
}

} // namespace zorvan::batch_test
