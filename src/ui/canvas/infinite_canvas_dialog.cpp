/*
 * Opens the canvas page and everything around it: the window with its web view, the bridge the
 * page calls, the video player, and the dialog for the canvas address. open_infinite_canvas first
 * makes sure a canvas answers at the page's origin, then show_canvas_page reuses the window
 * recorded on the parent or opens one, falling back from a separate process to this one and
 * finally to the browser. Inside the window, page scripts reach CanvasDesktopBridge over a web
 * channel, and the bridge passes videos on to CanvasVideoDialog after an address check. Addresses
 * typed, passed in or shown go through normalized(), which throws for those the address rule
 * refuses.
 */
#include "ui/canvas/infinite_canvas_dialog.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "services/canvas/infinite_canvas_client.h"
#include "services/canvas/infinite_canvas_preference.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "ui/canvas/canvas_window_process.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/settings_dialog.h"

#include <QApplication>
#include <QAudioOutput>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

constexpr const char* OPEN_FAILED_TITLE = "打不开智能画布";
constexpr const char* NO_PROGRAM_TEXT =
    "没有找到画布程序。开发时把vuda放在助手旁边的「vuda」文件夹；发给用户时把画布文件夹和助手装在一起即可，"
    "用户不用再另外安装任何东西。";

// Returned by reference, so the test setter and open_infinite_canvas share one function object;
// while it is empty the real opener runs.
std::function<void(QWidget*, const QString&)>& opener_override() {
    static std::function<void(QWidget*, const QString&)> opener;
    return opener;
}

std::function<bool(const QUrl&)>& browser_override() {
    static std::function<bool(const QUrl&)> open;
    return open;
}

void warn(QWidget* parent, const QString& title, const QString& text) {
    prompter().message(parent, Prompter::Icon::Warning, title, text);
}

QString qs(const std::string& value) {
    return QString::fromStdString(value);
}

// The address as the address rule leaves it; ValueError for a non-local one.
std::string normalized(const QString& address) {
    return InfiniteCanvasPreferenceService::normalize_base_url(address.trimmed().toStdString());
}

// scheme://host[:port] of an address (the whole text when it names no scheme).
QString origin_of(const QString& address) {
    // Text without a scheme is passed on whole, which leaves the verdict to normalized().
    if (!address.contains(QStringLiteral("://"))) {
        return address;
    }
    const QUrl url(address);
    return url.isValid()
               ? url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString()
               : address;
}

bool open_in_browser(const QUrl& url) {
    if (browser_override()) {
        return browser_override()(url);
    }
    return QDesktopServices::openUrl(url);
}

// Lower case with the dot, to match what path_suffix returns for a path that was lower-cased
// first.
constexpr const char* VIDEO_EXTENSIONS[] = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// The extension of the last path component as Python's splitext sees it ("" for ".mp4" alone).
QString path_suffix(const QString& path) {
    const QString name = path.mid(path.lastIndexOf('/') + 1);
    // "a.b.mp4" has its last dot at 3 and no leading dots, giving ".mp4". ".mp4" has its last dot
    // at 0 but one leading dot, so 0 < 1 gives "". A name without a dot yields -1, which is below
    // any lead.
    int dot = name.lastIndexOf('.');
    int lead = 0;
    while (lead < name.size() && name[lead] == '.') {
        ++lead;
    }
    if (dot < lead) {
        return QString();
    }
    return name.mid(dot);
}

} // namespace

// ---- toolkit ----

void prepare_canvas_toolkit() {
    // Qt reads this attribute when the application object is created, so this function has to run
    // before that. A media backend already named in the environment is kept.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Without the GStreamer plugins the default backend crashed on an unreachable address; ffmpeg
    // reports it and decodes H.264.
    if (std::getenv("QT_MEDIA_BACKEND") == nullptr) {
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    }
}

// False sends show_canvas_page to the browser before any web view is created. As root, the
// variable must be exactly "1"; another value counts as not set.
bool canvas_web_engine_available() {
    if (::geteuid() != 0) {
        return true;
    }
    // As root the engine refuses to run without its sandbox and ends the whole process.
    const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    return disabled != nullptr && std::string(disabled) == "1";
}

