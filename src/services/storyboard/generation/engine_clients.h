#pragma once

#include "core/json.h"
#include "services/ai/script_generation_client.h"
#include "services/ai/text_model_client.h"

#include <functional>
#include <memory>
#include <string>

namespace zorvan::storyboard {

// What one engine request needs of its text client: the route, the answer schema and the client options.
struct TextClientSetup {
    std::string provider;
    std::string api_key;
    std::string model;
    Json schema = Json::object();
    ScriptGenerationOptions options;
};

// Where an engine instance gets its text clients; tests and callers may hand in their own.
using TextClientFactory = std::function<std::unique_ptr<TextModelClient>(const TextClientSetup&)>;

// The factory's client when a factory is given, else the full text client on the setup's route.
std::unique_ptr<TextModelClient> make_text_client(const TextClientFactory& factory,
                                                  const TextClientSetup& setup);

} // namespace zorvan::storyboard
