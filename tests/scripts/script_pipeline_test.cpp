// The generation and optimisation pipeline: pipeline choice, attempts, scores, timing lines, the story
// archive wait and the loading of an episode's inputs.

#include "pipeline_fixture.h"

#include "core/files.h"
#include "fakes/fake_text_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace zorvan::pipeline_test {

using namespace test_pipeline;
using S = EpisodeScriptService;
using test::EnvGuard;
using test::error_of;

// The direction text doubles as a marker: a later test searches the prompt for it to prove that
// guidance reaches the model.
const Json GUIDANCE = Json{{"direction", "强化冲突"}, {"intensity", "中"}};

// Returns the keys in iteration order. Callers compare them with lists that are not alphabetical,
// so the tests depend on Json keeping insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// Holds the story-archive lock as another request would.
class HeldArchiveLock {
public:
    // An flock lock belongs to the open file description, so this descriptor conflicts with a
    // separate open of the same path even inside one process. That is what lets a single test
    // process play both requests.
    explicit HeldArchiveLock(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // LOCK_NB makes a lock that is already taken show up as locked() == false instead of
        // hanging the test.
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldArchiveLock() { release(); }
    bool locked() const { return locked_; }
    // May be called more than once: setting the descriptor to -1 turns the destructor's later call
    // into a no-op after a test has released the lock by hand.
    void release() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool locked_ = false;
};

class ScriptPipelineTest : public ::testing::Test {
protected:
    // With a ready archive in place, story context costs no model request, so the request counts
    // in these tests cover script requests alone.
    void SetUp() override { project.add_ready_archive(); }

    // An empty function leaves the sleep from the project's options in place; only a real callback
    // replaces it.
    S make_service(std::function<void(std::chrono::milliseconds)> sleep = {}) {
        S::Options o = project.options(clients);
        if (sleep) {
            o.sleep = std::move(sleep);
        }
        return S(std::move(o));
    }

    db::EpisodeScriptRevision generate(int episode = 1) {
        return service.generate_episode(project.ctx, episode, KEY, MODEL, PROVIDER, false, {}, nullptr);
    }
    // The default nullptr becomes a JSON null, which stands for optimising without guidance.
    db::EpisodeScriptRevision optimize(const Json& guidance = nullptr, int episode = 1) {
        return service.optimize_episode(project.ctx, episode, KEY, MODEL, PROVIDER, {}, nullptr, guidance);
    }

    // Saves a version of the episode with the given findings, as a generation would.
    db::EpisodeScriptRevision save_version(const std::string& risk, const Json& issues, int episode = 1) {
        const db::EpisodePlan plan = project.plan(episode);
        Json doc = S::_normalize_result_shape(legacy_answer(), plan);
        S::_validate_and_check(doc, ScriptProject::chapter_text(episode), 60, 45, 75);
        // Risk and issues are overwritten after the check, so the stored findings are exactly the
        // ones the test asked for and not what the checker worked out.
        doc["self_check"]["risk_level"] = risk;
        doc["self_check"]["issues"] = issues;
        const auto profile = service.prepare_story_context(project.ctx, KEY, MODEL, PROVIDER);
        return service._save(project.ctx, plan, MODEL, "1.0.0", 60, profile.id, doc);
    }

    std::vector<Json> generation_lines() const { return project.log_lines(S::GENERATION_TIMING_FILE); }
    std::vector<Json> optimization_lines() const { return project.log_lines(S::OPTIMIZATION_TIMING_FILE); }
    long long versions() const { return project.count("SELECT COUNT(*) FROM episode_script_revisions"); }

