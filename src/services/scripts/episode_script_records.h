#pragma once

// The records that step 5's script parts pass between them: the workspace rows, review fields, the
// publishing outcome, an episode's inputs and the text client the pipeline uses.

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// One row of the step-5 table: an episode plan, its newest script version and that version's
// story-context profile.
struct ScriptWorkspaceItem {
    db::EpisodePlan episode;
    std::optional<db::EpisodeScriptRevision> script;
    std::optional<std::string> context_profile_id;
};

// A hand edit named a script version that is no longer the newest of its episode.
class NewerScriptVersionError : public ValueError {
public:
    using ValueError::ValueError;
};

// One entry of a script's adaptation notes; a note that is not a mapping gives empty fields.
struct ScriptAdaptationChange {
    std::string type;
    std::string source;
    std::string adaptation;
    std::string reason;
};

// What the step-5 review panes show of one script version, read from its stored columns: lists hold
// each entry's text (a string as it is, any other non-null value as JSON text).
struct ScriptReviewFields {
    std::vector<std::string> issues;
    std::vector<std::string> auto_fixes;
    std::vector<std::string> source_evidence;
    std::vector<ScriptAdaptationChange> adaptation_changes;
    std::string end_state;          // the continuity ledger as indented JSON text ("{}" when unreadable)
    std::optional<int> scene_count; // nothing when the scenes are unreadable
};

// Neighbouring episodes whose length problem lies in the step-4 plan rather than in the scripts.
// What publishing changed scripts does to step 7's storyboards: the saved episodes whose approved script
// changed or is gone start again; the others carry over with their units, prompt edits, bindings and
// confirmation.
struct StoryboardRestart {
    std::vector<long long> restarted; // episode indices, ascending
    std::vector<long long> kept;
    StoryboardWorkSummary lost; // the user's work that starting them again sets aside
};

struct EpisodePlanImbalance {
    int overloaded_episode = 0;
    int underfilled_episode = 0;
    int overloaded_chars = 0;
    int underfilled_chars = 0;
    int recommended_min = 0;
    int recommended_max = 0;
};

// What one generation or optimisation reads from the project before it builds its prompts.
struct EpisodeInputs {
    db::EpisodePlan plan;
    db::Requirement requirement;
    std::string source_text;
    std::string neighbor_context;
    std::optional<db::EpisodeAiAnalysis> analysis;
    Json previous_ledger; // null when there is none
};

// The part of a text client that the script pipeline uses.
class ScriptTextClient {
public:
    virtual ~ScriptTextClient() = default;
    virtual Json generate(const std::string& system_prompt, const std::string& user_prompt) = 0;
    // Requests sent so far.
    virtual int request_count() const = 0;
    // The latest per-request metrics as a mapping, or null before the first request.
    virtual Json last_request_metrics() const = 0;
};

// How the pipeline wants one client built.
struct ScriptClientRequest {
    std::string provider;
    std::string api_key;
    std::string model;
    Json schema;
    std::function<void(const std::string&)> status_callback;
    CancelFlag cancel_event;
    std::optional<int> structure_attempts;    // the client's default when absent
    std::optional<int> max_completion_tokens; // the client's default when absent
};

using ScriptClientFactory = std::function<std::unique_ptr<ScriptTextClient>(const ScriptClientRequest&)>;

// The system's text-model client, configured as the pipeline asks (no fallback, streaming on).
std::unique_ptr<ScriptTextClient> make_script_client(const ScriptClientRequest& request);

using ScriptStatusCallback = std::function<void(const std::string&)>;

// Planning notes cleaned of must-keep clauses that name a year the episode's source does not name.
struct SanitizedPlanningNotes {
    Json notes = Json::object();
    std::vector<std::string> quarantined;
};

} // namespace zorvan
