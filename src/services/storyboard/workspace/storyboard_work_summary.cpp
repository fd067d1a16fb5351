/*
 * Measures the user's work in a storyboard workspace document and turns the counts into JSON or a
 * Chinese phrase. One walk over the library and the accepted episodes fills a tally, which keeps
 * sets of asset keys wherever the same asset may occur many times. A plain summary takes the sizes
 * of those sets; the summary of set-aside episodes compares the sets of two tallies. Separate
 * functions build a workspace reduced to some episodes and trace a single asset state through the
 * document. The workspace passed in is only read.
 */
#include "services/storyboard/workspace/storyboard_work_summary.h"

#include "core/py_values.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

using storyboard::list_member;
using storyboard::member;
using storyboard::trimmed;
using storyboard::WorkspaceRecords;

namespace {

using StateKey = std::pair<std::string, std::string>;

// Both conditions are needed: a BOUND record with a blank path holds no picture, nor does a path
// left under another status.
bool work_holds_picture(const Json& record) {
    return trimmed(member(record, "preparation_status")) == "BOUND" &&
           !trimmed(member(record, "reference_image_path")).empty();
}

bool work_is_skipped(const Json& record) {
    return trimmed(member(record, "preparation_status")) == "SKIPPED";
}

// An empty slider object counts as not sculpted, like a missing one.
bool work_is_sculpted(const Json& record) {
    const Json& sliders = member(record, "face_sculpt");
    return sliders.is_object() && !sliders.empty();
}

// An index that is missing or cannot be read becomes 0, and that is the value the episode
// predicates then receive.
long long work_episode_index(const Json& episode) {
    return py::read_int(member(episode, "episode_index")).value_or(0);
}

bool work_approved(const Json& episode) {
    return trimmed(member(episode, "status")) == "APPROVED";
}

// The counts of a scope, with the asset states and masters behind the distinct ones.
struct WorkTally {
    // Holds the plain counters only. Its bound_pictures, skipped and sculpted stay 0 during the
    // walk and are filled from the sets in summary().
    StoryboardWorkSummary counts;
    // One picture may be bound to a master and to many units' bindings: it counts once per asset state.
    std::set<StateKey> bound;
    std::set<StateKey> skipped;
    // Keyed by asset id without the state, so one master sculpted in two states counts once.
    std::set<std::string> sculpted;

    void note(const Json& record) {
        if (!record.is_object()) {
            return;
        }
        // A record goes into at most one of these two sets, but two records of the same state with
        // different statuses put that state in both.
        if (work_holds_picture(record)) {
            bound.insert(WorkspaceRecords::_asset_state_key(record));
        } else if (work_is_skipped(record)) {
            skipped.insert(WorkspaceRecords::_asset_state_key(record));
        }
        // Tested apart from the status: a sculpted master counts whether its picture is bound,
        // skipped or still waiting.
        if (work_is_sculpted(record)) {
            sculpted.insert(trimmed(member(record, "asset_id")));
        }
    }

    StoryboardWorkSummary summary() const {
        StoryboardWorkSummary out = counts;
        out.bound_pictures = static_cast<int>(bound.size());
        out.skipped = static_cast<int>(skipped.size());
        out.sculpted = static_cast<int>(sculpted.size());
        return out;
    }
};

WorkTally tally_work(const Json& workspace, const StoryboardWorkScope& scope) {
    WorkTally out;
    if (scope.library) {
        for (const Json& entry : list_member(workspace, "asset_library")) {
            ++out.counts.asset_prompts;
            out.note(entry);
        }
    }
    for (const Json& episode : list_member(workspace, "episodes")) {
        // An empty predicate accepts every episode; the index is read only when there is a
        // predicate to ask.
        if (!episode.is_object() || (scope.episode && !scope.episode(work_episode_index(episode)))) {
            continue;
        }
        ++out.counts.episodes;
        out.counts.approved_episodes += work_approved(episode);
        for (const Json& unit : list_member(episode, "units")) {
            if (!unit.is_object()) {
                continue;
            }
            ++out.counts.units;
            out.counts.prompt_edits += !trimmed(member(unit, "manual_prompt_override")).empty();
            // Bindings feed the sets only and have no counter of their own: a picture bound in 12
            // units still adds one.
            for (const Json& binding : list_member(unit, "asset_bindings")) {
                out.note(binding);
            }
        }
    }
    return out;
}

// The size of the set difference: {A, B, C} against {B} gives 2.
template <class T> int work_count_not_in(const std::set<T>& mine, const std::set<T>& elsewhere) {
    int out = 0;
    for (const T& item : mine) {
        out += elsewhere.count(item) == 0;
    }
    return out;
}

} // namespace

