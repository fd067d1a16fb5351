// The storyboard engine's episode run and the workspace edits of the step-7 page.
//
// generate_episode over a saved visual dossier and a saved coverage plan (no dossier or plan request),
// with a scripted model that takes 200 ms per request:
//   - 10 pending 30-second units go one request each through the pool of three: about four rounds, aim
//     under 4.5 x 200 ms of wall time;
//   - 6 pending 10-second units go as two batches of three side by side: aim under 1.5 x 200 ms.
//   The engine's own CPU time (the whole process, less the scripted model) per unit: aim under 50 ms.
// The reads and edits of the step-7 page on workspaces of 40 and 120 episodes x 12 units x 6 bindings
// (about 9 and 27 MB): get_episode aims under 50 ms; an edit (bind, skip, approve, prompt override)
// through the service (edit_ms, the iteration's time) aims at 50 ms at 120 episodes, and to reach the
// page (the edit, then the episode list and the shown episode read back) within 250 ms at 40 episodes and
// 300 ms at 120, and to grow project.db by under 0.5 MB. The bind is the heroine's face master, in every
// episode: its first iteration changes her bindings' status (the checks and progress of every episode
// refreshed; first_edit_ms), the later ones only rename her picture. The workspace is readied for edits
// first, as the page does once it has opened, and for the bind of her face once it is chosen. The edit runs
// on the page's edit worker; gui_reload_ms is what the page's own thread then reads (the list and the
// episode; aim under 50 ms with the shot list's refill, measured in ui_storyboard_shot_list_bench). What the
// page itself does around an edit, in the real window, is measured in ui_storyboard_page_bench.
#include "series_workspace.h"

#include "core/json.h"
#include "db/mapping.h"
#include "db/session.h"
#include "support/storyboard_scripted_model.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zorvan;
using namespace zorvan::series_bench;
using test::ModelRequest;

