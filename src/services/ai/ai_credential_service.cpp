/*
 * Keeps API keys in the credential vault under the service name of the provider's catalogue row,
 * and turns vault errors into text with advice for the user. Reading, saving and deleting first
 * resolve the row through require(). Reading falls back to the row's environment variable and
 * records a vault failure in last_vault_failure_, which a caller can hand to vault_failure_text();
 * a failed save throws text built from the same advice.
 */
#include "services/ai/ai_credential_service.h"

#include "core/errors.h"
#include "core/text.h"

#include <cstdlib>

namespace zorvan {

namespace {

// An unknown id and a row without key_service are refused alike, so callers can use key_service
// unchecked.
const AiProvider& require(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    if (!row || !row->key_service) {
        throw ValueError("不支持的API平台。");
    }
    return *row;
}

std::string with_detail(const std::string& message, const std::string& detail) {
    return detail.empty() ? message : message + "\n\n详细信息：" + detail;
}

} // namespace

// Looks the row up without require(), so an unknown provider only loses the environment variable
// hint instead of throwing while an error is being reported.
std::string AiCredentialService::keyring_advice(const std::string& provider, bool locked) {
    const AiProvider* row = ai_provider(provider);
    return std::string(locked ? "请先解锁系统密钥环：在系统弹出的解锁提示中输入登录密码（也可以在“密码和密钥”"
                                "或 KDE 钱包管理器中解锁），然后重试"
                              : "请确认系统密钥环服务（例如桌面自带的 GNOME 密钥环 gnome-keyring 或 KDE 钱包 "
                                "KWallet）已安装、正在运行并已解锁，然后重试") +
           (row && row->key_variable ? std::string("；也可以用环境变量 ") + row->key_variable + " 提供密钥"
                                     : std::string()) +
           "。";
}

std::string AiCredentialService::vault_failure_text(const VaultReadFailure& failure,
                                                    const std::string& provider) {
    return with_detail(failure.message + keyring_advice(provider, failure.locked), failure.detail);
}

AiCredentialService::AiCredentialService(std::shared_ptr<credential_vault::CredentialVault> vault)
    : vault_(vault ? std::move(vault) : credential_vault::vault()) {}

std::optional<std::string> AiCredentialService::get_api_key(const std::string& provider) {
    const AiProvider& e = require(provider);
    // Cleared first, so a failure from an earlier call is not reported for this one.
    last_vault_failure_.reset();
    try {
        // An empty stored key counts as missing and lets the environment variable decide.
        if (auto stored = vault_->read(e.key_service, ACCOUNT_NAME); stored && !stored->empty()) {
            return stored;
        }
    } catch (const credential_vault::VaultError& error) {
        // A vault that cannot be read leaves the environment to decide; the caller may say why.
        last_vault_failure_ =
            VaultReadFailure{error.what(), error.detail(),
                             dynamic_cast<const credential_vault::VaultLockedError*>(&error) != nullptr};
    } catch (const std::exception& error) {
        // Here detail stays empty and locked false, so the advice is the general one.
        last_vault_failure_ = VaultReadFailure{error.what(), {}};
    }
    if (const char* env = std::getenv(e.key_variable)) {
        return std::string(env);
    }
    return std::nullopt;
}

void AiCredentialService::save_api_key(const std::string& api_key, const std::string& provider) {
    const AiProvider& e = require(provider);
    std::string key = text::trim(api_key);
    // Measured after trimming: 19 letters padded with spaces to 24 are still refused.
    if (text::length(key) < 20) {
        throw ValueError("API密钥格式不正确。");
    }
    try {
        vault_->write(e.key_service, ACCOUNT_NAME, key);
    } catch (const credential_vault::VaultError& error) {
        // Chinese first, with what the user can do; the system's own (often English) text only as detail.
        const bool locked = dynamic_cast<const credential_vault::VaultLockedError*>(&error) != nullptr;
        throw RuntimeError(
            with_detail(std::string("无法保存API密钥：") + error.what() + keyring_advice(provider, locked),
                        error.detail()));
    }
}

void AiCredentialService::delete_api_key(const std::string& provider) {
    const AiProvider& e = require(provider);
    try {
        // Exceptions of other types than the one caught below reach the caller unchanged, without
        // added advice.
        vault_->remove(e.key_service, ACCOUNT_NAME); // a missing entry answers false
    } catch (const credential_vault::VaultUnavailableError&) {
        // Without a vault nothing can be stored, so nothing remains.
    }
}

} // namespace zorvan
