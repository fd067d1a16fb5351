/*
 * Compiles the video prompt of a storyboard unit and stores the results on the unit's JSON.
 * Compilation picks one of three prompt builders from the variant and the rule duration. The full
 * pass binds voice locks and rebuilds the prompt blocks before compiling, while the refresh only
 * compiles again. Both keep the compiled text in ai_prompt_original and put the effective prompt
 * in copy_prompt, or the compiled text when the effective one is empty.
 */
#include "services/storyboard/prompts/copy_prompt.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/prompts/english_prompt.h"
#include "services/storyboard/prompts/video_prompt.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/readers.h"

namespace zorvan::storyboard {

std::string CopyPrompt::compile_video_prompt(const Json& unit, const std::optional<std::string>& rule_pack_id,
                                             const std::optional<std::string>& prompt_variant) {
    std::string own_pack = Readers::_as_text(member(unit, "rule_pack_id"));
    std::string own_variant = text::trim(Readers::_as_text(member(unit, "prompt_variant")));
    std::string pack = rule_pack_id && !rule_pack_id->empty() ? *rule_pack_id : own_pack;
    // Unlike an empty pack, a variant passed in blank does not fall back to the unit's own; it
    // still decides the builder below.
    std::string variant = prompt_variant ? text::trim(*prompt_variant) : own_variant;

    auto compile = [&](const Json& source) {
        if (UnitRequestRules::_is_h3_en(variant)) {
            return EnglishPrompt::_compile_h3_en_storyboard_prompt(source);
        }
        const Json* rule = &member(source, "rule_duration_seconds");
        if (py::is_falsy(*rule)) {
            rule = &member(source, "duration_seconds");
        }
        // A missing, zero or unreadable duration counts as 10. With a rule duration of 0 and a
        // duration of 30, the 30s builder runs.
        long long rule_seconds = py::is_falsy(*rule) ? 10 : py::read_int(*rule).value_or(10);
        return rule_seconds == 30 ? VideoPrompt::_compile_30s_narrative_prompt(source)
                                  : VideoPrompt::_compile_short_narrative_prompt(source);
    };

    bool pack_differs = !pack.empty() && pack != own_pack;
    bool variant_differs = !variant.empty() && variant != own_variant;
    if (pack_differs || variant_differs) {
        // Overrides go into a copy, so the caller's unit keeps its own pack and variant.
        Json copy = unit.is_object() ? unit : Json::object();
        copy["rule_pack_id"] = pack;
        copy["prompt_variant"] = variant;
        return compile(copy);
    }
    return compile(unit);
}

Json& CopyPrompt::_ensure_prompt_blocks(Json& unit, const Json& earlier_units, const Json& existing_assets) {
    if (!unit.is_object()) {
        return unit;
    }
    // Comes first so that the blocks and the compiled text see the unit as the binding leaves it.
    VoiceLocks::_bind_character_voice_locks(unit, earlier_units, existing_assets);
    unit["prompt_blocks"] = VideoPrompt::build_prompt_blocks(unit);
    std::string compiled = compile_video_prompt(unit);
    unit["ai_prompt_original"] = compiled;
    std::string effective = Readers::effective_video_prompt(unit);
    unit["copy_prompt"] = effective.empty() ? compiled : effective;
    return unit;
}

std::string CopyPrompt::_refresh_copy_prompt(Json& unit) {
    if (!unit.is_object()) {
        return {};
    }
    // Voice locks and prompt_blocks are left as they were.
    std::string compiled = compile_video_prompt(unit);
    unit["ai_prompt_original"] = compiled;
    std::string effective = Readers::effective_video_prompt(unit);
    std::string copy = effective.empty() ? compiled : effective;
    unit["copy_prompt"] = copy;
    return copy;
}

} // namespace zorvan::storyboard
