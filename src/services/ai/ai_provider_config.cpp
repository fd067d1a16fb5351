#include "services/ai/ai_provider_config.h"

#include "core/text.h"
#include "platform/settings_store.h"
#include "services/ai/relay_model_preference_service.h"

#include <algorithm>
#include <cstdlib>

namespace zorvan {

const std::vector<LabelPair>& PROVIDER_LABELS() {
    static const std::vector<LabelPair> v = {
        {"bailian", "阿里云百炼（官方）"},     {"apikl", "快连 GPT（国内中转）"},
        {"apikl_grok", "快连 Grok（国内中转）"}, {"dogbee_gpt", "DogBee GPT（中转）"},
        {"dogbee_claude", "DogBee Claude（中转）"}, {"deepseek", "DeepSeek（官方）"},
        {"doubao", "火山方舟（官方）"},        {"mimo", "小米 MiMo（官方）"},
        {"openai", "OpenAI（保留）"},
    };
    return v;
}

const std::vector<LabelPair>& PROVIDER_OPTIONS() {
    static const std::vector<LabelPair> v = [] {
        std::vector<LabelPair> out;
        for (const auto& [key, label] : PROVIDER_LABELS()) {
            out.emplace_back(label, key);
        }
        return out;
    }();
    return v;
}

const std::vector<std::pair<std::string, std::vector<LabelPair>>>& PROVIDER_MODELS() {
    static const std::vector<std::pair<std::string, std::vector<LabelPair>>> v = {
        {"apikl", {{"使用API设置中的快连 GPT 模型", AUTO_MODEL}}},
        {"apikl_grok", {{"使用API设置中的快连 Grok 模型", AUTO_MODEL}}},
        {"dogbee_gpt", {{"使用API设置中的DogBee GPT模型", AUTO_MODEL}}},
        {"dogbee_claude", {{"使用API设置中的DogBee Claude模型", AUTO_MODEL}}},
        {"bailian", {{"自动备用｜Qwen Long（当前测试）", AUTO_MODEL}, {"长文本模式｜Qwen Long（当前测试）", "qwen-long"}}},
        {"deepseek", {{"质量模式｜DeepSeek V4 Pro（当前测试）", "deepseek-v4-pro"}}},
        {"doubao", {{"质量模式｜Doubao Seed Evolving（当前测试）", "doubao-seed-evolving"}}},
        {"mimo",
         {{"自动分级｜系统按任务选择", AUTO_MODEL},
          {"MiMo V2.5｜全模态，支持参考图", "mimo-v2.5"},
          {"MiMo V2.5 Pro｜复杂推理，纯文本", "mimo-v2.5-pro"}}},
        {"openai",
         {{"自动分级｜系统按任务选择", AUTO_MODEL},
          {"GPT-5.6 Luna｜批量高效", "gpt-5.6-luna"},
          {"GPT-5.6 Terra｜质量平衡", "gpt-5.6-terra"},
          {"GPT-5.6 Sol｜质量优先", "gpt-5.6-sol"}}},
    };
    return v;
}

const std::vector<LabelPair>& DEFAULT_MODELS() {
    static const std::vector<LabelPair> v = {
        {"apikl", "gpt-5.6-sol"},
        {"apikl_grok", "grok-4.6"},
        {"dogbee_gpt", DOGBEE_MODEL_REQUIRED},
        {"dogbee_claude", DOGBEE_MODEL_REQUIRED},
        {"bailian", "qwen-long"},
        {"deepseek", "deepseek-v4-pro"},
        {"doubao", "doubao-seed-evolving"},
        {"mimo", "mimo-v2.5"},
        {"openai", "gpt-5.6-luna"},
    };
    return v;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& SUPPORTED_MODELS() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> v = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& [key, choices] : PROVIDER_MODELS()) {
            std::vector<std::string> ids;
            for (const auto& [label, id] : choices) {
                if (id != AUTO_MODEL) {
                    ids.push_back(id);
                }
            }
            if (key == "bailian") {
                ids.push_back("qwen3.7-plus");
                ids.push_back("qwen3.7-flash");
            }
            out.emplace_back(key, ids);
        }
        return out;
    }();
    return v;
}

const std::vector<std::pair<std::string, std::vector<LabelPair>>>& TASK_MODELS() {
    static const std::vector<std::pair<std::string, std::vector<LabelPair>>> v = [] {
        auto every = [](const std::string& model) {
            std::vector<LabelPair> out;
            for (const char* t : {task::STORY_CONTEXT, task::CORE_ADAPTATION, task::SCRIPT_GENERATION,
                                  task::SCRIPT_OPTIMIZATION, task::ASSET_ANALYSIS, task::STORYBOARD_GENERATION,
                                  task::STORYBOARD_REVIEW, task::LIGHTWEIGHT, task::DEFAULT}) {
                out.emplace_back(t, model);
            }
            return out;
        };
        std::vector<std::pair<std::string, std::vector<LabelPair>>> out = {
            {"bailian", every("qwen-long")},
            {"deepseek", every("deepseek-v4-pro")},
            {"doubao", every("doubao-seed-evolving")},
            {"apikl", every("gpt-5.6-sol")},
            {"apikl_grok", every("grok-4.6")},
            {"dogbee_gpt", every(DOGBEE_MODEL_REQUIRED)},
            {"dogbee_claude", every(DOGBEE_MODEL_REQUIRED)},
            {"mimo",
             {{task::STORY_CONTEXT, "mimo-v2.5-pro"},
              {task::CORE_ADAPTATION, "mimo-v2.5-pro"},
              {task::SCRIPT_GENERATION, "mimo-v2.5-pro"},
              {task::SCRIPT_OPTIMIZATION, "mimo-v2.5-pro"},
              {task::STORYBOARD_REVIEW, "mimo-v2.5-pro"},
              {task::ASSET_ANALYSIS, "mimo-v2.5"},
              {task::STORYBOARD_GENERATION, "mimo-v2.5"},
              {task::LIGHTWEIGHT, "mimo-v2.5"},
              {task::DEFAULT, "mimo-v2.5"}}},
        };
        return out;
    }();
    return v;
}

