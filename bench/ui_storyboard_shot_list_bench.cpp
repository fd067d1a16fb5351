// Refilling the step-7 shot list for an episode of 30 units with bindings and advisories: the page
// does it for every unit a run delivers, so it must stay well below a frame budget (aim: under 50 ms).
// The engine is an in-memory stand-in; the page's own work is measured: rows, advisory summaries, the
// status card and the prompt view of the first shot.
#include "core/files.h"
#include "ui/storyboard/storyboard_shot_router.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>

using namespace zorvan;

namespace {

// Times StoryboardShotRouter::fill_shots on a real page fed by fixed data. bench_unit builds one
// unit, the MemoryEngine constructor gathers the units into a single episode, and the page reaches
// that engine through a factory lambda. The benchmark function sets up folder, engine and page
// once per call, then refills the same router in each timed iteration. main must create the
// QApplication before the benchmarks run, because the page is a widget.
constexpr int UNITS = 30;

// The index goes into the ids, so no two units share an asset: unit 3 gets AST_3_0 to AST_3_5.
Json bench_unit(int index) {
    Json bindings = Json::array();
    // Types go by pairs: 0 and 1 are characters, 2 and 3 locations, 4 and 5 props. Even numbers
    // are bound, so each unit has 3 bound and 3 pending assets.
    for (int b = 0; b < 6; ++b) {
        bindings.push_back(Json{{"asset_id", "AST_" + std::to_string(index) + "_" + std::to_string(b)},
                                {"name", "资产" + std::to_string(b)},
                                {"asset_type", b < 2   ? "CHARACTER"
                                               : b < 4 ? "LOCATION"
                                                       : "PROP"},
                                {"state_name", "基础状态"},
                                {"preparation_status", b % 2 == 0 ? "BOUND" : "PENDING_IMAGE"}});
    }
    Json segments = Json::array();
    // Four segments of 2.5 seconds run from 0 to 10 without a gap, which matches duration_seconds
    // below.
    for (int s = 0; s < 4; ++s) {
        segments.push_back(Json{{"start_sec", s * 2.5},
                                {"end_sec", (s + 1) * 2.5},
                                {"image", "林晚在旧书店里翻找，画面第" + std::to_string(s) + "段"},
                                {"action", "她抬头望向门口"},
                                {"camera", "中景缓推"},
                                {"audio", "风铃声；无背景音乐"}});
    }
    std::string prompt;
    // Each line names assets 1 and 2 of this unit, so the ids in the prompt also occur among its
    // bindings.
    for (int line = 0; line < 40; ++line) {
        prompt += "【第" + std::to_string(line) + "行】AST_" + std::to_string(index) + "_1 在 AST_" +
                  std::to_string(index) + "_2 中推门，风铃作响，镜头缓慢推近。\n";
    }
    // Two advisories carry only a code and the third brings its own message, so both forms are
    // present in every unit.
    return Json{{"unit_index", index},
                {"duration_seconds", 10},
                {"core_event", "第" + std::to_string(index) + "个单元的核心事件"},
                {"segments", segments},
                {"asset_bindings", bindings},
                {"checks", Json{{"assets_bound", index % 2 == 0}, {"continuity_checked", true}}},
                {"unit_quality_advisories",
                 Json::array({Json{{"code", "NARRATIVE_DENSITY"}}, Json{{"code", "SCENE_AUDIO_MISMATCH"}},
                              Json{{"code", "H3_CAMERA_PATH_OVERLOAD"}, {"message", "运镜路径过多"}}})},
                {"ai_prompt_original", prompt},
                {"copy_prompt", prompt}};
}

// Reads are answered from one prebuilt workspace and the other operations change nothing, so each
// refill starts from the same data.
class MemoryEngine : public StoryboardEngine {
public:
    Json workspace;
    MemoryEngine() {
        Json units = Json::array();
        // Unit indexes start at 1 and end at UNITS.
        for (int i = 1; i <= UNITS; ++i) {
            units.push_back(bench_unit(i));
        }
        // The progress figures are literals that fit 30 units: 30 x 3 bound gives 90, 30 x 6
        // bindings gives 180. Changing UNITS or the bindings means changing them too, along with
        // the benchmark's label and name.
        workspace =
            Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                 {"visual_world_dossier", Json{{"characters", Json::array({Json{{"name", "林晚"}}})},
                                               {"locations", Json::array({Json{{"name", "旧书店"}}})},
                                               {"props", Json::array()},
                                               {"style_profile", Json{{"visual_style", "写实电影感"}}}}},
                 {"episodes", Json::array({Json{{"episode_index", 1},
                                                {"status", "AWAITING_ASSETS"},
                                                {"coverage_progress", Json{{"covered", 30}, {"total", 30}}},
                                                {"asset_progress", Json{{"bound", 90}, {"required", 180}}},
                                                {"units", units}}})}};
    }
    void begin(const ProjectContext&) override {}
    std::optional<Json> get_current(const ProjectContext&) override { return workspace; }
    Json list_episodes(const ProjectContext&) override {
        return Json::array({Json{{"episode_index", 1}, {"title", "旧钥匙"}, {"status", "AWAITING_ASSETS"}}});
    }
    // The episode number is ignored, since the workspace holds just one episode.
    std::optional<Json> get_episode(const ProjectContext&, int) override { return workspace["episodes"][0]; }
    Json generate_episode(const ProjectContext&, int, const StoryboardGenerateOptions&) override {
        return {};
    }
    Json regenerate_asset_prompt(const ProjectContext&, int, int, const std::string&, const std::string&,
                                 const std::string&, const std::string&,
                                 const std::function<void(const std::string&)>&) override {
        return {};
    }
    Json save_unit_prompt_override(const ProjectContext&, int, int, const std::string&) override {
        return {};
    }
    Json restore_unit_prompt_original(const ProjectContext&, int, int) override { return {}; }
    Json approve_episode(const ProjectContext&, int) override { return {}; }
    Json bind_asset_reference(const ProjectContext&, int, int, const std::string&, const std::string&,
                              const std::filesystem::path&) override {
        return {};
    }
    Json skip_asset_reference(const ProjectContext&, int, int, const std::string&,
                              const std::string&) override {
        return {};
    }
    Json apply_face_sculpt(const ProjectContext&, int, int, const std::string&, const std::string&,
                           const Json&) override {
        return {};
    }
    // The unit stays as bench_unit wrote it.
    void annotate_unit_for_display(Json&) override {}
};

void BM_FillShots30Units(benchmark::State& state) {
    const std::filesystem::path root = files::make_private_temp_dir("shot-list-bench-");
    ProjectContext ctx;
    ctx.root = root;
    auto engine = std::make_shared<MemoryEngine>();
    // The lambda holds a shared pointer and returns the same engine on every call, so the
    // workspace is built only once per page.
    StoryboardWorkspacePage page(ctx, nullptr, nullptr, [engine] { return engine; });
    page.resize(1100, 720);
    // The search covers all descendants of the page and needs both the type and this object name
    // to match.
    auto* router = page.findChild<StoryboardShotRouter*>(QStringLiteral("storyboardShotRouter"));
    // Only the loop body is timed; building the page and deleting the folder stay outside the
    // measurement.
    for (auto _ : state) {
        router->fill_shots();
    }
    state.SetLabel("30 units, 6 bindings and 3 advisories each");
    std::error_code ec;
    // With the error code, a failed delete does not throw and the result is kept.
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_FillShots30Units)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so the default has to be set
    // before that. A value already in the environment wins, which allows a run on a real display.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Qt takes its own options out of argc and argv here, before the benchmark library parses the
    // rest.
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
