/*
 * Turns loosely written character descriptors into stable facts for a master image: one canonical
 * age, identity text for that age, labelled face facts, a kind, and clothing checks. Settling a
 * descriptor is the centre: it determines the kind, derives the age from the descriptor's prose,
 * then filters each identity field by that age. The appearance facts, the anchor and the age lock
 * all start from the settled copy. Two methods write into the caller's descriptor, and they fill
 * only fields that are blank. Word lists and regexes are shared function-level statics that are
 * not changed after creation.
 */
#include "services/storyboard/knowledge/character_identity.h"

#include "core/text.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <cstdlib>

namespace zorvan::storyboard {

namespace {

// An age token: digits or Chinese numerals, optional white space, 岁.
constexpr const char* AGE_TOKEN = "((?:[0-9]{1,3}|[零〇一二三四五六七八九十百两]{1,8})\\s*岁)";

using text::contains_any;

void push_distinct(std::vector<std::string>& out, std::string value) {
    if (std::find(out.begin(), out.end(), value) == out.end()) {
        out.push_back(std::move(value));
    }
}

// The value of a numeral is its index in the digit string, so the order of that string must not
// change. 〇 and 两 are handled apart as second forms of 0 and 2. 十 is no digit here and gives
// nothing.
std::optional<int> numeral(std::u32string_view c) {
    if (c.size() != 1) {
        return std::nullopt;
    }
    static const std::u32string digits = U"零一二三四五六七八九";
    if (c[0] == U'〇') {
        return 0;
    }
    if (c[0] == U'两') {
        return 2;
    }
    auto pos = digits.find(c[0]);
    if (pos == std::u32string::npos) {
        return std::nullopt;
    }
    return static_cast<int>(pos);
}

// The clothing fragments of a text, each trimmed of white space only.
std::vector<std::string> clothing_fragments(const Json& value) {
    static const text::Regex cut("[，,；;。\\r\\n]+");
    std::vector<std::string> out;
    for (const auto& piece : cut.split(text_of(value))) {
        std::string t = text::trim(piece);
        if (!t.empty()) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

// One fragment can hit several layers, because the lists overlap on purpose of their longer words:
// "旗袍下摆" contains the upper word 旗袍 and is itself a lower word.
ClothingLayers layers_of(std::string_view t) {
    return {contains_any(t, CharacterIdentity::CLOTHING_UPPER_PATTERN()),
            contains_any(t, CharacterIdentity::CLOTHING_LOWER_PATTERN()),
            contains_any(t, CharacterIdentity::CLOTHING_FEET_PATTERN())};
}

} // namespace

const std::vector<std::string>& CharacterIdentity::CHARACTER_KINDS() {
    static const std::vector<std::string> kinds = {"HUMAN_ADULT", "HUMAN_CHILD", "ANIMAL",
                                                   "HUMANOID",    "MECHANICAL",  "FORMLESS"};
    return kinds;
}

// Settling rewrites every field in this list as a string, so adding a name here also makes that
// field exist in each settled descriptor.
const std::vector<std::string>& CharacterIdentity::IDENTITY_FIELDS() {
    static const std::vector<std::string> fields = {"face_shape",      "brows_eyes",    "nose_mouth",
                                                    "hairstyle",       "skin_tone",     "body_proportions",
                                                    "stable_identity", "master_prompt", "permanent_features"};
    return fields;
}

// The order of this list is the order in which the face facts appear in the composed text.
const std::vector<std::pair<std::string, std::string>>& CharacterIdentity::FACE_FACT_LABELS() {
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {"脸型", "face_shape"}, {"眉眼", "brows_eyes"}, {"鼻口", "nose_mouth"},
        {"发型", "hairstyle"},  {"肤色", "skin_tone"},  {"体型", "body_proportions"}};
    return labels;
}

const std::vector<std::string>& CharacterIdentity::CLOTHING_UPPER_PATTERN() {
    static const std::vector<std::string> words = {
        "衬衫", "衬衣", "T恤",  "毛衣", "针织衫", "卫衣", "夹克", "外套", "风衣", "上衣",
        "长袖", "短袖", "校服", "制服", "工作服", "背心", "内搭", "长袍", "道袍", "斗篷",
        "旗袍", "汉服", "古装", "礼服", "铠甲",   "盔甲", "战甲", "胸甲", "皮甲"};
    return words;
}

const std::vector<std::string>& CharacterIdentity::CLOTHING_LOWER_PATTERN() {
    static const std::vector<std::string> words = {
        "运动长裤", "牛仔裤",   "西裤",     "布裤",     "长裤",     "短裤",   "裤装",     "下装",
        "长裙",     "短裙",     "裙装",     "半身裙",   "百褶裙",   "连衣裙", "长袍下摆", "旗袍下摆",
        "汉服下装", "古装下装", "铠甲下装", "盔甲下装", "战甲下装", "睡裤",   "睡衣",     "校服裤"};
    return words;
}

const std::vector<std::string>& CharacterIdentity::CLOTHING_FEET_PATTERN() {
    static const std::vector<std::string> words = {"布鞋",   "运动鞋", "皮鞋", "学生鞋", "球鞋", "帆布鞋",
                                                   "高跟鞋", "凉鞋",   "草鞋", "靴",     "鞋袜", "鞋子",
                                                   "鞋",     "袜子",   "袜",   "赤脚",   "光脚", "裸足"};
    return words;
}

// Some garment words, such as 布鞋 and 长袖, are also in this list. A fragment naming one of them is
// qualified by that word alone, without a colour or material.
const std::vector<std::string>& CharacterIdentity::CLOTHING_QUALIFIER_PATTERN() {
    static const std::vector<std::string> words = {
        "白色",   "黑色",   "灰色", "蓝色",     "红色",     "绿色",    "黄色", "棕色",   "米色", "卡其",
        "藏青",   "深蓝",   "浅蓝", "墨绿",     "深灰",     "浅灰",    "深色", "浅色",   "原色", "洗白",
        "发白",   "磨白",   "褪色", "泛白",     "泛灰",     "棉质",    "麻质", "丝绸",   "毛呢", "呢料",
        "皮质",   "皮革",   "帆布", "针织",     "牛仔",     "纱质",    "缎面", "绒面",   "短袖", "长袖",
        "无袖",   "七分袖", "立领", "翻领",     "圆领",     "V领",     "开襟", "对襟",   "交领", "束腰",
        "直筒",   "修身",   "宽松", "及膝",     "过膝",     "高腰",    "低腰", "百褶",   "开衩", "分层",
        "高筒",   "短袜",   "长袜", "船袜",     "丝袜",     "学生鞋",  "布鞋", "运动鞋", "皮鞋", "球鞋",
        "帆布鞋", "高跟鞋", "凉鞋", "草鞋",     "回力",     "板鞋",    "皮靴", "长靴",   "短靴", "筒靴",
        "赤脚",   "光脚",   "裸足", "日常褶皱", "穿着褶皱", "洗涤褪色"};
    return words;
}

// Reads one age token, in digits or Chinese numerals up to the tens, with or without 岁. Returns
// nothing for text it cannot read, and callers then keep the written token or skip it.
std::optional<int> CharacterIdentity::_parse_age_years(std::string_view token) {
    static const text::Regex strip("\\s+|岁");
    std::string t = strip.sub(token, "");
    if (t.empty()) {
        return std::nullopt;
    }
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Ten or more digits could overflow the int that atoi returns, so they are refused before
        // the conversion.
        if (t.size() > 9) {
            return std::nullopt;
        }
        int n = std::atoi(t.c_str());
        // Only 1 to 200 is accepted; 0 gives no age, and the single numeral 零 is refused below in
        // the same way.
        return n >= 1 && n <= 200 ? std::optional<int>(n) : std::nullopt;
    }
    std::u32string cps = text::to_u32(t);
    std::u32string_view view(cps);
    for (char32_t c : cps) {
        if (c != U'十' && !numeral(std::u32string_view(&c, 1))) {
            return std::nullopt; // 百 and every other character
        }
    }
    if (cps.size() == 1) {
        if (cps[0] == U'十') {
            return 10;
        }
        int n = *numeral(view);
        return n == 0 ? std::nullopt : std::optional<int>(n);
    }
    auto ten = cps.find(U'十');
    if (ten == std::u32string::npos) {
        return std::nullopt;
    }
    // A leading 十 stands for ten and needs exactly one numeral after it: "十二" gives 10 + 2 = 12.
    // The bare 十 was answered above.
    if (ten == 0) {
        auto ones = numeral(view.substr(1));
        return ones ? std::optional<int>(10 + *ones) : std::nullopt;
    }
    // With 十 further in, the numeral before it counts tens and the one after it ones: "二十三" gives
    // 2 * 10 + 3 = 23. For "三十" nothing follows, so the ones become 0 and the result is 30.
    int tens = numeral(view.substr(0, ten)).value_or(1);
    int ones = numeral(view.substr(ten + 1)).value_or(0);
    int n = tens * 10 + ones;
    return n >= 1 && n <= 200 ? std::optional<int>(n) : std::nullopt;
}

// Reduces a text that may name several ages to the one the master image shows. The tests run from
// strongest to weakest evidence: an age labelled as settled, the child case, the youngest adult
// age, a settled form, adult words, and at last the largest age found. An empty result means the
// text gives no age.
std::string CharacterIdentity::_canonical_master_age(const Json& value, std::string_view character_kind) {
    std::string t = text_of(value);
    if (t.empty()) {
        return {};
    }
    static const text::Regex settled(
        std::string("(?:核心成年阶段|成年定型|定型年龄|定型后)[约]?\\s*[：:]?\\s*") + AGE_TOKEN);
    static const text::Regex token(AGE_TOKEN);
    static const text::Regex blanks("\\s+");
    // A labelled age wins even over the child kind. If its token cannot be parsed, as with "一百岁",
    // the written form is returned without white space.
    if (auto m = settled.search(t)) {
        auto years = _parse_age_years(m->str(1));
        return years ? std::to_string(*years) + "岁" : blanks.sub(m->str(1), "");
    }
    // Pairs of value and written form in text order. Tokens that do not parse are left out, so
    // they cannot affect the comparisons below.
    std::vector<std::pair<int, std::string>> ages;
    for (const auto& m : token.find_all(t)) {
        if (auto years = _parse_age_years(m.str(1))) {
            ages.emplace_back(*years, blanks.sub(m.str(1), ""));
        }
    }
    // The token as the text wrote it (「十岁」 stays 「十岁」).
    auto token_for = [&](int years) {
        for (const auto& [n, written] : ages) {
            if (n == years) {
                return written;
            }
        }
        return std::to_string(years) + "岁";
    };
    int largest = 0;
    for (const auto& a : ages) {
        largest = std::max(largest, a.first);
    }
    bool child_kind = text::to_upper(character_kind) == "HUMAN_CHILD";
    // The child kind takes this branch whatever ages the text names. Otherwise it takes at least
    // one age, a largest age under 13 and no word for adulthood.
    if (child_kind ||
        (!ages.empty() && largest < 13 && !text::contains(t, "成年") && !text::contains(t, "成体"))) {
        return ages.empty() ? "儿童阶段" : token_for(largest);
    }
    // The youngest age from 18 up is chosen, so "十六岁登场，二十岁成年，四十岁" gives "二十岁": the earlier stage
    // is passed over and so is the later one.
    int smallest_adult = 0;
    for (const auto& a : ages) {
        if (a.first >= 18 && (smallest_adult == 0 || a.first < smallest_adult)) {
            smallest_adult = a.first;
        }
    }
    if (smallest_adult) {
        return token_for(smallest_adult);
    }
    static const text::Regex settled_form("成体|最终机型|永久结构定型");
    if (settled_form.contains_in(t)) {
        return "定型形态";
    }
    static const text::Regex adult_words("成年|中年|青年");
    // Text about growing up names adulthood as a later stage, so it must not settle on 成年 before
    // the stated ages below have been tried.
    static const text::Regex growth("少年至|幼年至|成长为成年");
    if (adult_words.contains_in(t) && !growth.contains_in(t)) {
        return "成年";
    }
    // No age of 18 or more exists at this point, so the largest one is still a minor's, for
    // example 16.
    if (!ages.empty()) {
        return token_for(largest);
    }
    return text::contains(t, "成年") ? "成年" : "";
}

// Tells whether text about younger stages should be removed. The child kind overrides the age; a
// readable age decides by 18; otherwise the stage words decide, which includes results such as
// 定型形态.
bool CharacterIdentity::_canonical_is_adult_stage(std::string_view canonical_age,
                                                  std::string_view character_kind) {
    if (text::to_upper(character_kind) == "HUMAN_CHILD") {
        return false;
    }
    if (auto years = _parse_age_years(canonical_age)) {
        return *years >= 18;
    }
    return text::contains(canonical_age, "成年") || text::contains(canonical_age, "定型");
}

// Keeps the parts of an identity text that fit the canonical age. Each fragment is rewritten or
// dropped on its own, and the survivors are joined without duplicates. Removing younger-stage text
// happens only for an adult stage, while growth spans and adult labels are handled in either case.
std::string CharacterIdentity::_keep_settled_identity_text(const Json& value, std::string_view canonical_age,
                                                           std::string_view character_kind) {
    static const text::Regex cut("[。；;，,\\r\\n]+");
    static const text::Regex growth_span("(?:少年|幼年|儿童).{0,24}(?:至|到|成长为).{0,24}成年|核心成年阶段");
    static const text::Regex young_span(
        "(?:少年时期|幼年时|年幼时|儿童时期|幼体时|幼年形态|出场时|登场时)[^、。；;]*(?:、|$)");
    static const text::Regex young_marker("少年时期|幼年时|年幼时|儿童时期|幼体时|幼年形态|出场时|登场时");
    static const text::Regex adult_marker("成年后|成年阶段|定型后|成体时|成体形态|核心成年");
    static const text::Regex leading_copula("^(?:仍为|则为|为)");
    bool lock = _canonical_is_adult_stage(canonical_age, character_kind);
    // Removes only a list item that is exactly 肩窄; a longer item containing these characters
    // stays. Empty items vanish as well.
    auto drop_narrow_shoulders = [](const std::string& part) {
        std::vector<std::string> items;
        for (const auto& item : text::split(part, "、")) {
            if (!item.empty() && item != "肩窄") {
                items.push_back(item);
            }
        }
        return text::join(items, "、");
    };
    std::vector<std::string> kept;
    for (const auto& raw : cut.split(text_of(value))) {
        std::string part = text::strip_chars(raw, "。；;，,", true);
        if (part.empty()) {
            continue;
        }
        // A description of growing up replaces its whole fragment with the settled age, so other
        // details in the same fragment are not kept.
        if (growth_span.contains_in(part)) {
            part = canonical_age.empty() ? "成年" : std::string(canonical_age);
        }
        if (lock) {
            // Cuts the first younger-stage span up to its list mark: "少年时期清瘦、肩宽" becomes "肩宽". The
            // offsets are byte positions, matching substr.
            if (auto m = young_span.search(part)) {
                part = part.substr(0, m->groups[0].byte_start) + part.substr(m->groups[0].byte_end);
                part = text::strip_chars(part, "，,、", true);
            }
            // A marker still present after one span was removed means more younger-stage text, and
            // the whole fragment is dropped.
            if (young_marker.contains_in(part)) {
                continue;
            }
            part = drop_narrow_shoulders(part);
        }
        // The adult label goes first, because only then does a linking word stand at the start,
        // where the next pattern looks for it: "成年后为短发" turns into "为短发" and then "短发".
        part = adult_marker.sub(part, "");
        part = leading_copula.sub(part, "");
        part = text::strip_chars(part, "，,", true);
        if (!part.empty()) {
            kept.push_back(std::move(part));
        }
    }
    // A second pass is useful because removing the adult label can expose a bare 肩窄 that the first
    // pass saw as "成年后肩窄". It runs only when another fragment says 肩宽, which it would contradict.
    if (lock && std::any_of(kept.begin(), kept.end(),
                            [](const std::string& p) { return text::contains(p, "肩宽"); })) {
        std::vector<std::string> rest;
        for (const auto& part : kept) {
            std::string p = drop_narrow_shoulders(part);
            if (!p.empty()) {
                rest.push_back(std::move(p));
            }
        }
        kept = std::move(rest);
    }
    // Rewriting can make fragments equal, for instance when two growth spans both became the
    // canonical age.
    std::vector<std::string> distinct;
    for (auto& part : kept) {
        push_distinct(distinct, std::move(part));
    }
    return text::join(distinct, "；");
}

// Works on a copy, so the caller's descriptor keeps its wording. Input that is not an object gives
// an empty object, from which later lookups read nothing.
Json CharacterIdentity::_settle_character_for_master(const Json& descriptor) {
    if (!descriptor.is_object()) {
        return Json::object();
    }
    Json settled = descriptor;
    // The age is sought in the states as well as the base fields, since an adult age may be
    // mentioned only in a later state.
    std::vector<Json> blob_parts = {
        Readers::_member(descriptor, "base_age"), Readers::_member(descriptor, "master_prompt"),
        Readers::_member(descriptor, "face_shape"), Readers::_member(descriptor, "body_proportions")};
    for (auto& state : DossierRecords::_state_descriptions(Readers::_member(descriptor, "possible_states"))) {
        blob_parts.emplace_back(std::move(state));
    }
    std::string kind = _character_kind(descriptor);
    std::string canonical = _canonical_master_age(Readers::_join_prompt(blob_parts), kind);
    if (!canonical.empty()) {
        // Without a derived age the original base_age stays as it was, rather than being
        // overwritten by an empty string.
        settled["base_age"] = canonical;
    }
    for (const auto& field : IDENTITY_FIELDS()) {
        // Reads from the original and writes to the copy, so fields do not influence each other. A
        // missing field becomes an empty string, which the string reference taken below relies on:
        // get_ref throws on another type.
        settled[field] = _keep_settled_identity_text(Readers::_member(descriptor, field), canonical, kind);
    }
    if (settled["stable_identity"].get_ref<const std::string&>().empty()) {
        // If filtering emptied the stable identity, a short statement of gender is recovered from
        // the unfiltered prose, so that this fact is not lost with the removed stages.
        static const text::Regex gender("中国(?:男|女)性|(?:东亚)?(?:男|女)性");
        std::string prose = Readers::_join_prompt(
            {Readers::_member(descriptor, "master_prompt"), Readers::_member(descriptor, "stable_identity")});
        if (auto m = gender.search(prose)) {
            settled["stable_identity"] = m->str();
        }
    }
    return settled;
}

// Leaves out prompt fragments that the haystack already states. Several narrow rules run before
// the general coverage test, because a differently worded face or build would pass that test and
// then compete with the labelled fact.
std::string CharacterIdentity::_drop_covered_prompt_text(const Json& value, std::string_view haystack) {
    static const text::Regex cut("[。；;、\\r\\n]+");
    static const text::Regex neutral("中性自然表情|中性表情|完整无遮挡|少年时期|幼年时");
    static const text::Regex face_shape(std::string("(?:偏窄)?(?:椭圆脸|圆脸|长脸|") +
                                        std::string(SQUARE_FACE_WORD) +
                                        "|国字脸|鹅蛋脸)|清瘦骨相|骨相偏清瘦");
    bool face_facts = text::contains(haystack, "脸型：") || text::contains(haystack, "脸型:");
    bool brow_facts = text::contains(haystack, "眉眼：") || text::contains(haystack, "眉眼:");
    std::string haystack_key = text::whitespace_free_key(haystack);
    bool lean_build = text::contains(haystack_key, "肩宽中等") && text::contains(haystack_key, "清瘦");
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : cut.split(text_of(value))) {
        std::string fragment = text::strip_chars(raw, "。，,", true);
        if (fragment.empty() || neutral.contains_in(fragment)) {
            continue;
        }
        // Only a fragment that is nothing but a face shape is dropped. One that adds a detail,
        // such as "圆脸带酒窝", goes on to the later tests.
        if (face_facts && face_shape.fullmatch(fragment)) {
            continue;
        }
        if (brow_facts && (fragment == "偏直黑眉" || fragment == "眉毛偏直")) {
            continue;
        }
        // Applies when the haystack already has both the medium shoulders and the lean build. A
        // fragment that mentions 少年 is exempt, as it describes another stage.
        if (lean_build && text::contains(fragment, "肩宽") && text::contains(fragment, "清瘦") &&
            !text::contains(fragment, "少年")) {
            continue;
        }
        if (AssetPromptText::_fragment_covered_by(fragment, haystack)) {
            continue;
        }
        std::string key = text::whitespace_free_key(fragment);
        if (std::find(seen.begin(), seen.end(), key) != seen.end() || text::contains(haystack_key, key)) {
            continue;
        }
        seen.push_back(key);
        kept.push_back(std::move(fragment));
    }
    return text::join(kept, "；");
}

