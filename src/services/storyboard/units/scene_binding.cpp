/*
 * Ties each shot of a storyboard unit to a location the script supports and checks that the tie
 * holds. Scope normalization gathers the candidate bindings from the scenes named by the coverage
 * item, chooses one per shot, rewrites words for other scenes' places and drops unused locations.
 * When the script's beats settle every shot, it leaves scene_binding_authority on the unit. The
 * completeness test and the validator read that mark and take a different path with it, so
 * normalization has to run before them for it to count. The step-7 variant records a failed
 * validation on the unit instead of throwing.
 */
#include "services/storyboard/units/scene_binding.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/scene_vocabulary.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace zorvan::storyboard {

namespace {

constexpr std::string_view ONE_OFF_STATE = "本镜一次性场景";
constexpr std::string_view ONE_OFF_REASON = "第5步剧本节拍明确存在，但无需建立长期场景资产";
constexpr std::string_view UNMATCHED_SCENE = "场景未匹配本地资产卡，保留为临时场景";
constexpr std::string_view REPAIR_MESSAGE = "已按第5步节拍把画面中的引用或未来地点改回当前物理场景：";

std::string id_of(const Json& binding) {
    return trimmed(member(binding, "asset_id"));
}

bool is_location(const Json& binding) {
    return binding.is_object() && text::to_upper(trimmed(member(binding, "asset_type"))) == "LOCATION";
}

// An empty set shares nothing, so text without known scene words never matches through this test.
bool shares_term(const SceneTerms& a, const SceneTerms& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& term) { return b.count(term) > 0; });
}

// The mark holds a ledger version, not a flag: a unit marked under another version reads as
// unbound and goes through the word-based checks again.
bool is_ledger_bound(const Json& unit) {
    return trimmed(member(unit, "scene_binding_authority")) == WorkspaceRecords::COVERAGE_BEAT_LEDGER_VERSION;
}

std::string picture_of(const Json& segment) {
    return Readers::_join_prompt({member(segment, "image"), member(segment, "action")});
}

// A value that is not a list is replaced by one. Adding a new key can move the unit's other
// members, so iterators into the unit must be looked up again after this call.
void append_to_list(Json& unit, const char* key, const std::string& entry) {
    Json& list = unit[key];
    if (!list.is_array()) {
        list = Json::array();
    }
    list.push_back(entry);
}

// A lasting location asset, as opposed to a one-off or reference-only place.
bool is_durable(const Json& binding) {
    // Any single sign of a temporary place is enough to fail: the one-off id prefix, a NO_ASSET
    // decision, no need for a reference picture, or one of the two excluded roles. The result
    // carries the largest weight when bindings are ranked for a shot.
    std::string role = text::to_upper(trimmed(member(binding, "asset_role")));
    return !text::starts_with(id_of(binding), SceneBinding::ONE_OFF_LOCATION_PREFIX) &&
           text::to_upper(trimmed(member(binding, "decision"))) != "NO_ASSET" &&
           Readers::_asset_requires_reference(binding) && role != "SCENE_REFERENCE" &&
           role != "TEMPORARY_SCENE";
}

// The place name doubles as image prompt and consistency anchor, as nothing else is known about
// the place. The NO_ASSET decision makes is_durable false for it, so a matching lasting asset is
// preferred in the ranking.
Json one_off_location(const std::string& id, const std::string& name) {
    return Json{{"asset_id", id},
                {"asset_type", "LOCATION"},
                {"name", name},
                {"decision", "NO_ASSET"},
                {"state_name", std::string(ONE_OFF_STATE)},
                {"reason", std::string(ONE_OFF_REASON)},
                {"image_prompt", name},
                {"consistency_anchor", name},
                {"negative_prompt", ""},
                {"evidence_basis", "SCRIPT_EXPLICIT"},
                {"reference_no", 0},
                {"reference_image_path", ""},
                {"preparation_status", "NOT_REQUIRED"},
                {"requires_reference", false},
                {"use_in_video", true}};
}

// The script's facts that binding reads: the scenes of the item and the place of every beat.
struct ScriptScope {
    // The allowed list points into this object's own index, and is_allowed compares those
    // addresses. A copy of the struct would still point at the original's scenes, so build one per
    // call and pass it by reference.
    Json index;
    Json ledger;
    std::vector<const Json*> allowed;
    std::vector<long long> allowed_nos;
    std::map<std::string, std::string> beat_places;

    ScriptScope(const Json& script, const Json& coverage_item)
        : index(ScriptLedger::_script_scene_index(script)),
          ledger(ScriptLedger::_script_beat_ledger(script)) {
        // The order of the coverage item's normalized scene numbers is kept, and a number the
        // script does not have is dropped: 2 and 9 against scenes 1 to 3 leave only scene 2. The
        // first scene with a number stands for it.
        for (long long no :
             ScriptLedger::_normalize_source_scene_nos(member(coverage_item, "source_scene_nos"))) {
            for (const auto& scene : index) {
                if (py::read_int(member(scene, "scene_no")) == no) {
                    allowed.push_back(&scene);
                    allowed_nos.push_back(no);
                    break;
                }
            }
        }
        // If two rows carry the same beat id, the later row's place replaces the earlier one.
        for (const auto& row : ledger) {
            beat_places[trimmed(member(row, "beat_id"))] = trimmed(member(row, "physical_location"));
        }
    }

