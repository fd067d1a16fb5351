// Opening step 7, reading the storyboard workspace back, and the user's own video prompt beside the
// engine's: what leaves the system is always effective_video_prompt of a unit.
#include "services/storyboard/storyboard_asset_service.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"

#include <fmt/format.h>

namespace zorvan {

namespace {

using S = StoryboardAssetService;

using storyboard::find_indexed;
using storyboard::member;
using storyboard::NONE;

// The unit with this index in the episode with this index, inside `workspace`.
Json* find_unit(Json& workspace, int episode_index, int unit_index) {
    // The result points into the caller's document, so edits through it change that document and
    // it must not outlive it. Testing with contains first matters because operator[] on a mutable
    // object would insert an empty "episodes" key, which a later save would then store.
    if (!workspace.is_object() || !workspace.contains("episodes")) {
        return nullptr;
    }
    Json* episode = find_indexed(workspace["episodes"], "episode_index", episode_index);
    if (!episode || !episode->contains("units")) {
        return nullptr;
    }
    return find_indexed((*episode)["units"], "unit_index", unit_index);
}

// The AI baseline of a unit: its trimmed ai_prompt_original, else its trimmed copy_prompt, else a fresh
// compile.
std::string prompt_baseline(const Json& unit) {
    // ai_prompt_original has to be tried first: once a manual prompt is saved, copy_prompt holds
    // the user's text, and reading that first would turn the user's wording into the AI baseline.
    std::string baseline = text::trim(S::_as_text(member(unit, "ai_prompt_original")));
    if (baseline.empty()) {
        baseline = text::trim(S::_as_text(member(unit, "copy_prompt")));
    }
    if (baseline.empty()) {
        baseline = S::compile_video_prompt(unit);
    }
    return baseline;
}

} // namespace

// Reading the row and changing its status happen in one write callback. A project already at
// ASSET_READY or COMPLETED is left alone, so opening the step again does not move it back to
// STARTED.
void StoryboardAssetService::begin(const ProjectContext& ctx) const {
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto row = db::get_by_id<db::Project>(c, ctx.project_id);
        if (!row) {
            throw ValueError("找不到当前项目。");
        }
        if (row->project_status == project_status::STORYBOARD_COMPLETED ||
            row->project_status == project_status::STORYBOARD_ASSET_READY) {
            return;
        }
        row->project_status = project_status::STORYBOARD_ASSET_STARTED;
        db::update(c, *row);
    });
}

namespace {

// Refuses an ADAPTATION document that is not the whole set of approved scripts.
void require_approved_scripts(const Json* content) {
    // A null document fails here too, so callers may pass the result of a lookup without testing
    // it first.
    if (!content || S::_as_text(member(*content, "record_type")) != "APPROVED_EPISODE_SCRIPTS") {
        throw ValueError("请先在第5步确认整部剧本。");
    }
    const Json& episodes = member(*content, "episodes");
    // An empty list must be refused up front, because the loop below would find no blank script in
    // it and let it pass.
    bool complete = episodes.is_array() && !episodes.empty();
    if (complete) {
        for (const auto& script : episodes) {
            if (text::trim(S::_as_text(member(script, "full_script"))).empty()) {
                complete = false;
                break;
            }
        }
    }
    if (!complete) {
        throw ValueError("定稿剧本内容不完整，请返回第5步检查。");
    }
}

} // namespace

// Returns a copy of the whole layer snapshot, for callers that need more than its content. The
// check throws when the layer is absent, so the optional holds a value by the time it is
// dereferenced.
DossierLayerSnapshot StoryboardAssetService::_approved_adaptation(const ProjectContext& ctx) const {
    const std::optional<DossierLayerSnapshot> adaptation =
        dossier_service_->get_active_snapshot(ctx)[::zorvan::dossier::ADAPTATION];
    require_approved_scripts(adaptation ? &adaptation->content : nullptr);
    return *adaptation;
}

