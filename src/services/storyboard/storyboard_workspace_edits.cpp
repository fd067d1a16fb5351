// The user's edits between storyboard runs: approving an episode, binding or skipping a reference image,
// sculpting a face and recomposing one asset prompt. Each reads the active workspace, edits a copy,
// rebuilds the episode records and stores the copy as a new activated revision; none asks a model.
#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/face_sculpt_service.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

using S = StoryboardAssetService;
using Key = std::pair<std::string, std::string>;

// Written into library entries and bindings alike, so it becomes part of the stored document;
// changing the text affects later skips only.
constexpr std::string_view SKIP_REASON = "用户选择跳过本次上传";

using storyboard::as_text;
using storyboard::find_indexed;
using storyboard::member;
using storyboard::NONE;

// A value that does not read as an integer matches no index, so a damaged record is never taken
// for the named episode or unit.
bool same_index(const Json& record, std::string_view key, long long index) {
    auto value = py::read_int(member(record, key));
    return value && *value == index;
}

// An empty state name from the caller stands for the base state. Nothing is trimmed here, so the
// id and state must already be spelled as `_asset_state_key` gives them for a record.
Key requested_key(const std::string& asset_id, const std::string& state_name) {
    return {asset_id, state_name.empty() ? std::string(S::BASE_STATE_NAME) : state_name};
}

// Calls `fn(episode, binding, in_named_unit)` for every binding of every unit of every episode.
void for_each_binding(Json& workspace, int episode_index, int unit_index,
                      const std::function<void(Json&, Json&, bool)>& fn) {
    // The `contains` test comes first because operator[] on a mutable Json adds a missing key,
    // which would alter a document that is about to be saved.
    if (!workspace.contains("episodes") || !workspace["episodes"].is_array()) {
        return;
    }
    for (auto& episode : workspace["episodes"]) {
        if (!episode.is_object() || !episode.contains("units") || !episode["units"].is_array()) {
            continue;
        }
        const bool named_episode = same_index(episode, "episode_index", episode_index);
        for (auto& unit : episode["units"]) {
            if (!unit.is_object() || !unit.contains("asset_bindings") || !unit["asset_bindings"].is_array()) {
                continue;
            }
            const bool named_unit = named_episode && same_index(unit, "unit_index", unit_index);
            for (auto& binding : unit["asset_bindings"]) {
                if (binding.is_object()) {
                    fn(episode, binding, named_unit);
                }
            }
        }
    }
}

// What marking the bindings of one asset found: the episodes it changed (each once, in document order;
// only these can read differently after the refresh, since an episode's derived fields come from its
// own units) and a copy of the named unit's first marked binding.
struct Marked {
    // These point into the workspace's episode array, so they hold only until that array is
    // resized or the workspace is moved into the save. Refreshing an episode assigns in place and
    // keeps them valid.
    std::vector<Json*> episodes;
    std::optional<Json> named;
    bool any() const { return !episodes.empty(); }
};

// Marks every binding that `selects` accepts, in every unit of every episode.
Marked mark_bindings(Json& workspace, int episode_index, int unit_index,
                     const std::function<bool(const Json&)>& selects,
                     const std::function<void(Json&)>& mark) {
    Marked marked;
    for_each_binding(workspace, episode_index, unit_index, [&](Json& episode, Json& binding, bool named) {
        if (!selects(binding)) {
            return;
        }
        mark(binding);
        // Comparing with the last entry is enough because bindings are visited episode by episode:
        // three matches in episode 2 add it once. `refresh` relies on this, since a repeated
        // pointer could have two threads rebuilding the same episode.
        if (marked.episodes.empty() || marked.episodes.back() != &episode) {
            marked.episodes.push_back(&episode);
        }
        // Copied after `mark` ran, so it shows the edit, and by value, because the refresh later
        // replaces the episode that holds the binding.
        if (named && !marked.named) {
            marked.named = binding;
        }
    });
    return marked;
}

// The key is captured by value, so the returned predicate does not depend on the argument's
// lifetime.
std::function<bool(const Json&)> holds_key(const Key& key) {
    return [key](const Json& binding) { return S::_asset_state_key(binding) == key; };
}