    // The order of these members matters. The initialiser of service calls make_service(), which
    // reads project and clients, and members are initialised in declaration order; they are also
    // destroyed in reverse, so the service goes first.
    ScriptProject project{5};
    FakeClients clients;
    S service = make_service();
};

// ---- generation --------------------------------------------------------------------------------

TEST_F(ScriptPipelineTest, EnvironmentChoosesThePipelineAtEveryGeneration) {
    // A value of nullopt means the variable is unset. The padded upper-case case shows that spaces
    // and letter case are ignored, while an empty or missing value selects the creative pipeline.
    struct Case {
        std::optional<std::string> value;
        bool legacy;
    };
    for (const Case& c : std::vector<Case>{{std::string("  LEGACY \t"), true},
                                           {std::string("legacy"), true},
                                           {std::string("creative"), false},
                                           {std::string(""), false},
                                           {std::nullopt, false}}) {
        // The guard lives for one pass of the loop while the service was built once by the
        // fixture. The switch between cases therefore shows that the variable is read at each
        // generation and not kept from construction.
        EnvGuard env(S::PIPELINE_ENV, c.value);
        clients.push(legacy_answer());
        generate();
        const ScriptClientRequest built = clients.built().back();
        EXPECT_EQ(built.schema, c.legacy ? S::SCRIPT_SCHEMA : S::CREATIVE_SCRIPT_SCHEMA)
            << c.value.value_or("(unset)");
        EXPECT_EQ(generation_lines().back()["creative_schema"],
                  c.legacy ? "LEGACY_SCRIPT_V1" : "CREATIVE_SCRIPT_V7");
    }
    // Five generations of the same episode give five rows: a new run adds a version and does not
    // replace the earlier one.
    EXPECT_EQ(versions(), 5);
}

TEST_F(ScriptPipelineTest, ARepairAttemptFollowsAFailedCheckAndIsLoggedOnOneLine) {
    EnvGuard env(S::PIPELINE_ENV, "legacy");
    // Plants an earlier failure in the planning notes, so that the last assertion of this test can
    // show that a successful save removes it.
    service.record_generation_failure(project.ctx, 1, "上次失败");
    clients.push(broken_answer());
    clients.push(legacy_answer());
    clients.set_metrics(Json{{"first_output_seconds", 0.75}, {"output_chars", 321}, {"succeeded", true}});
    std::vector<std::string> statuses;
    const auto rev = service.generate_episode(
        project.ctx, 1, KEY, MODEL, PROVIDER, false, [&](const std::string& s) { statuses.push_back(s); },
        nullptr);
    EXPECT_EQ(rev.version_no, 1);
    EXPECT_EQ(versions(), 1);
    EXPECT_EQ(rev.rule_pack_version, "1.0.0");

    const auto built = clients.built();
    // One client is built but two prompts are sent: the repair attempt goes through the client of
    // the first attempt.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].structure_attempts, std::optional<int>(1));
    EXPECT_EQ(built[0].max_completion_tokens, std::optional<int>(5000));
    EXPECT_EQ(built[0].provider, PROVIDER);
    const auto prompts = clients.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    const db::Requirement req = project.write([&](db::Connection& c) {
        return *db::query_one<db::Requirement>(c, "WHERE project_id = ?", project.ctx.project_id);
    });
    // The repair prompt is the first user prompt unchanged, with a note appended that carries the
    // checker's message and the requirement. Changing the wording of that message therefore
    // changes the prompt as well.
    EXPECT_EQ(prompts[1].second,
              prompts[0].second + S::_structure_repair_note("第1个场景缺少可制作的动作或对白。", req));

    const auto lines = generation_lines();
    ASSERT_EQ(lines.size(), 1u);
    const Json& line = lines[0];
    // Compares order as well as presence. The totals come last, after the outcome and risk, and
    // both requests are nested in a single line.
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"started_at", "episode_index", "provider", "model",
                                                       "episode_seed_schema", "episode_seed_hash",
                                                       "creative_schema", "requests", "outcome", "risk_level",
                                                       "total_seconds", "request_count"}));
    EXPECT_EQ(line["outcome"], "saved");
    EXPECT_EQ(line["risk_level"], rev.risk_level);
    EXPECT_EQ(line["episode_seed_schema"], "EPISODE_SEED_V3");
    EXPECT_EQ(line["request_count"], 2);
    EXPECT_TRUE(text::ends_with(line["started_at"].get<std::string>(), "+00:00"));
    ASSERT_EQ(line["requests"].size(), 2u);
    EXPECT_EQ(line["requests"][0]["stage"], "首次生成");
    EXPECT_EQ(line["requests"][1]["stage"], "结构修复");
    EXPECT_EQ(keys_of(line["requests"][1]),
              (std::vector<std::string>{"stage", "prompt_chars", "request_count", "succeeded",
                                        "output_complete_seconds", "first_output_seconds", "output_chars"}));
    EXPECT_EQ(line["requests"][1]["first_output_seconds"], 0.75);
    EXPECT_EQ(line["requests"][1]["output_chars"], 321);
    // The logged prompt size adds the system and user parts, both measured with text::length.
    EXPECT_EQ(line["requests"][0]["prompt_chars"],
              static_cast<long long>(text::length(prompts[0].first) + text::length(prompts[0].second)));
    // The line is written with ", " and ": ".
    std::ifstream raw(project.ctx.root / "logs" / S::GENERATION_TIMING_FILE);
    // Reads the raw text because parsing would hide the spacing; the space after the colon is what
    // is being checked here.
    std::string text_line;
    std::getline(raw, text_line);
    EXPECT_TRUE(text::starts_with(text_line, "{\"started_at\": \""));

    EXPECT_TRUE(text::starts_with(statuses.front(), "第1/5步"));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
        return text::starts_with(s, "首次生成请求开始，正在发送约") && text::ends_with(s, "字上下文……");
    }));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
        return text::starts_with(s, "结构修复输出完成，用时");
    }));
    EXPECT_FALSE(json_text::loads(project.plan(1).planning_notes_json).contains("script_generation_failure"));
}

