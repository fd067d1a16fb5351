/*
 * Runs EpisodePlanService::generate against a project database on disk and checks the returned
 * rows, the stored tables, the project status, the dossier record and the backup folder. Fixture
 * helpers add the inputs one by one, so a test can stop at any stage and see which message
 * generate gives. The failure tests then count rows, because a refused call must leave the
 * database as it was. The success tests work out expected offsets, titles and durations from very
 * short Chinese chapters whose characters can be counted by hand.
 */
#include "core/json_text.h"
#include "planning/planning_fixture.h"
#include "services/planning/episode_plan_service.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// Adds setup helpers to PlanningTest. A test either calls ready for a project that can be planned
// at once, or inserts the inputs itself when their absence is the point.
class RuleDraftGenerateTest : public PlanningTest {
protected:
    // The selection row is written without the foreign-key check so that each input can be missing
    // on its own.
    void insert_selection(int episode_count, int seconds = 60, const std::string& scheme = "B") {
        // Foreign-key enforcement is a setting of each SQLite connection, so switching it off on
        // this separate connection leaves the connections behind ctx unchanged.
        SQLite::Database raw(ctx.db_path.string(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA foreign_keys=OFF");
        db::AdaptationPlanSelection sel;
        sel.id = new_id("PLAN");
        sel.project_id = ctx.project_id;
        sel.assessment_id = "ASM_000000000000";
        sel.scheme_code = scheme;
        sel.target_episode_count = episode_count;
        // This is the count generate obeys: later tests update this column alone and the result
        // changes with it.
        sel.episode_count = episode_count;
        sel.episode_duration_seconds = seconds;
        sel.total_duration_seconds = episode_count * seconds;
        sel.compression_label = "高剧情保留";
        db::insert(raw, sel);
    }

    // Leaves the project in a state where generate passes its input checks: requirement, chapters,
    // authorisation of chapters 1 to n, then the selection. With the default 60 seconds, two
    // episodes share a total of 120 seconds.
    void ready(const std::vector<std::pair<std::string, std::string>>& chapters, int episodes) {
        save_requirement();
        add_novel(chapters);
        authorize(1, static_cast<int>(chapters.size()));
        insert_selection(episodes);
    }

    std::vector<fs::path> backups(const std::string& reason) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(ctx.root / "backups")) {
            // Matching the end of the name ignores whatever precedes the reason. The iteration
            // order is unspecified, so callers should rely on the number of matches and not on
            // their order.
            if (e.path().filename().string().ends_with("_" + reason + ".db")) {
                out.push_back(e.path());
            }
        }
        return out;
    }
};

// Each step supplies just the input that the previous message asked for. The next message
// therefore proves both that the earlier check now passes and that the checks run in this order.
TEST_F(RuleDraftGenerateTest, InputsAreCheckedInOrderBeforeAnythingChanges) {
    EpisodePlanService service;
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "请先采纳一个改编方案。");
    insert_selection(3);
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "请先保存客户需求。");
    save_requirement();
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "请先导入小说。");
    // Three characters in each chapter, full stops included, make the total of six that the length
    // checks below depend on.
    add_novel({{"第一章", "甲乙。"}, {"第二章", "丙丁。"}});
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "没有可用于分集规划的正式授权章节。");
    authorize(1, 2);
    exec("UPDATE adaptation_plan_selections SET episode_count = 0");
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "已选方案的集数无效。");
    // Six characters: six episodes are possible, seven are not.
    exec("UPDATE adaptation_plan_selections SET episode_count = 7");
    EXPECT_EQ(error_of([&] { service.generate(ctx); }), "授权正文过短，无法拆分为所选集数。");
    // After six refusals there must be no plan row, no status change and no dossier revision,
    // which shows that the checks come before the first write.
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0);
    EXPECT_EQ(project_status(), "REQUIREMENTS_CONFIRMED");
    EXPECT_EQ(adaptation_revisions(), 0);

    exec("UPDATE adaptation_plan_selections SET episode_count = 6");
    const auto rows = service.generate(ctx);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.source_char_count, 1);
    }
    // The first three episodes use up chapter one, so the fourth starts chapter two. Offsets
    // restart in each chapter, hence 0 to 1, and the title gets a part suffix because the chapter
    // is spread over several episodes.
    EXPECT_EQ(rows[3].episode_title, "第二章（上）");
    EXPECT_EQ(rows[3].source_start_chapter_index, 2);
    EXPECT_EQ(rows[3].source_start_offset, 0);
    EXPECT_EQ(rows[3].source_end_offset, 1);
}

