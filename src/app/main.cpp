#include "app/startup.h"
#include "core/background_work.h"

int main(int argc, char** argv) {
    const int code = zorvan::run_application(argc, argv);
    // The window and its workers are gone: digests still queued are written and the caches let go
    // here, before static destruction begins.
    zorvan::background_work::stop_all();
    return code;
}
