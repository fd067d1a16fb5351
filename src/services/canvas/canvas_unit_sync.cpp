/*
 * Puts storyboard units on a canvas board as groups of linked nodes, and tells whether a unit
 * already there was edited since it was last pushed. inspect_units finds the board and gives each
 * requested unit a status and a state token. push_units takes the decisions and those tokens back,
 * compares them with the board, uploads pictures, builds a node group per unit, compares once more
 * on a fresh copy, then merges and saves. Both rest on one reduced view of a unit, the snapshot:
 * hashed it is the token, and stored on the pushed nodes it is the baseline for later inspections.
 */
#include "services/canvas/canvas_unit_sync.h"

#include "core/files.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/text.h"
#include "services/canvas/canvas_connection.h"
#include "services/canvas/infinite_canvas_internal.h"
#include "services/canvas/infinite_canvas_preference.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zorvan {

namespace fs = std::filesystem;
using namespace canvas_detail;

namespace {

// Stands between the parts of a node title: unit heading, optional unit title, and the node's own
// label.
constexpr const char* SEP = "｜";
// The first three reasons stand for the snapshot parts prompt, references and generator;
// _snapshot_change_reasons falls back to the fourth when none of those parts differs.
constexpr const char* REASON_PROMPT = "提示词或提示词连线已修改";
constexpr const char* REASON_REFERENCES = "参考图、顺序、标签或连线已修改";
constexpr const char* REASON_GENERATOR = "分镜标题、时长或生成节点已修改";
constexpr const char* REASON_OTHER = "助手管理的分镜内容已修改";
// This text is for a board on which no node has a unit key; the next one is for a unit whose keyed
// nodes hold no usable baseline.
constexpr const char* LEGACY_BOARD_REASON = "旧版画布没有分镜同步基线，无法确认是否被修改";
constexpr const char* NO_BASELINE_REASON = "旧版画布没有同步基线，无法确认是否被修改";
// Begins in mid-sentence because check_tokens puts the list of changed units in front, as in
// "第2分镜、第3分镜" followed by this text.
constexpr const char* CHANGED_AFTER_INSPECTION =
    "在检查后又被修改了。为避免覆盖新改动，本次没有提交，请重新推送。";
constexpr const char* CHANGED_DURING_UPLOAD =
    "在上传素材期间又被修改了。为避免覆盖新改动，本次没有提交，请重新推送。";

// One reference picture of a unit payload: the label shown to the user and the local file it is
// read from.
struct PayloadImage {
    std::string label;
    std::string path;
};

// Ordered (label, file path) pairs; an entry is a two-item list (an object {label, path} is read too).
std::vector<PayloadImage> payload_images(const Json& payload) {
    std::vector<PayloadImage> out;
    const Json* images = find_member(payload, "images");
    if (!images || !images->is_array()) {
        return out;
    }
    // Entries of another shape are skipped. Hashing for the baseline and uploading both read the
    // list through here, so they cover the same pictures in the same order.
    for (const auto& entry : *images) {
        if (entry.is_array() && entry.size() >= 2) {
            out.push_back({truthy_text(entry[0]), truthy_text(entry[1])});
        } else if (entry.is_object()) {
            out.push_back({truthy_text(entry, "label"), truthy_text(entry, "path")});
        }
    }
    return out;
}

// The two indexes make up the unit key, so a payload without a readable one stops the whole call;
// a default could address another unit's nodes.
long long payload_index(const Json& payload, const char* key) {
    auto value = read_int(payload, key);
    if (!value) {
        throw InfiniteCanvasError("分镜单元缺少集数或单元编号。");
    }
    return *value;
}

// Returns the raw value, or 10 when it is absent or falsy; _unit_duration later brings it to one
// of the supported lengths.
Json payload_duration(const Json& payload) {
    return truthy(payload, "duration_seconds") ? *find_member(payload, "duration_seconds") : Json(10);
}

// The nodes of a board grouped by unit key, and its links by their start, built once per board. It
// points into the lists it was built from, which must outlive it.
struct BoardIndex {
    // Nodes keep their board order within a unit, which matters because unit_snapshot takes the
    // first generator and the first prompt it meets.
    std::unordered_map<std::string, std::vector<const Json*>> units;
    std::unordered_map<std::string, std::vector<const Json*>> links_from;
    // True once one node has a unit key. _inspect_board uses it to recognise a board written
    // before such keys existed.
    bool keyed = false;

    BoardIndex(const Json& nodes, const Json& connections) {
        for (const auto& node : nodes) {
            std::string key = truthy_text(node, "manga_unit_key");
            if (!key.empty()) {
                units[key].push_back(&node);
                keyed = true;
            }
        }
        for (const auto& link : connections) {
            std::string from = truthy_text(link, "from");
            if (!from.empty()) {
                links_from[from].push_back(&link);
            }
        }
    }

    // Gives a reference even for an unknown key: the shared empty list lets callers treat a unit
    // that is not on the board like one without nodes.
    const std::vector<const Json*>& unit(const std::string& key) const {
        static const std::vector<const Json*> none;
        auto it = units.find(key);
        return it == units.end() ? none : it->second;
    }

