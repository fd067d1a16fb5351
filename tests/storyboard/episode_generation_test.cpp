/*
 * Runs episode storyboard generation end to end and checks both what is asked of the text model
 * and what is left stored. Typically a test publishes scripts, stores a ready dossier workspace so
 * that no dossier request is needed, sets the scripted model's answers, runs, then reads back
 * requests, progress, the saved episode and the core run rows. Three tests use a real
 * StoryboardAssetService against a loopback HTTP model instead. The recorded requests and
 * callbacks pile up across runs, so a test that runs twice clears them or counts from an earlier
 * size.
 */
#include "storyboard/storyboard_engine_fixture.h"

#include "fakes/fake_text_model.h"
#include "platform/settings_store.h"

#include <atomic>
#include <fstream>
#include <set>

namespace zorvan {
namespace episode_generation_test {
namespace {

namespace fs = std::filesystem;
using test::ModelRequest;
using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// The Bailian route sent straight to the loopback text model, past any proxy, while the guards live.
std::vector<std::unique_ptr<test::EnvGuard>> direct_route_to(const test::FakeTextModelService& fake) {
    std::vector<std::unique_ptr<test::EnvGuard>> env;
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_HOST_BAILIAN", fake.base_url()));
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    // Both letter cases are covered because client libraries differ in which spelling they read;
    // one left set could send the loopback calls through a proxy on the developer's machine.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    }
    return env;
}

std::string long_style(int characters) {
    // Each character takes three bytes in UTF-8, so long_style(2001) is 2001 characters but 6003
    // bytes. It sits one character past the limit of 2000 that the error message names.
    std::string style;
    for (int i = 0; i < characters; ++i) {
        style += "水";
    }
    return style;
}

// Adds readers for recorded requests and saved episodes to the engine fixture. They return plain
// index lists, so that a test can compare a whole run with one literal.
class EpisodeGeneration : public test::StoryboardEngineTest {
protected:
    // The unit indices of the requests of one kind, in the order they were sent.
    std::vector<std::vector<long long>> units_of(const std::string& kind) {
        std::vector<std::vector<long long>> out;
        for (const auto& request : model->of_kind(kind)) {
            out.push_back(request.units);
        }
        return out;
    }
    std::multiset<long long> single_units() {
        // A multiset drops the order, which may vary between parallel requests, yet still shows a
        // unit asked for twice as a second entry; a set would hide that.
        std::multiset<long long> out;
        for (const auto& request : model->of_kind("unit")) {
            out.insert(request.units.begin(), request.units.end());
        }
        return out;
    }
    static std::vector<long long> indices(const Json& episode) {
        // Keeps the stored order, so comparing the result with {1, 2, 3, ...} checks the sorting
        // of the units as well as their presence.
        std::vector<long long> out;
        for (const auto& unit : episode["units"]) {
            out.push_back(unit["unit_index"].get<long long>());
        }
        return out;
    }
    static const Json& unit_of(const Json& episode, long long index) {
        // The result refers into the episode passed in. With a temporary argument it is valid
        // until the end of that full expression, so callers copy it into a Json or read a field at
        // once. A missing index throws, which fails the test instead of handing back a null value.
        for (const auto& unit : episode["units"]) {
            if (unit["unit_index"] == index) {
                return unit;
            }
        }
        throw std::runtime_error("no such unit");
    }
    // A first successful run of a 60-second script at 10 s: six saved units.
    void saved_ten_second_episode() {
        // No dossier is stored first, so this run also makes the dossier request. Only the
        // callback records are cleared afterwards; the model's request list keeps this run, and
        // callers have to count from its size. The helper returns void because ASSERT_EQ needs
        // that.
        publish({test::engine_script(60)});
        ASSERT_EQ(run_episode(options()), "");
        progress.clear();
        statuses.clear();
        ready_units.clear();
    }
    std::size_t requests_since(std::size_t before) { return model->requests().size() - before; }
};

TEST_F(EpisodeGeneration, StepOneChecksComeFirstInOrder) {
    publish({test::engine_script(60)});
    Json workspace = dossier_workspace();
    // An episode without units but with a recorded rule pack: the last case needs it, as its rule
    // is about the pack the episode already has. The version is read after this store, so the
    // later comparison covers the rejected runs alone.
    workspace["episodes"] = Json::array(
        {Json{{"episode_index", 1}, {"rule_pack_id", "doubao_storyboard_10s"}, {"units", Json::array()}}});
    store_workspace(workspace);
    const int version = production_version();
    // One rejected call: a change to the default options, the episode asked for and the message
    // expected.
    struct Case {
        std::function<void(StoryboardGenerateOptions&)> change;
        int episode;
        std::string message;
    };
    // Several cases break more than one rule at once, and the message tells which check runs
    // first. The first has both a bad duration and an unknown pack and must report the duration;
    // the second has an unknown pack and an unknown language and must report the pack. Reordering
    // the checks in the service breaks these cases even if each check still works.
    const std::vector<Case> cases = {
        {[](auto& o) {
             o.duration_seconds = 20;
             o.rule_pack_id = "other";
         },
         1, "当前只支持10秒、15秒或30秒分镜单元。"},
        {[](auto& o) {
             o.rule_pack_id = "other";
             o.prompt_variant = "fr";
         },
         1, "当前不支持所选分镜规则模式。"},
        {[](auto& o) { o.prompt_variant = " fr "; }, 1, "当前不支持所选分镜词语言。"},
        {[](auto& o) {
             // The padded value gets the H3 message and not the one for an unsupported language,
             // so the variant is trimmed before it is compared.
             o.prompt_variant = " h3_en ";
             o.rule_pack_id = "doubao_storyboard_10s_lens_enhanced";
         },
         1, "H3英文分镜词目前只支持15秒镜头语言强化。"},
        {[](auto& o) {
             // The H3 rule needs both halves: the case before has the lens pack without 15
             // seconds, this one has 15 seconds without the lens pack.
             o.prompt_variant = "h3_en";
             o.duration_seconds = 15;
             o.rule_pack_id = "doubao_storyboard_30s";
         },
         1, "H3英文分镜词目前只支持15秒镜头语言强化。"},
        {[](auto& o) {
             // The optimisation duration is also wrong here, since no optimisation was asked for,
             // but the mismatch between pack and unit length is reported first.
             o.rule_pack_id = "doubao_storyboard_30s";
             o.optimize_duration_seconds = 5;
         },
         1, "30秒叙事分镜必须使用30秒单元。"},
        {[](auto& o) {
             // A new duration needs both optimize_unit and force_unit_index. This case lacks the
             // first and the next one lacks the second, and they share a message.
             o.optimize_duration_seconds = 5;
             o.force_unit_index = 4;
         },
         1, "调整单元时长只能用于用户主动选择的AI智能优化。"},
        {[](auto& o) {
             o.optimize_duration_seconds = 5;
             o.optimize_unit = true;
         },
         1, "调整单元时长只能用于用户主动选择的AI智能优化。"},
        {[](auto& o) {
             o.optimize_duration_seconds = 12;
             o.optimize_unit = true;
             o.force_unit_index = 4;
         },
         1, "优化后的单元时长不能超过用户选择的叙事规则上限。"},
        {[](auto& o) {
             // Zero is a value that was given, not an absent one: it is refused with the same
             // message as 12 seconds, which is above the 10-second rule.
             o.optimize_duration_seconds = 0;
             o.optimize_unit = true;
             o.force_unit_index = 4;
         },
         1, "优化后的单元时长不能超过用户选择的叙事规则上限。"},
        {[](auto& o) { o.visual_style_override = long_style(2001); }, 9, "找不到需要生成的分集剧本。"},
        {[](auto& o) { o.visual_style_override = long_style(2001); }, 1,
         "自定义视觉风格不能超过2000个字符。"},
        {[](auto& o) {
             // Remaking one unit must not mix packs within an episode. The stored episode has the
             // plain 10-second pack, so asking for the lens pack together with a unit index is
             // refused.
             o.rule_pack_id = "doubao_storyboard_10s_lens_enhanced";
             o.force_unit_index = 1;
         },
         1, "局部重新生成必须沿用本集原有的分镜规则模式。"},
    };
    // Options are built afresh for each case, so no change carries over into the next.
    for (const auto& c : cases) {
        StoryboardGenerateOptions o = options();
        c.change(o);
        EXPECT_EQ(run_episode(o, c.episode), c.message);
    }
    // A rejected call leaves no trace: no model client, no run row of either kind, no new revision
    // and no progress message. A check moved behind any of these would show up here.
    EXPECT_EQ(model->clients_made(), 0u);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(runs("ASSET_EXTRACTION").empty());
    EXPECT_EQ(production_version(), version);
    EXPECT_TRUE(progress.empty());
}

TEST_F(EpisodeGeneration, WithoutApprovedScriptsNothingStarts) {
    EXPECT_EQ(run_episode(options()), "请先在第5步确认整部剧本。");
    EXPECT_EQ(model->clients_made(), 0u);
}

TEST_F(EpisodeGeneration, TenSecondRunOfASixtySecondScript) {
    publish({test::engine_script(60)});
    // Starting from the completed status lets the last check of this test show that a run with
    // unbound assets moves the project to STORYBOARD_ASSET_READY.
    set_project_status("STORYBOARD_COMPLETED");
    const Json episode = engine().generate_episode(ctx, 1, options());

    // The dossier is built once; the plan is local; two batches of three.
    EXPECT_EQ(model->of_kind("dossier").size(), 1u);
    EXPECT_TRUE(model->of_kind("plan").empty());
    EXPECT_TRUE(model->of_kind("unit").empty());
    std::vector<std::vector<long long>> batches = units_of("batch");
    // The two batches may be sent in either order, so they are sorted before the comparison.
    std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, (std::vector<std::vector<long long>>{{1, 2, 3}, {4, 5, 6}}));
    // The 10 ahead of the 5 comes from building the dossier; runs that start with a stored dossier
    // go straight from 4 to 5. The 41 and 62 mark 3 and 6 finished units out of 6.
    EXPECT_EQ(percents(), (std::vector<int>{4, 10, 5, 12, 41, 62, 63, 65}));
    EXPECT_EQ(progress[4].second, "已完成3/6个分镜单元，正在检查三核联动结果……");
    EXPECT_EQ(progress[7].second, "本集6个分镜已生成；进入资产准备阶段，已绑定0/10。");
    for (const auto& batch : model->of_kind("batch")) {
        // The prompt must list the batch's own indices; the first unit tells which of the two
        // batches this is.
        const std::string indices = batch.units.front() == 1 ? "[1, 2, 3]" : "[4, 5, 6]";
        EXPECT_TRUE(text::ends_with(
            batch.system_prompt,
            "\n【批量硬规则】本次必须输出3个units，每个都是独立10秒单元，unit_index依次为" + indices +
                "。批量只为减少网络往返，绝对不能合并时长、合并核心事件或跨单元重演。资产只返回简短身份和状态"
                "字段，"
                "禁止重复完整生图提示词。"));
        // The token limit depends on the kind of request and the pack. In these tests a batch gets
        // 6500, or 7500 with the lens pack; a single unit gets 4200, 5500 with the lens pack or
        // 6000 at 30 seconds; an optimisation patch gets 2800.
        EXPECT_EQ(batch.setup.options.max_completion_tokens, 6500);
        EXPECT_TRUE(batch.setup.options.stream_response);
        EXPECT_FALSE(batch.setup.options.auto_fallback);
        EXPECT_EQ(batch.setup.provider, "bailian");
        EXPECT_EQ(batch.setup.api_key, "sk-test");
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "第1集｜第1–3个分镜｜请求已发送"), statuses.end());
    EXPECT_EQ(ready_units.size(), 6u);

