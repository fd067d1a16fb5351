/*
 * Gives a request its text client: the factory decides when there is one, and its null result
 * raises an error; without a factory the script generation client is built from the setup.
 */
#include "services/storyboard/generation/engine_clients.h"

#include "core/errors.h"

#include <utility>

namespace zorvan::storyboard {

std::unique_ptr<TextModelClient> make_text_client(const TextClientFactory& factory,
                                                  const TextClientSetup& setup) {
    if (factory) {
        std::unique_ptr<TextModelClient> client = factory(setup);
        if (!client) {
            throw RuntimeError("缺少智能引擎客户端。");
        }
        return client;
    }
    return std::make_unique<ScriptGenerationTextClient>(std::make_unique<ScriptGenerationClient>(
        setup.provider, setup.api_key, setup.model, setup.schema, setup.options));
}

} // namespace zorvan::storyboard
