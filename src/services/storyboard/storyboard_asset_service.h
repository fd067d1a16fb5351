#pragma once

#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/assets/asset_selection.h"
#include "services/storyboard/assets/character_state_bindings.h"
#include "services/storyboard/assets/visual_dossier.h"
#include "services/storyboard/generation/engine_clients.h"
#include "services/storyboard/generation/engine_services.h"
#include "services/storyboard/generation/episode_generation.h"
#include "services/storyboard/generation/storyboard_generate_options.h"
#include "services/storyboard/generation/visual_dossier_build.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/prompts/english_prompt.h"
#include "services/storyboard/prompts/spoken_text.h"
#include "services/storyboard/prompts/unit_prompts.h"
#include "services/storyboard/prompts/video_prompt.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/asset_closure.h"
#include "services/storyboard/units/asset_harmonization.h"
#include "services/storyboard/units/coverage_plan.h"
#include "services/storyboard/units/device_continuity.h"
#include "services/storyboard/units/episode_assembly.h"
#include "services/storyboard/units/scene_binding.h"
#include "services/storyboard/units/script_fidelity.h"
#include "services/storyboard/units/unit_checks.h"
#include "services/storyboard/units/unit_normalization.h"
#include "services/storyboard/workspace/episode_asset_index.h"
#include "services/storyboard/workspace/episode_refresh.h"
#include "services/storyboard/workspace/unit_prompt_override.h"
#include "services/storyboard/workspace/workspace_edits.h"
#include "services/storyboard/workspace/workspace_reader.h"
#include "services/storyboard/workspace/workspace_store.h"
#include "services/storyboard/workspace/workspace_tree.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// The storyboard engine: one stateless service that turns approved episode scripts into storyboard
// episodes. Its operations are many, so they are grouped by concern: each concern declares its static
// operations in a struct of its own header in this folder (defined in a source of the same name), and
// the service gathers the concerns as bases, so that every caller writes
// StoryboardAssetService::operation(...) whichever concern holds it. Names must be unique across the
// concerns. Records stay Json (ordered): stored documents keep unknown keys and key order. What works
// with the project's documents is done by the roles the service holds (workspace reads, saves and edits,
// the unit prompt override, the dossier build and the episode run); its members hand on to them.

