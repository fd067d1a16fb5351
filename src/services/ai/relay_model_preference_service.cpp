#include "services/ai/relay_model_preference_service.h"

#include "core/errors.h"
#include "core/text.h"
#include "platform/settings_store.h"

#include <cstdlib>

namespace zorvan {

namespace {

const RelayModelPreferenceService::Entry ENTRIES[] = {
    {"apikl", "ApiKlGptModel", "APIKL_GPT_MODEL"},
    {"apikl_grok", "ApiKlGrokModel", "APIKL_GROK_MODEL"},
    {"dogbee_gpt", "DogBeeGptModel", "DOGBEE_GPT_MODEL"},
    {"dogbee_claude", "DogBeeClaudeModel", "DOGBEE_CLAUDE_MODEL"},
    {"mimo", "XiaomiMimoModel", "MIMO_MODEL"},
};

const RelayModelPreferenceService::Entry& require_route(const std::string& provider) {
    const auto* e = RelayModelPreferenceService::entry(provider);
    if (!e) {
        throw ValueError("不支持的模型线路。");
    }
    return *e;
}

} // namespace

const RelayModelPreferenceService::Entry* RelayModelPreferenceService::entry(const std::string& provider) {
    for (const auto& e : ENTRIES) {
        if (provider == e.provider) {
            return &e;
        }
    }
    return nullptr;
}

std::optional<std::string> RelayModelPreferenceService::get_model(const std::string& provider) const {
    const Entry& e = require_route(provider);
    if (const char* env = std::getenv(e.environment_name)) {
        std::string v = text::trim(env);
        if (!v.empty()) {
            return v;
        }
    }
    try {
        std::string v = text::trim(settings_store::read(e.value_name).value_or(""));
        if (!v.empty()) {
            return v;
        }
    } catch (const std::exception&) {
        // An unreadable value counts as not set.
    }
    return std::nullopt;
}

void RelayModelPreferenceService::set_model(const std::string& provider, const std::string& model) const {
    const Entry& e = require_route(provider);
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
    settings_store::write(e.value_name, v);
}

} // namespace zorvan