    // The test is by address, not by content, so the argument must be a reference to an element of
    // index; an equal copy would be reported as not allowed.
    bool is_allowed(const Json& scene) const {
        return std::find(allowed.begin(), allowed.end(), &scene) != allowed.end();
    }

    std::string allowed_text() const {
        std::vector<Json> parts;
        for (const Json* scene : allowed) {
            parts.push_back(member(*scene, "heading"));
            parts.push_back(member(*scene, "text"));
        }
        return Readers::_join_prompt(parts);
    }

    // The places of a segment's beats, distinct and non-empty, in the segment's beat order.
    std::vector<std::string> places_of(const Json& segment) const {
        std::vector<std::string> places;
        for (const auto& id : ScriptLedger::_normalize_source_beat_ids(member(segment, "source_beat_ids"))) {
            auto found = beat_places.find(id);
            if (found != beat_places.end() && !found->second.empty() &&
                std::find(places.begin(), places.end(), found->second) == places.end()) {
                places.push_back(found->second);
            }
        }
        return places;
    }

    std::string heading_of(const Json& scene) const {
        std::string heading = trimmed(member(scene, "heading"));
        return heading.empty() ? fmt::format("场景{}", Readers::_as_text(member(scene, "scene_no")))
                               : heading;
    }

    Json rows_of(const Json& scene) const {
        Json rows = Json::array();
        for (const auto& row : ledger) {
            if (member(row, "scene_no") == member(scene, "scene_no")) {
                rows.push_back(row);
            }
        }
        return rows;
    }
};

// Words in a shot's picture that name another scene's place, longest first.
std::vector<std::string> replacement_words(const std::string& expected,
                                           const std::vector<std::string>& other_places) {
    static const std::vector<std::string> residence = {"出租屋", "公寓",   "住所", "住处", "居所", "杂物间",
                                                       "储物间", "储藏室", "库房", "内室", "里屋"};
    // These words fit almost any place, the expected one included. Replacing them with a place
    // name would garble descriptions that are already right, so an alias found here is not used.
    static const std::vector<std::string> generic = {"一侧", "中央", "入口", "区域", "座位", "门口", "附近",
                                                     "室内", "屋内", "房间", "街道", "路上", "道路"};
    std::string expected_key = SceneVocabulary::_asset_name_key(Json(expected));
    std::vector<std::string> words;
    auto add = [&](const std::string& word) {
        if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
        }
    };
    for (const auto& place : other_places) {
        // Places are compared by name key, so another scene at the expected place contributes no
        // words even if the two spellings differ in a way the key ignores.
        if (SceneVocabulary::_asset_name_key(Json(place)) == expected_key) {
            continue;
        }
        add(place);
        // The picture may use only the telling part of a foreign place. With 旧书店 expected and 公寓楼道
        // elsewhere, both 公寓楼道 and 公寓 are collected. A word that the expected place contains as
        // well is left out, since it would not tell the two apart.
        for (const auto& word : residence) {
            if (text::contains(place, word) && !text::contains(expected, word)) {
                add(word);
            }
        }
        for (const auto& category : SceneVocabulary::_scene_vocabulary()) {
            for (const auto& alias : category.aliases) {
                // One-character aliases are skipped because they would also hit inside unrelated
                // words.
                if (text::length(alias) >= 2 && text::contains(place, alias) &&
                    !text::contains(expected, alias) &&
                    std::find(generic.begin(), generic.end(), alias) == generic.end()) {
                    add(alias);
                }
            }
        }
    }
    // The pattern tries its alternatives in this order at each position. With 公寓 ahead of 公寓楼道,
    // the picture text 公寓楼道 would turn into 旧书店楼道 instead of 旧书店.
    std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
        return text::length(a) > text::length(b);
    });
    return words;
}