// ---- window functions ----

QString canvas_base_url(const std::optional<ProjectContext>& context) {
    if (!context) {
        return QString::fromUtf8(InfiniteCanvasPreferenceService::DEFAULT_BASE_URL);
    }
    // A stored document without "base_url" also ends at the default address.
    const Json document = InfiniteCanvasPreferenceService::get(*context);
    return qs(document.value("base_url", std::string(InfiniteCanvasPreferenceService::DEFAULT_BASE_URL)));
}

// The settings dialog reaches the canvas through this function object. It passes the parent alone,
// so the context and page address take their declared defaults.
void install_settings_canvas_opener() {
    SettingsDialog::canvas_opener() = [](QWidget* parent) { open_infinite_canvas(parent); };
}

void set_infinite_canvas_opener_for_tests(std::function<void(QWidget*, const QString&)> opener) {
    opener_override() = std::move(opener);
}

void set_canvas_browser_for_tests(std::function<bool(const QUrl&)> open) {
    browser_override() = std::move(open);
}

// A blank page address means the base address of the context. Failures end in a warning here
// instead of reaching the caller, including an address that show_canvas_page refuses.
void open_infinite_canvas(QWidget* parent, const std::optional<ProjectContext>& context,
                          const QString& page_address) {
    if (opener_override()) {
        opener_override()(parent, page_address);
        return;
    }
    try {
        const QString address =
            page_address.trimmed().isEmpty() ? canvas_base_url(context) : page_address.trimmed();
        // Only the origin is checked and started; the full page address is used afterwards. On
        // false the user has already been told why, so nothing more is shown.
        if (!ensure_canvas_available(parent, origin_of(address))) {
            return;
        }
        show_canvas_page(parent, address);
    } catch (const std::exception& e) {
        warn(parent, QString::fromUtf8(OPEN_FAILED_TITLE), failure_text(e));
    }
}

// Returns true when a compatible canvas answers at the address, starting one if needed. Each path
// that returns false has shown its own warning first, so callers need not add one.
bool ensure_canvas_available(QWidget* parent, const QString& base_url) {
    std::string address;
    try {
        address = normalized(base_url);
    } catch (const Error& e) {
        warn(parent, QStringLiteral("画布地址不安全"), failure_text(e));
        return false;
    }
    // One runtime object serves the whole call, because last_error and key_notice are read from it
    // after the start attempt.
    InfiniteCanvasRuntime runtime;
    if (runtime.is_compatible_running(address)) {
        return true;
    }

    // Stays false when ensure_running throws. The block below ends the busy dialog's life before a
    // warning is shown, so the two never overlap.
    bool ok = false;
    {
        // Application-modal, so that the events run while waiting take no input anywhere else.
        QProgressDialog busy(QStringLiteral("正在打开智能画布…"), QString(), 0, 0, parent);
        busy.setWindowTitle(QStringLiteral("智能画布"));
        // The wait offers no cancel button, and the 0 to 0 range shows a bar without a percentage.
        // The minimum duration of 0 drops the delay a progress dialog normally has before it
        // appears.
        busy.setCancelButton(nullptr);
        busy.setWindowModality(Qt::ApplicationModal);
        busy.setMinimumDuration(0);
        busy.setAutoClose(false);
        busy.setAutoReset(false);
        busy.show();
        // Lets the dialog paint once before the start begins; the callback passed to
        // ensure_running keeps events moving after that.
        QCoreApplication::processEvents();
        try {
            ok = runtime.ensure_running(address, InfiniteCanvasRuntime::DEFAULT_TIMEOUT,
                                        [] { QCoreApplication::processEvents(); });
        } catch (const std::exception& e) {
            // Stored with the runtime's own errors, so that the failure text below has a single
            // source.
            runtime.last_error = user_message(e);
        }
        busy.close();
    }
    if (ok) {
        if (!runtime.key_notice.empty()) {
            // The canvas runs but will ask for keys the user has saved: say why before it does.
            warn(parent, QStringLiteral("画布没有拿到已保存的密钥"), qs(runtime.key_notice));
        }
        return true;
    }
    // Asked before last_error is used: when no canvas program is found, the user gets the text on
    // where to put it rather than the error of the failed start.
    if (!runtime.discover_home()) {
        warn(parent, QString::fromUtf8(OPEN_FAILED_TITLE), QString::fromUtf8(NO_PROGRAM_TEXT));
        return false;
    }
    const QString text = runtime.last_error.empty()
                             ? QStringLiteral("已经尝试启动画布，但仍连不上 %1。").arg(qs(address))
                             : qs(runtime.last_error);
    warn(parent, QString::fromUtf8(OPEN_FAILED_TITLE), text);
    return false;
}

