/*
 * Reads and stores the model id chosen for a relay route. Both methods first resolve the route
 * through require_route, which refuses one without a settings value. Reading then tries the
 * environment variable before the store, while writing touches only the store, so a set variable
 * hides a newly saved id.
 */
#include "services/ai/relay_model_preference_service.h"

#include "core/errors.h"
#include "core/text.h"
#include "platform/settings_store.h"
#include "services/ai/ai_provider_catalogue.h"

#include <cstdlib>

namespace zorvan {

namespace {

const AiProvider& require_route(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    if (!row || !row->model_value) {
        throw ValueError("不支持的模型线路。");
    }
    return *row;
}

} // namespace

std::optional<std::string> RelayModelPreferenceService::get_model(const std::string& provider) const {
    const AiProvider& e = require_route(provider);
    if (const char* env = std::getenv(e.model_variable)) {
        std::string v = text::trim(env);
        if (!v.empty()) {
            return v;
        }
    }
    try {
        std::string v = text::trim(settings_store::read(e.model_value).value_or(""));
        if (!v.empty()) {
            return v;
        }
    } catch (const std::exception&) {
        // An unreadable value counts as not set.
    }
    return std::nullopt;
}

// Trimming comes first, so " abc " is stored as "abc", while white space left inside, as in "a b",
// is refused along with empty ids and those longer than 200.
void RelayModelPreferenceService::set_model(const std::string& provider, const std::string& model) const {
    const AiProvider& e = require_route(provider);
    std::string v = text::trim(model);
    bool has_space = false;
    for (char32_t c : text::to_u32(v)) {
        has_space = has_space || text::is_space(c);
    }
    if (v.empty() || text::length(v) > 200 || has_space) {
        throw ValueError("模型ID不正确，请从模型列表中选择。");
    }
    if (!settings_store::available()) {
        throw RuntimeError("当前系统不支持保存模型设置。");
    }
    settings_store::write(e.model_value, v);
}

} // namespace zorvan
