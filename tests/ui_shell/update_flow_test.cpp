/*
 * Plays the client's update flow from a service reply to the start of the updater, with test code
 * in place of the user. Hooks supply the update service and the dialog's answer, and in some tests
 * the version check as well, so a reply reaches _on_update_payload either directly or through the
 * scheduled or manual check. Checks and downloads run on workers, which is why the tests spin the
 * event loop until a message, a dialog or a cleared worker pointer shows the outcome. Declined and
 * failed versions live in stored state that separate AppUpdateService objects share, so a test can
 * prepare and inspect it from outside the flow. The last test runs the real dialog instead of the
 * hook.
 */
#include "core/base64.h"
#include "core/config.h"
#include "core/ed25519.h"
#include "core/files.h"
#include "platform/user_data_folder.h"
#include "services/ai/service_api_client.h"
#include "services/update/app_update_service.h"
#include "support/named_child.h"
#include "ui/shell/update_available_dialog.h"
#include "ui/shell/update_check.h"
#include "ui_shell/dialog_test_support.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Answers the new-version dialog from test code and records what it showed.
struct DialogAnswers {
    // One entry per dialog run, so the size also counts how often the user was asked.
    std::vector<QString> versions;
    std::vector<QString> notes;
    // What the hook returns as the user's choice. The default stands for "稍后"; tests that go on to
    // install set Accepted before they pass the payload.
    int result = QDialog::Rejected;
};

// Holds what the hooks point to. They capture this fixture, so its members must outlive every
// worker that may still call them.
class UpdateFlowTest : public ::testing::Test, protected test::DialogFixture {
protected:
    void SetUp() override {
        fs::create_directories(install / "runtime");
        auto& hooks = update_flow_hooks();
        // Each call builds a new service and reads `verifier` at that moment, so a test may set
        // the verifier after SetUp as long as it does so before the payload is handled.
        hooks.make_service = [this] {
            auto svc = std::make_unique<AppUpdateService>(install, verifier);
            // Without a proxy, the requests to the local test servers go straight to them whatever
            // the machine's settings are.
            svc->use_system_proxy = [] { return false; };
            svc->timeout_seconds = 5;
            // Reports success without stopping anything, so the update can go on to its next step.
            svc->stop_canvas = [](const fs::path&, std::string&) { return true; };
            return svc;
        };
        // Reads the labels from the built dialog by object name and returns without exec(), so no
        // nested event loop waits for a click.
        hooks.run_dialog = [this](UpdateAvailableDialog& dialog) {
            answers.versions.push_back(test::named<QLabel>(dialog, "updateVersions")->text());
            answers.notes.push_back(test::named<QPlainTextEdit>(dialog, "updateNotes")->toPlainText());
            return answers.result;
        };
    }
    void TearDown() override {
        // Workers first, hooks second: a worker still running may call a hook, and a hook left in
        // place would point to a destroyed fixture in the next test.
        wait_for_update_workers(20000);
        update_flow_hooks() = {};
    }

    // Asks a new service object, so the value has to come from stored state and not from the
    // memory of the one the flow used.
    std::string skipped() { return AppUpdateService(install).skipped_version(); }
    void decline_earlier(const std::string& version) { AppUpdateService(install).skip_version(version); }

    fs::path install = dir / "install";
    // Empty unless a test sets it. The tests whose download is meant to start give it a public key
    // first.
    std::optional<UpdateSignatureVerifier> verifier;
    DialogAnswers answers;
    QWidget window;
};

// An offer without package_url, sha256 or signature. Tests that need a download add those three
// themselves.
Json reply_for(const std::string& latest, bool mandatory = false) {
    return Json{{"update_available", true}, {"latest_version", latest}, {"current_version", "0.2.0"},
                {"mandatory", mandatory}, {"notes", "修复若干问题"}};
}

} // namespace

