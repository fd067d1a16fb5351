#include "services/planning/episode_plan_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/source/authorized_chapters.h"

#include <fmt/format.h>

namespace zorvan {

const std::array<const char*, 4> EpisodePlanService::STEP4_BLUEPRINT_CONTRACT_EXCLUDED_FIELDS = {
    "raw_request", "target_episode_count", "adopted_episode_count", "episode_duration_seconds"};

const Json& EpisodePlanService::AI_PLAN_SCHEMA() {
    static const Json schema = [] {
        const Json text_type = Json{{"type", "string"}};
        Json properties = Json::object();
        properties["episode_index"] = Json{{"type", "integer"}};
        properties["title"] = text_type;
        properties["start_unit"] = Json{{"type", "integer"}};
        properties["end_unit"] = Json{{"type", "integer"}};
        properties["units_covered"] = Json{{"type", "array"}, {"items", text_type}};
        properties["core_event"] = text_type;
        properties["opening_hook"] = text_type;
        properties["ending_suspense"] = text_type;
        properties["episode_goal"] = text_type;
        properties["core_conflict"] = text_type;
        properties["must_keep_events"] = Json{{"type", "array"}, {"items", text_type}};
        for (const char* key : {"character_state_change", "mid_escalation", "turning_point", "stage_result",
                                "handoff_to_next", "boundary_reason", "boundary_risk"}) {
            properties[key] = text_type;
        }
        Json required = Json::array();
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            if (it.key() != "units_covered") {
                required.push_back(it.key());
            }
        }
        Json episode = Json::object();
        episode["type"] = "object";
        episode["additionalProperties"] = false;
        episode["properties"] = std::move(properties);
        episode["required"] = std::move(required);
        Json root = Json::object();
        root["type"] = "object";
        root["additionalProperties"] = false;
        root["properties"] = Json{{"episodes", Json{{"type", "array"}, {"items", std::move(episode)}}}};
        root["required"] = Json::array({"episodes"});
        return root;
    }();
    return schema;
}

std::vector<db::EpisodePlan> EpisodePlanService::generate(const ProjectContext& ctx) const {
    db::AdaptationPlanSelection selection;
    std::vector<db::EpisodePlan> rows = db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto sel = db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        if (!sel) {
            throw ValueError("请先采纳一个改编方案。");
        }
        auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        if (!requirement) {
            throw ValueError("请先保存客户需求。");
        }
        AuthorizedChapters authorized = authorized_chapters(c, ctx.project_id);
        if (!authorized.document) {
            throw ValueError("请先导入小说。");
        }
        if (authorized.chapters.empty()) {
            throw ValueError("没有可用于分集规划的正式授权章节。");
        }
        const int n = sel->episode_count;
        if (n < 1) {
            throw ValueError("已选方案的集数无效。");
        }
        // A blank chapter gives no episode text; its count is the length of the text it holds.
        std::vector<db::SourceChapter> chapters;
        long long total = 0;
        for (auto& ch : authorized.chapters) {
            if (text::is_blank(ch.raw_text)) {
                continue;
            }
            ch.char_count = static_cast<int>(text::length(ch.raw_text));
            total += ch.char_count;
            chapters.push_back(std::move(ch));
        }
        const char* too_short = "授权正文过短，无法拆分为所选集数。";
        if (total < n) {
            throw ValueError(too_short);
        }
        const std::vector<RuleDraft> drafts = _build_drafts(chapters, n);
        for (const auto& d : drafts) {
            if (text::is_blank(d.text)) {
                throw ValueError(too_short);
            }
        }
        const std::vector<int> seconds = _allocate_planned_durations(drafts, &*sel, &*requirement);

        // The rule draft replaces every plan and, through the cascades, every script: keep a copy first.
        // The write lock is already ours, so the copy shows exactly what is about to go; a failed copy
        // fails the draft before anything is written.
        const bool has_plans =
            db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", ctx.project_id)
                .value_or(0) > 0;
        if (has_plans) {
            ProjectService().backup_database(ctx.root, backup_reason::BEFORE_RULE_DRAFT);
        }
        db::execute(c, "DELETE FROM episode_plans WHERE project_id = ?", ctx.project_id);

        std::vector<db::EpisodePlan> stored;
        for (std::size_t i = 0; i < drafts.size(); ++i) {
            const RuleDraft& d = drafts[i];
            db::EpisodePlan row;
            row.id = new_id("EP");
            row.project_id = ctx.project_id;
            row.selection_id = sel->id;
            row.episode_index = static_cast<int>(i) + 1;
            row.episode_title = d.title;
            row.source_start_chapter_index = d.start_chapter;
            row.source_end_chapter_index = d.end_chapter;
            row.source_chapter_title = d.chapter_title;
            row.source_start_offset = d.start_offset;
            row.source_end_offset = d.end_offset;
            row.source_char_count = static_cast<int>(text::length(d.text));
            row.planned_duration_seconds = seconds[i];
            row.core_event = _core_event(d.text);
            row.opening_hook = _opening_hook(d.text);
            row.ending_suspense = _ending_suspense(d.text);
            row.planning_notes_json = "{}";
            row.authorization_status = "AUTHORIZED";
            row.plan_status = "DRAFT";
            db::insert(c, row);
            stored.push_back(std::move(row));
        }
        db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                    std::string(project_status::EPISODE_PLAN_GENERATED), ctx.project_id);
        selection = *sel;
        return stored;
    });
    StoryDossierService().create_revision(ctx, dossier::ADAPTATION, _plan_record(selection, rows),
                                          fmt::format("生成{}集改编规划草稿", rows.size()));
    return rows;
}

std::vector<db::EpisodePlan> EpisodePlanService::list_episodes(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query<db::EpisodePlan>(c, "WHERE project_id = ? ORDER BY episode_index, rowid",
                                          ctx.project_id);
    });
}

Json EpisodePlanService::_plan_record(const db::AdaptationPlanSelection& selection,
                                      const std::vector<db::EpisodePlan>& rows,
                                      const std::optional<std::string>& candidate_id) {
    Json episodes = Json::array();
    for (const auto& r : rows) {
        Json e = Json::object();
        e["episode_id"] = r.id;
        e["episode_index"] = r.episode_index;
        e["title"] = r.episode_title;
        e["source_start_chapter"] = r.source_start_chapter_index;
        e["source_end_chapter"] = r.source_end_chapter_index;
        if (candidate_id) {
            e["source_start_offset"] = r.source_start_offset;
            e["source_end_offset"] = r.source_end_offset;
        }
        e["planned_duration_seconds"] = r.planned_duration_seconds;
        e["core_event"] = r.core_event;
        e["opening_hook"] = r.opening_hook;
        e["ending_suspense"] = r.ending_suspense;
        episodes.push_back(std::move(e));
    }
    Json record = Json::object();
    record["record_type"] = candidate_id ? AI_PLAN_RECORD_TYPE : DRAFT_RECORD_TYPE;
    record["selection_id"] = selection.id;
    record["approval_status"] = "DRAFT";
    if (candidate_id) {
        record["candidate_id"] = *candidate_id;
    }
    record["episodes"] = std::move(episodes);
    return record;
}

} // namespace zorvan
