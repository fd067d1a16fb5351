/*
 * Composes the character sheets and cleans the free texts that go into them. An identity sheet
 * joins the template of the character's kind, an age clause and a cleaned description. A state
 * sheet starts in _character_state_visual_facts, which reduces several sources to one look, and
 * ends in _character_state_prompt, which filters that look against the template and adds label and
 * style. Finished prompts can come back as input, so the cleaners know the templates' wording and
 * have to follow its changes. _state_fact_text and _descriptor_state_facts also serve locations
 * and props. Within a cleaner, the order of the steps matters.
 */
#include "services/storyboard/prompts/character_prompts.h"

#include "core/text.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>

namespace zorvan::storyboard {

namespace {

// Removes listed phrases, in list order, each with one optional following mark of `marks`.
class PhraseRemover {
public:
    // Phrases are escaped and match literally, but `marks` goes into a character class as it
    // stands, so it must not contain characters with a meaning there, such as "]".
    PhraseRemover(const std::vector<std::string>& phrases, std::string_view marks) {
        for (const auto& phrase : phrases) {
            patterns_.emplace_back(text::Regex::escape(phrase) + "[" + std::string(marks) + "]?");
        }
    }
    // A longer phrase has to stand in the list before one it contains. If "单人物剧情状态参考图" came before
    // "独立单人物剧情状态参考图", the word "独立" would be left behind.
    std::string operator()(std::string t) const {
        for (const auto& pattern : patterns_) {
            t = pattern.sub(t, "");
        }
        return t;
    }

private:
    std::vector<text::Regex> patterns_;
};

// A state is written as "id｜description": "战损｜左袖撕裂" gives "左袖撕裂", and a state without the bar is
// returned whole. The bar takes several bytes in UTF-8, hence the skip by its size.
std::string part_after_bar(const std::string& state) {
    auto bar = state.find("｜");
    return text::trim(bar == std::string::npos ? state : state.substr(bar + std::string_view("｜").size()));
}

} // namespace

const std::vector<std::pair<std::string, std::string>>& CharacterPrompts::CHARACTER_MASTER_TEMPLATES() {
    // The adult human has to stay first, because CHARACTER_SHEET_TEMPLATE takes the front entry as
    // the fallback. The opening words of each template are repeated in STILL_SHEET_MARKERS, where
    // finished sheets are recognised by them.
    static const std::vector<std::pair<std::string, std::string>> templates = {
        {"HUMAN_ADULT", "高精度极简角色设定板，横版白底、统一棚拍光，仅使用六个清晰大画面。左侧为同一角色正面"
                        "、左侧面、背面三个全身站姿；"
                        "右侧为正面、标准侧面、四分之三侧脸三个头像。所有视角必须保持同一人的五官、发型、体型"
                        "和比例，平视、无遮挡、"
                        "无夸张透视。这是跨题材通用身份母版；基础服装仅作中性参照，采用贴身无袖上衣、简洁短裤"
                        "、赤脚，不得额外切分眼鼻"
                        "嘴、皮肤、服装或足部特写，不得出现鞋、袜、首饰、剧情动作、具体场景、文字、LOGO、水印"
                        "、UI或多余道具。"},
        {"HUMAN_CHILD", "高精度儿童身份设定板，横版白底、统一棚拍光，仅使用六个清晰大画面。展示同一角色正面、"
                        "侧面、背面三个全身，并展示"
                        "正面、侧面、四分之三侧脸三个头像。所有视角年龄、五官、发型和身体比例一致。穿无图案短"
                        "袖上衣、及膝短裤、赤脚，"
                        "不得成人化、暴露化，不得出现鞋袜、首饰、额外局部特写、剧情动作、具体场景、文字、LOGO"
                        "、水印、UI或多余道具。"},
        {"ANIMAL", "高精度动物身份设定板，横版白底、统一棚拍光，仅使用六个清晰大画面。展示同一动物正面、侧面"
                   "、背面三个全身，以及"
                   "正面头部、侧面头部、足爪与尾部整体三个参考画面。所有视角物种、体型、花色、永久特征和比例"
                   "完全一致；自然中性"
                   "站姿，不穿衣、不佩戴无剧情依据的项圈或装饰，不出现人物、场景、文字或水印。"},
        {"HUMANOID", "高精度非人类人形身份设定板，横版白底、统一棚拍光，仅使用六个清晰大画面。展示同一角色正"
                     "面、侧面、背面三个全身，"
                     "以及正面、侧面和四分之三头部或永久结构参考。角、翅膀、尾巴、鳞片、耳形、皮肤材质等永久"
                     "结构在全部视角完全"
                     "一致。不强制套用现代人类服装；仅在不遮挡永久结构时使用中性贴身基础层，不出现剧情动作、"
                     "具体场景、文字或水印。"},
        {"MECHANICAL", "高精度机械角色结构设定板，横版白底、统一棚拍光，仅使用六个清晰大画面。展示同一机械体"
                       "正面、侧面、背面三个全身，"
                       "以及头部传感器、关节与能源核心三个结构参考。全部视角结构、零件位置、尺寸比例、颜色和"
                       "材质一致，不添加人类衣物、"
                       "剧情损伤、具体场景、文字、LOGO、水印或多余装备。"},
        {"FORMLESS", "高精度无固定人形角色识别设定板，横版纯色背景、统一光线，仅使用不超过六个清晰大画面。以"
                     "三个稳定观察角度和三个"
                     "核心结构参考展示其轮廓、色彩、透明度、纹理、发光边界和永久识别标志。各视角必须属于同一"
                     "形态体系，不得擅自生成"
                     "人脸、四肢、服装、道具、剧情场景、文字、LOGO或水印。"}};
    return templates;
}

const std::string& CharacterPrompts::CHARACTER_SHEET_TEMPLATE() {
    return CHARACTER_MASTER_TEMPLATES().front().second;
}

const std::string& CharacterPrompts::CHARACTER_STATE_TEMPLATE() {
    // Serves two ends: it closes every state sheet, and _character_state_prompt uses it as the
    // text against which facts are checked for repeats. A garment word added here can therefore
    // remove the same word from the facts.
    static const std::string state_template =
        "一张六画面人物剧情状态设定板，横版白底、统一棚拍光，严格按照参考图锁脸、锁骨相、锁体型比例。中性自然"
        "克制表情，"
        "平视、无遮挡、无夸张透视，不咧嘴、不演剧情情绪。左侧为同一套当前服装的正面、左侧面、背面三个全身站姿"
        "，右侧为"
        "正面头像、四分之三侧脸头像和服装/"
        "后发型上半身细节。全身从头到脚可见当前上衣、下装、鞋袜状态，并看清后脑勺与"
        "衣服背面。单人、纯白底、无具体场景、无剧情动作、无文字水印。";
    return state_template;
}

const std::vector<std::string>& CharacterPrompts::STILL_SHEET_ROLES() {
    // Written in upper case because _is_still_sheet_prompt upper-cases the role before it
    // compares.
    static const std::vector<std::string> roles = {"CHARACTER_MASTER", "CHARACTER_STATE", "SCENE_MASTER_VIEW",
                                                   "SCENE_REFERENCE",  "PROP_MASTER",     "PROP_STATE"};
    return roles;
}

const std::vector<std::string>& CharacterPrompts::STILL_SHEET_MARKERS() {
    // The openings of the character templates, the state template and the prop and location
    // sheets. A new or reworded template needs its opening here, or its finished prompt is
    // recognised by its role alone.
    static const std::vector<std::string> markers = {
        "高精度极简角色设定板",         "高精度儿童身份设定板",     "高精度动物身份设定板",
        "高精度非人类人形身份设定板",   "高精度机械角色结构设定板", "高精度无固定人形角色识别设定板",
        "一张六画面人物剧情状态设定板", "单件道具参考图",           "无人纯场景参考图"};
    return markers;
}

// An unknown or empty kind gets the adult human template, so there is a template in every case.
const std::string& CharacterPrompts::_character_master_template(std::string_view character_kind) {
    for (const auto& [kind, sheet] : CHARACTER_MASTER_TEMPLATES()) {
        if (kind == character_kind) {
            return sheet;
        }
    }
    return CHARACTER_SHEET_TEMPLATE();
}

// With `state` set, the kind and the age are ignored and the state path takes over. Otherwise an
// empty kind or age is derived from the description itself.
std::string CharacterPrompts::_character_sheet_prompt(const Json& description, std::string_view style,
                                                      bool state, const Json& character_kind,
                                                      const Json& age) {
    if (state) {
        return _character_state_prompt(description, style);
    }
    std::string kind =
        CharacterIdentity::_character_kind(text_of(character_kind).empty() ? description : character_kind);
    // The kind is settled before the age clause is made, because the clause depends on both.
    const Json& age_source = text_of(age).empty() ? description : age;
    return Readers::_join_prompt({std::string(style), _character_master_template(kind),
                                  CharacterIdentity::_character_age_clause(age_source, kind),
                                  _clean_character_master_prompt(description)});
}

// The style stands on a line of its own, so closing marks come off: "水墨风格。" becomes "水墨风格". A
// style of marks and blanks alone gives "", and the line is dropped.
std::string CharacterPrompts::_sheet_style_line(std::string_view style) {
    static const text::Regex trailing("[。.;；\\s]+$");
    return trailing.sub(Readers::_description_text(std::string(style)), "");
}

std::string CharacterPrompts::_character_state_prompt(const Json& description, std::string_view style) {
    // The style belongs to the haystack as well, otherwise a fact text that quotes the style would
    // repeat the line above it.
    std::string haystack = Readers::_join_prompt({std::string(style), CHARACTER_STATE_TEMPLATE()});
    std::string facts = _drop_state_template_echo(_clean_character_state_description(description), haystack);
    std::vector<std::string> lines;
    // The line order is style, facts, template; empty lines are skipped, so a state without any
    // facts still gives a usable sheet.
    for (std::string line :
         {_sheet_style_line(style), _present_character_state_facts(facts), CHARACTER_STATE_TEMPLATE()}) {
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    }
    return text::join(lines, "\n");
}

// Takes out remarks that only refer to the master image, since they name no visible detail, then
// evens out the marks and adds the label once.
std::string CharacterPrompts::_present_character_state_facts(const Json& value) {
    std::string t = text_of(value);
    if (t.empty()) {
        return {};
    }
    static const text::Regex same("但?同样");
    static const text::Regex same_as_master("[与和]母版一致");
    // Matches only a whole clause: in "校服｜无伤势｜短发" the middle part goes, but "手臂无伤势" stays. The
    // closing mark is only looked at and not consumed, so it still separates the neighbours.
    static const text::Regex no_injury(
        "(?:^|[｜|；;，,])\\s*(?:无伤势|没有伤势|未见伤势|伤势无|伤势[:：]\\s*无)\\s*(?=$|[｜|；;，,])");
    static const text::Regex bars("[｜|]");
    static const text::Regex semicolons("[；;]+");
    static const text::Regex commas("[，,]{2,}");
    static const text::Regex blanks("\\s+");
    t = same.sub(t, "");
    t = same_as_master.sub(t, "");
    t = text::replace_all(t, "沿用母版五官", "");
    t = no_injury.sub(t, "");
    // Bars and semicolons become commas before runs of commas are collapsed. "校服｜；短发" thus ends as
    // "校服，短发".
    t = bars.sub(t, "，");
    t = semicolons.sub(t, "，");
    t = commas.sub(t, "，");
    t = blanks.sub(t, " ");
    // Removing phrases can leave marks at the ends, and a text made of nothing but marks becomes
    // empty here, so that no label is put in front of nothing.
    t = text::strip_chars(t, "｜|／/、，,。；;", true);
    if (t.empty()) {
        return {};
    }
    return text::starts_with(t, "当前剧情外观") ? t : "当前剧情外观：" + t;
}

std::string CharacterPrompts::_drop_state_template_echo(const Json& value, std::string_view haystack) {
    // Commas do not cut, unlike in most of the other cleaners, so a clause with commas is judged
    // and kept as one piece.
    static const text::Regex cut("[。；;、\\r\\n]+");
    static const std::vector<std::string> garment_words = {"穿",     "戴",   "披",   "校服", "制服",
                                                           "工作服", "衬衫", "衬衣", "袍",   "裙",
                                                           "裤",     "靴",   "鞋",   "袜",   "赤脚"};
    std::string haystack_key = text::whitespace_free_key(haystack);
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : cut.split(text_of(value))) {
        std::string fragment = text::strip_chars(raw, "。，,", true);
        if (fragment.empty()) {
            continue;
        }
        // Clothing is spared the loose coverage test, because the template speaks of clothes in
        // general terms and could otherwise swallow what this state really wears.
        bool garment = std::any_of(garment_words.begin(), garment_words.end(),
                                   [&](const std::string& w) { return text::contains(fragment, w); });
        if (!garment && AssetPromptText::_fragment_covered_by(fragment, haystack)) {
            continue;
        }
        std::string key = text::whitespace_free_key(fragment);
        // Literal repeats go even for clothing: "鞋袜状态" stands in the template and is dropped,
        // while "白色帆布鞋" does not and stays.
        if (text::contains(haystack_key, key) || prompt_text::seen_before(seen, key)) {
            continue;
        }
        kept.push_back(std::move(fragment));
    }
    return text::join(kept, "；");
}