// Follows one successful run into each place it writes: the plan rows, the project status and the
// adaptation layer of the dossier.
TEST_F(RuleDraftGenerateTest, StoresDraftRowsStatusAndDossierRecord) {
    ready({{"第一章", "林舟推门而入。她抬头看他。"}, {"第二章", "两人沉默良久。最终他离开了。"}}, 2);
    EpisodePlanService service;
    EXPECT_TRUE(service.list_episodes(ctx).empty());

    const auto rows = service.generate(ctx);
    ASSERT_EQ(rows.size(), 2u);
    const auto sel = write([&](db::Connection& c) {
        return *db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
    });
    const db::EpisodePlan& first = rows[0];
    EXPECT_TRUE(first.id.starts_with("EP_"));
    // The prefix takes three characters, which leaves twelve for the unique part.
    EXPECT_EQ(first.id.size(), 15u);
    EXPECT_EQ(first.selection_id, sel.id);
    EXPECT_EQ(first.episode_index, 1);
    EXPECT_EQ(first.episode_title, "第一章");
    EXPECT_EQ(first.source_chapter_title, "第一章");
    EXPECT_EQ(first.source_start_offset, 0);
    EXPECT_EQ(first.source_end_offset, 13);
    EXPECT_EQ(first.source_char_count, 13);
    EXPECT_EQ(first.planned_duration_seconds, 58); // 120 s by 13 and 14 characters
    EXPECT_EQ(first.core_event, "林舟推门而入。她抬头看他。");
    // The hook is built from the first sentence of the episode and the suspense from the last one,
    // both without their full stop.
    EXPECT_EQ(first.opening_hook, "开场切入：林舟推门而入");
    EXPECT_EQ(first.ending_suspense, "结尾悬念：她抬头看他");
    EXPECT_EQ(first.planning_notes_json, "{}");
    EXPECT_EQ(first.authorization_status, "AUTHORIZED");
    EXPECT_EQ(first.plan_status, "DRAFT");
    EXPECT_EQ(project_status(), "EPISODE_PLAN_GENERATED");

    const auto listed = service.list_episodes(ctx);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, rows[0].id);
    EXPECT_EQ(listed[1].episode_index, 2);

    const auto revision = write([&](db::Connection& c) {
        return *db::query_one<db::StoryDossierRevision>(c, "WHERE layer_type = 'ADAPTATION'");
    });
    EXPECT_EQ(revision.change_summary, "生成2集改编规划草稿");
    EXPECT_EQ(revision.status, "DRAFT");
    const Json record = json_text::loads(revision.content_json);
    EXPECT_EQ(record["record_type"], "EPISODE_PLAN_DRAFT");
    EXPECT_EQ(record["selection_id"], sel.id);
    EXPECT_EQ(record["approval_status"], "DRAFT");
    ASSERT_EQ(record["episodes"].size(), 2u);
    // Comparing dumped text is stricter than comparing values, since it also fails on a changed
    // field order. The 62 seconds are this episode's share: 120 * 14 / 27 = 62.2, rounded.
    EXPECT_EQ(record["episodes"][1].dump(), Json({{"episode_id", rows[1].id},
                                                  {"episode_index", 2},
                                                  {"title", "第二章"},
                                                  {"source_start_chapter", 2},
                                                  {"source_end_chapter", 2},
                                                  {"planned_duration_seconds", 62},
                                                  {"core_event", rows[1].core_event},
                                                  {"opening_hook", rows[1].opening_hook},
                                                  {"ending_suspense", rows[1].ending_suspense}})
                                                .dump());
    // The first draft of a project needs no backup.
    EXPECT_TRUE(backups("before_rule_draft").empty());
}

