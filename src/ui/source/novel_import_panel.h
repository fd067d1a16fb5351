#pragma once

#include "services/project/project_context.h"
#include "services/source/source_service.h"
#include "ui/source/source_import_worker.h" // ImportResult as a signal argument

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace zorvan {

class WorkflowTaskService;

// Step 1's novel import: the document line, the import button (locked once the project has a novel), the
// import's progress and its task row. It owns the import worker; the page places its widgets and hears
// what the import changed.
class NovelImportPanel : public QObject {
    Q_OBJECT
public:
    NovelImportPanel(const ProjectContext& ctx, std::shared_ptr<SourceService> sources,
                     std::shared_ptr<WorkflowTaskService> tasks, QWidget* page);
    ~NovelImportPanel() override;

    // Adds the document line, the button row, the bar and the stage line to `body`.
    void place(QVBoxLayout* body);
    // The stored document as the page read it (none: nothing imported yet).
    void show_stored_document(const std::optional<ImportResult>& document);
    // Asks for a file and imports it on a worker; refused once the project has a novel.
    void import_file();
    // The running import's worker; null when none runs.
    SourceImportWorker* worker() const { return worker_; }
    bool wait(int ms);
    // The import's task row while it runs.
    const std::optional<std::string>& task_id() const { return task_id_; }

    // The worker's reports.
    void on_progress(int percent, const QString& stage_code, const QString& stage_label);
    void on_imported(const ImportResult& result);
    void on_failed(const QString& message);
    void on_finished();

signals:
    // Whether ranges may be added now: only chapters of an imported novel can be authorised.
    void chapters_available(bool available);
    // A novel was imported (or found already stored); the page moves its range and status on.
    void imported(const zorvan::ImportResult& result);

private:
    void apply_document(const std::optional<ImportResult>& document);

    ProjectContext ctx_;
    std::shared_ptr<SourceService> sources_;
    std::shared_ptr<WorkflowTaskService> tasks_;
    QWidget* page_;
    SourceImportWorker* worker_ = nullptr;
    std::optional<std::string> task_id_;

    QLabel* info_label_ = nullptr;
    QPushButton* import_button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* stage_label_ = nullptr;
};

} // namespace zorvan
