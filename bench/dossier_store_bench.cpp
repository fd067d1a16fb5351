// The dossier store under a series' storyboard workspace: a document shaped like the step-7 workspace
// (N episodes x 12 units x 6 bindings, about 9 MB at 40 episodes and 27 MB at 120), stored as a new
// active revision 20 times with one episode changed each time.
//   - create_revision: time per revision; aim: no work for the 39 (119) episodes that did not change
//     beyond what the content hash needs.
//   - db_growth_mb: growth of project.db per revision (page size x pages after a checkpoint); aim <= 0.5.
//   - active_read_ms: get_active_content right after a revision, as every read of the page starts; aim
//     well under 50 ms (the document stays parsed in memory).
#include "core/json.h"
#include "db/session.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

using namespace zorvan;

namespace {

// These two sizes fix the shape of the document at every scale: 40 episodes give 480 units and
// 2,880 bindings. UNITS also bounds the unit index that the timed loop picks, so both uses must
// keep sharing the one constant.
constexpr int UNITS = 12;
constexpr int BINDINGS = 6;

// Whole copies of the sample are appended until the text holds at least `bytes` bytes, so a
// multi-byte character is never cut and the result may overshoot by less than one sample. The
// sample is 96 bytes in UTF-8: a 12-byte seed with its 3-byte colon and a target of 300 grows
// through 15, 111 and 207 to 303.
std::string words(const std::string& seed, std::size_t bytes) {
    static const std::string sample = "雨夜里林晚握着旧钥匙推开祠堂的门，烛火摇晃，墙上的影子拉得很长。";
    std::string out = seed + "：";
    while (out.size() < bytes) {
        out += sample;
    }
    return out;
}

Json binding(int e, int u, int b) {
    // The id depends on the slot alone, so slot 1 is AST_00001EEF (7919 in hex) in every unit and
    // in the asset library. Only the prompt carries episode and unit numbers, which keeps the
    // bindings' content distinct between episodes.
    return Json{{"asset_id", fmt::format("AST_{:08X}", b * 7919)},
                {"asset_type", b == 0 ? "CHARACTER" : (b < 3 ? "LOCATION" : "PROP")},
                {"name", fmt::format("资产{}", b)},
                {"state_name", "基础状态"},
                {"decision", "REFERENCE_REQUIRED"},
                {"role", "五官身份母版"},
                {"prompt", words(fmt::format("第{}集第{}单元资产{}", e, u, b), 900)},
                {"evidence", words("剧本依据", 300)},
                {"reference_path", ""},
                {"preparation_status", "SKIPPED"}};
}

// `u` counts from zero while the stored numbers count from one, so u = 0 gives unit_index 1 and
// shot U01-S01. The episode number reaches the unit only through its bindings' prompts.
Json unit(int e, int u) {
    Json bindings = Json::array();
    for (int b = 0; b < BINDINGS; ++b) {
        bindings.push_back(binding(e, u, b));
    }
    Json segments = Json::array();
    for (int s = 0; s < 3; ++s) {
        segments.push_back(Json{{"segment_no", s + 1},
                                {"image", words(fmt::format("画面{}", s), 700)},
                                {"action", words("动作", 500)},
                                {"transition", ""},
                                {"duration_seconds", 3.5}});
    }
    return Json{{"unit_index", u + 1},
                {"shot_id", fmt::format("U{:02d}-S01", u + 1)},
                {"duration_seconds", 10},
                {"core_event", words("核心事件", 240)},
                {"image_prompt", words("图像提示", 1800)},
                {"video_prompt", words("视频提示", 2400)},
                {"segments", segments},
                {"asset_bindings", bindings},
                {"checks", Json{{"valid", true}, {"assets_bound", false}, {"advisories", Json::array()}}}};
}

Json episode(int e) {
    Json units = Json::array();
    Json items = Json::array();
    for (int u = 0; u < UNITS; ++u) {
        units.push_back(unit(e, u));
        // The coverage items run parallel to the units and carry the same unit_index values.
        items.push_back(Json{{"unit_index", u + 1}, {"core_event", words("覆盖", 200)}});
    }
    return Json{
        {"episode_index", e},
        {"script_revision_id", fmt::format("REV_BENCH{:03d}", e)},
        {"status", "DRAFT"},
        {"coverage_plan", Json{{"coverage_items", items}}},
        {"units", units},
        {"checks", Json{{"assets_bound", false}, {"asset_progress", Json{{"bound", 0}, {"required", 6}}}}},
        {"approved_at", nullptr}};
}

// Episodes are numbered from 1 but sit in the array from 0, so episode 14 is at index 13. The
// library's 60 entries come from the same builder as the bindings, and its first six share their
// ids.
Json workspace(int episodes) {
    Json list = Json::array();
    for (int e = 1; e <= episodes; ++e) {
        list.push_back(episode(e));
    }
    Json library = Json::array();
    for (int a = 0; a < 60; ++a) {
        library.push_back(binding(0, 0, a));
    }
    return Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                {"schema_version", "STORYBOARD_ASSET_V3"},
                {"adaptation_revision_id", "REV_ADAPTATION"},
                {"rule_pack_id", "doubao_storyboard_10s"},
                {"rule_pack_version", "1.0.0"},
                {"default_duration_seconds", 10},
                {"episodes", list},
                {"asset_library", library},
                {"visual_world_dossier", Json{{"style", words("视觉世界", 4000)}}}};
}

