#pragma once

#include "services/project/project_context.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// ProjectStatus: the values of projects.project_status.
namespace project_status {
inline constexpr const char* NEW = "NEW";
inline constexpr const char* SOURCE_IMPORTED = "SOURCE_IMPORTED";
inline constexpr const char* LICENSE_CONFIRMED = "LICENSE_CONFIRMED";
inline constexpr const char* REQUIREMENTS_CONFIRMED = "REQUIREMENTS_CONFIRMED";
inline constexpr const char* ADAPTATION_PLAN_SELECTED = "ADAPTATION_PLAN_SELECTED";
inline constexpr const char* EPISODE_PLAN_GENERATED = "EPISODE_PLAN_GENERATED";
inline constexpr const char* EPISODE_PLAN_AI_BALANCED = "EPISODE_PLAN_AI_BALANCED";
inline constexpr const char* EPISODE_PLAN_CONFIRMED = "EPISODE_PLAN_CONFIRMED";
inline constexpr const char* SCRIPTS_APPROVED = "SCRIPTS_APPROVED";
inline constexpr const char* STORYBOARD_ASSET_STARTED = "STORYBOARD_ASSET_STARTED";
inline constexpr const char* STORYBOARD_ASSET_READY = "STORYBOARD_ASSET_READY";
inline constexpr const char* STORYBOARD_COMPLETED = "STORYBOARD_COMPLETED";
// Written by earlier versions only.
inline constexpr const char* ASSET_LIBRARY_READY = "ASSET_LIBRARY_READY";
inline constexpr const char* ASSET_EXTRACTION_STARTED = "ASSET_EXTRACTION_STARTED";
} // namespace project_status

// BackupReason
namespace backup_reason {
inline constexpr const char* INITIAL = "initial";
inline constexpr const char* BEFORE_SCHEMA_UPGRADE = "before_schema_upgrade";
inline constexpr const char* BEFORE_EPISODE_CANDIDATE_APPLY = "before_episode_candidate_apply";
inline constexpr const char* BEFORE_AI_EPISODE_REBALANCE = "before_ai_episode_rebalance";
inline constexpr const char* BEFORE_IMPORT_SCRIPT = "before_import_script";
inline constexpr const char* BEFORE_SCHEME_CHANGE = "before_scheme_change";
inline constexpr const char* BEFORE_RULE_DRAFT = "before_rule_draft";
} // namespace backup_reason

inline constexpr const char* MANUAL_IMPORT_MODEL = "manual-import";

// True for the statuses of a project whose storyboard stage has begun (they alone give resume step 7).
bool is_storyboard_status(const std::string& status);

// Project folders: creation, opening (backup, upgrade, recoveries), backups, the step-4 confirmation and
// the resume step.
class ProjectService {
public:
    static const std::array<const char*, 9> REQUIRED_DIRS;
    // The longest project name, in bytes: the longest file name made from it, step 6's
    // "{name}_{YYYYmmdd_HHMMSS}_客户简版方案.txt" written through a temporary sibling, then still fits in
    // a file name (255 bytes).
    static constexpr std::size_t MAX_NAME_BYTES = 199;
    static constexpr const char* NAME_TOO_LONG_MESSAGE =
        "项目名称过长：最多66个汉字或199个英文字符，请缩短后再创建。";

    // A recovery of a capability above the project store, run by open_project after the store's own, in
    // the order given. The code that wires the services together hands them in (make_project_service), so
    // that the store itself knows nothing of those capabilities. A recovery that throws fails the open.
    using Recovery = std::function<void(const ProjectContext&)>;

    ProjectService() = default;
    explicit ProjectService(std::vector<Recovery> recoveries);

    ProjectContext create_project(const std::filesystem::path& parent, const std::string& name,
                                  const std::string& customer_note = "") const;
    ProjectContext open_project(const std::filesystem::path& root) const;
    std::filesystem::path backup_database(const std::filesystem::path& root, const std::string& reason) const;
    void confirm_episode_plan(const ProjectContext& ctx) const;
    int get_resume_step(const ProjectContext& ctx) const;

    // The name a new project keeps: control characters (a pasted tab or line break) removed, white space at
    // both ends trimmed.
    static std::string entered_name(std::string_view name);
    // The folder name made from a project name (the project keeps the name as entered).
    static std::string _safe_dir_name(const std::string& name);
    // True when the plan notes carry the current quality-gate tag.
    static bool _episode_plan_passed_current_quality_gate(const std::string& planning_notes_json);

private:
    std::vector<Recovery> recoveries_;
};

// Tests make create_project fail after a named step ("folders", "database", "manifest", "dossier",
// "backup") to check that a failed creation takes back what it made. Empty in the program.
std::function<void(std::string_view step)>& create_project_step_hook_for_tests();

// A folder is a project folder when it holds both "manifest.json" and "project.db" as files.
bool is_project_folder(const std::filesystem::path& root);

} // namespace zorvan
