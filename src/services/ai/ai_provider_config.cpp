/*
 * Answers questions about AI providers from the catalogue rows that ai_provider looks up: label,
 * models, service host and the route of a task. preferred_route joins the key from the caller's
 * ApiKeySource with the model from model_for_task, which for relays prefers the saved model over
 * the catalogue. A provider the catalogue doesn't know is no error: its lookups give the key
 * itself, false or an empty result. Hosts take a separate path through environment, settings and
 * catalogue.
 */
#include "services/ai/ai_provider_config.h"

#include "core/text.h"
#include "platform/settings_store.h"
#include "services/ai/relay_model_preference_service.h"

#include <algorithm>
#include <cstdlib>

namespace zorvan {

const std::vector<LabelPair>& PROVIDER_OPTIONS() {
    // Built on the first call, which C++ makes thread-safe for a local static, and then shared by
    // reference.
    static const std::vector<LabelPair> v = [] {
        std::vector<LabelPair> out;
        for (const auto& row : ai_providers()) {
            if (row.label) {
                out.emplace_back(row.label, row.id);
            }
        }
        return out;
    }();
    return v;
}

namespace {

// The model a task runs on the provider when no account model is saved.
std::optional<std::string> task_model(const AiProvider& row, const std::string& task) {
    // The first entry for the task wins; a task without an entry gets the row's default model, or
    // nullopt if there is none.
    for (const auto& [t, model] : row.task_models) {
        if (t == task) {
            return model;
        }
    }
    return row.default_model ? std::optional<std::string>(row.default_model) : std::nullopt;
}

std::string env_value(const std::string& name) {
    // getenv gives null for an unset variable, which must not reach the string constructor; unset
    // and empty therefore look the same to callers.
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

} // namespace

std::string provider_label(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    return row && row->label ? std::string(row->label) : provider;
}

bool is_relay_provider(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    return row && row->relay;
}

std::optional<std::string> default_model(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    return row && row->default_model ? std::optional<std::string>(row->default_model) : std::nullopt;
}

std::string model_for_task(const std::string& provider, const std::string& task) {
    const AiProvider* row = ai_provider(provider);
    if (!row) {
        return "";
    }
    if (row->relay) {
        // A saved model covers the whole relay, so the task no longer matters once there is one.
        if (auto saved = RelayModelPreferenceService().get_model(provider)) {
            return *saved;
        }
    }
    return task_model(*row, task).value_or("");
}

// Relays are judged by what would run now, not by their choice list: with "m1" saved only "m1"
// passes, with nothing saved the default task's model and each model in task_models pass. A row
// with an empty models list supports nothing, relay or not.
bool is_supported_model(const std::string& provider, const std::string& model) {
    const AiProvider* row = ai_provider(provider);
    if (!row || row->models.empty()) {
        return false;
    }
    if (row->relay) {
        // model_for_task can return "", so without this test an empty model could match it and
        // pass.
        if (model.empty()) {
            return false;
        }
        if (model == model_for_task(provider, task::DEFAULT)) {
            return true;
        }
        // Without a saved relay model the route runs its own task models; they must pass too.
        if (!RelayModelPreferenceService().get_model(provider)) {
            return std::any_of(row->task_models.begin(), row->task_models.end(),
                               [&](const auto& t) { return t.second == model; });
        }
        return false;
    }
    const bool chosen = std::any_of(row->models.begin(), row->models.end(),
                                    [&](const auto& choice) { return choice.second == model; });
    // AUTO_MODEL is refused even when a list contains it; more_models adds ids beyond those in
    // models.
    return model != AUTO_MODEL && (chosen || std::find(row->more_models.begin(), row->more_models.end(),
                                                       model) != row->more_models.end());
}

std::optional<TextApiRoute> preferred_route(ApiKeySource& credentials, const std::string& task,
                                            const std::string& provider) {
    std::optional<std::string> key = credentials.get_api_key(provider);
    if (!key || key->empty()) {
        return std::nullopt;
    }
    std::string model = model_for_task(provider, task);
    // The sentinel is not empty, so without its own test it would travel in the route as a model
    // id.
    if (model.empty() || model == DOGBEE_MODEL_REQUIRED) {
        return std::nullopt;
    }
    return TextApiRoute{provider, model, *key};
}

bool has_preferred_route(ApiKeySource& credentials, const std::string& task, const std::string& provider) {
    std::optional<TextApiRoute> route = preferred_route(credentials, task, provider);
    if (!route) {
        return false;
    }
    std::fill(route->api_key.begin(), route->api_key.end(), '\0');
    return true;
}

std::string default_service_host(const std::string& key) {
    const AiProvider* row = ai_provider(key);
    return row && row->default_host ? std::string(row->default_host) : std::string();
}

std::string service_host(const std::string& key) {
    std::string value = text::trim(env_value("PELMORA_HOST_" + text::to_upper(key)));
    // A variable holding only blanks counts as not set, and the settings value gets its turn.
    if (value.empty()) {
        value = text::trim(settings_store::read("ServiceHosts/" + key).value_or(""));
    }
    if (value.empty()) {
        value = default_service_host(key);
    }
    while (!value.empty() && value.back() == '/') {
        value.pop_back();
    }
    if (!value.empty() && value.find("://") == std::string::npos) {
        value = "https://" + value;
    }
    return value;
}

// The section, key spelling and variable name must match what service_host looks up; change them
// together.
std::string missing_host_message(const std::string& key, const std::string& display_name) {
    // Names the real file and the exact lines to add, so that the text can be followed as written.
    return display_name + "的服务地址尚未设置。请在设置文件 " + settings_store::file_path().string() +
           " 中加入以下两行（把“https://服务地址”换成实际地址）：\n[ServiceHosts]\n" + key +
           "=https://服务地址\n或设置环境变量 PELMORA_HOST_" + text::to_upper(key) + "。";
}

} // namespace zorvan
