// The step-7 page's engine: the page's operations handed to StoryboardAssetService as they are. One
// adapter per page or per generation worker, each with a service of its own.
#include "ui/storyboard/storyboard_engine.h"

#include "services/storyboard/storyboard_asset_service.h"

namespace zorvan {

namespace {

class ServiceStoryboardEngine final : public StoryboardEngine {
public:
    void begin(const ProjectContext& ctx) override { service_.begin(ctx); }

    std::optional<Json> get_current(const ProjectContext& ctx) override { return service_.get_current(ctx); }

    std::shared_ptr<const Json> get_current_shared(const ProjectContext& ctx) override {
        return service_._current_shared(ctx);
    }

    Json list_episodes(const ProjectContext& ctx) override { return service_.list_episodes(ctx); }

    std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) override {
        return service_.get_episode(ctx, episode_index);
    }

    Json generate_episode(const ProjectContext& ctx, int episode_index,
                          const StoryboardGenerateOptions& options) override {
        return service_.generate_episode(ctx, episode_index, options);
    }

    Json regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                 const std::string& asset_id, const std::string& state_name,
                                 const std::string& provider, const std::string& model,
                                 const std::string& api_key,
                                 const std::function<void(const std::string&)>& status_callback) override {
        return service_.regenerate_asset_prompt(ctx, episode_index, unit_index, asset_id, state_name,
                                                provider, model, api_key, nullptr, status_callback);
    }

    Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& text) override {
        return service_.save_unit_prompt_override(ctx, episode_index, unit_index, text);
    }

    Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index, int unit_index) override {
        return service_.restore_unit_prompt_original(ctx, episode_index, unit_index);
    }

    Json approve_episode(const ProjectContext& ctx, int episode_index) override {
        return service_.approve_episode(ctx, episode_index);
    }

    Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name,
                              const std::filesystem::path& source_path) override {
        return service_.bind_asset_reference(ctx, episode_index, unit_index, asset_id, state_name,
                                             source_path);
    }

    Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name) override {
        return service_.skip_asset_reference(ctx, episode_index, unit_index, asset_id, state_name);
    }

    Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                           const std::string& asset_id, const std::string& state_name,
                           const Json& sliders) override {
        return service_.apply_face_sculpt(ctx, episode_index, unit_index, asset_id, state_name, sliders);
    }

    void annotate_unit_for_display(Json& unit) override {
        StoryboardAssetService::_annotate_narrative_density(unit);
        StoryboardAssetService::_annotate_unit_quality_advisories(unit);
    }

private:
    StoryboardAssetService service_;
};

} // namespace

std::shared_ptr<StoryboardEngine> make_storyboard_engine() {
    return std::make_shared<ServiceStoryboardEngine>();
}

} // namespace zorvan
