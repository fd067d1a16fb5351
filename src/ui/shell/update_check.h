#pragma once

#include "core/cancel_flag.h"
#include "core/json.h"
#include "services/update/app_update_service.h"
#include "ui/shell/json_metatype.h"

#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <string>

class QPushButton;
class QWidget;

namespace zorvan {

class UpdateAvailableDialog;

// Asks the vendor service whether a newer version exists. Runs on its own thread and deletes itself
// after it has finished; nothing else may delete it, so it is never destroyed while running.
class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    explicit UpdateCheckWorker(QObject* context = nullptr);

signals:
    void finished_ok(const zorvan::Json& reply);
    void finished_fail(const QString& message);

protected:
    void run() override;
};

// Downloads and verifies one update package and prepares its hand-over (the updater itself starts only once
// the program has agreed to close); same lifetime rule as the check worker. `cancel` stops the download.
class UpdateApplyWorker : public QThread {
    Q_OBJECT
public:
    UpdateApplyWorker(std::string package_url, std::string sha256, std::string signature, CancelFlag cancel);

signals:
    void finished_ok(const zorvan::UpdateHandover& handover);
    void finished_fail(const QString& message);

protected:
    void run() override;

private:
    std::string package_url_;
    std::string sha256_;
    std::string signature_;
    CancelFlag cancel_;
};

// What the update flow reaches outside itself. Each empty member means the real thing; tests replace
// them to answer the request, the service and the dialog.
struct UpdateFlowHooks {
    // The update check request (a vendor-service call); raises with the user's message on failure.
    std::function<Json(const std::string& current_version)> check_update;
    // The service of one update attempt (download and hand-over; declined version).
    std::function<std::unique_ptr<AppUpdateService>()> make_service;
    // Runs the new-version dialog; returns its QDialog result.
    std::function<int(UpdateAvailableDialog& dialog)> run_dialog;
};
UpdateFlowHooks& update_flow_hooks();

// The automatic check: after `delay_ms` it first shows, once, what the updater reported about the last
// update, then starts a check worker for the window; errors stay silent.
void schedule_update_check(QWidget* main_window, int delay_ms = 1800);
// The manual check from the settings dialog; one at a time per window.
void start_manual_update_check(QWidget* window, QWidget* window_to_close = nullptr,
                               QPushButton* button = nullptr);
// Handles one check reply on the GUI thread (dialog, failed version, download, the close and hand-over).
void _on_update_payload(QWidget* window, const Json& reply, bool manual, QWidget* window_to_close = nullptr);

// The workers each window keeps: the latest of each kind (null once finished and deleted).
struct UpdateWorkers {
    QPointer<UpdateCheckWorker> automatic;
    QPointer<UpdateCheckWorker> manual;
    QPointer<UpdateApplyWorker> apply;
};
UpdateWorkers update_workers_of(QWidget* window);

// Waits for every update worker still running, at most `wait_ms` each (at quit).
void wait_for_update_workers(int wait_ms);

// "Any true value" of a reply member, the way the vendor's replies are read.
bool json_truthy(const Json& value);
// A reply member as text: strings as they are, null and absent as empty, other values as JSON text.
std::string json_member_text(const Json& object, const char* key);

} // namespace zorvan

Q_DECLARE_METATYPE(zorvan::UpdateHandover)
