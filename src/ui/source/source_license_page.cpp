#include "ui/source/source_license_page.h"

#include "services/project/workflow_task_service.h"
#include "services/source/license_service.h"
#include "services/source/source_service.h"
#include "services/source/story_context_service.h"
#include "ui/shell/adaptive_page_shell.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/upper_parts_scroll.h"
#include "ui/source/archive_build_panel.h"
#include "ui/source/novel_import_panel.h"
#include "ui/source/rights_table_editor.h"
#include "ui/source/story_archive_task_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace zorvan {

SourceLicensePage::SourceLicensePage(const ProjectContext& ctx, std::function<void()> on_continue,
                                     std::function<void()> on_dossier_changed, QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)),
      source_service_(std::make_shared<SourceService>()),
      license_service_(std::make_shared<LicenseService>()),
      story_context_service_(std::make_shared<StoryContextService>()),
      task_service_(std::make_shared<WorkflowTaskService>()) {
    setObjectName(QStringLiteral("sourceLicensePage"));
    // First, so that the archive read below counts as the page's own work.
    PageWork* work = PageWork::of(this);
    build_layout();

    // Who hears whom: the import tells the rights editor whether chapters exist and, once imported, the
    // last chapter; the archive panel's build holds back the save; a new archive or novel changes the
    // dossier.
    connect(import_panel_, &NovelImportPanel::chapters_available, rights_editor_,
            &RightsTableEditor::set_chapters_available);
    connect(import_panel_, &NovelImportPanel::imported, this,
            [this, on_dossier_changed](const ImportResult& result) {
                rights_editor_->set_last_chapter(result.chapter_count);
                archive_panel_->set_status(
                    QStringLiteral("小说导入完成，可以继续设置授权范围；后台建档不会自动启动，"
                                   "可在后续步骤按需建立。"),
                    ArchiveBuildPanel::STATUS_GREY);
                if (on_dossier_changed) {
                    on_dossier_changed();
                }
            });
    connect(archive_panel_, &ArchiveBuildPanel::build_running, save_button_,
            [this](bool running) { save_button_->setEnabled(!running); });
    connect(archive_panel_, &ArchiveBuildPanel::status_set, this,
            // A new outcome is in view even where a short window has scrolled the upper parts.
            [this] { upper_scroll_->ensureWidgetVisible(archive_panel_->status_line(), 0, 0); });
    connect(archive_panel_, &ArchiveBuildPanel::archive_completed, this, [on_dossier_changed] {
        if (on_dossier_changed) {
            on_dossier_changed();
        }
    });

    connect(work, &PageWork::left, archive_panel_, &ArchiveBuildPanel::pause_following);
    load_existing_data();
    archive_panel_->connect_to_builds();
    // A visit after the page was hidden follows the task row it followed again, and reads the stored
    // state again when anything was stored.
    connect(work, &PageWork::returned, archive_panel_, &ArchiveBuildPanel::resume_following);
    work->set_refresh([this] { load_existing_data(); });
}

// The archive build belongs to the task manager and runs on after the page has gone; the import panel
// waits for its worker.
SourceLicensePage::~SourceLicensePage() = default;

bool SourceLicensePage::wait_for_workers(int ms) {
    const bool imported = import_panel_->wait(ms);
    return StoryArchiveTaskManager::instance().wait(ctx_, ms) && imported;
}

void SourceLicensePage::build_layout() {
    QVBoxLayout* page_body = bind_adaptive_body(this);
    page_body->setSpacing(8);
    // The upper parts' scroll bar sits in the body's right margin; every part keeps the rest of it.
    page_body->setContentsMargins(16, 14, 6, 14);
    upper_scroll_ = new UpperPartsScroll(QStringLiteral("sourcePage"), this);
    page_body->addWidget(upper_scroll_);
    auto* lower = new QVBoxLayout();
    lower->setContentsMargins(0, 0, 10, 0);
    lower->setSpacing(8);
    page_body->addLayout(lower, 1);
    QVBoxLayout* body = upper_scroll_->content_layout();
    body->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("第1步｜小说与授权"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);

    import_panel_ = new NovelImportPanel(ctx_, source_service_, task_service_, this);
    import_panel_->place(body);
    archive_panel_ = new ArchiveBuildPanel(ctx_, story_context_service_, task_service_, this);
    archive_panel_->place(body);
    rights_editor_ = new RightsTableEditor(ctx_, license_service_, this);

    auto* footer = new QHBoxLayout();
    save_button_ =
        theme::style_primary_button(new QPushButton(QStringLiteral("确认授权 并建立原著档案"), this));
    auto* continue_button =
        theme::style_secondary_button(new QPushButton(QStringLiteral("继续下一步"), this));
    connect(save_button_, &QPushButton::clicked, this, [this] { confirm_authorize_and_archive(); });
    connect(continue_button, &QPushButton::clicked, this, [this] { continue_to_next_step(); });
    footer->addWidget(save_button_);
    footer->addWidget(continue_button);
    footer->addStretch(1);
    rights_editor_->place(body, lower, footer);
    lower->addLayout(footer);
}

void SourceLicensePage::load_existing_data() {
    try {
        restore_from_store();
    } catch (const std::exception& error) {
        // A project the page cannot read still opens; the reason stays visible.
        archive_panel_->set_status(failure_text(error), ArchiveBuildPanel::STATUS_RED);
    }
}

void SourceLicensePage::restore_from_store() {
    const std::optional<ImportResult> document = source_service_->get_latest_document(ctx_);
    import_panel_->show_stored_document(document);
    if (document) {
        rights_editor_->set_last_chapter(document->chapter_count);
    }
    rights_editor_->load();
    if (document) {
        archive_panel_->read_status_in_background();
    }
}

bool SourceLicensePage::save_ranges() {
    const std::optional<int> stored = rights_editor_->save();
    if (!stored) {
        return false;
    }
    try {
        Json plan = story_context_service_->inspect_authorized_source(ctx_);
        const long long chars = plan.value("source_char_count", 0LL);
        reading_plan_ = std::move(plan);
        archive_panel_->set_status(
            QStringLiteral("授权已保存：共%1个范围，覆盖约%2字。").arg(*stored).arg(group_thousands(chars)),
            ArchiveBuildPanel::STATUS_GREEN);
        return true;
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("授权范围有问题"),
                           failure_text(error));
        return false;
    }
}

bool SourceLicensePage::has_unsaved_changes() const {
    return rights_editor_->has_unsaved_changes();
}

bool SourceLicensePage::confirm_leave() {
    if (!has_unsaved_changes()) {
        return true;
    }
    switch (prompter().save_discard_stay(this, QStringLiteral("授权范围尚未保存"),
                                         QStringLiteral("授权范围有未保存的修改。是否先保存？"))) {
    case Prompter::SaveChoice::Save:
        return save_ranges();
    case Prompter::SaveChoice::Discard:
        // The page is left or the window closes; the table is read from the store when shown again.
        rights_editor_->forget_changes();
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

void SourceLicensePage::continue_to_next_step() {
    if (save_ranges() && on_continue_) {
        on_continue_();
    }
}

void SourceLicensePage::confirm_authorize_and_archive() {
    if (save_ranges()) {
        archive_panel_->start_build(
            reading_plan_ ? static_cast<int>(reading_plan_->value("segment_count", 0LL)) : 0);
    }
}

} // namespace zorvan