// Every replacement word in the text becomes the place name, in one pass. Occurrences inside the place
// name or the expected location themselves are left alone: 旧书店 inside 旧书店阁楼 is not another scene.
std::string replace_places(const std::string& value, const std::vector<std::string>& words,
                           const std::string& place_name, const std::string& expected) {
    if (words.empty() || value.empty()) {
        return value;
    }
    std::vector<std::string> escaped;
    for (const auto& word : words) {
        escaped.push_back(text::Regex::escape(word));
    }
    text::Regex pattern(text::join(escaped, "|"));
    std::vector<std::pair<std::size_t, std::size_t>> protected_spans;
    for (const std::string* own : {&place_name, &expected}) {
        if (own->empty()) {
            continue;
        }
        // The search moves on by one byte, so overlapping occurrences are found too. The spans are
        // byte offsets, the same unit as the match positions they are compared with below.
        for (auto at = value.find(*own); at != std::string::npos; at = value.find(*own, at + 1)) {
            protected_spans.emplace_back(at, at + own->size());
        }
    }
    return pattern.sub(value, [&](const text::Match& m) {
        std::size_t start = m.groups[0].byte_start;
        std::size_t end = m.groups[0].byte_end;
        // Spans are half-open, and a partial overlap is enough to keep the word. For 旧书店阁楼 at
        // bytes 0 to 15, a match on 旧书店 at 0 to 9 overlaps and stays as written.
        bool inside = std::any_of(protected_spans.begin(), protected_spans.end(),
                                  [&](const auto& span) { return start < span.second && span.first < end; });
        return inside ? m.str() : place_name;
    });
}

std::vector<std::string> label_tokens(std::string_view s) {
    // A token is a whole run of two or more Chinese characters or of four or more Latin letters,
    // taken after lowercasing and removing whitespace. 旧书店 Room12 yields 旧书店 and room, while an id
    // such as LOC_001 yields nothing because loc is too short.
    static const text::Regex token("[\\x{4E00}-\\x{9FFF}]{2,}|[a-z]{4,}");
    std::vector<std::string> tokens;
    for (const auto& m : token.find_all(text::to_lower(text::whitespace_free_key(s)))) {
        tokens.push_back(m.str());
    }
    return tokens;
}

std::string reduced_text(std::string_view s) {
    return text::to_lower(text::whitespace_free_key(s));
}

} // namespace

// ---- single location ----------------------------------------------------------------------------

Json& SceneBinding::_assign_single_location_to_segments(Json& unit) {
    // Works in two steps. A shot whose scene_id is bound takes the binding's name, even over a
    // name it already has. Empty ids and names are then filled in, but only when the unit has
    // exactly one location id, as with two there would be no ground for choosing.
    if (!unit.is_object()) {
        return unit;
    }
    std::vector<std::string> order;
    std::map<std::string, const Json*> locations;
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            std::string id = is_location(binding) ? id_of(binding) : "";
            if (id.empty()) {
                continue;
            }
            // Bindings that repeat an id count as one location, so they do not block the
            // single-location fill; the last of them supplies the name.
            if (!locations.count(id)) {
                order.push_back(id);
            }
            locations[id] = &binding;
        }
    }
    auto segments = unit.find("segments");
    if (segments == unit.end() || !segments->is_array()) {
        return unit;
    }
    for (auto& segment : *segments) {
        if (!segment.is_object()) {
            continue;
        }
        auto found = locations.find(trimmed(member(segment, "scene_id")));
        if (found != locations.end()) {
            segment["scene_name"] = trimmed(member(*found->second, "name"));
        }
        if (order.size() == 1) {
            const Json& only = *locations.at(order.front());
            // Only an empty id is filled. An id that matches no binding is left for the later
            // checks to judge.
            if (trimmed(member(segment, "scene_id")).empty()) {
                segment["scene_id"] = order.front();
            }
            if (text_of(member(segment, "scene_name")).empty()) {
                segment["scene_name"] = trimmed(member(only, "name"));
            }
        }
    }
    return unit;
}

// ---- scene-scope binding ------------------------------------------------------------------------

