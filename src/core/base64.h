#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvan::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view data);

// Strict standard base64: only the alphabet, length a multiple of 4, padding only at the end and
// unused bits zero. No white space is accepted. nullopt when the text is not valid.
std::optional<std::string> decode_strict(std::string_view text);

} // namespace zorvan::base64
