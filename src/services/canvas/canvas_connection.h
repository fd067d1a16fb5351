#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/pictures.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// Every failure of talking to the canvas program; the message is shown to the user unchanged.
class InfiniteCanvasError : public Error {
public:
    using Error::Error;
};

// Options of one canvas request (`_request`).
struct CanvasRequestOptions {
    std::optional<Json> json;            // sent as UTF-8 JSON
    std::optional<std::string> raw_body; // sent as is, with `content_type`
    std::string content_type;
    double timeout_seconds = 0; // inactivity time-out; 0 means REQUEST_TIMEOUT
    bool absolute = false;      // the path is already a whole address
    bool missing_ok = false;    // a 404 answer means absent
    // Streams the reply's bytes into this file instead of decoding them (media downloads).
    std::filesystem::path download_to;
};

// One generated picture or video found on a node.
struct CanvasResultItem {
    std::string url;
    std::string name;
};

// The one piece of code that speaks HTTP to the canvas program on this machine: probe, boards, reference
// upload and pulling results. Whatever shape a reply comes in, the result is a value or an
// InfiniteCanvasError, never a crash.
class CanvasConnection {
public:
    static constexpr const char* SOURCE_TAG = "pelmora";
    static constexpr const char* GENERATE_TITLE = "在此生图或生视频";
    static constexpr const char* GENERATE_SLOT = "generate";
    static constexpr const char* USER_AGENT = "Pelmora/0.1-canvas-bridge";
    static constexpr double PROBE_TIMEOUT = 4.0;
    static constexpr double REQUEST_TIMEOUT = 60.0;
    // Reply caps: JSON replies, and downloaded pictures and videos.
    static constexpr std::uint64_t MAX_JSON_BYTES = 64ull * 1024 * 1024;
    static constexpr std::uint64_t MAX_MEDIA_BYTES = 8ull * 1024 * 1024 * 1024;

    // Refused addresses (see InfiniteCanvasPreferenceService::normalize_base_url) raise
    // InfiniteCanvasError with the address rule's text.
    explicit CanvasConnection(const std::string& base_url);

    const std::string& base_url() const { return base_url_; }

    Json probe() const;
    std::string canvas_page_url(const std::string& canvas_id) const;
    std::vector<std::filesystem::path> pull_results(const std::string& canvas_id,
                                                    const std::filesystem::path& target_dir,
                                                    const std::vector<std::string>& skip_urls,
                                                    std::optional<long long> episode_index,
                                                    std::optional<long long> unit_index) const;

    std::optional<Json> _resolve_existing_canvas(const std::string& canvas_id, const std::string& title,
                                                 const Json* listing = nullptr) const;
    std::optional<Json> _get_canvas(const std::string& canvas_id) const;
    Json _create_canvas(const std::string& title) const;
    Json _save_canvas(const std::string& canvas_id, const Json& board, const std::string& title,
                      const Json& nodes, const Json& connections) const;
    Json _upload_file(const std::filesystem::path& path, const pictures::Reference& picture) const;
    std::filesystem::path _download_media(const std::string& url, const std::filesystem::path& target_dir,
                                          int number, const std::string& name) const;
    std::pair<std::filesystem::path, std::filesystem::path>
    _fetch_media(const std::string& url, const std::filesystem::path& target_dir, int number,
                 const std::string& name) const;
    static std::vector<CanvasResultItem> _result_items(const Json& node);
    static bool _is_generate_node(const Json& node);
    static bool _is_assistant_owned_node(const Json& node);
    static std::string _uid(const std::string& prefix);
    std::optional<Json> _request(const std::string& method, const std::string& path,
                                 const CanvasRequestOptions& options = {}) const;
    static std::string _http_message(long status, const std::string& body_text);

private:
    std::string base_url_;
};

} // namespace zorvan
