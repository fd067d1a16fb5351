// The step-7 page's own engine over StoryboardAssetService: every operation of the seam reaches the
// service, and a run started from the page generates an episode against the loopback text model.
#include "storyboard_page_fixture.h"

#include "core/json_text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "fakes/fake_text_model.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "support/storyboard_model_answers.h"
#include "ui/shell/step_pages.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <functional>

namespace zorvan::test {
namespace {

using S = StoryboardAssetService;

// Checks that the engine a page makes for itself hands its work to StoryboardAssetService. The
// fixture adds a status read from the database and a way to publish an approved script. The tests
// go from an empty project, through direct calls on the adapter and the annotation of units for
// display, to a full run started by the page's button. Direct calls are judged by the service's
// own results and error texts, the run by what the page shows and what is stored afterwards.
class EngineAdapterTest : public StoryboardPageTest {
protected:
    std::string project_status() {
        // Opens a new session for each read, so it sees what has been committed by then. The row
        // is dereferenced without a check, so ctx must name a project that exists in its database.
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::get_by_id<db::Project>(c, ctx.project_id)->project_status;
        });
    }
    // The approved fixture script at 60 seconds, over an ORIGINAL layer (core runs need it).
    void publish_storyboard_script() {
        StoryDossierService dossier;
        dossier.create_revision(ctx, "ORIGINAL", {{"record_type", "ORIGINAL_FACTS"}}, "原著", std::nullopt,
                                true);
        dossier.create_revision(
            ctx, "ADAPTATION",
            {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", Json::array({engine_script(60)})}},
            "定稿剧本", std::nullopt, true);
    }
};

TEST_F(EngineAdapterTest, ThePageWithoutAnEngineOfItsOwnUsesTheService) {
    StoryboardWorkspacePage page(ctx);
    ASSERT_TRUE(loaded(page));
    // No scripts are approved yet, so there is no episode to list and the card sends the user back
    // to step 5.
    EXPECT_EQ(episode_combo(page)->count(), 0);
    EXPECT_EQ(status_card(page)->text(), "请先在第5步确认整部剧本。");
    // Entering the stage moves the project status even while no script is approved.
    begin_storyboard_stage(ctx);
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_STARTED");
}

TEST_F(EngineAdapterTest, EveryOperationReachesTheService) {
    // Scripts exist but no workspace does, so the calls in the first half meet missing storyboard
    // data.
    write_scripts(2);
    std::shared_ptr<StoryboardEngine> adapter = make_storyboard_engine();
    EXPECT_FALSE(adapter->get_current(ctx).has_value());
    const Json rows = adapter->list_episodes(ctx);
    ASSERT_EQ(rows.size(), 2u);
    // With no workspace the row still carries the script's title and duration, and the state falls
    // back to not started with zero units.
    EXPECT_EQ(rows[1], (Json{{"episode_index", 2},
                             {"title", "老街"},
                             {"duration_seconds", 60},
                             {"status", "NOT_STARTED"},
                             {"unit_count", 0}}));
    EXPECT_FALSE(adapter->get_episode(ctx, 1).has_value());
    // The refusals that follow have different texts, so a call passed on to the wrong operation
    // would show the wrong message.
    EXPECT_EQ(error_of([&] { adapter->save_unit_prompt_override(ctx, 1, 1, "分镜词"); }),
              "当前还没有可编辑的分镜数据。");
    EXPECT_EQ(error_of([&] { adapter->restore_unit_prompt_original(ctx, 1, 1); }),
              "当前还没有可恢复的分镜数据。");
    EXPECT_EQ(error_of([&] { adapter->approve_episode(ctx, 1); }), "请先生成本集分镜。");
    EXPECT_EQ(error_of([&] {
                  adapter->regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", "基础状态", "deepseek", "m", {});
              }),
              "当前还没有可重新生成的分镜资产。");
    EXPECT_EQ(
        error_of([&] {
            adapter->apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", "五官身份母版", Json{{"face_shape", 0}});
        }),
        "当前还没有可捏脸的人物母版。");
    StoryboardGenerateOptions options;
    // 20 is not one of the accepted lengths 10, 15 and 30, so the call is refused before any model
    // is needed.
    options.duration_seconds = 20;
    EXPECT_EQ(error_of([&] { adapter->generate_episode(ctx, 1, options); }),
              "当前只支持10秒、15秒或30秒分镜单元。");

    // The workspace written by someone else is read back as it is; an edit goes through the service.
    write_workspace(Json::array({make_episode(1, Json::array({make_unit(1), make_unit(2)}))}));
    EXPECT_EQ(adapter->get_current(ctx)->at("episodes").size(), 1u);
    const Json edited = adapter->save_unit_prompt_override(ctx, 1, 2, "我改过的分镜词");
    EXPECT_EQ(edited["manual_prompt_override"], "我改过的分镜词");
    // The restored prompt equals the unit's original AI prompt, which shows that the override
    // saved just before did not replace that original.
    EXPECT_EQ(adapter->restore_unit_prompt_original(ctx, 1, 2)["copy_prompt"],
              make_unit(2)["ai_prompt_original"]);
    // The workspace exists now, so the refusal is about the unknown asset and differs from the one
    // given above for missing data.
    EXPECT_EQ(error_of([&] { adapter->apply_face_sculpt(ctx, 1, 1, "CHR_NOBODY", "五官身份母版", {}); }),
              "没有找到可捏脸的人物母版档案。");
}

TEST_F(EngineAdapterTest, DisplayAnnotationIsDensityThenAdvisoriesWithoutAScript) {
    Json unit = make_unit(1);
    // Six actions in a single segment give the density annotation something to judge.
    unit["segments"][0]["image"] =
        "林晚翻看相册，又起身开窗，再跑向门口，随后拿起钥匙，接着推门离开，最后回头张望";
    // Copied before anything is annotated, so the direct calls and the adapter start from the same
    // unit.
    Json expected = unit;
    S::_annotate_narrative_density(expected);
    S::_annotate_unit_quality_advisories(expected);
    make_storyboard_engine()->annotate_unit_for_display(unit);
    EXPECT_EQ(unit, expected);
    // The equality above compares two results; these two checks make sure that both annotations
    // really left their mark.
    EXPECT_TRUE(unit["checks"].contains("narrative_density_ok"));
    EXPECT_TRUE(unit["checks"].contains("unit_quality_ok"));
}

// A unit annotated before and given again changed is annotated as it would be afresh: a change of how
// far its pictures came (which every unit holding a bound asset sees) as much as one the annotation
// reads (a prop taken out of the video, another check, a denser shot).
TEST_F(EngineAdapterTest, DisplayAnnotationOfAChangedUnitIsTheAnnotationAfresh) {
    Json base = make_unit(1);
    base["segments"][0]["image"] = "林晚在房间里拿起旧钥匙";
    // The new binding must land at index 2, because the cases below change it by that index; this
    // relies on make_unit giving exactly two bindings.
    base["asset_bindings"].push_back(Json{{"asset_id", "PROP_KEY"},
                                          {"name", "旧钥匙"},
                                          {"asset_type", "PROP"},
                                          {"use_in_video", true},
                                          {"preparation_status", "PENDING_IMAGE"}});
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"a picture bound",
         [](Json& unit) {
             unit["asset_bindings"][2]["preparation_status"] = "BOUND";
             unit["asset_bindings"][2]["reference_image_path"] = "assets/reference/PROP_KEY_1.png";
             unit["checks"]["assets_bound"] = true;
         }},
        {"a picture skipped",
         [](Json& unit) {
             unit["asset_bindings"][2]["preparation_status"] = "SKIPPED";
             unit["asset_bindings"][2]["skip_reason"] = "暂不需要";
         }},
        {"the prop taken out of the video",
         [](Json& unit) { unit["asset_bindings"][2]["use_in_video"] = false; }},
        {"another continuity check", [](Json& unit) { unit["checks"]["continuity_checked"] = false; }},
        {"a denser shot",
         [](Json& unit) {
             // Changes the text and the picture state together, so an engine that noticed only the
             // picture state would return the old density result and fail.
             unit["segments"][0]["image"] =
                 "林晚翻看相册，又起身开窗，再跑向门口，随后拿起钥匙，接着推门离开，最后回头张望";
             unit["asset_bindings"][2]["preparation_status"] = "BOUND";
         }},
    };
    // One engine serves all the cases, so whatever it keeps from an earlier unit is still there
    // when the next one arrives.
    const auto engine = make_storyboard_engine();
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Json seen = base;
        // Shows the engine the unchanged unit first. Without this call the changed unit would be
        // new to it and the comparison would prove nothing about reuse.
        engine->annotate_unit_for_display(seen);
        Json changed = base;
        change(changed);
        // Taken after the change and before any annotation, so the expected value comes from the
        // service's functions alone.
        Json expected = changed;
        S::_annotate_narrative_density(expected);
        S::_annotate_unit_quality_advisories(expected);
        engine->annotate_unit_for_display(changed);
        EXPECT_EQ(changed, expected);
    }
    // The cases change what the annotation says where it reads them.
    Json plain = base;
    S::_annotate_unit_quality_advisories(plain);
    Json hidden = base;
    hidden["asset_bindings"][2]["use_in_video"] = false;
    S::_annotate_unit_quality_advisories(hidden);
    // Hiding the prop has to alter the advisories; otherwise the matching case above would pass
    // even with a stale result.
    EXPECT_NE(plain["unit_quality_advisories"], hidden["unit_quality_advisories"]);
}

