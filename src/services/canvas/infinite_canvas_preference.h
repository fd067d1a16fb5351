#pragma once

#include "core/json.h"
#include "services/project/project_context.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// Per project: the canvas address and the memory of past pushes (which board holds each episode, and
// per storyboard unit the board and reference addresses of its last push). Also the address rule that
// keeps every canvas connection on this machine. Holds no state; documents handed out are copies.
class InfiniteCanvasPreferenceService {
public:
    static constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:3000";
    // Below the project folder.
    static constexpr const char* FILE_NAME = "cache/infinite_canvas.json";
    static constexpr const char* NOT_LOCAL_MESSAGE = "智能画布只允许连接本机 localhost/127.0.0.1 地址。";

    // The address as typed (scheme added when missing, trailing "/" removed, case kept); ValueError
    // NOT_LOCAL_MESSAGE unless it is http(s) on 127.0.0.1, localhost or ::1 without user or password.
    static std::string normalize_base_url(std::string_view value = {});

    // "{episode}:{unit}", the key of a unit in the push memory, on the board and in state tokens.
    static std::string unit_key(long long episode_index, long long unit_index);

    static std::filesystem::path file_path(const ProjectContext& context);

    // The cleaned document {base_url, last_push, episode_canvases}; a damaged file reads as defaults.
    static Json get(const ProjectContext& context);
    static Json set_base_url(const ProjectContext& context, std::string_view base_url);
    static Json remember_push(const ProjectContext& context, long long episode_index, long long unit_index,
                              const std::string& canvas_id, const std::string& title,
                              const std::vector<std::string>& pushed_urls);
    // The unit's last push record, or an empty object.
    static Json last_push_for(const ProjectContext& context, long long episode_index, long long unit_index);
    static Json remember_episode_canvas(const ProjectContext& context, long long episode_index,
                                        const std::string& canvas_id, const std::string& title);
    // The episode's board record, or an empty object.
    static Json episode_canvas_for(const ProjectContext& context, long long episode_index);

private:
    static void write(const ProjectContext& context, const Json& document);
};

} // namespace zorvan
