/*
 * Reads one episode's workspace row in a single read callback. It looks up the plan, then that
 * plan's script with the highest version number, then the script's context link, so the later
 * queries depend on ids found by the earlier ones.
 */
#include "services/scripts/episode_workspace_item.h"

#include "db/mapping.h"
#include "db/session.h"

namespace zorvan {

std::optional<ScriptWorkspaceItem> read_episode_workspace_item(const ProjectContext& ctx, int episode) {
    return db::make_session_factory(ctx.db_path)
        .read([&](db::Connection& c) -> std::optional<ScriptWorkspaceItem> {
            auto plans = db::query<db::EpisodePlan>(
                c, "WHERE project_id = ? AND episode_index = ? ORDER BY rowid", ctx.project_id, episode);
            // Two plans with the same index count like none, since nothing here tells which one is
            // meant.
            if (plans.size() != 1) {
                return std::nullopt;
            }
            ScriptWorkspaceItem item;
            item.episode = std::move(plans.front());
            item.script = db::query_one<db::EpisodeScriptRevision>(
                c, "WHERE project_id = ? AND episode_plan_id = ? ORDER BY version_no DESC LIMIT 1",
                ctx.project_id, item.episode.id);
            // An episode without a script is still returned, with its plan alone.
            if (item.script) {
                // The last link stored for the revision, as the full list takes it.
                const auto links = db::query<db::EpisodeScriptContextLink>(
                    c, "WHERE project_id = ? AND episode_script_revision_id = ?", ctx.project_id,
                    item.script->id);
                if (!links.empty()) {
                    item.context_profile_id = links.back().story_context_profile_id;
                }
            }
            return item;
        });
}

} // namespace zorvan
