/*
 * Checks the ledger of core runs against a real project database. A run is prepared once the
 * dossier layers it needs are active, may be marked as running, and is closed once by finish,
 * which can hand the work back to another core or publish the output as a dossier revision.
 * Refusals are compared by message and then by what the database holds, because a refused call
 * must leave no trace. Rows are read straight from the database, so the checks do not rest on
 * returned objects alone. The last test covers the issue record by itself.
 */
#include "core/json_text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/project/project_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace zorvan;
using test::EnvGuard;
using test::error_of;
using test::TempDir;

namespace {

// GREEN is the default, so a case about the status has to set nothing else.
CoreResult result(const std::string& status, const std::string& severity = "GREEN") {
    CoreResult r;
    r.status = status;
    r.severity = severity;
    return r;
}

// A hand-back needs both a target core and a reason. Both are filled in here, so a test can spoil
// one of them and know which rule refused it.
CoreResult returned_to(const std::string& core, const std::string& reason = "上游内容需要处理") {
    CoreResult r = result("RETURNED", "YELLOW");
    r.return_to_core = core;
    r.return_reason = reason;
    return r;
}

} // namespace

// Creates a project with its own database in a temporary folder for each test. The dossier service
// is shared with the orchestrator, so layers activated by a test are the ones prepare() looks for.
class CoreRuns : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard no_rules_env{RulePackService::ENV_NAME, std::nullopt};
    ProjectContext ctx = ProjectService().create_project(dir.path(), "三核项目");
    std::shared_ptr<StoryDossierService> dossier = std::make_shared<StoryDossierService>();
    TriCoreOrchestrator ledger{dossier, nullptr}; // rule packs from the shipped local folder

    // Creates a revision and activates it in one step. The returned id is what a run should later
    // record as its input.
    std::string activate(const std::string& layer) {
        return dossier->create_revision(ctx, layer, Json{{"record_type", layer}, {"n", 1}}, "建立" + layer, {}, true).id;
    }
    // Uses a new session for each call and so sees only what was committed. The lookup is
    // dereferenced without a check, so the id must exist.
    db::CoreRun row(const std::string& id) {
        return db::make_session_factory(ctx.db_path).read(
            [&](db::Connection& c) { return *db::get_by_id<db::CoreRun>(c, id); });
    }
    int64_t run_count() {
        return db::make_session_factory(ctx.db_path).read(
            [&](db::Connection& c) { return db::scalar_int(c, "SELECT COUNT(*) FROM core_runs").value_or(0); });
    }
};

TEST_F(CoreRuns, PrepareRefusalsWriteNothing) {
    activate("ORIGINAL");
    // The message lists the layers still to be activated: two of them here, and one after the next
    // activation.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "STORYBOARD", "分镜"); }), "缺少运行条件：改编有效版本、制作状态");
    activate("ADAPTATION");
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "STORYBOARD", "分镜"); }), "缺少运行条件：制作状态");
    activate("PRODUCTION");
    // The required layers are active from here on, so the refusals below stem from the arguments.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "SCRIPT", "剧本"); }), "不支持的三核系统。");
    // The ideographic space counts as white space, so this name is empty after trimming.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "STORYBOARD", " \u3000 "); }), "三核任务名称不能为空。");
    // Even the core of the same name refuses this id as an explicit choice. The argument selects a
    // mode the core offers, as STORYBOARD does with doubao_storyboard_30s in the next test.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "ASSET_EXTRACTION", "资产", Json::object(), {}, "asset_extraction"); }),
              "当前核心不支持所选规则模式。");
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "STORYBOARD", "分镜", Json::object(), {}, "asset_extraction"); }),
              "当前核心不支持所选规则模式。");
    // A parent run that does not exist gives the same message as one that was handed to another
    // core.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "STORYBOARD", "分镜", Json::object(), "RUN_000000000000"); }),
              "只有明确退回到当前核心的任务才能继续联动。");
    // Seven calls were refused above and not one of them may have left a row.
    EXPECT_EQ(run_count(), 0);
}