StoryboardWorkSummary summarize_storyboard_work(const Json& workspace, const StoryboardWorkScope& scope) {
    return tally_work(workspace, scope).summary();
}

StoryboardWorkSummary
summarize_set_aside_work(const Json& workspace,
                         const std::function<bool(long long episode_index)>& set_aside) {
    // The first tally leaves the library out and the second takes it in, so whatever the library
    // holds counts as kept. The predicate must hold a function: an empty one would accept every
    // episode here, but throw std::bad_function_call when the second tally calls it.
    const WorkTally lost = tally_work(workspace, {set_aside, false});
    const WorkTally kept = tally_work(workspace, {[&](long long index) { return !set_aside(index); }, true});
    // Episodes, units, approvals and prompt edits belong to one episode each, so those counts are
    // taken whole. Only the sets need comparing: a picture bound in episodes 1 and 2 is not lost
    // when episode 2 alone is set aside, so bound_pictures is 0. The asset_prompts count stays 0
    // because the library was not walked.
    StoryboardWorkSummary out = lost.counts;
    out.bound_pictures = work_count_not_in(lost.bound, kept.bound);
    out.skipped = work_count_not_in(lost.skipped, kept.skipped);
    out.sculpted = work_count_not_in(lost.sculpted, kept.sculpted);
    return out;
}

Json workspace_keeping(const Json& workspace, const std::function<bool(long long episode_index)>& keep,
                       const std::string& adaptation_id) {
    Json out = workspace;
    Json episodes = Json::array();
    for (const Json& episode : list_member(workspace, "episodes")) {
        if (episode.is_object() && keep(work_episode_index(episode))) {
            episodes.push_back(episode);
        }
    }
    out["episodes"] = std::move(episodes);
    out["adaptation_revision_id"] = adaptation_id;
    // Has to follow the replacement of the episodes, because the catalog is worked out from them;
    // done earlier, it would still reflect the episodes dropped.
    out["asset_catalog"] = storyboard::WorkspaceRecords::_organize_asset_catalog(out);
    return out;
}

// A workspace with only library entries gives text here although any() is false for it, so the two
// tests are not interchangeable.
std::string describe_storyboard_work(const StoryboardWorkSummary& work) {
    std::vector<std::string> parts;
    if (work.asset_prompts > 0) {
        parts.push_back(fmt::format("视觉档案的{}项资产提示词", work.asset_prompts));
    }
    // The episode count is shown only together with units: 2 episodes without any unit add nothing
    // to the list.
    if (work.units > 0) {
        parts.push_back(fmt::format("{}集分镜（共{}个分镜单元）", work.episodes, work.units));
    }
    if (work.prompt_edits > 0) {
        parts.push_back(fmt::format("{}处保存的分镜词修改", work.prompt_edits));
    }
    if (work.bound_pictures > 0) {
        parts.push_back(fmt::format("{}项已绑定的参考图", work.bound_pictures));
    }
    if (work.skipped > 0) {
        parts.push_back(fmt::format("{}项已选择跳过的参考图", work.skipped));
    }
    if (work.sculpted > 0) {
        parts.push_back(fmt::format("{}个捏脸调整过的人物母版", work.sculpted));
    }
    if (work.approved_episodes > 0) {
        parts.push_back(fmt::format("{}集的确认", work.approved_episodes));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : "、") + parts[i];
    }
    return out;
}