// Tries in this order: the window in this process recorded on the parent, the recorded window
// process, the browser if the engine cannot run, a new window process, a new window here, and the
// browser again. With a null parent there is nothing to look up, so no earlier window is reused.
// Throws for an address the rule refuses.
void show_canvas_page(QWidget* parent, const QString& url) {
    // Normalized before anything else, so a refused address throws while the open windows are
    // still untouched.
    const QString address = qs(InfiniteCanvasRuntime().cache_busted_page_url(normalized(url)));

    if (parent != nullptr) {
        // The property holds a QPointer, which turns null when the window is freed; a property
        // that was never set reads as null as well.
        QPointer<QWidget> existing = parent->property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>();
        if (auto* window = qobject_cast<CanvasWebDialog*>(existing.data())) {
            window->load_url(address);
            window->show();
            window->raise();
            window->activateWindow();
            return;
        }
        // No usable window was found, so the stale record is dropped before the window process is
        // looked up.
        parent->setProperty(CANVAS_DIALOG_PROPERTY, QVariant());
        const QPointer<QObject> running =
            parent->property(CANVAS_PROCESS_PROPERTY).value<QPointer<QObject>>();
        // The object can outlive its window for a moment while the process winds down; running()
        // is already false then, and a new process is started instead.
        if (auto* process = qobject_cast<CanvasWindowProcess*>(running.data());
            process && process->running()) {
            process->show_page(address);
            return;
        }
        parent->setProperty(CANVAS_PROCESS_PROPERTY, QVariant());
    }

    if (!canvas_web_engine_available()) {
        open_in_browser(QUrl(address));
        return;
    }
    // In a process of its own, so that the window's drawing never holds up the program's windows; in
    // this one when that process cannot be started.
    if (auto* process = CanvasWindowProcess::start(
            address, parent != nullptr ? static_cast<QObject*>(parent) : QCoreApplication::instance())) {
        // The handler below checks this pointer, because it must not touch a parent that has been
        // freed.
        QPointer<QWidget> guard_parent(parent);
        if (parent != nullptr) {
            parent->setProperty(CANVAS_PROCESS_PROPERTY, QVariant::fromValue(QPointer<QObject>(process)));
        }
        // The record is cleared only if it still names this process, so one recorded later is left
        // in place.
        QObject::connect(process, &CanvasWindowProcess::closed, process, [guard_parent, process] {
            if (guard_parent &&
                guard_parent->property(CANVAS_PROCESS_PROPERTY).value<QPointer<QObject>>().data() ==
                    process) {
                guard_parent->setProperty(CANVAS_PROCESS_PROPERTY, QVariant());
            }
        });
        return;
    }
    CanvasWebDialog* window = nullptr;
    // The constructor loads the address and can throw; the page then opens in the browser, so the
    // user still gets to it.
    try {
        window = new CanvasWebDialog(address, parent);
    } catch (const std::exception&) {
        open_in_browser(QUrl(address));
        return;
    }
    if (parent != nullptr) {
        parent->setProperty(CANVAS_DIALOG_PROPERTY, QVariant::fromValue(QPointer<QWidget>(window)));
        QPointer<QWidget> guard_parent(parent);
        // Same rule as for the window process: a closing window removes its own record and leaves
        // another window's record alone.
        QObject::connect(window, &QDialog::finished, parent, [guard_parent, window] {
            if (!guard_parent) {
                return;
            }
            QPointer<QWidget> held =
                guard_parent->property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>();
            if (held.data() == window) {
                guard_parent->setProperty(CANVAS_DIALOG_PROPERTY, QVariant());
            }
        });
    }
    window->show();
    window->raise();
    window->activateWindow();
}

