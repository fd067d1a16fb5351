#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/source/source_service.h"
#include "ui/shell/step_pages.h"
#include "ui/source/story_archive_task_manager.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QTimer;

namespace zorvan {

namespace db {
struct StorySourceArchive;
struct WorkflowTask;
} // namespace db

class AiCredentialService;
class AiRoutePreferenceService;
class CompactSpinBox;
class LicenseService;
class SourceImportWorker;
class StoryContextService;
class WorkflowTaskService;
struct WorkflowTaskProgress;

// The permission choices of the rights block, (label, code) in display order.
struct PermissionOption {
    const char* label;
    const char* code;
};
const std::vector<PermissionOption>& ADAPTATION_OPTIONS();
const std::vector<PermissionOption>& REFERENCE_OPTIONS();
// The help text of a permission code; empty when unknown.
QString authorization_help_text(const QString& code);

// Lays out the two permission combos and the add button: one row from 720 px up, two rows below.
class ResponsivePermissionRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int COMPACT_BREAKPOINT = 720;
    ResponsivePermissionRow(QComboBox* permission_combo, QComboBox* reference_combo, QPushButton* add_button,
                             QWidget* parent = nullptr);
    bool is_compact() const { return compact_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_mode(bool compact);

    QComboBox* permission_combo_;
    QComboBox* reference_combo_;
    QPushButton* add_button_;
    QLabel* permission_label_;
    QLabel* reference_label_;
    QGridLayout* grid_ = nullptr;
    bool compact_ = false;
};

// The page of workflow step 1: import the novel, record the rights ranges, build the story archive.
class SourceLicensePage : public QWidget, public LeaveGuardedPage {
    Q_OBJECT
public:
    // Status-line looks.
    static const QString STATUS_BLUE;
    static const QString STATUS_GREY;
    static const QString STATUS_GREEN;
    static const QString STATUS_AMBER;
    static const QString STATUS_RED;
    // Rights-table rows that stay visible however small the window (besides the header).
    static constexpr int TABLE_MIN_VISIBLE_ROWS = 3;

    explicit SourceLicensePage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                               std::function<void()> on_dossier_changed = {}, QWidget* parent = nullptr);
    ~SourceLicensePage() override;

    void load_existing_data();
    void import_file();
    void add_range();
    void delete_range(std::optional<int> row = std::nullopt);
    bool save_ranges();
    // The rights table differs from what was last read from or saved to the store.
    bool has_unsaved_changes() const;
    // Leaving the page or closing the window asks about unsaved rights ranges first.
    bool confirm_leave() override;
    void confirm_authorize_and_archive();
    void continue_to_next_step();
    void refresh_archive_status();
    void update_authorization_help();

    // Worker reports.
    void _on_import_progress(int percent, const QString& stage_code, const QString& stage_label);
    void _on_imported(const ImportResult& result);
    void _on_import_failed(const QString& message);
    void _on_import_finished();
    void _on_archive_status(const QString& text);
    void _on_archive_completed(int version_no);
    void _on_archive_failed(const QString& message);
    void _on_archive_finished();

