#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The AI providers, one row each: every place that names, reaches, keys or configures a provider reads
// its row, so that a new provider is a new row.
namespace zorvan {

// AiProviderKey values.
namespace provider {
inline constexpr const char* BAILIAN = "bailian";
inline constexpr const char* APIKL = "apikl";
inline constexpr const char* APIKL_GROK = "apikl_grok";
inline constexpr const char* DOGBEE_GPT = "dogbee_gpt";
inline constexpr const char* DOGBEE_CLAUDE = "dogbee_claude";
inline constexpr const char* DEEPSEEK = "deepseek";
inline constexpr const char* DOUBAO = "doubao";
inline constexpr const char* MIMO = "mimo";
inline constexpr const char* OPENAI = "openai";
inline constexpr const char* GPT_IMAGE = "gpt_image";
inline constexpr const char* AUTODL = "autodl";
inline constexpr const char* AGNES = "agnes";
} // namespace provider

// AiTaskKind values.
namespace task {
inline constexpr const char* STORY_CONTEXT = "story_context";
inline constexpr const char* CORE_ADAPTATION = "core_adaptation";
inline constexpr const char* SCRIPT_GENERATION = "script_generation";
inline constexpr const char* SCRIPT_OPTIMIZATION = "script_optimization";
inline constexpr const char* ASSET_ANALYSIS = "asset_analysis";
inline constexpr const char* STORYBOARD_GENERATION = "storyboard_generation";
inline constexpr const char* STORYBOARD_REVIEW = "storyboard_review";
inline constexpr const char* LIGHTWEIGHT = "lightweight";
inline constexpr const char* DEFAULT = "default";
} // namespace task

inline constexpr const char* AUTO_MODEL = "__auto__";
inline constexpr const char* DOGBEE_MODEL_REQUIRED = "__dogbee_model_required__";

using LabelPair = std::pair<std::string, std::string>;

// How a text route's requests and streamed answers are shaped: OpenAI-style chat completions, Anthropic
// messages, or the Ark responses API.
enum class ApiFamily { chat, messages, ark };

struct AiProvider {
    const char* id = nullptr;

    // Texts, each where the program shows it.
    const char* label = nullptr;     // provider pickers and the settings route list; nullptr: in no picker
    const char* name = nullptr;      // notices, messages and model lists; nullptr: the id is shown
    bool named_by_planning = false;  // episode planning's status texts show `name` (else the id)
    bool named_on_plan_page = false; // the episode plan page's route line shows `name` (else the id)
    bool fixed_route = false;        // may be the user's fixed route (the settings dialog's route list)

    // The key: its vault entry (service name) and the environment variable that stands in for it.
    const char* key_service = nullptr;
    const char* key_variable = nullptr;

    // Text requests. A relay's host is the user's own (nullptr here); no endpoint: not a text route.
    const char* default_host = nullptr;
    const char* endpoint_path = nullptr;
    ApiFamily family = ApiFamily::chat;
    bool api_key_header = false; // the key goes in an "api-key" header as well as "Authorization"

    // Models. A relay runs the account's model, chosen from the list its service offers for the key and
    // stored as a settings value (overridden by an environment variable).
    bool relay = false;
    const char* model_value = nullptr;
    const char* model_variable = nullptr;
    // Listed model ids that contain it are kept; a relay without one keeps only its own fixed models.
    // Set for the video service too, whose models are listed the same way.
    const char* list_marker = nullptr;
    const char* default_model = nullptr;       // nullptr: no text model
    std::vector<LabelPair> models = {};        // the model picker's choices (label, model id)
    std::vector<std::string> more_models = {}; // fixed model ids accepted beyond the picker's
    std::vector<LabelPair> task_models = {};   // (task, model id) where a task runs another than the default

    // Whose models are listed from its service.
    bool lists_models() const { return relay || list_marker != nullptr; }
};

// Every provider, in the order of the provider pickers.
const std::vector<AiProvider>& ai_providers();
// The row of a provider key; nullptr when there is none.
const AiProvider* ai_provider(std::string_view id);

} // namespace zorvan
