/*
 * Judges one storyboard unit held as JSON and writes the verdicts back into it. The refresh pass
 * first settles the audio constraints, then derives the flags under "checks" from shots and asset
 * bindings, and ends by renewing the copy prompt; the validating pass reads those stored flags and
 * throws on the first one that fails, so it belongs after the refresh. Two annotating passes only
 * add advice: the density pass writes a list that the quality pass quotes, so density goes first.
 * The helpers hand out pointers into the unit, which hold only until members are added to it.
 */
#include "services/storyboard/units/unit_checks.h"

#include "core/errors.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/character_states.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/prompts/english_prompt.h"
#include "services/storyboard/prompts/spoken_text.h"
#include "services/storyboard/prompts/video_prompt.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/scene_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace zorvan::storyboard {

namespace {

// Collects the object entries of a list member as pointers into the unit, so nothing is copied. A
// missing or non-list member gives an empty result, and entries that are not objects are skipped,
// so a position here can differ from the position in the stored list. The pointers must not be
// used after the unit has been given new members.
std::vector<const Json*> mappings(const Json& unit, std::string_view key) {
    std::vector<const Json*> entries;
    const Json& list = member(unit, key);
    if (list.is_array()) {
        for (const auto& entry : list) {
            if (entry.is_object()) {
                entries.push_back(&entry);
            }
        }
    }
    return entries;
}

// Creates "checks" when it is missing and replaces it when it is not an object, so callers can
// assign keys at once. Creating it adds a member to the unit, which can move the others: take
// pointers and references into the unit again after this call.
Json& checks_of(Json& unit) {
    Json& checks = unit["checks"];
    if (!checks.is_object()) {
        checks = Json::object();
    }
    return checks;
}

// The duration the timeline is measured against: duration_seconds, 10 when missing.
Json timeline_duration(const Json& unit) {
    const Json& duration = member(unit, "duration_seconds");
    return py::is_falsy(duration) ? Json(WorkspaceRecords::DEFAULT_DURATION_SECONDS) : duration;
}

// Reads a time leniently: null, booleans, unreadable values, infinities and NaN all become 0, so
// the duration arithmetic works on finite numbers.
double seconds_or_zero(const Json& value) {
    if (value.is_null() || value.is_boolean()) {
        return 0.0;
    }
    auto number = py::read_float(value);
    return number && std::isfinite(*number) ? *number : 0.0;
}

std::size_t count_matches(const text::Regex& pattern, std::string_view s) {
    return s.empty() ? 0 : pattern.find_all(s).size();
}

// Counts occurrences that do not overlap, since each search resumes after the whole needle. The
// needle must not be empty, because the search position would then never advance.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Present and empty-like means off; absent means on.
bool used_in_video(const Json& binding) {
    auto flag = binding.find("use_in_video");
    return flag == binding.end() || !py::is_falsy(*flag);
}

// The spoken parts of a unit: per shot and audio clause, the words after a speech label.
std::vector<std::string> spoken_parts(const std::vector<const Json*>& segments) {
    // The audio text is a row of clauses parted by semicolons, in full or half width, and each
    // clause is searched for its own label.
    static const text::Regex clause_cut("[；;]");
    // Accepts the two narration labels, or a run of CJK characters that ends in a speaking verb
    // right before the colon. 林舟说：“走吧” yields 走吧, while 林舟：走吧 yields nothing because no verb
    // introduces the words.
    static const text::Regex label("(?:旁白(?:（V\\.O\\.）)?|画外音|(?=[\\x{4E00}-\\x{9FFF}]{2,8}\\s*[：:])"
                                   "[\\x{4E00}-\\x{9FFF}]*?(?:说道|说|低声读|念出|声音传来))\\s*[：:]\\s*");
    std::vector<std::string> parts;
    for (const Json* segment : segments) {
        for (const auto& clause : clause_cut.split(text_of(member(*segment, "audio")))) {
            if (auto found = label.search(clause)) {
                // Takes all that follows the first label up to the end of the clause, so a second
                // label inside the same clause stays part of the spoken text.
                parts.push_back(text::strip_chars(clause.substr(found->groups[0].byte_end), "“”\"", true));
            }
        }
    }
    return parts;
}

// The density counts of one shot.
struct Density {
    // Connectors, clauses and verbs are counted in the action text; cuts come from the camera
    // text.
    std::size_t connectors = 0;
    std::size_t clauses = 0;
    std::size_t verbs = 0;
    std::size_t cuts = 0;
    bool scene_change = false;
};

// Measures how much a shot tries to tell by counting fixed Chinese words and phrases; matches do
// not overlap. For 他起身。他开门。 it finds two clauses and two verbs, 起身 and 开门, and no connector.
Density density_of(const Json& segment) {
    // One left-to-right scan per list, so 紧接着 counts once and 画面切到 once.
    static const text::Regex connectors(
        "然后|随后|紧接着|接着|之后|再度|转而|同时|并且|画面切|切到|切回|最后");
    static const text::Regex clause_cut("[。！？；;]");
    // The scan takes the first alternative that fits and moves past it, so 站起身 counts once, as 站起,
    // and not again as 起身.
    static const text::Regex verbs(
        "走|跑|转身|回头|抬手|伸手|拿|取|抓|放|推|拉|开门|关门|坐下|站起|弯腰|起身|解锁|拨号|"
        "发送|点击|砸|摔|碎裂|后退|躲开|倒地|起跳|挥|攻击|拥抱|亲吻|哭|喊");
    static const text::Regex cuts("切至|切到|切回|正反打|再回|画面切");
    std::string action = text_of(member(segment, "action"));
    Density d;
    d.connectors = count_matches(connectors, action);
    for (const auto& piece : clause_cut.split(action)) {
        // The text after a closing full stop is an empty piece and must not count as a clause.
        if (!text::is_blank(piece)) {
            ++d.clauses;
        }
    }
    d.verbs = count_matches(verbs, action);
    d.cuts = count_matches(cuts, text_of(member(segment, "camera")));
    d.scene_change = !text_of(member(segment, "scene_transition")).empty();
    return d;
}

// Gathers advisories with at most one entry per code: the first message for a code is kept and
// later ones are dropped, so callers may report the same finding from several shots or bindings. A
// finding that should appear once per shot needs the shot number in its code.
class Advisories {
public:
    void add(const std::string& code, const std::string& message) {
        if (std::find(codes_.begin(), codes_.end(), code) != codes_.end()) {
            return;
        }
        codes_.push_back(code);
        list_.push_back(Json{{"code", code},
                             {"message", message},
                             {"scope", WorkspaceRecords::_quality_advisory_scope(code)}});
    }
    // Moves the list out, so this is the last use of the collector.
    Json take() { return std::move(list_); }

private:
    std::vector<std::string> codes_;
    Json list_ = Json::array();
};

} // namespace

