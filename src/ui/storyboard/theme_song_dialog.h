#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The music site's creation page, for a theme song or background music of the series: a plain web
// window of the program. Nothing is exchanged with the site by the program, and nothing comes back into
// the project. GUI thread only.
namespace zorvan {

// THEME_SONG_URL: PELMORA_THEME_SONG_URL, else theme_song_url of resources/release.json. Only an https
// address whose path is "/create" is used (http too when the host is the loopback, for tests). Raises
// ValueError with the user's message when the address is not set or not usable.
QUrl THEME_SONG_URL();

// A top-level window whose only content is a web view without margins showing THEME_SONG_URL. No web
// channel: the site's page gets nothing of the program.
class ThemeSongWebDialog : public QDialog {
    Q_OBJECT
public:
    // `url` is the creation page (THEME_SONG_URL, checked by the caller).
    explicit ThemeSongWebDialog(const QUrl& url, QWidget* parent = nullptr);

    // The creation page the window was opened on.
    const QUrl& page_url() const { return page_url_; }

private:
    QUrl page_url_;
};

// The page's "制作专属主题曲/BGM" button. `window` is the page's `_theme_song_dialog` field: a shown
// window is only brought to the front; otherwise a new window is made with `parent` as its parent and
// kept in the field until it finishes (the field must live as long as `parent`, as a member of it does).
// Without a usable web engine the address opens in the system's browser every time. An address that is not
// set or not usable is shown in a warning box.
void open_theme_song_page(QWidget* parent, QPointer<ThemeSongWebDialog>& window);

// Test seams: where the browser fallback goes, and whether the web engine counts as available (nothing:
// decided as for the canvas window). Empty values restore the defaults.
void set_theme_song_browser_for_tests(std::function<bool(const QUrl&)> open);
void set_theme_song_web_engine_for_tests(std::optional<bool> available);

} // namespace zorvan