// Builds the age sentence of a prompt, from the canonical age if there is one and from the raw
// text otherwise. A numeric age is preferred, then a stage word, then general wording, so the
// clause is never empty. For example, "8 岁" gives "基础年龄：8岁" followed by the fixed tail.
std::string CharacterIdentity::_character_age_clause(const Json& value, std::string_view character_kind) {
    static const std::string tail = "，保持该年龄段的面部成熟度和身体发育比例稳定";
    std::string t = _canonical_master_age(value, character_kind);
    if (t.empty()) {
        t = text_of(value);
    }
    static const text::Regex age(std::string("(?:基础年龄|年龄|约)?\\s*") + AGE_TOKEN +
                                 "(?:左右|上下|阶段)?");
    static const text::Regex blanks("\\s+");
    if (auto m = age.search(t)) {
        return "基础年龄：" + blanks.sub(m->str(1), "") + tail;
    }
    // The first word found wins, so the order matters when a text names more than one stage.
    static const std::vector<std::pair<std::string, std::string>> stages = {
        {"婴儿", "婴幼儿阶段"}, {"幼儿", "幼儿阶段"},    {"儿童", "儿童阶段"}, {"少年", "少年阶段"},
        {"少女", "少女阶段"},   {"青年", "青年阶段"},    {"成年", "成年阶段"}, {"中年", "中年阶段"},
        {"老年", "老年阶段"},   {"定型形态", "定型形态"}};
    for (const auto& [word, label] : stages) {
        if (text::contains(t, word)) {
            return "基础年龄：" + label + tail;
        }
    }
    return "基础年龄：以角色档案确定的年龄段为准，保持面部成熟度和身体发育比例稳定";
}

