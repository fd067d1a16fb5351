/*
 * Picks the plot state that best fits a storyboard unit by matching Chinese words, ages and year
 * counts, and tidies the state texts and names around that choice. Context text is gathered from
 * the script, plan item and unit; the number parsers and the character-pair splitter turn it into
 * comparable values, and the scorer weighs each possible state against them. Separate text filters
 * reduce a state to its visible looks and its name to something free of place and action. The
 * functions share no mutable state, only constant word lists and patterns built on first use, so
 * they impose no call order on each other.
 */
#include "services/storyboard/knowledge/character_states.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace zorvan::storyboard {

namespace {

// Digit words and their values; 十 is handled apart.
std::optional<int> digit_word(std::u32string_view c) {
    // Exactly one character is accepted. _small_chinese_number relies on this: the empty side of 十
    // in "十五" or "二十" yields no value and takes its default there.
    if (c.size() != 1) {
        return std::nullopt;
    }
    switch (c[0]) {
    case U'零':
    case U'〇':
        return 0;
    case U'一':
        return 1;
    case U'二':
    case U'两':
        return 2;
    case U'三':
        return 3;
    case U'四':
        return 4;
    case U'五':
        return 5;
    case U'六':
        return 6;
    case U'七':
        return 7;
    case U'八':
        return 8;
    case U'九':
        return 9;
    default:
        return std::nullopt;
    }
}

// Life-phase and situation cues that weigh heavily when the context and a state share them.
const std::vector<std::string>& PHASE_CUES() {
    static const std::vector<std::string> cues = {"婴儿", "幼年", "儿童", "少年", "学生", "校园", "高中",
                                                  "青年", "成年", "中年", "老年", "后期", "年长", "务工",
                                                  "工厂", "工人", "汽修", "油漆", "喷漆", "返乡", "订婚",
                                                  "居家", "职场", "军人", "受伤", "病中", "怀孕", "变身"};
    return cues;
}

// The scene-index entries of the plan item's scenes; every entry when it names none.
std::vector<const Json*> item_scenes(const Json& index, const Json& plan_item) {
    // The returned pointers refer into the index argument, so the caller must keep that index
    // alive while using them; both callers hold it in a local.
    std::vector<long long> wanted =
        ScriptLedger::_normalize_source_scene_nos(Readers::_member(plan_item, "source_scene_nos"));
    std::vector<const Json*> scenes;
    for (const auto& entry : index) {
        auto no = py::read_int(Readers::_member(entry, "scene_no"));
        // An entry without a readable scene_no can be picked only when the plan item names no
        // scenes.
        if (wanted.empty() || (no && std::find(wanted.begin(), wanted.end(), *no) != wanted.end())) {
            scenes.push_back(&entry);
        }
    }
    return scenes;
}

} // namespace

// The unit is ignored here; the context comes from the script and the plan item alone.
std::string CharacterStates::_unit_character_state_context(const Json& /*unit*/, const Json& script,
                                                           const Json& plan_item) {
    static const text::Regex age_clause("(?:[0-9]{1,2}|[零〇一二两三四五六七八九十]{1,4})\\s*岁");
    // Commas are deliberately absent from the cut marks, so "小明，十五岁，穿校服" stays one clause and the
    // age keeps the name and clothing next to it.
    static const text::Regex cut("[。！？；;\\r\\n]");
    std::vector<Json> parts = {Readers::_member(script, "title"), Readers::_member(plan_item, "core_event"),
                               Readers::_member(plan_item, "script_evidence")};
    const Json index = ScriptLedger::_script_scene_index(script);
    for (const Json* scene : item_scenes(index, plan_item)) {
        parts.push_back(Readers::_member(*scene, "heading"));
        parts.push_back(Readers::_member(*scene, "text"));
    }
    // Ages are stated once per episode, often in an earlier scene; they inform every unit.
    std::string body =
        ScriptLedger::_formal_script_body(Readers::_as_text(Readers::_member(script, "full_script")));
    for (const auto& piece : cut.split(body)) {
        std::string clause = text::trim(piece);
        if (!clause.empty() && age_clause.contains_in(clause)) {
            parts.emplace_back(std::move(clause));
        }
    }
    return Readers::_join_prompt(parts);
}

