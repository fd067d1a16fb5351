// Sentence units, their capacity profiles and the planning blocks over a generated novel of 1,000,000
// characters in 120 chapters. Every read of a step-4 candidate rebuilds all three on the GUI thread, so
// the whole stays well under half a second and linear in the text; "s_per_million_chars" reports it.

#include "core/text.h"
#include "db/models.h"
#include "services/planning/episode_plan_service.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace zorvan;

namespace {

// Generated as the import benchmark generates its novel: paragraphs of 240 characters from a fixed
// pool with a full stop after every 40, split here into `chapter_count` chapters.
std::vector<db::SourceChapter> novel(std::size_t total_chars, int chapter_count) {
    const std::u32string pool = U"林冲风雪山神庙草料场宋江吴用智取生辰纲鲁智深倒拔垂杨柳武松景阳冈打虎";
    const std::size_t per_chapter = total_chars / static_cast<std::size_t>(chapter_count);
    std::vector<db::SourceChapter> out;
    std::size_t seed = 7;
    for (int c = 1; c <= chapter_count; ++c) {
        std::u32string body;
        body.reserve(per_chapter + 300);
        while (body.size() < per_chapter) {
            for (int i = 0; i < 240; ++i) {
                seed = seed * 1103515245 + 12345;
                body.push_back(pool[(seed >> 16) % pool.size()]);
                if (i % 40 == 39) {
                    body.push_back(U'。');
                }
            }
            body += U"\n\n";
        }
        body.resize(per_chapter);
        db::SourceChapter ch;
        ch.chapter_index = c;
        ch.chapter_title = "第" + std::to_string(c) + "章 好汉聚义";
        ch.raw_text = text::to_utf8(body);
        ch.char_count = static_cast<int>(body.size());
        out.push_back(std::move(ch));
    }
    return out;
}

const std::vector<db::SourceChapter>& million() {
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
    const auto chapters = novel(static_cast<std::size_t>(state.range(0)), 120);
    for (auto _ : state) {
        auto built = EpisodePlanService::_build_story_units(chapters);
        EpisodePlanService::_attach_capacity_profiles(built, nullptr);
        benchmark::DoNotOptimize(EpisodePlanService::_build_ai_planning_blocks(built, 60));
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_StoryUnits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnitsProfilesAndBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineScaling)
    ->RangeMultiplier(4)
    ->Range(62500, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_MAIN();
