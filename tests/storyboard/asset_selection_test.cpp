/*
 * Pins how project assets are gathered into one index, narrowed down for a single unit and turned
 * into compact cards. known_assets gives an ordered catalogue, and ids_of reduces a result to id
 * and state strings, so a test checks both the choice and its order. What is chosen depends on the
 * plan item, the script, the strict flag, the duration and the length of the list. The script
 * comes from the shared storyboard fixture, so a change to its scenes or wording can move the
 * expected lists here.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

// Builds one index entry. The image prompt is derived from the name, so the name also occurs in
// the entry's prose. The reference path starts empty, and a test that needs a bound image sets it
// afterwards.
Json asset(const char* id, const char* type, const char* name, const char* role,
           const char* state = "基础状态", Json depends_on = Json::array()) {
    return {{"asset_id", id},
            {"asset_type", type},
            {"asset_role", role},
            {"name", name},
            {"state_name", state},
            {"image_prompt", std::string(name) + "的参考图"},
            {"reference_image_path", ""},
            {"depends_on", std::move(depends_on)}};
}

// A dependency names the state as well as the id, because one id can stand for several entries:
// CHAR_LIN and PROP_BOX each occur twice in the catalogue.
Json dep(const char* id, const char* state) {
    return Json::array({{{"asset_id", id}, {"state_name", state}}});
}

// The project's assets in index order.
Json known_assets() {
    // Tests address these entries by position (7 is the key, 11 the prop without an id) and rely
    // on there being 12 of them, so inserting or removing one shifts those indices, the padding
    // and the expected sizes. PROP_BOX_OPEN stands ahead of the PROP_BOX it depends on.
    return Json::array({
        asset("SCENE_ROOM", "LOCATION", "林晚的房间", "SCENE_MASTER_VIEW"),
        asset("SCENE_SHOP", "LOCATION", "旧书店", "SCENE_MASTER_VIEW"),
        asset("SCENE_PIER", "LOCATION", "码头", "SCENE_MASTER_VIEW"),
        asset("CHAR_LIN", "CHARACTER", "林晚", "CHARACTER_MASTER", "五官身份母版"),
        asset("CHAR_LIN", "CHARACTER", "林晚", "CHARACTER_STATE", "学生", dep("CHAR_LIN", "五官身份母版")),
        asset("CHAR_OWNER", "CHARACTER", "店主", "CHARACTER_MASTER", "五官身份母版"),
        asset("CHAR_ZHOU", "CHARACTER", "周叔", "人物母版", "五官身份母版"),
        asset("PROP_KEY", "PROP", "旧钥匙", "PROP_MASTER", "基础母版"),
        asset("PROP_BOX_OPEN", "PROP", "木箱", "PROP_STATE", "打开", dep("PROP_BOX", "基础母版")),
        asset("PROP_BOX", "PROP", "樟木盒", "PROP_MASTER", "基础母版"),
        asset("PROP_BOX", "PROP", "樟木盒", "PROP_STATE", "上锁", dep("PROP_BOX", "基础母版")),
        asset("", "PROP", "无编号道具", "ORDINARY_PROP"),
    });
}

// Writes an entry as "id/state" and leaves the state off when it is 基础状态. An entry with an empty
// or missing state would show as "id/", which keeps it apart from the base state.
std::vector<std::string> ids_of(const Json& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) {
        out.push_back(a.value("asset_id", "") +
                      (a.value("state_name", "") == "基础状态" ? "" : "/" + a.value("state_name", "")));
    }
    return out;
}

// Fills the list up to a total of up_to entries, not by that many. Ids follow the position, so on
// top of the 12 known assets the first filler is PROP_EXTRA_12. A list already that long comes
// back unchanged.
Json padded(Json assets, int up_to) {
    for (int i = static_cast<int>(assets.size()); i < up_to; ++i) {
        // asset takes plain character pointers, so the id is held in a local; the temporary name
        // lives until the end of the call, long enough to be copied into the entry.
        std::string id = "PROP_EXTRA_" + std::to_string(i);
        assets.push_back(asset(id.c_str(), "PROP", ("杂物" + std::to_string(i)).c_str(), "ORDINARY_PROP"));
    }
    return assets;
}

TEST(AssetSelection, ExistingAssetIndex) {
    EXPECT_EQ(S::_existing_asset_index(Json()), Json::array());
    // The library holds two entries; the bindings sit under episodes, units and asset_bindings.
    // They cover a replacement, two that need no image (a NO_ASSET decision and requires_reference
    // false), one without an id, and one that is no object.
    Json workspace = {
        {"asset_library",
         Json::array({asset("CHAR_LIN", "CHARACTER", "林晚", "CHARACTER_MASTER", "五官身份母版"),
                      asset("PROP_KEY", "PROP", "旧钥匙", "PROP_MASTER", "基础母版")})},
        {"episodes",
         Json::array(
             {{{"units",
                Json::array(
                    {{{"asset_bindings",
                       Json::array(
                           {{{"asset_id", "CHAR_LIN"},
                             {"asset_type", "CHARACTER"},
                             {"name", "林晚"},
                             {"state_name", "五官身份母版"},
                             {"reference_image_path", "assets/reference/lin.png"},
                             {"preparation_status", "BOUND"},
                             {"voice_lock", "清亮少女声"},
                             {"reason", "not copied"}},
                            {{"asset_id", "SCENE_X"}, {"asset_type", "LOCATION"}, {"decision", "NO_ASSET"}},
                            {{"asset_id", "PROP_Y"}, {"requires_reference", false}},
                            {{"asset_id", ""}, {"name", "路灯"}, {"asset_type", "PROP"}},
                            "not a binding"})}}})}}})}};
    Json index = S::_existing_asset_index(workspace);
    EXPECT_EQ(ids_of(index),
              (std::vector<std::string>{"CHAR_LIN/五官身份母版", "PROP_KEY/基础母版", "路灯"}));
    // The binding replaces the library entry in its place, reduced to the index fields.
    EXPECT_EQ(index[0]["reference_image_path"], "assets/reference/lin.png");
    EXPECT_EQ(index[0]["voice_lock"], "清亮少女声");
    // The binding had neither of these two fields; the index fills them with defaults, so readers
    // need not test for them.
    EXPECT_EQ(index[0]["requires_reference"], true);
    EXPECT_EQ(index[0]["depends_on"], Json::array());
    EXPECT_FALSE(index[0].contains("reason"));
    // A library entry that no binding refers to passes through with its fields untouched.
    EXPECT_EQ(index[1], workspace["asset_library"][1]);
    // With an empty id the name takes its place, and a missing state becomes 基础状态, so the entry
    // can still be referred to.
    EXPECT_EQ(index[2]["asset_id"], "路灯");
    EXPECT_EQ(index[2]["state_name"], "基础状态");
}

TEST(AssetSelection, UnitSelectionCases) {
    const Json script = test::storyboard_script();
    // The duration is Json because a plan may carry it as a number or as text; one case passes
    // "15" and expects the short-unit rules all the same.
    struct Case {
        const char* name;
        Json assets;
        Json plan_item;
        bool strict;
        Json duration;
        std::vector<std::string> expected;
    };
    const Json all = known_assets();
    Json unnamed = all; // the script's title names the key
    // Position 7 is 旧钥匙. Left in, it would be matched by name and the "nothing named" fallback
    // would not be reached.
    unnamed.erase(7);
    // Durations of 10 and 15 are treated as short. Scene 3 puts the shop first in the short case,
    // yet the strict case with the same scene expects no place at all. There 木箱 in the event
    // selects PROP_BOX_OPEN, whose dependency then appends both entries with the id PROP_BOX,
    // though their name 樟木盒 is not in the event. In the last case the first six entries left after
    // removing the places are taken in index order.
    const std::vector<Case> cases = {
        {"short unit: authorised place first, then what the evidence and beats name",
         all,
         {{"core_event", "林晚把钥匙插进锁孔"}, {"source_scene_nos", {3}}, {"source_beat_ids", {"S3-B1"}}},
         false,
         15,
         {"SCENE_SHOP", "CHAR_LIN/五官身份母版", "PROP_KEY/基础母版", "PROP_BOX_OPEN/打开"}},
        {"short unit without a named character gets the first two character masters",
         all,
         {{"core_event", "风铃响了"}, {"source_scene_nos", Json::array()}},
         false,
         10,
         {"SCENE_ROOM", "CHAR_LIN/五官身份母版", "CHAR_OWNER/五官身份母版"}},
        {"short unit stays short even with few assets",
         Json::array({all[2], all[4], all[5], all[7], all[11]}),
         {{"core_event", "店主递来钥匙"}},
         false,
         "15",
         {"SCENE_PIER", "CHAR_OWNER/五官身份母版", "PROP_KEY/基础母版"}},
        {"short unit keeps at most 12",
         padded(Json::array(), 30),
         {{"core_event", "杂物"}},
         false,
         10,
         {"PROP_EXTRA_0", "PROP_EXTRA_1", "PROP_EXTRA_2", "PROP_EXTRA_3", "PROP_EXTRA_4", "PROP_EXTRA_5",
          "PROP_EXTRA_6", "PROP_EXTRA_7", "PROP_EXTRA_8", "PROP_EXTRA_9", "PROP_EXTRA_10", "PROP_EXTRA_11"}},
        {"strict: the named character's master, its dependants' masters appended",
         all,
         {{"core_event", "林晚打开木箱"}, {"source_scene_nos", {3}}},
         true,
         30,
         {"CHAR_LIN/五官身份母版", "PROP_KEY/基础母版", "PROP_BOX_OPEN/打开", "PROP_BOX/基础母版",
          "PROP_BOX/上锁"}},
        {"strict without scenes: every place removed, nothing named, the first 6",
         unnamed,
         {{"core_event", "风铃响了"}},
         true,
         30,
         {"CHAR_LIN/五官身份母版", "CHAR_LIN/学生", "CHAR_OWNER/五官身份母版", "CHAR_ZHOU/五官身份母版",
          "PROP_BOX_OPEN/打开", "PROP_BOX/基础母版"}},
    };
    for (const Case& c : cases) {
        // The script and the flags vary by row, so the row's name is printed to tell which case
        // failed.
        Json chosen = S::_relevant_asset_index(c.assets, script, c.plan_item, c.strict, c.duration);
        EXPECT_EQ(ids_of(chosen), c.expected) << c.name;
    }
}

TEST(AssetSelection, OrdinaryUnitsTakeSmallListsWhole) {
    const Json script = test::storyboard_script();
    Json twenty_four = padded(known_assets(), 24);
    // 24 assets and no scene named: all of them unchanged.
    EXPECT_EQ(S::_relevant_asset_index(twenty_four, script, {{"core_event", "风铃响了"}}, false, 30),
              twenty_four);
    // Leaving out the last two arguments must behave like a unit that is not strict and has an
    // ordinary length.
    EXPECT_EQ(S::_relevant_asset_index(twenty_four, script, {{"core_event", "风铃响了"}}), twenty_four);
    // A plan item naming scenes filters the places first.
    Json scoped = S::_relevant_asset_index(twenty_four, script, {{"source_scene_nos", "场景2"}}, false, 30);
    // Scene 2 plays in the shop, so the room and the pier go: 24 - 2 = 22. The list is still small
    // enough for the rest to stay whole.
    EXPECT_EQ(scoped.size(), 22u);
    EXPECT_EQ(ids_of(scoped)[0], "SCENE_SHOP");
    // 25 assets: selected by name in the script and plan, masters and bound images; the rest stay out.
    Json twenty_five = padded(known_assets(), 25);
    // Position 20 holds PROP_EXTRA_20, an ordinary prop that nothing names. Its image path alone
    // brings it into the result; the other fillers stay out.
    twenty_five[20]["reference_image_path"] = "assets/reference/x.png";
    Json chosen = S::_relevant_asset_index(twenty_five, script, {{"core_event", "风铃响了"}}, false, 30);
    // The masters are in, while CHAR_LIN/学生 and PROP_BOX/上锁 are left out along with the prop that
    // has no id.
    EXPECT_EQ(ids_of(chosen), (std::vector<std::string>{
                                  "SCENE_ROOM", "SCENE_SHOP", "SCENE_PIER", "CHAR_LIN/五官身份母版",
                                  "CHAR_OWNER/五官身份母版", "CHAR_ZHOU/五官身份母版", "PROP_KEY/基础母版",
                                  "PROP_BOX_OPEN/打开", "PROP_BOX/基础母版", "PROP_EXTRA_20"}));
}

TEST(AssetSelection, AuthorisedLocations) {
    const Json script = test::storyboard_script();
    Json assets = known_assets();
    // Shares the shop's name but is marked NO_ASSET, so a match by name alone must not return it.
    Json cellar = asset("SCENE_CELLAR", "LOCATION", "旧书店", "SCENE_REFERENCE");
    cellar["decision"] = "NO_ASSET";
    assets.push_back(cellar);
    // A second entry for the shop, under the same id but in a night state. For scene 2 it is
    // expected alone, in place of the base view.
    assets.push_back(asset("SCENE_SHOP", "LOCATION", "旧书店", "SCENE_STATE", "当前状态·夜晚"));
    EXPECT_EQ(ids_of(S::_authorized_location_assets(assets, script, {{"source_scene_nos", {2}}})),
              std::vector<std::string>{"SCENE_SHOP/当前状态·夜晚"});
    EXPECT_EQ(ids_of(S::_authorized_location_assets(assets, script, {{"source_scene_nos", "场景1"}})),
              std::vector<std::string>{"SCENE_ROOM"});
    // A scene number that leads to no place gives an empty list; it does not fall back to all
    // places.
    EXPECT_EQ(S::_authorized_location_assets(assets, script, {{"source_scene_nos", {9}}}), Json::array());
    // Scene 1 is asked for, but the list holds just a prop, and a prop is not offered instead of a
    // place.
    EXPECT_EQ(
        S::_authorized_location_assets(Json::array({asset("PROP_KEY", "PROP", "旧钥匙", "PROP_MASTER")}),
                                       script, {{"source_scene_nos", {1}}}),
        Json::array());
}

TEST(AssetSelection, AssetCards) {
    // This entry has an empty state, a bound image with a status that disagrees, an anchor with
    // spaces around it and an overlong voice text, so one card shows four rules.
    Json bound = asset("CHAR_LIN", "CHARACTER", "林晚", "CHARACTER_MASTER", "");
    bound["reference_image_path"] = "assets/reference/lin.png";
    bound["preparation_status"] = "PENDING_IMAGE";
    bound["consistency_anchor"] = "  黑色短发  ";
    bound["voice_lock"] = std::string(200, 'v');
    Json plain = asset("PROP_KEY", "PROP", "旧钥匙", "PROP_MASTER", "基础母版");
    plain["consistency_anchor"] = "";
    // The anchor is empty, so the card's core_visual_anchor is taken from this prompt.
    plain["image_prompt"] = "黄铜旧钥匙，齿口磨损";
    // Voice text belongs to characters; on a prop the card leaves the key out altogether.
    plain["voice_lock"] = "不该出现";
    plain["decision"] = "NO_ASSET";
    // 100 characters of id are cut to 80 in the card. The letters are ASCII, so size() counts
    // characters here.
    Json waiting = asset(std::string(100, 'A').c_str(), "LOCATION", "旧书店", "SCENE_STATE", "当前状态·夜晚");
    // There is no image path, so this status goes to the card as it is. The prop before it has
    // neither path nor status and becomes NOT_BOUND.
    waiting["preparation_status"] = "WAITING_MASTER";
    Json cards = S::_asset_cards(Json::array({bound, plain, waiting}), "1.0.0");
    // Compared as a whole object, so an added key fails the test too. The image path outranks
    // PENDING_IMAGE and gives BOUND, the empty state reads 基础状态, and the 200 characters of voice
    // text are cut to 160.
    EXPECT_EQ(cards[0], (Json{{"asset_id", "CHAR_LIN"},
                              {"asset_type", "CHARACTER"},
                              {"name", "林晚"},
                              {"current_state", "基础状态"},
                              {"core_visual_anchor", "黑色短发"},
                              {"reference_status", "BOUND"},
                              {"asset_card_version", "asset_extraction:1.0.0"},
                              {"allow_new_state", true},
                              {"voice_lock", std::string(160, 'v')}}));
    EXPECT_EQ(cards[1]["reference_status"], "NOT_BOUND");
    // The NO_ASSET decision is what sets this to false; the bound character above has no decision
    // and allows new states.
    EXPECT_EQ(cards[1]["allow_new_state"], false);
    EXPECT_FALSE(cards[1].contains("voice_lock"));
    EXPECT_TRUE(cards[1]["core_visual_anchor"].get<std::string>().find("黄铜旧钥匙") != std::string::npos);
    EXPECT_EQ(cards[2]["reference_status"], "WAITING_MASTER");
    EXPECT_EQ(cards[2]["asset_id"].get<std::string>().size(), 80u);
}

} // namespace
} // namespace zorvan
