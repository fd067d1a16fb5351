#pragma once

#include "platform/credential_vault.h"
#include "services/ai/ai_provider_config.h"

#include <memory>
#include <optional>
#include <string>

namespace zorvan {

// One API key per provider key: a vault entry (service name, "api_key"), with one environment variable
// per key as fallback. Keys are never written anywhere else.
class AiCredentialService : public ApiKeySource {
public:
    static constexpr const char* ACCOUNT_NAME = "api_key";

    // Without a vault the process-wide one is used.
    explicit AiCredentialService(std::shared_ptr<credential_vault::CredentialVault> vault = nullptr);

    // The vault's key, else the environment's. A vault that cannot be read counts as holding nothing; its
    // failure is kept in last_vault_failure.
    std::optional<std::string> get_api_key(const std::string& provider) override;
    struct VaultReadFailure {
        std::string message; // Chinese
        std::string detail;  // the system's own text
        bool locked = false; // the keyring stayed locked (its unlock prompt was cancelled or refused)
    };
    // Why the vault could not be read at the last get_api_key; nothing when it answered.
    const std::optional<VaultReadFailure>& last_vault_failure() const { return last_vault_failure_; }
    // What the user can do about a keyring that is missing or does not answer, or (`locked`) about one
    // that stayed locked; names the provider's environment variable.
    static std::string keyring_advice(const std::string& provider, bool locked = false);
    // The failure for the user: its message, what to do, and the system's own text after "详细信息：".
    static std::string vault_failure_text(const VaultReadFailure& failure, const std::string& provider);
    void save_api_key(const std::string& api_key, const std::string& provider);
    void delete_api_key(const std::string& provider);

private:
    std::shared_ptr<credential_vault::CredentialVault> vault_;
    std::optional<VaultReadFailure> last_vault_failure_;
};

} // namespace zorvan
