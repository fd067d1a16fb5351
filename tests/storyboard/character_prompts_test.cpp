/*
 * Pins the path from a character's dossier to the text of its picture. A state is picked from the
 * unit's context by ages and shared terms, its description is filtered down to visible facts, and
 * the result is set into a master or a state template. Further tests cover the cleaning of master
 * and asset prompts, the removal of identity lock wording, and the anchor, which repeats just what
 * the prompt does not say yet. Much of the cleaning works clause by clause, so the separators in
 * the inputs are part of each case.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// Passes on the reference it gets, so the service has to return a string that outlives the call,
// not a temporary.
const std::string& master_template(const std::string& kind) {
    return S::_character_master_template(kind);
}

TEST(CharacterStates, NumbersAgesAndRelativeYears) {
    // Ages come back in text order. 一九岁 is read digit by digit as 19, which _parse_age_years does
    // not do for 二五岁. 100 is left out.
    EXPECT_EQ(S::_ages_in_text("十五岁那年；二十三岁；两岁；一九岁；100岁；3 岁"),
              (std::vector<int>{15, 23, 2, 19, 3}));
    // 50 years is still accepted, 51 and zero are not.
    EXPECT_EQ(S::_relative_years_in_text("三年后，五十一年后，50年后，零年后"), (std::vector<int>{3, 50}));
    EXPECT_EQ(S::_small_chinese_number("二零"), 20);
    EXPECT_EQ(S::_small_chinese_number("十"), 10);
    EXPECT_EQ(S::_small_chinese_number("十二"), 12);
    EXPECT_EQ(S::_small_chinese_number("百"), std::nullopt);
    EXPECT_EQ(S::_small_chinese_number(" "), std::nullopt);
    // The label in front is not a term, and terms are lower-cased so that matching ignores letter
    // case.
    EXPECT_EQ(S::_character_state_terms("当前状态：A1"), (std::set<std::string>{"a1"}));
}

TEST(CharacterStates, BestStateForTheContext) {
    const Json grown = {{"possible_states", Json::array({"少年｜12岁，校服", "青年｜15岁，工作服"})}};
    // Three years after the youngest stage the dossier knows: 15, the second state by 100 points.
    EXPECT_EQ(S::_best_character_state(grown, "三年后，他回到家乡"), "青年｜15岁，工作服");
    // Here the age is stated outright and matches the first state directly; no years are added.
    EXPECT_EQ(S::_best_character_state(grown, "他今年12岁"), "少年｜12岁，校服");
    const Json injured = {{"possible_states", Json::array({"受伤｜左臂包扎", "受伤｜额头包扎"})}};
    EXPECT_EQ(S::_best_character_state(injured, "受伤"), "受伤｜左臂包扎"); // a tie: the earlier state
    const Json plain = {{"possible_states", Json::array({"校服｜白衬衣"})}};
    EXPECT_EQ(S::_best_character_state(plain, "白衬"), ""); // one shared term is not enough
    EXPECT_EQ(S::_best_character_state(Json::object(), "受伤"), "");
}

TEST(CharacterStates, AppearanceClausesAndUnitContext) {
    // The posture in front of 穿 is cut off inside its clause, so the uniform survives. Mood and
    // background go as whole clauses, and 穿越者 goes too although it contains the character 穿.
    EXPECT_EQ(
        S::_state_appearance_text(
            "生成六画面人物状态设定板，坐在书桌前低头写字穿白色校服，短发，眼神坚定，背景是教室，穿越者"),
        "穿白色校服，短发");
    const Json unit = {
        {"character_state_context", "第3集"},
        {"core_event", "林晚回家"},
        {"segments", Json::array({{{"image", "林晚推门"}, {"action", ""}, {"performance", "疲惫"}},
                                  {{"image", "雨夜"}}})}};
    // The order is state context, event, then the shots. Fields of the shots are joined by spaces,
    // the empty action leaves no gap, and the three blocks are closed with full stops.
    EXPECT_EQ(S::_character_state_context(unit), "第3集。林晚回家。林晚推门 疲惫 雨夜。");
}

TEST(CharacterPrompts, MasterSheetsFollowTheKind) {
    // With no age given, the general age clause is used. The empty style adds nothing in front, so
    // the template opens the sheet.
    const std::string animal = S::_character_sheet_prompt("橘色短毛，穿红色小马甲", "", false, "ANIMAL");
    EXPECT_EQ(animal,
              S::_join_prompt({master_template("ANIMAL"),
                               "基础年龄：以角色档案确定的年龄段为准，保持面部成熟度和身体发育比例稳定",
                               "橘色短毛，穿红色小马甲"}));
    // No kind is passed here; 机器人 in the description selects the mechanical template. Outer full
    // stops are stripped so that the separator added by joining does not matter.
    EXPECT_TRUE(text::starts_with(S::_character_sheet_prompt("银色机器人，胸口能源核心", "", false, ""),
                                  text::strip_chars(master_template("MECHANICAL"), "。")));
    // A null kind and a description of a woman lead to the ordinary character template, with the
    // style placed before it.
    const std::string adult =
        S::_character_sheet_prompt("中国女性，黑色长发", "国漫", false, Json(), "二十五岁");
    EXPECT_TRUE(text::starts_with(adult, "国漫。高精度极简角色设定板")) << adult;
    EXPECT_TRUE(text::contains(adult, "基础年龄：二十五岁，保持该年龄段")) << adult; // the age as written
    // An unknown kind falls back to the general sheet and does not fail.
    EXPECT_EQ(master_template("UNKNOWN"), S::CHARACTER_SHEET_TEMPLATE());
}

TEST(CharacterPrompts, StateSheets) {
    // Only the template: no current-appearance line.
    EXPECT_EQ(S::_character_state_prompt(S::CHARACTER_STATE_TEMPLATE(), "国漫厚涂。"),
              "国漫厚涂\n" + S::CHARACTER_STATE_TEMPLATE());
    // The third argument switches from the master sheet to the state sheet; the appearance then
    // comes before the template, under its own label.
    EXPECT_EQ(S::_character_sheet_prompt("25岁，白色衬衫，黑色西裤，黑色皮鞋", "", true),
              "当前剧情外观：25岁，白色衬衫，黑色西裤，黑色皮鞋\n" + S::CHARACTER_STATE_TEMPLATE());
    // A leading rule paragraph goes up to the first clause with an appearance marker.
    for (const std::string lead : {"请严格参照以下要求绘制。画面干净整洁。", "请生成六画面状态设定板。"}) {
        EXPECT_EQ(S::_clean_character_state_description(lead + "25岁，白色衬衫，黑色西裤，黑色皮鞋"),
                  "25岁；白色衬衫；黑色西裤；黑色皮鞋")
            << lead;
    }
    // 16岁 is the marker that starts the description; the text from the consistency rule on is cut.
    EXPECT_EQ(S::_clean_character_state_description("16岁，短发，校服。必须保持一致：五官"),
              "16岁；短发；校服");
    EXPECT_EQ(S::_clean_character_state_description("短发，校服"), ""); // no appearance marker at all
    EXPECT_EQ(S::_clean_character_state_description("请按要求生成"), "");

    // A field whose value is "none" says nothing to paint and goes, as does a comparison with the
    // master. An existing label is not doubled, and when nothing is left the label is not written
    // either.
    const std::vector<std::pair<std::string, std::string>> present = {
        {"短发，伤势：无，白色衬衫", "当前剧情外观：短发，白色衬衫"},
        {"伤势：无｜短发", "当前剧情外观：短发"},
        {"但同样短发，与母版一致", "当前剧情外观：短发"},
        {"短发；；校服", "当前剧情外观：短发，校服"},
        {"当前剧情外观：短发", "当前剧情外观：短发"},
        {"无伤势", ""},
    };
    for (const auto& [value, expected] : present) {
        EXPECT_EQ(S::_present_character_state_facts(value), expected) << value;
    }
}

TEST(CharacterPrompts, MasterPromptCleaning) {
    // Instruction, age, posture and sheet wording go while the facts stay. Commas inside a
    // sentence are kept, and what remains of separate sentences is joined with ；. The age is left
    // out here because the sheet has a clause of its own for it.
    EXPECT_EQ(S::_clean_character_master_prompt(
                  "请根据以下描述绘制。中国男性，黑色短发，脸型：方脸，高鼻梁，单眼皮，"
                  "身材修长挺拔，肩宽中等。基础年龄：25岁。坐姿端正，双手放膝。"
                  "人物身份母版；纯白背景"),
              "中国男性，黑色短发，脸型：方脸，高鼻梁，单眼皮，身材修长挺拔，肩宽中等；双手放膝");
    // Control clauses keep a face fact or a person; other control clauses go.
    EXPECT_EQ(S::_clean_character_master_prompt(
                  "青年男性，角色设定板。黑色短发，统一棚拍光。跨题材通用身份母版，清瘦"),
              "青年男性；黑色短发");
    // The growth clause is removed from inside a sentence without disturbing the facts on either
    // side of it.
    EXPECT_EQ(S::_clean_character_master_prompt("中国女性，后成长至成年，鹅蛋脸；身份锁定：不得换脸"),
              "中国女性，鹅蛋脸");
    // The rule is removed with the line break and the indent before it, so no blank line is left
    // behind.
    EXPECT_EQ(S::_strip_inline_negative_rules("木门，铜把手\n  必须保持一致：门牌"), "木门，铜把手");
    // Template wording at the front and the prohibition at the end go, and a sentence that occurs
    // twice is kept once.
    EXPECT_EQ(S::_clean_asset_prompt_text(
                  "无人纯场景参考图，横向构图，只画当前空间。木门、铜把手；木门、铜把手。避免出现：人物"),
              "木门、铜把手");
}

TEST(CharacterPrompts, StateFactsOfAnAsset) {
    // The preparation status tells about work, not about looks, so its label and value are both
    // dropped.
    EXPECT_EQ(S::_state_fact_text("【当前准备状态】待上传；屏幕亮起，必须保持一致：外形"), "屏幕亮起");
    // For a place, people are removed, including the remark that there are none. 无破损 also begins
    // with 无 but describes the place, so it stays.
    EXPECT_EQ(S::_state_fact_text("雨夜，人物坐在窗边，无人物，窗户半开，无破损", "location"),
              "雨夜，窗户半开，无破损");
    // Without the location type the person by the window is a valid fact; just the studio
    // background goes.
    EXPECT_EQ(S::_state_fact_text("雨夜，人物坐在窗边，纯白背景"), "雨夜，人物坐在窗边");

    const Json student = {
        {"possible_states", Json::array({{{"state_id", "学生时期"}, {"description", "16岁，短发，校服"}},
                                         {{"state_id", "工作后"}, {"description", "24岁，工装"}}})}};
    EXPECT_EQ(S::_descriptor_state_facts(student, "学生时期"), "16岁，短发，校服");
    // The state name may carry an addition: 工作后·车间 still finds 工作后.
    EXPECT_EQ(S::_descriptor_state_facts(student, "工作后·车间"), "24岁，工装");
    // With two states and no match there is no guess; the single state below is used even though
    // its name does not match.
    EXPECT_EQ(S::_descriptor_state_facts(student, "医院"), "");
    // possible_states may also be one plain string; the part before ｜ is the name and is not
    // returned as a fact.
    const Json single = {{"possible_states", "常服｜灰色毛衣"}};
    EXPECT_EQ(S::_descriptor_state_facts(single, "医院"), "灰色毛衣");
    EXPECT_EQ(S::_descriptor_state_facts("学生", "学生"), "");
}

TEST(CharacterPrompts, WearableStateFactsTakeClothingFromOneSource) {
    const Json descriptor = {{"name", "林晚"}, {"possible_states", Json::array({"学生｜16岁，短发，校服"})}};
    // The dossier's 校服 is replaced by the garments from the prompt, while age and hair stay, so
    // the sheet shows one outfit.
    EXPECT_EQ(S::_character_state_visual_facts(descriptor, "学生", "穿白色短袖衬衫、深蓝长裤、白色运动鞋"),
              "16岁，短发，穿白色短袖衬衫、深蓝长裤、白色运动鞋");
    // Garments without an appearance marker are not facts of their own.
    EXPECT_EQ(S::_character_state_visual_facts(descriptor, "学生", "白色短袖衬衫、深蓝长裤"),
              "16岁，短发，校服");
    // The dossier is null as well here, so no other source can step in.
    EXPECT_EQ(S::_character_state_visual_facts(Json(), "学生", "白色短袖衬衫、深蓝长裤"), "");
    // The unit's shots that show the character are a source too.
    const Json unit = {
        {"segments", Json::array({{{"image", "林晚穿黑色雨衣站在门口"}}, {{"image", "窗外雨夜"}}})}};
    // 窗外雨夜 matches the state name but does not show 林晚, so it is not used. From the shot that
    // does, the clothing is kept and the place is cut off.
    EXPECT_EQ(S::_character_state_visual_facts(Json(), "雨夜", "", unit, "林晚"), "林晚穿黑色雨衣");
}

TEST(CharacterPrompts, IdentityLockCoverageAndAnchors) {
    EXPECT_EQ(S::_strip_identity_lock_text(
                  "黑色短发。人物身份锁定：五官不变；不得换脸，保持原样。永久身份为青年男性，左眉痣"),
              "黑色短发。；保持原样。左眉痣");
    EXPECT_EQ(S::_strip_identity_lock_text("以已绑定的人物母版及已绑定参考图为准。短发"), "短发");

    const std::string long_text =
        "银灰色金属外壳上刻着细密的云纹和编号并在边缘镶嵌一圈暗红色宝石作为标记之用";
    // Guards the cases below: if the text had 36 characters or fewer, the shortened copy would
    // equal it and the length limit would go untested.
    ASSERT_GT(text::length(long_text), 36u);
    const std::string short_text = text::left(long_text, 36);
    // One changed character breaks two of the 35 character pairs, so 33 / 35, about 0.94, are
    // still shared. The full text of 37 characters shares just as much but is over the length
    // limit, so it must be found literally.
    const std::string changed_short = text::replace_all(short_text, "编号", "编码");
    EXPECT_TRUE(S::_fragment_covered_by(short_text, changed_short)); // shared bigrams over 0.55
    EXPECT_FALSE(S::_fragment_covered_by(long_text, text::replace_all(long_text, "编号", "编码")));
    // Spaces are ignored, and a fragment of several parts counts as covered when its parts are
    // found in another order. An empty fragment is covered by anything.
    EXPECT_TRUE(S::_fragment_covered_by("黑色 短发", "她有黑色短发"));
    EXPECT_TRUE(S::_fragment_covered_by("短发、校服", "校服整洁，短发"));
    EXPECT_TRUE(S::_fragment_covered_by("", "任何"));
    EXPECT_FALSE(S::_fragment_covered_by("abc", "xyz"));

    // Both features already stand in the prompt, so the anchor has nothing to add.
    EXPECT_EQ(S::_compose_consistency_anchor({"黑色短发；左眉尾小痣"}, "黑色短发，左眉尾小痣，白衬衫"), "");
    std::vector<Json> parts;
    std::string joined;
    for (int i = 1; i <= 15; ++i) {
        // The number makes the fragments differ, so none is dropped as a repeat. They have 17
        // characters, or 18 from the tenth on; six with their separators make 107, so the limit of
        // 120 falls inside the seventh, and all 15 together are longer than 220.
        std::string fragment = std::to_string(i) + "号银色耳钉位置固定不变的细节描述";
        parts.emplace_back(fragment + "。");
        joined += (joined.empty() ? "" : "、") + fragment;
    }
    const std::string anchor = S::_compose_consistency_anchor(parts);
    EXPECT_EQ(text::length(anchor), 120u);
    EXPECT_EQ(anchor, text::left(joined, 120)); // cut even inside a fragment
    EXPECT_EQ(text::length(S::_asset_anchor(parts)), 220u);
    // Lock wording, template wording and a fragment of a single character are no anchors.
    EXPECT_EQ(S::_compose_consistency_anchor({"身份锁定：五官；六画面设定板；门"}, ""), "");
}

TEST(CharacterPrompts, StillSheetTest) {
    // The role is compared without regard to letter case, and a master role decides by itself,
    // without any prompt text.
    EXPECT_TRUE(S::_is_still_sheet_prompt({{"asset_role", "prop_master"}}));
    // For this role the prompt has to contain the wording of a sheet; the next check adds it and
    // the answer changes.
    EXPECT_FALSE(
        S::_is_still_sheet_prompt({{"asset_role", "CHARACTER_TEMPLATE"}, {"image_prompt", "林晚，短发"}}));
    EXPECT_TRUE(S::_is_still_sheet_prompt(
        {{"asset_role", "CHARACTER_TEMPLATE"}, {"image_prompt", "一张六画面人物剧情状态设定板，短发"}}));
    // The text passed as second argument is what is judged; the template words in the key's own
    // prompt do not count then.
    EXPECT_FALSE(S::_is_still_sheet_prompt({{"image_prompt", "单件道具参考图"}}, "铜钥匙"));
    EXPECT_FALSE(S::_is_still_sheet_prompt(Json()));
}

} // namespace
} // namespace zorvan