std::string CharacterStates::_derive_unit_time_and_light(const Json& unit, const Json& script,
                                                         const Json& plan_item) {
    static const text::Regex light_or_time(
        "光|照明|阴影|背光|侧光|逆光|暖色|冷色|明暗|\\d{4}年|春节|正月|腊月|"
        "春天|夏天|秋天|冬天|清晨|早晨|上午|中午|下午|傍晚|黄昏|夜里|夜晚|"
        "深夜|白天|阴天|雨天|雪天");
    static const text::Regex cue("\\d{4}年|春节前后|正月|腊月|春天|夏天|秋天|冬天|清晨|早晨|上午|中午|下午|"
                                 "傍晚|黄昏|夜里|夜晚|深夜|白天|阴天|雨天|雪天");
    static const std::vector<std::string> bare_places = {"楼上", "楼下", "门内", "室内", "室外", "屋内",
                                                         "屋外", "房间", "走廊", "路上", "门外"};
    const std::string current = Readers::_description_text(Readers::_member(unit, "time_and_light"));
    // Empty text or one of the stock phrases counts as generic at once; other text must pass the
    // place test below before it is replaced.
    bool generic = current.empty() || text::contains(current, "按当前剧情") ||
                   text::contains(current, "当前剧情时间") || text::contains(current, "连续执行");
    if (!generic) {
        // A place word alone says nothing about light. "走廊" is replaced, while "走廊逆光" names a
        // place too but contains 光, so it is kept as written.
        bool spatial = !SceneVocabulary::_scene_terms(Json(current)).empty() ||
                       std::find(bare_places.begin(), bare_places.end(), current) != bare_places.end();
        generic = spatial && !light_or_time.contains_in(current);
    }
    if (!generic) {
        return current;
    }
    std::vector<Json> parts;
    const Json index = ScriptLedger::_script_scene_index(script);
    for (const Json* scene : item_scenes(index, plan_item)) {
        parts.push_back(Readers::_member(*scene, "heading"));
    }
    std::vector<std::string> pictures;
    const Json& segments = Readers::_member(unit, "segments");
    if (segments.is_array()) {
        // Pictures are appended after the headings, so heading cues come first in the result and
        // are the last to be lost to the length cap.
        for (std::size_t i = 0; i < segments.size() && i < 2; ++i) {
            pictures.push_back(field_text(segments[i], "image"));
        }
    }
    parts.emplace_back(text::join(pictures, " "));
    std::vector<std::string> cues;
    for (const auto& m : cue.find_all(Readers::_join_prompt(parts))) {
        // Each cue is kept once, at its first appearance: 夜晚 in two headings and a picture gives a
        // single 夜晚.
        if (std::find(cues.begin(), cues.end(), m.str()) == cues.end()) {
            cues.push_back(m.str());
        }
    }
    // With no cue found, the line defers to the scenes bound to the shots instead of inventing a
    // time of day.
    if (cues.empty()) {
        return "按各镜头段绑定场景的时间、天气与既有主光方向连续执行";
    }
    return text::left(text::join(cues, "、"), 48);
}

// Reads all segments, unlike the time-and-light derivation, which looks at the first two. Empty
// fields are skipped so that they add no stray spaces to the joined shot text.
std::string CharacterStates::_character_state_context(const Json& unit) {
    std::vector<std::string> shot_texts;
    const Json& segments = Readers::_member(unit, "segments");
    if (segments.is_array()) {
        for (const auto& segment : segments) {
            for (const char* key : {"image", "action", "performance"}) {
                std::string t = field_text(segment, key);
                if (!t.empty()) {
                    shot_texts.push_back(std::move(t));
                }
            }
        }
    }
    return Readers::_join_prompt({Readers::_member(unit, "character_state_context"),
                                  Readers::_member(unit, "core_event"),
                                  Readers::_member(unit, "script_evidence"), text::join(shot_texts, " ")});
}

