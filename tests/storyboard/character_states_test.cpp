/*
 * Exercises how a storyboard unit gets a named appearance state for a visible character, and the
 * text evidence behind that choice. State names are cleaned and judged for reuse, a binding is
 * built from the character's dossier and the unit's context, and reconciliation merges that
 * binding with the ones a model supplied. The last test covers the context text and the time and
 * light wording drawn from script and pictures. The tests call the service's static functions
 * directly, compare plain Json, and share the read-only dossier behind lin_wan().
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"
#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace character_states_test {
namespace {

using S = StoryboardAssetService;

// The reference points into a function-local static, so it stays valid for the whole run; an
// element of an ordinary local would dangle.
const Json& lin_wan() {
    static const Json dossier = test::storyboard_visual_dossier();
    return dossier["characters"][0];
}

Json unit_saying(const std::string& context, Json bindings = Json::array()) {
    return Json{{"unit_index", 1},
                {"character_state_context", context},
                {"segments", Json::array({Json{{"image", "林晚站在窗前"}}})},
                {"asset_bindings", std::move(bindings)}};
}

// The note key marks a binding as the model's own, and the reconciliation test looks for it to
// tell a kept binding from a rebuilt one. The role starts as CHARACTER_MASTER, so the later check
// for CHARACTER_STATE shows that even a kept binding has its role changed.
Json model_binding(const std::string& id, const std::string& state) {
    return Json{{"asset_id", id},         {"asset_type", "CHARACTER"},   {"asset_role", "CHARACTER_MASTER"},
                {"name", "林晚"},         {"state_name", state},         {"decision", "STATE"},
                {"image_prompt", "模型"}, {"depends_on", Json::array()}, {"note", "模型自带"}};
}

TEST(CharacterStateNames, NormaliseAndReuse) {
    struct Case {
        std::string name;
        std::string description;
        std::string normalised;
        bool reusable;
    };
    // The two expectations are independent: 教室·坐着 and 站着 both become 当前人物状态, but only 站着 is
    // reusable, so reuse cannot be judged from the cleaned name. The description matters too: 少年
    // with 校园生活 gains 学生阶段, while 学生 with 校服 gains nothing. A blank name has its own default,
    // 当前剧情状态.
    const std::vector<Case> cases = {
        {"教室·坐着", "", "当前人物状态", false},
        {"16岁", "穿校服", "16岁学生阶段", true},
        {"少年", "校园生活", "少年·学生阶段", true},
        {"少年状态", "学生时代", "少年·学生阶段", true},
        {"学生", "校服", "学生", true},
        {"  ", "", "当前剧情状态", false},
        {"受伤 | 左臂：包扎", "", "受伤·左臂·包扎", true},
        {"当前剧情", "", "当前人物状态", true},
        {"卧室睡衣", "", "睡衣", true}, // 卧室 leaves the name but does not make it unusable
        {"接听电话", "", "电话", false},
        {"站着", "", "当前人物状态", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(S::_normalize_character_state_name(c.name, c.description), c.normalised);
        EXPECT_EQ(S::_character_state_name_is_reusable(c.name), c.reusable);
    }
}

TEST(CharacterStateBindings, ThreeYearsLaterChoosesTheOlderState) {
    // The last argument is the episode number and comes back as episode_index.
    Json binding = S::_local_character_state_binding(lin_wan(), unit_saying("三年后，林晚回到旧书店"), 4);
    EXPECT_EQ(binding["state_name"], "青年");
    EXPECT_EQ(binding["asset_id"], "CHR_LINWAN");
    EXPECT_EQ(binding["asset_role"], "CHARACTER_STATE");
    EXPECT_EQ(binding["decision"], "STATE");
    EXPECT_EQ(binding["reason"], "按视觉档案与当前分镜绑定。");
    EXPECT_EQ(binding["consistency_anchor"], "左眉小痣");
    EXPECT_EQ(binding["negative_prompt"], "禁止改变脸型");
    EXPECT_EQ(binding["evidence_basis"], "SCRIPT_EXPLICIT");
    EXPECT_EQ(binding["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(binding["reference_image_path"], "");
    // The state hangs on the identity master of the same asset id, so a state image can only
    // follow the face it must match.
    EXPECT_EQ(binding["depends_on"],
              Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"state_name", "五官身份母版"}}}));
    EXPECT_EQ(binding["episode_index"], 4);
    EXPECT_EQ(binding["local_fallback"], true);
    const std::string prompt = binding["image_prompt"];
    // Both directions count: the chosen state's clothing must reach the prompt, and the school
    // uniform must not leak into it.
    EXPECT_NE(prompt.find("灰色工作服"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("校服"), std::string::npos) << prompt;

    // A school context picks the younger state; 学生 joins its name.
    EXPECT_EQ(S::_local_character_state_binding(lin_wan(), unit_saying("林晚12岁"), 1)["state_name"],
              "少年·学生阶段");
    // Nothing scores 2: no state, the fixed appearance.
    Json none = S::_local_character_state_binding(
        Json{{"asset_id", "CHR_X"}, {"name", "无名"}, {"possible_states", Json::array()}},
        unit_saying("雨夜"), 1);
    EXPECT_EQ(none["state_name"], "当前剧情状态");
    EXPECT_NE(none["image_prompt"].get<std::string>().find("保持人物身份母版的基础年龄"), std::string::npos);
}

// Reconciliation edits the unit in place. A state found in the dossier beats the model's; without
// one, a model binding survives only if it belongs to the same asset id and its name is reusable.
// The identity master's name is passed over, so of 五官身份母版 and 少年期 the second is kept.
TEST(CharacterStateBindings, Reconciliation) {
    const Json characters = Json::array({lin_wan()});
    const Json no_states =
        Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"name", "林晚"}, {"possible_states", Json::array()}}});
    // The location's name contains 林晚, yet it must pass through untouched because it is not a
    // character binding.
    const Json location = {{"asset_id", "LOC_ROOM"}, {"asset_type", "LOCATION"}, {"name", "林晚的房间"}};
    struct Case {
        std::string name;
        Json characters;
        Json incoming;
        std::string state; // of the one character binding; "" when none is expected
        bool kept_model_binding;
    };
    const std::vector<Case> cases = {
        {"a dossier state is chosen", characters, Json::array({model_binding("CHR_LINWAN", "少年期")}),
         "青年", false},
        {"no state: a reusable model state stays", no_states,
         Json::array({model_binding("CHR_LINWAN", "五官身份母版"), model_binding("CHR_LINWAN", "少年期")}),
         "少年期", true},
        {"no state: a classroom state does not", no_states,
         Json::array({model_binding("CHR_LINWAN", "教室校服")}), "当前剧情状态", false},
        {"no state: a call state does not", no_states, Json::array({model_binding("CHR_LINWAN", "接听电话")}),
         "当前剧情状态", false},
        {"another character's state is never taken", no_states,
         Json::array({model_binding("CHR_OWNER", "少年期")}), "当前剧情状态", false},
        {"nobody on screen", Json::array(), Json::array({model_binding("CHR_LINWAN", "少年期")}), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The location goes in first, so index 0 is the untouched binding and index 1 the
        // character's, whatever the model sent.
        Json incoming = Json::array({location});
        for (const auto& binding : c.incoming) {
            incoming.push_back(binding);
        }
        Json unit = unit_saying("三年后", incoming);
        S::_reconcile_visible_character_state_bindings(unit, c.characters, 2);
        const Json& bindings = unit["asset_bindings"];
        EXPECT_EQ(bindings[0], location); // other bindings first, unchanged
        EXPECT_EQ(unit["checks"]["character_state_context_valid"], true);
        // With nobody on screen the model's character binding is dropped, leaving no index 1 to
        // read. The size assertion below guards the same access for the other cases.
        if (c.state.empty()) {
            EXPECT_EQ(bindings.size(), 1u);
            continue;
        }
        ASSERT_EQ(bindings.size(), 2u);
        EXPECT_EQ(bindings[1]["state_name"], c.state);
        EXPECT_EQ(bindings[1]["asset_role"], "CHARACTER_STATE");
        EXPECT_EQ(bindings[1]["depends_on"],
                  Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"state_name", "五官身份母版"}}}));
        EXPECT_EQ(bindings[1].contains("note"), c.kept_model_binding);
    }

    // A character without an id still gets its state binding and counts as bound.
    Json unit = unit_saying("雨夜");
    S::_reconcile_visible_character_state_bindings(unit, Json::array({Json{{"name", "路人"}}}), 1);
    EXPECT_EQ(unit["asset_bindings"][0]["state_name"], "当前剧情状态");
    EXPECT_EQ(unit["checks"]["character_state_context_valid"], true);
}

TEST(CharacterStateContext, ScriptEvidenceAndTimeAndLight) {
    Json script = test::storyboard_script();
    // This line is added to full_script only, not to a scene, yet it must end the expected context
    // because it states the character's age.
    script["full_script"] = std::string(script["full_script"]) + "\n旁白：那年林晚十二岁。";
    const Json item = {
        {"core_event", "林晚发现钥匙"}, {"script_evidence", "钥匙滑落"}, {"source_scene_nos", {1}}};
    EXPECT_EQ(
        S::_unit_character_state_context(Json::object(), script, item),
        "旧钥匙。林晚发现钥匙。钥匙滑落。林晚的房间。林晚坐在书桌前翻看旧相册。 一把旧钥匙从相册里滑落。 "
        "这是外婆的钥匙。旁白：那年林晚十二岁。");

    struct Case {
        std::string name;
        std::string current;
        std::string heading;
        std::string first_image;
        std::string expected;
    };
    const std::string fallback = "按各镜头段绑定场景的时间、天气与既有主光方向连续执行";
    // A current value that already carries a time or light cue wins, even over a different cue in
    // the picture. Otherwise cues are collected from the scene heading and then the picture,
    // without repeats: 傍晚（雨天） followed by 傍晚的雨天，夜里 gives 傍晚、雨天、夜里. With no cue at all the fixed
    // fallback is used.
    const std::vector<Case> cases = {
        {"a place takes the heading's time", "教室", "教室（傍晚）", "", "傍晚"},
        {"time and light stay", "夜晚，台灯暖光", "教室（清晨）", "", "夜晚，台灯暖光"},
        {"empty without a cue", "", "教室", "林晚推门", fallback},
        {"the normaliser's default is generic", "按当前剧情时间与环境连续执行", "", "1998年冬天，雪天的清晨",
         "1998年、冬天、雪天、清晨"},
        {"a bare place word", "门外", "走廊", "", fallback},
        {"a place with a light word stays", "走廊逆光", "", "傍晚", "走廊逆光"},
        {"cues in order, once each", "", "傍晚（雨天）", "傍晚的雨天，夜里", "傍晚、雨天、夜里"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json scripted = Json{{"scenes", Json::array({Json{{"scene_no", 1}, {"location", c.heading}}})}};
        Json unit = {{"time_and_light", c.current},
                     {"segments", Json::array({Json{{"image", c.first_image}}, Json{{"image", "第二段"}}})}};
        EXPECT_EQ(S::_derive_unit_time_and_light(unit, scripted, Json::object()), c.expected);
    }
    // Cut to 48 code points; only the first two pictures count.
    std::string many;
    // Twenty distinct years of five code points each, plus separators, come to 119 code points,
    // well past the limit of 48.
    for (int year = 1950; year < 1970; ++year) {
        many += std::to_string(year) + "年，";
    }
    Json unit = {
        {"segments", Json::array({Json{{"image", many}}, Json{{"image", ""}}, Json{{"image", "深夜"}}})}};
    std::string cut = S::_derive_unit_time_and_light(unit, Json::object(), Json::object());
    EXPECT_EQ(text::length(cut), 48u);
    EXPECT_EQ(cut.find("深夜"), std::string::npos);
}

} // namespace
} // namespace character_states_test
} // namespace zorvan