// Joins the labelled fields in label order and then adds those permanent features that the fields
// do not already state. A value that starts with its label is left as is; otherwise "圆脸" becomes
// "脸型：圆脸".
std::string CharacterIdentity::_compose_character_face_facts(const Json& descriptor) {
    std::vector<std::string> facts;
    for (const auto& [label, field] : FACE_FACT_LABELS()) {
        std::string v = field_text(descriptor, field);
        if (!v.empty()) {
            facts.push_back(text::starts_with(v, label) ? v : label + "：" + v);
        }
    }
    std::string permanent = _drop_covered_prompt_text(Readers::_member(descriptor, "permanent_features"),
                                                      text::join(facts, "；"));
    if (!permanent.empty()) {
        facts.push_back(std::move(permanent));
    }
    std::vector<std::string> distinct;
    for (auto& f : facts) {
        push_distinct(distinct, std::move(f));
    }
    return text::join(distinct, "；");
}

std::string CharacterIdentity::_character_master_appearance_facts(const Json& descriptor) {
    Json settled = _settle_character_for_master(descriptor);
    std::string joined = Readers::_join_prompt(
        {Readers::_member(settled, "stable_identity"), _compose_character_face_facts(settled)});
    // The full stop takes several bytes in UTF-8, so its whole byte length is removed each time;
    // dropping one byte would leave a broken character.
    while (text::ends_with(joined, "。")) {
        joined.resize(joined.size() - std::string_view("。").size());
    }
    return joined;
}

