/*
 * Walks a workspace document once, read-only, to total its episodes, units, approvals and bound
 * pictures. The library entries and then every unit's bindings feed one shared set of asset-state
 * keys through the same lambda, so the picture total can only be taken after both walks have
 * ended.
 */
#include "services/storyboard/storyboard_work_summary.h"

#include "services/storyboard/readers.h"
#include "services/storyboard/workspace_records.h"

#include <set>
#include <string>
#include <utility>

namespace zorvan {

using storyboard::list_member;
using storyboard::member;
using storyboard::trimmed;
using storyboard::WorkspaceRecords;

StoryboardWorkSummary summarize_storyboard_work(const Json& workspace) {
    StoryboardWorkSummary out;
    // One picture may be bound to a master and to many units' bindings: it counts once per asset state.
    std::set<std::pair<std::string, std::string>> bound;
    auto note_binding = [&](const Json& record) {
        // Both conditions must hold: a record marked SKIPPED that still carries an image path adds
        // nothing, nor does a BOUND one whose path is blank.
        if (record.is_object() && trimmed(member(record, "preparation_status")) == "BOUND" &&
            !trimmed(member(record, "reference_image_path")).empty()) {
            bound.insert(WorkspaceRecords::_asset_state_key(record));
        }
    };
    for (const Json& entry : list_member(workspace, "asset_library")) {
        note_binding(entry);
    }
    for (const Json& episode : list_member(workspace, "episodes")) {
        if (!episode.is_object()) {
            continue;
        }
        ++out.episodes;
        // The comparison adds 1 or 0.
        out.approved_episodes += trimmed(member(episode, "status")) == "APPROVED";
        for (const Json& unit : list_member(episode, "units")) {
            if (!unit.is_object()) {
                continue;
            }
            ++out.units;
            for (const Json& binding : list_member(unit, "asset_bindings")) {
                note_binding(binding);
            }
        }
    }
    out.bound_pictures = static_cast<int>(bound.size());
    return out;
}

} // namespace zorvan
