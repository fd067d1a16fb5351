/*
 * Pins how the storyboard engine reads a stored workspace: listing its episodes, preparing one for
 * display, and saving or restoring a unit's prompt by hand. Tests publish scripts, then store a
 * workspace directly or let run_episode generate one, and compare the engine's answer with what
 * the production dossier holds. A displayed episode is a prepared copy, so refreshed prompts and
 * corrections show up in the answer while the stored content stays as it was. Order counts:
 * listing fails until scripts are approved, and reads follow the latest PRODUCTION revision. Error
 * messages are compared whole, so rewording one breaks its test.
 */
#include "storyboard/storyboard_engine_fixture.h"

#include "core/files.h"
#include "core/json_text.h"
#include "services/storyboard/workspace/episode_list_memo.h"

namespace zorvan {
namespace workspace_reads_test {
namespace {

namespace fs = std::filesystem;
using S = StoryboardAssetService;
using test::error_of;

// Adds helpers that start from a generated episode or look into the stored one. The lookups read
// the production content directly, so a workspace has to be stored before they are called.
class WorkspaceReads : public test::StoryboardEngineTest {
protected:
    // A generated 10-second episode of a 60-second script.
    Json generated() {
        publish({test::engine_script(60)});
        // An empty string means the run reported no error. EXPECT is used because ASSERT cannot
        // appear in a function that returns a value, so after a failed run the helper still goes
        // on to the lookup.
        EXPECT_EQ(run_episode(options()), "");
        return saved_episode();
    }
    // Finds the unit by its unit_index field, not by its place in the array; the numbers start at
    // 1. A unit that isn't there gives a null Json, which then fails the caller's comparison.
    Json stored_unit(int episode_index, int unit_index) {
        const Json episode = saved_episode(episode_index);
        for (const auto& unit : episode["units"]) {
            if (unit["unit_index"] == unit_index) {
                return unit;
            }
        }
        return Json();
    }
    // The first stored episode as a preparation from scratch shows it, with `camera_style`.
    std::string prepared_afresh(const std::string& camera_style) {
        const Json workspace = production()->content;
        Json episode = workspace["episodes"][0];
        // Repeats the display preparation with nothing reused. Both style texts are set before
        // _ensure_prompt_blocks, which works on the unit as it then stands.
        for (Json& unit : episode["units"]) {
            unit["visual_style_text"] = S::_asset_style_text(workspace["visual_world_dossier"]);
            unit["camera_style_text"] = camera_style;
            S::_ensure_prompt_blocks(unit);
        }
        // Returned as text so that callers also compare key order, which a comparison of Json
        // values may not notice.
        return json_text::dumps(episode);
    }
};

// Sets a status, calls begin and reads the status back. The two earlier statuses advance to
// STORYBOARD_ASSET_STARTED, while READY and COMPLETED stay, so opening this step again cannot push
// a finished project back.
TEST_F(WorkspaceReads, BeginMovesTheStatusOnlyForward) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SCRIPTS_APPROVED", "STORYBOARD_ASSET_STARTED"},
        {"NEW", "STORYBOARD_ASSET_STARTED"},
        {"STORYBOARD_ASSET_STARTED", "STORYBOARD_ASSET_STARTED"},
        {"STORYBOARD_ASSET_READY", "STORYBOARD_ASSET_READY"},
        {"STORYBOARD_COMPLETED", "STORYBOARD_COMPLETED"}};
    for (const auto& [before, after] : cases) {
        set_project_status(before);
        engine().begin(ctx);
        EXPECT_EQ(project_status(), after) << before;
    }
    // A copy of the context, so that the changed project_id doesn't leak into ctx. An unknown
    // project has to end in an error, not in a silent no-op.
    ProjectContext other = ctx;
    other.project_id = "PRJ_MISSING";
    EXPECT_EQ(error_of([&] { engine().begin(other); }), "找不到当前项目。");
}

TEST_F(WorkspaceReads, ApprovedScriptsAreRequiredWhole) {
    EXPECT_EQ(error_of([&] { engine().list_episodes(ctx); }), "请先在第5步确认整部剧本。");
    // An ADAPTATION revision of another record type counts the same as having none: the message
    // still sends the user to confirm the scripts.
    dossier_service.create_revision(ctx, "ADAPTATION", {{"record_type", "ADAPTATION_PLAN_DECISION"}}, "方案",
                                    {}, true);
    EXPECT_EQ(error_of([&] { engine().list_episodes(ctx); }), "请先在第5步确认整部剧本。");
    // Three ways to be incomplete: no episodes, a second episode whose script is just whitespace,
    // and an episode without full_script. In the second case the first episode is usable, yet one
    // blank script rejects the whole set.
    const std::vector<Json> incomplete = {
        Json::array(),
        Json::array({test::engine_script(60), Json{{"episode_index", 2}, {"full_script", " \n"}}}),
        Json::array({Json{{"episode_index", 1}}})};
    for (const auto& episodes : incomplete) {
        dossier_service.create_revision(ctx, "ADAPTATION",
                                        {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", episodes}},
                                        "剧本", {}, true);
        EXPECT_EQ(error_of([&] { engine().list_episodes(ctx); }), "定稿剧本内容不完整，请返回第5步检查。");
        // The direct lookup has to give the same message as the listing, so both entry points
        // refuse the same content.
        EXPECT_EQ(error_of([&] { engine()._approved_adaptation(ctx); }),
                  "定稿剧本内容不完整，请返回第5步检查。");
    }
}

TEST_F(WorkspaceReads, CurrentWorkspaceOnlyWhileProductionHoldsOne) {
    publish({test::engine_script(60)});
    // Approved scripts alone do not make a workspace; the answer is an empty optional, not an
    // error.
    EXPECT_FALSE(engine().get_current(ctx).has_value());
    const Json workspace = dossier_workspace();
    store_workspace(workspace);
    EXPECT_EQ(engine().get_current(ctx), workspace);
    // Step 5 publishing its baseline replaces the workspace.
    dossier_service.create_revision(ctx, "PRODUCTION", {{"record_type", "PRODUCTION_BASELINE"}}, "基线", {},
                                    true);
    // The latest PRODUCTION revision now holds a baseline record, so both reads come back empty
    // and don't fall back to the earlier workspace revision.
    EXPECT_FALSE(engine().get_current(ctx).has_value());
    EXPECT_FALSE(engine().get_episode(ctx, 1).has_value());
}

// Expects one row per approved script, in script order, with status and unit count taken from the
// workspace episode of the same episode_index.
TEST_F(WorkspaceReads, ListingFollowsTheApprovedScripts) {
    // Made with a duration of 0, this script is listed at 60 seconds, so a zero length is not
    // shown as it is.
    Json first = test::engine_script(0, 1);
    Json second = test::engine_script(75, 2);
    // With no title the row shows 第2集, built from the episode index.
    second.erase("title");
    Json third = test::engine_script(0, 3);
    // Listed as 45: the fraction is cut off, where rounding would give 46.
    third["estimated_duration_seconds"] = 45.9;
    publish({first, second, third});
    Json workspace = dossier_workspace();
    // Only episode 2 is stored, so episodes 1 and 3 must come out as NOT_STARTED with no units.
    // Two empty objects are enough for a unit_count of 2, because the count doesn't depend on what
    // the units contain.
    workspace["episodes"] = Json::array({Json{{"episode_index", 2},
                                              {"status", "READY_FOR_REVIEW"},
                                              {"units", Json::array({Json::object(), Json::object()})}}});
    store_workspace(workspace);
    EXPECT_EQ(engine().list_episodes(ctx), Json::array({Json{{"episode_index", 1},
                                                             {"title", "旧钥匙"},
                                                             {"duration_seconds", 60},
                                                             {"status", "NOT_STARTED"},
                                                             {"unit_count", 0}},
                                                        Json{{"episode_index", 2},
                                                             {"title", "第2集"},
                                                             {"duration_seconds", 75},
                                                             {"status", "READY_FOR_REVIEW"},
                                                             {"unit_count", 2}},
                                                        Json{{"episode_index", 3},
                                                             {"title", "旧钥匙"},
                                                             {"duration_seconds", 45},
                                                             {"status", "NOT_STARTED"},
                                                             {"unit_count", 0}}}));
}

// Covers the list kept on disk. The test plants a false status in that file, so each later answer
// reveals whether it was read back or worked out anew.
TEST_F(WorkspaceReads, ListingIsReadBackOnlyForTheRevisionsItWasWorkedOutFrom) {
    publish({test::engine_script(60, 1), test::engine_script(60, 2)});
    Json workspace = dossier_workspace();
    workspace["episodes"] = Json::array({Json{{"episode_index", 1}, {"status", "READY_FOR_REVIEW"}}});
    store_workspace(workspace);
    const Json listed = engine().list_episodes(ctx);
    // Keeping the list may still be under way when list_episodes returns. Without this wait the
    // file could be missing at the check below, or be written over the planted one.
    storyboard::wait_for_episode_list_memos();
    const std::filesystem::path kept = storyboard::episode_list_memo_path(ctx.root);
    ASSERT_TRUE(std::filesystem::exists(kept));

    // While neither the workspace nor the scripts change, the kept list is what the listing gives.
    Json memo = json_text::loads(files::read_bytes(kept));
    // The workspace has no entry for episode 2, so a fresh listing says NOT_STARTED. Seeing KEPT
    // can only come from the file.
    memo["episodes"][1]["status"] = "KEPT";
    files::atomic_write(kept, json_text::dumps(memo));
    EXPECT_EQ(engine().list_episodes(ctx)[1]["status"], "KEPT");

    // A list kept by another version of the program, or a damaged one, is worked out again.
    Json other_format = memo;
    other_format["format"] = 0;
    // Another format number, JSON cut off in the middle, and an empty file. The first still
    // carries the planted KEPT, so equality with the original listing proves it was ignored; the
    // other two must not surface as errors.
    for (const std::string& text :
         {json_text::dumps(other_format), std::string("{\"episodes\": ["), std::string()}) {
        files::atomic_write(kept, text);
        EXPECT_EQ(engine().list_episodes(ctx), listed) << text;
    }

    // A new workspace revision and new scripts are each listed as they are.
    files::atomic_write(kept, json_text::dumps(memo));
    workspace["episodes"][0]["status"] = "APPROVED";
    store_workspace(workspace);
    EXPECT_EQ(engine().list_episodes(ctx)[0]["status"], "APPROVED");
    // The file put back above says KEPT for this episode, so NOT_STARTED shows that the new
    // workspace revision made it invalid.
    EXPECT_EQ(engine().list_episodes(ctx)[1]["status"], "NOT_STARTED");
    // Lets the list for the new workspace reach the disk, so that the next check faces a kept list
    // that is out of date in its scripts alone.
    storyboard::wait_for_episode_list_memos();
    Json retitled = test::engine_script(60, 2);
    retitled["title"] = "新的标题";
    // The workspace is left alone here. A memo tied to the workspace revision and not to the
    // scripts as well would still show the old title.
    publish({test::engine_script(60, 1), retitled});
    EXPECT_EQ(engine().list_episodes(ctx)[1]["title"], "新的标题");
}

TEST_F(WorkspaceReads, EpisodeIsPreparedForDisplayAndNeverStored) {
    generated();
    Json workspace = production()->content;
    // Stale caches in the stored copy; the read refreshes them on its own copy.
    workspace["episodes"][0]["units"][0]["copy_prompt"] = "旧缓存";
    workspace["episodes"][0]["units"][0]["ai_prompt_original"] = "旧缓存";
    workspace["episodes"][0]["units"][0].erase("prompt_blocks");
    store_workspace(workspace);
    // Noted after the stale workspace is stored, so the comparison below covers just what follows.
    // Setting the camera preference falls in that span too and must not add a production revision
    // either.
    const int version = production_version();
    VisualStylePreferenceService::set(ctx, "AUTO", "", "POV");
    const std::optional<Json> episode = engine().get_episode(ctx, 1);
    ASSERT_TRUE(episode.has_value());
    // A reference into the optional's value, so `episode` has to stay alive for the checks that
    // follow.
    const Json& unit = (*episode)["units"][0];
    EXPECT_EQ(unit["camera_style_text"], "第一视角（POV）");
    EXPECT_EQ(unit["visual_style_text"], S::_asset_style_text(workspace["visual_world_dossier"]));
    EXPECT_EQ(unit["ai_prompt_original"], S::compile_video_prompt(unit));
    EXPECT_EQ(unit["copy_prompt"], unit["ai_prompt_original"]);
    EXPECT_TRUE(unit.contains("prompt_blocks"));
    EXPECT_EQ(production_version(), version);
    // Comparing the whole content, stale caches and missing prompt_blocks included, shows that the
    // refreshed values were not written back.
    EXPECT_EQ(production()->content, workspace);
    EXPECT_FALSE(engine().get_episode(ctx, 2).has_value());
}

// Showing an episode again after an edit reuses the units it left as they were, and reads exactly as a
// preparation from scratch: the edited unit and a changed camera style are prepared anew.
TEST_F(WorkspaceReads, AnEpisodeShownAgainAfterAnEditReadsAsPreparedAfresh) {
    generated();
    auto afresh = [&](const std::string& camera_style) { return prepared_afresh(camera_style); };
    const Json first = *engine().get_episode(ctx, 1);
    // The test edits unit 2 and uses unit 1 as the untouched one, so it needs two; ASSERT stops it
    // before the indexing below.
    ASSERT_GE(first["units"].size(), 2u);
    // Taken from the first read, so the test doesn't depend on the wording of the default style.
    const std::string camera_style = first["units"][0]["camera_style_text"];
    EXPECT_EQ(json_text::dumps(first), afresh(camera_style));

    // Unit 2 sits at index 1 of the array, hence units[1] below.
    engine().save_unit_prompt_override(ctx, 1, 2, "我的分镜词");
    const Json edited = *engine().get_episode(ctx, 1);
    EXPECT_EQ(json_text::dumps(edited), afresh(camera_style));
    EXPECT_EQ(edited["units"][1]["copy_prompt"], "我的分镜词");
    EXPECT_EQ(edited["units"][0], first["units"][0]);

    // A new camera style changes what is shown for the units without touching the stored ones.
    // Reuse that looked just at the stored unit would return the old style text here.
    VisualStylePreferenceService::set(ctx, "AUTO", "", "POV");
    const Json restyled = *engine().get_episode(ctx, 1);
    EXPECT_EQ(json_text::dumps(restyled), afresh("第一视角（POV）"));
}

// A skip or a bind changes how far the units' pictures have come (their bindings' progress and their
// checks); shown again, each unit it changed reads exactly as a preparation from scratch, and what the
// preparation added to a binding (its voice lock) stays.
TEST_F(WorkspaceReads, AnEpisodeShownAgainAfterABindReadsAsPreparedAfresh) {
    generated();
    const Json first = *engine().get_episode(ctx, 1);
    const std::string camera_style = first["units"][0]["camera_style_text"];
    auto afresh = [&] { return prepared_afresh(camera_style); };
    EXPECT_EQ(json_text::dumps(first), afresh());
    const std::string before = json_text::dumps(first);
    const fs::path picture = test::write_picture(dir.path() / "lin.png");
    // Held as functions so that each edit runs inside the loop, under its own trace. They act in
    // turn on the same binding of the same project, so the bind meets a binding that was already
    // skipped.
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"skip", [&] { engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", "五官身份母版"); }},
        {"bind", [&] { engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", "五官身份母版", picture); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        edit();
        const Json shown = *engine().get_episode(ctx, 1);
        EXPECT_EQ(json_text::dumps(shown), afresh());
        // Without this, an edit that did nothing would pass the comparison above. Both rounds
        // compare with the state before the skip.
        EXPECT_NE(json_text::dumps(shown), before) << "the edit shows";
    }
}

// In the 30-second mode a read also corrects segments. A spoken line planted in the stored audio
// has to vanish from the shown unit, leave a fact_boundary_corrections entry and remain in the
// stored copy.
TEST_F(WorkspaceReads, ThirtySecondEpisodesAreSanitisedAgainstTheirBeats) {
    publish({test::engine_script(95)});
    store_workspace(dossier_workspace());
    ASSERT_EQ(run_episode(options(30, "doubao_storyboard_30s")), "");
    Json workspace = production()->content;
    // A reference into `workspace`, so the line appended below is part of what store_workspace
    // saves.
    Json& segment = workspace["episodes"][0]["units"][0]["segments"][0];
    segment["audio"] = segment["audio"].get<std::string>() + "；林晚：我从来没见过这把钥匙。";
    store_workspace(workspace);
    const Json shown = *engine().get_episode(ctx, 1);
    EXPECT_EQ(shown["units"][0]["segments"][0]["audio"].get<std::string>().find("我从来没见过这把钥匙"),
              std::string::npos);
    EXPECT_TRUE(shown["units"][0].contains("fact_boundary_corrections"));
    EXPECT_NE(
        production()->content["episodes"][0]["units"][0]["segments"][0]["audio"].get<std::string>().find(
            "我从来没见过这把钥匙"),
        std::string::npos);
    // Read again, the prepared units are taken as they were made.
    EXPECT_EQ(*engine().get_episode(ctx, 1), shown);
    // The 30-second read needs the approved scripts.
    dossier_service.create_revision(ctx, "ADAPTATION", {{"record_type", "OTHER"}}, "其他", {}, true);
    store_workspace(workspace);
    // With no approved scripts as the latest ADAPTATION revision, the read fails and does not show
    // the episode uncorrected.
    EXPECT_EQ(error_of([&] { engine().get_episode(ctx, 1); }), "请先在第5步确认整部剧本。");
}

TEST_F(WorkspaceReads, EffectivePromptPrefersOverrideThenBaselineThenCopy) {
    struct Case {
        Json unit;
        std::string expected;
    };
    // Walks the order override, AI baseline, cached copy. Values are trimmed before they are
    // judged: \" 手改 \" gives 手改, while an override of two spaces counts as absent and lets 原版
    // through. When nothing usable is left, as with an empty object or null, the result is an
    // empty string.
    const std::vector<Case> cases = {
        {{{"manual_prompt_override", " 手改 "}, {"ai_prompt_original", "原版"}, {"copy_prompt", "缓存"}},
         "手改"},
        {{{"manual_prompt_override", "  "}, {"ai_prompt_original", " 原版 "}, {"copy_prompt", "缓存"}},
         "原版"},
        {{{"ai_prompt_original", ""}, {"copy_prompt", " 缓存\n"}}, "缓存"},
        {{{"manual_prompt_override", " "}, {"ai_prompt_original", "\t"}, {"copy_prompt", " "}}, ""},
        {Json::object(), ""},
        {Json(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::effective_video_prompt(c.unit), c.expected) << c.unit.dump();
    }
}

TEST_F(WorkspaceReads, OverrideSaveAndRestore) {
    // No workspace exists yet, but the message is about the empty text, so the text is checked
    // before the workspace is looked for.
    EXPECT_EQ(error_of([&] { engine().save_unit_prompt_override(ctx, 1, 1, " \n "); }),
              "分镜词不能为空，不能保存空内容。");
    EXPECT_EQ(error_of([&] { engine().save_unit_prompt_override(ctx, 1, 1, "新词"); }),
              "当前还没有可编辑的分镜数据。");
    EXPECT_EQ(error_of([&] { engine().restore_unit_prompt_original(ctx, 1, 1); }),
              "当前还没有可恢复的分镜数据。");
    generated();
    EXPECT_EQ(error_of([&] { engine().save_unit_prompt_override(ctx, 1, 9, "新词"); }),
              "找不到要保存的分镜单元。");
    // A missing episode gives the same message as a missing unit.
    EXPECT_EQ(error_of([&] { engine().save_unit_prompt_override(ctx, 2, 1, "新词"); }),
              "找不到要保存的分镜单元。");
    EXPECT_EQ(error_of([&] { engine().restore_unit_prompt_original(ctx, 1, 9); }),
              "找不到要恢复的分镜单元。");

    const Json before = stored_unit(1, 2);
    const std::string baseline = before["ai_prompt_original"];
    // The text is stored trimmed, in both the override and copy_prompt, while the AI baseline
    // stays so that it can be restored. The returned unit equals the stored one.
    const Json edited = engine().save_unit_prompt_override(ctx, 1, 2, "  我的分镜词  ");
    EXPECT_EQ(edited["manual_prompt_override"], "我的分镜词");
    EXPECT_EQ(edited["copy_prompt"], "我的分镜词");
    EXPECT_EQ(edited["ai_prompt_original"], baseline);
    EXPECT_EQ(stored_unit(1, 2), edited);
    EXPECT_EQ(production_revisions().back().change_summary, "保存第1集第2个分镜的手动修改");
    // Nothing else of the episode changes.
    Json expected = before;
    expected["manual_prompt_override"] = "我的分镜词";
    expected["copy_prompt"] = "我的分镜词";
    EXPECT_EQ(edited, expected);

    // Text equal to the baseline removes the override.
    const Json same = engine().save_unit_prompt_override(ctx, 1, 2, baseline + "\n");
    EXPECT_FALSE(same.contains("manual_prompt_override"));
    EXPECT_EQ(same["copy_prompt"], baseline);

    // The override was just removed, so a new one is needed for the restore to have something to
    // undo.
    engine().save_unit_prompt_override(ctx, 1, 2, "再改一次");
    const Json restored = engine().restore_unit_prompt_original(ctx, 1, 2);
    EXPECT_FALSE(restored.contains("manual_prompt_override"));
    EXPECT_EQ(restored["copy_prompt"], baseline);
    EXPECT_EQ(production_revisions().back().change_summary, "恢复第1集第2个分镜的AI原版");
}

// Units may lack a usable baseline. Unit 1 has a blank one but a filled copy, so the copy becomes
// the baseline; unit 2 has neither, so its prompt is compiled from the unit.
TEST_F(WorkspaceReads, TheBaselineComesFromTheCopyOrAFreshCompile) {
    generated();
    Json workspace = production()->content;
    Json& first = workspace["episodes"][0]["units"][0];
    first["ai_prompt_original"] = " ";
    first["copy_prompt"] = "缓存的分镜词";
    Json& second = workspace["episodes"][0]["units"][1];
    second.erase("ai_prompt_original");
    second["copy_prompt"] = "";
    store_workspace(workspace);
    EXPECT_EQ(engine().save_unit_prompt_override(ctx, 1, 1, "缓存的分镜词")["ai_prompt_original"],
              "缓存的分镜词");
    const Json restored = engine().restore_unit_prompt_original(ctx, 1, 2);
    // `second` refers to the test's own workspace, which the calls above don't alter, so compiling
    // it gives the text expected from the stored unit.
    EXPECT_EQ(restored["ai_prompt_original"], S::compile_video_prompt(second));
    EXPECT_EQ(restored["copy_prompt"], restored["ai_prompt_original"]);
}

TEST_F(WorkspaceReads, AnOverrideOutlivesRegenerationsUntilRestored) {
    generated();
    engine().save_unit_prompt_override(ctx, 1, 2, "用户自己的分镜词");
    // Another unit regenerated, then the unit itself optimised.
    StoryboardGenerateOptions regenerate = options();
    // Unit 3 is regenerated, so unit 2 with its override should pass through the run unchanged.
    regenerate.force_unit_index = 3;
    ASSERT_EQ(run_episode(regenerate), "");
    EXPECT_EQ(S::effective_video_prompt(stored_unit(1, 2)), "用户自己的分镜词");
    EXPECT_EQ(stored_unit(1, 2)["copy_prompt"], "用户自己的分镜词");

    const Json unit = stored_unit(1, 2);
    // Plays the model: it echoes the unit's segments and changes just the camera text, so 缓慢推近 in
    // the new baseline must come from this answer. The lambda holds `unit` by reference and may
    // therefore be called only while this test body runs.
    model->respond = [&](const test::ModelRequest&) -> Json {
        Json patches = Json::array();
        for (std::size_t i = 0; i < unit["segments"].size(); ++i) {
            const Json& segment = unit["segments"][i];
            // Segment numbers start at 1, so index 0 is sent as 1. The scene fields fall back to
            // empty text because a segment may lack them.
            patches.push_back(Json{{"segment_index", i + 1},
                                   {"start_sec", segment["start_sec"]},
                                   {"end_sec", segment["end_sec"]},
                                   {"image", segment["image"]},
                                   {"action", segment["action"]},
                                   {"camera", "缓慢推近，突出人物神情"},
                                   {"audio", segment["audio"]},
                                   {"performance", segment["performance"]},
                                   {"scene_transition", segment.value("scene_transition", "")},
                                   {"scene_id", segment.value("scene_id", "")},
                                   {"scene_name", segment.value("scene_name", "")}});
        }
        return Json{{"title", unit["title"]}, {"segment_patches", patches}};
    };
    StoryboardGenerateOptions optimise = options();
    optimise.force_unit_index = 2;
    optimise.optimize_unit = true;
    ASSERT_EQ(run_episode(optimise), "");
    const Json optimised = stored_unit(1, 2);
    // The optimised wording goes into ai_prompt_original while the user's text stays in effect.
    EXPECT_EQ(S::effective_video_prompt(optimised), "用户自己的分镜词");
    EXPECT_NE(optimised["ai_prompt_original"].get<std::string>().find("缓慢推近"), std::string::npos);

    // Restoring gives the baseline of the latest optimisation, not the one that stood when the
    // override was saved.
    const Json restored = engine().restore_unit_prompt_original(ctx, 1, 2);
    EXPECT_EQ(restored["copy_prompt"], optimised["ai_prompt_original"]);
}

TEST_F(WorkspaceReads, EnglishUnitsShowTheEnglishPrompt) {
    publish({test::engine_script(30)});
    store_workspace(dossier_workspace());
    StoryboardGenerateOptions o = options(15, "doubao_storyboard_10s_lens_enhanced");
    // Set on the options before the run; the shown episode must carry the same variant.
    o.prompt_variant = "h3_en";
    ASSERT_EQ(run_episode(o), "");
    const Json shown = *engine().get_episode(ctx, 1);
    EXPECT_EQ(shown["prompt_variant"], "h3_en");
    for (const auto& unit : shown["units"]) {
        const std::string prompt = S::effective_video_prompt(unit);
        // Compiling with h3_en named outright must match the shown prompt, so a unit that fell
        // back to the Chinese text would fail here.
        EXPECT_EQ(prompt, S::compile_video_prompt(unit, std::nullopt, std::string("h3_en")));
        EXPECT_NE(prompt.find("<Picture"), std::string::npos) << prompt;
    }
}

} // namespace
} // namespace workspace_reads_test
} // namespace zorvan
