/*
 * Keeps one database row per long job and moves it through its life: waiting, running, paused or
 * stopping, then ended or recoverable. A job is created, started, given progress with update and
 * closed with finish or fail. The methods that change a given task load its row inside one write
 * transaction and call db::update last, so a refused call stores nothing. start, pause and
 * request_stop share one transition helper, and latest and active share one query.
 * recover_interrupted changes the project's unfinished rows in a single statement instead.
 */
#include "services/project/workflow_task_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"

#include <algorithm>
#include <cmath>

namespace zorvan {

using db::Connection;
using db::WorkflowTask;
namespace wt = workflow_task;

namespace {

// Matches the project as well as the id, so a task of another project counts as not found. Callers
// run it inside their own write transaction, so the row they change is the row they read there.
WorkflowTask find_task(Connection& c, const ProjectContext& ctx, const std::string& task_id) {
    auto task = db::query_one<WorkflowTask>(c, "WHERE id = ? AND project_id = ?", task_id, ctx.project_id);
    if (!task) {
        throw ValueError("找不到任务记录。");
    }
    return *task;
}

// Drops the fraction before limiting to 0 to 100: 99.9 gives 99, -5 gives 0 and 250 gives 100.
// Limiting while the value is still a double keeps a huge one from overflowing the int.
int clamp_percent(double value) {
    const double whole = std::trunc(value);
    return static_cast<int>(std::clamp(whole, 0.0, 100.0));
}

// current × 100 / total, halves to the even neighbour.
double rounded_percent(long long current, long long total) {
    // Callers make sure that total is above 0. In the default rounding mode 1 of 8 is 12.5 and
    // gives 12, while 3 of 8 is 37.5 and gives 38.
    return std::nearbyint(static_cast<double>(current) * 100.0 / static_cast<double>(total));
}

// Trims before cutting, so leading blanks do not use up the limit. Blank text gives nothing rather
// than an empty summary.
std::optional<std::string> cut_summary(const std::string& text_in) {
    std::string s = text::left(text::trim(text_in), wt::ERROR_SUMMARY_LIMIT);
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

// The one transition rule of start, pause and request_stop.
WorkflowTask transition(const ProjectContext& ctx, const std::string& task_id,
                        const std::set<std::string>& allowed, const std::string& status,
                        const std::string& code, const std::string& label, bool mark_started) {
    // The status is checked on the row read in this transaction, not on a copy the caller holds,
    // which may be out of date.
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        WorkflowTask t = find_task(c, ctx, task_id);
        if (!allowed.count(t.status)) {
            throw ValueError("当前任务状态不支持此操作。");
        }
        t.status = status;
        t.stage_code = code;
        t.stage_label = label;
        // A task resumed after a pause or an interruption keeps its first start time.
        if (mark_started && !t.started_at) {
            t.started_at = utcnow();
        }
        db::update(c, t);
        return t;
    });
}

std::optional<WorkflowTask> newest(const ProjectContext& ctx, const std::optional<std::string>& task_type,
                                   bool active_only) {
    // The placeholders must stay in the order of the bound values: project id, then task type. The
    // status names are those of ACTIVE_STATUSES written out, so a change there has to be made here
    // too.
    std::string tail = "WHERE project_id = ?";
    if (active_only) {
        tail += " AND status IN ('PENDING', 'RUNNING', 'PAUSED', 'STOPPING')";
    }
    if (task_type) {
        tail += " AND task_type = ?";
    }
    // rowid settles ties between tasks with the same creation time.
    tail += " ORDER BY created_at DESC, rowid DESC LIMIT 1";
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        return task_type ? db::query_one<WorkflowTask>(c, tail, ctx.project_id, *task_type)
                         : db::query_one<WorkflowTask>(c, tail, ctx.project_id);
    });
}

} // namespace

// A blank type or name and a negative total are refused before the database is opened. A total of
// 0 is allowed; counts are then not checked against it.
WorkflowTask WorkflowTaskService::create(const ProjectContext& ctx, const std::string& task_type,
                                         const std::string& display_name, int total,
                                         const std::optional<Json>& resume_payload) const {
    const std::string type = text::trim(task_type);
    const std::string name = text::trim(display_name);
    if (type.empty() || name.empty()) {
        throw ValueError("任务类型和名称不能为空。");
    }
    if (total < 0) {
        throw ValueError("任务总数不能小于0。");
    }
    WorkflowTask t;
    t.id = new_id("TSK");
    t.project_id = ctx.project_id;
    t.task_type = type;
    t.display_name = name;
    t.status = wt::PENDING;
    t.stage_code = "WAITING";
    t.stage_label = "等待开始";
    t.total_count = total;
    t.resume_payload_json = json_text::dumps(resume_payload ? *resume_payload : Json::object());
    db::make_session_factory(ctx.db_path).write([&](Connection& c) { db::insert(c, t); });
    return t;
}

WorkflowTask WorkflowTaskService::start(const ProjectContext& ctx, const std::string& task_id,
                                        const std::string& stage_code, const std::string& stage_label) const {
    // Serves first starts and resumes alike. A running, stopping or ended task is refused.
    return transition(ctx, task_id, {wt::PENDING, wt::PAUSED, wt::RECOVERABLE}, wt::RUNNING, stage_code,
                      stage_label, true);
}

WorkflowTask WorkflowTaskService::pause(const ProjectContext& ctx, const std::string& task_id) const {
    return transition(ctx, task_id, {wt::RUNNING}, wt::PAUSED, "PAUSED", "已暂停，可继续", false);
}