bool _is_allowed_video_url(const QString& url) {
    // Strict mode makes a malformed address invalid instead of repairing it into something the
    // page did not send.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) {
        return false;
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
        return false;
    }
    const QString host = parsed.host().toLower();
    // host() gives an IPv6 address without its brackets, so "[::1]" in the address is compared as
    // "::1".
    if (host != QStringLiteral("::1") && host != QStringLiteral("127.0.0.1") &&
        host != QStringLiteral("localhost")) {
        return false;
    }
    // Left encoded, so an escaped slash stays an escape and does not split the path into further
    // components. Lower case makes the folder and suffix tests ignore case.
    const QString path = parsed.path(QUrl::FullyEncoded).toLower();
    bool video = false;
    const QString suffix = path_suffix(path);
    for (const char* extension : VIDEO_EXTENSIONS) {
        video = video || suffix == QLatin1String(extension);
    }
    for (const char* folder : {"/assets/output/", "/output/", "/api/storage-files/generated/"}) {
        if (path.startsWith(QLatin1String(folder)) && video) {
            return true;
        }
    }
    // Compared whole and without a suffix test. path() leaves the query out, so a query may
    // follow.
    return path == QStringLiteral("/api/download-output");
}

// ---- bridge ----

CanvasDesktopBridge::CanvasDesktopBridge(CanvasWebDialog* window) : QObject(window), window_(window) {}

