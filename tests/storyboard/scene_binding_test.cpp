/*
 * Checks how the shots of a storyboard unit are tied to places. Each test builds a unit of
 * segments and asset bindings, passes it to static methods of the asset service, and reads the
 * outcome from the same Json, which the binding and validating methods change in place. Beats
 * cited by a shot settle its place through the script; without them the picture text and the scene
 * label are matched against the bindings. A unit bound from beats carries
 * `scene_binding_authority`, and the later checks treat such a unit differently from one matched
 * by its text.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/files.h"
#include "core/text.h"
#include "fidelity_script.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace scene_binding_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using test::beat_segment;
using test::coverage_item;
using test::location;

Json unit_of(Json segments, Json bindings = Json::array()) {
    return Json{{"unit_index", 1},
                {"duration_seconds", 10},
                {"segments", std::move(segments)},
                {"asset_bindings", std::move(bindings)}};
}

Strings scene_ids(const Json& unit) {
    Strings ids;
    // The unit is const here, and a const lookup cannot create a missing key, so each segment must
    // already hold a `scene_id` string.
    for (const auto& segment : unit["segments"]) {
        ids.push_back(segment["scene_id"].get<std::string>());
    }
    return ids;
}

Strings binding_ids(const Json& unit) {
    Strings ids;
    for (const auto& binding : unit["asset_bindings"]) {
        ids.push_back(binding["asset_id"].get<std::string>());
    }
    return ids;
}

TEST(StoryboardSceneBinding, SingleLocationFill) {
    Json unit = unit_of(Json::array({Json{{"image", "甲"}}, Json{{"image", "乙"}, {"scene_name", "旧名"}}}),
                        Json::array({location("LOC_A", " 旧书店 ")}));
    // With one location both shots get its id. The first has no name and takes the binding's,
    // trimmed from " 旧书店 " to "旧书店"; the second keeps the name it had.
    S::_assign_single_location_to_segments(unit);
    EXPECT_EQ(scene_ids(unit), (Strings{"LOC_A", "LOC_A"}));
    EXPECT_EQ(unit["segments"][0]["scene_name"], "旧书店");
    EXPECT_EQ(unit["segments"][1]["scene_name"], "旧名");

    // Two locations: only shots that name one get its name.
    Json two = unit_of(Json::array({Json{{"scene_id", "LOC_B"}, {"scene_name", "x"}}, Json{{"image", "乙"}}}),
                       Json::array({location("LOC_A", "旧书店"), location("LOC_B", "老街")}));
    S::_assign_single_location_to_segments(two);
    EXPECT_EQ(two["segments"][0]["scene_name"], "老街");
    // With two candidates a shot that has no id is left without one instead of being given the
    // first location.
    EXPECT_FALSE(two["segments"][1].contains("scene_id"));
}

TEST(StoryboardSceneBinding, OneOffLocationIsStableAndReused) {
    const Json script = test::fidelity_script();
    const Json item = coverage_item({"S3-B1", "S3-B2"}, {3});
    // Builds a fresh unit on each call, so an equal id from a second call must come from the
    // script's place and not from something left in the first unit.
    auto bound = [&] {
        Json unit = unit_of(Json::array({beat_segment({"S3-B1"}), beat_segment({"S3-B2"})}));
        S::_normalize_unit_scene_scope(unit, script, item);
        return unit;
    };
    Json unit = bound();
    // The id is a fixed prefix plus the first ten hex digits of the place name's SHA-1 in upper
    // case, 19 characters in all. The same place name therefore gives the same id in each unit,
    // with no counter or stored table.
    const std::string id = "LOC_ONCE_" + text::to_upper(files::sha1_hex("学校天台").substr(0, 10));
    EXPECT_EQ(scene_ids(unit), (Strings{id, id}));
    ASSERT_EQ(unit["asset_bindings"].size(), 1u);
    // Compared as a whole object, so a field added to or dropped from one-off bindings has to be
    // changed here too. The place needs no reference picture but still counts for the video.
    EXPECT_EQ(unit["asset_bindings"][0], (Json{{"asset_id", id},
                                               {"asset_type", "LOCATION"},
                                               {"name", "学校天台"},
                                               {"decision", "NO_ASSET"},
                                               {"state_name", "本镜一次性场景"},
                                               {"reason", "第5步剧本节拍明确存在，但无需建立长期场景资产"},
                                               {"image_prompt", "学校天台"},
                                               {"consistency_anchor", "学校天台"},
                                               {"negative_prompt", ""},
                                               {"evidence_basis", "SCRIPT_EXPLICIT"},
                                               {"reference_no", 0},
                                               {"reference_image_path", ""},
                                               {"preparation_status", "NOT_REQUIRED"},
                                               {"requires_reference", false},
                                               {"use_in_video", true}}));
    EXPECT_EQ(unit["scene_binding_authority"], "SCRIPT_BEAT_LEDGER_V1");
    EXPECT_EQ(unit["checks"]["scene_binding_matches_script"], true);
    EXPECT_EQ(unit["segments"][0]["scene_name"], "学校天台");
    EXPECT_EQ(bound()["asset_bindings"][0]["asset_id"], id);

    // A unit that already holds the one-off binding reuses it.
    Json held =
        unit_of(Json::array({beat_segment({"S3-B1"})}),
                Json::array({location(id, "学校天台", {{"decision", "NO_ASSET"}, {"note", "旧的"}})}));
    S::_normalize_unit_scene_scope(held, script, item);
    ASSERT_EQ(held["asset_bindings"].size(), 1u);
    // A newly made one-off binding has no `note`, so finding it shows that the old object was kept
    // and not rebuilt under the same id.
    EXPECT_EQ(held["asset_bindings"][0]["note"], "旧的");
}

TEST(StoryboardSceneBinding, DurableBindingWinsAndTransitions) {
    const Json script = test::fidelity_script();
    // The one-off binding has the exact name 教室, while the lasting asset is called 高二教室. The
    // lasting one must still win for the first shot, so an exact name match is not the deciding
    // rule.
    Json unit = unit_of(
        Json::array({beat_segment({"S1-B2"}, {{"image", "林舟坐在课桌前"}}),
                     beat_segment({"S2-B1"}, {{"image", "林舟走出门"}}),
                     beat_segment({"S2-B2"}, {{"image", "他回忆起那天的事"}}),
                     beat_segment({"S2-B2"}, {{"image", "他靠在墙边"}, {"scene_transition", "硬切"}})}),
        Json::array({location("LOC_ONCE_ABC", "教室", {{"decision", "NO_ASSET"}}),
                     location("LOC_CLASS", "高二教室"), location("LOC_HALL", "走廊"),
                     location("LOC_ROOF", "天台")}));
    S::_normalize_unit_scene_scope(unit, script, coverage_item({"S1-B2", "S2-B1", "S2-B2"}, {1, 2}));
    EXPECT_EQ(scene_ids(unit), (Strings{"LOC_CLASS", "LOC_HALL", "LOC_HALL", "LOC_HALL"}));
    // The first shot has no shot before it, so its transition is empty. Shot 2 moves from
    // LOC_CLASS to LOC_HALL and gets the physical transition. Shot 3 stays in LOC_HALL, but its
    // picture speaks of remembering (回忆), so it gets the memory transition. Shot 4 brought its own
    // 硬切, which is not overwritten.
    EXPECT_EQ(unit["segments"][0]["scene_transition"], "");
    EXPECT_EQ(unit["segments"][1]["scene_transition"], "物理场景转场");
    EXPECT_EQ(unit["segments"][2]["scene_transition"], "回忆或画面转场");
    EXPECT_EQ(unit["segments"][3]["scene_transition"], "硬切");
    // Locations no shot uses are gone; other bindings stay.
    EXPECT_EQ(binding_ids(unit), (Strings{"LOC_CLASS", "LOC_HALL"}));
    EXPECT_EQ(unit["scene_binding_authority"], "SCRIPT_BEAT_LEDGER_V1");
}

TEST(StoryboardSceneBinding, PictureRepair) {
    const Json script = test::fidelity_script();
    Json unit = unit_of(
        Json::array({beat_segment({"S2-B1"}, {{"image", "他想起教室里的黑板"}, {"action", "他走出门"}})}),
        Json::array({location("LOC_HALL", "走廊")}));
    S::_normalize_unit_scene_scope(unit, script, coverage_item({"S2-B1"}, {2}));
    // The beat plays in the corridor, so 教室 in the picture is swapped for 走廊 and the words around
    // it stay. The action names no place and is left alone.
    EXPECT_EQ(unit["segments"][0]["image"], "他想起走廊里的黑板");
    EXPECT_EQ(unit["segments"][0]["action"], "他走出门");
    EXPECT_EQ(unit["segments"][0]["visual_location_auto_corrected"], true);
    EXPECT_EQ(unit["step7_auto_corrections"],
              Json::array({"已按第5步节拍把画面中的引用或未来地点改回当前物理场景：走廊"}));

    // A place name inside the current place is not another scene's place.
    const Json bookshop = test::storyboard_script();
    // 旧书店 is part of 旧书店阁楼, the current place. Replacing it as a plain substring would give
    // 旧书店阁楼阁楼, so the image must come back whole, while 老街 in the action does belong elsewhere and
    // is replaced.
    Json attic = unit_of(Json::array(
        {beat_segment({"S3-B1"}, {{"image", "旧书店阁楼里只剩木箱"}, {"action", "她想起老街的雨"}})}));
    S::_normalize_unit_scene_scope(attic, bookshop, coverage_item({"S3-B1"}, {3}));
    EXPECT_EQ(attic["segments"][0]["image"], "旧书店阁楼里只剩木箱");
    EXPECT_EQ(attic["segments"][0]["action"], "她想起旧书店阁楼的雨");
}

TEST(StoryboardSceneBinding, UnitsTheLedgerDoesNotBind) {
    const Json script = test::fidelity_script();
    // Shots without ledger beats still get a binding from the picture, but no authority.
    Json unit = unit_of(Json::array({Json{{"image", "林舟坐在教室里"}}, Json{{"image", "窗外"}}}),
                        Json::array({location("LOC_CLASS", "教室"), location("LOC_HALL", "走廊")}));
    S::_normalize_unit_scene_scope(unit, script, coverage_item({}, {1}));
    // The first picture names 教室 and so leads to LOC_CLASS. The second names no place, yet it gets
    // the same id and is not left unbound.
    EXPECT_EQ(scene_ids(unit), (Strings{"LOC_CLASS", "LOC_CLASS"}));
    EXPECT_FALSE(unit.contains("scene_binding_authority"));
    // The check is written as false and not left out, so a reader can tell a unit bound by its
    // picture from one bound by beats.
    EXPECT_EQ(unit["checks"]["scene_binding_matches_script"], false);

    // Without an allowed scene nothing changes.
    Json free = unit_of(Json::array({beat_segment({"S1-B1"})}), Json::array({location("LOC_HALL", "走廊")}));
    const Json before = free;
    // The item lists a beat but no scene numbers. The comparison with the copy covers the whole
    // unit, so not even a check or an authority mark may be added.
    S::_normalize_unit_scene_scope(free, script, coverage_item({"S1-B1"}));
    EXPECT_EQ(free, before);
}

TEST(StoryboardSceneBinding, LinksComplete) {
    // Sets all four fields, so that a case below can spoil a single one and leave the rest valid.
    auto shot = [](const char* id, const char* name, const char* image) {
        return Json{{"scene_id", id}, {"scene_name", name}, {"image", image}, {"action", ""}};
    };
    const Json two = Json::array({location("LOC_CLASS", "教室"), location("LOC_HALL", "走廊")});
    struct Case {
        std::string name;
        Json unit;
        bool complete;
    };
    // The same shot appears below without the authority mark and is expected to be incomplete. The
    // pair shows that the mark alone turns the result: a picture naming 走廊 no longer counts
    // against the 教室 binding.
    Json ledger_bound = unit_of(Json::array({shot("LOC_CLASS", "教室", "他站在走廊里")}), two);
    ledger_bound["scene_binding_authority"] = "SCRIPT_BEAT_LEDGER_V1";
    const std::vector<Case> cases = {
        {"no segments", unit_of(Json::array(), two), false},
        {"no location", unit_of(Json::array({shot("LOC_CLASS", "教室", "")})), false},
        {"unknown id", unit_of(Json::array({shot("LOC_X", "教室", "")}), two), false},
        {"empty name", unit_of(Json::array({shot("LOC_CLASS", "", "")}), two), false},
        {"own binding fits", unit_of(Json::array({shot("LOC_CLASS", "教室", "他坐在教室里")}), two), true},
        {"another binding fits better",
         unit_of(Json::array({shot("LOC_CLASS", "教室", "他站在走廊里")}), two), false},
        {"ledger-bound whatever the picture says", ledger_bound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(S::_scene_links_complete(c.unit), c.complete);
    }
}

TEST(StoryboardSceneBinding, SceneCheckWarnsAndNeverRaises) {
    const Json script = test::fidelity_script();
    const Json locations = Json::array({location("LOC_CLASS", "教室"), location("LOC_HALL", "走廊")});
    struct Case {
        std::string name;
        Json unit;
        Json item;
        std::string warning; // empty: no warning
    };
    // The shot is bound to LOC_CLASS and the item allows scene 1, but the picture runs into the
    // corridor. Id and name agree with the binding, so the picture is what must raise the warning.
    Json foreign = unit_of(
        Json::array({beat_segment(
            {"S1-B2"}, {{"scene_id", "LOC_CLASS"}, {"scene_name", "教室"}, {"image", "他冲进走廊"}})}),
        locations);
    foreign["scene_binding_authority"] = "SCRIPT_BEAT_LEDGER_V1";
    // The first shot has a known id but no name, the second has neither. The expected warning
    // lists just shot 2, since a ledger-bound shot with a known id can get its name from the
    // binding.
    Json missing =
        unit_of(Json::array({beat_segment({"S1-B2"}, {{"scene_id", "LOC_CLASS"}}), beat_segment({"S1-B2"})}),
                locations);
    missing["scene_binding_authority"] = "SCRIPT_BEAT_LEDGER_V1";
    // Labels are not compared for equality: 走廊尽头 passes because it contains 走廊, a place of scene
    // 2, while 天台 matches nothing in scenes 1 and 2. The same 天台 passes in the last case, where
    // the item gives no scene numbers to check against.
    const std::vector<Case> cases = {
        {"picture in another scene's place", foreign, coverage_item({"S1-B2"}, {1}),
         "第1段画面出现了授权范围外的物理场景：当前写成“教室”，本单元允许“教室”。系统已停止保存，防止人物或道"
         "具跨场景瞬移；"
         "请重新生成本单元。"},
        {"shot without scene", missing, coverage_item({"S1-B2"}, {1}),
         "分镜场景绑定缺少 scene_id 或场景名称：第2段"},
        {"label outside the scope",
         unit_of(Json::array({Json{{"scene_name", "天台"}, {"image", "风很大"}}}), locations),
         coverage_item({}, {1, 2}),
         "分镜场景绑定与第5步剧本覆盖范围不一致：天台。请重新生成本单元，不能把其他场景资产直接复用。"},
        {"label found in the scope",
         unit_of(Json::array({Json{{"scene_name", "走廊尽头"}, {"image", "风"}}}), locations),
         coverage_item({}, {1, 2}), ""},
        {"no scene numbers", unit_of(Json::array({Json{{"scene_name", "天台"}}}), locations),
         coverage_item({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The method writes its warnings into the unit, so it works on a copy of the const case.
        Json unit = c.unit;
        EXPECT_NO_THROW(S::_validate_unit_scene_bindings_step7(unit, script, c.item));
        if (c.warning.empty()) {
            // With nothing to report the key must be absent, not an empty list.
            EXPECT_FALSE(unit.contains("step7_warnings"));
            continue;
        }
        EXPECT_EQ(unit["step7_warnings"], Json::array({c.warning}));
        EXPECT_EQ(unit["checks"]["scene_scope_warning"], true);
    }

    // A ledger-bound shot refreshes its name from its binding, or is marked when it has none.
    Json refreshed =
        unit_of(Json::array({beat_segment({"S1-B2"}, {{"scene_id", "LOC_CLASS"}, {"scene_name", "x"}}),
                             beat_segment({"S1-B2"}, {{"scene_id", "LOC_GONE"}, {"scene_name", "教室"}})}),
                locations);
    refreshed["scene_binding_authority"] = "SCRIPT_BEAT_LEDGER_V1";
    S::_validate_unit_scene_bindings(refreshed, script, coverage_item({"S1-B2"}, {1}));
    EXPECT_EQ(refreshed["segments"][0]["scene_name"], "教室");
    // The name 教室 does match a binding, but LOC_GONE does not. A ledger-bound shot is looked up by
    // its id, so the fitting name does not spare it the mark.
    EXPECT_EQ(refreshed["segments"][1]["scene_binding_warning"], "场景未匹配本地资产卡，保留为临时场景");

    // A category word of the scope is rebound to the one best binding.
    Json category = unit_of(Json::array({Json{{"scene_id", "X"}, {"scene_name", "走廊"}, {"image", ""}}}),
                            Json::array({location("LOC_HALL", "走廊")}));
    S::_validate_unit_scene_bindings(category, script, coverage_item({}, {2}));
    // This unit has no authority mark, so the unknown id X may be replaced: the label 走廊 lies in
    // scene 2 and leads to LOC_HALL.
    EXPECT_EQ(category["segments"][0]["scene_id"], "LOC_HALL");
}

} // namespace
} // namespace scene_binding_test
} // namespace zorvan
