// The capacity profile of spans of growing length: episode planning profiles every story unit of the
// whole authorised novel before each planning run, so the analysis has to stay linear in the text.

#include "services/planning/performance_capacity_analyzer.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace zorvan;

namespace {

std::string span(std::size_t paragraphs) {
    static const std::string paragraph =
        "后来，他走进房间，看着窗外，沉默了很久。张三：“你好，我们终于见面了。”李四点头，却没有说话。\n"
        "次日清晨，她推门而出，回到街上。\"Wait\"他喊道，她却没有回头。『走吧』老人说。\n";
    std::string out;
    out.reserve(paragraph.size() * paragraphs);
    for (std::size_t i = 0; i < paragraphs; ++i) {
        out += paragraph;
    }
    return out;
}

void BM_Analyze(benchmark::State& state) {
    const std::string text = span(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(PerformanceCapacityAnalyzer::analyze(text, "HIGH", "MEDIUM"));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_Analyze)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
