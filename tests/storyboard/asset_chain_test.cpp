/*
 * Runs the fixture script and two canned model answers through the storyboard asset steps, from
 * coverage plan to merged workspace, and checks the assembled result. Each answer is first
 * normalised and closed over its assets alone, then passes over the whole unit list align the two,
 * and a last loop completes each unit before the episode is built. Unit i, answer i and coverage
 * item i belong together throughout, so the order of the list must not change on the way. The end
 * of the test marks unbound images as skipped, rebuilds the episode and harmonises it once more
 * against the saved workspace.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/files.h"
#include "core/text.h"
#include "services/project/story_dossier_service.h"
#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace asset_chain_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// "id/state status" of every binding of a unit, in order.
Strings states_of(const Json& unit) {
    // Each binding must already hold all three fields as strings, because a const Json lookup does
    // not create an absent key. Joining them into one string makes a failed comparison readable
    // and checks order, state and status at once.
    Strings out;
    for (const auto& binding : unit["asset_bindings"]) {
        out.push_back(binding["asset_id"].get<std::string>() + "/" +
                      binding["state_name"].get<std::string>() + " " +
                      binding["preparation_status"].get<std::string>());
    }
    return out;
}

Strings scene_ids(const Json& unit) {
    Strings out;
    for (const auto& segment : unit["segments"]) {
        out.push_back(segment["scene_id"]);
    }
    return out;
}

// Builds the [id, state] pairs that the catalog uses as keys. The outer list grows by push_back
// because the Json library would read a braced list of string pairs as an object, and an id that
// occurs twice, such as CHR_OWNER with its master and its state, needs both entries.
Json keys(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    Json list = Json::array();
    for (const auto& [id, state] : pairs) {
        list.push_back(Json::array({id, state}));
    }
    return list;
}

// Two canned 15-second answers for the fixture script: the first without any binding, the second with a
// model binding of the box under another name and of the shop owner.
Json first_answer() {
    // The four ranges fill 0 to 15 seconds without a gap. No shot names a scene id, and the third
    // shows 林晚 speaking while its audio is only ambient sound, so the links and the spoken line
    // expected below have to be added by the service steps.
    return Json{
        {"units",
         Json::array({Json{{"title", "旧钥匙滑落"},
                           {"segments", Json::array({Json{{"time_range", "0-5秒"},
                                                          {"image", "林晚坐在书桌前翻看旧相册，台灯亮着"},
                                                          {"audio", "翻页声"}},
                                                     Json{{"time_range", "5-9秒"},
                                                          {"image", "一把旧钥匙从相册里滑落，掉在书桌上"},
                                                          {"audio", "金属落地声"}},
                                                     Json{{"time_range", "9-12秒"},
                                                          {"image", "林晚捡起钥匙，低声说话"},
                                                          {"audio", "环境声"}},
                                                     Json{{"time_range", "12-15秒"},
                                                          {"image", "林晚走在雨后的老街上"},
                                                          {"audio", "雨后街道的环境声"}}})}}})}};
}

Json second_answer() {
    // Its only binding is the box, called 一个木箱 in the state 上锁. The expected result has
    // PROP_BOX/基础母版 instead, which shows that neither the model's name nor its state survives the
    // match with the project's own asset.
    return Json{
        {"units",
         Json::array({Json{
             {"title", "阁楼木箱"},
             {"segments",
              Json::array(
                  {Json{{"time_range", "0-4秒"},
                        {"image", "林晚推开旧书店的门，风铃晃动"},
                        {"audio", "风铃声"}},
                   Json{{"time_range", "4-8秒"}, {"image", "店主从柜台后抬起头"}, {"audio", "环境声"}},
                   Json{{"time_range", "8-12秒"}, {"image", "阁楼里只剩一只上锁的木箱"}, {"audio", "环境声"}},
                   Json{{"time_range", "12-15秒"},
                        {"image", "林晚用旧钥匙打开木箱"},
                        {"audio", "钥匙转动声"}}})},
             {"asset_bindings", Json::array({Json{{"asset_id", ""},
                                                  {"asset_type", "PROP"},
                                                  {"name", "一个木箱"},
                                                  {"decision", "NEW"},
                                                  {"state_name", "上锁"}}})}}})}};
}

TEST(StoryboardAssetChain, TwoAnswersToAMergedWorkspace) {
    const Json script = test::storyboard_script();
    const Json dossier = test::storyboard_visual_dossier();
    const Json local = test::storyboard_local_assets();
    // The local plan for a 15-second unit is normalised before use. It has to give exactly two
    // coverage items, because the loops below index it with the same i as the answers; the ASSERT
    // stops the test before an index could run past the end.
    const Json plan = S::_normalize_coverage_plan(S::_local_coverage_result(script, 15), script, 15, 1, 5);
    ASSERT_EQ(plan["coverage_items"].size(), 2u);

    Json units = Json::array();
    const Json answers[] = {first_answer(), second_answer()};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& item = plan["coverage_items"][i];
        // Steps after this one work on the normalised unit, not on the raw answer. Closure comes
        // next, then dialogue and narration are put back, and only then is quality validated, so
        // the validation sees the completed unit. An exception from any of these steps fails the
        // test.
        Json unit = S::_normalize_single_unit(answers[i], script, 15, item, 15, std::string(S::RULE_PACK_ID));
        S::_ensure_local_unit_asset_closure(unit, local, dossier, script, item, 1);
        S::_restore_missing_dialogue_locally(unit, script, item);
        S::_restore_missing_narration_locally(unit, script, item);
        S::_validate_step7_unit_quality(unit);
        S::_fill_asset_prompts_from_dossier(unit, dossier);
        units.push_back(std::move(unit));
    }

    // These three passes take the whole list because they compare or share assets between units.
    // The first returns a new list that has to be assigned back, while the other two change the
    // list in place.
    units = S::_enforce_adjacent_device_continuity(units, dossier);
    S::_expand_master_assets(units, dossier);
    S::_harmonize_assets(units, local);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A reference, not a copy: the steps below write straight into the list that
        // _build_episode reads afterwards.
        Json& unit = units[i];
        const Json& item = plan["coverage_items"][i];
        unit["rule_pack_id"] = S::RULE_PACK_ID;
        unit["prompt_variant"] = "";
        S::_ensure_cross_scene_continuity_prop_bindings(unit, script, item);
        S::_ensure_visible_asset_references(unit, dossier);
        S::_sanitize_unit_audio_and_scene_links(unit, script);
        S::_annotate_narrative_density(unit);
        S::_annotate_unit_quality_advisories(unit, script, item);
        S::_refresh_unit_checks(unit);
    }
    storyboard::EpisodeBuildOptions options;
    options.duration_seconds = 15;
    Json episode = S::_build_episode(script, plan, units, options);
    DossierLayerSnapshot adaptation;
    adaptation.revision_id = "REV_ADAPT";
    // The workspace starts with nothing but the dossier's master library. That is why the merged
    // catalog can list assets that no unit binds, such as PROP_LETTER.
    Json workspace = {{"asset_library", S::_master_asset_library(dossier)}};
    Json merged =
        S::_merge_workspace(workspace, adaptation, episode, std::string(S::RULE_PACK_ID), "1.0", 15);
    // The id of a one-off place is derived from its name: the first ten hex digits of the SHA-1,
    // in upper case, behind a fixed prefix. Computing it here keeps the expected lists free of a
    // hard-coded hash.
    const std::string street = "LOC_ONCE_" + text::to_upper(files::sha1_hex("老街").substr(0, 10));
    const Json& first = episode["units"][0];
    const Json& second = episode["units"][1];
    // Scene 2 (老街→旧书店) lists both characters, and both units reach into it.
    EXPECT_EQ(first["script_visible_character_ids"], Json::array({"CHR_LINWAN", "CHR_OWNER"}));
    // The first three shots, 0 to 12 seconds, play in the room. Only the last one moves to the
    // street, so only index 3 changes id and carries a transition.
    EXPECT_EQ(scene_ids(first), (Strings{"LOC_ROOM", "LOC_ROOM", "LOC_ROOM", street}));
    EXPECT_EQ(first["segments"][3]["scene_transition"], "物理场景转场");
    EXPECT_EQ(scene_ids(second), (Strings{"LOC_BOOKSHOP", "LOC_BOOKSHOP", "LOC_BOOKSHOP", "LOC_BOOKSHOP"}));
    // Dialogue and narration put back word for word.
    EXPECT_NE(first["segments"][2]["audio"].get<std::string>().find("林晚：这是外婆的钥匙。"),
              std::string::npos);
    EXPECT_NE(second["segments"][3]["audio"].get<std::string>().find("钥匙转动，往事被打开。"),
              std::string::npos);
    // Masters first; images the project has are reused; states wait for masters without one.
    EXPECT_EQ(
        states_of(first),
        (Strings{"CHR_OWNER/五官身份母版 PENDING_IMAGE", "CHR_LINWAN/五官身份母版 BOUND",
                 "CHR_OWNER/当前剧情状态 WAITING_MASTER", "CHR_LINWAN/当前剧情状态 PENDING_IMAGE",
                 "LOC_ROOM/空间母版·入口方向 PENDING_IMAGE", "LOC_ROOM/当前状态·当前剧情状态 WAITING_MASTER",
                 street + "/场景参考 PENDING_IMAGE", "PROP_KEY/基础母版 BOUND"}));
    EXPECT_EQ(states_of(second),
              (Strings{"CHR_OWNER/五官身份母版 PENDING_IMAGE", "CHR_LINWAN/五官身份母版 BOUND",
                       "CHR_OWNER/当前剧情状态 WAITING_MASTER", "CHR_LINWAN/当前剧情状态 PENDING_IMAGE",
                       "LOC_BOOKSHOP/空间母版·柜台方向 BOUND", "LOC_BOOKSHOP/当前状态·当前剧情状态 BOUND",
                       "PROP_KEY/基础母版 BOUND", "PROP_BOX/基础母版 PENDING_IMAGE"}));
    // The model's "一个木箱" became the project's box master.
    EXPECT_EQ(second["asset_bindings"][7]["asset_role"], "PROP_MASTER");

    EXPECT_EQ(episode["status"], "AWAITING_ASSETS");
    EXPECT_EQ(episode["coverage_progress"], (Json{{"covered", 2}, {"total", 2}, {"complete", true}}));
    // Progress counts distinct assets, not rows. The two units have 16 rows, of which five (four
    // character rows and the key) occur in both, leaving 11. Bound among them are the 林晚 master,
    // the key and the two bookshop rows, which makes 4.
    EXPECT_EQ(episode["asset_progress"], (Json{{"bound", 4}, {"required", 11}}));
    EXPECT_EQ(episode["checks"],
              (Json{{"script_coverage_complete", true}, {"all_units_valid", true}, {"assets_bound", false}}));
    for (const auto& unit : episode["units"]) {
        // A unit counts as prepared although some of its images are still pending; only the
        // episode's assets_bound flag above depends on the images.
        EXPECT_EQ(unit["checks"]["assets_prepared"], true);
        EXPECT_EQ(unit["copy_prompt"], S::effective_video_prompt(unit));
    }

    const Json& catalog = merged["asset_catalog"];
    EXPECT_EQ(catalog["groups"][0]["asset_keys"], keys({{"CHR_LINWAN", "五官身份母版"},
                                                        {"CHR_OWNER", "五官身份母版"},
                                                        {"CHR_OWNER", "当前剧情状态"},
                                                        {"CHR_LINWAN", "当前剧情状态"}}));
    // Masters lead the group, even that of the second unit's bookshop. State and one-off rows
    // follow in the order in which the units bind them: room, street, bookshop.
    EXPECT_EQ(catalog["groups"][1]["asset_keys"], keys({{"LOC_ROOM", "空间母版·入口方向"},
                                                        {"LOC_BOOKSHOP", "空间母版·柜台方向"},
                                                        {"LOC_ROOM", "当前状态·当前剧情状态"},
                                                        {street.c_str(), "场景参考"},
                                                        {"LOC_BOOKSHOP", "当前状态·当前剧情状态"}}));
    EXPECT_EQ(catalog["groups"][2]["asset_keys"], keys({{"PROP_KEY", "基础母版"},
                                                        {"PROP_BOX", "基础母版"},
                                                        {"PROP_MOBILE", "基础母版"},
                                                        {"PROP_LANDLINE", "基础母版"},
                                                        {"PROP_LETTER", "基础母版"}}));
    Strings folders;
    for (const auto& folder : catalog["scene_folders"]) {
        folders.push_back(folder["folder_id"].get<std::string>() + " " + folder["label"].get<std::string>() +
                          " " + std::to_string(folder["asset_keys"].size()));
    }
    EXPECT_EQ(folders, (Strings{"SCENE_1 旧书店 8", "SCENE_2 林晚的房间 8"}));
    EXPECT_EQ(merged["episodes"].size(), 1u);
    EXPECT_EQ(merged["default_duration_seconds"], 15);

    // The user skips every missing image; the dependency pass and the re-assembly make the episode ready.
    Json skipped = episode["units"];
    for (auto& unit : skipped) {
        for (auto& binding : unit["asset_bindings"]) {
            // Bound rows keep their image and status. Of the 11 distinct assets, 4 are left alone
            // and 7 become skipped.
            if (binding["preparation_status"] != "BOUND") {
                binding["preparation_status"] = "SKIPPED";
                binding["skip_reason"] = "用户选择跳过本次上传";
            }
        }
    }
    // Must follow the edits above, since it works on the changed statuses, and precede the rebuild
    // that sums them up.
    S::_apply_dependency_status(skipped);
    Json ready = S::_build_episode(script, plan, skipped, options);
    EXPECT_EQ(ready["status"], "READY_FOR_REVIEW");
    // A skipped asset counts as settled: 4 bound and 7 skipped give 11 of 11.
    EXPECT_EQ(ready["asset_progress"], (Json{{"bound", 11}, {"required", 11}}));

    // A later run over the saved episode keeps those skips.
    const Json saved =
        S::_merge_workspace(merged, adaptation, ready, std::string(S::RULE_PACK_ID), "1.0", 15);
    // The rows start out as SKIPPED. Harmonising against the index of the saved workspace must not
    // turn them back into pending images, or the rebuilt episode would lose its ready status.
    Json rerun = ready["units"];
    S::_harmonize_assets(rerun, S::_existing_asset_index(saved));
    EXPECT_EQ(S::_build_episode(script, plan, rerun, options)["status"], "READY_FOR_REVIEW");
}

} // namespace
} // namespace asset_chain_test
} // namespace zorvan
