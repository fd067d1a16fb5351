/*
 * Chooses the text client for one request: a given factory wins, and a null result from it is an
 * error, not a reason to fall back to the built-in client.
 */
#include "services/storyboard/engine_clients.h"

#include "core/errors.h"

#include <utility>

namespace zorvan::storyboard {

std::unique_ptr<TextModelClient> make_text_client(const TextClientFactory& factory,
                                                  const TextClientSpec& spec) {
    if (factory) {
        std::unique_ptr<TextModelClient> client = factory(spec);
        if (!client) {
            throw RuntimeError("缺少智能引擎客户端。");
        }
        return client;
    }
    return std::make_unique<ScriptGenerationTextClient>(std::make_unique<ScriptGenerationClient>(
        spec.provider, spec.api_key, spec.model, spec.schema, spec.options));
}

} // namespace zorvan::storyboard
