#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rules half of a unit request: the model-facing copy of the pinned storyboard rule pack, the
// built-in contracts that replace it for 10- and 15-second units, the system prompt of a unit request,
// the short instructions that the user prompts append, and the mode predicates the engine asks.
// The model is never asked to reproduce the pack's paste-ready output page: local code owns the JSON
// shape, timing, ids and asset existence. Pure functions; nothing here fails.
namespace zorvan::storyboard {

struct UnitRequestRules {
    // CR LF to LF; the output appendix cut off (a later overlay section kept after "---"); exact
    // duplicate lines dropped (white-space runs compared as one blank), blank lines kept.
    static std::string _compile_model_rules(std::string_view rule_text);

    // The pack id contains "lens_enhanced".
    static bool _is_lens_enhanced(std::string_view rule_pack_id);
    // The variant, trimmed, is "h3_en".
    static bool _is_h3_en(std::string_view prompt_variant);

    // 30-second units: the compiled pack text unchanged. 10 and 15 seconds: the short-unit contract,
    // then the lens contract for a lens-enhanced pack and the H3 contract for the English variant.
    static std::string _runtime_rules_for_unit(std::string_view compiled_rules, std::string_view rule_pack_id,
                                               int duration_seconds, std::string_view prompt_variant);
    static std::string _lens_enhanced_runtime_contract(int duration_seconds = 10);
    static std::string _h3_en_runtime_contract(int duration_seconds = 15);

    static std::string _lens_user_instruction();
    static std::string _h3_en_user_instruction();
    // The text, then the lens instruction (lens-enhanced pack), then the H3 instruction (English
    // variant), with no separator in between.
    static std::string _append_short_unit_writing_instructions(std::string_view text,
                                                               std::string_view rule_pack_id,
                                                               std::string_view prompt_variant);

    // The system prompt of one unit request under the rule duration's rules for the actual duration
    // (the rule duration when not given).
    static std::string _system_prompt(std::string_view rules, int rule_duration_seconds,
                                      std::optional<double> actual_duration_seconds = std::nullopt);
};

} // namespace zorvan::storyboard
