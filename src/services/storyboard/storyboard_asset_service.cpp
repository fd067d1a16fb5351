#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/storyboard/assets/visual_style_preference_service.h"
#include "services/storyboard/generation/storyboard_request_telemetry.h"
#include "services/storyboard/workspace/episode_list_memo.h"

#include <exception>
#include <utility>

namespace zorvan {

namespace {

// The failure's message as the user sees it.
bool has_saved_dossier(const Json* current) {
    if (!current || !current->is_object()) {
        return false;
    }
    const Json& dossier = storyboard::Readers::_member(*current, "visual_world_dossier");
    if (!dossier.is_object()) {
        return false;
    }
    for (const char* key : {"characters", "locations", "props"}) {
        const Json& items = storyboard::Readers::_member(dossier, key);
        if (items.is_array() && !items.empty()) {
            return true;
        }
    }
    return false;
}

} // namespace

StoryboardAssetService::StoryboardAssetService(storyboard::TextClientFactory client_factory,
                                               Collaborators collaborators)
    : client_factory_(std::move(client_factory)),
      dossier_service_(collaborators.dossier_service ? std::move(collaborators.dossier_service)
                                                     : std::make_shared<StoryDossierService>()),
      rule_pack_service_(std::move(collaborators.rule_pack_service)),
      orchestrator_(std::move(collaborators.core_orchestrator)) {}

RulePackService& StoryboardAssetService::rule_pack_service() const {
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!rule_pack_service_) {
        rule_pack_service_ = std::make_shared<RulePackService>();
    }
    return *rule_pack_service_;
}

TriCoreOrchestrator& StoryboardAssetService::core_orchestrator() const {
    RulePackService& rule_packs = rule_pack_service();
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!orchestrator_) {
        // The rule-pack service is built by now; the ledger shares it and the dossier service.
        (void)rule_packs;
        orchestrator_ = std::make_shared<TriCoreOrchestrator>(dossier_service_, rule_pack_service_);
    }
    return *orchestrator_;
}

void StoryboardAssetService::_save_workspace(const ProjectContext& ctx, Json workspace,
                                             const std::string& change_summary,
                                             const std::optional<std::vector<std::string>>& sources,
                                             const std::string& base_revision_id) const {
    dossier_service_->create_revision(ctx, ::zorvan::dossier::PRODUCTION, std::move(workspace),
                                      change_summary, sources, true, base_revision_id);
}

std::string StoryboardAssetService::_save_tree(const ProjectContext& ctx,
                                               const storyboard::NodePtr& workspace,
                                               const std::string& change_summary,
                                               const std::string& base_revision_id) const {
    // Built from a shaped workspace by replacing parts with parts in the same shape.
    workspace->mark(storyboard::SHAPED_WORKSPACE);
    return dossier_service_
        ->create_revision(ctx, ::zorvan::dossier::PRODUCTION, workspace, change_summary, std::nullopt, true,
                          base_revision_id)
        .id;
}

void StoryboardAssetService::_carry_episode_list(const ProjectContext& ctx, const DossierTree& before,
                                                 const storyboard::NodePtr& after,
                                                 const std::string& revision_id) const {
    using storyboard::Node;
    using storyboard::Ref;
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::optional<std::string> scripts =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION);
    if (!scripts) {
        return;
    }
    std::optional<Json> rows = storyboard::read_episode_list_memo(ctx.root, {before.revision_id, *scripts});
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    if (!rows || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != new_list->items().size()) {
        return;
    }
    // Parts an edit did not replace are shared with the revision it read: only the others are read.
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        if (old_items[i] == new_items[i]) {
            continue;
        }
        const Ref was(old_items[i].get());
        const Ref now(new_items[i].get());
        const Json index = now["episode_index"].to_json();
        if (!was.is_object() || !now.is_object() ||
            !dossier_pieces::same_text(index, was["episode_index"].to_json())) {
            return; // the list would now tell other episodes
        }
        const auto number = py::read_int(index);
        if (!number || storyboard::position_of_indexed(Ref(new_list.get()), "episode_index", *number) != i) {
            return; // the listing reads the first episode of an index only
        }
        Json* row = storyboard::find_indexed(*rows, "episode_index", *number);
        if (!row) {
            continue; // an episode without a script is not listed
        }
        _set_listed_progress(*row, now);
    }
    storyboard::keep_episode_list_memo(ctx.root, {revision_id, *scripts}, std::move(*rows));
}

