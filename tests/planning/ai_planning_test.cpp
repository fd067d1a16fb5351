/*
 * Runs the AI episode split and checks how it is refused, repaired, cancelled, or staged as a
 * candidate. A test sets up a project with ready(), then calls generate_ai_balanced with a
 * scripted client or with the real client talking to the loopback model. It then compares the
 * returned candidate or error with the candidate file, the attempt log, the prompts and the status
 * lines. A rejected answer is sent back once with its reason, and a second rejection ends the run.
 */
#include "planning/candidate_fixture.h"
#include "services/project/workflow_task_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// The same text is expected in the retry prompt, the attempt log, the candidate and the final
// error, so a change of wording in the service has to be followed here.
const char* const ELEVEN_FOR_TWELVE = "AI分集数量不符合要求：允许12集，客户目标12集，AI返回11集。";

// Reads one JSON document per line, in the order written. A log that does not exist gives an empty
// list, because the first getline already fails.
std::vector<Json> attempt_lines(const ProjectContext& ctx) {
    std::vector<Json> out;
    std::ifstream in(EpisodePlanService::attempt_log_path(ctx));
    for (std::string line; std::getline(in, line);) {
        out.push_back(json_text::loads(line));
    }
    return out;
}

// The callback holds its own share of the list, not a pointer to this struct, so the lines reach
// the list the test reads however long the service keeps the callback.
struct StatusLines {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    PlanningStatusCallback callback() const {
        auto out = lines;
        return [out](const std::string& line) { out->push_back(line); };
    }
};

class AiPlanningTest : public CandidateTest {
protected:
    // Shared with the wrappers that scripted_factory() builds, so its recorded prompts can still
    // be read after the service has dropped its client.
    std::shared_ptr<ScriptedClient> scripted = std::make_shared<ScriptedClient>();

    // A service whose built client is the scripted one; the factory records what it was asked for.
    RecordingFactory scripted_factory() {
        RecordingFactory f;
        auto client = scripted;
        // The factory has to return a client the service owns outright, so each call wraps the one
        // scripted client afresh. The scripted answers therefore continue in order across
        // wrappers.
        f.build = [client](const PlanningClientRequest&) { return std::make_unique<SharedClient>(client); };
        return f;
    }

    std::string message_with(RecordingFactory& f, AiBalanceOptions options = {}) {
        return error_of([&] {
            // The null client makes the service ask the factory. Tests that pass a client in that
            // place use a service without one.
            EpisodePlanService(f.factory())
                .generate_ai_balanced(ctx, "sk-test", "qwen-plan", "bailian", nullptr, options);
        });
    }
};

TEST_F(AiPlanningTest, TooFewUnitsOrBlocksAreRefusedBeforeAnyRequest) {
    // One chapter with 11 units faces a target of 12 episodes. Each episode needs at least one
    // unit, so no split exists and asking the model would be pointless.
    ready(1, 11, 12);
    RecordingFactory f = scripted_factory();
    EXPECT_EQ(message_with(f),
              "授权原文只有11个可分事件单元，无法安全拆成客户要求的12集；请减少集数或补充原文。");
    // These checks put the refusal ahead of building a client, sending a prompt and writing either
    // file.
    EXPECT_TRUE(f.requests->empty());
    EXPECT_TRUE(scripted->user_prompts().empty());
    EXPECT_FALSE(fs::exists(candidate_file()));
    EXPECT_FALSE(fs::exists(S::attempt_log_path(ctx)));
}

TEST_F(AiPlanningTest, ATargetAboveTheBlockCountOfALongSourceIsRefusedBeforeAnyRequest) {
    // 1,200 sentences over 26,000 characters: navigation samples, 120 blocks.
    ready(2, 600, 121);
    // The 1,200 units would be enough for 121 episodes, but they are grouped into 120 blocks, so
    // here the block count sets the limit.
    ASSERT_EQ(blocks().size(), 120u);
    RecordingFactory f = scripted_factory();
    EXPECT_EQ(message_with(f),
              "授权原文只整理出120个连续事件块，无法拆成客户要求的121集（每集至少需要1个事件块）；"
              "请在第3步改选不超过120集的方案，或调整客户需求、缩小授权范围后再试。");
    EXPECT_TRUE(f.requests->empty());
    EXPECT_FALSE(fs::exists(candidate_file()));
    EXPECT_FALSE(fs::exists(S::attempt_log_path(ctx)));
}