    EXPECT_EQ(indices(episode), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(episode["coverage_plan"]["planning_mode"], "LOCAL_SCRIPT_LEDGER");
    EXPECT_EQ(episode["prompt_variant"], "");
    EXPECT_EQ(episode["rule_pack_version"], "1.0.0");
    EXPECT_EQ(episode["asset_rule_pack_version"], "1.0.0");
    EXPECT_EQ(episode["status"], "AWAITING_ASSETS");
    EXPECT_EQ(episode["checks"]["all_units_valid"], true);
    for (const auto& unit : episode["units"]) {
        EXPECT_EQ(unit["duration_seconds"], 10);
        EXPECT_EQ(unit["rule_pack_id"], "doubao_storyboard_10s");
        // The stored copy text has to equal what effective_video_prompt derives from the same
        // unit, so the two cannot drift apart when either is changed.
        EXPECT_EQ(unit["copy_prompt"], S::effective_video_prompt(unit));
        EXPECT_TRUE(unit.contains("camera_style_text"));
    }
    // One revision of the dossier pass, one of the run, published by the finished core run.
    EXPECT_EQ(saved_episode(), episode);
    const std::vector<db::CoreRun> rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "COMPLETED");
    // The finished run row points at the revision that is now current, which ties the stored
    // episode to the run that made it.
    EXPECT_EQ(rows[0].output_revision_id, production()->revision_id);
    EXPECT_EQ(production_revisions().back().change_summary, "生成第1集6个10秒分镜并建立逐镜资产清单");
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_READY");
}

// 95 seconds at 30 per unit gives four units: three of 30 and a tail of 95 - 90 = 5. The model's
// plan arrives one item short, and the run is expected to mend it from the script and carry on
// with a single plan request.
TEST_F(EpisodeGeneration, NinetyFiveSecondsAtThirtyWithAWrongModelPlan) {
    publish({test::engine_script(95)});
    store_workspace(dossier_workspace());
    model->respond = [this](const ModelRequest& request) {
        Json answer = default_answer(request);
        if (request.kind == "plan") {
            // Drops the fourth item, the one for the 5-second tail.
            answer["coverage_items"].erase(answer["coverage_items"].begin() + 3);
        }
        return answer;
    };
    current_duration = 30;
    const Json episode = engine().generate_episode(ctx, 1, options(30, "doubao_storyboard_30s"));
    // The values for finished units fit 20 + 42 * done / total with halves rounded to the even
    // number: 1 of 4 is 30.5 and gives 30, 2 of 4 gives 41, 3 of 4 is 51.5 and gives 52, 4 of 4
    // gives 62. Ordinary rounding up would make the first one 31.
    EXPECT_EQ(percents(), (std::vector<int>{4, 5, 12, 15, 30, 41, 52, 62, 63, 65}));
    EXPECT_EQ(progress[3].second, "正在按定稿剧本节拍本地修正单元数量与尾段时长……");
    ASSERT_EQ(model->of_kind("plan").size(), 1u);
    EXPECT_EQ(model->of_kind("plan")[0].setup.schema, S::PLAN_SCHEMA());
    EXPECT_EQ(single_units(), (std::multiset<long long>{1, 2, 3, 4}));
    for (const auto& request : model->of_kind("unit")) {
        EXPECT_EQ(request.setup.options.max_completion_tokens, 6000);
        EXPECT_EQ(request.setup.schema, S::_unit_schema(true));
        // The tail's prompt must state its real length, or the model would write 30 seconds of
        // material for the last 5.
        if (request.units == std::vector<long long>{4}) {
            EXPECT_TRUE(text::contains(request.user_prompt, "【当前单元】第4/4个，实际5秒"));
        }
    }
    std::vector<long long> durations;
    for (const auto& unit : episode["units"]) {
        durations.push_back(unit["duration_seconds"].get<long long>());
        // The length set by the rule is kept beside the real one, so the 5-second tail still
        // records 30 here.
        EXPECT_EQ(unit["rule_duration_seconds"], 30);
    }
    EXPECT_EQ(durations, (std::vector<long long>{30, 30, 30, 5}));
    // A model plan that was mended locally is not marked as a local plan, though it does carry the
    // version of the beat ledger it was checked against.
    EXPECT_FALSE(episode["coverage_plan"].contains("planning_mode"));
    EXPECT_EQ(episode["coverage_plan"]["beat_ledger_version"], "SCRIPT_BEAT_LEDGER_V1");
}

TEST_F(EpisodeGeneration, AFailedModelPlanFailsTheRunWithTheRawAnswer) {
    publish({test::engine_script(95)});
    store_workspace(dossier_workspace());
    set_project_status("SCRIPTS_APPROVED");
    const int version = production_version();
    Json bad;
    // The answer is copied into bad as it is sent, so the run row can be compared with exactly
    // what the model returned. Unlike the missing item in the test above, a plan that itself
    // denies full coverage is not mended: the run fails before any unit is requested.
    model->respond = [&](const ModelRequest& request) {
        Json answer = default_answer(request);
        if (request.kind == "plan") {
            answer["script_coverage_complete"] = false;
            bad = answer;
        }
        return answer;
    };
    const std::string error = run_episode(options(30, "doubao_storyboard_30s"));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(model->of_kind("unit").empty());
    const std::vector<db::CoreRun> rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "FAILED");
    EXPECT_EQ(rows[0].severity, "RED");
    const Json output = json_text::loads(rows[0].output_payload_json.value_or("{}"));
    EXPECT_EQ(output["error"], error);
    EXPECT_EQ(output["raw_plan_response"], bad);
    // The failure is recorded in the run row alone; the workspace revision and the project status
    // stay as they were.
    EXPECT_EQ(production_version(), version);
    EXPECT_EQ(project_status(), "SCRIPTS_APPROVED");
}