// Permanent features come first, body proportions next and the existing anchor last, so the limit
// of 120 cuts the old anchor before the settled facts. What the image prompt already says is left
// out.
std::string CharacterIdentity::_character_master_anchor(const Json& descriptor,
                                                        std::string_view image_prompt) {
    Json settled = _settle_character_for_master(descriptor);
    return AssetPromptText::_compose_consistency_anchor(
        {Readers::_member(settled, "permanent_features"), Readers::_member(settled, "body_proportions"),
         AssetPromptText::_strip_identity_lock_text(Readers::_member(descriptor, "consistency_anchor"))},
        image_prompt, 120);
}

// Moves facts written as labels inside the prose into their own fields. A field that already has
// text is not touched, and a label without a usable value writes nothing.
void CharacterIdentity::_ingest_labeled_appearance(Json& descriptor) {
    if (!descriptor.is_object()) {
        return;
    }
    static const std::vector<std::pair<std::string, text::Regex>> patterns = [] {
        std::vector<std::pair<std::string, text::Regex>> p;
        p.emplace_back("base_age", text::Regex("(?:基础年龄|年龄)[：:]([^。；;]+)"));
        p.emplace_back("face_shape", text::Regex("脸型[：:]([^。；;]+)"));
        p.emplace_back("brows_eyes", text::Regex("眉眼[：:]([^。；;]+)"));
        p.emplace_back("nose_mouth", text::Regex("鼻口[：:]([^。；;]+)"));
        p.emplace_back("hairstyle", text::Regex("发型[：:]([^。；;]+)"));
        p.emplace_back("skin_tone", text::Regex("肤色[：:]([^。；;]+)"));
        p.emplace_back("body_proportions", text::Regex("体型[：:]([^。；;]+)"));
        return p;
    }();
    const Json& source = descriptor;
    // The prose is joined once before the loop, so values written to the descriptor below do not
    // change what later patterns search.
    std::string prose = Readers::_join_prompt({Readers::_member(source, "master_prompt"),
                                               Readers::_member(source, "permanent_features"),
                                               Readers::_member(source, "stable_identity")});
    for (const auto& [field, pattern] : patterns) {
        if (!field_text(source, field).empty()) {
            continue;
        }
        // The capture ends at a full stop or semicolon, not at a comma: "发型：黑色短发，齐耳；" yields
        // "黑色短发，齐耳".
        if (auto m = pattern.search(prose)) {
            std::string captured = text::trim(m->str(1));
            if (!captured.empty()) {
                descriptor[field] = captured;
            }
        }
    }
}

