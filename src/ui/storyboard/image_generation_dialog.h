#pragma once

#include "core/utc_time.h"
#include "services/ai/image_generation_client.h"
#include "services/project/project_context.h"

#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;

// The image-generation window of step 7: one still image at a time through the image service, from a
// description and at most four reference images. Every image is saved into the project at once; the
// window only hands the accepted one back to its opener, which binds it. GUI thread only, except the
// worker's run.
namespace zorvan {

// The reference box: a click asks for files, dropped local files are handed on in order. While disabled
// it takes neither.
class ImageInputDropZone : public QFrame {
    Q_OBJECT
public:
    static const QString EMPTY_TEXT;
    static const QString CHECKING_TEXT;

    explicit ImageInputDropZone(QWidget* parent = nullptr);

    // The label for these paths: "已自动加载" in front for the references given at opening, "已选择"
    // after any later change.
    void set_files(const QStringList& paths, bool automatic);
    static QString label_text(const QStringList& paths, bool automatic);
    // The busy look while chosen files are checked.
    void show_checking();

signals:
    void clicked();
    void files_dropped(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QLabel* label_ = nullptr;
};

// The result picture, which the user can drag out as its file.
class GeneratedImagePreview : public QLabel {
    Q_OBJECT
public:
    static const QString EMPTY_TEXT;

    explicit GeneratedImagePreview(QWidget* parent = nullptr);

    void set_file_path(const QString& path);
    const QString& file_path() const { return file_path_; }
    // What a drag carries: the file as one local-file URL (the caller owns it).
    QMimeData* make_drag_data() const;
    bool press_pending() const { return press_point_.has_value(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void start_drag();

    QString file_path_;
    std::optional<QPoint> press_point_;
};

// One image request on a thread of its own, with its own client (built by the credential resolver, which
// keeps the key inside it). `cancel`
// comes from the GUI thread while the run waits inside the client, which then gives up within its poll
// interval. Every run ends with exactly one of `completed`, `failed` and `cancelled`, then `finished`
// on the GUI thread. The worker moves to its thread for the run and back before the thread ends; it is
// never destroyed while the thread runs.
class ImageGenerationWorker : public QObject {
    Q_OBJECT
public:
    // The answer is saved into `project_root`'s generated images.
    ImageGenerationWorker(std::unique_ptr<ImageGenerationClient> client, QString prompt,
                          QStringList references, QString size, std::filesystem::path project_root);
    ~ImageGenerationWorker() override;

    // Starts the thread once; later calls do nothing.
    void start();
    // Sets the stop flag, asks the thread to stop and stops the client's request.
    void cancel();
    bool stop_requested() const { return stop_requested_.load(); }
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);

    const QString& prompt() const { return prompt_; }
    const QStringList& references() const { return references_; }
    const QString& size() const { return size_; }

signals:
    // The answer was checked as a picture and is being saved: nothing is left to stop.
    void saving();
    // The answer's file, saved under the extension of its real kind, and its preview read at a preview's
    // size (all off the GUI thread: a large picture takes a while to check, read and write).
    void completed(const QString& path, const QImage& preview);
    void failed(const QString& message);
    void cancelled();
    void status(const QString& text);
    // The thread's own end, delivered on the GUI thread after the outcome.
    void finished();

private:
    void run();

    QString prompt_;
    QStringList references_;
    QString size_;
    std::filesystem::path project_root_;
    std::unique_ptr<ImageGenerationClient> client_;
    std::atomic<bool> stop_requested_{false};
    QThread* thread_ = nullptr;
};

// The modal window that saves or clears the personal image key ("gpt_image" in the vault). The key is
// typed into a password field and never shown again.
class ImageCredentialSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // `on_changed` runs after every save or clear that went through.
    ImageCredentialSettingsDialog(ImageGenerationCredentialResolver resolver,
                                  std::function<void()> on_changed, QWidget* parent = nullptr);

    void save_key();
    void clear_key();

private:
    void refresh_placeholder();

    ImageGenerationCredentialResolver resolver_;
    std::function<void()> on_changed_;
    QLineEdit* key_edit_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

// The window itself (non-modal).
//
// For the opener (the step-7 page):
// - `set_bind_target` keeps the page's bind target with the window (the window never reads it); the
//   page reads it back with `bind_target` when the window finishes.
// - `finished(int)` (QDialog) ends every window: Accepted only through the bind button with an image,
//   when `generated_path` names the accepted file; `image_accepted(path)` is emitted just before.
// - `running_changed(bool)` follows `is_running` (a worker exists); it is emitted after the state
//   changed, so the page's navigation lock reads the new state.
// - `cancel_request`, `wait_for_request` and `shutdown` are for the page's own shutdown: the request is
//   stopped and its thread waited for with a bound. Closing the window during a request stays refused.
class ImageGenerationDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr double UNIT_PRICE_RMB = 0.1;
    static const QString REALISM_MARKER;
    static const QString REALISM_PROMPT;
    static const QString COLORED_PENCIL_FACE_PROMPT;

