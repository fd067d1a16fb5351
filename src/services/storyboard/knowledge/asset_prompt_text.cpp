/*
 * Cleans the text of asset prompts and builds short consistency anchors from it. Cleaning cuts off
 * trailing rule sections, deletes known template phrases and drops repeated fragments. The anchor
 * builder runs each part through the identity-lock filter and the cleaner, splits it, and keeps
 * only fragments that the image prompt does not already cover. The regexes are function-level
 * statics, compiled on first use, and no other state lasts between calls.
 */
#include "services/storyboard/knowledge/asset_prompt_text.h"

#include "core/text.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>

namespace zorvan::storyboard {

namespace prompt_text {

std::string lf_text(const Json& value) {
    return text::trim(text::replace_all(text_of(value), "\r\n", "\n"));
}

std::string cut_rule_tail(const std::string& t, bool with_avoid) {
    static const text::Regex tail("\\s*(?:必须保持一致|禁止出现)\\s*[:：]");
    static const text::Regex tail_with_avoid("\\s*(?:必须保持一致|禁止出现|避免出现)\\s*[:：]");
    // The label must be followed by a colon, full-width or ASCII, so the bare words inside a
    // sentence cut nothing. For example, "青铜剑 禁止出现：文字" becomes "青铜剑". The match offset is in
    // bytes, as substr needs.
    auto m = (with_avoid ? tail_with_avoid : tail).search(t);
    return m ? t.substr(0, m->groups[0].byte_start) : t;
}

// Has a side effect on a miss: the key is stored. In a chain of conditions it therefore belongs
// last, or a fragment rejected by a later test would still block its duplicates. Keys are compared
// exactly, so callers normalize them first.
bool seen_before(std::vector<std::string>& seen, const std::string& key) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return true;
    }
    seen.push_back(key);
    return false;
}

} // namespace prompt_text

std::string AssetPromptText::_strip_inline_negative_rules(const Json& value) {
    std::string t = text::trim(text_of(value));
    return text::strip_chars(prompt_text::cut_rule_tail(t, false), "，,。；;", true);
}

std::string AssetPromptText::_clean_asset_prompt_text(const Json& value) {
    std::string t = prompt_text::lf_text(value);
    if (t.empty()) {
        return {};
    }
    t = prompt_text::cut_rule_tail(t, true);
    // The open-ended alternatives stop at a full stop or semicolon, so a template phrase takes the
    // rest of its own clause but never the next one.
    static const text::Regex templates(
        "(?:一张六画面(?:人物|场景|道具)?(?:剧情)?状态设定板|六画面(?:人物|场景|道具)?设定板|"
        "左侧(?:展示|为)[^。；;]*?(?:全身|视图)|右侧(?:展示|为)[^。；;]*?(?:头像|细节)|"
        "所有视角(?:必须|均需|都要)[^。；;]*?(?:一致|相同)|清楚展示[^。；;]*(?:后脑勺|衣服背面|肩背比例|"
        "服装版型)|"
        "避免(?:视频模型|模型)[^。；;]*(?:补全|自行补全)|使用已绑定的?(?:身份|人物|场景|道具)?母版作为唯一[^"
        "。；;]*|"
        "不得重新设计(?:人物)?(?:身份|面孔|外形)|从头到脚完整明确当前[^。；;]*|动作和表情服从当前分镜[^。；;]"
        "*|"
        "无人纯场景参考图[，,；;。]?|横向构图[，,；;。]?只画当前空间[，,；;。]?|必须看清出入口[^。；;]*|"
        "压痕、磨损、碎石、藤蔓、积灰、缝隙等内部线索画进场景结构[，,；;。]?|不要画成可拿走的道具[，,；;。]?|"
        "无人物、无动物、无手持道具、无系统界面、无字幕、无文字、无水印[，,；;。]?|"
        "只表现当前已允许看见的状态[，,；;。]?|"
        "不提前揭露后续才出现的内容[，,；;。]?|单个道具居中[，,；;。]?|单件道具参考图[，,；;。]?|"
        "居中、纯浅灰或纯白底[，,；;。]?统一棚拍光[，,；;。]?|只画这一件物体的外形轮廓、材质、颜色和相对尺寸["
        "，,；;。]?|"
        "无人物、无手部、无持握、无飞行、无攻击、无具体使用动作、无具体场景、无文字、无水印、无LOGO[，,；;。]"
        "?|"
        "纯浅灰背景[，,；;。]?清晰展示固定轮廓和材质[，,；;。]?|不得加入持握、飞行或攻击动作[，,；;。]?|"
        "单独展示道具本体[，,；;。]?|持握、位置和运动留给分镜[，,；;。]*)");
    t = templates.sub(t, "");
    // Commas do not split here; a clause with commas stays one fact. Runs of separators left
    // behind by removed templates count as one cut.
    static const text::Regex cut("[。；;\\r\\n]+");
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : cut.split(t)) {
        std::string part = text::strip_chars(raw, "，,。；;", true);
        // Duplicates are found by normalized key, but the first wording is the one kept.
        if (part.empty() || prompt_text::seen_before(seen, text::normalized_key(part))) {
            continue;
        }
        kept.push_back(std::move(part));
    }
    return text::join(kept, "；");
}

