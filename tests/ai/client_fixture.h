#pragma once

#include "ai_fixture.h"

#include "fakes/fake_text_model.h"
#include "services/ai/script_generation_client.h"

#include <mutex>

// A text client against the loopback fake: every route's host points at the fake, no system proxy. A
// test of the time-outs shrinks every wait by `scale`; the others keep the real waits, which a busy
// machine never reaches.
class ClientFixture : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        for (const char* k : {"BAILIAN", "APIKL", "APIKL_GROK", "DOGBEE_GPT", "DOGBEE_CLAUDE", "DEEPSEEK", "DOUBAO", "MIMO"}) {
            set_env(std::string("PELMORA_HOST_") + k, fake.base_url());
        }
        set_env("PELMORA_USE_SYSTEM_PROXY", "0");
    }

    zorvan::ScriptGenerationClient make(const std::string& provider, const std::string& model,
                                        zorvan::ScriptGenerationOptions options = {}, double scale = 1.0) {
        if (!options.status_callback) {
            options.status_callback = [this](const std::string& s) {
                std::lock_guard<std::mutex> g(lock);
                notices.push_back(s);
            };
        }
        zorvan::ScriptGenerationTimings t;
        t.scale = scale;
        t.poll_interval = std::chrono::milliseconds(10);
        t.sleep = [this](double s) {
            std::lock_guard<std::mutex> g(lock);
            pauses.push_back(s);
        };
        return zorvan::ScriptGenerationClient(provider, API_KEY, model, zorvan::Json::object(), std::move(options), t);
    }

    std::vector<std::string> notices_snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return notices;
    }
    int count_notices(const std::string& needle) {
        int n = 0;
        for (const auto& s : notices_snapshot()) {
            n += s.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    static constexpr const char* API_KEY = "sk-test-0123456789abcdef";
    zorvan::test::FakeTextModelService fake;
    std::mutex lock;
    std::vector<std::string> notices;
    std::vector<double> pauses;
};

// Runs `f` and returns the ScriptGenerationError it raises (fails the test when none).
template <typename F>
zorvan::ScriptGenerationError expect_failure(F&& f) {
    try {
        f();
    } catch (const zorvan::ScriptGenerationError& e) {
        return e;
    }
    ADD_FAILURE() << "no ScriptGenerationError";
    return zorvan::ScriptGenerationError("<none>");
}