// Generation retries on a failed structure check and not on a bad rating. A RED answer that passes
// the check is saved after one request, whereas optimisation goes on after a YELLOW candidate.
TEST_F(ScriptPipelineTest, AnyCheckedAnswerIsSavedAtOnceWhateverItsRisk) {
    clients.push(legacy_answer("RED", Json::array({"核心事件缺失"})));
    const auto rev = generate();
    EXPECT_EQ(rev.risk_level, "RED");
    EXPECT_EQ(clients.requests(), 1u);
    // Without metrics the output size is the answer's JSON length.
    EXPECT_GT(generation_lines()[0]["requests"][0]["output_chars"].get<int>(), 100);
    EXPECT_TRUE(generation_lines()[0]["requests"][0]["first_output_seconds"].is_null());
}

// A client error is not a failed check: there is no repair attempt, and the message and the fatal
// flag reach the caller unchanged. Generation writes no timing line in this case, unlike two
// failed checks, which leave a line with the outcome "failed".
TEST_F(ScriptPipelineTest, AClientFailureEndsTheGenerationUnchangedWithoutALine) {
    clients.push_error("账户余额不足，请充值后重试。", true);
    try {
        generate();
        FAIL() << "no error";
    } catch (const ScriptGenerationError& e) {
        EXPECT_STREQ(e.what(), "账户余额不足，请充值后重试。");
        EXPECT_TRUE(e.fatal);
    }
    EXPECT_EQ(clients.requests(), 1u);
    EXPECT_TRUE(generation_lines().empty());
    EXPECT_EQ(versions(), 0);
}

// The two answers fail for different reasons, a broken script and then an array, so the final
// message shows that the second reason is the one reported. The caller sees it behind a prefix,
// while the log line holds the bare reason.
TEST_F(ScriptPipelineTest, TwoFailedChecksEndWithTheLastFailure) {
    EnvGuard env(S::PIPELINE_ENV, "legacy");
    clients.push(broken_answer());
    clients.push(Json::array({1, 2}));
    EXPECT_EQ(error_of([&] { generate(); }), "剧本结构连续两次未通过检查：剧本结果不是JSON对象。");
    const auto lines = generation_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "failed");
    EXPECT_EQ(lines[0]["error"], "剧本结果不是JSON对象。");
    // Counting from zero, outcome is key 8 and error is key 9, the place that risk_level takes on
    // a saved line.
    EXPECT_EQ(keys_of(lines[0])[9], "error");
    EXPECT_EQ(versions(), 0);
}

// All three refusals happen before a request is sent, as the final count of 0 shows. They cover an
// unknown model, an episode without a plan, and a plan whose chapters 40 to 41 do not exist in the
// project.
TEST_F(ScriptPipelineTest, ModelAndSourceRefusals) {
    EXPECT_EQ(error_of([&] { service.generate_episode(project.ctx, 1, KEY, "no-such-model", PROVIDER); }),
              "不支持的智能引擎服务或模型。");
    EXPECT_EQ(error_of([&] { generate(9); }), "分集规划或客户需求不完整。");
    project.add_plan(6, 40, 41);
    EXPECT_EQ(error_of([&] { generate(6); }), "找不到本集对应原文。");
    EXPECT_EQ(clients.requests(), 0u);
}

// A plain file named logs stops the timing file from being created beneath it. Logging must not
// decide the result, so both runs still have to save. The first answer is YELLOW because a GREEN
// version could not be optimised without guidance.
TEST_F(ScriptPipelineTest, TheRunsStillSucceedWhenTheLogsFolderIsAFile) {
    std::filesystem::remove_all(project.ctx.root / "logs");
    files::write_bytes(project.ctx.root / "logs", "not a folder");
    clients.push(legacy_answer("YELLOW", Json::array({"对白偏长"})));
    EXPECT_EQ(generate().version_no, 1);
    clients.push(legacy_answer());
    EXPECT_EQ(optimize().version_no, 2);
}

// ---- optimisation ------------------------------------------------------------------------------

