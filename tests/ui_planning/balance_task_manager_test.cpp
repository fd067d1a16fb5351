/*
 * Runs the step-4 balance through the process-wide task manager and checks it from three sides:
 * the signals a page would receive, the workflow task row in the database and the runner's live
 * count. In most tests a PageView collects the signals while a Gate holds the scripted model
 * answer, so the middle of a run can be inspected without guessing at timing. A worker's reports
 * reach the page through the event loop, so waits for them go through pump. Manager and runner
 * outlive each test, so teardown waits until the project has neither an entry nor live work.
 */
#include "planning/candidate_fixture.h"
#include "platform/credential_vault.h"
#include "services/ai/ai_credential_service.h"
#include "services/project/workflow_task_service.h"
#include "services/project_opening.h"
#include "services/tasks/project_task_runner.h"
#include "support/test_support.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/shell/step_pages.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds; the bound only keeps a broken worker from hanging the run.
bool pump(const std::function<bool()>& done, int bound_ms = 30000) {
    // The deadline is fixed once on the monotonic clock, so a change of the system time cannot
    // stretch or cut the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done()) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a bound of 0.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // processEvents returns as soon as nothing is pending, so without the short sleep the loop
        // would spin and take processor time from the worker it waits for.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    // `done` may watch something a worker sets directly, such as a gate's flag or the runner's
    // live count. One more turn delivers the events that were posted before it changed.
    QCoreApplication::processEvents();
    return true;
}

// What a step-4 page of one project keeps of the manager's signals.
struct PageView {
    // Compared when a signal arrives, not when listen is called; it has to be set before the first
    // run starts.
    QString key;
    std::vector<QString> statuses;
    std::vector<Json> successes;
    std::vector<QString> failures;
    int cancellations = 0;
    int foreign = 0; // signals of other projects, which a page drops

    // The slots capture `this`, so the view must stay alive at its address for as long as the
    // manager can emit. `context` ends the connections when it is destroyed.
    void listen(EpisodeBalanceTaskManager& manager, QObject* context) {
        QObject::connect(&manager, &EpisodeBalanceTaskManager::status_changed, context,
                         [this](const QString& k, const QString& text) {
                             // Both arms of the conditional need one type: push_back gives void,
                             // so the counter is cast to void as well.
                             k == key ? statuses.push_back(text) : void(++foreign);
                         });
        QObject::connect(&manager, &EpisodeBalanceTaskManager::succeeded, context,
                         [this](const QString& k, const Json& result) {
                             k == key ? successes.push_back(result) : void(++foreign);
                         });
        QObject::connect(&manager, &EpisodeBalanceTaskManager::failed, context,
                         [this](const QString& k, const QString& text) {
                             k == key ? failures.push_back(text) : void(++foreign);
                         });
        QObject::connect(&manager, &EpisodeBalanceTaskManager::cancelled, context,
                         [this](const QString& k) { k == key ? void(++cancellations) : void(++foreign); });
    }
    // Adds up the three ways a run can end. Waiting for 1 therefore stops on a wrong ending too,
    // and the checks after it say which one came; 0 means that no ending was relayed.
    int outcomes() const { return static_cast<int>(successes.size() + failures.size()) + cancellations; }
};

// A scripted step that waits for the test's release before answering.
struct Gate {
    // Written by the worker and read by the test's thread, hence atomic; shared because the
    // scripted step holds its own reference.
    std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    // Initialised from `release`, so it must stay declared after it.
    std::shared_future<void> opened = release->get_future().share();

    // The step copies the flag and the future, not the gate or its promise. If a failed assertion
    // ends the test early, the gate's promise is destroyed unfulfilled, which makes the future
    // ready; wait() then returns and the worker is not stuck during teardown. The flag is set
    // before the wait, so once it is true the worker is inside the model call.
    ScriptedClient::Step answer_after(Json answer) const {
        auto in = entered;
        auto wait = opened;
        return [in, wait, answer](const std::string&, const std::string&) {
            in->store(true);
            wait.wait();
            return answer;
        };
    }
    // Once per gate: a second set_value on the same promise throws.
    void open() const { release->set_value(); }
};

