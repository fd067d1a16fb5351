#pragma once

#include <QLocale>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace zorvan {

inline constexpr int HEALTH_MARKER_DELAY_MS = 1500;
inline constexpr int CANVAS_PREPARE_DELAY_MS = 1800;
inline constexpr const char* UPDATE_HEALTH_ENV = "ZORV_UPDATE_HEALTH_FILE";
inline constexpr const char* STARTUP_ERROR_NO_DIALOG_ENV = "ZORV_STARTUP_ERROR_NO_DIALOG";
inline constexpr int STARTUP_FAILURE_EXIT_CODE = 2;

struct StartupHooks {
    // The loader's error text when the user-interface toolkit cannot be loaded, else nullopt. A failure
    // of the toolkit while the application object is created (no platform plugin, no display) is caught
    // as well and reported the same way.
    std::function<std::optional<std::string>()> toolkit_error;
    // The system error box; without a UI it goes to standard error.
    std::function<void(const std::string& title, const std::string& message)> show_error_box;
};

// Creates the application, applies the saved theme, shows the main window and runs the event loop;
// returns the loop's exit code, or 2 when the toolkit cannot be loaded.
int run_application(int argc, char** argv, const StartupHooks& hooks = {});

// The canvas window's own process (the program started with CANVAS_WINDOW_ARGUMENT): the same toolkit
// set-up, texts and theme as the program, then the window alone; returns when it is closed.
int run_canvas_window_process(int argc, char** argv);

// Loads the toolkit's own Chinese texts (standard buttons, file dialogs, the web view's and the player's
// texts, and the few the catalogues lack) into the running application and makes that language the
// default locale: the system locale's translation when the system language is Chinese, else Simplified
// Chinese ("zh_CN"). Returns the locale loaded; empty when none could be (no application, no translation
// files).
QString install_qt_translations(const QLocale& system_locale = QLocale::system());

// Writes "startup_error.txt" in the per-user folder, shows the error box unless
// ZORV_STARTUP_ERROR_NO_DIALOG is "1", and prints the message on standard output.
void _report_startup_import_error(
    const std::string& error,
    const std::function<void(const std::string&, const std::string&)>& show_error_box = {});

// The same report when the toolkit failed because no display could be reached: it says so instead of
// blaming missing components.
void _report_startup_display_error(
    const std::string& error,
    const std::function<void(const std::string&, const std::string&)>& show_error_box = {});

// True when the toolkit's platform needs a display server and none is reachable: no DISPLAY and no
// WAYLAND_DISPLAY, or the toolkit logged that it could not connect to the display.
bool _no_display_reachable(const std::string& toolkit_log);

// Takes ZORV_UPDATE_HEALTH_FILE out of the environment and, when it names a file, writes the marker the
// updater waits for. Every file-system error is ignored.
void _write_update_health_marker();

} // namespace zorvan