// Fills a blank base_age with the age that settling derives from the other fields. An age already
// stated is kept even if settling would choose another, and if none can be derived the descriptor
// stays unchanged.
void CharacterIdentity::_lock_character_master_age(Json& descriptor) {
    if (!descriptor.is_object() || !field_text(descriptor, "base_age").empty()) {
        return;
    }
    std::string age = field_text(_settle_character_for_master(descriptor), "base_age");
    if (!age.empty()) {
        descriptor["base_age"] = age;
    }
}

ClothingLayers CharacterIdentity::_character_clothing_layer_hits(const Json& value) {
    return layers_of(text_of(value));
}

// Returns the fragments without clothing words first and those with them second. A fragment moves
// as a whole, so one that mixes a facial detail and a garment goes to the clothing side.
std::pair<std::vector<std::string>, std::vector<std::string>>
CharacterIdentity::_split_character_state_appearance(const Json& value) {
    static const text::Regex cut("[，,；;。\\r\\n]+");
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& raw : cut.split(text_of(value))) {
        std::string fragment = text::strip_chars(raw, "，,；;。、：:！!？?", true);
        if (fragment.empty()) {
            continue;
        }
        ClothingLayers layers = layers_of(fragment);
        (layers.upper || layers.lower || layers.feet ? out.second : out.first).push_back(std::move(fragment));
    }
    return out;
}

