/*
 * Settles the preparation status of asset bindings over a whole list of units. A registry keyed by
 * asset id and state starts from the local entries; bindings are visited in unit-index order, take
 * an image path or a skip from the registry, then replace their entry, so later units inherit from
 * earlier ones. A second pass over the finished statuses makes bindings wait for unfinished
 * dependencies. Locations and unit checks are refreshed last, once the statuses no longer change.
 */
#include "services/storyboard/units/asset_harmonization.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/scene_binding.h"
#include "services/storyboard/units/unit_checks.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace {

using Key = AssetHarmonization::StateKey;

constexpr std::string_view SKIP_REASON = "用户选择跳过本次上传";

// The pointers lead into the unit's own array, so writes through them change the unit. Adding or
// removing bindings while they are held would leave them dangling.
std::vector<Json*> binding_pointers(Json& unit) {
    std::vector<Json*> bindings;
    auto list = unit.is_object() ? unit.find("asset_bindings") : unit.end();
    if (unit.is_object() && list != unit.end() && list->is_array()) {
        for (auto& binding : *list) {
            if (binding.is_object()) {
                bindings.push_back(&binding);
            }
        }
    }
    return bindings;
}

// Positions of the units in unit-index order (stable); the list itself keeps its order.
std::vector<std::size_t> index_order(const Json& units) {
    // Units with indexes 2, 1 and an unreadable one give positions 2, 1, 0, because an unreadable
    // index counts as 0 and sorts first.
    std::vector<std::size_t> order(units.size());
    std::iota(order.begin(), order.end(), 0);
    auto index_of = [&](std::size_t i) { return py::read_int(member(units[i], "unit_index")).value_or(0); };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return index_of(a) < index_of(b); });
    return order;
}

} // namespace

Json& AssetHarmonization::_harmonize_assets(Json& units, const Json& local_assets,
                                            std::string_view regenerate_key) {
    if (!units.is_array()) {
        return units;
    }
    std::map<Key, Json> registry;
    if (local_assets.is_array()) {
        for (const auto& entry : local_assets) {
            if (entry.is_object()) {
                registry[WorkspaceRecords::_asset_state_key(entry)] = entry;
            }
        }
    }
    std::string regenerate_id(regenerate_key);
    std::string regenerate_state;
    // "a|b" gives id "a" and state "b"; a bare "a" leaves the state empty and so matches each
    // state of that id. The state is cut out before the resize drops it.
    if (auto bar = regenerate_id.find('|'); bar != std::string::npos) {
        regenerate_state = regenerate_id.substr(bar + 1);
        regenerate_id.resize(bar);
    }
    auto regenerated = [&](const Key& key) {
        return !regenerate_id.empty() && regenerate_id == key.first &&
               (regenerate_state.empty() || regenerate_state == key.second);
    };

    for (std::size_t position : index_order(units)) {
        for (Json* binding : binding_pointers(units[position])) {
            Json& b = *binding;
            if (Readers::_as_text(member(b, "decision")) == "NO_ASSET") {
                b["preparation_status"] = "NOT_REQUIRED";
                continue;
            }
            const Key key = WorkspaceRecords::_asset_state_key(b);
            if (!Readers::_asset_requires_reference(b)) {
                b["preparation_status"] = "NOT_REQUIRED";
                b["reference_image_path"] = "";
                b["depends_on"] = Json::array();
                registry[key] = b;
                continue;
            }
            // A regenerated state takes neither path nor skip from the registry, even when an
            // earlier unit has already stored an entry under the same key.
            const bool fresh = regenerated(key);
            auto record = registry.find(key);
            bool record_skipped = false;
            std::string record_skip_reason;
            if (record != registry.end() && !fresh) {
                const std::string path = trimmed(member(record->second, "reference_image_path"));
                // A path on record turns NEW into REUSE and replaces the binding's own path, so
                // units sharing a state end up with the same image.
                if (Readers::_as_text(member(b, "decision")) == "NEW" && !path.empty()) {
                    b["decision"] = "REUSE";
                }
                if (!path.empty()) {
                    b["reference_image_path"] = path;
                }
                record_skipped = WorkspaceRecords::_status_is(record->second, "SKIPPED");
                record_skip_reason = trimmed(member(record->second, "skip_reason"));
            }
            // The path is tested before any skip, so a skipped state that has gained an image
            // becomes BOUND and loses its reason.
            if (!trimmed(member(b, "reference_image_path")).empty()) {
                b["preparation_status"] = "BOUND";
                b.erase("skip_reason");
            } else if (!fresh && (WorkspaceRecords::_status_is(b, "SKIPPED") || record_skipped)) {
                // The user's skip outlives a later run until the state is regenerated or gets an image.
                std::string reason = trimmed(member(b, "skip_reason"));
                // The binding's own reason wins, then the one on record, then the default text.
                if (reason.empty()) {
                    reason = record_skip_reason.empty() ? std::string(SKIP_REASON) : record_skip_reason;
                }
                b["preparation_status"] = "SKIPPED";
                b["skip_reason"] = reason;
            } else {
                b["preparation_status"] = "PENDING_IMAGE";
                b.erase("skip_reason");
            }
            registry[key] = b;
        }
    }
    // This has to follow the loop above: a master may sit in a later unit than the binding that
    // depends on it, so its status must be settled first.
    _apply_dependency_status(units);
    for (auto& unit : units) {
        if (unit.is_object()) {
            SceneBinding::_assign_single_location_to_segments(unit);
            UnitChecks::_refresh_unit_checks(unit);
        }
    }
    return units;
}

void AssetHarmonization::_apply_dependency_status(Json& units) {
    if (!units.is_array()) {
        return;
    }
    // The set is completed over all units before any status is rewritten, which makes the result
    // independent of unit order.
    std::set<StateKey> done;
    for (auto& unit : units) {
        for (Json* binding : binding_pointers(unit)) {
            if (WorkspaceRecords::_counts_as_done(*binding)) {
                done.insert(WorkspaceRecords::_asset_state_key(*binding));
            }
        }
    }
    for (auto& unit : units) {
        for (Json* binding : binding_pointers(unit)) {
            if (auto status = _dependency_status(*binding, done)) {
                (*binding)["preparation_status"] = std::move(*status);
            }
        }
    }
}

std::optional<std::string> AssetHarmonization::_dependency_status(const Json& b,
                                                                  const std::set<StateKey>& done) {
    return _dependency_status(b, [&](const Json& dependency) {
        return done.count(WorkspaceRecords::_asset_state_key(dependency)) > 0;
    });
}

std::optional<std::string>
AssetHarmonization::_dependency_status(const Json& b, const std::function<bool(const Json&)>& is_done) {
    // Bindings that need no image, have one or are skipped keep their status. For the others one
    // unfinished dependency is enough to wait; entries of depends_on that are not objects are
    // ignored.
    if (!Readers::_asset_requires_reference(b) || !trimmed(member(b, "reference_image_path")).empty() ||
        WorkspaceRecords::_status_is(b, "SKIPPED")) {
        return std::nullopt;
    }
    const Json& depends = member(b, "depends_on");
    if (depends.is_array()) {
        for (const auto& dependency : depends) {
            if (dependency.is_object() && !is_done(dependency)) {
                return "WAITING_MASTER";
            }
        }
    }
    return Readers::_as_text(member(b, "decision")) == "REUSE" ? "MISSING_REFERENCE" : "PENDING_IMAGE";
}

} // namespace zorvan::storyboard
