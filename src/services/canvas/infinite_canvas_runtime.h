#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvan {

// Looks after the outside canvas program on this machine. This build manages no canvas program of its
// own: it answers for a canvas recorded in the per-user state file "canvas_runtime.json" and for a
// canvas that answers on the loopback address, and never ends a process it did not start.
class InfiniteCanvasRuntime {
public:
    static constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:3000";

    std::string last_error;

    // True when something answers GET "/api/canvases" at the address within 4 s.
    bool is_running(const std::string& base_url) const;
    // Start-up: nothing running means nothing to do (true).
    bool prepare_for_session(const std::optional<std::string>& base_url = std::nullopt);
    // True when no canvas started from inside install_root is still running.
    bool stop_for_application_update(const std::filesystem::path& install_root);
    // Tells a running canvas where to write generated results; every failure is ignored.
    void sync_generated_results_dir(const std::string& folder) const;

    static Json read_state();
};

} // namespace zorvan