TEST_F(EpisodeGeneration, BatchAnswersAreTakenByIndexThenByPosition) {
    publish({test::engine_script(60)});
    store_workspace(dossier_workspace());
    // Units 4 and 5 only, with their indices: one single request for 6.
    model->respond = [this](const ModelRequest& request) {
        Json answer = default_answer(request);
        if (request.kind == "batch" && request.units.front() == 4) {
            answer["units"].erase(answer["units"].begin() + 2);
        }
        // Three ways for an index to be unusable: text, zero (units count from 1) and absent. The
        // answer still holds three units for the three requested, so their places identify them.
        if (request.kind == "batch" && request.units.front() == 1) {
            // No usable indices: taken by position.
            answer["units"][0]["unit_index"] = "第一";
            answer["units"][1]["unit_index"] = 0;
            answer["units"][2].erase("unit_index");
        }
        return answer;
    };
    const Json episode = engine().generate_episode(ctx, 1, options());
    // Unit 6 is the only one asked for again. That shows both that units 4 and 5 were kept from
    // the short answer and that units 1 to 3 were accepted by position.
    EXPECT_EQ(units_of("unit"), (std::vector<std::vector<long long>>{{6}}));
    EXPECT_EQ(indices(episode), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(episode["status"], "AWAITING_ASSETS");
}

TEST_F(EpisodeGeneration, CharacterBindingsOfABatchAnswerAreDropped) {
    // A character binding carrying a voice identity: kept from a single answer, dropped from a batch.
    publish({test::engine_script(60), test::engine_script(10, 2)});
    store_workspace(dossier_workspace());
    model->respond = [this](const ModelRequest& request) {
        Json answer = default_answer(request);
        // The same binding goes into single and batch answers alike, so any difference in the
        // saved episodes comes from how the service treats the two kinds.
        for (auto& unit : answer["units"]) {
            unit["asset_bindings"] = Json::array({Json{{"asset_id", "CHR_LINWAN"},
                                                       {"asset_type", "CHARACTER"},
                                                       {"name", "林晚"},
                                                       {"decision", "REUSE"},
                                                       {"state_name", "少年"},
                                                       {"voice_lock", "清亮少女音"}}});
        }
        return answer;
    };
    // The two episodes pick the two paths: 60 seconds gives two batches of three, while the
    // 10-second episode has one unit and is sent as a single request.
    StoryboardGenerateOptions o = options(10, "doubao_storyboard_10s_lens_enhanced");
    ASSERT_EQ(run_episode(o, 1), "");
    ASSERT_EQ(model->of_kind("batch").size(), 2u);
    // The voice text serves as a marker searched for in the whole saved episode. This works
    // because dump() writes non-ASCII text as it is by default, not as escapes.
    EXPECT_EQ(saved_episode(1).dump().find("清亮少女音"), std::string::npos);
    ASSERT_EQ(run_episode(o, 2), "");
    EXPECT_EQ(units_of("unit"), (std::vector<std::vector<long long>>{{1}}));
    EXPECT_EQ(model->of_kind("unit")[0].setup.options.max_completion_tokens, 5500);
    EXPECT_NE(saved_episode(2).dump().find("清亮少女音"), std::string::npos);
    for (const auto& batch : model->of_kind("batch")) {
        EXPECT_EQ(batch.setup.options.max_completion_tokens, 7500);
    }
}

TEST_F(EpisodeGeneration, AFailingBatchFallsBackToSingleRequests) {
    publish({test::engine_script(60)});
    store_workspace(dossier_workspace());
    model->respond = [this](const ModelRequest& request) -> Json {
        if (request.kind == "batch" && request.units.front() == 1) {
            // A throwing responder stands for a request that failed outright, as opposed to an
            // answer with bad content.
            throw RuntimeError("批量请求超时");
        }
        return default_answer(request);
    };
    const Json episode = engine().generate_episode(ctx, 1, options());
    EXPECT_EQ(single_units(), (std::multiset<long long>{1, 2, 3}));
    // Still two batch requests: the failed one is not sent again as a batch, its units go straight
    // to single requests.
    EXPECT_EQ(model->of_kind("batch").size(), 2u);
    EXPECT_EQ(indices(episode), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    // Single requests carry their own prefix and limits.
    for (const auto& request : model->of_kind("unit")) {
        EXPECT_EQ(request.setup.options.max_completion_tokens, 4200);
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "第1集｜第2个分镜｜请求已发送"), statuses.end());
}

TEST_F(EpisodeGeneration, AMissingPictureGetsExactlyOneRepair) {
    publish({test::engine_script(10)});
    store_workspace(dossier_workspace());
    Json made;
    // The order matters: the pass with a working repair comes first and saves the episode that the
    // failing pass must then leave untouched.
    for (const bool repair_works : {true, false}) {
        // The responder holds this variable and repair_works by reference, so it has to be
        // replaced before another pass or run asks the model anything.
        Json broken;
        model->respond = [&](const ModelRequest& request) -> Json {
            if (request.kind == "unit") {
                Json answer = default_answer(request);
                answer["units"][0]["segments"][1]["image"] = "";
                answer["units"][0]["segments"][1]["action"] = "";
                broken = answer;
                return answer;
            }
            if (request.kind == "repair") {
                // The scripted answers go by request kind, so the repair is answered as though it
                // were the original request for unit 1.
                ModelRequest first = request;
                first.kind = "unit";
                first.units = {1};
                return repair_works ? default_answer(first) : broken;
            }
            return default_answer(request);
        };
        const std::size_t before = model->of_kind("repair").size();
        StoryboardGenerateOptions o = options();
        // Forces a new request for unit 1. Without it the second pass would find the unit saved by
        // the first one and ask nothing.
        o.force_unit_index = 1;
        const std::string error = run_episode(o);
        const std::vector<ModelRequest> repairs = model->of_kind("repair");
        // Requests add up over both passes, hence the count relative to before. One more, not two,
        // also when the repaired answer is still broken.
        ASSERT_EQ(repairs.size(), before + 1);
        const ModelRequest& repair = repairs.back();
        // The repair prompt quotes the faulty answer in full, in the plain JSON profile, so a
        // change to that profile changes the expected text too.
        EXPECT_EQ(repair.user_prompt, "你刚才返回的10秒分镜结构不完整。请只修复JSON结构并重新输出完整单元。要"
                                      "求segments数组每一个时间段都"
                                      "必须填写非空image（画面内容），即使画面没有变化也要明确描述当前画面；"
                                      "禁止空字符串、null或省略字段。"
                                      "\n原返回JSON：\n" +
                                          json_text::dumps(broken, json_text::Profile::plain));
        EXPECT_EQ(repair.system_prompt, model->of_kind("unit").back().system_prompt);
        if (repair_works) {
            EXPECT_EQ(error, "");
            made = saved_episode();
        } else {
            EXPECT_TRUE(text::contains(error, "缺少画面内容")) << error;
            // The failed regeneration keeps the saved episode as it was.
            EXPECT_TRUE(text::starts_with(error, "第1个分镜这次没有更新成功，原来的分镜和本集状态保持不变。"))
                << error;
            EXPECT_EQ(saved_episode(), made);
        }
    }
}

TEST_F(EpisodeGeneration, FailedUnitsAreSavedAsPartialAndContinuedLater) {
    publish({test::engine_script(80)});
    store_workspace(dossier_workspace());
    set_project_status("STORYBOARD_ASSET_STARTED");
    // Batches answer units 3 and 7 with no usable unit, whose single requests then fail.
    model->respond = [this](const ModelRequest& request) -> Json {
        Json answer = default_answer(request);
        if (request.kind == "batch") {
            for (auto& unit : answer["units"]) {
                // 80 seconds make eight units. Replacing an entry with a bare string leaves it
                // without an index to read, so units 3 and 7 go on to single requests while their
                // neighbours in the batch are kept.
                if (unit["unit_index"] == 3 || unit["unit_index"] == 7) {
                    unit = "坏";
                }
            }
        }
        if (request.kind == "unit") {
            // Each failure names its unit, which lets the expected message prove that the reason
            // quoted belongs to unit 3, the lowest failed index, whichever request failed first.
            throw RuntimeError(fmt::format("第{}段线路繁忙", request.units.front()));
        }
        return answer;
    };
    const std::string error = run_episode(options());
    EXPECT_EQ(
        error,
        "第3个分镜暂未生成成功。已完成的6个单元已经保存，再次点击会从失败位置继续。原因：第3段线路繁忙");
    const Json partial = saved_episode();
    EXPECT_EQ(partial["status"], "PARTIAL");
    EXPECT_EQ(indices(partial), (std::vector<long long>{1, 2, 4, 5, 6, 8}));
    const db::StoryDossierRevision saved = production_revisions().back();
    EXPECT_EQ(saved.change_summary, "保存第1集已完成的6/8个分镜单元");
    EXPECT_EQ(json_text::loads(saved.source_revision_ids_json), Json::array({adaptation().revision_id}));
    std::vector<db::CoreRun> rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "FAILED");
    // The payload holds the error alone; the raw plan answer is added when the plan was at fault,
    // as in the test of the failed model plan.
    EXPECT_EQ(json_text::loads(rows[0].output_payload_json.value_or("{}")), (Json{{"error", error}}));
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_STARTED");

    // The next run asks only for units 3 and 7.
    model->respond = [this](const ModelRequest& request) { return default_answer(request); };
    const std::size_t before = model->requests().size();
    progress.clear();
    ASSERT_EQ(run_episode(options()), "");
    const std::vector<ModelRequest> all = model->requests();
    // One request in all: the missing units 3 and 7 share a batch although they are not
    // neighbours, and neither the plan nor the six saved units are asked for again.
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().kind, "batch");
    EXPECT_EQ(all.back().units, (std::vector<long long>{3, 7}));
    // No step lies between 12 and 62 because the single batch takes the count from 6 of 8 to 8 of
    // 8 at once.
    EXPECT_EQ(percents(), (std::vector<int>{4, 5, 12, 62, 63, 65}));
    EXPECT_EQ(progress[1].second, "正在核对定稿剧本、视觉档案和跨集状态……");
    EXPECT_EQ(progress[2].second, "已恢复本集剧情覆盖计划，继续生成未完成单元……");
    const Json done = saved_episode();
    EXPECT_EQ(indices(done), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_NE(done["status"], "PARTIAL");
    EXPECT_EQ(runs().back().status, "COMPLETED");
}

