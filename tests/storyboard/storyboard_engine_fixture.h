#pragma once

// A project for the storyboard engine's own operations: approved scripts in the ADAPTATION layer and
// workspaces in the PRODUCTION layer, stored through StoryDossierService, and an engine whose text
// clients come from a scripted model that answers by the request's content (pooled requests arrive in
// any order). The default answers follow the approved script beat by beat, so that every unit passes
// the local checks.

#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/storyboard/visual_style_preference_service.h"
#include "support/storyboard_script_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

using S = StoryboardAssetService;

// One request as the scripted model saw it.
struct ModelRequest {
    // "dossier", "plan", "batch", "unit", "patch" or "repair".
    std::string kind;
    storyboard::TextClientSpec spec;
    std::string system_prompt;
    std::string user_prompt;
    std::vector<std::filesystem::path> images;
    // The unit indices the request asks for (a plan and a dossier: none).
    std::vector<long long> units;
    // The episode the prompt names (0 for none).
    long long episode = 0;
};

// The approved fixture script with another target duration (0 removes it).
inline Json engine_script(long long target_seconds, long long episode_index = 1) {
    Json script = storyboard_script();
    script["episode_index"] = episode_index;
    if (target_seconds > 0) {
        script["estimated_duration_seconds"] = target_seconds;
    } else {
        script.erase("estimated_duration_seconds");
    }
    return script;
}

// A unit answer that shows the given beats in order, `segments` shots over `seconds`.
inline Json unit_answer_for(const Json& script, const std::vector<std::string>& beat_ids, double seconds,
                            std::size_t segments = 0) {
    const Json ledger = S::_script_beat_ledger(script);
    std::vector<Json> rows;
    for (const auto& id : beat_ids) {
        for (const auto& row : ledger) {
            if (row["beat_id"] == id) {
                rows.push_back(row);
            }
        }
    }
    if (segments == 0) {
        segments = std::max<std::size_t>(1, rows.size());
    }
    Json list = Json::array();
    const double step = seconds / static_cast<double>(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        const Json& row =
            rows.empty() ? Json::object() : rows[std::min(i * rows.size() / segments, rows.size() - 1)];
        const std::string content = row.value("content", std::string("画面继续"));
        const std::string type = row.value("type", std::string("ACTION"));
        const std::string speaker = row.value("speaker", std::string());
        std::string audio = "环境声";
        if (type == "DIALOGUE") {
            audio = speaker + "：" + content;
        } else if (type == "NARRATION") {
            audio = "旁白：" + content;
        }
        const double start = py::round_digits(step * static_cast<double>(i), 1);
        const double end =
            i + 1 == segments ? seconds : py::round_digits(step * static_cast<double>(i + 1), 1);
        list.push_back(Json{{"start_sec", start},
                            {"end_sec", end},
                            {"image", type == "DIALOGUE" ? speaker + "开口说话，" + content : content},
                            {"action", content},
                            {"camera", "中景稳定跟拍"},
                            {"audio", audio},
                            {"performance", "自然"},
                            {"source_beat_ids", Json::array({row.value("beat_id", std::string())})}});
    }
    return Json{{"title", "镜头"},
                {"opening_continuity", "承接上一单元"},
                {"ending_continuity", "留下稳定尾帧"},
                {"time_and_light", "夜，室内灯光"},
                {"segments", std::move(list)},
                {"asset_bindings", Json::array()},
                {"negative_constraints", Json::array()}};
}

// The model's side: `respond` is asked for every request (after it was recorded); the default answers
// the visual dossier, a plan and units from the fixture's own plan.
class ScriptedModel {
public:
    using Responder = std::function<Json(const ModelRequest&)>;

    std::vector<ModelRequest> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::vector<ModelRequest> of_kind(const std::string& kind) const {
        std::vector<ModelRequest> out;
        for (auto& request : requests()) {
            if (request.kind == kind) {
                out.push_back(request);
            }
        }
        return out;
    }
    std::size_t clients_made() const {
        std::lock_guard<std::mutex> guard(lock_);
        return clients_;
    }

    Responder respond;

    Json answer(ModelRequest request) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
        }
        if (request.spec.options.status_callback) {
            request.spec.options.status_callback("请求已发送");
        }
        return respond(request);
    }
    void count_client() {
        std::lock_guard<std::mutex> guard(lock_);
        ++clients_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ModelRequest> requests_;
    std::size_t clients_ = 0;
};

