// The theme-song page: its address setting, the single window, and the browser when the web engine
// cannot be used.
#include "media_fixture.h"

#include "core/config.h"
#include "support/named_child.h"
#include "ui/shell/popup_placement.h"
#include "ui/storyboard/theme_song_dialog.h"

#include <QKeyEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <fstream>

namespace zorvan::test {
namespace {

// Each test gets its own resources folder, and a browser hook that only records addresses in
// `browsed`, so no real browser starts. The hooks are set through free functions, not held by this
// object, so TearDown has to reset them or they would carry into the next test.
class ThemeSongTest : public MediaTest {
protected:
    TempDir resources;
    std::vector<QUrl> browsed;

    void SetUp() override {
        MediaTest::SetUp();
        write_release(R"({"service_api_base": ""})");
        config::set_resources_dir_for_tests(resources.path());
        // The hook captures `this`. TearDown replaces it with an empty one before the fixture goes
        // away, so no later call can reach a destroyed `browsed`.
        set_theme_song_browser_for_tests([this](const QUrl& url) {
            browsed.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        set_theme_song_browser_for_tests({});
        set_theme_song_web_engine_for_tests(std::nullopt);
        config::set_resources_dir_for_tests({});
        MediaTest::TearDown();
    }
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // new text is on disk before the next lookup reads it.
    void write_release(const std::string& text) { std::ofstream(resources / "release.json") << text; }

    // Hidden dialogs are left out because a closed window can still be a child of `parent`; the
    // tests count what the user sees.
    std::vector<ThemeSongWebDialog*> windows_of(QWidget& parent) {
        std::vector<ThemeSongWebDialog*> found;
        for (auto* window : parent.findChildren<ThemeSongWebDialog*>()) {
            if (window->isVisible()) {
                found.push_back(window);
            }
        }
        return found;
    }
};

TEST_F(ThemeSongTest, OnlyAnHttpsCreationPageOrALoopbackOneIsUsed) {
    struct Case {
        const char* value;
        const char* expected; // the address, or a piece of the refusal
    };
    for (const Case& c :
         {Case{"https://music.example.test/create", "https://music.example.test/create"},
          Case{"  https://music.example.test/create?from=zorvan  ",
               "https://music.example.test/create?from=zorvan"},
          Case{"http://127.0.0.1:8123/create", "http://127.0.0.1:8123/create"},
          Case{"http://localhost:8123/create", "http://localhost:8123/create"},
          Case{"http://music.example.test/create", "不能使用"},
          Case{"https://music.example.test/", "不能使用"},
          Case{"https://music.example.test/create/evil", "不能使用"},
          Case{"https://user:pw@music.example.test/create", "不能使用"},
          Case{"javascript:alert(1)", "不能使用"}, Case{"ftp://music.example.test/create", "不能使用"}}) {
        EnvGuard url("PELMORA_THEME_SONG_URL", c.value);
        const std::string refused = error_of([] { THEME_SONG_URL(); });
        // `expected` is read in two ways: as the whole address when nothing was thrown, or as a
        // fragment of the refusal. An address accepted against the table is compared with the
        // Chinese fragment and fails here.
        if (refused == "(no error)") {
            EXPECT_EQ(THEME_SONG_URL().toString().toStdString(), c.expected) << c.value;
        } else {
            EXPECT_NE(refused.find(c.expected), std::string::npos) << c.value << ": " << refused;
        }
    }
}

TEST_F(ThemeSongTest, ReleaseFileIsTheFallbackAndNothingSetIsExplained) {
    // Unsetting the variable keeps a value from the developer's shell out of the test. The release
    // file from SetUp has no `theme_song_url` either, so neither source gives an address.
    EnvGuard unset("PELMORA_THEME_SONG_URL", std::nullopt);
    const std::string missing = error_of([] { THEME_SONG_URL(); });
    // Who sets it and where, in the words of an installed program: never the folder this run reads.
    for (const char* piece : {"主题曲服务", "尚未设置", "管理员", "PELMORA_THEME_SONG_URL",
                              "resources/release.json", "theme_song_url"}) {
        EXPECT_NE(missing.find(piece), std::string::npos) << piece << ": " << missing;
    }
    EXPECT_EQ(missing.find(resources.path().string()), std::string::npos) << missing;

    write_release(R"({"theme_song_url": "https://music.example.test/create"})");
    EXPECT_EQ(THEME_SONG_URL(), QUrl("https://music.example.test/create"));
    // With both sources set the variable wins over the file. This guard is declared after `unset`,
    // so it is destroyed first and the two unwind in order.
    EnvGuard set("PELMORA_THEME_SONG_URL", "https://other.example.test/create");
    EXPECT_EQ(THEME_SONG_URL(), QUrl("https://other.example.test/create"));
}

TEST_F(ThemeSongTest, AMissingAddressIsAWarningAndOpensNothing) {
    EnvGuard unset("PELMORA_THEME_SONG_URL", std::nullopt);
    QWidget page;
    QPointer<ThemeSongWebDialog> field;
    open_theme_song_page(&page, field);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("主题曲页面打不开"));
    EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_TRUE(field.isNull());
    EXPECT_TRUE(browsed.empty());
}

TEST_F(ThemeSongTest, PressingTwiceKeepsOneWindowAndAClosedOneIsMadeAfresh) {
    EnvGuard url("PELMORA_THEME_SONG_URL", "http://127.0.0.1:9/create");
    set_theme_song_web_engine_for_tests(true);
    QWidget page;
    page.show();
    QPointer<ThemeSongWebDialog> field;

    open_theme_song_page(&page, field);
    ASSERT_FALSE(field.isNull());
    ThemeSongWebDialog* first = field.data();
    EXPECT_EQ(first->windowTitle(), QStringLiteral("制作专属主题曲/BGM"));
    // Its own size where the screen has room (the test screen has less).
    EXPECT_EQ(first->size(), QSize(1180, 760).boundedTo(room_on_screen(first)));
    EXPECT_FALSE(first->isModal());
    EXPECT_EQ(first->page_url(), QUrl("http://127.0.0.1:9/create"));
    // The view takes its address on asynchronously, so the event loop has to turn before `url()`
    // can be compared.
    EXPECT_TRUE(spin_until([&] {
        return named<QWebEngineView>(*first, "themeSongView")->url() == QUrl("http://127.0.0.1:9/create");
    }));
    // No web channel means that the site's scripts get no C++ objects to call through one.
    EXPECT_EQ(named<QWebEngineView>(*first, "themeSongView")->page()->webChannel(), nullptr);

    open_theme_song_page(&page, field);
    EXPECT_EQ(field.data(), first);
    EXPECT_EQ(windows_of(page).size(), 1u);

    first->close();
    // No turn of the event loop lies between `close()` and this check, so the field must be empty
    // as soon as the close returns; otherwise the next press would find the old window.
    EXPECT_TRUE(field.isNull());
    open_theme_song_page(&page, field);
    ASSERT_FALSE(field.isNull());
    EXPECT_NE(field.data(), first);
    EXPECT_EQ(field->page_url(), QUrl("http://127.0.0.1:9/create"));
    EXPECT_EQ(windows_of(page).size(), 1u);
    EXPECT_TRUE(browsed.empty());
    field->close();
}

// The page keeps Escape for itself (a field of the site's has the focus): the window still closes on it.
TEST_F(ThemeSongTest, EscapeClosesTheWindowWhateverThePageDoesWithTheKey) {
    ThemeSongWebDialog window(QUrl(QStringLiteral("http://127.0.0.1:9/create")));
    auto* view = named<QWebEngineView>(window, "themeSongView");
    bool loaded = false;
    // Connected before `setHtml`, so the end of that load cannot be missed.
    QObject::connect(view, &QWebEngineView::loadFinished, &window, [&] { loaded = true; });
    view->setHtml(QStringLiteral(
        "<html><body><input id=f autofocus onkeydown='event.preventDefault(); event.stopPropagation();'>"
        "</body></html>"));
    window.show();
    ASSERT_TRUE(spin_until([&] { return loaded; }));
    view->setFocus();
    // A web engine view passes its focus to an inner widget, and real key presses arrive there.
    // Sending the event to the view itself would go round the path under test.
    QWidget* target = view->focusProxy() != nullptr ? view->focusProxy() : view;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
    EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }, 5000));
    // Closing by Escape has to end like an ordinary dialog's Escape, as a rejection.
    EXPECT_EQ(window.result(), QDialog::Rejected);
}

TEST_F(ThemeSongTest, WithoutTheWebEngineTheBrowserOpensEveryTime) {
    EnvGuard url("PELMORA_THEME_SONG_URL", "https://music.example.test/create");
    set_theme_song_web_engine_for_tests(false);
    QWidget page;
    QPointer<ThemeSongWebDialog> field;
    open_theme_song_page(&page, field);
    open_theme_song_page(&page, field);
    // Two presses give two entries: with the engine off there is no window to bring back, so each
    // press goes to the browser.
    EXPECT_EQ(browsed, (std::vector<QUrl>{QUrl("https://music.example.test/create"),
                                          QUrl("https://music.example.test/create")}));
    EXPECT_TRUE(field.isNull());
    EXPECT_TRUE(page.findChildren<ThemeSongWebDialog*>().isEmpty());
}

} // namespace
} // namespace zorvan::test