void StoryboardAssetService::_carry_episode_asset_index(const ProjectContext& ctx, const DossierTree& before,
                                                        const storyboard::NodePtr& after,
                                                        const std::string& revision_id,
                                                        bool same_assets) const {
    using storyboard::Node;
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::shared_ptr<const storyboard::EpisodeAssetIndex> kept =
        storyboard::read_episode_asset_index(ctx.root, before.revision_id);
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    if (!kept || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != kept->episodes.size() ||
        new_list->items().size() != kept->episodes.size()) {
        return;
    }
    // The episodes the edit did not replace are shared with the revision it read: their entries stay.
    auto carried = std::make_shared<storyboard::EpisodeAssetIndex>(*kept);
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    std::vector<std::size_t> replaced;
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        if (old_items[i] != new_items[i]) {
            replaced.push_back(i);
        }
    }
    if (same_assets) {
        for (const std::size_t i : replaced) {
            carried->episodes[i].text_bytes = new_items[i]->text_bytes();
            carried->episodes[i].refreshed = new_items[i]->marked(storyboard::REFRESHED_EPISODE);
        }
        storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
        return;
    }
    // An edit that reaches every episode (a bind of a master) indexes them beside each other.
    storyboard::parallel_for(replaced.size(), ctx.db_path, [&](std::size_t k) {
        carried->episodes[replaced[k]] = storyboard::index_episode(new_items[replaced[k]]);
    });
    storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
}

std::unique_lock<std::mutex> StoryboardAssetService::_lock_workspace_saves() {
    static std::mutex saves;
    return std::unique_lock<std::mutex>(saves);
}

void StoryboardAssetService::_edit_workspace(
    const ProjectContext& ctx,
    const std::function<WorkspaceChange(const std::shared_ptr<const DossierTree>&)>& change) const {
    const std::unique_lock<std::mutex> saving = _lock_workspace_saves();
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<const DossierTree> workspace = _shaped_workspace(ctx);
        const WorkspaceChange made = change(workspace);
        if (!made.root) {
            return;
        }
        if (auto& hook = workspace_save_hook_for_tests()) {
            hook();
        }
        std::string saved;
        try {
            saved = _save_tree(ctx, made.root, made.change_summary, workspace->revision_id);
        } catch (const StaleRevisionError&) {
            storyboard::release_in_background(std::move(workspace));
            if (attempt == EDIT_TRIES) {
                throw;
            }
            continue;
        }
        try {
            _carry_episode_list(ctx, *workspace, made.root, saved);
        } catch (const std::exception&) {
            // The list is worked out again when it is next read.
        }
        try {
            _carry_episode_asset_index(ctx, *workspace, made.root, saved, made.same_assets);
        } catch (const std::exception&) {
            // The index is worked out again when it is next needed.
        }
        // What the edit replaced is freed off its path.
        storyboard::release_in_background(std::move(workspace));
        return;
    }
}

StoryboardAssetService::SavedWorkspace
StoryboardAssetService::_saved_workspace(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree =
        dossier_service_->get_active_tree(ctx, ::zorvan::dossier::PRODUCTION);
    if (!tree) {
        return {};
    }
    return storyboard::read_pieces(ctx.db_path, [&] {
        SavedWorkspace saved{tree->revision_id, std::nullopt};
        if (_as_text(storyboard::Ref(tree->root.get())["record_type"].to_json()) == RECORD_TYPE) {
            saved.document = tree->root->to_json();
        }
        return saved;
    });
}

void StoryboardAssetService::_save_on_newest(const ProjectContext& ctx,
                                             const std::function<void(const SavedWorkspace*)>& save) const {
    const std::unique_lock<std::mutex> saving = _lock_workspace_saves();
    std::optional<SavedWorkspace> newest;
    for (int attempt = 1;; ++attempt) {
        try {
            save(newest ? &*newest : nullptr);
            return;
        } catch (const StaleRevisionError&) {
            if (attempt == EDIT_TRIES) {
                throw;
            }
        }
        newest = _saved_workspace(ctx);
    }
}

std::function<void()>& workspace_save_hook_for_tests() {
    static std::function<void()> hook;
    return hook;
}

std::unique_ptr<TextModelClient>
StoryboardAssetService::_make_text_client(const storyboard::TextClientSetup& setup) const {
    return storyboard::make_text_client(client_factory_, setup);
}