std::string AssetPromptText::_strip_identity_lock_text(const Json& value) {
    std::string t = value.is_string() ? value.get<std::string>() : Readers::_as_text(value);
    if (t.empty()) {
        return {};
    }
    // Removes the whole clause around the label, including up to 24 characters before it, but not
    // its closing separator. For example, "红衣；某人身份锁定：不变；黑靴" becomes "红衣；；黑靴".
    static const text::Regex identity_lock("[^。；;\\r\\n]{0,24}身份锁定[：:]?[^\\r\\n。；;]*");
    static const text::Regex legacy("(?:五官、发型、体型比例和永久识别特征以人物母版及已绑定参考图为准"
                                    "|五官、发型、体型比例和永久识别特征锁定"
                                    "|不同视角与后续状态不得换脸或改变基础身份"
                                    "|永久身份为[^，,。；;]{1,20}"
                                    "|以(?:已绑定的?)?人物母版及已绑定参考图为准"
                                    "|不得换脸[^，,。；;]*"
                                    "|年龄漂移"
                                    "|发型变化或体型比例变化)[，,。；;]?");
    t = identity_lock.sub(t, "");
    t = legacy.sub(t, "");
    return text::trim(t);
}

// Decides whether the haystack already says the fragment, by three tests of falling strictness:
// the whole text, then its listed tokens, then its pairs of neighbouring characters. An empty
// fragment counts as covered, so callers drop it.
bool AssetPromptText::_fragment_covered_by(std::string_view fragment, std::string_view haystack) {
    std::string f = text::whitespace_free_key(fragment);
    std::string h = text::whitespace_free_key(haystack);
    if (f.empty() || text::contains(h, f)) {
        return true;
    }
    static const text::Regex token_cut("[、，,；;与和]");
    std::vector<std::string> tokens;
    for (const auto& token : token_cut.split(f)) {
        if (text::length(token) >= 2) {
            tokens.push_back(token);
        }
    }
    // The emptiness check matters because all_of is true for an empty list. Single-character
    // tokens were left out above, as they would match almost anywhere.
    if (!tokens.empty() && std::all_of(tokens.begin(), tokens.end(),
                                       [&](const std::string& token) { return text::contains(h, token); })) {
        return true;
    }
    // Long fragments skip the pair test, where common pairs could add up to a false match.
    std::u32string cps = text::to_u32(f);
    if (cps.size() > 36) {
        return false;
    }
    static const std::vector<std::u32string> ignored = {U"以及", U"必须", U"或者", U"一致", U"保持"};
    int total = 0;
    int found = 0;
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
        if (!text::is_cjk(cps[i]) || !text::is_cjk(cps[i + 1])) {
            continue;
        }
        std::u32string bigram = cps.substr(i, 2);
        if (std::find(ignored.begin(), ignored.end(), bigram) != ignored.end()) {
            continue;
        }
        ++total;
        found += text::contains(h, text::to_utf8(bigram)) ? 1 : 0;
    }
    // For example, "黑色短发" against "短发黑色" finds two of its three pairs, 2/3 or about 0.67, and
    // counts as covered. With no usable pair the answer is false, which also avoids dividing by
    // zero.
    return total > 0 && static_cast<double>(found) / static_cast<double>(total) >= 0.55;
}

std::string AssetPromptText::_compose_consistency_anchor(const std::vector<Json>& parts,
                                                         std::string_view image_prompt, std::size_t limit) {
    std::string haystack = _strip_identity_lock_text(std::string(image_prompt));
    static const text::Regex cut("[。；;\\r\\n]+");
    static const text::Regex sheet_words(
        "必须保持一致|禁止出现|六画面|设定板|身份锁定|单件道具参考图|无人纯场景参考图");
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& part : parts) {
        std::string t = _strip_identity_lock_text(text_of(part));
        if (!t.empty()) {
            t = _clean_asset_prompt_text(t);
        }
        if (t.empty()) {
            continue;
        }
        for (const auto& raw : cut.split(t)) {
            std::string fragment = _strip_identity_lock_text(text::strip_chars(raw, "。，,、", true));
            // The duplicate test is last so that only fragments that are kept get noted. Coverage
            // is judged against the prompt alone, not against fragments kept earlier.
            if (text::length(fragment) < 2 || sheet_words.contains_in(fragment) ||
                _fragment_covered_by(fragment, haystack) ||
                prompt_text::seen_before(seen, text::whitespace_free_key(fragment))) {
                continue;
            }
            kept.push_back(std::move(fragment));
        }
    }
    // The cut is by length and can fall inside a fragment. Earlier parts survive it first, so the
    // order of the parts is their priority.
    return text::left(text::join(kept, "、"), limit);
}

} // namespace zorvan::storyboard
