/*
 * Turns a project's approved episode scripts into story dossier revisions and decides how much of
 * the existing storyboard work survives. Publishing collects the newest script of each episode
 * into one ADAPTATION document, then, unless the same scripts were already published under the
 * current workspace, writes a PRODUCTION baseline and carries over the storyboards whose script is
 * unchanged. The query method runs the same helpers without writing, so its warning matches what
 * publishing would do; a change to the comparison in one path has to be made in the other. Helpers
 * work on the caller's open connection and hold pointers into JSON documents that the caller keeps
 * alive.
 */
#include "services/scripts/script_publisher.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/script_answer_reader.h"
#include "services/scripts/script_checks.h"
#include "services/scripts/script_duration_model.h"
#include "services/scripts/script_revision_store.h"
#include "services/scripts/script_text_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::member;
using script_rules::stripped;
using script_rules::text_form;

// Both public methods dereference the service without a check, so it must not be null.
ScriptPublisher::ScriptPublisher(std::shared_ptr<StoryDossierService> dossier)
    : dossier_(std::move(dossier)) {}

namespace {

// The record_type that tells a storyboard workspace from other PRODUCTION documents, such as the
// baseline written during publishing.
constexpr const char* STORYBOARD_WORKSPACE_RECORD = "STORYBOARD_ASSET_WORKSPACE";

// The documents that publishing a set of approved scripts writes.
struct ApprovedRecords {
    // Entries here hold the full text and scenes, and are what later publishing compares to find
    // changed episodes.
    Json adaptation;        // APPROVED_EPISODE_SCRIPTS
    Json baseline_episodes; // the episodes of APPROVED_SCRIPT_PRODUCTION_BASELINE
    // Starts true and is cleared by the first script that is not an import. It would stay true for
    // an empty list, but both callers refuse an empty list beforehand.
    bool all_imported = true;
    int count = 0;
};

// Each item must hold a script, and one that is not an import must also have a context profile id,
// because both optionals are dereferenced here. Callers ensure this by checking _is_approved on
// the whole list first. The order of the items becomes the order of the episodes in the documents.
ApprovedRecords approved_records(const std::vector<ScriptWorkspaceItem>& items) {
    ApprovedRecords out;
    Json episodes = Json::array();
    out.baseline_episodes = Json::array();
    for (const auto& item : items) {
        const auto& rev = *item.script;
        const bool imported = ScriptRevisionStore::is_manual_import(&rev);
        out.all_imported = out.all_imported && imported;
        Json scenes = json_text::loads_or(rev.scenes_json, Json::array());
        // Step 7 reads the full text where the stored scenes do not describe it: an imported
        // placeholder, or a text edited by hand after the scenes were written.
        if (imported ||
            ScriptRevisionStore::_render_script(item.episode.episode_index,
                                                Json{{"title", rev.script_title}, {"scenes", scenes}}) !=
                text::trim(rev.full_script_text)) {
            scenes = Json::array();
        }
        // Every field of this entry takes part in the comparison with earlier published scripts.
        // Adding, renaming or reformatting one makes unchanged episodes look changed, and their
        // storyboards then start again.
        episodes.push_back(Json{
            {"episode_index", item.episode.episode_index},
            {"episode_plan_id", item.episode.id},
            {"script_revision_id", rev.id},
            {"story_context_profile_id", imported ? std::string("MANUAL_IMPORT") : *item.context_profile_id},
            {"version_no", rev.version_no},
            {"title", rev.script_title},
            {"estimated_duration_seconds", rev.target_duration_seconds},
            {"full_script", rev.full_script_text},
            {"scenes", scenes},
            {"continuity_ledger", json_text::loads_or(rev.continuity_ledger_json, Json::object())},
            {"adaptation_changes", json_text::loads_or(rev.adaptation_changes_json, Json::array())}});
        // The baseline entry identifies the script and its length but leaves out text and scenes,
        // which stay in the ADAPTATION document it refers to.
        out.baseline_episodes.push_back(Json{{"episode_index", item.episode.episode_index},
                                             {"episode_plan_id", item.episode.id},
                                             {"script_revision_id", rev.id},
                                             {"version_no", rev.version_no},
                                             {"title", rev.script_title},
                                             {"estimated_duration_seconds", rev.target_duration_seconds}});
    }
    out.count = static_cast<int>(items.size());
    out.adaptation = Json{{"record_type", "APPROVED_EPISODE_SCRIPTS"},
                          {"rule_pack_id", EpisodeScriptConstants::RULE_PACK_ID},
                          {"episodes", std::move(episodes)}};
    return out;
}

// The active production document when it is a storyboard workspace, shared rather than copied; nullptr
// otherwise. A damaged stored workspace reads as none.
std::shared_ptr<const Json> active_workspace_in(db::Connection& c, const ProjectContext& ctx,
                                                const StoryDossierService& dossier) {
    const auto row = db::query_one<db::StoryDossier>(c, "WHERE project_id = ?", ctx.project_id);
    if (!row || !row->active_production_revision_id) {
        return nullptr;
    }
    // Stays null if the read throws, so callers have a single test for "no workspace".
    std::shared_ptr<const Json> content;
    try {
        content = dossier.get_revision_content_in(c, ctx, *row->active_production_revision_id);
    } catch (const Error&) {
        return nullptr;
    }
    if (!content || text_form(member(*content, "record_type")) != STORYBOARD_WORKSPACE_RECORD) {
        return nullptr;
    }
    return content;
}

// Compares with the id stored in the workspace itself, since the workspace may come from an older
// adaptation than the one now active.
bool built_on(const Json& workspace, const std::string& adaptation_id) {
    return text_form(member(workspace, "adaptation_revision_id")) == adaptation_id;
}

// An episode number that cannot be read becomes 0.
long long episode_number(const Json& record) {
    return py::read_int(member(record, "episode_index")).value_or(0);
}

// The approved-script entries of a record by episode.
std::map<long long, const Json*> entries_by_episode(const Json& adaptation) {
    // The values point into the adaptation passed in, so that document must outlive the map.
    std::map<long long, const Json*> out;
    const Json& episodes = member(adaptation, "episodes");
    if (episodes.is_array()) {
        for (const Json& entry : episodes) {
            // For a repeated episode number the first entry stays, because emplace does not
            // overwrite.
            out.emplace(episode_number(entry), &entry);
        }
    }
    return out;
}

// Which saved storyboard episodes the new approved scripts `adaptation` leave as they were made: an
// episode carries over when its entry (revision, text, scenes and ledger) is the one of the scripts the
// workspace was made on and it was made from that revision. Every other saved episode starts again.
StoryboardRestart plan_restart(db::Connection& c, const ProjectContext& ctx,
                               const StoryDossierService& dossier, const Json& workspace,
                               const Json& adaptation) {
    // Declared outside the try block because the map built from it below points into this document
    // until the comparison ends.
    std::shared_ptr<const Json> before;
    try {
        before =
            dossier.get_revision_content_in(c, ctx, text_form(member(workspace, "adaptation_revision_id")));
    } catch (const Error&) {
        // Scripts that cannot be read back carry nothing over.
    }
    const auto now = entries_by_episode(adaptation);
    const auto then = before ? entries_by_episode(*before) : std::map<long long, const Json*>();
    StoryboardRestart out;
    static const Json none = Json::array();
    const Json& episodes = member(workspace, "episodes").is_array() ? member(workspace, "episodes") : none;
    // With saved episodes 1, 2 and 3 and a new script revision for episode 2 alone, 1 and 3 go to
    // kept and 2 goes to restarted. An episode that has no entry in the new or the old scripts is
    // restarted too.
    for (const Json& episode : episodes) {
        if (!episode.is_object()) {
            continue;
        }
        const long long index = episode_number(episode);
        const auto new_entry = now.find(index);
        const auto old_entry = then.find(index);
        // Equal entries are not enough: the saved storyboard must also name that script revision,
        // or it was made from some other version of the text.
        const bool same = new_entry != now.end() && old_entry != then.end() &&
                          *new_entry->second == *old_entry->second &&
                          text_form(member(episode, "script_revision_id")) ==
                              text_form(member(*new_entry->second, "script_revision_id"));
        (same ? out.kept : out.restarted).push_back(index);
    }
    std::sort(out.kept.begin(), out.kept.end());
    std::sort(out.restarted.begin(), out.restarted.end());
    const std::set<long long> restarted(out.restarted.begin(), out.restarted.end());
    // With nothing carried over the dossier and its library go too: the next run builds them anew.
    out.lost = out.kept.empty() ? summarize_storyboard_work(workspace)
                                : summarize_set_aside_work(
                                      workspace, [&](long long index) { return restarted.count(index) > 0; });
    return out;
}

} // namespace

