/*
 * Presents the storyboard workspace as one service and hands each call to the component that does
 * the work. The constructor wires those components over one shared dossier service: reader_
 * answers reads, store_ is built on the reader, and prompt_override_, edits_ and generation_ work
 * through the store. Generation also takes the engine services and the visual dossier builder.
 * Past the constructor, methods forward their arguments unchanged and return the component's
 * result, so a change in behaviour belongs in the component. A few static-style helpers use no
 * component and work only on the Json passed in.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "services/project/story_dossier_service.h"

#include <utility>

namespace zorvan {

// Each member is built from members named before it, and C++ initializes members in the order the
// class declares them, whatever the order here, so the declarations must keep this dependency
// order. Later initializers read dossier_service_, not collaborators.dossier_service, because the
// move has emptied the latter. When the caller gives no dossier service, one new
// StoryDossierService is created and shared by reader_, store_ and engine_services_. The other two
// collaborators get no default here and go to engine_services_ as they came.
StoryboardAssetService::StoryboardAssetService(storyboard::TextClientFactory client_factory,
                                               Collaborators collaborators)
    : dossier_service_(collaborators.dossier_service ? std::move(collaborators.dossier_service)
                                                     : std::make_shared<StoryDossierService>()),
      reader_(dossier_service_), store_(dossier_service_, reader_), prompt_override_(store_),
      edits_(reader_, store_), engine_services_(std::move(client_factory), dossier_service_,
                                                std::move(collaborators.rule_pack_service),
                                                std::move(collaborators.core_orchestrator)),
      dossier_build_(engine_services_, store_),
      generation_(reader_, store_, engine_services_, dossier_build_) {}

// The reference is mutable even though the method is const: constness of this service does not
// extend to the rule packs it exposes.
RulePackService& StoryboardAssetService::rule_pack_service() const {
    return engine_services_.rule_pack_service();
}

TriCoreOrchestrator& StoryboardAssetService::core_orchestrator() const {
    return engine_services_.core_orchestrator();
}

// The caller owns the returned client. Client creation goes through engine_services_, which took
// over the factory given to the constructor.
std::unique_ptr<TextModelClient>
StoryboardAssetService::_make_text_client(const storyboard::TextClientSetup& setup) const {
    return engine_services_.make_text_client(setup);
}

// ---- workspace reads ----

void StoryboardAssetService::begin(const ProjectContext& ctx) const {
    reader_.begin(ctx);
}

DossierLayerSnapshot StoryboardAssetService::_approved_adaptation(const ProjectContext& ctx) const {
    return reader_.approved_adaptation(ctx);
}

// The result is shared and read-only: holding the pointer keeps the scripts alive, and a caller
// that wants to change them must copy the Json first.
std::shared_ptr<const Json> StoryboardAssetService::_approved_scripts(const ProjectContext& ctx) const {
    return reader_.approved_scripts(ctx);
}

std::size_t StoryboardAssetService::_approved_script_count(const ProjectContext& ctx) const {
    return reader_.approved_script_count(ctx);
}

// Returns a Json of the caller's own, which may be edited without touching the one that
// _current_shared hands out. An empty optional is distinct from a workspace whose Json is empty.
std::optional<Json> StoryboardAssetService::get_current(const ProjectContext& ctx) const {
    return reader_.get_current(ctx);
}

// Prefer this for reading alone, since the caller receives a pointer to const instead of a
// separate document.
std::shared_ptr<const Json> StoryboardAssetService::_current_shared(const ProjectContext& ctx) const {
    return reader_.current_shared(ctx);
}

std::shared_ptr<const DossierTree> StoryboardAssetService::_workspace_tree(const ProjectContext& ctx) const {
    return reader_.workspace_tree(ctx);
}

std::shared_ptr<const DossierTree>
StoryboardAssetService::_shaped_workspace(const ProjectContext& ctx) const {
    return reader_.shaped_workspace(ctx);
}

// The tree is supplied by the caller and not fetched here, so a tree has to be read before the
// index can be asked for.
std::shared_ptr<const storyboard::EpisodeAssetIndex>
StoryboardAssetService::_episode_asset_index(const ProjectContext& ctx, const DossierTree& workspace) const {
    return reader_.episode_asset_index(ctx, workspace);
}

void StoryboardAssetService::prepare_workspace_edits(const ProjectContext& ctx) const {
    reader_.prepare_workspace_edits(ctx);
}

void StoryboardAssetService::prepare_asset_edit(const ProjectContext& ctx,
                                                const std::string& asset_id) const {
    reader_.prepare_asset_edit(ctx, asset_id);
}

Json StoryboardAssetService::get_visual_world_dossier(const ProjectContext& ctx) const {
    return reader_.get_visual_world_dossier(ctx);
}

Json StoryboardAssetService::latest_asset_records(
    const ProjectContext& ctx, const std::vector<std::pair<std::string, std::string>>& keys) const {
    return reader_.latest_asset_records(ctx, keys);
}

Json StoryboardAssetService::list_episodes(const ProjectContext& ctx) const {
    return reader_.list_episodes(ctx);
}

std::optional<Json> StoryboardAssetService::get_episode(const ProjectContext& ctx, int episode_index) const {
    return reader_.get_episode(ctx, episode_index);
}

Json StoryboardAssetService::save_unit_prompt_override(const ProjectContext& ctx, int episode_index,
                                                       int unit_index, const std::string& prompt_text) const {
    return prompt_override_.save_unit_prompt_override(ctx, episode_index, unit_index, prompt_text);
}

Json StoryboardAssetService::restore_unit_prompt_original(const ProjectContext& ctx, int episode_index,
                                                          int unit_index) const {
    return prompt_override_.restore_unit_prompt_original(ctx, episode_index, unit_index);
}

// ---- episode generation ----

Json StoryboardAssetService::generate_episode(const ProjectContext& ctx, int episode_index,
                                              const StoryboardGenerateOptions& options) {
    // Not const, unlike the edits below, so code holding only a const service can read and edit
    // the workspace but cannot start a generation.
    return generation_.generate_episode(ctx, episode_index, options);
}

// Depends only on the scripts passed in, so it needs no workspace and reads none of this object's
// components.
Json StoryboardAssetService::_neighbor_context(const Json& scripts, long long episode_index) {
    return storyboard::EpisodeGeneration::neighbor_context(scripts, episode_index);
}

// Uses the same dossier_build_ object that the constructor hands to generation_, so calling this
// directly and generating an episode go through one builder. Provider, model and key are given per
// call and are not kept by this service.
std::pair<Json, Json> StoryboardAssetService::_ensure_visual_world_dossier(
    const ProjectContext& ctx, const DossierLayerSnapshot& adaptation, const std::string& api_key,
    const std::string& provider, const std::string& model, const storyboard::VisualDossierOptions& options) {
    return dossier_build_.ensure(ctx, adaptation, api_key, provider, model, options);
}

// ---- workspace edits ----

Json StoryboardAssetService::approve_episode(const ProjectContext& ctx, int episode_index) const {
    return edits_.approve_episode(ctx, episode_index);
}

Json StoryboardAssetService::bind_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name,
                                                  const std::filesystem::path& source_path) const {
    return edits_.bind_asset_reference(ctx, episode_index, unit_index, asset_id, state_name, source_path);
}

// Under the record rules a skipped binding counts as done just as a bound one does, so states that
// depend on it need not wait for an image.
Json StoryboardAssetService::skip_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name) const {
    return edits_.skip_asset_reference(ctx, episode_index, unit_index, asset_id, state_name);
}

Json StoryboardAssetService::apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                                               const std::string& asset_id, const std::string& state_name,
                                               const Json& sliders) const {
    return edits_.apply_face_sculpt(ctx, episode_index, unit_index, asset_id, state_name, sliders);
}

// The client is a plain pointer and ownership stays with the caller, who must keep it alive until
// the call returns; a client from _make_text_client stays in its unique_ptr meanwhile.
Json StoryboardAssetService::regenerate_asset_prompt(
    const ProjectContext& ctx, int episode_index, int unit_index, const std::string& asset_id,
    const std::string& state_name, const std::string& provider, const std::string& model,
    const std::string& api_key, TextModelClient* client,
    const std::function<void(const std::string&)>& status_callback) const {
    return edits_.regenerate_asset_prompt(ctx, episode_index, unit_index, asset_id, state_name, provider,
                                          model, api_key, client, status_callback);
}

// The result is left in the workspace passed in, and store_ is not involved, so persisting the
// refreshed document is a separate step for the caller.
void StoryboardAssetService::_refresh_workspace_episodes(Json& workspace) {
    storyboard::refresh_workspace_episodes(workspace);
}

// Takes a single episode by mutable reference, for callers that hold one episode and not the whole
// workspace.
void StoryboardAssetService::_refresh_episode(Json& episode) {
    storyboard::refresh_episode(episode);
}

} // namespace zorvan