std::optional<int> CharacterStates::_small_chinese_number(std::string_view raw) {
    std::string t = text::trim(raw);
    if (t.empty()) {
        return std::nullopt;
    }
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nine digits at most keep the value below one thousand million, which fits an int; longer
        // runs are refused before atoi could overflow.
        if (t.size() > 9) {
            return std::nullopt;
        }
        return std::atoi(t.c_str());
    }
    std::u32string cps = text::to_u32(t);
    auto ten = cps.find(U'十');
    if (ten != std::u32string::npos) {
        std::u32string_view view(cps);
        // A missing digit before 十 means one ten and a missing digit after it means zero: "十五" is
        // 1*10+5 = 15, "二十" is 2*10+0 = 20, and "十" alone is 10.
        auto tens = digit_word(view.substr(0, ten)).value_or(1);
        auto ones = digit_word(view.substr(ten + 1)).value_or(0);
        return tens * 10 + ones;
    }
    // The same nine-digit limit protects the positional sum below, where "一九" runs 0*10+1, then
    // 1*10+9 = 19. A single character that is not a digit word rejects the whole token.
    if (cps.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (char32_t c : cps) {
        auto d = digit_word(std::u32string_view(&c, 1));
        if (!d) {
            return std::nullopt;
        }
        value = value * 10 + *d;
    }
    return value;
}

std::vector<int> CharacterStates::_ages_in_text(std::string_view t) {
    // The lookbehind stops a longer number from being read by its tail: without it "125岁" would
    // yield 25.
    static const text::Regex age("(?<![0-9])([0-9]{1,2}|[零〇一二两三四五六七八九十]{1,4})\\s*岁");
    std::vector<int> ages;
    for (const auto& m : age.find_all(t)) {
        auto n = _small_chinese_number(m.str(1));
        // The pattern admits up to four digit words, so a reading such as 一九九八 (1998) gets this
        // far and is dropped by the upper bound.
        if (n && *n >= 0 && *n <= 99) {
            ages.push_back(*n);
        }
    }
    return ages;
}

std::vector<int> CharacterStates::_relative_years_in_text(std::string_view t) {
    static const text::Regex years("([0-9]{1,2}|[零〇一二两三四五六七八九十]{1,4})\\s*年后");
    std::vector<int> out;
    for (const auto& m : years.find_all(t)) {
        auto n = _small_chinese_number(m.str(1));
        // Besides zero, this drops calendar years in digit words: "一九九八年后" reads as 1998, not as a
        // span of years.
        if (n && *n > 0 && *n <= 50) {
            out.push_back(*n);
        }
    }
    return out;
}

std::set<std::string> CharacterStates::_character_state_terms(std::string_view raw) {
    static const std::vector<std::string> fillers = {
        "状态", "人物", "角色", "当前", "剧情", "画面", "镜头", "保持", "母版", "参考", "时期", "阶段",
        "身份", "普通", "自然", "外观", "表情", "服装", "发型", "身材", "体型", "身体", "动作", "姿态",
        "姿势", "瞬间", "时候", "过程", "轻微", "明显", "清晰", "开始", "随后", "仍然", "继续"};
    std::string t(raw);
    // Fillers go before pairing, since they occur in nearly any state text and would score as
    // false agreement. Removal makes the characters on either side neighbours, so they can form a
    // pair of their own.
    for (const auto& word : fillers) {
        t = text::replace_all(t, word, "");
    }
    std::u32string kept;
    for (char32_t c : text::to_u32(t)) {
        if (text::is_cjk(c) || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
            kept.push_back(c);
        } else if (c >= U'A' && c <= U'Z') {
            // Upper-case letters are folded to lower case so that case differences do not prevent
            // a match.
            kept.push_back(c - U'A' + U'a');
        }
    }
    std::set<std::string> terms;
    // One remaining character cannot form a pair, so it becomes a term itself; nothing remaining
    // gives an empty set.
    if (kept.size() < 2) {
        if (!kept.empty()) {
            terms.insert(text::to_utf8(kept));
        }
        return terms;
    }
    // Overlapping pairs need no word segmentation: "18岁学生" gives 18, 8岁, 岁学 and 学生.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        terms.insert(text::to_utf8(std::u32string_view(kept).substr(i, 2)));
    }
    return terms;
}

