/*
 * Checks when a storyboard run gets its API key. `route` settles provider and model from a key
 * source, and `with_key` later hands options with a key to a callback that plays the run. An
 * in-memory key source counts its lookups, so the tests can tell a key read at the start from one
 * the caller brought.
 */
#include "core/errors.h"
#include "services/storyboard/generation/storyboard_run_route.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace zorvan;

namespace {

class Keys : public ApiKeySource {
public:
    std::map<std::string, std::string> stored;
    int reads = 0;
    std::optional<std::string> get_api_key(const std::string& provider) override {
        // Counted before the search, so a lookup that finds nothing counts too.
        ++reads;
        const auto found = stored.find(provider);
        return found == stored.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    // A call that does not throw gives an empty string, so comparing with a non-empty message also
    // fails when nothing was thrown.
    return {};
}

} // namespace

// The page fixes a run's route without its key; the key is read when the run's requests are made.
TEST(StoryboardRunRoute, TheRouteCarriesNoKeyAndTheRunReadsItAtItsStart) {
    Keys keys;
    keys.stored["deepseek"] = "sk-run-0123456789";
    const std::optional<StoryboardRunRoute> route = storyboard_run::route(keys, "deepseek");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->provider, "deepseek");
    EXPECT_EQ(route->model, model_for_task("deepseek", task::STORYBOARD_GENERATION));
    EXPECT_FALSE(storyboard_run::route(keys, "doubao").has_value()); // no key

    StoryboardGenerateOptions options;
    options.provider = route->provider;
    options.model = route->model;
    keys.stored["deepseek"] = "sk-changed-0123456789"; // the key as it is when the run starts
    std::string seen;
    const Json result = storyboard_run::with_key(keys, options, [&](const StoryboardGenerateOptions& keyed) {
        seen = keyed.api_key;
        EXPECT_EQ(keyed.model, route->model);
        return Json{{"episode_index", 1}};
    });
    // `seen` is compared outside the callback: if the callback never ran, it would still be empty
    // and this would fail.
    EXPECT_EQ(seen, "sk-changed-0123456789");
    EXPECT_EQ(result, (Json{{"episode_index", 1}}));
}

TEST(StoryboardRunRoute, AKeyGoneBeforeTheStartFailsAndOptionsWithoutProviderGoAsTheyAre) {
    Keys keys;
    bool ran = false;
    StoryboardGenerateOptions options;
    options.provider = "deepseek";
    EXPECT_EQ(error_of([&] {
                  storyboard_run::with_key(keys, options, [&](const StoryboardGenerateOptions&) {
                      ran = true;
                      return Json();
                  });
              }),
              storyboard_run::MISSING_KEY);
    EXPECT_FALSE(ran);

    // The run's own checks answer a run without a provider, and a key given by the caller is kept.
    for (const char* provider : {"", "deepseek"}) {
        StoryboardGenerateOptions asked;
        asked.provider = provider;
        asked.api_key = *provider == '\0' ? "" : "sk-given-0123456789";
        // The store is still empty here, so an unchanged count is what shows that `with_key` did
        // not look for a key in either case.
        const int reads = keys.reads;
        storyboard_run::with_key(keys, asked, [&](const StoryboardGenerateOptions& keyed) {
            EXPECT_EQ(keyed.api_key, asked.api_key);
            return Json();
        });
        EXPECT_EQ(keys.reads, reads) << provider;
    }

    // A failing run's failure goes on as it was.
    keys.stored["deepseek"] = "sk-run-0123456789";
    EXPECT_EQ(error_of([&] {
                  // The return type has to be written out, because a lambda that just throws would
                  // be deduced to return void.
                  storyboard_run::with_key(keys, options, [](const StoryboardGenerateOptions&) -> Json {
                      throw ValueError("当前只支持10秒、15秒或30秒分镜单元。");
                  });
              }),
              "当前只支持10秒、15秒或30秒分镜单元。");
}