namespace {

// The counts of a record by their names in its JSON form.
template <class T> using CountFields = std::vector<std::pair<const char*, int T::*>>;

// The member pointers let one loop serve both record types, with the field table deciding which
// counts are written.
template <class T> Json counts_to_json(const T& record, const CountFields<T>& fields) {
    Json out = Json::object();
    for (const auto& [name, field] : fields) {
        out[name] = record.*field;
    }
    return out;
}

// A count that is missing or cannot be read becomes 0, and keys outside the table are ignored.
template <class T> T counts_from_json(const Json& value, const CountFields<T>& fields) {
    T out;
    for (const auto& [name, field] : fields) {
        out.*field = static_cast<int>(py::read_int(member(value, name)).value_or(0));
    }
    return out;
}

// Writing and reading share this table, so a key cannot differ between them. A count added to the
// struct must be added here too, or it is lost on the way through JSON.
const CountFields<StoryboardWorkSummary>& summary_fields() {
    using S = StoryboardWorkSummary;
    static const CountFields<S> fields = {{"episodes", &S::episodes},
                                          {"units", &S::units},
                                          {"approved_episodes", &S::approved_episodes},
                                          {"bound_pictures", &S::bound_pictures},
                                          {"prompt_edits", &S::prompt_edits},
                                          {"skipped", &S::skipped},
                                          {"sculpted", &S::sculpted},
                                          {"asset_prompts", &S::asset_prompts}};
    return fields;
}

const CountFields<AssetStateReach>& reach_fields() {
    using R = AssetStateReach;
    static const CountFields<R> fields = {{"bindings", &R::bindings},
                                          {"episodes", &R::episodes},
                                          {"library_entries", &R::library_entries},
                                          {"pictures", &R::pictures},
                                          {"skipped", &R::skipped},
                                          {"approved_episodes", &R::approved_episodes},
                                          {"dependants", &R::dependants}};
    return fields;
}

} // namespace

Json StoryboardWorkSummary::to_json() const {
    return counts_to_json(*this, summary_fields());
}

StoryboardWorkSummary StoryboardWorkSummary::from_json(const Json& value) {
    return counts_from_json(value, summary_fields());
}

Json AssetStateReach::to_json() const {
    return counts_to_json(*this, reach_fields());
}

AssetStateReach AssetStateReach::from_json(const Json& value) {
    return counts_from_json(value, reach_fields());
}

AssetStateReach reach_of_asset_state(const Json& workspace, const StateKey& key) {
    // An empty state name means the base state. It is replaced first because the comparisons below
    // are exact.
    const StateKey wanted{key.first,
                          key.second.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : key.second};
    AssetStateReach out;
    auto note = [&](const Json& record) {
        // Counts records, unlike the distinct states of the work summary: a picture held by one
        // library entry and three bindings gives 4.
        out.pictures += work_holds_picture(record);
        out.skipped += work_is_skipped(record);
    };
    for (const Json& entry : list_member(workspace, "asset_library")) {
        if (entry.is_object() && WorkspaceRecords::_asset_state_key(entry) == wanted) {
            ++out.library_entries;
            note(entry);
        }
    }
    for (const Json& episode : list_member(workspace, "episodes")) {
        if (!episode.is_object()) {
            continue;
        }
        bool holds = false;
        for (const Json& unit : list_member(episode, "units")) {
            for (const Json& binding : list_member(unit, "asset_bindings")) {
                if (!binding.is_object()) {
                    continue;
                }
                if (WorkspaceRecords::_asset_state_key(binding) == wanted) {
                    holds = true;
                    ++out.bindings;
                    note(binding);
                    // A binding of the wanted state itself is never examined as a dependant.
                    continue;
                }
                for (const Json& dependency : list_member(binding, "depends_on")) {
                    if (dependency.is_object() && WorkspaceRecords::_asset_state_key(dependency) == wanted) {
                        ++out.dependants;
                        // One match is enough, so a binding that lists the state twice is still
                        // one dependant.
                        break;
                    }
                }
            }
        }
        // Only a binding of the state sets holds; a library entry or a dependant does not. Two
        // bindings in episode 1 and one in episode 2 give bindings 3 and episodes 2.
        out.episodes += holds;
        out.approved_episodes += holds && work_approved(episode);
    }
    return out;
}

} // namespace zorvan
