#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/storyboard/generation/storyboard_generate_options.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the step-7 page asks of the storyboard engine, as one small interface, so that the page can be
// driven by a stand-in in tests. Records stay Json as the engine stores them (StoryboardEpisode,
// StoryboardUnit, AssetBinding). Every failure is an exception derived from Error whose message is the
// user's Chinese text; the page shows it unchanged.
//
// Threads: the page reads (list, episode, annotation) on a worker for its opening, for a switch of
// episode and after every edit. generate_episode and
// regenerate_asset_prompt run on its generation worker, and the edits (save and restore of a prompt,
// approve, bind, skip, face sculpt) on its edit worker, each on a thread of its own and an engine
// instance of its own (one factory call per worker). The workspace has no lock: every writer stores a
// new activated revision built from the revision it read, and the last writer wins; the page runs one
// writer at a time.
namespace zorvan {

class StoryboardEngine {
public:
    virtual ~StoryboardEngine() = default;

    // Marks the project's storyboard work as started: the project status becomes
    // STORYBOARD_ASSET_STARTED unless it is STORYBOARD_ASSET_READY or STORYBOARD_COMPLETED already.
    // ValueError "找不到当前项目。" when the project row is missing.
    virtual void begin(const ProjectContext& ctx) = 0;

    // The active StoryboardAssetWorkspace: the content of the active PRODUCTION revision when its
    // record_type is "STORYBOARD_ASSET_WORKSPACE"; nothing otherwise. Read only; callers that change it
    // copy it first.
    virtual std::optional<Json> get_current(const ProjectContext& ctx) = 0;

    // The same workspace shared and read-only, without a copy of the whole document; nullptr when there
    // is none. Stand-ins that keep no shared document get a copy through get_current.
    virtual std::shared_ptr<const Json> get_current_shared(const ProjectContext& ctx) {
        std::optional<Json> current = get_current(ctx);
        return current ? std::make_shared<const Json>(std::move(*current)) : nullptr;
    }

    // The workspace's visual_world_dossier ({} when there is none), without reading the episodes.
    virtual Json get_visual_world_dossier(const ProjectContext& ctx) {
        const std::shared_ptr<const Json> workspace = get_current_shared(ctx);
        const auto found = workspace ? workspace->find("visual_world_dossier") : Json::const_iterator();
        return workspace && found != workspace->end() && found->is_object() ? *found : Json::object();
    }

    // For each asset state of `keys` (trimmed asset id, trimmed state name, "基础状态" for none), the record
    // that describes it last: the library's entries, then every binding of every unit of every episode,
    // in order. A JSON array of [asset_id, state_name, record]; states without one are left out.
    virtual Json latest_asset_records(const ProjectContext& ctx,
                                      const std::vector<std::pair<std::string, std::string>>& keys);

    // Where one asset state is used over the whole workspace (AssetStateReach as JSON): what a skip of it
    // or a new prompt for it changes everywhere. Read only; zeros without a workspace.
    virtual Json asset_state_reach(const ProjectContext& ctx, const std::string& asset_id,
                                   const std::string& state_name);
    // The user's work in the master library and in one episode (StoryboardWorkSummary as JSON): what
    // rebuilding the visual dossier and then that episode replaces. Read only.
    virtual Json dossier_rebuild_work(const ProjectContext& ctx, int episode_index);

    // Readies the engine for the page's edits in the background after the page has opened (the real
    // engine reads and hashes the workspace once, which the first edit would do otherwise).
    virtual void prepare_edits(const ProjectContext&) {}
    // Readies the engine for a bind or skip of the asset while the user picks its picture (the real
    // engine reads the episodes that edit reads); returns nothing.
    virtual void prepare_asset_edit(const ProjectContext&, const std::string&) {}

    // One StoryboardEpisodeSummary per approved step-5 script, in script order: a JSON array of objects
    // {episode_index, title ("第{n}集" when the script has none), duration_seconds (60 when missing),
    // status (the saved episode's status, "NOT_STARTED" when none is saved), unit_count}.
    // ValueError "请先在第5步确认整部剧本。" or "定稿剧本内容不完整，请返回第5步检查。".
    virtual Json list_episodes(const ProjectContext& ctx) = 0;

    // A deep copy of the saved StoryboardEpisode prepared for display (every unit with
    // visual_style_text, camera_style_text and refreshed prompt caches), or nothing when none is saved.
    // Nothing is stored. Fails like list_episodes when the approved scripts are needed and missing.
    virtual std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) = 0;
    // Prepares the episode for display ahead of its showing (what get_episode and the display annotation
    // make is kept for a while), returning nothing; an engine without such a store does nothing.
    virtual void warm_episode(const ProjectContext& ctx, int episode_index) {
        (void)ctx;
        (void)episode_index;
    }