// Every bridge call asks this first. It looks at the address the view shows at that moment,
// because the page can move on after the bridge was registered, and a page the address rule
// refuses gets no service.
bool CanvasDesktopBridge::serving() const {
    if (window_ == nullptr || window_->view() == nullptr) {
        return false;
    }
    const QString shown = window_->view()->url().toString();
    // "about:blank" and the empty address of a view that has loaded nothing stop here, before the
    // address rule is asked.
    if (!shown.contains(QStringLiteral("://"))) {
        return false;
    }
    try {
        // Called for its exception alone; the normalized text is not needed.
        normalized(shown);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// A page that may not use the bridge gets no answer and no message. The video address itself is
// checked in open_native_video.
void CanvasDesktopBridge::playVideo(const QString& url, const QString& title) {
    if (!serving()) {
        return;
    }
    window_->open_native_video(url, title);
}

// The page receives an empty string both when it may not ask and when the user cancels, so it
// cannot tell the two apart.
QString CanvasDesktopBridge::chooseAssetFolder() {
    if (!serving()) {
        return QString();
    }
    const QString chosen =
        prompter().existing_directory(window_, QStringLiteral("选择本地素材文件夹"), QDir::homePath());
    if (chosen.trimmed().isEmpty()) {
        return QString();
    }
    // The page gets an absolute path with symbolic links resolved. If resolving the links fails,
    // the absolute path is returned as it is.
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(chosen.toStdString()), ec);
    fs::path resolved = ec ? fs::path(chosen.toStdString()) : fs::weakly_canonical(absolute, ec);
    return qs((ec ? absolute : resolved).string());
}

// ---- video window ----

CanvasVideoDialog::CanvasVideoDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("画布视频预览"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    resize(960, 640);
    keep_window_inside_screen(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    title_label_ = new QLabel(QStringLiteral("视频预览"), this);
    // The title comes from the web page; as plain text, markup in it is shown and not interpreted.
    title_label_->setTextFormat(Qt::PlainText);
    QFont title_font = title_label_->font();
    title_font.setWeight(QFont::DemiBold);
    title_label_->setFont(title_font);
    layout->addWidget(title_label_);

    video_ = new QVideoWidget(this);
    layout->addWidget(video_, 1);

    auto* controls = new QHBoxLayout();
    play_button_ = new QPushButton(QStringLiteral("播放"), this);
    position_slider_ = new QSlider(Qt::Horizontal, this);
    // The slider counts milliseconds. It cannot move until durationChanged delivers the length of
    // the video.
    position_slider_->setRange(0, 0);
    time_label_ = new QLabel(QStringLiteral("00:00 / 00:00"), this);
    auto* volume_label = new QLabel(QStringLiteral("音量"), this);
    volume_slider_ = new QSlider(Qt::Horizontal, this);
    volume_slider_->setRange(0, 100);
    // Set before valueChanged is connected, so it does not reach the audio output; the 0.8 set on
    // audio_ below must agree with this 80.
    volume_slider_->setValue(80);
    volume_slider_->setMaximumWidth(110);
    fullscreen_button_ = new QPushButton(QStringLiteral("全屏"), this);
    const std::pair<QObject*, const char*> names[] = {
        {title_label_, "canvasVideoTitle"},        {play_button_, "canvasVideoPlay"},
        {position_slider_, "canvasVideoPosition"}, {time_label_, "canvasVideoTime"},
        {volume_slider_, "canvasVideoVolume"},     {fullscreen_button_, "canvasVideoFullscreen"}};
    for (const auto& [widget, name] : names) {
        widget->setObjectName(QLatin1String(name));
    }
    controls->addWidget(play_button_);
    controls->addWidget(position_slider_, 1);
    controls->addWidget(time_label_);
    controls->addWidget(volume_label);
    controls->addWidget(volume_slider_);
    controls->addWidget(fullscreen_button_);
    layout->addLayout(controls);

    player_ = new QMediaPlayer(this);
    player_->setObjectName(QStringLiteral("canvasVideoPlayer"));
    audio_ = new QAudioOutput(this);
    audio_->setObjectName(QStringLiteral("canvasVideoAudio"));
    audio_->setVolume(0.8f);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(video_);

    connect(play_button_, &QPushButton::clicked, this, &CanvasVideoDialog::toggle_playback);
    connect(fullscreen_button_, &QPushButton::clicked, this, &CanvasVideoDialog::toggle_fullscreen);
    connect(volume_slider_, &QSlider::valueChanged, this,
            [this](int value) { audio_->setVolume(static_cast<float>(value) / 100.0f); });
    // sliderMoved comes from the user's dragging and not from setValue, so the position updates
    // below do not make the player seek.
    connect(position_slider_, &QSlider::sliderMoved, player_, &QMediaPlayer::setPosition);
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        position_slider_->setRange(0, static_cast<int>(std::max<qint64>(0, duration)));
        update_time();
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        // While the user holds the handle, playback must not pull it back to the current position.
        if (!position_slider_->isSliderDown()) {
            position_slider_->setValue(static_cast<int>(position));
        }
        update_time();
    });
    // The text follows the player's reported state and not the click, so it is also right after
    // the video ends or is stopped from code.
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        play_button_->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("暂停")
                                                                  : QStringLiteral("播放"));
    });
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& description) {
                if (!description.trimmed().isEmpty()) {
                    warn(this, QStringLiteral("视频无法播放"), description);
                }
            });
}

