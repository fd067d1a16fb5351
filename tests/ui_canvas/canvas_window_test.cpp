/*
 * Checks how an address becomes an open canvas page, from making sure the local service answers,
 * through the window that shows the page, to the bridge, video player and settings dialog it works
 * with. Fake services, a sandboxed runtime and a recording prompter stand in for the outside, so
 * the tests compare message texts, recorded busy dialogs and properties on the parent widget.
 * Those properties hold the parent's current window or window process, and reuse and forgetting
 * are judged by reading them back. Page loads, process ends and deferred deletions arrive through
 * the event loop, so such checks go through spin_until before the state is compared.
 */
#include "core/errors.h"
#include "fakes/fake_canvas_service.h"
#include "services/canvas/infinite_canvas_client.h"
#include "services/canvas/infinite_canvas_preference.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "support/canvas_runtime_sandbox.h"
#include "support/named_child.h"
#include "ui/canvas/canvas_window_process.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/popup_placement.h"
#include "ui_shell/dialog_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAudioOutput>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <signal.h>
#include <unistd.h>

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using test::CanvasRuntimeSandbox;
using test::spin_until;

// Records every busy dialog that is shown.
class BusyDialogWatcher : public QObject {
public:
    // The filter sits on the application object, so it also catches dialogs that are created and
    // destroyed entirely inside the call under test, which a test could not reach by pointer.
    BusyDialogWatcher() { qApp->installEventFilter(this); }
    ~BusyDialogWatcher() override { qApp->removeEventFilter(this); }
    struct Seen {
        QString label;
        QString title;
        Qt::WindowModality modality;
    };
    // Holds copies of the values, because a dialog is usually closed or gone by the time a test
    // looks. The list is never cleared, so counts add up over a whole test.
    std::vector<Seen> shown;

protected:
    // Takes the label, title and modality at the moment of the Show event; anything the dialog
    // changes after that is not recorded.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* busy = qobject_cast<QProgressDialog*>(watched)) {
                shown.push_back({busy->labelText(), busy->windowTitle(), busy->windowModality()});
            }
        }
        // False lets the event travel on to its receiver. Returning true would swallow it and
        // change the behaviour being watched.
        return false;
    }
};

// The watcher uses qApp in both its constructor and its destructor, so the application object must
// outlive the fixture. Being declared last, it is also destroyed first, before the other members
// go.
class CanvasWindowTest : public ::testing::Test {
protected:
    test::DialogFixture fixture;
    CanvasRuntimeSandbox box;
    test::VirtualClock clock;
    BusyDialogWatcher busy;

    // Gives the prompter's live list, not a copy. It grows during a test, so an index such as
    // messages()[1] means the second box since the test began.
    std::vector<test::FakePrompter::Shown>& messages() { return fixture.prompter->messages; }
};

