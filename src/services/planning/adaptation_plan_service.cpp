/*
 * Derives three adaptation schemes from a project's stored assessment and requirement, and records
 * the one that is adopted. Listing and adopting both compute the schemes afresh, so a scheme code
 * is resolved against the rows as they stand at that moment. Adoption replaces the project's
 * selection and updates its status inside one write callback. Only then are the decision revision
 * and the blueprint produced, because the blueprint is composed from the adopted scheme.
 */
#include "services/planning/adaptation_plan_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"

namespace zorvan {

namespace {

// Throws ValueError when the assessment or the requirement is missing, checking the assessment
// first. assessment_out is filled only on a normal return, so a caller that gets options back may
// dereference it.
std::vector<PlanOption> options_in(db::Connection& c, const std::string& project_id,
                                   std::optional<db::AdaptationAssessment>* assessment_out = nullptr) {
    auto assessment = db::query_one<db::AdaptationAssessment>(c, "WHERE project_id = ?", project_id);
    auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", project_id);
    if (!assessment) {
        throw ValueError("请先完成改编方案评估。");
    }
    if (!requirement) {
        throw ValueError("请先保存客户需求。");
    }
    const auto& a = *assessment;
    const int seconds = requirement->episode_duration_seconds;
    // The total is the episode count times the required seconds per episode: 60 episodes of 90
    // seconds give 5400.
    auto option = [&](const char* code, const char* title, int count, std::string label, std::string risk,
                      const char* rationale) {
        return PlanOption{code,     title, count, seconds, count * seconds, std::move(label), std::move(risk),
                          rationale};
    };
    std::vector<PlanOption> out;
    // Only full authorisation coverage rates LOW; 99 percent already gives MEDIUM.
    out.push_back(option("A", "高保留推荐方案", a.recommended_episode_count, "高剧情保留",
                         a.authorization_coverage_percent == 100 ? "LOW" : "MEDIUM",
                         "采用系统建议中心值，优先保持主要情节、人物关系和关键转折。"));
    // When the recommended range's minimum equals its central value, this scheme has as many
    // episodes as A and is rated LOW.
    out.push_back(option("B", "适度压缩方案", a.recommended_min_episodes, "适度压缩",
                         a.recommended_min_episodes == a.recommended_episode_count ? "LOW" : "MEDIUM",
                         "采用建议区间下限，合并次要场景，但保留主线因果与核心爽点。"));
    out.push_back(option("C", "客户目标方案", a.target_episode_count,
                         AdaptationPlanService::compression_label_for(a.target_to_recommended_percent),
                         a.risk_level, "尊重客户当前目标；若低于建议区间，需要明确删减支线和部分铺垫。"));
    // The move comes last because `a` refers into this optional and the options above read their
    // figures through it.
    if (assessment_out) {
        *assessment_out = std::move(assessment);
    }
    return out;
}

} // namespace

// Takes the target as a percentage of the recommended count. Both ends of the balanced band are
// inclusive: 84 is still a marked compression, 85 and 115 are balanced, and 116 is an expansion.
std::string AdaptationPlanService::compression_label_for(int percent) {
    if (percent < 60) {
        return "强压缩";
    }
    if (percent < 85) {
        return "明显压缩";
    }
    if (percent <= 115) {
        return "均衡改编";
    }
    return "扩展型";
}

std::vector<PlanOption> AdaptationPlanService::list_options(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return options_in(c, ctx.project_id);
    });
}

db::AdaptationPlanSelection AdaptationPlanService::select(const ProjectContext& ctx,
                                                          const std::string& scheme_code) const {
    db::AdaptationPlanSelection row = db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        std::optional<db::AdaptationAssessment> assessment;
        const auto options = options_in(c, ctx.project_id, &assessment);
        const PlanOption* chosen = nullptr;
        for (const auto& o : options) {
            if (o.scheme_code == scheme_code) {
                chosen = &o;
            }
        }
        // An unknown code is rejected before the first write, so the previous selection and its
        // episode plans stay as they were.
        if (!chosen) {
            throw ValueError("方案编号无效。");
        }
        auto existing = db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        // A first adoption has no earlier row and so counts as no change; adopting the same code
        // again also skips the deletion below.
        const bool scheme_changes = existing && existing->scheme_code != chosen->scheme_code;
        if (scheme_changes) {
            // Changing the scheme deletes every episode plan and, through the cascades, every script:
            // keep a copy first. The write lock is already ours, so the copy shows exactly what is
            // about to be removed; a failed copy fails the adoption before anything is written.
            const bool has_plans =
                db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", ctx.project_id)
                    .value_or(0) > 0;
            if (has_plans) {
                ProjectService().backup_database(ctx.root, backup_reason::BEFORE_SCHEME_CHANGE);
            }
            db::execute(c, "DELETE FROM episode_plans WHERE project_id = ?", ctx.project_id);
        }
        // Starting from the existing row keeps its id and project_id, so the update rewrites that
        // row and a project does not gather several selections.
        db::AdaptationPlanSelection sel = existing ? *existing : db::AdaptationPlanSelection{};
        sel.assessment_id = assessment->id;
        sel.scheme_code = chosen->scheme_code;
        sel.target_episode_count = chosen->episode_count;
        sel.episode_count = chosen->episode_count;
        sel.episode_duration_seconds = chosen->episode_duration_seconds;
        sel.total_duration_seconds = chosen->total_duration_seconds;
        sel.compression_label = chosen->compression_label;
        sel.risk_level = chosen->risk_level;
        sel.rationale = chosen->rationale;
        if (existing) {
            db::update(c, sel);
        } else {
            sel.id = new_id("PLAN");
            sel.project_id = ctx.project_id;
            db::insert(c, sel);
        }
        db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                    std::string(project_status::ADAPTATION_PLAN_SELECTED), ctx.project_id);
        return sel;
    });
    // Runs after the write callback has returned, using the row it handed back. If this step or
    // the blueprint build throws, the caller gets no row even though the callback has completed.
    StoryDossierService().create_revision(ctx, dossier::ADAPTATION, decision_record(row),
                                          "选择" + row.scheme_code + "改编方案");
    AdaptationBlueprintService().build(ctx);
    return row;
}

// Returns an empty optional until a scheme has been adopted.
std::optional<db::AdaptationPlanSelection>
AdaptationPlanService::get_selection(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
    });
}

Json AdaptationPlanService::decision_record(const db::AdaptationPlanSelection& s) {
    Json r = Json::object();
    r["record_type"] = DECISION_RECORD_TYPE;
    r["selection_id"] = s.id;
    r["scheme_code"] = s.scheme_code;
    r["target_episode_count"] = s.target_episode_count;
    r["episode_count"] = s.episode_count;
    r["episode_duration_seconds"] = s.episode_duration_seconds;
    r["total_duration_seconds"] = s.total_duration_seconds;
    r["compression_label"] = s.compression_label;
    r["risk_level"] = s.risk_level;
    r["rationale"] = s.rationale;
    // Fixed for each record: adopting a scheme does not approve any script.
    r["approval_status"] = "PLAN_SELECTED_NOT_SCRIPT_APPROVED";
    return r;
}

} // namespace zorvan