// Scores each state by shared character pairs, shared phase cues and closeness of age, then
// returns the highest if it reaches the threshold. An exact age outweighs several shared cues.
std::string CharacterStates::_best_character_state(const Json& descriptor, std::string_view context) {
    std::vector<std::string> states =
        DossierRecords::_state_descriptions(Readers::_member(descriptor, "possible_states"));
    if (states.empty()) {
        return {};
    }
    std::set<std::string> context_terms = _character_state_terms(context);
    std::vector<int> context_ages = _ages_in_text(context);
    std::vector<std::vector<int>> state_ages;
    // The maximum int marks that no state names an age; the relative-year step must then be
    // skipped, as it has no base to add to.
    int youngest = std::numeric_limits<int>::max();
    for (const auto& state : states) {
        state_ages.push_back(_ages_in_text(state));
        for (int a : state_ages.back()) {
            youngest = std::min(youngest, a);
        }
    }
    if (context_ages.empty() && youngest != std::numeric_limits<int>::max()) {
        // "三年后" with no age of its own: years counted from the youngest stage the dossier knows.
        std::vector<int> years = _relative_years_in_text(context);
        if (!years.empty()) {
            // Only the first year count is used. With states at 十五岁 and 十八岁, "三年后" gives 15+3 =
            // 18, so the second state matches exactly.
            context_ages.push_back(youngest + years.front());
        }
    }
    long best_score = -1;
    std::size_t best = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::string& state = states[i];
        long score = 0;
        for (const auto& term : _character_state_terms(state)) {
            // Terms are sets, so a pair adds one point however often it is repeated in either
            // text.
            score += context_terms.count(term);
        }
        for (const auto& cue : PHASE_CUES()) {
            // Cues are tested on the raw texts, not on the filtered terms, and they add up:
            // sharing both 学生 and 校园 gives 24 on top of their pair points.
            if (text::contains(context, cue) && text::contains(state, cue)) {
                score += 12;
            }
        }
        // States or contexts without an age get no bonus and no penalty. The check also guarantees
        // that both loops run, so distance is set before it is multiplied.
        if (!context_ages.empty() && !state_ages[i].empty()) {
            int distance = std::numeric_limits<int>::max();
            for (int a : context_ages) {
                for (int b : state_ages[i]) {
                    distance = std::min(distance, std::abs(a - b));
                }
            }
            // The closest pair of ages decides: equal gives 100, one year apart 20, two years 10,
            // three or more 0.
            score += distance == 0 ? 100 : std::max(0, 30 - 10 * distance);
        }
        // The strict comparison keeps the earlier state on a tie, so the dossier's order matters.
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    // A single shared pair scores 1 and is treated as coincidence; two pairs, one phase cue or an
    // age within two years is enough.
    return best_score >= 2 ? states[best] : std::string();
}

// Works clause by clause: "十五岁少年，手持书包穿校服，站在门口" becomes "十五岁少年，穿校服". The held bag is cut from its
// clause, and the last clause is emptied and dropped.
std::string CharacterStates::_state_appearance_text(const Json& value) {
    // Sheet layout instructions, each with one following mark.
    static const text::Regex layout(
        "(?:(?:制作|生成|输出)?六画面(?:人物)?(?:剧情)?状态(?:设定)?板"
        "|(?:左侧|左边)(?:展示|为|放置)(?:同一状态)?[^。；;]*?(?:全身(?:视图|画面)|三个全身)"
        "|(?:右侧|右边)(?:展示|为|放置)[^。；;]*?(?:头像|细节)"
        "|所有视角(?:必须|均需|都要)[^。；;]*?(?:一致|相同)"
        "|(?:清楚|完整)(?:展示|呈现)[^。；;]*(?:后脑勺|衣服背面|肩背比例|服装版型)"
        "|避免(?:视频模型|模型)[^。；;]*(?:补全|自行补全))[，,；;。]?");
    static const text::Regex cut("[，,；;。\\r\\n]+");
    // A momentary action, pose, gaze or setting, up to the next wearing or garment word.
    static const text::Regex action(
        "(?:坐在|站在|躺在|跪在|骑着|奔跑|行走|追赶|追上|回头|看向|注视|手持|手握|手中|手里|拿着|抱着|背着|"
        "扛着|提着|端着|拖着|挥舞|递出|递给|表情|神情|眼神|目光|笑容|哭泣|流泪|皱眉|咬牙|背景|身处|置身于|"
        "居住于).*?(?=穿|戴|披|校服|制服|工作服|上衣|鞋|袜|赤脚|$)");
    // The lookahead after 穿 keeps 穿越 and 穿梭, which are movement, from counting as clothing.
    static const text::Regex cue(
        "(?:[0-9]{1,4}|[零〇一二三四五六七八九十百两]{1,6})\\s*岁|幼年|少年|青年|中年|老年|"
        "穿(?![越梭])|戴|披|发型|头发|长发|短发|面容|脸型|五官|眼睛|瞳|肤色|身材|体型|"
        "身高|伤|血|绷带|机械|义体|外壳|鳞片|翅膀|尾巴|角|校服|制服|工作服|上衣|下装|"
        "衬衫|衬衣|袍|裙|裤|甲|靴|鞋|帽|袜|赤脚");
    // Layout phrases must go before the split, because their patterns can run across commas and
    // would no longer match on separate clauses.
    std::string t = layout.sub(Readers::_description_text(value), "");
    std::vector<std::string> kept;
    for (const auto& raw : cut.split(t)) {
        std::string piece = text::strip_chars(action.sub(text::trim(raw), ""), "，,", true);
        if (!piece.empty() && cue.contains_in(piece) &&
            std::find(kept.begin(), kept.end(), piece) == kept.end()) {
            kept.push_back(std::move(piece));
        }
    }
    return text::join(kept, "，");
}

