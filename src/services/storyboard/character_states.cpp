/*
 * Works out which of a character's dossier states fits a storyboard unit, and cuts a state text
 * down to its lasting looks. The evidence of a unit is first joined into one context text; the
 * context and each state are then broken into character pairs, ages and cue words, and the state
 * with the highest sum wins if it reaches a floor of 2. Ages and year counts are read by the same
 * small number parser, so its limits hold for both. The appearance filter stands apart and works
 * with patterns alone. The word tables and compiled patterns are constants built on first use.
 */
#include "services/storyboard/character_states.h"

#include "core/text.h"
#include "services/storyboard/dossier_records.h"
#include "services/storyboard/readers.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace zorvan::storyboard {

namespace {

// Digit words and their values; 十 is handled apart.
std::optional<int> digit_word(std::u32string_view c) {
    // An empty view also lands here: that is what stands before a leading 十 or after a trailing
    // one, and the caller puts its own default in.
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

std::string field_text(const Json& value, std::string_view key) {
    return Readers::_description_text(Readers::_member(value, key));
}

// Life-phase and situation cues that weigh heavily when the context and a state share them.
const std::vector<std::string>& PHASE_CUES() {
    static const std::vector<std::string> cues = {"婴儿", "幼年", "儿童", "少年", "学生", "校园", "高中",
                                                  "青年", "成年", "中年", "老年", "后期", "年长", "务工",
                                                  "工厂", "工人", "汽修", "油漆", "喷漆", "返乡", "订婚",
                                                  "居家", "职场", "军人", "受伤", "病中", "怀孕", "变身"};
    return cues;
}

} // namespace

std::string CharacterStates::_character_state_context(const Json& unit) {
    std::vector<std::string> shot_texts;
    const Json& segments = Readers::_member(unit, "segments");
    // A unit whose segments are not an array simply adds no shot text; the other three sources
    // still count.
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
        // Nine digits is the most that surely fits an int (999999999 is below 2147483647), so a
        // longer run is refused before atoi sees it.
        if (t.size() > 9) {
            return std::nullopt;
        }
        return std::atoi(t.c_str());
    }
    std::u32string cps = text::to_u32(t);
    auto ten = cps.find(U'十');
    if (ten != std::u32string::npos) {
        std::u32string_view view(cps);
        // A missing digit before 十 counts as 1 and a missing one after it as 0: 十五 gives 1 * 10 +
        // 5 = 15, 二十 gives 2 * 10 + 0 = 20.
        auto tens = digit_word(view.substr(0, ten)).value_or(1);
        auto ones = digit_word(view.substr(ten + 1)).value_or(0);
        return tens * 10 + ones;
    }
    // Same limit as for decimal digits: the loop below multiplies by ten for each character, and
    // nine of them keep the value within an int.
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
    // The look-behind stops a match inside a longer number. 128岁 gives no age: a match may not
    // start at 2 or 8, and from 1 the two digits 12 are followed by 8, not by 岁.
    static const text::Regex age("(?<![0-9])([0-9]{1,2}|[零〇一二两三四五六七八九十]{1,4})\\s*岁");
    std::vector<int> ages;
    for (const auto& m : age.find_all(t)) {
        auto n = _small_chinese_number(m.str(1));
        // Four digit words can match the pattern, so 一二三岁 is read as 123 and dropped here.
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
    // Fillers go before the pairs are made, so the words on both sides of one become neighbours:
    // 少年状态受伤 turns into 少年受伤 and gives the pairs 少年, 年受 and 受伤.
    for (const auto& word : fillers) {
        t = text::replace_all(t, word, "");
    }
    std::u32string kept;
    for (char32_t c : text::to_u32(t)) {
        if (text::is_cjk(c) || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
            kept.push_back(c);
        } else if (c >= U'A' && c <= U'Z') {
            kept.push_back(c - U'A' + U'a');
        }
    }
    std::set<std::string> terms;
    // A single character left over has no neighbour and becomes a term by itself; with nothing
    // left the set is empty.
    if (kept.size() < 2) {
        if (!kept.empty()) {
            terms.insert(text::to_utf8(kept));
        }
        return terms;
    }
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        terms.insert(text::to_utf8(std::u32string_view(kept).substr(i, 2)));
    }
    return terms;
}

