/*
 * Composes the adaptation blueprint, one JSON record made from the requirement, the chosen plan,
 * the authorised chapters and the source archive's profile, and saves it as a story dossier
 * revision. load_inputs gathers the material in one read callback, compose turns it into the
 * record without using the database, and store saves the result. compose_ahead and store_composed
 * split this work for a caller that wants to compose first and save later. ensure returns the
 * latest stored blueprint while matches finds its inputs unchanged, and composes a new one
 * otherwise.
 */
#include "services/planning/adaptation_blueprint_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/planning/action_emphasis.h"
#include "services/project/story_dossier_service.h"
#include "services/source/authorized_chapters.h"
#include "services/source/story_context_service.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>
#include <vector>

namespace zorvan {

namespace {

// Everything a blueprint is composed from, read in one transaction.
struct BlueprintInputs {
    db::Requirement requirement;
    db::AdaptationPlanSelection selection;
    db::SourceDocument document;
    std::vector<db::SourceChapter> chapters;
    std::optional<db::StorySourceArchive> archive; // only when its profile parsed as an object
    Json profile;                                  // the archive's profile, or null
};

// `chapters`, when given, are the authorised chapters as the caller has just read them.
BlueprintInputs load_inputs(const ProjectContext& ctx,
                            const std::vector<db::SourceChapter>* chapters = nullptr) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        auto requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ?", ctx.project_id);
        auto selection =
            db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        AuthorizedChapters source;
        // Chapters handed in are used as they are, so here only the document still has to be
        // looked up.
        if (chapters) {
            source.document = latest_source_document(c, ctx.project_id);
            source.chapters = *chapters;
        } else {
            source = authorized_chapters(c, ctx.project_id);
        }
        // The checks run in the order of the workflow steps, so the user is told about the
        // earliest missing one. The dereferences below rely on them, and compose relies on there
        // being at least one chapter.
        if (!requirement) {
            throw ValueError("请先保存客户需求。");
        }
        if (!selection) {
            throw ValueError("请先选择第3步改编方案。");
        }
        if (!source.document) {
            throw ValueError("请先导入小说。");
        }
        if (source.chapters.empty()) {
            throw ValueError("没有可用于改编蓝图的正式授权章节。");
        }
        BlueprintInputs in{*requirement, *selection, *source.document, std::move(source.chapters),
                           std::nullopt, Json()};
        // The newest ready archive with a stored profile; an unreadable profile means no profile at all.
        const auto archives = db::query<db::StorySourceArchive>(
            c,
            "WHERE project_id = ? AND source_document_id = ? AND profile_json IS NOT NULL "
            "ORDER BY version_no DESC, rowid DESC",
            ctx.project_id, in.document.id);
        for (const auto& archive : archives) {
            // An archive that is not ready or has a blank profile is passed over and the next
            // older one is tried.
            if (!StoryContextService::READY_STATUSES.count(archive.status) || !archive.profile_json ||
                text::is_blank(*archive.profile_json)) {
                continue;
            }
            try {
                Json profile = json_text::loads(*archive.profile_json);
                if (profile.is_object()) {
                    // Profile and archive are set together. The record therefore names an archive
                    // only when its profile was really used, and matches compares on the same
                    // footing.
                    in.profile = std::move(profile);
                    in.archive = archive;
                }
            } catch (const std::exception&) {
                // See above: no profile.
            }
            // Reached by the first ready archive with a profile text, whether or not it parsed, so
            // an older version's profile is not used in its place.
            break;
        }
        return in;
    });
}

// ---- loose values of the profile ----------------------------------------------------------------

// A scalar's text, "" for empty-like values and for lists and mappings.
std::string truthy_scalar(const Json& value) {
    return py::truthy(value) ? py::scalar_form(value) : std::string();
}

// A member's text, trimmed (see truthy_scalar).
std::string profile_text(const Json& object, const char* key) {
    return text::trim(truthy_scalar(json_text::member(object, key)));
}

// A list of trimmed non-empty texts: a single value becomes a one-item list.
std::vector<std::string> text_list(const Json& value, bool unique) {
    // Keeps the input order. With unique set, [" a ", "a", ""] gives ["a"]; without it, the second
    // "a" stays as well.
    std::vector<std::string> out;
    auto take = [&](const Json& item) {
        std::string t = text::trim(truthy_scalar(item));
        if (t.empty() || (unique && std::find(out.begin(), out.end(), t) != out.end())) {
            return;
        }
        out.push_back(std::move(t));
    };
    if (value.is_array()) {
        for (const auto& item : value) {
            take(item);
        }
    } else if (!py::is_falsy(value)) {
        // A mapping gets this far too, but truthy_scalar gives it no text and take drops it.
        take(value);
    }
    return out;
}

// White space removed; a longer text keeps limit - 1 characters and "…".
std::string clip(std::string_view s, std::size_t limit) {
    // Works on code points, so the cut cannot split a multi-byte character. The limit has to be at
    // least 1, because limit - 1 is unsigned; with a limit of 5, "abcdefg" becomes "abcd…".
    std::u32string compact;
    for (char32_t c : text::to_u32(s)) {
        if (!text::is_space(c)) {
            compact.push_back(c);
        }
    }
    if (compact.size() > limit) {
        return text::to_utf8(std::u32string_view(compact).substr(0, limit - 1)) + "…";
    }
    return text::to_utf8(compact);
}

using text::contains_any;

std::string upper_or(const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : text::to_upper(value);
}

