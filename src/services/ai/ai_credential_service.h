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
    struct Entry {
        const char* provider;
        const char* service_name;
        const char* environment_name;
    };
    // SERVICE_NAMES and ENVIRONMENT_NAMES, in table order.
    static const std::vector<Entry>& ENTRIES();
    static const Entry* entry(const std::string& provider);

    // Without a vault the process-wide one is used.
    explicit AiCredentialService(std::shared_ptr<credential_vault::CredentialVault> vault = nullptr);

    std::optional<std::string> get_api_key(const std::string& provider) override;
    void save_api_key(const std::string& api_key, const std::string& provider);
    void delete_api_key(const std::string& provider);

private:
    std::shared_ptr<credential_vault::CredentialVault> vault_;
};

} // namespace zorvan
