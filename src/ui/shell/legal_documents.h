#pragma once

#include <string>
#include <utility>
#include <vector>

// The three legal texts the user can read from the settings dialog's about page. Plain text, read-only.
namespace zorvan::legal {

inline constexpr const char* OPERATOR_NAME = "Tollmere";
inline constexpr const char* PRODUCT_NAME = "ZorvanAIGC助手";
inline constexpr const char* LEGAL_VERSION = "2026-09-17";
inline constexpr const char* EFFECTIVE_DATE = "2026年9月17日";

extern const std::string USER_SERVICE_AGREEMENT;
extern const std::string PRIVACY_POLICY;
extern const std::string AI_AND_THIRD_PARTY_NOTICE;

// (title, text) in display order.
const std::vector<std::pair<std::string, std::string>>& LEGAL_DOCUMENTS();

} // namespace zorvan::legal