// ---- sections ------------------------------------------------------------------------------------

Json requirement_contract(const BlueprintInputs& in) {
    // Used twice: compose stores the result, and matches builds it afresh to compare with the
    // stored one. A key added here makes blueprints saved without it fail that comparison, so
    // ensure composes them again.
    const auto& r = in.requirement;
    Json c = Json::object();
    c["raw_request"] = r.raw_request;
    c["adaptation_type"] = r.adaptation_type;
    c["plot_retention"] = r.plot_retention;
    c["pacing"] = r.pacing;
    c["dialogue_level"] = r.dialogue_level;
    c["narration_level"] = r.narration_level;
    c["action_emphasis"] = r.action_emphasis;
    c["expansion_allowed"] = r.expansion_allowed;
    c["strengthen_opening_hook"] = r.strengthen_opening_hook;
    c["target_episode_count"] = in.selection.target_episode_count;
    // Taken from the field that compose_ahead replaces, so the record states the count it was
    // composed for.
    c["adopted_episode_count"] = in.selection.episode_count;
    c["episode_duration_seconds"] = in.selection.episode_duration_seconds;
    return c;
}

const text::Regex& sentence_pattern() {
    // A run of marks stays with its sentence: "走？！好。" splits into "走？！" and "好。". The end-of-text
    // branch lets a last sentence without a mark match, and the empty match it can yield is
    // dropped by sentences_of.
    static const text::Regex re(R"re([^。！？!?；;\r\n]*(?:[。！？!?；;]+|[\r\n]+|\z))re");
    return re;
}

// The pattern-based split, used by story_arc for text that is not valid UTF-8.
std::vector<std::string> sentences_of(const std::string& raw_text) {
    const std::string body = text::trim(raw_text);
    std::vector<std::string> out;
    for (const auto& m : sentence_pattern().find_all(body)) {
        std::string s = text::trim(m.str());
        if (!s.empty()) {
            out.push_back(std::move(s));
        }
    }
    if (out.empty() && !body.empty()) {
        out.push_back(body);
    }
    return out;
}

// The length of the closing mark at `at` (0 for any other character): the marks that end a match of
// sentence_pattern(), "。！？；" (three bytes each in UTF-8, the first 0xE3 or 0xEF) and "!?;". In valid
// UTF-8 a mark's bytes never stand inside another character.
std::size_t closing_at(std::string_view s, std::size_t at) {
    // The caller has to pass a position inside the text, since the byte is read without a check.
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '!' || c == '?' || c == ';') {
        return 1;
    }
    // The length test comes before the next two bytes are read, so a mark cut off at the end of
    // the text is not read past.
    if ((c != 0xE3 && c != 0xEF) || s.size() - at < 3) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(s[at + 1]);
    const auto third = static_cast<unsigned char>(s[at + 2]);
    if (c == 0xE3) {
        return second == 0x80 && third == 0x82 ? 3 : 0; // 。
    }
    return second == 0xBC && (third == 0x81 || third == 0x9F || third == 0x9B) ? 3 : 0; // ！？；
}

bool is_break(char c) {
    return c == '\r' || c == '\n';
}

// The matches of sentence_pattern() in a valid UTF-8 text that are not blank, untrimmed: a run of other
// characters, then the closing marks after it, or the line breaks after it, or the end. Cut where those
// runs end, without the pattern's work on every match of a long chapter.
std::vector<std::string_view> sentence_matches(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    // Every round moves on by at least one byte, because a mark or line break that stops the first
    // scan at once is consumed by the branch after it. The loop therefore ends.
    while (from < body.size()) {
        std::size_t at = from;
        while (at < body.size() && !is_break(body[at]) && closing_at(body, at) == 0) {
            ++at;
        }
        // A match takes either line breaks or marks, not both. In "好。\n走" the first match is "好。",
        // the line feed becomes a blank match of its own and is dropped, and "走" follows.
        if (at < body.size() && is_break(body[at])) {
            while (at < body.size() && is_break(body[at])) {
                ++at;
            }
        } else {
            for (std::size_t mark = 0; at < body.size() && (mark = closing_at(body, at)) > 0;) {
                at += mark;
            }
        }
        // The views point into the caller's text, which has to outlive the returned list.
        const std::string_view match = body.substr(from, at - from);
        if (!text::is_blank(match)) {
            out.push_back(match);
        }
        from = at;
    }
    return out;
}

// Picks the first, the middle and the last sentence of a chapter as its anchors. The middle one is
// at index size / 2, the third of four or five; with one or two sentences the last serves as the
// turning point too. A chapter without text gives empty anchors.
Json story_arc(const db::SourceChapter& ch) {
    std::string opening, turning, ending;
    const std::string body = text::trim(ch.raw_text);
    // closing_at looks at raw bytes and needs valid UTF-8, so other text takes the slower pattern
    // instead.
    if (text::is_valid_utf8(body)) {
        // Only three sentences are kept: the others are found, not copied.
        const std::vector<std::string_view> sentences = sentence_matches(body);
        if (!sentences.empty()) {
            opening = text::trim(sentences.front());
            ending = text::trim(sentences.back());
            turning = sentences.size() > 2 ? text::trim(sentences[sentences.size() / 2]) : ending;
        } else if (!body.empty()) {
            opening = turning = ending = body;
        }
    } else {
        const auto sentences = sentences_of(ch.raw_text);
        if (!sentences.empty()) {
            opening = sentences.front();
            ending = sentences.back();
            turning = sentences.size() > 2 ? sentences[sentences.size() / 2] : ending;
        }
    }
    Json arc = Json::object();
    // The chapter index and the character count are read back by matches to tell whether the
    // authorised chapters have changed.
    arc["chapter_index"] = ch.chapter_index;
    arc["chapter_title"] = ch.chapter_title;
    arc["source_char_count"] = ch.char_count;
    // Anchors are for reading and not for locating text: clip removes white space and shortens, so
    // an anchor need not occur word for word in the chapter.
    arc["opening_anchor"] = clip(opening, 120);
    arc["turning_anchor"] = clip(turning, 120);
    arc["ending_anchor"] = clip(ending, 120);
    arc["adaptation_function"] = "建立冲突与推进因果；具体取舍以本章完整原文为准。";
    return arc;
}

