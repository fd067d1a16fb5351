// Sentence units, their capacity profiles and the planning blocks over a generated novel of 1,000,000
// characters in 120 chapters. Every read of a step-4 candidate rebuilds all three on the GUI thread, so
// the whole stays well under half a second and linear in the text; "s_per_million_chars" reports it.
// BM_PendingCandidateRead is that read itself: a 60-episode candidate over the same novel, with its
// database read, block rebuild and advisory refresh; each step-4 action pays it once (aim: under 1 s).

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_plan_service.h"
#include "services/planning/episode_plan_service.h"
#include "services/planning/requirement_service.h"
#include "services/project/project_service.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace zorvan;

namespace {

// Generated as the import benchmark generates its novel: paragraphs of 240 characters from a fixed
// pool with a full stop after every 40, split here into `chapter_count` chapters.
std::vector<db::SourceChapter> novel(std::size_t total_chars, int chapter_count) {
    // The pool is UTF-32, so one index picks one whole character; the same indexing on UTF-8 would
    // split characters into bytes.
    const std::u32string pool = U"林冲风雪山神庙草料场宋江吴用智取生辰纲鲁智深倒拔垂杨柳武松景阳冈打虎";
    // The division drops the remainder: 1,000,000 characters in 120 chapters gives 8,333 each,
    // 999,960 in all.
    const std::size_t per_chapter = total_chars / static_cast<std::size_t>(chapter_count);
    std::vector<db::SourceChapter> out;
    // The fixed seed makes the text identical on every run, so timings can be compared. The seed
    // carries on from chapter to chapter, which keeps their texts different.
    std::size_t seed = 7;
    for (int c = 1; c <= chapter_count; ++c) {
        std::u32string body;
        // The last paragraph can start at one character below the target and adds 248 (240
        // characters, 6 full stops, 2 line breaks), so a reserve of 300 extra avoids reallocation.
        body.reserve(per_chapter + 300);
        while (body.size() < per_chapter) {
            for (int i = 0; i < 240; ++i) {
                seed = seed * 1103515245 + 12345;
                // The multiplication may wrap, which is well defined for an unsigned type. The
                // index is taken from the bits above the lowest 16, because the low bits of such a
                // generator repeat after short periods.
                body.push_back(pool[(seed >> 16) % pool.size()]);
                if (i % 40 == 39) {
                    body.push_back(U'。');
                }
            }
            body += U"\n\n";
        }
        // The cut gives every chapter exactly the same length, wherever it falls. At 8,333
        // characters, 33 whole paragraphs take 8,184 and the remaining 149 end 26 characters into
        // a sentence.
        body.resize(per_chapter);
        db::SourceChapter ch;
        ch.chapter_index = c;
        ch.chapter_title = "第" + std::to_string(c) + "章 好汉聚义";
        ch.raw_text = text::to_utf8(body);
        // This counts characters, not the bytes of the UTF-8 text stored above.
        ch.char_count = static_cast<int>(body.size());
        out.push_back(std::move(ch));
    }
    return out;
}

const std::vector<db::SourceChapter>& million() {
    // Built on the first call and then shared read-only; the benchmarks call it before their
    // loops, so generating the text is not timed.
    static const auto chapters = novel(1000000, 120);
    return chapters;
}

void report(benchmark::State& state, std::size_t chars, std::size_t units, std::size_t blocks) {
    state.counters["chars"] = static_cast<double>(chars);
    state.counters["units"] = static_cast<double>(units);
    state.counters["blocks"] = static_cast<double>(blocks);
    // Seconds of one run per million characters.
    state.counters["s_per_million_chars"] =
        benchmark::Counter(static_cast<double>(chars) / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StoryUnits(benchmark::State& state) {
    const auto& chapters = million();
    std::size_t units = 0;
    for (auto _ : state) {
        auto built = EpisodePlanService::_build_story_units(chapters);
        units = built.size();
        benchmark::DoNotOptimize(built);
    }
    // Zero blocks are reported because this run stops after the sentence units.
    report(state, 1000000, units, 0);
}

void BM_UnitsProfilesAndBlocks(benchmark::State& state) {
    const auto& chapters = million();
    db::Requirement requirement;
    requirement.dialogue_level = "MEDIUM";
    requirement.narration_level = "LOW";
    std::size_t units = 0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        // The units are rebuilt in every iteration since the next call attaches the profiles to
        // them in place; reusing them would time a list that already has its profiles. The blocks
        // come last, being built from the profiled units.
        auto built = EpisodePlanService::_build_story_units(chapters);
        EpisodePlanService::_attach_capacity_profiles(built, &requirement);
        auto planned = EpisodePlanService::_build_ai_planning_blocks(built, 60);
        units = built.size();
        blocks = planned.size();
        benchmark::DoNotOptimize(planned);
    }
    report(state, 1000000, units, blocks);
}

// The same pipeline over growing sources: the time per character stays flat.
void BM_PipelineScaling(benchmark::State& state) {
    // The chapter count stays at 120, so growth lengthens the chapters: from 520 characters each
    // at 62,500 to 8,333 at 1,000,000.
    const auto chapters = novel(static_cast<std::size_t>(state.range(0)), 120);
    for (auto _ : state) {
        auto built = EpisodePlanService::_build_story_units(chapters);
        EpisodePlanService::_attach_capacity_profiles(built, nullptr);
        benchmark::DoNotOptimize(EpisodePlanService::_build_ai_planning_blocks(built, 60));
    }
    state.SetComplexityN(state.range(0));
}

// A project holding the novel, its rights, a requirement, scheme A retargeted to 60 episodes and a
// staged 60-episode candidate of two blocks each.
struct CandidateProject {
    std::filesystem::path folder;
    ProjectContext ctx;

    // The steps depend on each other: the requirement, chapters and rights are stored before the
    // assessment and the choice of scheme, and the planning inputs are read back only after the
    // scheme has been retargeted.
    CandidateProject() {
        folder = files::make_private_temp_dir("zorvan-bench-");
        ctx = ProjectService().create_project(folder, "基准项目");
        RequirementInput in;
        in.raw_request = "保留主线，节奏快";
        in.target_total_minutes = 60;
        in.episode_duration_seconds = 60;
        in.adaptation_type = "COMPRESSION";
        in.plot_retention = "HIGH";
        in.pacing = "FAST";
        in.dialogue_level = "MEDIUM";
        in.narration_level = "LOW";
        RequirementService().save(ctx, in);
        const auto& chapters = million();
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            db::SourceDocument doc;
            doc.id = new_id("DOC");
            doc.project_id = ctx.project_id;
            doc.file_name = "novel.txt";
            doc.stored_path = "source/original/novel.txt";
            doc.file_hash = "bench";
            doc.chapter_count = static_cast<int>(chapters.size());
            // The total has to be summed before the document is inserted, as the row takes the
            // value it has at that moment.
            for (const auto& ch : chapters) {
                doc.total_chars += ch.char_count;
            }
            db::insert(c, doc);
            for (const auto& source : chapters) {
                // Each chapter is copied because the shared novel is const; the copy receives the
                // ids that tie it to this document and project.
                db::SourceChapter ch = source;
                ch.id = new_id("CH");
                ch.document_id = doc.id;
                ch.project_id = ctx.project_id;
                ch.normalized_text = ch.raw_text;
                ch.content_hash = "h";
                db::insert(c, ch);
            }
            // A single range authorises every chapter, from 1 to the last.
            db::LicenseRange r;
            r.id = new_id("LIC");
            r.project_id = ctx.project_id;
            r.start_chapter_index = 1;
            r.end_chapter_index = static_cast<int>(chapters.size());
            r.adaptation_permission = "AUTHORIZED";
            db::insert(c, r);
        });
        AdaptationAnalysisService().assess(ctx);
        AdaptationPlanService().select(ctx, "A");
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            // Without a WHERE clause this changes every selection row, which suits a database
            // holding this one project. It needs the row made by the selection above: an UPDATE
            // that matches nothing changes nothing and reports no error. The values agree with
            // each other, 60 episodes of 60 seconds making 3,600.
            db::execute(
                c, "UPDATE adaptation_plan_selections SET target_episode_count = 60, episode_count = 60, "
                   "episode_duration_seconds = 60, total_duration_seconds = 3600");
        });
        const PlanningInputs inputs = EpisodePlanService::_planning_inputs(ctx);
        // The pointer refers into `inputs`, which must outlive every call below that takes it; it
        // is null when there is no requirement.
        const db::Requirement* req = inputs.requirement ? &*inputs.requirement : nullptr;
        auto units = EpisodePlanService::_build_story_units(inputs.chapters);
        EpisodePlanService::_attach_capacity_profiles(units, req);
        const auto blocks = EpisodePlanService::_build_ai_planning_blocks(units, 60);
        Json items = Json::array();
        // Rounded down, so at least 60 blocks are needed: with fewer, `per` is 0 and the first
        // episode would start at 1 and end at 0.
        const int per = static_cast<int>(blocks.size()) / 60;
        for (int i = 0; i < 60; ++i) {
            Json e = Json::object();
            e["episode_index"] = i + 1;
            e["title"] = fmt::format("第{}集", i + 1);
            // Block numbers count from one, and each episode starts right after the previous one
            // ends. With 125 blocks `per` is 2: the first episode takes 1 to 2, the second 3 to 4,
            // and the last 119 to 125, since it runs to the final block and absorbs the remainder.
            e["start_unit"] = EpisodePlanService::_p_number(i * per + 1);
            e["end_unit"] = EpisodePlanService::_p_number(i == 59 ? static_cast<long long>(blocks.size())
                                                                  : (i + 1) * per);
            e["core_event"] = "林冲夜奔";
            e["opening_hook"] = "风雪夜";
            e["ending_suspense"] = "追兵将至";
            e["episode_goal"] = "脱身";
            e["core_conflict"] = "林冲与追兵";
            e["must_keep_events"] = Json::array();
            e["character_state_change"] = "由忍到反";
            e["mid_escalation"] = "火起";
            e["turning_point"] = "杀敌";
            e["stage_result"] = "出逃";
            e["handoff_to_next"] = "投奔梁山";
            e["boundary_reason"] = "事件完整";
            e["boundary_risk"] = "无";
            items.push_back(std::move(e));
        }
        // The raw items take the form of a model's answer and pass through normalisation, the
        // check of their distribution and the beat plans before they are saved; saving comes last
        // so that the stored candidate includes the beats.
        Json drafts = EpisodePlanService::_normalize_ai_drafts(Json{{"episodes", items}}, blocks, 60, req,
                                                               &inputs.selection);
        EpisodePlanService::_validate_source_distribution(drafts, blocks, 60, req, &inputs.selection);
        EpisodePlanService::_attach_adaptation_beat_plans(drafts, blocks, req, &inputs.selection);
        EpisodePlanService::_save_pending_candidate(ctx, drafts, "bailian", "qwen", "");
    }
    ~CandidateProject() {
        // With an error code, remove_all reports a failed removal without throwing, so nothing
        // escapes the destructor; the failure is ignored.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

void BM_PendingCandidateRead(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count. The
    // static project is built only on the first call, and outside the timed loop.
    static CandidateProject project;
    const EpisodePlanService service;
    std::size_t episodes = 0;
    for (auto _ : state) {
        auto candidate = service.get_pending_candidate(project.ctx);
        // A read that finds no candidate shows up as 0 in the "episodes" counter instead of the 60
        // that were staged.
        episodes = candidate ? (*candidate)["episodes"].size() : 0;
        benchmark::DoNotOptimize(candidate);
    }
    state.counters["episodes"] = static_cast<double>(episodes);
}

} // namespace

BENCHMARK(BM_StoryUnits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnitsProfilesAndBlocks)->Unit(benchmark::kMillisecond);
// Between its two ends the library steps through powers of the multiplier, so the sizes are
// 62,500, 65,536, 262,144 and 1,000,000. The times are fitted to a linear curve.
BENCHMARK(BM_PipelineScaling)
    ->RangeMultiplier(4)
    ->Range(62500, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PendingCandidateRead)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