TEST_F(EpisodeGeneration, ThirtySecondRunKeepingFiveOfEight) {
    publish({test::engine_script(240)});
    store_workspace(dossier_workspace());
    model->respond = [this](const ModelRequest& request) -> Json {
        // 240 seconds at 30 make eight units, each requested singly. Three fail, and the five
        // others must survive them, including those after the first failure.
        if (request.kind == "unit" &&
            (request.units.front() == 2 || request.units.front() == 5 || request.units.front() == 7)) {
            throw RuntimeError("线路繁忙");
        }
        return default_answer(request);
    };
    EXPECT_TRUE(
        text::starts_with(run_episode(options(30, "doubao_storyboard_30s")), "第2个分镜暂未生成成功。"));
    EXPECT_EQ(indices(saved_episode()), (std::vector<long long>{1, 3, 4, 6, 8}));

    model->respond = [this](const ModelRequest& request) { return default_answer(request); };
    progress.clear();
    const std::size_t before = model->requests().size();
    ASSERT_EQ(run_episode(options(30, "doubao_storyboard_30s")), "");
    EXPECT_EQ(requests_since(before), 3u);
    ASSERT_GE(progress.size(), 4u);
    // The five saved units count as done from the start, so the first new one makes it 6 of 8: 20
    // + 42 * 6 / 8 = 51.5, shown as 52.
    EXPECT_EQ(progress[3].first, 52);
    EXPECT_EQ(progress[3].second, "已完成6/8个分镜单元，正在检查三核联动结果……");
}

