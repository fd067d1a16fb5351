/*
 * Exercises the checks that annotate, refresh and finally accept or reject one storyboard unit
 * held as Json. The builders give a plain unit that raises no advisory, and each test overrides
 * just the fields that should trip a check. The annotators and the refresh change the unit in
 * place and rebuild their results on every call, while the validator reports a refusal through its
 * error text. Order matters where results feed each other: density is annotated before the quality
 * advisories that repeat its warning, and the validator reads entries of the unit's checks object.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/json_text.h"

#include "fidelity_script.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvan {
namespace unit_checks_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using test::coverage_item;
using test::location;

// Defaults are neutral text, so a flagged shot owes it to the overrides. The update is shallow: a
// given key replaces the default value whole. It cannot remove a key, which is why cases about
// missing times or audio write their segment by hand.
Json shot(double start, double end, Json fields = Json::object()) {
    Json segment = {{"start_sec", start}, {"end_sec", end},    {"image", "画面"},  {"action", "站着"},
                    {"camera", "固定"},   {"audio", "环境声"}, {"performance", ""}};
    segment.update(fields);
    return segment;
}

// The duration stays 10 unless extra replaces it, so segments that end elsewhere need a matching
// duration_seconds wherever the timeline is checked. Passing checks in extra sets the whole
// object.
Json unit_of(Json segments, Json extra = Json::object()) {
    Json unit = {{"unit_index", 1},
                 {"title", "林舟推门"},
                 {"duration_seconds", 10},
                 {"opening_continuity", "开"},
                 {"ending_continuity", "合"},
                 {"segments", std::move(segments)},
                 {"asset_bindings", Json::array()}};
    unit.update(extra);
    return unit;
}

// Call it only after the advisories have been annotated: the unit is const, and reading a key that
// is absent from a const Json is undefined. The order of the list is kept, so comparisons pin the
// order of the codes too.
Strings codes_of(const Json& unit) {
    Strings codes;
    for (const auto& advisory : unit["unit_quality_advisories"]) {
        codes.push_back(advisory["code"].get<std::string>());
    }
    return codes;
}

// Returns the first entry with that code, or null if there is none. The pointer goes into the
// unit's own list, so it is valid only while that unit lives and is not annotated again; do not
// pass a temporary unit.
const Json* advisory(const Json& unit, const std::string& code) {
    for (const auto& entry : unit["unit_quality_advisories"]) {
        if (entry["code"] == code) {
            return &entry;
        }
    }
    return nullptr;
}

// The index counts shots from 1. The seconds arrive as text because the message shows them in
// short form, such as 10, 2.5 or 0.3.
std::string density_warning(int index, const std::string& seconds) {
    return "镜头" + std::to_string(index) + "（" + seconds +
           "秒）叙事信息较密，建议在不改变本单元时长和生成次数的前提下压缩动作表达。";
}

TEST(StoryboardUnitChecks, DensityTable) {
    struct Case {
        std::string name;
        Json segment;
        std::string warning; // empty: not flagged
    };
    // The limits depend on the shot's length, and not in one direction: two connectors flag a shot
    // of 10 s or 2.5 s but not one of 5 s, which needs three. 紧接着 contains 接着, so counting both
    // would turn one connector into two. In the 0.3 s case 1.3 - 1.0 is slightly more than 0.3 in
    // floating point, hence the rounding. A shot without times is treated as lasting 0 s and can
    // still be flagged.
    const std::vector<Case> cases = {
        {"10 s, two connectors", shot(0, 10, {{"action", "她推门，然后转身，随后跑出房间"}}),
         density_warning(1, "10")},
        {"10 s, one connector", shot(0, 10, {{"action", "她推门，然后转身"}}), ""},
        {"10 s, five clauses", shot(0, 10, {{"action", "甲。乙。丙；丁！戊"}}), density_warning(1, "10")},
        {"9 s, a scene change and a connector",
         shot(1, 10, {{"action", "她推门，随后离开"}, {"scene_transition", "物理场景转场"}}),
         density_warning(1, "9")},
        {"3 s, two camera cuts", shot(0, 3, {{"camera", "切到近景，再切回"}}), density_warning(1, "3")},
        {"3 s, 紧接着 counts once", shot(0, 3, {{"action", "他转身，紧接着跑开"}}), ""},
        {"3 s, 画面切到 counts once", shot(0, 3, {{"camera", "画面切到近景"}, {"action", "画面切到门口"}}),
         ""},
        {"3 s, five verbs", shot(0, 3, {{"action", "他走过去，拿起杯子，放下，推开椅子，拉开门"}}),
         density_warning(1, "3")},
        {"2.5 s, two connectors", shot(0, 2.5, {{"action", "然后又然后"}}), density_warning(1, "2.5")},
        {"0.3 s rounded in the text", shot(1.0, 1.3, {{"action", "然后又然后"}}), density_warning(1, "0.3")},
        {"5 s, three connectors", shot(0, 5, {{"action", "然后甲，接着乙，最后丙"}}),
         density_warning(1, "5")},
        {"5 s, two connectors", shot(0, 5, {{"action", "然后甲，接着乙"}}), ""},
        {"5 s, seven verbs", shot(0, 5, {{"action", "走，跑，转身，回头，抬手，伸手，拿"}}),
         density_warning(1, "5")},
        {"missing times count as 0", Json{{"action", "然后又然后"}}, density_warning(1, "0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json unit = unit_of(Json::array({c.segment}));
        S::_annotate_narrative_density(unit);
        // An unflagged unit still gets its empty list and a true check, so readers can rely on
        // both keys; only the warning inside the segment is absent.
        if (c.warning.empty()) {
            EXPECT_FALSE(unit["segments"][0].contains("narrative_density_warning"));
            EXPECT_EQ(unit["narrative_density_advisories"], Json::array());
            EXPECT_EQ(unit["checks"]["narrative_density_ok"], true);
        } else {
            // The same text is stored on the shot and in the unit's list, and one dense shot is
            // enough to turn the unit's check false.
            EXPECT_EQ(unit["segments"][0]["narrative_density_warning"], c.warning);
            EXPECT_EQ(unit["narrative_density_advisories"], Json::array({c.warning}));
            EXPECT_EQ(unit["checks"]["narrative_density_ok"], false);
        }
    }
    // An old warning goes when the shot is no longer dense.
    Json unit = unit_of(Json::array({shot(0, 10, {{"narrative_density_warning", "旧"}})}));
    S::_annotate_narrative_density(unit);
    EXPECT_FALSE(unit["segments"][0].contains("narrative_density_warning"));
}

TEST(StoryboardUnitChecks, AdvisoriesInTableOrder) {
    // The state name puts a place, 教室, in front of the clothing 校服, which is the contamination.
    // The prompt names just two garments, which raises the separate prompt quality advisory.
    Json state = {{"asset_id", "CHR_LIN"}, {"asset_type", "CHARACTER"}, {"asset_role", "CHARACTER_STATE"},
                  {"name", "林舟"},        {"state_name", "教室校服"},  {"image_prompt", "白衬衫，灰色长裤"}};
    // One unit trips seven advisories so that their order can be checked. The title is just a shot
    // number, 旧教室 and 教室 are two bindings with overlapping names, a classroom shot has footsteps
    // from the corridor, and the same sentence is spoken as 旁白 in the first shot and as 画外音 in the
    // second.
    Json unit = unit_of(
        Json::array({shot(0, 10,
                          {{"action", "她推门，然后转身，随后跑出房间"},
                           {"scene_name", "教室"},
                           {"audio", "走廊里的脚步声；旁白：他终于明白了那封信的意思"}}),
                     shot(10, 12, {{"audio", "画外音：他终于明白了那封信的意思"}})}),
        {{"title", "镜头3"},
         {"duration_seconds", 12},
         {"asset_bindings", Json::array({state, location("LOC_A", "旧教室"), location("LOC_B", "教室")})}});
    // Density goes first because its warning is expected back as the first entry of the advisory
    // list.
    S::_annotate_narrative_density(unit);
    S::_annotate_unit_quality_advisories(unit);
    EXPECT_EQ(codes_of(unit),
              (Strings{"NARRATIVE_DENSITY", "GENERIC_UNIT_TITLE", "CHARACTER_STATE_CONTAMINATED",
                       "CHARACTER_STATE_PROMPT_QUALITY", "DUPLICATE_SCENE_ALIAS", "SCENE_AUDIO_MISMATCH",
                       "DUPLICATE_SPOKEN_CONTENT"}));
    // The message is the shot's own density warning, word for word, so a change to that wording
    // shows up in both places.
    EXPECT_EQ(
        *advisory(unit, "NARRATIVE_DENSITY"),
        (Json{{"code", "NARRATIVE_DENSITY"}, {"message", density_warning(1, "10")}, {"scope", "SHOT"}}));
    EXPECT_EQ((*advisory(unit, "GENERIC_UNIT_TITLE"))["message"],
              "单元标题过于笼统，应根据核心事件生成便于管理的短标题。");
    EXPECT_EQ(*advisory(unit, "CHARACTER_STATE_CONTAMINATED"),
              (Json{{"code", "CHARACTER_STATE_CONTAMINATED"},
                    {"message", "人物状态名混入了场景或临时动作，应只保留年龄、服装、发型、伤势或形态。"},
                    {"scope", "ASSET_PROMPT"}}));
    EXPECT_EQ((*advisory(unit, "CHARACTER_STATE_PROMPT_QUALITY"))["scope"], "ASSET_PROMPT");
    EXPECT_EQ((*advisory(unit, "DUPLICATE_SCENE_ALIAS"))["message"],
              "同一单元内存在可能指向同一物理空间的重复场景名，需合并或明确转场。");
    EXPECT_EQ((*advisory(unit, "SCENE_AUDIO_MISMATCH"))["message"],
              "镜头场景与环境声指向不同的物理空间，需统一画面、场景绑定和声音。");
    EXPECT_EQ((*advisory(unit, "DUPLICATE_SPOKEN_CONTENT"))["message"],
              "同一信息在本单元被不同声音或旁白重复表达，需保留定稿剧本指定的唯一表达。");
    EXPECT_EQ(unit["checks"]["unit_quality_ok"], false);

    // Fixed: every list is rebuilt.
    Json fine = unit_of(Json::array({shot(0, 10)}),
                        {{"unit_quality_advisories", Json::array({Json{{"code", "X"}}})}});
    // The stale entry X must vanish. This also proves the baseline: a unit with nothing but the
    // builders' defaults raises no advisory.
    S::_annotate_unit_quality_advisories(fine);
    EXPECT_EQ(fine["unit_quality_advisories"], Json::array());
    EXPECT_EQ(fine["checks"]["unit_quality_ok"], true);
}

TEST(StoryboardUnitChecks, VisiblePropDisabled) {
    // A null in_video leaves use_in_video out altogether, which is a different case from false: a
    // missing key counts as enabled.
    auto box = [](Json in_video, Json extra = Json::object()) {
        Json binding = {{"asset_id", "PROP_BOX"}, {"asset_type", "PROP"}, {"name", "木盒"}};
        if (!in_video.is_null()) {
            binding["use_in_video"] = in_video;
        }
        binding.update(extra);
        return binding;
    };
    struct Case {
        std::string name;
        std::string picture;
        Json bindings;
        bool flagged;
    };
    // The check works per asset and not per row: with one row off and another on for PROP_BOX, the
    // prop already reaches the video and nothing is reported. A disabled prop matters only if the
    // picture names it, by its name or by one of its visual aliases.
    const std::vector<Case> cases = {
        {"named and off", "林晚打开木盒", Json::array({box(false)}), true},
        {"named and on", "林晚打开木盒", Json::array({box(true)}), false},
        {"absent counts as on", "林晚打开木盒", Json::array({box(Json())}), false},
        {"another row of the asset is on", "林晚打开木盒", Json::array({box(false), box(true)}), false},
        {"seen through a visual alias", "林晚打开旧箱子",
         Json::array({box(false, {{"visual_aliases", Json::array({"旧箱子"})}})}), true},
        {"not in the picture", "林晚看着窗外", Json::array({box(false)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json unit =
            unit_of(Json::array({shot(0, 10, {{"image", c.picture}})}), {{"asset_bindings", c.bindings}});
        S::_annotate_unit_quality_advisories(unit);
        const Json* found = advisory(unit, "VISIBLE_PROP_DISABLED");
        EXPECT_EQ(found != nullptr, c.flagged);
        if (found) {
            EXPECT_EQ(*found, (Json{{"code", "VISIBLE_PROP_DISABLED"},
                                    {"message", "画面中清晰出现的道具未启用为视频参考图。"},
                                    {"scope", "ASSET_BINDING"}}));
        }
    }
}

TEST(StoryboardUnitChecks, TitlesAndStatePrompts) {
    // A title is generic when it holds only 镜 or 镜头 with a number, on either side and with or
    // without 第 or a space. An empty title falls under the same code.
    for (const char* title : {"镜头3", "第3镜", "镜 3", "第镜3", "3镜", ""}) {
        Json unit = unit_of(Json::array({shot(0, 10)}), {{"title", title}});
        S::_annotate_unit_quality_advisories(unit);
        EXPECT_EQ(codes_of(unit), Strings{"GENERIC_UNIT_TITLE"}) << title;
    }
    // The state name is pure clothing here, so the prompt is the only thing left to judge.
    Json character = {{"asset_id", "CHR_LIN"},
                      {"asset_type", "CHARACTER"},
                      {"asset_role", "CHARACTER_STATE"},
                      {"name", "林舟"},
                      {"state_name", "校服"}};
    std::string complete = "深蓝色立领校服外套，黑色直筒长裤，白色帆布鞋";
    // Three rounds append six instruction clauses, two of them repeated over and over. The
    // garments are still complete, so the flag on the combined prompt comes from this added text
    // and not from missing clothing.
    std::string repeated;
    for (int i = 0; i < 3; ++i) {
        repeated += "必须以正面为准；所有视角必须一致；";
    }
    struct Case {
        std::string prompt;
        bool flagged;
    };
    for (const auto& c :
         std::vector<Case>{{complete, false}, {"白衬衫", true}, {complete + repeated, true}}) {
        // Each case works on its own copy, so a prompt does not leak into the next one.
        Json binding = character;
        binding["image_prompt"] = c.prompt;
        Json unit = unit_of(Json::array({shot(0, 10)}), {{"asset_bindings", Json::array({binding})}});
        S::_annotate_unit_quality_advisories(unit);
        EXPECT_EQ(advisory(unit, "CHARACTER_STATE_PROMPT_QUALITY") != nullptr, c.flagged) << c.prompt;
    }
}

TEST(StoryboardUnitChecks, H3Advisories) {
    // The variant h3_en is what switches these checks on; the 15 s duration matches the last
    // segment's end in the cases below.
    auto h3 = [](Json segments) {
        return unit_of(std::move(segments), {{"duration_seconds", 15}, {"prompt_variant", "h3_en"}});
    };
    // 12 CJK characters of dialogue need 3.5 s; the beat's window holds 3.0 s.
    Json capacity =
        h3(Json::array({shot(0, 3, {{"audio", "对白：“一二三四五六七八九十一二”"}}), shot(3, 15)}));
    S::_annotate_unit_quality_advisories(capacity);
    // The code ends in the shot's number, counted from 1. This has to be an ASSERT, since the next
    // statement dereferences the pointer.
    ASSERT_NE(advisory(capacity, "H3_SPEECH_OVER_CAPACITY_1"), nullptr);
    EXPECT_EQ(*advisory(capacity, "H3_SPEECH_OVER_CAPACITY_1"),
              (Json{{"code", "H3_SPEECH_OVER_CAPACITY_1"},
                    {"message", "第1段口播约需3.5秒，但本表演段仅有3.0秒；应缩短口播或重新分配段时长。"},
                    {"scope", "AUDIO"}}));
    // A voice-over has the unit's track up to the silent tail.
    Json voice_over =
        h3(Json::array({shot(0, 3, {{"audio", "旁白：“一二三四五六七八九十一二”"}}), shot(3, 15)}));
    S::_annotate_unit_quality_advisories(voice_over);
    EXPECT_EQ(codes_of(voice_over), Strings{});
    // Not the English variant: no H3 checks.
    Json chinese = capacity;
    // The copy already carries the capacity advisory from the run above, so an empty result shows
    // both that the H3 checks are skipped and that the old entry is dropped.
    chinese["prompt_variant"] = "";
    S::_annotate_unit_quality_advisories(chinese);
    EXPECT_EQ(codes_of(chinese), Strings{});

    // The image has someone sitting at the desk while the performance asks for an empty room. The
    // capital E in Empty is there to show that the match does not depend on lower case.
    Json conflict =
        h3(Json::array({shot(0, 15, {{"image", "Lin sits at the desk"}, {"performance", "An Empty room"}})}));
    S::_annotate_unit_quality_advisories(conflict);
    EXPECT_EQ(codes_of(conflict), Strings{"H3_INTERNAL_STATE_CONFLICT_1"});
    EXPECT_EQ((*advisory(conflict, "H3_INTERNAL_STATE_CONFLICT_1"))["message"],
              "第1段画面/动作写有人物在场，但表演又要求空镜，内部状态互相冲突。");

    // The three shots use three different camera moves, and only the place of the last one varies.
    // With LOC_A throughout they overload one place; with LOC_B last no place has more than two,
    // so the moves are not simply added up over the unit.
    auto cameras = [&](const char* second_scene) {
        return h3(Json::array({shot(0, 5, {{"camera", "static wide"}, {"scene_id", "LOC_A"}}),
                               shot(5, 10, {{"camera", "slow push in"}, {"scene_id", "LOC_A"}}),
                               shot(10, 15, {{"camera", "lateral drift"}, {"scene_id", second_scene}})}));
    };
    Json one_place = cameras("LOC_A");
    S::_annotate_unit_quality_advisories(one_place);
    EXPECT_EQ(codes_of(one_place), Strings{"H3_CAMERA_PATH_OVERLOAD"});
    Json two_places = cameras("LOC_B");
    S::_annotate_unit_quality_advisories(two_places);
    EXPECT_EQ(codes_of(two_places), Strings{});
}

TEST(StoryboardUnitChecks, UnscriptedSpeechNeedsTheScript) {
    const Json script = test::fidelity_script();
    Json unit = unit_of(Json::array(
        {shot(0, 5, {{"audio", "林舟说：我们走吧"}}), shot(5, 10, {{"audio", "老师说：明天见"}})}));
    // The script and the covered beats go in together: the coverage item says which beats this
    // unit may draw its speech from. One advisory is expected for the unit, although two shots
    // contain speech.
    S::_annotate_unit_quality_advisories(unit, script, coverage_item({"S1-B1", "S1-B2"}));
    EXPECT_EQ(codes_of(unit), Strings{"UNSCRIPTED_SPEECH"});
    EXPECT_EQ((*advisory(unit, "UNSCRIPTED_SPEECH"))["message"],
              "分镜把动作或信件内容擅自改成人物朗读/新增台词，需恢复为定稿剧本的声音类型。");
    // The page's call without the script rebuilds the list without it.
    S::_annotate_unit_quality_advisories(unit);
    // The finding is lost, not kept from the earlier run. A caller that wants it in the list has
    // to pass the script and coverage on each call.
    EXPECT_EQ(codes_of(unit), Strings{});

    // Without authorised lines every spoken part of three or more word characters counts; shorter ones do
    // not.
    Json short_part = unit_of(Json::array({shot(0, 10, {{"audio", "林舟说：好的"}})}));
    S::_annotate_unit_quality_advisories(short_part, script, coverage_item({"S1-B2"}));
    EXPECT_EQ(codes_of(short_part), Strings{});
    Json long_part = unit_of(Json::array({shot(0, 10, {{"audio", "林舟说：好的呀"}})}));
    // 好的呀 has three characters against two in 好的 above, which puts it just at the limit. Both
    // units cover only S1-B2.
    S::_annotate_unit_quality_advisories(long_part, script, coverage_item({"S1-B2"}));
    EXPECT_EQ(codes_of(long_part), Strings{"UNSCRIPTED_SPEECH"});
}

TEST(StoryboardUnitChecks, RefreshChecks) {
    // Only the identity master is bound at first, with no state row for the same asset id, so
    // character_states_separated comes out false below.
    Json master = {{"asset_id", "CHR_LIN"},
                   {"asset_type", "CHARACTER"},
                   {"asset_role", "CHARACTER_MASTER"},
                   {"name", "林舟"},
                   {"state_name", "五官身份母版"},
                   {"image_prompt", "脸"},
                   {"preparation_status", "BOUND"}};
    // The pending image of this one binding is enough to make both assets_prepared and
    // assets_bound false, although the master is BOUND.
    Json place =
        location("LOC_A", "教室", {{"image_prompt", "空教室"}, {"preparation_status", "PENDING_IMAGE"}});
    Json unit = unit_of(
        Json::array(
            {shot(0, 10, {{"scene_id", "LOC_A"}, {"scene_name", "教室"}, {"audio", "钢琴声；风声"}})}),
        {{"asset_bindings", Json::array({master, place})},
         {"checks", Json{{"character_state_context_valid", true}}},
         {"step7_warnings", Json::array({"警告"})}});
    S::_refresh_unit_checks(unit);
    // The whole object is compared, so a check added to or dropped from the refresh fails here.
    // The incoming character_state_context_valid is still present afterwards: the refresh adds to
    // the checks it finds and does not start from an empty object.
    EXPECT_EQ(unit["checks"], (Json{{"character_state_context_valid", true},
                                    {"source_checked", true},
                                    {"script_checked", true},
                                    {"continuity_checked", true},
                                    {"unit_structure_valid", true},
                                    {"locations_extracted", true},
                                    {"scene_links_complete", true},
                                    {"character_states_separated", false},
                                    {"visible_characters_bound", true},
                                    {"assets_prepared", false},
                                    {"assets_bound", false},
                                    {"scene_scope_warning", true}}));
    // The piano clause is removed as music, the wind stays, and the note that there is no
    // background music is appended.
    EXPECT_EQ(unit["segments"][0]["audio"], "风声；无背景音乐");
    // With no manual prompt override, the prompt offered for copying is the generated one.
    EXPECT_EQ(unit["copy_prompt"], unit["ai_prompt_original"]);

    // A state binding of the master's id separates it; visible characters need one too.
    Json state = master;
    state["asset_role"] = "CHARACTER_STATE";
    state["state_name"] = "校服";
    // SKIPPED counts as settled: the place has no uploaded picture, yet assets_prepared and
    // assets_bound both turn true below.
    place["preparation_status"] = "SKIPPED";
    // The array holds copies, so the changed place reaches the unit only by building the list
    // again.
    unit["asset_bindings"] = Json::array({master, state, place});
    S::_refresh_unit_checks(unit);
    EXPECT_EQ(unit["checks"]["character_states_separated"], true);
    EXPECT_EQ(unit["checks"]["assets_prepared"], true);
    EXPECT_EQ(unit["checks"]["assets_bound"], true);
    // CHR_MEI has no binding at all, so she fails both the binding check and the state check, even
    // though CHR_LIN satisfies them.
    unit["script_visible_character_ids"] = Json::array({"CHR_LIN", "CHR_MEI"});
    S::_refresh_unit_checks(unit);
    EXPECT_EQ(unit["checks"]["visible_characters_bound"], false);
    EXPECT_EQ(unit["checks"]["character_states_separated"], false);

    // Without segments a location binding is enough.
    Json bare = unit_of(Json::array(), {{"asset_bindings", Json::array({location("LOC_A", "教室")})}});
    S::_refresh_unit_checks(bare);
    EXPECT_EQ(bare["checks"]["locations_extracted"], true);
    // An empty segment list does not count as fully linked, so a unit without shots cannot pass
    // this check by default.
    EXPECT_EQ(bare["checks"]["scene_links_complete"], false);
}

// An episode rebuild refreshes each unit once: a refreshed unit must read the same when refreshed
// again, whatever its audio, its prompts and its bindings were.
TEST(StoryboardUnitChecks, ARefreshedUnitReadsTheSameRefreshedAgain) {
    // One binding is skipped with a reason and the other is bound with a picture, so the repeat
    // run covers both settled states.
    Json master = {{"asset_id", "CHR_LIN"},         {"asset_type", "CHARACTER"},
                   {"asset_role", "CHARACTER_MASTER"}, {"name", "林舟"},
                   {"state_name", "五官身份母版"},  {"image_prompt", "脸"},
                   {"preparation_status", "SKIPPED"}, {"skip_reason", "用户选择跳过本次上传"}};
    Json place = location("LOC_A", "教室", {{"image_prompt", "空教室"}, {"preparation_status", "BOUND"},
                                            {"reference_image_path", "assets/reference/a.png"}});
    const Json bindings = Json::array({master, place});
    // Each case holds something a second pass could change again. The first already contains the
    // no-music note that the refresh itself appends, mixed separators, a line break, stray commas
    // and a repeated clause. The second has blanks around the user's prompt and two differing old
    // drafts. The last two lack segments or the audio key.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"music among the clauses, repeated, with stray commas",
         unit_of(Json::array({shot(0, 5, {{"scene_id", "LOC_A"}, {"audio", "，风声；无背景音乐；配乐;风声\n脚步声，"}}),
                              shot(5, 10, {{"scene_id", "LOC_A"}, {"audio", ""}})}),
                 {{"asset_bindings", bindings}})},
        {"the user's own prompt over a stale copy",
         unit_of(Json::array({shot(0, 10, {{"scene_id", "LOC_A"}})}),
                 {{"asset_bindings", bindings},
                  {"manual_prompt_override", " 近景，林舟推门。 "},
                  {"ai_prompt_original", "旧稿"},
                  {"copy_prompt", "更旧的稿"}})},
        {"no segments and a stale copy", unit_of(Json::array(), {{"copy_prompt", " 旧稿 "}})},
        {"a shot without audio", unit_of(Json::array({{{"start_sec", 0}, {"end_sec", 10}, {"image", "门"}}}))},
    };
    for (const auto& [name, unit] : cases) {
        Json once = unit;
        S::_refresh_unit_checks(once);
        // The second run starts from the first run's result and not from the original unit;
        // otherwise the test would only show that two equal inputs give equal outputs.
        Json twice = once;
        S::_refresh_unit_checks(twice);
        // The complete unit is compared as text, so every field counts and not just the checks. On
        // failure the diff lists the paths that the second pass changed.
        EXPECT_TRUE(json_text::dumps(twice) == json_text::dumps(once))
            << name << ": " << Json::diff(once, twice).dump();
    }
}

TEST(StoryboardUnitChecks, StructuralRejections) {
    // scene_links_complete is the only check set, and the unit is accepted, so the other checks do
    // not reject while they are absent.
    Json good = unit_of(Json::array({shot(0, 10)}), {{"checks", Json{{"scene_links_complete", true}}}});
    EXPECT_EQ(test::error_of([&] { S::_validate_step7_unit_quality(good); }), "(no error)");
    struct Case {
        std::string name;
        Json unit;
        std::string error;
    };
    // Merges into a copy of the accepted unit, so scene_links_complete stays true and only the
    // check named by the case can cause the refusal.
    auto with_checks = [&](Json checks) {
        Json unit = good;
        unit["checks"].update(checks);
        return unit;
    };
    // The only segment now ends at 9.0 while the unit lasts 10, which leaves the last second
    // uncovered.
    Json broken = good;
    broken["segments"][0]["end_sec"] = 9.0;
    Json lacking = good;
    lacking["checks"].erase("scene_links_complete");
    // Absence is treated in two ways: a missing scene_links_complete is refused, while the other
    // three checks refuse only when they are explicitly false. Each refusal has its own text, so
    // the cases also show which check spoke.
    const std::vector<Case> cases = {
        {"timeline", broken, "分镜时间轴不连续或存在倒序，系统将只重做本单元。"},
        {"links absent", lacking, "分镜中有镜头段没有绑定当前实际场景，系统将只重做本单元。"},
        {"ledger", with_checks({{"scene_binding_matches_script", false}}),
         "分镜物理场景与第5步节拍不一致，系统将只重做本单元。"},
        {"states", with_checks({{"character_state_context_valid", false}}),
         "当前出镜人物缺少与剧本时间匹配的状态版。"},
        {"visible", with_checks({{"visible_characters_bound", false}}),
         "第5步现场人物未完整绑定参考图，系统将只重做本单元。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::error_of([&] { S::_validate_step7_unit_quality(c.unit); }), c.error) << c.name;
    }
    // A unit without duration is measured against 10 s.
    Json defaulted = good;
    defaulted.erase("duration_seconds");
    EXPECT_EQ(test::error_of([&] { S::_validate_step7_unit_quality(defaulted); }), "(no error)");
}

TEST(StoryboardUnitChecks, SpeechEstimates) {
    struct Payload {
        Json audio;
        std::string payload;
        std::string kind;
    };
    // Several quoted parts are joined by one space. A voice-over label needs no quotes and its
    // bracketed note is dropped, but unquoted dialogue such as 林舟：你好 yields no payload. The kind
    // falls back to dialogue even for footsteps or null, so it says nothing about whether there is
    // speech; an empty payload does. An object is read through its description.
    const std::vector<Payload> payloads = {
        {Json("对白：“你好”，“再见”"), "你好 再见", "dialogue"},
        {Json("旁白（V.O.）：风停了"), "风停了", "voiceover"},
        {Json("Voice-over: \"It was late\""), "It was late", "voiceover"},
        {Json("林舟：你好"), "", "dialogue"},
        {Json("脚步声"), "", "dialogue"},
        {Json{{"description", "画外音：雨停了"}}, "雨停了", "voiceover"},
        {Json(), "", "dialogue"},
    };
    for (const auto& p : payloads) {
        EXPECT_EQ(S::_h3_segment_spoken_payload(p.audio), p.payload) << p.audio.dump();
        EXPECT_EQ(S::_h3_segment_speech_kind(p.audio), p.kind) << p.audio.dump();
    }
    // Four CJK characters in one second set the rate at four characters a second.
    EXPECT_DOUBLE_EQ(S::_h3_spoken_seconds(Json("你好世界")), 1.0);
    // The apostrophe does not split don't, so this is three words at 2.6 words a second, about
    // 1.15 s.
    EXPECT_DOUBLE_EQ(S::_h3_spoken_seconds(Json("don't go now")), 3 / 2.6);
    // No word boundary between Latin and CJK letters.
    EXPECT_DOUBLE_EQ(S::_h3_spoken_seconds(Json("Hi你好")), 0.5);
}

} // namespace
} // namespace unit_checks_test
} // namespace zorvan