// Walks through one success and three failures on the same parent. Message and busy counts are
// cumulative, so each case relies on the totals left by the one before it.
TEST_F(CanvasWindowTest, EnsureCanvasAvailableWarnsWithItsThreeTexts) {
    // The window waits the default 25 s for a start; nothing here ever comes up.
    test::VirtualClock quick(1.0 / 200);
    QWidget parent;

    // A compatible canvas: no busy dialog, no box.
    test::FakeCanvasService compatible;
    EXPECT_TRUE(ensure_canvas_available(&parent, QString::fromStdString(compatible.base_url())));
    EXPECT_TRUE(busy.shown.empty());
    EXPECT_TRUE(messages().empty());

    // This host is not a loopback address, so it is refused before any start is attempted: one box
    // appears while the busy list stays empty.
    EXPECT_FALSE(ensure_canvas_available(&parent, QStringLiteral("http://10.0.0.8:3000")));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].title, "画布地址不安全");
    EXPECT_EQ(messages()[0].text, "智能画布只允许连接本机 localhost/127.0.0.1 地址。");
    EXPECT_TRUE(busy.shown.empty());

    {
        // The guard is confined to this block because the next case needs the lookup to find the
        // program in box.home() again. The folder it points at is never created here.
        test::EnvGuard nowhere{"PELMORA_CANVAS_HOME", (box.dir / "nowhere").string()};
        EXPECT_FALSE(ensure_canvas_available(&parent, QString::fromStdString(box.base_url())));
    }
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1].icon, Prompter::Icon::Warning);
    EXPECT_EQ(messages()[1].title, "打不开智能画布");
    // Only the beginning of the text is fixed; the message goes on after it.
    EXPECT_TRUE(messages()[1].text.startsWith("没有找到画布程序。开发时把vuda放在助手旁边的「vuda」文件夹；发"
                                              "给用户时把画布文件夹和助手装在一起即可，"));
    // The busy dialog comes up before the program is found to be missing, so even this failure
    // records one.
    ASSERT_EQ(busy.shown.size(), 1u);
    EXPECT_EQ(busy.shown[0].label, "正在打开智能画布…");
    EXPECT_EQ(busy.shown[0].title, "智能画布");
    EXPECT_EQ(busy.shown[0].modality, Qt::ApplicationModal);

    // A program that never answers: the runtime's own message.
    fs::remove(box.home() / "vuda");
    // The script ends at once with success. Starting it therefore works, but no server ever
    // listens, and the failure comes from the health check instead of from the launch.
    files::write_bytes(box.home() / "vuda", "#!/bin/sh\nexit 0\n");
    // Supplies the execute permission. Without it the launch itself could fail and a different
    // message would be tested.
    fs::permissions(box.home() / "vuda", fs::perms::owner_all);
    EXPECT_FALSE(ensure_canvas_available(&parent, QString::fromStdString(box.base_url())));
    ASSERT_EQ(messages().size(), 3u);
    EXPECT_EQ(messages()[2].title, "打不开智能画布");
    EXPECT_EQ(messages()[2].text, "新画布进程启动后未能通过健康检查。");
    // One busy dialog for the missing program plus one for the silent one; the compatible and the
    // refused address added none.
    EXPECT_EQ(busy.shown.size(), 2u);
    // Closed whatever happened.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Hidden progress dialogs may still be among the top-level widgets, so only a visible one
        // counts as a failure. The cast is null for other widgets and ends the test there.
        EXPECT_FALSE(qobject_cast<QProgressDialog*>(widget) && widget->isVisible());
    }
}

// Uses the sandbox's program as it was set up. A separate runtime object then probes the address,
// so the answer does not depend on the object that did the starting.
TEST_F(CanvasWindowTest, EnsureCanvasAvailableStartsTheProgram) {
    QWidget parent;
    EXPECT_TRUE(ensure_canvas_available(&parent, QString::fromStdString(box.base_url())));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(busy.shown.size(), 1u);
    EXPECT_TRUE(InfiniteCanvasRuntime().is_compatible_running(box.base_url()));
}