    // A flow link from one of the unit's nodes to another.
    bool flows(const std::string& from, const std::string& to) const {
        // Without this test a missing id, read as empty text, could equal the empty end of a
        // malformed link and count as connected.
        if (from.empty() || to.empty()) {
            return false;
        }
        auto it = links_from.find(from);
        if (it == links_from.end()) {
            return false;
        }
        for (const Json* link : it->second) {
            if (truthy_text(*link, "to") != to) {
                continue;
            }
            // A link without a kind, or with a null one, counts as a flow link; one with another
            // kind is passed over, and the search goes on because two nodes may share several
            // links.
            const Json* kind = find_member(*link, "kind");
            if (!kind || kind->is_null() || (kind->is_string() && kind->get<std::string>() == "flow")) {
                return true;
            }
        }
        return false;
    }
};

// Reduces a unit to what counts as an edit: texts, titles, reference pictures and their order,
// duration, and whether nodes still flow into the generator. Ids, run settings and generated
// results are left out, so producing a video does not look like a change. Baselines saved on
// boards hold this exact shape; altering it makes them compare as edited unless
// SYNC_BASELINE_VERSION changes too, and then they are ignored and the unit reads as a conflict.
Json unit_snapshot(const std::vector<const Json*>& unit_nodes, const BoardIndex& index) {
    const Json* generator = nullptr;
    const Json* prompt = nullptr;
    std::vector<const Json*> references;
    for (const Json* node : unit_nodes) {
        // The first match wins, so a second generate node with the same unit key does not affect
        // the snapshot.
        if (!generator && CanvasConnection::_is_generate_node(*node)) {
            generator = node;
        }
        if (!prompt && truthy_text(*node, "type") == "smart-prompt" &&
            CanvasConnection::_is_assistant_owned_node(*node)) {
            prompt = node;
        }
        if (!truthy_text(*node, "manga_ref").empty()) {
            references.push_back(node);
        }
    }
    const std::string generator_id = generator ? truthy_text(*generator, "id") : std::string();
    // Without a generator nothing counts as connected, so deleting that node also changes this
    // flag for the prompt and references that were linked to it.
    auto connected = [&](const Json& node) {
        return generator != nullptr && index.flows(truthy_text(node, "id"), generator_id);
    };

    // An absent prompt has the same four fields, with present set to false, so a deleted prompt
    // differs from one whose text was merely emptied. The text is trimmed so that blanks at its
    // ends do not count as an edit.
    Json prompt_part = prompt ? Json{{"present", true},
                                     {"title", truthy_text(*prompt, "title")},
                                     {"text", text::trim(truthy_text(*prompt, "text"))},
                                     {"connected", connected(*prompt)}}
                              : Json{{"present", false}, {"title", ""}, {"text", ""}, {"connected", false}};

    struct Ordered {
        long long index, y, x;
        const Json* node;
    };
    std::vector<Ordered> ordered;
    for (const Json* node : references) {
        // A reference without an index gets 10000 and so sorts behind the usual small ones:
        // indexes 1, none, 0 come out as 0, 1, none. Position decides between equal indexes, y
        // before x.
        ordered.push_back({read_int(*node, "manga_ref_index").value_or(10000),
                           read_int(*node, "y").value_or(0), read_int(*node, "x").value_or(0), node});
    }
    // Stable, so nodes equal in index and position stay in board order and the token does not vary
    // between two reads of the same board.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
        return std::tie(a.index, a.y, a.x) < std::tie(b.index, b.y, b.x);
    });
    // The index itself is not recorded, just the resulting order, so renumbering that leaves the
    // order alone is not an edit. Order matters because arrays are later compared item by item.
    Json reference_part = Json::array();
    for (const auto& entry : ordered) {
        Json images = Json::array();
        if (const Json* list = find_member(*entry.node, "images"); list && list->is_array()) {
            for (const auto& image : *list) {
                if (image.is_object()) {
                    images.push_back(Json{{"url", truthy_text(image, "url")},
                                          {"name", truthy_text(image, "name")},
                                          {"kind", truthy_text(image, "kind")}});
                }
            }
        }
        reference_part.push_back(Json{{"title", truthy_text(*entry.node, "title")},
                                      {"label", truthy_text(*entry.node, "manga_ref")},
                                      {"images", std::move(images)},
                                      {"connected", connected(*entry.node)}});
    }

    // The duration passes through the same rounding as the payload's, so a missing or odd value on
    // the node reads as the supported length it stands for.
    Json generator_part{
        {"present", generator != nullptr},
        {"title", generator ? truthy_text(*generator, "title") : std::string()},
        {"duration", CanvasUnitSync::_unit_duration(generator && truthy(*generator, "manga_duration")
                                                        ? *find_member(*generator, "manga_duration")
                                                        : Json(10))}};
    return Json{{"prompt", std::move(prompt_part)},
                {"references", std::move(reference_part)},
                {"generator", std::move(generator_part)}};
}

// Tokens travel from an inspection to a later push, so both must hash the same text form; changing
// the profile makes tokens already handed out mismatch.
std::string snapshot_token(const Json& snapshot) {
    return files::sha256_hex(json_text::dumps(snapshot, json_text::Profile::compact_sorted));
}

// Both token checks of a push: every expected token of a unit in the batch must still match.
void check_tokens(const Json& board, const std::vector<std::pair<std::string, std::string>>& expected,
                  const std::unordered_set<std::string>& batch, const char* tail) {
    // A unit with no nodes has a token too, that of the empty snapshot. If somebody adds the unit
    // between inspection and push, its token changes and the push stops.
    const Json nodes = objects_of(board, "nodes");
    const Json connections = objects_of(board, "connections");
    BoardIndex index(nodes, connections);
    std::vector<std::string> changed;
    for (const auto& [key, token] : expected) {
        // Tokens for units outside this push are passed over, so the caller may hand in the tokens
        // of a whole inspection. Mismatches are collected first so that one message can name them
        // together.
        if (!batch.count(key) || snapshot_token(unit_snapshot(index.unit(key), index)) == token) {
            continue;
        }
        // Shows the part of the key after the first colon: "2:5" becomes "第5分镜". A key without a
        // colon is shown whole.
        auto colon = key.find(':');
        changed.push_back("第" + (colon == std::string::npos ? key : key.substr(colon + 1)) + "分镜");
    }
    if (!changed.empty()) {
        throw InfiniteCanvasError(text::join(changed, "、") + tail);
    }
}

// Used for both decisions and expected tokens. A value that is not an object gives an empty list,
// as if nothing had been passed.
std::vector<std::pair<std::string, std::string>> text_mapping(const Json& mapping) {
    std::vector<std::pair<std::string, std::string>> out;
    if (mapping.is_object()) {
        for (const auto& [key, value] : mapping.items()) {
            out.emplace_back(key, truthy_text(value));
        }
    }
    return out;
}

// The board as found, read once more; the first copy stands when it has gone meanwhile.
struct FoundBoard {
    // Stays an empty object when no board is found, so the node and link lists read from it are
    // empty and callers need no separate path.
    Json board = Json::object();
    bool exists = false;
};

} // namespace

