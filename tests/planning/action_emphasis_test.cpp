/*
 * Checks the wording of the action emphasis choice: its labels, and the prompt paragraph put
 * together from a value and a stage. An unknown value has an empty label, yet in the paragraph it
 * falls back to AUTO.
 */
#include "services/planning/action_emphasis.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

TEST(ActionEmphasis, LabelsDropTheRecommendedSuffix) {
    EXPECT_EQ(ACTION_EMPHASIS_OPTIONS().front().first, "智能判断（推荐）");
    EXPECT_EQ(ACTION_EMPHASIS_LABEL("AUTO"), "智能判断");
    EXPECT_EQ(ACTION_EMPHASIS_LABEL("SHOWCASE"), "重点展现技巧");
    EXPECT_EQ(ACTION_EMPHASIS_LABEL("OTHER"), "");
    EXPECT_EQ(ACTION_EMPHASIS_VALUES().size(), 4u);
}

TEST(ActionEmphasis, ParagraphByValueAndStage) {
    const std::string common = "【动作与战斗表现】只能表现授权原文真实存在的动作、追逐或战斗，不得因为选择该"
                               "档位而新增战斗、能力、招式、武器、胜负或伤势。";
    // The lower-case value still selects the concise text, and the "script" stage adds the closing
    // sentence about ACTION beats.
    const std::string concise = action_emphasis_instruction("concise", "script");
    EXPECT_EQ(concise,
              common +
                  "采用简洁推进：保留起因、关键攻防、转折、结果与必要代价，压缩重复交手和不改变局势的动作。"
                  "剧本必须把动作拆成按表演先后可拍摄的ACTION节拍，减少战斗中的解释性对白。\n");
    // Unknown and empty values read as AUTO; an unknown stage adds no stage sentence.
    const std::string auto_other = action_emphasis_instruction("", "other");
    EXPECT_EQ(auto_other, action_emphasis_instruction("FIERCE", "other"));
    EXPECT_NE(auto_other.find("采用智能判断"), std::string::npos);
    // Ending on these words shows that no stage sentence follows the AUTO text.
    EXPECT_TRUE(auto_other.ends_with("之间选择。\n"));
    EXPECT_NE(action_emphasis_instruction("SHOWCASE", "planning").find("分集时按动作复杂度分配时长"),
              std::string::npos);
}

} // namespace
} // namespace zorvan
