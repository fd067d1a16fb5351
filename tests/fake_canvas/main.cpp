// fake_canvas: the loopback fake canvas behind a real port.
//
// Listens on 127.0.0.1:$FAKE_CANVAS_PORT (default 3000; 0 picks a free port), records the environment it
// was started with in $FAKE_CANVAS_ENV_FILE (default "fake_canvas_env.json" in the working folder) and
// exits after a shutdown it accepted. The shutdown needs $PELMORA_CANVAS_RUNTIME_TOKEN.
//
// Knobs: FAKE_CANVAS_LEGACY=1 (no health, no shutdown), FAKE_CANVAS_SERVICE, FAKE_CANVAS_VERSION,
// FAKE_CANVAS_FEATURES (comma-separated), FAKE_CANVAS_BUSY=1, FAKE_CANVAS_MANAGED=0|1,
// FAKE_CANVAS_BUILD_ID (default $PELMORA_CANVAS_BUILD_ID), FAKE_CANVAS_HEALTH_DELAY_MS.

#include "core/files.h"
#include "core/text.h"
#include "fakes/fake_canvas_service.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

extern char** environ;

namespace {

using zorvan::Json;
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool flag(const char* name, bool fallback) {
    auto value = env(name);
    if (!value || value->empty()) {
        return fallback;
    }
    return *value == "1" || zorvan::text::to_lower(*value) == "true";
}

// Variables meant for the canvas, and the knobs. Service keys are recorded as digests only: a key
// handed to this program must not end up readable in a file.
Json recorded_environment() {
    Json out = Json::object();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string item(*entry);
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        if (name == "AUTODL_ART_TOKEN" || name == "AGNES_API_KEY") {
            out[name] = "sha256:" + zorvan::files::sha256_hex(value);
        } else if (name.rfind("PELMORA_", 0) == 0 || name.rfind("FAKE_CANVAS_", 0) == 0) {
            out[name] = value;
        }
    }
    return out;
}

} // namespace

int main() {
    int port = 3000;
    if (auto text = env("FAKE_CANVAS_PORT"); text && !text->empty()) {
        try {
            port = std::stoi(*text);
        } catch (...) {
            std::cerr << "FAKE_CANVAS_PORT is not a port number\n";
            return 2;
        }
    }
    // Knobs and the environment record are in place before the first request is answered.
    const auto configure = [](zorvan::test::FakeCanvasService& service) {
        const std::string token = env("PELMORA_CANVAS_RUNTIME_TOKEN").value_or("");
        service.set_runtime_token(token);
        service.set_legacy(flag("FAKE_CANVAS_LEGACY", false));
        service.set_health_field("managed", flag("FAKE_CANVAS_MANAGED", !token.empty()));
        service.set_health_field("busy", flag("FAKE_CANVAS_BUSY", false));
        for (const char* key : {"service", "version"}) {
            std::string name = "FAKE_CANVAS_" + zorvan::text::to_upper(key);
            if (auto value = env(name.c_str())) {
                service.set_health_field(key, *value);
            }
        }
        if (auto features = env("FAKE_CANVAS_FEATURES")) {
            Json list = Json::array();
            for (const auto& feature : zorvan::text::split(*features, ",")) {
                if (!zorvan::text::is_blank(feature)) {
                    list.push_back(zorvan::text::trim(feature));
                }
            }
            service.set_health_field("features", list);
        }
        if (auto build =
                env("FAKE_CANVAS_BUILD_ID") ? env("FAKE_CANVAS_BUILD_ID") : env("PELMORA_CANVAS_BUILD_ID")) {
            service.set_health_field("build_id", *build);
        }
        if (auto delay = env("FAKE_CANVAS_HEALTH_DELAY_MS"); delay && !delay->empty()) {
            service.set_health_delay(std::chrono::milliseconds(std::atoll(delay->c_str())));
        }
        const fs::path record = env("FAKE_CANVAS_ENV_FILE").value_or("fake_canvas_env.json");
        zorvan::files::atomic_write_json(record, Json{{"pid", static_cast<long long>(::getpid())},
                                                      {"port", service.port()},
                                                      {"cwd", fs::current_path().string()},
                                                      {"environment", recorded_environment()}});
    };
    std::optional<zorvan::test::FakeCanvasService> service;
    try {
        service.emplace(port, configure);
    } catch (const std::exception& e) {
        std::cerr << "fake canvas: " << e.what() << " on port " << port << "\n";
        return 1;
    }
    std::cout << "fake canvas listening on " << service->base_url() << std::endl;

    while (!service->wait_for_shutdown(std::chrono::hours(1))) {
    }
    // Let the accepted reply reach the caller before the port closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service->stop();
    return 0;
}
