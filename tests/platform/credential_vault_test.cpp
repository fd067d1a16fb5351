#include "platform/credential_vault.h"

#include <gtest/gtest.h>

#include <chrono>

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
}

TEST(CredentialVault, ProcessVaultCanBeReplacedForTests) {
    auto mem = std::make_shared<InMemoryVault>();
    set_vault_for_tests(mem);
    vault()->write("PELMORA_DEEPSEEK", "api_key", "k");
    EXPECT_EQ(mem->read("PELMORA_DEEPSEEK", "api_key").value_or(""), "k");
    set_vault_for_tests(nullptr);
    EXPECT_NE(vault().get(), mem.get());
}

TEST(KeychainVault, WithoutAnApplicationObjectItIsAbsentAtOnce) {
    KeychainVault v(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(v.available());
    EXPECT_THROW(v.read("PELMORA_BAILIAN", "api_key"), VaultUnavailableError);
    EXPECT_THROW(v.write("PELMORA_BAILIAN", "api_key", "x"), VaultUnavailableError);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}