// The main road: the system's client against the loopback model, one failed check, one repair.
TEST_F(AiPlanningTest, ElevenEpisodesForTwelveAreRetriedWithTheFailureAndThenStaged) {
    FakeRoute route("bailian");
    ready(2, 6, 12);
    // Replies leave the queue in order: the first request gets 11 episodes and fails the check,
    // the second gets 12 and passes.
    route.model.enqueue(FakeReply::chat_stream({json_text::dumps(plan_answer(ranges_of(11)))}));
    route.model.enqueue(FakeReply::chat_stream({json_text::dumps(plan_answer(ranges_of(12)))}));
    RecordingFactory f;
    f.build = real_client;
    StatusLines status;
    AiBalanceOptions options;
    options.status_callback = status.callback();
    options.network_attempts = 2;
    const Json candidate =
        EpisodePlanService(f.factory())
            .generate_ai_balanced(ctx, "sk-test-0123456789", "qwen-plan", "bailian", nullptr, options);

    // The request: the plan schema, the run's settings, streamed.
    ASSERT_EQ(f.requests->size(), 1u);
    // One factory call covers both model requests, so the two attempts share a client and these
    // settings hold for both.
    const PlanningClientRequest& r = f.requests->front();
    EXPECT_EQ(r.schema, S::AI_PLAN_SCHEMA());
    EXPECT_EQ(r.provider, "bailian");
    EXPECT_EQ(r.model, "qwen-plan");
    EXPECT_EQ(r.options.max_completion_tokens, 6000);
    EXPECT_TRUE(r.options.stream_response);
    EXPECT_TRUE(r.options.force_network_retries);
    EXPECT_FALSE(r.options.auto_fallback);
    EXPECT_EQ(r.options.request_timeout, 45);
    EXPECT_EQ(r.options.network_attempts, 2);
    EXPECT_EQ(r.options.structure_attempts, 2);
    ASSERT_EQ(route.model.request_count(), 2u);
    const Json first = route.model.requests()[0].json();
    EXPECT_EQ(first["model"], "qwen-plan");
    EXPECT_EQ(first["stream"], true);
    EXPECT_EQ(first["max_completion_tokens"], 6000);
    const std::string first_user = first["messages"][1]["content"].get<std::string>();
    const std::string second_user =
        route.model.requests()[1].json()["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(first_user.starts_with("【客户已确认集数】12集，本次必须完整输出这12集。"));
    // The retry repeats the whole first prompt and appends the reason, so the model has the full
    // source material again when it rearranges the plan.
    EXPECT_TRUE(second_user.starts_with(first_user + "\n\n上一次分集检查未通过：" + ELEVEN_FOR_TWELVE))
        << second_user;
    EXPECT_NE(second_user.find("不能只修边界。"), std::string::npos);
    EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with("你是AI漫剧的全剧分集导演。"));

    // Three records: answer 1, its error, answer 2.
    const auto lines = attempt_lines(ctx);
    ASSERT_EQ(lines.size(), 3u);
    // A rejected answer takes two records, first the result with a null error, then the error with
    // a null result. The accepted answer adds one more, which makes three.
    EXPECT_EQ(lines[0]["attempt"], 1);
    EXPECT_EQ(lines[0]["result"]["episodes"].size(), 11u);
    EXPECT_TRUE(lines[0]["error"].is_null());
    EXPECT_TRUE(lines[1]["result"].is_null());
    EXPECT_EQ(lines[1]["error"], ELEVEN_FOR_TWELVE);
    EXPECT_EQ(lines[2]["attempt"], 2);
    EXPECT_EQ(lines[2]["provider"], "bailian");
    EXPECT_EQ(lines[2]["model"], "qwen-plan");

    // The reason for the first rejection stays in the candidate although the repair succeeded; a
    // run whose first answer passes leaves it empty.
    EXPECT_EQ(candidate["attempt_error"], ELEVEN_FOR_TWELVE);
    EXPECT_EQ(candidate["provider"], "bailian");
    EXPECT_EQ(candidate["model"], "qwen-plan");
    // These figures agree with the log above: three records, two of them holding an answer.
    EXPECT_EQ(candidate["route_history"]["sample_count"], 3);
    EXPECT_EQ(candidate["route_history"]["candidate_returns"], 2);
    ASSERT_EQ(candidate["episodes"].size(), 12u);
    const Json& notes = candidate["episodes"][11]["planning_notes"];
    EXPECT_EQ(notes["generation_provider"], "bailian");
    EXPECT_EQ(notes["generation_model"], "qwen-plan");
    EXPECT_EQ(notes["quality_gate_version"], S::QUALITY_GATE_VERSION);
    EXPECT_EQ(notes["semantic_authority"], (Json{{"authorized_original", "AUTHORITATIVE"},
                                                 {"source_quote_ledger", "QUOTE_ONLY"},
                                                 {"model_plan_fields", "MODEL_CREATIVE_GUIDANCE"}}));
    EXPECT_EQ(notes["source_quote_ledger"].size(), 1u);
    EXPECT_TRUE(notes.contains("adaptation_beat_plan"));
    EXPECT_TRUE(notes.contains("adaptation_feasibility"));
    // The returned value, the file and the service's own read must agree, so a caller can use any
    // of them as the staged candidate.
    EXPECT_EQ(file_json(), candidate);
    EXPECT_TRUE(same_document(*EpisodePlanService().get_pending_candidate(ctx), candidate));
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0) << "a run only stages";

    // front() needs a non-empty list. The rejection line is searched for anywhere, so other
    // progress lines may come in between.
    ASSERT_GE(status.lines->size(), 2u);
    EXPECT_EQ(status.lines->front(),
              "已在本地将12个剧情单元整理为12个连续事件块，正在提交阿里云百炼全局规划……");
    EXPECT_NE(
        std::find(status.lines->begin(), status.lines->end(),
                  std::string("第1次分集结果未通过校验，正在让阿里云百炼完整重排：") + ELEVEN_FOR_TWELVE),
        status.lines->end());
}

