/*
 * Holds the services that model runs share and builds the missing ones on first use. One mutex
 * guards both lazy pointers, so several threads may ask at once; a pointer once set is not
 * replaced, which keeps the returned references valid as long as this object lives.
 */
#include "services/storyboard/generation/engine_services.h"

#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace zorvan::storyboard {

EngineServices::EngineServices(TextClientFactory client_factory,
                               std::shared_ptr<StoryDossierService> dossier_service,
                               std::shared_ptr<RulePackService> rule_pack_service,
                               std::shared_ptr<TriCoreOrchestrator> orchestrator)
    : client_factory_(std::move(client_factory)), dossier_service_(std::move(dossier_service)),
      rule_pack_service_(std::move(rule_pack_service)), orchestrator_(std::move(orchestrator)) {}

RulePackService& EngineServices::rule_pack_service() const {
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!rule_pack_service_) {
        rule_pack_service_ = std::make_shared<RulePackService>();
    }
    return *rule_pack_service_;
}

TriCoreOrchestrator& EngineServices::core_orchestrator() const {
    // Fetched before the lock is taken: rule_pack_service locks the same mutex, which is not
    // recursive, so calling it under the guard would deadlock.
    RulePackService& rule_packs = rule_pack_service();
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!orchestrator_) {
        // The rule-pack service is built by now; the ledger shares it and the dossier service.
        (void)rule_packs;
        orchestrator_ = std::make_shared<TriCoreOrchestrator>(dossier_service_, rule_pack_service_);
    }
    return *orchestrator_;
}

std::unique_ptr<TextModelClient>
EngineServices::make_text_client(const storyboard::TextClientSetup& setup) const {
    // The qualifier is needed, since the member of the same name hides the free function.
    return storyboard::make_text_client(client_factory_, setup);
}

} // namespace zorvan::storyboard
