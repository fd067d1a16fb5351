/*
 * Checks how the capacity estimator turns a text length and an episode length into ranges of
 * episodes and minutes, and how the assessment built on those ranges picks a risk level, risks,
 * suggestions and a summary. The estimator test makes plain calls without stored data. The
 * assessment tests first write a requirement and an authorised chapter through the fixture, then
 * run assess and look at the returned result or the stored row.
 */
#include "planning/planning_fixture.h"
#include "services/planning/adaptation_analysis_service.h"

#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

TEST(CapacityEstimate, Table) {
    struct Case {
        long long chars;
        long long seconds;
        CapacityEstimate expected;
    };
    // Expected values run low, middle, high episodes, the same in minutes, then the two speeds. At
    // 60 s, 100000 / 405 = 246.9 goes up to 247 and 100000 / 315 = 317.5 up to 318, with the
    // middle 282.5 going to 283. At 90 s, 165 episodes last 247.5 minutes, rounded up to 248.
    const Case cases[] = {
        {100000, 60, {247, 283, 318, 247, 283, 318, 315, 405}}, // factor 0.9991
        {100000, 90, {165, 189, 212, 248, 284, 318, 315, 405}},
        {100000, 10, AdaptationCapacityEstimator::estimate(100000, 15)}, // 10 s counts as 15 s
        {0, 60, {1, 1, 1, 1, 1, 1, 315, 405}},
        {-5, 60, {1, 1, 1, 1, 1, 1, 315, 405}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AdaptationCapacityEstimator::estimate(c.chars, c.seconds), c.expected)
            << c.chars << "@" << c.seconds;
    }
    const CapacityEstimate at15 = AdaptationCapacityEstimator::estimate(100000, 15);
    // Adding 59 before the integer division rounds up to whole minutes: 988 episodes of 15 s are
    // 14820 s, exactly 247 minutes, and one second more would make 248.
    EXPECT_EQ(at15.min_minutes, (at15.min_episodes * 15 + 59) / 60);

    // Factors by option: EXPANSION 0.78 x SLOW 0.9 x NONE 0.88 on MEDIUM (370, 500).
    const CapacityEstimate slow =
        AdaptationCapacityEstimator::estimate(10000, 60, "EXPANSION", "MEDIUM", "SLOW", "NONE");
    EXPECT_EQ(slow.lower_source_chars_per_minute, 229); // 370 * 0.61776 = 228.57
    EXPECT_EQ(slow.upper_source_chars_per_minute, 309); // 500 * 0.61776 = 308.88
    // Unknown keys use the HIGH pair and a factor of 1.0.
    const CapacityEstimate unknown = AdaptationCapacityEstimator::estimate(10000, 60, "?", "?", "?", "?");
    EXPECT_EQ(unknown.lower_source_chars_per_minute, 315);
    EXPECT_EQ(unknown.upper_source_chars_per_minute, 405);
}

class AssessmentTest : public PlanningTest {
protected:
    // A requirement row as the step-2 service would leave it, with `target` episodes of 60 s.
    void set_requirement(int target, const std::string& retention = "HIGH", bool expansion = false) {
        // Saves a requirement only when there is none, so later calls edit the same row. The
        // UPDATE has no WHERE and reaches every requirement row.
        if (!RequirementService().get(ctx)) {
            save_requirement();
        }
        write([&](db::Connection& c) {
            db::execute(c,
                        "UPDATE requirements SET estimated_episode_count = ?, plot_retention = ?, "
                        "expansion_allowed = ?, episode_duration_seconds = 60",
                        target, retention, expansion ? 1 : 0);
        });
    }

    // One authorised chapter holding `chars` characters of a novel of `total` characters.
    void set_source(int chars, int total = -1) {
        // The text stays three characters long whatever `chars` says, because the assessment goes
        // by the stored count. A negative total makes this chapter the whole novel.
        add_novel({{"第一章", "正文。"}}, {chars}, total < 0 ? chars : total);
        authorize(1, 1);
    }
};

TEST_F(AssessmentTest, FailuresInOrderWriteNothing) {
    // Each step supplies just what the last message asked for, so the next check is the one to
    // fail. The chapter does have text; its stored count of 0 causes the last error.
    const auto assess = [&] { AdaptationAnalysisService().assess(ctx); };
    EXPECT_EQ(error_of(assess), "请先保存客户需求。");
    save_requirement();
    EXPECT_EQ(error_of(assess), "请先导入小说。");
    add_novel({{"第一章", "正文。"}}, {0});
    EXPECT_EQ(error_of(assess), "没有可正式改编的授权章节。");
    authorize(1, 1);
    EXPECT_EQ(error_of(assess), "授权范围内没有可分析的正文。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM adaptation_assessments"), 0);
}