std::string CharacterStates::_best_character_state(const Json& descriptor, std::string_view context) {
    std::vector<std::string> states =
        DossierRecords::_state_descriptions(Readers::_member(descriptor, "possible_states"));
    if (states.empty()) {
        return {};
    }
    std::set<std::string> context_terms = _character_state_terms(context);
    std::vector<int> context_ages = _ages_in_text(context);
    std::vector<std::vector<int>> state_ages;
    int youngest = std::numeric_limits<int>::max();
    for (const auto& state : states) {
        // state_ages runs parallel to states; the scoring loop reads both with the same index.
        state_ages.push_back(_ages_in_text(state));
        for (int a : state_ages.back()) {
            youngest = std::min(youngest, a);
        }
    }
    if (context_ages.empty() && youngest != std::numeric_limits<int>::max()) {
        // "三年后" with no age of its own: years counted from the youngest stage the dossier knows.
        std::vector<int> years = _relative_years_in_text(context);
        // Only the first year count is used. With states aged 5 and 8 and a context of 三年后, the
        // context age becomes 5 + 3 = 8 and meets the second state exactly.
        if (!years.empty()) {
            context_ages.push_back(youngest + years.front());
        }
    }
    long best_score = -1;
    std::size_t best = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::string& state = states[i];
        long score = 0;
        for (const auto& term : _character_state_terms(state)) {
            score += context_terms.count(term);
        }
        for (const auto& cue : PHASE_CUES()) {
            // A shared cue counts on top of its character pair: 少年 in both texts brings 12 here
            // and 1 from the terms above.
            if (text::contains(context, cue) && text::contains(state, cue)) {
                score += 12;
            }
        }
        if (!context_ages.empty() && !state_ages[i].empty()) {
            int distance = std::numeric_limits<int>::max();
            for (int a : context_ages) {
                for (int b : state_ages[i]) {
                    distance = std::min(distance, std::abs(a - b));
                }
            }
            // The closest pair of ages decides: a distance of 0 adds 100, 1 adds 20, 2 adds 10,
            // and 3 or more adds nothing. A distant age is not punished, so terms and cues can
            // still carry the state.
            score += distance == 0 ? 100 : std::max(0, 30 - 10 * distance);
        }
        // Strictly greater, so on equal scores the state listed first stays.
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    // One shared character pair scores 1 and is too weak to choose a state.
    return best_score >= 2 ? states[best] : std::string();
}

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
    static const text::Regex cue(
        "(?:[0-9]{1,4}|[零〇一二三四五六七八九十百两]{1,6})\\s*岁|幼年|少年|青年|中年|老年|"
        "穿(?![越梭])|戴|披|发型|头发|长发|短发|面容|脸型|五官|眼睛|瞳|肤色|身材|体型|"
        "身高|伤|血|绷带|机械|义体|外壳|鳞片|翅膀|尾巴|角|校服|制服|工作服|上衣|下装|"
        "衬衫|衬衣|袍|裙|裤|甲|靴|鞋|帽|袜|赤脚");
    // Layout phrases are removed from the whole text before it is cut, because their patterns
    // reach across commas.
    std::string t = layout.sub(Readers::_description_text(value), "");
    std::vector<std::string> kept;
    for (const auto& raw : cut.split(t)) {
        // The action pattern works clause by clause: 站在门口穿校服 becomes 穿校服, while 看向窗外 has no
        // garment word, is removed to its end and falls out as empty.
        std::string piece = text::strip_chars(action.sub(text::trim(raw), ""), "，,", true);
        if (!piece.empty() && cue.contains_in(piece) &&
            std::find(kept.begin(), kept.end(), piece) == kept.end()) {
            kept.push_back(std::move(piece));
        }
    }
    return text::join(kept, "，");
}

} // namespace zorvan::storyboard
