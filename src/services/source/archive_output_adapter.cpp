/*
 * Turns a model's loosely shaped JSON answer about a book into a fixed, size-limited profile, and
 * then writes a quality report on it. normalize_master unwraps the answer, reads each field under
 * several English and Chinese aliases, checks quoted evidence against the chapter text and falls
 * back on that text where the premise or chapter rows are missing. It reports what it repaired,
 * rejected or lowered through the notes and evidence counts passed in by reference.
 * finalize_archive_quality takes a profile, notes and counts, adds its own checks on size, years,
 * ages and evidence, and decides whether review is needed.
 */
#include "services/source/archive_output_adapter.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <set>

namespace zorvan::archive_adapter {

namespace {

using text::Regex;

// The order of the keys is the priority: the first alias with a non-null value wins. An empty
// string is not null, so it ends the search and hides later aliases. The pointer leads into obj
// and is valid only as long as obj is alive and unchanged.
const Json* pick(const Json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) {
        return nullptr;
    }
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it != obj.end() && !it->is_null()) {
            return &*it;
        }
    }
    return nullptr;
}

// A static value, so that pick_or_null can return a reference that outlives the call.
const Json& null_json() {
    static const Json n;
    return n;
}

// Lets callers chain straight into scalar_text, string_list or read_int without a pointer check.
// The result refers into obj or to the shared null, so obj must outlive it; never pass a temporary
// and keep the reference.
const Json& pick_or_null(const Json& obj, std::initializer_list<const char*> keys) {
    const Json* p = pick(obj, keys);
    return p ? *p : null_json();
}

// Cuts a trimmed text to `width` code points.
std::string cut(const std::string& s, std::size_t width) {
    // Trimming comes first, so leading blanks do not use up the width.
    return text::left(text::trim(s), width);
}

// The list-cutting rule of the lightweight form.
Json cut_list(const std::vector<std::string>& items, std::size_t count, std::size_t width) {
    Json out = Json::array();
    std::vector<std::string> kept;
    for (const auto& raw : items) {
        // The limit counts kept items, not items read, so blank entries at the front do not push
        // out later ones.
        if (kept.size() >= count) {
            break;
        }
        std::string t = text::trim(raw);
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) {
            continue;
        }
        kept.push_back(text::left(t, width));
        out.push_back(kept.back());
    }
    return out;
}

// Tells none, one and several apart: 0, 1, or 2 for two or more. The search resumes one place
// after the first hit, so overlapping hits count too: "aa" in "aaa" gives 2. When the result is 0,
// first holds npos and must not be used as an offset.
std::size_t count_occurrences_upto2(const std::u32string& hay, const std::u32string& needle,
                                    std::size_t& first) {
    first = hay.find(needle);
    if (first == std::u32string::npos) {
        return 0;
    }
    return hay.find(needle, first + 1) == std::u32string::npos ? 1 : 2;
}

// Matches 1800 to 2199 in digits, or four Chinese numerals in a row. The digit guards on both
// sides keep a longer figure such as 12023 from yielding a year. All groups are non-capturing, so
// year_boundary can wrap the pattern in its own group 1 without shifting the numbering.
std::string year_pattern() {
    return "(?:(?<!\\d)(?:18|19|20|21)\\d{2}(?!\\d)|[〇零一二三四五六七八九]{4})";
}

} // namespace

// Adds a note unless the same code and message are already there, so callers may report inside
// loops. The same code with another message, such as another character's name, is kept as a
// separate note. Notes that are not an array are replaced by an empty one first.
void append_warning(QualityNotes& notes, const std::string& code, const std::string& message) {
    if (!notes.is_array()) {
        notes = Json::array();
    }
    for (const auto& n : notes) {
        if (n.value("code", "") == code && n.value("message", "") == message) {
            return;
        }
    }
    notes.push_back(Json{{"code", code}, {"message", message}});
}

// These codes record a change of shape or a corrected offset. finalize_archive_quality still lists
// them, but leaves them out of quality_warning_count, so they do not trigger a review by
// themselves. A code missing from this set counts as a real warning.
bool is_informational(const std::string& code) {
    static const std::set<std::string> info = {"SCALAR_SHAPE_RECOVERED", "TIMELINE_SHAPE_RECOVERED",
                                               "AGE_STAGES_SHAPE_RECOVERED", "STATE_EVENTS_SHAPE_RECOVERED",
                                               "SOURCE_EVIDENCE_COORDINATES_REPAIRED"};
    return info.count(code) > 0;
}

// Flattens any JSON value into one line of text by recursion. The fallback serves null alone: a
// present but empty string comes back empty. Lists are joined with "；" and mappings written as
// "key：value", so {"a":1,"b":["x","y"]} becomes "a：1；b：x；y".
std::string scalar_text(const Json& value, const std::string& fallback) {
    if (value.is_null()) {
        return fallback;
    }
    if (value.is_string()) {
        return text::trim(value.get<std::string>());
    }
    if (value.is_number() || value.is_boolean()) {
        return py::scalar_str(value);
    }
    std::vector<std::string> parts;
    if (value.is_array()) {
        for (const auto& item : value) {
            std::string t = scalar_text(item);
            if (!t.empty()) {
                parts.push_back(t);
            }
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string t = scalar_text(it.value());
            if (!t.empty()) {
                parts.push_back(it.key() + "：" + t);
            }
        }
    }
    return text::trim(text::join(parts, "；"));
}

// Gives a list of non-empty texts from a string, an array or a mapping. Null, numbers and flags at
// the top level give an empty list, although numbers inside an array are kept as text.
std::vector<std::string> string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        std::string t = text::trim(value.get<std::string>());
        if (!t.empty()) {
            out.push_back(t);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            std::string t = scalar_text(item);
            if (!t.empty()) {
                out.push_back(t);
            }
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string t = scalar_text(it.value());
            if (t.empty()) {
                continue;
            }
            std::string item = it.key() + "：" + t;
            // An empty key would leave a leading "：", so marks at either end are stripped. The
            // mark takes three bytes in UTF-8, which is why 3 is cut here and below.
            while (text::starts_with(item, "：")) {
                item = item.substr(3);
            }
            while (text::ends_with(item, "：")) {
                item.resize(item.size() - 3);
            }
            if (!item.empty()) {
                out.push_back(item);
            }
        }
    }
    return out;
}