namespace zorvan {

class RulePackService;
class StoryDossierService;
class TriCoreOrchestrator;
struct DossierLayerSnapshot;
struct DossierTree;
struct ProjectContext;

namespace storyboard {
// Anchor for the list of concerns below.
struct EngineBase {};
} // namespace storyboard

// clang-format off
class StoryboardAssetService
    : public storyboard::EngineBase
    // One line per concern, each "    , public storyboard::<Concern>", in the order the concerns were added.
    , public storyboard::Readers
    , public storyboard::WorkspaceRecords
    , public storyboard::DossierRecords
    , public storyboard::SceneVocabulary
    , public storyboard::UnitRequestRules
    , public storyboard::VisualStyle
    , public storyboard::CharacterIdentity
    , public storyboard::CharacterStates
    , public storyboard::CharacterPrompts
    , public storyboard::AssetPrompts
    , public storyboard::ScriptLedger
    , public storyboard::UnitNormalization
    , public storyboard::CoveragePlan
    , public storyboard::VoiceLocks
    , public storyboard::VideoPrompt
    , public storyboard::UnitPrompts
    , public storyboard::ScriptFidelity
    , public storyboard::SceneBinding
    , public storyboard::UnitChecks
    , public storyboard::EnglishPrompt
    , public storyboard::AssetLibrary
    , public storyboard::VisualDossier
    , public storyboard::AssetSelection
    , public storyboard::DeviceContinuity
    , public storyboard::AssetClosure
    , public storyboard::AssetHarmonization
    , public storyboard::EpisodeAssembly
    , public storyboard::CharacterStateBindings
    , public storyboard::AssetPromptText
    , public storyboard::CopyPrompt
    , public storyboard::SpokenText
{
public:
    // The services an instance works through; missing ones are built on first use, the ledger over the
    // same dossier and rule-pack services. Every caller may build an instance per use.
    struct Collaborators {
        std::shared_ptr<StoryDossierService> dossier_service;
        std::shared_ptr<RulePackService> rule_pack_service;
        std::shared_ptr<TriCoreOrchestrator> core_orchestrator;
    };

    // The instance holds only the services the dossier build and the episode runs use; text clients
    // come from `client_factory`, else the full text client of the run's route.
    explicit StoryboardAssetService(storyboard::TextClientFactory client_factory = {},
                                    Collaborators collaborators = {});

    // ---- workspace reads and the video-prompt override ----
    // Marks the project as having entered step 7 (STORYBOARD_ASSET_STARTED, unless it is already at
    // STORYBOARD_ASSET_READY or STORYBOARD_COMPLETED). ValueError "找不到当前项目。".
    void begin(const ProjectContext& ctx) const;
    // The active ADAPTATION snapshot holding the approved step-5 scripts; ValueError when step 5 is not
    // approved or a script is empty.
    DossierLayerSnapshot _approved_adaptation(const ProjectContext& ctx) const;
    // The same document, shared and read-only (the other layers are not copied).
    std::shared_ptr<const Json> _approved_scripts(const ProjectContext& ctx) const;
    // How many episodes those scripts have (the same checks and errors); the count of the scripts last
    // checked is kept, so that it costs one query while they stay active.
    std::size_t _approved_script_count(const ProjectContext& ctx) const;
    // The content of the active PRODUCTION revision when it is a storyboard workspace.
    std::optional<Json> get_current(const ProjectContext& ctx) const;
    // The same, shared and read-only (no copy of the whole workspace); nullptr when there is none.
    std::shared_ptr<const Json> _current_shared(const ProjectContext& ctx) const;
    // The active workspace as a tree whose pieces are read when used (inside storyboard::read_pieces);
    // nullptr when there is none.
    std::shared_ptr<const DossierTree> _workspace_tree(const ProjectContext& ctx) const;
    // The same in the edits' shape (storyboard::shape_workspace): shaped once per revision and kept, then
    // each edit's tree has the shape too. Its episodes are read when used.
    std::shared_ptr<const DossierTree> _shaped_workspace(const ProjectContext& ctx) const;
    // Which episodes of `workspace` (a revision's tree) hold which asset: kept for the revision, else
    // worked out by reading every episode (on a few threads) and kept.
    std::shared_ptr<const storyboard::EpisodeAssetIndex> _episode_asset_index(const ProjectContext& ctx,
                                                                            const DossierTree& workspace) const;
    // What the first edit would otherwise do first, for a worker after the page opens: the asset index of
    // the active workspace, worked out (reading every episode) only when none is kept for it, and the
    // count of the approved scripts that an approval compares with.
    void prepare_workspace_edits(const ProjectContext& ctx) const;
    // What a bind or skip of `asset_id` reads (the whole of the episodes that hold it, which the edit, its
    // store and its digest read), read ahead while the user picks the picture, on a lowered thread and
    // half the cores; those episodes that no edit has refreshed yet are refreshed in a copy, and those
    // that read the same are marked, so that the edit refreshes only their progress.
    void prepare_asset_edit(const ProjectContext& ctx, const std::string& asset_id) const;
    // The visual world dossier of the active workspace ({} when there is none).
    Json get_visual_world_dossier(const ProjectContext& ctx) const;
    // Per asset state of `keys` (trimmed asset id, trimmed state name; "基础状态" for none): the record
    // that describes it last in the workspace, the library first, then every binding of every unit of
    // every episode in order; states without one are left out. A JSON array of [asset_id, state_name,
    // record].
    Json latest_asset_records(const ProjectContext& ctx,
                              const std::vector<std::pair<std::string, std::string>>& keys) const;
    // One StoryboardEpisodeSummary per approved script, in script order.
    Json list_episodes(const ProjectContext& ctx) const;
    // A prepared deep copy of the saved episode for display; nothing is stored.
    std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) const;
    Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& prompt_text) const;
    Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index, int unit_index) const;

    // ---- episode generation ----
    // The episode pipeline: plan, missing units, local completion, assembly and one saved revision;
    // returns the saved StoryboardEpisode. Pool threads end before it returns or raises.
    Json generate_episode(const ProjectContext& ctx, int episode_index,
                          const StoryboardGenerateOptions& options = {});
    // {episode_index, title, continuity_ledger, ending_excerpt} of the approved script of that index;
    // {} when there is none.
    static Json _neighbor_context(const Json& scripts, long long episode_index);

    // ---- workspace edits (no model request) ----
    Json approve_episode(const ProjectContext& ctx, int episode_index) const;
    // A copy of the named unit's binding after binding, or {} when that unit does not hold the key.
    Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name,
                              const std::filesystem::path& source_path) const;
    Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name) const;
    Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                           const std::string& asset_id, const std::string& state_name,
                           const Json& sliders) const;
    // The route, the client and the status callback are accepted and not used: the prompt is composed
    // locally from the dossier.
    Json regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                 const std::string& asset_id, const std::string& state_name,
                                 const std::string& provider = "", const std::string& model = "",
                                 const std::string& api_key = "", TextModelClient* client = nullptr,
                                 const std::function<void(const std::string&)>& status_callback = {}) const;
    // Every episode of the document rebuilt after an asset edit: dependency statuses, unit checks and
    // the episode record, keeping APPROVED, PARTIAL and the generation settings.
    static void _refresh_workspace_episodes(Json& workspace);
    // One episode rebuilt so. An episode's derived fields come from its own record only, so an edit
    // rebuilds just the episodes it changed.
    static void _refresh_episode(Json& episode);

    // The project's visual world dossier: reused from the saved workspace (no request), else built by
    // one ASSET_EXTRACTION core run that saves the workspace. Returns (workspace, dossier).
    std::pair<Json, Json> _ensure_visual_world_dossier(const ProjectContext& ctx, const DossierLayerSnapshot& adaptation,
                                                       const std::string& api_key, const std::string& provider,
                                                       const std::string& model,
                                                       const storyboard::VisualDossierOptions& options = {});
    std::unique_ptr<TextModelClient> _make_text_client(const storyboard::TextClientSetup& setup) const;

    // Built on first use, so that a setup problem of the rule packs (cloud mode, keys) shows as the
    // error of the operation that needs them, never at construction.
    RulePackService& rule_pack_service() const;
    TriCoreOrchestrator& core_orchestrator() const;
    StoryDossierService& dossier_service() const { return *dossier_service_; }

private:
    std::shared_ptr<StoryDossierService> dossier_service_;
    storyboard::WorkspaceReader reader_;
    storyboard::WorkspaceStore store_;
    storyboard::UnitPromptOverride prompt_override_;
    storyboard::WorkspaceEdits edits_;
    storyboard::EngineServices engine_services_;
    storyboard::VisualDossierBuild dossier_build_;
    storyboard::EpisodeGeneration generation_;
};
// clang-format on

} // namespace zorvan
