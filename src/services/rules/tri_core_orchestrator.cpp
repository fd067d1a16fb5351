/*
 * Keeps the ledger of core runs in the project's database and enforces which core may read,
 * publish or hand back what. prepare checks the dossier layers, fixes the rule pack and inserts a
 * PREPARED row; mark_running moves it to RUNNING; finish validates a result, publishes a dossier
 * revision where asked and closes the row. A RETURNED run can become the parent of a new run of
 * the core it names. recover_interrupted and withdraw set rows to FAILED directly, without the
 * dossier or rule-pack services, which are built on first need.
 */
#include "services/rules/tri_core_orchestrator.h"

#include "core/ids.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/rules/rule_pack_service.h"

#include <algorithm>

namespace zorvan {

// Closes every PREPARED or RUNNING run of the project, so it must not be called while one is still
// being worked on: that run's later finish would be refused as already ended.
int TriCoreOrchestrator::recover_interrupted(const ProjectContext& ctx) const {
    Json output = Json::object();
    output["error"] = "上次任务因软件关闭或连接中断而停止，可从未完成内容继续。";
    output["recoverable"] = true;
    const std::string output_text = json_text::dumps(output);
    const UtcTime now = utcnow(); // one time for every run closed by this call
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        return db::execute(
            c,
            "UPDATE core_runs SET status = 'FAILED', severity = 'RED', output_payload_json = ?, "
            "completed_at = ? WHERE project_id = ? AND status IN ('PREPARED', 'RUNNING')",
            output_text, now, ctx.project_id);
    });
}

// The status condition makes this a no-op for any run that is not COMPLETED. Only the run row
// changes: its output is replaced, while completed_at, output_revision_id and the revision itself
// stay as they were.
void TriCoreOrchestrator::withdraw(const ProjectContext& ctx, const std::string& run_id,
                                   const Json& output) const {
    const std::string output_text = json_text::dumps(output.is_object() ? output : Json::object());
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        return db::execute(c,
                           "UPDATE core_runs SET status = 'FAILED', severity = 'RED', output_payload_json = ? "
                           "WHERE id = ? AND project_id = ? AND status = 'COMPLETED'",
                           output_text, run_id, ctx.project_id);
    });
}

} // namespace zorvan

