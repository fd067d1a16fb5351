/*
 * Gives a project its visual world dossier, either by reusing the one in the saved workspace or by
 * asking a text model for a new one. The reuse path sends no request and opens no core run. The
 * build path prepares a run, marks it running, gets the model's answer, normalizes it, applies
 * style and scene policy, then writes the dossier into a workspace and finishes the run with that
 * workspace as its output. A failure after the run was marked running finishes it as FAILED and is
 * rethrown to the caller.
 */
#include "services/storyboard/generation/visual_dossier_build.h"

#include "core/system_messages.h"
#include "core/text.h"
#include "db/models.h"
#include "services/project/project_context.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/assets/visual_dossier.h"
#include "services/storyboard/generation/engine_services.h"
#include "services/storyboard/generation/storyboard_request_telemetry.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/workspace/workspace_store.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorvan::storyboard {

namespace {

// The saved workspace holds a dossier with at least one character, location or prop.
bool has_saved_dossier(const Json* current) {
    // A null pointer means no workspace was saved. That and a value that is not an object both
    // count as having no dossier, so the caller builds one.
    if (!current || !current->is_object()) {
        return false;
    }
    const Json& dossier = storyboard::Readers::_member(*current, "visual_world_dossier");
    if (!dossier.is_object()) {
        return false;
    }
    // One non-empty list is enough. A dossier object whose three lists are empty or absent is
    // treated as missing, so it does not block a build.
    for (const char* key : {"characters", "locations", "props"}) {
        const Json& items = storyboard::Readers::_member(dossier, key);
        if (items.is_array() && !items.empty()) {
            return true;
        }
    }
    return false;
}

} // namespace
std::pair<Json, Json> VisualDossierBuild::ensure(const ProjectContext& ctx,
                                                 const DossierLayerSnapshot& adaptation,
                                                 const std::string& api_key, const std::string& provider,
                                                 const std::string& model,
                                                 const storyboard::VisualDossierOptions& options) const {
    // An override of white space only trims to nothing and therefore selects AUTO, not CUSTOM. The
    // signature is made from the same trimmed text, so padding around a style does not change it.
    const std::string user_style = text::trim(options.visual_style_override);
    const std::string mode =
        user_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    const std::string signature = VisualStylePreferenceService::signature(mode, user_style);
    std::string pack_version = text::trim(Readers::_as_text(Readers::_member(
        services_.rule_pack_service().get_pack(std::string(WorkspaceRecords::ASSET_RULE_PACK_ID), ctx),
        "version")));
    // This version is only a fallback: the one the run reports is preferred when the dossier is
    // stamped below.
    if (pack_version.empty()) {
        pack_version = "unknown";
    }

    // The out value starts as the caller's current revision, which is what stays in it on reuse. A
    // successful build replaces it with the revision the run produced.
    if (options.built_on_revision_id) {
        *options.built_on_revision_id = options.current_revision_id.value_or("");
    }
    if (has_saved_dossier(options.current) && !options.force_rebuild) {
        return VisualDossier::_reuse_visual_world_dossier(*options.current, adaptation.content, user_style,
                                                          options.progress_callback);
    }

    Readers::_report(options.progress_callback, 4,
                     "AI智能引擎首次建立本剧视觉世界档案；完成后所有分集都会直接复用……");
    // Preparing and starting the run may fail on their own; nothing is recorded as a result then.
    PreparedCoreRun run = services_.core_orchestrator().prepare(
        ctx, core::ASSET_EXTRACTION, std::string(VisualDossier::DOSSIER_TASK_NAME),
        Json{{"mode", VisualDossier::DOSSIER_TASK_MODE}, {"adaptation_revision_id", adaptation.revision_id}});
    // The run is marked running outside the try block, so an exception up to here leaves without a
    // FAILED result being written.
    services_.core_orchestrator().mark_running(ctx, run.run_id);
    if (options.run_id) {
        *options.run_id = run.run_id;
    }

    // Declared before the try block because the save callback fills the workspace and both values
    // are returned after the block ends.
    Json workspace;
    Json dossier;
    try {
        // Owns a client made here and keeps it alive through the request. A client passed in
        // through the options is borrowed and stays the caller's.
        std::unique_ptr<TextModelClient> owned;
        TextModelClient* client = options.client;
        if (!client) {
            storyboard::TextClientSetup setup{
                provider, api_key, model, VisualDossier::VISUAL_DOSSIER_SCHEMA(), {}};
            setup.options.status_callback = options.status_callback;
            // The route is fixed for the run: no fallback to another one and a single network
            // attempt, so a failed request surfaces as an error. It also keeps the route stamped
            // on the dossier equal to the one requested.
            setup.options.auto_fallback = false;
            setup.options.stream_response = true;
            setup.options.network_attempts = 1;
            setup.options.request_timeout = VisualDossier::DOSSIER_REQUEST_TIMEOUT_SECONDS;
            owned = services_.make_text_client(setup);
            client = owned.get();
        }
        Json answer = StoryboardRequestTelemetry::generate(
            ctx, *client, VisualDossier::_visual_dossier_system_prompt(run.instructions),
            VisualDossier::_visual_dossier_user_prompt(ctx, adaptation.content, user_style),
            StoryboardRequestOptions{
                .stage = std::string(VisualDossier::DOSSIER_STAGE), .provider = provider, .model = model});

        dossier = VisualDossier::_normalize_visual_dossier(
            answer, VisualDossier::_visual_dossier_evidence_text(adaptation.content));
        dossier["generation_route"] = Json{{"provider", provider}, {"model", model}};
        // A copy, not a reference: the next call receives the dossier as a mutable argument, and a
        // reference would point into the object being changed.
        const Json profile = Readers::_member(dossier, "style_profile");
        VisualStyle::_enrich_auto_visual_style(dossier, profile);
        // Runs after the automatic enrichment, so the user's style is applied on top of the
        // enriched profile. In AUTO mode the text passed is empty.
        VisualStyle::_apply_visual_style_override(dossier, user_style);
        VisualDossier::_apply_scene_reuse_policy(dossier, adaptation.content);

        const std::string asset_version =
            text::trim(run.rule_pack_version).empty() ? pack_version : run.rule_pack_version;
        dossier["asset_rule_pack_id"] = WorkspaceRecords::ASSET_RULE_PACK_ID;
        dossier["asset_rule_pack_version"] = asset_version;
        dossier["visual_style_mode"] = mode;
        dossier["visual_style_signature"] = signature;
        // The dossier goes into the workspace read before the request, or into the newest one when
        // another save replaced that one during the request.
        store_.save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            // Three cases: no newest workspace falls back to the one the caller read, a newest one
            // with a document is used, and a newest one without a document gives null, which leads
            // to a fresh workspace below.
            const Json* current =
                newest ? (newest->document ? &*newest->document : nullptr) : options.current;
            const bool saved = current && current->is_object();
            workspace = saved ? *current
                              : WorkspaceRecords::_new_workspace(
                                    adaptation.revision_id, WorkspaceRecords::RULE_PACK_ID,
                                    run.rule_pack_version, WorkspaceRecords::DEFAULT_DURATION_SECONDS);
            // These stamps are written on carried-over workspaces too, so an older record ends up
            // with the current schema, adaptation revision and style next to the new dossier.
            workspace["record_type"] = WorkspaceRecords::RECORD_TYPE;
            workspace["schema_version"] = WorkspaceRecords::SCHEMA_VERSION;
            workspace["adaptation_revision_id"] = adaptation.revision_id;
            workspace["asset_rule_pack_id"] = WorkspaceRecords::ASSET_RULE_PACK_ID;
            workspace["asset_rule_pack_version"] = asset_version;
            workspace["visual_style_mode"] = mode;
            workspace["visual_style_signature"] = signature;
            workspace["visual_world_dossier"] = dossier;
            // A forced rebuild starts every master unbound; otherwise saved images carry over.
            workspace["asset_library"] =
                AssetLibrary::_rebuild_master_asset_library(workspace, dossier, !options.force_rebuild);
            // Must follow the asset library step, since the catalog is organized from the
            // workspace that already holds the new library.
            workspace["asset_catalog"] = WorkspaceRecords::_organize_asset_catalog(workspace);

            CoreResult result;
            result.status = "COMPLETED";
            result.output = workspace;
            result.publish_layer = ::zorvan::dossier::PRODUCTION;
            result.activate_revision = true;
            result.change_summary = std::string(VisualDossier::DOSSIER_CHANGE_SUMMARY);
            // The base has to be the revision whose document was merged into, so it follows the
            // same choice between newest and the caller's current one.
            result.base_revision_id =
                newest ? std::optional<std::string>(newest->revision_id) : options.current_revision_id;
            const db::CoreRun closed = services_.core_orchestrator().finish(ctx, run.run_id, result);
            if (options.built_on_revision_id) {
                *options.built_on_revision_id = closed.output_revision_id.value_or("");
            }
        });
    } catch (...) {
        // Held in a variable so that the recorded error text and the rethrow at the end both refer
        // to the first failure.
        std::exception_ptr failure = std::current_exception();
        CoreResult failed;
        failed.status = "FAILED";
        failed.severity = "RED";
        failed.output = Json{{"error", error_text(failure)}, {"provider", provider}, {"model", model}};
        try {
            services_.core_orchestrator().finish(ctx, run.run_id, failed);
        } catch (const std::exception&) {
            // The caller needs the first failure, not the failure to record it.
        }
        std::rethrow_exception(failure);
    }
    Readers::_report(options.progress_callback, 10, "本剧视觉世界档案已建立，正在按定稿剧本制作当前分集……");
    return {std::move(workspace), std::move(dossier)};
}

} // namespace zorvan::storyboard