TEST_F(UpdateFlowTest, LaterOffersTheVersionAgainAndOnlyAFailedOneWaitsForANewer) {
    // "稍后" records nothing: the next automatic check offers the same version again.
    _on_update_payload(&window, reply_for("0.3.0"), false);
    // The identical payload again: two dialogs in total show that rejecting the first left nothing
    // behind that would suppress the second.
    _on_update_payload(&window, reply_for("0.3.0"), false);
    EXPECT_EQ(answers.versions.size(), 2u);
    EXPECT_EQ(skipped(), "");

    // A version whose update failed is passed over by the automatic check, mandatory or not, until a
    // newer one comes; a check the user asks for still offers it.
    AppUpdateService(install).note_handover("0.3.0");
    // Together with the hand-over noted above and the report taken below, this leaves 0.3.0 as the
    // failed version, the state the cases start from.
    AppUpdateService::leave_update_report("新版本启动验收失败，已经自动恢复旧版本。");
    EXPECT_EQ(AppUpdateService(install).take_update_report(), "新版本启动验收失败，已经自动恢复旧版本。");
    struct Case {
        const char* name;
        std::string latest;
        bool manual;
        bool mandatory;
        bool dialog_expected;
    } cases[] = {
        {"automatic, failed", "0.3.0", false, false, false},
        {"automatic, failed and mandatory", "0.3.0", false, true, false},
        {"manual, failed", "0.3.0", true, false, true},
        {"automatic, newer than the failed one", "0.3.1", false, false, true},
    };
    // The cases share that stored state and all of them reject the dialog, so the failed version
    // stays 0.3.0 from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded versions, so the size below counts this case alone, and puts the
        // answer back to Rejected.
        answers = {};
        _on_update_payload(&window, reply_for(c.latest, c.mandatory), c.manual);
        EXPECT_EQ(answers.versions.size(), c.dialog_expected ? 1u : 0u);
    }
    // Passing over a failed version is silent: no message box appeared in any of the cases.
    EXPECT_TRUE(prompter->messages.empty());
}

// Both cases hand over 0.3.0 and leave a report, then start twice. They differ in whether the
// report marks the version as failed, which decides if the following checks may offer it.
TEST_F(UpdateFlowTest, TheUpdatersReportIsShownOnceBeforeTheCheck) {
    struct Case {
        const char* name;
        std::string report;
        std::string failed; // the failed version afterwards
    } cases[] = {
        {"refused", "更新包数字签名无效。", "0.3.0"},
        // A run the start-up had to undo says so, and the version stays on offer.
        {"cut off", AppUpdateService::INTERRUPTED_REPORT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the failed version stored by the previous case; otherwise "cut off" would begin
        // with 0.3.0 already marked as failed.
        fs::remove(user_data_folder::update_state_file());
        prompter->messages.clear();
        answers = {};
        AppUpdateService(install).note_handover("0.3.0");
        AppUpdateService::leave_update_report(c.report);
        // Atomic because the check counts on a worker thread while this thread polls it.
        std::atomic<int> checks{0};
        update_flow_hooks().check_update = [&](const std::string&) {
            ++checks;
            return reply_for("0.3.0");
        };
        // The second start is the proof of "once": it finds no report left, so the message count
        // below stays at 1.
        for (int start = 0; start < 2; ++start) {
            schedule_update_check(&window, 0);
            ASSERT_TRUE(test::spin_until([&] { return checks == start + 1; }));
            // Waits for the worker to be gone, not just for the check to be called. The hook
            // refers to locals of this loop, and the next start should not meet a check still in
            // progress.
            ASSERT_TRUE(test::spin_until([&] { return update_workers_of(&window).automatic.isNull(); }));
        }
        ASSERT_EQ(prompter->messages.size(), 1u);
        EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
        EXPECT_EQ(prompter->messages[0].title, QStringLiteral("更新失败"));
        EXPECT_EQ(prompter->messages[0].text, QString::fromStdString(c.report));
        EXPECT_FALSE(fs::exists(user_data_folder::update_error_file()));
        EXPECT_EQ(AppUpdateService(install).failed_version(), c.failed);
        // An interrupted run leaves no failed version, so both starts offer 0.3.0 and the dialog
        // runs 2 times. After the refused package the automatic check passes it over both times,
        // which gives 0.
        EXPECT_EQ(answers.versions.size(), c.failed.empty() ? 2u : 0u);
    }
}

// Accepting a version that has no package_url ends with a message. The version declined earlier
// stays on record and no apply worker is started.
TEST_F(UpdateFlowTest, AcceptedWithoutPackageAddressKeepsNothingDeclined) {
    decline_earlier("0.1.0");
    answers.result = QDialog::Accepted;
    _on_update_payload(&window, reply_for("0.3.0"), true);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("还没有安装包"));
    EXPECT_EQ(prompter->messages[0].text,
              QStringLiteral("新版本已经登记，但还没有下载地址。请向客服索取安装包，或等下一版发布。"));
    EXPECT_EQ(skipped(), "0.1.0");
    EXPECT_TRUE(update_workers_of(&window).apply.isNull());
}

