#include "services/canvas/infinite_canvas_runtime.h"

#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"
#include "platform/user_data_folder.h"

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// Canvas addresses are loopback only.
std::optional<std::string> loopback_base(const std::string& value) {
    std::string url = text::trim(value);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (url.empty()) {
        url = InfiniteCanvasRuntime::DEFAULT_BASE_URL;
    }
    if (!http::is_loopback_host(http::url_host(url))) {
        return std::nullopt;
    }
    return url;
}

std::string state_text(const Json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

Json InfiniteCanvasRuntime::read_state() {
    try {
        Json data = json_text::loads(files::read_bytes(user_data_folder::canvas_runtime_file()));
        if (data.is_object()) {
            return data;
        }
    } catch (const std::exception&) {
    }
    return Json::object();
}

bool InfiniteCanvasRuntime::is_running(const std::string& base_url) const {
    auto base = loopback_base(base_url);
    if (!base) {
        return false;
    }
    try {
        http::Request request;
        request.url = *base + "/api/canvases";
        request.proxy = http::Proxy::direct;
        request.timeout_seconds = 4.0;
        request.total_timeout_seconds = 4.0;
        request.max_body_bytes = 8 * 1024 * 1024;
        http::Response response = http::perform(request);
        return response.status >= 200 && response.status < 300;
    } catch (const std::exception&) {
        return false;
    }
}

bool InfiniteCanvasRuntime::prepare_for_session(const std::optional<std::string>& base_url) {
    last_error.clear();
    if (!is_running(base_url.value_or(DEFAULT_BASE_URL))) {
        return true;
    }
    // A canvas answers, but this build has no canvas program to start in its place: leave it running.
    last_error = "没有找到可启动的画布程序。";
    return false;
}

bool InfiniteCanvasRuntime::stop_for_application_update(const fs::path& install_root) {
    last_error.clear();
    Json state = read_state();
    std::string home = state_text(state, "home");
    if (home.empty()) {
        return true;
    }
    std::error_code ec;
    fs::path home_path = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec) {
        return true;
    }
    fs::path root = fs::weakly_canonical(fs::absolute(install_root, ec), ec);
    if (ec || !files::is_inside(root, home_path)) {
        return true;
    }
    std::string base = state_text(state, "base_url");
    if (!is_running(base.empty() ? DEFAULT_BASE_URL : base)) {
        return true;
    }
    // The recorded canvas runs from inside the installation, and this run did not start it.
    last_error = "无法确认画布后台进程归属，已拒绝强制结束进程。";
    return false;
}

void InfiniteCanvasRuntime::sync_generated_results_dir(const std::string& folder) const {
    if (folder.empty()) {
        return;
    }
    std::string base_text = state_text(read_state(), "base_url");
    auto base = loopback_base(base_text);
    if (!base) {
        base = loopback_base(DEFAULT_BASE_URL);
    }
    try {
        http::Request request;
        request.method = "PATCH";
        request.url = *base + "/api/storage-settings";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json_text::dumps(Json::object({{"generated", folder}}));
        request.proxy = http::Proxy::direct;
        request.timeout_seconds = 4.0;
        request.total_timeout_seconds = 4.0;
        http::perform(request);
    } catch (const std::exception&) {
        // A canvas that is not running, or refuses, keeps its own setting.
    }
}

} // namespace zorvan
