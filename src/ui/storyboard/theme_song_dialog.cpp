/*
 * Opens a web page for making a theme song, either in a window of the program or in the system's
 * browser. Each request reads the configured address and checks it first, so both routes get only
 * an address that passed. Without a web engine the browser takes over; otherwise the caller's
 * guarded pointer decides whether a visible window is raised or a new one is built. Two
 * process-wide overrides can replace the browser call and the engine check.
 */
#include "ui/storyboard/theme_song_dialog.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/http.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"

#include <QDesktopServices>
#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace zorvan {

namespace {

constexpr const char* OPEN_FAILED_TITLE = "主题曲页面打不开";

std::function<bool(const QUrl&)>& browser_override() {
    static std::function<bool(const QUrl&)> open;
    return open;
}

// Three states: true or false forces the answer, while no value leaves it to the canvas check.
std::optional<bool>& web_engine_override() {
    static std::optional<bool> available;
    return available;
}

bool web_engine_available() {
    return web_engine_override().value_or(canvas_web_engine_available());
}

bool open_in_browser(const QUrl& url) {
    if (browser_override()) {
        return browser_override()(url);
    }
    return QDesktopServices::openUrl(url);
}

} // namespace

QUrl THEME_SONG_URL() {
    const QString configured = QString::fromStdString(config::_release_theme_song_url());
    if (configured.isEmpty()) {
        // Set by whoever installs the program, not by the user: say who and where, not a local path.
        throw ValueError("主题曲服务（天谱乐创作页）的网址尚未设置，暂时无法打开。请联系管理员设置："
                         "启动程序前设置环境变量 PELMORA_THEME_SONG_URL，或在程序目录下 "
                         "resources/release.json 中填写 \"theme_song_url\"，"
                         "值为以 https:// 开头、路径为 /create 的网址。");
    }
    // StrictMode makes a malformed address invalid, where the default tolerant parsing would try
    // to repair it.
    const QUrl url(configured, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QStringLiteral("https");
    const bool local_test =
        scheme == QStringLiteral("http") && http::is_loopback_host(url.host().toStdString());
    // The path must match exactly: "/create/" is refused, while "/create?x=1" passes because
    // path() leaves out the query. An address carrying a user name or password is refused too.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !(secure || local_test) ||
        url.path() != QStringLiteral("/create")) {
        throw ValueError("天谱乐创作页的网址不能使用：" + configured.toStdString() +
                         "\n只能使用以 https:// 开头、路径为 /create 的网址。");
    }
    return url;
}

ThemeSongWebDialog::ThemeSongWebDialog(const QUrl& url, QWidget* parent) : QDialog(parent), page_url_(url) {
    setWindowTitle(QStringLiteral("制作专属主题曲/BGM"));
    // Qt::Window keeps this a separate top-level window although it has a parent, which still owns
    // it.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setModal(false);
    resize(1180, 760);
    keep_window_inside_screen(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* view = new QWebEngineView(this);
    view->setObjectName(QStringLiteral("themeSongView"));
    layout->addWidget(view);
    // The page takes the keys typed into it, Escape too: the window closes on it first, as every window
    // of the program does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);
    view->load(url);
}

void open_theme_song_page(QWidget* parent, QPointer<ThemeSongWebDialog>& window) {
    QUrl url;
    try {
        url = THEME_SONG_URL();
    } catch (const Error& error) {
        prompter().message(parent, Prompter::Icon::Warning, QString::fromUtf8(OPEN_FAILED_TITLE),
                           failure_text(error));
        return;
    }
    if (!web_engine_available()) {
        open_in_browser(url);
        return;
    }
    // The guarded pointer turns null by itself once the window is destroyed, so this test never
    // touches a deleted dialog.
    if (window) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
            return;
        }
        // A hidden window is not reused.
        window.clear();
    }
    auto* created = new ThemeSongWebDialog(url, parent);
    created->setAttribute(Qt::WA_DeleteOnClose);
    window = created;
    // The field is the parent's (the page's) own; the window deletes itself when it finishes, which
    // clears the guarded field too.
    if (parent != nullptr) {
        QPointer<ThemeSongWebDialog>* field = &window;
        // With parent as the context object, Qt drops the connection when parent is destroyed, so
        // the lambda cannot run on a dead field. The comparison matters when a hidden window A was
        // replaced by B: A finishing later must leave the pointer to B in place.
        QObject::connect(created, &QDialog::finished, parent, [field, created] {
            if (field->data() == created) {
                field->clear();
            }
        });
    }
    created->show();
    created->raise();
    created->activateWindow();
}

void set_theme_song_browser_for_tests(std::function<bool(const QUrl&)> open) {
    browser_override() = std::move(open);
}

// The value stays in force for the whole process until the next call, so a test passes
// std::nullopt to undo it.
void set_theme_song_web_engine_for_tests(std::optional<bool> available) {
    web_engine_override() = available;
}

} // namespace zorvan
