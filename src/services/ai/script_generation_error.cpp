/*
 * Maps an action code to the text of its own enumerator name through a single switch, with no
 * state and no failure path.
 */
#include "services/ai/script_generation_error.h"

namespace zorvan {

std::string to_string(ScriptGenerationActionCode code) {
    // There is no default branch, so a compiler with switch warnings on can point out a new
    // enumerator that has no case here.
    switch (code) {
    case ScriptGenerationActionCode::CANCELLED:
        return "CANCELLED";
    case ScriptGenerationActionCode::OUTPUT_LIMIT_REACHED:
        return "OUTPUT_LIMIT_REACHED";
    case ScriptGenerationActionCode::INVALID_JSON_RESPONSE:
        return "INVALID_JSON_RESPONSE";
    case ScriptGenerationActionCode::BILLING_REQUIRED:
        return "BILLING_REQUIRED";
    case ScriptGenerationActionCode::CREDENTIAL_REQUIRED:
        return "CREDENTIAL_REQUIRED";
    case ScriptGenerationActionCode::RATE_LIMITED:
        return "RATE_LIMITED";
    case ScriptGenerationActionCode::SERVICE_REJECTED:
        return "SERVICE_REJECTED";
    case ScriptGenerationActionCode::UPSTREAM_FORBIDDEN:
        return "UPSTREAM_FORBIDDEN";
    case ScriptGenerationActionCode::MODEL_UNAVAILABLE:
        return "MODEL_UNAVAILABLE";
    case ScriptGenerationActionCode::STREAM_SERVICE_ERROR:
        return "STREAM_SERVICE_ERROR";
    case ScriptGenerationActionCode::EMPTY_STREAM_CONTENT:
        return "EMPTY_STREAM_CONTENT";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "";
}

} // namespace zorvan