// ---- checks -------------------------------------------------------------------------------------

namespace {

// A status as the checks compare it: its text trimmed, in capitals (a stored status mostly is so already).
std::string status_of(const Json& value) {
    if (value.is_string()) {
        // A stored text made up only of capitals, digits and underscores is already in its final
        // form and skips the general conversion. An empty text also returns here, unchanged.
        const std::string& text = value.get_ref<const std::string&>();
        if (std::all_of(text.begin(), text.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
            })) {
            return text;
        }
    }
    return upper_of(value);
}

// The value's description text is not blank (a text is read without a copy).
bool has_text(const Json& value) {
    return value.is_string() ? !text::is_blank(value.get_ref<const std::string&>())
                             : !text::is_blank(text_of(value));
}

} // namespace

// Reduces one binding to three facts: whether it needs a reference picture, whether that picture
// is prepared, and whether it is bound. An asset that needs none passes both tests. SKIPPED also
// satisfies both, whereas BOUND alone does not make a binding prepared: with a blank image prompt
// it is bound but unprepared.
UnitChecks::PictureFacts UnitChecks::_picture_facts(const Json& binding) {
    if (!Readers::_asset_requires_reference(binding)) {
        return {false, true, true};
    }
    const std::string status = status_of(member(binding, "preparation_status"));
    return {true, status == "SKIPPED" || has_text(member(binding, "image_prompt")),
            status == "BOUND" || status == "SKIPPED"};
}

// Combines the facts so that one failing binding turns the result false. With no bindings, "bound"
// is true and "prepared" rests on the two stored flags alone.
std::pair<bool, bool> UnitChecks::_picture_check_values(const Json& checks,
                                                        const std::vector<PictureFacts>& bindings) {
    bool prepared = true;
    bool bound = true;
    for (const PictureFacts& facts : bindings) {
        prepared = prepared && facts.prepared;
        bound = bound && facts.bound;
    }
    // Both flags must already be in the checks; a missing one reads as not true and makes the
    // pictures count as unprepared.
    return {member(checks, "locations_extracted") == true &&
                member(checks, "character_states_separated") == true && prepared,
            bound};
}

