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
#include "support/storyboard_model_answers.h"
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

    // The script a request names (else the first published one).
    const Json& script_of(const ModelRequest& request) const {
        auto found = scripts.find(request.episode);
        return found == scripts.end() ? scripts.begin()->second : found->second;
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
            return storyboard_batch_answer(script, request.units, current_duration);
        }
        if (request.kind == "unit" && !request.units.empty()) {
            return Json{{"episode_title", "旧钥匙"},
                        {"units", Json::array({storyboard_unit_answer(script, request.units.front(),
                                                                      current_duration)})}};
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