    struct SizeChoice {
        QString label;
        QString size; // "auto" is resolved by the asset type before the request
    };
    static const std::vector<SizeChoice>& SIZE_CHOICES();
    // "auto" becomes "864x1536" for a character ("人物", PERSON, CHARACTER in any case), else "1536x864".
    static QString resolve_size(const QString& size, const QString& asset_type);
    // assets/generated_images/gpt_image_2_YYYYMMDD_HHMMSS_ffffff.png of the project, in local time; a
    // JPEG or WEBP answer takes its own extension in place of .png.
    static std::filesystem::path output_path(const std::filesystem::path& project_root, UtcTime now);
    // The running status after `seconds` of waiting: "{phase}｜已等待 {s} 秒".
    static QString running_status(qint64 seconds, int reference_count);
    static QString cost_text(int generated_count);

    ImageGenerationDialog(const ProjectContext& project, const QString& initial_prompt,
                          const QStringList& initial_references, const QString& asset_name,
                          const QString& asset_type, bool can_bind,
                          ImageGenerationCredentialResolver resolver, QWidget* parent = nullptr);
    ~ImageGenerationDialog() override;

    // ---- for the opener ----
    void set_bind_target(std::any target) { bind_target_ = std::move(target); }
    const std::any& bind_target() const { return bind_target_; }
    ImageGenerationWorker* worker() const { return worker_; }
    bool is_running() const { return worker_ != nullptr; }
    // The file of the last successful request; empty when none (forgotten at every start).
    const QString& generated_path() const { return generated_path_; }
    int generated_count() const { return generated_count_; }
    const QStringList& references() const { return references_; }
    // Chosen or dropped references are checked off the GUI thread; true while a check runs.
    bool checking_references() const { return reference_checks_ > 0; }
    bool realism_enabled() const { return realism_enabled_; }
    bool can_bind() const { return can_bind_; }
    const ProjectContext& project() const { return project_; }
    void cancel_request();
    bool wait_for_request(int ms);
    // cancel_request, then wait_for_request; true when no request thread is left running.
    bool shutdown(int wait_ms);

    // ---- actions (the buttons call these) ----
    void choose_references();
    void set_references(const QStringList& paths);
    void clear_references();
    void toggle_realism();
    void apply_colored_pencil_prompt();
    void start_generation();
    void stop_generation();
    void save_image_as();
    void accept_image();
    void open_credential_settings();
    void refresh_credential_status();
    // Refuses every way of closing while a request runs.
    void done(int result) override;

signals:
    void running_changed(bool running);
    void image_accepted(const QString& path);

private:
    void build_layout(const QString& initial_prompt, const QString& asset_name);
    void set_running(bool running);
    void set_status(const QString& text);
    void update_realism_button();
    void update_cost_card();
    void tick_status();
    void on_status(const QString& text);
    void check_references(const QStringList& paths, bool automatic);
    void take_checked_references(const QStringList& accepted, const QStringList& refusals, bool automatic);
    void on_saving();
    void on_completed(const QString& path, const QImage& preview);
    void on_failed(const QString& message);
    void on_cancelled();
    void on_worker_finished();
    void show_failure(const QString& message);
    void show_stopped();
    void message(bool warning, const QString& title, const QString& text);

    ProjectContext project_;
    QString asset_type_;
    bool can_bind_ = false;
    ImageGenerationCredentialResolver resolver_;
    std::any bind_target_;
    QStringList references_;
    int reference_checks_ = 0;
    QString generated_path_;
    int generated_count_ = 0;
    ImageGenerationWorker* worker_ = nullptr;
    bool stop_requested_ = false;
    bool outcome_arrived_ = false; // completed, failed or cancelled arrived for the running request
    bool realism_enabled_ = false;
    QElapsedTimer stopwatch_;
    QTimer* status_timer_ = nullptr;

    QPushButton* credential_button_ = nullptr;
    QLabel* cost_label_ = nullptr;
    QPushButton* colored_pencil_button_ = nullptr;
    QPushButton* realism_button_ = nullptr;
    QPlainTextEdit* prompt_edit_ = nullptr;
    ImageInputDropZone* reference_box_ = nullptr;
    QPushButton* clear_references_button_ = nullptr;
    GeneratedImagePreview* preview_ = nullptr;
    QComboBox* size_combo_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* save_as_button_ = nullptr;
    QPushButton* bind_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

} // namespace zorvan