// Peels off wrapper objects such as {"data":{"profile":{...}}}, at most three layers deep. In each
// round the first wrapper name in list order that holds an object wins, and whatever stood beside
// it is dropped. Throws ValueError if the answer is not an object.
Json unwrap_profile(const Json& answer) {
    if (!answer.is_object()) {
        throw ValueError("全书档案不是JSON对象。");
    }
    static const char* const wrappers[] = {
        "story_context_profile", "story_profile", "profile",     "data", "result",
        "全书理解档案",          "原著事实档案",  "本剧专属档案"};
    Json current = answer;
    for (int round = 0; round < 3; ++round) {
        bool replaced = false;
        for (const char* w : wrappers) {
            auto it = current.find(w);
            if (it != current.end() && it->is_object()) {
                // The inner object is copied before current is overwritten, because the iterator
                // points into current.
                Json inner = *it;
                current = std::move(inner);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            break;
        }
    }
    return current;
}

std::string collapse_whitespace(const std::string& s) {
    static const Regex ws("\\s+");
    return text::trim(ws.sub(s, " "));
}

// Brings a string, list or mapping into one list of readable lines. Objects are written as
// "key：value" parts joined by "｜", with known time fields first, then event, source and certainty
// fields, then the rest. Other input shapes, such as null or a bare number, give no lines.
std::vector<std::string> normalize_timeline(const Json& value, QualityNotes& notes) {
    static const char* const event_keys[] = {"date", "time", "year", "event", "events",
                                             "事件", "剧情", "年份", "时间",  "阶段"};
    static const char* const order[] = {"time",
                                        "year",
                                        "date",
                                        "阶段",
                                        "时间",
                                        "年份",
                                        "event",
                                        "events",
                                        "事件",
                                        "剧情",
                                        "description",
                                        "描述",
                                        "source_reference",
                                        "原文依据",
                                        "certainty",
                                        "置信度"};
    Json items = Json::array();
    if (value.is_string()) {
        items.push_back(value);
    } else if (value.is_array()) {
        items = value;
    } else if (value.is_object()) {
        // An object is ambiguous: it may be one event or a map from time to event. A single known
        // event key decides for one event.
        bool single = false;
        for (const char* k : event_keys) {
            if (value.contains(k)) {
                single = true;
                break;
            }
        }
        if (single) {
            items.push_back(value);
        } else {
            for (auto it = value.begin(); it != value.end(); ++it) {
                // Each entry of a map becomes an event of its own: {"1990":"入学"} ends up as the
                // line "time：1990｜event：入学".
                items.push_back(Json{{"time", it.key()}, {"event", it.value()}});
            }
        }
    }
    bool any_object = false;
    for (const auto& item : items) {
        any_object = any_object || item.is_object();
    }
    // Map entries were turned into objects above, so they raise this note as well. One note covers
    // the whole timeline.
    if (any_object) {
        append_warning(notes, "TIMELINE_SHAPE_RECOVERED",
                       "时间线原为对象结构，已无损转为稳定可读文本，未直接输出原始对象。");
    }
    auto render_value = [](const Json& v) -> std::string {
        if (v.is_string()) {
            return v.get<std::string>();
        }
        if (v.is_object() || v.is_array()) {
            // Nested values stay as JSON text, so their structure is still readable inside the
            // line.
            return json_text::dumps(v, json_text::Profile::canonical);
        }
        return py::scalar_str(v);
    };
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string r;
        if (item.is_string()) {
            r = text::trim(item.get<std::string>());
        } else if (item.is_null()) {
            r = "";
        } else if (item.is_object()) {
            std::vector<std::string> keys;
            for (const char* k : order) {
                if (item.contains(k)) {
                    keys.push_back(k);
                }
            }
            // Keys outside the fixed order are appended, so an unexpected field is still shown
            // rather than lost.
            for (auto it = item.begin(); it != item.end(); ++it) {
                if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
                    keys.push_back(it.key());
                }
            }
            std::vector<std::string> parts;
            for (const auto& k : keys) {
                const Json& v = item.at(k);
                // Null, the empty string and the empty array add no part. If this leaves nothing,
                // the joined line is empty and the event is dropped below.
                if (v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
                    (v.is_array() && v.empty())) {
                    continue;
                }
                parts.push_back(k + "：" + render_value(v));
            }
            r = text::join(parts, "｜");
        } else if (item.is_array()) {
            r = json_text::dumps(item, json_text::Profile::plain);
        } else {
            r = py::scalar_str(item);
        }
        if (!r.empty()) {
            out.push_back(r);
        }
    }
    return out;
}

