#pragma once

#include "services/ai/ai_provider_catalogue.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The route choice of every text-model task, read from the provider catalogue.
namespace zorvan {

// The provider pickers' options: (label, key) of every provider that has a label, in catalogue order.
const std::vector<LabelPair>& PROVIDER_OPTIONS();

// Label of a provider key; the key itself when unknown.
std::string provider_label(const std::string& provider);
bool is_relay_provider(const std::string& provider);
// The provider's default model, or nullopt.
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
// Whether preferred_route finds a route; the key it read is wiped at once (a page asks this before it
// starts a run, which resolves its key itself).
bool has_preferred_route(ApiKeySource& credentials, const std::string& task, const std::string& provider);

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