TEST_F(ScriptPipelineTest, OptimisingAPassingVersionNeedsGuidance) {
    // The refusals are tried in order: no version at all, then a GREEN version with an empty
    // guidance object, which counts as no guidance. Both come before the run starts, so no timing
    // line is written.
    EXPECT_EQ(error_of([&] { optimize(); }), "本集尚未生成，请先生成完整剧本。");
    save_version("GREEN", Json::array());
    EXPECT_EQ(error_of([&] { optimize(Json::object()); }), "本集已经通过自动检查，无需再次优化。");
    EXPECT_TRUE(optimization_lines().empty());

    clients.push(legacy_answer());
    const auto rev = optimize(GUIDANCE);
    EXPECT_EQ(rev.version_no, 2);
    EXPECT_EQ(clients.built().back().schema, S::CREATIVE_SCRIPT_SCHEMA);
    // Under the creative schema the request leaves the attempt count and the token limit unset,
    // whereas the legacy generation sets them to 1 and 5000.
    EXPECT_FALSE(clients.built().back().structure_attempts.has_value());
    EXPECT_FALSE(clients.built().back().max_completion_tokens.has_value());
    const auto line = optimization_lines().at(0);
    EXPECT_EQ(keys_of(line),
              (std::vector<std::string>{"started_at", "episode_index", "mode", "fallback_used", "requests",
                                        "outcome", "total_seconds", "request_count"}));
    EXPECT_EQ(line["mode"], "full");
    EXPECT_EQ(line["fallback_used"], false);
    EXPECT_EQ(line["outcome"], "saved");
    EXPECT_EQ(line["requests"][0]["stage"], "完整优化");
    EXPECT_TRUE(line["requests"][0].contains("validation_seconds"));
    EXPECT_NE(clients.prompts()[0].second.find("强化冲突"), std::string::npos);

    // Guidance lifts the refusal for a passing version but not this one: a version marked as
    // needing revision belongs to outdated plan boundaries and has to be generated again.
    service.mark_needs_revision(project.ctx, rev.id);
    EXPECT_EQ(error_of([&] { optimize(GUIDANCE); }),
              "分集规划已经更新，请重新生成本集，不能优化旧边界剧本。");
}

// The candidate repeats the saved version's risk and its single issue, so the scores tie. Without
// guidance a tie keeps the old version, and the run ends as failed after two requests; with
// guidance the tied candidate is saved as version 2.
TEST_F(ScriptPipelineTest, EqualScoresWinOnlyUnderGuidance) {
    save_version("YELLOW", Json::array({"对白偏长"}));
    clients.respond([](const std::string&, const std::string&) {
        return legacy_answer("YELLOW", Json::array({"对白偏长"}));
    });
    EXPECT_EQ(error_of([&] { optimize(); }),
              "本次AI智能引擎结果没有比当前版本更好，系统已保留原版，请稍后重试。");
    EXPECT_EQ(clients.requests(), 2u); // a YELLOW candidate does not end the attempts
    EXPECT_EQ(optimization_lines().back()["outcome"], "failed");
    EXPECT_EQ(optimization_lines().back()["error"],
              "本次AI智能引擎结果没有比当前版本更好，系统已保留原版，请稍后重试。");
    EXPECT_EQ(optimize(GUIDANCE).version_no, 2);
}

// The saved version has two issues at YELLOW and the candidate one issue at RED. Risk is weighed
// before the number of issues, so the candidate loses, and guidance does not help because it only
// settles ties.
TEST_F(ScriptPipelineTest, FewerIssuesDoNotOutweighAHigherRisk) {
    save_version("YELLOW", Json::array({"对白偏长", "节奏偏慢"}));
    clients.respond([](const std::string&, const std::string&) {
        return legacy_answer("RED", Json::array({"核心事件缺失"}));
    });
    const std::string refused = "本次AI智能引擎结果没有比当前版本更好，系统已保留原版，请稍后重试。";
    EXPECT_EQ(error_of([&] { optimize(); }), refused);
    EXPECT_EQ(error_of([&] { optimize(GUIDANCE); }), refused);
    EXPECT_EQ(versions(), 1);
}

