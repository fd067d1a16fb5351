#pragma once

#include "core/json.h"

#include <functional>
#include <string>
#include <utility>

namespace zorvan {

// How much of the user's step-7 work a storyboard workspace document holds, so that a question can say
// what an action would replace before it does.
struct StoryboardWorkSummary {
    int episodes = 0;          // storyboard episodes saved
    int units = 0;             // generated units over all episodes
    int approved_episodes = 0; // episodes the user confirmed
    int bound_pictures = 0;    // distinct asset states with a bound reference picture
    int prompt_edits = 0;      // units holding a saved prompt edit
    int skipped = 0;           // distinct asset states whose upload the user skipped
    int sculpted = 0;          // identity masters shaped with the face sculpt
    int asset_prompts = 0;     // entries of the master asset library (their still-image prompts)

    Json to_json() const;
    static StoryboardWorkSummary from_json(const Json& value);

    bool any() const {
        return units > 0 || approved_episodes > 0 || bound_pictures > 0 || prompt_edits > 0 || skipped > 0 ||
               sculpted > 0;
    }
};

// Which part of the document a summary counts: the episodes `episode` accepts (all when empty) and,
// when `library` is set, the master asset library.
struct StoryboardWorkScope {
    std::function<bool(long long episode_index)> episode;
    bool library = true;
};

// Counts without copying the document; anything of the wrong shape counts as nothing.
StoryboardWorkSummary summarize_storyboard_work(const Json& workspace, const StoryboardWorkScope& scope = {});

// The work held by the episodes `set_aside` accepts that nothing else of the document (the library, the
// other episodes) holds too: what setting those episodes aside loses. A picture, skip or sculpt of an
// asset state that stays elsewhere is found again by its key when the episode is made anew.
StoryboardWorkSummary summarize_set_aside_work(const Json& workspace,
                                               const std::function<bool(long long episode_index)>& set_aside);

// The workspace with only the episodes `keep` accepts, built on the approved scripts `adaptation_id`;
// its library, dossier and settings stay, its catalog follows the episodes kept.
Json workspace_keeping(const Json& workspace, const std::function<bool(long long episode_index)>& keep,
                       const std::string& adaptation_id);

// The user's work in a summary as one Chinese list ("2集分镜（共12个分镜单元）、3处保存的分镜词修改、…"),
// the kinds that are there only; "" when there is none.
std::string describe_storyboard_work(const StoryboardWorkSummary& work);

// Where one asset state is used across the workspace: what skipping it, or a new prompt for it, changes
// everywhere it occurs.
struct AssetStateReach {
    int bindings = 0;          // bindings of the state in every unit of every episode
    int episodes = 0;          // episodes holding one
    int library_entries = 0;   // master library entries of the state
    int pictures = 0;          // of those bindings and entries, the ones with a bound picture
    int skipped = 0;           // of those, the ones the user skipped
    int approved_episodes = 0; // confirmed episodes holding one
    int dependants = 0;        // bindings of other states that wait on this one (a master's states)

    Json to_json() const;
    static AssetStateReach from_json(const Json& value);
};

AssetStateReach reach_of_asset_state(const Json& workspace, const std::pair<std::string, std::string>& key);

} // namespace zorvan
