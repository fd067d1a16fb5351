/*
 * Runs the update flow of a window: ask the service for a newer version, offer it, download the
 * package, close the program and hand over to the updater. The automatic and the manual check each
 * start an UpdateCheckWorker, and both lead to _on_update_payload, which shows the dialog and
 * starts an UpdateApplyWorker. The workers do the network work on their own threads and report by
 * signals, while dialogs, window state and the set of running workers stay on the GUI thread.
 * Handlers hold windows through QPointer, since a window may vanish while a worker runs or a
 * message is open.
 */
#include "ui/shell/update_check.h"

#include "core/config.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "services/ai/service_api_client.h"
#include "services/update/app_update_service.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/update_available_dialog.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QWidget>

namespace zorvan {

namespace {

// Signals that carry these types cross from a worker thread to the GUI thread through the event
// queue, which needs them registered as metatypes.
const int JSON_METATYPE = qRegisterMetaType<zorvan::Json>("zorvan::Json");
const int HANDOVER_METATYPE = qRegisterMetaType<zorvan::UpdateHandover>("zorvan::UpdateHandover");

// Update threads still running, so that quitting can wait for them (GUI thread only).
QSet<QThread*>& running_workers() {
    static QSet<QThread*> workers;
    return workers;
}

// Takes over the worker's lifetime and has to be called before start(), so that a quick finish is
// not missed. The worker object lives on the thread that created it, so the finished handler runs
// there and not on the worker's own thread; this keeps the set on one thread. The quit hook is
// installed once, on the first call that finds an application object.
void track(QThread* worker) {
    static bool hooked = false;
    if (!hooked && QCoreApplication::instance() != nullptr) {
        hooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [] { wait_for_update_workers(3000); });
    }
    running_workers().insert(worker);
    QObject::connect(worker, &QThread::finished, worker, [worker] {
        running_workers().remove(worker);
        worker->deleteLater();
    });
}

// Per-window state: the latest worker of each kind, the busy box of a running hand-over.
class UpdateFlowState : public QObject {
public:
    // Being a child of the window, the state is destroyed with it. The class has no Q_OBJECT, so
    // findChild cannot tell it from other QObjects by type: the object name is what identifies it,
    // and no other direct child of the window may use that name.
    explicit UpdateFlowState(QWidget* window) : QObject(window) {
        setObjectName(QStringLiteral("_zorvanUpdateFlow"));
    }
    UpdateWorkers workers;
    QPointer<QProgressDialog> busy;
};

// Creates the state on first use, so a caller always gets one; update_workers_of only looks.
UpdateFlowState* state_of(QWidget* window) {
    auto* state = window->findChild<UpdateFlowState*>(QStringLiteral("_zorvanUpdateFlow"),
                                                      Qt::FindDirectChildrenOnly);
    return state != nullptr ? state : new UpdateFlowState(window);
}

std::unique_ptr<AppUpdateService> make_update_service() {
    auto& hooks = update_flow_hooks();
    return hooks.make_service ? hooks.make_service() : std::make_unique<AppUpdateService>();
}

// The version shown as the current one is the program's own, never the server's idea of it.
QString installed_version() {
    return QString::fromUtf8(config::APP_VERSION);
}

void show_message(QWidget* parent, Prompter::Icon icon, const char* title, const QString& text) {
    prompter().message(parent, icon, QString::fromUtf8(title), text);
}

// Does nothing when no box is open or when it has already been destroyed with its window, as the
// QPointer is null then.
void close_busy(UpdateFlowState* state) {
    if (state->busy) {
        // Closing a progress dialog reports a cancel; this close is the flow's own.
        QObject::disconnect(state->busy, &QProgressDialog::canceled, nullptr, nullptr);
        state->busy->close();
        state->busy->deleteLater();
        state->busy = nullptr;
    }
}

} // namespace

UpdateFlowHooks& update_flow_hooks() {
    static UpdateFlowHooks hooks;
    return hooks;
}

// ---- workers -----------------------------------------------------------------------------------

