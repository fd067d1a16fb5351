#pragma once

// An outside check of written names, kept apart from the program's own rule: what Windows refuses or
// misreads, and what is longer than 255 bytes once a writer's suffix is added.

#include "core/text.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace zorvan::test {

// Empty when `name` can be created on Windows and, with `suffix_bytes` more, has at most 255 bytes;
// otherwise what is wrong with it.
inline std::string windows_name_fault(const std::string& name, std::size_t suffix_bytes = 0) {
    if (name.empty()) {
        return "empty";
    }
    if (!text::is_valid_utf8(name)) {
        return "not UTF-8: " + name;
    }
    if (name.size() + suffix_bytes > 255) {
        return std::to_string(name.size()) + "+" + std::to_string(suffix_bytes) + " bytes: " + name;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F ||
            std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
            return "character " + std::to_string(byte) + ": " + name;
        }
    }
    if (name.back() == '.' || name.back() == ' ') {
        return "ends with a dot or space: " + name;
    }
    static const std::regex device(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]) *(\..*)?$)", std::regex::icase);
    if (std::regex_match(name, device)) {
        return "device name: " + name;
    }
    return {};
}

// The faults of every name below `folder` (itself not included), walked whole.
inline std::vector<std::string> windows_name_faults_below(const std::filesystem::path& folder,
                                                          std::size_t suffix_bytes = 0) {
    std::vector<std::string> faults;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::string fault = windows_name_fault(entry.path().filename().string(), suffix_bytes);
        if (!fault.empty()) {
            faults.push_back(std::move(fault));
        }
    }
    return faults;
}

} // namespace zorvan::test