// A canvas window's process, as the program sees it on the parent.
QPointer<CanvasWindowProcess> window_process(QWidget& parent) {
    // Null covers two situations: a property that was never set, whose variant converts to an
    // empty QPointer, and an object that has since been destroyed. Callers need not tell them
    // apart.
    return qobject_cast<CanvasWindowProcess*>(
        parent.property(CANVAS_PROCESS_PROPERTY).value<QPointer<QObject>>().data());
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The pid > 0 test
// matters because kill() treats 0 and negative numbers as process groups or broadcasts. An ended
// child still counts as alive until it has been reaped.
bool process_alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Follows one parent through opening, reuse, loss of the process, reopening and the parent's own
// end, comparing process ids to tell a reused window from a new one.
TEST_F(CanvasWindowTest, TheWindowRunsInAProcessOfItsOwnOnePerParent) {
    test::FakeCanvasService fake;
    // The build id comes back as canvas_build=b42 in the loaded address, which gives the test a
    // mark to wait for.
    fake.set_health_field("build_id", "b42");
    const std::string board = fake.add_board(Json{{"title", "第1集"}});
    const QString page = QString::fromStdString(fake.base_url()) +
                         "/static/smart-canvas.html?id=" + QString::fromStdString(board);
    // Held by pointer so that the parent can be destroyed in the middle of the test.
    auto parent = std::make_unique<QWidget>();

    show_canvas_page(parent.get(), page);
    QPointer<CanvasWindowProcess> process = window_process(*parent);
    ASSERT_TRUE(process);
    // The in-process window has a property of its own; it must stay empty when the page runs in
    // another process.
    EXPECT_FALSE(parent->property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>());
    const qint64 pid = process->process_id();
    EXPECT_NE(pid, ::getpid());
    // The QPointer is tested first on each pass because the object may be deleted while events are
    // being handled.
    ASSERT_TRUE(spin_until([&] { return process && process->loaded_url().contains("canvas_build=b42"); }));
    EXPECT_TRUE(process->loaded_url().startsWith(page));

    // A second page on the same parent goes to the same window.
    show_canvas_page(parent.get(), page + "&second=1");
    // Same object here and same pid below: the page was passed to the running process, not to a
    // replacement.
    EXPECT_EQ(window_process(*parent), process);
    ASSERT_TRUE(spin_until([&] { return process && process->loaded_url().contains("second=1"); }));
    EXPECT_EQ(process->process_id(), pid);

    // A window the user closes (here: whose process ends) is forgotten; the next page opens a new one.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The end of a process is learnt through events, so the object only disappears after the loop
    // has turned.
    ASSERT_TRUE(spin_until([&] { return process.isNull(); }));
    EXPECT_FALSE(window_process(*parent));
    show_canvas_page(parent.get(), page);
    QPointer<CanvasWindowProcess> second = window_process(*parent);
    ASSERT_TRUE(second);
    const qint64 second_pid = second->process_id();
    EXPECT_NE(second_pid, pid);

    // The parent's end closes its window.
    parent.reset();
    // Checked without spinning: the object must go together with its parent. The operating system
    // process may take longer, hence the wait on the next line.
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(spin_until([&] { return !process_alive(second_pid); }));
}

TEST_F(CanvasWindowTest, OneCanvasWindowPerParentAndTheBridgeReachesTheVideoPlayer) {
    // Where the window's own process cannot be started, the window opens in this one.
    set_canvas_window_program_for_tests(QStringLiteral("/nonexistent/ZorvanAIGC"));
    // A failed ASSERT returns from the test early. Restoring in a destructor still runs then, so
    // the false program path does not leak into later tests.
    struct Restore {
        ~Restore() { set_canvas_window_program_for_tests(QString()); }
    } restore;
    test::FakeCanvasService fake;
    fake.set_health_field("build_id", "b42");
    const std::string board = fake.add_board(Json{{"title", "第1集"}});
    const QString base = QString::fromStdString(fake.base_url());
    QWidget parent;

    EXPECT_EQ(test::error_of([&] { show_canvas_page(&parent, QStringLiteral("http://example.com/p")); }),
              "智能画布只允许连接本机 localhost/127.0.0.1 地址。");
    // Invalid means the property was never set at all, which is stricter than the null pointer
    // left behind after a window closes.
    EXPECT_FALSE(parent.property(CANVAS_DIALOG_PROPERTY).isValid());

    // The upper-case extension checks on the way that the suffix is compared without regard to
    // case.
    const QString video = base + "/output/a.MP4";
    // The inner address is percent-encoded so that its own separators are not taken for part of
    // the outer query.
    show_canvas_page(&parent, base + "/static/smart-canvas.html?id=" + QString::fromStdString(board) +
                                  "&play=" + QUrl::toPercentEncoding(video) +
                                  "&play_title=" + QUrl::toPercentEncoding(QStringLiteral("片段")));
    auto* window = qobject_cast<CanvasWebDialog*>(
        parent.property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>().data());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "智能画布");
    // Its own size where the screen has room (the test screen has less).
    EXPECT_EQ(window->size(), QSize(1280, 800).boundedTo(room_on_screen(window)));
    // frameGeometry() includes the title bar and borders, so the window must fit with its
    // decoration and not just with its content.
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
    EXPECT_TRUE(spin_until([&] { return window->view()->url().toString().contains("canvas_build=b42"); }));

    // The page opens the channel after its ready event and asks for the video.
    ASSERT_TRUE(spin_until([&] { return window->findChild<CanvasVideoDialog*>() != nullptr; }));
    auto* player = window->findChild<CanvasVideoDialog*>();
    EXPECT_EQ(test::named<QMediaPlayer>(*player, "canvasVideoPlayer")->source(), QUrl(video));
    EXPECT_EQ(test::named<QLabel>(*player, "canvasVideoTitle")->text(), "片段");
    EXPECT_TRUE(player->isVisible());

    // A second page on the same parent reuses the window; the page refuses a gif.
    show_canvas_page(&parent, base + "/static/smart-canvas.html?id=" + QString::fromStdString(board) +
                                  "&play=" + QUrl::toPercentEncoding(base + "/output/a.gif"));
    // The window is the same one, and the video it is now asked for has an allowed host but not a
    // video extension, so the refusal comes as a message.
    EXPECT_EQ(parent.property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>().data(), window);
    ASSERT_TRUE(spin_until([&] {
        for (const auto& shown : messages()) {
            if (shown.title == "无法打开视频") {
                return true;
            }
        }
        return false;
    }));
    // The wait above has already proved that a match exists, so the iterator can be dereferenced
    // below. Searching by title avoids depending on the box's position in the list.
    const auto refused = std::find_if(messages().begin(), messages().end(),
                                      [](const auto& shown) { return shown.title == "无法打开视频"; });
    EXPECT_EQ(refused->text, "画布返回的视频地址不安全或无效。");
    int windows = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The comparison adds 0 or 1, so this counts canvas windows whether they are visible or
        // hidden.
        windows += qobject_cast<CanvasWebDialog*>(widget) != nullptr;
    }
    EXPECT_EQ(windows, 1);

    // Closing forgets it; the next page opens a new window.
    QPointer<CanvasWebDialog> closed(window);
    window->close();
    // The parent forgets the window as soon as it is closed, while the widget is deleted later. A
    // page shown in between therefore cannot land in a dying window.
    EXPECT_FALSE(parent.property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>());
    ASSERT_TRUE(spin_until([&] { return closed.isNull(); }));
    show_canvas_page(&parent, base + "/static/smart-canvas.html?id=" + QString::fromStdString(board));
    auto* second = qobject_cast<CanvasWebDialog*>(
        parent.property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>().data());
    ASSERT_NE(second, nullptr);
    second->close();
}

