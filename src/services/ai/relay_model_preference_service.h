#pragma once

#include <optional>
#include <string>

namespace zorvan {

// The account-specific model id of each relay route (a settings value, overridden by the environment).
class RelayModelPreferenceService {
public:
    std::optional<std::string> get_model(const std::string& provider) const;
    void set_model(const std::string& provider, const std::string& model) const;
};

} // namespace zorvan