// The first candidate improves RED with three issues to YELLOW with one, but YELLOW still leads to
// a second request. That one fails its check, and the run falls back on the first candidate
// instead of failing.
TEST_F(ScriptPipelineTest, TheBestCandidateIsKeptWhenTheSecondAttemptFails) {
    save_version("RED", Json::array({"核心事件缺失", "对白偏长", "节奏偏慢"}));
    clients.push(legacy_answer("YELLOW", Json::array({"对白偏长"})));
    clients.push(broken_answer());
    const auto rev = optimize();
    EXPECT_EQ(rev.risk_level, "YELLOW");
    EXPECT_EQ(rev.version_no, 2);
    const auto prompts = clients.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    // The second prompt extends the first with the issues the first candidate still has, not those
    // of the saved version.
    EXPECT_EQ(prompts[1].second, prompts[0].second + S::_second_attempt_note({"对白偏长"}));
    const auto line = optimization_lines().at(0);
    EXPECT_EQ(line["request_count"], 2);
    EXPECT_TRUE(line["requests"][0].contains("validation_seconds"));
    // The validation time is recorded only for a candidate that passed its check, so its absence
    // marks the attempt that was rejected.
    EXPECT_FALSE(line["requests"][1].contains("validation_seconds"));
}

TEST_F(ScriptPipelineTest, AGreenCandidateReplacesAnImportedScriptAfterOneRequest) {
    const std::string lines = "林舟推开仓库的门，手电光照见墙上的暗格。\n暗格里传出三下敲击声。\n";
    std::string file;
    // The import splits the text at the episode headings and yields one script for each of the
    // project's five episodes.
    for (int i = 1; i <= 5; ++i) {
        file += "第" + std::to_string(i) + "集\n" + lines;
    }
    const auto imported = service.import_existing_scripts(project.ctx, file);
    ASSERT_EQ(imported.size(), 5u);
    // An imported script starts out as YELLOW with one issue, which is why it can be optimised
    // without guidance and why a GREEN candidate beats it.
    EXPECT_EQ(S::_quality_score(S::_revision_payload(imported[0])), (std::array<int, 4>{1, 1, 0, 0}));
    clients.push(legacy_answer());
    // A second answer is queued on purpose. If the loop did not stop at the GREEN candidate, the
    // extra request would succeed and the count below would reveal it.
    clients.push(legacy_answer());
    EXPECT_EQ(optimize().version_no, 2);
    EXPECT_EQ(clients.requests(), 1u);
}

// Here a client failure does leave a timing line, unlike in generation. The error appears twice,
// on the request that failed and on the whole run, where it follows the outcome as key 6 counting
// from zero.
TEST_F(ScriptPipelineTest, AClientFailureDuringOptimisationIsLogged) {
    save_version("YELLOW", Json::array({"对白偏长"}));
    clients.push_error("任务已停止。");
    EXPECT_THROW(optimize(), ScriptGenerationError);
    const auto line = optimization_lines().at(0);
    EXPECT_EQ(line["outcome"], "failed");
    EXPECT_EQ(line["error"], "任务已停止。");
    EXPECT_EQ(line["requests"][0]["succeeded"], false);
    EXPECT_EQ(line["requests"][0]["error"], "任务已停止。");
    EXPECT_EQ(keys_of(line)[6], "error");
}

TEST(ScriptQualityScore, ScoresAndStaleAdvisories) {
    auto doc = [](Json check, Json locations) {
        Json scenes = Json::array();
        for (const auto& l : locations) {
            scenes.push_back(Json{{"location", l}});
        }
        return Json{{"self_check", std::move(check)}, {"scenes", scenes}};
    };
    const std::string mixed = S::MIXED_PHYSICAL_LOCATION_ISSUE;
    // YELLOW gives the leading 1, and the three issue entries, one of them empty, count as 2. The
    // last two values are non-zero here, where one location joins two rooms, and 0 in the cases
    // below that have no scenes.
    EXPECT_EQ(
        S::_quality_score(doc(Json{{"risk_level", "YELLOW"}, {"issues", Json::array({" a ", "", mixed})}},
                              Json::array({"客厅/卧室", "客厅"}))),
        (std::array<int, 4>{1, 2, 1, 100}));
    // A document that is not an object and an unknown risk level both lead with 2, so unreadable
    // findings cannot outrank a YELLOW version.
    EXPECT_EQ(S::_quality_score(Json("text")), (std::array<int, 4>{2, 0, 0, 0}));
    EXPECT_EQ(S::_quality_score(doc(Json{{"risk_level", "PURPLE"}}, Json::array())),
              (std::array<int, 4>{2, 0, 0, 0}));

    // Both issues are advisories that the local checks add, and the second is still recognised
    // with its leading space. Once they are gone and the decision question is blank, nothing
    // supports YELLOW and the risk drops to GREEN.
    Json d = doc(Json{{"risk_level", "YELLOW"},
                      {"issues", Json::array({mixed, " 口播内容偏少，可能撑不起目标时长。"})},
                      {"decision_question", " "}},
                 Json::array());
    S::_clear_stale_local_advisories(d);
    EXPECT_EQ(d["self_check"]["risk_level"], "GREEN");
    EXPECT_EQ(d["self_check"]["issues"], Json::array());
    // The same advisory with a real question keeps its YELLOW, because a person still has to
    // decide something.
    Json q = doc(
        Json{{"risk_level", "YELLOW"}, {"issues", Json::array({mixed})}, {"decision_question", "要改吗？"}},
        Json::array());
    S::_clear_stale_local_advisories(q);
    EXPECT_EQ(q["self_check"]["risk_level"], "YELLOW");
    Json odd = Json::array();
    S::_clear_stale_local_advisories(odd); // any shape, no failure
}

