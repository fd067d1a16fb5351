#pragma once

// Script versions of step 5: listing, review, hand edits, import of a customer's scripts, publishing
// into the story dossier, the plan-imbalance finder and the relabelling of saved findings.

#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_script_records.h"
#include "services/scripts/episode_seed_v3.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class ScriptRevisionStore {
public:
    // ---- versions, review and import -------------------------------------------------
    std::vector<ScriptWorkspaceItem> list_latest(const ProjectContext& ctx) const;
    std::optional<db::EpisodeScriptRevision> get_latest(const ProjectContext& ctx,
                                                        const std::string& episode_plan_id) const;
    db::EpisodeScriptRevision approve(const ProjectContext& ctx, const std::string& revision_id) const;
    db::EpisodeScriptRevision mark_needs_revision(const ProjectContext& ctx,
                                                  const std::string& revision_id) const;
    // The hand-edited text replaces the text of `revision_id`, the version it was typed on; refused
    // when a newer version of the episode exists (the text would otherwise land on a version the user
    // did not see).
    db::EpisodeScriptRevision save_manual_text(const ProjectContext& ctx, const std::string& revision_id,
                                               const std::string& full_script_text) const;
    // The hand-edited text as a new version on top of `revision_id`, the newest version, which stays in
    // the history as it is (with its context link copied, so that the new version can be approved);
    // refused like save_manual_text when a still newer version exists or the episode awaits a redo.
    db::EpisodeScriptRevision save_manual_version(const ProjectContext& ctx, const std::string& revision_id,
                                                  const std::string& full_script_text) const;
    std::vector<db::EpisodeScriptRevision>
    import_existing_script_file(const ProjectContext& ctx, const std::filesystem::path& file_path,
                                std::optional<int> fallback_episode_index = std::nullopt) const;
    std::vector<db::EpisodeScriptRevision>
    import_existing_scripts(const ProjectContext& ctx, const std::string& text,
                            const std::string& source_name = "已有剧本.txt",
                            std::optional<int> fallback_episode_index = std::nullopt) const;
    static bool is_manual_import(const db::EpisodeScriptRevision* revision);
    static ScriptReviewFields review_fields(const db::EpisodeScriptRevision& revision);
    // The message of the retryable failure that the last batch noted on the plan ("" when the note has
    // none), or nothing without such a note.
    static std::optional<std::string> retryable_failure(const db::EpisodePlan& plan);
    int approve_all_safe(const ProjectContext& ctx) const;
    std::vector<EpisodePlanImbalance> detect_episode_plan_imbalance(const ProjectContext& ctx) const;
    int recalibrate_saved_evidence_checks(const ProjectContext& ctx) const;
    int recalibrate_saved_quality_advisories(const ProjectContext& ctx) const;
    void record_generation_failure(const ProjectContext& ctx, int episode_index,
                                   const std::string& message) const;
    db::EpisodeScriptRevision _save(const ProjectContext& ctx, const db::EpisodePlan& episode,
                                    const std::string& model, const std::string& rule_version,
                                    int duration_seconds, const std::string& story_context_profile_id,
                                    const Json& result) const;
    static std::string _render_script(int episode_index, const Json& result);
    static db::EpisodeScriptRevision _get_revision(db::Connection& conn, const std::string& project_id,
                                                   const std::string& revision_id);
    // Sections of an imported text by episode number (the longest of each number).
    static std::map<int, std::string> _split_imported_scripts(const std::string& text);
    // The episode's source passage; offsets are clipped to their chapters.
    static std::string _slice_source(const std::vector<db::SourceChapter>& chapters,
                                     const db::EpisodePlan& plan);

    // The newest version of every episode, and whether a row counts as approved for publishing.
    static std::vector<ScriptWorkspaceItem> _latest_in(db::Connection& c, const std::string& project_id);
    static bool _is_approved(const ScriptWorkspaceItem& item);
};

} // namespace zorvan
