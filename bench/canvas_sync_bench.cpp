// Inspection and merge of 30 storyboard units with 4 references each on a board that also holds N
// other nodes (3,000 is the target), local work only: snapshots, state tokens, reference digests and
// the merge of the new groups into the board. Both should grow linearly with the board.
#include "core/files.h"
#include "services/canvas/infinite_canvas_client.h"

#include <benchmark/benchmark.h>

#include <filesystem>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

constexpr int UNITS = 30;
constexpr int REFERENCES = 4;

struct Scene {
    Json board;
    Json units = Json::array();
    std::vector<CanvasUnitGraph> groups;
};

// The reference files, removed when the benchmark ends.
struct ReferenceFolder {
    fs::path path = files::make_private_temp_dir("canvas-bench-");
    ReferenceFolder() {
        for (int i = 0; i < UNITS * REFERENCES; ++i) {
            files::write_bytes(path / ("ref" + std::to_string(i) + ".png"),
                               std::string(64 * 1024, char('a' + i % 26)));
        }
    }
    ~ReferenceFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& reference_folder() {
    static const ReferenceFolder folder;
    return folder.path;
}

// A board with `others` nodes of the user's (half of them linked in a chain) and the 30 units as a
// previous push left them; the payloads and the groups of a new push of the same units.
Scene make_scene(int others) {
    Scene scene;
    Json nodes = Json::array();
    Json links = Json::array();
    for (int i = 0; i < others; ++i) {
        nodes.push_back(Json{{"id", "user-" + std::to_string(i)},
                             {"type", i % 3 == 0 ? "video" : "text"},
                             {"x", i * 7 % 5000},
                             {"y", i * 13 % 9000},
                             {"text", "笔记"}});
        if (i % 2 == 1) {
            links.push_back(
                Json{{"from", "user-" + std::to_string(i - 1)}, {"to", "user-" + std::to_string(i)}});
        }
    }
    for (int unit = 1; unit <= UNITS; ++unit) {
        Json images = Json::array();
        Json uploaded = Json::array();
        for (int r = 0; r < REFERENCES; ++r) {
            int n = (unit - 1) * REFERENCES + r;
            std::string label = "图" + std::to_string(r + 1);
            images.push_back(
                Json::array({label, (reference_folder() / ("ref" + std::to_string(n) + ".png")).string()}));
            uploaded.push_back(
                Json{{"label", label}, {"url", "/assets/uploads/" + std::to_string(n) + ".png"}});
        }
        Json payload{{"project_id", "P1"},
                     {"project_name", "项目"},
                     {"episode_index", 1},
                     {"unit_index", unit},
                     {"duration_seconds", 15},
                     {"title", "第" + std::to_string(unit) + "场"},
                     {"prompt", "镜头推进，人物对视。"},
                     {"images", images}};
        scene.units.push_back(payload);
        for (int pass = 0; pass < 2; ++pass) {
            auto [group_nodes, group_links] = InfiniteCanvasClient::build_scoped_unit_graph(
                "镜头推进，人物对视。", uploaded, 1, unit, "P1", "项目", 15, payload.at("title"));
            Json baseline{
                {"version", 1},
                {"input", InfiniteCanvasClient::_incoming_unit_snapshot(payload)},
                {"canvas", InfiniteCanvasClient::_canvas_unit_snapshot_from_graph(group_nodes, group_links)}};
            for (auto& node : group_nodes) {
                node["manga_sync_baseline"] = baseline;
            }
            if (pass == 0) {
                for (auto& node : group_nodes) {
                    nodes.push_back(node);
                }
                for (auto& link : group_links) {
                    links.push_back(link);
                }
            } else {
                scene.groups.push_back({"1:" + std::to_string(unit), group_nodes, group_links});
            }
        }
    }
    scene.board = Json{
        {"id", "canvas-1"}, {"title", "项目｜第1集｜制作画布"}, {"nodes", nodes}, {"connections", links}};
    return scene;
}

void BM_InspectUnits(benchmark::State& state) {
    Scene scene = make_scene(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json items = InfiniteCanvasClient::_inspect_board(scene.board, true, scene.units);
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InspectUnits)->Arg(1000)->Arg(3000)->Arg(9000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_MergeUnits(benchmark::State& state) {
    Scene scene = make_scene(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto merged = InfiniteCanvasClient::merge_units_graph(scene.board, scene.groups, "1:1");
        benchmark::DoNotOptimize(merged);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeUnits)->Arg(1000)->Arg(3000)->Arg(9000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
