/*
 * Reads Chinese place texts by plain substring lookup in fixed word tables and compares places by
 * the categories and landmark words they share. The category and landmark sets feed the two asset
 * scores, the list of scenes a unit mentions and the test for purely generic names. Name
 * comparison takes a separate path through a reduced key without punctuation or case, which is
 * also used for props and for the text of a whole unit. The word tables are built on first use and
 * stay constant, so the functions can be called in any order, but changing one table word shifts
 * the results of the functions that read it.
 */
#include "services/storyboard/knowledge/scene_vocabulary.h"

#include "core/text.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>

namespace zorvan::storyboard {

namespace {

std::string description(const Json& value) {
    return Readers::_description_text(value);
}

// Only CJK ideographs, ASCII letters and ASCII digits, in lower case.
std::string reduced(std::string_view s) {
    // Works on code points because the CJK test needs whole characters, not UTF-8 bytes. "Room-3
    // 教室" becomes "room3教室".
    std::u32string kept;
    for (char32_t c : text::to_u32(s)) {
        if (text::is_cjk(c) || text::is_ascii_alnum(c)) {
            kept.push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
        }
    }
    return text::to_utf8(kept);
}

std::size_t count_shared(const SceneTerms& a, const SceneTerms& b) {
    return static_cast<std::size_t>(
        std::count_if(a.begin(), a.end(), [&](const std::string& term) { return b.count(term) > 0; }));
}

// Overlapping words count separately: a text with 书桌 also contains 桌 and so yields two landmarks.
const std::vector<std::string>& LANDMARK_WORDS() {
    static const std::vector<std::string> words = {
        "课桌", "书桌", "木床",   "单人床", "床底", "台灯", "窗",     "门",   "楼梯",
        "走廊", "海报", "水泥地", "桌椅",   "树",   "柜台", "广告牌", "顶棚", "座椅",
        "石阶", "黑板", "讲台",   "床",     "桌",   "柜",   "院门"};
    return words;
}

bool has_outside_marker(std::string_view s) {
    for (const char* marker : {"走廊", "门外", "室外", "屋外", "楼道", "路上", "街道"}) {
        if (text::contains(s, marker)) {
            return true;
        }
    }
    return false;
}

// Makes different words for a dwelling comparable. The word replacement has to come first, because
// the old-prefix rules only recognise 旧 and 老 directly before 房间: 旧出租屋 becomes 旧房间 and then 房间.
std::string residence_form(const std::string& reduced_text) {
    std::string form = reduced_text;
    for (const auto& word : SceneVocabulary::RESIDENCE_WORDS()) {
        form = text::replace_all(form, word, "房间");
    }
    form = text::replace_all(form, "旧房间", "房间");
    return text::replace_all(form, "老房间", "房间");
}

// Adjacent character pairs; a one-character text is its own set.
SceneTerms bigrams(const std::string& s) {
    std::u32string u = text::to_u32(s);
    SceneTerms out;
    if (u.size() == 1) {
        out.insert(s);
    }
    for (std::size_t i = 0; i + 1 < u.size(); ++i) {
        out.insert(text::to_utf8(u.substr(i, 2)));
    }
    return out;
}

// The tail every scene view prompt of the master library carries; it names doors, windows and furniture
// of every view and would make any two locations look alike.
std::string without_view_tail(const std::string& prompt) {
    // The longer marker is tried first because it contains the shorter one. In the other order the
    // cut would leave 空场景，无人物 behind in the prompt.
    for (const char* tail : {"空场景，无人物；同一场景的不同视角必须共享", "同一场景的不同视角必须共享"}) {
        auto at = prompt.find(tail);
        if (at != std::string::npos) {
            return prompt.substr(0, at);
        }
    }
    return prompt;
}

} // namespace

// Words such as 公寓 are not aliases of the 房间 category, so _scene_terms finds nothing in 公寓 alone.
// Callers that need it to count as a room must consult this list as well.
const std::vector<std::string>& SceneVocabulary::RESIDENCE_WORDS() {
    static const std::vector<std::string> words = {"出租屋", "公寓",   "住所", "住处", "居所", "杂物间",
                                                   "储物间", "储藏室", "库房", "内室", "里屋"};
    return words;
}

// The key is what the term sets hold, and code elsewhere tests the literals 房间, 校门 and 街道, so a
// renamed key must be changed there too. The label is only the name given out in mentions. Table
// order decides the order of mentions within one segment.
const std::vector<SceneCategory>& SceneVocabulary::_scene_vocabulary() {
    static const std::vector<SceneCategory> vocabulary = {
        {"教室", "教室", {"教室", "课室"}},
        {"走廊", "走廊", {"教学楼走廊", "走廊", "过道"}},
        {"校门", "学校门口", {"学校门口", "校门口", "校门"}},
        {"房间",
         "房间",
         {"卧室", "房间", "小屋", "书房", "杂物间", "储物间", "储藏室", "库房", "内室", "里屋", "家中",
          "屋内"}},
        {"客厅", "客厅", {"客厅", "起居室"}},
        {"厨房", "厨房", {"厨房", "灶房"}},
        {"院落", "院落", {"宗门前院", "前院", "后院", "庭院", "院子", "院内", "院中", "院门"}},
        {"街道",
         "街道",
         {"放学路上", "返程路上", "返家路上", "路上", "站外道路", "街道", "道路", "小巷", "巷子", "山路",
          "村路", "公路", "途中"}},
        {"车站",
         "车站",
         {"汽车站", "火车站", "高铁站", "车站", "出站口", "候车厅", "站前", "站外", "车站广场"}},
        {"医院", "医院", {"医院", "病房", "诊室", "手术室"}},
        {"办公室", "办公室", {"办公室", "会议室"}},
        {"工厂", "工厂", {"工厂", "车间", "仓库"}},
        {"宿舍", "宿舍", {"宿舍", "寝室"}},
        {"广场", "广场", {"广场", "操场"}},
        {"宫殿", "宫殿", {"宫殿", "大殿", "宫门", "朝堂"}},
        {"客栈", "客栈", {"客栈", "酒楼", "茶馆", "饭店", "餐厅"}},
        {"城门", "城门", {"城门", "城楼"}},
        {"山林", "山林", {"山林", "森林", "树林", "林间"}},
        {"洞穴", "洞穴", {"洞府", "洞穴", "山洞"}},
        {"水边", "水边", {"河边", "湖边", "江边", "码头", "水岸"}},
        {"村口", "村口", {"村口", "村庄"}},
        {"屋顶", "屋顶", {"屋顶", "天台"}},
    };
    return vocabulary;
}

SceneTerms SceneVocabulary::_scene_terms(const Json& value) {
    std::string s = description(value);
    SceneTerms terms;
    for (const auto& category : _scene_vocabulary()) {
        for (const auto& alias : category.aliases) {
            if (text::contains(s, alias)) {
                terms.insert(category.key);
                // One alias is enough for a category, but the outer loop goes on, so 教室走廊 yields
                // both 教室 and 走廊.
                break;
            }
        }
    }
    // Infers a room from furniture when no alias names one. A bed or a desk lamp alone is not
    // enough: 床边的台灯 qualifies because it has both 床 and 台灯.
    if (!terms.count("房间")) {
        auto any_of = [&](std::initializer_list<const char*> words) {
            return std::any_of(words.begin(), words.end(),
                               [&](const char* w) { return text::contains(s, w); });
        };
        if ((text::contains(s, "床") && any_of({"书桌", "台灯", "床底", "衣柜", "窗"})) ||
            (text::contains(s, "台灯") && any_of({"关上门", "书桌", "窗外", "屋内", "室内"}))) {
            terms.insert("房间");
        }
    }
    return terms;
}

SceneTerms SceneVocabulary::_scene_landmarks(const Json& value) {
    std::string s = description(value);
    SceneTerms landmarks;
    for (const auto& word : LANDMARK_WORDS()) {
        if (text::contains(s, word)) {
            landmarks.insert(word);
        }
    }
    return landmarks;
}

SceneTerms SceneVocabulary::_scene_name_terms(const Json& asset) {
    // The image prompt is left out, so places that are merely described in it add no terms to the
    // name.
    return _scene_terms(Readers::_join_prompt({member(asset, "name"), member(asset, "consistency_anchor")}));
}

std::string SceneVocabulary::_scene_asset_text(const Json& asset) {
    // The tail is cut before joining. Cutting the joined text would also drop the consistency
    // anchor, which follows the prompt.
    std::string prompt = without_view_tail(description(member(asset, "image_prompt")));
    return Readers::_join_prompt({member(asset, "name"), prompt, member(asset, "consistency_anchor")});
}

// Tries four tests in turn and stops at the first that succeeds: containment with dwelling words
// unified, containment of the reduced texts, two generic names of one category, and shared
// character pairs.
bool SceneVocabulary::_location_text_matches(const Json& expected, const Json& actual) {
    std::string left = reduced(description(expected));
    std::string right = reduced(description(actual));
    // An empty string is contained in every string, so without this check a missing place would
    // match anything.
    if (left.empty() || right.empty()) {
        return false;
    }
    std::string left_home = residence_form(left);
    std::string right_home = residence_form(right);
    if (text::contains(left_home, right_home) || text::contains(right_home, left_home)) {
        return true;
    }
    // Still needed after the dwelling test, because replacement can hide a partial match: 出租屋 has
    // become 房间 there and no longer contains 出租.
    if (text::contains(left, right) || text::contains(right, left)) {
        return true;
    }
    // Category agreement counts only when both names are purely generic, as with 过道 and 走廊. A name
    // with its own detail, such as 三年级课室, does not match 教室 merely by sharing the category. The
    // texts are wrapped as objects because the alias test reads a name field.
    Json left_name = {{"name", left}};
    Json right_name = {{"name", right}};
    if (_scene_name_is_category_alias(left_name) && _scene_name_is_category_alias(right_name) &&
        count_shared(_scene_terms(left), _scene_terms(right)) > 0) {
        return true;
    }
    SceneTerms left_pairs = bigrams(left);
    SceneTerms right_pairs = bigrams(right);
    std::size_t shared = count_shared(left_pairs, right_pairs);
    std::size_t smaller = std::min(left_pairs.size(), right_pairs.size());
    // 青山镇老茶馆 has five pairs and 青山镇茶馆 has four; they share three, which is at least two and at
    // least half of four, so they match. The minimum of two keeps a single common pair such as 教室
    // from deciding.
    return shared >= 2 && static_cast<double>(shared) >= static_cast<double>(smaller) / 2.0;
}

long long SceneVocabulary::_physical_location_match_score(const Json& expected, const Json& asset) {
    std::string place = description(expected);
    std::string name = description(member(asset, "name"));
    if (place.empty() || name.empty()) {
        return -1000;
    }
    std::string place_key = _asset_name_key(place);
    std::string name_key = _asset_name_key(name);
    // Equal keys end the scoring before any penalty applies, so 旧教室 and 教室 give 1000.
    if (place_key == name_key) {
        return 1000;
    }
    SceneTerms expected_terms = _scene_terms(place);
    SceneTerms candidate_terms = _scene_name_terms(asset);
    std::size_t shared = count_shared(expected_terms, candidate_terms);
    // Expected categories the asset lacks cost points, while extra ones on the asset cost nothing.
    // For 教室 and 走廊 against an asset with only 教室 this is 120 - 80 = 40. The unsigned subtraction
    // cannot wrap, since the shared count never exceeds the expected count.
    long long score =
        120 * static_cast<long long>(shared) - 80 * static_cast<long long>(expected_terms.size() - shared);
    score += 3 * static_cast<long long>(
                     count_shared(_scene_landmarks(place), _scene_landmarks(_scene_asset_text(asset))));
    if (text::contains(place_key, name_key) || text::contains(name_key, place_key)) {
        score += 45;
    }
    // The penalty outweighs one shared category plus the containment bonus. 教室 against an asset
    // named 教室门外 with no anchor gets 120 + 45 - 180 = -15.
    if (has_outside_marker(place) != has_outside_marker(name)) {
        score -= 180;
    }
    return score;
}

long long SceneVocabulary::_scene_match_score(const Json& context, const Json& asset) {
    std::string context_text = description(context);
    std::string name = description(member(asset, "name"));
    if (!name.empty() && text::contains(context_text, name)) {
        return 100;
    }
    std::string asset_text = _scene_asset_text(asset);
    std::size_t shared_terms = count_shared(_scene_terms(context_text), _scene_terms(asset_text));
    // Landmarks count only once a category is shared, so common furniture alone never relates two
    // places.
    if (shared_terms == 0) {
        return 0;
    }
    std::size_t shared_landmarks = count_shared(_scene_landmarks(context_text), _scene_landmarks(asset_text));
    return 10 * static_cast<long long>(shared_terms) + 2 * static_cast<long long>(shared_landmarks);
}

Json SceneVocabulary::_scene_mentions(const Json& unit) {
    Json mentions = Json::array();
    const Json& segments = member(unit, "segments");
    if (!segments.is_array()) {
        return mentions;
    }
    SceneTerms mentioned;
    // The index is the position in the raw array, so skipped entries that are not objects still
    // count towards segment_index.
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const Json& segment = segments[index];
        if (!segment.is_object()) {
            continue;
        }
        std::string context = description(member(segment, "image"));
        SceneTerms terms = _scene_terms(context);
        // Beside the school gate the road is the gate's own forecourt, not a separate street scene.
        if (terms.count("校门")) {
            terms.erase("街道");
        }
        for (const auto& category : _scene_vocabulary()) {
            // The insert succeeds only the first time a key is seen, so later segments add nothing
            // for it. A 街道 erased beside the school gate was never inserted and can still be
            // reported by a later segment.
            if (terms.count(category.key) && mentioned.insert(category.key).second) {
                mentions.push_back(Json{{"key", category.key},
                                        {"name", category.label},
                                        {"context", context},
                                        {"segment_index", index}});
            }
        }
    }
    return mentions;
}