TEST_F(EpisodeGeneration, StyleAndPackChangesDiscardTheSavedEpisode) {
    publish({test::engine_script(60)});
    store_workspace(dossier_workspace());
    StoryboardGenerateOptions custom = options();
    custom.visual_style_override = "水墨国风";
    ASSERT_EQ(run_episode(custom), "");
    EXPECT_EQ(saved_episode()["visual_style_mode"], "CUSTOM");

    // Custom, then automatic: everything is asked again.
    std::size_t before = model->requests().size();
    ASSERT_EQ(run_episode(options()), "");
    // Two batches of three: the units are remade, but the stored dossier is used again and adds no
    // request.
    EXPECT_EQ(requests_since(before), 2u);
    EXPECT_EQ(saved_episode()["visual_style_mode"], "AUTO");

    // An old episode without any signature is continued with the automatic style.
    Json workspace = production()->content;
    // With the signature gone, the service can't tell which style made the episode. The zero
    // requests below show that it is then taken as matching the automatic style and not as
    // changed.
    workspace["episodes"][0].erase("visual_style_signature");
    store_workspace(workspace);
    before = model->requests().size();
    ASSERT_EQ(run_episode(options()), "");
    EXPECT_EQ(requests_since(before), 0u);

    // The same custom style keeps a custom episode; another pack discards it.
    ASSERT_EQ(run_episode(custom), "");
    // The run just before had to remake the automatic episode in the custom style, so counting
    // starts after it.
    before = model->requests().size();
    ASSERT_EQ(run_episode(custom), "");
    EXPECT_EQ(requests_since(before), 0u);
    StoryboardGenerateOptions lens = custom;
    // Copied from the custom options, so the pack is the one difference and the style cannot be
    // what causes the two requests.
    lens.rule_pack_id = "doubao_storyboard_10s_lens_enhanced";
    ASSERT_EQ(run_episode(lens), "");
    EXPECT_EQ(requests_since(before), 2u);
    EXPECT_EQ(saved_episode()["rule_pack_id"], "doubao_storyboard_10s_lens_enhanced");
}