UpdateCheckWorker::UpdateCheckWorker(QObject* context) : QThread(nullptr) {
    // `context` only decides where the signals are received; the thread owns itself (see track()).
    Q_UNUSED(context);
}

// Runs on the worker thread and ends in one of the two signals, whichever way the request goes. A
// hook, when set, answers in place of the gateway.
void UpdateCheckWorker::run() {
    try {
        auto& hooks = update_flow_hooks();
        Json reply = hooks.check_update ? hooks.check_update(config::APP_VERSION)
                                        : ServiceGateway().check_update(config::APP_VERSION);
        // A reply that is no object becomes an empty one, so that receivers can look up members.
        // It then reads as "no update available".
        if (!reply.is_object()) {
            reply = Json::object();
        }
        emit finished_ok(reply);
    } catch (const std::exception& e) {
        emit finished_fail(failure_text(e));
    } catch (...) {
        emit finished_fail(QStringLiteral("暂时无法连接更新服务，请稍后重试。"));
    }
}

UpdateApplyWorker::UpdateApplyWorker(std::string package_url, std::string sha256, std::string signature,
                                     CancelFlag cancel)
    : QThread(nullptr), package_url_(std::move(package_url)), sha256_(std::move(sha256)),
      signature_(std::move(signature)), cancel_(std::move(cancel)) {}

void UpdateApplyWorker::run() {
    // Every failure, of whatever kind, must reach the GUI so that the busy box closes.
    try {
        auto service = make_update_service();
        // The flag is shared with the busy box and must be in place before the download starts, or
        // pressing cancel would not reach the service.
        service->cancel = cancel_;
        const auto package = service->download(package_url_, sha256_, signature_);
        emit finished_ok(service->prepare_handover(package));
    } catch (const std::exception& e) {
        emit finished_fail(failure_text(e));
    } catch (...) {
        emit finished_fail(QStringLiteral("下载更新失败，已保留当前版本。"));
    }
}

// Creates nothing: a null window, or one that never started a check, gives an empty set of
// workers.
UpdateWorkers update_workers_of(QWidget* window) {
    if (window == nullptr) {
        return {};
    }
    auto* state = window->findChild<UpdateFlowState*>(QStringLiteral("_zorvanUpdateFlow"),
                                                      Qt::FindDirectChildrenOnly);
    return state != nullptr ? state->workers : UpdateWorkers{};
}

// The limit applies to each worker in turn, not to the whole call: two stuck workers and 3000 ms
// can hold the caller for about 6 seconds. The loop walks a copy of the set.
void wait_for_update_workers(int wait_ms) {
    const auto workers = running_workers();
    for (QThread* worker : workers) {
        worker->wait(QDeadlineTimer(wait_ms));
    }
}

// ---- flow --------------------------------------------------------------------------------------

void schedule_update_check(QWidget* main_window, int delay_ms) {
    if (main_window == nullptr) {
        return;
    }
    QPointer<QWidget> window(main_window);
    // With the window as context, the timer is dropped if the window is destroyed before the delay
    // is over.
    QTimer::singleShot(delay_ms, main_window, [window] {
        if (!window) {
            return;
        }
        // What the updater decided last time, before anything is offered again.
        std::string report;
        // A report that cannot be read is logged, and the check below still goes ahead.
        try {
            report = make_update_service()->take_update_report();
        } catch (const std::exception& e) {
            log_failure("reading the updater's report", e);
        }
        if (!report.empty()) {
            show_message(window, Prompter::Icon::Warning, "更新失败", QString::fromStdString(report));
            // The window may have been destroyed while the message was open.
            if (!window) {
                return;
            }
        }
        auto* worker = new UpdateCheckWorker(window);
        QObject::connect(worker, &UpdateCheckWorker::finished_ok, window,
                         [window](const Json& reply) { _on_update_payload(window, reply, false, nullptr); });
        // The automatic check stays silent on failure.
        state_of(window)->workers.automatic = worker;
        track(worker);
        worker->start();
    });
}

