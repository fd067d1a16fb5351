#pragma once

#include "services/project/project_context.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QAudioOutput;
class QLabel;
class QLineEdit;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QVideoWidget;
class QWebChannel;
class QWebEngineDownloadRequest;
class QWebEngineView;

// The outside canvas in front of the user: making sure a compatible canvas answers, one embedded canvas
// window per parent with the desktop bridge its page may call, the native video player, and the dialog
// that sets a project's canvas address. GUI thread only.
namespace zorvan {

// The parent's live canvas window (a QPointer<QWidget> in this dynamic property).
inline constexpr const char* CANVAS_DIALOG_PROPERTY = "_infinite_canvas_dialog";
// Name under which the page finds the bridge, and the window event that announces it.
inline constexpr const char* CANVAS_BRIDGE_NAME = "zorvCanvasDesktop";

// Before the application object: the web engine shares OpenGL contexts, and the player uses the ffmpeg
// backend unless the user chose one (QT_MEDIA_BACKEND).
void prepare_canvas_toolkit();
// Gives the settings dialog's canvas button its opener (open_infinite_canvas without a project).
void install_settings_canvas_opener();
// False where the web engine would end the process: as root without QTWEBENGINE_DISABLE_SANDBOX=1.
bool canvas_web_engine_available();

// The project's canvas address, or the default address without a project.
QString canvas_base_url(const std::optional<ProjectContext>& context = std::nullopt);

// Opens the canvas inside the program: the page address when given, else the project's canvas address,
// else the default one. Every failure is shown in a warning box; nothing is raised.
void open_infinite_canvas(QWidget* parent, const std::optional<ProjectContext>& context = std::nullopt,
                          const QString& page_address = QString());
// Replaces the opener (tests); an empty function restores the default.
void set_infinite_canvas_opener_for_tests(std::function<void(QWidget*, const QString&)> opener);

// True when a compatible canvas answers at the address, after starting one when needed (behind an
// application-modal busy dialog); otherwise a warning box and false.
bool ensure_canvas_available(QWidget* parent, const QString& base_url = QString());
// Shows the page in the parent's canvas window (reused while it lives), or in the system browser when
// the web engine cannot be used. A non-local address raises the address rule's ValueError.
void show_canvas_page(QWidget* parent, const QString& url);
// Where the browser fallback goes (tests); an empty function restores the system browser.
void set_canvas_browser_for_tests(std::function<bool(const QUrl&)> open);

// Video addresses the canvas may hand to the native player: loopback http(s), and a video file under
// "/assets/output/", "/output/" or "/api/storage-files/generated/", or exactly "/api/download-output".
bool _is_allowed_video_url(const QString& url);

class CanvasWebDialog;

// Published to the canvas page; answers only while its window shows a page that passes the address rule.
class CanvasDesktopBridge : public QObject {
    Q_OBJECT
public:
    explicit CanvasDesktopBridge(CanvasWebDialog* window);

public slots:
    void playVideo(const QString& url, const QString& title);
    // The chosen folder as an absolute resolved path; empty when cancelled.
    QString chooseAssetFolder();

private:
    bool serving() const;
    CanvasWebDialog* window_;
};

class CanvasVideoDialog : public QDialog {
    Q_OBJECT
public:
    explicit CanvasVideoDialog(QWidget* parent = nullptr);

    void play_url(const QString& url, const QString& title);
    // "mm:ss / mm:ss" of whole seconds.
    static QString format_time(qint64 position_ms, qint64 duration_ms);

    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void toggle_playback();
    void toggle_fullscreen();
    void leave_fullscreen();
    void update_time();

    QLabel* title_label_ = nullptr;
    QVideoWidget* video_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QSlider* position_slider_ = nullptr;
    QLabel* time_label_ = nullptr;
    QSlider* volume_slider_ = nullptr;
    QPushButton* fullscreen_button_ = nullptr;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
};

class CanvasWebDialog : public QDialog {
    Q_OBJECT
public:
    CanvasWebDialog(const QString& url, QWidget* parent = nullptr);

    // Trims the address; anything but "about:blank" passes the address rule first (ValueError).
    void load_url(const QString& url);
    void open_native_video(const QString& url, const QString& title);

    // The page's view: the bridge answers only for the address it shows, and the canvas runner reports
    // its loads.
    QWebEngineView* view() const { return view_; }

    // The page scripts, installed before the first load.
    static const char* BOOTSTRAP_SCRIPT;
    static const char* DEFAULT_THEME_SCRIPT;

private:
    void install_scripts();
    void on_download(QWebEngineDownloadRequest* download);

    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    CanvasDesktopBridge* bridge_ = nullptr;
    CanvasVideoDialog* video_dialog_ = nullptr;
    QList<QPointer<QWebEngineDownloadRequest>> downloads_;
};

// The project's canvas address: test the connection, save it.
class InfiniteCanvasSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit InfiniteCanvasSettingsDialog(const std::optional<ProjectContext>& context = std::nullopt,
                                          QWidget* parent = nullptr);

    void _test_connection();
    void _save();

private:
    std::optional<ProjectContext> context_;
    QLineEdit* address_edit_ = nullptr;
};

} // namespace zorvan