namespace {

std::string character_label(const std::string& name) {
    return name.empty() ? "未命名人物" : name;
}

// Only inspects the shape of the stages and writes notes; it does not return or alter them. Lists
// of objects are the expected form and raise nothing, and neither does null or a mapping.
void age_stage_notes(const Json& stages, const std::string& name, QualityNotes& notes) {
    static const Regex splitter("[\\r\\n；;]+");
    if (stages.is_string()) {
        for (const auto& piece : splitter.split(stages.get<std::string>())) {
            // strip blanks, "-" and tabs
            std::size_t a = piece.find_first_not_of(" -\t");
            // One piece with real content is enough. Text made up solely of blanks, dashes and
            // separators raises no note.
            if (a != std::string::npos) {
                append_warning(notes, "AGE_STAGES_SHAPE_RECOVERED",
                               "人物“" + character_label(name) +
                                   "”的年龄阶段原为文本，已保留内容并转成标准阶段；缺失字段标为未确认。");
                break;
            }
        }
    } else if (stages.is_array()) {
        for (const auto& item : stages) {
            if (item.is_object()) {
                continue;
            }
            // A text item gets an informational note. Null, a number, a blank string or a nested
            // list gets AGE_STAGES_ITEM_DROPPED, which is not in the informational set and so
            // leads to a review. Repeats for one name collapse in append_warning.
            if (item.is_string() && !text::trim(item.get<std::string>()).empty()) {
                append_warning(notes, "AGE_STAGES_SHAPE_RECOVERED",
                               "人物“" + character_label(name) +
                                   "”的年龄阶段包含文本项，已保留内容并转成标准阶段。");
            } else {
                append_warning(notes, "AGE_STAGES_ITEM_DROPPED",
                               "人物“" + character_label(name) + "”存在无法识别的年龄阶段项，已标记待复核。");
            }
        }
    }
}

// Notes that a character's state events came as text with at least one non-blank piece. Other
// shapes pass without a note.
void state_event_notes(const Json& events, const std::string& name, QualityNotes& notes) {
    static const Regex splitter("[\\r\\n；;]+");
    if (!events.is_string()) {
        return;
    }
    for (const auto& piece : splitter.split(events.get<std::string>())) {
        if (!text::trim(piece).empty()) {
            append_warning(notes, "STATE_EVENTS_SHAPE_RECOVERED",
                           "人物“" + character_label(name) + "”的状态事件原为文本，已保留并转成标准结构。");
            return;
        }
    }
}

// Builds one uniform row for each usable model entry, fills in chapters the model left out from
// their own text, and sorts by chapter index. Several model rows with the same index are all kept,
// and so are rows whose index matches no chapter.
Json chapter_map_rows(const Json& raw, const std::vector<ArchiveChapter>& chapters) {
    static const Regex digits("\\d+");
    struct Row {
        Json obj;
        std::string key;
        bool has_key = false;
    };
    std::vector<Row> rows;
    if (raw.is_object()) {
        for (auto it = raw.begin(); it != raw.end(); ++it) {
            if (it.value().is_object()) {
                rows.push_back({it.value(), it.key(), true});
            } else {
                // A plain value under a chapter key is taken as that chapter's synopsis. In a list
                // there is no key to go with a plain value, so the branch below accepts objects
                // only.
                rows.push_back({Json{{"synopsis", scalar_text(it.value())}}, it.key(), true});
            }
        }
    } else if (raw.is_array()) {
        for (const auto& item : raw) {
            if (item.is_object()) {
                rows.push_back({item, "", false});
            }
        }
    }
    struct Out {
        long long index;
        Json row;
    };
    std::vector<Out> out;
    std::set<long long> seen;
    for (const auto& r : rows) {
        const Json& idx_raw = pick_or_null(r.obj, {"chapter_index", "index", "章序", "章节序号"});
        long long index = 0;
        bool missing =
            idx_raw.is_null() || (idx_raw.is_string() && text::trim(idx_raw.get<std::string>()).empty());
        if (!missing) {
            auto v = read_int(idx_raw);
            // An index that is present but unreadable discards the row. A missing or blank one
            // does not: it goes on to the key.
            if (!v) {
                continue;
            }
            index = *v;
        }
        // Zero counts as not given, so the first run of digits in the key is tried: the key "第12章"
        // gives 12. Rows from a list have no key and stay at 0, which sorts them before chapter 1.
        if (missing || index == 0) {
            index = 0;
            if (r.has_key) {
                if (auto m = digits.search(r.key)) {
                    index = py::read_digits(m->str()).value_or(0);
                }
            }
        }
        Json row = Json::object();
        row["chapter_index"] = index;
        // The mapping key serves as title only if no title alias has a non-null value.
        row["title"] =
            scalar_text(pick_or_null(r.obj, {"title", "章节标题", "标题"}), r.has_key ? r.key : "");
        row["synopsis"] = scalar_text(pick_or_null(r.obj, {"synopsis", "summary", "剧情摘要", "本章梗概"}));
        Json events = Json::array();
        for (auto& e : string_list(pick_or_null(r.obj, {"key_events", "events", "关键事件"}))) {
            events.push_back(e);
        }
        row["key_events"] = events;
        row["ending_state"] =
            scalar_text(pick_or_null(r.obj, {"ending_state", "ending", "结尾状态", "章末状态"}));
        // Recorded for model rows only; the next loop uses it to find the chapters still without a
        // row.
        seen.insert(index);
        out.push_back({index, std::move(row)});
    }
    for (const auto& ch : chapters) {
        if (seen.count(ch.chapter_index)) {
            continue;
        }
        // Excerpts are taken from text with its whitespace collapsed, so line breaks and indents
        // do not use up the character limits.
        std::string collapsed = collapse_whitespace(ch.text);
        std::size_t len = text::length(collapsed);
        Json row = Json::object();
        row["chapter_index"] = ch.chapter_index;
        row["title"] = ch.title;
        row["synopsis"] = text::left(collapsed, 300);
        Json events = Json::array();
        // A blank chapter still gets a row, but with an empty event list instead of one empty
        // event.
        if (!collapsed.empty()) {
            events.push_back(text::left(collapsed, 160));
        }
        row["key_events"] = events;
        // The length test keeps the unsigned subtraction from wrapping around. For 500 characters
        // the tail starts at 340; at 160 or fewer, the whole text is the ending.
        row["ending_state"] = len > 160 ? text::substr(collapsed, len - 160) : collapsed;
        out.push_back({ch.chapter_index, std::move(row)});
    }
    // The sort must be stable so that rows sharing an index, above all those at 0, keep the order
    // in which the model gave them.
    std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) { return a.index < b.index; });
    Json result = Json::array();
    for (auto& o : out) {
        result.push_back(std::move(o.row));
    }
    return result;
}

} // namespace

