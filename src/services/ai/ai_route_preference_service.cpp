/*
 * Reads and stores the fixed provider route. The environment variable comes before the stored
 * setting, and DEFAULT_PROVIDER is the last resort. Values are trimmed, lower-cased and checked
 * against the catalogue's fixed_route mark both when read and when saved.
 */
#include "services/ai/ai_route_preference_service.h"

#include "core/errors.h"
#include "core/text.h"
#include "platform/settings_store.h"
#include "services/ai/ai_provider_catalogue.h"

#include <cstdlib>

namespace zorvan {

namespace {

bool allowed(const std::string& key) {
    const AiProvider* row = ai_provider(key);
    return row && row->fixed_route;
}

} // namespace

std::string AiRoutePreferenceService::get_provider() const {
    if (const char* env = std::getenv(ENVIRONMENT_NAME); env && *env) {
        std::string v = text::to_lower(text::trim(env));
        // A value that is not allowed is passed over silently, so a mistyped variable leaves the
        // stored setting in force.
        if (allowed(v)) {
            return v;
        }
    }
    try {
        if (auto stored = settings_store::read(VALUE_NAME)) {
            std::string v = text::to_lower(text::trim(*stored));
            if (allowed(v)) {
                return v;
            }
        }
    } catch (const std::exception&) {
        // An unreadable value counts as not set.
    }
    return DEFAULT_PROVIDER;
}

void AiRoutePreferenceService::set_provider(const std::string& provider) const {
    std::string v = text::to_lower(text::trim(provider));
    // Refused before anything is written, so the earlier choice stays.
    if (!allowed(v)) {
        throw ValueError("不支持的固定线路。");
    }
    if (!settings_store::available()) {
        throw RuntimeError("当前系统不支持保存线路设置。");
    }
    settings_store::write(VALUE_NAME, v);
}

} // namespace zorvan
