#pragma once

#include "core/json.h"
#include "db/models.h"
#include "services/project/project_context.h"
#include "services/project/story_dossier_service.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class RulePackService;

namespace core {
inline constexpr const char* SELF_CHECK = "SELF_CHECK";
inline constexpr const char* ASSET_EXTRACTION = "ASSET_EXTRACTION";
inline constexpr const char* STORYBOARD = "STORYBOARD";
inline constexpr const char* SCRIPT = "SCRIPT";

// The cores that can run, and CORE_TYPES (which adds SCRIPT, valid only inside a TriCoreIssue).
inline const std::vector<std::string> RUNNABLE_CORES = {"SELF_CHECK", "ASSET_EXTRACTION", "STORYBOARD"};
inline const std::vector<std::string> CORE_TYPES = {"SELF_CHECK", "ASSET_EXTRACTION", "STORYBOARD", "SCRIPT"};
inline const std::vector<std::string> STORYBOARD_RULE_PACKS = {
    "doubao_storyboard_10s", "doubao_storyboard_30s", "doubao_storyboard_10s_lens_enhanced"};
inline const std::vector<std::string> RESULT_STATUSES = {"COMPLETED", "FAILED", "RETURNED", "NEEDS_DECISION"};
inline const std::vector<std::string> SEVERITIES = {"GREEN", "YELLOW", "ORANGE", "RED"};
inline constexpr int MAX_ATTEMPTS_PER_CORE = 3;

// CORE_RULES, REQUIRED_LAYERS, PUBLISH_LAYERS and RETURN_TARGETS of one core.
struct CoreProfile {
    std::string rule_pack;
    std::vector<std::string> required_layers;
    std::string publish_layer;
    std::vector<std::string> return_targets;
};
// nullptr for a core that cannot run.
const CoreProfile* profile_of(const std::string& core_type);
} // namespace core

// One hand-back from a core to another.
struct TriCoreIssue {
    std::string source_core;
    std::string return_to;
    std::string reason_code;
    std::string message;
    Json episode_index; // null when absent (so the four locating fields)
    Json scene_id;
    Json beat_id;
    Json entity_id;
    bool blocking = false;

    void validate() const;
    Json to_dict() const;
    static TriCoreIssue from_legacy(const std::string& source_core, const std::string& target_core,
                                    const std::string& reason, const Json& output);
};

struct PreparedCoreRun {
    std::string run_id;
    std::string core_type;
    std::string rule_pack_id;
    std::string rule_pack_version;
    std::string instructions;
    // Every active layer, in the order ORIGINAL, ADAPTATION, PRODUCTION.
    std::vector<std::pair<std::string, DossierLayerSnapshot>> dossier;
    std::string task_name;
    Json task_payload = Json::object();
};

struct CoreResult {
    std::string status;
    Json output = Json::object();
    std::string severity = "GREEN";
    std::string return_to_core;
    std::string return_reason;
    std::string publish_layer;
    bool activate_revision = false;
    std::string change_summary = "核心系统产生新版本";
    // The revision of the publish layer the output was built on, when it was: publishing is refused
    // (StaleRevisionError, the run left open) once another revision has replaced it.
    std::optional<std::string> base_revision_id;
};

// The ledger of core runs over the story dossier. Recovery needs only the project database: a ledger
// used for it builds no dossier or rule-pack service.
class TriCoreOrchestrator {
public:
    TriCoreOrchestrator() = default;
    // Given services are used as they are; missing ones are built on first need.
    TriCoreOrchestrator(std::shared_ptr<StoryDossierService> dossier_service,
                        std::shared_ptr<RulePackService> rule_pack_service);

    PreparedCoreRun prepare(const ProjectContext& ctx, const std::string& core_type,
                            const std::string& task_name, const Json& task_payload = Json::object(),
                            const std::optional<std::string>& parent_run_id = std::nullopt,
                            const std::optional<std::string>& rule_pack_id = std::nullopt);
    db::CoreRun mark_running(const ProjectContext& ctx, const std::string& run_id);
    // Validates the result; a published revision and the closed run are written in one transaction.
    db::CoreRun finish(const ProjectContext& ctx, const std::string& run_id, const CoreResult& result);

    // Records a COMPLETED run whose published revision was taken back afterwards as FAILED / RED with
    // `output`: the ledger never shows as done what the dossier no longer holds. Nothing for any other run.
    void withdraw(const ProjectContext& ctx, const std::string& run_id, const Json& output) const;

    // Closes every PREPARED or RUNNING run of the project as FAILED / RED and recoverable, in one
    // transaction; returns how many were closed.
    int recover_interrupted(const ProjectContext& ctx) const;

private:
    StoryDossierService& dossier_service();
    RulePackService& rule_pack_service();

    std::mutex services_lock_;
    std::shared_ptr<StoryDossierService> dossier_service_;
    std::shared_ptr<RulePackService> rule_pack_service_;
};

} // namespace zorvan