// Puts the same bridge calls to a blank page and then to a loaded canvas page, so that only the
// page's address makes the difference.
TEST_F(CanvasWindowTest, TheBridgeAnswersOnlyForACanvasPage) {
    test::FakeCanvasService fake;
    const QString page = QString::fromStdString(fake.base_url()) + "/static/smart-canvas.html?id=x";
    CanvasWebDialog window(QStringLiteral("about:blank"));
    // The host is loopback, so it is the scheme that causes the refusal.
    EXPECT_EQ(test::error_of([&] { window.load_url(QStringLiteral(" ftp://127.0.0.1/x ")); }),
              "智能画布只允许连接本机 localhost/127.0.0.1 地址。");

    // about:blank is no canvas page: nothing is asked.
    EXPECT_EQ(test::named<CanvasDesktopBridge>(window, "canvasBridge")->chooseAssetFolder(), "");
    test::named<CanvasDesktopBridge>(window, "canvasBridge")
        ->playVideo(QString::fromStdString(fake.base_url()) + "/output/a.mp4", "x");
    // An empty folder answer also means a cancelled choice. Only the absence of a recorded prompt
    // shows that the bridge declined before asking.
    EXPECT_TRUE(fixture.prompter->directory_starts.empty());
    EXPECT_EQ(window.findChild<CanvasVideoDialog*>(), nullptr);

    bool loaded = false;
    QObject::connect(window.view(), &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    window.load_url(page);
    // The bridge judges the page that is showing, so it must not be called again until the load
    // has finished.
    ASSERT_TRUE(spin_until([&] { return loaded; }));

    // Cancelled: empty; chosen: absolute and resolved, starting in the home folder.
    EXPECT_EQ(test::named<CanvasDesktopBridge>(window, "canvasBridge")->chooseAssetFolder(), "");
    ASSERT_EQ(fixture.prompter->directory_starts.size(), 1u);
    EXPECT_EQ(fixture.prompter->directory_starts[0], QDir::homePath());
    // The folder has to exist because fs::canonical throws for a missing path.
    fs::create_directories(box.dir / "assets");
    // The detour through ".." shows that the answer is resolved: assets/../assets must come back
    // as plain assets.
    fixture.prompter->directories.push_back(
        QString::fromStdString((box.dir / "assets" / ".." / "assets").string()));
    EXPECT_EQ(test::named<CanvasDesktopBridge>(window, "canvasBridge")->chooseAssetFolder(),
              QString::fromStdString(fs::canonical(box.dir / "assets").string()));
}

// runJavaScript answers through a callback, so the event loop is run until the value arrives,
// which makes the call look synchronous to the tests.
QVariant run_js(QWebEnginePage* page, const QString& script) {
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    spin_until([&] { return done; });
    return result;
}

TEST_F(CanvasWindowTest, DefaultThemeOnlyWhenThePageHasNone) {
    test::FakeCanvasService fake;
    const QString page = QString::fromStdString(fake.base_url()) + "/static/smart-canvas.html?id=x";
    CanvasWebDialog window(page);
    QWebEnginePage* web = window.view()->page();
    int loads = 0;
    // A successful load adds 1 and a failed one adds 0, so the waits below count successful loads
    // only.
    QObject::connect(window.view(), &QWebEngineView::loadFinished, [&](bool ok) { loads += ok; });
    ASSERT_TRUE(spin_until([&] { return loads == 1; }));
    // Reads both keys into one string. A missing key becomes 'none', which keeps it apart from a
    // stored empty string.
    const QString read =
        QStringLiteral("[localStorage.getItem('studio_theme'), localStorage.getItem('canvas_theme')]"
                       ".map(function (v) { return v === null ? 'none' : v; }).join(',')");
    // Neither key was stored, so both received the default.
    EXPECT_EQ(run_js(web, read).toString(), "dark,dark");

    // Either key stored by the page is kept as it is.
    run_js(web,
           QStringLiteral(
               "localStorage.setItem('studio_theme', 'light'); localStorage.removeItem('canvas_theme');"));
    window.load_url(page);
    ASSERT_TRUE(spin_until([&] { return loads == 2; }));
    // The removed key is not filled in again: one stored key is enough to hold the default back
    // for both.
    EXPECT_EQ(run_js(web, read).toString(), "light,none");
    // The mirror case, with only the other key present.
    run_js(web, QStringLiteral("localStorage.clear(); localStorage.setItem('canvas_theme', 'light');"));
    window.load_url(page);
    ASSERT_TRUE(spin_until([&] { return loads == 3; }));
    EXPECT_EQ(run_js(web, read).toString(), "none,light");
}

TEST(CanvasVideoAddress, OnlyLoopbackVideoFilesAndTheDownloadEndpoint) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:3000/output/a.MP4", true},
        {"  https://LOCALHOST:9/assets/output/sub/b.webm ", true},
        {"http://[::1]:3000/api/storage-files/generated/c.mov", true},
        {"http://127.0.0.1:3000/OUTPUT/d.mkv?x=1", true},
        {"http://127.0.0.1:3000/api/download-output?url=https%3A%2F%2Fcdn.example%2Fv.mp4&name=v", true},
        {"http://127.0.0.1:3000/api/download-output", true},
        {"http://127.0.0.1:3000/api/download-output/more", false},
        {"http://127.0.0.1:3000/output/a.gif", false},
        {"http://127.0.0.1:3000/output/.mp4", false},
        {"http://127.0.0.1:3000/static/a.mp4", false},
        {"http://192.168.1.2:3000/output/a.mp4", false},
        {"http://127.0.0.2:3000/output/a.mp4", false},
        {"ftp://127.0.0.1/output/a.mp4", false},
        {"file:///output/a.mp4", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_is_allowed_video_url(QString::fromUtf8(c.url)), c.allowed) << c.url;
    }
}

