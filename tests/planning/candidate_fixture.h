#pragma once

// A project ready for AI planning (requirement, authorised novel, adopted scheme) and the tools to stage
// candidates over its planning blocks, script the text model in-process or point the real client at the
// loopback fake.

#include "core/files.h"
#include "core/json_text.h"
#include "fakes/fake_text_model.h"
#include "planning/planning_fixture.h"
#include "platform/settings_store.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_plan_service.h"
#include "services/planning/episode_plan_service.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// A text client that answers from a script; each step either returns an answer or throws.
class ScriptedClient : public TextModelClient {
public:
    using Step = std::function<Json(const std::string& system, const std::string& user)>;

    std::optional<std::string> route_provider;
    std::optional<std::string> route_model;

    void then_answer(Json answer) {
        std::lock_guard<std::mutex> guard(lock_);
        steps_.push_back([answer](const std::string&, const std::string&) { return answer; });
    }
    void then(Step step) {
        std::lock_guard<std::mutex> guard(lock_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> user_prompts() const {
        std::lock_guard<std::mutex> guard(lock_);
        return users_;
    }
    std::vector<std::string> system_prompts() const {
        std::lock_guard<std::mutex> guard(lock_);
        return systems_;
    }

    Json generate(const std::string& system, const std::string& user) override {
        Step step;
        {
            std::lock_guard<std::mutex> guard(lock_);
            systems_.push_back(system);
            users_.push_back(user);
            if (steps_.empty()) {
                throw ScriptGenerationError("脚本已用完");
            }
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        return step(system, user);
    }
    std::optional<std::string> provider() const override { return route_provider; }
    std::optional<std::string> model() const override { return route_model; }

private:
    mutable std::mutex lock_;
    std::deque<Step> steps_;
    std::vector<std::string> systems_;
    std::vector<std::string> users_;
};

// A client factory that records each request and hands out the given client (shared, so the test keeps
// reading it).
struct RecordingFactory {
    std::shared_ptr<std::vector<PlanningClientRequest>> requests =
        std::make_shared<std::vector<PlanningClientRequest>>();
    std::function<std::unique_ptr<TextModelClient>(const PlanningClientRequest&)> build;

    PlanningClientFactory factory() const {
        auto seen = requests;
        auto make = build;
        return [seen, make](const PlanningClientRequest& request) {
            seen->push_back(request);
            return make(request);
        };
    }
};

// Forwards to a shared client so that a factory can hand the same one out and the test can read it.
class SharedClient : public TextModelClient {
public:
    explicit SharedClient(std::shared_ptr<TextModelClient> inner) : inner_(std::move(inner)) {}
    Json generate(const std::string& s, const std::string& u) override { return inner_->generate(s, u); }
    std::optional<std::string> provider() const override { return inner_->provider(); }
    std::optional<std::string> model() const override { return inner_->model(); }

private:
    std::shared_ptr<TextModelClient> inner_;
};

// The real client of the system, its waits shrunk for tests.
inline std::unique_ptr<TextModelClient> real_client(const PlanningClientRequest& r) {
    ScriptGenerationTimings timings;
    timings.scale = 0.01;
    timings.poll_interval = std::chrono::milliseconds(10);
    timings.sleep = [](double) {};
    return std::make_unique<ScriptGenerationTextClient>(std::make_unique<ScriptGenerationClient>(
        r.provider, r.api_key, r.model, r.schema, r.options, timings));
}

// The loopback fake text model as the host of `provider`, with a private settings file and no proxy.
class FakeRoute {
public:
    explicit FakeRoute(const std::string& provider) {
        settings_store::set_file_for_tests(settings_.path() / "settings.ini");
        std::string upper = provider;
        for (auto& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        env_.push_back(std::make_unique<EnvGuard>("PELMORA_HOST_" + upper, model.base_url()));
        env_.push_back(std::make_unique<EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
        }
    }
    ~FakeRoute() { settings_store::set_file_for_tests({}); }

    FakeTextModelService model;

private:
    TempDir settings_;
    std::vector<std::unique_ptr<EnvGuard>> env_;
};

// Equal documents whatever their key order (a refresh may move keys it rewrites).
inline bool same_document(const Json& a, const Json& b) {
    return json_text::dumps(a, json_text::Profile::canonical) ==
           json_text::dumps(b, json_text::Profile::canonical);
}

// A complete answer item over P numbers.
inline Json plan_item(int index, int start, int end) {
    Json e = Json::object();
    e["episode_index"] = index;
    e["title"] = fmt::format("第{}集标题", index);
    e["start_unit"] = fmt::format("P{:04d}", start);
    e["end_unit"] = fmt::format("P{:04d}", end);
    e["core_event"] = fmt::format("第{}集推进", index);
    e["opening_hook"] = fmt::format("第{}集的敲门声", index);
    e["ending_suspense"] = fmt::format("第{}集的悬念", index);
    e["episode_goal"] = "找到真相";
    e["core_conflict"] = "林舟与管家";
    e["must_keep_events"] = Json::array();
    e["character_state_change"] = "林舟由犹豫转为坚定";
    e["mid_escalation"] = "管家阻拦";
    e["turning_point"] = "旧信现身";
    e["stage_result"] = "拿到信";
    e["handoff_to_next"] = "追查写信人";
    e["boundary_reason"] = "事件完整";
    e["boundary_risk"] = "无";
    return e;
}

// An answer of consecutive episodes over the given (first, last) block ranges.
inline Json plan_answer(const std::vector<std::pair<int, int>>& ranges) {
    Json items = Json::array();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        items.push_back(plan_item(static_cast<int>(i) + 1, ranges[i].first, ranges[i].second));
    }
    return Json{{"episodes", std::move(items)}};
}

// `n` consecutive one-block ranges, or ranges of `size` blocks.
inline std::vector<std::pair<int, int>> ranges_of(int n, int size = 1) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(i * size + 1, (i + 1) * size);
    }
    return out;
}

class CandidateTest : public PlanningTest {
protected:
    using S = EpisodePlanService;