    // The episode pipeline (its requests on the key of the options' provider, which the real engine reads
    // from the stored keys at the start): generates the episode's missing units (or the forced unit, asset
    // state or optimisation that `options` asks for), saves the workspace as a new activated revision and
    // returns the saved StoryboardEpisode. The three callbacks of `options` may be called from the engine's
    // pool threads. When some units fail, the finished ones are saved first and the run fails with the
    // message "第{n}个分镜暂未生成成功。…原因：{cause}"; the next run continues from the failed units. When
    // only the one unit asked for (an optimisation or a regeneration) fails and its saved version stands,
    // nothing is saved: the episode keeps its units and status, and the run fails with
    // "第{n}个分镜这次没有更新成功，…原因：{cause}". The checks of the options (duration, pack, variant,
    // optimisation duration) fail with ValueError.
    virtual Json generate_episode(const ProjectContext& ctx, int episode_index,
                                  const StoryboardGenerateOptions& options) = 0;

    // Recomposes the still-image prompt of one asset state of one unit (no model request: the route is
    // accepted and not used, and no key is read), applies it to every binding and library entry of that
    // state, saves and returns the new binding. An empty state name means "基础状态". ValueError
    // "当前还没有可重新生成的分镜资产。" or "没有找到需要重新生成的当前资产。".
    virtual Json regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                         const std::string& asset_id, const std::string& state_name,
                                         const std::string& provider, const std::string& model,
                                         const std::function<void(const std::string&)>& status_callback) = 0;

    // Stores the user's edited video prompt of a unit and returns a copy of the stored unit: the text,
    // trimmed, becomes copy_prompt and the manual override, except that text equal to the AI baseline
    // removes the override. ValueError "分镜词不能为空，不能保存空内容。", "当前还没有可编辑的分镜数据。",
    // "找不到要保存的分镜单元。".
    virtual Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                           const std::string& text) = 0;

    // Removes the unit's manual override (copy_prompt becomes the AI baseline) and returns a copy of the
    // stored unit. ValueError "当前还没有可恢复的分镜数据。", "找不到要恢复的分镜单元。".
    virtual Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index,
                                              int unit_index) = 0;

    // Sets the episode's status to APPROVED and returns the episode; when every approved-script episode
    // is approved the project status becomes STORYBOARD_COMPLETED. ValueError "请先生成本集分镜。" or
    // the unmet condition with its counts ("本集剧情只覆盖{covered}/{total}个单元…",
    // "本集仍有分镜结构或连续性问题…", "本集专属资产只绑定{bound}/{required}项…").
    virtual Json approve_episode(const ProjectContext& ctx, int episode_index) = 0;

    // Binds a reference image to one asset state everywhere it occurs: copies the source (an existing
    // .png, .jpg, .jpeg or .webp file, extension in any case, holding a PNG, JPEG or WEBP picture) with its
    // times into the project's "assets/reference" folder under a new name with the extension of its real
    // kind, points every library entry and every binding of every
    // unit of every episode with the key (asset id, state name; "基础状态" when empty) at the copy with
    // status BOUND, refreshes the episodes and saves a new activated revision. Returns a copy of the named
    // unit's binding after binding, or {} when that unit does not hold the key. Failures (nothing saved,
    // no copy left behind): "没有找到选择的参考图。", "参考图仅支持 PNG、JPG、JPEG 或 WEBP。",
    // "“{file name}”不是可读取的图片，…", "参考图目录不在当前项目中。", "当前还没有可绑定的分镜资产。",
    // "没有找到需要绑定的当前资产。".
    virtual Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                                      const std::string& asset_id, const std::string& state_name,
                                      const std::filesystem::path& source_path) = 0;

    // Marks one asset state as skipped everywhere it occurs (status SKIPPED, skip_reason
    // "用户选择跳过本次上传"), refreshes the episodes and saves a new activated revision. Returns a copy of
    // the named unit's binding after skipping, or {}. ValueError "当前还没有可跳过的分镜资产。" or
    // "没有找到需要跳过的当前资产。" (nothing saved).
    virtual Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                                      const std::string& asset_id, const std::string& state_name) = 0;

    // Writes face-sculpt slider steps back into a character's identity master: the character's face and
    // body fields, its master prompt, and image_prompt plus a copy of the sliders (face_sculpt) on every
    // CHARACTER_MASTER library entry and binding of the asset id; saves a new activated revision and
    // returns a copy of the selected master binding. ValueError "当前还没有可捏脸的人物母版。",
    // "没有找到可捏脸的人物母版档案。" or "没有找到需要捏脸的人物母版。" (nothing saved).
    virtual Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& asset_id, const std::string& state_name,
                                   const Json& sliders) = 0;

    // Annotates the page's copy of a unit for display: narrative density, then the quality advisories,
    // without script or plan item (checks that need the approved script do not run). Nothing is stored.
    virtual void annotate_unit_for_display(Json& unit) = 0;
};

using StoryboardEngineFactory = std::function<std::shared_ptr<StoryboardEngine>()>;

// The engine over StoryboardAssetService (storyboard_engine_default.cpp).
std::shared_ptr<StoryboardEngine> make_storyboard_engine();

} // namespace zorvan
