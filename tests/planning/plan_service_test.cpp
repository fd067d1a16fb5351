/*
 * Checks the three adaptation schemes offered from a stored assessment and what adopting one does
 * to the project database. The fixture prepares a project up to a finished assessment; tests then
 * rewrite that assessment with SQL or adopt schemes through AdaptationPlanService, and read the
 * outcome back from tables, revisions and the backups folder. Adoption stores a selection and two
 * draft revisions. Moving to another scheme while episode plans exist first writes a database
 * copy, then deletes plans and scripts, and a failed copy must leave the earlier state untouched.
 */
#include "core/json_text.h"
#include "planning/planning_fixture.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_plan_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

class PlanServiceTest : public PlanningTest {
protected:
    // The order matters: the assessment comes last because it works on the requirement, the novel
    // and the authorized chapters set up before it. Each test therefore starts with an assessment
    // and no selection.
    void SetUp() override {
        PlanningTest::SetUp();
        save_requirement();
        add_novel({{"第一章", "林舟推门而入。她抬头看他。"}, {"第二章", "两人沉默良久。最终他离开了。"}},
                  {3000, 3000});
        authorize(1, 2);
        AdaptationAnalysisService().assess(ctx);
    }

    // Takes the body of an SQL SET clause, so text values need their own quotes. There is no
    // WHERE: it changes every assessment row, which suits a database holding the one from SetUp.
    void set_assessment(const std::string& assignments) {
        exec("UPDATE adaptation_assessments SET " + assignments);
    }

    // Finds the copies by the end of their file name, so other files in the folder do not count.
    // The iterator throws when the folder is absent; it must exist even where no copy is expected.
    std::vector<fs::path> scheme_backups() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(ctx.root / "backups")) {
            if (e.path().filename().string().ends_with("_before_scheme_change.db")) {
                out.push_back(e.path());
            }
        }
        return out;
    }
};

TEST_F(PlanServiceTest, SchemesFromTheAssessment) {
    // The values set the three counts apart: A takes the recommended 20, B the minimum 15 and C
    // the target 12. At 60 seconds an episode, A totals 20 * 60 = 1200.
    set_assessment(
        "recommended_episode_count = 20, recommended_min_episodes = 15, target_episode_count = 12, "
        "target_to_recommended_percent = 60, authorization_coverage_percent = 100, risk_level = 'HIGH'");
    const auto options = AdaptationPlanService().list_options(ctx);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].scheme_code, "A");
    EXPECT_EQ(options[0].title, "高保留推荐方案");
    EXPECT_EQ(options[0].episode_count, 20);
    EXPECT_EQ(options[0].episode_duration_seconds, 60);
    EXPECT_EQ(options[0].total_duration_seconds, 1200);
    EXPECT_EQ(options[0].compression_label, "高剧情保留");
    EXPECT_EQ(options[0].risk_level, "LOW");
    EXPECT_EQ(options[1].scheme_code, "B");
    EXPECT_EQ(options[1].episode_count, 15);
    EXPECT_EQ(options[1].risk_level, "MEDIUM");
    EXPECT_EQ(options[1].rationale, "采用建议区间下限，合并次要场景，但保留主线因果与核心爽点。");
    EXPECT_EQ(options[2].scheme_code, "C");
    EXPECT_EQ(options[2].title, "客户目标方案");
    EXPECT_EQ(options[2].episode_count, 12);
    EXPECT_EQ(options[2].compression_label, "明显压缩");
    EXPECT_EQ(options[2].risk_level, "HIGH");

    // B is LOW exactly when its minimum equals the recommended count; A is LOW only at full coverage.
    set_assessment("recommended_min_episodes = 20, authorization_coverage_percent = 99");
    // The recommended count is still 20 from the first update, so B's new minimum equals it.
    // Coverage of 99 is one point short of what A needs for LOW.
    const auto again = AdaptationPlanService().list_options(ctx);
    EXPECT_EQ(again[1].risk_level, "LOW");
    EXPECT_EQ(again[0].risk_level, "MEDIUM");
}

TEST(PlanSchemes, CompressionLabelByPercentage) {
    // The pairs sit on both sides of each limit: 60, 85 and 115 belong to the milder label, while
    // 59, 84 and 116 fall outside it.
    const std::pair<int, const char*> cases[] = {{59, "强压缩"},   {60, "明显压缩"},  {84, "明显压缩"},
                                                 {85, "均衡改编"}, {115, "均衡改编"}, {116, "扩展型"}};
    for (const auto& [percent, label] : cases) {
        EXPECT_EQ(AdaptationPlanService::compression_label_for(percent), label) << percent;
    }
}

TEST_F(PlanServiceTest, ListingAndAdoptionFailures) {
    EXPECT_EQ(error_of([&] { AdaptationPlanService().select(ctx, "D"); }), "方案编号无效。");
    // Scheme codes are case-sensitive.
    EXPECT_EQ(error_of([&] { AdaptationPlanService().select(ctx, "a"); }), "方案编号无效。");
    // A refused code leaves neither a selection nor a revision behind.
    EXPECT_FALSE(AdaptationPlanService().get_selection(ctx));
    EXPECT_EQ(adaptation_revisions(), 0);
    exec("DELETE FROM adaptation_assessments");
    EXPECT_EQ(error_of([&] { AdaptationPlanService().list_options(ctx); }), "请先完成改编方案评估。");
    // A is a valid code, so the missing assessment is what stops the adoption here.
    EXPECT_EQ(error_of([&] { AdaptationPlanService().select(ctx, "A"); }), "请先完成改编方案评估。");
}

