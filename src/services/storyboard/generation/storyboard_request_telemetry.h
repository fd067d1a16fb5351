#pragma once

#include "core/json.h"
#include "services/ai/text_model_client.h"
#include "services/project/project_context.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// What the caller says about one storyboard request (written with designated initializers).
struct StoryboardRequestOptions {
    // "VISUAL_DOSSIER", "COVERAGE_PLAN", "UNIT_GENERATION", "UNIT_OPTIMIZATION_PATCH",
    // "UNIT_STRUCTURE_REPAIR" or "UNIT_BATCH_GENERATION".
    // (Every member has an initializer so that callers name only what they set.)
    std::string stage{};
    std::optional<int> episode_index{};
    std::optional<int> unit_index{};
    // Used in the record only when the client names no provider or model itself.
    std::optional<std::string> provider{};
    std::optional<std::string> model{};
    // Sent only to a client that accepts reference images; an empty list still counts as given.
    std::optional<std::vector<std::filesystem::path>> reference_images{};
};

// Every model request of the storyboard engine goes through `generate`, which appends one metrics
// line per request to the project's "logs/storyboard_request_metrics.jsonl", success or failure, so
// that slow or failing routes can be diagnosed. The line holds sizes, times, attempt counts and the
// failure's category, never the prompts or the answer (only SHA-256 digests of the prompts), and never a
// key. Nothing in the system reads the log. The appends share the process-wide lock of
// files::append_jsonl (the log's write lock).
class StoryboardRequestTelemetry {
public:
    static constexpr const char* LOG_NAME = "storyboard_request_metrics.jsonl";
    static constexpr const char* SCHEMA_VERSION = "STORYBOARD_REQUEST_METRICS_V1";

    // Returns the client's answer unchanged; a failure of the client reaches the caller unchanged, in
    // both cases after the line was written. The log never changes the outcome.
    static Json generate(const ProjectContext& ctx, TextModelClient& client, const std::string& system_prompt,
                         const std::string& user_prompt, const StoryboardRequestOptions& options);

    // Builds and appends the line; every error of building or writing it is swallowed.
    static void _write_record(const ProjectContext& ctx, const TextModelClient& client,
                              const std::string& system_prompt, const std::string& user_prompt,
                              const StoryboardRequestOptions& options, const std::string& request_id,
                              const std::string& started_at, double elapsed_seconds,
                              std::size_t metrics_before, const std::optional<Json>& result,
                              std::exception_ptr failure);

    // Lower-case hex SHA-256 of the UTF-8 text.
    static std::string _digest(const std::string& text);
    // The category of a failure ("CANCELLED", "HTTP_502", ...); absent without a failure.
    static std::optional<std::string> _error_category(std::exception_ptr failure);
    // The failure's type as this system names it: ScriptGenerationError, ValueError, RuntimeError,
    // OSError, else "Exception"; absent without a failure.
    static std::optional<std::string> _exception_type(std::exception_ptr failure);
};

} // namespace zorvan
