#pragma once

#include "core/json.h"
#include "core/pictures.h"
#include "services/canvas/canvas_connection.h"
#include "services/canvas/canvas_unit_sync.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// The canvas program on this machine as the rest of the program sees it: its members hand on to the
// connection (HTTP: probe, boards, reference upload, pulling results) and to the sync of storyboard units
// with an episode's board.
//
// Units go in as `CanvasUnitPayload` objects: {project_id, project_name, episode_index, unit_index,
// duration_seconds, title, prompt, images: [[label, file path], ...]}. Boards, nodes and every reply
// are Json as the canvas hands them out; whatever shape they come in, the result is a value or an
// InfiniteCanvasError, never a crash.
class InfiniteCanvasClient {
public:
    static constexpr const char* SOURCE_TAG = CanvasConnection::SOURCE_TAG;
    static constexpr const char* GENERATE_TITLE = CanvasConnection::GENERATE_TITLE;
    static constexpr const char* GENERATE_SLOT = CanvasConnection::GENERATE_SLOT;
    static constexpr const char* USER_AGENT = CanvasConnection::USER_AGENT;
    static constexpr double PROBE_TIMEOUT = CanvasConnection::PROBE_TIMEOUT;
    static constexpr double REQUEST_TIMEOUT = CanvasConnection::REQUEST_TIMEOUT;
    // Reply caps: JSON replies, and downloaded pictures and videos.
    static constexpr std::uint64_t MAX_JSON_BYTES = CanvasConnection::MAX_JSON_BYTES;
    static constexpr std::uint64_t MAX_MEDIA_BYTES = CanvasConnection::MAX_MEDIA_BYTES;

    // Layout of the unit groups on a board.
    static constexpr int ORIGIN_X = CanvasUnitSync::ORIGIN_X;
    static constexpr int ORIGIN_Y = CanvasUnitSync::ORIGIN_Y;
    static constexpr int UNIT_COLUMNS = CanvasUnitSync::UNIT_COLUMNS;
    static constexpr int UNIT_COLUMN_WIDTH = CanvasUnitSync::UNIT_COLUMN_WIDTH;
    static constexpr int UNIT_ROW_HEIGHT = CanvasUnitSync::UNIT_ROW_HEIGHT;
    static constexpr int UNIT_IMAGES_PER_ROW = CanvasUnitSync::UNIT_IMAGES_PER_ROW;
    static constexpr int IMAGE_WIDTH = CanvasUnitSync::IMAGE_WIDTH;
    static constexpr int IMAGE_HEIGHT = CanvasUnitSync::IMAGE_HEIGHT;
    static constexpr int IMAGE_GAP = CanvasUnitSync::IMAGE_GAP;
    static constexpr int SYNC_BASELINE_VERSION = CanvasUnitSync::SYNC_BASELINE_VERSION;

    // Refused addresses (see InfiniteCanvasPreferenceService::normalize_base_url) raise
    // InfiniteCanvasError with the address rule's text.
    explicit InfiniteCanvasClient(const std::string& base_url);

    const std::string& base_url() const { return connection_.base_url(); }

    // {ok: true, base_url, canvas_count, canvases}.
    Json probe() const;
    std::string canvas_page_url(const std::string& canvas_id) const;
    // Downloads the generated results of a board (or of one unit's part of it) into `target_dir`;
    // the saved files in download order.
    std::vector<std::filesystem::path> pull_results(const std::string& canvas_id,
                                                    const std::filesystem::path& target_dir,
                                                    const std::vector<std::string>& skip_urls = {},
                                                    std::optional<long long> episode_index = std::nullopt,
                                                    std::optional<long long> unit_index = std::nullopt) const;

    // ---- unit graph sync ----

    // CanvasPushInspection {canvas_id, reused, items}; uploads and changes nothing.
    Json inspect_units(const std::string& title, const Json& units, const std::string& canvas_id = "") const;
    // CanvasBatchPushResult. `decisions`: unit key -> "update" | "preserve" | "overwrite";
    // `expected_tokens`: unit key -> state token seen at inspection.
    Json push_units(const std::string& title, const Json& units, const std::string& canvas_id = "",
                    const Json& decisions = Json::object(),
                    const Json& expected_tokens = Json::object()) const;

    // (nodes, connections) of one unit's group. `uploaded` holds {label, name, url, kind} per reference.
    static std::pair<Json, Json> build_scoped_unit_graph(const std::string& prompt, const Json& uploaded,
                                                         long long episode_index, long long unit_index,
                                                         const std::string& project_id,
                                                         const std::string& project_name,
                                                         const Json& duration = 10,
                                                         const std::string& unit_title = "");
    // (nodes, connections) of the whole board after merging the groups in batch order. The takeover
    // of a board without unit keys goes to the group of `first_payload_key` (the batch's first unit;
    // the first group's key when not given).
    static std::pair<Json, Json>
    merge_units_graph(const Json& board, const std::vector<CanvasUnitGraph>& groups,
                      const std::optional<std::string>& first_payload_key = std::nullopt);

    // Inspection items of `units` against a board already read (`exists` false: no board).
    static Json _inspect_board(const Json& board, bool exists, const Json& units);

    static std::string _unit_key(long long episode_index, long long unit_index);
    // 10, 15 or 30.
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
    // Equal as values: object members in any order, lists in the same order, 10 == 10.0.
    static bool _same_value(const Json& a, const Json& b);

    // ---- board operations and transport ----

    std::optional<Json> _resolve_existing_canvas(const std::string& canvas_id, const std::string& title,
                                                 const Json* listing = nullptr) const;
    std::optional<Json> _get_canvas(const std::string& canvas_id) const;
    // The new board (`canvas` of the reply; an empty object when the reply has none).
    Json _create_canvas(const std::string& title) const;
    Json _save_canvas(const std::string& canvas_id, const Json& board, const std::string& title,
                      const Json& nodes, const Json& connections) const;
    // Uploads a picture read and checked from `path` (pictures::load_reference): {url, kind}.
    Json _upload_file(const std::filesystem::path& path, const pictures::Reference& picture) const;
    std::filesystem::path _download_media(const std::string& url, const std::filesystem::path& target_dir,
                                          int number, const std::string& name) const;
    // Downloads into a hidden sibling and checks its content: {that sibling, the name it is to be saved
    // under}. A refused file is removed.
    std::pair<std::filesystem::path, std::filesystem::path>
    _fetch_media(const std::string& url, const std::filesystem::path& target_dir, int number,
                 const std::string& name) const;
    static std::vector<CanvasResultItem> _result_items(const Json& node);
    static bool _is_generate_node(const Json& node);
    static bool _is_assistant_owned_node(const Json& node);
    static std::string _uid(const std::string& prefix);
    // The decoded reply (an empty object for an empty body or a download); nothing for a 404 with
    // `missing_ok`.
    std::optional<Json> _request(const std::string& method, const std::string& path,
                                 const CanvasRequestOptions& options = {}) const;
    static std::string _http_message(long status, const std::string& body_text);

private:
    CanvasConnection connection_;
};

} // namespace zorvan