// A service that repeats the key in its failures: the key ends up in no row, log, attempt log or message.
TEST_F(AiPlanningTest, AKeyEchoedByTheServiceIsKeptNowhere) {
    const std::string key = "sk-ECHOED-4b9e2d7a1c";
    FakeRoute route("bailian");
    ready(2, 6, 12);
    // The responder runs on server threads, so the counter is atomic. It sits behind a shared
    // pointer because std::function needs a copyable callable and an atomic cannot be copied.
    auto replies = std::make_shared<std::atomic<int>>(0);
    // Alternately an HTTP error and a stream error event, both repeating the request's key.
    route.model.set_responder([replies](const RecordedRequest& request) -> std::optional<FakeReply> {
        // The count before the increment decides: request 0 gets status 200 with an error event in
        // the stream, request 1 gets HTTP 400, and so on in turn.
        return FakeReply::echoing_key(request, (*replies)++ % 2 == 0 ? 200 : 400);
    });
    RecordingFactory f;
    f.build = real_client;
    StatusLines status;
    AiBalanceOptions options;
    options.status_callback = status.callback();
    options.network_attempts = 2;
    WorkflowTaskService tasks;
    // A real task is created and later failed with the run's message, so the search for the key
    // also covers what the task service stores.
    const auto task = tasks.create(ctx, "AI_EPISODE_BALANCE", "AI智能分集");
    tasks.start(ctx, task.id);
    const std::string failure = error_of([&] {
        EpisodePlanService(f.factory())
            .generate_ai_balanced(ctx, key, "qwen-plan", "bailian", nullptr, options);
    });
    tasks.fail(ctx, task.id, failure); // as the page's worker does

    ASSERT_GE(route.model.request_count(), 1u);
    // Proves that the key really was sent; without this, the checks for its absence could pass for
    // a run that never used it.
    EXPECT_NE(route.model.requests()[0].header("authorization").value_or("").find(key), std::string::npos);
    EXPECT_NE(failure, "(no error)");
    EXPECT_EQ(failure.find(key), std::string::npos) << failure;
    EXPECT_EQ(places_holding(ctx.root, key), std::vector<std::string>{});
    for (const auto& line : *status.lines) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

TEST_F(AiPlanningTest, TwoFailedChecksEndTheRunWithTheLastReason) {
    ready(2, 6, 12);
    scripted->then_answer(plan_answer(ranges_of(11)));
    scripted->then_answer(plan_answer(ranges_of(11)));
    RecordingFactory f = scripted_factory();
    EXPECT_EQ(message_with(f),
              std::string("AI分集未完成：阿里云百炼连续两次返回结果未通过校验。最后一次原因：") +
                  ELEVEN_FOR_TWELVE);
    // Two rejected answers at two records each, the result and then its error, make four.
    EXPECT_EQ(attempt_lines(ctx).size(), 4u);
    EXPECT_FALSE(fs::exists(candidate_file()));
}

TEST_F(AiPlanningTest, AValueErrorOfTheClientCountsAsAFailedCheck) {
    ready(1, 4, 2);
    // The client throws before there is any answer, so this attempt leaves just an error record.
    // With the accepted answer that makes two lines, not three.
    scripted->then([](const std::string&, const std::string&) -> Json {
        throw ValueError("不支持的智能引擎服务平台。");
    });
    // Four blocks for two episodes: blocks 1 to 2 and 3 to 4 cover the source without a gap or an
    // overlap.
    scripted->then_answer(plan_answer({{1, 2}, {3, 4}}));
    scripted->route_provider = "deepseek";
    scripted->route_model = "deepseek-chat";
    const Json candidate =
        EpisodePlanService().generate_ai_balanced(ctx, "k", "qwen-plan", "bailian", scripted);
    EXPECT_EQ(candidate["attempt_error"], "不支持的智能引擎服务平台。");
    EXPECT_EQ(candidate["provider"], "deepseek") << "the route of the client that answered";
    EXPECT_EQ(candidate["episodes"][0]["planning_notes"]["generation_model"], "deepseek-chat");
    const auto lines = attempt_lines(ctx);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "不支持的智能引擎服务平台。");
    EXPECT_EQ(lines[1]["provider"], "deepseek");
    // An injected client without a route: the given one, and null in the log.
    auto bare = std::make_shared<ScriptedClient>();
    bare->then_answer(plan_answer({{1, 2}, {3, 4}}));
    const Json second = EpisodePlanService().generate_ai_balanced(ctx, "k", "qwen-plan", "bailian", bare);
    EXPECT_EQ(second["provider"], "bailian");
    // The earlier run in this project logged an error, yet this one reports none, so the field
    // describes the current run and not the whole log.
    EXPECT_EQ(second["attempt_error"], "");
    EXPECT_TRUE(attempt_lines(ctx).back()["provider"].is_null());
}