// Processes the fields in a fixed order, because later steps depend on earlier ones: the premise
// may borrow from the chapter map, and the final form is cut from the lists gathered before it.
// Throws ValueError if no premise can be found or no named character remains. Notes already in the
// array are kept, and notes and counts may have been changed before a throw.
Json normalize_master(const Json& answer, const std::vector<ArchiveChapter>& chapters, QualityNotes& notes,
                      EvidenceCounts& counts, bool /*lightweight*/) {
    const Json data = unwrap_profile(answer);
    if (!notes.is_array()) {
        notes = Json::array();
    }
    // Counts describe this one answer, so values from an earlier call are cleared, unlike the
    // notes.
    counts = EvidenceCounts{};

    // 1. Premise.
    const Json& premise_raw =
        pick_or_null(data, {"story_premise", "premise", "story_summary", "overall_story", "core_story",
                            "故事总前提", "故事前提", "核心故事", "故事梗概", "整体剧情", "全书梗概"});
    std::string premise = scalar_text(premise_raw);
    if ((premise_raw.is_array() || premise_raw.is_object()) && !premise.empty()) {
        append_warning(notes, "SCALAR_SHAPE_RECOVERED", "故事总前提原为数组或对象，已无损转为可读文本。");
    }
    // Read here because the raw map has two uses: its synopses can stand in for a missing premise,
    // and chapter_map_rows builds the rows from it.
    const Json& map_raw = pick_or_null(data, {"chapter_map", "chapters", "章节剧情地图", "章节地图"});
    if (premise.empty()) {
        std::vector<std::string> parts;
        auto take = [&](const Json& item) {
            // Only object rows supply a synopsis here; plain text rows are passed over, even
            // though chapter_map_rows accepts them in a mapping.
            if (item.is_object()) {
                std::string s =
                    scalar_text(pick_or_null(item, {"synopsis", "summary", "剧情摘要", "本章梗概"}));
                if (!s.empty()) {
                    parts.push_back(s);
                }
            }
        };
        if (map_raw.is_array() || map_raw.is_object()) {
            for (const auto& item : map_raw) {
                take(item);
            }
        }
        premise = text::left(text::join(parts, " "), 1000);
    }
    if (premise.empty()) {
        std::vector<std::string> parts;
        // Last resort: the openings of the first five chapters. Five pieces of 260 characters with
        // four spaces come to 1304, so the cut at 1000 can shorten the last ones.
        for (std::size_t i = 0; i < chapters.size() && i < 5; ++i) {
            std::string c = text::left(collapse_whitespace(chapters[i].text), 260);
            parts.push_back(c);
        }
        // Blank chapters add empty parts, and joining those leaves bare spaces. Without the trim,
        // a wholly blank source would get past the empty check below.
        premise = text::trim(text::left(text::join(parts, " "), 1000));
    }
    if (premise.empty()) {
        throw ValueError("授权原文为空，无法建立故事总前提。");
    }

    // 2. Chapter map.
    Json chapter_map = chapter_map_rows(map_raw, chapters);

    // 3. Evidence.
    const Json& ev_raw =
        pick_or_null(data, {"source_evidence_index", "fact_evidence", "原文依据索引", "事实依据"});
    Json evidence = Json::array();
    if (ev_raw.is_array()) {
        // From here on each item is either rejected or added to the evidence, so submitted equals
        // verified plus rejected. Repaired items are part of verified.
        counts.submitted = static_cast<long long>(ev_raw.size());
        for (const auto& item : ev_raw) {
            if (!item.is_object()) {
                ++counts.rejected;
                continue;
            }
            auto ci = read_int(pick_or_null(item, {"chapter_index", "章节", "章节序号"}));
            auto st = read_int(pick_or_null(item, {"start_char", "start", "起始字符"}));
            auto en = read_int(pick_or_null(item, {"end_char", "end", "结束字符"}));
            const ArchiveChapter* chapter = nullptr;
            if (ci) {
                // The first chapter with the declared index is used. The quote is searched for in
                // that chapter alone, so a quote from another chapter is rejected even if its
                // wording is right.
                for (const auto& ch : chapters) {
                    if (ch.chapter_index == *ci) {
                        chapter = &ch;
                        break;
                    }
                }
            }
            // All three numbers must be readable, even though a repair replaces start and end. A
            // quote with a missing offset is rejected rather than searched for.
            if (!ci || !st || !en || !chapter) {
                ++counts.rejected;
                continue;
            }
            std::string quote = scalar_text(pick_or_null(item, {"quote", "原文短句", "引用"}));
            // Offsets count code points, so the text is widened first; byte offsets into UTF-8
            // would cut through Chinese characters.
            std::u32string body = text::to_u32(chapter->text);
            long long len = static_cast<long long>(body.size());
            long long s = *st, e = *en;
            // The range tests must come before substr, which throws when the start lies past the
            // end. The end is exclusive. Both sides of the comparison are trimmed, so a slice with
            // blanks at its edges still stands.
            bool stands = !quote.empty() && 0 <= s && s < e && e <= len &&
                          text::trim(text::to_utf8(std::u32string_view(body).substr(s, e - s))) == quote;
            if (!stands) {
                std::u32string q = text::to_u32(quote);
                std::size_t first = 0;
                // Wrong offsets are corrected only if the quote occurs exactly once; with two hits
                // there is no telling which was meant. The empty check is needed because an empty
                // needle is found at once at position 0.
                if (q.empty() || count_occurrences_upto2(body, q, first) != 1) {
                    ++counts.rejected;
                    continue;
                }
                s = static_cast<long long>(first);
                // The new end follows from the quote's length: a quote of 8 code points found at
                // 120 gets the range 120 to 128.
                e = s + static_cast<long long>(q.size());
                ++counts.repaired;
            }
            Json entry = Json::object();
            std::string fact_type = scalar_text(pick_or_null(item, {"fact_type", "type", "事实类型"}));
            entry["fact_type"] = fact_type.empty() ? "剧情事实" : fact_type;
            entry["subject"] = scalar_text(pick_or_null(item, {"subject", "主体", "对象"}));
            entry["fact"] = scalar_text(pick_or_null(item, {"fact", "事实", "内容"}));
            entry["chapter_index"] = *ci;
            entry["start_char"] = s;
            entry["end_char"] = e;
            // The stored quote is copied from the chapter, not from the answer, so it agrees with
            // the stored offsets to the character.
            entry["quote"] = text::to_utf8(std::u32string_view(body).substr(s, e - s));
            // Vouches for the place of the quote only. Fact type, subject and fact are still the
            // model's words, which is what the QUOTE_ONLY authority tells the reader.
            entry["validation_status"] = "COORDINATES_VERIFIED";
            entry["authority"] = "QUOTE_ONLY";
            evidence.push_back(std::move(entry));
        }
        // Covers all accepted items, whereas the profile later shows no more than twelve of them.
        counts.verified = static_cast<long long>(evidence.size());
    }
    if (counts.rejected > 0) {
        // This code is a real warning and leads to a review; the repair note below is on the
        // informational list and does not.
        append_warning(
            notes, "INVALID_SOURCE_EVIDENCE_REJECTED",
            fmt::format("有{}条事实证据的章节坐标或引文与原文不一致，未计入已验证证据。", counts.rejected));
    }
    if (counts.repaired > 0) {
        append_warning(
            notes, "SOURCE_EVIDENCE_COORDINATES_REPAIRED",
            fmt::format("有{}条引文在声明章节中唯一匹配，软件已按原文自动校正字符坐标。", counts.repaired));
    }

    // 4. Interpretations.
    Json interp_raw = pick_or_null(data, {"interpretations", "model_interpretations", "模型理解", "推断"});
    // A mapping is reduced to its values so that one loop can handle both forms; the keys are
    // discarded.
    if (interp_raw.is_object()) {
        Json values = Json::array();
        for (const auto& v : interp_raw) {
            values.push_back(v);
        }
        interp_raw = values;
    }
    Json interpretations = Json::array();
    bool downgraded = false;
    if (interp_raw.is_array()) {
        for (const auto& item : interp_raw) {
            std::string claim, basis, confidence;
            if (item.is_string()) {
                claim = text::trim(item.get<std::string>());
                // A bare string brings neither basis nor confidence, so it gets a fixed remark and
                // the lowest level.
                basis = "模型未提供单独依据";
                confidence = "LOW";
            } else if (item.is_object()) {
                claim = scalar_text(pick_or_null(item, {"claim", "判断", "推断"}));
                basis = scalar_text(pick_or_null(item, {"basis", "依据", "reason"}));
                confidence = text::to_upper(scalar_text(pick_or_null(item, {"confidence", "置信度"}), "LOW"));
            } else {
                continue;
            }
            if (claim.empty()) {
                continue;
            }
            // Upper-casing above lets "high" through; anything else outside the three levels
            // becomes LOW.
            if (confidence != "LOW" && confidence != "HIGH" && confidence != "MEDIUM") {
                confidence = "LOW";
            }
            // Remembers that some claim asked for more than LOW. The level itself is lowered when
            // the final form is written, and this flag is what triggers the note about it.
            downgraded = downgraded || confidence != "LOW";
            interpretations.push_back(Json{{"claim", claim}, {"basis", basis}, {"confidence", confidence}});
        }
    }

    // 5. Characters.
    const Json& chars_raw = pick_or_null(data, {"characters", "character_profiles", "人物档案", "人物"});
    std::vector<Json> char_items;
    if (chars_raw.is_object()) {
        for (auto it = chars_raw.begin(); it != chars_raw.end(); ++it) {
            if (it.value().is_object()) {
                // The key goes in first and the entry's own fields are copied over it, so a "name"
                // inside the entry takes precedence over the key.
                Json merged = Json{{"name", it.key()}};
                for (auto m = it.value().begin(); m != it.value().end(); ++m) {
                    merged[m.key()] = m.value();
                }
                char_items.push_back(std::move(merged));
            }
        }
    } else if (chars_raw.is_array()) {
        for (const auto& item : chars_raw) {
            if (item.is_object()) {
                char_items.push_back(item);
            } else if (item.is_string()) {
                // A bare string in the list is taken as a name. The other fields then come from
                // the fallbacks below.
                char_items.push_back(Json{{"name", item}});
            }
        }
    }
    Json characters = Json::array();
    for (const auto& c : char_items) {
        std::string name = scalar_text(pick_or_null(c, {"name", "姓名", "人物名"}));
        // Both checks run before nameless entries are skipped, so their notes are still recorded,
        // under the label "未命名人物".
        age_stage_notes(pick_or_null(c, {"age_and_stages", "年龄与阶段", "成长阶段"}), name, notes);
        state_event_notes(pick_or_null(c, {"state_events", "状态事件", "状态变化"}), name, notes);
        if (name.empty()) {
            continue;
        }
        Json ch = Json::object();
        ch["name"] = name;
        ch["identity"] = scalar_text(pick_or_null(c, {"identity", "身份", "角色定位"}), "未知");
        ch["goal"] = scalar_text(pick_or_null(c, {"goal", "目标", "人物目标"}), "待剧情确认");
        Json rel = Json::array();
        for (auto& r : string_list(pick_or_null(c, {"relationships", "关系", "人物关系"}))) {
            rel.push_back(r);
        }
        ch["relationships"] = rel;
        characters.push_back(std::move(ch));
    }
    if (characters.empty()) {
        throw ValueError("没有识别到任何核心人物");
    }

    // 6. Lists.
    auto world_rules =
        string_list(pick_or_null(data, {"world_rules", "worldbuilding", "世界规则", "世界观规则"}));
    auto foreshadowing =
        string_list(pick_or_null(data, {"global_foreshadowing", "foreshadowing", "全局伏笔", "伏笔"}));
    auto prohibited =
        string_list(pick_or_null(data, {"prohibited_changes", "locked_facts", "禁止擅改", "不可修改项"}));
    auto uncertainties =
        string_list(pick_or_null(data, {"uncertainties", "open_questions", "待确认事项", "不确定事项"}));
    auto timeline = normalize_timeline(pick_or_null(data, {"timeline", "关键时间线", "时间线"}), notes);

    // 7. Quarantine of the model's own constraints and inferences.
    if (!prohibited.empty()) {
        append_warning(notes, "MODEL_CONSTRAINTS_QUARANTINED",
                       fmt::format("模型给出的{}条禁止修改建议没有逐条语义证据，已从原著事实硬约束中隔离。",
                                   prohibited.size()));
        // The note needs the count, so the list is cleared only after it is written. The
        // constraints are never passed on: prohibited_changes in the result is always an empty
        // array.
        prohibited.clear();
    }
    if (downgraded) {
        append_warning(notes, "MODEL_INTERPRETATIONS_DOWNGRADED",
                       "模型推测尚未经过语义复核，已统一降为低置信度导航信息。");
    }

    // 8. The lightweight form.
    Json out = Json::object();
    // Tells readers of the profile how much weight each part carries: only the authorized original
    // is authoritative, and the remaining fields are navigation, quotations or inference.
    out["authority_manifest"] = Json{{"authorized_original", "AUTHORITATIVE"},
                                     {"model_generated_fields", "MODEL_NAVIGATION_ONLY"},
                                     {"source_evidence_index", "QUOTE_ONLY"},
                                     {"interpretations", "MODEL_INFERENCE_ONLY"},
                                     {"prohibited_changes", "VERIFIED_ONLY"}};
    // Shorter than the 1000 characters allowed while the premise was put together, so this is the
    // limit that counts in the end.
    out["story_premise"] = cut(premise, 600);
    out["genre_tone"] = cut(scalar_text(pick_or_null(data, {"genre_tone", "genre", "类型与基调", "题材基调"}),
                                        "根据原著保持统一"),
                            240);
    out["world_rules"] = cut_list(world_rules, 12, 180);
    Json light_chars = Json::array();
    // Takes the first twelve in the order of the answer; there is no ranking by importance.
    for (std::size_t i = 0; i < characters.size() && i < 12; ++i) {
        const Json& c = characters[i];
        std::vector<std::string> rel = c["relationships"].get<std::vector<std::string>>();
        Json lc = Json::object();
        lc["name"] = cut(c["name"].get<std::string>(), 80);
        lc["identity"] = cut(c["identity"].get<std::string>(), 180);
        // Personality and the four arrays below are written empty whatever the model sent, so the
        // keys exist for readers while the profile stays small. Content in age_and_stages or
        // state_events shows up in the notes alone.
        lc["personality"] = "";
        lc["goal"] = cut(c["goal"].get<std::string>(), 180);
        lc["relationships"] = cut_list(rel, 6, 160);
        lc["abilities"] = Json::array();
        lc["visual_anchors"] = Json::array();
        lc["age_and_stages"] = Json::array();
        lc["state_events"] = Json::array();
        light_chars.push_back(std::move(lc));
    }
    out["characters"] = light_chars;
    out["timeline"] = cut_list(timeline, 30, 200);
    out["locations"] = Json::array();
    out["props"] = Json::array();
    Json light_map = Json::array();
    // Rows are shortened but not limited in number, so every chapter passed in keeps at least one
    // row. The 300-character synopsis of a filled-in row shrinks to 120 here.
    for (const auto& row : chapter_map) {
        Json r = Json::object();
        r["chapter_index"] = row["chapter_index"];
        r["title"] = cut(row["title"].get<std::string>(), 100);
        r["synopsis"] = cut(row["synopsis"].get<std::string>(), 120);
        r["key_events"] = cut_list(row["key_events"].get<std::vector<std::string>>(), 3, 120);
        r["ending_state"] = cut(row["ending_state"].get<std::string>(), 120);
        light_map.push_back(std::move(r));
    }
    out["chapter_map"] = light_map;
    out["global_foreshadowing"] = cut_list(foreshadowing, 20, 180);
    out["prohibited_changes"] = Json::array();
    out["uncertainties"] = cut_list(uncertainties, 20, 180);
    Json light_interp = Json::array();
    for (const auto& it : interpretations) {
        if (light_interp.size() >= 12) {
            break;
        }
        std::string claim = cut(it["claim"].get<std::string>(), 180);
        if (claim.empty()) {
            continue;
        }
        // Confidence is fixed at LOW whatever level was read above, and the authority marks the
        // claim as inference.
        light_interp.push_back(Json{{"claim", claim},
                                    {"basis", cut(it["basis"].get<std::string>(), 180)},
                                    {"confidence", "LOW"},
                                    {"authority", "MODEL_INFERENCE_ONLY"}});
    }
    out["interpretations"] = light_interp;
    // The first twelve verified entries in submission order. Any beyond that count toward verified
    // but do not appear in the profile.
    Json light_ev = Json::array();
    for (std::size_t i = 0; i < evidence.size() && i < 12; ++i) {
        light_ev.push_back(evidence[i]);
    }
    out["source_evidence_index"] = light_ev;
    return out;
}