Json& SceneBinding::_normalize_unit_scene_scope(Json& unit, const Json& script, const Json& coverage_item) {
    if (!unit.is_object()) {
        return unit;
    }
    const ScriptScope scope(script, coverage_item);
    // With no usable scene there is nothing to bind against, so the unit is returned as it came,
    // without even a check result.
    if (scope.allowed.empty()) {
        return unit;
    }
    const std::string allowed_text = scope.allowed_text();
    const SceneTerms allowed_terms = SceneVocabulary::_scene_terms(Json(allowed_text));

    // These are copies, because the unit's own binding list grows during the walk and is rebuilt
    // after it.
    std::vector<Json> locations;
    {
        const Json& bindings = member(unit, "asset_bindings");
        if (bindings.is_array()) {
            for (const auto& binding : bindings) {
                if (is_location(binding)) {
                    locations.push_back(binding);
                }
            }
        }
    }
    // Scoped bindings: the candidates of every shot, each id once.
    std::vector<Json> scoped;
    // Bindings without an id are dropped and the first one with an id wins. Adding can move the
    // elements of scoped, so pointers into it are held only in the branch below that adds nothing,
    // and the chosen binding is copied out.
    auto add_scoped = [&](const Json& binding) {
        std::string id = id_of(binding);
        bool known =
            std::any_of(scoped.begin(), scoped.end(), [&](const Json& held) { return id_of(held) == id; });
        if (!id.empty() && !known) {
            scoped.push_back(binding);
        }
    };
    // Candidates are admitted by three tests that only ever add. The first wants a score of at
    // least 20 against the text of all allowed scenes, or a name that is just a category word
    // whose terms occur in that text.
    for (const auto& binding : locations) {
        bool category_word = shares_term(SceneVocabulary::_scene_name_terms(binding), allowed_terms) &&
                             SceneVocabulary::_scene_name_is_category_alias(binding);
        if (SceneVocabulary::_scene_match_score(Json(allowed_text), binding) >= 20 || category_word) {
            add_scoped(binding);
        }
    }
    std::vector<std::string> allowed_places;
    for (const auto& row : scope.ledger) {
        std::string place = trimmed(member(row, "physical_location"));
        bool in_scope =
            std::find(scope.allowed_nos.begin(), scope.allowed_nos.end(),
                      py::read_int(member(row, "scene_no")).value_or(0)) != scope.allowed_nos.end();
        if (in_scope && !place.empty() &&
            std::find(allowed_places.begin(), allowed_places.end(), place) == allowed_places.end()) {
            allowed_places.push_back(place);
        }
    }
    // The second test uses the ledger's physical places, which admits a location that the running
    // text mentions too weakly to reach the first threshold.
    for (const auto& binding : locations) {
        bool matches =
            std::any_of(allowed_places.begin(), allowed_places.end(), [&](const std::string& place) {
                return SceneVocabulary::_physical_location_match_score(Json(place), binding) >= 20;
            });
        if (matches) {
            add_scoped(binding);
        }
    }
    // The third and loosest test, one shared scene word, applies only to a single allowed scene.
    // With several scenes a shared word would not show which of them the location belongs to.
    if (scope.allowed.size() == 1) {
        for (const auto& binding : locations) {
            if (shares_term(SceneVocabulary::_scene_name_terms(binding), allowed_terms)) {
                add_scoped(binding);
            }
        }
    }

    std::vector<std::string> other_places;
    for (const auto& scene : scope.index) {
        if (scope.is_allowed(scene)) {
            continue;
        }
        // The places of scenes outside the coverage item come from their headings and ledger rows
        // together. They feed only the picture rewrite, not the choice of a binding.
        for (const auto& candidate :
             ScriptLedger::_physical_location_candidates(scope.heading_of(scene), scope.rows_of(scene))) {
            std::string place = text::trim(candidate);
            if (!place.empty() &&
                std::find(other_places.begin(), other_places.end(), place) == other_places.end()) {
                other_places.push_back(place);
            }
        }
    }

    // The walk may add one-off bindings; the list exists before it, and new keys of the unit are
    // written after it (inserting a key moves the unit's members).
    if (!unit.contains("asset_bindings") || !unit["asset_bindings"].is_array()) {
        unit["asset_bindings"] = Json::array();
    }
    std::vector<std::string> repairs;
    auto segments = unit.find("segments");
    // The flag can only fall from here on: one shot without a beat place, without a binding or
    // with a weak match clears it for the whole unit. A unit with no object segment starts out
    // unbound.
    bool ledger_bound =
        segments != unit.end() && segments->is_array() &&
        std::any_of(segments->begin(), segments->end(), [](const Json& s) { return s.is_object(); });
    std::string previous_id;
    if (ledger_bound) {
        for (auto& segment : *segments) {
            if (!segment.is_object()) {
                continue;
            }
            std::vector<std::string> places = scope.places_of(segment);
            // A shot whose beats span several places is bound to the place of its first beat that
            // has one; the others do not take part in the choice.
            const std::string expected = places.empty() ? "" : places.front();
            const std::string picture = picture_of(segment);
            const std::string current = trimmed(member(segment, "scene_id"));
            // The shot can still be bound by its picture below, but a guess from the picture must
            // not carry the ledger's authority.
            if (expected.empty()) {
                ledger_bound = false;
            }

            std::optional<Json> chosen;
            if (!expected.empty()) {
                long long best_rank = 0;
                for (const auto& binding : scoped) {
                    long long physical =
                        SceneVocabulary::_physical_location_match_score(Json(expected), binding);
                    if (physical < 20) {
                        continue;
                    }
                    // Durability outweighs the match, and the picture mostly settles close cases.
                    // A durable asset with physical score 20 and picture score 5 gets 100205,
                    // while a one-off with 90 and 50 gets 950. On equal rank the binding admitted
                    // first stays.
                    long long rank = (is_durable(binding) ? 100000 : 0) + 10 * physical +
                                     SceneVocabulary::_scene_match_score(Json(picture), binding);
                    if (!chosen || rank > best_rank) {
                        chosen = binding;
                        best_rank = rank;
                    }
                }
                // No candidate reaches the threshold, so the place gets a one-off binding. Its id
                // is built from the first ten hex digits of the name's SHA-1, so the same name
                // leads to the same id in later shots and later runs, and a binding already held
                // is reused.
                if (!chosen) {
                    std::string name = text::strip_chars(expected, "。，,、\r\n", true);
                    if (!name.empty()) {
                        std::string id = std::string(ONE_OFF_LOCATION_PREFIX) +
                                         text::to_upper(files::sha1_hex(name).substr(0, 10));
                        Json& bindings = unit.at("asset_bindings");
                        auto held = std::find_if(bindings.begin(), bindings.end(), [&](const Json& binding) {
                            return binding.is_object() && id_of(binding) == id;
                        });
                        if (held != bindings.end()) {
                            chosen = *held;
                        } else {
                            chosen = one_off_location(id, name);
                            // Appending to the existing list adds no key to the unit, so the
                            // segments iterator of the running loop stays valid.
                            bindings.push_back(*chosen);
                        }
                        add_scoped(*chosen);
                    }
                }
            } else if (!scoped.empty()) {
                // Without a beat place the picture decides. Bindings that share a scene word with
                // it are considered first; if there are none, the whole scoped list is.
                SceneTerms picture_terms = SceneVocabulary::_scene_terms(Json(picture));
                std::vector<const Json*> candidates;
                for (const auto& binding : scoped) {
                    if (shares_term(SceneVocabulary::_scene_name_terms(binding), picture_terms)) {
                        candidates.push_back(&binding);
                    }
                }
                if (candidates.empty()) {
                    for (const auto& binding : scoped) {
                        candidates.push_back(&binding);
                    }
                }
                long long best_score = 0;
                const Json* best = nullptr;
                std::map<std::string, long long> scores;
                for (const Json* binding : candidates) {
                    long long score = SceneVocabulary::_scene_match_score(Json(picture), *binding);
                    scores.emplace(id_of(*binding), score);
                    if (!best || score > best_score) {
                        best = binding;
                        best_score = score;
                    }
                }
                auto candidate = [&](const std::string& id) -> const Json* {
                    for (const Json* binding : candidates) {
                        if (!id.empty() && id_of(*binding) == id) {
                            return binding;
                        }
                    }
                    return nullptr;
                };
                const Json* pick = nullptr;
                // A best score of 10 or more decides, with ties going to the shot's current scene:
                // 12 against 12 keeps it, 12 against 15 moves the shot. Below 10 the picture says
                // too little, so the current scene stays, then the previous shot's scene is taken,
                // then a sole candidate. Otherwise the shot stays unbound.
                if (best_score >= 10) {
                    const Json* own = candidate(current);
                    pick = own && scores[current] == best_score ? own : best;
                } else if (const Json* own = candidate(current)) {
                    pick = own;
                } else if (const Json* previous = candidate(previous_id)) {
                    pick = previous;
                } else if (candidates.size() == 1) {
                    pick = candidates.front();
                }
                if (pick) {
                    chosen = *pick;
                }
            }
            // The shot keeps whatever id it had, and previous_id is not advanced, so the next shot
            // is compared with the last one that was bound.
            if (!chosen) {
                ledger_bound = false;
                continue;
            }
            // Ranked bindings have already passed this bar, so the test can only fail for a
            // one-off whose name scores too low against the place it was made from.
            if (!expected.empty() &&
                SceneVocabulary::_physical_location_match_score(Json(expected), *chosen) < 20) {
                ledger_bound = false;
            }
            const std::string chosen_id = id_of(*chosen);
            const std::string chosen_name = trimmed(member(*chosen, "name"));
            segment["scene_id"] = chosen_id;
            segment["scene_name"] = chosen_name;
            // The picture is rewritten only when a beat states the place. Without that there is no
            // ground for calling a place word foreign.
            if (!expected.empty()) {
                std::vector<std::string> words = replacement_words(expected, other_places);
                bool changed = false;
                for (const char* field : {"image", "action"}) {
                    auto found = segment.find(field);
                    if (found == segment.end()) {
                        continue;
                    }
                    std::string before = text_of(*found);
                    std::string after = replace_places(before, words, chosen_name, expected);
                    if (after != before) {
                        *found = after;
                        changed = true;
                    }
                }
                // One message is added per corrected shot, even when both image and action
                // changed.
                if (changed) {
                    segment["visual_location_auto_corrected"] = true;
                    repairs.push_back(std::string(REPAIR_MESSAGE) + chosen_name);
                }
            }
            // A transition that is already set is kept. Otherwise a time shift in the corrected
            // picture takes precedence over a change of place. For shots at A, A and B without
            // time shifts only the third gets the location transition; the first has no
            // predecessor to differ from.
            if (text_of(member(segment, "scene_transition")).empty()) {
                if (WorkspaceRecords::TIME_SHIFT_PATTERN().contains_in(
                        text_of(member(segment, "image")) + "\n" + text_of(member(segment, "action")))) {
                    segment["scene_transition"] = std::string(WorkspaceRecords::TRANSITION_MEMORY);
                } else if (!previous_id.empty() && previous_id != chosen_id) {
                    segment["scene_transition"] = std::string(WorkspaceRecords::TRANSITION_LOCATION);
                }
            }
            previous_id = chosen_id;
        }
    }

    for (const auto& repair : repairs) {
        append_to_list(unit, "step7_auto_corrections", repair);
    }
    // Looked up again because recording the repairs may have added a key and moved the segments.
    segments = unit.find("segments");
    std::vector<std::string> used;
    if (segments != unit.end() && segments->is_array()) {
        for (const auto& segment : *segments) {
            std::string id = segment.is_object() ? trimmed(member(segment, "scene_id")) : "";
            if (!id.empty()) {
                used.push_back(id);
            }
        }
    }
    auto bindings = unit.find("asset_bindings");
    if (bindings != unit.end() && bindings->is_array()) {
        // Location bindings that no shot refers to are dropped, and all other asset types pass
        // through in their order. A unit without a segment list therefore ends up with no
        // locations.
        Json kept = Json::array();
        for (auto& binding : *bindings) {
            if (is_location(binding) && std::find(used.begin(), used.end(), id_of(binding)) == used.end()) {
                continue;
            }
            kept.push_back(std::move(binding));
        }
        *bindings = std::move(kept);
    }
    if (ledger_bound) {
        unit["scene_binding_authority"] = std::string(WorkspaceRecords::COVERAGE_BEAT_LEDGER_VERSION);
    } else {
        // A mark left by an earlier pass is removed, or the later checks would go on trusting a
        // binding that no longer holds.
        unit.erase("scene_binding_authority");
    }
    Json& checks = unit["checks"];
    if (!checks.is_object()) {
        checks = Json::object();
    }
    checks["scene_binding_matches_script"] = ledger_bound;
    return unit;
}

