/*
 * Runs static functions of StoryboardAssetService on hand-built JSON and compares what comes back
 * with expected values. The first three tests feed storyboard units to the phone-chain rule, which
 * returns a repaired copy and leaves its input alone. The two merge tests hand over a unit that is
 * changed in place, then look its bindings up by asset id. The last test builds a small project on
 * disk to see which picture paths are accepted. The small builders at the top of each group keep
 * the rows short, so a row shows just the evidence, characters or picture that decides its result.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/files.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zorvan {
namespace device_continuity_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Built on first use and then shared by the tests, so it must stay const. A test that needs other
// props takes a copy, as the single-device check does.
const Json& dossier() {
    static const Json value = test::storyboard_visual_dossier();
    return value;
}

// Shared by both merge tests in the same way. The ids they expect, such as PROP_KEY or LOC_ROOM,
// come from this fixture, so renaming an asset there breaks them.
const Json& local_assets() {
    static const Json value = test::storyboard_local_assets();
    return value;
}

// The name repeats the id, so two units hold the same character exactly when their ids are equal.
// That is the comparison which lets a chain go on or end.
Json character(const std::string& id) {
    return Json{{"asset_id", id}, {"asset_type", "CHARACTER"}, {"name", id}, {"state_name", "少年"}};
}

// A unit of the chain: its evidence, the characters it binds and one picture.
Json call_unit(int index, const std::string& evidence, const Strings& characters = {"CHR_LINWAN"},
               const std::string& picture = "林晚站在窗前") {
    // An empty character list leaves an empty array, not a missing key. The row about a unit
    // without characters depends on that shape.
    Json bindings = Json::array();
    for (const auto& id : characters) {
        bindings.push_back(character(id));
    }
    // The camera text is a control value: the wording rule rewrites the image, and
    // DeviceWordingTable checks that 近景 comes through unchanged.
    return Json{{"unit_index", index},
                {"script_evidence", evidence},
                {"segments", Json::array({Json{{"image", picture}, {"action", ""}, {"camera", "近景"}}})},
                {"asset_bindings", std::move(bindings)}};
}

// The phone each unit binds after the rule ("" for an untouched unit).
Strings phones_of(const Json& units) {
    Strings phones;
    for (const auto& unit : units) {
        // Ids are joined instead of overwritten, so a unit left with two phones reads
        // PROP_MOBILEPROP_LANDLINE and fails its row instead of hiding the extra binding.
        std::string phone;
        for (const auto& binding : unit["asset_bindings"]) {
            if (binding["asset_type"] == "PROP") {
                phone += binding["asset_id"].get<std::string>();
            }
        }
        // The repair flag must be true exactly when the unit has a prop. A missing flag counts as
        // false, so untouched units need no key at all.
        EXPECT_EQ(unit.value("prop_continuity_repaired", false), !phone.empty());
        phones.push_back(phone);
    }
    return phones;
}

// Each row is one chain of adjacent units with the device expected in each. In the first row unit
// 1 has a start word and names 手机, so it opens a mobile chain. Unit 2 names no device but speaks
// of 通话 with the same character, so it inherits PROP_MOBILE. Unit 3 has no call word and stays
// empty.
TEST(StoryboardDeviceContinuity, ChainRows) {
    struct Row {
        std::string name;
        std::vector<Json> units;
        Strings phones;
    };
    // Rows come in contrasting pairs, so keep both halves when editing. 挂断 ends the chain after
    // its own unit, so 电话又响了 in the next one binds nothing, while 挂断键 is just a button and the
    // call goes on. 换成座机 switches the device for that unit and the ones after it, while 拿起座机旁的笔
    // inside a chain does not, although it holds a start word and a device name.
    const std::vector<Row> rows = {
        {"start, continue, no call word ends",
         {call_unit(1, "林晚拿起手机拨给店主"), call_unit(2, "两人继续通话"), call_unit(3, "林晚走出房间")},
         {"PROP_MOBILE", "PROP_MOBILE", ""}},
        {"a start word without a named device opens nothing",
         {call_unit(1, "林晚拿起电话"), call_unit(2, "两人继续通话")},
         {"", ""}},
        {"挂断 ends after its unit",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "通话到最后林晚挂断"), call_unit(3, "电话又响了")},
         {"PROP_MOBILE", "PROP_MOBILE", ""}},
        {"挂断键 does not",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "通话中她盯着挂断键"), call_unit(3, "继续通话")},
         {"PROP_MOBILE", "PROP_MOBILE", "PROP_MOBILE"}},
        {"a switch changes the device",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "通话中她换成座机"), call_unit(3, "继续通话")},
         {"PROP_MOBILE", "PROP_LANDLINE", "PROP_LANDLINE"}},
        {"a switch opens a chain",
         {call_unit(1, "她改用座机打给店主"), call_unit(2, "继续通话")},
         {"PROP_LANDLINE", "PROP_LANDLINE"}},
        {"a start word inside a chain keeps the device",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "通话时她拿起座机旁的笔")},
         {"PROP_MOBILE", "PROP_MOBILE"}},
        {"other characters end the chain before their unit",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "店主接听电话", {"CHR_OWNER"})},
         {"PROP_MOBILE", ""}},
        {"and may open their own",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "店主接起座机通话", {"CHR_OWNER"})},
         {"PROP_MOBILE", "PROP_LANDLINE"}},
        {"a unit without characters continues",
         {call_unit(1, "林晚拿起手机"), call_unit(2, "电话里的沉默", {})},
         {"PROP_MOBILE", "PROP_MOBILE"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rule gets its own array, and row.units stays as the reference for the check that the
        // input kept its value.
        Json units(row.units);
        Json out = S::_enforce_adjacent_device_continuity(units, dossier());
        EXPECT_EQ(phones_of(out), row.phones);
        EXPECT_EQ(units, Json(row.units)); // the input is never changed
    }
}

// Compares complete bindings and rewritten pictures, which the chain rows don't look at. Units 2
// and 3 both speak of the landline receiver, but just unit 2 lies inside the mobile chain, so its
// picture changes and that of unit 3 must not.
TEST(StoryboardDeviceContinuity, BindingsAndWording) {
    Json units =
        Json::array({call_unit(1, "林晚拿起手机拨给店主"),
                     call_unit(2, "两人继续通话", {"CHR_LINWAN"}, "林晚把听筒放回座机，卷曲电话线垂下"),
                     call_unit(3, "林晚走出房间", {"CHR_LINWAN"}, "林晚把听筒放回座机")});
    // The model bound the landline in the second unit; the chain's device replaces it.
    units[1]["asset_bindings"].push_back(
        Json{{"asset_id", "PROP_LANDLINE"}, {"asset_type", "PROP"}, {"name", "座机"}});
    Json out = S::_enforce_adjacent_device_continuity(units, dossier());
    // The whole object is compared, so an added, missing or renamed key in the generated binding
    // fails here. The name comes from the dossier's device, and the remaining fields mark a reused
    // prop that still lacks a reference picture.
    const Json device = {{"asset_id", "PROP_MOBILE"},
                         {"asset_type", "PROP"},
                         {"asset_role", "PROP_MASTER"},
                         {"name", "手机"},
                         {"decision", "REUSE"},
                         {"state_name", "基础状态"},
                         {"reason", "第5步剧本明确了通话设备，相邻分镜继续使用同一物理道具。"},
                         {"evidence_basis", "SCRIPT_EXPLICIT"},
                         {"preparation_status", "MISSING_REFERENCE"},
                         {"use_in_video", true}};
    // The new device goes to the end of the list, behind the character that was already bound.
    EXPECT_EQ(out[0]["asset_bindings"].back(), device);
    // Two entries are the character and one phone, which means that the landline pushed above was
    // taken out, not merely joined by the mobile. The assertion is fatal because the next line
    // reads index 1.
    ASSERT_EQ(out[1]["asset_bindings"].size(), 2u);
    EXPECT_EQ(out[1]["asset_bindings"][1], device);
    // Putting a receiver back on a landline makes no sense for a mobile, so the phrase becomes
    // lowering the phone from the ear, and the curled cord 卷曲电话线 becomes the edge of the phone's
    // body. Swapping the device name alone would leave both gestures wrong.
    EXPECT_EQ(out[1]["segments"][0]["image"], "林晚结束通话，将手机从耳边放下，手机机身边缘垂下");
    EXPECT_EQ(out[2]["segments"][0]["image"], "林晚把听筒放回座机");

    // A binding of the active device that the model made is carried on as it was.
    Json own = Json::array({call_unit(1, "林晚拿起手机"), call_unit(2, "继续通话")});
    // The key note exists in this binding but not in the generated one, so finding it on unit 2
    // proves that the rule copied the binding of unit 1 instead of building a new one.
    own[0]["asset_bindings"].push_back(
        Json{{"asset_id", "PROP_MOBILE"}, {"asset_type", "PROP"}, {"name", "手机"}, {"note", "模型"}});
    Json carried = S::_enforce_adjacent_device_continuity(own, dossier());
    EXPECT_EQ(carried[1]["asset_bindings"].back()["note"], "模型");

    // One device only: nothing to arbitrate.
    Json single = dossier();
    // The index relies on the order of props in the fixture. If the landline moves there, this
    // removes some other prop and two devices remain.
    single["props"].erase(single["props"].begin() + 3); // the landline
    // The same two units formed a chain a few lines above. With one device in the dossier they
    // come back equal to the input, without a carried binding or a repair flag.
    EXPECT_EQ(S::_enforce_adjacent_device_continuity(own, single), own);
}

// Each case is a chain of one unit with its own props, so the aliases are under the row's control.
// The evidence selects the active device, and the picture uses words of the other one that must be
// replaced.
TEST(StoryboardDeviceContinuity, DeviceWordingTable) {
    struct Case {
        std::string name;
        Json props;
        std::string evidence;
        std::string picture;
        std::string expected;
    };
    auto phone = [](const char* id, const char* name, Json aliases) {
        return Json{{"asset_id", id}, {"name", name}, {"visual_aliases", std::move(aliases)}};
    };
    // The name 手机 has two characters and the alias six, so 手机 is the shortest wording and is what
    // gets written into pictures while the mobile is active.
    const Json mobile = phone("PROP_MOBILE", "手机", Json::array({"黑色按键手机"}));
    const Json landline = phone("PROP_LANDLINE", "座机", Json::array({"红色座机"}));
    // The replacement word is the shortest alias of the active device. With 老年机, 按键机 and 灰色老年机 two
    // have three characters, and the name 老年机 wins the tie. When the name is the longer 灰色老年手机,
    // the first visual alias 按键机 wins. 听筒 and 电话 are shorter still but too generic to count. Words
    // of the other device are replaced longest first: taking 手机 before 黑色按键手机 would leave 黑色按键座机
    // behind.
    const std::vector<Case> cases = {
        {"mobile: an old landline receiver hung up", Json::array({mobile, landline}), "拿起手机",
         "把老式座机听筒放回老式座机", "结束通话，将手机从耳边放下"},
        {"mobile: receiver and handset words", Json::array({mobile, landline}), "拿起手机",
         "老式座机听筒贴在耳边，座机旁，听筒里有声音", "手机贴在耳边，手机旁，手机里有声音"},
        {"landline: every mobile alias, longest first", Json::array({mobile, landline}), "拿起座机",
         "她放下黑色按键手机，手机屏幕暗了", "她放下座机，座机屏幕暗了"},
        {"equal shortest aliases: the name first",
         Json::array({phone("PROP_OLD", "老年机", Json::array({"按键机", "灰色老年机"})), landline}),
         "拿起老年机", "座机铃响", "老年机铃响"},
        {"equal shortest aliases: then the visual aliases in order",
         Json::array({phone("PROP_OLD", "灰色老年手机", Json::array({"按键机", "老年机"})), landline}),
         "拿起灰色老年手机", "座机铃响", "按键机铃响"},
        {"the generic words are no aliases",
         Json::array({phone("PROP_OLD", "听筒式手机", Json::array({"听筒", "电话"})), landline}),
         "拿起听筒式手机", "座机", "听筒式手机"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wording is already corrected in the unit that opens the chain, so no second unit is
        // needed.
        Json units = Json::array({call_unit(1, c.evidence, {"CHR_LINWAN"}, c.picture)});
        Json out = S::_enforce_adjacent_device_continuity(units, Json{{"props", c.props}});
        EXPECT_EQ(out[0]["segments"][0]["image"], c.expected);
        EXPECT_EQ(out[0]["segments"][0]["camera"], "近景");
    }
}

TEST(StoryboardLocalMerge, MatchingAndAliases) {
    // 钥匙扣 and 钥匙 overlap on purpose: they show that a longer name may match by containment while a
    // two-character name may not.
    const Json entries =
        Json::array({Json{{"asset_id", "PROP_BAG"}, {"asset_type", "PROP"}, {"name", "书包"}},
                     Json{{"asset_id", "PROP_CHAIN"}, {"asset_type", "PROP"}, {"name", "钥匙扣"}},
                     Json{{"asset_id", "PROP_KEY"}, {"asset_type", "PROP"}, {"name", "钥匙"}},
                     Json{{"asset_id", "LOC_CLASS"},
                          {"asset_type", "LOCATION"},
                          {"name", "高二教室"},
                          {"image_prompt", "高二教室的空场景"}}});
    struct Case {
        std::string name;
        Json binding;
        std::string match; // "" for none
    };
    // The order of tests is id, then name, then scene score for locations. The id is trimmed and
    // beats the name, so " PROP_KEY " wins over 书包. 铜制钥匙扣 contains the three characters 钥匙扣 and
    // matches, but 钥匙串 shares just 钥匙 and finds nothing. 教室后排 reaches 高二教室 by scene score, and the
    // same text typed PROP must not.
    const std::vector<Case> cases = {
        {"name key", Json{{"name", "一个旧书包"}, {"asset_type", "PROP"}}, "PROP_BAG"},
        {"id first, whatever the name", Json{{"asset_id", " PROP_KEY "}, {"name", "书包"}}, "PROP_KEY"},
        {"containment of three characters", Json{{"name", "铜制钥匙扣"}}, "PROP_CHAIN"},
        {"two characters never contain", Json{{"name", "钥匙串"}}, ""},
        {"a location by scene score", Json{{"name", "教室后排"}, {"asset_type", "LOCATION"}}, "LOC_CLASS"},
        {"a prop is not matched by scene score", Json{{"name", "教室后排"}, {"asset_type", "PROP"}}, ""},
        {"an unknown id falls back to the name", Json{{"asset_id", "PROP_NONE"}, {"name", "书包"}},
         "PROP_BAG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result points into entries or is null, so entries has to outlive it.
        const Json* found = S::_matching_local_asset(c.binding, entries);
        EXPECT_EQ(found ? (*found)["asset_id"].get<std::string>() : std::string(), c.match);
    }

    using Keys = std::set<std::string>;
    // The type is read without regard to case, and the alias string is split at ；. 旧木箱 and 木箱 both
    // become 木盒, and 箱子 becomes 盒, so three wordings leave two keys in the set.
    EXPECT_EQ(S::_asset_visual_aliases(
                  Json{{"asset_type", "prop"}, {"name", "旧木箱"}, {"visual_aliases", "木箱；箱子"}}),
              (Keys{"木盒", "盒"}));
    // An empty visual_aliases must not hide the aliases list, and a name of one character is still
    // kept as a key.
    EXPECT_EQ(S::_asset_visual_aliases(Json{{"asset_type", "PROP"},
                                            {"name", "信"},
                                            {"visual_aliases", ""},
                                            {"aliases", Json::array({"信封"})}}),
              (Keys{"信", "信封"}));
    // Aliases are for props: a location gives an empty set even though it has a name.
    EXPECT_EQ(S::_asset_visual_aliases(Json{{"asset_type", "LOCATION"}, {"name", "教室"}}), Keys{});
}

Json merge_unit(Json segments, Json bindings = Json::array()) {
    return Json{{"unit_index", 1},
                {"duration_seconds", 10},
                {"opening_continuity", "开"},
                {"ending_continuity", "合"},
                {"segments", std::move(segments)},
                {"asset_bindings", std::move(bindings)}};
}

// The fields in extra are applied last, so they can add a scene_id or replace a default.
Json shot(double start, double end, const std::string& image, Json extra = Json::object()) {
    Json segment = {
        {"start_sec", start}, {"end_sec", end}, {"image", image}, {"action", ""}, {"performance", ""}};
    segment.update(extra);
    return segment;
}

// Gives the first binding with the id, or null. The pointer leads into the unit's own array, so
// fetch it after the merge and don't hold it across a change of asset_bindings.
const Json* binding_of(const Json& unit, const std::string& id) {
    for (const auto& binding : unit["asset_bindings"]) {
        if (binding["asset_id"] == id) {
            return &binding;
        }
    }
    return nullptr;
}

// The model invented the ids AST_1, AST_2 and LOC_MODEL, and the merge must find the project's
// assets behind them by name. The three bindings cover a reused prop, a state of a character and a
// location that a shot refers to.
TEST(StoryboardLocalMerge, TiesModelBindingsToTheProject) {
    Json unit = merge_unit(Json::array({shot(0, 10, "画面", {{"scene_id", "LOC_MODEL"}})}),
                           Json::array({Json{{"asset_id", "AST_1"},
                                             {"asset_type", "PROP"},
                                             {"name", "旧钥匙"},
                                             {"decision", "NEW"},
                                             {"state_name", ""},
                                             {"image_prompt", ""},
                                             {"use_in_video", false}},
                                        Json{{"asset_id", "AST_2"},
                                             {"asset_type", "CHARACTER"},
                                             {"name", "林晚"},
                                             {"decision", "NEW"},
                                             {"state_name", "少年"},
                                             {"image_prompt", ""}},
                                        Json{{"asset_id", "LOC_MODEL"},
                                             {"asset_type", "LOCATION"},
                                             {"name", "旧书店"},
                                             {"decision", "REUSE"}}}));
    S::_merge_visible_local_assets(unit, local_assets());
    const Json& key = *binding_of(unit, "PROP_KEY");
    // The model's NEW, empty state and false use_in_video are overridden, because the project
    // already owns this prop together with a picture.
    EXPECT_EQ(key["decision"], "REUSE");
    EXPECT_EQ(key["state_name"], "基础母版");
    EXPECT_EQ(key["asset_role"], "PROP_MASTER");
    EXPECT_EQ(key["image_prompt"], "旧钥匙参考图");
    EXPECT_EQ(key["reference_image_path"], "assets/reference/key.png");
    EXPECT_EQ(key["use_in_video"], true);

    // A state of a character master: its own image, waiting for the master.
    const Json& state = *binding_of(unit, "CHR_LINWAN");
    EXPECT_EQ(state["decision"], "STATE");
    EXPECT_EQ(state["state_name"], "少年");
    EXPECT_EQ(state["asset_role"], "CHARACTER_STATE");
    // The dependency names the master by id and state. Both bindings share the id CHR_LINWAN, so
    // the state name is what tells them apart.
    EXPECT_EQ(state["depends_on"],
              Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"state_name", "五官身份母版"}}}));
    // The master's picture must not be taken over here, or it would pass for a picture of the 少年
    // state.
    EXPECT_FALSE(state.contains("reference_image_path"));

    // The location took the project's id; the shot follows it.
    EXPECT_EQ(unit["segments"][0]["scene_id"], "LOC_BOOKSHOP");
    EXPECT_EQ(unit["segments"][0]["scene_name"], "旧书店");
    EXPECT_EQ(binding_of(unit, "LOC_BOOKSHOP")->value("reference_image_path", ""),
              "assets/reference/bookshop.png");

    // Numbers are collected in array order, so the check covers both their values and their
    // sequence, with no gap or repeat.
    Json numbers = Json::array();
    for (const auto& binding : unit["asset_bindings"]) {
        numbers.push_back(binding["reference_no"]);
    }
    EXPECT_EQ(numbers, Json::array({1, 2, 3}));
    EXPECT_TRUE(unit["checks"].is_object());
    // The stored prompt has to match the finished unit. A step that changed ids or numbers after
    // compiling it would break this equality.
    EXPECT_EQ(unit["copy_prompt"], S::compile_video_prompt(unit));
}

// Starts without bindings, so whatever is bound was found in the pictures. 木箱 and 卧室 lead to local
// assets, 走廊 has no local match, and 信纸 counts as the letter just because the script evidence says
// 林晚读信.
TEST(StoryboardLocalMerge, PicturesBindLocalAssetsAndPlaces) {
    Json unit = merge_unit(Json::array({shot(0, 4, "卧室里书桌上的台灯亮着，林晚看着上锁的木箱"),
                                        shot(4, 10, "林晚走进走廊，信纸摊在手里")}));
    S::_merge_visible_local_assets(unit, local_assets(), "林晚读信");
    // The box by its visual alias; the letter by the scripted-variant test; never the character master.
    EXPECT_EQ(binding_of(unit, "PROP_BOX")->at("reason"), "镜头画面已明确出现，复用本地视觉资产");
    EXPECT_EQ(binding_of(unit, "PROP_BOX")->at("preparation_status"), "MISSING_REFERENCE");
    const Json& letter = *binding_of(unit, "PROP_LETTER");
    EXPECT_EQ(letter["reason"], "第5步剧本已明确该道具，且镜头出现其物理形态，复用本地视觉资产");
    EXPECT_EQ(letter["script_evidenced_visible"], true);
    // 林晚 is written in both pictures, yet a name in a picture does not bind the character.
    EXPECT_EQ(binding_of(unit, "CHR_LINWAN"), nullptr);

    // The bedroom is the local room; the corridor is a new one-off scene.
    const Json& room = *binding_of(unit, "LOC_ROOM");
    EXPECT_EQ(room["reason"], "镜头场景与本地空间母版匹配，复用已有场景");
    EXPECT_EQ(room["state_name"], "空间母版·入口方向");
    // The id is derived from the place name alone: SCENE_ plus the first ten hex digits of the
    // SHA-1 of SCENE|走廊, in upper case. The same corridor therefore gets the same id in another
    // unit or run.
    const std::string corridor = "SCENE_" + text::to_upper(files::sha1_hex("SCENE|走廊").substr(0, 10));
    const Json& one_off = *binding_of(unit, corridor);
    EXPECT_EQ(one_off["name"], "走廊");
    EXPECT_EQ(one_off["asset_role"], "TEMPORARY_SCENE");
    EXPECT_EQ(one_off["state_name"], "首次出现");
    EXPECT_EQ(one_off["decision"], "NEW");
    EXPECT_EQ(one_off["preparation_status"], "PENDING_IMAGE");
    EXPECT_EQ(unit["segments"][0]["scene_id"], "LOC_ROOM");
    // The first shot has nothing before it, so its transition is empty. The second moves from
    // LOC_ROOM to the corridor and gets the marker for a change of place.
    EXPECT_EQ(unit["segments"][0]["scene_transition"], "");
    EXPECT_EQ(unit["segments"][1]["scene_id"], corridor);
    EXPECT_EQ(unit["segments"][1]["scene_name"], "走廊");
    EXPECT_EQ(unit["segments"][1]["scene_transition"], "物理场景转场");

    // Without the reading evidence the letter's paper is only paper.
    Json plain = merge_unit(Json::array({shot(0, 10, "信纸摊在手里")}));
    // The same paper in the picture with other evidence binds nothing, so the evidence decides,
    // not the picture alone.
    S::_merge_visible_local_assets(plain, local_assets(), "林晚出门");
    EXPECT_EQ(binding_of(plain, "PROP_LETTER"), nullptr);
    // A second merge adds nothing new.
    Json again = unit;
    // Runs on the result of the first merge with the same evidence. Comparing the full arrays also
    // catches changed numbers, order or reasons, not just extra entries.
    S::_merge_visible_local_assets(again, local_assets(), "林晚读信");
    EXPECT_EQ(again["asset_bindings"], unit["asset_bindings"]);
}

// Builds real files because the function has to resolve links and check existence. Two pictures
// lie inside the project and one beside it, with one link leading out and one staying in.
TEST(StoryboardReferenceImages, OnlyExistingFilesInsideTheProject) {
    test::TempDir dir;
    const fs::path project = dir / "project";
    fs::create_directories(project / "assets" / "reference");
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the next step. Its content is no real picture, which shows that the check does not decode
    // it.
    auto touch = [](const fs::path& path) { std::ofstream(path) << "png"; };
    touch(project / "assets" / "reference" / "a.png");
    touch(project / "assets" / "reference" / "b.png");
    touch(dir / "outside.png");
    // The link lies inside the project but its target doesn't, so a test on the written path alone
    // would let it through.
    fs::create_symlink(dir / "outside.png", project / "assets" / "reference" / "link.png");
    fs::create_symlink(project / "assets" / "reference" / "b.png", project / "assets" / "inner_link.png");
    ProjectContext ctx{"PRJ_1", "项目", project, project / "project.db"};
    auto record = [](const std::string& path) { return Json{{"reference_image_path", path}}; };
    // Of eleven records two paths survive. ./assets/reference/a.png resolves to a.png again, and
    // inner_link.png to the b.png already given by its absolute path, so both drop out as
    // duplicates. The others lead outside, name a missing file or a directory, are blank, or have
    // no path at all.
    Json records = Json::array(
        {record("assets/reference/a.png"), record("../outside.png"), record("assets/reference/link.png"),
         record("assets/reference/missing.png"), record("assets"), record(" "), Json{{"name", "无图"}},
         record("./assets/reference/a.png"), record((project / "assets/reference/b.png").string()),
         record("assets/inner_link.png"), record((dir / "outside.png").string())});
    // Results are resolved paths, so the expected root must be resolved too. A temporary directory
    // reached through a link would otherwise differ in spelling.
    const fs::path root = fs::canonical(project);
    EXPECT_EQ(S::_reference_image_paths(ctx, records),
              (std::vector<fs::path>{root / "assets/reference/a.png", root / "assets/reference/b.png"}));
    // An object instead of an array counts as no records and does not throw.
    EXPECT_TRUE(S::_reference_image_paths(ctx, Json::object()).empty());
}

} // namespace
} // namespace device_continuity_test
} // namespace zorvan