TEST_F(AiPlanningTest, CancellationDuringTheRequestStagesNothing) {
    FakeRoute route("bailian");
    ready(1, 4, 2);
    // No value is ever set, so the reply stays held and the request is still in flight when the
    // cancel flag goes up.
    std::promise<void> never;
    FakeReply held = FakeReply::chat_stream({json_text::dumps(plan_answer({{1, 2}, {3, 4}}))});
    held.hold = never.get_future().share();
    route.model.set_default(held);
    RecordingFactory f;
    f.build = real_client;
    AiBalanceOptions options;
    options.cancel_event = make_cancel_flag();
    std::string failure;
    bool client_error = false;
    // The call blocks, so it needs its own thread for the test to cancel it. Both result variables
    // are written there and read after join(), which is why they need no lock.
    std::thread run([&] {
        try {
            EpisodePlanService(f.factory())
                .generate_ai_balanced(ctx, "sk-test", "qwen-plan", "bailian", nullptr, options);
        } catch (const ScriptGenerationError& e) {
            client_error = true;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Waits until the model has the request, so the cancel lands in the middle of it. The limit of
    // 2000 rounds of 5 ms, about 10 seconds, keeps a run that sends nothing from hanging the test.
    for (int i = 0; i < 2000 && route.model.request_count() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    options.cancel_event->store(true);
    run.join();
    // The cancel has to arrive as a ScriptGenerationError; any other exception leaves the flag
    // false and its text is printed.
    EXPECT_TRUE(client_error) << failure;
    EXPECT_FALSE(fs::exists(candidate_file()));
    // A cancelled request leaves no error record, unlike the ValueError of a client, which counts
    // as an attempt.
    EXPECT_FALSE(fs::exists(S::attempt_log_path(ctx)));
}

TEST_F(AiPlanningTest, ACancelNoticedAfterAGoodAnswerStopsBeforeStaging) {
    ready(1, 4, 2);
    AiBalanceOptions options;
    options.cancel_event = make_cancel_flag();
    auto flag = options.cancel_event;
    // Raises the flag while the answer is being produced and then returns a valid plan, so the
    // stop must come from a check made after the answer and before staging.
    scripted->then([flag](const std::string&, const std::string&) {
        flag->store(true);
        return plan_answer({{1, 2}, {3, 4}});
    });
    EXPECT_EQ(error_of([&] {
                  EpisodePlanService().generate_ai_balanced(ctx, "k", "m", "bailian", scripted, options);
              }),
              "AI分集任务已停止。");
    EXPECT_FALSE(fs::exists(candidate_file()));
}

TEST_F(AiPlanningTest, ThePromptCarriesTheBlueprintTheBlocksAndTheLongSourceNotice) {
    ready(2, 600, 3);
    const auto b = blocks();
    ASSERT_EQ(b.size(), 120u);
    // Three ranges of 40 blocks cover all 120 with no gap or overlap.
    scripted->then_answer(plan_answer({{1, 40}, {41, 80}, {81, 120}}));
    const Json candidate = EpisodePlanService().generate_ai_balanced(ctx, "k", "m", "deepseek", scripted);
    EXPECT_EQ(candidate["episodes"].size(), 3u);
    const std::string user = scripted->user_prompts().at(0);
    long long total = 0;
    for (const auto& ch : S::_planning_inputs(ctx).chapters) {
        total += static_cast<long long>(text::length(ch.raw_text));
    }
    ASSERT_GT(total, 20000);
    // Groups the digits by hand. The remainder is padded to three places, so 26005 becomes
    // "26,005" and not "26,5"; this form holds for totals below one million.
    const std::string grouped_total = fmt::format("{},{:03d}", total / 1000, total % 1000);
    // Three episodes of 60 seconds make 180. The lower bound reads 125 and not 126 because 180 ×
    // 0.7 falls just short of 126 in double arithmetic and is then floored.
    const std::vector<std::string> sections = {
        "【客户已确认集数】3集",
        "【客户参考总时长】约180秒；粗评参考范围125–252秒。",
        "【客户单集参考】每集约60秒。",
        "【第3步改编蓝图】\n{\"requirement_contract\": {",
        "【长篇分层索引说明】当前P块是带精确原文坐标、哈希和完整容量统计的导航样本，不是完整原文。",
        "【动作与战斗表现】",
        "【事实权威】下面的授权原文事件块是本次分集的最高事实依据；改编蓝图和原著索引只作导航。",
        "【本地平衡参考】授权原文约" + grouped_total + "字，只用于确认全文覆盖。",
        "【分集硬规则】",
        "唯一合法的编号是P0001至P0120，P0121及以上编号不存在；",
        "【本地连续事件块索引】\n",
    };
    std::size_t at = 0;
    for (const auto& s : sections) {
        // Each search starts where the previous section was found, so the loop checks the order of
        // the sections as well as their presence.
        const std::size_t found = user.find(s, at);
        ASSERT_NE(found, std::string::npos) << s;
        at = found;
    }
    const Json& p = b[0].capacity_profile;
    // The offsets and capacity figures come from the block itself, so this line fixes the wording
    // and the order of the fields, not the numbers.
    const std::string first_line =
        fmt::format("P0001｜第1章 "
                    "第1章｜原文字符{}-{}｜约{}字｜容量：口播约{}-{}字，表演约{}-{}秒，动作{}拍，转场成本{}｜"
                    "索引层级CHAPTER_INDEX｜文本形态NAVIGATION_SAMPLE｜{}",
                    b[0].start_offset, b[0].end_offset, b[0].source_char_count,
                    p["spoken_chars_low"].get<int>(), p["spoken_chars_high"].get<int>(),
                    p["performance_seconds_low"].get<int>(), p["performance_seconds_high"].get<int>(),
                    p["action_beats"].get<int>(), p["transition_cost"].get<int>(), b[0].text);
    EXPECT_NE(user.find("【本地连续事件块索引】\n" + first_line + "\n"), std::string::npos);
    // The blueprint without the figures the step-4 prompt states itself.
    const std::size_t bp = user.find("【第3步改编蓝图】\n") + std::string("【第3步改编蓝图】\n").size();
    // The blueprint takes up one line after its heading, so the text up to the next line break is
    // the whole document; JSON spread over several lines would be cut short.
    const Json blueprint = json_text::loads(user.substr(bp, user.find('\n', bp) - bp));
    std::vector<std::string> keys;
    for (auto it = blueprint.begin(); it != blueprint.end(); ++it) {
        keys.push_back(it.key());
    }
    // Comparing vectors checks the order too, so Json has to keep members in the order they were
    // inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "requirement_contract", "compression_strategy", "customer_instruction_contract",
                        "episode_guidance", "story_premise", "story_arcs", "story_event_map",
                        "adaptation_decision_ledger", "character_adaptation_plan", "character_state_changes",
                        "global_timeline", "global_foreshadowing", "locked_original_facts",
                        "foreshadowing_migration", "series_dramatic_contract", "authority_manifest"}));
    for (const char* excluded : S::STEP4_BLUEPRINT_CONTRACT_EXCLUDED_FIELDS) {
        EXPECT_FALSE(blueprint["requirement_contract"].contains(excluded)) << excluded;
    }
    EXPECT_EQ(blueprint["requirement_contract"]["plot_retention"], "HIGH");
}

TEST_F(AiPlanningTest, ACompleteSourceHasNoLongSourceNotice) {
    ready(1, 4, 2);
    scripted->then_answer(plan_answer({{1, 2}, {3, 4}}));
    StatusLines status;
    AiBalanceOptions options;
    options.status_callback = status.callback();
    EpisodePlanService().generate_ai_balanced(ctx, "k", "m", "apikl_grok", scripted, options);
    const std::string user = scripted->user_prompts().at(0);
    // Four short units are sent in full, so their blocks are marked COMPLETE_SOURCE and the notice
    // about navigation samples must not appear.
    EXPECT_EQ(user.find("【长篇分层索引说明】"), std::string::npos);
    EXPECT_NE(user.find("文本形态COMPLETE_SOURCE｜林舟在第1章第1段推开旧门，看见新的线索。"),
              std::string::npos);
    EXPECT_EQ(status.lines->front(), "已在本地将4个剧情单元整理为4个连续事件块，正在提交快连 Grok全局规划……");
    // An id without a display name of its own comes back unchanged.
    EXPECT_EQ(S::_provider_display_name("doubao"), "doubao");
}

TEST(AiDurationRange, SeventyToOneHundredFortyPercentOfTheTarget) {
    db::AdaptationPlanSelection sel;
    sel.episode_count = 3;
    // With 61 seconds the total is 183, and both 70 and 140 percent of it have a fraction, so the
    // test can tell the low end being rounded down from the high end being rounded up.
    sel.episode_duration_seconds = 61;
    sel.total_duration_seconds = 183;
    // The first argument may be null; the selection alone is enough to work out the range.
    const AiDurationRange r = EpisodePlanService::_ai_duration_constraints(nullptr, &sel);
    EXPECT_EQ(r.target, 183);
    EXPECT_EQ(r.min_total, 128); // 128.1 floored
    EXPECT_EQ(r.max_total, 257); // 256.2 raised
}

} // namespace
} // namespace zorvan::test