// One category must account for the whole name. 教室走廊 leaves 走廊 under one category and 教室 under the
// other, so it is not generic.
bool SceneVocabulary::_scene_name_is_category_alias(const Json& asset) {
    std::string name = description(member(asset, "name"));
    if (name.empty()) {
        return false;
    }
    static const text::Regex marks("[\\s、，,。；;：:（）()\\-—_]");
    SceneTerms terms = _scene_name_terms(asset);
    for (const auto& category : _scene_vocabulary()) {
        if (!terms.count(category.key)) {
            continue;
        }
        std::vector<std::string> aliases = category.aliases;
        // Longer aliases must be removed first. In table order 车站 would be taken out of 车站广场 and
        // leave 广场 behind. The sort works on a copy because the table is shared.
        std::stable_sort(aliases.begin(), aliases.end(), [](const std::string& a, const std::string& b) {
            return text::length(a) > text::length(b);
        });
        std::string rest = name;
        for (const auto& alias : aliases) {
            rest = text::replace_all(rest, alias, "");
        }
        // Separators between aliases do not count as content: 教室、课室 leaves only the mark and is
        // accepted.
        if (marks.sub(rest, "").empty()) {
            return true;
        }
    }
    return false;
}

std::string SceneVocabulary::_asset_name_key(const Json& value) {
    std::u32string key = text::to_u32(reduced(Readers::_as_text(value)));
    for (const char* prefix : {"一只", "一个", "一台", "一部", "旧", "老式"}) {
        std::u32string p = text::to_u32(prefix);
        // Each prefix is tried once, in list order, and at least two characters must remain. 一个旧箱子
        // loses 一个 and then 旧, while 旧门 keeps its 旧.
        if (key.starts_with(p) && key.size() >= p.size() + 2) {
            key.erase(0, p.size());
        }
    }
    std::string out = text::to_utf8(key);
    // Containers get one word wherever they stand in the text, so 纸箱子, 纸盒子 and 纸箱 all end as 纸盒.
    out = text::replace_all(out, "箱子", "盒");
    out = text::replace_all(out, "盒子", "盒");
    return text::replace_all(out, "箱", "盒");
}

