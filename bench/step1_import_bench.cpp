// Import, chapter parsing and the reading plan over a generated 5-million-character novel of about
// 2,000 chapters. Peak memory is reported as the process's maximum resident size.
#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/models.h"
#include "db/schema.h"
#include "db/session.h"
#include "services/source/chapter_parser.h"
#include "services/source/source_reading_plan.h"
#include "services/source/source_service.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Times three steps on one synthetic novel: splitting it into chapters, importing it as a file
// into a new project, and cutting the parsed chapters into reading segments. The text is built
// once, on first use, and each benchmark fetches it before its timed loop. A fixed seed gives the
// same text on each run, so timings stay comparable.
const std::string& novel() {
    static const std::string text = [] {
        // The pool has neither 第 nor 章, so body text cannot spell another heading of the form
        // written below.
        const std::u32string pool = U"林冲风雪山神庙草料场宋江吴用智取生辰纲鲁智深倒拔垂杨柳武松景阳冈打虎";
        std::string out;
        out.reserve(16 * 1024 * 1024);
        std::size_t chars = 0, seed = 7;
        int chapter = 0;
        // Counts characters, not bytes: a paragraph is 240 drawn characters, 6 full stops and 2
        // newlines, so 248, and a chapter about 2,490 with its heading. The test runs between
        // chapters, so the last one is complete.
        while (chars < 5000000) {
            std::string head = "第" + std::to_string(++chapter) + "章 好汉聚义\n";
            out += head;
            chars += text::length(head);
            for (int para = 0; para < 10; ++para) {
                std::u32string p;
                for (int i = 0; i < 240; ++i) {
                    // Unsigned overflow wraps, so the sequence is reproducible; the draw drops the
                    // low 16 bits, which repeat quickly in this kind of generator.
                    seed = seed * 1103515245 + 12345;
                    p.push_back(pool[(seed >> 16) % pool.size()]);
                    if (i % 40 == 39) {
                        p.push_back(U'。');
                    }
                }
                p += U"\n\n";
                chars += p.size();
                out += text::to_utf8(p);
            }
        }
        return out;
    }();
    return text;
}

// On Linux this is in kilobytes and is a high-water mark that never falls, so a benchmark's figure
// also covers those run before it in the same process.
long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_ParseChapters(benchmark::State& state) {
    const std::string& text = novel();
    std::size_t chapters = 0;
    for (auto _ : state) {
        auto parsed = parse_chapters(text);
        chapters = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["chapters"] = static_cast<double>(chapters);
    state.counters["chars"] = static_cast<double>(text::length(text));
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

void BM_ImportDocument(benchmark::State& state) {
    const std::string& text = novel();
    fs::path dir = files::make_private_temp_dir("zorvan-bench-");
    fs::path file = dir / "novel.txt";
    files::write_bytes(file, text);
    int run = 0;
    for (auto _ : state) {
        // Each pass needs an empty project of its own, p1 then p2, with the schema in place before
        // the row is inserted; this setup is not timed.
        state.PauseTiming();
        ProjectContext ctx;
        ctx.project_id = new_id("PRJ");
        ctx.name = "bench";
        ctx.root = dir / ("p" + std::to_string(++run));
        ctx.db_path = ctx.root / "project.db";
        fs::create_directories(ctx.root / "source" / "original");
        db::initialize_database(ctx.db_path);
        db::make_session_factory(ctx.db_path).write([&](db::Connection& conn) {
            db::Project p;
            p.id = ctx.project_id;
            p.name = ctx.name;
            p.app_version = "bench";
            db::insert(conn, p);
        });
        state.ResumeTiming();
        ImportResult r =
            SourceService([](const ProjectContext&, const std::string&) {}).import_document(ctx, file);
        benchmark::DoNotOptimize(r);
    }
    fs::remove_all(dir);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

void BM_ReadingPlan(benchmark::State& state) {
    std::vector<archive_adapter::ArchiveChapter> chapters;
    for (const auto& ch : parse_chapters(novel())) {
        chapters.push_back({ch.index, ch.title, ch.text});
    }
    std::size_t segments = 0;
    for (auto _ : state) {
        auto plan = reading_plan::build_source_segments(chapters, std::string(64, 'a'));
        segments = plan.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

} // namespace

// Fixed counts keep the library from searching for one, since each pass handles the whole novel.
BENCHMARK(BM_ParseChapters)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportDocument)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadingPlan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
