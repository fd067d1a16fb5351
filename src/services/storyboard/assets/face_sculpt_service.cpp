/*
 * Translates between the Chinese appearance texts of a character and sliders with steps 0 to 4.
 * The DIMENSIONS table drives both directions: its patterns let detect_index read a step from
 * text, and its wordings let apply_to_descriptor write a step back. The patterns are compiled once
 * and shared by later calls. build_master_prompt applies the sliders first and then builds the
 * character sheet prompt from the changed copy.
 */
#include "services/storyboard/assets/face_sculpt_service.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/prompts/character_prompts.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <memory>

namespace zorvan {

namespace {

using storyboard::CharacterIdentity;
using storyboard::CharacterPrompts;
using storyboard::Readers;

// Steps in the order detection tries them: the slight step of each side before the strong one.
constexpr std::array<int, 4> DETECTION_ORDER = {1, 0, 3, 4};

std::string trimmed_field(const Json& descriptor, std::string_view field) {
    return text::trim(Readers::_description_text(Readers::_member(descriptor, field)));
}

// One compiled alternation per dimension and step (null for step 2).
struct CompiledDimension {
    std::string key;
    // Owned through pointers so that a step without patterns can stay null; users must test before
    // searching.
    std::array<std::unique_ptr<text::Regex>, 5> steps;
};

// Built on the first call and constant afterwards, so pointers to its elements stay valid.
const std::vector<CompiledDimension>& compiled() {
    static const std::vector<CompiledDimension> all = [] {
        std::vector<CompiledDimension> out;
        for (const auto& dimension : FaceSculptService::DIMENSIONS()) {
            CompiledDimension c;
            c.key = dimension.key;
            for (std::size_t step = 0; step < 5; ++step) {
                // Joining an empty list would compile an empty pattern, which matches every text.
                if (!dimension.patterns[step].empty()) {
                    c.steps[step] = std::make_unique<text::Regex>(text::join(dimension.patterns[step], "|"));
                }
            }
            out.push_back(std::move(c));
        }
        return out;
    }();
    return all;
}

// Null for a key that is not in the table; callers have to check.
const CompiledDimension* compiled_of(std::string_view key) {
    for (const auto& c : compiled()) {
        if (c.key == key) {
            return &c;
        }
    }
    return nullptr;
}

const FaceSculptService::Dimension* dimension_of(std::string_view key) {
    for (const auto& dimension : FaceSculptService::DIMENSIONS()) {
        if (dimension.key == key) {
            return &dimension;
        }
    }
    return nullptr;
}

bool matched_by_any_step(std::string_view fragment, const CompiledDimension& c) {
    return std::any_of(c.steps.begin(), c.steps.end(),
                       [&](const auto& regex) { return regex && regex->contains_in(fragment); });
}

} // namespace

// Several dimensions can share one descriptor field: brows and eyes both live in brows_eyes,
// height and body in body_proportions. Each wording contains a pattern of its own step and none of
// a step tried earlier, so detect_index reads back the step that was written. Keep this true when
// changing wordings or patterns, or a saved slider comes back at another step.
const std::vector<FaceSculptService::Dimension>& FaceSculptService::DIMENSIONS() {
    static const std::vector<Dimension> dimensions = {
        {"face_shape",
         "脸型",
         "五官",
         "圆润",
         "修长",
         "face_shape",
         {"圆润脸", "略圆润脸", "", "略修长脸", "修长脸"},
         {{{"圆润", "圆脸", "娃娃脸"},
           {"略圆", "鹅蛋"},
           {},
           {"略修长", "略长脸", "略方"},
           {"修长脸", "长脸", std::string(CharacterIdentity::SQUARE_FACE_WORD), "瓜子", "刀削"}}}},
        {"brows",
         "眉形",
         "五官",
         "细淡",
         "粗浓",
         "brows_eyes",
         {"细淡眉", "略细眉", "", "略浓眉", "粗浓眉"},
         {{{"细淡眉", "细眉", "淡眉"}, {"略细眉"}, {}, {"略浓眉"}, {"粗浓眉", "粗眉", "浓眉"}}}},
        {"eyes",
         "眼型",
         "五官",
         "细长",
         "圆大",
         "brows_eyes",
         {"细长眼", "略细长眼", "", "略圆眼", "圆大眼"},
         {{{"细长眼", "细眼", "丹凤"}, {"略细长"}, {}, {"略圆眼"}, {"圆大眼", "大眼", "圆眼"}}}},
        {"nose",
         "鼻型",
         "五官",
         "小巧",
         "高挺",
         "nose_mouth",
         {"小巧鼻", "略小鼻", "", "略高鼻", "高挺鼻"},
         {{{"小巧鼻", "小鼻", "短鼻"}, {"略小鼻"}, {}, {"略高鼻"}, {"高挺鼻", "高鼻", "挺直鼻", "鼻梁挺"}}}},
        {"mouth",
         "嘴型",
         "五官",
         "薄唇",
         "厚唇",
         "nose_mouth",
         {"薄唇小嘴", "略薄唇", "", "略厚唇", "厚唇"},
         {{{"薄唇", "小嘴"}, {"略薄唇"}, {}, {"略厚唇"}, {"厚唇", "宽嘴"}}}},
        {"height",
         "身高",
         "身高肤色体型",
         "偏矮",
         "偏高",
         "body_proportions",
         {"身材偏矮", "身材略矮", "", "身材略高", "身材偏高"},
         {{{"偏矮", "较矮", "矮个"}, {"略矮"}, {}, {"略高"}, {"偏高", "高挑", "高个"}}}},
        // 小麦肤色浅 is the light end of wheat, not the step-3 tone.
        {"skin",
         "肤色",
         "身高肤色体型",
         "浅白",
         "深色",
         "skin_tone",
         {"浅白肤色", "浅麦肤色", "", "小麦肤色", "深色肤色"},
         {{{"浅白", "白皙", "冷白"},
           {"浅麦", "浅小麦"},
           {},
           {"小麦(?!肤色浅)"},
           {"深色肤", "黝黑", "深褐"}}}},
        {"body",
         "体型",
         "身高肤色体型",
         "清瘦",
         "健壮",
         "body_proportions",
         {"清瘦体型", "偏瘦体型", "", "中等偏壮", "健壮结实体型"},
         {{{"清瘦", "纤瘦"}, {"偏瘦"}, {}, {"偏壮", "中等体型"}, {"健壮", "结实", "魁梧", "偏胖"}}}},
    };
    return dimensions;
}

// Only character masters qualify, in any letter case. The kind is tested by exclusion, so an empty
// or unknown kind is accepted.
bool FaceSculptService::can_sculpt(const Json& value, std::string_view character_kind) {
    if (!value.is_object()) {
        return false;
    }
    auto upper = [&](std::string_view key) {
        return text::to_upper(Readers::_as_text(Readers::_member(value, key)));
    };
    if (upper("asset_role") != "CHARACTER_MASTER" || upper("asset_type") != "CHARACTER") {
        return false;
    }
    std::string kind = text::to_upper(character_kind);
    return kind != "ANIMAL" && kind != "FORMLESS" && kind != "MECHANICAL";
}

FaceSculptSliders FaceSculptService::default_sliders() {
    Json sliders = Json::object();
    for (const auto& dimension : DIMENSIONS()) {
        sliders[dimension.key] = KEEP;
    }
    return sliders;
}

// The first matching step wins. "略浓眉" also contains "浓眉", a pattern of step 4, but step 3 is tried
// before it and gives the right answer. Text that names both ends, such as 细眉 and 浓眉, yields step
// 0. An unknown dimension or no match gives KEEP.
int FaceSculptService::detect_index(std::string_view subject, std::string_view dimension) {
    const CompiledDimension* c = compiled_of(dimension);
    if (!c) {
        return KEEP;
    }
    for (int step : DETECTION_ORDER) {
        if (c->steps[step] && c->steps[step]->contains_in(subject)) {
            return step;
        }
    }
    return KEEP;
}

FaceSculptSliders FaceSculptService::parse_sliders(const Json& descriptor, std::string_view extra_text) {
    Json sliders = default_sliders();
    const std::string blob = _descriptor_blob(descriptor, extra_text);
    for (const auto& dimension : DIMENSIONS()) {
        std::string own = trimmed_field(descriptor, dimension.field);
        // A filled field is decisive for its dimensions: if it matches nothing the slider stays at
        // KEEP, even when the combined text has a match. The combined text is used only for an
        // empty field.
        sliders[dimension.key] = detect_index(own.empty() ? blob : own, dimension.key);
    }
    return sliders;
}

// Clamps the step before using it as an index, so 9 gives the wording of step 4. An unknown
// dimension gets the caption for KEEP.
std::string FaceSculptService::slider_caption(std::string_view dimension, const Json& step) {
    const Dimension* d = dimension_of(dimension);
    int clamped = _clamp(step);
    if (!d || clamped == KEEP) {
        return std::string(KEEP_CAPTION);
    }
    return d->wordings[clamped];
}

// Works on a copy and rewrites a field only if one of its sliders differs from what the text
// already says. With brows_eyes "浓眉，眼角有痣" and brows at 1, the baseline is 4, so the field becomes
// "略细眉，眼角有痣".
Json FaceSculptService::apply_to_descriptor(const Json& descriptor, const FaceSculptSliders& sliders_in) {
    Json sculpted = descriptor.is_object() ? descriptor : Json::object();
    const Json sliders = sliders_in.is_object() ? sliders_in : Json::object();
    // Taken before the loop changes anything, so a rewritten field cannot influence how a later
    // empty field is read.
    const std::string blob = _descriptor_blob(sculpted);

    // Fields in first-appearance order with their dimensions in table order.
    std::vector<std::pair<std::string, std::vector<const Dimension*>>> fields;
    // Dimensions are grouped by field because a field is written once as a whole; handled singly,
    // the eyes would have to be merged into text the brows had just rewritten.
    for (const auto& dimension : DIMENSIONS()) {
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const auto& f) { return f.first == dimension.field; });
        if (it == fields.end()) {
            fields.push_back({dimension.field, {&dimension}});
        } else {
            it->second.push_back(&dimension);
        }
    }
    for (const auto& [field, dimensions] : fields) {
        const std::string old_text = trimmed_field(sculpted, field);
        const std::string& haystack = old_text.empty() ? blob : old_text;
        bool changed = false;
        std::vector<std::string> pieces;
        std::vector<std::string> keys;
        for (const Dimension* dimension : dimensions) {
            keys.push_back(dimension->key);
            int baseline = detect_index(haystack, dimension->key);
            auto given = sliders.find(dimension->key);
            // A slider that is not given takes the detected step and so never counts as a change.
            int step = given == sliders.end() ? baseline : _clamp(*given);
            changed = changed || step != baseline;
            if (step != KEEP) {
                pieces.push_back(dimension->wordings[step]);
            } else if (baseline != KEEP) {
                pieces.push_back(dimension->wordings[baseline]);
            }
        }
        // An unchanged field is left exactly as it was, without its wording being standardised.
        if (!changed) {
            continue;
        }
        // Details that no slider of this field covers follow the new wordings; old fragments about
        // the same traits are dropped, or they would contradict the new step.
        for (auto& fragment : _unrelated_fragments(old_text, keys)) {
            pieces.push_back(std::move(fragment));
        }
        std::vector<std::string> distinct;
        for (auto& piece : pieces) {
            // Keeps the first of equal pieces, so the order of wordings and details is preserved.
            if (std::find(distinct.begin(), distinct.end(), piece) == distinct.end()) {
                distinct.push_back(std::move(piece));
            }
        }
        if (!distinct.empty()) {
            sculpted[field] = text::join(distinct, "，");
        }
    }
    return sculpted;
}