// A quote from the profile together with its place in the chapter: start is the offset of its
// first character and end the offset just after its last. fact_type, subject and fact are the
// profile's own description, which the comparison of the quote does not check.
struct SourceEvent {
    std::string event_id;
    int chapter_index = 0;
    std::string chapter_title;
    std::string quote;
    long long start = 0;
    long long end = 0;
    std::string fact_type;
    std::string subject;
    std::string fact;
};

// Evidence entries whose coordinates reproduce their quote exactly in an authorised chapter.
std::vector<SourceEvent> verified_events(const BlueprintInputs& in) {
    std::vector<SourceEvent> events;
    const Json& evidence = json_text::member(in.profile, "source_evidence_index");
    if (!evidence.is_array()) {
        return events;
    }
    for (const auto& item : evidence) {
        if (!item.is_object()) {
            continue;
        }
        // An unreadable index counts as 0 and finds a chapter only if one has that index.
        const long long chapter_index = py::read_int(json_text::member(item, "chapter_index")).value_or(0);
        auto chapter = std::find_if(in.chapters.begin(), in.chapters.end(), [&](const db::SourceChapter& ch) {
            return ch.chapter_index == chapter_index;
        });
        if (chapter == in.chapters.end()) {
            continue;
        }
        // The quote is compared after trimming, so the coordinates have to enclose the trimmed
        // text exactly.
        const std::string quote = profile_text(item, "quote");
        if (quote.empty()) {
            continue;
        }
        // Start 10 and end 14 must yield a quote of four characters. A missing end counts as 0 and
        // fails the start >= end test, which together with start < 0 also keeps negative values
        // away from the unsigned casts.
        const long long start = py::read_int(json_text::member(item, "start_char")).value_or(0);
        const long long end = py::read_int(json_text::member(item, "end_char")).value_or(0);
        // The slice must exist whole: a span running past the chapter's end is not the quote's place.
        if (start < 0 || start >= end || static_cast<std::size_t>(end) > text::length(chapter->raw_text) ||
            text::substr(chapter->raw_text, static_cast<std::size_t>(start),
                         static_cast<std::size_t>(end - start)) != quote) {
            continue;
        }
        SourceEvent ev;
        // Numbered by accepted entries, so rejected evidence leaves no gap: if the first entry
        // fails and the second passes, the second is Q0001. The ids hold within one record and may
        // shift when the evidence or the authorised chapters change.
        ev.event_id = fmt::format("Q{:04d}", events.size() + 1);
        ev.chapter_index = chapter->chapter_index;
        ev.chapter_title = chapter->chapter_title;
        ev.quote = quote;
        ev.start = start;
        ev.end = end;
        ev.fact_type = profile_text(item, "fact_type");
        ev.subject = profile_text(item, "subject");
        ev.fact = profile_text(item, "fact");
        events.push_back(std::move(ev));
    }
    return events;
}

// Looks for the words anywhere inside the type, so "PLOT_EVENT" counts through "event". A type can
// satisfy is_state_fact as well, as "relationship_conflict" does; such an event is both dramatised
// and listed as a state change.
bool is_plot_fact(const std::string& fact_type) {
    return contains_any(text::to_lower(fact_type),
                        {"event", "action", "choice", "decision", "turn", "conflict", "事件", "行动", "选择",
                         "决定", "转折", "冲突", "结果"});
}

bool is_state_fact(const std::string& fact_type) {
    return contains_any(text::to_lower(fact_type),
                        {"state", "relationship", "identity", "状态", "关系", "身份"});
}