namespace {

constexpr auto MODEL_DELAY = std::chrono::milliseconds(200);

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- generate_episode ---------------------------------------------------------------------------

// Arg: the unit duration (30: 10 pending units of 300 s; 10: 6 pending units of 60 s).
void BM_GenerateEpisode(benchmark::State& state) {
    const int duration = static_cast<int>(state.range(0));
    const long long units = duration == 30 ? 10 : 6;
    Project project(std::vector<Json>{long_script(4, units * duration, 1)});

    // The saved plan: a first run whose units all fail saves the episode with its plan and no unit.
    project.model->respond = [&](const ModelRequest& request) -> Json {
        if (request.kind == "plan") {
            return test::scripted_storyboard_answer(request, project.script_of(request), duration);
        }
        throw RuntimeError("线路繁忙");
    };
    try {
        project.engine().generate_episode(project.ctx, 1, Project::options(duration));
    } catch (const std::exception&) {
    }
    const std::optional<Json> start = project.engine().get_current(project.ctx);
    const Json saved = start ? start->value("/episodes/0"_json_pointer, Json::object()) : Json();
    if (saved.value("/coverage_plan/coverage_items"_json_pointer, Json::array()).size() !=
            static_cast<std::size_t>(units) ||
        !saved.value("units", Json::array()).empty()) {
        state.SkipWithError("the saved plan was not made");
        return;
    }

    // Answers are made once (outside the measurement) and handed out after the model's delay; the CPU
    // time spent inside the scripted model is taken off the engine's figure. The first request and the
    // last answer of a run are noted, to show what the engine adds before and after the model.
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::map<std::pair<std::string, std::vector<long long>>, Json> answers;
    double model_cpu = 0.0;
    std::optional<Clock::time_point> first_request;
    Clock::time_point last_answer;
    bool delay = false;
    project.model->respond = [&](const ModelRequest& request) -> Json {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!first_request) {
                first_request = Clock::now();
            }
        }
        if (delay) {
            std::this_thread::sleep_for(MODEL_DELAY);
        }
        const double begin = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        std::lock_guard<std::mutex> guard(lock);
        const auto key = std::make_pair(request.kind, request.units);
        auto found = answers.find(key);
        if (found == answers.end()) {
            found = answers
                        .emplace(key, test::scripted_storyboard_answer(request, project.script_of(request),
                                                                       duration))
                        .first;
        }
        Json answer = found->second;
        model_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - begin;
        last_answer = Clock::now();
        return answer;
    };
    // One run without the delay fills the answers.
    try {
        project.engine().generate_episode(project.ctx, 1, Project::options(duration));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    delay = true;

    double engine_cpu = 0.0;
    double before_model = 0.0;
    double after_model = 0.0;
    std::size_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        project.store(*start);
        const std::size_t requests_before = project.model->requests().size();
        first_request.reset();
        const double model_before = model_cpu;
        state.ResumeTiming();

        const Clock::time_point started = Clock::now();
        const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        Json episode;
        try {
            episode = project.engine().generate_episode(project.ctx, 1, Project::options(duration));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
        const Clock::time_point ended = Clock::now();

        state.PauseTiming();
        engine_cpu += cpu - (model_cpu - model_before);
        before_model += std::chrono::duration<double, std::milli>(*first_request - started).count();
        after_model += std::chrono::duration<double, std::milli>(ended - last_answer).count();
        requests += project.model->requests().size() - requests_before;
        if (episode["units"].size() != static_cast<std::size_t>(units)) {
            state.SkipWithError("the run did not make every unit");
            return;
        }
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_unit"] = engine_cpu * 1000.0 / (runs * static_cast<double>(units));
    state.counters["requests"] = static_cast<double>(requests) / runs;
    state.counters["to_first_request_ms"] = before_model / runs;
    state.counters["after_last_answer_ms"] = after_model / runs;
    state.SetLabel(fmt::format("{} pending {}-s units; aims: wall < {} ms, cpu_ms_per_unit < 50", units,
                               duration, duration == 30 ? 900 : 300));
}

BENCHMARK(BM_GenerateEpisode)->Arg(30)->Arg(10)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- workspaces of 40 and 120 episodes ------------------------------------------------------------

// The episode that the reads show and the prompt and skip edits change.
constexpr int SHOWN_EPISODE = DEFAULT_SHOWN_EPISODE;

Workspace& workspace(int episode_count) {
    static std::map<int, Workspace> made;
    auto found = made.find(episode_count);
    if (found == made.end()) {
        Workspace w;
        try {
            w = make_workspace(episode_count);
            // As the page does once it has opened: the edits then start from the workspace's parts.
            if (w.error.empty()) {
                w.project->engine().prepare_workspace_edits(w.project->ctx);
            }
        } catch (const std::exception& e) {
            w.error = e.what();
        }
        found = made.emplace(episode_count, std::move(w)).first;
    }
    return found->second;
}

// The stored size of project.db: page size x pages, after the write-ahead log is written back.
double database_bytes(const ProjectContext& ctx) {
    auto connection = db::make_engine(ctx.db_path).connect();
    connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto pages = db::scalar_int(*connection, "PRAGMA page_count").value_or(0);
    const auto page_size = db::scalar_int(*connection, "PRAGMA page_size").value_or(0);
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

template <class F> void measure_read(benchmark::State& state, F&& step) {
    const int episodes = static_cast<int>(state.range(0));
    Workspace& w = workspace(episodes);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(step(*w.project));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.SetLabel(fmt::format("{} x {} x {}", episodes, UNITS, BINDINGS));
}

// One edit per iteration. The iteration's time is the service call (what the page waits for); the
// counters add the time until the page has what it shows after an edit (the edit, then the episode list
// and the shown episode read back) and the growth of project.db per edit.
// `prepare` runs outside the figures before each edit (it may make the edit change something).
template <class P, class F>
void measure_edit(benchmark::State& state, const char* aims, P&& prepare, F&& edit) {
    using Clock = std::chrono::steady_clock;
    const int episodes = static_cast<int>(state.range(0));
    Workspace& w = workspace(episodes);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    Project& p = *w.project;
    double edit_ms = 0.0;
    double first_ms = -1.0; // the first edit of the run (the bind's changes her bindings' status)
    double result_ms = 0.0;
    double reload_ms = 0.0; // what the page reads again on its own thread once the edit is done
    double growth = 0.0;
    for (auto _ : state) {
        try {
            const int n = w.next_edit++;
            prepare(w, n);
            const double before = database_bytes(p.ctx);
            const Clock::time_point started = Clock::now();
            const int shown = edit(w, n);
            const Clock::time_point edited = Clock::now();
            benchmark::DoNotOptimize(p.engine().list_episodes(p.ctx));
            benchmark::DoNotOptimize(p.engine().get_episode(p.ctx, shown));
            const Clock::time_point read = Clock::now();
            growth += database_bytes(p.ctx) - before;
            const double edit_seconds = std::chrono::duration<double>(edited - started).count();
            edit_ms += edit_seconds * 1000.0;
            if (first_ms < 0.0) {
                first_ms = edit_seconds * 1000.0;
            }
            reload_ms += std::chrono::duration<double, std::milli>(read - edited).count();
            result_ms += std::chrono::duration<double, std::milli>(read - started).count();
            state.SetIterationTime(edit_seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["edit_ms"] = edit_ms / runs;
    state.counters["first_edit_ms"] = first_ms;
    state.counters["to_result_ms"] = result_ms / runs;
    state.counters["gui_reload_ms"] = reload_ms / runs;
    state.counters["db_growth_mb"] = growth / runs / 1e6;
    state.SetLabel(fmt::format("{} x {} x {}; {}", episodes, UNITS, BINDINGS, aims));
}

constexpr const char* EDIT_AIMS =
    "aims: edit_ms <= 50 at 120, to_result_ms < 250 at 40 and < 300 at 120, db_growth_mb < 0.5";

void no_preparation(Workspace&, int) {}

// The episode the page shows, prepared for display (a read).
void BM_GetEpisode(benchmark::State& state) {
    measure_read(state, [](Project& p) { return p.engine().get_episode(p.ctx, SHOWN_EPISODE); });
    state.SetLabel(state.range(0) == 40 ? "40 x 12 x 6; aim < 50 ms" : "120 x 12 x 6; aim < 50 ms");
}

// For comparison: the whole workspace loaded, as every edit starts.
void BM_GetCurrent(benchmark::State& state) {
    measure_read(state, [](Project& p) { return p.engine().get_current(p.ctx); });
    Workspace& w = workspace(static_cast<int>(state.range(0)));
    if (auto current = w.error.empty() ? w.project->engine().get_current(w.project->ctx) : std::nullopt) {
        state.counters["workspace_mb"] = static_cast<double>(current->dump().size()) / 1e6;
    }
}

// The heroine's master bound from a picture: she appears in every episode, so every episode changes.
void BM_BindAssetReference(benchmark::State& state) {
    // The page readies the edit of an asset once its row is chosen, before the picture is.
    const auto choose_her = [](Workspace& w, int) {
        w.project->engine().prepare_asset_edit(w.project->ctx, "CHR_LINWAN");
    };
    measure_edit(state, EDIT_AIMS, choose_her, [](Workspace& w, int) {
        Project& p = *w.project;
        p.engine().bind_asset_reference(p.ctx, SHOWN_EPISODE, 1, "CHR_LINWAN", "五官身份母版", w.picture);
        return SHOWN_EPISODE;
    });
}

// A prop of the shown episode skipped (it was bound again before, outside the figures).
void BM_SkipAssetReference(benchmark::State& state) {
    measure_edit(
        state, EDIT_AIMS,
        [](Workspace& w, int) {
            Project& p = *w.project;
            p.engine().bind_asset_reference(p.ctx, SHOWN_EPISODE, 1, w.episode_prop, w.episode_prop_state,
                                            w.picture);
        },
        [](Workspace& w, int) {
            Project& p = *w.project;
            p.engine().skip_asset_reference(p.ctx, SHOWN_EPISODE, 1, w.episode_prop, w.episode_prop_state);
            return SHOWN_EPISODE;
        });
}

// Another episode approved each time (approving an approved episode stores nothing).
void BM_ApproveEpisode(benchmark::State& state) {
    measure_edit(state, EDIT_AIMS, no_preparation, [](Workspace& w, int n) {
        Project& p = *w.project;
        const int episodes = static_cast<int>(p.scripts.size());
        const int index = n % episodes + 1;
        p.engine().approve_episode(p.ctx, index);
        return index;
    });
}

// The user's own video prompt of a unit of the shown episode, a new text each time.
void BM_SavePromptOverride(benchmark::State& state) {
    measure_edit(state, EDIT_AIMS, no_preparation, [](Workspace& w, int n) {
        Project& p = *w.project;
        p.engine().save_unit_prompt_override(p.ctx, SHOWN_EPISODE, 2,
                                             fmt::format("近景，林晚握紧旧钥匙，第{}稿。", n));
        return SHOWN_EPISODE;
    });
}

BENCHMARK(BM_GetCurrent)->Arg(40)->Arg(120)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEpisode)->Arg(40)->Arg(120)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// Every edit stores a revision: a few runs tell the time.
BENCHMARK(BM_BindAssetReference)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipAssetReference)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApproveEpisode)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePromptOverride)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