// The unit indices of a unit or batch request, read from its user prompt.
inline std::vector<long long> requested_units(const std::string& kind, const std::string& user_prompt) {
    std::vector<long long> units;
    if (kind == "batch") {
        const std::string marker = "【分镜任务卡】";
        auto at = user_prompt.find(marker);
        if (at != std::string::npos) {
            auto end = user_prompt.find('\n', at);
            Json tasks = json_text::loads(user_prompt.substr(at + marker.size(), end - at - marker.size()));
            for (const auto& task : tasks) {
                units.push_back(task["unit_index"].get<long long>());
            }
        }
    } else {
        static const text::Regex head("【当前单元】第(\\d+)/");
        if (auto m = head.search(user_prompt)) {
            units.push_back(std::stoll(m->str(1)));
        }
    }
    return units;
}

class ScriptedClient : public TextModelClient {
public:
    ScriptedClient(std::shared_ptr<ScriptedModel> model, storyboard::TextClientSpec spec)
        : model_(std::move(model)), spec_(std::move(spec)) {}
    Json generate(const std::string& system_prompt, const std::string& user_prompt) override {
        return generate_with_images(system_prompt, user_prompt, {});
    }
    Json generate_with_images(const std::string& system_prompt, const std::string& user_prompt,
                              const std::vector<std::filesystem::path>& images) override {
        ModelRequest request;
        request.spec = spec_;
        request.system_prompt = system_prompt;
        request.user_prompt = user_prompt;
        request.images = images;
        const Json& schema = spec_.schema;
        if (schema == S::PLAN_SCHEMA()) {
            request.kind = "plan";
        } else if (schema == S::VISUAL_DOSSIER_SCHEMA()) {
            request.kind = "dossier";
        } else if (schema == S::_unit_optimization_patch_schema()) {
            request.kind = "patch";
        } else if (schema == S::_fast_10s_batch_schema(Json(2)) ||
                   schema == S::_fast_10s_batch_schema(Json(3))) {
            request.kind = "batch";
        } else {
            request.kind = text::starts_with(user_prompt, "你刚才返回的") ? "repair" : "unit";
        }
        request.units = requested_units(request.kind, user_prompt);
        static const text::Regex episode("【当前集】第(\\d+)集");
        if (auto m = episode.search(user_prompt)) {
            request.episode = std::stoll(m->str(1));
        }
        return model_->answer(std::move(request));
    }
    bool accepts_reference_images() const override { return true; }
    std::optional<std::string> provider() const override { return spec_.provider; }
    std::optional<std::string> model() const override { return spec_.model; }

private:
    std::shared_ptr<ScriptedModel> model_;
    storyboard::TextClientSpec spec_;
};

class StoryboardEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard no_rules_env{RulePackService::ENV_NAME, std::nullopt};
    ProjectContext ctx = ProjectService().create_project(dir.path(), "旧钥匙");
    StoryDossierService dossier_service;
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    // The scripts published last, by episode index.
    std::map<long long, Json> scripts;
    std::vector<std::pair<int, std::string>> progress;
    std::vector<std::string> statuses;
    std::vector<Json> ready_units;
    std::mutex callback_lock;

    void SetUp() override {
        model->respond = [this](const ModelRequest& request) { return default_answer(request); };
    }

    // Publishes the approved scripts (ORIGINAL first, so that core runs find their layers).
    void publish(const std::vector<Json>& episodes) {
        if (!dossier_service.get_active_snapshot(ctx)["ORIGINAL"]) {
            dossier_service.create_revision(ctx, "ORIGINAL", {{"record_type", "ORIGINAL_FACTS"}}, "原著", {},
                                            true);
        }
        scripts.clear();
        Json list = Json::array();
        for (const auto& script : episodes) {
            scripts[script["episode_index"].get<long long>()] = script;
            list.push_back(script);
        }
        dossier_service.create_revision(ctx, "ADAPTATION",
                                        {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", list}},
                                        "确认完整漫剧剧本", {}, true);
    }

    // A workspace holding the fixture's visual dossier and library (so that no dossier request is made).
    Json dossier_workspace() {
        const Json dossier = storyboard_visual_dossier();
        Json workspace = S::_new_workspace(adaptation().revision_id);
        workspace["asset_rule_pack_id"] = "asset_extraction";
        workspace["asset_rule_pack_version"] = "1.0.0";
        workspace["visual_style_mode"] = "AUTO";
        workspace["visual_style_signature"] = VisualStylePreferenceService::signature("AUTO", "");
        workspace["visual_world_dossier"] = dossier;
        workspace["asset_library"] = S::_master_asset_library(dossier);
        workspace["asset_catalog"] = S::_organize_asset_catalog(workspace);
        return workspace;
    }
    void store_workspace(const Json& workspace) {
        dossier_service.create_revision(ctx, "PRODUCTION", workspace, "测试工作区", {}, true);
    }

    DossierLayerSnapshot adaptation() { return *dossier_service.get_active_snapshot(ctx)["ADAPTATION"]; }
    std::optional<DossierLayerSnapshot> production() {
        return dossier_service.get_active_snapshot(ctx)["PRODUCTION"];
    }
    int production_version() {
        auto layer = production();
        return layer ? layer->version_no : 0;
    }

    S engine() {
        std::shared_ptr<ScriptedModel> shared = model;
        return S([shared](const storyboard::TextClientSpec& spec) -> std::unique_ptr<TextModelClient> {
            shared->count_client();
            return std::make_unique<ScriptedClient>(shared, spec);
        });
    }

    StoryboardGenerateOptions options(int duration = 10, std::string pack = "doubao_storyboard_10s") {
        StoryboardGenerateOptions o;
        o.api_key = "sk-test";
        o.model = "qwen-plus";
        o.provider = "bailian";
        o.duration_seconds = duration;
        o.rule_pack_id = std::move(pack);
        o.progress_callback = [this](int percent, const std::string& text) {
            std::lock_guard<std::mutex> guard(callback_lock);
            progress.emplace_back(percent, text);
        };
        o.status_callback = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(callback_lock);
            statuses.push_back(line);
        };
        o.unit_ready_callback = [this](const Json& unit) {
            std::lock_guard<std::mutex> guard(callback_lock);
            ready_units.push_back(unit);
        };
        return o;
    }

    std::vector<int> percents() const {
        std::vector<int> out;
        for (const auto& [percent, text] : progress) {
            out.push_back(percent);
        }
        return out;
    }

    std::vector<db::CoreRun> runs(const std::string& core = "STORYBOARD") {
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::query<db::CoreRun>(c, "WHERE core_type = ? ORDER BY created_at, rowid", core);
        });
    }
    std::vector<db::StoryDossierRevision> production_revisions() {
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::query<db::StoryDossierRevision>(c, "WHERE layer_type = ? ORDER BY version_no",
                                                       std::string("PRODUCTION"));
        });
    }
    std::string project_status() {
        return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::get_by_id<db::Project>(c, ctx.project_id)->project_status;
        });
    }
    void set_project_status(const std::string& status) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?", status, ctx.project_id);
        });
    }

    // The saved episode of that index in the active workspace.
    Json saved_episode(int episode_index = 1) {
        auto layer = production();
        if (!layer) {
            return Json();
        }
        for (const auto& episode : layer->content.value("episodes", Json::array())) {
            if (episode["episode_index"] == episode_index) {
                return episode;
            }
        }
        return Json();
    }

    // The plan the engine builds locally for a script, as the default answers read it.
    static Json local_plan(const Json& script, int duration) {
        Json plan =
            S::_normalize_coverage_plan(S::_local_coverage_result(script, duration), script, duration, 1, 30);
        auto schedule = S::_unit_duration_schedule(S::_script_target_duration(script), duration);
        for (std::size_t i = 0; i < schedule.size() && i < plan["coverage_items"].size(); ++i) {
            plan["coverage_items"][i]["duration_seconds"] = schedule[i];
        }
        return plan;
    }

    // The script a request names (else the first published one).
    const Json& script_of(const ModelRequest& request) const {
        auto found = scripts.find(request.episode);
        return found == scripts.end() ? scripts.begin()->second : found->second;
    }

    // The answer for unit `index` of the script at `duration`, following the local plan.
    Json unit_answer(const Json& script, long long index, int duration) {
        const Json plan = local_plan(script, duration);
        for (const auto& item : plan["coverage_items"]) {
            if (item["unit_index"] == index) {
                std::vector<std::string> beats = item["source_beat_ids"].get<std::vector<std::string>>();
                const double seconds = item["duration_seconds"].get<double>();
                return unit_answer_for(script, beats, seconds, duration == 30 && seconds >= 20 ? 4 : 0);
            }
        }
        return unit_answer_for(script, {}, duration);
    }

    int current_duration = 10;

    Json default_answer(const ModelRequest& request) {
        if (request.kind == "dossier") {
            return storyboard_visual_dossier();
        }
        const Json& script = script_of(request);
        if (request.kind == "plan") {
            return S::_local_coverage_result(script, current_duration);
        }
        if (request.kind == "batch") {
            Json units = Json::array();
            for (long long index : request.units) {
                Json unit = unit_answer(script, index, current_duration);
                unit["unit_index"] = index;
                units.push_back(std::move(unit));
            }
            return Json{{"episode_title", "旧钥匙"}, {"units", std::move(units)}};
        }
        if (request.kind == "unit" && !request.units.empty()) {
            return Json{
                {"episode_title", "旧钥匙"},
                {"units", Json::array({unit_answer(script, request.units.front(), current_duration)})}};
        }
        throw RuntimeError("没有准备好的回答。");
    }

    // Runs generate_episode and returns its error text ("" on success).
    std::string run_episode(const StoryboardGenerateOptions& o, int episode_index = 1) {
        current_duration = o.duration_seconds;
        try {
            engine().generate_episode(ctx, episode_index, o);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

} // namespace zorvan::test