// Scores each fragment by the layers it hits, times 3 with a qualifier in the same fragment or 1
// without. "白色衬衫，长裤，黑色布鞋" scores 3 + 1 + 3 = 7. Repeated layers add up, so a high score does not
// prove a full outfit.
int CharacterIdentity::_character_clothing_specificity_score(const Json& value) {
    int score = 0;
    for (const auto& fragment : clothing_fragments(value)) {
        ClothingLayers layers = layers_of(fragment);
        int covered = int(layers.upper) + int(layers.lower) + int(layers.feet);
        int per_layer = contains_any(fragment, CLOTHING_QUALIFIER_PATTERN()) ? 3 : 1;
        score += covered * per_layer;
    }
    return score;
}

// Requires upper, lower and feet to be named, each with a qualifier at least once. "白色衬衫，长裤，黑色布鞋"
// fails because the trousers have none; "藏青长裤" in their place would pass.
bool CharacterIdentity::_character_clothing_is_paintable(const Json& value) {
    ClothingLayers covered, qualified;
    for (const auto& fragment : clothing_fragments(value)) {
        ClothingLayers layers = layers_of(fragment);
        bool qualifier = contains_any(fragment, CLOTHING_QUALIFIER_PATTERN());
        covered.upper |= layers.upper;
        covered.lower |= layers.lower;
        covered.feet |= layers.feet;
        // The qualifier has to share a fragment with the garment. A colour set off by a comma
        // belongs to no layer and does not count.
        qualified.upper |= layers.upper && qualifier;
        qualified.lower |= layers.lower && qualifier;
        qualified.feet |= layers.feet && qualifier;
    }
    return covered == ClothingLayers{true, true, true} && qualified == ClothingLayers{true, true, true};
}