TEST(CanvasVideoDialog, ControlsAndTimeLabel) {
    test::DialogFixture fixture;
    EXPECT_EQ(CanvasVideoDialog::format_time(0, 0), "00:00 / 00:00");
    // Milliseconds are cut to whole seconds, not rounded: 61999 gives 61 s, shown as 01:01. There
    // is no hours field, so 3600000 reads 60:00, and minutes may grow to three digits as in the
    // next line.
    EXPECT_EQ(CanvasVideoDialog::format_time(61999, 3600000), "01:01 / 60:00");
    EXPECT_EQ(CanvasVideoDialog::format_time(6000000, 6001000), "100:00 / 100:01");

    CanvasVideoDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "画布视频预览");
    EXPECT_EQ(dialog.size(), QSize(960, 640));
    EXPECT_EQ(test::named<QLabel>(dialog, "canvasVideoTitle")->text(), "视频预览");
    EXPECT_EQ(test::named<QSlider>(dialog, "canvasVideoVolume")->value(), 80);
    EXPECT_FLOAT_EQ(test::named<QAudioOutput>(dialog, "canvasVideoAudio")->volume(), 0.8f);
    // The slider works in percent and the audio output in 0 to 1, so 35 must arrive as 0.35.
    test::named<QSlider>(dialog, "canvasVideoVolume")->setValue(35);
    EXPECT_FLOAT_EQ(test::named<QAudioOutput>(dialog, "canvasVideoAudio")->volume(), 0.35f);
    EXPECT_EQ(test::named<QLabel>(dialog, "canvasVideoTime")->text(), "00:00 / 00:00");

    // The character takes one UTF-16 unit, so the string length is exactly 170 and the title must
    // be cut to the first 160.
    const QString long_title = QString(170, QChar(0x753B));
    dialog.play_url(QStringLiteral("http://127.0.0.1:9/output/none.mp4"), long_title);
    EXPECT_EQ(test::named<QLabel>(dialog, "canvasVideoTitle")->text(), QString(160, QChar(0x753B)));
    EXPECT_TRUE(dialog.isVisible());
    // A title of nothing but blanks counts as missing and brings back the default, replacing the
    // long one.
    dialog.play_url(QStringLiteral("http://127.0.0.1:9/output/none.mp4"), QStringLiteral("  "));
    EXPECT_EQ(test::named<QLabel>(dialog, "canvasVideoTitle")->text(), "视频预览");

    test::named<QPushButton>(dialog, "canvasVideoFullscreen")->click();
    EXPECT_EQ(test::named<QPushButton>(dialog, "canvasVideoFullscreen")->text(), "退出全屏");
    // A plain QDialog closes on Escape. Here the key must only leave full screen, so the dialog is
    // expected to be still visible afterwards.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &escape);
    EXPECT_EQ(test::named<QPushButton>(dialog, "canvasVideoFullscreen")->text(), "全屏");
    EXPECT_TRUE(dialog.isVisible());
    // Goes back to full screen first, so that closing has something to undo: the button text must
    // be reset and playback stopped.
    test::named<QPushButton>(dialog, "canvasVideoFullscreen")->click();
    dialog.close();
    EXPECT_EQ(test::named<QPushButton>(dialog, "canvasVideoFullscreen")->text(), "全屏");
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(test::named<QMediaPlayer>(dialog, "canvasVideoPlayer")->playbackState(),
              QMediaPlayer::StoppedState);
}