// Sets how many verified quotes a source of this size should have, from 1 to 12. Missing or
// negative sizes count as 0 characters, and missing or lower chapter numbers as 1.
long long required_evidence_count(std::optional<long long> chars, std::optional<long long> chapters) {
    long long n = std::max<long long>(0, chars.value_or(0));
    long long c = std::max<long long>(1, chapters.value_or(1));
    // Above 1500 characters the target is one per started 1500, but at least 3: 1501 gives 2 and
    // is raised to 3, while 4501 gives 4.
    long long size_target = n <= 300 ? 1 : n <= 1500 ? 2 : std::max<long long>(3, (n + 1499) / 1500);
    // Chapters ask for one quote each up to six, and the larger target wins. With 9000 characters
    // in 3 chapters it is 6; 30000 characters would give 20 and are held at 12.
    return std::min<long long>(12, std::max(size_target, std::min<long long>(c, 6)));
}

// Reads digits, numbers with "十" such as "三十五", and numerals written out place by place such as
// "一九九八". Gives nullopt for empty text and, where there is no "十", for any sign outside zero to
// nine.
std::optional<long long> chinese_number(const std::string& raw) {
    // "两" and "〇" are mapped to their plain forms first, because the lookup string holds just one
    // sign per digit.
    std::string t = text::replace_all(text::replace_all(text::trim(raw), "两", "二"), "〇", "零");
    if (t.empty()) {
        return std::nullopt;
    }
    if (auto v = py::read_digits(t)) {
        return v;
    }
    // The position of a numeral in this string is its value, so the order must not change.
    static const std::u32string numerals = U"零一二三四五六七八九";
    std::u32string u = text::to_u32(t);
    auto single = [&](const std::u32string& part) -> std::optional<long long> {
        if (part.size() != 1) {
            return std::nullopt;
        }
        std::size_t p = numerals.find(part[0]);
        if (p == std::u32string::npos) {
            return std::nullopt;
        }
        return static_cast<long long>(p);
    };
    std::size_t ten = u.find(U'十');
    if (ten != std::u32string::npos) {
        // A missing part before "十" means one ten, and a missing part after it means no ones: "十二"
        // is 12 and "三十" is 30.
        long long tens = single(u.substr(0, ten)).value_or(1);
        long long ones = single(u.substr(ten + 1)).value_or(0);
        return tens * 10 + ones;
    }
    long long v = 0;
    for (char32_t c : u) {
        std::size_t p = numerals.find(c);
        if (p == std::u32string::npos) {
            return std::nullopt;
        }
        // Each numeral shifts the earlier ones up by one decimal place: "一九九八" runs through 1, 19
        // and 199 to 1998.
        v = v * 10 + static_cast<long long>(p);
    }
    return v;
}