TEST_F(AssessmentTest, BelowMinimumWithRoundingToEven) {
    set_requirement(5);
    set_source(2800); // minimum 7, recommended 8, maximum 9
    const AssessmentResult r = AdaptationAnalysisService().assess(ctx);
    EXPECT_EQ(r.recommended_min_episodes, 7);
    EXPECT_EQ(r.recommended_episode_count, 8);
    EXPECT_EQ(r.recommended_max_episodes, 9);
    EXPECT_EQ(r.target_to_recommended_percent, 62); // 62.5 goes to the even neighbour
    // The middle of the two speeds for a 60 s episode, (315 + 405) / 2, and not 2800 / 8 = 350.
    EXPECT_EQ(r.source_chars_per_episode, 360);
    EXPECT_EQ(r.risk_level, "HIGH");
    EXPECT_EQ(r.risks, (std::vector<std::string>{"目标 5 集低于建议下限 7 集，剧情需要明显压缩。",
                                                 "“高剧情保留”与当前目标集数存在冲突。"}));
    EXPECT_EQ(r.suggestions, (std::vector<std::string>{"优先把目标调整到 7–9 集，或降低剧情保留程度。"}));
    EXPECT_EQ(r.summary, "授权正文约 2,800 字、1 章；按当前参数建议 7–9 集，中心值 8 集。客户目标为 5 集。");
}

TEST_F(AssessmentTest, RulesTable) {
    struct Case {
        const char* name;
        int chars;
        int total;
        int target;
        const char* retention;
        bool expansion;
        const char* level;
        std::vector<std::string> risks;
        std::vector<std::string> suggestions;
    };
    const std::string in_range = "目标集数处于建议区间，可进入分集规划。";
    // A target inside the range can still be HIGH risk: 3 of 4 episodes is 75 %, too low for high
    // retention, while MEDIUM retention accepts it. The in-range suggestion is given in both
    // cases.
    const Case cases[] = {
        // 1,000 characters: minimum 3, recommended 4, maximum 4; 3 of 4 is 75 %.
        {"high retention below 80 %",
         1000,
         1000,
         3,
         "HIGH",
         false,
         "HIGH",
         {"“高剧情保留”与当前目标集数存在冲突。"},
         {in_range}},
        {"medium retention inside", 1000, 1000, 3, "MEDIUM", false, "LOW", {}, {in_range}},
        {"above maximum with expansion",
         1000,
         1000,
         10,
         "HIGH",
         true,
         "MEDIUM",
         {"目标 10 集高于建议上限 4 集，可能出现注水或节奏偏慢。"},
         {"可使用安全扩展补足支线，但不要改变核心人物和因果关系。"}},
        {"above maximum without expansion",
         1000,
         1000,
         10,
         "HIGH",
         false,
         "HIGH",
         {"目标 10 集高于建议上限 4 集，可能出现注水或节奏偏慢。",
          "当前未允许安全扩展，额外集数缺少可靠素材来源。"},
         {"缩短目标集数，或由客户明确授权安全扩展。"}},
        {"coverage 99.5 % rounds to 100", 995, 1000, 4, "HIGH", false, "LOW", {}, {in_range}},
        {"partial coverage",
         1000,
         2000,
         4,
         "HIGH",
         false,
         "MEDIUM",
         {"正式改编授权只覆盖约 50% 的小说内容。"},
         {in_range, "分集规划必须限制在已授权章节内，未授权内容不得进入正式剧本。"}},
    };
    for (const auto& c : cases) {
        // Removes the last case's novel so that the counts come from this case alone; the
        // requirement row stays and is rewritten.
        exec("DELETE FROM source_chapters");
        exec("DELETE FROM source_documents");
        set_source(c.chars, c.total);
        set_requirement(c.target, c.retention, c.expansion);
        const AssessmentResult r = AdaptationAnalysisService().assess(ctx);
        EXPECT_EQ(r.risk_level, c.level) << c.name;
        EXPECT_EQ(r.risks, c.risks) << c.name;
        EXPECT_EQ(r.suggestions, c.suggestions) << c.name;
    }
}

TEST_F(AssessmentTest, OneRowPerProjectHoldingTheLatestResult) {
    set_requirement(5);
    set_source(123456);
    const AssessmentResult first = AdaptationAnalysisService().assess(ctx);
    EXPECT_NE(first.summary.find("授权正文约 123,456 字"), std::string::npos);
    // The lambda dereferences the query result at once, so assess must have stored the row by now.
    const auto row1 = write([&](db::Connection& c) {
        return *db::query_one<db::AdaptationAssessment>(c, "WHERE project_id = ?", ctx.project_id);
    });
    EXPECT_TRUE(row1.id.starts_with("ASM_"));
    EXPECT_EQ(row1.calculation_version, "CAPACITY_V2");

    // The second run has to update the row in place, keeping id and creation time. 123456 / 315 =
    // 391.9 gives an upper limit of 392, so 400 is over it, and with expansion off both risks are
    // stored.
    set_requirement(400);
    const AssessmentResult second = AdaptationAnalysisService().assess(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM adaptation_assessments"), 1);
    const auto row2 = write([&](db::Connection& c) {
        return *db::query_one<db::AdaptationAssessment>(c, "WHERE project_id = ?", ctx.project_id);
    });
    EXPECT_EQ(row2.id, row1.id);
    EXPECT_EQ(row2.created_at, row1.created_at);
    EXPECT_EQ(row2.target_episode_count, 400);
    EXPECT_EQ(row2.summary, second.summary);
    EXPECT_EQ(row2.risk_level, second.risk_level);
    EXPECT_EQ(row2.risks_json, "[\"目标 400 集高于建议上限 392 集，可能出现注水或节奏偏慢。\", "
                               "\"当前未允许安全扩展，额外集数缺少可靠素材来源。\"]");
    EXPECT_EQ(row2.suggestions_json, "[\"缩短目标集数，或由客户明确授权安全扩展。\"]");
}

} // namespace
} // namespace zorvan::test