// Takes rule text out in stages, from the strict to the loose: known phrases and sentences, then
// patterns, then whole clauses. What remains are appearance clauses joined with "；", each once, or
// "" when the text holds no appearance fact.
std::string CharacterPrompts::_clean_character_state_description(const Json& value) {
    std::string t = prompt_text::lf_text(value);
    if (t.empty()) {
        return {};
    }
    t = prompt_text::cut_rule_tail(t, false);
    static const PhraseRemover phrases(
        {"人物状态版", "独立单人物剧情状态参考图", "单人物剧情状态参考图", "以人物五官身份母版为唯一身份参考",
         "必须以上传的人物五官身份母版作为唯一身份参考", "以已绑定身份母版锁脸", "严格按照参考图锁脸",
         "不得重新设计面孔", "不得重新设计或替换面孔", "人物单独展示", "纯净背景", "不混入场景",
         "均匀柔和光线"},
        "，,；;。");
    // Sentences of earlier state templates; the two that introduce a list may carry a colon as well.
    static const PhraseRemover sentences(
        {"一张六画面人物剧情状态设定板", "使用已绑定的身份母版作为唯一外观依据",
         "左侧展示同一状态的正面、左侧面、背面三个全身视图",
         "右侧展示正面头像、四分之三侧脸头像和服装/后发型上半身细节",
         "所有视角必须是同一人物、同一年龄阶段、同一套服装和同一外观状态",
         "清楚展示后脑勺、衣服背面、肩背比例和服装版型，避免视频模型对不可见部位自行补全",
         "保持脸部五官、基础发型、体型和身高比例不变，只表现当前剧情明确的年龄、服装、发型变化、伤势或形态状"
         "态"},
        "，,；;。");
    // Has its own list because a colon may follow this sentence; with the narrower mark set the
    // colon would stay behind at the head of the list it introduces.
    static const PhraseRemover listing_sentences({"人类角色必须从头到脚完整呈现当前服装"}, "，,；;。：:");
    static const PhraseRemover more_sentences({"不得省略脚部，也不得把持握道具和临时动作固化为人物设定"},
                                              "，,；;。");
    static const PhraseRemover judged_sentences(
        {"服装实际状态必须结合时代、年龄、身份、经济条件、场景环境和剧情动作判断"}, "，,；;。：:");
    static const PhraseRemover last_sentences(
        {"表现合理的面料、穿着褶皱、洗涤褪色、正常使用痕迹和适度磨损",
         "不得默认广告式全新挺括，也不得无依据添加污渍、破损、血迹、泥水或夸张脏污",
         "动作和表情服从当前分镜，场景、时代、材质和光线服从本剧视觉档案"},
        "，,；;。");
    // Whole sentences must go before `controls`. On "左侧展示同一状态的正面、左侧面、背面三个全身视图" that pattern would
    // stop at "三个全身" and leave "视图" behind as a supposed fact.
    t = phrases(t);
    t = sentences(t);
    t = listing_sentences(t);
    t = more_sentences(t);
    t = judged_sentences(t);
    t = last_sentences(t);
    // Catches reworded layout orders that the literal lists do not know. The gaps exclude the full
    // stop and the semicolons, so a match cannot run on into the next sentence.
    static const text::Regex controls(
        "(?:制作|生成|输出)?六画面(?:人物)?(?:剧情)?状态(?:设定)?板"
        "|(?:左侧|左边)(?:展示|为|放置)(?:同一状态)?[^。；;]*?(?:全身(?:视图|画面)|三个全身)"
        "|(?:右侧|右边)(?:展示|为|放置)[^。；;]*?(?:头像|细节)"
        "|所有视角(?:必须|均需|都要)[^。；;]*?(?:一致|相同)"
        "|(?:清楚|完整)(?:展示|呈现)[^。；;]*(?:后脑勺|衣服背面|肩背比例|服装版型)"
        "|避免(?:视频模型|模型)[^。；;]*(?:补全|自行补全)"
        "|只表现当前剧情明确的(?:年龄、服装、发型变化、伤势或形态)?状态[：:]?"
        "|只改变当前状态[：:]?"
        "|不得(?:重新设计|改变)(?:人物)?(?:身份|面孔|五官|脸型)[^，,。；;]*[，,]?"
        "|严格按照参考图锁脸[^。；;]*|锁骨相|锁体型比例|中性自然克制表情|不咧嘴|不演剧情情绪"
        "|平视、无遮挡、无夸张透视|单人[、，,]?纯白底|无具体场景|无剧情动作|无文字水印"
        "|以已绑定的?[“\"']?[^“\"'，,；;。]+(?:母版|身份参考)[”\"']?(?:作为|为)[^，,；;。]*");
    t = controls.sub(t, "");
    // The enumeration mark does not cut, so a list such as "上衣、短裤" stays one clause.
    static const text::Regex cut("[。；;，,\\r\\n]+");
    static const text::Regex marker(
        "[0-9]{1,3}\\s*岁|男性|女性|男孩|女孩|少年|少女|身材|体型|穿|着装|服装|发型|头发|"
        "脸型|五官|眼睛|肤色|伤势|形态");
    // Entries anchored at both ends remove leftovers that consist of the bare word: "上衣" alone is
    // what remains of a rule, while "白色上衣" is a fact and passes. Entries without anchors remove
    // the whole clause wherever they occur in it.
    static const text::Regex control_clause(
        "(?:人物状态设定板|六画面|所有视角|右侧展示|左侧展示|后脑勺|衣服背面|肩背比例|视频模型|禁止出现|"
        "避免出现|"
        "必须保持一致|唯一身份|唯一外观依据|重新设计身份|四分之三侧脸头像|后发型上半身细节|同一年龄阶段|"
        "同一套服装|"
        "同一外观状态|保持脸部五官|基础发型|体型和身高比例|鞋袜或赤脚状态均需明确|服装实际状态必须结合|"
        "穿着褶皱|"
        "洗涤褪色|正常使用痕迹|适度磨损|无依据添加污渍|服从本剧视觉档案|动作和表情服从|^场景$|^时代$|^"
        "材质和光线|"
        "^经济条件|^场景环境|从头到脚完整呈现|不得省略脚部|不得默认广告式|发型变化|伤势或形态状态|^"
        "伤势或形态$|"
        "均需明确|^上衣$|^下装$|^鞋袜$|^赤脚$|上衣下装|面料褶皱|不得混入无关人物|中性自然克制|不咧嘴|"
        "不演剧情情绪|"
        "锁骨相|锁体型|纯白底|无具体场景|无剧情动作|无文字水印|平视、无遮挡|无夸张透视)");
    static const text::Regex scene_words("桌角|暖光|信件|空场景|镜头中|分镜");
    static const text::Regex garment_words("穿|上衣|下装|鞋|袜|赤脚|校服|制服|袍|裙|裤");
    std::vector<std::string> clauses;
    for (const auto& raw : cut.split(t)) {
        std::string clause = text::strip_chars(raw, "。；;，,", true);
        if (!clause.empty()) {
            clauses.push_back(std::move(clause));
        }
    }
    // A leading rule paragraph ends where the first appearance fact begins.
    auto first = std::find_if(clauses.begin(), clauses.end(),
                              [&](const std::string& c) { return marker.contains_in(c); });
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    // Starts at the first clause with an appearance word, so "横版，纯色，20岁男性，短发" loses its first two
    // clauses. When no clause has such a word, `first` is the end and the result is empty.
    for (auto it = first; it != clauses.end(); ++it) {
        const std::string& clause = *it;
        if (control_clause.contains_in(clause)) {
            continue;
        }
        // Scenery is dropped unless the clause also names clothing: "桌角暖光" goes, "暖光下的白色制服" stays.
        if (scene_words.contains_in(clause) && !garment_words.contains_in(clause)) {
            continue;
        }
        if (prompt_text::seen_before(seen, text::normalized_key(clause))) {
            continue;
        }
        kept.push_back(clause);
    }
    return text::join(kept, "；");
}

