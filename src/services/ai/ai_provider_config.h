#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Provider vocabulary, model tables and the route choice of every text-model task.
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

// Ordered tables; keys and ids as the provider pickers use them.
const std::vector<LabelPair>& PROVIDER_LABELS();  // (key, label)
const std::vector<LabelPair>& PROVIDER_OPTIONS(); // (label, key)
// (key, [(label, model id)])
const std::vector<std::pair<std::string, std::vector<LabelPair>>>& PROVIDER_MODELS();
const std::vector<LabelPair>& DEFAULT_MODELS(); // (key, model id)
// (key, accepted fixed model ids)
const std::vector<std::pair<std::string, std::vector<std::string>>>& SUPPORTED_MODELS();
// (key, [(task, model id)]); "default" is the entry for any other task.
const std::vector<std::pair<std::string, std::vector<LabelPair>>>& TASK_MODELS();
// The relay routes, whose model id is account-specific.
const std::vector<std::string>& RELAY_PROVIDERS();

// Label of a provider key; the key itself when unknown.
std::string provider_label(const std::string& provider);
bool is_relay_provider(const std::string& provider);
// DEFAULT_MODELS entry, or nullopt.
std::optional<std::string> default_model(const std::string& provider);

// The (provider key, model id, API key) triple of a task.
struct TextApiRoute {
    std::string provider;
    std::string model;
    std::string api_key;
};

// Anything that can give a provider's key (the credential service, or a stand-in).
class ApiKeySource {
public:
    virtual ~ApiKeySource() = default;
    virtual std::optional<std::string> get_api_key(const std::string& provider) = 0;
};

// Model id (or a sentinel) for the provider and task.
std::string model_for_task(const std::string& provider, const std::string& task);
bool is_supported_model(const std::string& provider, const std::string& model);
// The route of a task on the fixed provider, or nothing when the provider has no key or its model has
// not been chosen yet.
std::optional<TextApiRoute> preferred_route(ApiKeySource& credentials, const std::string& task,
                                            const std::string& provider);

// Service hosts: the base address (scheme and host, optionally a path prefix) of each route's service,
// read anew on every call: the environment variable "PELMORA_HOST_<KEY IN UPPER CASE>", else the
// settings value "ServiceHosts/<key>" (the line "<key>=..." in the section [ServiceHosts] of the settings
// file), else the public host of services that have one. Trailing "/"
// removed; "https://" put in front of a bare host. Empty when not set. For "gpt_image" the value is the
// image relay's API root.
std::string service_host(const std::string& key);
// The default host of a key; empty for the relays.
std::string default_service_host(const std::string& key);
// The message of a request on a key without a host: the settings file's path, the section and line to
// add, and the environment variable.
std::string missing_host_message(const std::string& key, const std::string& display_name);

} // namespace zorvan
