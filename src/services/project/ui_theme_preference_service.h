#pragma once

#include <string>
#include <vector>

namespace zorvan {

// The light or dark interface, saved per user and overridable by PELMORA_UI_THEME.
class UiThemePreferenceService {
public:
    static constexpr const char* LIGHT = "light";
    static constexpr const char* DARK = "dark";
    static constexpr const char* VALUE_NAME = "UiTheme";
    static constexpr const char* ENVIRONMENT_NAME = "PELMORA_UI_THEME";
    static const std::vector<std::string>& ALLOWED_THEMES();

    static std::string normalize(const std::string& value);
    std::string get_theme() const;
    void set_theme(const std::string& theme) const;
};

} // namespace zorvan