// Expects the finished decision ledger, from which it collects the ids of the facts to be
// dramatised. The retention passed in is already in upper case, with HIGH standing in for an empty
// value.
Json compression_strategy(const BlueprintInputs& in, const std::string& retention, const Json& decisions) {
    const auto& r = in.requirement;
    Json must_keep = {"主角当前目标、阻力和关键选择", "改变人物关系或局势的事件",
                      "伏笔、道具和结尾悬念的因果来源", "授权原文中的核心事实与时间顺序"};
    if (r.strengthen_opening_hook) {
        must_keep.push_back("开篇异常、冲突或生存压力，并在首个节拍尽快呈现");
    }
    Json can_merge = {"同一地点、同一目标下的连续动作", "重复表达同一信息的环境描写、心理描写和反应",
                      "不改变因果的过场与次要人物反应"};
    // Either the adaptation type or the separate permission is enough to admit the short added
    // reactions.
    if (r.adaptation_type == "EXPANSION" || r.expansion_allowed) {
        can_merge.push_back("可在不改变原著事实的前提下，用短反应补足节奏");
    }
    // The braces make an array of one item, to which the branches below can append.
    Json can_remove = {"不推进目标、阻力、关系或信息的重复句子"};
    if (retention == "HIGH") {
        can_remove.push_back("只允许删除明显重复，不删除独立事件或关键铺垫");
    } else if (retention == "MEDIUM") {
        can_remove.push_back("不影响主线的次要闲谈");
        can_remove.push_back("重复出现的低价值支线反应");
    } else {
        // LOW and unrecognised values share this branch.
        can_remove.push_back("不影响主线的支线往返");
        can_remove.push_back("可由动作直接表达的解释性旁白");
    }
    // Follows the decisions rather than the fact types, so the list stays in step with the ledger
    // if the rule for preserving changes.
    Json must_keep_fact_ids = Json::array();
    for (const auto& d : decisions) {
        if (d.value("decision", "") == "PRESERVE_AND_DRAMATIZE") {
            must_keep_fact_ids.push_back(d.value("source_fact_id", ""));
        }
    }
    Json out = Json::object();
    out["must_keep"] = std::move(must_keep);
    out["can_merge"] = std::move(can_merge);
    out["can_remove"] = std::move(can_remove);
    out["must_not_change"] = {"人物身份、核心关系、关键事实和事件先后", "未授权章节内容不得进入改编结果",
                              "不得用新增设定填补原文没有的因果空缺"};
    out["must_keep_events"] = Json::array();
    out["must_keep_fact_ids"] = std::move(must_keep_fact_ids);
    return out;
}

// The word list does not own its storage. An entry has to be brace-initialised in place, as in the
// static table below, for the backing array to live as long as the entry.
struct CategoryWords {
    const char* category;
    std::initializer_list<std::string_view> words;
};

// The table's order is the order of the categories in an item. Word lists may overlap: "不要删" falls
// under both PROHIBITION and MANDATORY_PRESERVE, and both are recorded.
const std::array<CategoryWords, 9>& instruction_categories() {
    static const std::array<CategoryWords, 9> table = {{
        {"PROHIBITION", {"禁止", "不得", "不能", "不要", "不允许", "避免", "取消"}},
        {"MANDATORY_PRESERVE",
         {"必须保留", "保留", "不能删", "不要删", "不可删", "忠于", "还原", "不改变", "不能改"}},
        {"CHARACTER_RELATIONSHIP",
         {"人物", "角色", "主角", "男主", "女主", "反派", "配角", "关系", "感情", "人设", "性格", "身份"}},
        {"ENDING_DIRECTION", {"结局", "结尾", "最后", "收尾"}},
        {"PLOT_EVENT",
         {"剧情", "情节", "事件", "冲突", "反转", "爽点", "虐点", "伏笔", "高潮", "开头", "开篇"}},
        {"DIALOGUE_NARRATION", {"对白", "台词", "旁白", "口播", "独白", "画外音"}},
        {"ACTION_COMBAT", {"打斗", "战斗", "动作", "招式", "武打", "技巧"}},
        {"STYLE_TONE",
         {"风格", "氛围", "节奏", "搞笑", "悬疑", "言情", "恐怖", "甜宠", "虐恋", "爽剧", "写实"}},
        {"EPISODE_DURATION", {"集数", "每集", "单集", "时长", "秒", "分钟"}},
    }};
    return table;
}

// Classifies one piece of the request by the words it contains. "不要改变结局" gets PROHIBITION and
// ENDING_DIRECTION, becomes a HARD_CONSTRAINT through "不要" and goes to steps 4 and 5. The start is
// a character offset into the untrimmed request.
Json instruction_item(int number, const std::string& exact, std::size_t start) {
    std::vector<std::string> categories;
    for (const auto& group : instruction_categories()) {
        if (contains_any(exact, group.words)) {
            categories.emplace_back(group.category);
        }
    }
    // Guarantees at least one category, so a piece that hits no word list still reaches both
    // steps.
    if (categories.empty()) {
        categories.emplace_back("GENERAL_CREATIVE_INTENT");
    }
    auto has = [&](const char* c) {
        return std::find(categories.begin(), categories.end(), c) != categories.end();
    };
    std::string priority = "PREFERENCE";
    // Wording outranks category: "保留主角" is IMPORTANT, while "必须保留主角" is a HARD_CONSTRAINT.
    if (contains_any(exact,
                     {"必须", "不得", "不能", "不要", "禁止", "不允许", "严格", "务必", "一定要", "不可"})) {
        priority = "HARD_CONSTRAINT";
    } else if (has("MANDATORY_PRESERVE") || has("ENDING_DIRECTION")) {
        priority = "IMPORTANT";
    }
    Json scope = Json::array();
    // Pieces that concern just dialogue, action or style skip the episode plan. "加快节奏" is
    // STYLE_TONE alone and goes to the script step only.
    if (has("PLOT_EVENT") || has("PROHIBITION") || has("ENDING_DIRECTION") || has("EPISODE_DURATION") ||
        has("MANDATORY_PRESERVE") || has("CHARACTER_RELATIONSHIP") || has("GENERAL_CREATIVE_INTENT")) {
        scope.push_back("STEP4_EPISODE_PLAN");
    }
    scope.push_back("STEP5_SCRIPT");

    Json item = Json::object();
    item["instruction_id"] = fmt::format("C{:03d}", number);
    item["exact_text"] = exact;
    item["source_start_offset"] = start;
    // The end lies just after the last character, so end minus start is the length of exact_text.
    item["source_end_offset"] = start + text::length(exact);
    item["categories"] = categories;
    item["priority"] = priority;
    item["downstream_scope"] = std::move(scope);
    item["source_conflict_policy"] = "AUTHORIZED_SOURCE_WINS_REQUIRE_USER_DECISION";
    item["authority"] = "CUSTOMER_EXPLICIT";
    return item;
}

