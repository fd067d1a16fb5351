// The credential vault seen from the window's thread: a keyring that does not answer holds the window
// for the short bound once, and later calls fail at once until it has answered.
#include "platform/credential_vault.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace zorvan::credential_vault;

namespace {

TEST(KeychainVaultOnTheWindowThread, AStalledKeyringHoldsTheWindowOnlyForTheBound) {
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    std::promise<void> unlock;
    std::shared_future<void> unlocked = unlock.get_future().share();
    KeychainVault::Options options;
    options.wait_seconds = 30;
    options.gui_wait_seconds = 0.1;
    options.probe = [] { return KeyringPresence{}; };
    // What reached the keyring, in order.
    auto asked = std::make_shared<std::vector<std::string>>();
    auto asked_lock = std::make_shared<std::mutex>();
    options.backend = [unlocked, asked, asked_lock](KeyringOperation, const std::string& service,
                                                    const std::string&, const std::string&) {
        {
            std::lock_guard<std::mutex> guard(*asked_lock);
            asked->push_back(service);
        }
        unlocked.wait(); // a keyring waiting for its unlock prompt
        return KeyringReply{KeyringReply::Outcome::not_found, {}, {}};
    };
    KeychainVault vault(options);

    // The keyring stays blocked until `unlock` below, so returning at all shows the window did not wait.
    try {
        vault.read("PELMORA_DEEPSEEK", "api_key");
        FAIL();
    } catch (const VaultError& e) {
        EXPECT_STREQ(e.what(), "系统密钥环没有及时响应（可能正在等待解锁）。");
    }

    // While that request is unanswered, the window's calls fail at once instead of queuing behind it:
    // nothing of theirs reaches the keyring, not even after it answers (checked below).
    EXPECT_THROW(vault.write("PELMORA_DEEPSEEK_WRITE", "api_key", "secret"), VaultError);
    EXPECT_FALSE(vault.available());

    // Another thread may wait for the keyring as long as a prompt takes.
    auto from_worker =
        std::async(std::launch::async, [&] { return vault.read("PELMORA_DEEPSEEK", "api_key"); });
    unlock.set_value();
    EXPECT_FALSE(from_worker.get().has_value());
    std::optional<std::string> read;
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
        try {
            read = vault.read("PELMORA_DEEPSEEK", "api_key");
            answered = true;
        } catch (const VaultError&) {
            QThread::msleep(10);
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(read.has_value());
    std::lock_guard<std::mutex> guard(*asked_lock);
    EXPECT_EQ(std::count(asked->begin(), asked->end(), "PELMORA_DEEPSEEK_WRITE"), 0);
    EXPECT_EQ(std::count(asked->begin(), asked->end(), "PELMORA_VAULT_PROBE"), 0);
}

// A keyring that stayed locked is said as such: a refusal, and also an empty answer while the secret
// service reports its collection locked (a cancelled unlock prompt answers "no entry").
TEST(KeychainVaultOnTheWindowThread, ALockedKeyringIsNeverAMissingEntry) {
    using Outcome = KeyringReply::Outcome;
    struct Case {
        const char* name;
        Outcome outcome;
        std::optional<bool> locked; // what the secret service says after an empty answer
        bool refused;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"refused", Outcome::denied, std::nullopt, true, "Access to keychain denied"},
        {"empty, collection locked", Outcome::not_found, true, true,
         "Entry not found; org.freedesktop.secrets: the default collection is locked"},
        {"empty, collection open", Outcome::not_found, false, false, ""},
        {"empty, no secret service", Outcome::not_found, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        KeychainVault::Options options;
        options.probe = [] { return KeyringPresence{}; };
        const std::string text =
            c.outcome == Outcome::denied ? "Access to keychain denied" : "Entry not found";
        options.backend = [&c, text](KeyringOperation, const std::string&, const std::string&,
                                     const std::string&) {
            return KeyringReply{c.outcome, {}, text};
        };
        options.locked = [&c] { return c.locked; };
        KeychainVault vault(options);
        try {
            EXPECT_FALSE(vault.read("PELMORA_DEEPSEEK", "api_key").has_value()) << c.name;
            EXPECT_FALSE(c.refused) << c.name;
        } catch (const VaultLockedError& e) {
            EXPECT_TRUE(c.refused) << c.name;
            EXPECT_STREQ(e.what(), "系统密钥环已锁定（解锁提示被取消或访问被拒绝）。") << c.name;
            EXPECT_EQ(e.detail(), c.detail) << c.name;
        }
    }
}

} // namespace