// Finds years in text order with position, value and original wording. The value is what makes
// "1998" and "一九九八" comparable.
std::vector<Anchor> year_anchors(const std::string& s) {
    static const Regex re(year_pattern());
    std::vector<Anchor> out;
    for (const auto& m : re.find_all(s)) {
        if (auto v = chinese_number(m.str())) {
            out.push_back({m.start(), *v, m.str()});
        }
    }
    return out;
}

// Finds ages in text order, in digits or Chinese numerals. The look-behind keeps "112岁" from being
// read as 12. Exactly one of the two groups takes part in a match, so matched(1) tells which
// spelling was found.
std::vector<Anchor> age_anchors(const std::string& s) {
    static const Regex re("(?<!\\d)(\\d{1,2})\\s*岁|([零〇一二两三四五六七八九十]{1,4})岁");
    std::vector<Anchor> out;
    for (const auto& m : re.find_all(s)) {
        std::string num = m.matched(1) ? m.str(1) : m.str(2);
        if (auto v = chinese_number(num)) {
            out.push_back({m.start(), *v, m.str()});
        }
    }
    return out;
}

// Returns years the profile states but the chapters do not, in ascending order and without
// repeats. Comparison is by value, so a year counts as supported even if the source spells it in
// the other script.
std::vector<std::string> unsupported_exact_years(const Json& profile,
                                                 const std::vector<ArchiveChapter>& chapters) {
    std::vector<std::string> texts;
    for (const auto& ch : chapters) {
        texts.push_back(ch.text);
    }
    std::set<long long> source;
    // The line break between chapters keeps digits at the end of one from joining those at the
    // start of the next.
    for (const auto& a : year_anchors(text::join(texts, "\n"))) {
        source.insert(a.value);
    }
    Json subset = Json::object();
    // Only these four fields are searched. A missing one is set to null, which adds no year.
    for (const char* k : {"story_premise", "timeline", "chapter_map", "characters"}) {
        subset[k] = profile.is_object() && profile.contains(k) ? profile.at(k) : Json();
    }
    static const Regex positions("字符\\s*\\d+\\s*[-—至]\\s*\\d+");
    // Character ranges such as "字符 1900-2000" are removed first, since their offsets would
    // otherwise look like years.
    std::string body = positions.sub(json_text::dumps(subset, json_text::Profile::plain), "");
    std::set<long long> found;
    for (const auto& a : year_anchors(body)) {
        if (!source.count(a.value)) {
            found.insert(a.value);
        }
    }
    std::vector<std::string> out;
    for (long long v : found) {
        out.push_back(std::to_string(v));
    }
    return out;
}