TEST_F(EngineAdapterTest, ARunFromThePageGeneratesAnEpisodeAgainstTheLoopbackModel) {
    FakeTextModelService fake;
    // The guards are held by pointer so that a loop can add them and they all last until the test
    // ends.
    std::vector<std::unique_ptr<EnvGuard>> env;
    env.push_back(std::make_unique<EnvGuard>("PELMORA_HOST_DEEPSEEK", fake.base_url()));
    env.push_back(std::make_unique<EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    // Both spellings of each proxy variable are cleared, so no proxy setting of the machine comes
    // between the run and the loopback server.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    publish_storyboard_script();
    const Json script = engine_script(60);
    fake.set_responder([script](const RecordedRequest& request) -> std::optional<FakeReply> {
        const auto [system_prompt, user_prompt] = chat_prompts(request.json());
        return FakeReply::chat_stream(
            {json_text::dumps(storyboard_answer_for_prompt(script, 10, user_prompt))});
    });
    set_key();
    // The null engine makes the page build its own, which is the one under test. The callback
    // counts the dossier changes that the page reports.
    StoryboardWorkspacePage page(ctx, nullptr, [this] { ++dossier_changes; });
    page.resize(1100, 760);
    ASSERT_TRUE(loaded(page));
    choose_mode(page, 1);
    generate_button(page)->click();
    ASSERT_TRUE(run_over(page));
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(fake.request_count(), 3u); // the dossier, then two batches
    EXPECT_EQ(shot_table(page)->model()->rowCount(), 6);
    // The bar stops at 65 and not at 100, because generating the units leaves the reference
    // pictures and the approval still to do.
    EXPECT_EQ(progress_bar(page)->value(), 65);
    EXPECT_GT(dossier_changes, 0);
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_READY");
    // Reads through a separate service object, so the six units are shown to be stored and not
    // merely held by the page.
    const std::optional<Json> workspace = S().get_current(ctx);
    ASSERT_TRUE(workspace.has_value());
    EXPECT_EQ(workspace->at("episodes").at(0).at("units").size(), 6u);
}

} // namespace
} // namespace zorvan::test