std::string SceneVocabulary::_unit_picture_key(const Json& unit) {
    std::vector<std::string> parts;
    const Json& segments = member(unit, "segments");
    if (segments.is_array()) {
        for (const auto& segment : segments) {
            for (const char* key : {"image", "action", "performance"}) {
                parts.push_back(description(member(segment, key)));
            }
        }
    }
    // Uses the same key function as asset names, so a name key can be searched for in the result
    // by substring. The joining blanks vanish in the reduction.
    return _asset_name_key(Json(text::join(parts, " ")));
}

std::set<std::string> SceneVocabulary::_asset_visual_aliases(const Json& binding) {
    std::set<std::string> keys;
    if (!is_asset_type(binding, "PROP")) {
        return keys;
    }
    std::vector<std::string> aliases;
    for (const char* field : {"visual_aliases", "aliases", "asset_aliases"}) {
        // The first field with entries wins; the lists are not merged. The name is added
        // afterwards in any case.
        aliases = Readers::_string_list(member(binding, field));
        if (!aliases.empty()) {
            break;
        }
    }
    aliases.push_back(text_of(member(binding, "name")));
    for (const auto& alias : aliases) {
        std::string key = _asset_name_key(Json(alias));
        // An empty key would be found in every picture text, so names made only of punctuation are
        // dropped.
        if (!key.empty()) {
            keys.insert(std::move(key));
        }
    }
    return keys;
}

} // namespace zorvan::storyboard
