#include "platform/credential_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <vector>

using namespace zorvan::credential_vault;

TEST(InMemoryVault, StoresReplacesAndRemovesEntriesPerServiceAndAccount) {
    InMemoryVault v;
    EXPECT_TRUE(v.available());
    EXPECT_FALSE(v.read("PELMORA_BAILIAN", "api_key").has_value());
    v.write("PELMORA_BAILIAN", "api_key", "first");
    v.write("PELMORA_BAILIAN", "api_key", "second");
    v.write("PELMORA_BAILIAN", "other", "x");
    EXPECT_EQ(v.read("PELMORA_BAILIAN", "api_key").value_or(""), "second");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(v.remove("PELMORA_BAILIAN", "api_key"));
    EXPECT_FALSE(v.remove("PELMORA_BAILIAN", "api_key"));
    EXPECT_EQ(v.read("PELMORA_BAILIAN", "other").value_or(""), "x");
}

TEST(InMemoryVault, NoVaultAndFailuresAreDistinctErrors) {
    InMemoryVault v;
    v.set_available(false);
    EXPECT_FALSE(v.available());
    EXPECT_THROW(v.read("S", "a"), VaultUnavailableError);
    v.set_available(true);
    v.fail_with("locked");
    try {
        v.write("S", "a", "secret");
        FAIL();
    } catch (const VaultUnavailableError&) {
        FAIL() << "a failure is not the absence of a vault";
    } catch (const VaultError& e) {
        EXPECT_STREQ(e.what(), "locked");
    }
    v.fail_with("");
    v.set_locked(true, "prompt dismissed");
    try {
        v.read("S", "a");
        FAIL();
    } catch (const VaultLockedError& e) {
        EXPECT_STREQ(e.what(), LOCKED_MESSAGE);
        EXPECT_EQ(e.detail(), "prompt dismissed");
    }
    v.set_locked(false);
    EXPECT_FALSE(v.read("S", "a").has_value());
}

TEST(CredentialVault, ProcessVaultCanBeReplacedForTests) {
    auto mem = std::make_shared<InMemoryVault>();
    set_vault_for_tests(mem);
    vault()->write("PELMORA_DEEPSEEK", "api_key", "k");
    EXPECT_EQ(mem->read("PELMORA_DEEPSEEK", "api_key").value_or(""), "k");
    set_vault_for_tests(nullptr);
    EXPECT_NE(vault().get(), mem.get());
}

// "At once": the answer is the verdict that there is no keyring, never the end of the vault's wait.
TEST(KeychainVault, WithoutAnApplicationObjectItIsAbsentAtOnce) {
    KeychainVault v(60);
    EXPECT_FALSE(v.available());
    for (int write = 0; write < 2; ++write) {
        try {
            write ? v.write("PELMORA_BAILIAN", "api_key", "x") : (void)v.read("PELMORA_BAILIAN", "api_key");
            FAIL();
        } catch (const VaultUnavailableError& e) {
            EXPECT_STRNE(e.what(), "系统密钥环没有及时响应（可能正在等待解锁）。");
        }
    }
}

namespace {

KeychainVault::Options probed(std::function<KeyringPresence()> probe, double wait_seconds = 5) {
    KeychainVault::Options options;
    options.wait_seconds = wait_seconds;
    options.probe = std::move(probe);
    return options;
}

} // namespace

// A desktop without a D-Bus session, or with one but no keyring service, is "no vault" at once and for
// good: the probe runs once, and the message is Chinese with the technical text as detail only.
TEST(KeychainVault, AMissingBusOrKeyringServiceIsNoVaultAtOnce) {
    struct Case {
        KeyringPresence found;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{KeyringPresence::State::no_session_bus, "DBUS_SESSION_BUS_ADDRESS is not set"},
         "当前桌面会话没有 D-Bus 会话总线，无法使用系统密钥环。"},
        {{KeyringPresence::State::no_secret_service, "org.freedesktop.secrets: no owner"},
         "没有找到系统密钥环服务。"},
    };
    for (const auto& c : cases) {
        std::atomic<int> probes{0};
        KeychainVault v(probed(
            [&] {
                ++probes;
                return c.found;
            },
            60));
        EXPECT_FALSE(v.available());
        try {
            v.write("PELMORA_DEEPSEEK", "api_key", "secret");
            FAIL();
        } catch (const VaultUnavailableError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.detail(), c.found.detail);
        }
        EXPECT_THROW(v.read("PELMORA_DEEPSEEK", "api_key"), VaultUnavailableError);
        EXPECT_EQ(probes.load(), 1);
    }
}

// A probe that does not answer holds no caller beyond the wait bound; once it answers, its verdict
// holds.
TEST(KeychainVault, ASlowProbeHoldsNoCallerBeyondTheBound) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    KeychainVault v(probed(
        [answered] {
            answered.wait();
            return KeyringPresence{KeyringPresence::State::no_secret_service, "late"};
        },
        0.05));
    // The probe is still blocked here, so returning at all shows the caller did not wait for it.
    try {
        v.read("PELMORA_DEEPSEEK", "api_key");
        FAIL();
    } catch (const VaultUnavailableError& e) {
        EXPECT_STREQ(e.what(), "系统密钥环没有及时响应（可能正在等待解锁）。");
    }
    EXPECT_FALSE(v.available());

    answer.set_value();
    std::string message;
    for (int i = 0; i < 400 && message != "没有找到系统密钥环服务。"; ++i) {
        try {
            v.read("PELMORA_DEEPSEEK", "api_key");
        } catch (const VaultUnavailableError& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "没有找到系统密钥环服务。");
}
