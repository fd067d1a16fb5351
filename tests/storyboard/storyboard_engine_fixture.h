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
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "support/storyboard_model_answers.h"
#include "support/storyboard_script_fixture.h"
#include "support/storyboard_scripted_model.h"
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
    Json dossier_workspace() { return storyboard_dossier_workspace(adaptation().revision_id); }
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

    S engine() { return S(scripted_client_factory(model)); }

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
        return scripted_storyboard_answer(request, script_of(request), current_duration);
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
