// Start-up: the toolkit failure report, the update health marker and the canvas take-over thread.
#include "app/startup.h"
#include "core/files.h"
#include "core/json_text.h"
#include "support/test_support.h"
#include "ui/canvas/canvas_seam.h"

#include <QCoreApplication>
#include <QTranslator>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Checks the start-up helpers by steering them through environment variables, hooks and a fresh
// temporary directory, then reading back what they leave behind: report text, exit code, marker
// file, translations or thread name. The report and marker tests redirect output into the
// directory, so its files are the evidence. The canvas test instead passes a fake preparer whose
// promise carries the name of the worker thread back to the test. Environment, translators and
// default locale belong to the whole process, so the tests confine such changes to guards or undo
// them by hand.
TEST(Startup, ToolkitFailureWritesTheReportAndExitsWithTwo) {
    test::TempDir dir;
    test::EnvGuard local("LOCALAPPDATA", dir.path().string());
    test::EnvGuard no_dialog("ZORV_STARTUP_ERROR_NO_DIALOG", "1");
    int boxes = 0;
    StartupHooks hooks;
    hooks.toolkit_error = [] {
        return std::optional<std::string>("libQt6Widgets.so.6: cannot open shared object");
    };
    hooks.show_error_box = [&](const std::string&, const std::string&) { ++boxes; };
    // argv needs writable characters, which a string literal does not give, and a null pointer
    // after its last entry.
    char name[] = "ZorvanAIGC";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(run_application(1, argv, hooks), 2);
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(files::read_bytes(dir.path() / "Pelmora" / "startup_error.txt"),
              "ZorvanAIGC启动失败：缺少运行组件。\n\nlibQt6Widgets.so.6: cannot open shared object\n");
}

TEST(Startup, ErrorBoxUnlessSwitchedOffExactlyByOne) {
    test::TempDir dir;
    test::EnvGuard local("LOCALAPPDATA", dir.path().string());
    // Each value comes close to "1" without equalling it; " 1" shows that the switch is compared
    // without trimming, unlike the marker path further down.
    for (const char* value : {"", "0", "true", " 1"}) {
        test::EnvGuard no_dialog("ZORV_STARTUP_ERROR_NO_DIALOG", std::string(value));
        std::string title;
        std::string shown;
        _report_startup_import_error("boom", [&](const std::string& t, const std::string& m) {
            title = t;
            shown = m;
        });
        EXPECT_EQ(title, "ZorvanAIGC启动失败") << value;
        EXPECT_EQ(shown, "ZorvanAIGC启动失败：缺少运行组件。\n\nboom") << value;
    }
}

// Without a display the report says so; it blames missing components only when a display was there.
TEST(Startup, NoDisplayIsReportedAsSuch) {
    test::TempDir dir;
    test::EnvGuard local("LOCALAPPDATA", dir.path().string());
    test::EnvGuard no_dialog("ZORV_STARTUP_ERROR_NO_DIALOG", "1");
    test::EnvGuard display("DISPLAY", std::nullopt);
    test::EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
    {
        test::EnvGuard platform("QT_QPA_PLATFORM", std::nullopt);
        EXPECT_TRUE(_no_display_reachable(""));
    }
    {
        // The offscreen platform draws without a display server, so missing display variables do
        // not matter here.
        test::EnvGuard platform("QT_QPA_PLATFORM", "offscreen");
        EXPECT_FALSE(_no_display_reachable(""));
    }
    {
        test::EnvGuard platform("QT_QPA_PLATFORM", "xcb");
        test::EnvGuard set_display("DISPLAY", ":99");
        // With a display named, the toolkit's own output decides: a plugin that fails to load is
        // not a missing display, but a refused connection to :99 is.
        EXPECT_FALSE(_no_display_reachable("qt.qpa.plugin: Could not load the Qt platform plugin \"xcb\"\n"));
        EXPECT_TRUE(_no_display_reachable("qt.qpa.xcb: could not connect to display :99\n"));
    }

    _report_startup_display_error("no Qt platform plugin could be initialized");
    const std::string report = files::read_bytes(dir.path() / "Pelmora" / "startup_error.txt");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report.rfind("ZorvanAIGC启动失败：没有找到可用的显示器。\n\n", 0), 0u);
    EXPECT_NE(report.find("xvfb-run"), std::string::npos);
    EXPECT_EQ(report.find("缺少运行组件"), std::string::npos);
    EXPECT_TRUE(report.ends_with("no Qt platform plugin could be initialized\n"));
}