// Determines the kind from a descriptor or from plain text. An exact kind name wins, then an exact
// alias, then the word rules, then an age in digits. Input that matches nothing, including empty
// input, is HUMAN_ADULT.
std::string CharacterIdentity::_character_kind(const Json& value) {
    std::string explicit_kind;
    std::string source;
    if (value.is_object()) {
        const Json* found =
            Readers::_first_present(value, {"character_kind", "species_type", "角色种类", "物种类型"});
        explicit_kind = text::to_upper(found ? text_of(*found) : std::string());
        source = Readers::_join_prompt(
            {Readers::_member(value, "name"), Readers::_member(value, "base_age"),
             Readers::_member(value, "stable_identity"), Readers::_member(value, "body_proportions"),
             Readers::_member(value, "permanent_features"), Readers::_member(value, "master_prompt")});
    } else {
        source = text_of(value);
        // Plain text serves both as the possible kind name and as the prose to search, so passing
        // just "ANIMAL" or a description both work.
        explicit_kind = text::to_upper(source);
    }
    const auto& kinds = CHARACTER_KINDS();
    if (std::find(kinds.begin(), kinds.end(), explicit_kind) != kinds.end()) {
        return explicit_kind;
    }
    static const std::vector<std::pair<std::string, std::string>> aliases = {
        {"HUMAN", "HUMAN_ADULT"}, {"ADULT", "HUMAN_ADULT"},   {"成人", "HUMAN_ADULT"},
        {"CHILD", "HUMAN_CHILD"}, {"儿童", "HUMAN_CHILD"},    {"幼儿", "HUMAN_CHILD"},
        {"动物", "ANIMAL"},       {"非人类人形", "HUMANOID"}, {"ROBOT", "MECHANICAL"},
        {"机械", "MECHANICAL"},   {"无固定形态", "FORMLESS"}};
    // An alias must equal the whole explicit value; a longer phrase containing it falls through to
    // the word rules.
    for (const auto& [alias, kind] : aliases) {
        if (explicit_kind == alias) {
            return kind;
        }
    }
    // An explicit value that is not recognized is still searched along with the prose, so its
    // wording can decide the kind.
    std::string t = explicit_kind + " " + source;
    // The first matching rule decides, so their order is a ranking. A text with both 机器人 and 猫 is
    // MECHANICAL, because that rule stands before ANIMAL.
    static const std::vector<std::pair<std::string, text::Regex>> rules = [] {
        std::vector<std::pair<std::string, text::Regex>> r;
        r.emplace_back("FORMLESS", text::Regex("无实体|无固定形态|灵体|光团|能量体|雾状生命|意识体"));
        r.emplace_back("MECHANICAL", text::Regex("机器人|机械生命|仿生人|机甲生命|机械体|无人机|义体人"));
        r.emplace_back("ANIMAL",
                       text::Regex("犬类|金毛犬|犬\\b|狗|猫科|猫|狐狸|狐妖本体|狼|老虎|豹子|狮子|熊|马匹|"
                                   "鹿|兔|鸟类|鹰|蛇|巨龙|龙族|妖兽|动物"));
        r.emplace_back("HUMANOID",
                       text::Regex("精灵|妖族|魔族|吸血鬼|人鱼|半兽人|犄角|独角|头生[^，。；]*角|翅膀|"
                                   "尾巴|鳞片|非人类人形"));
        r.emplace_back("HUMAN_CHILD", text::Regex("婴儿|幼儿|儿童|小男孩|小女孩|孩童|学龄前|小学生"));
        return r;
    }();
    for (const auto& [kind, pattern] : rules) {
        if (pattern.contains_in(t)) {
            return kind;
        }
    }
    static const text::Regex stated_age("(?:约)?([0-9]{1,2})\\s*岁");
    // Only the first age written in digits is looked at: "12岁" gives HUMAN_CHILD, while "13岁"
    // falls through to the adult default.
    if (auto m = stated_age.search(t)) {
        if (std::atoi(m->str(1).c_str()) < 13) {
            return "HUMAN_CHILD";
        }
    }
    return "HUMAN_ADULT";
}

} // namespace zorvan::storyboard
