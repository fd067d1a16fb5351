#pragma once

// The text of asset prompts and consistency anchors: template and rule text taken out, identity-lock
// phrases dropped, and what a prompt already says left out of an anchor. Character, scene and prop
// prompts alike build on it.

#include "core/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storyboard {

namespace prompt_text {
// The value as text with CR LF made LF and the ends trimmed.
std::string lf_text(const Json& value);
// Everything before the first rule-tail label ("必须保持一致：", "禁止出现：", with `with_avoid` also
// "避免出现："), without the white space before it.
std::string cut_rule_tail(const std::string& t, bool with_avoid);
// True when `key` was seen before; otherwise notes it.
bool seen_before(std::vector<std::string>& seen, const std::string& key);
} // namespace prompt_text

struct AssetPromptText {
    // The text before its first "必须保持一致：" or "禁止出现：".
    static std::string _strip_inline_negative_rules(const Json& value);
    // Scene or prop facts without template text, joined with "；".
    static std::string _clean_asset_prompt_text(const Json& value);
    static std::string _strip_identity_lock_text(const Json& value);
    static bool _fragment_covered_by(std::string_view fragment, std::string_view haystack);
    // The identifiers of the parts that the image prompt does not already state, at most `limit` code
    // points.
    static std::string _compose_consistency_anchor(const std::vector<Json>& parts,
                                                   std::string_view image_prompt = "",
                                                   std::size_t limit = 120);
};

} // namespace zorvan::storyboard
