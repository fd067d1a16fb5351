/*
 * Runs the import of one novel into a project and shows how it goes. A click leads through a check
 * of the store, a file dialog and a new task row to a worker, whose signals come back to the
 * handlers here. Each handler updates the widgets first or mirrors the event to the task row, and
 * failed writes to that row during the import are swallowed. The import button follows the stored
 * document: once there is one, it is locked. The worker pointer and the task id mark a running
 * import, and they are cleared separately, by the finished signal and by the result.
 */
#include "ui/source/novel_import_panel.h"

#include "services/project/workflow_task_service.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/source/source_import_worker.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace zorvan {

namespace {

const QString IMPORT_TOOLTIP_OPEN = QStringLiteral("导入当前项目使用的 TXT 或 DOCX 小说原文。");
const QString IMPORT_TOOLTIP_LOCKED = QStringLiteral("当前项目已导入小说；如需导入其他小说，请新建项目。");

} // namespace

NovelImportPanel::NovelImportPanel(const ProjectContext& ctx, std::shared_ptr<SourceService> sources,
                                   std::shared_ptr<WorkflowTaskService> tasks, QWidget* page)
    : QObject(page), ctx_(ctx), sources_(std::move(sources)), tasks_(std::move(tasks)), page_(page) {
    // The panel and its widgets are children of the page, so Qt's parent ownership frees them with
    // it; the services are shared.
    setObjectName(QStringLiteral("novelImportPanel"));
    info_label_ = new QLabel(QStringLiteral("尚未导入小说"), page);
    info_label_->setObjectName(QStringLiteral("novelInfo"));
    // Plain text keeps a file name that contains markup, such as "<b>", from being rendered as
    // rich text.
    info_label_->setTextFormat(Qt::PlainText);

    import_button_ = theme::style_accent_button(new QPushButton(QStringLiteral("导入 TXT / DOCX"), page));
    import_button_->setStyleSheet(QStringLiteral("QPushButton#accentButton:disabled { background: #d0d5dd; "
                                                 "color: #667085; border: 1px solid #b8c0cc; }"));
    connect(import_button_, &QPushButton::clicked, this, [this] { import_file(); });

    progress_ = theme::style_progress_bar(new QProgressBar(page));
    progress_->setObjectName(QStringLiteral("importProgress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // The bar and the stage line stay hidden until an import really starts.
    progress_->hide();

    stage_label_ = new QLabel(page);
    stage_label_->setObjectName(QStringLiteral("importStage"));
    stage_label_->setTextFormat(Qt::PlainText);
    stage_label_->hide();
}

NovelImportPanel::~NovelImportPanel() {
    // The worker is deleted only when the wait reports that it has ended; after 5000 ms without
    // that, it is left alone, as its thread may still be running.
    if (worker_ != nullptr && worker_->wait(5000)) {
        delete worker_;
    }
}

void NovelImportPanel::place(QVBoxLayout* body) {
    body->addWidget(info_label_);
    auto* import_row = new QHBoxLayout();
    import_row->addWidget(import_button_);
    import_row->addStretch(1);
    body->addLayout(import_row);
    body->addWidget(progress_);
    body->addWidget(stage_label_);
}

// True when no import runs or the worker ends within the given time; false means that it is still
// running.
bool NovelImportPanel::wait(int ms) {
    return worker_ == nullptr || worker_->wait(ms);
}

// Puts the button and its tooltip in step with the store and tells listeners whether chapters
// exist. A stored document with 0 chapters still locks the button, but announces that no chapters
// are available.
void NovelImportPanel::apply_document(const std::optional<ImportResult>& document) {
    import_button_->setEnabled(!document);
    import_button_->setToolTip(document ? IMPORT_TOOLTIP_LOCKED : IMPORT_TOOLTIP_OPEN);
    emit chapters_available(document && document->chapter_count > 0);
}

void NovelImportPanel::show_stored_document(const std::optional<ImportResult>& document) {
    apply_document(document);
    // Without a document the line keeps the text it has, which is the constructor's "nothing
    // imported" text at first.
    if (document) {
        info_label_->setText(
            QStringLiteral("%1｜%2字｜%3章｜已导入")
                .arg(QString::fromStdString(document->file_name), group_thousands(document->total_chars))
                .arg(document->chapter_count));
    }
}

void NovelImportPanel::import_file() {
    std::optional<ImportResult> existing;
    try {
        // The store is asked again on each call instead of relying on the button's state, since
        // this method is public and can be called without a click. If the read fails, the import
        // stops here, because it is unknown whether a novel exists.
        existing = sources_->get_latest_document(ctx_);
    } catch (const std::exception& error) {
        prompter().message(page_, Prompter::Icon::Critical, QStringLiteral("导入失败"), failure_text(error));
        return;
    }
    // Also brings a button that was out of date back in line before the refusal below is shown.
    apply_document(existing);
    if (existing) {
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("当前项目已导入小说"),
                           QStringLiteral("为避免原著档案与后续内容错位，当前项目不能再次导入小说。\n\n"
                                          "如需导入另一部小说，请新建项目。"));
        return;
    }
    // An import still running has perhaps stored nothing yet, so the check above would not catch
    // it; a second call ends quietly here.
    if (worker_ != nullptr) {
        return;
    }
    const QString path = prompter().open_file(page_, QStringLiteral("选择小说"), QString(),
                                              QStringLiteral("Novel (*.txt *.docx)"));
    if (path.isEmpty()) {
        return;
    }
    const QString file_name = QFileInfo(path).fileName();
    try {
        // The total of 100 lets percentages serve directly as the row's current count in
        // on_progress.
        const db::WorkflowTask task =
            tasks_->create(ctx_, "SOURCE_IMPORT", "导入小说：" + file_name.toStdString(), 100,
                           Json{{"file_name", file_name.toStdString()}});
        tasks_->start(ctx_, task.id, "VALIDATING", "正在检查小说文件");
        // Set only after both calls succeed, so the handlers never use the id of a row that could
        // not be started; no worker exists yet if either call throws.
        task_id_ = task.id;
    } catch (const std::exception& error) {
        prompter().message(page_, Prompter::Icon::Critical, QStringLiteral("导入失败"), failure_text(error));
        return;
    }
    progress_->setValue(0);
    progress_->show();
    stage_label_->setText(QStringLiteral("正在检查小说文件"));
    stage_label_->show();
    // Stays disabled until apply_document runs again from on_imported or on_failed.
    import_button_->setEnabled(false);

    worker_ = new SourceImportWorker(ctx_, path, sources_);
    // A page left during the import stays until the import has ended.
    PageWork::of(page_)->follow(worker_);
    // All signals are connected before start(), since a report sent earlier would reach no one.
    connect(worker_, &SourceImportWorker::progress_changed, this, &NovelImportPanel::on_progress);
    connect(worker_, &SourceImportWorker::imported, this, &NovelImportPanel::on_imported);
    connect(worker_, &SourceImportWorker::failed, this, &NovelImportPanel::on_failed);
    connect(worker_, &SourceImportWorker::finished, this, &NovelImportPanel::on_finished);
    worker_->start();
}

void NovelImportPanel::on_progress(int percent, const QString& stage_code, const QString& stage_label) {
    // The widgets are updated before the task row is considered, so the user sees progress even
    // when no row is open or its write fails.
    progress_->setValue(percent);
    stage_label_->setText(stage_label);
    if (!task_id_) {
        return;
    }
    WorkflowTaskProgress progress;
    // The row counts to 100, so the percentage fills both numbers: 40 percent is stored as 40 of
    // 100.
    progress.current_count = percent;
    progress.progress_percent = percent;
    progress.stage_code = stage_code.toStdString();
    progress.stage_label = stage_label.toStdString();
    try {
        tasks_->update(ctx_, *task_id_, progress);
    } catch (const std::exception&) {
        // Bookkeeping only: a failed mirror write must not stop the import the user is watching.
    }
}

void NovelImportPanel::on_imported(const ImportResult& result) {
    // A duplicate counts as success: only the ending of the line differs, and the button is locked
    // just the same.
    info_label_->setText(
        QStringLiteral("%1｜%2字｜%3章")
            .arg(QString::fromStdString(result.file_name), group_thousands(result.total_chars))
            .arg(result.chapter_count) +
        (result.duplicate ? QStringLiteral("｜已存在，未重复导入") : QStringLiteral("｜导入成功")));
    progress_->setValue(100);
    stage_label_->setText(QStringLiteral("小说导入完成，可以继续设置授权范围"));
    if (task_id_) {
        try {
            tasks_->finish(ctx_, *task_id_, WorkflowTaskFinish{100, 0});
        } catch (const std::exception&) {
            // Bookkeeping only: the novel is stored whatever its row says.
        }
        // Cleared even when the write failed, so that a late progress report cannot touch a row
        // whose import is over.
        task_id_.reset();
    }
    // Locks the button and announces the chapters before the imported signal goes out, so its
    // listeners find the panel already up to date.
    apply_document(result);
    emit imported(result);
}

void NovelImportPanel::on_failed(const QString& message) {
    if (task_id_) {
        try {
            tasks_->fail(ctx_, *task_id_, message.toStdString());
        } catch (const std::exception&) {
            // The failure is shown below; the row only mirrors it.
        }
        task_id_.reset();
    }
    // Decides the button by what the store holds now, not by the failure: with no document, or
    // none that can be read, the import is offered again.
    std::optional<ImportResult> document;
    try {
        document = sources_->get_latest_document(ctx_);
    } catch (const std::exception&) {
        // Unreadable now: the button offers the import again, which reads once more.
    }
    apply_document(document);
    stage_label_->setText(QStringLiteral("导入没有完成，请检查文件后重试"));
    prompter().message(page_, Prompter::Icon::Critical, QStringLiteral("导入失败"), message);
}

void NovelImportPanel::on_finished() {
    if (worker_ != nullptr) {
        // Deletion is left to the event loop because this slot runs on the worker's own signal.
        // Clearing the pointer at once is what lets import_file start another worker.
        worker_->deleteLater();
        worker_ = nullptr;
    }
}

} // namespace zorvan
