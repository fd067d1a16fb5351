/*
 * Isolates a test from the machine by redirecting the process-wide settings file and credential
 * vault and by overriding environment variables. SetUp installs all three and TearDown takes them
 * back. Because this state is global to the process, a derived fixture must call this SetUp before
 * it adds overrides of its own.
 */
#pragma once

#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Every AI test runs on a temporary settings file, an in-memory vault and an environment without
// provider, model, host or proxy variables.
class AiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_file_ = dir_ / "settings.ini";
        zorvan::settings_store::set_file_for_tests(settings_file_);
        vault_ = std::make_shared<zorvan::credential_vault::InMemoryVault>();
        zorvan::credential_vault::set_vault_for_tests(vault_);
        for (const char* name :
             {"PELMORA_AI_PROVIDER", "PELMORA_USE_SYSTEM_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy",
              "HTTP_PROXY", "all_proxy", "ALL_PROXY", "APIKL_API_KEY", "APIKL_GROK_API_KEY", "DASHSCOPE_API_KEY",
              "DEEPSEEK_API_KEY", "ARK_API_KEY", "MIMO_API_KEY", "OPENAI_API_KEY", "DOGBEE_GPT_API_KEY",
              "DOGBEE_CLAUDE_API_KEY", "GPT_IMAGE_2_API_KEY", "AUTODL_ART_TOKEN", "AGNES_API_KEY",
              "APIKL_GPT_MODEL", "APIKL_GROK_MODEL", "DOGBEE_GPT_MODEL", "DOGBEE_CLAUDE_MODEL", "MIMO_MODEL",
              "PELMORA_HOST_BAILIAN", "PELMORA_HOST_APIKL", "PELMORA_HOST_APIKL_GROK", "PELMORA_HOST_DOGBEE_GPT",
              "PELMORA_HOST_DOGBEE_CLAUDE", "PELMORA_HOST_DEEPSEEK", "PELMORA_HOST_DOUBAO", "PELMORA_HOST_MIMO",
              "PELMORA_HOST_AGNES", "PELMORA_HOST_GPT_IMAGE"}) {
            // An empty optional asks for the variable to be absent, which is different from
            // set_env with an empty string.
            guards_.push_back(std::make_unique<zorvan::test::EnvGuard>(name, std::nullopt));
        }
    }
    void TearDown() override {
        // The guards live in a member and not in SetUp, so the overrides last through the test
        // body and end here.
        guards_.clear();
        zorvan::credential_vault::set_vault_for_tests(nullptr);
        // Runs before dir_ is destroyed with the fixture, so the store never points into a deleted
        // directory.
        zorvan::settings_store::set_file_for_tests({});
    }
    void set_env(const std::string& name, const std::string& value) {
        guards_.push_back(std::make_unique<zorvan::test::EnvGuard>(name, value));
    }

    zorvan::test::TempDir dir_;
    std::filesystem::path settings_file_;
    std::shared_ptr<zorvan::credential_vault::InMemoryVault> vault_;
    std::vector<std::unique_ptr<zorvan::test::EnvGuard>> guards_;
};
