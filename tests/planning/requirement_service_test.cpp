/*
 * Checks how a requirement is turned into duration ranges and an episode count, validated and
 * stored. The first tests call the service's static functions on plain values: ranges are computed
 * from the input, then validation gets both the input and those ranges. The RequirementSaveTest
 * cases run the whole save against a real project and look at the stored row and the project
 * status, which a save may reset or leave alone depending on the stage reached.
 */
#include "planning/planning_fixture.h"
#include "services/planning/requirement_service.h"
#include "services/project/project_service.h"

#include <gtest/gtest.h>

namespace zorvan::test {
namespace {

// Leaves the minimum and maximum fields as valid_input has them, so the ranges come from the
// mode's defaults unless a test sets them.
RequirementInput input(const std::string& mode, int target, int seconds) {
    RequirementInput in = valid_input();
    in.duration_mode = mode;
    in.target_total_minutes = target;
    in.episode_duration_seconds = seconds;
    return in;
}

TEST(RequirementRanges, ByModeWithDoubleProducts) {
    struct Case {
        RequirementInput in;
        DurationRanges expected;
    };
    RequirementInput range_zero = input("RANGE", 30, 60);
    range_zero.min_total_minutes = 0; // 0 and missing take the defaults
    range_zero.min_episode_seconds = 50;
    // The four numbers are minimum and maximum total minutes, then minimum and maximum episode
    // seconds. In SMART the total spreads by 10 percent with the maximum rounded up, and the
    // episode by 15 seconds, capped at 600: 590 gives 575 and 600, not 605. FIXED pins both totals
    // to the target. In range_zero the 0 becomes 27, while the given 50 replaces the default 45.
    const Case cases[] = {
        {input("SMART", 50, 60), {45, 56, 45, 75}}, // 50 * 1.1 = 55.00000000000001
        {input("SMART", 90, 60), {81, 100, 45, 75}},   {input("SMART", 100, 60), {90, 111, 45, 75}},
        {input("SMART", 10, 60), {9, 11, 45, 75}},     {input("SMART", 20, 60), {18, 22, 45, 75}},
        {input("SMART", 30, 60), {27, 33, 45, 75}},    {input("SMART", 20, 600), {18, 22, 585, 600}},
        {input("SMART", 20, 590), {18, 22, 575, 600}}, {input("FIXED", 20, 60), {20, 20, 55, 68}},
        {input("FIXED", 20, 120), {20, 20, 110, 136}}, {input("FIXED", 20, 590), {20, 20, 542, 600}},
        {input("FIXED", 20, 10), {20, 20, 15, 23}},    {range_zero, {27, 33, 50, 75}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequirementService::normalized_duration_ranges(c.in), c.expected)
            << c.in.duration_mode << " " << c.in.target_total_minutes << " min "
            << c.in.episode_duration_seconds << " s";
    }
}

TEST(RequirementRanges, EpisodeCountEstimate) {
    // The arguments are target minutes, episode seconds, then minimum and maximum minutes. 18 × 60
    // / 45 is exactly 24, 20 × 60 / 45 is 26.67 and becomes 27, and 22 × 60 / 45 is 29.33 and is
    // rounded up to 30.
    EXPECT_EQ(RequirementService::estimate_episode_range(20, 45, 18, 22), (EpisodeCountRange{24, 27, 30}));
    // Non-positive inputs still give at least one episode.
    EXPECT_EQ(RequirementService::estimate_episode_range(0, 0, 0, 0), (EpisodeCountRange{1, 1, 1}));
    EXPECT_EQ(RequirementService::estimate_episode_range(50, 60, 45, 56), (EpisodeCountRange{45, 50, 56}));
}

TEST(RequirementValidation, FirstFailureWinsWithTheUsersMessage) {
    struct Case {
        const char* name;
        RequirementInput in;
        std::string message;
    };
    // Starts from a valid input each time, so a case fails only through the fields it changes.
    auto with = [](auto change) {
        RequirementInput in = valid_input();
        change(in);
        return in;
    };
    const Case cases[] = {
        {"blank request first", with([](RequirementInput& in) {
             // The request holds only blanks, among them the full-width space U+3000, which must
             // count as blank too. The other three fields are also wrong, so the expected message
             // shows that the request is checked before them.
             in.raw_request = " \u3000\n";
             in.target_total_minutes = 0;
             in.adaptation_type = "X";
             in.duration_mode = "X";
         }),
         "请填写客户的原始需求。"},
        {"target", with([](RequirementInput& in) { in.target_total_minutes = 0; }), "目标总时长必须大于 0。"},
        {"seconds", with([](RequirementInput& in) { in.episode_duration_seconds = 0; }),
         "单集时长必须大于 0。"},
        {"mode", with([](RequirementInput& in) { in.duration_mode = "smart"; }), "时长规划模式无效。"},
        {"total range", with([](RequirementInput& in) {
             // Both bounds are explicit and in order; it is the target of 30 that lies outside 10
             // to 20.
             in.duration_mode = "RANGE";
             in.target_total_minutes = 30;
             in.min_total_minutes = 10;
             in.max_total_minutes = 20;
         }),
         "成片总时长为30分钟，但当前允许范围是10—20分钟。请调整总时长或高级范围。"},
        {"fixed 10 s", with([](RequirementInput& in) {
             // FIXED raises the lower bound to 15, as in the ranges test, so a length of 10 falls
             // outside its own computed range of 15 to 23.
             in.duration_mode = "FIXED";
             in.episode_duration_seconds = 10;
         }),
         "建议单集时长为10秒，但当前允许范围是15—23秒。请调整建议时长或高级范围。"},
        {"episode range bounds", with([](RequirementInput& in) {
             // The length of 60 still lies inside the range, so only the 600 limit can reject
             // this. An explicit maximum must therefore reach validation uncapped, unlike the
             // computed SMART one.
             in.duration_mode = "RANGE";
             in.max_episode_seconds = 650;
         }),
         "单集时长范围必须在15至600秒之间。"},
        {"adaptation type", with([](RequirementInput& in) { in.adaptation_type = "compression"; }),
         "改编类型无效。"},
        {"retention", with([](RequirementInput& in) { in.plot_retention = "NONE"; }), "剧情保留程度无效。"},
        {"dialogue", with([](RequirementInput& in) { in.dialogue_level = "NONE"; }), "对白强度无效。"},
        {"narration", with([](RequirementInput& in) { in.narration_level = "FULL"; }), "旁白设置无效。"},
        {"action emphasis", with([](RequirementInput& in) { in.action_emphasis = "EPIC"; }),
         "动作与战斗表现设置无效。"},
        {"pacing", with([](RequirementInput& in) { in.pacing = "QUICK"; }), "节奏要求无效。"},
    };
    for (const auto& c : cases) {
        // Computed outside error_of, so it must not throw even for a zero target or an unknown
        // mode; rejecting those is left to _validate.
        const auto ranges = RequirementService::normalized_duration_ranges(c.in);
        EXPECT_EQ(error_of([&] { RequirementService::_validate(c.in, ranges); }), c.message) << c.name;
    }
    // The edge lengths pass: 600 s and 590 s in SMART, RANGE with a zero minimum total.
    for (int seconds : {600, 590}) {
        // These pass because the computed maximum stops at 600; 615 or 605 would break the upper
        // limit.
        const auto in = input("SMART", 20, seconds);
        EXPECT_NO_THROW(
            RequirementService::_validate(in, RequirementService::normalized_duration_ranges(in)));
    }
    auto zero_min = input("RANGE", 20, 60);
    zero_min.min_total_minutes = 0;
    EXPECT_NO_THROW(
        RequirementService::_validate(zero_min, RequirementService::normalized_duration_ranges(zero_min)));
}

// Adds nothing to the fixture; it gives the save tests a suite name of their own.
class RequirementSaveTest : public PlanningTest {};

TEST_F(RequirementSaveTest, StoresComputedRangesAndCountAndKeepsTheIdOnResave) {
    RequirementInput in = input("RANGE", 20, 45);
    in.raw_request = "  保留主线\n";
    in.min_total_minutes = 0; // stored as the default, never the raw 0
    in.max_total_minutes = 25;
    in.action_emphasis = "SHOWCASE";
    const db::Requirement first = save_requirement(in);
    EXPECT_TRUE(first.id.starts_with("REQ_"));
    EXPECT_EQ(first.id.size(), 16u);
    EXPECT_EQ(first.raw_request, "保留主线");
    // 20 minutes are 1200 seconds, and 1200 / 45 is 26.67, stored as 27.
    EXPECT_EQ(first.estimated_episode_count, 27);
    EXPECT_EQ(first.min_total_minutes, 18);
    EXPECT_EQ(first.max_total_minutes, 25);
    EXPECT_EQ(first.min_episode_seconds, 30);
    EXPECT_EQ(first.max_episode_seconds, 60);
    EXPECT_EQ(project_status(), "REQUIREMENTS_CONFIRMED");

    // Moves the project past step 2 so that the next save has a status to reset.
    exec("UPDATE projects SET project_status = 'EPISODE_PLAN_CONFIRMED'");
    RequirementInput again = input("SMART", 50, 60);
    again.pacing = "SLOW";
    const db::Requirement second = save_requirement(again);
    EXPECT_EQ(second.id, first.id);
    // The comparison is strict, so two saves in quick succession must still get different times.
    EXPECT_GT(second.updated_at, first.updated_at);
    EXPECT_EQ(project_status(), "REQUIREMENTS_CONFIRMED");

    // Reads the row back instead of relying on the object save returned. SHOWCASE from the first
    // save must be gone, since a resave replaces the optional fields as well.
    const auto stored = RequirementService().get(ctx);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, first.id);
    EXPECT_EQ(stored->created_at, first.created_at);
    EXPECT_EQ(stored->max_total_minutes, 56);
    EXPECT_EQ(stored->pacing, "SLOW");
    EXPECT_EQ(stored->estimated_episode_count, 50);
    EXPECT_EQ(stored->action_emphasis, "AUTO");
    EXPECT_EQ(count("SELECT COUNT(*) FROM requirements"), 1);
}

TEST_F(RequirementSaveTest, SavingAgainKeepsAProjectAtTheStoryboardAtStepSeven) {
    // Every status the storyboard stage writes (and the two earlier versions wrote) stays; the project
    // opens at step 7 again.
    for (const char* status : {"STORYBOARD_ASSET_STARTED", "STORYBOARD_ASSET_READY", "STORYBOARD_COMPLETED",
                               "ASSET_LIBRARY_READY", "ASSET_EXTRACTION_STARTED"}) {
        SCOPED_TRACE(status);
        // Sets the status directly, without running the stages that lead to it.
        exec(std::string("UPDATE projects SET project_status = '") + status + "'");
        ASSERT_EQ(ProjectService().get_resume_step(ctx), 7);
        RequirementInput edited = valid_input();
        edited.raw_request += "，加强反转";
        save_requirement(edited);
        // Unlike EPISODE_PLAN_CONFIRMED in the test above, these statuses must survive a save.
        EXPECT_EQ(project_status(), status);
        EXPECT_EQ(ProjectService().get_resume_step(ctx), 7);
        // A save stores the request trimmed, so the expected text is trimmed the same way.
        EXPECT_EQ(RequirementService().get(ctx)->raw_request, text::trim(edited.raw_request));
    }
}

TEST_F(RequirementSaveTest, InvalidInputWritesNothing) {
    EXPECT_FALSE(RequirementService().get(ctx));
    RequirementInput bad = valid_input();
    bad.pacing = "QUICK";
    EXPECT_EQ(error_of([&] { save_requirement(bad); }), "节奏要求无效。");
    EXPECT_FALSE(RequirementService().get(ctx));
    // The status is untouched as well, so validation has to finish before the first write.
    EXPECT_EQ(project_status(), "NEW");
}

} // namespace
} // namespace zorvan::test
