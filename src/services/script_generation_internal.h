#pragma once

// Failures that travel from the network side of the text client to its sending loop. They never reach
// callers: `_post_json` turns them into ScriptGenerationError.

#include "core/json.h"

#include <exception>
#include <string>

namespace zorvan::script_generation_detail {

// An HTTP error status with its body.
struct HttpStatusFailure : std::exception {
    HttpStatusFailure(int status, std::string body) : status(status), body(std::move(body)) {}
    const char* what() const noexcept override { return "http status"; }
    int status;
    std::string body;
};

// No connection, time-out, reset, or a reply that cannot be parsed: may be tried again.
struct NetworkInterrupt : std::exception {
    enum class Kind { timeout, not_json, other };
    NetworkInterrupt(Kind kind, std::string detail) : kind(kind), detail(std::move(detail)) {}
    const char* what() const noexcept override { return detail.c_str(); }
    Kind kind;
    std::string detail;
};

// An `error` member or event inside a stream; mapped on the calling thread.
struct StreamEventFailure : std::exception {
    explicit StreamEventFailure(Json error) : error(std::move(error)) {}
    const char* what() const noexcept override { return "stream error event"; }
    Json error;
};

// "1,234,567"
std::string group_thousands(long long value);

} // namespace zorvan::script_generation_detail