namespace {

// Looks for an age, then "N年后", then at least two years, then the next age, and checks whether the
// sums agree. Returns the first mismatch in the chapter. The ages are not tied to a person, so the
// finding asks for review and corrects nothing.
std::optional<Json> age_conflict(const ArchiveChapter& ch) {
    static const Regex later("(?<!\\d)(\\d{1,2})\\s*年后|([一二两三四五六七八九十]{1,3})年后");
    auto ages = age_anchors(ch.text);
    auto years = year_anchors(ch.text);
    // Only neighbouring ages are compared. Writing the condition as i + 1 keeps it correct for an
    // empty list, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < ages.size(); ++i) {
        const Anchor& first = ages[i];
        const Anchor& second = ages[i + 1];
        // Takes the first "年后" after the earlier age. If it lies beyond the later age, this pair
        // is skipped.
        auto m = later.search_cp(ch.text, first.position + 1);
        if (!m || m->start() <= first.position || m->start() >= second.position) {
            continue;
        }
        auto n = chinese_number(m->matched(1) ? m->str(1) : m->str(2));
        if (!n) {
            continue;
        }
        std::vector<const Anchor*> between;
        for (const auto& y : years) {
            // Years before the jump belong to the earlier period, so only those between the jump
            // and the second age count.
            if (y.position >= m->end() && y.position < second.position) {
                between.push_back(&y);
            }
        }
        // The passage of time is a difference between two years, so a single one is not enough.
        if (between.size() < 2) {
            continue;
        }
        long long y0 = between.front()->value, y1 = between.back()->value;
        // First age plus the jump plus the years passed: 20岁, then 5年后, then 1990 to 1993 gives 20
        // + 5 + 3 = 28.
        long long expected = first.value + *n + (y1 - y0);
        // One year of difference is tolerated, since a birthday may fall on either side: with 28
        // expected, 27 to 29 pass and 30 is reported.
        if (std::llabs(expected - second.value) > 1) {
            return Json{{"code", "SOURCE_AGE_TIMELINE_CONFLICT"},
                        {"chapter_index", ch.chapter_index},
                        {"severity", "REVIEW"},
                        {"message",
                         fmt::format("第{}章原文年龄与时间锚点可能冲突：{}岁后经过{}年，并从{}年推进到{}年，"
                                     "按顺序约为{}岁，但后文写为{}岁。软件保留原文，不自动修正。",
                                     ch.chapter_index, first.value, *n, y0, y1, expected, second.value)}};
        }
    }
    return std::nullopt;
}

// Finds a dated twelfth month followed by a first month with no year named in between, where the
// old year would be easy to carry over by mistake. Returns the first such place in the chapter.
std::optional<Json> year_boundary(const ArchiveChapter& ch) {
    // The year and the twelfth month must stand within one sentence and at most 160 characters
    // apart; the excluded signs stop the match at a sentence end or line break.
    static const Regex place("(" + year_pattern() + ")年[^。！？\\n]{0,160}(?:腊月|十二月)");
    static const Regex month("(?:正月|一月)(?:初[零〇一二两三四五六七八九十]+)?");
    static const Regex other_year(year_pattern() + "年");
    for (const auto& m : place.find_all(ch.text)) {
        // Only the next 2500 characters are searched, so a first month much later in the chapter
        // is not linked to this date.
        std::string window = text::substr(ch.text, m.end(), 2500);
        auto mm = month.search(window);
        if (!mm) {
            continue;
        }
        // The window is a UTF-8 string and substr counts bytes, so the byte offset of the match is
        // needed here, not its character position.
        std::string before = window.substr(0, mm->groups[0].byte_start);
        // Any wording for the following year, or another stated year, settles the question, and
        // the search goes on to the next date.
        if (text::contains(before, "次年") || text::contains(before, "第二年") ||
            text::contains(before, "来年") || other_year.contains_in(before)) {
            continue;
        }
        long long year = chinese_number(m.str(1)).value_or(0);
        return Json{
            {"code", "SOURCE_YEAR_BOUNDARY_AMBIGUITY"},
            {"chapter_index", ch.chapter_index},
            {"severity", "REVIEW"},
            {"message", fmt::format("第{}章在{}年腊月之后出现未标明年份的正月；档案不得直接沿用前一公历年。",
                                    ch.chapter_index, year)}};
    }
    return std::nullopt;
}

} // namespace

