#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

class CanvasConnection;

// One pushed unit's group as `merge_units_graph` takes it.
struct CanvasUnitGraph {
    std::string unit_key;
    Json nodes = Json::array();
    Json connections = Json::array();
};

// Storyboard units on an episode's board: each a group of nodes with a sync baseline, so that edits made
// on the board are found before a push overwrites them. Units go in as `CanvasUnitPayload` objects
// (see InfiniteCanvasClient); the board is read and written through the connection given.
class CanvasUnitSync {
public:
    // Layout of the unit groups on a board.
    static constexpr int ORIGIN_X = 80;
    static constexpr int ORIGIN_Y = 80;
    static constexpr int UNIT_COLUMNS = 2;
    static constexpr int UNIT_COLUMN_WIDTH = 940;
    static constexpr int UNIT_ROW_HEIGHT = 1500;
    static constexpr int UNIT_IMAGES_PER_ROW = 3;
    static constexpr int IMAGE_WIDTH = 260;
    static constexpr int IMAGE_HEIGHT = 336;
    static constexpr int IMAGE_GAP = 24;
    static constexpr int SYNC_BASELINE_VERSION = 1;

    static Json inspect_units(const CanvasConnection& connection, const std::string& title, const Json& units,
                              const std::string& canvas_id);
    static Json push_units(const CanvasConnection& connection, const std::string& title, const Json& units,
                           const std::string& canvas_id, const Json& decisions, const Json& expected_tokens);

    static std::pair<Json, Json> build_scoped_unit_graph(const std::string& prompt, const Json& uploaded,
                                                         long long episode_index, long long unit_index,
                                                         const std::string& project_id,
                                                         const std::string& project_name,
                                                         const Json& duration, const std::string& unit_title);
    static std::pair<Json, Json> merge_units_graph(const Json& board,
                                                   const std::vector<CanvasUnitGraph>& groups,
                                                   const std::optional<std::string>& first_payload_key);
    static Json _inspect_board(const Json& board, bool exists, const Json& units);

    static std::string _unit_key(long long episode_index, long long unit_index);
    static int _unit_duration(const Json& value);
    static std::string _file_sha256(const std::filesystem::path& path);
    static Json _incoming_unit_snapshot(const Json& payload);
    static Json _unit_nodes(const Json& board, const std::string& key);
    static bool _unit_exists(const Json& board, const std::string& key);
    static Json _unit_baseline(const Json& unit_nodes);
    static Json _canvas_unit_snapshot(const Json& board, const std::string& key);
    static Json _canvas_unit_snapshot_from_graph(const Json& nodes, const Json& connections);
    static std::string _unit_state_token(const Json& board, const std::string& key);
    static std::vector<std::string> _snapshot_change_reasons(const Json& baseline, const Json& current);
    static Json _generate_run_settings(int duration);
    static bool _same_value(const Json& a, const Json& b);
};

} // namespace zorvan
