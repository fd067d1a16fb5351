/*
 * Tests of the stored settings: save locations, interface theme, release service address and
 * per-user data folder. The values come from environment variables, the settings store, a release
 * file or built-in defaults, and the cases step through these sources to fix which one wins. The
 * fixture points the store at a file in a temporary folder and neutralises the variables that
 * would interfere, so the machine's own settings do not matter. Within a test, an EnvGuard in its
 * own block overrides a variable for that block, and later checks rely on the override having
 * ended.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "platform/settings_store.h"
#include "platform/user_data_folder.h"
#include "services/project/storage_settings_service.h"
#include "services/project/ui_theme_preference_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { settings_store::set_file_for_tests(dir / "settings.ini"); }
    // Both overrides live outside the fixture object, so without this reset the next test would
    // inherit paths into a deleted folder.
    void TearDown() override {
        settings_store::set_file_for_tests({});
        config::set_resources_dir_for_tests({});
    }
    // Must stay ahead of the guards: home_env reads its path while being built, and members are
    // built in declaration order.
    test::TempDir dir;
    test::EnvGuard projects_env{"PELMORA_PROJECTS_DIR", std::nullopt};
    test::EnvGuard canvas_env{"PELMORA_CANVAS_RESULTS_DIR", std::nullopt};
    test::EnvGuard theme_env{"PELMORA_UI_THEME", std::nullopt};
    test::EnvGuard api_env{"PELMORA_SERVICE_API", std::nullopt};
    // The default locations and "~" are resolved from HOME, so both end up inside the temporary
    // folder.
    test::EnvGuard home_env{"HOME", dir.path().string()};
};

using test::error_of;

} // namespace

TEST_F(SettingsTest, LocationPrecedenceEnvironmentThenSavedThenDefault) {
    // One service object is used throughout and sees each later change, so locations are looked up
    // per call and not fixed at construction.
    StorageSettingsService svc;
    EXPECT_EQ(svc.project_root(), dir.path() / "Pelmora" / "projects");
    EXPECT_EQ(svc.canvas_results_root(), dir.path() / "Pelmora" / "canvas_results");

    settings_store::write("ProjectsRoot", (dir / "saved").string());
    // The surrounding spaces are trimmed when the value is read back as a path.
    settings_store::write("CanvasResultsRoot", "  " + (dir / "canvas").string() + "  ");
    EXPECT_EQ(svc.project_root(), dir / "saved");
    EXPECT_EQ(svc.canvas_results_root(), dir / "canvas");

    {
        test::EnvGuard env("PELMORA_PROJECTS_DIR", (dir / "from_env").string());
        EXPECT_EQ(svc.project_root(), dir / "from_env");
    }
    {
        // A blank variable counts as not set, so the saved folder applies again.
        test::EnvGuard env("PELMORA_PROJECTS_DIR", "   ");
        EXPECT_EQ(svc.project_root(), dir / "saved");
    }
    {
        test::EnvGuard env("PELMORA_CANVAS_RESULTS_DIR", "~/c");
        EXPECT_EQ(svc.canvas_results_root(), dir / "c");
    }
    // A saved folder that cannot be made is returned as saved; ensure_directory reports the real error.
    settings_store::write("ProjectsRoot", "/proc/zorvan-missing/projects");
    EXPECT_EQ(svc.project_root(), fs::path("/proc/zorvan-missing/projects"));
    std::string msg = error_of([&] {
        StorageSettingsService::ensure_directory(svc.project_root(), StorageSettingsService::PROJECTS_LABEL);
    });
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(msg.rfind("软件项目固定保存路径无法写入：/proc/zorvan-missing/projects\n", 0), 0u) << msg;
    // Some reason must follow the line break. Its wording depends on the system, so the length is
    // compared and not the text.
    EXPECT_GT(msg.size(), std::string("软件项目固定保存路径无法写入：/proc/zorvan-missing/projects\n").size());
}

TEST_F(SettingsTest, SetLocationsValidatesBeforeSaving) {
    StorageSettingsService svc;
    // The first two cases name one folder in two spellings, by a trailing slash and by a ".."
    // step, so the comparison has to work on normalised paths. The third has a relative path, and
    // the fourth holds only blanks, including the ideographic space U+3000.
    struct Case {
        std::string projects, canvas, message;
    } cases[] = {
        {(dir / "same").string(), (dir / "same").string() + "/", "项目保存路径和画布结果目录不能是同一个文件夹。"},
        {(dir / "same").string(), (dir / "x" / ".." / "same").string(),
         "项目保存路径和画布结果目录不能是同一个文件夹。"},
        {(dir / "p").string(), "relative/canvas", "画布结果保存目录必须使用完整路径。"},
        {"  \u3000", (dir / "c").string(), "请选择软件项目固定保存路径。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { svc.set_locations(c.projects, c.canvas); }), c.message) << c.projects;
    }
    // In the relative-path case the project folder is valid by itself, yet it must not be saved
    // when its partner is refused.
    EXPECT_FALSE(settings_store::read("ProjectsRoot"));

    // A file where the folder should be.
    files::write_bytes(dir / "afile", "x");
    std::string msg = error_of([&] { svc.set_locations((dir / "afile").string(), (dir / "c").string()); });
    EXPECT_EQ(msg.rfind("软件项目固定保存路径无法写入：" + (dir / "afile").string() + "\n", 0), 0u) << msg;
    EXPECT_FALSE(settings_store::read("ProjectsRoot"));

    // One folder inside the other is allowed; both are created and saved.
    svc.set_locations((dir / "root").string(), (dir / "root" / "canvas").string());
    EXPECT_TRUE(fs::is_directory(dir / "root" / "canvas"));
    EXPECT_EQ(*settings_store::read("ProjectsRoot"), (dir / "root").string());
    EXPECT_EQ(*settings_store::read("CanvasResultsRoot"), (dir / "root" / "canvas").string());
    // No probe file is left behind.
    for (auto& e : fs::directory_iterator(dir / "root" / "canvas")) {
        ADD_FAILURE() << e.path();
    }
}

TEST_F(SettingsTest, ThemeNormalisationAndOverride) {
    UiThemePreferenceService svc;
    EXPECT_EQ(svc.get_theme(), "light");
    // Saved text is trimmed and lower-cased before it is compared, so "Dark " gives dark. Empty or
    // unknown text such as "blue" gives light.
    struct Case {
        const char* saved;
        const char* theme;
    } cases[] = {{"Dark ", "dark"}, {"blue", "light"}, {"", "light"}, {"LIGHT", "light"}};
    for (const auto& c : cases) {
        settings_store::write("UiTheme", c.saved);
        EXPECT_EQ(svc.get_theme(), c.theme) << c.saved;
    }
    // The text is normalised before it is stored, not just when it is read.
    svc.set_theme(" DARK ");
    EXPECT_EQ(*settings_store::read("UiTheme"), "dark");
    {
        test::EnvGuard env("PELMORA_UI_THEME", "DARK");
        // The variable decides what get_theme returns, even right after set_theme was given the
        // other theme.
        svc.set_theme("light");
        EXPECT_EQ(svc.get_theme(), "dark");
    }
    {
        // Unlike the blank folder variable, a blank theme variable still overrides: it normalises
        // to light and hides the saved dark.
        test::EnvGuard env("PELMORA_UI_THEME", "   ");
        settings_store::write("UiTheme", "dark");
        EXPECT_EQ(svc.get_theme(), "light");
    }
}

TEST_F(SettingsTest, ReleaseServiceApi) {
    config::set_resources_dir_for_tests(dir.path());
    // No release.json exists yet, and that yields an empty address, not an error.
    EXPECT_EQ(config::_release_service_api(), "");
    // The outer spaces and both trailing slashes are removed.
    files::write_bytes(dir / "release.json", R"({"service_api_base": " https://svc.example.test/api// "})");
    EXPECT_EQ(config::_release_service_api(), "https://svc.example.test/api");
    {
        // The variable goes before the file and is cleaned the same way, with the port kept.
        test::EnvGuard env("PELMORA_SERVICE_API", " http://127.0.0.1:9/ ");
        EXPECT_EQ(config::_release_service_api(), "http://127.0.0.1:9");
    }
    // Valid JSON that is not an object is treated like text that does not parse.
    files::write_bytes(dir / "release.json", "[1, 2]");
    EXPECT_EQ(config::_release_service_api(), "");
    files::write_bytes(dir / "release.json", "not json");
    EXPECT_EQ(config::_release_service_api(), "");
}

TEST_F(SettingsTest, UserDataFolderFollowsLocalAppData) {
    {
        test::EnvGuard env("LOCALAPPDATA", (dir / "local").string());
        EXPECT_EQ(user_data_folder::path(), dir / "local" / "Pelmora");
        EXPECT_EQ(user_data_folder::recent_projects_file(), dir / "local" / "Pelmora" / "recent_projects.json");
    }
    // Both guards stay alive together: XDG_DATA_HOME is seen to apply here with LOCALAPPDATA
    // unset.
    test::EnvGuard no_local("LOCALAPPDATA", std::nullopt);
    test::EnvGuard xdg("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(user_data_folder::path(), dir / "xdg" / "Pelmora");
}