const std::vector<std::string>& RELAY_PROVIDERS() {
    static const std::vector<std::string> v = {"apikl", "apikl_grok", "dogbee_gpt", "dogbee_claude", "mimo"};
    return v;
}

namespace {

template <typename Table>
auto find_entry(const Table& table, const std::string& key) -> decltype(&table.front().second) {
    for (const auto& entry : table) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::optional<std::string> task_model(const std::string& provider, const std::string& task) {
    const auto* tasks = find_entry(TASK_MODELS(), provider);
    if (!tasks) {
        return std::nullopt;
    }
    if (const auto* m = find_entry(*tasks, task)) {
        return *m;
    }
    if (const auto* m = find_entry(*tasks, std::string(task::DEFAULT))) {
        return *m;
    }
    return std::nullopt;
}

std::string env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

} // namespace

std::string provider_label(const std::string& provider) {
    const auto* label = find_entry(PROVIDER_LABELS(), provider);
    return label ? *label : provider;
}

bool is_relay_provider(const std::string& provider) {
    const auto& r = RELAY_PROVIDERS();
    return std::find(r.begin(), r.end(), provider) != r.end();
}

std::optional<std::string> default_model(const std::string& provider) {
    const auto* m = find_entry(DEFAULT_MODELS(), provider);
    return m ? std::optional<std::string>(*m) : std::nullopt;
}

std::string model_for_task(const std::string& provider, const std::string& task) {
    if (is_relay_provider(provider)) {
        if (auto saved = RelayModelPreferenceService().get_model(provider)) {
            return *saved;
        }
        if (provider == provider::MIMO) {
            return task_model(provider, task).value_or("mimo-v2.5");
        }
        if (provider == provider::DOGBEE_GPT || provider == provider::DOGBEE_CLAUDE) {
            return DOGBEE_MODEL_REQUIRED;
        }
        return default_model(provider).value_or("");
    }
    if (auto m = task_model(provider, task)) {
        return *m;
    }
    return default_model(provider).value_or("");
}

bool is_supported_model(const std::string& provider, const std::string& model) {
    const auto* supported = find_entry(SUPPORTED_MODELS(), provider);
    if (!supported) {
        return false;
    }
    if (is_relay_provider(provider)) {
        if (model.empty()) {
            return false;
        }
        if (model == model_for_task(provider, task::DEFAULT)) {
            return true;
        }
        // Without a saved relay model the mimo route runs its own task models; they must pass too.
        if (provider == provider::MIMO && !RelayModelPreferenceService().get_model(provider)) {
            const auto* tasks = find_entry(TASK_MODELS(), provider);
            return tasks && std::any_of(tasks->begin(), tasks->end(), [&](const auto& t) { return t.second == model; });
        }
        return false;
    }
    return std::find(supported->begin(), supported->end(), model) != supported->end();
}

std::optional<TextApiRoute> preferred_route(ApiKeySource& credentials, const std::string& task,
                                            const std::string& provider) {
    std::optional<std::string> key = credentials.get_api_key(provider);
    if (!key || key->empty()) {
        return std::nullopt;
    }
    std::string model = model_for_task(provider, task);
    if (model.empty() || model == DOGBEE_MODEL_REQUIRED) {
        return std::nullopt;
    }
    return TextApiRoute{provider, model, *key};
}

std::string default_service_host(const std::string& key) {
    static const std::vector<LabelPair> hosts = {
        {"bailian", "https://dashscope.aliyuncs.com"},
        {"deepseek", "https://api.deepseek.com"},
        {"doubao", "https://ark.cn-beijing.volces.com"},
        {"mimo", "https://api.xiaomimimo.com"},
    };
    const auto* h = find_entry(hosts, key);
    return h ? *h : std::string();
}

std::string service_host(const std::string& key) {
    std::string value = text::trim(env_value("PELMORA_HOST_" + text::to_upper(key)));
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

std::string missing_host_message(const std::string& key, const std::string& display_name) {
    // Names the real file and the exact lines to add, so that the text can be followed as written.
    return display_name + "的服务地址尚未设置。请在设置文件 " + settings_store::file_path().string() +
           " 中加入以下两行（把“https://服务地址”换成实际地址）：\n[ServiceHosts]\n" + key +
           "=https://服务地址\n或设置环境变量 PELMORA_HOST_" + text::to_upper(key) + "。";
}

} // namespace zorvan
