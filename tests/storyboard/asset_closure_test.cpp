/*
 * Exercises the steps that complete a unit's asset bindings one at a time, on small hand-made
 * units instead of a whole episode. Helpers build the cast, the shots, the unit and its coverage
 * item, a service step then changes the unit in place or returns a selection, and the readers
 * ids_of and binding_of pick out what is compared. The recurring question is which source decides:
 * the script's participants and beats, the dossier, the local library or the text of the pictures.
 * Because the steps modify their argument, tests that expect no change compare with a copy or a
 * freshly built unit.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/files.h"
#include "core/text.h"
#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace asset_closure_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// Built on first use and then shared by the tests as a const reference. A test that needs a
// different dossier has to make its own, as people() does for casts.
const Json& dossier() {
    static const Json value = test::storyboard_visual_dossier();
    return value;
}

// Ids come from the position, since the size is read before the row is added: the first name gets
// CHR_0, the second CHR_1. The order of names is therefore the dossier order that results are
// checked against.
Json people(const Strings& names) {
    Json characters = Json::array();
    for (const auto& name : names) {
        characters.push_back(Json{{"asset_id", "CHR_" + std::to_string(characters.size())}, {"name", name}});
    }
    return Json{{"characters", std::move(characters)}};
}

Strings names_of(const Json& characters) {
    Strings names;
    for (const auto& character : characters) {
        names.push_back(character["name"]);
    }
    return names;
}

// The image text is used for the action as well, so a name in the picture is also found there. A
// test that wants the words in the picture alone passes an action of its own in extra, which
// overwrites the defaults key by key.
Json shot(double start, double end, const std::string& image, Json extra = Json::object()) {
    Json segment = {{"start_sec", start}, {"end_sec", end},    {"image", image},   {"action", image},
                    {"camera", "中景"},   {"audio", "环境声"}, {"performance", ""}};
    segment.update(extra);
    return segment;
}

// The duration is fixed at 10, so the shots passed in should end at second 10. Fields in extra
// replace whole top-level fields, including segments or asset_bindings if they are given there.
Json unit_of(Json segments, Json bindings = Json::array(), Json extra = Json::object()) {
    Json unit = {{"unit_index", 1},
                 {"duration_seconds", 10},
                 {"title", "旧钥匙"},
                 {"opening_continuity", "开"},
                 {"ending_continuity", "合"},
                 {"time_and_light", "按当前剧情时间与环境连续执行"},
                 {"segments", std::move(segments)},
                 {"asset_bindings", std::move(bindings)}};
    unit.update(extra);
    return unit;
}

// A coverage item, the part of the script that a unit has to tell. Beat ids such as S1-B2 stand
// for a beat within a scene; empty beats or scenes mean that the item sets no limit, and the tests
// below use this to reach the fallbacks.
Json plan(const Strings& beats, const std::vector<int>& scenes, const std::string& evidence = "") {
    return Json{{"unit_index", 1},
                {"core_event", "林晚发现钥匙"},
                {"script_evidence", evidence},
                {"source_beat_ids", beats},
                {"source_scene_nos", scenes}};
}

// Keeps one entry per row, in order and with repeats, so comparing the list also proves that no
// asset is bound twice. An empty type selects all rows.
Strings ids_of(const Json& unit, const std::string& type = "") {
    Strings ids;
    for (const auto& binding : unit["asset_bindings"]) {
        if (type.empty() || binding["asset_type"] == type) {
            ids.push_back(binding["asset_id"]);
        }
    }
    return ids;
}

// Gives the first row with the id, or null if there is none. The pointer leads into the unit
// itself and becomes invalid once its bindings are changed, so it has to be fetched again after
// another service call.
const Json* binding_of(const Json& unit, const std::string& id) {
    for (const auto& binding : unit["asset_bindings"]) {
        if (binding["asset_id"] == id) {
            return &binding;
        }
    }
    return nullptr;
}

TEST(StoryboardClosureCharacters, ScriptParticipantsDecide) {
    auto script_with = [](Json scenes) { return Json{{"scenes", std::move(scenes)}}; };
    // The beats are left empty so that only the two participant lists can influence the result.
    auto scene = [](int no, Strings on, Strings off = {}) {
        return Json{
            {"scene_no", no}, {"characters", on}, {"offscreen_characters", off}, {"beats", Json::array()}};
    };
    const Json cast = people({"林晚", "店主", "外婆", "阿明"});
    // The one shot names all four people. Whenever a case expects fewer, the script must have
    // removed them, not the picture.
    const Json picture_of_everyone = unit_of(Json::array({shot(0, 10, "林晚、店主、外婆和阿明都在画面里")}));
    struct Case {
        std::string name;
        Json script;
        std::vector<int> scenes;
        Strings expected;
    };
    // Two cases work together. With 外婆（电话） on the list and 外婆 off screen, removing the note gives
    // the same name, so she is dropped. When the unit also covers scene 2, where she is on screen,
    // that presence outweighs the off-screen entry and she stays. A scene number of 0 stands for
    // an absent one: item scene 2 then selects the second entry, 阿明.
    const std::vector<Case> cases = {
        {"the scene's list, dossier order",
         script_with(Json::array({scene(1, {"店主", "林晚"})})),
         {1},
         {"林晚", "店主"}},
        {"an off-screen participant gets nothing",
         script_with(Json::array({scene(1, {"林晚", "外婆（电话）"}, {"外婆"})})),
         {1},
         {"林晚"}},
        {"on screen in another scene of the unit",
         script_with(Json::array({scene(1, {"林晚"}, {"外婆"}), scene(2, {"外婆"})})),
         {1, 2},
         {"林晚", "外婆"}},
        {"scenes outside the unit are not read",
         script_with(Json::array({scene(1, {"林晚"}), scene(2, {"阿明"})})),
         {1},
         {"林晚"}},
        {"voice suffixes and notes are taken off",
         script_with(Json::array({scene(1, {"外婆电话声", "阿明（画外）"})})),
         {1},
         {"外婆", "阿明"}},
        {"a missing scene number is the position",
         script_with(Json::array({scene(0, {"店主"}), scene(0, {"阿明"})})),
         {2},
         {"阿明"}},
        {"no scene numbers: every scene",
         script_with(Json::array({scene(1, {"林晚"}), scene(2, {"阿明"})})),
         {},
         {"林晚", "阿明"}},
        {"no participant: the pictures decide",
         script_with(Json::array({scene(1, {})})),
         {1},
         {"林晚", "店主", "外婆", "阿明"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_of(S::_script_authorized_visible_characters(picture_of_everyone, cast, c.script,
                                                                    plan({}, c.scenes))),
                  c.expected);
    }
}

TEST(StoryboardClosureCharacters, PictureRuleKeepsVoicesOffScreen) {
    const Json cast = people({"小明"});
    struct Case {
        std::string picture;
        bool on_screen;
    };
    // Each mention is judged in its surroundings: a voice, a message, a letter or an empty seat
    // does not put the person in the picture. One real appearance is enough, though: in the case
    // of the empty seat, the first 小明 does not count but the second walks in, so the result is
    // true.
    const std::vector<Case> cases = {
        {"小明的声音在屋里回荡", false},
        {"电话那头传来小明的回应", false},
        {"小明推门进来", true},
        {"林晚听到小明发来的消息", false},
        {"电话中传出小明低沉的声音", false},
        {"小明只通过声音参与", false},
        {"小明的座位空着，小明走进来", true},
        {"林晚盯着小明写来的旧信", false},
        {"画外小明，窗前林晚。小明笑了", true},
        {"林晚独自坐着", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        Json unit = unit_of(Json::array({shot(0, 10, c.picture)}));
        // The cast has one person, so the size is 1 or 0 and stands for on screen or not.
        EXPECT_EQ(S::_visible_dossier_characters(unit, cast).size(), c.on_screen ? 1u : 0u);
    }
}

TEST(StoryboardClosure, AnswerWithoutBindingsGetsItsAssets) {
    // Scene 1 (林晚 only; the key and the album) and scene 2 (林晚 and 店主).
    const Json script = test::storyboard_script();
    // The item spans both scenes and its evidence names the key, while none of the shots below
    // does. A key binding can thus only come from the script side.
    const Json item = plan({"S1-B2", "S1-B3", "S2-B1", "S2-B2", "S2-B3"}, {1, 2}, "一把旧钥匙从相册里滑落。");
    Json unit =
        unit_of(Json::array({shot(0, 3, "林晚低头看着地面", {{"source_beat_ids", {"S1-B2"}}}),
                             shot(3, 5, "林晚握紧手心", {{"source_beat_ids", {"S1-B3"}}}),
                             shot(5, 7, "老街积水反光", {{"source_beat_ids", {"S2-B1"}}}),
                             shot(7, 10, "店主从柜台后抬头", {{"source_beat_ids", {"S2-B2", "S2-B3"}}})}));
    S::_ensure_local_unit_asset_closure(unit, test::storyboard_local_assets(), dossier(), script, item, 1);

    EXPECT_EQ(unit["script_visible_character_ids"], Json::array({"CHR_LINWAN", "CHR_OWNER"}));
    EXPECT_EQ(ids_of(unit, "CHARACTER"), (Strings{"CHR_LINWAN", "CHR_OWNER"}));
    for (const char* id : {"CHR_LINWAN", "CHR_OWNER"}) {
        // Each character must end up as a state row and not just as a master, because the state is
        // what ties the person to this episode.
        const Json& state = *binding_of(unit, id);
        EXPECT_EQ(state["asset_role"], "CHARACTER_STATE");
        EXPECT_EQ(state["episode_index"], 1);
    }
    // The key is named by the beats: the library master, bound to its image, kept though unseen by name.
    const Json& key = *binding_of(unit, "PROP_KEY");
    EXPECT_EQ(key["decision"], "REUSE");
    EXPECT_EQ(key["evidence_basis"], "SCRIPT_EXPLICIT");
    EXPECT_EQ(key["preparation_status"], "BOUND");
    EXPECT_EQ(key["script_evidenced_visible"], true);
    EXPECT_EQ(key["visual_aliases"], Json::array({"铜钥匙"}));
    // No continuity reference beside it: the key is bound under the same name key.
    EXPECT_EQ(ids_of(unit, "PROP"), Strings{"PROP_KEY"});
    // Both authorised places and a one-off street for the beat on 老街, each used by a shot.
    const std::string street = "LOC_ONCE_" + text::to_upper(files::sha1_hex("老街").substr(0, 10));
    // Two of the three places follow from the item's scenes. The third exists only because beat
    // S2-B1 plays on the street, which the fixture's dossier does not offer as a place to reuse.
    EXPECT_EQ(ids_of(unit, "LOCATION"), (Strings{"LOC_ROOM", "LOC_BOOKSHOP", street}));
    EXPECT_EQ(binding_of(unit, "LOC_BOOKSHOP")->at("reason"),
              "第5步场景范围已授权，优先复用视觉档案中的同一空间。");
    EXPECT_EQ(binding_of(unit, "LOC_BOOKSHOP")->at("preparation_status"), "BOUND");
    for (const auto& segment : unit["segments"]) {
        EXPECT_FALSE(segment["scene_id"].get<std::string>().empty()) << segment.dump();
    }
    Json numbers = Json::array();
    for (const auto& binding : unit["asset_bindings"]) {
        numbers.push_back(binding["reference_no"]);
    }
    // Numbers run without a gap over all types together: two characters, one prop and three
    // locations make 1 to 6.
    EXPECT_EQ(numbers, Json::array({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(unit["checks"]["character_state_context_valid"], true);
    EXPECT_EQ(unit["checks"]["visible_characters_bound"], true);
    EXPECT_EQ(unit["checks"]["scene_links_complete"], true);
    EXPECT_NE(unit["character_state_context"].get<std::string>().find("林晚的房间"), std::string::npos);
    // A closed unit has to pass the quality check as it stands, since the episode chain runs that
    // check after closure.
    EXPECT_NO_THROW(S::_validate_step7_unit_quality(unit));

    // A model binding of a character who is off screen in the unit's only scene disappears.
    Json off_script = script;
    // Index 1 is scene 2, the only scene of the item below. The owner is moved off screen there,
    // while the picture and the model's binding still show him; the script has to win over both.
    off_script["scenes"][1]["characters"] = Json::array({"林晚"});
    off_script["scenes"][1]["offscreen_characters"] = Json::array({"店主"});
    Json owner = {
        {"asset_id", "CHR_OWNER"}, {"asset_type", "CHARACTER"}, {"name", "店主"}, {"state_name", "中年"}};
    Json heard =
        unit_of(Json::array({shot(0, 10, "店主从柜台后抬头", {{"source_beat_ids", {"S2-B2", "S2-B3"}}})}),
                Json::array({owner}));
    S::_ensure_local_unit_asset_closure(heard, test::storyboard_local_assets(), dossier(), off_script,
                                        plan({"S2-B2", "S2-B3"}, {2}), 1);
    // 林晚 is bound although the shot does not name her, because the changed script lists her as the
    // scene's on-screen participant.
    EXPECT_EQ(ids_of(heard, "CHARACTER"), Strings{"CHR_LINWAN"});
}

TEST(StoryboardClosure, SceneReferenceWhenNoPlaceIsAuthorised) {
    auto closed = [](const Json& script, const Json& item) {
        Json unit = unit_of(Json::array({shot(0, 10, "画面里只有雨")}));
        // With an empty library and an empty dossier there is nothing to reuse, so the location
        // has to be made from the script alone.
        S::_ensure_local_unit_asset_closure(unit, Json::array(), Json::object(), script, item, 1);
        return unit;
    };
    // Returns a copy of the first location row, or a null Json if there is none. Being a copy, it
    // stays valid when the unit passed in is a temporary, as in the calls at the end.
    auto location_of = [](const Json& unit) {
        for (const auto& binding : unit["asset_bindings"]) {
            if (binding["asset_type"] == "LOCATION") {
                return binding;
            }
        }
        return Json();
    };
    // Without scene numbers or beats the item does not choose a place, and the script's first
    // scene, the room, supplies the name.
    Json unit = closed(test::storyboard_script(), plan({}, {}));
    ASSERT_EQ(ids_of(unit, "LOCATION").size(), 1u);
    const Json scene = location_of(unit);
    // The hash covers a type prefix as well as the name. The same words used for a prop or a
    // one-off street therefore lead to a different id.
    const std::string id = "SCENE_" + text::to_upper(files::sha1_hex("SCENE|林晚的房间").substr(0, 10));
    EXPECT_EQ(scene,
              (Json{{"asset_id", id},
                    {"asset_type", "LOCATION"},
                    {"asset_role", "SCENE_REFERENCE"},
                    {"name", "林晚的房间"},
                    {"decision", "NEW"},
                    {"state_name", "场景参考"},
                    {"reason", "第5步剧本存在实际物理场景，软件自动建立当前单元参考图任务。"},
                    {"image_prompt", "林晚的房间。依据当前镜头建立空间布局和固定地标，空场景，无人物。"},
                    {"consistency_anchor", "林晚的房间"},
                    {"negative_prompt", ""},
                    {"evidence_basis", "SCRIPT_EXPLICIT"},
                    {"reference_no", 2}, // after the continuity key of all beats
                    {"reference_image_path", ""},
                    {"preparation_status", "PENDING_IMAGE"},
                    {"requires_reference", true},
                    {"use_in_video", true},
                    {"depends_on", Json::array()},
                    {"local_fallback", true}}));
    // Creating the binding is not enough; the shot must also be linked to it.
    EXPECT_EQ(unit["segments"][0]["scene_id"], id);
    // The plan item's scenes choose the ledger rows.
    EXPECT_EQ(location_of(closed(test::storyboard_script(), plan({}, {3})))["name"], "旧书店阁楼");
    // Nothing to go by.
    EXPECT_EQ(location_of(closed(Json{{"title", "空"}}, plan({}, {})))["name"], "当前剧情物理场景");
}

TEST(StoryboardClosure, ScriptPropsOncePerAsset) {
    Json local = test::storyboard_local_assets();
    // A second row under the id of the key, with a state instead of the master. It tells apart the
    // lookup, which returns both rows, from the closure, which must bind the asset once.
    Json saved_state = {{"asset_id", "PROP_KEY"},
                        {"asset_type", "PROP"},
                        {"asset_role", "PROP_STATE"},
                        {"name", "旧钥匙"},
                        {"state_name", "沾泥"},
                        {"reference_image_path", ""},
                        {"preparation_status", "PENDING_IMAGE"}};
    local.push_back(saved_state);
    const Json item = plan({"S1-B2"}, {1});
    Json props = S::_script_authorized_props(local, test::storyboard_script(), item);
    Strings states;
    for (const auto& prop : props) {
        states.push_back(prop["asset_id"].get<std::string>() + "/" + prop["state_name"].get<std::string>());
    }
    EXPECT_EQ(states, (Strings{"PROP_KEY/基础母版", "PROP_KEY/沾泥"}));
    // With beat ids only their contents count; without, every beat and the props of the item's scenes.
    EXPECT_EQ(S::_script_authorized_props(local, test::storyboard_script(), plan({"S2-B1"}, {3})),
              Json::array());
    // Only scene 1 is in the item, so its box is found and the key listed for scene 2 is not. The
    // beats are empty, which leaves the scene's prop list as the source.
    const Json listed = {
        {"scenes", Json::array({Json{{"scene_no", 1}, {"props", {"木箱"}}, {"beats", Json::array()}},
                                Json{{"scene_no", 2}, {"props", {"旧钥匙"}}}})}};
    Json boxes = S::_script_authorized_props(local, listed, plan({}, {1}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["asset_id"], "PROP_BOX");

    // Both saved rows match beat S1-B2, yet the unit gets one binding, and it is the base master
    // and not the muddy state.
    Json unit = unit_of(Json::array({shot(0, 10, "林晚低头", {{"source_beat_ids", {"S1-B2"}}})}));
    S::_ensure_local_unit_asset_closure(unit, local, dossier(), test::storyboard_script(), item, 1);
    EXPECT_EQ(ids_of(unit, "PROP"), Strings{"PROP_KEY"});
    EXPECT_EQ(binding_of(unit, "PROP_KEY")->at("state_name"), "基础母版");
}

TEST(StoryboardClosure, ContinuityProps) {
    const Json script = test::storyboard_script(); // 旧钥匙 in scenes 1 and 2
    EXPECT_EQ(S::_cross_scene_continuity_prop_names(script, plan({"S1-B2"}, {1})), Strings{"旧钥匙"});
    EXPECT_EQ(S::_cross_scene_continuity_prop_names(script, plan({"S3-B2"}, {3})),
              Strings{"旧钥匙"}); // 钥匙转动
    // Recurring in several scenes is not sufficient; the unit's own beats must mention the object
    // too, and S2-B1 does not.
    EXPECT_EQ(S::_cross_scene_continuity_prop_names(script, plan({"S2-B1"}, {2})), Strings{});
    EXPECT_EQ(S::_cross_scene_continuity_prop_names(script, Json::object()), Strings{"旧钥匙"}); // all beats
    EXPECT_EQ(S::_cross_scene_continuity_prop_names(Json{{"title", "x"}}, Json::object()), Strings{});

    Json unit = unit_of(Json::array({shot(0, 10, "钥匙")}));
    S::_ensure_cross_scene_continuity_prop_bindings(unit, script, plan({"S1-B2"}, {1}));
    ASSERT_EQ(unit["asset_bindings"].size(), 1u);
    // The whole row is compared, so a field added to or removed from the service's task shows up
    // here. The reference number is still 0 because this step does not number rows; the binding is
    // marked optional, which lets the user go on without an image.
    EXPECT_EQ(
        unit["asset_bindings"][0],
        (Json{{"asset_id", "PROP_" + text::to_upper(files::sha1_hex("PROP|旧钥匙").substr(0, 10))},
              {"asset_type", "PROP"},
              {"asset_role", "PROP_REFERENCE"},
              {"name", "旧钥匙"},
              {"decision", "NEW"},
              {"state_name", "连续性基础状态"},
              {"reason", "该物件跨物理场景持续出现，建立可跳过的连续性参考任务。"},
              {"image_prompt", "旧钥匙。单个道具，完整外观，明确颜色、材质、尺寸比例和当前状态，纯净背景。"},
              {"consistency_anchor", "旧钥匙的颜色、材质、尺寸和状态保持一致"},
              {"negative_prompt", "人物、手部、文字、水印、重复道具、裁切"},
              {"evidence_basis", "SCRIPT_CROSS_SCENE_CONTINUITY"},
              {"reference_no", 0},
              {"reference_image_path", ""},
              {"preparation_status", "PENDING_IMAGE"},
              {"requires_reference", true},
              {"use_in_video", true},
              {"depends_on", Json::array()},
              {"script_evidenced_visible", true},
              {"optional_reference", true}}));
    // A second run must change nothing. The episode chain relies on this, as it calls the step
    // again on units that have been through closure.
    Json again = unit;
    S::_ensure_cross_scene_continuity_prop_bindings(again, script, plan({"S1-B2"}, {1}));
    EXPECT_EQ(again, unit);
    // A prop binding of the same name key stands for it.
    Json bound =
        unit_of(Json::array({shot(0, 10, "钥匙")}),
                Json::array({Json{{"asset_id", "P"}, {"asset_type", "PROP"}, {"name", "一个旧钥匙"}}}));
    // 一个旧钥匙 differs from the prop name only by its measure word. Comparing the raw names would add
    // a second reference for the same key.
    S::_ensure_cross_scene_continuity_prop_bindings(bound, script, plan({"S1-B2"}, {1}));
    EXPECT_EQ(bound["asset_bindings"].size(), 1u);
}

TEST(StoryboardClosure, RemoteCallRepair) {
    const Json cast = people({"林晚", "外婆"});
    // The spoken line contains 走过来, a physical movement, but it is dialogue. The case with 林晚想着外婆
    // leaves the unit alone, which shows that movement counts only when it stands in an action
    // beat.
    auto call_script = [](const std::string& action) {
        return Json{
            {"scenes",
             Json::array({Json{{"scene_no", 1},
                               {"location", "林晚的房间"},
                               {"beats", Json::array({Json{{"type", "ACTION"}, {"content", action}},
                                                      Json{{"type", "DIALOGUE"},
                                                           {"speaker", "外婆"},
                                                           {"content", "外婆走过来说晚晚回家"}}})}}})}};
    };
    const Json item = plan({"S1-B1", "S1-B2"}, {1}, "外婆打来电话");
    // A function and not a shared value, so that each case starts from an untouched unit and can
    // be compared with a fresh one afterwards. The first shot carries the caller as a voice from
    // the doorway, the second shows her in a split screen.
    auto call_unit = [] {
        return unit_of(Json::array({shot(0, 5, "房门方向远远传来外婆的喊声",
                                         {{"action", "外婆的声音传来"},
                                          {"audio", "外婆画外音：晚晚，回家吃饭"},
                                          {"scene_name", "林晚的房间"}}),
                                    shot(5, 10, "分屏：外婆在电话另一端说话",
                                         {{"action", "外婆说话"},
                                          {"audio", "外婆：快回来"},
                                          {"camera", "切换"},
                                          {"scene_name", "林晚的房间"}})}));
    };
    Json unit = call_unit();
    // The two shots take different routes. The first only misplaces the voice, so its wording is
    // moved from the door and the off-screen voice to the telephone, and it gets no correction
    // mark. The second shows the remote person, so its picture is replaced by a reaction shot.
    S::_repair_remote_call_visuals(unit, cast, call_script("林晚走进房间，拿起电话。"), item);
    const Json& first = unit["segments"][0];
    EXPECT_EQ(first["image"], "电话听筒里传来外婆的声音");
    EXPECT_EQ(first["action"], "外婆的声音通过电话线路传来");
    EXPECT_EQ(first["audio"], "外婆电话声音：晚晚，回家吃饭");
    EXPECT_FALSE(first.contains("remote_visual_auto_corrected"));
    const Json& second = unit["segments"][1];
    EXPECT_EQ(second["image"],
              "林晚的房间。林晚接听远程声音后的反应镜头。外婆只通过声音参与，不出镜，不使用分屏。");
    EXPECT_EQ(second["action"], "林晚保持当前接听动作，听完后作出克制反应");
    // Image, action and performance now belong to the listener 林晚. Camera and audio are kept,
    // because the caller's words are still to be heard even though she is no longer seen.
    EXPECT_EQ(second["performance"], "林晚的表情和呼吸随对话自然变化");
    EXPECT_EQ(second["camera"], "切换");
    EXPECT_EQ(second["audio"], "外婆：快回来");
    EXPECT_EQ(second["remote_visual_auto_corrected"], true);

    // Beats without a physical verb, or evidence without a call, leave the unit as it was.
    Json still = call_unit();
    S::_repair_remote_call_visuals(still, cast, call_script("林晚想着外婆"), item);
    EXPECT_EQ(still, call_unit());
    Json quiet = call_unit();
    // The second picture still mentions the telephone. With rain as the audio and evidence that
    // speaks of no call, that mention alone must not start the repair.
    for (auto& segment : quiet["segments"]) {
        segment["audio"] = "雨声";
    }
    const Json before = quiet;
    S::_repair_remote_call_visuals(quiet, cast, call_script("林晚走进房间"),
                                   plan({"S1-B1"}, {1}, "林晚回家"));
    EXPECT_EQ(quiet, before);
}

TEST(StoryboardClosure, ScopingToWhatTheUnitShows) {
    auto location = [](const std::string& id) {
        return Json{{"asset_id", id}, {"asset_type", "LOCATION"}, {"name", id}};
    };
    // Eleven rows cover the reasons for keeping or dropping: LOC_A and the row named 上锁的木箱 occur
    // twice, the box bears a name that the pictures do not use, and the key carries a flag saying
    // that the script vouches for it.
    const Json bindings = Json::array(
        {Json{{"asset_id", "CHR_LINWAN"}, {"asset_type", "CHARACTER"}, {"name", "林晚"}},
         Json{{"asset_id", "CHR_OWNER"}, {"asset_type", "CHARACTER"}, {"name", "店主"}}, location("LOC_A"),
         location("LOC_B"), Json{{"asset_id", "PROP_BOX"}, {"asset_type", "PROP"}, {"name", "储物盒"}},
         Json{{"asset_id", "PROP_LAMP"}, {"asset_type", "PROP"}, {"name", "台灯"}},
         Json{{"asset_id", "PROP_KEY"},
              {"asset_type", "PROP"},
              {"name", "旧钥匙"},
              {"script_evidenced_visible", true}},
         location("LOC_A"), Json{{"asset_id", "AUD_1"}, {"asset_type", "AUDIO"}, {"name", "雨声"}},
         Json{{"asset_id", ""}, {"asset_type", "PROP"}, {"name", "上锁的木箱"}},
         Json{{"asset_id", " "}, {"asset_type", "PROP"}, {"name", "上锁的木箱"}}});
    auto scoped = [&](Json segments) {
        // The bindings are copied into a new unit on each call, so the two scopings do not affect
        // each other. The visible ids name only 林晚, which makes the owner's row one to drop.
        Json unit =
            unit_of(std::move(segments), bindings, {{"script_visible_character_ids", {"CHR_LINWAN", " "}}});
        S::_scope_assets_to_visible_content(unit, dossier());
        return unit;
    };
    // Without scene ids every location stays; the box is seen through its dossier alias.
    Json open = scoped(Json::array({shot(0, 10, "林晚打开上锁的木箱")}));
    // Four of the eleven rows go: the owner, the lamp that no picture shows, the second LOC_A and
    // the second 上锁的木箱. The key stays without being seen because of its flag, and the sound stays
    // because it cannot be judged by pictures.
    EXPECT_EQ(ids_of(open), (Strings{"CHR_LINWAN", "LOC_A", "LOC_B", "PROP_BOX", "PROP_KEY", "AUD_1", ""}));
    Json numbers = Json::array();
    for (const auto& binding : open["asset_bindings"]) {
        numbers.push_back(binding["reference_no"]);
    }
    // Numbers are given anew after the removal, so the seven remaining rows have no gaps.
    EXPECT_EQ(numbers, Json::array({1, 2, 3, 4, 5, 6, 7}));
    // With scene ids only the used places stay.
    Json linked = scoped(Json::array({shot(0, 10, "林晚坐着", {{"scene_id", "LOC_B"}})}));
    // LOC_B is the only linked place, so both LOC_A rows go. The picture no longer shows the box
    // either, which leaves four rows.
    EXPECT_EQ(ids_of(linked), (Strings{"CHR_LINWAN", "LOC_B", "PROP_KEY", "AUD_1"}));
    // The shot had an id but no scene name; the name is taken over from the bound location, which
    // here equals its id.
    EXPECT_EQ(linked["segments"][0]["scene_name"], "LOC_B");
}

TEST(StoryboardClosure, VisiblePropsBackInTheVideo) {
    // All rows share one asset id, so several rows in a case are the master and the state of the
    // same box and not different props.
    auto prop = [](const std::string& role, bool in_video, const std::string& name = "木箱") {
        return Json{{"asset_id", "PROP_BOX"}, {"asset_type", "PROP"},     {"asset_role", role},
                    {"name", name},           {"use_in_video", in_video}, {"reason", "母版"}};
    };
    struct Case {
        std::string name;
        std::string picture;
        Json bindings;
        int switched; // index of the row switched on, -1 for none
    };
    // At most one row per asset is switched on. The state row is preferred because it shows the
    // box as it currently looks, even if it comes second and only the master's name is in the
    // picture. If one row is already in the video, the other stays off.
    const std::vector<Case> cases = {
        {"the only row", "林晚打开木箱", Json::array({prop("PROP_MASTER", false)}), 0},
        {"the state row first", "林晚打开木箱",
         Json::array({prop("PROP_MASTER", false), prop("PROP_STATE", false, "打开的箱子")}), 1},
        {"seen through the dossier alias", "林晚盯着那只上锁的木箱",
         Json::array({prop("PROP_MASTER", false, "储物件")}), 0},
        {"not in the picture", "林晚看着窗外", Json::array({prop("PROP_MASTER", false)}), -1},
        {"a row already in the video", "林晚打开木箱",
         Json::array({prop("PROP_MASTER", false), prop("PROP_STATE", true)}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The action is emptied so that only the image text can make the prop visible.
        Json unit = unit_of(Json::array({shot(0, 10, c.picture, {{"action", ""}})}), c.bindings);
        S::_ensure_visible_asset_references(unit, dossier());
        for (std::size_t i = 0; i < c.bindings.size(); ++i) {
            const Json& row = unit["asset_bindings"][i];
            if (static_cast<int>(i) == c.switched) {
                EXPECT_EQ(row["use_in_video"], true);
                EXPECT_EQ(row["requires_reference"], true);
                EXPECT_EQ(row["auto_enabled_for_visible_prop"], true);
                EXPECT_EQ(row["reason"], "母版。该道具在当前画面中清晰可见，软件已自动启用其参考图。");
            } else {
                // Rows that are not chosen must stay equal in every field, including the reason,
                // so the step may not touch them in passing.
                EXPECT_EQ(row, c.bindings[i]);
            }
        }
    }
}

} // namespace
} // namespace asset_closure_test
} // namespace zorvan