std::string CharacterStates::_normalize_character_state_name(const Json& state_name,
                                                             const Json& description) {
    static const std::vector<std::string> places = {"教室", "走廊", "街道", "房间", "客厅", "卧室", "车间",
                                                    "门口", "路边", "书桌", "窗边", "室内", "室外"};
    static const std::vector<std::string> actions = {"持物", "持握", "递信",    "接听", "通话",
                                                     "拨号", "站立", "站着",    "坐下", "坐着",
                                                     "回头", "追赶", "当前动作"};
    static const text::Regex separators("[·|｜：:、,，;；\\s]+");
    std::string name = trimmed(state_name);
    if (name.empty()) {
        name = std::string(UNCHOSEN_STATE_NAME);
    }
    // Words are deleted wherever they occur in the name, which can leave separators behind or
    // nothing at all; the next two steps deal with both.
    for (const auto* words : {&places, &actions}) {
        for (const auto& word : *words) {
            name = text::replace_all(name, word, "");
        }
    }
    // Runs of separators collapse to one "·" and outer ones are removed: "教室：十五岁" has become
    // "：十五岁" and ends as "十五岁".
    name = text::strip_chars(separators.sub(name, [](const text::Match&) { return std::string("·"); }), "·");
    if (name.empty() || name == "当前剧情" || name == "当前" || name == "状态") {
        name = "当前人物状态";
    }
    const std::string about = Readers::_as_text(description);
    bool school =
        text::contains(about, "学生") || text::contains(about, "校服") || text::contains(about, "校园");
    if (school && !text::contains(name, "学生")) {
        if (text::ends_with(name, "状态")) {
            // size and resize both count bytes, so exactly the suffix is removed and no multi-byte
            // character is split; the ends_with test makes the subtraction valid.
            name.resize(name.size() - std::string_view("状态").size());
        }
        // Dropping 状态 can expose a trailing "·", as in "十五岁·状态", which would otherwise hide the 岁
        // ending from the next test.
        name = text::strip_chars(name, "·");
        // After an age the stage is attached directly, giving "十五岁学生阶段"; other names get a
        // separator, so the default name becomes "当前剧情·学生阶段".
        bool bare = name.empty() || text::ends_with(name, "岁");
        name += bare ? "学生阶段" : "·学生阶段";
    }
    return name;
}

bool CharacterStates::_is_master_or_blank_state(std::string_view state) {
    // Whole-name comparison: a longer name that merely contains 人物母版 is not treated as a master.
    return state.empty() || state == "人物母版" || state == "五官身份母版";
}

bool CharacterStates::_character_state_name_is_reusable(const Json& state_name) {
    // This list is separate from the two in _normalize_character_state_name, so a word added there
    // does not reach this check.
    static const std::vector<std::string> passing = {
        "教室", "走廊", "街道", "房间", "客厅", "车间", "门口", "路边", "持物",    "持握",
        "递信", "接听", "通话", "拨号", "站立", "坐下", "回头", "追赶", "当前动作"};
    std::string name = trimmed(state_name);
    if (name.empty()) {
        return false;
    }
    return std::none_of(passing.begin(), passing.end(),
                        [&](const std::string& word) { return text::contains(name, word); });
}

} // namespace zorvan::storyboard