TEST_F(PlanServiceTest, AdoptionStoresSelectionDecisionAndBlueprint) {
    const db::AdaptationPlanSelection row = AdaptationPlanService().select(ctx, "C");
    EXPECT_TRUE(row.id.starts_with("PLAN_"));
    EXPECT_EQ(row.scheme_code, "C");
    EXPECT_EQ(row.target_episode_count, 20);
    EXPECT_EQ(row.episode_count, 20);
    EXPECT_EQ(row.total_duration_seconds, 1200);
    EXPECT_EQ(project_status(), "ADAPTATION_PLAN_SELECTED");

    const auto stored = AdaptationPlanService().get_selection(ctx);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, row.id);
    EXPECT_EQ(stored->selected_at, row.selected_at);

    // The decision draft and the blueprint draft; nothing in the layer is activated.
    const auto revisions = write([&](db::Connection& c) {
        return db::query<db::StoryDossierRevision>(c, "WHERE layer_type = 'ADAPTATION' ORDER BY version_no");
    });
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions[0].change_summary, "选择C改编方案");
    EXPECT_EQ(revisions[1].change_summary, "建立第3步改编蓝图：C方案");
    for (const auto& r : revisions) {
        EXPECT_EQ(r.status, "DRAFT");
    }
    const Json decision = json_text::loads(revisions[0].content_json);
    // The comparison is on serialized text, so how a value is written counts as well. Id, label
    // and risk come from the returned row, tying the decision to that selection.
    EXPECT_EQ(decision.dump(),
              Json({{"record_type", "ADAPTATION_PLAN_DECISION"},
                    {"selection_id", row.id},
                    {"scheme_code", "C"},
                    {"target_episode_count", 20},
                    {"episode_count", 20},
                    {"episode_duration_seconds", 60},
                    {"total_duration_seconds", 1200},
                    {"compression_label", row.compression_label},
                    {"risk_level", row.risk_level},
                    {"rationale", "尊重客户当前目标；若低于建议区间，需要明确删减支线和部分铺垫。"},
                    {"approval_status", "PLAN_SELECTED_NOT_SCRIPT_APPROVED"}})
                  .dump());
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossiers WHERE active_adaptation_revision_id IS NOT NULL"),
              0);
}

TEST_F(PlanServiceTest, ChangingTheSchemeBacksUpThenDeletesPlansAndScripts) {
    // Plans are added after the first adoption, so that there is something to lose when the scheme
    // changes.
    AdaptationPlanService().select(ctx, "A");
    add_plan_with_script(1);
    add_plan_with_script(2);

    // Re-adopting the stored code keeps everything and makes no backup.
    AdaptationPlanService().select(ctx, "A");
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 2);
    EXPECT_TRUE(scheme_backups().empty());

    const auto b = AdaptationPlanService().select(ctx, "B");
    EXPECT_EQ(b.scheme_code, "B");
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 0);
    // The new selection replaces the old one; a project does not collect a row for each change.
    EXPECT_EQ(count("SELECT COUNT(*) FROM adaptation_plan_selections"), 1);

    // The backup holds what was deleted.
    const auto backups = scheme_backups();
    ASSERT_EQ(backups.size(), 1u);
    // Opens the copy as a database of its own. Both plans and both scripts in it show that it was
    // made before the deletion.
    auto copy = db::make_engine(backups[0]).connect();
    EXPECT_EQ(db::scalar_int(*copy, "SELECT COUNT(*) FROM episode_plans"), 2);
    EXPECT_EQ(db::scalar_int(*copy, "SELECT COUNT(*) FROM episode_script_revisions"), 2);

    // Without plans a scheme change needs no backup.
    fs::remove(backups[0]);
    AdaptationPlanService().select(ctx, "C");
    EXPECT_TRUE(scheme_backups().empty());
}

TEST_F(PlanServiceTest, FailedBackupFailsTheAdoptionBeforeAnyWrite) {
    AdaptationPlanService().select(ctx, "A");
    add_plan_with_script(1);
    // Taken after the adoption of A, whose own revisions must not be mistaken for traces of the
    // failed change to B.
    const int64_t revisions = adaptation_revisions();
    // A plain file in place of the folder makes writing the copy fail. The temporary stream closes
    // at the end of its statement, so the file is there before the adoption starts.
    fs::remove_all(ctx.root / "backups");
    std::ofstream(ctx.root / "backups") << "not a folder";

    // Any error will do; its wording is left open.
    EXPECT_NE(error_of([&] { AdaptationPlanService().select(ctx, "B"); }), "(no error)");
    EXPECT_EQ(AdaptationPlanService().get_selection(ctx)->scheme_code, "A");
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 1);
    EXPECT_EQ(adaptation_revisions(), revisions);
}

} // namespace
} // namespace zorvan::test
