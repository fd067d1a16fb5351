#include "core/config.h"
#include "embedded_key.h"
#include "updater.h"

#include <cstdlib>

int main(int argc, char** argv) {
    using namespace zorvan::updater;
    Settings settings;
    // The program runs from a temporary copy, so the key travels inside it rather than beside it.
    settings.public_key_pem.assign(EMBEDDED_UPDATE_PUBLIC_KEY, EMBEDDED_UPDATE_PUBLIC_KEY_SIZE);
    // This copy comes from the installation it replaces: the version it was built with is that one's.
    settings.installed_version = zorvan::config::APP_VERSION;
    apply_test_timings(settings.timings, std::getenv(TEST_TIMINGS_ENV));
    return run_updater(argc, argv, settings);
}