// Runs both checks on each chapter by itself, so nothing is compared across a chapter border. A
// chapter adds at most two findings, the age conflict before the year boundary.
Json source_consistency_findings(const std::vector<ArchiveChapter>& chapters) {
    Json out = Json::array();
    for (const auto& ch : chapters) {
        if (auto f = age_conflict(ch)) {
            out.push_back(*f);
        }
        if (auto f = year_boundary(ch)) {
            out.push_back(*f);
        }
    }
    return out;
}

// Builds the report on top of the review record. Warnings from the earlier steps and those found
// here go into one list, which must be complete before it is counted. The profile and the incoming
// notes are left unchanged.
Json finalize_archive_quality(const Json& profile, const std::vector<ArchiveChapter>& chapters,
                              const Json& review_record, const QualityNotes& in_notes,
                              const EvidenceCounts& totals, const std::string& semantic_review_status) {
    QualityNotes notes = in_notes.is_array() ? in_notes : Json::array();
    long long source_chars = 0;
    for (const auto& ch : chapters) {
        source_chars += static_cast<long long>(text::length(ch.text));
    }
    // Measures the serialized profile, so keys, brackets and fixed labels count toward its size as
    // well as the text.
    long long archive_chars =
        static_cast<long long>(text::length(json_text::dumps(profile, json_text::Profile::plain)));
    // The lower bound of 1 avoids a division by zero when the source is empty.
    double ratio =
        static_cast<double>(archive_chars) / static_cast<double>(std::max<long long>(1, source_chars));
    // The floor of 2200 keeps short sources from being flagged because of the profile's fixed
    // parts. It applies up to about 3666 characters; a source of 10000 allows 6000.
    long long limit = std::max<long long>(
        2200, static_cast<long long>(std::floor(0.6 * static_cast<double>(source_chars))));
    if (archive_chars > limit) {
        append_warning(
            notes, "ARCHIVE_TOO_VERBOSE",
            fmt::format(
                "轻量索引仍有{}字，约为原文的{}%；原文没有丢失，但该索引建议人工检查是否存在重复复述。",
                archive_chars, static_cast<long long>(std::nearbyint(ratio * 100.0))));
    }
    auto years = unsupported_exact_years(profile, chapters);
    if (!years.empty()) {
        append_warning(notes, "UNSUPPORTED_EXACT_YEAR",
                       "档案出现原文未明确写出的精确年份：" + text::join(years, "、") +
                           "。软件未自动改写，请人工核对。");
    }
    // A positive target from the caller takes precedence; otherwise it is worked out from the size
    // of these chapters.
    long long required = totals.required > 0
                             ? totals.required
                             : required_evidence_count(source_chars, static_cast<long long>(chapters.size()));
    // No evidence at all has its own code, so at most one of the two evidence warnings is added.
    if (totals.verified == 0) {
        append_warning(notes, "NO_VERIFIED_FACT_EVIDENCE",
                       "没有通过原文坐标与引文双重核对的事实证据；原文虽已完整送达，但档案事实仍需复核。");
    } else if (totals.verified < required) {
        append_warning(
            notes, "INSUFFICIENT_VERIFIED_FACT_EVIDENCE",
            fmt::format("已核对{}条事实证据，低于当前原文的最低抽检目标{}条。", totals.verified, required));
    }
    Json findings = source_consistency_findings(chapters);
    Json contradictions = Json::array();
    if (review_record.is_object()) {
        auto it = review_record.find("contradictions");
        // Anything other than an array is ignored here and leaves the list empty, so it cannot
        // trigger a review.
        if (it != review_record.end() && it->is_array()) {
            contradictions = *it;
        }
    }
    // Counted after the last append_warning above; counting earlier would miss the size, year and
    // evidence warnings.
    long long blocking = 0;
    for (const auto& n : notes) {
        if (!is_informational(n.value("code", ""))) {
            ++blocking;
        }
    }
    // Starting from a copy keeps the record's other fields. The assignments below overwrite fields
    // of the same name, so they must come after it.
    Json report = review_record.is_object() ? review_record : Json::object();
    report["processing_complete"] = true;
    report["source_coverage_confirmed"] = true;
    report["source_coverage_basis"] = "LOCAL_SEGMENT_RANGES";
    report["semantic_review_status"] = semantic_review_status;
    report["model_reported_contradictions"] = contradictions;
    report["source_consistency_findings"] = findings;
    report["normalization_warnings"] = notes;
    report["quality_warning_count"] = blocking;
    // The verified figure appears under two names because the only check made is of coordinates.
    // The semantic count is fixed at 0, as no step here tests whether a quote supports its fact.
    report["evidence_validation"] = Json{{"submitted_fact_evidence", totals.submitted},
                                         {"verified_fact_evidence", totals.verified},
                                         {"coordinate_verified_evidence", totals.verified},
                                         {"semantic_verified_evidence", 0},
                                         {"rejected_fact_evidence", totals.rejected},
                                         {"repaired_fact_evidence", totals.repaired},
                                         {"required_fact_evidence", required}};
    // Scaling by 10000 before rounding keeps four decimal places: 0.123456 becomes 0.1235.
    report["archive_size"] = Json{{"source_char_count", source_chars},
                                  {"archive_char_count", archive_chars},
                                  {"archive_to_source_ratio", std::nearbyint(ratio * 10000.0) / 10000.0}};
    // Contradictions and source findings are not part of the blocking count, so they are tested
    // separately; any one of the three is enough.
    bool needs_review = blocking > 0 || !contradictions.empty() || !findings.empty();
    report["quality_status"] = needs_review ? "NEEDS_REVIEW" : "COORDINATES_VERIFIED";
    // Stays false even when the status is COORDINATES_VERIFIED, so the outcome of the checks must
    // be read from quality_status.
    report["quality_gate_passed"] = false;
    report["quality_summary"] =
        fmt::format("原文传输范围完整；已有{}/{}条引文完成坐标核对。该结果只证明引文存在，"
                    "不证明模型事实标签被引文语义支持；READY仅表示建档流程完成。",
                    totals.verified, required);
    return report;
}

} // namespace zorvan::archive_adapter