// Only the model's answers are scripted here; manager, runner and task rows are the ones the
// program uses. The key sits in an in-memory vault.
class BalanceManagerTest : public CandidateTest {
protected:
    // Saved by SetUp and expected again in the client request, which shows that the run fetched it
    // from the vault.
    static constexpr const char* KEY = "sk-balance-0123456789";
    std::shared_ptr<ScriptedClient> scripted = std::make_shared<ScriptedClient>();
    RecordingFactory factory;
    QObject context;
    PageView page;
    EpisodeBalanceTaskManager& manager = episode_balance_task_manager();
    // The runner resolves the route of the user's fixed provider, key included.
    EnvGuard provider_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();

    // The vault handed to the credential service is also the one installed for the process, so the
    // key saved here is found when the run resolves its route.
    void SetUp() override {
        CandidateTest::SetUp();
        credential_vault::set_vault_for_tests(vault);
        AiCredentialService(vault).save_api_key(KEY, "deepseek");
        // A local copy lets the lambda capture the shared pointer instead of the fixture. Every
        // client built is a new wrapper around the same script.
        auto client = scripted;
        factory.build = [client](const PlanningClientRequest&) {
            return std::make_unique<SharedClient>(client);
        };
        page.key = EpisodeBalanceTaskManager::project_key(ctx);
        page.listen(manager, &context);
    }
    // Both waits are needed: a shutdown drops the manager's entry while the runner may still be
    // busy, so is_active alone would not prove that the work has ended. The vault is taken away
    // last because a live run may still read its key.
    void TearDown() override {
        // No run may outlive its test: the manager is shared by the whole process.
        ASSERT_TRUE(pump([&] { return !manager.is_active(ctx); }));
        EXPECT_TRUE(runner().wait(ctx, EpisodeBalanceTaskManager::TASK_TYPE, 30000));
        credential_vault::set_vault_for_tests(nullptr);
        CandidateTest::TearDown();
    }

    static ProjectTaskRunner& runner() { return ProjectTaskRunner::instance(); }
    // A new service per call, but always on the fixture's factory, so its client requests end up
    // in factory.requests.
    std::shared_ptr<EpisodePlanService> service() const {
        return std::make_shared<EpisodePlanService>(factory.factory());
    }

    // Gives only the newest row. Once a project has had two runs, the older row has to be looked
    // for with a query of its own.
    std::optional<db::WorkflowTask> task_row(const ProjectContext* project = nullptr) const {
        return WorkflowTaskService().latest(project ? *project : ctx, std::string("AI_EPISODE_BALANCE"));
    }
};

// Leaves the manager out: the job goes to a runner of its own, and its observer callbacks are
// checked directly instead of through signals.
TEST_F(BalanceManagerTest, TheJobRunsThePlanningRunOnTheResolvedRouteAndReportsOneOutcome) {
    ready(1, 4, 2);
    scripted->then_answer(plan_answer({{1, 2}, {3, 4}}));
    ProjectTaskJob job = episode_balance::job(service());
    // The callbacks may come from the runner's thread, so the result and the status list are
    // written under this lock and read under it after the wait.
    std::mutex lock;
    int succeeded = 0;
    int others = 0;
    std::vector<std::string> statuses;
    Json result;
    job.observer.succeeded = [&](const Json& r) {
        std::lock_guard<std::mutex> guard(lock);
        ++succeeded;
        result = r;
    };
    job.observer.failed = [&](const std::string&) { ++others; };
    job.observer.cancelled = [&] { ++others; };
    job.observer.status = [&](const std::string& s) {
        std::lock_guard<std::mutex> guard(lock);
        statuses.push_back(s);
    };
    ProjectTaskRunner own(1);
    ASSERT_TRUE(own.start(ctx, std::move(job)));
    ASSERT_TRUE(own.wait(ctx, EpisodeBalanceTaskManager::TASK_TYPE, 30000));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(result["schema_version"], "EPISODE_PLAN_CANDIDATE_V1");
    ASSERT_FALSE(statuses.empty());
    // The first status describes the local preparation: the four units of ready(1, 4, 2) remain
    // four blocks, so the text carries 4 twice.
    EXPECT_EQ(statuses.front(), "已在本地将4个剧情单元整理为4个连续事件块，正在提交DeepSeek全局规划……");
    // The run's settings: 45 s, two network and two structure attempts, 6000 tokens.
    ASSERT_EQ(factory.requests->size(), 1u);
    const auto& options = factory.requests->front().options;
    EXPECT_EQ(options.request_timeout, 45);
    EXPECT_EQ(options.network_attempts, 2);
    EXPECT_EQ(options.structure_attempts, 2);
    EXPECT_EQ(options.max_completion_tokens, 6000);
    EXPECT_EQ(factory.requests->front().api_key, KEY);
    EXPECT_EQ(factory.requests->front().provider, "deepseek");
}