// Works in one read session and changes nothing. The result is empty when there is no workspace
// with user work in it, when the scripts are not all approved, when publishing would keep the
// workspace whole, or when the restarted episodes hold no work to lose.
std::optional<StoryboardRestart>
ScriptPublisher::storyboard_work_replaced_by_publishing(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path)
        .read([&](db::Connection& c) -> std::optional<StoryboardRestart> {
            const auto workspace = active_workspace_in(c, ctx, *dossier_);
            if (!workspace || !summarize_storyboard_work(*workspace).any()) {
                return std::nullopt;
            }
            const auto items = ScriptRevisionStore::_latest_in(c, ctx.project_id);
            if (items.empty() ||
                !std::all_of(items.begin(), items.end(), ScriptRevisionStore::_is_approved)) {
                return std::nullopt; // publishing refuses on its own
            }
            // Publishing reuses the active ADAPTATION revision when its document is the same (equal digests),
            // and keeps the workspace whole when that workspace was built on it.
            const Json adaptation = approved_records(items).adaptation;
            const auto dossier_row =
                db::query_one<db::StoryDossier>(c, "WHERE project_id = ?", ctx.project_id);
            const db::OptText active =
                dossier_row ? dossier_row->active_adaptation_revision_id : db::OptText();
            if (active) {
                const auto revision = db::get_by_id<db::StoryDossierRevision>(c, *active);
                // Mirrors the keep_workspace test in publish_approved_adaptation. There the reuse
                // shows in the returned revision id; here nothing is created, so the digest of the
                // would-be document stands in for it.
                if (revision && built_on(*workspace, *active) &&
                    revision->content_hash == dossier::content_digest(adaptation)) {
                    return std::nullopt;
                }
            }
            StoryboardRestart restart = plan_restart(c, ctx, *dossier_, *workspace, adaptation);
            // Episodes may have to restart without any user work in them, and that needs no
            // warning.
            if (!restart.lost.any()) {
                return std::nullopt;
            }
            return restart;
        });
}

