/*
 * Gives each character on screen one state binding and writes the result into the unit.
 * _reconcile_visible_character_state_bindings sets the unit's own character bindings aside, asks
 * _local_character_state_binding for a new one per character, and goes back to the earlier ones
 * only when no state was chosen. UNCHOSEN_STATE_NAME is the signal between the two methods, so
 * both must use the same constant.
 */
#include "services/storyboard/assets/character_state_bindings.h"

#include "core/text.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

// The chosen state is one text, either "name｜description" or a description alone. Its parts give
// the state name and the appearance, and the appearance becomes the image prompt.
Json CharacterStateBindings::_local_character_state_binding(const Json& descriptor, const Json& unit,
                                                            long long episode_index) {
    static constexpr std::string_view BAR = "｜";
    const std::string chosen =
        CharacterStates::_best_character_state(descriptor, CharacterStates::_character_state_context(unit));
    const auto bar = chosen.find(BAR);
    std::string state_name;
    std::string description = chosen;
    if (bar != std::string::npos) {
        // The full-width bar takes several bytes in UTF-8, so its size is skipped rather than one
        // character; adding 1 would leave broken bytes at the start of the description.
        description = chosen.substr(bar + BAR.size());
        state_name = CharacterStates::_normalize_character_state_name(
            Json(DossierRecords::_chinese_state(Json(chosen.substr(0, bar)))), Json(description));
    } else {
        // Without a bar the whole text is description, and the placeholder name goes through the
        // same normalising step as a real one.
        state_name = CharacterStates::_normalize_character_state_name(
            Json(DossierRecords::_chinese_state(Json(std::string(CharacterStates::UNCHOSEN_STATE_NAME)))),
            Json(chosen));
    }
    // A master, blank or base state is no state of its own. Mapping all of them to one name lets
    // the reconciling method recognise the case with a single comparison.
    if (CharacterStates::_is_master_or_blank_state(state_name) || state_name == "基础状态") {
        state_name = std::string(CharacterStates::UNCHOSEN_STATE_NAME);
    }
    const std::string id = trimmed(Readers::_member(descriptor, "asset_id"));
    const std::string name = trimmed(Readers::_member(descriptor, "name"));
    // The appearance is sought in three stages: facts drawn from the dossier and unit, then the
    // description's own appearance text, then a fixed sentence saying that the master's look is
    // kept. The sheet prompt is thus never built from an empty appearance.
    std::string appearance = CharacterPrompts::_character_state_visual_facts(descriptor, Json(state_name),
                                                                             Json(description), unit, name);
    if (appearance.empty()) {
        appearance = CharacterStates::_state_appearance_text(Json(description));
    }
    if (appearance.empty()) {
        appearance = "当前分镜没有明确新增可变外观，保持人物身份母版的基础年龄、发型、体型与外观状态";
    }
    // The binding starts without an image, as PENDING_IMAGE, and depends on the face master under
    // the same asset_id.
    return Json{{"asset_id", id},
                {"asset_type", "CHARACTER"},
                {"asset_role", "CHARACTER_STATE"},
                {"name", name},
                {"decision", "STATE"},
                {"state_name", state_name},
                {"reason", "按视觉档案与当前分镜绑定。"},
                {"image_prompt", CharacterPrompts::_character_sheet_prompt(Json(appearance), "", true)},
                {"consistency_anchor", field_text(descriptor, "consistency_anchor")},
                {"negative_prompt", field_text(descriptor, "negative_prompt")},
                {"evidence_basis", "SCRIPT_EXPLICIT"},
                {"reference_no", 0},
                {"reference_image_path", ""},
                {"preparation_status", "PENDING_IMAGE"},
                {"depends_on", Json::array({Json{{"asset_id", id}, {"state_name", "五官身份母版"}}})},
                {"use_in_video", true},
                {"local_fallback", true},
                {"episode_index", episode_index}};
}

// Changes the unit in place and returns the same reference; a unit that is not an object comes
// back untouched.
Json& CharacterStateBindings::_reconcile_visible_character_state_bindings(Json& unit, const Json& characters,
                                                                          long long episode_index) {
    if (!unit.is_object()) {
        return unit;
    }
    auto is_character = [](const Json& binding) {
        return text::to_upper(trimmed(Readers::_member(binding, "asset_type"))) == "CHARACTER";
    };
    Json bindings = Json::array();
    std::vector<Json> incoming; // the character bindings the unit came with, masters included
    const Json& old = Readers::_member(unit, "asset_bindings");
    if (old.is_array()) {
        for (const auto& binding : old) {
            // Character bindings are set aside and read again only as a fallback, so one whose
            // character is not in `characters` disappears. All other entries, even those that are
            // not objects, keep their order.
            if (binding.is_object() && is_character(binding)) {
                incoming.push_back(binding);
            } else {
                bindings.push_back(binding);
            }
        }
    }
    std::vector<std::string> visible_ids;
    if (characters.is_array()) {
        for (const auto& character : characters) {
            Json binding = _local_character_state_binding(character, unit, episode_index);
            const std::string id = trimmed(Readers::_member(character, "asset_id"));
            visible_ids.push_back(id);
            if (binding["state_name"] == std::string(CharacterStates::UNCHOSEN_STATE_NAME)) {
                // No dossier state fits: the model's own state of this character stays when it is reusable.
                for (const auto& earlier : incoming) {
                    const Json& state = Readers::_member(earlier, "state_name");
                    // The first earlier binding with the same id and a usable state name wins.
                    // Masters are among the incoming bindings, so they have to be excluded here.
                    if (trimmed(Readers::_member(earlier, "asset_id")) == id &&
                        !CharacterStates::_is_master_or_blank_state(trimmed(state)) &&
                        CharacterStates::_character_state_name_is_reusable(state)) {
                        // Replaces the local binding completely, prompt included. Only the role
                        // and the dependency are set again, so that the result is a state resting
                        // on the face master whatever the earlier binding said.
                        binding = earlier;
                        binding["asset_role"] = "CHARACTER_STATE";
                        binding["depends_on"] =
                            Json::array({Json{{"asset_id", id}, {"state_name", "五官身份母版"}}});
                        break;
                    }
                }
            }
            bindings.push_back(std::move(binding));
        }
    }
    // Checks the finished list rather than the steps above. With no characters on screen the
    // result is true, because all_of holds for an empty range.
    bool valid = std::all_of(visible_ids.begin(), visible_ids.end(), [&](const std::string& id) {
        return std::any_of(bindings.begin(), bindings.end(), [&](const Json& binding) {
            return binding.is_object() && is_character(binding) &&
                   trimmed(Readers::_member(binding, "asset_id")) == id &&
                   !CharacterStates::_is_master_or_blank_state(
                       trimmed(Readers::_member(binding, "state_name")));
        });
    });
    // Written only now, because `old` refers into the unit and _local_character_state_binding
    // reads the unit during the loop.
    unit["asset_bindings"] = std::move(bindings);
    // The index creates the entry when it is missing; a value that is not an object is replaced,
    // while an existing object keeps its other checks.
    Json& checks = unit["checks"];
    if (!checks.is_object()) {
        checks = Json::object();
    }
    checks["character_state_context_valid"] = valid;
    return unit;
}

} // namespace zorvan::storyboard