// The hand-over fails on the address: the expected text names HTTPS, so neither the digest nor the
// signature decides the outcome.
TEST_F(UpdateFlowTest, FailedDownloadClosesTheBusyBoxAndWarns) {
    decline_earlier("0.3.0");
    answers.result = QDialog::Accepted;
    Json reply = reply_for("0.4.0");
    reply["package_url"] = " http://updates.example.test/pkg.zip ";
    reply["sha256"] = std::string(64, 'a');
    reply["signature"] = "c2ln";
    // An automatic check, yet the dialog runs: the declined version is 0.3.0 and the offer is the
    // newer 0.4.0.
    _on_update_payload(&window, reply, false);
    // The busy box is already there when the call returns, which shows that the download does not
    // run inside it.
    ASSERT_NE(window.findChild<QProgressDialog*>(), nullptr);
    EXPECT_EQ(window.findChild<QProgressDialog*>()->labelText(), QStringLiteral("正在下载并安装更新…"));
    ASSERT_TRUE(test::spin_until([&] { return !prompter->messages.empty(); }));
    EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("更新失败"));
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("更新包必须通过 HTTPS 下载。"));
    // Polled, because the box may be deleted only on a later turn of the event loop than the one
    // that brought the message.
    ASSERT_TRUE(test::spin_until([&] { return window.findChild<QProgressDialog*>() == nullptr; }));
    // A failed hand-over leaves the declined version as it was.
    EXPECT_EQ(skipped(), "0.3.0");
}

// A window that answers its close as the user would: it agrees (and leaves a note) or stays open.
class ClosingWindow : public QWidget {
public:
    ClosingWindow(bool agree, fs::path note) : agree_(agree), note_(std::move(note)) {}

protected:
    // The outcome of the close decides whether the updater may start, so this override stands in
    // for the whole shutdown of the program.
    void closeEvent(QCloseEvent* event) override {
        if (!agree_) {
            event->ignore(); // "取消" at an unsaved-work question
            return;
        }
        // Written before the close is accepted, so the updater script, which looks for this file,
        // can tell whether it ran after the agreement.
        files::write_bytes(note_, "closed");
        event->accept();
    }

private:
    bool agree_;
    fs::path note_;
};