    // `chapters` chapters of `sentences` sentences each (one planning block per sentence), requirement,
    // rights over all of them and scheme A with `episodes` target episodes of 60 s.
    void ready(int chapters, int sentences, int episodes) {
        save_requirement();
        std::vector<std::pair<std::string, std::string>> novel;
        for (int c = 1; c <= chapters; ++c) {
            std::string body;
            for (int s = 1; s <= sentences; ++s) {
                body += fmt::format("林舟在第{}章第{}段推开旧门，看见新的线索。", c, s);
            }
            novel.emplace_back(fmt::format("第{}章", c), body);
        }
        add_novel(novel);
        authorize(1, chapters);
        AdaptationAnalysisService().assess(ctx);
        AdaptationPlanService().select(ctx, "A");
        set_target(episodes);
    }

    void set_target(int episodes, int seconds = 60) {
        exec(fmt::format(
            "UPDATE adaptation_plan_selections SET target_episode_count = {0}, episode_count = {0}, "
            "episode_duration_seconds = {1}, total_duration_seconds = {2}",
            episodes, seconds, episodes * seconds));
    }

    std::vector<PlanningBlock> blocks() const {
        const PlanningInputs inputs = S::_planning_inputs(ctx);
        auto units = S::_build_story_units(inputs.chapters);
        S::_attach_capacity_profiles(units, inputs.requirement ? &*inputs.requirement : nullptr);
        return S::_build_ai_planning_blocks(units);
    }

    // Normalised, timed and beat-completed drafts over the ranges, as a planning run leaves them.
    Json drafts_for(const Json& answer) const {
        const PlanningInputs inputs = S::_planning_inputs(ctx);
        const db::Requirement* req = inputs.requirement ? &*inputs.requirement : nullptr;
        const auto b = blocks();
        const int n = static_cast<int>(answer["episodes"].size());
        Json drafts = S::_normalize_ai_drafts(answer, b, n, req, &inputs.selection);
        S::_validate_source_distribution(drafts, b, n, req, &inputs.selection);
        S::_attach_adaptation_beat_plans(drafts, b, req, &inputs.selection);
        return drafts;
    }

    Json stage(const std::vector<std::pair<int, int>>& ranges) {
        return S::_save_pending_candidate(ctx, drafts_for(plan_answer(ranges)), "bailian", "qwen-test", "");
    }

    std::filesystem::path candidate_file() const { return S::candidate_path(ctx); }

    Json file_json() const { return json_text::loads(files::read_bytes(candidate_file())); }

    void put_file(const Json& document) const { files::atomic_write_json(candidate_file(), document); }
    void put_text(const std::string& text) const { files::write_bytes(candidate_file(), text); }

    // The file's inode: a rename-replace gives a new one.
    static ino_t inode_of(const std::filesystem::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

} // namespace zorvan::test