// Reduces a description to permanent identity: first cuts on the whole text, then a check of every
// clause. _character_sheet_prompt applies it to every master description, so a text that has
// already been cleaned passes through a second time.
std::string CharacterPrompts::_clean_character_master_prompt(const Json& value) {
    std::string t = prompt_text::lf_text(value);
    if (t.empty()) {
        return {};
    }
    t = AssetPromptText::_strip_identity_lock_text(t);
    static const text::Regex person("(?:中国|当代|现代|古代|年轻|成年|少年|少女|中老年)?"
                                    "(?:男性|女性|男孩|女孩|青年男性|青年女性|成年男性|成年女性)");
    static const text::Regex labelled_before("脸型|眉眼|鼻口|发型[：:]|肤色|体型[：:]|年龄[：:]");
    // Text before the first person word is usually an order to the image model: "请绘制一位中国男性，短发"
    // becomes "中国男性，短发". It is kept when it already holds labelled features, or when layout words
    // follow so closely that the person word belongs to a template.
    if (auto m = person.search(t)) {
        // Two kinds of offset are in use: std::string::substr needs the byte position of the
        // match, text::substr takes m->start(). Swapping them would cut Chinese text in the wrong
        // place.
        std::string before = t.substr(0, m->groups[0].byte_start);
        std::string window = text::substr(t, m->start(), 36);
        bool layout_near = false;
        for (const char* word : {"六个", "设定板", "左侧", "右侧", "全身站姿"}) {
            layout_near = layout_near || text::contains(window, word);
        }
        if (!layout_near && !labelled_before.contains_in(before)) {
            t = t.substr(m->groups[0].byte_start);
        }
    }
    static const text::Regex sheet_tail(
        "人物身份母版\\s*[；;。]|纯白背景\\s*[；;。]|包含(?:正面|正前)|六组头像角度|六组服装/五官细节");
    // From the first of these layout phrases on, everything is dropped, so a fact that stands
    // behind it is lost as well.
    if (auto m = sheet_tail.search(t)) {
        t = t.substr(0, m->groups[0].byte_start);
    }
    t = prompt_text::cut_rule_tail(t, false);
    static const text::Regex scene_is("场景为\\s*[：:]?\\s*[，,。；;]?");
    static const text::Regex sheet_content(
        "(?:仅呈现角色设定板内容|角色设定板内容)\\s*[，,、]?\\s*(?:白底|纯白背景)?\\s*"
        "[、，,]?\\s*(?:统一棚拍光)?\\s*[、，,]?\\s*(?:无文字水印)?\\s*[。；;]?");
    t = scene_is.sub(t, "");
    t = sheet_content.sub(t, "");
    // A later growth stage does not belong to the base look. The match takes the commas on both
    // sides, so one is put back: "少年，后成长至青年，短发" becomes "少年，短发".
    static const text::Regex growth("[，,]?\\s*后(?:延展|成长|变化|发展)至[^，,。；;]+[，,]?");
    if (auto m = growth.search(t)) {
        t = t.substr(0, m->groups[0].byte_start) + "，" + t.substr(m->groups[0].byte_end);
    }
    for (const char* phrase :
         {"人物身份母版", "中性表情", "纯浅灰背景", "纯净浅灰背景", "纯净背景正面半身像", "纯净背景",
          "正面半身像", "均匀棚拍光", "均匀光线", "不得加入剧情伤势", "临时服装", "当前动作", "具体场景",
          "空场景无人画面", "空场景，无人物", "空场景；无人物", "空场景无人环境呈现"}) {
        t = text::replace_all(t, phrase, "");
    }
    // The template sets the standing views, so posture and movement go up to the next mark:
    // "站姿挺拔，短发" leaves "短发".
    static const text::Regex pose("(?:坐姿|站姿|站立时)[^，,。；;]*[，,]?|动作[^，,。；;]*[，,]?");
    t = pose.sub(t, "");

    static const text::Regex cut("[。；;\\r\\n]+");
    // Words that mark a clause as sheet instructions. The base age is among them because
    // _character_sheet_prompt adds an age clause of its own.
    static const text::Regex control(
        "六个清晰大画面|角色设定板|跨题材通用身份母版|(?:左侧|右边|右侧)为(?:同一角色)?[^。；;]*?(?:全身|"
        "头像)|"
        "所有视角必须保持同一人|平视(?:构图)?、无遮挡、无夸张透视|基础服装仅作中性参照|贴身无袖上衣|简洁短裤|"
        "不得额外切分(?:眼鼻嘴|皮肤|服装|足部)|不得出现鞋、袜|(?:纯白底|白底|统一棚拍光|无文字水印|无LOGO|"
        "无UI|无边框)|"
        "画面必须为|基础年龄以角色档案确定|^基础年龄[：:]|保持(?:该年龄段的)?面部成熟度和身体发育比例稳定|"
        "永久身份为|"
        "识别特征锁定|不得换脸|年龄漂移|不得出现剧情|五官正面、左右侧面|左右四分之三视角");
    static const text::Regex panels("的?六个清晰大画面");
    // SQUARE_FACE_WORD is placed in the pattern unescaped, between two bars, so it has to be valid
    // there as an alternative.
    static const text::Regex face_word(
        std::string("脸型[：:]|眉眼[：:]|鼻口[：:]|发型[：:]|肤色[：:]|体型[：:]|鹅蛋脸|"
                    "国字脸|圆脸|") +
        std::string(CharacterIdentity::SQUARE_FACE_WORD) +
        "|长脸|单眼皮|双眼皮|高鼻梁|鼻梁挺直|黑色短发|黑色长发|寸头|短发|齐耳");
    static const text::Regex filler("剧本未确认固定脸型|无额外永久身份特征的自然|脸部比例真实|身体比例普通");
    static const text::Regex labelled_face("脸型[：:]|眉眼[：:]|鼻口[：:]|发型[：:]");
    static const text::Regex age_label("^基础年龄[：:]");
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : cut.split(t)) {
        std::string clause = text::strip_chars(raw, "\t，,。；;", true);
        clause = AssetPromptText::_strip_identity_lock_text(clause);
        if (clause.empty()) {
            continue;
        }
        // An instruction clause can still hold a fact. If it names a facial feature, only the
        // control words are cut out: "白底，圆脸" leaves "圆脸". Otherwise the rest survives only if it
        // speaks of a man, a woman or a character and contains no further control word.
        if (control.contains_in(clause)) {
            std::string remainder =
                text::strip_chars(control.sub(panels.sub(clause, ""), ""), "，,。；;", true);
            if (face_word.contains_in(clause)) {
                clause = remainder;
            } else if (!remainder.empty() &&
                       (text::contains(remainder, "男性") || text::contains(remainder, "女性") ||
                        text::contains(remainder, "角色")) &&
                       !control.contains_in(remainder)) {
                clause = remainder;
            } else {
                continue;
            }
        }
        // Also catches an empty remainder from the branch above, along with single characters left
        // over from the cuts.
        if (text::length(clause) < 2) {
            continue;
        }
        // Stock phrases that describe nobody in particular go, but "脸型：脸部比例真实" stays because it is
        // the labelled answer for that feature.
        if (filler.contains_in(clause) && !labelled_face.contains_in(clause)) {
            continue;
        }
        if (age_label.contains_in(clause) || prompt_text::seen_before(seen, text::normalized_key(clause))) {
            continue;
        }
        kept.push_back(std::move(clause));
    }
    return text::join(kept, "；");
}

