/*
 * Converts an amount of authorised text into a range of episode counts and grades the client's
 * target against that range. The estimator is plain arithmetic: plot retention picks a pair of
 * reading rates, three factors scale them, and the text length divided by the scaled rates gives
 * the episodes. The assessment runs inside one write callback that loads the requirement and the
 * source, checks them, calls the estimator, raises the risk level step by step and finally stores
 * the outcome if it differs from the saved row.
 */
#include "services/planning/adaptation_analysis_service.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/source/authorized_chapters.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <tuple>

namespace zorvan {

namespace {

// Halves go to the even neighbour.
int clamp_int(long long value) {
    // A value beyond the range of int ends at the nearest limit instead of wrapping round.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

} // namespace

// Keeping less of the plot lets a finished minute absorb more source text, so the pair grows from
// HIGH to LOW and the episode count shrinks accordingly.
std::pair<int, int> AdaptationCapacityEstimator::retention_capacity(std::string_view plot_retention) {
    if (plot_retention == "MEDIUM") {
        return {370, 500};
    }
    if (plot_retention == "LOW") {
        return {460, 620};
    }
    return {315, 405};
}

// Scales the characters per minute: below 1.0 a minute holds less source and the same text spreads
// over more episodes. EXPANSION by itself takes the HIGH pair from 315 and 405 to 246 and 316.
double AdaptationCapacityEstimator::adaptation_factor(std::string_view adaptation_type) {
    if (adaptation_type == "EQUIVALENT") {
        return 0.92;
    }
    if (adaptation_type == "EXPANSION") {
        return 0.78;
    }
    if (adaptation_type == "HYBRID") {
        return 0.88;
    }
    return 1.0; // COMPRESSION and anything unknown
}

double AdaptationCapacityEstimator::pacing_factor(std::string_view pacing) {
    if (pacing == "FAST") {
        return 1.03;
    }
    if (pacing == "SLOW") {
        return 0.9;
    }
    return 1.0;
}

double AdaptationCapacityEstimator::narration_factor(std::string_view narration_level) {
    if (narration_level == "NONE") {
        return 0.88;
    }
    if (narration_level == "LOW") {
        return 0.97;
    }
    if (narration_level == "HIGH") {
        return 1.05;
    }
    return 1.0;
}

// With the default options, 100000 characters and 90 seconds, the factor is 1.0 × 1.03 × 0.97 =
// 0.9991 and the rates stay at 315 and 405. An episode lasts 1.5 minutes, so the range runs from
// ceil(100000 / 607.5) = 165 to ceil(100000 / 472.5) = 212 episodes, with 189 recommended.
CapacityEstimate AdaptationCapacityEstimator::estimate(long long source_chars, long long episode_seconds,
                                                       std::string_view adaptation_type,
                                                       std::string_view plot_retention,
                                                       std::string_view pacing,
                                                       std::string_view narration_level) {
    const double source = static_cast<double>(std::max(1LL, source_chars));
    const long long seconds = std::max(15LL, episode_seconds);
    const auto [base_lower, base_upper] = retention_capacity(plot_retention);
    const double factor =
        adaptation_factor(adaptation_type) * pacing_factor(pacing) * narration_factor(narration_level);
    // Both rates are at least 1 and the upper one is not below the lower, which keeps the
    // divisions below defined and the episode range in order.
    const long long lower = std::max(1LL, py::round_half_even(base_lower * factor));
    const long long upper = std::max(lower, py::round_half_even(base_upper * factor));

    const double d = static_cast<double>(seconds) / 60.0;
    // The rates cross over here: the upper rate packs more text into an episode and so gives the
    // smaller count.
    const long long min_episodes =
        std::max(1LL, static_cast<long long>(std::ceil(source / (static_cast<double>(upper) * d))));
    const long long max_episodes =
        std::max(min_episodes, static_cast<long long>(std::ceil(source / (static_cast<double>(lower) * d))));
    // The added 1 rounds the midpoint up: (165 + 212 + 1) / 2 = 189.
    const long long recommended = (min_episodes + max_episodes + 1) / 2;
    // Part minutes count as whole ones: 165 episodes of 90 seconds are 247.5 minutes and become
    // 248.
    auto minutes = [&](long long episodes) {
        return std::max(1LL,
                        static_cast<long long>(std::ceil(static_cast<double>(episodes * seconds) / 60.0)));
    };
    return {clamp_int(min_episodes),
            clamp_int(recommended),
            clamp_int(max_episodes),
            clamp_int(minutes(min_episodes)),
            clamp_int(minutes(recommended)),
            clamp_int(minutes(max_episodes)),
            clamp_int(lower),
            clamp_int(upper)};
}

AssessmentResult AdaptationAnalysisService::assess(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        const auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        const AuthorizedChapters source = authorized_chapters(c, ctx.project_id);
        // The order of these checks decides which message appears when several things are missing.
        // They come before the first write, so a failed assessment leaves the stored row as it
        // was.
        if (!requirement) {
            throw ValueError("请先保存客户需求。");
        }
        if (!source.document) {
            throw ValueError("请先导入小说。");
        }
        if (source.ranges.empty()) {
            throw ValueError("没有可正式改编的授权章节。");
        }
        // Summed in 64 bits and clamped when it is stored as an int, so many long chapters do not
        // overflow the total.
        long long authorized_chars = 0;
        for (const auto& ch : source.chapters) {
            authorized_chars += ch.char_count;
        }
        if (authorized_chars <= 0) {
            throw ValueError("授权范围内没有可分析的正文。");
        }

        const db::Requirement& req = *requirement;
        const CapacityEstimate est = AdaptationCapacityEstimator::estimate(
            authorized_chars, req.episode_duration_seconds, req.adaptation_type, req.plot_retention,
            req.pacing, req.narration_level);
        AssessmentResult r;
        r.authorized_char_count = clamp_int(authorized_chars);
        r.authorized_chapter_count = static_cast<int>(source.chapters.size());
        // The divisor is held at 1 or more, so a document with a recorded length of 0 causes no
        // division by zero.
        r.authorization_coverage_percent = clamp_int(py::round_half_even(
            static_cast<double>(authorized_chars) / std::max(1, source.document->total_chars) * 100));
        r.target_episode_count = req.estimated_episode_count;
        r.recommended_episode_count = est.recommended_episodes;
        r.recommended_min_episodes = est.min_episodes;
        r.recommended_max_episodes = est.max_episodes;
        // Uses the middle of the two rates: (315 + 405) / 2 × 90 / 60 = 540 characters for a
        // 90-second episode.
        r.source_chars_per_episode = clamp_int(std::max(
            1LL, py::round_half_even((est.lower_source_chars_per_minute + est.upper_source_chars_per_minute) /
                                     2.0 * req.episode_duration_seconds / 60)));
        // The recommended count is at least 1, so it can serve as a divisor. A target of 150
        // against 189 recommended gives 79.
        r.target_to_recommended_percent = clamp_int(py::round_half_even(
            static_cast<double>(r.target_episode_count) / est.recommended_episodes * 100));

        const int target = r.target_episode_count;
        // The level starts at LOW and the tests below can only raise it. For a range of 165 to
        // 212, a target of 150 gives HIGH, 189 stays LOW, and 230 gives MEDIUM if expansion is
        // allowed and HIGH if not.
        std::string level = "LOW";
        if (target < est.min_episodes) {
            level = "HIGH";
            r.risks.push_back(
                fmt::format("目标 {} 集低于建议下限 {} 集，剧情需要明显压缩。", target, est.min_episodes));
            r.suggestions.push_back(fmt::format("优先把目标调整到 {}–{} 集，或降低剧情保留程度。",
                                                est.min_episodes, est.max_episodes));
        } else if (target > est.max_episodes) {
            level = "MEDIUM";
            r.risks.push_back(fmt::format("目标 {} 集高于建议上限 {} 集，可能出现注水或节奏偏慢。", target,
                                          est.max_episodes));
            if (req.expansion_allowed) {
                r.suggestions.push_back("可使用安全扩展补足支线，但不要改变核心人物和因果关系。");
            } else {
                r.risks.push_back("当前未允许安全扩展，额外集数缺少可靠素材来源。");
                level = "HIGH";
                r.suggestions.push_back("缩短目标集数，或由客户明确授权安全扩展。");
            }
        } else {
            r.suggestions.push_back("目标集数处于建议区间，可进入分集规划。");
        }
        if (r.authorization_coverage_percent < 100) {
            r.risks.push_back(
                fmt::format("正式改编授权只覆盖约 {}% 的小说内容。", r.authorization_coverage_percent));
            r.suggestions.push_back("分集规划必须限制在已授权章节内，未授权内容不得进入正式剧本。");
            // Partial coverage lifts LOW to MEDIUM; a level already raised by the episode count
            // stays.
            if (level == "LOW") {
                level = "MEDIUM";
            }
        }
        if (req.plot_retention == "HIGH" && r.target_to_recommended_percent < 80) {
            r.risks.push_back("“高剧情保留”与当前目标集数存在冲突。");
            level = "HIGH";
        }
        r.risk_level = level;
        r.summary =
            fmt::format("授权正文约 {} 字、{} 章；按当前参数建议 {}–{} 集，中心值 {} 集。客户目标为 {} 集。",
                        text::group_thousands(authorized_chars), r.authorized_chapter_count, est.min_episodes,
                        est.max_episodes, est.recommended_episodes, target);

        auto existing = db::query_one<db::AdaptationAssessment>(c, "WHERE project_id = ?", ctx.project_id);
        // Starting from the stored row keeps its id and project_id, which the update path does not
        // assign again.
        db::AdaptationAssessment row = existing ? *existing : db::AdaptationAssessment{};
        row.requirement_id = req.id;
        row.source_document_id = source.document->id;
        row.authorized_char_count = r.authorized_char_count;
        row.authorized_chapter_count = r.authorized_chapter_count;
        row.authorization_coverage_percent = r.authorization_coverage_percent;
        row.target_episode_count = r.target_episode_count;
        row.recommended_episode_count = r.recommended_episode_count;
        row.recommended_min_episodes = r.recommended_min_episodes;
        row.recommended_max_episodes = r.recommended_max_episodes;
        row.source_chars_per_episode = r.source_chars_per_episode;
        row.target_to_recommended_percent = r.target_to_recommended_percent;
        row.risk_level = r.risk_level;
        row.summary = r.summary;
        row.risks_json = json_text::dumps(Json(r.risks));
        row.suggestions_json = json_text::dumps(Json(r.suggestions));
        row.calculation_version = CALCULATION_VERSION;
        // Lists the columns assigned above. A column added there has to be added here as well, or
        // a change in it alone would count as no change and not be saved. The calculation version
        // is included, so raising it rewrites a row whose figures are the same.
        const auto stored_values = [](const db::AdaptationAssessment& a) {
            return std::tie(a.requirement_id, a.source_document_id, a.authorized_char_count,
                            a.authorized_chapter_count, a.authorization_coverage_percent,
                            a.target_episode_count, a.recommended_episode_count, a.recommended_min_episodes,
                            a.recommended_max_episodes, a.source_chars_per_episode,
                            a.target_to_recommended_percent, a.risk_level, a.summary, a.risks_json,
                            a.suggestions_json, a.calculation_version);
        };
        if (existing && stored_values(*existing) == stored_values(row)) {
            return r; // the same assessment is stored already: a visit of the page writes nothing
        }
        if (existing) {
            db::update(c, row);
        } else {
            row.id = new_id("ASM");
            row.project_id = ctx.project_id;
            db::insert(c, row);
        }
        return r;
    });
}

} // namespace zorvan