TEST_F(CoreRuns, PreparedRunRecordsItsInputsAndPin) {
    std::string original = activate("ORIGINAL");
    std::string adaptation = activate("ADAPTATION");
    std::string production = activate("PRODUCTION");
    PreparedCoreRun run = ledger.prepare(ctx, "STORYBOARD", "  生成第1集分镜  ", Json{{"episode_index", 1}}, {},
                                         "doubao_storyboard_30s");
    EXPECT_EQ(run.rule_pack_id, "doubao_storyboard_30s");
    EXPECT_EQ(run.rule_pack_version, "1.0.0");
    EXPECT_NE(run.instructions.find("30秒"), std::string::npos);
    EXPECT_EQ(run.task_name, "生成第1集分镜");
    ASSERT_EQ(run.dossier.size(), 3u); // ORIGINAL is kept although not required
    EXPECT_EQ(run.dossier[0].first, "ORIGINAL");
    // Preparing a run obtains the rule text through the pack service, and that pins the pack for
    // the project.
    EXPECT_TRUE(std::filesystem::exists(ctx.root / "cache/rule_locks/doubao_storyboard_30s.json"));

    db::CoreRun stored = row(run.run_id);
    EXPECT_EQ(stored.status, "PREPARED");
    EXPECT_EQ(stored.severity, "GREEN");
    EXPECT_EQ(stored.attempt_no, 1);
    // The ids stand in layer order: original, adaptation, production.
    EXPECT_EQ(json_text::loads(stored.input_revision_ids_json), Json::array({original, adaptation, production}));
    // Compared as a string, so the key order and the formatting of the stored payload are fixed
    // too.
    EXPECT_EQ(stored.input_payload_json,
              json_text::dumps(Json{{"task_name", "生成第1集分镜"},
                                    {"task_payload", {{"episode_index", 1}}},
                                    {"dossier_revision_ids", {original, adaptation, production}}}));

    EXPECT_EQ(ledger.mark_running(ctx, run.run_id).status, "RUNNING");
    EXPECT_TRUE(row(run.run_id).started_at.has_value());
    // PREPARED to RUNNING is a one-way step; a second call finds the run already running and is
    // refused.
    EXPECT_EQ(error_of([&] { ledger.mark_running(ctx, run.run_id); }), "只有已准备的任务才能开始运行。");
    ProjectContext other = ctx;
    other.project_id = "PRJ_FFFFFFFFFFFF";
    // The database is the same, but the run belongs to another project id and is reported as not
    // found.
    EXPECT_EQ(error_of([&] { ledger.mark_running(other, run.run_id); }), "找不到三核任务。");
}

TEST_F(CoreRuns, HandBackChainStopsAfterThreeAttempts) {
    activate("ORIGINAL");
    activate("ADAPTATION");
    activate("PRODUCTION");
    auto first = ledger.prepare(ctx, "STORYBOARD", "分镜");
    // A reason made of blanks counts as none. The refusal leaves the run open, which the next
    // finish relies on.
    EXPECT_EQ(error_of([&] { ledger.finish(ctx, first.run_id, returned_to("SELF_CHECK", "  ")); }),
              "退回任务必须说明目标核心和原因。");
    // The run is closed straight from PREPARED, so mark_running is not a precondition of finish.
    ledger.finish(ctx, first.run_id, returned_to("SELF_CHECK"));
    EXPECT_EQ(error_of([&] { ledger.finish(ctx, first.run_id, result("FAILED")); }), "该三核任务已经结束，不能重复提交结果。");
    CoreResult legacy = returned_to("SELF_CHECK", "剧本第3场缺少动机");
    legacy.output = Json{{"reason_code", "MISSING_MOTIVE"}, {"episode_index", 1}, {"blocking", true}};

    // Continues the run that was handed to SELF_CHECK: the attempt number goes from 1 to 2 and the
    // parent link points back to the first run.
    auto second = ledger.prepare(ctx, "SELF_CHECK", "自检", Json::object(), first.run_id);
    EXPECT_EQ(row(second.run_id).attempt_no, 2);
    EXPECT_EQ(row(second.run_id).parent_run_id, first.run_id);
    db::CoreRun closed = ledger.finish(ctx, second.run_id, [&] {
        CoreResult r = legacy;
        // SELF_CHECK is the core finishing this run, so the target is changed to STORYBOARD.
        r.return_to_core = "STORYBOARD";
        return r;
    }());
    Json issues = json_text::loads(*closed.output_payload_json)["tri_core_issues"];
    ASSERT_EQ(issues.size(), 1u);
    // The issue is assembled from loose keys of the output and from the return reason, which
    // becomes the message. Keys the output lacks, such as scene_id, are written as null and not
    // left out.
    EXPECT_EQ(issues[0], (Json{{"source_core", "SELF_CHECK"}, {"return_to", "STORYBOARD"},
                               {"reason_code", "MISSING_MOTIVE"}, {"message", "剧本第3场缺少动机"},
                               {"episode_index", 1}, {"scene_id", nullptr}, {"beat_id", nullptr},
                               {"entity_id", nullptr}, {"blocking", true}}));
    EXPECT_EQ(closed.return_to_core, "STORYBOARD");

    // A run handed back to another core cannot be continued by this one.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "ASSET_EXTRACTION", "资产", Json::object(), second.run_id); }),
              "只有明确退回到当前核心的任务才能继续联动。");
    auto third = ledger.prepare(ctx, "STORYBOARD", "分镜", Json::object(), second.run_id);
    EXPECT_EQ(row(third.run_id).attempt_no, 3);
    ledger.finish(ctx, third.run_id, returned_to("SELF_CHECK"));
    int64_t before = run_count();
    // The chain is STORYBOARD 1, SELF_CHECK 2, STORYBOARD 3. The hand-back to SELF_CHECK is valid,
    // but a fourth run is refused: the count follows the parent links and does not start anew for
    // each core.
    EXPECT_EQ(error_of([&] { ledger.prepare(ctx, "SELF_CHECK", "自检", Json::object(), third.run_id); }),
              "该核心已连续处理3次，需要用户确认后再继续。");
    EXPECT_EQ(run_count(), before);
}