// Episodes are refreshed each on its own; an edit that reaches many of them (a bind of a character seen
// in every episode) shares them out among a few threads.
void refresh(const Marked& marked) {
    constexpr std::size_t EPISODES_PER_THREAD = 8;
    const std::size_t count = marked.episodes.size();
    // Whole groups of eight decide the thread count, capped by the cores and by 4: 15 episodes
    // give 1 and run in the plain loop below, 20 give 2, and 80 give 4 on a machine with at least
    // four cores.
    const std::size_t threads = std::min<std::size_t>(
        {count / EPISODES_PER_THREAD, std::max(1u, std::thread::hardware_concurrency()), 4});
    if (threads < 2) {
        for (Json* episode : marked.episodes) {
            S::_refresh_episode(*episode);
        }
        return;
    }
    // Each worker claims the next index with an atomic increment, so an episode goes to exactly
    // one thread and a slow one does not hold up the rest.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            S::_refresh_episode(*marked.episodes[i]);
        }
    };
    std::vector<std::future<void>> helpers;
    // Starts at 1 because the calling thread is itself a worker: with `threads` at 4, three
    // helpers are launched.
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.push_back(std::async(std::launch::async, work));
    }
    std::exception_ptr failed;
    try {
        work();
    } catch (...) {
        // Held back instead of leaving at once, since the helpers still use `next` and `marked` by
        // reference. The first failure wins and is rethrown only after every helper has been
        // joined.
        failed = std::current_exception();
    }
    for (auto& helper : helpers) {
        try {
            helper.get();
        } catch (...) {
            if (!failed) {
                failed = std::current_exception();
            }
        }
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

// Calls `fn(entry)` for every library entry.
void for_each_library_entry(Json& workspace, const std::function<void(Json&)>& fn) {
    if (!workspace.contains("asset_library") || !workspace["asset_library"].is_array()) {
        return;
    }
    for (auto& entry : workspace["asset_library"]) {
        if (entry.is_object()) {
            fn(entry);
        }
    }
}

Json* find_episode(Json& workspace, int episode_index) {
    if (!workspace.is_object() || !workspace.contains("episodes")) {
        return nullptr;
    }
    return find_indexed(workspace["episodes"], "episode_index", episode_index);
}

// "{id with other characters as _, at most 60}_{8 hex of a random UUID}{extension}".
std::string reference_file_name(const std::string& asset_id, const std::string& extension) {
    // Each run of other bytes becomes one underscore. In the C locale "hero 01/主" gives
    // "hero_01_", because the slash and the bytes of the Chinese character form a single run.
    std::string stem;
    bool in_run = false;
    for (unsigned char c : asset_id) {
        const bool kept = std::isalnum(c) != 0 || c == '_' || c == '-';
        if (kept) {
            stem.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            stem.push_back('_');
            in_run = true;
        }
    }
    if (stem.size() > 60) {
        stem.resize(60);
    }
    // Only an empty id gets here with an empty stem, since any other byte leaves at least an
    // underscore.
    if (stem.empty()) {
        stem = "asset";
    }
    // The random part gives each upload its own name, so a new picture does not replace the file
    // an earlier revision refers to.
    return stem + "_" + uuid4_hex().substr(0, 8) + extension;
}

// Copies the file with its access and modification times; the target must not exist yet.
void copy_with_times(const fs::path& source, const fs::path& target) {
    fs::copy_file(source, target, fs::copy_options::none);
    struct stat info {};
    // Keeping the times is best effort: when they cannot be read or set, the copy still stands.
    if (::stat(source.c_str(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
}

// Uses the error_code overload so that a failed removal inside a catch block cannot replace the
// exception being handled.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

void StoryboardAssetService::_refresh_workspace_episodes(Json& workspace) {
    if (!workspace.is_object() || !workspace.contains("episodes") || !workspace["episodes"].is_array()) {
        return;
    }
    for (auto& saved : workspace["episodes"]) {
        _refresh_episode(saved);
    }
}

// Works destructively: the units are moved out of `saved` before the new record exists, so an
// exception on the way leaves the episode without them. Callers must therefore pass a copy they
// discard on failure, as the edits here do.
void StoryboardAssetService::_refresh_episode(Json& saved) {
    if (!saved.is_object()) {
        return;
    }
    // The record is rebuilt below: its units move out instead of being copied.
    Json units = member(saved, "units").is_array() ? std::move(saved["units"]) : Json::array();
    // Runs over the whole list first, so that each unit's checks below see statuses that are
    // already up to date.
    _apply_dependency_status(units);
    for (auto& unit : units) {
        _refresh_unit_checks(unit);
    }
    const std::string status = as_text(member(saved, "status"));
    storyboard::EpisodeBuildOptions options;
    options.partial = status == "PARTIAL";
    // The fallback applies only when the key is absent; a stored empty string is kept as it is.
    auto text_or = [&](std::string_view key, std::string fallback) {
        return saved.contains(std::string(key)) ? as_text(saved[std::string(key)]) : fallback;
    };
    options.rule_pack_id = text_or("rule_pack_id", std::string(RULE_PACK_ID));
    options.rule_pack_version = text_or("rule_pack_version", "");
    options.duration_seconds =
        static_cast<int>(py::read_int(member(saved, "duration_seconds")).value_or(DEFAULT_DURATION_SECONDS));
    options.asset_rule_pack_id = text_or("asset_rule_pack_id", options.asset_rule_pack_id);
    options.asset_rule_pack_version = text_or("asset_rule_pack_version", options.asset_rule_pack_version);
    options.visual_style_mode = text_or("visual_style_mode", options.visual_style_mode);
    options.visual_style_signature = text_or("visual_style_signature", options.visual_style_signature);
    // The saved record supplies the script's identity itself, so a refresh does not have to load
    // the approved scripts.
    const Json script = {{"episode_index", member(saved, "episode_index")},
                         {"title", member(saved, "title")},
                         {"script_revision_id", member(saved, "script_revision_id")}};
    Json rebuilt = _build_episode(script, member(saved, "coverage_plan"), std::move(units), options);
    // Carried over by hand because the build options have no place for it. The rebuilt record
    // replaces `saved` entirely, so a new episode field must be produced by `_build_episode` or
    // copied here, or the next edit drops it.
    if (saved.contains("prompt_variant")) {
        rebuilt["prompt_variant"] = std::move(saved["prompt_variant"]);
    }
    // PARTIAL went in through the options, while APPROVED is put back afterwards; any other status
    // is whatever the build decides.
    if (status == "APPROVED") {
        rebuilt["status"] = "APPROVED";
    }
    saved = std::move(rebuilt);
}

Json StoryboardAssetService::approve_episode(const ProjectContext& ctx, int episode_index) const {
    // The checks read the shared document; the workspace is copied only when the approval changes it.
    std::shared_ptr<const Json> current = _current_shared(ctx);
    // Points into the document that `current` owns, so it is valid only while `current` is not
    // reassigned.
    const Json* episode =
        current ? find_indexed(member(*current, "episodes"), "episode_index", episode_index) : nullptr;
    if (!episode || !member(*episode, "units").is_array() || (*episode)["units"].empty()) {
        throw ValueError("请先生成本集分镜。");
    }
    const Json& checks = member(*episode, "checks");
    auto count = [&](std::string_view progress, std::string_view key) {
        return py::read_int(member(member(*episode, progress), key)).value_or(0);
    };
    // The three gates run in a fixed order and the first that fails picks the message: with 3 of 5
    // units covered the user reads "3/5", even if assets are unbound too. An episode that is
    // already approved passes through them again.
    if (py::is_falsy(member(checks, "script_coverage_complete"))) {
        throw ValueError(fmt::format("本集剧情只覆盖{}/{}个单元，不能确认，请先继续生成未完成部分。",
                                     count("coverage_progress", "covered"),
                                     count("coverage_progress", "total")));
    }
    if (py::is_falsy(member(checks, "all_units_valid"))) {
        throw ValueError("本集仍有分镜结构或连续性问题，AI智能引擎修正后才能确认。");
    }
    if (py::is_falsy(member(checks, "assets_bound"))) {
        throw ValueError(fmt::format("本集专属资产只绑定{}/{}项。请先复制生图提示词并上传生成好的参考图。",
                                     count("asset_progress", "bound"), count("asset_progress", "required")));
    }
    Json approved;
    if (member(*episode, "status") == "APPROVED") {
        // Approving again would store the same document, which the store keeps as it is.
        approved = *episode;
    } else {
        Json workspace = *current;
        Json* stored = find_episode(workspace, episode_index);
        (*stored)["status"] = "APPROVED";
        approved = *stored;
        _save_workspace(ctx, std::move(workspace), fmt::format("确认第{}集分镜与资产", episode_index));
        // Reloads so that the project check below counts the approval just saved. `episode`
        // pointed into the previous document and must not be used from here on; `approved` is a
        // copy of its own.
        current = _current_shared(ctx);
    }

    // The approval stays saved even when the scripts cannot be counted; the project status then waits.
    const std::shared_ptr<const Json> scripts = _approved_scripts(ctx);
    const Json& episodes = member(*current, "episodes");
    // The size comparison is needed because the workspace holds only generated episodes: with 12
    // scripts and 5 episodes, all approved, the project is not finished.
    const bool all_approved = episodes.size() == scripts->at("episodes").size() &&
                              std::all_of(episodes.begin(), episodes.end(), [](const Json& saved) {
                                  return as_text(member(saved, "status")) == "APPROVED";
                              });
    // Also reached when the episode was approved before, so approving again can complete the
    // project status after an earlier call saved the approval but failed to read the scripts.
    if (all_approved) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                        std::string(project_status::STORYBOARD_COMPLETED), ctx.project_id);
        });
    }
    return approved;
}