// Runs one dialog through testing, refusing and saving an address. The edit field keeps its text
// between steps, so each step starts from what the last one left there.
TEST(InfiniteCanvasSettingsDialog, TestsAndSavesTheAddress) {
    test::DialogFixture fixture;
    test::TempDir project_dir;
    ProjectContext project{"P1", "项目", project_dir.path(), project_dir / "project.db"};
    test::FakeCanvasService fake;
    // Two boards, so that the count in the success message can be checked.
    fake.add_board(Json{{"title", "一"}});
    fake.add_board(Json{{"title", "二"}});

    InfiniteCanvasSettingsDialog dialog(project);
    EXPECT_EQ(dialog.windowTitle(), "智能画布");
    EXPECT_GE(dialog.minimumWidth(), 480);
    EXPECT_TRUE(test::named<QLabel>(dialog, "canvasAddressHint")
                    ->text()
                    .startsWith("点「智能画布」就会在助手里打开，不用再单独启动画布"));
    EXPECT_TRUE(test::named<QLabel>(dialog, "canvasAddressHint")
                    ->text()
                    .endsWith("只有换了端口才需要改下面的地址，默认是本机 127.0.0.1:3000。"));
    EXPECT_EQ(test::named<QLineEdit>(dialog, "canvasAddressEdit")->text(), "http://127.0.0.1:3000");
    EXPECT_EQ(test::named<QLineEdit>(dialog, "canvasAddressEdit")->placeholderText(),
              "http://127.0.0.1:3000");

    // No scheme: http is put in front before the probe.
    const QString typed = QStringLiteral("localhost:%1/").arg(fake.port());
    test::named<QLineEdit>(dialog, "canvasAddressEdit")->setText(typed);
    test::named<QPushButton>(dialog, "canvasAddressTest")->click();
    ASSERT_EQ(fixture.prompter->messages.size(), 1u);
    EXPECT_EQ(fixture.prompter->messages[0].icon, Prompter::Icon::Information);
    EXPECT_EQ(fixture.prompter->messages[0].title, "已经连上");
    EXPECT_EQ(fixture.prompter->messages[0].text,
              QStringLiteral("智能画布可用。\n地址：http://localhost:%1\n现有画布：2 张").arg(fake.port()));
    EXPECT_EQ(fake.requests_to("GET", "/api/canvases").size(), 1u);
    // Testing probes the normalised address but leaves the field as typed; the field is rewritten
    // only by saving.
    EXPECT_EQ(test::named<QLineEdit>(dialog, "canvasAddressEdit")->text(), typed);

    const test::ReservedLoopbackPort unused;
    test::named<QLineEdit>(dialog, "canvasAddressEdit")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(unused.port()));
    test::named<QPushButton>(dialog, "canvasAddressTest")->click();
    // The address itself is allowed but nobody answers. The next case shares this title although
    // it fails on the address rule, so only its text tells the two apart.
    EXPECT_EQ(fixture.prompter->messages.back().title, "还没有连上");
    // The host is allowed; the user name in front of it is what makes the address unacceptable.
    test::named<QLineEdit>(dialog, "canvasAddressEdit")
        ->setText(QStringLiteral("http://user@localhost:3000"));
    test::named<QPushButton>(dialog, "canvasAddressTest")->click();
    EXPECT_EQ(fixture.prompter->messages.back().title, "还没有连上");
    EXPECT_EQ(fixture.prompter->messages.back().text, "智能画布只允许连接本机 localhost/127.0.0.1 地址。");

    // A refused address is not stored and the dialog stays open.
    dialog.show();
    // The field still holds the address with the user name. Saving reports it under a different
    // title than testing does.
    test::named<QPushButton>(dialog, "canvasAddressSave")->click();
    EXPECT_EQ(fixture.prompter->messages.back().title, "画布地址不安全");
    EXPECT_TRUE(dialog.isVisible());
    // Also shows that the earlier presses of the test button stored nothing.
    EXPECT_FALSE(fs::exists(InfiniteCanvasPreferenceService::file_path(project)));

    test::named<QLineEdit>(dialog, "canvasAddressEdit")->setText(typed);
    test::named<QPushButton>(dialog, "canvasAddressSave")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Normalising "localhost:N/" adds the scheme and drops the final slash; the field and the
    // stored value must agree on that form.
    EXPECT_EQ(test::named<QLineEdit>(dialog, "canvasAddressEdit")->text(),
              QStringLiteral("http://localhost:%1").arg(fake.port()));
    EXPECT_EQ(InfiniteCanvasPreferenceService::get(project).at("base_url"),
              "http://localhost:" + std::to_string(fake.port()));
    EXPECT_EQ(canvas_base_url(project), QStringLiteral("http://localhost:%1").arg(fake.port()));
    // Without a project the default applies, so the saved address belongs to this project alone.
    EXPECT_EQ(canvas_base_url(), "http://127.0.0.1:3000");

    // Cancel stores nothing.
    InfiniteCanvasSettingsDialog again(project);
    // The same form of address as the one saved above, so it is the cancel button that keeps it
    // from being stored.
    test::named<QLineEdit>(again, "canvasAddressEdit")->setText(QStringLiteral("localhost:1"));
    test::named<QPushButton>(again, "canvasAddressCancel")->click();
    EXPECT_EQ(again.result(), QDialog::Rejected);
    EXPECT_EQ(canvas_base_url(project), QStringLiteral("http://localhost:%1").arg(fake.port()));
}

