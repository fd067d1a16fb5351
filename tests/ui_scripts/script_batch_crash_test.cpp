// A batch process killed outright keeps every script it had saved: this test binary runs itself as a
// child that generates three episodes for real and is killed after the second one is saved.

#include "scripts/pipeline_fixture.h"

#include "platform/process.h"
#include "services/project/workflow_task_service.h"
#include "services/project_opening.h"
#include "services/tasks/project_task_runner.h"
#include "ui/scripts/script_generation_task_manager.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

namespace zorvan::crash_test {

using namespace test_pipeline;
using namespace std::chrono_literals;

// The parent sets both variables on the child it spawns, and the child test skips itself when
// either is missing. An ordinary run of the whole binary therefore passes over the test that never
// ends by itself.
constexpr const char* ROOT_ENV = "ZORVAN_TEST_SCRIPT_CRASH_ROOT";
constexpr const char* ID_ENV = "ZORVAN_TEST_SCRIPT_CRASH_PROJECT";

// The child: episodes 1 and 2 answer at once, episode 3 never does.
TEST(ScriptBatchCrashChild, RunsUntilKilled) {
    const char* root = std::getenv(ROOT_ENV);
    const char* id = std::getenv(ID_ENV);
    if (root == nullptr || id == nullptr) {
        GTEST_SKIP() << "runs only as the child of ScriptBatchCrash";
    }
    ProjectContext ctx{id, "剧本测试", root, std::filesystem::path(root) / "project.db"};
    FakeClients clients;
    clients.respond([](const std::string&, const std::string& user) -> Json {
        // Episode 3's own passage follows the source heading of its prompt.
        const std::string third = ScriptProject::chapter_text(3);
        // The heading and the text are matched as one string. A search for the text alone would
        // also hit a prompt that quotes chapter 3 in some other place.
        if (user.find("授权原文】\n" + third) != std::string::npos) {
            std::this_thread::sleep_for(60s); // killed long before this ends
            throw ScriptGenerationError("测试超时。");
        }
        return legacy_answer();
    });
    EpisodeScriptService::Options o;
    o.rule_packs = local_rule_packs();
    o.client_factory = clients.factory();
    o.context_poll = 5ms;
    auto service = std::make_shared<EpisodeScriptService>(std::move(o));
    ProjectTaskRunner runner(ProjectTaskRunner::DEFAULT_THREADS, [](const std::string&) {
        return std::optional<TextApiRoute>(TextApiRoute{PROVIDER, MODEL, KEY});
    });
    // The manager keeps working through the runner declared above it, so the runner has to be
    // declared first and is destroyed last.
    ScriptGenerationTaskManager manager(nullptr, &runner);
    script_batch::Request request;
    request.episode_indices = {1, 2, 3};
    request.service = service;
    ASSERT_TRUE(manager.start(ctx, std::move(request)));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The bound is three times the parent's 20 seconds, so a parent that is still alive kills this
    // process well before the loop runs out.
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the parent never killed this child";
    // Leaves without destructors or exit handlers, because episode 3 may still be asleep in its
    // answer. The parent then sees a normal exit instead of a signal, and its check on the status
    // fails.
    std::_Exit(3);
}

TEST(ScriptBatchCrash, AKilledBatchKeepsItsSavedScriptsAndIsRecoverable) {
    ScriptProject project{3};
    project.add_ready_archive();
    process::SpawnOptions options;
    options.env[ROOT_ENV] = project.ctx.root.string();
    options.env[ID_ENV] = project.ctx.project_id;
    // The path names the running executable itself, and the filter picks the one child test out of
    // it. This relies on the Linux proc file system.
    const pid_t child = process::spawn_detached(
        "/proc/self/exe", {"--gtest_filter=ScriptBatchCrashChild.RunsUntilKilled"}, options);
    ASSERT_GT(child, 0);

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    long long saved = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The count is read from the parent's side, so it shows what the child has really
        // committed to the database and not what it merely holds in memory.
        saved = project.count("SELECT COUNT(*) FROM episode_script_revisions");
        if (saved >= 2) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure it is gone before the project is opened below, so no
    // second process is still writing to the database.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the kill, so that a failure here leaves no child running. The count must
    // be exactly 2, as episode 3 gets no answer to save.
    ASSERT_EQ(saved, 2) << "the child saved no second script in time: " << project.plan(1).planning_notes_json
                        << project.plan(2).planning_notes_json << project.plan(3).planning_notes_json;
    EXPECT_TRUE(WIFSIGNALED(status));

    // Opening the project has to come before the row is read: the row is expected to be
    // RECOVERABLE, a state the killed child had no chance to write.
    make_project_service().open_project(project.ctx.root);
    for (int episode : {1, 2}) {
        const auto latest = EpisodeScriptService().get_latest(project.ctx, project.plan(episode).id);
        ASSERT_TRUE(latest.has_value()) << episode;
        EXPECT_EQ(latest->version_no, 1);
    }
    EXPECT_FALSE(EpisodeScriptService().get_latest(project.ctx, project.plan(3).id).has_value());
    const auto row = WorkflowTaskService().latest(project.ctx, std::string("SCRIPT_GENERATION"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "RECOVERABLE");
    // The payload still names all three episodes, including the two already saved; it is not cut
    // down to what is left.
    EXPECT_EQ(json_text::loads(row->resume_payload_json)["episode_indices"], Json::array({1, 2, 3}));
}

} // namespace zorvan::crash_test
