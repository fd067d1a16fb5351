#pragma once

#include "core/errors.h"

#include <functional>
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

// A failure of the vault itself (locked keyring, access denied, D-Bus error). The message is Chinese and
// says what happened; `detail` keeps the system's own technical text (often English), for showing as a
// detail only. Neither ever holds a secret.
class VaultError : public RuntimeError {
public:
    explicit VaultError(const std::string& message, std::string detail = {})
        : RuntimeError(message), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

// No vault on this system (no D-Bus session, no keyring service, a keyring that does not answer, or the
// component is missing).
class VaultUnavailableError : public VaultError {
public:
    using VaultError::VaultError;
};

// The keyring is locked: its unlock prompt was cancelled or access was refused. Keys may well be stored
// in it; they cannot be read until it is unlocked.
class VaultLockedError : public VaultError {
public:
    using VaultError::VaultError;
};

// The Chinese message of VaultLockedError.
inline constexpr const char* LOCKED_MESSAGE = "系统密钥环已锁定（解锁提示被取消或访问被拒绝）。";

// What the keyring probe found: whether a keyring can answer at all on this desktop session.
struct KeyringPresence {
    enum class State { present, no_session_bus, no_secret_service };
    State state = State::present;
    std::string detail; // technical text: the bus address tried, the bus's error
};

// Finds out whether a keyring can answer: a D-Bus session bus, and on it a secret service
// ("org.freedesktop.secrets") or a KDE wallet, running or activatable. Never starts a bus itself; every
// D-Bus call is bounded to a few seconds.
KeyringPresence probe_session_keyring();

// Whether the secret service's default collection is locked; nothing when no secret service answers
// within a second (no bus, a KDE wallet, an error).
std::optional<bool> secret_service_locked();

// The outcome of one keyring operation, as a backend reports it.
struct KeyringReply {
    enum class Outcome { ok, not_found, no_backend, denied, failed };
    Outcome outcome = Outcome::ok;
    std::string data;       // the secret, for a successful read
    std::string error_text; // the backend's own text
};
enum class KeyringOperation { read, write, remove };
// Runs one operation on the vault's own thread and returns its outcome (tests replace QtKeychain).
using KeyringBackend = std::function<KeyringReply(KeyringOperation, const std::string& service,
                                                  const std::string& account, const std::string& secret)>;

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
// callers on any thread get a synchronous answer whether or not the GUI thread's loop is running.
//
// Before the first job the vault probes, once and off the calling thread, whether a keyring can answer at
// all; a desktop without a D-Bus session or without a keyring service is "no vault" from then on, so that
// no call waits on D-Bus time-outs. A caller on the GUI thread waits at most `gui_wait_seconds` for the
// probe or a job (the window must not freeze); while an earlier job is still unanswered, GUI-thread calls
// fail at once. Other threads wait up to `wait_seconds` (a keyring may ask the user to unlock it). Qt's
// event loops need the application object: in a process without a QCoreApplication the vault is absent.
class KeychainVault : public CredentialVault {
public:
    struct Options {
        double wait_seconds = 120.0;
        double gui_wait_seconds = 3.0;
        std::function<KeyringPresence()> probe = probe_session_keyring;
        KeyringBackend backend; // empty: QtKeychain
        // Asked after a read found nothing: a cancelled unlock prompt reads as "no entry", so a locked
        // keyring makes that answer worthless. Empty: the secret service is asked when the backend is
        // QtKeychain, nothing is asked otherwise.
        std::function<std::optional<bool>()> locked;
    };

    explicit KeychainVault(double wait_seconds = 120.0);
    explicit KeychainVault(Options options);
    bool available() override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    struct State; // shared with the probe thread and the queued jobs, which may outlive a call

private:
    KeyringReply run(KeyringOperation operation, const std::string& service, const std::string& account,
                     const std::string& secret);
    void require_keyring(bool gui_thread);

    Options options_;
    std::shared_ptr<State> state_;
};

// Entries in memory, for tests. `set_available(false)` gives the "no vault" path; `fail_with` makes
// every later call throw VaultError with that text and detail (empty: back to normal); `set_locked`
// makes every later call throw VaultLockedError with that detail (false: back to normal).
class InMemoryVault : public CredentialVault {
public:
    bool available() override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    void set_available(bool available);
    void fail_with(const std::string& message, const std::string& detail = {});
    void set_locked(bool locked, const std::string& detail = {});
    std::size_t size() const;

private:
    void check_locked() const;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool available_ = true;
    std::string failure_;
    std::string failure_detail_;
    bool locked_ = false;
};

// The process-wide vault: the keychain vault unless a test installed another.
std::shared_ptr<CredentialVault> vault();
// Installs a vault (tests); nullptr restores the keychain vault.
void set_vault_for_tests(std::shared_ptr<CredentialVault> vault);

} // namespace zorvan::credential_vault