// Cuts the request at punctuation and line breaks and turns each non-blank piece into a numbered
// item. "节奏快，保留结局。" gives C001 "节奏快" at 0 to 3 and C002 "保留结局" at 4 to 8. A blank request gives an
// empty list with counts of 0.
Json customer_instruction_contract(const std::string& raw_request) {
    // Commas cut here, unlike in sentence_pattern, so that one sentence can hold several
    // instructions. The ASCII full stop does not cut, which keeps "1.5分钟" in one piece.
    static const std::u32string CUTS = U"。！？!?；;，,\r\n";
    const std::u32string raw = text::to_u32(raw_request);
    Json items = Json::array();
    int hard = 0;
    int unclassified = 0;
    std::size_t run_start = 0;
    // Runs one step past the last character, so that a final piece without closing punctuation is
    // taken too.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && CUTS.find(raw[i]) == std::u32string::npos) {
            continue;
        }
        const std::u32string_view run = std::u32string_view(raw).substr(run_start, i - run_start);
        // Leading white space is counted because trimming removes it, and the item's offset has to
        // point at the first character that is kept.
        std::size_t lead = 0;
        while (lead < run.size() && text::is_space(run[lead])) {
            ++lead;
        }
        const std::string exact = text::trim(text::to_utf8(run));
        if (!exact.empty()) {
            // Numbered from the items kept so far, so blank pieces between marks use up no number.
            Json item = instruction_item(static_cast<int>(items.size()) + 1, exact, run_start + lead);
            if (item["priority"] == "HARD_CONSTRAINT") {
                ++hard;
            }
            // instruction_item adds this category solely when no other fits, so equality with the
            // one-item array finds the unclassified pieces.
            if (item["categories"] == Json::array({"GENERAL_CREATIVE_INTENT"})) {
                ++unclassified;
            }
            items.push_back(std::move(item));
        }
        run_start = i + 1;
    }
    Json out = Json::object();
    out["raw_request"] = raw_request;
    out["raw_request_sha256"] = files::sha256_hex(raw_request);
    out["instruction_count"] = items.size();
    out["hard_constraint_count"] = hard;
    out["unclassified_count"] = unclassified;
    out["items"] = std::move(items);
    out["authority"] = "CUSTOMER_EXPLICIT";
    return out;
}

