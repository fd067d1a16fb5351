/*
 * Turns the stored episode plans into what the step-4 page shows: one table row per plan, a
 * summary line with its tone, and the flag that says whether the step may be confirmed. One pass
 * over the plans builds the rows and gathers totals, status flags and the distinct generation
 * routes; the wording is chosen afterwards from those flags. A plan's notes come from the matching
 * candidate episode when there is one and are otherwise parsed from the plan, where unreadable
 * notes count as empty instead of failing the view.
 */
#include "ui/planning/episode_plan_view.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/planning/episode_plan_support.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

namespace zorvan {

using planning_ui::EN_DASH;
using planning_ui::q;

namespace {

// Every plan must hold one of these statuses before the plans count as AI-balanced; a single other
// status makes the whole view not ready.
const std::set<std::string> AI_BALANCED_STATUSES = {"AI_BALANCED", "AI_BALANCED_COUNT_REVIEW",
                                                    "AI_BALANCED_WITH_FALLBACK",
                                                    "AI_BALANCED_WITH_BOUNDARY_FALLBACK"};
// Each of these three raises its own flag in of(), which changes the wording; the plain
// AI_BALANCED raises none.
constexpr const char* FIELD_FALLBACK = "AI_BALANCED_WITH_FALLBACK";
constexpr const char* BOUNDARY_FALLBACK = "AI_BALANCED_WITH_BOUNDARY_FALLBACK";
constexpr const char* COUNT_REVIEW = "AI_BALANCED_COUNT_REVIEW";

// The plan notes as a mapping; anything unreadable counts as empty.
Json notes_of(const db::EpisodePlan& plan) {
    if (plan.planning_notes_json.empty()) {
        return Json::object();
    }
    try {
        Json notes = json_text::loads(plan.planning_notes_json);
        // Valid JSON that is a list or a bare value is dropped too, so callers can look up keys
        // without checking the type.
        return notes.is_object() ? notes : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Trimmed so that stray blanks neither fail the quality gate comparison nor make one route look
// like two.
std::string trimmed_text(const Json& object, const char* key) {
    return text::trim(py::text_form(object, key));
}

} // namespace

const QString EpisodePlanView::TONE_REVIEW = QStringLiteral("font-weight: 700; color: #b36b00;");
const QString EpisodePlanView::TONE_GOOD = QStringLiteral("font-weight: 700; color: #167d32;");

// Minutes are not folded into hours: 3725 seconds give 62 and a rest of 5, shown as "62分05秒".
QString EpisodePlanView::format_total_time(long long seconds) {
    const long long minutes = seconds / 60;
    const long long rest = seconds % 60;
    if (rest != 0) {
        return QStringLiteral("%1分%2秒").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1分钟").arg(minutes);
}

QString EpisodePlanView::route_provider_label(const std::string& provider) {
    if (provider.empty()) {
        return QStringLiteral("未知线路");
    }
    // The catalogue name is used only for providers flagged for this page; an unknown or unflagged
    // one shows its raw identifier.
    const AiProvider* row = ai_provider(provider);
    return row && row->named_on_plan_page ? QString::fromUtf8(row->name) : q(provider);
}

EpisodePlanView EpisodePlanView::of(const std::vector<db::EpisodePlan>& plans) {
    return of(plans, nullptr);
}

EpisodePlanView EpisodePlanView::of(const std::vector<db::EpisodePlan>& plans, const Json* candidate) {
    // The map points into `candidate` and copies nothing, so it must not outlive this call; the
    // view keeps only text made from it.
    std::map<long long, const Json*> given;
    if (const Json* episodes =
            candidate != nullptr ? plan_support::find_member(*candidate, "episodes") : nullptr;
        episodes != nullptr && episodes->is_array()) {
        for (const Json& episode : *episodes) {
            const Json* notes = plan_support::find_member(episode, "planning_notes");
            if (notes != nullptr && notes->is_object()) {
                // emplace() keeps the first episode when an index occurs twice.
                given.emplace(plan_support::loose_int(episode, "episode_index"), notes);
            }
        }
    }
    EpisodePlanView view;
    view.rows.reserve(plans.size());
    long long total_seconds = 0;
    long long total_chars = 0;
    // An empty list starts both flags at false, so a project without plans is never ready and gets
    // the rule draft wording.
    bool ai_balanced = !plans.empty();
    bool gate_current = !plans.empty();
    bool field_fallback = false;
    bool boundary_fallback = false;
    bool count_review = false;
    std::vector<std::pair<std::string, std::string>> routes;
    for (const db::EpisodePlan& plan : plans) {
        QString chapters = QString::number(plan.source_start_chapter_index);
        // Chapters 3 to 5 read "3–5"; a plan within one chapter shows that number alone.
        if (plan.source_end_chapter_index != plan.source_start_chapter_index) {
            chapters += EN_DASH + QString::number(plan.source_end_chapter_index);
        }
        view.rows.push_back({QString::number(plan.episode_index), q(plan.episode_title),
                             QStringLiteral("约%1秒").arg(plan.planned_duration_seconds),
                             QStringLiteral("第%1章｜%2").arg(chapters, q(plan.source_chapter_title)),
                             QString::number(plan.source_char_count), q(plan.core_event),
                             q(plan.opening_hook), q(plan.ending_suspense), QStringLiteral("暂无优化提醒")});
        total_seconds += plan.planned_duration_seconds;
        total_chars += plan.source_char_count;
        const auto kept = given.find(plan.episode_index);
        // `parsed` has to outlive the reference below, which binds to it when the candidate gives
        // no notes for this episode. Otherwise parsing is skipped.
        const Json parsed = kept == given.end() ? notes_of(plan) : Json();
        const Json& notes = kept != given.end() ? *kept->second : parsed;
        ai_balanced = ai_balanced && AI_BALANCED_STATUSES.count(plan.plan_status) > 0;
        gate_current = gate_current && trimmed_text(notes, "quality_gate_version") ==
                                           EpisodePlanService::QUALITY_GATE_VERSION;
        field_fallback = field_fallback || plan.plan_status == FIELD_FALLBACK;
        boundary_fallback = boundary_fallback || plan.plan_status == BOUNDARY_FALLBACK;
        count_review = count_review || plan.plan_status == COUNT_REVIEW;
        std::pair<std::string, std::string> route{trimmed_text(notes, "generation_provider"),
                                                  trimmed_text(notes, "generation_model")};
        // A route is kept when either half is known, and the missing half gets an "unknown" text
        // later.
        if ((!route.first.empty() || !route.second.empty()) &&
            std::find(routes.begin(), routes.end(), route) == routes.end()) {
            routes.push_back(std::move(route));
        }
    }
    // Needs every plan to be AI-balanced and at least one to carry another gate version; a rule
    // draft is therefore never reported as outdated.
    const bool upgrade_required = ai_balanced && !gate_current;
    view.ready = ai_balanced && gate_current;

    QString mode;
    // An outdated gate outranks the fallback notices. Those depend on any single plan, so a rule
    // draft mixed with one fallback plan shows the fallback text while `ready` stays false.
    if (upgrade_required) {
        mode = QStringLiteral("旧版AI分集结果（需按当前事实语义规则重新生成）");
    } else if (boundary_fallback && field_fallback) {
        mode = QStringLiteral("已采用AI候选（含边界和原文安全兜底，请复核提示项）");
    } else if (boundary_fallback) {
        mode = QStringLiteral("已采用AI候选（含边界安全兜底，请复核提示项）");
    } else if (field_fallback) {
        mode = QStringLiteral("已采用AI候选（含原文安全兜底，请复核提示项）");
    } else if (view.ready) {
        mode = QStringLiteral("AI智能引擎剧情平衡规划");
    } else {
        mode = QStringLiteral("规则初稿（建议智能重新平衡）");
    }
    QString route_text;
    // With no known route the summary leaves this part out.
    if (routes.size() == 1) {
        const auto& [provider, model] = routes.front();
        route_text = QStringLiteral("｜本次线路：") + route_provider_label(provider) + QStringLiteral(" / ") +
                     (model.empty() ? QStringLiteral("未知模型") : q(model));
    } else if (routes.size() > 1) {
        route_text = QStringLiteral("｜本次结果包含多条生成线路，请重新生成后复核");
    }
    const QString count_text =
        count_review ? QStringLiteral("｜AI建议集数偏离客户目标，已标记为需复核") : QString();
    // The route text is appended after the arg() calls, so a percent sign in a model name cannot
    // be taken for a place marker.
    view.summary =
        QStringLiteral("已生成 %1 集｜参考总时长约 %2（不是硬性规定）｜%3｜覆盖原文约 %4 字｜授权检查通过")
            .arg(plans.size())
            .arg(format_total_time(total_seconds), mode, group_thousands(total_chars)) +
        route_text + count_text;
    // A count review alone adds its text to the summary but leaves the tone as it is.
    view.tone = field_fallback || boundary_fallback || upgrade_required ? TONE_REVIEW : TONE_GOOD;
    return view;
}

} // namespace zorvan