// ---- pure parts ----

std::string CanvasUnitSync::_unit_key(long long episode_index, long long unit_index) {
    return InfiniteCanvasPreferenceService::unit_key(episode_index, unit_index);
}

// Rounds to one of the three supported lengths, 10, 15 or 30 seconds. The borders are 13 and 22:
// 12 gives 10, 13 and 22 give 15, 23 gives 30. Unreadable, zero and negative values give 10.
int CanvasUnitSync::_unit_duration(const Json& value) {
    auto whole = py::read_int(value);
    if (!whole) {
        return 10;
    }
    long long v = *whole;
    if (v == 10 || v == 15 || v == 30) {
        return static_cast<int>(v);
    }
    if (v <= 0 || v < 13) {
        return 10;
    }
    return v <= 22 ? 15 : 30;
}

std::string CanvasUnitSync::_file_sha256(const fs::path& path) {
    return files::sha256_file_hex(path);
}

// Deep comparison between stored baselines and fresh snapshots. Object keys may come in any order,
// array items may not, and 10 equals 10.0, because a board that went through JSON may return a
// number in the other form.
bool CanvasUnitSync::_same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Equal sizes are needed for the loop to be enough: it looks up the keys of a in b and
        // would miss an extra key in b.
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [key, value] : a.items()) {
            auto it = b.find(key);
            if (it == b.end() || !_same_value(value, *it)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!_same_value(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b; // numbers compare across integer and float
}

// Starting settings for a new generate node. When the unit already has one, merge_units_graph
// keeps the settings found on the board and takes over just videoDuration, so a change here does
// not reach those.
Json CanvasUnitSync::_generate_run_settings(int duration) {
    return Json{{"engine", "api"},
                {"apiKind", "video"},
                {"videoDuration", duration},
                {"videoResolution", "720p"},
                {"videoMultimodal", true},
                {"videoUseFrameRoles", false},
                {"videoEnhancePrompt", false},
                {"videoEnableUpsample", false},
                {"videoGenerateAudio", false},
                {"videoCameraFixed", false},
                {"videoWatermark", false}};
}

// The local side of the baseline: what the user would send now. Pictures are recorded by label and
// content hash, not by path, so a moved file counts as unchanged and a file edited in place as
// changed.
Json CanvasUnitSync::_incoming_unit_snapshot(const Json& payload) {
    Json images = Json::array();
    for (const auto& image : payload_images(payload)) {
        std::error_code ec;
        // With the error code a path that cannot be examined counts as missing and gets the
        // message below instead of a filesystem exception.
        if (!fs::is_regular_file(image.path, ec)) {
            throw InfiniteCanvasError(image.label + " 的参考图文件不存在：" + image.path);
        }
        images.push_back(Json{{"label", text::trim(image.label)}, {"sha256", _file_sha256(image.path)}});
    }
    return Json{{"title", text::trim(truthy_text(payload, "title"))},
                {"prompt", text::trim(truthy_text(payload, "prompt"))},
                {"duration", _unit_duration(payload_duration(payload))},
                {"images", std::move(images)}};
}

Json CanvasUnitSync::_unit_nodes(const Json& board, const std::string& key) {
    Json out = Json::array();
    for (const auto& node : objects_of(board, "nodes")) {
        if (truthy_text(node, "manga_unit_key") == key) {
            out.push_back(node);
        }
    }
    return out;
}

bool CanvasUnitSync::_unit_exists(const Json& board, const std::string& key) {
    return !_unit_nodes(board, key).empty();
}

// Takes the first baseline of the current version. push_units writes the same baseline on each
// node of a unit, so it survives as long as one of them does. An empty object means there is none,
// which _inspect_board reports as a conflict.
Json CanvasUnitSync::_unit_baseline(const Json& unit_nodes) {
    if (unit_nodes.is_array()) {
        for (const auto& node : unit_nodes) {
            const Json* baseline = find_member(node, "manga_sync_baseline");
            if (baseline && baseline->is_object()) {
                const Json* version = find_member(*baseline, "version");
                if (version && version->is_number() && *version == Json(SYNC_BASELINE_VERSION)) {
                    return *baseline;
                }
            }
        }
    }
    return Json::object();
}

// The index points into the two lists, so they are held in named locals for as long as it is used.
Json CanvasUnitSync::_canvas_unit_snapshot(const Json& board, const std::string& key) {
    const Json nodes = objects_of(board, "nodes");
    const Json connections = objects_of(board, "connections");
    BoardIndex index(nodes, connections);
    return unit_snapshot(index.unit(key), index);
}

// Snapshots a freshly built group through the same path as a board, which makes the stored
// baseline comparable with later snapshots. The first key found stands for the whole graph, so
// pass the nodes of a single unit.
Json CanvasUnitSync::_canvas_unit_snapshot_from_graph(const Json& nodes, const Json& connections) {
    Json graph{{"nodes", nodes}, {"connections", connections}};
    std::string key;
    for (const auto& node : objects_of(graph, "nodes")) {
        key = truthy_text(node, "manga_unit_key");
        if (!key.empty()) {
            break;
        }
    }
    return _canvas_unit_snapshot(graph, key);
}

// Gives the same token as the state_token from an inspection for the same board content, also when
// the unit is not on the board.
std::string CanvasUnitSync::_unit_state_token(const Json& board, const std::string& key) {
    return snapshot_token(_canvas_unit_snapshot(board, key));
}

// Compares the board side of the baseline part by part to tell the user what was touched. If that
// side is missing, it counts as empty, and each of the three parts present in the current snapshot
// is named.
std::vector<std::string> CanvasUnitSync::_snapshot_change_reasons(const Json& baseline, const Json& current) {
    const Json* stored = find_member(baseline, "canvas");
    const Json base = stored && stored->is_object() ? *stored : Json::object();
    auto differs = [&](const char* part) {
        const Json* a = find_member(base, part);
        const Json* b = find_member(current, part);
        if (!a || !b) {
            // With a part missing, it differs exactly when the other side has it; missing on both
            // sides is no change.
            return (a == nullptr) != (b == nullptr);
        }
        return !_same_value(*a, *b);
    };
    std::vector<std::string> reasons;
    if (differs("prompt")) {
        reasons.emplace_back(REASON_PROMPT);
    }
    if (differs("references")) {
        reasons.emplace_back(REASON_REFERENCES);
    }
    if (differs("generator")) {
        reasons.emplace_back(REASON_GENERATOR);
    }
    if (reasons.empty()) {
        reasons.emplace_back(REASON_OTHER);
    }
    return reasons;
}

// Builds the nodes and links of one unit from scratch: references in rows, the prompt below them,
// the generate node at the bottom, with flow links into the last. It knows nothing of the board;
// ids and places are provisional until merge_units_graph swaps in those of nodes already there.
std::pair<Json, Json> CanvasUnitSync::build_scoped_unit_graph(const std::string& prompt, const Json& uploaded,
                                                              long long episode_index, long long unit_index,
                                                              const std::string& project_id,
                                                              const std::string& project_name,
                                                              const Json& duration,
                                                              const std::string& unit_title) {
    const std::string key = _unit_key(episode_index, unit_index);
    const int seconds = _unit_duration(duration);
    // Units fill a grid from left to right. If a row held three, unit 5 would have slot 4 and land
    // in column 1, row 1, counted from zero. Indexes below 1 share the first slot, so the
    // remainder cannot turn negative.
    const long long slot = std::max(0LL, unit_index - 1);
    const long long origin_x = ORIGIN_X + (slot % UNIT_COLUMNS) * UNIT_COLUMN_WIDTH;
    const long long origin_y = ORIGIN_Y + (slot / UNIT_COLUMNS) * UNIT_ROW_HEIGHT;
    const long long step_x = IMAGE_WIDTH + IMAGE_GAP;
    const long long step_y = IMAGE_HEIGHT + 2 * IMAGE_GAP;

    Json references = Json::array();
    if (uploaded.is_array()) {
        for (const auto& entry : uploaded) {
            // An unusable entry keeps its place as an empty object, so the pictures after it keep
            // their index.
            references.push_back(entry.is_object() ? entry : Json::object());
        }
    }
    const long long count = static_cast<long long>(references.size());
    // As wide as the fullest row of pictures; the last picture has no gap after it, hence the
    // subtraction. The floor of 620 covers few pictures, and none, where the sum would be
    // negative.
    const long long content_width =
        std::max<long long>(620, std::min<long long>(count, UNIT_IMAGES_PER_ROW) * step_x - IMAGE_GAP);
    // Rounds up: with four to a row, five pictures need (5 + 3) / 4 = 2 rows. At least one row is
    // reserved, so the prompt's distance from the top is the same for none as for one.
    const long long rows = std::max<long long>(1, (count + UNIT_IMAGES_PER_ROW - 1) / UNIT_IMAGES_PER_ROW);

    // For unit 3 with 15 seconds and the title 开场 this gives "第3个15秒单元｜开场". Heading and title are
    // part of the snapshot through the node titles.
    std::string heading = "第" + std::to_string(unit_index) + "个" + std::to_string(seconds) + "秒单元";
    if (!text::is_blank(unit_title)) {
        heading += SEP + text::trim(unit_title);
    }
    const long long created_at = epoch_ms();
    // Puts the unit's identity on a node. manga_unit_key is what a later push or inspection finds
    // the group by, so a node made without this would be treated as none of the unit's.
    auto stamp = [&](Json node) {
        node["created_at"] = created_at;
        node["source"] = CanvasConnection::SOURCE_TAG;
        node["manga_project_id"] = text::trim(project_id);
        node["manga_project_name"] = text::trim(project_name);
        node["manga_episode_index"] = episode_index;
        node["manga_unit_index"] = unit_index;
        node["manga_unit_key"] = key;
        return node;
    };

    Json nodes = Json::array();
    for (long long i = 0; i < count; ++i) {
        const Json& reference = references[static_cast<std::size_t>(i)];
        std::string label = text::trim(truthy_text(reference, "label"));
        // The label must not end up empty: manga_ref gets it, and a node with an empty manga_ref
        // is not seen as a reference by unit_snapshot or the merge. The number in the fallback
        // counts from 1.
        if (label.empty()) {
            label = truthy_text(reference, "name");
        }
        if (label.empty()) {
            label = "参考图" + std::to_string(i + 1);
        }
        std::string kind = truthy_text(reference, "kind");
        // manga_ref_index is the picture's position from 0; the snapshot sorts by it, and the
        // merge uses it to pair a new reference with the old one whose place it takes.
        nodes.push_back(stamp(Json{
            {"id", CanvasConnection::_uid("smart")},
            {"type", "smart-image"},
            {"x", origin_x + (i % UNIT_IMAGES_PER_ROW) * step_x},
            {"y", origin_y + (i / UNIT_IMAGES_PER_ROW) * step_y},
            {"title", heading + SEP + label},
            {"images", Json::array({Json{{"url", truthy_text(reference, "url")},
                                         {"name", label},
                                         {"kind", kind.empty() ? "image" : kind}}})},
            {"manga_ref", label},
            {"manga_ref_index", i},
        }));
    }
    const long long prompt_y = origin_y + rows * step_y;
    Json prompt_node = stamp(Json{
        {"id", CanvasConnection::_uid("prompt")},
        {"type", "smart-prompt"},
        {"x", origin_x},
        {"y", prompt_y},
        {"w", content_width},
        {"h", 220},
        {"title", heading + SEP + "分镜词"},
        {"text", text::trim(prompt)},
    });
    // Sits 280 below the top of the prompt, which is 220 high, leaving 60 between them. The
    // duration is stored twice: manga_duration is what the snapshot reads, runSettings holds it as
    // videoDuration.
    Json generate_node = stamp(Json{
        {"id", CanvasConnection::_uid("smart")},
        {"type", "smart-image"},
        {"x", origin_x},
        {"y", prompt_y + 280},
        {"w", content_width},
        {"title", heading + SEP + CanvasConnection::GENERATE_TITLE},
        {"images", Json::array()},
        {"manga_slot", CanvasConnection::GENERATE_SLOT},
        {"manga_duration", seconds},
        {"runSettings", _generate_run_settings(seconds)},
    });
    const Json generate_id = generate_node["id"];
    Json connections = Json::array();
    connections.push_back(Json{{"from", prompt_node["id"]}, {"to", generate_id}, {"kind", "flow"}});
    // Runs while the list still holds references alone. After the two pushes below it would link
    // the prompt a second time and the generate node to itself.
    for (const auto& node : nodes) {
        connections.push_back(Json{{"from", node.at("id")}, {"to", generate_id}, {"kind", "flow"}});
    }
    nodes.push_back(std::move(prompt_node));
    nodes.push_back(std::move(generate_node));
    return {std::move(nodes), std::move(connections)};
}

// Replaces the nodes of the pushed units and leaves the others on the board. Groups are applied in
// turn, each to the result of the one before. New nodes take the ids and places of their
// predecessors, so links the user drew to them still hold.
std::pair<Json, Json> CanvasUnitSync::merge_units_graph(const Json& board,
                                                        const std::vector<CanvasUnitGraph>& groups,
                                                        const std::optional<std::string>& first_payload_key) {
    Json nodes = objects_of(board, "nodes");
    Json connections = objects_of(board, "connections");
    // Judged on the board as it was read, before a merged group adds keys of its own.
    bool had_keyed = false;
    for (const auto& node : nodes) {
        had_keyed = had_keyed || !truthy_text(node, "manga_unit_key").empty();
    }
    // push_units passes the first unit of the batch, even when that one is preserved. Then no
    // group with another key claims the unkeyed nodes of an old board, and they stay as they are.
    const std::string first_key =
        first_payload_key ? *first_payload_key : (groups.empty() ? std::string() : groups.front().unit_key);

    for (const auto& group : groups) {
        // 1. The nodes this group replaces.
        std::unordered_set<std::string> target;
        // Nodes without an id cannot be listed here, so they stay on the board even if they have
        // the unit's key.
        for (const auto& node : nodes) {
            std::string id = truthy_text(node, "id");
            if (!id.empty() && truthy_text(node, "manga_unit_key") == group.unit_key) {
                target.insert(id);
            }
        }
        if (target.empty() && !had_keyed && group.unit_key == first_key) {
            // A board written before unit keys existed: the first pushed unit takes its system nodes over.
            for (const auto& node : nodes) {
                std::string id = truthy_text(node, "id");
                if (!id.empty() && (CanvasConnection::_is_assistant_owned_node(node) ||
                                    CanvasConnection::_is_generate_node(node))) {
                    target.insert(id);
                }
            }
        }
        auto in_target = [&](const Json& node) { return target.count(truthy_text(node, "id")) > 0; };

        // These pointers lead into nodes and die when step 5 moves its items out, so they must be
        // used before that.
        const Json* old_generate = nullptr;
        const Json* old_prompt = nullptr;
        std::unordered_map<long long, const Json*> old_references;
        long long position = 0;
        for (const auto& node : nodes) {
            if (!in_target(node)) {
                continue;
            }
            if (!old_generate && CanvasConnection::_is_generate_node(node)) {
                old_generate = &node;
            }
            if (!old_prompt && truthy_text(node, "type") == "smart-prompt") {
                old_prompt = &node;
            }
            if (!truthy_text(node, "manga_ref").empty()) {
                // A reference without an index is filed under the number of references seen so
                // far. If two share an index, the later one is the one whose place is taken.
                old_references[read_int(node, "manga_ref_index").value_or(position)] = &node;
                ++position;
            }
        }

        Json group_nodes = group.nodes.is_array() ? group.nodes : Json::array();
        std::unordered_map<std::string, std::string> renamed;
        // Gives a new node the id and geometry of the old one; title, text and pictures stay new.
        // The change of id is noted so that step 4 can redirect the group's links, and it has to
        // be noted before the new id is overwritten.
        auto take_place = [&](Json& fresh, const Json& old) {
            if (const Json* id = find_member(old, "id"); id && !truthy_text(*id).empty()) {
                renamed[truthy_text(fresh, "id")] = truthy_text(*id);
                fresh["id"] = *id;
            }
            for (const char* key : {"x", "y", "w", "h"}) {
                if (const Json* value = find_member(old, key)) {
                    fresh[key] = *value;
                }
            }
        };

        // 2. The generate node keeps the canvas's results, outcome fields and run settings.
        bool generate_done = false;
        bool prompt_done = false;
        for (auto& fresh : group_nodes) {
            if (!fresh.is_object()) {
                continue;
            }
            if (!generate_done && CanvasConnection::_is_generate_node(fresh)) {
                generate_done = true;
                if (!old_generate) {
                    continue;
                }
                const Json& old = *old_generate;
                // Starts from the new node, so title, duration, stamps and width come from this
                // push. Of the geometry just x and y are taken from the old one.
                Json kept = fresh;
                if (const Json* id = find_member(old, "id"); id && !truthy_text(*id).empty()) {
                    renamed[truthy_text(fresh, "id")] = truthy_text(*id);
                    kept["id"] = *id;
                }
                for (const char* key : {"x", "y"}) {
                    if (const Json* value = find_member(old, key)) {
                        kept[key] = *value;
                    }
                }
                const Json* images = find_member(old, "images");
                // The pictures on this node are what the canvas produced, not what was sent, so
                // the empty list of the new node must not replace them.
                kept["images"] = images ? *images : Json::array();
                for (const char* key : {"outputKind", "agnesResult", "runFinishedAt", "runElapsedMs"}) {
                    if (const Json* value = find_member(old, key)) {
                        kept[key] = *value;
                    }
                }
                const Json* old_settings = find_member(old, "runSettings");
                const Json* new_settings = find_member(fresh, "runSettings");
                if (old_settings && old_settings->is_object()) {
                    // The user's choices on the canvas win except for the length. Old settings of
                    // 1080p and 10 seconds pushed with 15 become 1080p and 15 seconds.
                    Json settings = *old_settings;
                    if (const Json* duration =
                            new_settings ? find_member(*new_settings, "videoDuration") : nullptr) {
                        settings["videoDuration"] = *duration;
                    }
                    kept["runSettings"] = std::move(settings);
                } else if (new_settings) {
                    kept["runSettings"] = *new_settings;
                }
                // Last on purpose, because new_settings points into the node overwritten here.
                fresh = std::move(kept);
                continue;
            }
            // 3. Prompt and references take the places of the old ones.
            if (!prompt_done && truthy_text(fresh, "type") == "smart-prompt") {
                prompt_done = true;
                if (old_prompt) {
                    take_place(fresh, *old_prompt);
                }
                continue;
            }
            if (!truthy_text(fresh, "manga_ref").empty()) {
                // Pairs by position in the list, not by label: the new second picture takes the
                // place of the old second one even if it shows something else. An index with no
                // old partner keeps its new id and computed place.
                auto it = old_references.find(read_int(fresh, "manga_ref_index").value_or(-1));
                if (it != old_references.end()) {
                    take_place(fresh, *it->second);
                }
            }
        }

        // 4. The group's own links follow the ids it took over.
        Json group_connections = Json::array();
        if (group.connections.is_array()) {
            for (const auto& link : group.connections) {
                Json rewritten = link;
                if (rewritten.is_object()) {
                    for (const char* end : {"from", "to"}) {
                        auto it = renamed.find(truthy_text(rewritten, end));
                        // The member test matters because writing through an absent end would add
                        // it to the link.
                        if (find_member(rewritten, end) && it != renamed.end()) {
                            rewritten[end] = it->second;
                        }
                    }
                }
                group_connections.push_back(std::move(rewritten));
            }
        }

        // 5. Nodes: the rest of the board in its order, then the group.
        std::unordered_set<std::string> stored_ids;
        for (const auto& node : group_nodes) {
            std::string id = truthy_text(node, "id");
            if (!id.empty()) {
                stored_ids.insert(id);
            }
        }
        Json merged_nodes = Json::array();
        // Reads the id before moving the node out. From here on the list holds emptied items and
        // must not be searched again until it is replaced below.
        for (auto& node : nodes) {
            if (!in_target(node)) {
                merged_nodes.push_back(std::move(node));
            }
        }
        for (auto& node : group_nodes) {
            merged_nodes.push_back(std::move(node));
        }

        // 6. Links: the board's own, and those between a kept node and a node of the user's.
        Json merged_connections = Json::array();
        for (auto& link : connections) {
            std::string from = truthy_text(link, "from");
            std::string to = truthy_text(link, "to");
            bool from_in = target.count(from) > 0;
            bool to_in = target.count(to) > 0;
            // Links inside the old group go, since the group brings its own. A link with one end
            // in it stays if that end's id lives on: from the user's node to the generate node it
            // is kept, but from the third reference, when two are now sent, it would hang loose
            // and is dropped.
            if (from_in && to_in) {
                continue;
            }
            if ((from_in && !stored_ids.count(from)) || (to_in && !stored_ids.count(to))) {
                continue;
            }
            merged_connections.push_back(std::move(link));
        }
        for (auto& link : group_connections) {
            merged_connections.push_back(std::move(link));
        }
        // The next group searches this merged state, so two groups can be placed in one call
        // without undoing each other.
        nodes = std::move(merged_nodes);
        connections = std::move(merged_connections);
    }
    return {std::move(nodes), std::move(connections)};
}

// Gives one item per unit in input order. "new" means not on the board, "update" that the board
// still matches the last push, "preserve" that just the canvas was edited, and "conflict" that
// both sides changed or no baseline can tell.
Json CanvasUnitSync::_inspect_board(const Json& board, bool exists, const Json& units) {
    const Json nodes = objects_of(board, "nodes");
    const Json connections = objects_of(board, "connections");
    BoardIndex index(nodes, connections);
    bool legacy = false;
    if (exists) {
        for (const auto& node : nodes) {
            legacy = legacy || CanvasConnection::_is_assistant_owned_node(node) ||
                     CanvasConnection::_is_generate_node(node);
        }
    }
    Json items = Json::array();
    if (!units.is_array()) {
        return items;
    }
    std::size_t position = 0;
    for (const auto& payload : units) {
        const long long episode_index = payload_index(payload, "episode_index");
        const long long unit_index = payload_index(payload, "unit_index");
        const std::string key = _unit_key(episode_index, unit_index);
        const auto& unit_nodes = index.unit(key);
        const Json snapshot = unit_snapshot(unit_nodes, index);
        std::string status;
        std::vector<std::string> reasons;
        if (unit_nodes.empty()) {
            // Mirrors the takeover rule in merge_units_graph: on a board without keys the first
            // unit would replace the existing system nodes, so it alone is flagged. The units
            // after it add nodes and count as new.
            if (position == 0 && !index.keyed && legacy) {
                status = "conflict";
                reasons.emplace_back(LEGACY_BOARD_REASON);
            } else {
                status = "new";
            }
        } else {
            Json listed = Json::array();
            for (const Json* node : unit_nodes) {
                listed.push_back(*node);
            }
            const Json baseline = _unit_baseline(listed);
            if (baseline.empty()) {
                status = "conflict";
                reasons.emplace_back(NO_BASELINE_REASON);
            } else {
                // Hashes the picture files, which is why it waits until a baseline exists. A
                // missing file ends the whole inspection with an error.
                const Json incoming = _incoming_unit_snapshot(payload);
                const Json* stored_canvas = find_member(baseline, "canvas");
                const Json* stored_input = find_member(baseline, "input");
                // The canvas side decides first: if it is untouched the unit is an update, whether
                // or not the payload has changed.
                if (stored_canvas && _same_value(*stored_canvas, snapshot)) {
                    status = "update";
                } else {
                    // The board was edited. If the payload still equals what was last sent, there
                    // is nothing new to bring and the edits can stay; otherwise both sides moved
                    // and the user has to choose.
                    status = stored_input && _same_value(*stored_input, incoming) ? "preserve" : "conflict";
                    reasons = _snapshot_change_reasons(baseline, snapshot);
                }
            }
        }
        // The token describes the board as just judged; passed back to push_units, it ties the
        // user's decision to that state.
        items.push_back(Json{{"episode_index", episode_index},
                             {"unit_index", unit_index},
                             {"unit_key", key},
                             {"title", truthy_text(payload, "title")},
                             {"status", status},
                             {"reasons", reasons},
                             {"state_token", snapshot_token(snapshot)}});
        ++position;
    }
    return items;
}

namespace {

FoundBoard find_board(const CanvasConnection& client, const std::string& title,
                      const std::string& canvas_id) {
    Json probe = client.probe();
    // Refers into probe, which therefore has to live until the board is resolved.
    const Json& listing = probe.at("canvases");
    FoundBoard found;
    if (auto board = client._resolve_existing_canvas(canvas_id, title, &listing)) {
        auto again = client._get_canvas(truthy_text(*board, "id"));
        // The search result is enough to identify the board; the copy read by id is preferred for
        // its content. exists stays true even if that second read finds nothing.
        found.board = again ? std::move(*again) : std::move(*board);
        found.exists = true;
    }
    return found;
}

} // namespace

Json CanvasUnitSync::inspect_units(const CanvasConnection& connection, const std::string& title,
                                   const Json& units, const std::string& canvas_id) {
    FoundBoard found = find_board(connection, title, canvas_id);
    return Json{{"canvas_id", found.exists ? truthy_text(found.board, "id") : std::string()},
                {"reused", found.exists},
                {"items", _inspect_board(found.board, found.exists, units)}};
}

// Works in an order that keeps the board untouched until the end: compare tokens, check and upload
// pictures, read the board again, compare once more, then create or merge, and save. An error
// before that leaves the board as it was, though pictures already uploaded stay uploaded.
Json CanvasUnitSync::push_units(const CanvasConnection& connection, const std::string& title,
                                const Json& units, const std::string& canvas_id, const Json& decisions,
                                const Json& expected_tokens) {
    if (!units.is_array() || units.empty()) {
        throw InfiniteCanvasError("请至少选择一个要发送的分镜单元。");
    }
    FoundBoard found = find_board(connection, title, canvas_id);
    std::string board_id = found.exists ? truthy_text(found.board, "id") : std::string();

    std::unordered_map<std::string, std::string> modes;
    for (auto& [key, value] : text_mapping(decisions)) {
        modes[key] = value;
    }
    const auto expected = text_mapping(expected_tokens);
    std::vector<std::string> keys;
    std::unordered_set<std::string> batch;
    // keys runs parallel to units. Computing the keys up front also rejects a payload without
    // indexes before a picture is sent.
    for (const auto& payload : units) {
        keys.push_back(
            _unit_key(payload_index(payload, "episode_index"), payload_index(payload, "unit_index")));
        batch.insert(keys.back());
    }
    // Covers preserved units as well, since that decision too was made on the inspected state.
    // Failing here saves the uploads.
    check_tokens(found.board, expected, batch, CHANGED_AFTER_INSPECTION);

    std::unordered_set<std::string> existing;
    for (const auto& node : objects_of(found.board, "nodes")) {
        std::string key = truthy_text(node, "manga_unit_key");
        if (!key.empty()) {
            existing.insert(std::move(key));
        }
    }
    std::vector<CanvasUnitGraph> groups;
    Json results = Json::array();
    // The names must match the outcome texts below: they are used to look up the counter, and
    // reading a number from an entry not listed here would throw.
    Json counts{{"created", 0}, {"updated", 0}, {"preserved", 0}, {"overwritten", 0}};
    long long image_count = 0;
    // One upload per file and push; paths compare with case, as the file system does.
    std::unordered_map<std::string, Json> uploads_by_path;

    for (std::size_t p = 0; p < units.size(); ++p) {
        const Json& payload = units[p];
        const long long episode_index = payload_index(payload, "episode_index");
        const long long unit_index = payload_index(payload, "unit_index");
        const std::string& key = keys[p];
        auto mode_it = modes.find(key);
        // A unit without a decision is updated. Apart from "preserve", the modes are built and
        // merged alike; "overwrite" merely changes the outcome that is reported.
        const std::string mode = mode_it == modes.end() ? "update" : mode_it->second;
        const std::string unit_text = std::to_string(unit_index);
        // No group is made, so the merge leaves the unit's nodes alone, but it still appears in
        // the results and in unit_count.
        if (mode == "preserve") {
            counts["preserved"] = counts["preserved"].get<long long>() + 1;
            results.push_back(Json{{"episode_index", episode_index},
                                   {"unit_index", unit_index},
                                   {"unit_key", key},
                                   {"image_count", 0},
                                   {"pushed_urls", Json::array()},
                                   {"outcome", "preserved"}});
            continue;
        }
        const std::string prompt = text::trim(truthy_text(payload, "prompt"));
        if (prompt.empty()) {
            throw InfiniteCanvasError("第" + unit_text + "个分镜单元还没有可发送的分镜词。");
        }
        const auto images = payload_images(payload);
        // Shared by the two places where a file can turn out to be missing, so that both give the
        // same message.
        const auto missing = [&](const PayloadImage& image) {
            return InfiniteCanvasError("第" + unit_text + "个分镜单元的" + image.label + "文件不存在：" +
                                       image.path);
        };
        for (const auto& image : images) {
            std::error_code ec;
            if (!fs::is_regular_file(image.path, ec)) {
                throw missing(image);
            }
        }
        // Every picture of the unit not sent before is read once and checked before any of them goes
        // up; the bytes checked are the bytes sent.
        std::vector<std::string> cache_keys;
        // Holds the loaded pictures of this unit until they are sent. After the loop below, a
        // picture's key is either here or in uploads_by_path, which the upload loop relies on.
        std::unordered_map<std::string, pictures::Reference> to_upload;
        for (const auto& image : images) {
            std::error_code ec;
            // Resolves links and dots, so "a/../b.png" and "b.png" share one upload. If that
            // fails, the plain absolute path is the key; at worst a file is sent twice.
            fs::path resolved = fs::weakly_canonical(fs::absolute(image.path), ec);
            cache_keys.push_back(ec ? fs::absolute(image.path).string() : resolved.string());
            const std::string& cache_key = cache_keys.back();
            if (uploads_by_path.count(cache_key) || to_upload.count(cache_key)) {
                continue;
            }
            try {
                to_upload.emplace(cache_key, pictures::load_reference(image.path));
            } catch (const FileNotFoundError&) {
                throw missing(image);
            } catch (const ValueError& e) {
                throw InfiniteCanvasError("第" + unit_text + "个分镜单元的" + image.label + "无法发送：" +
                                          e.what());
            }
        }
        Json uploaded = Json::array();
        Json pushed_urls = Json::array();
        for (std::size_t i = 0; i < images.size(); ++i) {
            const auto& image = images[i];
            const std::string& cache_key = cache_keys[i];
            auto cached = uploads_by_path.find(cache_key);
            if (cached == uploads_by_path.end()) {
                // Must find the picture: its key is not among the uploads, so the loop above
                // loaded it. It is released once sent, and a repeat of the same file in this unit
                // then finds the upload instead.
                auto picture = to_upload.find(cache_key);
                cached =
                    uploads_by_path.emplace(cache_key, connection._upload_file(image.path, picture->second))
                        .first;
                to_upload.erase(picture);
            }
            const std::string url = cached->second.value("url", "");
            uploaded.push_back(Json{{"label", image.label},
                                    {"name", fs::path(image.path).filename().string()},
                                    {"url", url},
                                    {"kind", cached->second.value("kind", "image")}});
            // A picture without an address still gets its node and is counted, but is not listed
            // as pushed.
            if (!url.empty()) {
                pushed_urls.push_back(url);
            }
        }
        auto [group_nodes, group_connections] = build_scoped_unit_graph(
            prompt, uploaded, episode_index, unit_index, truthy_text(payload, "project_id"),
            truthy_text(payload, "project_name"), payload_duration(payload), truthy_text(payload, "title"));
        // Taken from the fresh group before the merge. That is sound because the ids, run settings
        // and results the merge carries over are not in a snapshot, and the group's links are
        // redirected along with the ids.
        const Json baseline{{"version", SYNC_BASELINE_VERSION},
                            {"input", _incoming_unit_snapshot(payload)},
                            {"canvas", _canvas_unit_snapshot_from_graph(group_nodes, group_connections)}};
        // Written on every node of the group, so the user can delete some without losing the
        // baseline.
        for (auto& node : group_nodes) {
            node["manga_sync_baseline"] = baseline;
        }
        // Refers to the board as first read. "overwrite" for a unit that is not there is reported
        // as created.
        const bool existed = existing.count(key) > 0;
        const std::string outcome = mode == "overwrite" && existed ? "overwritten"
                                    : existed                      ? "updated"
                                                                   : "created";
        counts[outcome] = counts[outcome].get<long long>() + 1;
        image_count += static_cast<long long>(uploaded.size());
        results.push_back(Json{{"episode_index", episode_index},
                               {"unit_index", unit_index},
                               {"unit_key", key},
                               {"image_count", uploaded.size()},
                               {"pushed_urls", std::move(pushed_urls)},
                               {"outcome", outcome}});
        groups.push_back({key, std::move(group_nodes), std::move(group_connections)});
    }

    Json base = found.board;
    if (found.exists) {
        // Uploads take time, so the board is read again and the merge starts from this copy; edits
        // made meanwhile outside the pushed units are kept. If it can no longer be read, the
        // earlier copy serves.
        if (auto latest = connection._get_canvas(board_id)) {
            base = std::move(*latest);
        }
        check_tokens(base, expected, batch, CHANGED_DURING_UPLOAD);
    }
    Json stored_nodes = Json::array();
    Json stored_connections = Json::array();
    // Four cases follow: merge into the found board, make a new one, nothing to write because all
    // units are preserved, or nothing to write and no board either.
    if (found.exists && !groups.empty()) {
        std::tie(stored_nodes, stored_connections) = merge_units_graph(base, groups, keys.front());
    } else if (!groups.empty()) {
        // Created this late so that a failed upload or an empty prompt leaves no blank board
        // behind.
        base = connection._create_canvas(title.empty() ? "Pelmora分集制作画布" : title);
        board_id = truthy_text(base, "id");
        for (auto& group : groups) {
            // Empties the graphs but not the list of groups, which is still asked below whether
            // there is something to save.
            for (auto& node : group.nodes) {
                stored_nodes.push_back(std::move(node));
            }
            for (auto& link : group.connections) {
                stored_connections.push_back(std::move(link));
            }
        }
    } else if (found.exists) {
        // Nothing is saved here; the nodes go back to the caller as they were read.
        if (const Json* own = find_member(base, "nodes"); own && own->is_array()) {
            stored_nodes = *own;
        }
    } else {
        throw InfiniteCanvasError("所选分镜均选择保留，但原画布已经不存在。");
    }
    if (board_id.empty()) {
        throw InfiniteCanvasError("vuda已响应，但没有返回画布编号。");
    }
    std::string saved_title;
    // With all units preserved no save is made, so the title stays the requested one and the board
    // is not rewritten.
    if (!groups.empty()) {
        Json reply = connection._save_canvas(board_id, base, title, stored_nodes, stored_connections);
        if (const Json* saved = find_member(reply, "canvas")) {
            saved_title = truthy_text(*saved, "title");
        }
    }
    // Braced items are evaluated from left to right, so the size of results is read before the
    // list is moved out; unit_count has to stay ahead of unit_results.
    return Json{{"canvas_id", board_id},
                {"title", saved_title.empty() ? title : saved_title},
                {"page_url", connection.canvas_page_url(board_id)},
                {"image_count", image_count},
                {"unit_count", results.size()},
                {"unit_results", std::move(results)},
                {"nodes", std::move(stored_nodes)},
                {"reused", found.exists},
                {"counts", std::move(counts)}};
}

} // namespace zorvan
