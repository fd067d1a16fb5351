/*
 * Answers two yes-or-no questions about a project by counting its rows in one table. Each call
 * builds its own session factory from the context's database path; a count that yields no value is
 * taken as zero, hence false.
 */
#include "services/planning/stored_work_counts.h"

#include "db/mapping.h"
#include "db/session.h"

namespace zorvan {

bool has_episode_plans(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", ctx.project_id)
                   .value_or(0) > 0;
    });
}

bool has_episode_scripts(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::scalar_int(c, "SELECT COUNT(*) FROM episode_script_revisions WHERE project_id = ?",
                              ctx.project_id)
                   .value_or(0) > 0;
    });
}

} // namespace zorvan