// Takes a correctly signed package through download and verification twice, once with a window
// that refuses to close and once with one that agrees. Only the second run may start the updater.
TEST_F(UpdateFlowTest, UpdaterStartsOnlyOnceTheProgramHasAgreedToClose) {
    auto keys = ed25519::generate_key_pair();
    // The public half goes into the fixture's verifier and the private half signs below, so
    // verification really runs against a matching pair.
    verifier = UpdateSignatureVerifier::from_pem(keys.public_pem);
    const std::string package(4096, 'p');
    const std::string digest = files::sha256_hex(package);
    std::string raw_digest;
    // Turns the hex digest into its bytes, two digits at a time: "ff" becomes the single byte 255,
    // and 64 digits become 32 bytes. The signature covers the signing context followed by these
    // bytes, not the hex text.
    for (std::size_t i = 0; i < digest.size(); i += 2) {
        raw_digest.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    }
    const std::string signature =
        base64::encode(ed25519::sign(keys.private_pem, UpdateSignatureVerifier::SIGNING_CONTEXT() + raw_digest));

    httplib::Server server;
    server.Get("/pkg.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/zip");
    });
    // Binding comes before the thread starts, so the port is known here and can go into the
    // package address.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    // The updater stand-in notes whether the program had already closed when it started.
    const fs::path record = dir / "args.txt";
    const fs::path closed = dir / "closed";
    // The script writes "before" or "after" and then each argument on its own line. It fills a
    // .tmp file and renames it, so once the record exists it is complete and the test cannot read
    // half of it.
    files::write_bytes(install / config::UPDATER_RELATIVE,
                       "#!/bin/sh\nif [ -e '" + closed.string() + "' ]; then s=after; else s=before; fi\n" +
                           "printf '%s\\n' \"$s\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                           record.string() + ".tmp' '" + record.string() + "'\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(install / config::UPDATER_RELATIVE, fs::perms::owner_all);
    fs::create_directories(dir / "tmp");
    // Gives temporary files a folder of the test's own, so that an empty folder proves nothing was
    // left over.
    test::EnvGuard tmpdir("TMPDIR", (dir / "tmp").string());

    // The refusal has to come first: its check that no record exists would fail once the agreed
    // run had started the updater.
    for (const bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "close agreed" : "close cancelled");
        prompter->messages.clear();
        // Declined again on each turn, so the empty value checked below shows that this turn's
        // hand-over cleared it.
        decline_earlier("0.3.0");
        answers.result = QDialog::Accepted;
        Json reply = reply_for("0.4.0");
        reply["package_url"] = "http://127.0.0.1:" + std::to_string(port) + "/pkg.zip";
        reply["sha256"] = digest;
        reply["signature"] = signature;
        ClosingWindow main_window(agree, closed);
        main_window.show();
        _on_update_payload(&main_window, reply, false);
        // Both runs announce the coming close. The refused one adds the cancellation message,
        // hence 2 messages instead of 1.
        ASSERT_TRUE(test::spin_until([&] { return prompter->messages.size() == (agree ? 1u : 2u); }));
        EXPECT_EQ(prompter->messages[0].title, QStringLiteral("准备更新"));
        EXPECT_EQ(prompter->messages[0].text,
                  QStringLiteral("软件将关闭并由独立更新器完成替换。新版本如果启动失败，会自动恢复旧版本。"));
        // The declined version is cleared even if the window then refuses to close, unlike after a
        // failed download, where it is kept.
        EXPECT_EQ(skipped(), "");
        EXPECT_EQ(main_window.isVisible(), !agree);
        if (!agree) {
            // Nothing was started, the downloaded package and the updater copy are gone, and the user is
            // told.
            EXPECT_EQ(prompter->messages[1].title, QStringLiteral("更新已取消"));
            EXPECT_TRUE(fs::is_empty(dir / "tmp"));
            EXPECT_FALSE(fs::exists(record));
            continue;
        }
        // The updater is a separate process that this thread cannot join, so its record file is
        // the sign that it ran.
        ASSERT_TRUE(test::spin_until([&] { return fs::exists(record); }));
        const std::string args = files::read_bytes(record);
        // rfind with position 0 is a starts-with test: "after" comes from the script, "--archive"
        // is the first argument it was given.
        EXPECT_EQ(args.rfind("after\n--archive\n", 0), 0u) << args;
        EXPECT_NE(args.find("--sha256\n" + digest + "\n--signature\n" + signature), std::string::npos);
    }
    // listen_after_bind() blocks until the server is stopped, so joining first would wait forever.
    server.stop();
    serving.join();
}

