#pragma once

// A scripted text model for the storyboard engine: clients made through the engine's client factory
// record every request (its kind and the units it asks for, read from the prompt, since pooled requests
// arrive in any order) and ask one responder for the answer. Beside it the default answers and the
// saved workspace that holds the fixture's visual dossier, so that a run makes no dossier request.

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "support/storyboard_model_answers.h"
#include "support/storyboard_script_fixture.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// One request as the scripted model saw it.
struct ModelRequest {
    // "dossier", "plan", "batch", "unit", "patch" or "repair".
    std::string kind;
    storyboard::TextClientSetup setup;
    std::string system_prompt;
    std::string user_prompt;
    std::vector<std::filesystem::path> images;
    // The unit indices the request asks for (a plan and a dossier: none).
    std::vector<long long> units;
    // The episode the prompt names (0 for none).
    long long episode = 0;
};

// The model's side: `respond` is asked for every request (after it was recorded), on the thread that
// sent it.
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
        if (request.setup.options.status_callback) {
            request.setup.options.status_callback("请求已发送");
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
    ScriptedClient(std::shared_ptr<ScriptedModel> model, storyboard::TextClientSetup setup)
        : model_(std::move(model)), setup_(std::move(setup)) {}
    Json generate(const std::string& system_prompt, const std::string& user_prompt) override {
        return generate_with_images(system_prompt, user_prompt, {});
    }
    Json generate_with_images(const std::string& system_prompt, const std::string& user_prompt,
                              const std::vector<std::filesystem::path>& images) override {
        using S = StoryboardAssetService;
        ModelRequest request;
        request.setup = setup_;
        request.system_prompt = system_prompt;
        request.user_prompt = user_prompt;
        request.images = images;
        const Json& schema = setup_.schema;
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
    std::optional<std::string> provider() const override { return setup_.provider; }
    std::optional<std::string> model() const override { return setup_.model; }

private:
    std::shared_ptr<ScriptedModel> model_;
    storyboard::TextClientSetup setup_;
};

// A client factory for the engine's constructor whose clients all talk to `model`.
inline storyboard::TextClientFactory scripted_client_factory(std::shared_ptr<ScriptedModel> model) {
    return [model](const storyboard::TextClientSetup& setup) -> std::unique_ptr<TextModelClient> {
        model->count_client();
        return std::make_unique<ScriptedClient>(model, setup);
    };
}

// What the model answers by default for a request about `script` at that unit duration: the fixture's
// visual dossier, the local plan, and units that follow the script beat by beat (so that every unit
// passes the local checks).
inline Json scripted_storyboard_answer(const ModelRequest& request, const Json& script, int duration) {
    using S = StoryboardAssetService;
    if (request.kind == "dossier") {
        return storyboard_visual_dossier();
    }
    if (request.kind == "plan") {
        return S::_local_coverage_result(script, duration);
    }
    if (request.kind == "batch") {
        return storyboard_batch_answer(script, request.units, duration);
    }
    if (request.kind == "unit" && !request.units.empty()) {
        return Json{
            {"episode_title", "旧钥匙"},
            {"units", Json::array({storyboard_unit_answer(script, request.units.front(), duration)})}};
    }
    throw RuntimeError("没有准备好的回答。");
}

// A storyboard workspace over that ADAPTATION revision holding the fixture's visual dossier and library
// (so that a run makes no dossier request).
inline Json storyboard_dossier_workspace(const std::string& adaptation_revision_id) {
    using S = StoryboardAssetService;
    const Json dossier = storyboard_visual_dossier();
    Json workspace = S::_new_workspace(adaptation_revision_id);
    workspace["asset_rule_pack_id"] = "asset_extraction";
    workspace["asset_rule_pack_version"] = "1.0.0";
    workspace["visual_style_mode"] = "AUTO";
    workspace["visual_style_signature"] = VisualStylePreferenceService::signature("AUTO", "");
    workspace["visual_world_dossier"] = dossier;
    workspace["asset_library"] = S::_master_asset_library(dossier);
    workspace["asset_catalog"] = S::_organize_asset_catalog(workspace);
    return workspace;
}

} // namespace zorvan::test
