#pragma once

#include "services/storyboard/generation/engine_clients.h"

#include <memory>
#include <mutex>

namespace zorvan {
class RulePackService;
class StoryDossierService;
class TriCoreOrchestrator;
} // namespace zorvan

namespace zorvan::storyboard {

// The services the engine's model runs work through: the text clients, the rule packs and the core
// orchestrator (built on first use, so that a setup problem of the rule packs, cloud mode or keys, shows
// as the error of the run that needs them, never at construction).
class EngineServices {
public:
    EngineServices(TextClientFactory client_factory, std::shared_ptr<StoryDossierService> dossier_service,
                   std::shared_ptr<RulePackService> rule_pack_service,
                   std::shared_ptr<TriCoreOrchestrator> orchestrator);

    RulePackService& rule_pack_service() const;
    // The orchestrator shares the dossier and rule-pack services.
    TriCoreOrchestrator& core_orchestrator() const;
    // The factory's client when there is one, else the full text client of the setup's route.
    std::unique_ptr<TextModelClient> make_text_client(const TextClientSetup& setup) const;

private:
    TextClientFactory client_factory_;
    std::shared_ptr<StoryDossierService> dossier_service_;
    mutable std::mutex services_lock_;
    mutable std::shared_ptr<RulePackService> rule_pack_service_;
    mutable std::shared_ptr<TriCoreOrchestrator> orchestrator_;
};

} // namespace zorvan::storyboard
