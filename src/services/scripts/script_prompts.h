#pragma once

// Every text the script pipeline sends to the text model: system prompts, user prompts and the notes
// appended on a second attempt. Embedded data is one line of JSON written by json_text, so no novel,
// client or model text can break its structure.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ScriptPrompts {
public:
    // ---- prompts ------------------------------------------------------------------------------
    // The "【旁白硬约束】" paragraph when the client forbids narration, else "".
    static std::string _narration_contract(const db::Requirement& requirement);
    // True when the requirement's narration level is NONE.
    static bool _narration_forbidden(const db::Requirement& requirement);
    static std::string _creative_system_prompt(const std::string& rule_text);
    static std::string _system_prompt(const std::string& rule_text);
    // The creative system prompt followed by the optimisation note.
    static std::string _optimization_system_prompt(const std::string& rule_text);
    // The creative user prompt when a seed is given, else the legacy one.
    static std::string _user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                    const db::Requirement& requirement, const std::string& source_text,
                                    const std::string& neighbor_context,
                                    const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                    const Json& story_context, const Json& beat_sheet,
                                    const EpisodeSeedV3* seed);
    static std::string _creative_user_prompt(const ProjectContext& project,
                                             const db::Requirement& requirement,
                                             const std::string& source_text,
                                             const std::string& neighbor_context, const Json& story_context,
                                             const EpisodeSeedV3& seed);
    static std::string _optimization_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                            const db::Requirement& requirement,
                                            const std::string& source_text,
                                            const std::string& neighbor_context, const Json& previous_ledger,
                                            const Json& story_context, const Json& current_payload,
                                            const std::vector<std::string>& current_issues,
                                            const Json& beat_sheet, const Json& guidance,
                                            const EpisodeSeedV3* seed);
    // Appended to the user prompt of the second generation attempt.
    static std::string _structure_repair_note(const std::string& failure_text,
                                              const db::Requirement& requirement);
    // Appended to the user prompt of the second optimisation attempt.
    static std::string _second_attempt_note(const std::vector<std::string>& best_issues);
    static std::string _legacy_user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                           const db::Requirement& requirement, const std::string& source_text,
                                           const std::string& neighbor_context,
                                           const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                           const Json& story_context, const Json& beat_sheet);
};

} // namespace zorvan
