#pragma once

#include "core/errors.h"

#include <optional>
#include <string>

namespace zorvan {

enum class ScriptGenerationActionCode {
    CANCELLED,
    OUTPUT_LIMIT_REACHED,
    INVALID_JSON_RESPONSE,
    BILLING_REQUIRED,
    CREDENTIAL_REQUIRED,
    RATE_LIMITED,
    SERVICE_REJECTED,
    UPSTREAM_FORBIDDEN,
    MODEL_UNAVAILABLE,
    STREAM_SERVICE_ERROR,
    EMPTY_STREAM_CONTENT,
};

// The code's name ("CANCELLED", ...).
std::string to_string(ScriptGenerationActionCode code);

// A failure of the text client: the user's message, whether the route itself failed (`fatal`), and an
// action code where one applies.
class ScriptGenerationError : public RuntimeError {
public:
    explicit ScriptGenerationError(const std::string& message, bool fatal = false,
                                   std::optional<ScriptGenerationActionCode> action_code = std::nullopt)
        : RuntimeError(message), fatal(fatal), action_code(action_code) {}
    bool fatal;
    std::optional<ScriptGenerationActionCode> action_code;
};

} // namespace zorvan
