#include "services/ai/ai_credential_service.h"

#include "core/errors.h"
#include "core/text.h"

#include <cstdlib>

namespace zorvan {

namespace {

const AiCredentialService::Entry& require(const std::string& provider) {
    const auto* e = AiCredentialService::entry(provider);
    if (!e) {
        throw ValueError("不支持的API平台。");
    }
    return *e;
}

} // namespace

const std::vector<AiCredentialService::Entry>& AiCredentialService::ENTRIES() {
    static const std::vector<Entry> v = {
        {"apikl", "PELMORA_APIKL", "APIKL_API_KEY"},
        {"apikl_grok", "PELMORA_APIKL_GROK", "APIKL_GROK_API_KEY"},
        {"bailian", "PELMORA_BAILIAN", "DASHSCOPE_API_KEY"},
        {"deepseek", "PELMORA_DEEPSEEK", "DEEPSEEK_API_KEY"},
        {"doubao", "PELMORA_DOUBAO", "ARK_API_KEY"},
        {"mimo", "PELMORA_XIAOMI_MIMO", "MIMO_API_KEY"},
        {"openai", "PELMORA_OPENAI", "OPENAI_API_KEY"},
        {"dogbee_gpt", "PELMORA_DOGBEE_GPT", "DOGBEE_GPT_API_KEY"},
        {"dogbee_claude", "PELMORA_DOGBEE_CLAUDE", "DOGBEE_CLAUDE_API_KEY"},
        {"gpt_image", "PELMORA_GPT_IMAGE_2", "GPT_IMAGE_2_API_KEY"},
        {"autodl", "PELMORA_AUTODL_ART", "AUTODL_ART_TOKEN"},
        {"agnes", "PELMORA_AGNES_VIDEO", "AGNES_API_KEY"},
    };
    return v;
}

const AiCredentialService::Entry* AiCredentialService::entry(const std::string& provider) {
    for (const auto& e : ENTRIES()) {
        if (provider == e.provider) {
            return &e;
        }
    }
    return nullptr;
}

AiCredentialService::AiCredentialService(std::shared_ptr<credential_vault::CredentialVault> vault)
    : vault_(vault ? std::move(vault) : credential_vault::vault()) {}

std::optional<std::string> AiCredentialService::get_api_key(const std::string& provider) {
    const Entry& e = require(provider);
    try {
        if (auto stored = vault_->read(e.service_name, ACCOUNT_NAME); stored && !stored->empty()) {
            return stored;
        }
    } catch (const std::exception&) {
        // A vault that cannot be read leaves the environment to decide.
    }
    if (const char* env = std::getenv(e.environment_name)) {
        return std::string(env);
    }
    return std::nullopt;
}

void AiCredentialService::save_api_key(const std::string& api_key, const std::string& provider) {
    const Entry& e = require(provider);
    std::string key = text::trim(api_key);
    if (text::length(key) < 20) {
        throw ValueError("API密钥格式不正确。");
    }
    try {
        vault_->write(e.service_name, ACCOUNT_NAME, key);
    } catch (const credential_vault::VaultUnavailableError&) {
        throw RuntimeError("缺少系统凭据保管组件，无法保存API密钥。请重新安装程序的依赖组件后再保存密钥。");
    }
}

void AiCredentialService::delete_api_key(const std::string& provider) {
    const Entry& e = require(provider);
    try {
        vault_->remove(e.service_name, ACCOUNT_NAME); // a missing entry answers false
    } catch (const credential_vault::VaultUnavailableError&) {
        // Without a vault nothing can be stored, so nothing remains.
    }
}

} // namespace zorvan