// A remake (another style) that fails before every stored unit has a new one in its place keeps the
// stored episode as it was, prompt edits and bindings included; one that replaces them all is saved.
TEST_F(EpisodeGeneration, AFailedRemakeKeepsTheStoredEpisode) {
    saved_ten_second_episode();
    Json workspace = production()->content;
    // Two kinds of user work that a remake would wipe out: an edited prompt in unit 2 and a bound
    // picture in unit 5. The array counts from 0, the units from 1.
    workspace["episodes"][0]["units"][1]["manual_prompt_override"] = "我改过的第2镜分镜词";
    workspace["episodes"][0]["units"][4]["asset_bindings"][0]["preparation_status"] = "BOUND";
    store_workspace(workspace);
    const Json stored = saved_episode();
    const std::size_t revisions = production_revisions().size();

    StoryboardGenerateOptions custom = options();
    custom.visual_style_override = "水墨国风";
    // Units 1-3 are made again; 4-6 fail.
    model->respond = [this](const ModelRequest& request) -> Json {
        // The first condition fails the batch that holds unit 4, the second fails the single
        // requests for 4 to 6 that follow it. With the first alone, the fallback would rescue the
        // remake.
        if (std::count(request.units.begin(), request.units.end(), 4) > 0 ||
            (request.kind == "unit" && request.units.front() >= 4)) {
            throw RuntimeError("HTTP 500 服务暂不可用");
        }
        return default_answer(request);
    };
    const std::string error = run_episode(custom);
    EXPECT_TRUE(text::starts_with(error, "第4个分镜暂未生成成功。本集原有的6个分镜单元保持不变，"
                                         "这次新生成的单元没有替换它们；再次点击会重新制作本集。原因："))
        << error;
    // Units 1 to 3 of the new style were made but are dropped, because saving them would have cost
    // the stored units. With no stored units to lose, a failed run keeps its finished ones as a
    // partial episode instead.
    EXPECT_EQ(saved_episode(), stored);
    EXPECT_EQ(production_revisions().size(), revisions);
    EXPECT_EQ(runs().back().status, "FAILED");

    // Made whole, the remake takes the stored episode's place.
    model->respond = [this](const ModelRequest& request) { return default_answer(request); };
    ASSERT_EQ(run_episode(custom), "");
    const Json remade = saved_episode();
    EXPECT_EQ(remade["visual_style_mode"], "CUSTOM");
    EXPECT_EQ(indices(remade), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    // A complete remake replaces the units wholly, so the edit made to the old unit 2 is gone.
    EXPECT_FALSE(unit_of(remade, 2).contains("manual_prompt_override"));
}

// Rebuilding the dossier replaces the user's sculpted faces and library pictures: a run that then fails
// before storing the episode leaves them, and the whole workspace, as they were; a run that succeeds
// stores the rebuilt dossier with its library unbound.
TEST_F(EpisodeGeneration, AFailedDossierRebuildKeepsTheStoredDossier) {
    saved_ten_second_episode();
    Json workspace = production()->content;
    // Both of these lie in the dossier and library, outside the episode, so the comparison after
    // the failure has to cover the whole workspace.
    workspace["visual_world_dossier"]["characters"][0]["master_prompt"] = "我捏过的五官母版";
    workspace["asset_library"][0]["reference_image_path"] = "assets/reference/lin.png";
    workspace["asset_library"][0]["preparation_status"] = "BOUND";
    store_workspace(workspace);
    const Json stored = production()->content;

    StoryboardGenerateOptions rebuild = options();
    rebuild.force_rebuild_visual_dossier = true;
    model->respond = [this](const ModelRequest& request) -> Json {
        // The dossier request is still answered, so the rebuild itself succeeds and the run fails
        // after it. That is the moment at which the old dossier has to be put back.
        if (request.kind == "batch" || request.kind == "unit") {
            throw RuntimeError("HTTP 500 服务暂不可用");
        }
        return default_answer(request);
    };
    const std::size_t dossiers = model->of_kind("dossier").size();
    EXPECT_NE(run_episode(rebuild), "");
    EXPECT_EQ(model->of_kind("dossier").size(), dossiers + 1);
    // Compares content and not the version number.
    EXPECT_EQ(production()->content, stored);
    EXPECT_EQ(runs().back().status, "FAILED");
    // The rebuild's own run is recorded as failed too: what it stored was taken back.
    const std::vector<db::CoreRun> rebuilds = runs("ASSET_EXTRACTION");
    ASSERT_FALSE(rebuilds.empty());
    EXPECT_EQ(rebuilds.back().status, "FAILED");
    EXPECT_EQ(rebuilds.back().severity, "RED");
    EXPECT_TRUE(rebuilds.back().output_payload_json.value_or("").find("已恢复原有视觉档案") !=
                std::string::npos);

    model->respond = [this](const ModelRequest& request) { return default_answer(request); };
    ASSERT_EQ(run_episode(rebuild), "");
    EXPECT_EQ(runs("ASSET_EXTRACTION").back().status, "COMPLETED");
    const Json rebuilt = production()->content;
    EXPECT_NE(rebuilt["visual_world_dossier"]["characters"][0]["master_prompt"], "我捏过的五官母版");
    EXPECT_NE(rebuilt["asset_library"][0]["preparation_status"], "BOUND");
}

// A patch that rewrites every segment of the stored unit within `seconds`.
Json patch_for(const Json& unit, double seconds, bool with_times = true) {
    Json patches = Json::array();
    const std::size_t n = unit["segments"].size();
    for (std::size_t i = 0; i < n; ++i) {
        const Json& segment = unit["segments"][i];
        // Segment numbers in a patch count from 1, while the loop counts from 0.
        Json patch = {{"segment_index", i + 1},
                      {"image", segment["image"].get<std::string>() + "，镜头更紧凑"},
                      {"action", segment["action"]},
                      {"camera", "近景推进"},
                      {"audio", segment["audio"]},
                      {"performance", segment["performance"]},
                      {"scene_transition", segment.value("scene_transition", "")},
                      {"scene_id", segment.value("scene_id", "")},
                      {"scene_name", segment.value("scene_name", "")}};
        if (with_times) {
            // Splits the duration evenly, to a tenth of a second. With three segments and 8
            // seconds the times are 0 to 2.7, 2.7 to 5.3 and 5.3 to 8. An end is worked out just
            // as the next start is, so there are no gaps, and the last end is the exact duration,
            // free of rounding.
            patch["start_sec"] = py::round_digits(seconds * static_cast<double>(i) / n, 1);
            patch["end_sec"] =
                i + 1 == n ? seconds : py::round_digits(seconds * static_cast<double>(i + 1) / n, 1);
        }
        patches.push_back(std::move(patch));
    }
    return Json{{"title", unit["title"]}, {"segment_patches", std::move(patches)}};
}

TEST_F(EpisodeGeneration, OptimisationToEightSeconds) {
    saved_ten_second_episode();
    const Json stored = unit_of(saved_episode(), 4);
    model->respond = [&](const ModelRequest& request) -> Json {
        if (request.kind == "patch") {
            return patch_for(stored, 8);
        }
        return default_answer(request);
    };
    StoryboardGenerateOptions o = options();
    // These three options belong together: the unit to change, the wish to optimise it and its new
    // length, which must not exceed the 10 seconds of the rule.
    o.optimize_unit = true;
    o.force_unit_index = 4;
    o.optimize_duration_seconds = 8;
    const std::size_t before = model->requests().size();
    ASSERT_EQ(run_episode(o), "");
    // Just the patch is requested; the five other units, the plan and the dossier come from the
    // workspace.
    ASSERT_EQ(requests_since(before), 1u);
    const ModelRequest patch = model->requests().back();
    EXPECT_EQ(patch.kind, "patch");
    EXPECT_EQ(patch.setup.options.structure_attempts, 1);
    EXPECT_EQ(patch.setup.options.max_completion_tokens, 2800);
    EXPECT_EQ(percents(), (std::vector<int>{4, 5, 12, 62, 63, 65}));
    // The message gives the number of units in place and the length set by the rule, so it reads 6
    // of 6 and 10 seconds although unit 4 is being cut to 8.
    EXPECT_EQ(progress[3].second, "正在生成第6/6个10秒分镜，并联动判断专属资产……");
    const Json unit = unit_of(saved_episode(), 4);
    EXPECT_EQ(unit["duration_seconds"], 8);
    EXPECT_EQ(unit["segments"].back()["end_sec"], 8.0);
    EXPECT_TRUE(unit["optimization_targets"].is_array());
}

TEST_F(EpisodeGeneration, AFailedOptimisationKeepsTheSavedUnit) {
    saved_ten_second_episode();
    const Json stored = unit_of(saved_episode(), 4);
    model->respond = [&](const ModelRequest& request) -> Json {
        if (request.kind == "patch") {
            return patch_for(stored, 8, false); // no new times for a new duration
        }
        return default_answer(request);
    };
    StoryboardGenerateOptions o = options();
    o.optimize_unit = true;
    o.force_unit_index = 4;
    o.optimize_duration_seconds = 8;
    // Read before the run, so the equality below and the check on its status together show that
    // the failure did not turn the episode partial.
    const Json before = saved_episode();
    const int version = production_version();
    const std::string error = run_episode(o);
    EXPECT_TRUE(text::starts_with(error, "第4个分镜这次没有更新成功，原来的分镜和本集状态保持不变。原因："))
        << error;
    // Nothing is stored: the episode keeps its units and its status.
    EXPECT_EQ(production_version(), version);
    EXPECT_EQ(saved_episode(), before);
    EXPECT_NE(before["status"], "PARTIAL");
    EXPECT_EQ(runs().back().status, "FAILED");
}

// A failed optimisation of a whole, ready episode, against the loopback text model: the episode stays
// ready and can be confirmed, and "开始制作本集" finishes it without a request; so does it for an episode
// stored as partial though it lacks no unit.
TEST_F(EpisodeGeneration, AFailedOptimisationLeavesAWholeEpisodeReady) {
    test::TempDir settings;
    // Points the settings at an empty temporary folder, so the developer's own settings can't
    // affect the run. The override is global and has to be cleared at the end of the test.
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    const auto env = direct_route_to(fake);
    publish({test::engine_script(60)});
    store_workspace(dossier_workspace());
    fake.set_responder([this](const test::RecordedRequest& recorded) -> std::optional<test::FakeReply> {
        std::string user_prompt;
        for (const auto& message : recorded.json().value("messages", Json::array())) {
            if (message["role"] == "user") {
                user_prompt = message["content"].get<std::string>();
            }
        }
        ModelRequest request;
        // With a stored dossier and a 60-second script, the requests of this first run are its two
        // batches, so the kind is fixed and only the unit indices are read from the prompt.
        request.kind = "batch";
        request.units = test::requested_units(request.kind, user_prompt);
        return test::FakeReply::chat_stream({json_text::dumps(default_answer(request))});
    });
    StoryboardAssetService service;
    service.generate_episode(ctx, 1, options());
    // Every picture skipped: the episode is ready for review.
    Json workspace = production()->content;
    for (auto& unit : workspace["episodes"][0]["units"]) {
        for (auto& binding : unit["asset_bindings"]) {
            if (S::_asset_requires_reference(binding) && binding["preparation_status"] != "BOUND") {
                binding["preparation_status"] = "SKIPPED";
            }
        }
    }
    // The episode's status and checks are derived from its bindings, so they have to be refreshed
    // after the edit and before storing; otherwise the episode would still be waiting for assets.
    S::_refresh_workspace_episodes(workspace);
    store_workspace(workspace);
    const Json ready = saved_episode();
    ASSERT_EQ(ready["status"], "READY_FOR_REVIEW");

    // The optimisation's answer carries no segment patch.
    fake.set_responder([](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        // Valid JSON with a title but no segment patches: the request succeeds and it is the
        // content that gets refused.
        return test::FakeReply::chat_stream({R"({"title":"新标题"})"});
    });
    std::size_t requests = fake.request_count();
    StoryboardGenerateOptions optimise = options();
    optimise.optimize_unit = true;
    optimise.force_unit_index = 4;
    const std::string error = test::error_of([&] { service.generate_episode(ctx, 1, optimise); });
    EXPECT_TRUE(text::starts_with(error, "第4个分镜这次没有更新成功，原来的分镜和本集状态保持不变。原因："))
        << error;
    // One request: a refused optimisation is not tried again.
    EXPECT_EQ(fake.request_count(), requests + 1);
    EXPECT_EQ(saved_episode(), ready);

    // "开始制作本集" asks nothing and finishes it, for this episode and for one stored as partial.
    requests = fake.request_count();
    EXPECT_EQ(service.generate_episode(ctx, 1, options())["status"], "READY_FOR_REVIEW");
    Json stuck = production()->content;
    stuck["episodes"][0]["status"] = "PARTIAL";
    // The refresh carries the partial status over into the checks, so the stored episode claims
    // incomplete coverage while all six units are there. That contradiction is what the next run
    // has to resolve without asking the model.
    S::_refresh_workspace_episodes(stuck);
    store_workspace(stuck);
    ASSERT_EQ(saved_episode()["checks"]["script_coverage_complete"], false);
    const Json finished = service.generate_episode(ctx, 1, options());
    EXPECT_EQ(finished["status"], "READY_FOR_REVIEW");
    EXPECT_EQ(indices(finished), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fake.request_count(), requests);
    // Approval shows that the episode can really be used again, not merely that its status reads
    // so.
    EXPECT_EQ(service.approve_episode(ctx, 1)["status"], "APPROVED");
    settings_store::set_file_for_tests({});
}

TEST_F(EpisodeGeneration, OptimisedDurationAppliesWithoutAScriptTarget) {
    // No target duration: no schedule; the plan comes from the model (the local plan needs a schedule).
    publish({test::engine_script(0)});
    store_workspace(dossier_workspace());
    // Units are asked for on a few threads at once: each answer reads the 60-second script of its own,
    // never the fixture's scripts (which another request may be reading).
    const Json sixty = test::engine_script(60);
    model->respond = [this, &sixty](const ModelRequest& request) -> Json {
        if (request.kind == "plan") {
            // The local planner's result for the 60-second script serves as the model's plan: six
            // units of 10 seconds, matching the unit answers taken from the same script.
            return S::_local_coverage_result(sixty, 10);
        }
        if (request.kind == "batch" || request.kind == "unit") {
            return test::scripted_storyboard_answer(request, sixty, current_duration);
        }
        return default_answer(request);
    };
    ASSERT_EQ(run_episode(options()), "");
    EXPECT_EQ(percents(), (std::vector<int>{4, 5, 12, 14, 41, 62, 63, 65}));
    EXPECT_EQ(progress[3].second, "正在兼容整理旧版或用户导入剧本……");
    EXPECT_EQ(saved_episode()["coverage_plan"]["planning_mode"], "AI_LEGACY_COMPATIBILITY");
    const Json stored = unit_of(saved_episode(), 4);
    // The responder ignores the request kind, as the optimisation is expected to send nothing but
    // a patch.
    model->respond = [&](const ModelRequest&) -> Json { return patch_for(stored, 8); };
    StoryboardGenerateOptions o = options();
    o.optimize_unit = true;
    o.force_unit_index = 4;
    o.optimize_duration_seconds = 8;
    ASSERT_EQ(run_episode(o), "");
    EXPECT_EQ(unit_of(saved_episode(), 4)["duration_seconds"], 8);
    // Item 3 is unit 4. Its new length must reach the plan as well as the unit, or the two would
    // disagree in later runs.
    EXPECT_EQ(saved_episode()["coverage_plan"]["coverage_items"][3]["duration_seconds"], 8);
}

TEST_F(EpisodeGeneration, AssetOnlyRegenerationReplacesOneBinding) {
    saved_ten_second_episode();
    // The saved unit 2 with its character state bound to an image.
    Json workspace = production()->content;
    Json& unit = workspace["episodes"][0]["units"][1];
    std::string asset_id;
    std::string state;
    for (auto& binding : unit["asset_bindings"]) {
        // Picks the binding of one state of the character; the id and state name together form the
        // key that the run is asked to regenerate.
        if (binding["asset_role"] == "CHARACTER_STATE" && binding["asset_id"] == "CHR_LINWAN") {
            asset_id = binding["asset_id"];
            state = binding["state_name"];
            binding["reference_image_path"] = "assets/reference/state.png";
            binding["preparation_status"] = "BOUND";
        }
    }
    ASSERT_FALSE(asset_id.empty());
    store_workspace(workspace);
    // unit still refers into the local workspace, so this copy includes the picture bound above.
    const Json before = unit;
    model->respond = [this](const ModelRequest& request) -> Json {
        Json answer = default_answer(request);
        for (auto& segment : answer["units"][0]["segments"]) {
            // A visible change in the shots of the new answer. The segments compared below must
            // not show it, which proves that just the asset was taken from the answer.
            segment["camera"] = "完全不同的运镜";
        }
        return answer;
    };
    StoryboardGenerateOptions o = options();
    o.force_unit_index = 2;
    o.force_asset_id = asset_id;
    o.force_asset_state_name = state;
    ASSERT_EQ(run_episode(o), "");
    EXPECT_EQ(units_of("unit"), (std::vector<std::vector<long long>>{{2}}));
    const Json after = unit_of(saved_episode(), 2);
    EXPECT_EQ(after["segments"], before["segments"]);
    EXPECT_EQ(after["title"], before["title"]);
    for (const auto& binding : after["asset_bindings"]) {
        if (binding["asset_id"] == asset_id && binding["state_name"] == state) {
            // The regenerated key inherits no image.
            EXPECT_NE(binding["preparation_status"], "BOUND");
        }
    }
    // Counts this run alone, as the helper cleared the list after the first run's six units.
    EXPECT_EQ(ready_units.size(), 1u);
}

TEST_F(EpisodeGeneration, OnlyImagesOfTheAssetsFolderAreSent) {
    publish({test::engine_script(95)});
    Json workspace = dossier_workspace();
    fs::create_directories(ctx.root / "assets" / "reference");
    fs::create_directories(ctx.root / "logs");
    // The temporary streams close at the end of their statements, so the files are complete before
    // the run reads them. The picture in logs and the text file really exist, so neither is passed
    // over merely for being missing.
    std::ofstream(ctx.root / "assets" / "reference" / "lin.png") << "png";
    std::ofstream(ctx.root / "assets" / "reference" / "notes.txt") << "notes";
    std::ofstream(ctx.root / "logs" / "run.png") << "png";
    // One path is acceptable and four are not: a file outside the assets folder, a picture in
    // another folder, a file in the right folder that is no picture, and a path that starts in
    // assets but climbs out of it. The last one defeats a check that merely compares the beginning
    // of the text.
    const std::map<std::string, std::string> paths = {{"CHR_LINWAN", "assets/reference/lin.png"},
                                                      {"CHR_OWNER", "project.db"},
                                                      {"LOC_ROOM", "logs/run.png"},
                                                      {"LOC_BOOKSHOP", "assets/reference/notes.txt"},
                                                      {"PROP_KEY", "assets/../project.db"}};
    for (auto& entry : workspace["asset_library"]) {
        if (auto found = paths.find(entry["asset_id"]); found != paths.end()) {
            entry["reference_image_path"] = found->second;
            entry["preparation_status"] = "BOUND";
        }
    }
    store_workspace(workspace);
    ASSERT_EQ(run_episode(options(30, "doubao_storyboard_30s")), "");
    // The requests carry resolved paths, and a temporary folder may itself lie behind a symbolic
    // link, so the expected path is resolved too.
    const fs::path lin = fs::canonical(ctx.root / "assets" / "reference" / "lin.png");
    std::size_t with_images = 0;
    for (const auto& request : model->of_kind("unit")) {
        // A unit that doesn't use the character has no picture to send. The counter makes sure
        // that the loop met at least one unit that does, as it would otherwise pass without
        // checking anything.
        if (request.images.empty()) {
            continue;
        }
        ++with_images;
        EXPECT_EQ(request.images, (std::vector<fs::path>{lin}));
        EXPECT_TRUE(text::ends_with(
            request.user_prompt,
            "\n\n【已上传的真实参考图】本次请求随附项目中已绑定的参考图。人物、场景和道具的外观以"
            "图片为最高视觉依据；文字仅用于说明当前剧情状态，不得重新设计已锁定的外观。"));
    }
    EXPECT_GT(with_images, 0u);
}

TEST_F(EpisodeGeneration, ShortUnitsSendNoImages) {
    publish({test::engine_script(10)});
    Json workspace = dossier_workspace();
    fs::create_directories(ctx.root / "assets" / "reference");
    std::ofstream(ctx.root / "assets" / "reference" / "lin.png") << "png";
    // The entry names an existing picture in the allowed folder, so nothing about the file
    // explains its absence from the 10-second request; the 30-second run above does send one like
    // it.
    workspace["asset_library"][0]["reference_image_path"] = "assets/reference/lin.png";
    store_workspace(workspace);
    ASSERT_EQ(run_episode(options()), "");
    ASSERT_EQ(model->of_kind("unit").size(), 1u);
    EXPECT_TRUE(model->of_kind("unit")[0].images.empty());
}

TEST_F(EpisodeGeneration, NeighbourContext) {
    std::string long_script;
    for (int i = 0; i < 600; ++i) {
        long_script += "字";
    }
    // The first script has no ledger and the second is 602 characters long, which covers the
    // default for a missing ledger and the shortening of the excerpt.
    const Json scripts = Json::array({Json{{"episode_index", 1}, {"title", "一"}, {"full_script", "短剧本"}},
                                      Json{{"episode_index", 2},
                                           {"title", "二"},
                                           {"full_script", "开头" + long_script},
                                           {"continuity_ledger", Json{{"state", "受伤"}}}}});
    EXPECT_EQ(S::_neighbor_context(scripts, 1), (Json{{"episode_index", 1},
                                                      {"title", "一"},
                                                      {"continuity_ledger", Json::object()},
                                                      {"ending_excerpt", "短剧本"}}));
    const Json second = S::_neighbor_context(scripts, 2);
    // The limit counts characters, not bytes: 500 of these take 1500 bytes in UTF-8. Cutting by
    // bytes could split a character.
    EXPECT_EQ(text::length(second["ending_excerpt"].get<std::string>()), 500u);
    EXPECT_EQ(second["continuity_ledger"], (Json{{"state", "受伤"}}));
    // An episode that doesn't exist, such as the one after the last, gives an empty object and no
    // error.
    EXPECT_EQ(S::_neighbor_context(scripts, 3), Json::object());
}

// One whole run against the loopback text model: the dossier, then two batches that arrive in any order.
TEST_F(EpisodeGeneration, WholeRunThroughTheLoopbackTextModel) {
    test::TempDir settings;
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    const auto env = direct_route_to(fake);
    publish({test::engine_script(60)});
    fake.set_responder([this](const test::RecordedRequest& recorded) -> std::optional<test::FakeReply> {
        const Json body = recorded.json();
        std::string system_prompt;
        std::string user_prompt;
        for (const auto& message : body.value("messages", Json::array())) {
            (message["role"] == "system" ? system_prompt : user_prompt) =
                message["content"].get<std::string>();
        }
        ModelRequest request;
        // Over HTTP the kind of a request is not stated, so it is read from headings in the
        // prompt: the task card marks a batch, the current-unit heading a single unit, and
        // anything else is taken as the dossier.
        request.kind = text::contains(user_prompt, "【分镜任务卡】")
                           ? "batch"
                           : (text::contains(user_prompt, "【当前单元】") ? "unit" : "dossier");
        request.units = test::requested_units(request.kind, user_prompt);
        return test::FakeReply::chat_stream({json_text::dumps(default_answer(request))});
    });
    StoryboardAssetService service;
    StoryboardGenerateOptions o = options();
    const Json episode = service.generate_episode(ctx, 1, o);
    // One request for the dossier and two batches of three units; the plan for 60 seconds is made
    // locally.
    EXPECT_EQ(fake.request_count(), 3u);
    EXPECT_EQ(indices(episode), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(saved_episode(), episode);
    EXPECT_EQ(runs().back().status, "COMPLETED");
    // Every request went through the telemetry.
    std::ifstream log(ctx.root / "logs" / "storyboard_request_metrics.jsonl");
    std::string line;
    std::set<std::string> stages;
    while (std::getline(log, line)) {
        // The log has one JSON object per line. Collecting the stages in a set folds the two
        // batches into one entry and makes their order irrelevant.
        stages.insert(json_text::loads(line)["stage"].get<std::string>());
    }
    EXPECT_EQ(stages, (std::set<std::string>{"VISUAL_DOSSIER", "UNIT_BATCH_GENERATION"}));
    settings_store::set_file_for_tests({});
}

// A service that repeats the key in its failures: after the run the key is in no row, log, attempt line
// or message.
TEST_F(EpisodeGeneration, AKeyEchoedByTheServiceIsKeptNowhere) {
    const std::string key = "sk-ECHOED-9d3f1a7c5e";
    test::TempDir settings;
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    const auto env = direct_route_to(fake);
    publish({test::engine_script(60)});
    // The dossier is answered; every unit request fails, alternately as an HTTP error and as a stream
    // error event, repeating the request's key.
    auto replies = std::make_shared<std::atomic<int>>(0);
    // The counter is shared and atomic because requests can arrive on several threads at once. The
    // first failure goes out with status 200, the next with 400, and so on in turn, so that both
    // ways of reporting an error are met.
    fake.set_responder([this,
                        replies](const test::RecordedRequest& recorded) -> std::optional<test::FakeReply> {
        const Json body = recorded.json();
        std::string user_prompt;
        for (const auto& message : body.value("messages", Json::array())) {
            if (message["role"] != "system") {
                user_prompt = message["content"].get<std::string>();
            }
        }
        if (text::contains(user_prompt, "【分镜任务卡】") || text::contains(user_prompt, "【当前单元】")) {
            return test::FakeReply::echoing_key(recorded, (*replies)++ % 2 == 0 ? 200 : 400);
        }
        ModelRequest request;
        request.kind = "dossier";
        return test::FakeReply::chat_stream({json_text::dumps(default_answer(request))});
    });
    StoryboardGenerateOptions o = options();
    o.api_key = key;
    // A marker for a run that ended without an exception, so that case is told apart from an error
    // with an empty text.
    std::string failure = "(no error)";
    try {
        StoryboardAssetService().generate_episode(ctx, 1, o);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Cleared ahead of the checks, because a failed ASSERT leaves the test at once and would
    // otherwise carry the override into the next one.
    settings_store::set_file_for_tests({});

    ASSERT_GE(replies->load(), 1);
    // Shows that the key was really sent to the service. Without this, finding it nowhere else
    // would prove nothing.
    EXPECT_NE(fake.requests().back().header("authorization").value_or("").find(key), std::string::npos);
    EXPECT_NE(failure, "(no error)");
    EXPECT_EQ(failure.find(key), std::string::npos) << failure;
    ASSERT_FALSE(runs().empty());
    EXPECT_EQ(runs().back().status, "FAILED");
    EXPECT_EQ(test::places_holding(ctx.root, key), Strings{});
    // Units are requested on several threads that also report back, so the recorded callbacks are
    // read under their lock.
    std::lock_guard<std::mutex> guard(callback_lock);
    for (const auto& [percent, line] : progress) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    for (const auto& line : statuses) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    for (const auto& unit : ready_units) {
        EXPECT_EQ(unit.dump().find(key), std::string::npos);
    }
}

} // namespace
} // namespace episode_generation_test
} // namespace zorvan