void start_manual_update_check(QWidget* window, QWidget* window_to_close, QPushButton* button) {
    if (window == nullptr) {
        return;
    }
    UpdateFlowState* state = state_of(window);
    // Has to come before the button is touched: a second run would otherwise save "正在检查…" as the
    // original text and later restore that.
    if (state->workers.manual && state->workers.manual->isRunning()) {
        return;
    }
    auto* worker = new UpdateCheckWorker(window);
    QPointer<QPushButton> guarded_button(button);
    QString original_text;
    if (button != nullptr) {
        original_text = button->text();
        button->setEnabled(false);
        button->setText(QStringLiteral("正在检查…"));
    }
    // Used by both outcomes, so the button becomes usable again after success and failure alike.
    // It may have been deleted meanwhile, hence the QPointer.
    auto restore = [guarded_button, original_text] {
        if (guarded_button) {
            guarded_button->setText(original_text);
            guarded_button->setEnabled(true);
        }
    };
    QPointer<QWidget> guarded_window(window);
    QPointer<QWidget> guarded_close(window_to_close);
    QObject::connect(worker, &UpdateCheckWorker::finished_ok, window,
                     [restore, guarded_window, guarded_close](const Json& reply) {
                         restore();
                         if (!guarded_window) {
                             return;
                         }
                         // A missing member reads as null and counts as no update, which also
                         // covers the empty object sent for an unusable reply.
                         if (!py::truthy(reply.value("update_available", Json()))) {
                             show_message(guarded_window, Prompter::Icon::Information, "检查更新",
                                          QStringLiteral("当前已是最新版本：v%1").arg(installed_version()));
                             return;
                         }
                         _on_update_payload(guarded_window, reply, true, guarded_close);
                     });
    QObject::connect(worker, &UpdateCheckWorker::finished_fail, window,
                     [restore, guarded_window](const QString& message) {
                         restore();
                         if (guarded_window) {
                             show_message(guarded_window, Prompter::Icon::Warning, "检查更新失败",
                                          QStringLiteral("暂时无法连接更新服务，请稍后重试。\n\n") + message);
                         }
                     });
    state->workers.manual = worker;
    track(worker);
    worker->start();
}