// Keeps what can be seen in a still image. `asset_type` only matters when it is LOCATION, which
// adds the test for actions; it is compared trimmed and in upper case.
std::string CharacterPrompts::_state_fact_text(const Json& value, std::string_view asset_type) {
    std::string t = AssetPromptText::_clean_asset_prompt_text(value);
    if (t.empty()) {
        return {};
    }
    static const text::Regex cut("[。；;，,、\\r\\n]+");
    static const text::Regex blanks("\\s+");
    // Overrules `control` only: a negation that speaks of something visible is a fact. "无灰尘" goes,
    // "无血迹" stays because of "血".
    static const text::Regex visual(
        "(?:[0-9]{1,3}\\s*岁|穿|着装|服装|衣着|发型|头发|伤|血|绷带|破损|损坏|打开|关闭|亮|暗|"
        "发光|颜色|材质|天气|季节|形态|鳞片|翅膀|尾巴|角|机械|义体|外壳)");
    static const text::Regex control(
        "^(?:必须|请|应该|需要|要求|不得|禁止|避免|无|没有|不出现|不添加|只表现|仅表现|"
        "保持(?:同一|一致|基础)|不改变|不要改变|"
        "以(?:已绑定|上传|人物|场景|道具).{0,24}(?:母版|参考图).{0,20}(?:为准|作为|参考)|"
        "所有视角|画面中除|参考图只|动作和表情服从|场景、时代、材质和光线服从)");
    static const text::Regex layout(
        "(?:六画面|设定板|状态参考图|人物单独展示|纯净背景|纯白背景|横版白底|统一棚拍光|"
        "均匀柔和光线|电影级写实三维人物参考图|Path Tracing|真实光线追踪|"
        "电影级写实(?:三维)?参考图|从头到脚完整明确|右侧展示|左侧展示|清楚展示后脑勺|"
        "避免视频模型|不可见部位自行补全|纯浅灰背景|纯浅灰或纯白底|单件道具参考图|单个道具居中|"
        "只画这一件物体|无场景道具|无额外人物|无文字|无水印|无LOGO|无UI)");
    static const text::Regex action(
        "(?:人物|角色)?(?:坐在|站在|躺在|跪在|走向|走出|进入|离开|回头|看向|注视|手持|手握|"
        "手中|拿着|抱着|背着|扛着|提着|递出|递给|挥舞|开口|说[：:]|表情|神情|眼神|目光|"
        "保持等待|没有离开|继续写|重新演算)");
    static const std::vector<std::string> panel_headings = {"当前准备状态", "已绑定参考图", "本镜采用原因",
                                                            "制作顺序", "原文或剧本依据"};
    bool location = text::to_upper(text::trim(asset_type)) == "LOCATION";
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : cut.split(t)) {
        std::string fragment = text::strip_chars(blanks.sub(raw, " "), "，,。；;、", true);
        if (fragment.empty()) {
            continue;
        }
        // Headings of the work panel are dropped only when they are bracketed; the same words
        // without brackets count as ordinary text.
        bool bracketed = (text::starts_with(fragment, "【") || text::starts_with(fragment, "[")) &&
                         (text::contains(fragment, "】") || text::contains(fragment, "]"));
        if (bracketed && std::any_of(panel_headings.begin(), panel_headings.end(),
                                     [&](const std::string& h) { return text::contains(fragment, h); })) {
            continue;
        }
        if (control.contains_in(fragment) && !visual.contains_in(fragment)) {
            continue;
        }
        // Unlike the control words, layout wording goes even if the fragment also names something
        // visible.
        if (layout.contains_in(fragment)) {
            continue;
        }
        // For props this test is skipped; their handling words are already filtered by
        // _sanitize_prop_prompt.
        if (location && action.contains_in(fragment)) {
            continue;
        }
        if (prompt_text::seen_before(seen, text::normalized_key(fragment))) {
            continue;
        }
        kept.push_back(std::move(fragment));
    }
    return text::join(kept, "，");
}