// Applies the same check to the shared content and returns it uncopied. Callers must hold the
// pointer for as long as they use references into it.
std::shared_ptr<const Json> StoryboardAssetService::_approved_scripts(const ProjectContext& ctx) const {
    std::shared_ptr<const Json> adaptation =
        dossier_service_->get_active_content(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.get());
    return adaptation;
}

// Null covers both an absent PRODUCTION layer and one of another record type, so callers see a
// single "no workspace yet" case.
std::shared_ptr<const Json> StoryboardAssetService::_current_shared(const ProjectContext& ctx) const {
    std::shared_ptr<const Json> production =
        dossier_service_->get_active_content(ctx, ::zorvan::dossier::PRODUCTION);
    if (!production || _as_text(member(*production, "record_type")) != RECORD_TYPE) {
        return nullptr;
    }
    return production;
}

// Copies the whole document because the shared one is const. The two prompt editing methods below
// change this copy and then save it.
std::optional<Json> StoryboardAssetService::get_current(const ProjectContext& ctx) const {
    std::shared_ptr<const Json> production = _current_shared(ctx);
    if (!production) {
        return std::nullopt;
    }
    return *production;
}

Json StoryboardAssetService::list_episodes(const ProjectContext& ctx) const {
    // Both documents are read shared: only the summaries are built.
    const std::shared_ptr<const Json> scripts = _approved_scripts(ctx);
    const std::shared_ptr<const Json> workspace = _current_shared(ctx);
    const Json& saved = workspace ? member(*workspace, "episodes") : NONE;
    Json rows = Json::array();
    // Rows follow the approved scripts, not the saved episodes: a script with no saved work still
    // gets a row with NOT_STARTED and 0 units, and a saved episode without a script gets none.
    for (const auto& script : scripts->at("episodes")) {
        const Json& index_value = member(script, "episode_index");
        // An index that cannot be read becomes 0, and the fallback title is then built from that
        // 0.
        const long long index = py::read_int(index_value).value_or(0);
        const Json* episode = find_indexed(saved, "episode_index", index);
        // Missing, unreadable and zero durations all end up as 0 here and are shown as 60 below,
        // while a stored 45 stays 45.
        long long duration = py::read_int(member(script, "estimated_duration_seconds")).value_or(0);
        const Json& units = episode ? member(*episode, "units") : NONE;
        rows.push_back(Json{{"episode_index", index},
                            {"title", script.is_object() && script.contains("title")
                                          ? Json(_as_text(script.at("title")))
                                          : Json(fmt::format("第{}集", index))},
                            {"duration_seconds", duration == 0 ? 60 : duration},
                            {"status", episode && !_as_text(member(*episode, "status")).empty()
                                           ? _as_text(member(*episode, "status"))
                                           : std::string("NOT_STARTED")},
                            {"unit_count", units.is_array() ? units.size() : 0}});
    }
    return rows;
}