// Builds the whole record from the loaded inputs. The events come first, since the ledgers, the
// compression strategy and the characters' evidence lists are all derived from them. Without a
// usable profile there are no events and those parts are left empty, while the arcs, contracts and
// guidance are still filled.
Json compose(const BlueprintInputs& in) {
    const auto& req = in.requirement;
    // The normalised value steers the wording below; requirement_contract stores the client's
    // value unchanged.
    const std::string retention = upper_or(req.plot_retention, "HIGH");
    const std::vector<SourceEvent> events = verified_events(in);

    long long authorized_chars = 0;
    for (const auto& ch : in.chapters) {
        authorized_chars += ch.char_count;
    }

    Json record = Json::object();
    record["record_type"] = AdaptationBlueprintService::RECORD_TYPE;
    record["workflow_version"] = AdaptationBlueprintService::WORKFLOW_VERSION;

    Json source = Json::object();
    source["document_id"] = in.document.id;
    source["file_hash"] = in.document.file_hash;
    // front and back need at least one chapter, which load_inputs has ensured.
    source["authorized_chapter_start"] = in.chapters.front().chapter_index;
    source["authorized_chapter_end"] = in.chapters.back().chapter_index;
    source["authorized_chapter_count"] = in.chapters.size();
    source["authorized_char_count"] = authorized_chars;
    // The three archive fields are null together when no profile was used, and matches expects the
    // null hash in that case.
    source["archive_id"] = in.archive ? Json(in.archive->id) : Json();
    source["archive_hash"] = in.archive ? Json(in.archive->archive_hash) : Json();
    source["archive_version"] = in.archive ? Json(in.archive->version_no) : Json();
    // Depends on the accepted quotes and not on the archive: a profile whose quotes all fail the
    // check leaves AUTHORIZED_SOURCE.
    source["facts_source"] = events.empty() ? "AUTHORIZED_SOURCE" : "AUTHORIZED_SOURCE_WITH_QUOTE_LEDGER";
    source["model_navigation_isolated"] = true;
    record["source"] = std::move(source);

    // States how far the parts of the record can be relied on: checked quotes count as source,
    // while the profile's premise, timeline and clues are guidance.
    Json manifest = Json::object();
    manifest["authorized_original"] = "AUTHORITATIVE";
    manifest["verified_fact_ledger"] = "VERIFIED_SOURCE_QUOTE";
    manifest["story_premise"] = "MODEL_PLANNING_GUIDANCE";
    manifest["genre_tone"] = "MODEL_PLANNING_GUIDANCE";
    manifest["character_adaptation_plan"] = "MODEL_PLANNING_GUIDANCE_WITH_SOURCE_LINKS";
    manifest["global_timeline"] = "MODEL_PLANNING_GUIDANCE";
    manifest["foreshadowing_migration"] = "MODEL_PLANNING_GUIDANCE_REQUIRES_EPISODE_VERIFICATION";
    manifest["adaptation_decisions"] = "CUSTOMER_ADAPTATION_DECISION";
    manifest["customer_instruction_contract"] = "CUSTOMER_EXPLICIT";
    record["authority_manifest"] = std::move(manifest);

    record["requirement_contract"] = requirement_contract(in);

    Json event_map = Json::array();
    Json fact_ledger = Json::array();
    Json decision_ledger = Json::array();
    Json state_changes = Json::array();
    // One event feeds the event map, the fact ledger and the decision ledger, and in some cases
    // the state changes. The event id ties these entries together, so it has to be the same in all
    // of them.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SourceEvent& ev = events[i];
        Json e = Json::object();
        e["event_id"] = ev.event_id;
        e["chapter_index"] = ev.chapter_index;
        e["chapter_title"] = ev.chapter_title;
        e["event"] = ev.quote;
        e["adaptation_decision"] = "NAVIGATION_ONLY";
        e["source_start_offset"] = ev.start;
        e["source_end_offset"] = ev.end;
        e["source_reference_quality"] = "EXACT_QUOTE";
        e["validation_status"] = "COORDINATES_VERIFIED";
        e["authority"] = "QUOTE_ONLY";
        e["fact_type"] = ev.fact_type;
        e["subject"] = ev.subject;
        // The model's reading of the quote is kept here under its own label; the fact ledger below
        // carries the quote without it.
        e["model_fact_label"] = ev.fact;
        event_map.push_back(std::move(e));

        Json f = Json::object();
        f["fact_id"] = ev.event_id;
        f["fact_type"] = ev.fact_type;
        f["subject"] = ev.subject;
        f["source_quote"] = ev.quote;
        f["chapter_index"] = ev.chapter_index;
        f["source_start_offset"] = ev.start;
        f["source_end_offset"] = ev.end;
        f["authority"] = "VERIFIED_SOURCE_QUOTE";
        fact_ledger.push_back(std::move(f));

        // Plot facts are to be dramatised, with wording that depends on the retention. Any other
        // type becomes a continuity lock, whose wording is the same for every retention.
        const bool preserve = is_plot_fact(ev.fact_type);
        std::string handling = "作为身份、关系、时间或设定连续性依据；不得擅自反转。";
        if (preserve) {
            handling = retention == "HIGH" ? "保留事件起因、选择和结果，只压缩重复叙述。"
                       : retention == "MEDIUM" ? "保留主线因果和转折，可合并同目标过程。"
                                               : "保留不可缺少的起因、选择和结果，过程可压缩呈现。";
        }
        Json d = Json::object();
        // Counts in step with the event ids, so D0003 is the decision on Q0003.
        d["decision_id"] = fmt::format("D{:04d}", i + 1);
        d["source_fact_id"] = ev.event_id;
        d["source_quote"] = ev.quote;
        d["chapter_index"] = ev.chapter_index;
        d["decision"] = preserve ? "PRESERVE_AND_DRAMATIZE" : "CONTINUITY_LOCK";
        d["recommended_handling"] = handling;
        d["decision_basis"] = "客户剧情保留=" + retention;
        d["fact_authority"] = "VERIFIED_SOURCE_QUOTE";
        d["decision_authority"] = "CUSTOMER_ADAPTATION_DECISION";
        decision_ledger.push_back(std::move(d));

        // Tested separately from preserve, so a state change can accompany either decision.
        if (is_state_fact(ev.fact_type)) {
            Json s = Json::object();
            s["character"] = ev.subject;
            s["state_change"] = ev.quote;
            s["source_fact_id"] = ev.event_id;
            s["authority"] = "VERIFIED_SOURCE_QUOTE";
            state_changes.push_back(std::move(s));
        }
    }

    // Has to come before the ledger is moved into the record further down; after the move there
    // would be no decisions left to read.
    record["compression_strategy"] = compression_strategy(in, retention, decision_ledger);
    record["customer_instruction_contract"] = customer_instruction_contract(req.raw_request);
    record["story_premise"] = clip(profile_text(in.profile, "story_premise"), 600);
    record["genre_tone"] = clip(profile_text(in.profile, "genre_tone"), 240);

    Json arcs = Json::array();
    for (const auto& ch : in.chapters) {
        arcs.push_back(story_arc(ch));
    }
    record["story_arcs"] = std::move(arcs);
    record["story_event_map"] = std::move(event_map);
    // Copied here because the same ledger is moved into locked_original_facts later on.
    record["verified_fact_ledger"] = fact_ledger;
    record["adaptation_decision_ledger"] = std::move(decision_ledger);

    Json characters = Json::array();
    const Json& profile_characters = json_text::member(in.profile, "characters");
    if (profile_characters.is_array()) {
        for (const auto& person : profile_characters) {
            if (!person.is_object()) {
                continue;
            }
            const std::string name = profile_text(person, "name");
            if (name.empty()) {
                continue;
            }
            Json evidence_ids = Json::array();
            for (const auto& ev : events) {
                // Links a quote to a character by an equal subject or by the name occurring
                // anywhere in the quote, so one quote may support several characters. A character
                // without a hit keeps an empty list.
                if (ev.subject == name || ev.quote.find(name) != std::string::npos) {
                    evidence_ids.push_back(ev.event_id);
                }
            }
            Json c = Json::object();
            c["character"] = name;
            c["source_identity"] = profile_text(person, "identity");
            c["source_goal"] = profile_text(person, "goal");
            // Repeated relationships are kept here, unlike the timeline and the clues, which drop
            // duplicates.
            c["source_relationships"] = text_list(json_text::member(person, "relationships"), false);
            c["adaptation_decision"] = "KEEP_PENDING_SCRIPT_ROLE";
            c["merge_or_delete"] = "NOT_AUTHORIZED_AUTOMATICALLY";
            c["track_across_episodes"] = {"目标", "已知信息", "关系", "权力位置", "身体状态", "关键道具"};
            c["source_evidence_ids"] = std::move(evidence_ids);
            c["authority"] = "MODEL_PLANNING_GUIDANCE_WITH_SOURCE_LINKS";
            characters.push_back(std::move(c));
        }
    }
    record["character_adaptation_plan"] = std::move(characters);
    record["character_state_changes"] = std::move(state_changes);

    Json timeline = Json::array();
    for (const auto& description : text_list(json_text::member(in.profile, "timeline"), true)) {
        Json t = Json::object();
        t["description"] = description;
        t["category"] = "TIMELINE";
        t["authority"] = "MODEL_PLANNING_GUIDANCE";
        // The timeline comes from the profile without a comparison against the chapters, hence the
        // mark that it has to be verified per episode.
        t["episode_verification_required"] = true;
        timeline.push_back(std::move(t));
    }
    record["global_timeline"] = std::move(timeline);

    Json foreshadowing = Json::array();
    for (const auto& clue : text_list(json_text::member(in.profile, "global_foreshadowing"), true)) {
        Json f = Json::object();
        f["clue"] = clue;
        f["source_status"] = "MODEL_IDENTIFIED_PENDING_SOURCE_CHECK";
        f["adaptation_status"] = "TRACK_AND_VERIFY_BEFORE_USE";
        f["target_episode"] = nullptr;
        f["payoff_episode"] = nullptr;
        f["authority"] = "MODEL_PLANNING_GUIDANCE";
        foreshadowing.push_back(std::move(f));
    }
    // Stored under two keys with the same content: copied first and moved second, so these two
    // lines must not change places.
    record["global_foreshadowing"] = foreshadowing;
    record["foreshadowing_migration"] = std::move(foreshadowing);
    record["locked_original_facts"] = std::move(fact_ledger);

    // An empty choice becomes AUTO, and the contract and the action rule below use the same value.
    const std::string action_emphasis = upper_or(req.action_emphasis, "AUTO");
    Json contract = Json::object();
    contract["episode_count"] = in.selection.episode_count;
    contract["retention_mode"] = retention;
    contract["pacing"] = upper_or(req.pacing, "MEDIUM");
    contract["narration"] = upper_or(req.narration_level, "LOW");
    contract["action_emphasis"] = action_emphasis;
    contract["required_episode_chain"] = {"进入状态", "人物目标", "对立阻力",  "关键选择或转折",
                                          "阶段结果", "离开状态", "下一集承接"};
    contract["boundary_rule"] = "先按完整事件和状态变化确定边界，时长只做改编可行性参考。";
    contract["writing_rule"] = "第5步在确认边界内完成戏剧化；不得把原文逐句当剧本。";
    contract["authority"] = "CUSTOMER_ADAPTATION_DECISION";
    record["series_dramatic_contract"] = std::move(contract);

    std::string action_rule = action_emphasis_instruction(action_emphasis, "planning");
    // The instruction ends with a line feed meant for running prompt text; as a single JSON value
    // it is stored without it.
    if (!action_rule.empty() && action_rule.back() == '\n') {
        action_rule.pop_back();
    }
    Json guidance = Json::object();
    guidance["boundary_priority"] = {"目标变化", "关系转折", "因果结果", "高潮或悬念落点"};
    guidance["opening_rule"] = "每集尽快呈现冲突、异常或明确目标，不用重复背景铺垫。";
    guidance["action_rule"] = action_rule;
    guidance["middle_rule"] = "每个节拍必须推动目标、阻力、关系或信息中的至少一项。";
    guidance["ending_rule"] = "结尾留下下一步必须解决的问题或正在发生的危险，不凭空制造新事实。";
    guidance["source_boundary_rule"] = "分集和剧本都必须完整覆盖本集授权原文，蓝图不能替代原文证据。";
    record["episode_guidance"] = std::move(guidance);
    return record;
}

