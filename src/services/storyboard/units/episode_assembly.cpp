/*
 * Turns a run's units into one episode record and folds that record into a workspace document.
 * Both build overloads refresh the unit checks first, since validity and status are read from the
 * units afterwards, and differ only in whether the sorted units are copied or moved into the
 * record. The merge swaps the episode in by index and rebuilds the catalog from the result. The
 * rebase carries a run's changes to workspace-wide members over to a newer workspace, leaving that
 * one's episodes and catalog alone.
 */
#include "services/storyboard/units/episode_assembly.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/unit_checks.h"

#include <algorithm>
#include <vector>

namespace zorvan::storyboard {

namespace {

// An index that cannot be read as a whole number counts as 0, so such a record sorts together with
// index 0 instead of failing the sort.
long long index_of(const Json& record, std::string_view key) {
    return py::read_int(member(record, key)).value_or(0);
}

// Stable sort of a list of records by a whole-number index.
Json sorted_by(const Json& records, std::string_view key) {
    std::vector<Json> items(records.begin(), records.end());
    std::stable_sort(items.begin(), items.end(),
                     [&](const Json& a, const Json& b) { return index_of(a, key) < index_of(b, key); });
    return Json(std::move(items));
}

// The same, taking the records over instead of copying them.
Json sorted_by(Json&& records, std::string_view key) {
    // Each record is moved out, which leaves only emptied values in the source array; the caller
    // must have finished reading it.
    std::vector<Json> items;
    items.reserve(records.size());
    for (auto& record : records) {
        items.push_back(std::move(record));
    }
    std::stable_sort(items.begin(), items.end(),
                     [&](const Json& a, const Json& b) { return index_of(a, key) < index_of(b, key); });
    return Json(std::move(items));
}

// The episode record around units whose checks are fresh; `sort` gives them their order in the record.
template <class Sort>
Json episode_record(const Json& script, const Json& coverage_plan, const Json& units,
                    const EpisodeBuildOptions& options, Sort&& sort) {
    // Both counts are taken before sort() is called, because the moving overload empties the units
    // at that point.
    const Json coverage = WorkspaceRecords::_coverage_progress(options.partial, coverage_plan, units);
    const Json assets = WorkspaceRecords::_asset_progress(units);
    const bool coverage_complete = coverage.at("complete").get<bool>();
    const bool assets_bound = assets.at("bound") == assets.at("required");
    // all_of is true for an empty list, so the coverage test in front keeps a run without units
    // from counting as valid while its plan is still uncovered.
    const bool all_units_valid =
        coverage_complete && std::all_of(units.begin(), units.end(), [](const Json& unit) {
            return WorkspaceRecords::_unit_is_valid(unit);
        });

    // The plan's title wins, and the script's is used only when that one is blank after trimming.
    std::string title = text::trim(Readers::_as_text(member(coverage_plan, "episode_title")));
    if (title.empty()) {
        title = text::trim(Readers::_as_text(member(script, "title")));
    }
    const Json& episode_index = member(script, "episode_index");
    // A readable index is stored as a plain number; anything else is carried over as it stands, so
    // the record shows what the script held.
    auto whole_index = py::read_int(episode_index);
    return Json{{"episode_index", whole_index ? Json(*whole_index) : episode_index},
                {"title", title},
                {"script_revision_id", Readers::_as_text(member(script, "script_revision_id"))},
                {"rule_pack_id", options.rule_pack_id.empty() ? std::string(WorkspaceRecords::RULE_PACK_ID)
                                                              : options.rule_pack_id},
                {"rule_pack_version", options.rule_pack_version},
                {"asset_rule_pack_id", options.asset_rule_pack_id.empty()
                                           ? std::string(WorkspaceRecords::ASSET_RULE_PACK_ID)
                                           : options.asset_rule_pack_id},
                {"asset_rule_pack_version", options.asset_rule_pack_version},
                {"asset_prompt_composition_version", WorkspaceRecords::ASSET_PROMPT_COMPOSITION_VERSION},
                {"visual_style_mode",
                 options.visual_style_mode.empty() ? std::string("AUTO") : options.visual_style_mode},
                {"visual_style_signature", options.visual_style_signature},
                {"duration_seconds", options.duration_seconds},
                {"status", WorkspaceRecords::_episode_status(options.partial, all_units_valid, assets_bound)},
                {"coverage_plan", coverage_plan},
                {"coverage_progress", coverage},
                {"asset_progress", assets},
                {"checks", Json{{"script_coverage_complete", coverage_complete},
                                {"all_units_valid", all_units_valid},
                                {"assets_bound", assets_bound}}},
                {"units", sort()}};
}

// Anything but an array becomes an empty array in the caller's own object, so the counting and
// sorting that follow can rely on a list.
void refresh_checks(Json& units) {
    if (!units.is_array()) {
        units = Json::array();
    }
    for (auto& unit : units) {
        UnitChecks::_refresh_unit_checks(unit);
    }
}

} // namespace

Json EpisodeAssembly::_build_episode(const Json& script, const Json& coverage_plan, Json& units,
                                     const EpisodeBuildOptions& options) {
    refresh_checks(units);
    return episode_record(script, coverage_plan, units, options,
                          [&] { return sorted_by(units, "unit_index"); });
}

Json EpisodeAssembly::_build_episode(const Json& script, const Json& coverage_plan, Json&& units,
                                     const EpisodeBuildOptions& options) {
    refresh_checks(units);
    // The record builder sees the units by const reference while the callback moves from the same
    // object. This works because the callback is called in the last initializer, after the counts
    // and the status are computed.
    return episode_record(script, coverage_plan, units, options,
                          [&] { return sorted_by(std::move(units), "unit_index"); });
}

Json EpisodeAssembly::_merge_workspace(const Json& current, const DossierLayerSnapshot& adaptation,
                                       const Json& episode, const std::string& rule_pack_id,
                                       const std::string& rule_pack_version, int rule_duration_seconds) {
    Json workspace = current.is_object()
                         ? current
                         : WorkspaceRecords::_new_workspace(adaptation.revision_id, rule_pack_id,
                                                            rule_pack_version, rule_duration_seconds);
    workspace["record_type"] = WorkspaceRecords::RECORD_TYPE;
    workspace["schema_version"] = WorkspaceRecords::SCHEMA_VERSION;
    workspace["adaptation_revision_id"] = adaptation.revision_id;
    workspace["rule_pack_id"] = rule_pack_id;
    workspace["rule_pack_version"] = rule_pack_version;
    std::string asset_pack = Readers::_as_text(member(episode, "asset_rule_pack_id"));
    workspace["asset_rule_pack_id"] =
        asset_pack.empty() ? std::string(WorkspaceRecords::ASSET_RULE_PACK_ID) : asset_pack;
    workspace["asset_rule_pack_version"] = Readers::_as_text(member(episode, "asset_rule_pack_version"));
    workspace["default_duration_seconds"] = rule_duration_seconds;

    // Saved episodes with this index are left out and the new one is appended before sorting:
    // saved 1, 2, 3 and a new 2 give 1, 3, 2 and then 1, 2, 3. A saved episode whose index cannot
    // be read is kept.
    const long long new_index = index_of(episode, "episode_index");
    Json episodes = Json::array();
    const Json& earlier = member(workspace, "episodes");
    if (earlier.is_array()) {
        for (const auto& saved : earlier) {
            auto index = py::read_int(member(saved, "episode_index"));
            if (!index || *index != new_index) {
                episodes.push_back(saved);
            }
        }
    }
    episodes.push_back(episode);
    workspace["episodes"] = sorted_by(episodes, "episode_index");
    // The catalog is organized from the workspace itself, so the new episode list has to be in
    // place first.
    workspace["asset_catalog"] = WorkspaceRecords::_organize_asset_catalog(workspace);
    return workspace;
}

Json EpisodeAssembly::_rebase_workspace(const Json& base, const Json& prepared, Json newest) {
    if (!newest.is_object() || !prepared.is_object()) {
        return newest;
    }
    bool library_rebuilt = false;
    for (auto it = prepared.begin(); it != prepared.end(); ++it) {
        const std::string& key = it.key();
        if (key == "episodes" || key == "asset_catalog") {
            continue;
        }
        // A member missing from the base or different there counts as changed by the run. Only
        // keys of the prepared document are visited, so a member the run dropped stays in the
        // newest one.
        const auto before = base.find(key);
        if (before != base.end() && *before == it.value()) {
            continue;
        }
        // The library is only noted here. Its rebuild reads the newest workspace and its
        // visual_world_dossier, which this same loop may still replace, so it has to wait until
        // the loop ends.
        if (key == "asset_library") {
            library_rebuilt = true;
        } else {
            newest[key] = it.value();
        }
    }
    if (library_rebuilt) {
        newest["asset_library"] =
            AssetLibrary::_rebuild_master_asset_library(newest, member(newest, "visual_world_dossier"), true);
    }
    return newest;
}

} // namespace zorvan::storyboard