// The sliders are applied first, so description, kind and age are all read from the sculpted copy.
// Without a base_age the description is passed in its place.
std::string FaceSculptService::build_master_prompt(const Json& descriptor, const FaceSculptSliders& sliders) {
    Json sculpted = apply_to_descriptor(descriptor, sliders);
    std::string description = CharacterIdentity::_character_master_appearance_facts(sculpted);
    std::string kind = CharacterIdentity::_character_kind(sculpted);
    std::string age = trimmed_field(CharacterIdentity::_settle_character_for_master(sculpted), "base_age");
    return CharacterPrompts::_character_sheet_prompt(description, "", false, kind,
                                                     age.empty() ? Json(description) : Json(age));
}

// Joins the filled fields in a fixed order, with the extra text last. Empty ones are left out, so
// no bare separators appear.
std::string FaceSculptService::_descriptor_blob(const Json& descriptor, std::string_view extra_text) {
    std::vector<std::string> parts;
    if (descriptor.is_object()) {
        for (const char* field : {"master_prompt", "permanent_features", "stable_identity", "face_shape",
                                  "brows_eyes", "nose_mouth", "hairstyle", "skin_tone", "body_proportions"}) {
            std::string value = trimmed_field(descriptor, field);
            if (!value.empty()) {
                parts.push_back(std::move(value));
            }
        }
    }
    std::string extra = text::trim(extra_text);
    if (!extra.empty()) {
        parts.push_back(std::move(extra));
    }
    return text::join(parts, "；");
}

