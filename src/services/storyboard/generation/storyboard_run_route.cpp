/*
 * Keeps API keys out of the stored route: route returns only provider and model, and with_key
 * fetches the key again just for the duration of one run.
 */
#include "services/storyboard/generation/storyboard_run_route.h"

#include "core/errors.h"

#include <algorithm>
#include <utility>

namespace zorvan::storyboard_run {

namespace {

void wipe(std::string& key) {
    std::fill(key.begin(), key.end(), '\0');
    key.clear();
}

} // namespace

std::optional<StoryboardRunRoute> route(ApiKeySource& credentials, const std::string& provider) {
    std::optional<TextApiRoute> found = preferred_route(credentials, task::STORYBOARD_GENERATION, provider);
    if (!found) {
        return std::nullopt;
    }
    wipe(found->api_key);
    return StoryboardRunRoute{found->provider, found->model};
}

Json with_key(ApiKeySource& credentials, StoryboardGenerateOptions options,
              const std::function<Json(const StoryboardGenerateOptions&)>& run) {
    // Options that already carry a key, or name no provider to look one up for, run unchanged.
    if (!options.api_key.empty() || options.provider.empty()) {
        return run(options);
    }
    std::optional<std::string> key = credentials.get_api_key(options.provider);
    if (!key || key->empty()) {
        throw ValueError(MISSING_KEY);
    }
    options.api_key = *key;
    wipe(*key);
    // The destructor clears this copy of the key whether run returns or throws, so run must not
    // keep a reference to the options.
    struct Wiped {
        std::string& key;
        ~Wiped() { wipe(key); }
    } wiped{options.api_key};
    return run(options);
}

} // namespace zorvan::storyboard_run