// Recomputes only the two picture flags, from the given bindings and the flags already stored. The
// location and character state flags must therefore be up to date before this is called.
void UnitChecks::_refresh_picture_checks(Json& checks, const std::vector<const Json*>& bindings) {
    std::vector<PictureFacts> facts;
    facts.reserve(bindings.size());
    for (const Json* binding : bindings) {
        facts.push_back(_picture_facts(*binding));
    }
    const auto [prepared, bound] = _picture_check_values(checks, facts);
    checks["assets_prepared"] = prepared;
    checks["assets_bound"] = bound;
}

void UnitChecks::_refresh_unit_checks(Json& unit) {
    if (!unit.is_object()) {
        return;
    }
    // Runs before any pointer is taken, because it is handed the unit to change and the flags
    // below should describe the result.
    AssetPrompts::_enforce_unit_audio_constraints(unit);
    const std::vector<const Json*> segments = mappings(unit, "segments");
    const std::vector<const Json*> bindings = mappings(unit, "asset_bindings");

    // Both sets hold asset ids, which is what lets a master be matched with its state version: the
    // two bindings share one id.
    std::set<std::string> masters, states;
    bool has_location = false;
    for (const Json* binding : bindings) {
        std::string type = upper_of(member(*binding, "asset_type"));
        std::string role = upper_of(member(*binding, "asset_role"));
        std::string id = trimmed(member(*binding, "asset_id"));
        std::string state = trimmed(member(*binding, "state_name"));
        has_location = has_location || type == "LOCATION";
        if (role == "CHARACTER_MASTER") {
            masters.insert(id);
        } else if (type == "CHARACTER" && !state.empty() && state != "人物母版" && state != "五官身份母版") {
            states.insert(id);
        }
    }
    // Each character the script shows must have a state version among the bindings. Without such a
    // list nothing is demanded and the flag stays true.
    bool visible_bound = true;
    const Json& visible = member(unit, "script_visible_character_ids");
    if (visible.is_array()) {
        for (const auto& id : visible) {
            visible_bound = visible_bound && states.count(trimmed(id)) > 0;
        }
    }
    // Separation asks for more than visibility: each master must have a state version too. With a
    // master C1 and no state binding for C1 the flag is false, even if the script's visible list
    // does not name C1.
    bool separated = visible_bound && std::all_of(masters.begin(), masters.end(), [&](const std::string& id) {
                         return states.count(id) > 0;
                     });
    bool links = SceneBinding::_scene_links_complete(unit);
    // A unit without shots has no scene links to judge, so a bound location is enough; once there
    // are shots, their links decide.
    bool locations = segments.empty() ? has_location : links;
    const Json& warnings = member(unit, "step7_warnings");
    const bool scope_warning = warnings.is_array() && !warnings.empty();

    // What was needed from the unit's other members has been read into plain values by now, as
    // this call may move them.
    Json& checks = checks_of(unit);
    checks["source_checked"] = true;
    checks["script_checked"] = true;
    checks["continuity_checked"] = !text::is_blank(text_of(member(unit, "opening_continuity"))) &&
                                   !text::is_blank(text_of(member(unit, "ending_continuity")));
    checks["unit_structure_valid"] =
        Readers::_segments_timeline_valid(member(unit, "segments"), timeline_duration(unit));
    checks["locations_extracted"] = locations;
    checks["scene_links_complete"] = links;
    checks["character_states_separated"] = separated;
    checks["visible_characters_bound"] = visible_bound;
    // The two picture checks keep their places among the others and are set below.
    checks["assets_prepared"] = false;
    checks["assets_bound"] = false;
    checks["scene_scope_warning"] = scope_warning;
    // The bindings are found again: adding the checks to the unit may have moved its members.
    _refresh_picture_checks(checks, mappings(unit, "asset_bindings"));
    CopyPrompt::_refresh_copy_prompt(unit);
}