// ---- completeness -------------------------------------------------------------------------------

bool SceneBinding::_scene_links_complete(const Json& unit) {
    // Fails when there are no shots or no locations with an id. Each shot then needs an id that is
    // bound and a name that occurs among the bound locations, and last its picture must not point
    // clearly to another location.
    const Json& segments = member(unit, "segments");
    const Json& bindings = member(unit, "asset_bindings");
    std::vector<const Json*> locations;
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            if (is_location(binding) && !id_of(binding).empty()) {
                locations.push_back(&binding);
            }
        }
    }
    std::vector<const Json*> shots;
    if (segments.is_array()) {
        for (const auto& segment : segments) {
            if (segment.is_object()) {
                shots.push_back(&segment);
            }
        }
    }
    if (shots.empty() || locations.empty()) {
        return false;
    }
    std::vector<const Json*> own(shots.size(), nullptr);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        std::string id = trimmed(member(*shots[i], "scene_id"));
        std::string name = trimmed(member(*shots[i], "scene_name"));
        for (const Json* location : locations) {
            if (id_of(*location) == id) {
                own[i] = location;
                break;
            }
        }
        bool named =
            !name.empty() && std::any_of(locations.begin(), locations.end(), [&](const Json* location) {
                return trimmed(member(*location, "name")) == name;
            });
        if (!own[i] || !named) {
            return false;
        }
    }
    // The beats have already fixed the places of a marked unit, so a picture that scores higher
    // for another location does not count against it.
    if (is_ledger_bound(unit)) {
        return true;
    }
    for (std::size_t i = 0; i < shots.size(); ++i) {
        Json picture(picture_of(*shots[i]));
        long long own_score = SceneVocabulary::_scene_match_score(picture, *own[i]);
        for (const Json* location : locations) {
            if (location == own[i] || id_of(*location) == id_of(*own[i])) {
                continue;
            }
            long long score = SceneVocabulary::_scene_match_score(picture, *location);
            // A rival has to be both clear and better. Against an own score of 6, a rival at 9
            // passes and one at 12 fails the unit; equal scores are accepted.
            if (score >= 10 && score > own_score) {
                return false;
            }
        }
    }
    return true;
}