// Splits the field at commas, semicolons and enumeration marks and keeps the fragments that none
// of the given dimensions recognises at any step. A fragment is judged whole: "浓眉带疤" is dropped
// together with its scar, while "浓眉，带疤" keeps "带疤".
std::vector<std::string> FaceSculptService::_unrelated_fragments(std::string_view field_value,
                                                                 const std::vector<std::string>& dimensions) {
    static const text::Regex separators("[，,；;、]+");
    std::vector<std::string> kept;
    for (const auto& raw : separators.split(field_value)) {
        std::string fragment = text::strip_chars(raw, " ，,。；;", true);
        if (fragment.empty()) {
            continue;
        }
        bool related = std::any_of(dimensions.begin(), dimensions.end(), [&](const std::string& key) {
            const CompiledDimension* c = compiled_of(key);
            return c && matched_by_any_step(fragment, *c);
        });
        if (!related) {
            kept.push_back(std::move(fragment));
        }
    }
    return kept;
}

// Types other than number, text or boolean, and values that cannot be read as a whole number,
// become KEEP. Others are pulled into the range, so -3 gives 0 and 7 gives 4.
int FaceSculptService::_clamp(const Json& value) {
    if (!(value.is_number() || value.is_string() || value.is_boolean())) {
        return KEEP;
    }
    auto whole = py::read_int(value);
    if (!whole) {
        return KEEP;
    }
    // Clamped while still a long long, so a huge value cannot wrap around when it is narrowed to
    // int.
    return static_cast<int>(std::clamp<long long>(*whole, 0, 4));
}

} // namespace zorvan