// Whole seconds, with the rest dropped: 125999 ms is 125 s and gives "02:05". Minutes run on past
// 59, so 3725000 ms gives "62:05". A negative time counts as 0.
QString CanvasVideoDialog::format_time(qint64 position_ms, qint64 duration_ms) {
    auto clock = [](qint64 ms) {
        const qint64 seconds = std::max<qint64>(0, ms) / 1000;
        return QStringLiteral("%1:%2")
            .arg(seconds / 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    };
    return clock(position_ms) + QStringLiteral(" / ") + clock(duration_ms);
}

void CanvasVideoDialog::update_time() {
    time_label_->setText(format_time(player_->position(), player_->duration()));
}

void CanvasVideoDialog::play_url(const QString& url, const QString& title) {
    // The page chooses the title, so it is trimmed and cut to 160 before it reaches the label; a
    // blank one falls back to the general heading.
    const std::string shown = text::left(text::trim(title.toStdString()), 160);
    title_label_->setText(shown.empty() ? QStringLiteral("视频预览") : qs(shown));
    const QUrl source(url.trimmed());
    // The player opens local files in this process: never one of the databases SQLite works on.
    if (source.isLocalFile() && files::database_in_use(source.toLocalFile().toStdString())) {
        return;
    }
    // The dialog is reused from one video to the next, so the previous one is stopped before its
    // source is replaced.
    player_->stop();
    player_->setSource(source);
    show();
    raise();
    activateWindow();
    player_->play();
}

void CanvasVideoDialog::toggle_playback() {
    if (player_->playbackState() == QMediaPlayer::PlayingState) {
        player_->pause();
    } else {
        player_->play();
    }
}

void CanvasVideoDialog::toggle_fullscreen() {
    if (isFullScreen()) {
        leave_fullscreen();
    } else {
        showFullScreen();
        fullscreen_button_->setText(QStringLiteral("退出全屏"));
    }
}

// Also callable outside full screen, where it just resets the button text; toggle_fullscreen, the
// Escape key and done() share it.
void CanvasVideoDialog::leave_fullscreen() {
    if (isFullScreen()) {
        showNormal();
    }
    fullscreen_button_->setText(QStringLiteral("全屏"));
}

void CanvasVideoDialog::keyPressEvent(QKeyEvent* event) {
    // In full screen, Escape leaves full screen and the dialog stays open. Otherwise the key goes
    // to QDialog, which closes the dialog on Escape.
    if (event->key() == Qt::Key_Escape && isFullScreen()) {
        leave_fullscreen();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Accepting, rejecting and closing a dialog all arrive here. Without the stop, the hidden player
// would go on with its sound; leaving full screen lets the next video open in a normal window.
void CanvasVideoDialog::done(int result) {
    player_->stop();
    leave_fullscreen();
    QDialog::done(result);
}

// ---- canvas window ----

const char* CanvasWebDialog::BOOTSTRAP_SCRIPT = R"JS((function () {
  function connect() {
    if (window.zorvCanvasDesktop || typeof QWebChannel === 'undefined' || !window.qt ||
        !window.qt.webChannelTransport) {
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      window.zorvCanvasDesktop = channel.objects.zorvCanvasDesktop;
      window.dispatchEvent(new Event('zorv-canvas-desktop-ready'));
    });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', connect);
  } else {
    connect();
  }
})();)JS";

// Writes the dark theme only when neither key has a value, so a theme stored earlier is kept on
// later loads. Access to localStorage can throw for some documents; the catch keeps that from
// surfacing as a script error.
const char* CanvasWebDialog::DEFAULT_THEME_SCRIPT = R"JS((function () {
  try {
    var storage = window.localStorage;
    if (storage.getItem('studio_theme') === null && storage.getItem('canvas_theme') === null) {
      storage.setItem('studio_theme', 'dark');
      storage.setItem('canvas_theme', 'dark');
    }
  } catch (error) {
  }
})();)JS";