namespace zorvan {

namespace {

bool holds(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Every layer other than the first two falls through to the production label, so a new layer needs
// its own branch.
std::string layer_label(const std::string& layer) {
    if (layer == dossier::ORIGINAL) {
        return "原著事实";
    }
    if (layer == dossier::ADAPTATION) {
        return "改编有效版本";
    }
    return "制作状态";
}

// The project id is part of the condition, so a run id from another project is simply not found.
std::optional<db::CoreRun> find_run(db::Connection& c, const ProjectContext& ctx, const std::string& run_id) {
    return db::query_one<db::CoreRun>(c, "WHERE id = ? AND project_id = ?", run_id, ctx.project_id);
}

db::CoreRun require_run(db::Connection& c, const ProjectContext& ctx, const std::string& run_id) {
    auto run = find_run(c, ctx, run_id);
    if (!run) {
        throw ValueError("找不到三核任务。");
    }
    return *run;
}

// These two states must match the ones recover_interrupted closes; a further open state has to be
// added in both places.
bool is_open(const db::CoreRun& run) {
    return run.status == "PREPARED" || run.status == "RUNNING";
}

} // namespace

// Returns a pointer to a static profile that stays valid for the whole program, or nullptr for an
// unknown core type, which callers must check.
const core::CoreProfile* core::profile_of(const std::string& core_type) {
    // Each profile gives the rule pack, the layers that must be active, the one layer the core may
    // publish and the cores it may return to. The layers form a chain: the self check turns
    // ORIGINAL into ADAPTATION, asset extraction needs both and publishes PRODUCTION, and the
    // storyboard needs ADAPTATION and PRODUCTION. No core lists itself as a return target, which
    // TriCoreIssue::validate would reject.
    static const CoreProfile self_check{
        "novel_to_manga_self_check", {"ORIGINAL"}, "ADAPTATION", {"ASSET_EXTRACTION", "STORYBOARD"}};
    static const CoreProfile asset{
        "asset_extraction", {"ORIGINAL", "ADAPTATION"}, "PRODUCTION", {"SELF_CHECK"}};
    static const CoreProfile storyboard{"doubao_storyboard_10s",
                                        {"ADAPTATION", "PRODUCTION"},
                                        "PRODUCTION",
                                        {"SELF_CHECK", "ASSET_EXTRACTION"}};
    if (core_type == SELF_CHECK) {
        return &self_check;
    }
    if (core_type == ASSET_EXTRACTION) {
        return &asset;
    }
    if (core_type == STORYBOARD) {
        return &storyboard;
    }
    return nullptr;
}

// ---- issues -------------------------------------------------------------------------------------------

void TriCoreIssue::validate() const {
    // Source and target must both be known cores and differ; reason code and message must hold
    // more than blanks.
    if (!holds(core::CORE_TYPES, source_core)) {
        throw ValueError("三核问题的来源核心无效。");
    }
    if (!holds(core::CORE_TYPES, return_to)) {
        throw ValueError("三核问题的退回核心无效。");
    }
    if (source_core == return_to) {
        throw ValueError("三核问题不能退回给来源核心自身。");
    }
    if (text::trim(reason_code).empty() || text::trim(message).empty()) {
        throw ValueError("三核问题必须包含原因代码和说明。");
    }
}

// Validates first, so an incomplete issue throws ValueError instead of reaching a stored output.
Json TriCoreIssue::to_dict() const {
    validate();
    return Json{{"source_core", source_core}, {"return_to", return_to},         {"reason_code", reason_code},
                {"message", message},         {"episode_index", episode_index}, {"scene_id", scene_id},
                {"beat_id", beat_id},         {"entity_id", entity_id},         {"blocking", blocking}};
}

// Builds a structured issue from a plain return reason. The message is the trimmed reason, else
// the output's "issue" text, else a fixed sentence, so it is never empty. Unknown or identical
// cores still throw in the final validation.
TriCoreIssue TriCoreIssue::from_legacy(const std::string& source_core, const std::string& target_core,
                                       const std::string& reason, const Json& output) {
    const Json object = output.is_object() ? output : Json::object();
    TriCoreIssue issue;
    issue.source_core = source_core;
    issue.return_to = target_core;
    std::string code = json_text::member_text(object, "reason_code");
    issue.reason_code = text::trim(code.empty() ? "LEGACY_RETURN" : code);
    std::string message = text::trim(reason);
    if (message.empty()) {
        message = text::trim(json_text::member_text(object, "issue"));
    }
    issue.message = message.empty() ? "上游内容需要处理" : message;
    issue.episode_index = json_text::member(object, "episode_index");
    issue.scene_id = json_text::member(object, "scene_id");
    issue.beat_id = json_text::member(object, "beat_id");
    issue.entity_id = json_text::member(object, "entity_id");
    auto blocking = object.find("blocking");
    // Only a JSON true blocks; a missing member, 1 or "true" all give false.
    issue.blocking = blocking != object.end() && blocking->is_boolean() && blocking->get<bool>();
    issue.validate();
    return issue;
}

// ---- ledger -------------------------------------------------------------------------------------------

TriCoreOrchestrator::TriCoreOrchestrator(std::shared_ptr<StoryDossierService> dossier_service,
                                         std::shared_ptr<RulePackService> rule_pack_service)
    : dossier_service_(std::move(dossier_service)), rule_pack_service_(std::move(rule_pack_service)) {}

// The lock covers both the test and the construction, so two threads cannot each build a service.
// The member is never replaced once set, so the reference holds as long as the orchestrator lives.
StoryDossierService& TriCoreOrchestrator::dossier_service() {
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!dossier_service_) {
        dossier_service_ = std::make_shared<StoryDossierService>();
    }
    return *dossier_service_;
}

// Building this service can throw over a damaged rule key or missing secure storage. The pointer
// then stays empty and the next call tries again. Building it only here keeps finishing and
// recovery independent of rule-pack settings.
RulePackService& TriCoreOrchestrator::rule_pack_service() {
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!rule_pack_service_) {
        rule_pack_service_ = std::make_shared<RulePackService>();
    }
    return *rule_pack_service_;
}

