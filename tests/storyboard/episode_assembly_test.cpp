/*
 * Pins down how a storyboard episode is assembled from finished units, how that episode enters the
 * workspace, and how a run's workspace changes are carried onto a newer save. Small builders
 * produce units, props and coverage plans as Json, and the tests pass them through _build_episode,
 * _merge_workspace and _rebase_workspace and compare the results. The units array is both input
 * and output, because building an episode refreshes the checks inside it, so expectations on it
 * belong after the call. The script fixture is shared between tests and read-only.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "services/project/story_dossier_service.h"
#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace episode_assembly_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using storyboard::EpisodeBuildOptions;

// The name repeats the id and everything but the status is fixed, so two props built with the same
// id differ at most in preparation_status. That lets a test repeat one asset across units with
// conflicting states.
Json prop(const std::string& id, const std::string& status) {
    return Json{{"asset_id", id},
                {"asset_type", "PROP"},
                {"name", id},
                {"state_name", "基础状态"},
                {"decision", "NEW"},
                {"image_prompt", "道具"},
                {"preparation_status", status}};
}

// A unit that passes every check, in a bound living room, with the given props.
Json valid_unit(long long index, Json props = Json::array(), const std::string& place = "客厅") {
    // The location's id comes from the place alone, so units in the same room repeat one asset and
    // add a single entry to the episode's asset count, however many units there are.
    Json bindings = Json::array({Json{{"asset_id", "LOC_" + place},
                                      {"asset_type", "LOCATION"},
                                      {"name", place},
                                      {"state_name", "当前状态"},
                                      {"decision", "REUSE"},
                                      {"image_prompt", "场景"},
                                      {"reference_image_path", "assets/reference/room.png"},
                                      {"preparation_status", "BOUND"}}});
    // The list was taken by value, so moving its elements out leaves the caller's Json alone.
    for (auto& p : props) {
        bindings.push_back(std::move(p));
    }
    // The one segment spans the full 0 to 10 seconds of the unit, and its scene_id equals the
    // location binding's asset_id. Keep these in step when editing, as the tests expect such a
    // unit to pass its checks.
    return Json{{"unit_index", index},
                {"duration_seconds", 10},
                {"opening_continuity", "开"},
                {"ending_continuity", "合"},
                {"segments", Json::array({Json{{"start_sec", 0.0},
                                               {"end_sec", 10.0},
                                               {"image", place + "里很安静"},
                                               {"scene_id", "LOC_" + place},
                                               {"scene_name", place}}})},
                {"asset_bindings", std::move(bindings)}};
}

// Plans units 1 to items, without gaps. The complete flag is independent of the item count, so a
// plan can list each unit and still be marked incomplete.
Json plan_of(int items, bool complete = true) {
    Json coverage_items = Json::array();
    for (int i = 1; i <= items; ++i) {
        coverage_items.push_back(Json{{"unit_index", i}});
    }
    return Json{{"episode_title", "旧钥匙·上"},
                {"script_coverage_complete", complete},
                {"coverage_items", std::move(coverage_items)}};
}

// Built on the first call and then reused. It is handed out as a const reference so that one test
// cannot alter the script for the next.
const Json& script() {
    static const Json value = test::storyboard_script();
    return value;
}

TEST(StoryboardEpisodeAssembly, StatusesAndCounts) {
    struct Case {
        std::string name;
        int plan_items;
        std::vector<Json> units;
        // Copied into the build options. The row with a missing unit sets it and expects PARTIAL,
        // even though its one required asset is bound.
        bool partial;
        std::string status;
        Json coverage;
        Json assets;
        bool all_valid;
        // Comes last and has a default, so a row can leave it out; just the row about an
        // incomplete plan spells it out.
        bool plan_complete = true;
    };
    // Ids run PROP_1, PROP_2 and so on, so the props of one list count as separate assets.
    auto props = [](std::initializer_list<const char*> statuses) {
        Json list = Json::array();
        int n = 0;
        for (const char* status : statuses) {
            list.push_back(prop("PROP_" + std::to_string(++n), status));
        }
        return list;
    };
    // Asset totals count distinct assets, not bindings. In the first row, six units share one
    // living room and unit 1 adds five props, giving 6 required; the two SKIPPED props count as
    // bound, so 6 of 6. With one prop pending it is 5 of 6, yet the units stay valid. In the
    // fourth row PROP_K is BOUND in unit 2 but PENDING_IMAGE in unit 5, so with the room it makes
    // 1 of 2. The last row covers 1 of 1 with its asset bound, but the incomplete plan still keeps
    // it from READY_FOR_REVIEW.
    const std::vector<Case> cases = {
        {"six units, every state bound or skipped",
         6,
         {valid_unit(1, props({"BOUND", "SKIPPED", "BOUND", "BOUND", "SKIPPED"})), valid_unit(2),
          valid_unit(3), valid_unit(4), valid_unit(5), valid_unit(6)},
         false,
         "READY_FOR_REVIEW",
         Json{{"covered", 6}, {"total", 6}, {"complete", true}},
         Json{{"bound", 6}, {"required", 6}},
         true},
        {"one state still pending",
         6,
         {valid_unit(1, props({"BOUND", "SKIPPED", "BOUND", "BOUND", "PENDING_IMAGE"})), valid_unit(2),
          valid_unit(3), valid_unit(4), valid_unit(5), valid_unit(6)},
         false,
         "AWAITING_ASSETS",
         Json{{"covered", 6}, {"total", 6}, {"complete", true}},
         Json{{"bound", 5}, {"required", 6}},
         true},
        {"a failed unit 3",
         4,
         {valid_unit(1), valid_unit(2), valid_unit(4)},
         true,
         "PARTIAL",
         Json{{"covered", 3}, {"total", 4}, {"complete", false}},
         Json{{"bound", 1}, {"required", 1}},
         false},
        {"the later unit's binding counts",
         5,
         {valid_unit(2, Json::array({prop("PROP_K", "BOUND")})), valid_unit(1), valid_unit(3), valid_unit(4),
          valid_unit(5, Json::array({prop("PROP_K", "PENDING_IMAGE")}))},
         false,
         "AWAITING_ASSETS",
         Json{{"covered", 5}, {"total", 5}, {"complete", true}},
         Json{{"bound", 1}, {"required", 2}},
         true},
        {"a plan not marked complete",
         1,
         {valid_unit(1)},
         false,
         "AWAITING_ASSETS",
         Json{{"covered", 1}, {"total", 1}, {"complete", false}},
         Json{{"bound", 1}, {"required", 1}},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a fresh array for each row, since the build writes checks into the units it
        // receives and the rows are const.
        Json units(c.units);
        EpisodeBuildOptions options;
        options.partial = c.partial;
        Json episode = S::_build_episode(script(), plan_of(c.plan_items, c.plan_complete), units, options);
        EXPECT_EQ(episode["status"], c.status);
        EXPECT_EQ(episode["coverage_progress"], c.coverage);
        EXPECT_EQ(episode["asset_progress"], c.assets);
        EXPECT_EQ(episode["checks"]["all_units_valid"], c.all_valid);
        // Derived from the row's own counts instead of a further column: 5 of 6 expects false, 1
        // of 1 expects true.
        EXPECT_EQ(episode["checks"]["assets_bound"], c.assets["bound"] == c.assets["required"]);
    }

    // No required binding at all: bound 0 of 0 counts as bound.
    Json bare = Json::array({valid_unit(1)});
    // The room is the unit's one binding, so this leaves nothing to require, although its
    // preparation_status still says BOUND.
    bare[0]["asset_bindings"][0]["decision"] = "NO_ASSET";
    Json episode = S::_build_episode(script(), plan_of(1), bare);
    EXPECT_EQ(episode["asset_progress"], (Json{{"bound", 0}, {"required", 0}}));
    EXPECT_EQ(episode["status"], "READY_FOR_REVIEW");
}

TEST(StoryboardEpisodeAssembly, RecordAndUnits) {
    // Given out of order, as 3, 1, 2, to show that the episode sorts by unit_index while the
    // caller's array keeps its own order.
    Json units = Json::array({valid_unit(3), valid_unit(1), valid_unit(2)});
    // A leftover key in unit 2's checks, used below to show that refreshing adds to the existing
    // checks instead of replacing the object.
    units[2]["checks"] = Json{{"stale", true}};
    EpisodeBuildOptions options;
    options.rule_pack_id = "doubao_storyboard_10s_lens_enhanced";
    options.rule_pack_version = "2.1";
    // Differs from the 10 seconds in each unit, so the 15 expected below can come from the options
    // alone.
    options.duration_seconds = 15;
    options.asset_rule_pack_version = "1.4";
    options.visual_style_mode = "CUSTOM";
    options.visual_style_signature = "SIG";
    Json episode = S::_build_episode(script(), plan_of(3), units, options);
    Strings keys;
    for (auto it = episode.begin(); it != episode.end(); ++it) {
        keys.push_back(it.key());
    }
    // Compares names in iteration order, so a missing, extra or moved field fails. The list is not
    // alphabetical, which means Json has to keep insertion order for this to hold.
    EXPECT_EQ(keys,
              (Strings{"episode_index", "title", "script_revision_id", "rule_pack_id", "rule_pack_version",
                       "asset_rule_pack_id", "asset_rule_pack_version", "asset_prompt_composition_version",
                       "visual_style_mode", "visual_style_signature", "duration_seconds", "status",
                       "coverage_plan", "coverage_progress", "asset_progress", "checks", "units"}));
    EXPECT_EQ(episode["episode_index"], 1);
    EXPECT_EQ(episode["title"], "旧钥匙·上");
    EXPECT_EQ(episode["script_revision_id"], "REV_FIXTURE01");
    EXPECT_EQ(episode["rule_pack_id"], "doubao_storyboard_10s_lens_enhanced");
    EXPECT_EQ(episode["asset_rule_pack_id"], "asset_extraction");
    EXPECT_EQ(episode["asset_rule_pack_version"], "1.4");
    EXPECT_EQ(episode["asset_prompt_composition_version"], "ASSET_PROMPT_COMPOSITION_V16");
    EXPECT_EQ(episode["visual_style_mode"], "CUSTOM");
    EXPECT_EQ(episode["visual_style_signature"], "SIG");
    EXPECT_EQ(episode["duration_seconds"], 15);
    EXPECT_EQ(episode["coverage_plan"], plan_of(3));
    EXPECT_FALSE(episode.contains("prompt_variant"));
    // The units handed in were refreshed in place; the episode holds them sorted.
    EXPECT_EQ(units[2]["checks"]["stale"], true);
    EXPECT_EQ(units[2]["checks"]["scene_links_complete"], true);
    // Positions 1, 2 and 0 hold unit indexes 1, 2 and 3. Comparing against the array after the
    // build also proves that the episode's copies carry the refreshed checks.
    EXPECT_EQ(episode["units"], (Json::array({units[1], units[2], units[0]})));

    // Defaults; a plan without a title takes the script's.
    Json plain = Json::array({valid_unit(1)});
    Json untitled = plan_of(1);
    untitled.erase("episode_title");
    Json defaults = S::_build_episode(script(), untitled, plain);
    EXPECT_EQ(defaults["title"], "旧钥匙");
    EXPECT_EQ(defaults["rule_pack_id"], "doubao_storyboard_10s");
    EXPECT_EQ(defaults["rule_pack_version"], "");
    EXPECT_EQ(defaults["duration_seconds"], 10);
    EXPECT_EQ(defaults["visual_style_mode"], "AUTO");
}

TEST(StoryboardEpisodeAssembly, MergeIntoTheWorkspace) {
    DossierLayerSnapshot adaptation;
    adaptation.revision_id = "REV_ADAPT2";
    // The note tells an old episode from its replacement with the same index, and the place
    // decides which scene folder it falls under. The asset rule pack id is left empty, yet the
    // merged workspace is expected to hold asset_extraction.
    auto episode_with = [](long long index, const std::string& note, const std::string& place = "客厅") {
        return Json{{"episode_index", index},
                    {"note", note},
                    {"asset_rule_pack_id", ""},
                    {"units", Json::array({valid_unit(1, Json::array(), place)})}};
    };
    // Episodes are stored as 5, 1, 3, so the merge has to sort as well as replace number 3.
    const Json current = {
        {"record_type", "STORYBOARD_ASSET_WORKSPACE"},
        {"adaptation_revision_id", "REV_ADAPT1"},
        {"visual_world_dossier", Json{{"characters", Json::array()}}},
        {"asset_library", Json::array()},
        {"episodes", Json::array({episode_with(5, "五"), episode_with(1, "一"), episode_with(3, "旧三")})}};
    Json merged = S::_merge_workspace(current, adaptation, episode_with(3, "新三", "书房"),
                                      "doubao_storyboard_30s", "3.0", 30);
    Strings order;
    for (const auto& episode : merged["episodes"]) {
        order.push_back(episode["note"]);
    }
    EXPECT_EQ(order, (Strings{"一", "新三", "五"}));
    EXPECT_EQ(current["episodes"][2]["note"], "旧三"); // the current workspace is untouched
    EXPECT_EQ(merged["record_type"], "STORYBOARD_ASSET_WORKSPACE");
    EXPECT_EQ(merged["schema_version"], "STORYBOARD_ASSET_V3");
    // Taken from the adaptation snapshot, replacing the REV_ADAPT1 that the current workspace
    // held.
    EXPECT_EQ(merged["adaptation_revision_id"], "REV_ADAPT2");
    EXPECT_EQ(merged["rule_pack_id"], "doubao_storyboard_30s");
    EXPECT_EQ(merged["rule_pack_version"], "3.0");
    EXPECT_EQ(merged["default_duration_seconds"], 30);
    EXPECT_EQ(merged["asset_rule_pack_id"], "asset_extraction");
    EXPECT_EQ(merged["asset_rule_pack_version"], "");
    EXPECT_EQ(merged["visual_world_dossier"], current["visual_world_dossier"]);
    // The catalog has to reflect the workspace after the new episode is in; one organized earlier
    // would still miss the study that replaces episode 3's living room.
    EXPECT_EQ(merged["asset_catalog"], S::_organize_asset_catalog(merged));
    Strings folders;
    for (const auto& folder : merged["asset_catalog"]["scene_folders"]) {
        folders.push_back(folder["folder_id"].get<std::string>() + " " + folder["label"].get<std::string>());
    }
    // Three episodes give two folders, because 1 and 5 share a room. Numbers follow the sorted
    // labels, not first appearance: episode 1 uses 客厅, yet it gets SCENE_2.
    EXPECT_EQ(folders, (Strings{"SCENE_1 书房", "SCENE_2 客厅"})); // 书 (U+4E66) sorts before 客 (U+5BA2)

    // No workspace yet: a new one in the document's field order.
    Json fresh =
        S::_merge_workspace(Json(), adaptation, episode_with(2, "二"), "doubao_storyboard_10s", "", 10);
    Strings keys;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        keys.push_back(it.key());
    }
    // With no workspace to carry them over from, visual_world_dossier and asset_library are absent
    // instead of being created empty.
    EXPECT_EQ(keys, (Strings{"record_type", "schema_version", "adaptation_revision_id", "rule_pack_id",
                             "rule_pack_version", "default_duration_seconds", "episodes",
                             "asset_rule_pack_id", "asset_rule_pack_version", "asset_catalog"}));
    EXPECT_EQ(fresh["episodes"].size(), 1u);
}

// A run's workspace-wide changes applied to a workspace saved after the one it read: what the run changed
// is its own, everything else (the episodes, what other writers changed) the newest's; a library the run
// rebuilt is rebuilt over the newest one, keeping the pictures bound there meanwhile.
TEST(StoryboardEpisodeAssembly, RebaseOntoANewerWorkspace) {
    const Json dossier = test::storyboard_visual_dossier();
    Json read = {{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                 {"visual_style_mode", "AUTO"},
                 {"visual_world_dossier", dossier},
                 {"note", "读到的"},
                 {"episodes", Json::array({Json{{"episode_index", 1}, {"note", "一"}}})}};
    read["asset_library"] = S::_rebuild_master_asset_library(read, dossier, true);
    // Entries 0 and 1 are edited below, so the test stops here if the fixture yields fewer.
    ASSERT_GE(read["asset_library"].size(), 2u);
    // The state the run started from, used to tell which members it changed. It has no episodes,
    // while the prepared workspace has an empty list; that difference must not wipe out the newest
    // episodes.
    Json base = read;
    base.erase("episodes");

    // Saved since: a picture bound, another skipped, a member and an episode changed.
    Json newest = read;
    newest["asset_library"][0]["reference_image_path"] = "assets/reference/a.png";
    newest["asset_library"][0]["preparation_status"] = "BOUND";
    newest["asset_library"][1]["preparation_status"] = "SKIPPED";
    newest["note"] = "别处改的";
    newest["episodes"][0]["note"] = "别处改的一";

    // The run changed the style only: the newest library stays as it is, skip included.
    Json prepared = read;
    prepared["visual_style_mode"] = "CUSTOM";
    prepared["episodes"] = Json::array();
    Json rebased = S::_rebase_workspace(base, prepared, newest);
    // The prepared library still equals the one in base, so it does not count as a change by the
    // run, and the newest BOUND and SKIPPED states survive.
    Json expected = newest;
    expected["visual_style_mode"] = "CUSTOM";
    EXPECT_EQ(rebased, expected);

    // The run also dropped the last prop from the dossier, so rebuilt the library: rebuilt again over the
    // newest one, the bound picture kept.
    Json smaller = dossier;
    ASSERT_FALSE(smaller["props"].empty());
    // Copied out before the erase, since the entry is gone afterwards and the id is needed to
    // check the rebuilt library.
    const std::string dropped = smaller["props"].back()["asset_id"];
    smaller["props"].erase(smaller["props"].size() - 1);
    prepared["visual_world_dossier"] = smaller;
    // Built from the library as first read, so it lacks the picture bound since. Taking it over
    // unchanged would lose that picture, which is why the expected library below is rebuilt from
    // the newest workspace.
    prepared["asset_library"] = S::_rebuild_master_asset_library(prepared, smaller, true);
    rebased = S::_rebase_workspace(base, prepared, newest);
    EXPECT_EQ(rebased["visual_world_dossier"], smaller);
    EXPECT_EQ(rebased["asset_library"], S::_rebuild_master_asset_library(newest, smaller, true));
    EXPECT_EQ(rebased["episodes"], newest["episodes"]);
    EXPECT_EQ(rebased["note"], "别处改的");
    // Comparing with a second rebuild would also pass if both lost the picture, so its path is
    // looked for directly. This relies on the dropped prop not being entry 0, where the picture
    // was bound.
    bool bound = false;
    for (const auto& entry : rebased["asset_library"]) {
        EXPECT_NE(entry["asset_id"], dropped);
        bound = bound || entry["reference_image_path"] == "assets/reference/a.png";
    }
    EXPECT_TRUE(bound);
}

} // namespace
} // namespace episode_assembly_test
} // namespace zorvan