// Everything that can be refused up front is checked before the disk is touched. The picture is
// then copied into the project, and its path is written to each library entry and binding of the
// asset state, in all episodes; the named unit only selects the returned binding and the revision
// note.
Json StoryboardAssetService::bind_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name,
                                                  const fs::path& source_path) const {
    std::error_code ec;
    const fs::path source = fs::weakly_canonical(fs::absolute(source_path, ec), ec);
    if (ec || source.empty() || !fs::is_regular_file(source, ec)) {
        throw FileNotFoundError("没有找到选择的参考图。");
    }
    // Lower-cased for the test and for the stored name, so "Face.PNG" is accepted and saved as
    // ".png". Links in the source were resolved above, so the extension is that of the real file.
    const std::string extension = text::to_lower(source.extension().string());
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".webp") {
        throw ValueError("参考图仅支持 PNG、JPG、JPEG 或 WEBP。");
    }
    // Links are resolved on both sides and the paths compared by components: a linked "assets" or
    // "reference" folder that leads elsewhere is refused.
    const fs::path root = fs::weakly_canonical(fs::absolute(ctx.root, ec), ec);
    // The folder need not exist yet, as weakly_canonical accepts a missing tail. A failure on the
    // root yields an empty path, which the next test refuses.
    const fs::path folder = ec ? fs::path() : fs::weakly_canonical(root / "assets" / "reference", ec);
    if (ec || root.empty() || folder.empty() || folder == root || !files::is_inside(root, folder)) {
        throw ValueError("参考图目录不在当前项目中。");
    }
    std::optional<Json> current = get_current(ctx);
    if (!current) {
        throw ValueError("当前还没有可绑定的分镜资产。");
    }

    // Created only after the checks above, so a refused bind does not leave an empty folder
    // behind.
    fs::create_directories(folder);
    const fs::path target = folder / reference_file_name(asset_id, extension);
    copy_with_times(source, target);
    try {
        Json& workspace = *current;
        // Stored relative to the project root with forward slashes, such as
        // "assets/reference/hero_1a2b3c4d.png", so the document does not depend on where the
        // project lies.
        const std::string relative = fs::relative(target, root).generic_string();
        const Key key = requested_key(asset_id, state_name);
        for_each_library_entry(workspace, [&](Json& entry) {
            if (_asset_state_key(entry) == key) {
                entry["reference_image_path"] = relative;
                entry["preparation_status"] = "BOUND";
            }
        });
        const Marked marked =
            mark_bindings(workspace, episode_index, unit_index, holds_key(key), [&](Json& binding) {
                binding["reference_image_path"] = relative;
                binding["preparation_status"] = "BOUND";
            });
        // Only bindings count as a match: an asset found in the library alone raises here, and the
        // handler below deletes the copied picture.
        if (!marked.any()) {
            throw ValueError("没有找到需要绑定的当前资产。");
        }
        refresh(marked);
        _save_workspace(ctx, std::move(workspace),
                        fmt::format("绑定第{}集第{}镜参考图", episode_index, unit_index));
        // The workspace has been moved into the save, so `marked.episodes` is no longer usable;
        // `named` is a copy and still is.
        return marked.named.value_or(Json::object());
    } catch (...) {
        // The bind promises that a failed bind leaves no file behind, the failed save included.
        remove_quietly(target);
        throw;
    }
}