WorkflowTask WorkflowTaskService::request_stop(const ProjectContext& ctx, const std::string& task_id) const {
    // This only records the request: STOPPING is not a final status, so update still takes
    // progress while the worker winds down, until finish closes the task.
    return transition(ctx, task_id, {wt::RUNNING, wt::PAUSED}, wt::STOPPING, "STOPPING",
                      "正在安全停止并保存已完成结果", false);
}

// Changes the values that are given and leaves the others as stored. The checks work on a local
// copy, so a negative failed count after a valid current count still leaves the row as it was.
WorkflowTask WorkflowTaskService::update(const ProjectContext& ctx, const std::string& task_id,
                                         const WorkflowTaskProgress& p) const {
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        WorkflowTask t = find_task(c, ctx, task_id);
        if (wt::FINAL_STATUSES.count(t.status)) {
            throw ValueError("已结束的任务不能更新进度。");
        }
        const std::pair<const std::optional<long long>*, int*> counts[] = {
            {&p.current_count, &t.current_count},
            {&p.total_count, &t.total_count},
            {&p.succeeded_count, &t.succeeded_count},
            {&p.failed_count, &t.failed_count},
        };
        for (const auto& [given, stored] : counts) {
            if (*given) {
                if (**given < 0) {
                    throw ValueError("任务进度不能小于0。");
                }
                *stored = static_cast<int>(**given);
            }
        }
        // Checked after merging, so a new current count is held against the new total when both
        // are given, else against the stored one.
        if (t.total_count > 0 && t.current_count > t.total_count) {
            throw ValueError("已完成数量不能超过任务总数。");
        }
        // A given percentage wins over the counts. Without one, 3 of 8 gives 38; with no total
        // either, the stored percentage stays.
        if (p.progress_percent) {
            t.progress_percent = clamp_percent(*p.progress_percent);
        } else if (t.total_count > 0) {
            t.progress_percent = clamp_percent(rounded_percent(t.current_count, t.total_count));
        }
        // An empty string counts as not given, so a stage cannot be blanked.
        if (p.stage_code && !p.stage_code->empty()) {
            t.stage_code = *p.stage_code;
        }
        if (p.stage_label && !p.stage_label->empty()) {
            t.stage_label = *p.stage_label;
        }
        db::update(c, t);
        return t;
    });
}

WorkflowTask WorkflowTaskService::finish(const ProjectContext& ctx, const std::string& task_id,
                                         const WorkflowTaskFinish& r) const {
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        WorkflowTask t = find_task(c, ctx, task_id);
        // Unlike update, a repeated finish does not throw: the first ending stands and is returned
        // unchanged.
        if (wt::FINAL_STATUSES.count(t.status)) {
            return t;
        }
        // The count never moves back: with 5 stored, 6 succeeded and 1 failed give 7; with 9
        // stored it stays 9.
        t.current_count = std::max(t.current_count, r.succeeded_count + r.failed_count);
        t.succeeded_count = r.succeeded_count;
        t.failed_count = r.failed_count;
        // Tested first, so a stopped run with failures ends as CANCELLED, not
        // COMPLETED_WITH_ERRORS. This branch leaves the stored error summary alone, while a
        // completion without failures clears it.
        if (r.cancelled) {
            t.status = wt::CANCELLED;
            t.stage_code = "CANCELLED";
            t.stage_label = "已停止，完成结果已保存";
        } else if (r.failed_count > 0) {
            t.status = wt::COMPLETED_WITH_ERRORS;
            t.stage_code = "DONE_WITH_ERRORS";
            t.stage_label = "已完成，部分内容可重试";
            t.error_summary = r.error_summary ? cut_summary(*r.error_summary) : std::nullopt;
        } else {
            t.status = wt::COMPLETED;
            t.stage_code = "DONE";
            t.stage_label = "已完成";
            t.error_summary.reset();
        }
        // Clamped as update does: the count of finished units may exceed the total.
        t.progress_percent =
            t.total_count > 0 ? clamp_percent(rounded_percent(t.current_count, t.total_count)) : 100;
        t.completed_at = utcnow();
        db::update(c, t);
        return t;
    });
}

// Counts and percentage keep their last stored values, so the row still shows how far the job got.
// The current status is not looked at.
WorkflowTask WorkflowTaskService::fail(const ProjectContext& ctx, const std::string& task_id,
                                       const std::string& message) const {
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        WorkflowTask t = find_task(c, ctx, task_id);
        t.status = wt::FAILED;
        t.stage_code = "FAILED";
        t.stage_label = "任务未完成，可以重新尝试";
        t.error_summary = text::left(text::trim(message), wt::ERROR_SUMMARY_LIMIT);
        t.completed_at = utcnow();
        db::update(c, t);
        return t;
    });
}

// Turns unfinished tasks into RECOVERABLE ones, which start accepts. The statement cannot tell a
// dead job from a live one, so it has to run before the project has workers.
int WorkflowTaskService::recover_interrupted(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        return db::execute(c,
                           "UPDATE workflow_tasks SET status = 'RECOVERABLE', stage_code = 'RECOVERABLE', "
                           "stage_label = ?, updated_at = ? "
                           "WHERE project_id = ? AND status IN ('PENDING', 'RUNNING', 'PAUSED', 'STOPPING')",
                           std::string("上次任务已中断，可从未完成内容继续"), utcnow(), ctx.project_id);
    });
}

std::optional<WorkflowTask> WorkflowTaskService::latest(const ProjectContext& ctx,
                                                        const std::optional<std::string>& task_type) const {
    return newest(ctx, task_type, false);
}

std::optional<WorkflowTask> WorkflowTaskService::active(const ProjectContext& ctx,
                                                        const std::optional<std::string>& task_type) const {
    return newest(ctx, task_type, true);
}

} // namespace zorvan
