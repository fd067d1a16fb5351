/*
 * Gives the rest of the program one class for two jobs, HTTP traffic with the canvas and the
 * syncing of storyboard units, while doing neither itself. Members that need the network go
 * through the single CanvasConnection the object owns, and the two unit operations that touch a
 * live board, inspect_units and push_units, hand that same connection to CanvasUnitSync. The
 * static members work only on their arguments and need no client object. Arguments, results and
 * exceptions pass through unchanged, so a change of behaviour belongs in the class behind, and a
 * changed signature has to be changed here as well.
 */
#include "services/canvas/infinite_canvas_client.h"

namespace zorvan {

// A refused address throws while this member is being built, so no half-made client exists. No
// member sets another address later; a new base URL takes a new client.
InfiniteCanvasClient::InfiniteCanvasClient(const std::string& base_url) : connection_(base_url) {}

Json InfiniteCanvasClient::probe() const {
    return connection_.probe();
}

std::string InfiniteCanvasClient::canvas_page_url(const std::string& canvas_id) const {
    return connection_.canvas_page_url(canvas_id);
}

std::vector<std::filesystem::path>
InfiniteCanvasClient::pull_results(const std::string& canvas_id, const std::filesystem::path& target_dir,
                                   const std::vector<std::string>& skip_urls,
                                   std::optional<long long> episode_index,
                                   std::optional<long long> unit_index) const {
    // Both indexes stay optional on the way through: left empty, they ask for the whole board's
    // results rather than for those of one unit.
    return connection_.pull_results(canvas_id, target_dir, skip_urls, episode_index, unit_index);
}

// ---- unit graph sync ----

Json InfiniteCanvasClient::inspect_units(const std::string& title, const Json& units,
                                         const std::string& canvas_id) const {
    // The connection goes in as an extra first argument because CanvasUnitSync has only static
    // members and keeps no connection of its own.
    return CanvasUnitSync::inspect_units(connection_, title, units, canvas_id);
}

Json InfiniteCanvasClient::push_units(const std::string& title, const Json& units,
                                      const std::string& canvas_id, const Json& decisions,
                                      const Json& expected_tokens) const {
    // The decisions and tokens are both keyed by unit and both are Json, so the compiler accepts
    // them swapped; keep the order decisions, then expected tokens. The tokens come from an
    // earlier inspection, which is why inspect_units belongs before a push that passes them.
    return CanvasUnitSync::push_units(connection_, title, units, canvas_id, decisions, expected_tokens);
}

// Needs the references uploaded beforehand, since it takes their addresses and not file paths. The
// pair it returns has the two parts that a CanvasUnitGraph carries next to its unit key, ready for
// merge_units_graph.
std::pair<Json, Json>
InfiniteCanvasClient::build_scoped_unit_graph(const std::string& prompt, const Json& uploaded,
                                              long long episode_index, long long unit_index,
                                              const std::string& project_id, const std::string& project_name,
                                              const Json& duration, const std::string& unit_title) {
    return CanvasUnitSync::build_scoped_unit_graph(prompt, uploaded, episode_index, unit_index, project_id,
                                                   project_name, duration, unit_title);
}

// Returns the merged graph without a connection to save it through; the nodes and connections
// still have to reach the canvas, in the form _save_canvas takes them.
std::pair<Json, Json>
InfiniteCanvasClient::merge_units_graph(const Json& board, const std::vector<CanvasUnitGraph>& groups,
                                        const std::optional<std::string>& first_payload_key) {
    return CanvasUnitSync::merge_units_graph(board, groups, first_payload_key);
}

// The separate flag keeps "no board yet" apart from a board that exists but is empty, which the
// Json alone could not tell.
Json InfiniteCanvasClient::_inspect_board(const Json& board, bool exists, const Json& units) {
    return CanvasUnitSync::_inspect_board(board, exists, units);
}

std::string InfiniteCanvasClient::_unit_key(long long episode_index, long long unit_index) {
    return CanvasUnitSync::_unit_key(episode_index, unit_index);
}

// Turns a loose Json value into a plain int, the type _generate_run_settings takes.
// build_scoped_unit_graph takes the duration still as Json.
int InfiniteCanvasClient::_unit_duration(const Json& value) {
    return CanvasUnitSync::_unit_duration(value);
}

std::string InfiniteCanvasClient::_file_sha256(const std::filesystem::path& path) {
    return CanvasUnitSync::_file_sha256(path);
}

Json InfiniteCanvasClient::_incoming_unit_snapshot(const Json& payload) {
    return CanvasUnitSync::_incoming_unit_snapshot(payload);
}

Json InfiniteCanvasClient::_unit_nodes(const Json& board, const std::string& key) {
    return CanvasUnitSync::_unit_nodes(board, key);
}

bool InfiniteCanvasClient::_unit_exists(const Json& board, const std::string& key) {
    return CanvasUnitSync::_unit_exists(board, key);
}

Json InfiniteCanvasClient::_unit_baseline(const Json& unit_nodes) {
    return CanvasUnitSync::_unit_baseline(unit_nodes);
}

// Picks the unit out of a whole board by its key; the variant below takes nodes and connections
// directly, so it also fits a group that is not on a board.
Json InfiniteCanvasClient::_canvas_unit_snapshot(const Json& board, const std::string& key) {
    return CanvasUnitSync::_canvas_unit_snapshot(board, key);
}

Json InfiniteCanvasClient::_canvas_unit_snapshot_from_graph(const Json& nodes, const Json& connections) {
    return CanvasUnitSync::_canvas_unit_snapshot_from_graph(nodes, connections);
}

std::string InfiniteCanvasClient::_unit_state_token(const Json& board, const std::string& key) {
    return CanvasUnitSync::_unit_state_token(board, key);
}

// Both snapshots have the same type, so nothing but the order tells them apart: the baseline comes
// first, the current state second.
std::vector<std::string> InfiniteCanvasClient::_snapshot_change_reasons(const Json& baseline,
                                                                        const Json& current) {
    return CanvasUnitSync::_snapshot_change_reasons(baseline, current);
}

Json InfiniteCanvasClient::_generate_run_settings(int duration) {
    return CanvasUnitSync::_generate_run_settings(duration);
}

bool InfiniteCanvasClient::_same_value(const Json& a, const Json& b) {
    return CanvasUnitSync::_same_value(a, b);
}

// ---- board operations and transport ----

std::optional<Json> InfiniteCanvasClient::_resolve_existing_canvas(const std::string& canvas_id,
                                                                   const std::string& title,
                                                                   const Json* listing) const {
    // The listing is handed on as a pointer, null included, so a caller that already holds one can
    // supply it and others can leave it out. This class keeps no copy of the pointer.
    return connection_._resolve_existing_canvas(canvas_id, title, listing);
}

// An empty optional is a normal answer here, so test the result before reading it.
std::optional<Json> InfiniteCanvasClient::_get_canvas(const std::string& canvas_id) const {
    return connection_._get_canvas(canvas_id);
}

Json InfiniteCanvasClient::_create_canvas(const std::string& title) const {
    return connection_._create_canvas(title);
}

// The board as read, the new nodes and the new connections are three Json arguments, so a mix-up
// in their order still compiles.
Json InfiniteCanvasClient::_save_canvas(const std::string& canvas_id, const Json& board,
                                        const std::string& title, const Json& nodes,
                                        const Json& connections) const {
    return connection_._save_canvas(canvas_id, board, title, nodes, connections);
}

Json InfiniteCanvasClient::_upload_file(const std::filesystem::path& path,
                                        const pictures::Reference& picture) const {
    // Takes the path together with the picture already loaded from it, so the loading and its
    // checks come before this call.
    return connection_._upload_file(path, picture);
}

std::filesystem::path InfiniteCanvasClient::_download_media(const std::string& url,
                                                            const std::filesystem::path& target_dir,
                                                            int number, const std::string& name) const {
    return connection_._download_media(url, target_dir, number, name);
}

// Both halves of the pair are paths: the first is where the bytes are now, the second only the
// name meant for them. The caller still has the rename to do, whereas _download_media returns a
// single path.
std::pair<std::filesystem::path, std::filesystem::path>
InfiniteCanvasClient::_fetch_media(const std::string& url, const std::filesystem::path& target_dir,
                                   int number, const std::string& name) const {
    return connection_._fetch_media(url, target_dir, number, name);
}

// Static like the node tests below: it reads a node already in memory and sends no request.
std::vector<CanvasResultItem> InfiniteCanvasClient::_result_items(const Json& node) {
    return CanvasConnection::_result_items(node);
}

bool InfiniteCanvasClient::_is_generate_node(const Json& node) {
    return CanvasConnection::_is_generate_node(node);
}

bool InfiniteCanvasClient::_is_assistant_owned_node(const Json& node) {
    return CanvasConnection::_is_assistant_owned_node(node);
}

std::string InfiniteCanvasClient::_uid(const std::string& prefix) {
    return CanvasConnection::_uid(prefix);
}

// The optional is passed on as it is, so a caller can still tell "not found" (no value) from a
// successful reply with an empty body (an empty object).
std::optional<Json> InfiniteCanvasClient::_request(const std::string& method, const std::string& path,
                                                   const CanvasRequestOptions& options) const {
    return connection_._request(method, path, options);
}

std::string InfiniteCanvasClient::_http_message(long status, const std::string& body_text) {
    return CanvasConnection::_http_message(status, body_text);
}

} // namespace zorvan