// Follows the bind without any file work: the status and reason change for the asset state
// everywhere, while an image path already recorded is left alone.
Json StoryboardAssetService::skip_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name) const {
    std::optional<Json> current = get_current(ctx);
    if (!current) {
        throw ValueError("当前还没有可跳过的分镜资产。");
    }
    Json& workspace = *current;
    const Key key = requested_key(asset_id, state_name);
    // The library may be edited before a binding is known to match, because this is a private copy
    // that the exception below simply discards.
    for_each_library_entry(workspace, [&](Json& entry) {
        if (_asset_state_key(entry) == key) {
            entry["preparation_status"] = "SKIPPED";
            entry["skip_reason"] = SKIP_REASON;
        }
    });
    const Marked marked =
        mark_bindings(workspace, episode_index, unit_index, holds_key(key), [](Json& binding) {
            binding["preparation_status"] = "SKIPPED";
            binding["skip_reason"] = SKIP_REASON;
        });
    if (!marked.any()) {
        throw ValueError("没有找到需要跳过的当前资产。");
    }
    refresh(marked);
    _save_workspace(ctx, std::move(workspace),
                    fmt::format("跳过第{}集第{}镜参考图", episode_index, unit_index));
    return marked.named.value_or(Json::object());
}

Json StoryboardAssetService::apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                                               const std::string& asset_id, const std::string& state_name,
                                               const Json& sliders) const {
    std::optional<Json> current = get_current(ctx);
    if (!current) {
        throw ValueError("当前还没有可捏脸的人物母版。");
    }
    Json& workspace = *current;
    Json* character = nullptr;
    if (workspace.contains("visual_world_dossier") && workspace["visual_world_dossier"].is_object() &&
        workspace["visual_world_dossier"].contains("characters")) {
        character =
            _find_descriptor(workspace["visual_world_dossier"]["characters"], Json(asset_id), Json(""));
    }
    if (!character || !character->is_object()) {
        throw ValueError("没有找到可捏脸的人物母版档案。");
    }
    // Kept because the loop below writes into the dossier through `character`, while the
    // comparison and the master prompt both need the descriptor as it was before the sculpt.
    const Json original = *character;
    const Json sculpted = FaceSculptService::apply_to_descriptor(original, sliders);
    // Only fields the sculpt changed are written, so the others stay untouched in the dossier. The
    // master prompt and permanent features are composed from the descriptor afterwards and must
    // follow this loop.
    for (const char* field : {"face_shape", "brows_eyes", "nose_mouth", "skin_tone", "body_proportions"}) {
        if (member(sculpted, field) != member(original, field)) {
            (*character)[field] = member(sculpted, field);
        }
    }
    (*character)["master_prompt"] = _character_master_appearance_facts(*character);
    (*character)["permanent_features"] = _compose_character_face_facts(*character);
    const std::string prompt = FaceSculptService::build_master_prompt(original, sliders);

    const std::string wanted_state = state_name.empty() ? std::string(BASE_STATE_NAME) : state_name;
    std::optional<Json> result;
    // Marks the asset's masters in every state and every unit, since they share one face. The
    // asked state matters only for choosing the binding to return.
    const Marked marked = mark_bindings(
        workspace, episode_index, unit_index,
        [&](const Json& binding) {
            return as_text(member(binding, "asset_id")) == asset_id &&
                   text::to_upper(as_text(member(binding, "asset_role"))) == "CHARACTER_MASTER";
        },
        [&](Json& binding) {
            binding["image_prompt"] = prompt;
            binding["face_sculpt"] = sliders;
        });
    // The selected master: the first of the named unit's masters of that asset in the asked state.
    for_each_binding(workspace, episode_index, unit_index, [&](Json&, Json& binding, bool named) {
        if (named && !result && as_text(member(binding, "asset_id")) == asset_id &&
            text::to_upper(as_text(member(binding, "asset_role"))) == "CHARACTER_MASTER" &&
            _asset_state_key(binding).second == wanted_state) {
            result = binding;
        }
    });
    // Masters elsewhere may already be marked at this point, but nothing has been saved, so a
    // missing selection abandons the whole sculpt, dossier changes included.
    if (!result) {
        throw ValueError("没有找到需要捏脸的人物母版。");
    }
    refresh(marked);
    // Rebuilt after the refresh so that the library reflects the sculpted dossier and the new
    // bindings; the catalog comes last because it is organized from the workspace with this
    // library in place.
    workspace["asset_library"] =
        _rebuild_master_asset_library(workspace, workspace["visual_world_dossier"], true);
    workspace["asset_catalog"] = _organize_asset_catalog(workspace);
    _save_workspace(ctx, std::move(workspace), fmt::format("捏脸更新第{}集人物母版", episode_index));
    return *result;
}