// Finds the dossier state that fits `state_name` best and returns its description. If no candidate
// scores, CharacterStates is asked; after that a single candidate is taken as it is, while several
// give "", because choosing between them would be a guess.
std::string CharacterPrompts::_descriptor_state_facts(const Json& descriptor, const Json& state_name) {
    if (!descriptor.is_object()) {
        return {};
    }
    std::string label = text_of(state_name);
    std::vector<std::string> candidates =
        DossierRecords::_state_descriptions(Readers::_member(descriptor, "possible_states"));
    if (candidates.empty()) {
        return {};
    }
    static const text::Regex token_cut("[·｜|/:：,，；;_\\-\\s]+");
    std::string label_key = text::whitespace_free_key(label);
    std::vector<std::string> tokens;
    for (const auto& token : token_cut.split(label)) {
        // Single characters are no tokens, since they would turn up in many unrelated states.
        if (text::length(token) >= 2) {
            tokens.push_back(token);
        }
    }
    // Without a bar the whole text serves as both id and description, so such a state can be
    // matched and returned like the others.
    auto description_of = [](const std::string& candidate) {
        auto bar = candidate.find("｜");
        if (bar == std::string::npos) {
            std::string whole = text::trim(candidate);
            return std::make_pair(whole, whole);
        }
        return std::make_pair(text::trim(candidate.substr(0, bar)),
                              text::trim(candidate.substr(bar + std::string_view("｜").size())));
    };
    long best_score = 0;
    std::string best;
    for (const auto& candidate : candidates) {
        auto [state_id, description] = description_of(candidate);
        std::string candidate_key = text::whitespace_free_key(candidate);
        std::string id_key = text::whitespace_free_key(state_id);
        // Weights rank the evidence: 100 for the full label inside the candidate, 80 for the
        // candidate's id inside the label, 3 per shared token. The label "战损·夜" gives "战损｜左袖撕裂" 80
        // + 3 = 83 and "日常｜校服" 0, so the result is "左袖撕裂".
        long score = 0;
        // The empty checks here and below are needed because an empty key is contained in every
        // text and would earn the points for nothing.
        if (!label_key.empty() && text::contains(candidate_key, label_key)) {
            score += 100;
        }
        if (!id_key.empty() && text::contains(label_key, id_key)) {
            score += 80;
        }
        for (const auto& token : tokens) {
            if (text::contains(candidate_key, token)) {
                score += 3;
            }
        }
        // Strictly greater: of equal candidates the first in the dossier wins, and one with a
        // score of 0 is never chosen.
        if (score > best_score) {
            best_score = score;
            // A state such as "战损｜" has an id but no description; its whole text is returned then.
            best = description.empty() ? text::trim(candidate) : description;
        }
    }
    if (best_score > 0) {
        return best;
    }
    std::string chosen = part_after_bar(CharacterStates::_best_character_state(descriptor, label));
    if (!chosen.empty()) {
        return chosen;
    }
    if (candidates.size() == 1) {
        auto [state_id, description] = description_of(candidates.front());
        return description.empty() ? text::trim(candidates.front()) : description;
    }
    return {};
}