TEST_F(BalanceManagerTest, ARunIsMirroredIntoItsTaskRowAndASecondStartIsRefused) {
    ready(1, 4, 2);
    Gate gate;
    scripted->then(gate.answer_after(plan_answer({{1, 2}, {3, 4}})));
    EXPECT_EQ(running_episode_balance_run(), "");
    ASSERT_TRUE(manager.start(ctx, service()));
    EXPECT_TRUE(manager.is_active(ctx));
    EXPECT_NE(manager.run(ctx), nullptr);
    // What the window names when asked to close meanwhile.
    EXPECT_EQ(running_episode_balance_run(), "第4步AI智能分集");
    ASSERT_TRUE(pump([&] { return gate.entered->load(); }));
    // A wait of its own, because the gate's flag is set straight from the worker while the status
    // text arrives as a signal.
    ASSERT_TRUE(pump([&] { return !page.statuses.empty(); }));
    EXPECT_EQ(manager.latest_status(ctx), page.statuses.back());

    auto row = task_row();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "RUNNING");
    EXPECT_EQ(row->display_name, "AI智能分集");
    EXPECT_EQ(row->total_count, 1);
    EXPECT_EQ(json_text::loads(row->resume_payload_json), (Json{{"restart_required", true}}));
    EXPECT_EQ(row->stage_code, "AI_PLANNING");
    EXPECT_EQ(QString::fromStdString(row->stage_label), page.statuses.back());

    // The refusal leaves no trace: there is still one task row afterwards, and the first run goes
    // on.
    EXPECT_FALSE(manager.start(ctx, service()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks"), 1);

    gate.open();
    ASSERT_TRUE(pump([&] { return page.outcomes() == 1; }));
    ASSERT_EQ(page.successes.size(), 1u);
    EXPECT_EQ(page.successes[0]["episodes"].size(), 2u);
    EXPECT_FALSE(manager.is_active(ctx));
    EXPECT_EQ(running_episode_balance_run(), "");
    EXPECT_EQ(manager.latest_status(ctx), "");
    // The earlier `row` is a snapshot from the middle of the run, so the final state has to be
    // read again.
    row = task_row();
    EXPECT_EQ(row->status, "COMPLETED");
    EXPECT_EQ(row->succeeded_count, 1);
    EXPECT_EQ(row->failed_count, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0) << "the run only stages";
}

// Passing {1, 2} asks for a re-plan of those episodes, which needs a pending candidate. None was
// staged, so the run fails without a scripted answer, and page and row get the same text.
TEST_F(BalanceManagerTest, AFailureIsRelayedWithItsTextAndKeptOnTheRow) {
    ready(1, 4, 2);
    ASSERT_TRUE(manager.start(ctx, service(), {1, 2}));
    ASSERT_TRUE(pump([&] { return page.outcomes() == 1; }));
    ASSERT_EQ(page.failures.size(), 1u);
    EXPECT_EQ(page.failures[0], "当前没有待调整的AI分集候选。");
    const auto row = task_row();
    EXPECT_EQ(row->status, "FAILED");
    EXPECT_EQ(row->error_summary.value_or(""), "当前没有待调整的AI分集候选。");
}

TEST_F(BalanceManagerTest, ACancelDuringARePlanEndsCancelledWhileTheStoredCandidateStaysPending) {
    ready(1, 4, 2);
    stage({{1, 1}, {2, 4}});
    Gate gate;
    scripted->then(gate.answer_after(plan_answer({{1, 2}, {3, 4}})));
    ASSERT_TRUE(manager.start(ctx, service(), {1, 2}));
    ASSERT_TRUE(pump([&] { return gate.entered->load(); }));
    // Cancelling only asks: the worker still sits in the gate, so the row reads STOPPING and no
    // outcome comes until the gate opens.
    EXPECT_TRUE(manager.cancel(ctx));
    EXPECT_EQ(manager.latest_status(ctx), "正在安全停止AI分集");
    EXPECT_EQ(task_row()->status, "STOPPING");
    EXPECT_TRUE(manager.cancel(ctx)) << "a second stop request is refused by the row and ignored";
    gate.open();
    ASSERT_TRUE(pump([&] { return page.outcomes() == 1; }));
    EXPECT_EQ(page.cancellations, 1);
    EXPECT_EQ(task_row()->status, "CANCELLED");
    const auto pending = EpisodePlanService().get_pending_candidate(ctx);
    ASSERT_TRUE(pending.has_value());
    // The answer arrived after the stop request and was still stored, as the re-plan's audit entry
    // shows; cancelling changes the reported outcome, not the saved candidate.
    EXPECT_EQ((*pending)["audit_log"].back()["action"], "AI_ADJUST_BOUNDARIES");
    EXPECT_FALSE(manager.cancel(ctx)) << "no entry any more";
}

TEST_F(BalanceManagerTest, RunsOfTwoProjectsReachOnlyTheirOwnPages) {
    ready(1, 4, 2);
    const ProjectContext first = ctx;
    TempDir other_dir;
    // ready works on `ctx`, so `ctx` points at the second project while that one is prepared and
    // is then put back for the helpers used below.
    ctx = ProjectService().create_project(other_dir.path(), "另一个项目");
    ready(1, 6, 3);
    const ProjectContext second = ctx;
    ctx = first;
    PageView other;
    other.key = EpisodeBalanceTaskManager::project_key(second);
    other.listen(manager, &context);
    ASSERT_NE(other.key, page.key);

    Gate gate;
    scripted->then(gate.answer_after(plan_answer({{1, 2}, {3, 4}})));
    auto second_client = std::make_shared<ScriptedClient>();
    second_client->then_answer(plan_answer({{1, 2}, {3, 4}, {5, 6}}));
    RecordingFactory second_factory;
    second_factory.build = [second_client](const PlanningClientRequest&) {
        return std::make_unique<SharedClient>(second_client);
    };
    ASSERT_TRUE(manager.start(first, service()));
    ASSERT_TRUE(pump([&] { return gate.entered->load(); }));
    // The first run is held at its gate, so the second can finish only if runs of different
    // projects do not wait for each other. Two and three episodes in the answers tell later whose
    // result reached which page.
    ASSERT_TRUE(manager.start(second, std::make_shared<EpisodePlanService>(second_factory.factory())));
    ASSERT_TRUE(pump([&] { return other.outcomes() == 1; }));
    EXPECT_TRUE(manager.is_active(first));
    EXPECT_FALSE(manager.is_active(second));
    gate.open();
    ASSERT_TRUE(pump([&] { return page.outcomes() == 1; }));
    ASSERT_EQ(page.successes.size(), 1u);
    ASSERT_EQ(other.successes.size(), 1u);
    EXPECT_EQ(page.successes[0]["episodes"].size(), 2u);
    EXPECT_EQ(other.successes[0]["episodes"].size(), 3u);
    EXPECT_GT(page.foreign, 0) << "each page saw the other's signals and dropped them";
    EXPECT_GT(other.foreign, 0);
    EXPECT_EQ(task_row(&second)->status, "COMPLETED");
}

// A key is the project id, a bar and the canonical folder. A symlink to the folder therefore gives
// the same key, while the same id in another folder gives a different one.
TEST_F(BalanceManagerTest, ProjectKeysUseTheResolvedFolder) {
    ready(1, 2, 1);
    TempDir links;
    fs::create_directory_symlink(ctx.root, links / "link");
    ProjectContext through_link = ctx;
    through_link.root = links / "link";
    EXPECT_EQ(EpisodeBalanceTaskManager::project_key(through_link), page.key);
    EXPECT_EQ(page.key, QString::fromStdString(ctx.project_id + "|" + fs::canonical(ctx.root).string()));
    ProjectContext copy = ctx;
    copy.root = links / "copy";
    fs::create_directories(copy.root);
    EXPECT_NE(EpisodeBalanceTaskManager::project_key(copy), page.key)
        << "a copy of the project is another key";
}

// The main road of a window close: the system's client waiting on a model that never answers.
TEST_F(BalanceManagerTest, ShutdownStopsASlowRunWithinItsBoundAndLeavesTheRowForRecovery) {
    FakeRoute route("deepseek");
    ready(1, 4, 2);
    std::promise<void> never;
    // The reply waits on a promise that is not fulfilled. `never` is declared after `route` and so
    // destroyed before it, which makes the future ready and ends any wait on it before the route
    // goes away.
    FakeReply held = FakeReply::chat_stream({json_text::dumps(plan_answer({{1, 2}, {3, 4}}))});
    held.hold = never.get_future().share();
    route.model.set_default(held);
    RecordingFactory real;
    real.build = real_client;
    ASSERT_TRUE(manager.start(ctx, std::make_shared<EpisodePlanService>(real.factory())));
    // One request counted means the run has reached the model and is waiting there when the
    // shutdown comes.
    ASSERT_TRUE(pump([&] { return route.model.request_count() == 1; }));

    // Five seconds is well under the 45-second request timeout, so a run that is gone by now was
    // interrupted rather than timed out.
    shutdown_episode_balance_task_manager(5000);
    EXPECT_EQ(runner().live_count(ctx, EpisodeBalanceTaskManager::TASK_TYPE), 0)
        << "the run ended inside the wait";
    EXPECT_FALSE(manager.is_active(ctx));
    EXPECT_EQ(task_row()->status, "STOPPING");

    // Its late reports, queued before the runner let go of it, find no entry: nothing is relayed and the
    // row stays.
    QCoreApplication::processEvents();
    EXPECT_EQ(page.outcomes(), 0);
    EXPECT_EQ(task_row()->status, "STOPPING");
    EXPECT_FALSE(fs::exists(candidate_file()));

    // Opening the project again is what turns the row left at STOPPING into RECOVERABLE.
    const ProjectContext reopened = make_project_service().open_project(ctx.root);
    EXPECT_EQ(WorkflowTaskService().latest(reopened, std::string("AI_EPISODE_BALANCE"))->status,
              "RECOVERABLE");
}

TEST_F(BalanceManagerTest, ARunStillGoingAfterShutdownIsLetGoAndItsLateEndReachesNoNewRun) {
    ready(1, 4, 2);
    Gate gate;
    scripted->then(gate.answer_after(plan_answer({{1, 2}, {3, 4}})));
    ASSERT_TRUE(manager.start(ctx, service()));
    ASSERT_TRUE(pump([&] { return gate.entered->load(); }));
    // A bound of 0 does not wait, and a step blocked in its gate cannot react, so the entry is
    // dropped while the work lives on.
    manager.shutdown(0);
    EXPECT_EQ(runner().live_count(ctx, EpisodeBalanceTaskManager::TASK_TYPE), 1) << "still running";
    EXPECT_FALSE(manager.is_active(ctx));

    // A new run of the same project starts meanwhile; the old run's late report must not touch it.
    Gate second_gate;
    scripted->then(second_gate.answer_after(plan_answer({{1, 2}, {3, 4}})));
    // Accepted although the old work is still alive: what blocks a start is the manager's entry,
    // not the runner's live count, which is now two.
    ASSERT_TRUE(manager.start(ctx, service()));
    ASSERT_TRUE(pump([&] { return second_gate.entered->load(); }));
    gate.open();
    // Its end was queued before the runner let go of it; the pump delivers it.
    ASSERT_TRUE(pump([&] { return runner().live_count(ctx, EpisodeBalanceTaskManager::TASK_TYPE) == 1; }));
    // The new run is still held at its own gate, so an outcome here could only be the old run's
    // end taken for the new one's.
    EXPECT_EQ(page.outcomes(), 0);
    EXPECT_TRUE(manager.is_active(ctx));
    second_gate.open();
    ASSERT_TRUE(pump([&] { return page.outcomes() == 1; }));
    EXPECT_EQ(page.successes.size(), 1u);
    EXPECT_EQ(task_row()->status, "COMPLETED");
    // The let-go run keeps its STOPPING row; task_row shows only the newer, completed one, hence
    // the query.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_tasks WHERE status = 'STOPPING'"), 1);
}

} // namespace
} // namespace zorvan::test
