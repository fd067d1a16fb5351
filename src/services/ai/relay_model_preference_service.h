#pragma once

#include <optional>
#include <string>

namespace zorvan {

// The account-specific model id of each relay route (a settings value, overridden by the environment).
class RelayModelPreferenceService {
public:
    // (provider, settings value name, environment variable), in table order.
    struct Entry {
        const char* provider;
        const char* value_name;
        const char* environment_name;
    };
    static const Entry* entry(const std::string& provider);

    std::optional<std::string> get_model(const std::string& provider) const;
    void set_model(const std::string& provider, const std::string& model) const;
};

} // namespace zorvan
