/*
 * Gives the provider route in force, taken from an environment override, a stored setting or a
 * default, and saves a new choice.
 */
#pragma once

#include "services/ai/ai_provider_catalogue.h"

#include <string>

namespace zorvan {

// The user's fixed provider route.
class AiRoutePreferenceService {
public:
    static constexpr const char* VALUE_NAME = "AiProviderRoute";
    static constexpr const char* ENVIRONMENT_NAME = "PELMORA_AI_PROVIDER";
    static constexpr const char* DEFAULT_PROVIDER = provider::BAILIAN;

    std::string get_provider() const;
    void set_provider(const std::string& provider) const;
};

} // namespace zorvan
