#pragma once

#include "core/errors.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// The operating system's credential vault: secrets stored per (service name, account name).
//
// On the desktop the entries live in the user's keyring through QtKeychain (never its plain-text
// fallback). Tests install an in-memory vault with `set_vault_for_tests`. Every call is synchronous and
// may be made from any thread.
namespace zorvan::credential_vault {

// A failure of the vault itself (locked keyring, access denied, D-Bus error). The message never holds
// a secret.
class VaultError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// No vault on this system (no keyring service, or the component is missing).
class VaultUnavailableError : public VaultError {
public:
    using VaultError::VaultError;
};

class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // False where no vault can be used at all ("no vault").
    virtual bool available() = 0;
    // The secret, or nullopt when no entry exists. Throws VaultError (VaultUnavailableError without a
    // vault) on any other failure.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Stores or replaces the entry. Throws VaultError.
    virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removes the entry; returns false when there was none. Throws VaultError on any other failure.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// QtKeychain behind the interface. Jobs run on one private Qt thread with its own event loop, so that
// callers on any thread get a synchronous answer whether or not the GUI thread's loop is running; the
// caller waits up to `wait_seconds` (a keyring may ask the user to unlock it). Qt's event loops need the
// application object: in a process without a QCoreApplication the vault counts as absent.
class KeychainVault : public CredentialVault {
public:
    explicit KeychainVault(double wait_seconds = 120.0);
    bool available() override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    double wait_seconds_;
};

// Entries in memory, for tests. `set_available(false)` gives the "no vault" path; `fail_with` makes
// every later call throw VaultError with that text (empty: back to normal).
class InMemoryVault : public CredentialVault {
public:
    bool available() override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    void set_available(bool available);
    void fail_with(const std::string& message);
    std::size_t size() const;

private:
    void check_locked() const;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool available_ = true;
    std::string failure_;
};

// The process-wide vault: the keychain vault unless a test installed another.
std::shared_ptr<CredentialVault> vault();
// Installs a vault (tests); nullptr restores the keychain vault.
void set_vault_for_tests(std::shared_ptr<CredentialVault> vault);

} // namespace zorvan::credential_vault