// Everything that can fail on missing conditions or rule packs runs before the insert, so a failed
// preparation leaves no row behind. The returned object carries what the core needs to work:
// dossier revisions, instructions and task.
PreparedCoreRun TriCoreOrchestrator::prepare(const ProjectContext& ctx, const std::string& core_type,
                                             const std::string& task_name, const Json& task_payload,
                                             const std::optional<std::string>& parent_run_id,
                                             const std::optional<std::string>& rule_pack_id) {
    const core::CoreProfile* def = core::profile_of(core_type);
    if (!def) {
        throw ValueError("不支持的三核系统。");
    }
    const std::string name = text::trim(task_name);
    if (name.empty()) {
        throw ValueError("三核任务名称不能为空。");
    }

    DossierSnapshot snapshot = dossier_service().get_active_snapshot(ctx);
    std::vector<std::string> missing;
    // All missing layers are collected before throwing, so the user sees them in one message
    // instead of one per attempt.
    for (const auto& layer : def->required_layers) {
        if (!snapshot[layer]) {
            missing.push_back(layer_label(layer));
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) {
            joined += (joined.empty() ? "" : "、") + m;
        }
        throw ValueError("缺少运行条件：" + joined);
    }
    PreparedCoreRun prepared;
    Json revision_ids = Json::array();
    // Takes each active layer, not just the required ones, in the fixed LAYERS order. The same ids
    // are stored with the run, and finish passes them on as the sources of a published revision.
    for (const auto& layer : dossier::LAYERS) {
        if (const auto& active = snapshot[layer]) {
            prepared.dossier.emplace_back(layer, *active);
            revision_ids.push_back(active->revision_id);
        }
    }

    std::string pack_id = def->rule_pack;
    // An absent or empty id keeps the profile's pack. Only the storyboard core may choose another,
    // and only from its own list; any other core is refused even when it names its default pack.
    if (rule_pack_id && !rule_pack_id->empty()) {
        if (core_type != core::STORYBOARD || !holds(core::STORYBOARD_RULE_PACKS, *rule_pack_id)) {
            throw ValueError("当前核心不支持所选规则模式。");
        }
        pack_id = *rule_pack_id;
    }
    RulePackService& rules = rule_pack_service();
    // get_pack and load both follow the project's pin, so the recorded version and the
    // instructions belong together. They run before the write transaction opens because cloud mode
    // may have to contact the vendor service.
    Json entry = rules.get_pack(pack_id, ctx);
    std::string instructions = rules.load(pack_id, ctx);
    std::string version = json_text::member_text(entry, "version");
    if (version.empty()) {
        version = "unknown";
    }
    db::StoryDossier dossier_row = dossier_service().get(ctx);
    Json payload = task_payload.is_object() ? task_payload : Json::object();

    // The parent check and the insert share one transaction, so the parent's state cannot change
    // between them.
    db::CoreRun run = db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        int attempt = 1;
        if (parent_run_id && !parent_run_id->empty()) {
            auto parent = find_run(c, ctx, *parent_run_id);
            // A run may continue only from a RETURNED parent that named exactly this core; a
            // completed, failed or still open parent is refused.
            if (!parent || parent->status != "RETURNED" || parent->return_to_core.value_or("") != core_type) {
                throw ValueError("只有明确退回到当前核心的任务才能继续联动。");
            }
            // The count follows the chain of parents: a run without one is attempt 1, and a parent
            // at attempt 1 gives 2. The limit below stops cores from handing work back and forth
            // without end.
            attempt = parent->attempt_no + 1;
        }
        if (attempt > core::MAX_ATTEMPTS_PER_CORE) {
            throw ValueError("该核心已连续处理3次，需要用户确认后再继续。");
        }
        db::CoreRun row;
        row.id = new_id("RUN");
        row.project_id = ctx.project_id;
        row.dossier_id = dossier_row.id;
        row.core_type = core_type;
        row.rule_pack_id = pack_id;
        row.rule_pack_version = version;
        row.input_revision_ids_json = json_text::dumps(revision_ids);
        row.input_payload_json = json_text::dumps(
            Json{{"task_name", name}, {"task_payload", payload}, {"dossier_revision_ids", revision_ids}});
        if (parent_run_id && !parent_run_id->empty()) {
            row.parent_run_id = *parent_run_id;
        }
        row.status = "PREPARED";
        row.severity = "GREEN";
        row.attempt_no = attempt;
        db::insert(c, row);
        return row;
    });

    prepared.run_id = run.id;
    prepared.core_type = core_type;
    prepared.rule_pack_id = pack_id;
    prepared.rule_pack_version = version;
    prepared.instructions = std::move(instructions);
    prepared.task_name = name;
    prepared.task_payload = payload;
    return prepared;
}

// Only PREPARED can start, so a second call for the same run throws and started_at keeps its first
// value.
db::CoreRun TriCoreOrchestrator::mark_running(const ProjectContext& ctx, const std::string& run_id) {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::CoreRun run = require_run(c, ctx, run_id);
        if (run.status != "PREPARED") {
            throw ValueError("只有已准备的任务才能开始运行。");
        }
        run.status = "RUNNING";
        run.started_at = utcnow();
        db::update(c, run);
        return run;
    });
}

