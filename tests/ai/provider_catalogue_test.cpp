/*
 * Walks the provider table twice. The first pass checks the rows themselves: distinct identifiers,
 * and the fields that go together when a row has a picker label, a fixed route or a relay. The
 * second pass sends each row through the services that save keys, routes and models and through
 * the lookups for labels, paths and hosts, and compares their answers with the row. Absent fields
 * are null pointers, and the second pass also checks the fallback or refusal they lead to.
 */
#include "ai_fixture.h"

#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/ai/relay_model_preference_service.h"
#include "services/ai/script_generation_client.h"

#include <algorithm>
#include <set>

using namespace zorvan;

// The rows agree with one another, and every service that reads a row finds what it needs there: a new
// provider that lacks a field shows up here, not at the user's first request.
class ProviderCatalogue : public AiFixture {};

TEST_F(ProviderCatalogue, RowsAreDistinctAndComplete) {
    std::set<std::string> ids, services, variables, model_values;
    const std::set<std::string> tasks = {
        task::STORY_CONTEXT,       task::CORE_ADAPTATION, task::SCRIPT_GENERATION,
        task::SCRIPT_OPTIMIZATION, task::ASSET_ANALYSIS,  task::STORYBOARD_GENERATION,
        task::STORYBOARD_REVIEW,   task::LIGHTWEIGHT,     task::DEFAULT};
    for (const AiProvider& row : ai_providers()) {
        SCOPED_TRACE(row.id);
        // insert reports false for a value already present, which is how a duplicate shows up here
        // and in the sets below.
        EXPECT_TRUE(ids.insert(row.id).second);
        // Compares addresses: the lookup must hand back the table's own row, not a copy.
        EXPECT_EQ(ai_provider(row.id), &row);
        // Stops the test on a null pointer, since building the std::string for the sets from one
        // would be undefined.
        ASSERT_TRUE(row.key_service && row.key_variable);
        EXPECT_TRUE(services.insert(row.key_service).second);
        EXPECT_TRUE(variables.insert(row.key_variable).second);
        if (row.label) {
            // A picker offers its models.
            EXPECT_FALSE(row.models.empty());
            ASSERT_TRUE(row.default_model);
        }
        if (row.fixed_route) {
            EXPECT_TRUE(row.label && row.name && row.endpoint_path);
        }
        if (row.named_by_planning || row.named_on_plan_page || row.lists_models() || row.endpoint_path) {
            EXPECT_TRUE(row.name);
        }
        if (row.relay) {
            ASSERT_TRUE(row.model_value && row.model_variable);
            EXPECT_TRUE(model_values.insert(row.model_value).second);
            // Without a marker the route keeps its own fixed models, so it must have some.
            EXPECT_TRUE(row.list_marker || std::any_of(row.models.begin(), row.models.end(),
                                                       [](const auto& m) { return m.second != AUTO_MODEL; }));
        }
        for (const auto& [t, model] : row.task_models) {
            EXPECT_TRUE(tasks.count(t)) << t;
            EXPECT_TRUE(std::any_of(row.models.begin(), row.models.end(), [&](const auto& m) {
                return m.second == model;
            })) << model;
        }
        // Relay rows are left out because the models they accept depend on the model the user has
        // saved.
        if (row.default_model && !row.relay) {
            EXPECT_TRUE(is_supported_model(row.id, row.default_model));
        }
    }
    // The default has to be a fixed route, as set_provider refuses the others.
    EXPECT_TRUE(ai_provider(AiRoutePreferenceService::DEFAULT_PROVIDER)->fixed_route);
}

TEST_F(ProviderCatalogue, EveryConsumerFindsItsRow) {
    AiCredentialService credentials;
    AiRoutePreferenceService routes;
    RelayModelPreferenceService models;
    const std::string key = "sk-0123456789abcdefghijklmn";
    for (const AiProvider& row : ai_providers()) {
        SCOPED_TRACE(row.id);
        credentials.save_api_key(key, row.id);
        EXPECT_EQ(credentials.get_api_key(row.id).value_or(""), key);
        EXPECT_NE(AiCredentialService::keyring_advice(row.id).find(row.key_variable), std::string::npos);

        EXPECT_EQ(provider_label(row.id), row.label ? row.label : row.id);
        const bool offered =
            std::find(PROVIDER_OPTIONS().begin(), PROVIDER_OPTIONS().end(),
                      LabelPair{row.label ? row.label : "", row.id}) != PROVIDER_OPTIONS().end();
        EXPECT_EQ(offered, row.label != nullptr);

        if (row.fixed_route) {
            routes.set_provider(row.id);
            EXPECT_EQ(routes.get_provider(), row.id);
        } else {
            EXPECT_THROW(routes.set_provider(row.id), ValueError);
        }

        if (row.relay) {
            // The id is part of the model name, so a value saved for one relay and read for
            // another would not match.
            models.set_model(row.id, "model-of-" + std::string(row.id));
            EXPECT_EQ(models.get_model(row.id).value_or(""), "model-of-" + std::string(row.id));
            EXPECT_EQ(model_for_task(row.id, task::DEFAULT), "model-of-" + std::string(row.id));
        } else {
            EXPECT_THROW(models.set_model(row.id, "m"), ValueError);
        }

        // Without a path the lookup gives empty text, while a missing name falls back to the id.
        EXPECT_EQ(ScriptGenerationClient::_endpoint_path(row.id), row.endpoint_path ? row.endpoint_path : "");
        EXPECT_EQ(ScriptGenerationClient::_route_name(row.id), row.name ? row.name : row.id);
        EXPECT_EQ(default_service_host(row.id), row.default_host ? row.default_host : "");
    }
}
