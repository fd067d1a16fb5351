#pragma once

#include "services/storyboard/asset_closure.h"
#include "services/storyboard/asset_harmonization.h"
#include "services/storyboard/asset_library.h"
#include "services/storyboard/asset_prompts.h"
#include "services/storyboard/asset_selection.h"
#include "services/storyboard/character_identity.h"
#include "services/storyboard/character_prompts.h"
#include "services/storyboard/character_states.h"
#include "services/storyboard/coverage_plan.h"
#include "services/storyboard/device_continuity.h"
#include "services/storyboard/dossier_records.h"
#include "services/storyboard/engine_clients.h"
#include "services/storyboard/english_prompt.h"
#include "services/storyboard/episode_assembly.h"
#include "services/storyboard/readers.h"
#include "services/storyboard/scene_binding.h"
#include "services/storyboard/scene_vocabulary.h"
#include "services/storyboard/script_fidelity.h"
#include "services/storyboard/script_ledger.h"
#include "services/storyboard/unit_checks.h"
#include "services/storyboard/unit_normalization.h"
#include "services/storyboard/unit_prompts.h"
#include "services/storyboard/unit_request_rules.h"
#include "services/storyboard/video_prompt.h"
#include "services/storyboard/visual_dossier.h"
#include "services/storyboard/visual_style.h"
#include "services/storyboard/voice_locks.h"
#include "services/storyboard/workspace_records.h"

#include <memory>
#include <utility>

// The storyboard engine: one stateless service that turns approved episode scripts into storyboard
// episodes. Its operations are many, so they are grouped by concern: each concern declares its static
// operations in a struct of its own header in this folder (defined in a source of the same name), and
// the service gathers the concerns as bases, so that every caller writes
// StoryboardAssetService::operation(...) whichever concern holds it. Names must be unique across the
// concerns. Records stay Json (ordered): stored documents keep unknown keys and key order.

namespace zorvan {

class RulePackService;
class StoryDossierService;
class TriCoreOrchestrator;
struct DossierLayerSnapshot;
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
{
public:
    // The instance holds only the services the dossier build and the episode runs use; text clients
    // come from `client_factory`, else the full text client of the run's route.
    explicit StoryboardAssetService(storyboard::TextClientFactory client_factory = {});

    // The project's visual world dossier: reused from the saved workspace (no request), else built by
    // one ASSET_EXTRACTION core run that saves the workspace. Returns (workspace, dossier).
    std::pair<Json, Json> _ensure_visual_world_dossier(const ProjectContext& ctx, const DossierLayerSnapshot& adaptation,
                                                       const std::string& api_key, const std::string& provider,
                                                       const std::string& model,
                                                       const storyboard::VisualDossierOptions& options = {});
    std::unique_ptr<TextModelClient> _make_text_client(const storyboard::TextClientSpec& spec) const;

    RulePackService& rule_pack_service() const { return *rule_pack_service_; }
    TriCoreOrchestrator& core_orchestrator() const { return *orchestrator_; }
    StoryDossierService& dossier_service() const { return *dossier_service_; }

private:
    storyboard::TextClientFactory client_factory_;
    std::shared_ptr<StoryDossierService> dossier_service_;
    std::shared_ptr<RulePackService> rule_pack_service_;
    std::shared_ptr<TriCoreOrchestrator> orchestrator_;
};
// clang-format on

} // namespace zorvan