// Cancels while the server is still silent, so the worker has to end because of the click and not
// because data arrived.
TEST_F(UpdateFlowTest, CancelStopsTheDownloadAndLeavesNothing) {
    test::StalledServer server; // takes the request and never sends a byte
    fs::create_directories(dir / "tmp");
    test::EnvGuard tmpdir("TMPDIR", (dir / "tmp").string());
    // Any valid key will do here: the package never arrives, so no signature gets compared.
    verifier = UpdateSignatureVerifier::from_pem(ed25519::generate_key_pair().public_pem);
    answers.result = QDialog::Accepted;
    Json reply = reply_for("0.4.0");
    reply["package_url"] = server.url() + "/pkg.zip";
    reply["sha256"] = std::string(64, 'a');
    reply["signature"] = "c2ln";
    _on_update_payload(&window, reply, false);
    auto* busy = window.findChild<QProgressDialog*>();
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(test::spin_until([&] { return !fs::is_empty(dir / "tmp"); })); // the download has begun
    auto* cancel = busy->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    cancel->click();
    // The checks that follow need the worker to be finished, since its temporary files may exist
    // until then.
    ASSERT_TRUE(test::spin_until([&] { return update_workers_of(&window).apply.isNull(); }));
    // A cancel the user asked for is not reported as a failure.
    EXPECT_TRUE(prompter->messages.empty());
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(test::spin_until([&] { return window.findChild<QProgressDialog*>() == nullptr; }));
}

// The check is held open by a promise, which keeps the "checking" state in place for as long as
// the test needs to look at it.
TEST_F(UpdateFlowTest, ManualCheckRunsOnceAndReportsLatestVersion) {
    std::promise<void> release;
    // A shared future can be waited on more than once, so a wrongly started second check would
    // block like the first and show up in `calls` instead of breaking the future.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    update_flow_hooks().check_update = [&](const std::string& version) {
        EXPECT_EQ(version, config::APP_VERSION);
        ++calls;
        released.wait();
        return Json{{"update_available", false}, {"current_version", "0.2.0"}};
    };
    QPushButton button(QStringLiteral("检查更新"));
    start_manual_update_check(&window, &window, &button);
    // The second press comes while the first check is still held, so it must not start another;
    // the count of 1 below confirms it.
    start_manual_update_check(&window, &window, &button);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.text(), QStringLiteral("正在检查…"));
    release.set_value();
    ASSERT_TRUE(test::spin_until([&] { return !prompter->messages.empty(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.text(), QStringLiteral("检查更新"));
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("检查更新"));
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("当前已是最新版本：v0.2.0"));

    // A manual check offers a declined version again.
    decline_earlier("0.3.0");
    // Replaces the hook that refers to the promise. The first check has already reported by now,
    // so its reply is no longer awaited.
    update_flow_hooks().check_update = [](const std::string&) { return reply_for("0.3.0"); };
    start_manual_update_check(&window, &window, &button);
    ASSERT_TRUE(test::spin_until([&] { return answers.versions.size() == 1; }));
}

// The same exception leads to two results: the automatic check swallows it, while the manual one
// tells the user and gives the button back.
TEST_F(UpdateFlowTest, ManualCheckFailureWarnsAndAutomaticFailureIsSilent) {
    update_flow_hooks().check_update = [](const std::string&) -> Json {
        throw ServiceRequestError("尚未配置官方服务地址，暂时无法连接服务。", "SERVICE_NOT_CONFIGURED");
    };
    schedule_update_check(&window, 0);
    // Waits for the worker to appear before waiting for it to go. The check is only scheduled at
    // first, so the pointer is still null and the second wait alone could pass before anything
    // ran.
    ASSERT_TRUE(test::spin_until([&] { return !update_workers_of(&window).automatic.isNull(); }));
    ASSERT_TRUE(test::spin_until([&] { return update_workers_of(&window).automatic.isNull(); }));
    EXPECT_TRUE(prompter->messages.empty());

    QPushButton button(QStringLiteral("检查更新"));
    start_manual_update_check(&window, nullptr, &button);
    // The warning joins a general sentence and the text of the thrown error, separated by an empty
    // line.
    ASSERT_TRUE(test::spin_until([&] { return !prompter->messages.empty(); }));
    EXPECT_EQ(prompter->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("检查更新失败"));
    EXPECT_EQ(prompter->messages[0].text,
              QStringLiteral("暂时无法连接更新服务，请稍后重试。\n\n尚未配置官方服务地址，暂时无法连接服务。"));
    EXPECT_TRUE(button.isEnabled());
}