// Shared by store and compose_ahead, so both ways of saving describe the revision alike. Scheme
// code "A" gives "建立第3步改编蓝图：A方案".
std::string revision_summary(const BlueprintInputs& in) {
    return "建立第3步改编蓝图：" + in.selection.scheme_code + "方案";
}

// Returns the record only after the revision has been created; if that throws, the caller gets no
// record.
Json store(const ProjectContext& ctx, const BlueprintInputs& in) {
    Json record = compose(in);
    StoryDossierService().create_revision(ctx, dossier::ADAPTATION, record, revision_summary(in));
    return record;
}

// A stored blueprint serves as long as it was composed from the same contract inputs, the same novel
// and archive, and the same authorised chapters: after the rights change, its chapter arcs and quote
// ledgers would carry text that is no longer (or not yet) authorised.
bool matches(const Json& record, const BlueprintInputs& in) {
    if (!record.is_object() ||
        json_text::member(record, "workflow_version") != AdaptationBlueprintService::WORKFLOW_VERSION) {
        return false;
    }
    const Json& source = json_text::member(record, "source");
    if (json_text::member(source, "file_hash") != in.document.file_hash) {
        return false;
    }
    // Null stands for no usable archive. A blueprint composed without one therefore stops matching
    // once a readable profile becomes available, and the reverse holds too.
    const Json archive_hash = in.archive ? Json(in.archive->archive_hash) : Json();
    if (json_text::member(source, "archive_hash") != archive_hash) {
        return false;
    }
    const Json& stored = json_text::member(record, "requirement_contract");
    if (!stored.is_object()) {
        return false;
    }
    const Json current = requirement_contract(in);
    // Goes through the keys of the current contract, so extra keys in the stored one do not matter
    // but a missing one does.
    for (const auto& [key, value] : current.items()) {
        auto it = stored.find(key);
        if (it == stored.end()) {
            return false;
        }
        if (value.is_boolean()) {
            // Flags are compared by truth value, so a stored 1 agrees with true. The test holds
            // when they differ: a falsy stored value against true, or a truthy one against false.
            if (py::is_falsy(*it) == value.get<bool>()) {
                return false;
            }
        } else if (*it != value) {
            return false;
        }
    }
    const Json& arcs = json_text::member(record, "story_arcs");
    if (!arcs.is_array() || arcs.size() != in.chapters.size()) {
        return false;
    }
    // Relies on compose writing one arc per chapter in the same order. The chapters are compared
    // by index and length, not by their text.
    for (std::size_t i = 0; i < in.chapters.size(); ++i) {
        // An unreadable number gives no value, which equals no integer and so counts as a
        // mismatch.
        if (py::read_int(json_text::member(arcs[i], "chapter_index")) != in.chapters[i].chapter_index ||
            py::read_int(json_text::member(arcs[i], "source_char_count")) != in.chapters[i].char_count) {
            return false;
        }
    }
    return true;
}

} // namespace

