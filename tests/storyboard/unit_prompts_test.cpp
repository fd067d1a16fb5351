/*
 * Exercises the static prompt builders and the patch merger of StoryboardAssetService against one
 * small three-unit plan. Fixture functions build the plan, style card, asset card and stored unit,
 * and the tests compare generated text with golden strings or parse single JSON lines back out of
 * it. The later tests follow an optimisation answer: refusal with a fixed message, merging into a
 * copy of the stored unit, then normalisation to a shorter length. Expected strings depend on the
 * fixture wording and on the script from test::storyboard_script, so a change to either must be
 * carried through to the literals.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/json_text.h"
#include "core/text.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvan {
namespace unit_prompts_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// Held as std::string so that an id can bind to the const std::string& pack parameters, be stored
// in Json and serve as a default argument.
const std::string STANDARD(S::RULE_PACK_ID);
const std::string LENS(S::LENS_ENHANCED_RULE_PACK_ID);
const std::string THIRTY(S::NARRATIVE_30S_RULE_PACK_ID);

// The three units differ on purpose. Unit 2 has an empty opening_state and lists one beat id while
// its range runs to S2-B2; unit 3 has a null ending_state and lacks both duration_seconds and
// source_beat_range. Several expectations below rest on exactly these gaps, so filling one in
// would remove the edge case it feeds.
Json plan() {
    return Json{{"coverage_items", Json::array({
                                       Json{{"unit_index", 1},
                                            {"core_event", "林晚发现旧钥匙"},
                                            {"script_evidence", "一把旧钥匙从相册里滑落。"},
                                            {"opening_state", "林晚坐在书桌前"},
                                            {"ending_state", "钥匙落在地上"},
                                            {"duration_seconds", 10},
                                            {"source_scene_nos", Json::array({1})},
                                            {"source_beat_ids", Json::array({"S1-B1", "S1-B2"})},
                                            {"source_beat_range", Json::array({"S1-B1", "S1-B2"})}},
                                       Json{{"unit_index", 2},
                                            {"core_event", "林晚出门找书店"},
                                            {"script_evidence", "林晚走在老街上，雨刚停。"},
                                            {"opening_state", ""},
                                            {"ending_state", "林晚站在书店门口"},
                                            {"duration_seconds", 10},
                                            {"source_scene_nos", Json::array({2})},
                                            {"source_beat_ids", Json::array({"S2-B1"})},
                                            {"source_beat_range", Json::array({"S2-B1", "S2-B2"})}},
                                       Json{{"unit_index", 3},
                                            {"core_event", "钥匙打开木箱"},
                                            {"script_evidence", "钥匙转动，往事被打开。"},
                                            {"opening_state", "阁楼"},
                                            {"ending_state", nullptr},
                                            {"source_scene_nos", Json::array({3})},
                                            {"source_beat_ids", Json::array({"S3-B1", "S3-B2"})}},
                                   })}};
}

// Takes the one-based unit_index, so valid arguments are 1 to 3; there is no range check. The plan
// is a static local because the function returns a reference into it, which would dangle if the
// plan were a temporary.
const Json& item(int index) {
    static const Json p = plan();
    return p["coverage_items"][index - 1];
}

// The empty era is deliberate: the unit prompts print it as an empty string, while the
// optimisation request leaves the key out.
Json dossier() {
    return Json{{"style_profile",
                 {{"genre", "都市悬疑"},
                  {"era", ""},
                  {"visual_style", "水彩质感"},
                  {"color_system", "冷色调"},
                  {"material_system", "纸张与木头"}}}};
}

Json cards() {
    return Json::array({Json{{"asset_id", "CHR_LIN"}, {"asset_type", "CHARACTER"}, {"name", "林晚"}}});
}

// Passed as the next episode; the previous one is an empty object in these calls, so the prompts
// show one filled and one empty side.
const Json FOLLOWING = {{"episode_index", 2}, {"title", "书店"}};

// Fixes all inputs except unit, rule pack and variant, so two calls that differ in one argument
// show exactly what that argument adds to the text.
std::string single_prompt(int index, const std::string& pack = STANDARD, const std::string& variant = "") {
    return S::_unit_user_prompt("雨夜书店", test::storyboard_script(), Json::object(), FOLLOWING, dossier(),
                                cards(), plan(), item(index), 10, pack, "V3", variant);
}

// The one-line JSON that follows a label on its own line of the prompt.
Json json_after(const std::string& prompt, const std::string& label) {
    // Takes the first occurrence, so the label must be unique or come first in the prompt. The
    // JSON has to start on the label's own line: with a newline right after the label, the text
    // handed to the parser would be empty.
    auto at = prompt.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    // The expectation above does not stop the function, and a fatal ASSERT cannot be used where a
    // value is returned. Without this exit, adding the label size to npos would wrap round to a
    // small, wrong offset.
    if (at == std::string::npos) {
        return nullptr;
    }
    at += label.size();
    // On the last line find gives npos; npos - at is still larger than the remaining text, and
    // substr clamps it to the end.
    return json_text::loads(prompt.substr(at, prompt.find('\n', at) - at));
}

// Unit 2 is used for the golden text because it has neighbours on both sides and an empty opening
// state.
TEST(StoryboardUnitPrompts, ShortUnitGolden) {
    // The beat line shows S2-B1 and S2-B2 although the unit's source_beat_ids holds just S2-B1, so
    // the range decides here. Neighbours are cut down to index, event and states: the previous
    // unit carries its ending state, the next one its opening state alone, because unit 3's ending
    // is null.
    const std::string head =
        "【当前项目】雨夜书店\n"
        "【当前集】第1集｜旧钥匙\n"
        "【当前单元】第2/3个，实际10秒\n"
        "【对应剧本场景】[2]\n"
        "【对应剧本节拍】[\"S2-B1\", \"S2-B2\"]\n"
        "【本单元唯一核心事件】林晚出门找书店\n"
        "【剧本覆盖依据】林晚走在老街上，雨刚停。\n"
        "【指定开场状态】\n"
        "【指定结尾状态】林晚站在书店门口\n"
        "【上一单元目标状态】{\"unit_index\": 1, \"core_event\": \"林晚发现旧钥匙\", \"opening_state\": "
        "\"林晚坐在书桌前\", "
        "\"ending_state\": \"钥匙落在地上\"}\n"
        "【下一单元目标状态】{\"unit_index\": 3, \"core_event\": \"钥匙打开木箱\", \"opening_state\": "
        "\"阁楼\"}\n"
        "\n"
        "【上一集连续状态】\n"
        "{}\n"
        "\n"
        "【下一集衔接提示】\n"
        "{\"episode_index\": 2, \"title\": \"书店\"}\n"
        "\n"
        "【本剧精简画风卡】\n"
        "{\"genre\": \"都市悬疑\", \"era\": \"\", \"visual_style\": \"水彩质感\", \"color_system\": "
        "\"冷色调\", "
        "\"material_system\": \"纸张与木头\"}\n"
        "\n"
        "【当前单元相关资产】\n"
        "[{\"asset_id\": \"CHR_LIN\", \"asset_type\": \"CHARACTER\", \"name\": \"林晚\"}]\n"
        "\n"
        "以上资料已经过软件筛选，只生成当前单元。外形由参考图锁定。";
    std::string prompt = single_prompt(2);
    // Compares the opening part exactly; the long instruction text after it is checked through a
    // few key phrases and its closing sentence, so other wording there can change without breaking
    // the test.
    EXPECT_EQ(prompt.substr(0, head.size()), head);
    for (const char* point : {"scene_transition填写回忆或画面转场", "scene_transition填写物理场景转场",
                              "NEW新场景", "不得只写上衣、下装、鞋袜"}) {
        EXPECT_NE(prompt.find(point), std::string::npos) << point;
    }
    EXPECT_TRUE(text::ends_with(prompt, "不写人物评价，也不要特写尚未发生的事情。"));

    // The lens-enhanced pack and the English variant append their instructions directly.
    EXPECT_EQ(single_prompt(2, LENS), prompt + S::_lens_user_instruction());
    // Order matters: the lens instruction comes first and the English one after it, with no
    // separator between them.
    EXPECT_EQ(single_prompt(2, LENS, "h3_en"),
              prompt + S::_lens_user_instruction() + S::_h3_en_user_instruction());

    // Empty neighbour contexts at both ends; an empty opening state leaves its key out.
    std::string first = single_prompt(1);
    EXPECT_EQ(json_after(first, "【上一单元目标状态】"), Json::object());
    // Unit 2 seen as a neighbour has no opening_state key at all, whereas its own prompt still
    // prints the opening label with nothing after it.
    EXPECT_EQ(
        json_after(first, "【下一单元目标状态】"),
        (Json{{"unit_index", 2}, {"core_event", "林晚出门找书店"}, {"ending_state", "林晚站在书店门口"}}));
    std::string last = single_prompt(3);
    EXPECT_EQ(json_after(last, "【下一单元目标状态】"), Json::object());
    // Unit 3 has no duration_seconds in the plan, yet the heading still states 10 seconds. The
    // total of 3 matches the number of coverage items.
    EXPECT_NE(last.find("【当前单元】第3/3个，实际10秒\n"), std::string::npos);
    // A null item yields an empty object, the same result that the first and last unit show for
    // their absent neighbour.
    EXPECT_EQ(S::_compact_coverage_context(nullptr), Json::object());
}

// Checks that the 30-second pack switches the general builder to a separate layout, then compares
// that layout in full rather than by prefix.
TEST(StoryboardUnitPrompts, ThirtySecondFactCards) {
    const Json script = test::storyboard_script();
    // The beat ids are out of script order and include S9-B9, for which no fact card is expected,
    // to test both ordering and unmatched ids.
    Json thirty = {{"unit_index", 1},
                   {"core_event", "林晚寻找外婆的秘密"},
                   {"script_evidence", "她推开旧书店的门"},
                   {"opening_state", "房间"},
                   {"ending_state", "书店"},
                   {"duration_seconds", 30},
                   {"source_scene_nos", Json::array({1, 2})},
                   {"source_beat_ids", Json::array({"S2-B2", "S9-B9", "S1-B1"})}};
    // A plan with one unit gives the 1/1 heading and empty objects for both neighbours.
    Json thirty_plan = {{"coverage_items", Json::array({thirty})}};
    // The h3_en variant is passed here, but the 30-second builder compared below takes no variant.
    // Equality therefore shows that the variant adds nothing to this pack's prompt.
    std::string prompt = S::_unit_user_prompt("雨夜书店", script, Json::object(), Json::object(), dossier(),
                                              cards(), thirty_plan, thirty, 30, THIRTY, "V3", "h3_en");
    EXPECT_EQ(prompt, S::_unit_user_prompt_30s("雨夜书店", script, Json::object(), Json::object(), dossier(),
                                               cards(), thirty_plan, thirty, 30, "V3"));

    Json ledger = S::_script_beat_ledger(script);
    Json facts = Json::array();
    // The ids form the outer loop so that the cards follow the unit's order, S2-B2 before S1-B1,
    // and not the order of the ledger.
    for (const char* id : {"S2-B2", "S1-B1"}) {
        for (const auto& row : ledger) {
            if (row["beat_id"] == id) {
                facts.push_back(row);
            }
        }
    }
    // Guards the comparison below: if the script fixture lost one of these beats, the expected
    // text would shrink along with the prompt and the test could pass without checking any card.
    ASSERT_EQ(facts.size(), 2u);
    // The beat line keeps all three ids as given, S9-B9 included, while the fact cards cover the
    // two matched ones. The style and asset cards are dumped on the label's line, unlike in the
    // short prompt.
    const std::string expected =
        "【当前项目】雨夜书店\n【当前集】第1集｜旧钥匙\n【当前单元】第1/1个，实际30秒\n"
        "【分镜规则】沿用30秒叙事规则；尾段不得补时、拉长或新增剧情\n"
        "【对应剧本场景】[1, 2]\n【对应剧本节拍】[\"S2-B2\", \"S9-B9\", \"S1-B1\"]\n"
        "【唯一叙事目标】林晚寻找外婆的秘密\n【准确剧本依据】她推开旧书店的门\n"
        "【指定开场状态】房间\n【指定结尾状态】书店\n【上一单元】{}\n【下一单元】{}\n"
        "【本单元逐节拍事实卡】" +
        json_text::dumps(facts) + "\n【本剧精简画风卡】" + json_text::dumps(dossier()["style_profile"]) +
        "\n【本单元标准资产卡】" + json_text::dumps(cards()) +
        "\n\n【上一集连续状态】{}\n【下一集衔接提示】{}\n"
        "以上资料已经过软件筛选，只生成当前单元。外形由参考图锁定。每段只写画面站位、可执行动作和运镜；同一场"
        "景只换机位。";
    EXPECT_EQ(prompt, expected);
}

// Sends all three units through one prompt, so the per-unit facts move into a JSON list of task
// cards that can be parsed and checked field by field.
TEST(StoryboardUnitPrompts, BatchOfThree) {
    Json items = plan()["coverage_items"];
    auto batch = [&](const std::string& pack) {
        return S::_unit_batch_user_prompt("雨夜书店", test::storyboard_script(), Json::object(), FOLLOWING,
                                          dossier(), cards(), plan(), items, pack, 10, "");
    };
    std::string standard = batch(STANDARD);
    EXPECT_TRUE(text::starts_with(
        standard, "【当前项目】雨夜书店\n【当前集】第1集｜旧钥匙\n【本批任务】按任务卡顺序生成3个"
                  "相互独立的10秒分镜单元；units必须与任务卡数量相同、unit_index原样返回，"
                  "不能合并成30秒单元。\n【分镜任务卡】"));
    Json tasks = json_after(standard, "【分镜任务卡】");
    // Fatal on purpose: the lines below index tasks 0 to 2, which must exist.
    ASSERT_EQ(tasks.size(), 3u);
    // Collected into a vector because comparing vectors is sensitive to order; comparing key sets
    // would miss a change in the order the model reads.
    Strings keys;
    for (auto it = tasks[0].begin(); it != tasks[0].end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys,
              (Strings{"unit_index", "duration_seconds", "core_event", "script_evidence", "source_scene_nos",
                       "source_beat_ids", "opening_state", "ending_state", "previous_unit", "next_unit"}));
    // The first task has no predecessor and the last no successor; both get an empty object
    // instead of a missing key, so the cards keep the same shape.
    EXPECT_EQ(tasks[0]["previous_unit"], Json::object());
    EXPECT_EQ(tasks[1]["previous_unit"]["unit_index"], 1);
    EXPECT_EQ(tasks[2]["next_unit"], Json::object());
    // Unit 3 supplies neither value: the missing duration becomes 10, the length passed for the
    // batch, and the null ending becomes an empty string.
    EXPECT_EQ(tasks[2]["duration_seconds"], 10);
    EXPECT_EQ(tasks[2]["ending_state"], "");
    EXPECT_EQ(json_after(standard, "【跨集承接】"),
              (Json{{"previous_episode", Json::object()}, {"next_episode", FOLLOWING}}));
    EXPECT_NE(standard.find(
                  "\n每个unit必须独立连续覆盖自己的0至duration_seconds。每个10秒unit优先使用1至3个镜头段，"
                  "最多只允许一次明确物理场景转场；"),
              std::string::npos);
    EXPECT_NE(standard.find("每段只写用到的人物站位、动作和运镜；"), std::string::npos);
    EXPECT_TRUE(text::ends_with(standard,
                                "asset_bindings只返回asset_id、asset_type、name、decision、state_name；"
                                "不要输出资产长提示词、负面词或解释，软件会从本地视觉档案补齐。"));

    // The lens pack replaces the pacing sentence instead of adding to it. The two checks for
    // absence matter because the standard limit of 1 to 3 segments would contradict the 2 to 6
    // asked for here.
    std::string lens = batch(LENS);
    EXPECT_NE(
        lens.find("0至duration_"
                  "seconds。当前是镜头语言强化：按剧情密度用2至6段，默认四段骨架，不要机械限制为1至3段；"
                  "最多只允许一次明确物理场景转场。"),
        std::string::npos);
    EXPECT_EQ(lens.find("优先使用1至3个镜头段"), std::string::npos);
    EXPECT_EQ(lens.find("每段只写用到的"), std::string::npos);
    EXPECT_TRUE(text::ends_with(lens, "软件会从本地视觉档案补齐。" + S::_lens_user_instruction()));
}

// A stored 10-second unit with four segments, bindings and a manual prompt override.
Json stored_unit() {
    Json unit = {{"unit_index", 1},
                 {"title", "雨夜寻钥"},
                 {"duration_seconds", 10},
                 {"rule_duration_seconds", 10},
                 {"rule_pack_id", STANDARD},
                 {"core_event", "林晚发现旧钥匙"},
                 {"opening_continuity", "林晚坐在书桌前"},
                 {"ending_continuity", "钥匙落在地上"},
                 {"segments", Json::array()},
                 {"asset_bindings", Json::array({Json{{"asset_id", "CHR_LIN"},
                                                      {"asset_type", "CHARACTER"},
                                                      {"name", "林晚"},
                                                      {"decision", "REUSE"}}})},
                 {"unit_quality_advisories", Json::array({Json{{"code", "NARRATIVE_DENSITY"}}})},
                 {"manual_prompt_override", "手改的分镜词"}};
    // The ranges are contiguous and cover 0 to 10, matching duration_seconds. Four segments are
    // enough to patch one in the middle, leave one out, or name a fifth that does not exist.
    const std::vector<std::pair<double, double>> times = {{0, 2}, {2, 5}, {5, 8}, {8, 10}};
    for (std::size_t i = 0; i < times.size(); ++i) {
        // The numbered image and action texts keep segments distinguishable; the refusal case for
        // unchanged values relies on the first image being 画面1.
        unit["segments"].push_back(Json{{"start_sec", times[i].first},
                                        {"end_sec", times[i].second},
                                        {"image", "画面" + std::to_string(i + 1)},
                                        {"action", "动作" + std::to_string(i + 1)},
                                        {"camera", "中景"},
                                        {"audio", "环境声"},
                                        {"performance", "平静"},
                                        {"scene_id", "SCENE_1"},
                                        {"scene_name", "林晚的房间"},
                                        {"scene_transition", ""},
                                        {"source_beat_ids", Json::array({"S1-B1"})}});
    }
    return unit;
}

// The default title equals the stored one, so it does not count as a change by itself. Keys in
// extra are merged last and win: passing a title replaces the default, and passing asset_bindings
// turns the answer into one that must be refused.
Json patches(Json list, Json extra = Json::object()) {
    Json answer = {{"title", "雨夜寻钥"}, {"segment_patches", std::move(list)}};
    answer.update(extra);
    return answer;
}

// Carries no content field, so whether it changes anything depends on the target length: at 8
// seconds the times are needed, at 10 they have no effect.
Json timed_patch(int index, double start, double end) {
    return Json{{"segment_index", index}, {"start_sec", start}, {"end_sec", end}};
}

TEST(StoryboardUnitPrompts, PatchRefusals) {
    // A complete retiming to 8 seconds. Each variant below breaks it in one respect, so its
    // refusal can be put down to that one defect.
    const Json all_eight =
        Json::array({timed_patch(1, 0, 2), timed_patch(2, 2, 4), timed_patch(3, 4, 6), timed_patch(4, 6, 8)});
    Json missing_one = all_eight;
    // Erases by zero-based position, so the patch for segment 3 disappears.
    missing_one.erase(2);
    Json untimed = all_eight;
    untimed[1].erase("end_sec");
    Json flagged = all_eight;
    // A boolean must not pass as the number 1 or 0 when times are read.
    flagged[0]["start_sec"] = true;
    struct Case {
        std::string label;
        Json answer;
        int target;
        std::string message;
    };
    const std::string whole = "AI智能优化返回了完整单元，系统已拒绝覆盖原分镜。";
    const std::string none = "AI智能优化没有返回镜头段补丁。";
    const std::string bad_index = "AI智能优化的镜头段序号无效。";
    const std::string out_of_range = "AI智能优化试图修改不存在或重复的镜头段。";
    const std::string unchanged = "AI智能优化没有产生可验证的有效修改，原分镜已保留。";
    // Target 10 equals the stored length and 8 asks for retiming, so the same kind of patch meets
    // different rules. At 10, new times alone count as no change; at 8, each of the four segments
    // needs a valid pair. Unit-like content is refused even beside a segment_patches list or
    // inside a result wrapper. In the same-values case " 画面1 " is trimmed to the stored text and
    // the empty scene_name is ignored, which leaves nothing to apply.
    const std::vector<Case> cases = {
        {"units", Json{{"units", Json::array({stored_unit()})}}, 10, whole},
        {"wrapped unit", Json{{"result", {{"unit", stored_unit()}, {"segment_patches", Json::array()}}}}, 10,
         whole},
        {"bindings", patches(Json::array(), {{"asset_bindings", Json::array()}}), 10, whole},
        {"no patch list", Json{{"title", "新标题"}}, 10, none},
        {"patch mapping", Json{{"segment_patches", Json::object()}}, 10, none},
        {"not a mapping", patches(Json::array({"第2段"})), 10, "AI智能优化返回了无效的镜头段补丁。"},
        {"word index", patches(Json::array({Json{{"segment_index", "二"}, {"image", "新"}}})), 10, bad_index},
        {"fraction text", patches(Json::array({Json{{"segment_index", "1.5"}, {"image", "新"}}})), 10,
         bad_index},
        {"missing index", patches(Json::array({Json{{"image", "新"}}})), 10, out_of_range},
        {"segment 5 of 4", patches(Json::array({Json{{"segment_index", 5}, {"image", "新"}}})), 10,
         out_of_range},
        {"segment 2 twice",
         patches(Json::array(
             {Json{{"segment_index", 2}, {"image", "新"}}, Json{{"segment_index", 2}, {"image", "又新"}}})),
         10, out_of_range},
        {"empty camera", patches(Json::array({Json{{"segment_index", 1}, {"camera", " "}}})), 10,
         "AI智能优化不能清空镜头画面、动作或运镜。"},
        {"null image", patches(Json::array({Json{{"segment_index", 1}, {"image", nullptr}}})), 10,
         "AI智能优化不能清空镜头画面、动作或运镜。"},
        {"retimed without times", patches(untimed), 8, "调整时长时镜头补丁必须包含有效时间范围。"},
        {"retimed with a flag", patches(flagged), 8, "调整时长时镜头补丁必须包含有效时间范围。"},
        {"retimed missing a segment", patches(missing_one), 8, "调整单元时长必须返回全部镜头段的时间补丁。"},
        {"times alone", patches(Json::array({timed_patch(2, 2, 6)})), 10, unchanged},
        {"same values",
         patches(Json::array({Json{{"segment_index", 1}, {"image", " 画面1 "}, {"scene_name", ""}}})), 10,
         unchanged},
        {"nothing", patches(Json::array()), 10, unchanged},
    };
    const Json stored = stored_unit();
    for (const auto& c : cases) {
        // The call's result is dropped; error_of supplies the message for the comparison, and the
        // label tells which row failed.
        EXPECT_EQ(test::error_of([&] { S::_apply_unit_optimization_patch(stored, c.answer, c.target); }),
                  c.message)
            << c.label;
    }
    // After all the refusals the input must still equal a freshly built unit.
    EXPECT_EQ(stored, stored_unit());
    Json empty = stored_unit();
    // The list is not empty, but its sole entry is a string, so there is no segment a patch could
    // address. That is reported ahead of the empty patch list.
    empty["segments"] = Json::array({"不是片段"});
    EXPECT_EQ(test::error_of([&] { S::_apply_unit_optimization_patch(empty, patches(Json::array()), 10); }),
              "当前分镜没有可安全优化的镜头段。");
}

TEST(StoryboardUnitPrompts, PatchesMerge) {
    const Json stored = stored_unit();
    // The patches sit under a data wrapper, which is unwrapped first. Clearing audio is accepted
    // as a real change, unlike clearing image, action or camera.
    Json result = S::_apply_unit_optimization_patch(
        stored, Json{{"data", patches(Json::array({Json{{"segment_index", 2}, {"audio", ""}}}))}}, 10);
    ASSERT_EQ(result["units"].size(), 1u);
    EXPECT_EQ(result["episode_title"], "");
    // Comparing the whole unit proves that bindings, advisories, the manual override and the other
    // three segments come through the merge unchanged.
    Json expected = stored;
    expected["segments"][1]["audio"] = "";
    EXPECT_EQ(result["units"][0], expected);

    // Mixes a padded image, an empty scene_name and a null scene_id: the first is trimmed and
    // applied, the other two keep their stored values instead of erasing them.
    Json renamed = S::_apply_unit_optimization_patch(
        stored,
        patches(
            Json::array({Json{
                {"segment_index", 1}, {"image", " 林晚抬头 "}, {"scene_name", ""}, {"scene_id", nullptr}}}),
            {{"title", "钥匙落地"}}),
        10)["units"][0];
    EXPECT_EQ(renamed["title"], "钥匙落地");
    EXPECT_EQ(renamed["segments"][0]["image"], "林晚抬头");
    EXPECT_EQ(renamed["segments"][0]["scene_name"], "林晚的房间");
    EXPECT_EQ(renamed["segments"][0]["scene_id"], "SCENE_1");
    EXPECT_EQ(renamed["segments"][0]["start_sec"], 0);
}

// Chains the two steps in the order they depend on: the merge produces an answer with a units
// list, and the normaliser takes that answer and settles the final times.
TEST(StoryboardUnitPrompts, ShorteningThroughNormalisation) {
    const Json stored = stored_unit();
    Json item = {{"unit_index", 1}, {"core_event", "林晚发现旧钥匙"}, {"duration_seconds", 8}};
    auto shortened = [&](Json list) {
        Json answer = S::_apply_unit_optimization_patch(stored, patches(std::move(list)), 8);
        // Checked before normalising, so that the new length is known to come from the merge and
        // not from the later step.
        EXPECT_EQ(answer["units"][0]["duration_seconds"], 8);
        return S::_normalize_single_unit(answer, test::storyboard_script(), 8, item, 10, STANDARD);
    };
    auto times = [](const Json& unit) {
        Strings out;
        for (const auto& s : unit["segments"]) {
            // The g format drops trailing zeros, so 2.0 prints as 2 and the expected ranges stay
            // short.
            out.push_back(fmt::format("{:g}-{:g}", s["start_sec"].get<double>(), s["end_sec"].get<double>()));
        }
        return out;
    };
    Json unit = shortened(Json::array(
        {timed_patch(1, 0, 2), timed_patch(2, 2, 4), timed_patch(3, 4, 6), timed_patch(4, 6, 8)}));
    EXPECT_EQ(unit["duration_seconds"], 8);
    EXPECT_EQ(times(unit), (Strings{"0-2", "2-4", "4-6", "6-8"}));
    EXPECT_TRUE(unit["checks"]["unit_structure_valid"].get<bool>());
    // The hand-edited text survives the shortening and is also what copy_prompt returns, so a new
    // length does not replace it with generated wording.
    EXPECT_EQ(unit["manual_prompt_override"], "手改的分镜词");
    EXPECT_EQ(unit["copy_prompt"], "手改的分镜词");
    EXPECT_EQ(unit["asset_bindings"][0]["name"], "林晚");

    // Times that do not fit the new length are redistributed by the normalisation.
    Json redistributed = shortened(Json::array(
        {timed_patch(1, 0, 3), timed_patch(2, 3, 6), timed_patch(3, 6, 9), timed_patch(4, 9, 10)}));
    // These patches are accepted by the merge although they run to 10 with a target of 8. Only the
    // part from the hyphen on is compared, which pins the final end at 8 and leaves the inner
    // split to the normaliser.
    EXPECT_EQ(times(redistributed).back().substr(times(redistributed).back().find('-')), "-8");
    EXPECT_TRUE(redistributed["checks"]["unit_structure_valid"].get<bool>());
}

TEST(StoryboardUnitPrompts, OptimisationRequest) {
    const Json stored = stored_unit();
    // The first card lacks the optional fields, the second sets them all, and the third entry is a
    // plain string that must not reach the request.
    Json relevant = Json::array({Json{{"asset_id", "CHR_LIN"}, {"asset_type", "CHARACTER"}, {"name", "林晚"}},
                                 Json{{"asset_id", "LOC_1"},
                                      {"asset_type", "LOCATION"},
                                      {"name", "林晚的房间"},
                                      {"state_name", "夜"},
                                      {"asset_role", "SCENE_STATE"},
                                      {"use_in_video", false}},
                                 "不是资产"});
    Json targets = stored["unit_quality_advisories"];
    // Returns the system text first and the user text second. The target of 8 against a stored
    // length of 10 selects the retiming instructions.
    auto [system, user] = S::_unit_optimization_prompts(test::storyboard_script(), dossier(), relevant,
                                                        item(1), stored, targets, 8, STANDARD, "");
    EXPECT_TRUE(text::starts_with(system, "你只负责优化一个8秒漫剧分镜单元"));
    EXPECT_TRUE(text::ends_with(
        system, "不要输出解释、Markdown或自检文字。本次经用户确认从10秒调整为8秒；保持镜头段数量不变，"
                "重新分配连续时间，使第一段从0秒开始、最后一段结束于目标时长。"));
    // With the target equal to the stored 10 seconds, the closing rule turns round: count, order
    // and times must stay exactly as they are.
    auto same = S::_unit_optimization_prompts(test::storyboard_script(), dossier(), relevant, item(1), stored,
                                              targets, 10, STANDARD, "");
    EXPECT_TRUE(
        text::ends_with(same.first, "。镜头段数量、顺序、start_sec和end_sec必须与现有单元完全一致。"));

    EXPECT_EQ(json_after(user, "【待优化问题】"), targets);
    EXPECT_NE(user.find("\n【不可变核心事件】林晚发现旧钥匙\n"), std::string::npos);
    // Both beats appear although the stored segments name S1-B1 alone, so the list follows the
    // plan item and not the segments. Each beat is reduced to four fields.
    EXPECT_EQ(json_after(user, "【第5步权威节拍】"),
              Json::array({Json{{"beat_id", "S1-B1"},
                                {"type", "ACTION"},
                                {"speaker", ""},
                                {"content", "林晚坐在书桌前翻看旧相册。"}},
                           Json{{"beat_id", "S1-B2"},
                                {"type", "ACTION"},
                                {"speaker", ""},
                                {"content", "一把旧钥匙从相册里滑落。"}}}));
    EXPECT_NE(user.find("\n【现有标题】雨夜寻钥\n"), std::string::npos);
    Json segments = json_after(user, "【现有镜头段】");
    ASSERT_EQ(segments.size(), 4u);
    // Segments are sent with a one-based segment_index, the same numbering that the patches use to
    // refer back to them.
    EXPECT_EQ(segments[3]["segment_index"], 4);
    EXPECT_EQ(segments[3]["end_sec"], 10.0);
    // Missing fields are filled in: empty strings for state_name and asset_role, and true for
    // use_in_video. The explicit false on the second card is kept, and the string entry is gone.
    EXPECT_EQ(json_after(user, "【当前单元可用资产】"), Json::array({Json{{"asset_id", "CHR_LIN"},
                                                                          {"asset_type", "CHARACTER"},
                                                                          {"name", "林晚"},
                                                                          {"state_name", ""},
                                                                          {"asset_role", ""},
                                                                          {"use_in_video", true}},
                                                                     Json{{"asset_id", "LOC_1"},
                                                                          {"asset_type", "LOCATION"},
                                                                          {"name", "林晚的房间"},
                                                                          {"state_name", "夜"},
                                                                          {"asset_role", "SCENE_STATE"},
                                                                          {"use_in_video", false}}}));
    // A shorter card than in the unit prompts: the empty era is dropped and material_system is
    // left out although it has a value.
    EXPECT_EQ(json_after(user, "【精简画风】"),
              (Json{{"genre", "都市悬疑"}, {"visual_style", "水彩质感"}, {"color_system", "冷色调"}}));
    EXPECT_TRUE(text::ends_with(user, "同一空间只调整机位，不得换成新地点。"));

    auto lens = S::_unit_optimization_prompts(test::storyboard_script(), dossier(), relevant, item(1), stored,
                                              targets, 10, LENS, "");
    // The user text compared here was built for 8 seconds and this one for 10, so the target
    // length shows up in the system text alone. A newline separates the lens instruction here,
    // unlike in the unit prompts.
    EXPECT_EQ(lens.second, user + "\n" + S::_lens_user_instruction());
}

} // namespace
} // namespace unit_prompts_test
} // namespace zorvan
