/*
 * Works out which of two themes the interface uses: a non-empty environment variable wins over the
 * saved setting, and light is the fallback. Reading and saving both pass through normalize, so
 * neither hands on any other name.
 */
#include "services/project/ui_theme_preference_service.h"

#include "core/errors.h"
#include "core/text.h"
#include "platform/settings_store.h"

#include <cstdlib>

namespace zorvan {

const std::vector<std::string>& UiThemePreferenceService::ALLOWED_THEMES() {
    static const std::vector<std::string> themes{LIGHT, DARK};
    return themes;
}

std::string UiThemePreferenceService::normalize(const std::string& value) {
    std::string v = text::to_lower(text::trim(value));
    // " Dark " becomes dark; "blue" or an empty string becomes light instead of an error.
    return v == DARK ? DARK : LIGHT;
}

std::string UiThemePreferenceService::get_theme() const {
    if (const char* env = std::getenv(ENVIRONMENT_NAME); env && *env) {
        return normalize(env);
    }
    if (auto saved = settings_store::read(VALUE_NAME)) {
        return normalize(*saved);
    }
    return LIGHT;
}

void UiThemePreferenceService::set_theme(const std::string& theme) const {
    std::string normalized = normalize(theme);
    if (!settings_store::available()) {
        throw RuntimeError("当前系统不支持保存界面主题。");
    }
    settings_store::write(VALUE_NAME, normalized);
}

} // namespace zorvan