// Refuses unless there is at least one episode and the newest script of each is approved. Apart
// from the ensure call, all reads and writes share one write session, in which the old state is
// captured before the first new revision is created. Returns the ADAPTATION revision, which may be
// the one that was already active.
db::StoryDossierRevision ScriptPublisher::publish_approved_adaptation(const ProjectContext& ctx) const {
    dossier_->ensure(ctx, false);
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        const auto items = ScriptRevisionStore::_latest_in(c, ctx.project_id);
        if (items.empty() || !std::all_of(items.begin(), items.end(), ScriptRevisionStore::_is_approved)) {
            throw ValueError("请先确认全部分集剧本。");
        }
        const ApprovedRecords records = approved_records(items);
        const int count = records.count;

        auto dossier_row = db::query_one<db::StoryDossier>(c, "WHERE project_id = ?", ctx.project_id);
        // Read before create_revision_in, because comparing this id with the returned one is how
        // reuse of the active revision is recognised.
        const db::OptText active_before =
            dossier_row ? dossier_row->active_adaptation_revision_id : db::OptText();
        // Taken before the new baseline is written, as the carry-over below still needs the old
        // workspace once another PRODUCTION document has taken its place.
        const auto workspace_before = active_workspace_in(c, ctx, *dossier_);
        db::StoryDossierRevision adaptation =
            dossier_->create_revision_in(c, ctx, "ADAPTATION", records.adaptation,
                                         fmt::format("确认{}集完整漫剧剧本", count), std::nullopt, true);

        // Publishing the same scripts again must not throw away step 7's workspace built on them.
        bool keep_workspace = false;
        // Equal ids mean the scripts did not change. The workspace must still have been built on
        // that revision; one made on earlier scripts goes through the comparison below.
        if (active_before && *active_before == adaptation.id) {
            keep_workspace = workspace_before && built_on(*workspace_before, adaptation.id);
        }
        if (!keep_workspace) {
            // The source type says imported only if all scripts are: nine imports and one
            // generated script give AI_ADAPTED_SCRIPT.
            const Json baseline =
                Json{{"record_type", "APPROVED_SCRIPT_PRODUCTION_BASELINE"},
                     {"source_type", records.all_imported ? "CUSTOMER_SCRIPT_IMPORT" : "AI_ADAPTED_SCRIPT"},
                     {"adaptation_revision_id", adaptation.id},
                     {"approval_status", "APPROVED"},
                     {"episode_count", count},
                     {"episodes", records.baseline_episodes},
                     {"downstream_basis",
                      Json::array({"CHARACTER_LOCATION_PROP_EXTRACTION", "STORYBOARD_PROMPT_GENERATION"})}};
            dossier_->create_revision_in(c, ctx, "PRODUCTION", baseline,
                                         fmt::format("{}{}集完整剧本建立为制作基准档案",
                                                     records.all_imported ? "将客户导入的" : "将已确认的",
                                                     count),
                                         std::vector<std::string>{adaptation.id}, true);
            // The storyboards of episodes whose script did not change carry over, with the dossier and
            // library their bindings refer to; only the changed episodes start again.
            if (workspace_before) {
                // Compares with the adaptation named inside the old workspace, not with
                // active_before, as the two can differ.
                const StoryboardRestart restart =
                    plan_restart(c, ctx, *dossier_, *workspace_before, records.adaptation);
                if (!restart.kept.empty()) {
                    const std::set<long long> kept(restart.kept.begin(), restart.kept.end());
                    // Written after the baseline so that the carried-over workspace is the later
                    // PRODUCTION document. It receives the new adaptation id, which a later
                    // publish of the same scripts checks with built_on.
                    dossier_->create_revision_in(
                        c, ctx, "PRODUCTION",
                        workspace_keeping(
                            *workspace_before, [&](long long index) { return kept.count(index) > 0; },
                            adaptation.id),
                        fmt::format("按新确认的剧本沿用{}集剧本未改动的分镜，{}集重新开始",
                                    restart.kept.size(), restart.restarted.size()),
                        std::vector<std::string>{adaptation.id}, true);
                }
            }
        }
        // Runs on both paths: pending impacts on these two layers count as settled even when
        // nothing but the same scripts was published again.
        db::execute(
            c,
            "UPDATE dossier_impacts SET status = 'RESOLVED', resolved_at = ? WHERE project_id = ? AND "
            "status = 'PENDING' AND target_layer_type IN ('ADAPTATION', 'PRODUCTION')",
            utcnow(), ctx.project_id);
        // With the workspace kept, the project may already be further along, so its status is not
        // set back to scripts approved.
        if (!keep_workspace) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                        std::string(project_status::SCRIPTS_APPROVED), ctx.project_id);
        }
        return adaptation;
    });
}

} // namespace zorvan
