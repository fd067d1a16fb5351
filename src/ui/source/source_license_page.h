#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/step_pages.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPushButton;

namespace zorvan {

class ArchiveBuildPanel;
class LicenseService;
class NovelImportPanel;
class RightsTableEditor;
class SourceService;
class StoryContextService;
class UpperPartsScroll;
class WorkflowTaskService;

// The page of workflow step 1: import the novel, record the rights ranges, build the story archive.
// It coordinates three parts that own their state: the novel import (NovelImportPanel), the rights table
// (RightsTableEditor) and the archive build (ArchiveBuildPanel). It lays them out, saves the ranges and
// reads what their save means for the archive, and passes each part's news to the others.
class SourceLicensePage : public QWidget, public LeaveGuardedPage {
    Q_OBJECT
public:
    explicit SourceLicensePage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                               std::function<void()> on_dossier_changed = {}, QWidget* parent = nullptr);
    ~SourceLicensePage() override;

    // Reads the stored novel, ranges and archive state again.
    void load_existing_data();
    // Stores the rights table and reads the authorised text's reading plan; false (the table kept) when
    // the ranges are refused or not stored.
    bool save_ranges();
    bool has_unsaved_changes() const;
    // Leaving the page or closing the window asks about unsaved rights ranges first.
    bool confirm_leave() override;
    void confirm_authorize_and_archive();
    void continue_to_next_step();

    // The reading plan of the ranges last saved on this page.
    const std::optional<Json>& reading_plan() const { return reading_plan_; }
    // Waits (bounded) for the import worker and the project's archive build; for tests.
    bool wait_for_workers(int ms);

private:
    void build_layout();
    void restore_from_store();

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    std::shared_ptr<SourceService> source_service_;
    std::shared_ptr<LicenseService> license_service_;
    std::shared_ptr<StoryContextService> story_context_service_;
    std::shared_ptr<WorkflowTaskService> task_service_;
    std::optional<Json> reading_plan_;

    NovelImportPanel* import_panel_ = nullptr;
    RightsTableEditor* rights_editor_ = nullptr;
    ArchiveBuildPanel* archive_panel_ = nullptr;
    // The parts above the rights table; they scroll when the window is short.
    UpperPartsScroll* upper_scroll_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

} // namespace zorvan