// Follows the automatic path to the dialog with nothing declined or failed; the "v" prefixes in
// the text are added on the client side, as the reply carries bare numbers.
TEST_F(UpdateFlowTest, AutomaticCheckOffersTheUpdate) {
    update_flow_hooks().check_update = [](const std::string&) { return reply_for("0.5.0"); };
    schedule_update_check(&window, 0);
    ASSERT_TRUE(test::spin_until([&] { return answers.versions.size() == 1; }));
    EXPECT_EQ(answers.versions[0], QStringLiteral("当前 v0.2.0 -> 新版本 v0.5.0"));
    EXPECT_EQ(answers.notes[0], QStringLiteral("修复若干问题"));
}

TEST(UpdateAvailableDialogTest, LabelsButtonsAndDimmingLayer) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", "v-"}, {"  ", "v-"}, {" 1.2 ", "v1.2"}, {"v3", "v3"}, {"V3", "V3"}, {"beta", "vbeta"}};
    // Blank input gives "v-", surrounding spaces are dropped, and an existing "v" or "V" is kept
    // as it is. Anything else gets a "v" in front, even a word such as "beta".
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateAvailableDialog::_version_label(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }

    QWidget parent;
    parent.resize(900, 700);
    parent.show();
    // The notes contain markup on purpose: they must come out with the tags readable, not as bold
    // text.
    UpdateAvailableDialog dialog(&parent, "0.2.0", "0.3.0", "<b>粗体</b>\n第二行");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("发现新版本"));
    EXPECT_EQ(test::named<QLabel>(dialog, "updateVersions")->textFormat(), Qt::PlainText);
    EXPECT_EQ(test::named<QPlainTextEdit>(dialog, "updateNotes")->toPlainText(),
              QStringLiteral("<b>粗体</b>\n第二行"));
    // Return takes "稍后": installing closes the program and needs a deliberate click.
    EXPECT_TRUE(test::named<QPushButton>(dialog, "updateLater")->isDefault());
    EXPECT_FALSE(test::named<QPushButton>(dialog, "updateNow")->isDefault());
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // exec() blocks, so the key press is queued beforehand and delivered by the dialog's own
        // event loop. If the key did not close the dialog, exec() would not return.
        QTimer::singleShot(0, &dialog, [&] {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(&dialog, &press);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    }
    // Esc, "×" and "稍后" reject; "立即更新" accepts. The dimming layer covers the parent only while running.
    QPushButton* now = test::named<QPushButton>(dialog, "updateNow");
    for (QPushButton* button : {test::named<QPushButton>(dialog, "updateLater"),
                                test::named<QPushButton>(dialog, "updateClose"), now}) {
        QWidget* seen_dim = nullptr;
        QTimer::singleShot(0, &dialog, [&] {
            // Looked up from inside the running dialog, the only time the layer is expected to
            // exist. The click comes second because it ends the dialog.
            seen_dim = parent.findChild<QWidget*>(QStringLiteral("updateDim"));
            button->click();
        });
        const int result = dialog.exec();
        EXPECT_EQ(result, button == now ? QDialog::Accepted : QDialog::Rejected);
        ASSERT_NE(seen_dim, nullptr);
        // Read before the flush below, as the layer is still waiting for its deferred deletion.
        // Its geometry is in the parent's coordinates, so equal rectangles mean full cover.
        EXPECT_EQ(seen_dim->geometry(), parent.rect());
        // No event loop runs between exec() and the next check, so the pending deferred deletion
        // has to be delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(parent.findChild<QWidget*>(QStringLiteral("updateDim")), nullptr);
    }
    QTimer::singleShot(0, &dialog, [&] {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &escape);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}
