// STAND-IN: the storyboard engine's workspace operations are not available yet. This file is replaced
// by the adapter over StoryboardAssetService; until then every operation refuses with one message, which
// the step-7 page shows where it would show the engine's own.
#include "ui/storyboard/storyboard_engine.h"

#include "core/errors.h"

namespace zorvan {

namespace {

[[noreturn]] void unavailable() {
    throw ValueError("分镜引擎尚未就绪。");
}

class UnavailableStoryboardEngine final : public StoryboardEngine {
public:
    void begin(const ProjectContext&) override { unavailable(); }
    std::optional<Json> get_current(const ProjectContext&) override { unavailable(); }
    Json list_episodes(const ProjectContext&) override { unavailable(); }
    std::optional<Json> get_episode(const ProjectContext&, int) override { unavailable(); }
    Json generate_episode(const ProjectContext&, int, const StoryboardGenerateOptions&) override {
        unavailable();
    }
    Json regenerate_asset_prompt(const ProjectContext&, int, int, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&,
                                 const std::function<void(const std::string&)>&) override {
        unavailable();
    }
    Json save_unit_prompt_override(const ProjectContext&, int, int, const std::string&) override {
        unavailable();
    }
    Json restore_unit_prompt_original(const ProjectContext&, int, int) override { unavailable(); }
    Json approve_episode(const ProjectContext&, int) override { unavailable(); }
    Json bind_asset_reference(const ProjectContext&, int, int, const std::string&, const std::string&,
                              const std::filesystem::path&) override {
        unavailable();
    }
    Json skip_asset_reference(const ProjectContext&, int, int, const std::string&,
                              const std::string&) override {
        unavailable();
    }
    void annotate_unit_for_display(Json&) override { unavailable(); }
};

} // namespace

std::shared_ptr<StoryboardEngine> make_storyboard_engine() {
    return std::make_shared<UnavailableStoryboardEngine>();
}

} // namespace zorvan
