/*
 * Tests how core runs left open by an interrupted session are closed. recover_interrupted turns
 * PREPARED and RUNNING rows into FAILED ones marked as recoverable and returns how many it
 * changed. The rows are inserted straight into the database and read back with load, so no run is
 * carried out.
 */
#include "core/json_text.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "store_fixture.h"

using namespace zorvan;
using test::StoreTest;

class CoreRunRecovery : public StoreTest {
protected:
    db::CoreRun add_run(const std::string& status) {
        db::CoreRun run;
        run.id = new_id("RUN");
        run.project_id = ctx.project_id;
        run.dossier_id = StoryDossierService().get(ctx).id;
        run.core_type = "STORYBOARD";
        run.rule_pack_id = "doubao_storyboard_10s";
        run.rule_pack_version = "1";
        run.input_payload_json = "{}";
        run.status = status;
        // A finished run gets its own output and a time two hours back, so that an overwrite by
        // recovery would show.
        if (status == "COMPLETED") {
            run.output_payload_json = R"({"ok": true})";
            run.completed_at = utcnow() - std::chrono::hours(2);
        }
        write([&](db::Connection& c) { db::insert(c, run); });
        return run;
    }
    db::CoreRun load(const std::string& id) {
        return *write([&](db::Connection& c) { return db::get_by_id<db::CoreRun>(c, id); });
    }
};

TEST_F(CoreRunRecovery, OpenRunsBecomeFailedAndRecoverable) {
    // No rule-pack folder, key or per-user cache is needed: recovery uses the database only.
    test::EnvGuard no_home("LOCALAPPDATA", (dir / "no-such-folder").string());
    EXPECT_EQ(TriCoreOrchestrator().recover_interrupted(ctx), 0);

    auto prepared = add_run("PREPARED");
    auto running = add_run("RUNNING");
    auto completed = add_run("COMPLETED");
    EXPECT_EQ(TriCoreOrchestrator().recover_interrupted(ctx), 2);

    // Loaded again, because prepared and running still hold the values from before the recovery.
    const auto a = load(prepared.id);
    const auto b = load(running.id);
    for (const auto& r : {a, b}) {
        EXPECT_EQ(r.status, "FAILED");
        EXPECT_EQ(r.severity, "RED");
        ASSERT_TRUE(r.output_payload_json);
        Json out = json_text::loads(*r.output_payload_json);
        EXPECT_EQ(out["error"], "上次任务因软件关闭或连接中断而停止，可从未完成内容继续。");
        EXPECT_EQ(out["recoverable"], true);
        ASSERT_TRUE(r.completed_at);
    }
    EXPECT_EQ(a.completed_at, b.completed_at); // one time for the whole call

    // Finished runs must keep their status, output and time.
    const auto c = load(completed.id);
    EXPECT_EQ(c.status, "COMPLETED");
    EXPECT_EQ(c.severity, "GREEN");
    EXPECT_EQ(c.output_payload_json, completed.output_payload_json);
    EXPECT_EQ(c.completed_at, completed.completed_at);
    // The runs closed above are no longer open, so a repeated call changes nothing.
    EXPECT_EQ(TriCoreOrchestrator().recover_interrupted(ctx), 0);
}