// Composes and saves a new revision without looking at the stored one; ensure is the call that
// reuses it.
Json AdaptationBlueprintService::build(const ProjectContext& ctx) const {
    return store(ctx, load_inputs(ctx));
}

// Spares a second read of chapters the caller already holds. They have to be the project's current
// authorised chapters, as their text goes into the record unchecked.
Json AdaptationBlueprintService::build(const ProjectContext& ctx,
                                       const std::vector<db::SourceChapter>& authorized) const {
    return store(ctx, load_inputs(ctx, &authorized));
}

// Composes for an episode count that need not be saved yet, and writes nothing itself. A saved
// selection must still exist, since its other fields are used. Once stored, the record satisfies
// ensure only if the saved selection has the same count, because matches compares it.
AdaptationBlueprintService::Composed
AdaptationBlueprintService::compose_ahead(const ProjectContext& ctx, const std::vector<db::SourceChapter>& authorized,
                                          int episode_count) const {
    BlueprintInputs in = load_inputs(ctx, &authorized);
    // Changes the loaded copy, not the saved selection.
    in.selection.episode_count = episode_count;
    return {compose(in), revision_summary(in)};
}

// Second half of compose_ahead: saves the record and summary as they were composed, without
// loading or comparing the inputs again.
Json AdaptationBlueprintService::store_composed(const ProjectContext& ctx, Composed composed) const {
    StoryDossierService().create_revision(ctx, dossier::ADAPTATION, composed.record, composed.summary);
    // The explicit move is needed because a member of a parameter is not moved on return by
    // itself. It comes after create_revision, which still reads the record.
    return std::move(composed.record);
}

// The inputs are loaded first, so a missing requirement, selection, novel or authorised chapter
// raises an error even if a blueprint is stored. When a new blueprint is needed, the same inputs
// are used for it.
Json AdaptationBlueprintService::ensure(const ProjectContext& ctx) const {
    const BlueprintInputs in = load_inputs(ctx);
    if (auto latest = get_latest(ctx); latest && matches(*latest, in)) {
        return *latest;
    }
    return store(ctx, in);
}

// Walks the adaptation revisions from the newest and returns the first that proves to be a
// blueprint, or no value if none does. It does not check whether the blueprint still fits the
// project; that is left to matches.
std::optional<Json> AdaptationBlueprintService::get_latest(const ProjectContext& ctx) const {
    const StoryDossierService dossiers;
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) -> std::optional<Json> {
        // Newest first, whatever the status; only texts that name the record type can be blueprints.
        std::vector<std::string> ids;
        {
            // The ids are collected first and the inner block ends the statement before the texts
            // are read through the same connection. Texts are then loaded one by one, so the
            // search stops without reading older ones.
            SQLite::Statement st(c, "SELECT id FROM story_dossier_revisions WHERE project_id = ? AND "
                                    "layer_type = ? ORDER BY version_no DESC, rowid DESC");
            db::bind_all(st, ctx.project_id, std::string(dossier::ADAPTATION));
            while (st.executeStep()) {
                ids.push_back(st.getColumn(0).getString());
            }
        }
        for (const auto& id : ids) {
            Json content;
            try {
                const auto text = dossiers.get_revision_text_in(c, ctx, id);
                // A cheap search that spares parsing unrelated texts. The name may also occur
                // elsewhere in a text, so the record_type member is still compared after parsing.
                if (!text || text->find(RECORD_TYPE) == std::string::npos) {
                    continue;
                }
                content = json_text::loads(*text);
            } catch (const std::exception&) {
                // An unreadable revision is skipped and the next older one is tried.
                continue;
            }
            if (content.is_object() && json_text::member(content, "record_type") == RECORD_TYPE) {
                return content;
            }
        }
        return std::nullopt;
    });
}

} // namespace zorvan
