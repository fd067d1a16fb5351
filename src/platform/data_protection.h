#pragma once

#include "core/errors.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Per-user sealing of small files (what the original program took from the system's data protection).
//
// Data is sealed with AES-256-GCM under a random 32-byte key that belongs to the current user and lives
// in the credential vault under its own entry; the caller's entropy is bound in as associated data, so a
// blob sealed by another user, with another key or under other entropy does not open.
namespace zorvan::data_protection {

// Vault entry of the per-user sealing key.
inline constexpr const char* KEY_SERVICE_NAME = "PELMORA_DATA_PROTECTION";
inline constexpr const char* KEY_ACCOUNT_NAME = "sealing_key";

enum class ErrorKind {
    unavailable, // no secure storage for the key on this system
    seal,        // sealing failed
    unseal,      // the blob is damaged, foreign or sealed under other entropy
};

class DataProtectionError : public RuntimeError {
public:
    DataProtectionError(ErrorKind kind, const std::string& message) : RuntimeError(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// Where the sealing key is kept. The default is the credential vault; tests give their own.
struct KeyStore {
    std::function<bool()> available;
    // The stored key text, nullopt when there is none.
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string& value)> write;
};

// The credential-vault entry above.
KeyStore vault_key_store();

class DataProtector {
public:
    // Throws DataProtectionError(unavailable) when the key store is not available.
    DataProtector(std::string entropy, std::string description, KeyStore store = vault_key_store());

    // The sealed blob; creates the per-user key on first use. Throws DataProtectionError(seal).
    std::string protect(std::string_view data) const;
    // The original bytes. Throws DataProtectionError(unseal) for any blob that does not open.
    std::string unprotect(std::string_view blob) const;

private:
    // The raw key; empty when there is none (and `create` is false).
    std::string load_key(bool create) const;

    std::string entropy_;
    std::string description_;
    KeyStore store_;
};

// Writes `data` to `temp_sibling` (mode 0600, flushed) and renames it over `path`; parents are created
// (mode 0700 for new ones). File-system failures raise OSError.
void write_private_file(const std::filesystem::path& path, const std::filesystem::path& temp_sibling,
                        std::string_view data);

} // namespace zorvan::data_protection