    // Widgets and state, for the window and for tests.
    QLabel* info_label() const { return info_label_; }
    QPushButton* import_button() const { return import_button_; }
    QProgressBar* import_progress() const { return import_progress_; }
    QLabel* import_stage_label() const { return import_stage_label_; }
    QProgressBar* archive_progress() const { return archive_progress_; }
    QLabel* archive_status_label() const { return archive_status_label_; }
    // The scrolling area around the status line.
    QWidget* archive_status_area() const { return status_area_; }
    CompactSpinBox* start_spin() const { return start_spin_; }
    CompactSpinBox* end_spin() const { return end_spin_; }
    QComboBox* permission_combo() const { return permission_combo_; }
    QComboBox* reference_combo() const { return reference_combo_; }
    QPushButton* add_button() const { return add_button_; }
    // Deletes the selected range; enabled while a row is selected.
    QPushButton* remove_button() const { return remove_button_; }
    ResponsivePermissionRow* permission_row() const { return permission_row_; }
    QLabel* help_label() const { return help_label_; }
    QTableWidget* table() const { return table_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* continue_button() const { return continue_button_; }
    SourceImportWorker* import_worker() const { return import_worker_; }
    // The project's running build while this page follows it (the task manager keeps it).
    const StoryArchiveTaskManager::RunView* archive_run() const;
    const std::optional<std::string>& current_task_id() const { return current_task_id_; }
    const std::optional<std::string>& archive_task_id() const { return archive_task_id_; }
    int archive_segment_count() const { return archive_segment_count_; }
    const std::optional<Json>& reading_plan() const { return reading_plan_; }
    // True while the stored archive's state, read on a worker when the page opens, has not been shown.
    bool archive_status_pending() const { return archive_status_pending_; }
    // Waits (bounded) for the import worker and the project's archive build; for tests.
    bool wait_for_workers(int ms);
    // How often a page re-reads an archive task that another copy of the program runs (tests shorten it).
    static int& follow_interval_ms();

private:
    void build_layout();
    void restore_from_store();
    void read_archive_status_in_background();
    void show_archive_status(const std::optional<db::StorySourceArchive>& archive);
    void set_import_button_from_document(const std::optional<ImportResult>& document);
    void append_row(int start, int end, const QString& adaptation_code, const QString& reference_code);
    // The table's rows as cell texts and permission codes, to tell an unsaved edit.
    QStringList table_rows() const;
    QString read_permission(int row, int column) const;
    void show_table_menu(const QPoint& pos);
    void update_remove_button();
    void start_archive_build();
    void set_status(const QString& text, const QString& look);
    // The status line's text in its current colour; the line grows up to a few lines, then scrolls.
    void show_status_text(const QString& text);
    void update_task(const std::optional<std::string>& task_id, const WorkflowTaskProgress& progress);
    void connect_to_archive_builds();
    void attach_to_build();
    void follow_task_row(const db::WorkflowTask& task);
    void stop_following();
    void poll_followed_task();

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    std::function<void()> on_dossier_changed_;
    std::shared_ptr<SourceService> source_service_;
    std::shared_ptr<LicenseService> license_service_;
    std::shared_ptr<StoryContextService> story_context_service_;
    std::shared_ptr<AiCredentialService> credential_service_;
    std::shared_ptr<AiRoutePreferenceService> route_preferences_;
    std::shared_ptr<WorkflowTaskService> task_service_;

    SourceImportWorker* import_worker_ = nullptr;
    // True while the page follows a build of the task manager (started here or elsewhere in the program).
    bool attached_ = false;
    // Polls a task row that another copy of the program keeps current.
    QTimer* follow_timer_ = nullptr;
    std::optional<std::string> current_task_id_;
    std::optional<std::string> archive_task_id_;
    int archive_segment_count_ = 0;
    std::optional<Json> reading_plan_;
    // The rows as last read from or saved to the store.
    QStringList stored_rows_;
    // The archive read started last; any status line set since makes its result stale.
    int archive_read_ = 0;
    bool archive_status_pending_ = false;

    QLabel* info_label_ = nullptr;
    QPushButton* import_button_ = nullptr;
    QProgressBar* import_progress_ = nullptr;
    QLabel* import_stage_label_ = nullptr;
    QProgressBar* archive_progress_ = nullptr;
    QLabel* archive_status_label_ = nullptr;
    QWidget* status_area_ = nullptr;
    // The parts above the rights table; they scroll when the window is short.
    QScrollArea* upper_scroll_ = nullptr;
    CompactSpinBox* start_spin_ = nullptr;
    CompactSpinBox* end_spin_ = nullptr;
    QComboBox* permission_combo_ = nullptr;
    QComboBox* reference_combo_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    ResponsivePermissionRow* permission_row_ = nullptr;
    QLabel* help_label_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
};

// Character counts as the page writes them: "1,234,567".
QString group_thousands(long long value);

// The quality line of a ready archive, from its review text (JSON; empty or unreadable counts as empty).
QString archive_quality_line(int version_no, long long source_char_count, int segment_count,
                             const std::optional<std::string>& review_json);

} // namespace zorvan
