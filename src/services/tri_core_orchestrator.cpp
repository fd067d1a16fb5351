/*
 * Closes a project's unfinished core runs with one database update that stores the same
 * recoverable failure note in each of them.
 */
#include "services/tri_core_orchestrator.h"

#include "core/json.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "db/session.h"

namespace zorvan {

int TriCoreOrchestrator::recover_interrupted(const ProjectContext& ctx) const {
    Json output = Json::object();
    output["error"] = "上次任务因软件关闭或连接中断而停止，可从未完成内容继续。";
    output["recoverable"] = true;
    const std::string output_text = json_text::dumps(output);
    const UtcTime now = utcnow(); // one time for every run closed by this call
    // The status filter leaves finished runs untouched, so calling this again with no new run
    // matches no row and returns 0.
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        return db::execute(
            c,
            "UPDATE core_runs SET status = 'FAILED', severity = 'RED', output_payload_json = ?, "
            "completed_at = ? WHERE project_id = ? AND status IN ('PREPARED', 'RUNNING')",
            output_text, now, ctx.project_id);
    });
}

} // namespace zorvan