// The bridge, the channel and the scripts are in place before load_url, so the first page already
// gets them. Throws when load_url refuses the address; callers must be ready for that.
CanvasWebDialog::CanvasWebDialog(const QString& url, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("智能画布"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    // A closed window is forgotten by its parent; freeing it releases the page and its renderer.
    setAttribute(Qt::WA_DeleteOnClose, true);
    resize(1280, 800);
    keep_window_inside_screen(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view_ = new QWebEngineView(this);
    view_->setObjectName(QStringLiteral("canvasWebView"));
    layout->addWidget(view_);

    bridge_ = new CanvasDesktopBridge(this);
    bridge_->setObjectName(QStringLiteral("canvasBridge"));
    channel_ = new QWebChannel(view_->page());
    // BOOTSTRAP_SCRIPT looks the object up in channel.objects by name, so the two names have to
    // match.
    channel_->registerObject(QString::fromUtf8(CANVAS_BRIDGE_NAME), bridge_);
    view_->page()->setWebChannel(channel_);
    install_scripts();
    // The signal belongs to the profile and not to this page, which is why on_download compares
    // pages first.
    connect(view_->page()->profile(), &QWebEngineProfile::downloadRequested, this,
            &CanvasWebDialog::on_download);
    load_url(url);
}

// Scripts belong to the page and are run again for each document it loads. The order rests on the
// injection points: the channel client at document creation defines QWebChannel, which the
// bootstrap needs at document ready.
void CanvasWebDialog::install_scripts() {
    QWebEngineScriptCollection& scripts = view_->page()->scripts();
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // If the resource cannot be opened, the bootstrap finds no QWebChannel and returns; the page
    // then works without the bridge.
    if (client.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("qwebchannel"));
        script.setSourceCode(QString::fromUtf8(client.readAll()));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        // The main world is the page's own, so QWebChannel is visible to the bootstrap, and the
        // object it publishes is visible to the page's scripts.
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        scripts.insert(script);
    }
    QWebEngineScript bootstrap;
    bootstrap.setName(QStringLiteral("zorv-canvas-desktop-bootstrap"));
    bootstrap.setSourceCode(QString::fromUtf8(BOOTSTRAP_SCRIPT));
    bootstrap.setInjectionPoint(QWebEngineScript::DocumentReady);
    bootstrap.setWorldId(QWebEngineScript::MainWorld);
    // Kept to the top document, so frames inside the page are not given the bridge object by this
    // script.
    bootstrap.setRunsOnSubFrames(false);
    scripts.insert(bootstrap);

    QWebEngineScript theme;
    theme.setName(QStringLiteral("zorv-canvas-default-theme"));
    theme.setSourceCode(QString::fromUtf8(DEFAULT_THEME_SCRIPT));
    // At document creation the default is stored before the page's own scripts can read it. Unlike
    // the other two scripts, this one runs in frames as well.
    theme.setInjectionPoint(QWebEngineScript::DocumentCreation);
    theme.setWorldId(QWebEngineScript::MainWorld);
    theme.setRunsOnSubFrames(true);
    scripts.insert(theme);
}

void CanvasWebDialog::load_url(const QString& url) {
    const QString address = url.trimmed();
    // The blank page does not pass through the address rule. Any other text does, and a refused
    // one throws before the view is told to load, so the current page stays.
    if (address == QStringLiteral("about:blank")) {
        view_->load(QUrl(address));
        return;
    }
    view_->load(QUrl(qs(normalized(address))));
}

// The address comes from the page and is checked before a player exists. The player is created at
// the first video, reused for later ones, and freed with this window as its child.
void CanvasWebDialog::open_native_video(const QString& url, const QString& title) {
    if (!_is_allowed_video_url(url)) {
        warn(this, QStringLiteral("无法打开视频"), QStringLiteral("画布返回的视频地址不安全或无效。"));
        return;
    }
    if (video_dialog_ == nullptr) {
        video_dialog_ = new CanvasVideoDialog(this);
    }
    video_dialog_->play_url(url.trimmed(), title);
}

void CanvasWebDialog::on_download(QWebEngineDownloadRequest* download) {
    // The profile is shared by every canvas window: each answers only for its own page.
    if (download == nullptr || download->page() != view_->page()) {
        return;
    }
    // The engine's suggested name may be blank; the save dialog then starts from a default one.
    QString name = download->downloadFileName().trimmed();
    if (name.isEmpty()) {
        name = QStringLiteral("画布视频.mp4");
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) {
        folder = QDir::homePath();
    }
    const QString chosen =
        choose_save_path(this, QStringLiteral("保存画布文件"), QDir(folder).filePath(name), QString());
    if (chosen.trimmed().isEmpty()) {
        // Left unanswered, the engine drops the download.
        return;
    }
    // The engine takes folder and name apart: "/home/u/a.mp4" becomes "/home/u" and "a.mp4". Both
    // must be set before accept(), which starts the download.
    const QFileInfo target(chosen);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    downloads_.append(QPointer<QWebEngineDownloadRequest>(download));
    download->accept();
}

// ---- address dialog ----

InfiniteCanvasSettingsDialog::InfiniteCanvasSettingsDialog(const std::optional<ProjectContext>& context,
                                                           QWidget* parent)
    : QDialog(parent), context_(context) {
    setWindowTitle(QStringLiteral("智能画布"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);

    auto* hint_label = new QLabel(
        QStringLiteral("点「智能画布」就会在助手里打开，不用再单独启动画布，也不用另外安装任何东西。"
                       "只有换了端口才需要改下面的地址，默认是本机 127.0.0.1:3000。"),
        this);
    hint_label->setObjectName(QStringLiteral("canvasAddressHint"));
    hint_label->setTextFormat(Qt::PlainText);
    hint_label->setWordWrap(true);
    hint_label->setStyleSheet(QStringLiteral("color: #475467;"));
    layout->addWidget(hint_label);

    auto* row = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("画布地址"), this);
    address_edit_ = new QLineEdit(this);
    address_edit_->setObjectName(QStringLiteral("canvasAddressEdit"));
    address_edit_->setPlaceholderText(QString::fromUtf8(InfiniteCanvasPreferenceService::DEFAULT_BASE_URL));
    // Starts from the address stored for the context, or from the default when there is none.
    address_edit_->setText(canvas_base_url(context_));
    row->addWidget(label);
    row->addWidget(address_edit_, 1);
    layout->addLayout(row);

    auto* buttons = new QDialogButtonBox(this);
    auto* save_button = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
    save_button->setObjectName(QStringLiteral("canvasAddressSave"));
    auto* cancel_button = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel_button->setObjectName(QStringLiteral("canvasAddressCancel"));
    // The action role neither accepts nor rejects, so the dialog stays open after a test.
    auto* test_button = buttons->addButton(QStringLiteral("测试连接"), QDialogButtonBox::ActionRole);
    test_button->setObjectName(QStringLiteral("canvasAddressTest"));
    layout->addWidget(buttons);

    // Save is tied to _save and not to accept(), because a refused address or a failed store must
    // leave the dialog open for correction.
    connect(save_button, &QPushButton::clicked, this, &InfiniteCanvasSettingsDialog::_save);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(test_button, &QPushButton::clicked, this, &InfiniteCanvasSettingsDialog::_test_connection);
}

// Probes the text as it stands in the field, and stores nothing. A refused address and a failed
// probe both raise Error and share one warning.
void InfiniteCanvasSettingsDialog::_test_connection() {
    Json result;
    std::string address;
    try {
        address = normalized(address_edit_->text());
        result = InfiniteCanvasClient(address).probe();
    } catch (const Error& e) {
        warn(this, QStringLiteral("还没有连上"), failure_text(e));
        return;
    }
    // An answer without the count is shown as 0 canvases; 0LL makes the value a 64-bit integer.
    const auto count = result.value("canvas_count", 0LL);
    prompter().message(
        this, Prompter::Icon::Information, QStringLiteral("已经连上"),
        QStringLiteral("智能画布可用。\n地址：%1\n现有画布：%2 张").arg(qs(address)).arg(count));
}

// Closes the dialog only after the address has passed the rule and, with a context, has been
// stored. Without a context the store step is skipped.
void InfiniteCanvasSettingsDialog::_save() {
    std::string address;
    try {
        address = normalized(address_edit_->text());
    } catch (const Error& e) {
        warn(this, QStringLiteral("画布地址不安全"), failure_text(e));
        return;
    }
    if (context_) {
        try {
            InfiniteCanvasPreferenceService::set_base_url(*context_, address);
        } catch (const Error& e) {
            warn(this, QStringLiteral("画布地址无法保存"), failure_text(e));
            return;
        }
    }
    // The field is left holding the normalized form, the same text that was stored.
    address_edit_->setText(qs(address));
    accept();
}

} // namespace zorvan