double db_bytes(const ProjectContext& ctx) {
    auto conn = db::make_engine(ctx.db_path).connect();
    // Committed pages are moved from the write-ahead log into the main file and the log is emptied
    // before the size is read, so both measurements are taken in the same state.
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // page_count includes free pages, so space that SQLite reuses inside the file does not show up
    // as growth.
    SQLite::Statement size(*conn, "SELECT page_size * page_count FROM pragma_page_size, pragma_page_count");
    size.executeStep();
    return static_cast<double>(size.getColumn(0).getInt64());
}

// Arg: the number of episodes.
void BM_CreateRevision(benchmark::State& state) {
    const int episodes = static_cast<int>(state.range(0));
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "旧钥匙");
    const StoryDossierService dossiers;
    Json current = workspace(episodes);
    // The first full copy is stored before the starting size is taken, so db_growth_mb covers only
    // the later revisions.
    dossiers.create_revision(ctx, "PRODUCTION", current, "基准工作区", {}, true);
    const double start_bytes = db_bytes(ctx);

    using Clock = std::chrono::steady_clock;
    double read_ms = 0.0;
    int edit = 0;
    for (auto _ : state) {
        // The edit is made with the timer stopped; only the create_revision call below counts
        // towards the reported time.
        state.PauseTiming();
        // One episode changed: a reference bound, its checks and status refreshed.
        Json& ep = current["episodes"][static_cast<std::size_t>(edit % episodes)];
        // Episode and unit advance together, each wrapping at its own size: edit 13 of 40 episodes
        // changes episode 14, unit 2, binding 0. Twenty edits on 40 or 120 episodes never touch
        // the same episode twice.
        Json& bound = ep["units"][static_cast<std::size_t>(edit % UNITS)]["asset_bindings"][0];
        // The edit number in the path makes the content new each time, so no revision equals an
        // earlier one.
        bound["reference_path"] = fmt::format("references/linwan_{}.png", edit);
        bound["preparation_status"] = "BOUND";
        ep["checks"]["asset_progress"]["bound"] = ep["checks"]["asset_progress"]["bound"].get<int>() + 1;
        ep["status"] = edit % 2 ? "APPROVED" : "DRAFT";
        ++edit;
        state.ResumeTiming();

        dossiers.create_revision(ctx, "PRODUCTION", current, "绑定参考图", {}, true);

        state.PauseTiming();
        // The read is timed by hand because the benchmark's own timer is paused here; its sum is
        // averaged after the loop.
        const auto began = Clock::now();
        auto active = dossiers.get_active_content(ctx, "PRODUCTION");
        read_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        // A missing document or a wrong episode count ends the run with an error, before any
        // counter is set, so no figures are reported for a failed read.
        if (!active || (*active)["episodes"].size() != static_cast<std::size_t>(episodes)) {
            state.SkipWithError("the active workspace reads back wrong");
            return;
        }
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    // Growth is averaged over the revisions in decimal megabytes: 10,000,000 bytes over 20 runs
    // gives 0.5.
    state.counters["db_growth_mb"] = (db_bytes(ctx) - start_bytes) / runs / 1e6;
    state.counters["active_read_ms"] = read_ms / runs;
    state.counters["workspace_mb"] = static_cast<double>(current.dump().size()) / 1e6;
    state.SetLabel(fmt::format("{} x {} x {}; aim db_growth_mb <= 0.5", episodes, UNITS, BINDINGS));
}

// The fixed count makes every average cover the same 20 revisions, where the library would
// otherwise choose the number itself. Real time is used so that waiting for the disk counts.
BENCHMARK(BM_CreateRevision)->Arg(40)->Arg(120)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