TEST(CanvasWebEngine, AsRootItNeedsItsSandboxSwitchedOff) {
    // Chromium refuses to run as root with its sandbox on. Other users have no such limit, so for
    // them availability is the whole test.
    if (::geteuid() != 0) {
        EXPECT_TRUE(canvas_web_engine_available());
        return;
    }
    {
        // An empty optional removes the variable for this block, whatever the surrounding
        // environment has set.
        test::EnvGuard sandbox{"QTWEBENGINE_DISABLE_SANDBOX", std::nullopt};
        EXPECT_FALSE(canvas_web_engine_available());

        // The page then opens in the system browser.
        test::FakeCanvasService fake;
        QUrl opened;
        set_canvas_browser_for_tests([&](const QUrl& url) {
            opened = url;
            return true;
        });
        QWidget parent;
        show_canvas_page(&parent, QString::fromStdString(fake.base_url()) + "/static/smart-canvas.html?id=1");
        // The callback refers to the local variable opened, so it is taken out before that
        // variable goes out of scope.
        set_canvas_browser_for_tests({});
        EXPECT_EQ(opened.toString(), QString::fromStdString(fake.base_url()) +
                                         "/static/smart-canvas.html?id=1&canvas_build=2026.09.12");
        // The browser took the page, so no window may be recorded on the parent.
        EXPECT_FALSE(parent.property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>());
    }
    // With the guard gone the outer environment applies again, so a run as root must have the
    // sandbox switched off from outside.
    EXPECT_TRUE(canvas_web_engine_available());
}

} // namespace
} // namespace zorvan
