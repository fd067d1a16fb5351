#include "app/startup.h"

#include "core/config.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/system_messages.h"
#include "core/utc_time.h"
#include "platform/user_data_folder.h"
#include "services/project/ui_theme_preference_service.h"
#include "ui/canvas/canvas_seam.h"
#include "ui/canvas/canvas_window_run.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"
#include "ui/shell/toolkit_texts_translator.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

void default_error_box(const std::string& title, const std::string& message) {
    std::cerr << title << "\n" << message << std::endl;
}

std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Set while the application object is created: a fatal toolkit message then means the toolkit could
// not be loaded (no platform plugin, no display). The messages logged before it tell which.
std::function<void(const std::string&, const std::string&)> g_fatal_box;
bool g_creating_application = false;
std::string g_creation_log;
QtMessageHandler g_previous_handler = nullptr;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_creating_application) {
        g_creation_log += message.toStdString() + "\n";
    }
    if (type == QtFatalMsg && g_creating_application) {
        if (_no_display_reachable(g_creation_log)) {
            // The toolkit's own fatal text suggests reinstalling, which is wrong here: show what it
            // logged about the display instead.
            std::string detail = "DISPLAY 和 WAYLAND_DISPLAY 均未设置。";
            const auto at = g_creation_log.find("could not connect to display");
            if (at != std::string::npos) {
                const auto begin = g_creation_log.rfind('\n', at);
                const auto end = g_creation_log.find('\n', at);
                detail = trim_blanks(
                    g_creation_log.substr(begin == std::string::npos ? 0 : begin + 1,
                                          end == std::string::npos ? std::string::npos : end - begin - 1));
            }
            _report_startup_display_error(detail, g_fatal_box);
        } else {
            _report_startup_import_error(message.toStdString(), g_fatal_box);
        }
        std::fflush(nullptr);
        std::_Exit(STARTUP_FAILURE_EXIT_CODE);
    }
    if (g_previous_handler != nullptr) {
        g_previous_handler(type, context, message);
    }
}

QIcon application_icon() {
    std::error_code ec;
    for (const fs::path& candidate : {config::app_icon_ico(), config::app_icon_png()}) {
        if (fs::is_regular_file(candidate, ec)) {
            return QIcon(QString::fromStdString(candidate.string()));
        }
    }
    return QIcon();
}

bool env_blank(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || trim_blanks(value).empty();
}

void report_startup_failure(
    const std::string& message,
    const std::function<void(const std::string&, const std::string&)>& show_error_box) {
    try {
        const fs::path file = user_data_folder::startup_error_file();
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << message << "\n";
    } catch (...) {
        // The report is best effort.
    }
    const char* no_dialog = std::getenv(STARTUP_ERROR_NO_DIALOG_ENV);
    if (no_dialog == nullptr || std::string(no_dialog) != "1") {
        try {
            (show_error_box ? show_error_box : default_error_box)("ZorvanAIGC启动失败", message);
        } catch (...) {
            // No box can be shown: the message still goes to standard output below.
        }
    }
    std::cout << message << std::endl;
}

} // namespace

void _report_startup_import_error(
    const std::string& error,
    const std::function<void(const std::string&, const std::string&)>& show_error_box) {
    report_startup_failure("ZorvanAIGC启动失败：缺少运行组件。\n\n" + error, show_error_box);
}

void _report_startup_display_error(
    const std::string& error,
    const std::function<void(const std::string&, const std::string&)>& show_error_box) {
    report_startup_failure(
        "ZorvanAIGC启动失败：没有找到可用的显示器。\n\n本程序需要图形桌面。请在桌面会话中启动；"
        "在没有显示器的电脑上，可以用 xvfb-run 在虚拟显示器上运行。\n\n" +
            error,
        show_error_box);
}

bool _no_display_reachable(const std::string& toolkit_log) {
    // Only the platforms that talk to a display server can fail for want of one.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform != nullptr ? trim_blanks(platform) : std::string();
    const bool needs_display = name.empty() || name.rfind("xcb", 0) == 0 || name.rfind("wayland", 0) == 0;
    if (!needs_display) {
        return false;
    }
    return (env_blank("DISPLAY") && env_blank("WAYLAND_DISPLAY")) ||
           toolkit_log.find("could not connect to display") != std::string::npos;
}