// ---- the story archive wait --------------------------------------------------------------------

class ScriptArchiveWaitTest : public ::testing::Test {
protected:
    // The archive row says RUNNING and the lock member is already held by then, since members are
    // built before SetUp() runs. Together they look like another request at work on the archive.
    void SetUp() override { project.add_ready_archive("RUNNING"); }

    void set_archive_status(const std::string& status) {
        project.write([&](db::Connection& c) {
            db::execute(c, "UPDATE story_source_archives SET status = ?", status);
        });
    }

    ScriptProject project{1};
    FakeClients clients;
    // Has to stay below project, whose path it needs while it is being constructed.
    HeldArchiveLock lock{project.archive_lock_path()};
    std::vector<std::string> statuses;
    int sleeps = 0;

    db::StoryContextProfile prepare(S& service, CancelFlag stop = nullptr) {
        return service.prepare_story_context(
            project.ctx, KEY, MODEL, PROVIDER, [&](const std::string& s) { statuses.push_back(s); }, stop);
    }
};

TEST_F(ScriptArchiveWaitTest, AReadyArchiveIsReusedAfterTheWait) {
    ASSERT_TRUE(lock.locked());
    S::Options o = project.options(clients);
    // The sleep callback plays the other request. It runs on the test's own thread between two
    // looks at the archive, so the change happens at a known moment without a second thread.
    o.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(5));
        ++sleeps;
        set_archive_status("READY");
        lock.release();
    };
    S service(std::move(o));
    const auto profile = prepare(service);
    EXPECT_EQ(profile.version_no, 1);
    EXPECT_EQ(sleeps, 1); // looked at once at once, then after one pause
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "本剧全书理解档案正在其他请求中建立，当前集将在后台等待并复用结果……"),
              statuses.end());
}

TEST_F(ScriptArchiveWaitTest, ARefusalWhileReadingTheReadyArchiveKeepsTheWaitGoing) {
    // Another episode still holds the lock when the archive turns READY.
    S::Options o = project.options(clients);
    o.sleep = [&](std::chrono::milliseconds) {
        // The first pause sets READY but keeps the lock, so the next look finds a finished archive
        // and is still refused. That refusal must count as waiting and not as an error; the second
        // pause releases the lock, which gives two sleeps in all.
        if (++sleeps == 1) {
            set_archive_status("READY");
        } else {
            lock.release();
        }
    };
    S service(std::move(o));
    EXPECT_EQ(prepare(service).version_no, 1);
    EXPECT_EQ(sleeps, 2);
}

