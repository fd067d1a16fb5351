#include "app/startup.h"
#include "core/background_work.h"
#include "core/config.h"
#include "services/update/app_update_service.h"
#include "ui/canvas/canvas_window_process.h"
#include "update_recovery.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An update run that a kill or a power cut ended is settled before anything else, so that the
// installation folder holds one whole version. When that put the old version back while this process is
// the new one, the old one takes over; it shows the report.
void finish_interrupted_update(char** argv) {
    const std::filesystem::path root = zorvan::config::install_root();
    if (!zorvan::updater::recover_at_program_start(root)) {
        return;
    }
    zorvan::AppUpdateService::leave_update_report(zorvan::AppUpdateService::INTERRUPTED_REPORT);
    const std::filesystem::path installed = root / zorvan::config::MAIN_EXE_NAME;
    struct stat self_stat;
    struct stat installed_stat;
    if (::stat("/proc/self/exe", &self_stat) == 0 && ::stat(installed.c_str(), &installed_stat) == 0 &&
        (self_stat.st_dev != installed_stat.st_dev || self_stat.st_ino != installed_stat.st_ino)) {
        ::unsetenv("ZORV_UPDATE_HEALTH_FILE");
        ::execv(installed.c_str(), argv); // returns only when it fails: this copy goes on
    }
}

} // namespace

int main(int argc, char** argv) {
    // The canvas window of a running program: no update to settle, no main window.
    if (argc > 1 && std::strcmp(argv[1], zorvan::CANVAS_WINDOW_ARGUMENT) == 0) {
        const int code = zorvan::run_canvas_window_process(argc, argv);
        zorvan::background_work::stop_all();
        return code;
    }
    finish_interrupted_update(argv);
    const int code = zorvan::run_application(argc, argv);
    // The window and its workers are gone: digests still queued are written and the caches let go
    // here, before static destruction begins.
    zorvan::background_work::stop_all();
    return code;
}