TEST_F(CoreRuns, ResultChecksAndSeverityRule) {
    activate("ORIGINAL");
    activate("ADAPTATION");
    // Two layers suffice for this core; PRODUCTION is the layer it publishes itself, as the
    // publishing test shows.
    auto run = ledger.prepare(ctx, "ASSET_EXTRACTION", "资产");
    CoreResult publish_failed = result("FAILED", "RED");
    publish_failed.publish_layer = "PRODUCTION";
    CoreResult wrong_layer = result("COMPLETED");
    wrong_layer.publish_layer = "ADAPTATION";
    CoreResult completed_with_target = result("COMPLETED");
    completed_with_target.return_to_core = "SELF_CHECK";
    // Each result breaks one rule. They can all be tried on a single run because a refused finish
    // leaves it open, which is checked after the loop.
    const std::vector<std::pair<CoreResult, std::string>> cases{
        {result("DONE"), "不支持的三核任务结果状态。"},
        {result("FAILED", "PURPLE"), "不支持的问题等级。"},
        {returned_to("SELF_CHECK", ""), "退回任务必须说明目标核心和原因。"},
        {returned_to("SCRIPT"), "不支持的三核系统。"},
        {completed_with_target, "只有退回任务可以指定返回核心。"},
        {result("NEEDS_DECISION", "YELLOW"), "需要用户决定的问题必须标记为红色。"},
        {returned_to("STORYBOARD"), "当前核心不能退回到指定系统。"},
        {publish_failed, "只有成功完成的任务才能写入档案版本。"},
        {wrong_layer, "当前核心不能写入指定档案层。"},
    };
    for (const auto& [r, message] : cases) {
        // The init-capture gives r a name the lambda can hold, since C++17 does not allow
        // capturing a structured binding directly.
        EXPECT_EQ(error_of([&, &r = r] { ledger.finish(ctx, run.run_id, r); }), message);
    }
    EXPECT_EQ(row(run.run_id).status, "PREPARED");
    // A failed run may carry GREEN; among these cases only NEEDS_DECISION is tied to a fixed
    // severity, RED.
    EXPECT_EQ(ledger.finish(ctx, run.run_id, result("FAILED", "GREEN")).status, "FAILED");
    auto decision = ledger.prepare(ctx, "ASSET_EXTRACTION", "资产");
    db::CoreRun red = ledger.finish(ctx, decision.run_id, result("NEEDS_DECISION", "RED"));
    EXPECT_EQ(red.severity, "RED");
    EXPECT_TRUE(red.completed_at.has_value());
}