// Common end of both checks, on the GUI thread. It returns quietly when there is no update, when
// the version is held back or when the user declines; otherwise it starts the download and leaves
// the rest to the two handlers below.
void _on_update_payload(QWidget* window, const Json& reply, bool manual, QWidget* window_to_close) {
    if (window == nullptr || !reply.is_object() || !py::truthy(reply.value("update_available", Json()))) {
        return;
    }
    auto service = make_update_service();
    const std::string latest =
        QString::fromStdString(json_text::member_text(reply, "latest_version", json_text::Profile::compact))
            .trimmed()
            .toStdString();
    // A version whose update failed waits for a newer one; only a check the user asks for offers it.
    if (!manual && !latest.empty() && latest == service->failed_version()) {
        return;
    }

    // This text stands in for a missing member only; notes that are present but blank get the
    // dialog's own substitute.
    const QString notes =
        reply.contains("notes")
            ? QString::fromStdString(json_text::member_text(reply, "notes", json_text::Profile::compact))
            : QStringLiteral("有新版本可用。");
    int result = 0;
    {
        UpdateAvailableDialog dialog(window, installed_version(), QString::fromStdString(latest), notes);
        auto& hooks = update_flow_hooks();
        result = hooks.run_dialog ? hooks.run_dialog(dialog) : dialog.exec();
    }
    // "稍后" is later, not never: the next check offers the version again.
    if (result != QDialog::Accepted) {
        return;
    }

    std::string package_url = json_text::member_text(reply, "package_url", json_text::Profile::compact);
    package_url = QString::fromStdString(package_url).trimmed().toStdString();
    if (package_url.empty()) {
        show_message(window, Prompter::Icon::Information, "还没有安装包",
                     QStringLiteral("新版本已经登记，但还没有下载地址。请向客服索取安装包，或等下一版发布。"));
        return;
    }

    UpdateFlowState* state = state_of(window);
    // The state remembers one box, so an earlier one must be closed before its pointer is
    // replaced, or nothing here could close it later.
    close_busy(state);
    const CancelFlag cancel = make_cancel_flag();
    // Minimum and maximum both 0 make the bar show activity without a percentage.
    auto* busy =
        new QProgressDialog(QStringLiteral("正在下载并安装更新…"), QStringLiteral("取消"), 0, 0, window);
    busy->setWindowTitle(QStringLiteral("软件更新"));
    busy->setMinimumDuration(0);
    // Together with auto-reset off, this leaves closing to close_busy when the worker reports.
    busy->setAutoClose(false);
    busy->setAutoReset(false);
    busy->setWindowModality(Qt::WindowModal);
    QObject::connect(busy, &QProgressDialog::canceled, busy, [cancel] { cancel->store(true); });
    busy->show();
    state->busy = busy;

    auto* worker = new UpdateApplyWorker(
        package_url, json_text::member_text(reply, "sha256", json_text::Profile::compact),
        json_text::member_text(reply, "signature", json_text::Profile::compact), cancel);
    QPointer<QWidget> guarded_window(window);
    // The automatic check closes the window it was made for; the manual one the window it was given.
    QPointer<QWidget> guarded_close(window_to_close != nullptr ? window_to_close : window);
    // Received through the worker, which lives on the GUI thread, so that a package prepared for a window
    // that has gone meanwhile is still removed.
    QObject::connect(
        worker, &UpdateApplyWorker::finished_ok, worker,
        [guarded_window, guarded_close, cancel, latest](const UpdateHandover& handover) {
            // Cancel can still be pressed after the worker has finished but before this handler
            // runs, so the flag is checked here again and the prepared package is discarded.
            if (!guarded_window || is_set(cancel)) {
                AppUpdateService::discard(handover);
                if (guarded_window) {
                    close_busy(state_of(guarded_window));
                }
                return;
            }
            close_busy(state_of(guarded_window));
            auto service = make_update_service();
            service->skip_version("");
            show_message(
                guarded_window, Prompter::Icon::Information, "准备更新",
                QStringLiteral("软件将关闭并由独立更新器完成替换。新版本如果启动失败，会自动恢复旧版本。"));
            // The updater starts only once the program has agreed to close (its unsaved-work questions
            // answered), so that it never waits on a program that stays open.
            if (!guarded_close || !guarded_close->close()) {
                AppUpdateService::discard(handover);
                if (guarded_window) {
                    show_message(
                        guarded_window, Prompter::Icon::Information, "更新已取消",
                        QStringLiteral(
                            "程序没有关闭，这次更新已取消，当前版本保持不变。需要时可以重新检查更新。"));
                }
                return;
            }
            // The note is written before the updater starts. If either step throws, the note is
            // cleared and the reason is left as a report, which schedule_update_check shows at the
            // next start; a failure to clear it is only logged, so the report is still written.
            try {
                service->note_handover(latest);
                AppUpdateService::start_updater(handover);
            } catch (const std::exception& e) {
                // The window is gone: the next start tells the user why nothing was updated.
                try {
                    service->note_handover("");
                } catch (const std::exception& inner) {
                    log_failure("clearing the update handover note", inner);
                }
                AppUpdateService::leave_update_report(e.what());
            }
        });
    // The receiver is the window, so the message is dropped with it. Unlike the success handler,
    // this one has no prepared package to discard.
    QObject::connect(worker, &UpdateApplyWorker::finished_fail, window,
                     [guarded_window, cancel](const QString& message) {
                         if (!guarded_window) {
                             return;
                         }
                         // close_busy cuts the canceled signal before closing. Otherwise this very
                         // close would set the flag, and the failure message below would be taken
                         // for a cancelled download and left out.
                         close_busy(state_of(guarded_window));
                         // A download the user cancelled needs no message.
                         if (!is_set(cancel)) {
                             show_message(guarded_window, Prompter::Icon::Warning, "更新失败", message);
                         }
                     });
    state->workers.apply = worker;
    track(worker);
    worker->start();
}

} // namespace zorvan