// Throws a ValueError at the first failed condition, so only one problem is reported at a time.
// The timeline is measured afresh; the other conditions trust the stored flags, which must have
// been refreshed after the last change to the unit.
void UnitChecks::_validate_step7_unit_quality(const Json& unit) {
    if (!Readers::_segments_timeline_valid(member(unit, "segments"), timeline_duration(unit))) {
        throw ValueError("分镜时间轴不连续或存在倒序，系统将只重做本单元。");
    }
    const Json& checks = member(unit, "checks");
    // Tells a flag that was judged and failed from one that was never set: an absent flag passes,
    // a present one must be exactly true. The flags for scene binding and state context are not
    // set by _refresh_unit_checks, so they may well be absent.
    auto present_and_untrue = [&](std::string_view key) {
        return checks.is_object() && checks.contains(key) && checks.at(std::string(key)) != Json(true);
    };
    // Stricter than the conditions that follow: a missing flag, or a missing checks object, fails
    // as well.
    if (member(checks, "scene_links_complete") != Json(true)) {
        throw ValueError("分镜中有镜头段没有绑定当前实际场景，系统将只重做本单元。");
    }
    if (present_and_untrue("scene_binding_matches_script")) {
        throw ValueError("分镜物理场景与第5步节拍不一致，系统将只重做本单元。");
    }
    if (present_and_untrue("character_state_context_valid")) {
        throw ValueError("当前出镜人物缺少与剧本时间匹配的状态版。");
    }
    if (present_and_untrue("visible_characters_bound")) {
        throw ValueError("第5步现场人物未完整绑定参考图，系统将只重做本单元。");
    }
}

// ---- narrative density --------------------------------------------------------------------------

Json& UnitChecks::_annotate_narrative_density(Json& unit) {
    if (!unit.is_object()) {
        return unit;
    }
    Json advisories = Json::array();
    auto segments = unit.find("segments");
    if (segments != unit.end() && segments->is_array()) {
        // Goes by the stored list, including entries that are not objects, so the number in the
        // message is the shot's real position.
        for (std::size_t s = 0; s < segments->size(); ++s) {
            Json& segment = (*segments)[s];
            if (!segment.is_object()) {
                continue;
            }
            // A warning from an earlier run would otherwise stay on a shot that has since been
            // thinned out.
            segment.erase("narrative_density_warning");
            // An end before the start gives 0 instead of a negative length, which lands the shot
            // in the shortest band.
            double duration = std::max(0.0, seconds_or_zero(member(segment, "end_sec")) -
                                                seconds_or_zero(member(segment, "start_sec")));
            Density d = density_of(segment);
            bool overloaded = false;
            // The band is chosen from the unrounded length. Two connectors are too many in a shot
            // of 9 seconds or more and in one under 4, but a shot of 6 seconds is only flagged
            // from three. Verbs and camera cuts play no part in the longest band, clauses and
            // scene changes only there.
            if (duration >= 9.0) {
                overloaded = d.connectors >= 2 || d.clauses >= 5 || (d.scene_change && d.connectors >= 1);
            } else if (duration >= 4.0) {
                overloaded = d.connectors >= 3 || d.cuts >= 2 || d.verbs >= 7;
            } else {
                overloaded = d.cuts >= 2 || d.connectors >= 2 || d.verbs >= 5;
            }
            if (!overloaded) {
                continue;
            }
            // Rounded to a tenth so that the noise of end minus start never reaches the text.
            std::string warning = fmt::format(
                "镜头{}（{:g}秒）叙事信息较密，建议在不改变本单元时长和生成次数的前提下压缩动作表达。", s + 1,
                py::round_digits(duration, 1));
            segment["narrative_density_warning"] = warning;
            advisories.push_back(std::move(warning));
        }
    }
    bool ok = advisories.empty();
    unit["narrative_density_advisories"] = std::move(advisories);
    checks_of(unit)["narrative_density_ok"] = ok;
    return unit;
}

// ---- quality advisories -------------------------------------------------------------------------