// The prompt is composed from the named unit's binding, so that unit must hold the asset state;
// the result is then spread to every binding and library entry with the same key.
Json StoryboardAssetService::regenerate_asset_prompt(const ProjectContext& ctx, int episode_index,
                                                     int unit_index, const std::string& asset_id,
                                                     const std::string& state_name, const std::string&,
                                                     const std::string&, const std::string&, TextModelClient*,
                                                     const std::function<void(const std::string&)>&) const {
    std::optional<Json> current = get_current(ctx);
    if (!current) {
        throw ValueError("当前还没有可重新生成的分镜资产。");
    }
    Json& workspace = *current;
    const Key key = requested_key(asset_id, state_name);
    // Both point into the workspace and are needed only until the prompt is composed. The refresh
    // below replaces the episode, after which neither may be read.
    const Json* unit = nullptr;
    const Json* binding = nullptr;
    if (Json* episode = find_episode(workspace, episode_index); episode && episode->contains("units")) {
        unit = find_indexed((*episode)["units"], "unit_index", unit_index);
    }
    if (unit) {
        const Json& bindings = member(*unit, "asset_bindings");
        if (bindings.is_array()) {
            for (const auto& candidate : bindings) {
                if (candidate.is_object() && _asset_state_key(candidate) == key) {
                    binding = &candidate;
                    break;
                }
            }
        }
    }
    if (!binding) {
        throw ValueError("没有找到需要重新生成的当前资产。");
    }
    Json replacement = *binding;
    const std::string prompt =
        _compose_binding_image_prompt(*binding, member(workspace, "visual_world_dossier"), *unit);
    replacement["image_prompt"] = prompt;
    replacement["consistency_anchor"] =
        _compose_consistency_anchor({member(*binding, "consistency_anchor")}, prompt);
    replacement["negative_prompt"] = _compact_asset_negative_prompt({member(*binding, "negative_prompt")});
    // A picture made from the former prompt no longer matches, so the asset goes back to waiting
    // for an image. Only the reference is cleared; the file stays on disk.
    replacement["reference_image_path"] = "";
    replacement["preparation_status"] = "PENDING_IMAGE";

    // Serves bindings and library entries alike. The key test repeats the filter of
    // `mark_bindings` because the library walk passes every entry.
    auto take_replacement = [&](Json& record) {
        if (_asset_state_key(record) != key) {
            return;
        }
        for (const char* field : {"image_prompt", "consistency_anchor", "negative_prompt"}) {
            record[field] = _description_text(replacement[field]);
        }
        record["reference_image_path"] = replacement["reference_image_path"];
        record["preparation_status"] = replacement["preparation_status"];
    };
    // No test for an empty result is needed: the binding found above carries this key, so at least
    // its own episode is marked.
    const Marked marked =
        mark_bindings(workspace, episode_index, unit_index, holds_key(key), take_replacement);
    for_each_library_entry(workspace, take_replacement);
    refresh(marked);
    _save_workspace(ctx, std::move(workspace),
                    fmt::format("重新生成第{}集第{}镜单项资产提示词", episode_index, unit_index));
    // This is the named binding as composed, taken before the refresh, so it does not show what
    // the rebuild derived.
    return replacement;
}

} // namespace zorvan
