#pragma once

#include "core/errors.h"

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// Failure of a model-list request; its text is shown to the user unchanged.
class DogBeeConfigError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Lists the model ids that a relay or model service offers to a key (GET "<host>/v1/models").
class RelayApiService {
public:
    static constexpr double TIMEOUT_SECONDS = 20.0;

    // Absent: the proxy rule, evaluated once here.
    explicit RelayApiService(std::optional<bool> use_system_proxy = std::nullopt,
                             double timeout_seconds = TIMEOUT_SECONDS);

    std::vector<std::string> list_models(const std::string& api_key, const std::string& provider) const;

    bool use_system_proxy() const { return use_system_proxy_; }

private:
    bool use_system_proxy_;
    double timeout_seconds_;
};

} // namespace zorvan
