#pragma once

// Failures that travel from the network side of the text client to its sending loop. They never reach
// callers: `_post_json` turns them into ScriptGenerationError.

#include "core/json.h"
#include "core/text.h"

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

// Unicode-aware trim that decodes only when a non-ASCII byte stands at an end (stream lines and answers
// are long; the general trim walks the whole text).
inline std::string fast_trim(std::string_view s) {
    auto ascii_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) {
        ++b;
    }
    while (e > b && ascii_space(s[e - 1])) {
        --e;
    }
    std::string_view inner = s.substr(b, e - b);
    if (!inner.empty() && (static_cast<unsigned char>(inner.front()) >= 0x80 ||
                           static_cast<unsigned char>(inner.back()) >= 0x80 ||
                           static_cast<unsigned char>(inner.front()) < 0x20 ||
                           static_cast<unsigned char>(inner.back()) < 0x20)) {
        return text::trim(inner);
    }
    return std::string(inner);
}

} // namespace zorvan::script_generation_detail