Json& UnitChecks::_annotate_unit_quality_advisories(Json& unit, const Json& script,
                                                    const Json& coverage_item) {
    static const text::Regex clause_cut("[；;]");
    static const text::Regex presence("\\b(?:sit|sits|seated|stand|stands|visible)\\b");
    static const text::Regex empty_word("\\bempty\\b");
    // Each entry is one kind of camera movement with its synonyms. The patterns are in lower case
    // and are matched against lowered text.
    static const std::vector<text::Regex> camera_families = [] {
        std::vector<text::Regex> families;
        for (const char* family :
             {"\\b(?:fixed|locked[- ]?off|static)\\b", "\\b(?:push|dolly in|zoom in)\\b",
              "\\b(?:lateral|drift|pan|slide)\\b", "\\b(?:follow|tracking|track with)\\b",
              "\\b(?:orbit|arc)\\b", "\\b(?:reverse shot|shot-reverse-shot)\\b"}) {
            families.emplace_back(family);
        }
        return families;
    }();
    if (!unit.is_object()) {
        return unit;
    }
    const std::vector<const Json*> segments = mappings(unit, "segments");
    const std::vector<const Json*> bindings = mappings(unit, "asset_bindings");
    Advisories advisories;

    const Json& density = member(unit, "narrative_density_advisories");
    if (density.is_array() && !density.empty()) {
        // Only the first density warning is quoted; the full list stays on the unit.
        advisories.add("NARRATIVE_DENSITY", Readers::_as_text(density.front()));
    }
    if (_is_generic_unit_title(text_of(member(unit, "title")))) {
        advisories.add("GENERIC_UNIT_TITLE", "单元标题过于笼统，应根据核心事件生成便于管理的短标题。");
    }

    std::vector<Json> picture_parts;
    for (const Json* segment : segments) {
        picture_parts.push_back(member(*segment, "image"));
        picture_parts.push_back(member(*segment, "action"));
    }
    // The picture text is reduced by the same key function as the asset names, so that the two can
    // be compared by containment.
    const std::string picture_key =
        SceneVocabulary::_asset_name_key(Json(Readers::_join_prompt(picture_parts)));
    for (const Json* binding : bindings) {
        std::string type = upper_of(member(*binding, "asset_type"));
        if (type == "CHARACTER" && upper_of(member(*binding, "asset_role")) == "CHARACTER_STATE") {
            if (!CharacterStates::_character_state_name_is_reusable(member(*binding, "state_name"))) {
                advisories.add("CHARACTER_STATE_CONTAMINATED",
                               "人物状态名混入了场景或临时动作，应只保留年龄、服装、发型、伤势或形态。");
            }
            Json prompt(text_of(member(*binding, "image_prompt")));
            ClothingLayers layers = CharacterIdentity::_character_clothing_layer_hits(prompt);
            const std::string& prompt_text = prompt.get_ref<const std::string&>();
            // Counts two stock phrases together: three of each reach the limit of six and mark the
            // prompt as repetitive.
            bool repeated = count_of(prompt_text, "必须以") + count_of(prompt_text, "所有视角必须") >= 6;
            if (!CharacterIdentity::_character_clothing_is_paintable(prompt) || !layers.upper ||
                !layers.lower || !layers.feet || repeated) {
                advisories.add(
                    "CHARACTER_STATE_PROMPT_QUALITY",
                    "人物状态提示词重复或未把上衣、下装和鞋袜写到颜色与款式，需按当前时代与身份补全。");
            }
        } else if (type == "PROP") {
            std::set<std::string> keys = SceneVocabulary::_asset_visual_aliases(*binding);
            keys.insert(SceneVocabulary::_asset_name_key(member(*binding, "name")));
            bool visible = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
                // An empty key is contained in any text and would make the prop count as visible
                // everywhere.
                return !key.empty() && text::contains(picture_key, key);
            });
            std::string id = trimmed(member(*binding, "asset_id"));
            // A prop may be bound more than once. It is enough that one binding with the same id
            // is used in the video, so a disabled duplicate raises no advisory.
            bool enabled = std::any_of(bindings.begin(), bindings.end(), [&](const Json* other) {
                return upper_of(member(*other, "asset_type")) == "PROP" &&
                       trimmed(member(*other, "asset_id")) == id && used_in_video(*other);
            });
            if (visible && !enabled) {
                advisories.add("VISIBLE_PROP_DISABLED", "画面中清晰出现的道具未启用为视频参考图。");
            }
        }
    }

    std::vector<std::pair<std::string, std::string>> places; // (id, name key) of locations in the video
    for (const Json* binding : bindings) {
        if (upper_of(member(*binding, "asset_type")) == "LOCATION" && used_in_video(*binding)) {
            places.emplace_back(trimmed(member(*binding, "asset_id")),
                                SceneVocabulary::_asset_name_key(member(*binding, "name")));
        }
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
        for (std::size_t j = i + 1; j < places.size(); ++j) {
            // Reports different ids that share a name key. The same id bound twice is one place,
            // and two empty names prove nothing.
            if (places[i].first != places[j].first && !places[i].second.empty() &&
                places[i].second == places[j].second) {
                advisories.add("DUPLICATE_SCENE_ALIAS",
                               "同一单元内存在可能指向同一物理空间的重复场景名，需合并或明确转场。");
            }
        }
    }

    for (const Json* segment : segments) {
        std::string audio = text_of(member(*segment, "audio"));
        // The ambient sound is taken to be the part before the first full-width semicolon. Without
        // one, find returns npos and the minimum keeps the whole text.
        std::string ambient = audio.substr(0, std::min(audio.size(), audio.find("；")));
        SceneTerms scene_terms = SceneVocabulary::_scene_terms(member(*segment, "scene_name"));
        SceneTerms audio_terms = SceneVocabulary::_scene_terms(Json(ambient));
        bool disjoint = std::none_of(scene_terms.begin(), scene_terms.end(),
                                     [&](const std::string& term) { return audio_terms.count(term) > 0; });
        // A mismatch needs place terms on both sides with none in common. If either side names no
        // place there is nothing to contradict.
        if (!scene_terms.empty() && !audio_terms.empty() && disjoint) {
            advisories.add("SCENE_AUDIO_MISMATCH",
                           "镜头场景与环境声指向不同的物理空间，需统一画面、场景绑定和声音。");
        }
    }

    std::vector<std::string> spoken;
    for (const auto& part : spoken_parts(segments)) {
        // Reduced to word characters so that differing punctuation does not hide a repetition. The
        // result is used again for the check against the script.
        spoken.push_back(word_characters(part));
    }
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        for (std::size_t j = i + 1; j < spoken.size(); ++j) {
            const std::string& a = spoken[i];
            const std::string& b = spoken[j];
            // Containment either way counts as repetition, so a line of 9 characters found inside
            // one of 12 is reported. The minimum of 8 lets short replies recur.
            if (text::length(a) >= 8 && text::length(b) >= 8 &&
                (text::contains(a, b) || text::contains(b, a))) {
                advisories.add("DUPLICATE_SPOKEN_CONTENT",
                               "同一信息在本单元被不同声音或旁白重复表达，需保留定稿剧本指定的唯一表达。");
            }
        }
    }

    if (UnitRequestRules::_is_h3_en(Readers::_as_text(member(unit, "prompt_variant")))) {
        auto seconds = py::read_int(member(unit, "duration_seconds"));
        // These checks assume 15 seconds when the duration is missing, unreadable or 0, unlike the
        // timeline default used above.
        double duration = !seconds || *seconds == 0 ? 15.0 : static_cast<double>(*seconds);
        // The windows are keyed by position in the list passed in, so it is built from the same
        // filtered shots that the loop below counts.
        Json listed = Json::array();
        for (const Json* segment : segments) {
            listed.push_back(*segment);
        }
        SpeechWindows windows = EnglishPrompt::_h3_audio_windows(listed, duration);
        for (std::size_t n = 0; n < segments.size(); ++n) {
            const Json& audio = member(*segments[n], "audio");
            std::string payload = SpokenText::_h3_segment_spoken_payload(audio);
            if (payload.empty()) {
                continue;
            }
            auto window = windows.find(n);
            // A shot that speaks but was given no window has no time at all, and its kind is then
            // read from the audio itself.
            double available = window == windows.end() ? 0.0 : window->second.available;
            std::string kind =
                window == windows.end() ? SpokenText::_h3_segment_speech_kind(audio) : window->second.kind;
            // Dialogue needs half a second on top of the speaking time. Words of 4.0 seconds
            // spoken as dialogue need 4.5: with 4.25 available the gap of 0.25 is still tolerated,
            // with 4.2 it is reported.
            double required =
                SpokenText::_h3_spoken_seconds(Json(payload)) + (kind == "dialogue" ? 0.5 : 0.0);
            if (required - available > 0.25) {
                advisories.add(
                    fmt::format("H3_SPEECH_OVER_CAPACITY_{}", n + 1),
                    fmt::format("第{}段口播约需{:.1f}秒，但{}仅有{:.1f}秒；应缩短口播或重新分配段时长。",
                                n + 1, required, kind == "dialogue" ? "本表演段" : "本单元可用音轨",
                                available));
            }
        }
        for (std::size_t n = 0; n < segments.size(); ++n) {
            std::string shown = text::to_lower(text_of(member(*segments[n], "image")) + " " +
                                               text_of(member(*segments[n], "action")));
            // The words are matched whole, in lowered text: a person in the image or action
            // contradicts a performance that calls the shot empty.
            if (presence.contains_in(shown) &&
                empty_word.contains_in(text::to_lower(text_of(member(*segments[n], "performance"))))) {
                advisories.add(
                    fmt::format("H3_INTERNAL_STATE_CONFLICT_{}", n + 1),
                    fmt::format("第{}段画面/动作写有人物在场，但表演又要求空镜，内部状态互相冲突。", n + 1));
            }
        }
        std::set<std::string> scenes;
        std::vector<std::string> cameras;
        for (const Json* segment : segments) {
            // The id identifies the place and the name stands in when there is none. Shots with
            // neither are not counted, so the set can stay empty, which is treated below like a
            // single place.
            std::string scene = trimmed(member(*segment, "scene_id"));
            if (scene.empty()) {
                scene = trimmed(member(*segment, "scene_name"));
            }
            if (!scene.empty()) {
                scenes.insert(scene);
            }
            cameras.push_back(text_of(member(*segment, "camera")));
        }
        // Joined by line breaks so that a phrase such as "dolly in" cannot arise from the end of
        // one shot and the start of the next.
        std::string camera_text = text::to_lower(text::join(cameras, "\n"));
        // Counts kinds of movement, not mentions: "static", "slow push" and "tracking" in three
        // shots make three families, while "pan" and "slide" together make one.
        auto families =
            std::count_if(camera_families.begin(), camera_families.end(),
                          [&](const text::Regex& family) { return family.contains_in(camera_text); });
        if (scenes.size() <= 1 && families >= 3) {
            advisories.add("H3_CAMERA_PATH_OVERLOAD",
                           "同一地点的15秒单元叠加了三类以上运镜，H3容易重建空间；应保留一条主运镜，"
                           "其他段只轻微重构图。");
        }
    }

    // Both inputs are needed to know what may be said; without either of them, speech is not
    // compared with the script.
    if (!script.is_null() && !coverage_item.is_null()) {
        std::vector<std::string> authorised;
        const Json ledger = ScriptLedger::_script_beat_ledger(script);
        for (const auto& id :
             ScriptLedger::_normalize_source_beat_ids(member(coverage_item, "source_beat_ids"))) {
            for (const auto& row : ledger) {
                if (trimmed(member(row, "beat_id")) != id) {
                    continue;
                }
                // A line that reduces to nothing would be contained in every part.
                std::string line = word_characters(trimmed(member(row, "content")));
                if (ScriptLedger::_is_spoken_beat_type(member(row, "type")) && !line.empty()) {
                    authorised.push_back(std::move(line));
                }
                // The first ledger row with the id settles it, whether or not it holds speech;
                // later rows with the same id are ignored.
                break;
            }
        }
        for (const auto& part : spoken) {
            // Parts of one or two characters are too short to tell a scripted line from an
            // invented one.
            if (text::length(part) < 3) {
                continue;
            }
            bool licensed = std::any_of(authorised.begin(), authorised.end(), [&](const std::string& line) {
                // Either direction licenses the part: it may be a fragment of a scripted line, or
                // a scripted line may sit inside it. If the plan item has no spoken beats, any
                // longer part is reported.
                return text::contains(line, part) || text::contains(part, line);
            });
            if (!licensed) {
                advisories.add("UNSCRIPTED_SPEECH",
                               "分镜把动作或信件内容擅自改成人物朗读/新增台词，需恢复为定稿剧本的声音类型。");
            }
        }
    }

    Json list = advisories.take();
    bool ok = list.empty();
    // From here on the unit gains members, so the pointers to shots and bindings taken above must
    // no longer be used.
    unit["unit_quality_advisories"] = std::move(list);
    checks_of(unit)["unit_quality_ok"] = ok;
    return unit;
}

// A title is generic when it is blank or is nothing but a shot number, such as 镜头 3 or 第3镜. The
// whole title must match, so 雨夜镜头3 is accepted.
bool UnitChecks::_is_generic_unit_title(std::string_view title) {
    static const text::Regex shot_number("第?镜头?\\s*\\d+|第?\\d+镜");
    std::string t = text::trim(title);
    return t.empty() || shot_number.fullmatch(t).has_value();
}

} // namespace zorvan::storyboard