// Checks the result on its own first, then against the run's profile, and only then writes. A run
// may be finished straight from PREPARED; mark_running is not required.
db::CoreRun TriCoreOrchestrator::finish(const ProjectContext& ctx, const std::string& run_id,
                                        const CoreResult& result) {
    if (!holds(core::RESULT_STATUSES, result.status)) {
        throw ValueError("不支持的三核任务结果状态。");
    }
    if (!holds(core::SEVERITIES, result.severity)) {
        throw ValueError("不支持的问题等级。");
    }
    const bool returned = result.status == "RETURNED";
    if (returned) {
        if (text::trim(result.return_to_core).empty() || text::trim(result.return_reason).empty()) {
            throw ValueError("退回任务必须说明目标核心和原因。");
        }
        if (!core::profile_of(result.return_to_core)) {
            throw ValueError("不支持的三核系统。");
        }
    } else if (!result.return_to_core.empty() || !result.return_reason.empty()) {
        throw ValueError("只有退回任务可以指定返回核心。");
    }
    // A result waiting for the user must be RED; the other statuses may carry any known severity.
    if (result.status == "NEEDS_DECISION" && result.severity != "RED") {
        throw ValueError("需要用户决定的问题必须标记为红色。");
    }

    auto factory = db::make_session_factory(ctx.db_path);
    // An early read that lets a wrong run id, return target or layer fail before the write
    // transaction. It does not settle that the run is open; that is tested again inside.
    db::CoreRun run = factory.read([&](db::Connection& c) { return require_run(c, ctx, run_id); });
    if (!is_open(run)) {
        throw ValueError("该三核任务已经结束，不能重复提交结果。");
    }
    const core::CoreProfile* def = core::profile_of(run.core_type);
    // A run whose stored core type has no profile can neither return nor publish, but can still be
    // closed with another status.
    if (returned && (!def || !holds(def->return_targets, result.return_to_core))) {
        throw ValueError("当前核心不能退回到指定系统。");
    }
    if (!result.publish_layer.empty()) {
        if (result.status != "COMPLETED") {
            throw ValueError("只有成功完成的任务才能写入档案版本。");
        }
        if (!def || def->publish_layer != result.publish_layer) {
            throw ValueError("当前核心不能写入指定档案层。");
        }
    }

    Json output = result.output.is_object() ? result.output : Json::object();
    // Issues supplied by the core are kept as they are; one is derived from the return reason only
    // when the member is absent, so each returned run has the member in its output.
    if (returned && !output.contains("tri_core_issues")) {
        TriCoreIssue issue =
            TriCoreIssue::from_legacy(run.core_type, result.return_to_core, result.return_reason, output);
        output["tri_core_issues"] = Json::array({issue.to_dict()});
    }
    std::vector<std::string> sources;
    // An unreadable id list costs the revision its sources but does not block the result; ids that
    // are not strings are skipped.
    try {
        Json ids = json_text::loads(run.input_revision_ids_json);
        for (const auto& id : ids) {
            if (id.is_string()) {
                sources.push_back(id.get<std::string>());
            }
        }
    } catch (const std::exception&) {
        sources.clear();
    }
    StoryDossierService& dossier = dossier_service();

    // Publishing and closing share one transaction: a published result never stays recorded as an open
    // run, and a failed publication leaves the run open for the next recovery.
    return factory.write([&](db::Connection& c) {
        // Read again because another finish or a recovery may have closed the run since the first
        // read. All changes go into this fresh row, not the earlier copy.
        db::CoreRun current = require_run(c, ctx, run_id);
        if (!is_open(current)) {
            throw ValueError("该三核任务已经结束，不能重复提交结果。");
        }
        // Uses the caller's connection, so the revision and the run row are committed or rolled
        // back together. The published content is the same output stored on the run.
        if (!result.publish_layer.empty()) {
            db::StoryDossierRevision revision =
                dossier.create_revision_in(c, ctx, result.publish_layer, output, result.change_summary,
                                           sources, result.activate_revision, result.base_revision_id);
            current.output_revision_id = revision.id;
        }
        current.output_payload_json = json_text::dumps(output);
        current.status = result.status;
        current.severity = result.severity;
        if (returned) {
            current.return_to_core = result.return_to_core;
            current.return_reason = result.return_reason;
        }
        // Set for every result, including RETURNED and NEEDS_DECISION: it marks the end of this
        // run, and further work needs a new one.
        current.completed_at = utcnow();
        db::update(c, current);
        return current;
    });
}

} // namespace zorvan