// The toolkit's standard buttons, the file chooser, the web view's context menu and the player speak
// Chinese: the system's Chinese variant when the system language is Chinese, Simplified Chinese for any
// other language.
TEST(Startup, QtOwnTextsAreChinese) {
    // The installed translators are found by object name among the application's children. Left in
    // place, they would still answer the lookups after the second install and in later tests.
    auto remove_translators = [] {
        for (auto* t :
             QCoreApplication::instance()->findChildren<QTranslator*>(QStringLiteral("qtTranslator"))) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        QLocale::setDefault(QLocale::system());
    };
    EXPECT_EQ(install_qt_translations(QLocale(QLocale::English, QLocale::UnitedStates)), "zh_CN");
    struct Text {
        const char* context;
        const char* source;
        const char* chinese;
    };
    for (const Text& text :
         {Text{"QPlatformTheme", "&Yes", "是(&Y)"}, Text{"QAbstractFileIconProvider", "Folder", "文件夹"},
          Text{"QFileSystemModel", "Date Modified", "修改日期"},
          Text{"RenderViewContextMenuQt", "Back", "后退"}}) {
        EXPECT_EQ(QCoreApplication::translate(text.context, text.source), QString::fromUtf8(text.chinese))
            << text.source;
    }
    EXPECT_EQ(QLocale().language(), QLocale::Chinese);
    remove_translators();
    // Without a translator the source text comes back unchanged, which proves that the next
    // install starts from nothing.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));

    EXPECT_EQ(install_qt_translations(QLocale(QLocale::Chinese, QLocale::Taiwan)), "zh_TW");
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));
    remove_translators();
}

TEST(Startup, HealthMarkerOnlyWhenAskedFor) {
    test::TempDir dir;
    const fs::path marker = dir.path() / "parent" / ".zorv-health-0123456789abcdef0123456789abcdef.json";
    {
        // The blanks and newline around the path must be trimmed, and the missing "parent"
        // directory created, for the marker to be found below.
        test::EnvGuard env("ZORV_UPDATE_HEALTH_FILE", "  " + marker.string() + "\n");
        _write_update_health_marker();
        EXPECT_EQ(std::getenv("ZORV_UPDATE_HEALTH_FILE"), nullptr);
    }
    ASSERT_TRUE(fs::is_regular_file(marker));
    EXPECT_FALSE(fs::exists(marker.string() + ".tmp"));
    const Json content = json_text::loads(files::read_bytes(marker));
    EXPECT_EQ(content.at("ok"), true);
    EXPECT_TRUE(content.at("started_at").get<std::string>().ends_with("+00:00"));

    fs::remove(marker);
    {
        // A path of blanks counts as none: nothing is written, yet the variable is still removed.
        test::EnvGuard env("ZORV_UPDATE_HEALTH_FILE", "   ");
        _write_update_health_marker();
        EXPECT_EQ(std::getenv("ZORV_UPDATE_HEALTH_FILE"), nullptr);
    }
    {
        test::EnvGuard env("ZORV_UPDATE_HEALTH_FILE", std::nullopt);
        _write_update_health_marker();
    }
    // The first marker was deleted above, so any entry here would come from the last two calls.
    EXPECT_TRUE(fs::is_empty(dir.path() / "parent"));

    // A path that cannot be written is passed over silently.
    test::EnvGuard env("ZORV_UPDATE_HEALTH_FILE", (dir.path() / "parent").string());
    EXPECT_NO_THROW(_write_update_health_marker());
}

// Reports the name of the thread it runs on, then throws if asked to. The promise is borrowed and
// can be set once, so each instance needs a fresh one that outlives the call.
class RecordingPreparer : public CanvasSessionPreparer {
public:
    explicit RecordingPreparer(std::promise<std::string>* done, bool fail) : done_(done), fail_(fail) {}
    void prepare_for_session() override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Set before the throw, so the waiting test gets the name even on the failing path.
        done_->set_value(name);
        if (fail_) {
            throw std::runtime_error("canvas gone");
        }
    }

private:
    std::promise<std::string>* done_;
    bool fail_;
};

TEST(Startup, CanvasTakeOverRunsOnItsOwnThreadAndSwallowsFailures) {
    std::promise<std::string> done;
    auto result = done.get_future();
    // The preparer throws on the new thread, where an uncaught exception would end the whole test
    // process.
    start_canvas_session_thread([&] { return std::make_unique<RecordingPreparer>(&done, true); });
    // The time limit turns a thread that never reports into a failure; get() alone would block
    // forever.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // These 15 characters plus the terminator fill the 16 bytes Linux allows for a thread name.
    EXPECT_EQ(result.get(), "canvas-session-");

    // Called directly on the test's thread, so an escaping exception would reach the check. Here
    // the factory itself fails, before any preparer exists.
    EXPECT_NO_THROW(_prepare_canvas_for_session(
        []() -> std::unique_ptr<CanvasSessionPreparer> { throw std::runtime_error("no runtime"); }));
    // An empty factory must be tolerated too.
    EXPECT_NO_THROW(_prepare_canvas_for_session({}));
}

} // namespace