TEST_F(CoreRuns, PublishingAndClosingHappenTogether) {
    std::string original = activate("ORIGINAL");
    std::string adaptation = activate("ADAPTATION");
    auto run = ledger.prepare(ctx, "ASSET_EXTRACTION", "资产");
    ledger.mark_running(ctx, run.run_id);

    // A publication that fails leaves no revision and the run open.
    CoreResult empty = result("COMPLETED");
    empty.publish_layer = "PRODUCTION";
    empty.activate_revision = true;
    EXPECT_EQ(error_of([&] { ledger.finish(ctx, run.run_id, empty); }), "档案内容必须是非空结构化数据。");
    EXPECT_EQ(row(run.run_id).status, "RUNNING");
    EXPECT_FALSE(dossier->get_active_snapshot(ctx)["PRODUCTION"].has_value());

    // Copies the layer and the activation flag, so the content and its summary are all that
    // separates this success from the failure above.
    CoreResult done = empty;
    done.output = Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"}, {"角色", "林冲"}};
    done.change_summary = "建立视觉档案";
    db::CoreRun closed = ledger.finish(ctx, run.run_id, done);
    EXPECT_EQ(closed.status, "COMPLETED");
    ASSERT_TRUE(closed.output_revision_id.has_value());
    DossierSnapshot snapshot = dossier->get_active_snapshot(ctx);
    const auto& production = snapshot["PRODUCTION"];
    ASSERT_TRUE(production.has_value());
    // The run row and the active dossier layer must name the same revision, which ties the two
    // writes together.
    EXPECT_EQ(production->revision_id, *closed.output_revision_id);
    EXPECT_EQ(production->content, done.output);
    EXPECT_EQ(*row(run.run_id).output_payload_json, "{\"record_type\": \"STORYBOARD_ASSET_WORKSPACE\", \"角色\": \"林冲\"}");
    auto revision = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return *db::get_by_id<db::StoryDossierRevision>(c, *closed.output_revision_id);
    });
    // The published revision names the run's inputs as its sources, so its origin can be traced
    // through the dossier.
    EXPECT_EQ(json_text::loads(revision.source_revision_ids_json), Json::array({original, adaptation}));
    EXPECT_EQ(revision.change_summary, "建立视觉档案");
    // The only run is closed, so there is nothing to recover, even for an orchestrator built with
    // its defaults.
    EXPECT_EQ(TriCoreOrchestrator().recover_interrupted(ctx), 0);
}

TEST(TriCoreIssues, Validation) {
    // The arguments are source core, target core, reason code and message. Each case below spoils
    // one rule and keeps the rest valid.
    auto issue = [](std::string from, std::string to, std::string code, std::string message) {
        TriCoreIssue i;
        i.source_core = from;
        i.return_to = to;
        i.reason_code = code;
        i.message = message;
        return i;
    };
    EXPECT_EQ(error_of([&] { issue("PLANNER", "SCRIPT", "X", "m").validate(); }), "三核问题的来源核心无效。");
    EXPECT_EQ(error_of([&] { issue("SCRIPT", "", "X", "m").validate(); }), "三核问题的退回核心无效。");
    // Both names are valid cores on their own; the refusal is about their being equal.
    EXPECT_EQ(error_of([&] { issue("SCRIPT", "SCRIPT", "X", "m").validate(); }), "三核问题不能退回给来源核心自身。");
    EXPECT_EQ(error_of([&] { issue("SCRIPT", "STORYBOARD", " ", "m").validate(); }), "三核问题必须包含原因代码和说明。");
    // The reason is blank and the output has no reason_code, so the message is taken from the
    // "issue" key and trimmed, and the code becomes LEGACY_RETURN.
    TriCoreIssue legacy = TriCoreIssue::from_legacy("STORYBOARD", "SELF_CHECK", " ", Json{{"issue", " 镜头与剧本不符 "}});
    EXPECT_EQ(legacy.reason_code, "LEGACY_RETURN");
    EXPECT_EQ(legacy.message, "镜头与剧本不符");
    // With neither a reason nor an "issue" key a stock message is filled in, so the record still
    // has the text that validate() asks for.
    EXPECT_EQ(TriCoreIssue::from_legacy("STORYBOARD", "SELF_CHECK", "", Json::object()).message, "上游内容需要处理");
}