std::pair<Json, Json> StoryboardAssetService::_ensure_visual_world_dossier(
    const ProjectContext& ctx, const DossierLayerSnapshot& adaptation, const std::string& api_key,
    const std::string& provider, const std::string& model, const storyboard::VisualDossierOptions& options) {
    const std::string user_style = text::trim(options.visual_style_override);
    const std::string mode =
        user_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    const std::string signature = VisualStylePreferenceService::signature(mode, user_style);
    std::string pack_version = text::trim(Readers::_as_text(
        Readers::_member(rule_pack_service().get_pack(std::string(ASSET_RULE_PACK_ID), ctx), "version")));
    if (pack_version.empty()) {
        pack_version = "unknown";
    }

    if (options.built_on_revision_id) {
        *options.built_on_revision_id = options.current_revision_id.value_or("");
    }
    if (has_saved_dossier(options.current) && !options.force_rebuild) {
        return _reuse_visual_world_dossier(*options.current, adaptation.content, user_style,
                                           options.progress_callback);
    }

    _report(options.progress_callback, 4, "AI智能引擎首次建立本剧视觉世界档案；完成后所有分集都会直接复用……");
    // Preparing and starting the run may fail on their own; nothing is recorded as a result then.
    PreparedCoreRun run = core_orchestrator().prepare(
        ctx, core::ASSET_EXTRACTION, std::string(DOSSIER_TASK_NAME),
        Json{{"mode", DOSSIER_TASK_MODE}, {"adaptation_revision_id", adaptation.revision_id}});
    core_orchestrator().mark_running(ctx, run.run_id);
    if (options.run_id) {
        *options.run_id = run.run_id;
    }

    Json workspace;
    Json dossier;
    try {
        std::unique_ptr<TextModelClient> owned;
        TextModelClient* client = options.client;
        if (!client) {
            storyboard::TextClientSetup setup{provider, api_key, model, VISUAL_DOSSIER_SCHEMA(), {}};
            setup.options.status_callback = options.status_callback;
            setup.options.auto_fallback = false;
            setup.options.stream_response = true;
            setup.options.network_attempts = 1;
            setup.options.request_timeout = DOSSIER_REQUEST_TIMEOUT_SECONDS;
            owned = _make_text_client(setup);
            client = owned.get();
        }
        Json answer = StoryboardRequestTelemetry::generate(
            ctx, *client, _visual_dossier_system_prompt(run.instructions),
            _visual_dossier_user_prompt(ctx, adaptation.content, user_style),
            StoryboardRequestOptions{
                .stage = std::string(DOSSIER_STAGE), .provider = provider, .model = model});

        dossier = _normalize_visual_dossier(answer, _visual_dossier_evidence_text(adaptation.content));
        dossier["generation_route"] = Json{{"provider", provider}, {"model", model}};
        const Json profile = Readers::_member(dossier, "style_profile");
        _enrich_auto_visual_style(dossier, profile);
        _apply_visual_style_override(dossier, user_style);
        _apply_scene_reuse_policy(dossier, adaptation.content);

        const std::string asset_version =
            text::trim(run.rule_pack_version).empty() ? pack_version : run.rule_pack_version;
        dossier["asset_rule_pack_id"] = ASSET_RULE_PACK_ID;
        dossier["asset_rule_pack_version"] = asset_version;
        dossier["visual_style_mode"] = mode;
        dossier["visual_style_signature"] = signature;
        // The dossier goes into the workspace read before the request, or into the newest one when
        // another save replaced that one during the request.
        _save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            const Json* current =
                newest ? (newest->document ? &*newest->document : nullptr) : options.current;
            const bool saved = current && current->is_object();
            workspace = saved ? *current
                              : _new_workspace(adaptation.revision_id, RULE_PACK_ID, run.rule_pack_version,
                                               DEFAULT_DURATION_SECONDS);
            workspace["record_type"] = RECORD_TYPE;
            workspace["schema_version"] = SCHEMA_VERSION;
            workspace["adaptation_revision_id"] = adaptation.revision_id;
            workspace["asset_rule_pack_id"] = ASSET_RULE_PACK_ID;
            workspace["asset_rule_pack_version"] = asset_version;
            workspace["visual_style_mode"] = mode;
            workspace["visual_style_signature"] = signature;
            workspace["visual_world_dossier"] = dossier;
            // A forced rebuild starts every master unbound; otherwise saved images carry over.
            workspace["asset_library"] =
                _rebuild_master_asset_library(workspace, dossier, !options.force_rebuild);
            workspace["asset_catalog"] = _organize_asset_catalog(workspace);

            CoreResult result;
            result.status = "COMPLETED";
            result.output = workspace;
            result.publish_layer = ::zorvan::dossier::PRODUCTION;
            result.activate_revision = true;
            result.change_summary = std::string(DOSSIER_CHANGE_SUMMARY);
            result.base_revision_id =
                newest ? std::optional<std::string>(newest->revision_id) : options.current_revision_id;
            const db::CoreRun closed = core_orchestrator().finish(ctx, run.run_id, result);
            if (options.built_on_revision_id) {
                *options.built_on_revision_id = closed.output_revision_id.value_or("");
            }
        });
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        CoreResult failed;
        failed.status = "FAILED";
        failed.severity = "RED";
        failed.output = Json{{"error", error_text(failure)}, {"provider", provider}, {"model", model}};
        try {
            core_orchestrator().finish(ctx, run.run_id, failed);
        } catch (const std::exception&) {
            // The caller needs the first failure, not the failure to record it.
        }
        std::rethrow_exception(failure);
    }
    _report(options.progress_callback, 10, "本剧视觉世界档案已建立，正在按定稿剧本制作当前分集……");
    return {std::move(workspace), std::move(dossier)};
}

} // namespace zorvan