// Gathers every source that may describe the state, cleans each on its own and merges them:
// general clauses from all sources, clothing from a single one. `prefer_prompt` only decides
// whether the binding's prompt stands before or after the dossier.
std::string CharacterPrompts::_character_state_visual_facts(const Json& descriptor, const Json& state_name,
                                                            const Json& image_prompt, const Json& unit,
                                                            std::string_view character_name,
                                                            bool prefer_prompt) {
    bool has_unit = unit.is_object();
    std::string unit_context = has_unit ? CharacterStates::_character_state_context(unit) : std::string();
    std::string context = Readers::_join_prompt({state_name, has_unit ? Json(unit_context) : Json()});
    std::string prompt = text::trim(text_of(image_prompt));
    std::vector<std::string> sources;
    if (prefer_prompt && !prompt.empty()) {
        sources.push_back(prompt);
    }
    sources.push_back(_descriptor_state_facts(descriptor, state_name));
    if (descriptor.is_object()) {
        // Asks with the state name and the unit's context together, so the story can point to a
        // state that the name alone does not reveal.
        sources.push_back(part_after_bar(CharacterStates::_best_character_state(descriptor, context)));
    }
    // Adds the prompt as a later source, unless it is already in the list, be it through
    // `prefer_prompt` or because the dossier says the same.
    if (!prompt.empty() && std::find(sources.begin(), sources.end(), prompt) == sources.end()) {
        sources.push_back(prompt);
    }
    if (has_unit) {
        std::string name = text::trim(character_name);
        const Json& segments = Readers::_member(unit, "segments");
        if (!name.empty() && segments.is_array()) {
            std::vector<std::string> images;
            for (const auto& segment : segments) {
                std::string image = field_text(segment, "image");
                // Only segments that name the character are used; the images of other segments may
                // describe someone else's clothes.
                if (text::contains(image, name)) {
                    images.push_back(std::move(image));
                }
            }
            if (!images.empty()) {
                sources.push_back(text::join(images, " "));
            }
        }
        sources.push_back(unit_context);
    }

    std::vector<std::string> others;
    std::vector<std::string> best_garments;
    // Starts below zero so that the first source with facts sets the mark, even if its clothing
    // scores nothing.
    int best_score = -1;
    std::size_t best_length = 0;
    for (const auto& source : sources) {
        if (text::trim(source).empty()) {
            continue;
        }
        std::string appearance = CharacterStates::_state_appearance_text(source);
        // When no appearance text can be extracted, the whole source goes through the cleaner
        // instead of being lost.
        std::string facts = _clean_character_state_description(appearance.empty() ? source : appearance);
        if (facts.empty()) {
            continue;
        }
        auto [other, garments] = CharacterIdentity::_split_character_state_appearance(facts);
        for (auto& clause : other) {
            if (std::find(others.begin(), others.end(), clause) == others.end()) {
                others.push_back(std::move(clause));
            }
        }
        // Clothing is never mixed from two sources: the most specific wins, then the longer, then the
        // earlier.
        std::string joined = text::join(garments, "，");
        int score = CharacterIdentity::_character_clothing_specificity_score(joined);
        std::size_t length = text::length(joined);
        // If "校服" and "蓝白校服" score the same, the second wins with 4 characters against 2. At equal
        // length the earlier source stays, because the comparison is strict.
        if (best_score < 0 || score > best_score || (score == best_score && length > best_length)) {
            best_score = score;
            best_length = length;
            best_garments = std::move(garments);
        }
    }
    // The clothing comes after the general clauses and is added once, when all sources have been
    // compared.
    others.insert(others.end(), best_garments.begin(), best_garments.end());
    return text::join(others, "，");
}

// The role decides first. The marker search behind it finds finished sheets whose binding has
// another role or none, and reads the binding's own prompt when no positive prompt is given.
bool CharacterPrompts::_is_still_sheet_prompt(const Json& binding, std::string_view positive_prompt) {
    std::string role = text::to_upper(text::trim(Readers::_as_text(Readers::_member(binding, "asset_role"))));
    const auto& roles = STILL_SHEET_ROLES();
    if (std::find(roles.begin(), roles.end(), role) != roles.end()) {
        return true;
    }
    std::string prompt = positive_prompt.empty()
                             ? Readers::_as_text(Readers::_member(binding, "image_prompt"))
                             : std::string(positive_prompt);
    const auto& markers = STILL_SHEET_MARKERS();
    return std::any_of(markers.begin(), markers.end(),
                       [&](const std::string& marker) { return text::contains(prompt, marker); });
}

} // namespace zorvan::storyboard