void _write_update_health_marker() {
    const char* raw = std::getenv(UPDATE_HEALTH_ENV);
    const std::string value = raw != nullptr ? trim_blanks(raw) : std::string();
    // No child process may inherit the request.
    ::unsetenv(UPDATE_HEALTH_ENV);
    if (value.empty()) {
        return;
    }
    try {
        const fs::path target(value);
        std::error_code ec;
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
        }
        fs::path temporary = target;
        temporary += ".tmp";
        const std::string text = json_text::dumps(
            Json::object({{"ok", true}, {"started_at", iso_utc(utcnow())}}), json_text::Profile::compact);
        // The updater sets space aside in the ".tmp" sibling before the swap: it is written over, never
        // truncated first, so that a full disk cannot keep the marker from being written.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        bool written = true;
        for (std::size_t done = 0; written && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            written = n > 0 || (n < 0 && errno == EINTR);
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        written = written && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
        if (::close(fd) != 0 || !written) {
            return;
        }
        fs::rename(temporary, target, ec);
    } catch (...) {
        // The updater rolls back when the marker never appears; nothing to report here.
    }
}

QString install_qt_translations(const QLocale& system_locale) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        return {};
    }
    // Every text of the program is Chinese: a system in another language still gets Chinese buttons.
    QStringList candidates;
    if (system_locale.language() == QLocale::Chinese) {
        candidates << system_locale.name();
    }
    candidates << QStringLiteral("zh_CN");
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto install = [app](QTranslator* translator) {
        translator->setObjectName(QStringLiteral("qtTranslator"));
        QCoreApplication::installTranslator(translator);
    };
    for (const QString& name : candidates) {
        auto* base = new QTranslator(app);
        if (!base->load(QStringLiteral("qtbase_") + name, folder)) {
            delete base;
            continue;
        }
        install(base);
        // The web view's context menu and the player's messages have catalogues of their own.
        for (const QString& module : {QStringLiteral("qtmultimedia_"), QStringLiteral("qtwebengine_")}) {
            auto* translator = new QTranslator(app);
            if (translator->load(module + name, folder)) {
                install(translator);
            } else {
                delete translator;
            }
        }
        install(new ToolkitTextsTranslator(app));
        // Texts Qt builds from locale data (file types, day and month names) follow the same language.
        QLocale::setDefault(QLocale(name));
        return name;
    }
    return {};
}

int run_application(int argc, char** argv, const StartupHooks& hooks) {
    if (hooks.toolkit_error) {
        if (const std::optional<std::string> error = hooks.toolkit_error()) {
            _report_startup_import_error(*error, hooks.show_error_box);
            return STARTUP_FAILURE_EXIT_CODE;
        }
    }

    prepare_canvas_toolkit();
    install_settings_canvas_opener();
    g_fatal_box = hooks.show_error_box;
    g_creating_application = true;
    g_previous_handler = qInstallMessageHandler(startup_message_handler);
    QApplication app(argc, argv);
    g_creating_application = false;
    qInstallMessageHandler(g_previous_handler);

    install_qt_translations();
    // Photos up to the picture limits decode wherever Qt reads one (its default stops at ~33 megapixels).
    pictures::allow_pictures_up_to_the_limits();
    // The raw texts behind the Chinese messages (SQLite's, the system's) are kept for support in the
    // per-user folder; what cannot be written there goes to standard error.
    set_system_log_sink([file = user_data_folder::path() / "system_errors.log"](const std::string& line) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << line << "\n";
        out.flush();
        if (!out) {
            throw std::runtime_error("system log not written");
        }
    });
    QApplication::setApplicationName(QString::fromUtf8(config::APP_NAME));
    QApplication::setApplicationDisplayName(QString());
    theme::apply_application_theme(QString::fromStdString(UiThemePreferenceService().get_theme()));
    if (const QIcon icon = application_icon(); !icon.isNull()) {
        QApplication::setWindowIcon(icon);
    }

    MainWindow::Options options;
    options.check_updates = true;
    MainWindow window(std::move(options));
    window.show();

    QTimer::singleShot(HEALTH_MARKER_DELAY_MS, &app, [] { _write_update_health_marker(); });
    QTimer::singleShot(CANVAS_PREPARE_DELAY_MS, &app, [] { start_canvas_session_thread(); });
    return app.exec();
}

int run_canvas_window_process(int argc, char** argv) {
    prepare_canvas_toolkit();
    QApplication app(argc, argv);
    install_qt_translations();
    pictures::allow_pictures_up_to_the_limits();
    QApplication::setApplicationName(QString::fromUtf8(config::APP_NAME));
    QApplication::setApplicationDisplayName(QString());
    theme::apply_application_theme(QString::fromStdString(UiThemePreferenceService().get_theme()));
    if (const QIcon icon = application_icon(); !icon.isNull()) {
        QApplication::setWindowIcon(icon);
    }
    return run_canvas_window(QCoreApplication::arguments());
}

} // namespace zorvan