// A chapter holding nothing but spaces, a line break and an ideographic space must neither become
// an episode nor lend its length to one.
TEST_F(RuleDraftGenerateTest, BlankChaptersGiveNoEpisode) {
    ready({{"第一章", "甲乙丙。丁戊己。"}, {"第二章", " \n\u3000 "}, {"第三章", "庚辛。"}}, 3);
    const auto rows = EpisodePlanService().generate(ctx);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_NE(r.source_start_chapter_index, 2);
        EXPECT_GT(r.source_char_count, 0);
    }
    // Chapter one has eight characters and chapter three has three, so the extra episode comes
    // from splitting chapter one. Chapter three stays whole and keeps its plain title.
    EXPECT_EQ(rows[0].episode_title, "第一章（上）");
    EXPECT_EQ(rows[2].episode_title, "第三章");

    // The blank chapter's characters do not count towards the length check.
    exec("UPDATE adaptation_plan_selections SET episode_count = 12");
    // The two chapters with text hold 8 + 3 = 11 characters, one short of twelve. Counting the
    // four blank ones would give 15 and let the request through.
    EXPECT_EQ(error_of([&] { EpisodePlanService().generate(ctx); }), "授权正文过短，无法拆分为所选集数。");
}

TEST_F(RuleDraftGenerateTest, PiecesOfOnlyWhiteSpaceFailBeforeAnyChange) {
    // Two characters around two line breaks into four parts: each line break becomes a piece alone.
    ready({{"第一章", "甲\n\n乙"}}, 4);
    EXPECT_EQ(error_of([&] { EpisodePlanService().generate(ctx); }), "授权正文过短，无法拆分为所选集数。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0);
}

// A new draft replaces the whole plan, not just the episodes with matching numbers: three old
// episodes become two, and the scripts attached to the old ones go as well.
TEST_F(RuleDraftGenerateTest, RegeneratingReplacesAnAiPlanAndItsScriptsAfterABackup) {
    ready({{"第一章", "林舟推门而入。她抬头看他。"}, {"第二章", "两人沉默良久。最终他离开了。"}}, 2);
    add_plan_with_script(1);
    add_plan_with_script(2);
    add_plan_with_script(3);
    // Gives the old rows a status and notes that a draft never has, so the count of clean draft
    // rows below cannot be met by leftovers.
    exec("UPDATE episode_plans SET plan_status = 'AI_BALANCED', planning_notes_json = '{\"a\": 1}'");

    const auto rows = EpisodePlanService().generate(ctx);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 0);
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM episode_plans WHERE plan_status = 'DRAFT' AND planning_notes_json = '{}'"),
        2);

    // The copy must have been taken before the deletion, so it still holds the three plans and
    // three scripts that the live database has lost.
    const auto copies = backups("before_rule_draft");
    ASSERT_EQ(copies.size(), 1u);
    auto copy = db::make_engine(copies[0]).connect();
    EXPECT_EQ(db::scalar_int(*copy, "SELECT COUNT(*) FROM episode_plans"), 3);
    EXPECT_EQ(db::scalar_int(*copy, "SELECT COUNT(*) FROM episode_script_revisions"), 3);
}

// One plan has to exist beforehand, because a first draft makes no backup and would not reach the
// failure.
TEST_F(RuleDraftGenerateTest, FailedBackupLeavesThePlansAlone) {
    ready({{"第一章", "林舟推门而入。她抬头看他。"}}, 2);
    add_plan_with_script(1);
    fs::remove_all(ctx.root / "backups");
    // A plain file under the folder's name makes writing a backup into it impossible. The
    // temporary stream closes at the end of this statement, so the file is in place before
    // generate runs.
    std::ofstream(ctx.root / "backups") << "not a folder";

    // Any error will do here, since the wording may come from the file system. What matters is
    // that generate stops before it deletes anything.
    EXPECT_NE(error_of([&] { EpisodePlanService().generate(ctx); }), "(no error)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 1);
    EXPECT_EQ(adaptation_revisions(), 0);
}

} // namespace
} // namespace zorvan::test