// ---- scene check --------------------------------------------------------------------------------

void SceneBinding::_validate_unit_scene_bindings(Json& unit, const Json& script, const Json& coverage_item) {
    // Throws ValueError when a shot does not fit the allowed scenes, and may correct scene names
    // and ids on the way. Those edits remain in the unit even when it throws. A coverage item
    // without scene numbers, or with none the script knows, is not checked at all.
    if (!unit.is_object() ||
        ScriptLedger::_normalize_source_scene_nos(member(coverage_item, "source_scene_nos")).empty()) {
        return;
    }
    const ScriptScope scope(script, coverage_item);
    if (scope.allowed.empty()) {
        return;
    }
    std::string source;
    for (const Json* scene : scope.allowed) {
        source +=
            reduced_text(text_of(member(*scene, "heading"))) + reduced_text(text_of(member(*scene, "text")));
    }
    const SceneTerms source_terms = SceneVocabulary::_scene_terms(Json(source));
    SceneTerms disallowed;
    std::vector<std::string> outside_texts;
    // Outside scenes give two things: the scene words of their headings, for the marked path, and
    // their full reduced text, for the last test of the unmarked path.
    for (const auto& scene : scope.index) {
        if (scope.is_allowed(scene)) {
            continue;
        }
        SceneTerms terms = SceneVocabulary::_scene_terms(member(scene, "heading"));
        disallowed.insert(terms.begin(), terms.end());
        outside_texts.push_back(reduced_text(text_of(member(scene, "heading"))) +
                                reduced_text(text_of(member(scene, "text"))));
    }
    std::vector<const Json*> locations;
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const auto& binding : bindings) {
            if (is_location(binding)) {
                locations.push_back(&binding);
            }
        }
    }
    auto segments = unit.find("segments");
    if (segments == unit.end() || !segments->is_array()) {
        return;
    }

    // For a marked unit, shots without both id and name are gathered and reported together after
    // the loop, while a shot that shows a foreign place throws at once. Shot numbers in the
    // messages start at 1 and count entries that are not objects as well.
    if (is_ledger_bound(unit)) {
        std::vector<std::string> missing;
        for (std::size_t s = 0; s < segments->size(); ++s) {
            Json& segment = (*segments)[s];
            if (!segment.is_object()) {
                continue;
            }
            std::string id = trimmed(member(segment, "scene_id"));
            std::string name = text_of(member(segment, "scene_name"));
            if (id.empty() && name.empty()) {
                missing.push_back(fmt::format("第{}段", s + 1));
                continue;
            }
            auto bound = std::find_if(locations.begin(), locations.end(), [&](const Json* location) {
                return !id.empty() && id_of(*location) == id;
            });
            if (bound != locations.end()) {
                name = trimmed(member(**bound, "name"));
                segment["scene_name"] = name;
            } else {
                // An id without a matching binding is only noted on the shot and does not fail the
                // unit.
                segment["scene_binding_warning"] = std::string(UNMATCHED_SCENE);
            }
            std::vector<std::string> places = scope.places_of(segment);
            SceneTerms expected;
            for (const auto& place : places) {
                SceneTerms terms = SceneVocabulary::_scene_terms(Json(place));
                expected.insert(terms.begin(), terms.end());
            }
            SceneTerms seen = SceneVocabulary::_scene_terms(Json(picture_of(segment)));
            // A word is foreign when an outside scene's heading has it and none of the shot's own
            // places do. A word found in neither is ignored, so an incidental place the script
            // never uses as a heading does not stop the unit.
            bool foreign = std::any_of(seen.begin(), seen.end(), [&](const std::string& term) {
                return disallowed.count(term) > 0 && expected.count(term) == 0;
            });
            // Nothing is concluded when either side has no known scene word. Otherwise the picture
            // has to share a word with the shot's places and contain no foreign one.
            if (!expected.empty() && !seen.empty() && (!shares_term(expected, seen) || foreign)) {
                std::string actual_label = !name.empty() ? name
                                           : !id.empty() ? id
                                                         : std::string("未识别场景");
                std::string expected_label =
                    places.empty() ? std::string("本单元授权场景") : text::join(places, "、");
                throw ValueError(
                    fmt::format("第{}段画面出现了授权范围外的物理场景：当前写成“{}”，本单元允许“{}”。"
                                "系统已停止保存，防止人物或道具跨场景瞬移；请重新生成本单元。",
                                s + 1, actual_label, expected_label));
            }
        }
        if (!missing.empty()) {
            throw ValueError("分镜场景绑定缺少 scene_id 或场景名称：" + text::join(missing, "、"));
        }
        return;
    }

    // Returns the distinct tokens that occur verbatim in the text. As a token is a whole run of
    // characters, a longer phrase counts only if the script has it in exactly that form.
    auto occurs_in = [](const std::vector<std::string>& tokens, const std::string& haystack,
                        std::size_t min_len) {
        std::vector<std::string> found;
        for (const auto& token : tokens) {
            if (text::length(token) >= min_len && text::contains(haystack, token) &&
                std::find(found.begin(), found.end(), token) == found.end()) {
                found.push_back(token);
            }
        }
        return found;
    };
    // An unmarked unit goes through up to five tests per shot, and the first one passed accepts
    // the shot. Failures are collected so that the error can name each rejected scene once.
    std::vector<std::string> rejected;
    for (auto& segment : *segments) {
        if (!segment.is_object()) {
            continue;
        }
        const std::string scene_name = trimmed(member(segment, "scene_name"));
        const std::string scene_id = trimmed(member(segment, "scene_id"));
        const std::string label = reduced_text(scene_name + scene_id);
        const std::string picture =
            reduced_text(text_of(member(segment, "image")) + text_of(member(segment, "action")));
        const std::vector<std::string> labels = label_tokens(label);
        const std::vector<std::string> pictures = label_tokens(picture);

        bool accepted = false;
        SceneTerms label_terms = SceneVocabulary::_scene_terms(Json(label));
        // First test: the name and id contain known scene words, and each of them occurs in the
        // allowed scenes.
        if (!label_terms.empty() &&
            std::all_of(label_terms.begin(), label_terms.end(),
                        [&](const std::string& term) { return source_terms.count(term) > 0; })) {
            accepted = true;
            long long best = 0;
            std::vector<const Json*> ranked;
            std::vector<long long> scores;
            for (const Json* location : locations) {
                if (shares_term(SceneVocabulary::_scene_name_terms(*location), source_terms)) {
                    long long score = SceneVocabulary::_scene_match_score(Json(source), *location);
                    // The first score is taken as it is instead of being compared with 0, so the
                    // maximum is also right if no score is positive.
                    best = ranked.empty() ? score : std::max(best, score);
                    ranked.push_back(location);
                    scores.push_back(score);
                }
            }
            std::vector<std::string> best_ids;
            const Json* best_location = nullptr;
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                std::string id = id_of(*ranked[i]);
                if (scores[i] == best && std::find(best_ids.begin(), best_ids.end(), id) == best_ids.end()) {
                    best_ids.push_back(id);
                    best_location = ranked[i];
                }
            }
            // The shot is moved to the best location only when one id alone holds the top score.
            // Scores of 30 and 10 rebind it; 30 and 30 under two ids leave it as written. Scoring
            // uses the text of all allowed scenes, not this shot's picture.
            if (best_ids.size() == 1) {
                segment["scene_id"] = best_ids.front();
                segment["scene_name"] = trimmed(member(*best_location, "name"));
            }
        }
        // Second test: one label token found in the script is enough. No minimum length is needed
        // because label_tokens has already dropped short runs.
        if (!accepted && !occurs_in(labels, source, 0).empty()) {
            accepted = true;
        }
        // Third test: the label says nothing useful, but two different picture phrases of at least
        // three characters stand in the script. A single phrase could be chance.
        if (!accepted && occurs_in(pictures, source, 3).size() >= 2) {
            accepted = true;
        }
        // Fourth test, for a single allowed scene: a token of its heading in the picture or the
        // label is enough. The shot then takes the heading as its name, while its scene_id stays
        // as it was.
        if (!accepted && scope.allowed.size() == 1) {
            const std::string heading = trimmed(member(*scope.allowed.front(), "heading"));
            std::vector<std::string> heading_tokens = label_tokens(heading);
            bool named =
                std::any_of(heading_tokens.begin(), heading_tokens.end(), [&](const std::string& token) {
                    return text::contains(picture, token) || text::contains(label, token);
                });
            if (named) {
                segment["scene_name"] = heading;
                accepted = true;
            }
        }
        // Last test, again for a single scene: one picture phrase is enough, provided that no
        // label token occurs in an outside scene. That condition stops a shot labelled with
        // another scene's place from passing on a chance phrase.
        if (!accepted && scope.allowed.size() == 1) {
            bool label_elsewhere = std::any_of(labels.begin(), labels.end(), [&](const std::string& token) {
                return std::any_of(outside_texts.begin(), outside_texts.end(),
                                   [&](const std::string& other) { return text::contains(other, token); });
            });
            if (!label_elsewhere && !occurs_in(pictures, source, 3).empty()) {
                accepted = true;
            }
        }
        if (!accepted) {
            std::string shown = !scene_name.empty() ? scene_name
                                : !scene_id.empty() ? scene_id
                                                    : "空场景绑定";
            if (std::find(rejected.begin(), rejected.end(), shown) == rejected.end()) {
                rejected.push_back(shown);
            }
        }
    }
    // Thrown only after each shot has been judged, so accepted shots already carry their corrected
    // ids and names.
    if (!rejected.empty()) {
        throw ValueError("分镜场景绑定与第5步剧本覆盖范围不一致：" + text::join(rejected, "、") +
                         "。请重新生成本单元，不能把其他场景资产直接复用。");
    }
}

void SceneBinding::_validate_unit_scene_bindings_step7(Json& unit, const Json& script,
                                                       const Json& coverage_item) {
    // Only ValueError becomes a warning; other exceptions pass through to the caller. Corrections
    // made before the throw stay, so the unit can be partly updated when the warning is added.
    try {
        _validate_unit_scene_bindings(unit, script, coverage_item);
    } catch (const ValueError& error) {
        if (!unit.is_object()) {
            return;
        }
        append_to_list(unit, "step7_warnings", error.what());
        // Fetched after the warning is appended, because adding that key could have moved an
        // earlier reference to the checks.
        Json& checks = unit["checks"];
        if (!checks.is_object()) {
            checks = Json::object();
        }
        checks["scene_scope_warning"] = true;
    }
}

} // namespace zorvan::storyboard