std::optional<Json> StoryboardAssetService::get_episode(const ProjectContext& ctx, int episode_index) const {
    // Read through the shared document: only the episode asked for is copied.
    const std::shared_ptr<const Json> workspace = _current_shared(ctx);
    if (!workspace) {
        return std::nullopt;
    }
    const Json* saved = find_indexed(member(*workspace, "episodes"), "episode_index", episode_index);
    if (!saved) {
        return std::nullopt;
    }
    // The additions below go into this copy only; reading an episode does not write them back to
    // the workspace.
    Json episode = *saved;

    Json script;
    // For other rule packs the script stays null, which switches off the fact sanitising in the
    // loop. For this pack the read needs approved scripts and throws when they are missing or
    // incomplete.
    if (_as_text(member(episode, "rule_pack_id")) == NARRATIVE_30S_RULE_PACK_ID) {
        const std::shared_ptr<const Json> adaptation = _approved_scripts(ctx);
        if (const Json* found = find_indexed(adaptation->at("episodes"), "episode_index", episode_index)) {
            script = *found;
        }
    }
    const std::string style_text = _asset_style_text(member(*workspace, "visual_world_dossier"));
    const std::string camera_style = _project_camera_style(&ctx);
    // Refers into the episode copy. It stays valid because the loop changes only the units, not
    // coverage_plan.
    const Json& items = member(member(episode, "coverage_plan"), "coverage_items");
    if (episode.contains("units") && episode["units"].is_array()) {
        for (auto& unit : episode["units"]) {
            if (!unit.is_object()) {
                continue;
            }
            // Both style texts are set again on each read from the current workspace and project,
            // replacing whatever the saved unit carries.
            unit["visual_style_text"] = style_text;
            unit["camera_style_text"] = camera_style;
            if (!script.is_null()) {
                auto unit_index = py::read_int(member(unit, "unit_index"));
                if (const Json* item =
                        unit_index ? find_indexed(items, "unit_index", *unit_index) : nullptr) {
                    _sanitize_unlicensed_fact_text(unit, script, *item);
                }
            }
            // Comes last so that it works on the unit after its style texts are set and its facts
            // sanitised.
            _ensure_prompt_blocks(unit);
        }
    }
    return episode;
}

Json StoryboardAssetService::save_unit_prompt_override(const ProjectContext& ctx, int episode_index,
                                                       int unit_index, const std::string& prompt_text) const {
    const std::string prompt = text::trim(prompt_text);
    if (prompt.empty()) {
        throw ValueError("分镜词不能为空，不能保存空内容。");
    }
    std::optional<Json> workspace = get_current(ctx);
    if (!workspace) {
        throw ValueError("当前还没有可编辑的分镜数据。");
    }
    Json* unit = find_unit(*workspace, episode_index, unit_index);
    if (!unit) {
        throw ValueError("找不到要保存的分镜单元。");
    }
    // The baseline must be taken before copy_prompt is overwritten. For a unit without
    // ai_prompt_original the old copy_prompt is the AI text, and it would be lost otherwise.
    const std::string baseline = prompt_baseline(*unit);
    (*unit)["ai_prompt_original"] = baseline;
    // Saving the baseline text again counts as having no override. With baseline "A", saving " A "
    // trims to "A" and erases the override, while saving "B" stores "B" as both override and
    // copy_prompt.
    if (prompt == baseline) {
        unit->erase("manual_prompt_override");
    } else {
        (*unit)["manual_prompt_override"] = prompt;
    }
    (*unit)["copy_prompt"] = prompt;
    // unit points into the workspace that is moved away on the next line, so the copy to return
    // has to be made first.
    Json stored = *unit;
    _save_workspace(ctx, std::move(*workspace),
                    fmt::format("保存第{}集第{}个分镜的手动修改", episode_index, unit_index));
    return stored;
}

Json StoryboardAssetService::restore_unit_prompt_original(const ProjectContext& ctx, int episode_index,
                                                          int unit_index) const {
    std::optional<Json> workspace = get_current(ctx);
    if (!workspace) {
        throw ValueError("当前还没有可恢复的分镜数据。");
    }
    Json* unit = find_unit(*workspace, episode_index, unit_index);
    if (!unit) {
        throw ValueError("找不到要恢复的分镜单元。");
    }
    // Uses the same baseline rule as saving and writes the result back, so a unit that had no
    // ai_prompt_original has one from now on.
    const std::string baseline = prompt_baseline(*unit);
    (*unit)["ai_prompt_original"] = baseline;
    // Erasing an absent key does nothing, so restoring a unit that was never edited works as well.
    unit->erase("manual_prompt_override");
    (*unit)["copy_prompt"] = baseline;
    Json stored = *unit;
    _save_workspace(ctx, std::move(*workspace),
                    fmt::format("恢复第{}集第{}个分镜的AI原版", episode_index, unit_index));
    return stored;
}

} // namespace zorvan
