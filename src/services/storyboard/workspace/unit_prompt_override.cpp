/*
 * Saves a user's own text for a unit's video prompt, or puts the AI text back. Both operations
 * take the same path inside one store edit: find the unit by its indices, copy it out as JSON,
 * settle the AI baseline, change the prompt members and put the unit back into the tree. The
 * baseline is written into the unit each time, so that later edits can still tell the AI text from
 * the user's. The caller gets the copy taken just before the unit went back.
 */
#include "services/storyboard/workspace/unit_prompt_override.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/project/project_context.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/workspace/workspace_store.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorvan::storyboard {

namespace {
// The AI baseline of a unit: its trimmed ai_prompt_original, else its trimmed copy_prompt, else a fresh
// compile.
std::string prompt_baseline(const Json& unit) {
    // The order matters: after a manual save copy_prompt holds the user's text, so reading it
    // first would pass that text off as the AI's.
    std::string baseline = text::trim(Readers::_as_text(member(unit, "ai_prompt_original")));
    if (baseline.empty()) {
        baseline = text::trim(Readers::_as_text(member(unit, "copy_prompt")));
    }
    if (baseline.empty()) {
        baseline = CopyPrompt::compile_video_prompt(unit);
    }
    return baseline;
}

} // namespace

namespace {

// Where a unit stands in the shaped workspace: its episode's and its own position; nothing when the
// workspace has no such unit.
std::optional<std::pair<std::size_t, std::size_t>> unit_position(const NodePtr& root, int episode_index,
                                                                 int unit_index) {
    // The indices are matched against the stored members, while the result is array positions,
    // which hold only for the tree they were found in.
    const Ref episodes = Ref(root.get())["episodes"];
    const auto episode = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
    if (!episode) {
        return std::nullopt;
    }
    const auto unit =
        storyboard::position_of_indexed(episodes.at(*episode)["units"], "unit_index", unit_index);
    if (!unit) {
        return std::nullopt;
    }
    return std::make_pair(*episode, *unit);
}

// The unit at `at`, as a document of its own.
Json unit_at(const NodePtr& root, std::pair<std::size_t, std::size_t> at) {
    return Ref(root.get())["episodes"].at(at.first)["units"].at(at.second).to_json();
}

// The workspace with the unit at `at` replaced by `unit` (the parts that read the same are kept).
NodePtr with_unit(const NodePtr& root, std::pair<std::size_t, std::size_t> at, Json unit) {
    // The function given to the edit moves from a parameter captured by reference, so it must run
    // no more than once and before with_unit returns.
    return dossier_pieces::edit_tree(
        root, {dossier_pieces::TreeEdit{
                  Json::array({"episodes", at.first, "units", at.second}), [&unit](const NodePtr& old) {
                      return storyboard::shape_unit(storyboard::node_like(std::move(unit), old));
                  }}});
}

} // namespace

Json UnitPromptOverride::save_unit_prompt_override(const ProjectContext& ctx, int episode_index,
                                                   int unit_index, const std::string& prompt_text) const {
    // Blank text is refused before the store is touched; dropping an edit is the job of
    // restore_unit_prompt_original.
    const std::string prompt = text::trim(prompt_text);
    if (prompt.empty()) {
        throw ValueError("分镜词不能为空，不能保存空内容。");
    }
    Json stored;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可编辑的分镜数据。");
        }
        // Positions and baseline are worked out from the workspace handed to the callback, so they
        // match the very document being changed.
        const auto at = unit_position(workspace->root, episode_index, unit_index);
        if (!at) {
            throw ValueError("找不到要保存的分镜单元。");
        }
        Json unit = unit_at(workspace->root, *at);
        const std::string baseline = prompt_baseline(unit);
        // Recorded before copy_prompt is overwritten below. Without it, a unit that had only
        // copy_prompt would lose its AI text on the first save.
        unit["ai_prompt_original"] = baseline;
        // Text equal to the baseline is no edit: with baseline "A", saving " A " removes the
        // override, and the unit no longer counts among the prompt edits of the work summary.
        if (prompt == baseline) {
            unit.erase("manual_prompt_override");
        } else {
            unit["manual_prompt_override"] = prompt;
        }
        unit["copy_prompt"] = prompt;
        // Copied first, because the next statement moves the unit away.
        stored = unit;
        return {with_unit(workspace->root, *at, std::move(unit)),
                fmt::format("保存第{}集第{}个分镜的手动修改", episode_index, unit_index)};
    });
    return stored;
}

Json UnitPromptOverride::restore_unit_prompt_original(const ProjectContext& ctx, int episode_index,
                                                      int unit_index) const {
    Json stored;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可恢复的分镜数据。");
        }
        const auto at = unit_position(workspace->root, episode_index, unit_index);
        if (!at) {
            throw ValueError("找不到要恢复的分镜单元。");
        }
        Json unit = unit_at(workspace->root, *at);
        // Also works for a unit never edited: the baseline then comes from its own prompt or a
        // fresh compile, and erasing an absent override changes nothing.
        const std::string baseline = prompt_baseline(unit);
        unit["ai_prompt_original"] = baseline;
        unit.erase("manual_prompt_override");
        unit["copy_prompt"] = baseline;
        stored = unit;
        return {with_unit(workspace->root, *at, std::move(unit)),
                fmt::format("恢复第{}集第{}个分镜的AI原版", episode_index, unit_index)};
    });
    return stored;
}

} // namespace zorvan::storyboard