// Two ways for the wait to give up with the same error type: a FAILED archive ends it before the
// first pause, and a RUNNING one ends it when the time limit is over.
TEST_F(ScriptArchiveWaitTest, AFailedArchiveOrTheDeadlineRaiseTheBusyError) {
    S::Options o = project.options(clients);
    o.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    set_archive_status("FAILED");
    // The options are passed without std::move because they are changed and used again for the
    // second service.
    S failing(o);
    EXPECT_THROW(prepare(failing), ArchiveAlreadyRunningError);
    EXPECT_EQ(sleeps, 0);

    set_archive_status("RUNNING");
    o.context_wait = std::chrono::milliseconds(20);
    o.sleep = [&](std::chrono::milliseconds) {
        ++sleeps;
        // Really sleeps for 2 ms, so the 20 ms limit is reached by waiting and not by a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    S waiting(o);
    EXPECT_EQ(error_of([&] { prepare(waiting); }), "当前项目已有建档请求正在运行，未重复调用 API。");
    EXPECT_GT(sleeps, 0);
}

TEST_F(ScriptArchiveWaitTest, AStopEndsTheWait) {
    S::Options o = project.options(clients);
    CancelFlag stop = make_cancel_flag();
    // The flag is raised during a pause. The lock stays held and the archive stays RUNNING, so
    // only the stop can explain the message that follows.
    o.sleep = [&](std::chrono::milliseconds) { stop->store(true); };
    S service(std::move(o));
    EXPECT_EQ(error_of([&] { prepare(service, stop); }), "剧本生成任务已停止。");
}

TEST_F(ScriptArchiveWaitTest, AnEpisodeOfABatchTakesTheBatchsStoryContextWithoutWaiting) {
    // The archive is being built elsewhere: alone, the episode would wait for it (above); in a batch
    // the context the batch prepared before its first episode serves every episode.
    S::Options o = project.options(clients);
    o.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    S service(std::move(o));
    const std::string profile_id = project.add_profile();
    // The series takes the whole profile row, read back from the database, and hands it to each
    // episode in place of a lookup through the archive.
    const ScriptSeriesInputs series(project.write([&](db::Connection& c) {
        return *db::query_one<db::StoryContextProfile>(c, "WHERE id = ?", profile_id);
    }));
    // Two rounds with the same series object show that the first episode does not use it up. Each
    // saved version must be linked to the batch's profile exactly once.
    for (int round = 0; round < 2; ++round) {
        clients.push(legacy_answer());
        const auto rev =
            service.generate_episode(project.ctx, 1, KEY, MODEL, PROVIDER, false, {}, nullptr, &series);
        EXPECT_EQ(project.count("SELECT COUNT(*) FROM episode_script_context_links WHERE "
                                "episode_script_revision_id = '" +
                                rev.id + "' AND story_context_profile_id = '" + profile_id + "'"),
                  1);
    }
    EXPECT_EQ(sleeps, 0);
}

// ---- inputs ------------------------------------------------------------------------------------

class ScriptInputsTest : public ::testing::Test {
protected:
    ScriptProject project{5};
    FakeClients clients;
    S service{project.options(clients)};
    // A profile is added directly, without an archive, because _save() needs a profile id to link
    // the version to.
    std::string profile_id = project.add_profile();

    // A version of episode 4 whose ledger names `marker`.
    void version(int number, const std::string& status, const std::string& risk, const std::string& marker) {
        // The marker and the risk are set after the check, so the stored ledger can be told apart
        // by its location. The status is changed by SQL afterwards, since _save() takes none.
        Json doc = S::_normalize_result_shape(legacy_answer(), project.plan(4));
        S::_validate_and_check(doc, ScriptProject::chapter_text(4), 60, 45, 75);
        doc["continuity_ledger"]["location"] = marker;
        doc["self_check"]["risk_level"] = risk;
        const auto rev = service._save(project.ctx, project.plan(4), MODEL, "1.0.0", 60, profile_id, doc);
        // Guards the numbering the tests rely on: versions have to be created in the order 1, 2, 3
        // and so on.
        ASSERT_EQ(rev.version_no, number);
        project.write([&](db::Connection& c) {
            db::execute(c, "UPDATE episode_script_revisions SET status = ? WHERE id = ?", status, rev.id);
        });
    }
    Json ledger_for_5(bool drafts) { return service._load_inputs(project.ctx, 5, drafts).previous_ledger; }
};

// Episode 1 has no predecessor, and episode 5 has none with a script at first, so both give null.
// With drafts allowed, version 2 (YELLOW) is chosen over the newer version 3 because RED drafts
// are skipped; without drafts the result stays null until one is approved.
TEST_F(ScriptInputsTest, PreviousLedgersComeFromApprovedOrUsableDrafts) {
    EXPECT_TRUE(service._load_inputs(project.ctx, 1).previous_ledger.is_null());
    EXPECT_TRUE(ledger_for_5(true).is_null());
    version(1, "DRAFT", "RED", "红色草稿");
    version(2, "DRAFT", "YELLOW", "可用草稿");
    version(3, "DRAFT", "RED", "更新的红色草稿");
    EXPECT_TRUE(ledger_for_5(false).is_null());
    EXPECT_EQ(ledger_for_5(true)["location"], "可用草稿");
    project.write([&](db::Connection& c) {
        db::execute(c, "UPDATE episode_script_revisions SET status = 'APPROVED' WHERE version_no = 2");
    });
    // A newer GREEN draft does not displace the approved version, even when drafts are allowed.
    version(4, "DRAFT", "GREEN", "更新的草稿");
    EXPECT_EQ(ledger_for_5(false)["location"], "可用草稿");
    EXPECT_EQ(ledger_for_5(true)["location"], "可用草稿");
}

TEST_F(ScriptInputsTest, SourceSlicesAndNeighbours) {
    // The plan runs from character 4 of chapter 3 to character 6 of chapter 5. The source is thus
    // the tail of chapter 3, all of chapter 4 and the first 6 characters of chapter 5, while the
    // pieces cut off at both ends become the neighbour context.
    project.add_plan(6, 3, 5, 4, 6);
    const EpisodeInputs in = service._load_inputs(project.ctx, 6);
    const std::string c3 = ScriptProject::chapter_text(3);
    const std::string c4 = ScriptProject::chapter_text(4);
    const std::string c5 = ScriptProject::chapter_text(5);
    EXPECT_EQ(in.source_text, text::substr(c3, 4) + "\n" + c4 + "\n" + text::left(c5, 6));
    EXPECT_EQ(in.neighbor_context,
              "前文衔接：" + text::left(c3, 4) + "\n后文衔接：" + text::trim(text::substr(c5, 6)));
    EXPECT_FALSE(in.analysis.has_value());

    auto chapter = [](const std::string& t) {
        db::SourceChapter c;
        c.raw_text = t;
        return c;
    };
    db::EpisodePlan p;
    p.source_start_offset = 200;
    // One space, 198 letters and one space make exactly 200 characters, the start offset, and
    // trimming leaves 198. The chapter ends at 210, the end offset, so nothing follows and the
    // second part is left out completely.
    const std::string head = " " + std::string(198, 'a') + " ";
    p.source_end_offset = 210;
    EXPECT_EQ(S::_neighbor_context({chapter(head + "0123456789")}, p), "前文衔接：" + std::string(198, 'a'));
    // With 700 characters in front of the episode, the context is cut to 500.
    p.source_start_offset = 700;
    p.source_end_offset = 700;
    EXPECT_EQ(S::_neighbor_context({chapter(std::string(700, 'b'))}, p),
              "前文衔接：" + std::string(500, 'b'));
}

TEST_F(ScriptInputsTest, AnAnalysisOlderThanThePlanIsDropped) {
    const db::EpisodePlan plan = project.plan(2);
    auto add_analysis = [&](UtcTime updated) {
        project.write([&](db::Connection& c) {
            // Clears the earlier row first, so the second call tests the older analysis alone.
            db::execute(c, "DELETE FROM episode_ai_analyses");
            db::EpisodeAiAnalysis a;
            a.id = new_id("ANA");
            a.project_id = project.ctx.project_id;
            a.episode_plan_id = plan.id;
            a.model = MODEL;
            a.display_title = "分析标题";
            a.visual_highlights_json = "[]";
            a.source_evidence_json = "[]";
            a.updated_at = updated;
            db::insert(c, a);
        });
    };
    add_analysis(plan.updated_at + std::chrono::seconds(5));
    EXPECT_EQ(service._load_inputs(project.ctx, 2).analysis->display_title, "分析标题");
    // Five seconds older than the plan is enough to drop the analysis: it describes boundaries
    // that may since have moved.
    add_analysis(plan.updated_at - std::chrono::seconds(5));
    EXPECT_FALSE(service._load_inputs(project.ctx, 2).analysis.has_value());
}

// ---- the system's client -----------------------------------------------------------------------

TEST(ScriptPipelineClient, TheDefaultClientStreamsOneAttemptOnTheRoute) {
    test::FakeTextModelService fake;
    EnvGuard host("PELMORA_HOST_DEEPSEEK", fake.base_url());
    // Keeps a system proxy from catching the request meant for the local fake server.
    EnvGuard proxy("PELMORA_USE_SYSTEM_PROXY", "0");
    EnvGuard pipeline(S::PIPELINE_ENV, "legacy");
    ScriptProject project{1};
    project.add_ready_archive();
    // No client is supplied here, so the service uses its own, and the request really travels over
    // HTTP to the fake server.
    S::Options o;
    o.rule_packs = local_rule_packs();
    S service(std::move(o));
    fake.enqueue(test::FakeReply::chat_stream({json_text::dumps(legacy_answer())}));
    const auto rev = service.generate_episode(project.ctx, 1, KEY, MODEL, PROVIDER);
    EXPECT_EQ(rev.version_no, 1);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = requests[0].json();
    EXPECT_EQ(body["stream"], true);
    // The limit of 5000 that the fake clients saw on the legacy request arrives in the HTTP body
    // as max_tokens.
    EXPECT_EQ(body["max_tokens"], 5000);
    const Json line = project.log_lines(S::GENERATION_TIMING_FILE).at(0);
    EXPECT_EQ(line["requests"][0]["succeeded"], true);
    EXPECT_GT(line["requests"][0]["output_chars"].get<int>(), 0);
}

} // namespace zorvan::pipeline_test
