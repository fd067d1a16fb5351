/*
 * Stores and reviews the versions of each episode's script, from generation or text import through
 * editing to approval. New versions are numbered per episode plan inside the write that inserts
 * them, and most readers look at the newest version alone. Review is driven by human_review_status
 * and risk_level: NEEDS_REVISION or RED blocks approval, and so does a missing story context link
 * unless the script was imported. Generation failures are kept as a note in the episode plan,
 * which a later save or import removes. The two recalibration methods recompute stored risk labels
 * without changing script text.
 */
#include "services/scripts/script_revision_store.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "services/project/project_service.h"
#include "services/scripts/episode_script_constants.h"
#include "services/scripts/script_answer_reader.h"
#include "services/scripts/script_checks.h"
#include "services/scripts/script_duration_model.h"
#include "services/scripts/script_text_rules.h"
#include "services/source/source_service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace zorvan {

using script_rules::member;
using script_rules::stripped;
using script_rules::text_form;

namespace {

// Written by record_generation_failure, read by retryable_failure and removed by
// clear_failure_note. Other keys in the planning notes are left alone.
constexpr const char* FAILURE_NOTE_KEY = "script_generation_failure";
constexpr const char* NEWER_VERSION_MESSAGE =
    "本集已经有更新的剧本版本，你的修改没有保存到旧版本。请先查看新版本，再决定是否保留你的修改。";

// The text form of each item of a list.
std::vector<std::string> text_items(const Json& value) {
    // A value that is not a list gives an empty result, so damaged issue columns read as no
    // issues.
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& item : value) {
            out.push_back(text_form(item));
        }
    }
    return out;
}

// Each entry's text: a string as it is, any other non-null value as JSON text.
std::vector<std::string> stored_text_list(const std::string& stored) {
    // A stored list of "a", null and an object gives two entries: a, and the object as JSON text.
    std::vector<std::string> out;
    const Json value = json_text::loads_or(stored, Json::array());
    if (!value.is_array()) {
        return out;
    }
    for (const Json& item : value) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        } else if (!item.is_null()) {
            out.push_back(json_text::dumps(item));
        }
    }
    return out;
}

// The rowid settles the order of plans that share an episode index, so repeated reads agree.
std::vector<db::EpisodePlan> plans_of(db::Connection& c, const std::string& project_id) {
    return db::query<db::EpisodePlan>(c, "WHERE project_id = ? ORDER BY episode_index, rowid", project_id);
}

// A link records the story context profile a script was generated from. Approval asks for one,
// because scripts without it predate the profiles, unless they are imports.
bool has_link(db::Connection& c, const std::string& revision_id) {
    return db::scalar_int(
               c, "SELECT COUNT(*) FROM episode_script_context_links WHERE episode_script_revision_id = ?",
               revision_id)
               .value_or(0) > 0;
}

// Joins plans, scripts and links in memory from three queries. Each plan gives one item in episode
// order, including plans without a script, so callers must test item.script before using it.
std::vector<ScriptWorkspaceItem> list_latest_in(db::Connection& c, const std::string& project_id) {
    const auto plans = plans_of(c, project_id);
    const auto revisions = db::query<db::EpisodeScriptRevision>(
        c, "WHERE project_id = ? ORDER BY episode_plan_id, version_no DESC", project_id);
    std::map<std::string, db::EpisodeScriptRevision> newest;
    for (const auto& rev : revisions) {
        newest.emplace(rev.episode_plan_id, rev); // the first met is the highest version
    }
    std::map<std::string, std::string> links;
    // Links are keyed by script revision, so an item gets the profile of its newest version and
    // not that of an older one.
    for (const auto& link : db::query<db::EpisodeScriptContextLink>(c, "WHERE project_id = ?", project_id)) {
        links[link.episode_script_revision_id] = link.story_context_profile_id;
    }
    std::vector<ScriptWorkspaceItem> items;
    for (const auto& plan : plans) {
        ScriptWorkspaceItem item;
        item.episode = plan;
        if (auto it = newest.find(plan.id); it != newest.end()) {
            item.script = it->second;
            if (auto l = links.find(it->second.id); l != links.end()) {
                item.context_profile_id = l->second;
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The model column is what marks an import; generated scripts carry the name of the model passed
// to _save.
bool is_imported(const db::EpisodeScriptRevision& rev) {
    return rev.model == MANUAL_IMPORT_MODEL;
}

// Looks at the newest version alone: if version 2 is approved and version 3 is a draft, the
// episode counts as not approved. The profile condition is also what lets approved_records
// dereference the profile id.
bool item_approved(const ScriptWorkspaceItem& item) {
    return item.script && item.script->human_review_status == "APPROVED" &&
           (item.context_profile_id.has_value() || is_imported(*item.script));
}

// The planning notes as a mapping; nothing when the stored text is not a JSON object.
std::optional<Json> notes_object(const std::string& text) {
    // Blank notes become an empty object so that a first note can be added, while damaged text
    // gives nothing and callers leave it untouched.
    if (text::trim(text).empty()) {
        return Json::object();
    }
    Json notes = json_text::loads_or(text, nullptr);
    if (!notes.is_object()) {
        return std::nullopt;
    }
    return notes;
}

// Removes the failure note from the plan's notes inside the caller's transaction.
void clear_failure_note(db::Connection& c, const std::string& plan_id) {
    auto plan = db::get_by_id<db::EpisodePlan>(c, plan_id);
    if (!plan) {
        return;
    }
    auto notes = notes_object(plan->planning_notes_json);
    // Without a note there is nothing to remove, and the plan row is not rewritten.
    if (!notes || !notes->contains(FAILURE_NOTE_KEY)) {
        return;
    }
    notes->erase(FAILURE_NOTE_KEY);
    plan->planning_notes_json = json_text::dumps(*notes);
    db::update(c, *plan);
}

// With versions 1 to 3 stored this gives 4, and with none the fallback 0 gives 1. Call it in the
// same write session as the insert, or two writers could take the same number. The edit methods
// also use the result minus one as the highest stored version.
int next_version(db::Connection& c, const std::string& plan_id) {
    return static_cast<int>(
        db::scalar_int(c, "SELECT MAX(version_no) FROM episode_script_revisions WHERE episode_plan_id = ?",
                       plan_id)
            .value_or(0) +
        1);
}

// Writes risk, issues and question into the columns and the stored self check.
void write_findings(db::EpisodeScriptRevision& rev, const std::string& risk,
                    const std::vector<std::string>& issues, const std::string& question) {
    // The findings live twice, in their own columns and inside self_check_json, and this keeps the
    // two in step. Other keys of a readable self check survive; one that is not an object is
    // rebuilt from the columns. Only the record in memory changes, so the caller must still update
    // the row.
    Json check = json_text::loads_or(rev.self_check_json, nullptr);
    if (!check.is_object()) {
        check = Json{{"risk_level", risk},
                     {"issues", Json::array()},
                     {"auto_fixes", json_text::loads_or(rev.auto_fixes_json, Json::array())},
                     {"decision_question", ""}};
    }
    check["risk_level"] = risk;
    check["issues"] = issues;
    check["decision_question"] = question;
    rev.self_check_json = json_text::dumps(check);
    rev.risk_level = risk;
    rev.issues_json = json_text::dumps(Json(issues));
    // No question is null in the column but an empty string in the self check.
    rev.decision_question = question.empty() ? db::OptText() : db::OptText(question);
}

// ---- import helpers --------------------------------------------------------------------------------

const text::Regex& heading_pattern() {
    // Matches a whole line, so that a mention inside a sentence does not split the script.
    // "第3集｜归来" and "## 第 3 集 ##" are headings, whereas "第3集 归来" is not, because a title has to
    // follow one of the listed separators. Group 1 holds the digits.
    static const text::Regex re(
        "^\\h*#{0,6}\\h*第\\h*([0-9０-９]+)\\h*集(?:\\h*[｜|:：\\-—][^\\n]*?)?\\h*#*\\h*$",
        text::Regex::MULTILINE);
    return re;
}

// Decimal digits (ASCII or full width) as a number; nothing when too long to be an episode number.
std::optional<int> episode_number(const std::string& digits) {
    // Expects digits alone, which is what the patterns in this code capture: "１２" gives 12. Six
    // digits are the limit, so the value fits an int; a seventh gives nothing, even when the
    // leading ones are zeros.
    long long n = 0;
    int count = 0;
    for (char32_t c : text::to_u32(digits)) {
        // ASCII and full width digits are separate code ranges, so each is counted from its own
        // zero.
        int d = c >= U'０' && c <= U'９' ? static_cast<int>(c - U'０') : static_cast<int>(c - U'0');
        n = n * 10 + d;
        if (++count > 6) {
            return std::nullopt;
        }
    }
    return static_cast<int>(n);
}

// The trimmed non-blank lines of a section, without the separator lines.
std::vector<std::string> section_lines(const std::string& section) {
    // Used for titles, openings and summaries; the script text itself is stored unreduced.
    std::vector<std::string> lines;
    for (const auto& raw : text::split_lines(section)) {
        std::string line = text::trim(raw);
        // Exactly these three-character lines are dropped; a longer rule such as "----" stays as a
        // line.
        if (line.empty() || line == "***" || line == "---" || line == "___") {
            continue;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Strips the front alone. Marks after the title are removed by heading_title.
std::string without_heading_marks(const std::string& line) {
    static const text::Regex lead("^[#\\s]+");
    return lead.sub(line, "");
}

// A heading line's title: "#" marks and blanks gone at both ends, then the title rule.
std::string heading_title(const std::string& first_line, int episode_index) {
    // "## 第3集｜归来 ##" becomes "第3集｜归来" here, and _clean_episode_title then gets it with the episode
    // number.
    static const text::Regex trail("[\\s#]+$");
    std::string t = trail.sub(without_heading_marks(first_line), "");
    return ScriptAnswerReader::_clean_episode_title(t, episode_index);
}

// Looser than heading_pattern, since it does not care what follows "集", but the number must be
// this episode's. A number too long to read gives nothing, which compares unequal to the index.
bool starts_with_episode_heading(const std::string& line, int episode_index) {
    static const text::Regex head("^第\\s*([0-9０-９]+)\\s*集");
    auto m = head.search(without_heading_marks(line));
    return m && episode_number(m->str(1)) == episode_index;
}

// Used for character counts, so that spacing and line breaks do not raise them.
std::string whitespace_free(const std::string& s) {
    return text::whitespace_free_key(s);
}

// A planned duration of 0 counts as unset and falls back to 60 seconds.
int plan_seconds(const db::EpisodePlan& plan) {
    return plan.planned_duration_seconds != 0 ? plan.planned_duration_seconds : 60;
}

// Stores a customer's script as a new version, keeping its text as given. The columns that
// generation would fill get placeholders, and the revision starts as PENDING and YELLOW, which
// approval accepts. No context link is written; the model value takes its place in the approval
// checks. Must run inside the caller's write, since it numbers, inserts and clears the failure
// note together.
db::EpisodeScriptRevision imported_revision(db::Connection& c, const ProjectContext& ctx,
                                            const db::EpisodePlan& plan, const std::string& section,
                                            const std::string& source_name) {
    const std::vector<std::string> lines = section_lines(section);
    const int index = plan.episode_index;
    std::string title = lines.empty() ? std::string() : heading_title(lines.front(), index);
    // Without a heading the first line may be ordinary prose. If it is empty or longer than 80
    // characters, the plan's title is used instead.
    if (title.empty() || text::length(title) > 80) {
        title = plan.episode_title;
    }
    std::vector<std::string> body = lines;
    // The heading is taken off so that the opening hook is the first line of the story. A first
    // line that is no heading for this episode stays in the body.
    if (!lines.empty() && starts_with_episode_heading(lines.front(), index)) {
        body.erase(body.begin());
    }
    // With nothing left but a heading, the plan's own hook and suspense are used. A body of one
    // line serves as both opening and ending.
    const std::string opening = text::left(body.empty() ? plan.opening_hook : body.front(), 180);
    const std::string ending = text::left(body.empty() ? plan.ending_suspense : body.back(), 180);

    const Json scene = Json{
        {"scene_no", 1},
        {"location", "客户已有剧本"},
        {"time", "按原稿"},
        {"characters", Json::array()},
        {"purpose", plan.core_event},
        {"beats",
         Json::array({Json{{"type", "ACTION"}, {"speaker", ""}, {"content", "完整内容见导入剧本文字。"}}})}};
    const Json ledger =
        Json{{"time", "待审核"},           {"location", "待审核"},   {"character_states", Json::array()},
             {"abilities", Json::array()}, {"props", Json::array()}, {"foreshadowing", Json::array()}};
    // The same issue list goes into the self check and the issues column, which readers expect to
    // agree.
    const Json issues = Json::array({EpisodeScriptConstants::MANUAL_IMPORT_ISSUE});
    const Json check = Json{{"risk_level", "YELLOW"},
                            {"issues", issues},
                            {"auto_fixes", Json::array()},
                            {"decision_question", ""}};

    db::EpisodeScriptRevision rev;
    rev.id = new_id("SCR");
    rev.project_id = ctx.project_id;
    rev.episode_plan_id = plan.id;
    rev.version_no = next_version(c, plan.id);
    rev.status = "DRAFT";
    rev.human_review_status = "PENDING";
    rev.model = MANUAL_IMPORT_MODEL;
    rev.rule_pack_id = EpisodeScriptConstants::MANUAL_IMPORT_RULE_PACK_ID;
    rev.rule_pack_version = "1.0";
    rev.script_title = title;
    rev.target_duration_seconds = plan_seconds(plan);
    // Counts the whole section without blanks, heading and action lines included. It is therefore
    // larger than a count of spoken words, and the imbalance check leaves imports out.
    rev.estimated_spoken_chars = static_cast<int>(text::length(whitespace_free(section)));
    rev.opening_hook = opening;
    rev.ending_cliffhanger = ending;
    rev.scenes_json = json_text::dumps(Json::array({scene}));
    rev.full_script_text = section;
    rev.source_evidence_json = json_text::dumps(Json::array({"客户上传已有剧本：" + source_name}));
    rev.adaptation_changes_json =
        json_text::dumps(Json::array({Json{{"type", "客户导入"},
                                           {"source", source_name},
                                           {"adaptation", "保留客户已有剧本文字"},
                                           {"reason", "直接进入审核，不调用AI智能引擎重写"}}}));
    rev.continuity_ledger_json = json_text::dumps(ledger);
    rev.self_check_json = json_text::dumps(check);
    rev.risk_level = "YELLOW";
    rev.issues_json = json_text::dumps(issues);
    rev.auto_fixes_json = json_text::dumps(Json::array());
    rev.decision_question.reset();
    db::insert(c, rev);
    // A stored script settles an earlier failed generation, so the retry note goes in the same
    // write.
    clear_failure_note(c, plan.id);
    return rev;
}

// Reshapes the project's episode plans after the file's sections, inside the import's transaction.
void align_plans_to_imported_scripts(db::Connection& c, const ProjectContext& ctx,
                                     const std::map<int, std::string>& sections) {
    // The earliest selection is the one that new plans are attached to and whose totals are
    // rewritten below.
    auto selection = db::query_one<db::AdaptationPlanSelection>(
        c, "WHERE project_id = ? ORDER BY selected_at, rowid LIMIT 1", ctx.project_id);
    if (!selection) {
        throw ValueError("当前项目缺少改编方案，无法建立剧本集数。");
    }
    // Holds the plans as they were before the import, which the last loop needs to find those
    // missing from the file.
    std::map<int, db::EpisodePlan> existing;
    for (auto& plan : plans_of(c, ctx.project_id)) {
        existing.emplace(plan.episode_index, std::move(plan));
    }
    long long total_seconds = 0;
    for (const auto& [index, section] : sections) {
        const std::vector<std::string> lines = section_lines(section);
        const std::string fallback = fmt::format("第{}集", index);
        std::string title = lines.empty() ? std::string() : heading_title(lines.front(), index);
        if (title.empty()) {
            title = fallback;
        }
        std::string summary = lines.size() > 1 ? lines[1] : title;
        summary = text::left(summary.empty() ? fallback : summary, 300);
        std::string ending = text::left(lines.size() > 1 ? lines.back() : summary, 300);

        auto found = existing.find(index);
        const bool is_new = found == existing.end();
        // A plan that already exists keeps its id, so its earlier script versions stay attached
        // and the import becomes the next version.
        db::EpisodePlan plan = is_new ? db::EpisodePlan{} : found->second;
        if (is_new) {
            plan.id = new_id("EP");
            plan.project_id = ctx.project_id;
            plan.selection_id = selection->id;
            plan.episode_index = index;
            // Left at 0 so that the fallback below fills it in. An existing plan keeps a duration
            // that is already set.
            plan.planned_duration_seconds = 0;
        }
        plan.episode_title = text::left(title, 255);
        // The span fields describe the imported section itself: one chapter, from character 0 to
        // its length. They no longer point into the novel's chapters.
        plan.source_start_chapter_index = 1;
        plan.source_end_chapter_index = 1;
        plan.source_chapter_title = "客户上传已有剧本";
        plan.source_start_offset = 0;
        plan.source_end_offset = static_cast<int>(text::length(section));
        plan.source_char_count = static_cast<int>(text::length(whitespace_free(section)));
        if (plan.planned_duration_seconds == 0) {
            // The selection's duration per episode comes first and 60 seconds last. A new plan
            // under a selection of 90 gets 90.
            plan.planned_duration_seconds =
                selection->episode_duration_seconds != 0 ? selection->episode_duration_seconds : 60;
        }
        plan.core_event = summary;
        plan.opening_hook = summary;
        plan.ending_suspense = ending;
        plan.authorization_status = "CUSTOMER_SCRIPT";
        plan.plan_status = "IMPORTED_SCRIPT";
        if (is_new) {
            db::insert(c, plan);
        } else {
            db::update(c, plan);
        }
        // Adds the duration after the fallback, so the selection's total matches what the plans
        // now hold.
        total_seconds += plan.planned_duration_seconds;
    }
    // A file with episodes 1 to 3 imported over five plans removes plans 4 and 5.
    for (const auto& [index, plan] : existing) {
        if (!sections.count(index)) {
            // The database removes the plan's versions and their links with it.
            db::execute(c, "DELETE FROM episode_plans WHERE id = ?", plan.id);
        }
    }
    // Episode count and total length now follow the file, replacing what the chosen adaptation
    // plan had said.
    selection->episode_count = static_cast<int>(sections.size());
    selection->total_duration_seconds = static_cast<int>(total_seconds);
    selection->rationale = "客户上传已有完整剧本，集数与标题以上传文件为准。";
    db::update(c, *selection);
}

// Stored JSON text read back; damaged text gives an empty list instead of an error.
Json parsed_list(const std::string& text) {
    return json_text::loads_or(text, Json::array());
}

// The newest source document's chapters of one plan's span.
std::vector<db::SourceChapter> span_chapters(const std::vector<db::SourceChapter>& chapters,
                                             const db::EpisodePlan& plan) {
    // Both ends of the span are included and the order of the chapters is kept. _slice_source
    // relies on that order, as it cuts the first and the last one.
    std::vector<db::SourceChapter> out;
    for (const auto& ch : chapters) {
        if (ch.chapter_index >= plan.source_start_chapter_index &&
            ch.chapter_index <= plan.source_end_chapter_index) {
            out.push_back(ch);
        }
    }
    return out;
}

} // namespace

// ---- reading ---------------------------------------------------------------------------------------

std::vector<ScriptWorkspaceItem> ScriptRevisionStore::list_latest(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return list_latest_in(c, ctx.project_id);
    });
}

// The result is empty when the episode has no script, or when the plan belongs to another project.
std::optional<db::EpisodeScriptRevision>
ScriptRevisionStore::get_latest(const ProjectContext& ctx, const std::string& episode_plan_id) const {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query_one<db::EpisodeScriptRevision>(
            c, "WHERE project_id = ? AND episode_plan_id = ? ORDER BY version_no DESC LIMIT 1",
            ctx.project_id, episode_plan_id);
    });
}

// The lookup includes the project, so an id from another project is refused in the same way as an
// unknown one. Methods that change a revision go through here inside their own write.
db::EpisodeScriptRevision ScriptRevisionStore::_get_revision(db::Connection& conn,
                                                             const std::string& project_id,
                                                             const std::string& revision_id) {
    auto rev = db::query_one<db::EpisodeScriptRevision>(conn, "WHERE id = ? AND project_id = ?", revision_id,
                                                        project_id);
    if (!rev) {
        throw ValueError("找不到剧本版本。");
    }
    return *rev;
}

// Turns the stored JSON columns into plain fields for display. Damaged columns fall back to empty
// values instead of throwing, so a script can still be shown.
ScriptReviewFields ScriptRevisionStore::review_fields(const db::EpisodeScriptRevision& revision) {
    ScriptReviewFields fields;
    fields.issues = stored_text_list(revision.issues_json);
    fields.auto_fixes = stored_text_list(revision.auto_fixes_json);
    fields.source_evidence = stored_text_list(revision.source_evidence_json);
    const Json changes = json_text::loads_or(revision.adaptation_changes_json, Json::array());
    // A stored value that is not a list leaves the changes empty.
    if (changes.is_array()) {
        for (const Json& change : changes) {
            fields.adaptation_changes.push_back(
                {json_text::member_text(change, "type"), json_text::member_text(change, "source"),
                 json_text::member_text(change, "adaptation"), json_text::member_text(change, "reason")});
        }
    }
    fields.end_state = json_text::dumps(json_text::loads_or(revision.continuity_ledger_json, Json::object()),
                                        json_text::Profile::pretty);
    // The fallback is null and not an empty list, so damaged scenes leave scene_count unset by
    // this method, while a stored empty list sets it to 0.
    const Json scenes = json_text::loads_or(revision.scenes_json, nullptr);
    if (scenes.is_array()) {
        fields.scene_count = static_cast<int>(scenes.size());
    }
    return fields;
}

// Gives the stored message when the plan holds a note with the status that
// record_generation_failure writes. Notes that are damaged, absent or of another status give
// nothing.
std::optional<std::string> ScriptRevisionStore::retryable_failure(const db::EpisodePlan& plan) {
    const Json notes = json_text::loads_or(plan.planning_notes_json, Json::object());
    if (!notes.is_object()) {
        return std::nullopt;
    }
    const auto failure = notes.find(FAILURE_NOTE_KEY);
    if (failure == notes.end() || !failure->is_object() ||
        json_text::member_text(*failure, "status") != "RETRYABLE") {
        return std::nullopt;
    }
    return json_text::member_text(*failure, "message");
}

// Accepts null, which counts as not imported, so a caller without a script need not test first.
bool ScriptRevisionStore::is_manual_import(const db::EpisodeScriptRevision* revision) {
    return revision != nullptr && is_imported(*revision);
}

// ---- review ----------------------------------------------------------------------------------------

namespace {

// Approves one revision inside the caller's write and sets aside the episode's earlier approval.
db::EpisodeScriptRevision approve_in(db::Connection& c, const std::string& project_id,
                                     const std::string& revision_id) {
    // The refusals below come before the first update, so a refused approval has not touched the
    // earlier approved version.
    db::EpisodeScriptRevision rev = ScriptRevisionStore::_get_revision(c, project_id, revision_id);
    if (!has_link(c, rev.id) && !is_imported(rev)) {
        throw ValueError("这是全书理解档案建立前的旧版剧本，请重新生成后再通过。");
    }
    // The episode plan changed after this text was written, and a new version is the way out, not
    // approval.
    if (rev.human_review_status == "NEEDS_REVISION") {
        throw ValueError("分集规划已经更新，请重新生成本集后再确认。");
    }
    // YELLOW findings may be approved; RED ones may not.
    if (rev.risk_level == "RED") {
        throw ValueError("本集存在必须决定的问题，修正后才能通过。");
    }
    // Keeps one approved version per episode. The search goes by the status column, so versions
    // already set back to DRAFT keep their review state.
    for (auto& other : db::query<db::EpisodeScriptRevision>(
             c, "WHERE episode_plan_id = ? AND id <> ? AND status = 'APPROVED'", rev.episode_plan_id,
             rev.id)) {
        other.status = "SUPERSEDED";
        other.human_review_status = "SUPERSEDED";
        db::update(c, other);
    }
    // Both columns must change together: the search above goes by status, while item_approved and
    // the bulk approval go by human_review_status.
    rev.status = "APPROVED";
    rev.human_review_status = "APPROVED";
    rev.reviewed_at = utcnow();
    db::update(c, rev);
    return rev;
}

} // namespace

db::EpisodeScriptRevision ScriptRevisionStore::approve(const ProjectContext& ctx,
                                                       const std::string& revision_id) const {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        return approve_in(c, ctx.project_id, revision_id);
    });
}

// Withdraws an approval and blocks this version: approving it and editing it by hand are both
// refused afterwards. The episode moves on with a new version from _save or an import.
db::EpisodeScriptRevision ScriptRevisionStore::mark_needs_revision(const ProjectContext& ctx,
                                                                   const std::string& revision_id) const {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::EpisodeScriptRevision rev = _get_revision(c, ctx.project_id, revision_id);
        rev.status = "DRAFT";
        rev.human_review_status = "NEEDS_REVISION";
        rev.reviewed_at = utcnow();
        db::update(c, rev);
        return rev;
    });
}

// Overwrites the text of the newest version in place and withdraws its approval. The stored scenes
// are not changed; publishing sees that they no longer render to this text and sends an empty
// scene list along with it.
db::EpisodeScriptRevision ScriptRevisionStore::save_manual_text(const ProjectContext& ctx,
                                                                const std::string& revision_id,
                                                                const std::string& full_script_text) const {
    // The limit of 30 characters applies after trimming, so padding with blanks does not pass it.
    const std::string body = text::trim(full_script_text);
    if (text::length(body) < 30) {
        throw ValueError("完整剧本文字过少，无法保存。");
    }
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::EpisodeScriptRevision rev = _get_revision(c, ctx.project_id, revision_id);
        // Subtracting one from the next number gives the highest stored version. Editing version 2
        // when 3 exists compares 3 with 2 and is refused. The test runs inside the write, so no
        // version can slip in between the check and the update.
        if (next_version(c, rev.episode_plan_id) - 1 > rev.version_no) {
            throw NewerScriptVersionError(NEWER_VERSION_MESSAGE);
        }
        if (rev.human_review_status == "NEEDS_REVISION") {
            throw ValueError("分集规划已经更新，请先重新生成本集，再进行人工修改。");
        }
        rev.full_script_text = body;
        // An approved script becomes a draft again, because the approval was given to the previous
        // text.
        rev.status = "DRAFT";
        rev.human_review_status = "EDITED";
        db::update(c, rev);
        return rev;
    });
}

// Stores the edit as a new version and leaves the base row as it was, even if approved. The
// episode still counts as unapproved until the new version passes, since item_approved looks at
// the newest one, and approve_in then marks the old approval superseded.
db::EpisodeScriptRevision
ScriptRevisionStore::save_manual_version(const ProjectContext& ctx, const std::string& revision_id,
                                         const std::string& full_script_text) const {
    const std::string body = text::trim(full_script_text);
    if (text::length(body) < 30) {
        throw ValueError("完整剧本文字过少，无法保存。");
    }
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        const db::EpisodeScriptRevision base = _get_revision(c, ctx.project_id, revision_id);
        const int next = next_version(c, base.episode_plan_id);
        // The next number is used twice: minus one as the highest stored version for this test,
        // and as the number of the copy.
        if (next - 1 > base.version_no) {
            throw NewerScriptVersionError(NEWER_VERSION_MESSAGE);
        }
        if (base.human_review_status == "NEEDS_REVISION") {
            throw ValueError("分集规划已经更新，请先重新生成本集，再进行人工修改。");
        }
        // A full copy, so scenes, evidence, findings and risk level carry over; the lines below
        // reset what belongs to the new version alone.
        db::EpisodeScriptRevision rev = base;
        rev.id = new_id("SCR");
        rev.version_no = next;
        rev.full_script_text = body;
        rev.status = "DRAFT";
        rev.human_review_status = "EDITED";
        // Cleared so that the copy does not carry the times of the base version, nor its review.
        rev.created_at = {};
        rev.updated_at = {};
        rev.reviewed_at.reset();
        db::insert(c, rev);
        // The copy needs links of its own: approval looks them up by revision id, and without them
        // an edited generated script would be refused as an old one.
        for (const auto& link : db::query<db::EpisodeScriptContextLink>(
                 c, "WHERE episode_script_revision_id = ? ORDER BY rowid", base.id)) {
            db::EpisodeScriptContextLink copy = link;
            copy.id = new_id("SCL");
            copy.episode_script_revision_id = rev.id;
            copy.created_at = {};
            db::insert(c, copy);
        }
        return rev;
    });
}

int ScriptRevisionStore::approve_all_safe(const ProjectContext& ctx) const {
    // One write for the whole list: the episodes are read and approved together, and a failure
    // approves none of them.
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        int count = 0;
        // Plans without a script are passed over, so the count can be lower than the number of
        // episodes.
        for (const auto& item : list_latest_in(c, ctx.project_id)) {
            if (!item.script) {
                continue;
            }
            const auto& rev = *item.script;
            // These tests repeat the refusals of approve_in. They must stay in step with it,
            // because an exception from one episode would undo the approvals of all the others.
            if (!item.context_profile_id && !is_imported(rev)) {
                continue;
            }
            // Scripts already approved are skipped as well, so they are not counted again and keep
            // their review time.
            if (rev.risk_level == "RED" || rev.human_review_status == "APPROVED" ||
                rev.human_review_status == "NEEDS_REVISION") {
                continue;
            }
            approve_in(c, ctx.project_id, rev.id);
            // Counts the scripts approved by this call, not those approved in total.
            ++count;
        }
        return count;
    });
}

// ---- saving ----------------------------------------------------------------------------------------

db::EpisodeScriptRevision ScriptRevisionStore::_save(const ProjectContext& ctx,
                                                     const db::EpisodePlan& episode, const std::string& model,
                                                     const std::string& rule_version, int duration_seconds,
                                                     const std::string& story_context_profile_id,
                                                     const Json& result) const {
    // The self check is read once and feeds both its own column and the separate risk, issue, fix
    // and question columns.
    const Json& check = member(result, "self_check");
    const std::string question = stripped(member(check, "decision_question"));
    // The readable text is rendered from the result here, not taken from it. While the text stays
    // unedited, publishing can render the stored scenes again and find them equal.
    const std::string full_text = _render_script(episode.episode_index, result);
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::EpisodeScriptRevision rev;
        rev.id = new_id("SCR");
        rev.project_id = ctx.project_id;
        rev.episode_plan_id = episode.id;
        // Numbered inside the write that inserts the row, so concurrent saves do not share a
        // version.
        rev.version_no = next_version(c, episode.id);
        rev.status = "DRAFT";
        rev.human_review_status = "PENDING";
        rev.model = model;
        rev.rule_pack_id = EpisodeScriptConstants::RULE_PACK_ID;
        rev.rule_pack_version = rule_version;
        rev.script_title = stripped(member(result, "title"));
        rev.target_duration_seconds = duration_seconds;
        rev.estimated_spoken_chars =
            static_cast<int>(script_rules::number_of(member(result, "estimated_spoken_chars")));
        rev.opening_hook = stripped(member(result, "opening_hook"));
        rev.ending_cliffhanger = stripped(member(result, "ending_cliffhanger"));
        rev.scenes_json = json_text::dumps(member(result, "scenes"));
        rev.full_script_text = full_text;
        rev.source_evidence_json = json_text::dumps(member(result, "source_evidence"));
        rev.adaptation_changes_json = json_text::dumps(member(result, "adaptation_changes"));
        rev.continuity_ledger_json = json_text::dumps(member(result, "continuity_ledger"));
        rev.self_check_json = json_text::dumps(check);
        // Taken over as the result states it; later approval and recalibration compare it with
        // GREEN, YELLOW and RED.
        rev.risk_level = text_form(member(check, "risk_level"));
        rev.issues_json = json_text::dumps(member(check, "issues"));
        rev.auto_fixes_json = json_text::dumps(member(check, "auto_fixes"));
        rev.decision_question = question.empty() ? db::OptText() : db::OptText(question);
        db::insert(c, rev);

        // Without this link the new script could not be approved, so both rows are written
        // together.
        db::EpisodeScriptContextLink link;
        link.id = new_id("SCL");
        link.project_id = ctx.project_id;
        link.episode_script_revision_id = rev.id;
        link.story_context_profile_id = story_context_profile_id;
        db::insert(c, link);

        // A successful save ends the retry state left by an earlier failure.
        clear_failure_note(c, episode.id);
        return rev;
    });
}

// Builds the readable script from title and scenes: a header such as "第3集｜归来", then for each scene
// a heading, its beats and a blank line. Publishing renders stored scenes again and compares them
// with the stored text, so a change to any label or separator here makes existing scripts look
// edited by hand and drops their scenes from the published document.
std::string ScriptRevisionStore::_render_script(int episode_index, const Json& result) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("第{}集｜{}", episode_index, text_form(member(result, "title"))));
    lines.emplace_back();
    const Json& scenes = member(result, "scenes");
    if (scenes.is_array()) {
        int position = 0;
        for (const auto& scene : scenes) {
            // Counted before malformed entries are skipped, so a scene without scene_no gets its
            // place in the list: the third entry is 场景3 even if the second was not an object.
            ++position;
            if (!scene.is_object()) {
                continue;
            }
            const Json& no = member(scene, "scene_no");
            std::string location = stripped(member(scene, "location"));
            std::string heading =
                fmt::format("场景{}：{}", no.is_null() ? std::to_string(position) : text_form(no),
                            location.empty() ? "未标注地点" : location);
            const std::string time = stripped(member(scene, "time"));
            // The time is shown in brackets unless it is blank or says the scene continues from
            // the one before.
            if (!time.empty() && time != "连续") {
                heading += "（" + time + "）";
            }
            lines.push_back(heading);
            const Json& beats = member(scene, "beats");
            if (beats.is_array()) {
                for (const auto& beat : beats) {
                    // Any type other than DIALOGUE and NARRATION is written as an action line, an
                    // absent one included.
                    const std::string type = text_form(member(beat, "type"));
                    const std::string content = text_form(member(beat, "content"));
                    if (type == "DIALOGUE") {
                        lines.push_back("对白｜" + text_form(member(beat, "speaker")) + "：" + content);
                    } else {
                        lines.push_back((type == "NARRATION" ? "旁白" : "动作") + std::string("：") +
                                        content);
                    }
                }
            }
            lines.emplace_back();
        }
    }
    // Trimming removes the blank line after the last scene. The comparison in publishing trims the
    // stored text in the same way.
    return text::trim(text::join(lines, "\n"));
}

// Leaves a note on the plan so that the failure can be shown and retried later. The message is cut
// to 500 characters and a blank one is replaced, so the note has text to show. If the episode has
// no plan, nothing is written.
void ScriptRevisionStore::record_generation_failure(const ProjectContext& ctx, int episode_index,
                                                    const std::string& message) const {
    std::string note = text::left(text::trim(message), 500);
    if (note.empty()) {
        note = "本集生成失败。";
    }
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto plan = db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                   ctx.project_id, episode_index);
        if (!plan) {
            return;
        }
        // Blank notes come back as an empty object, so the first failure of an episode can be
        // recorded too.
        auto notes = notes_object(plan->planning_notes_json);
        if (!notes) {
            return; // unreadable notes are left as they are rather than replaced
        }
        (*notes)[FAILURE_NOTE_KEY] =
            Json{{"status", "RETRYABLE"}, {"message", note}, {"recorded_at", iso_utc(utcnow())}};
        // The whole notes object is written back, which keeps its other keys; a repeated failure
        // replaces the earlier note.
        plan->planning_notes_json = json_text::dumps(*notes);
        db::update(c, *plan);
    });
}

// ---- import ----------------------------------------------------------------------------------------

std::vector<db::EpisodeScriptRevision>
ScriptRevisionStore::import_existing_script_file(const ProjectContext& ctx,
                                                 const std::filesystem::path& file_path,
                                                 std::optional<int> fallback_episode_index) const {
    // Checked before reading so that a directory or device gets the same clear message as a
    // missing file. stat follows symbolic links, so a link to a regular file is accepted.
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ValueError("找不到可读取的剧本TXT文件，请重新选择。");
    }
    // The size limit is passed into the read, so an oversized file is refused at this step, ahead
    // of decoding.
    const std::string bytes = files::read_bytes_capped(
        file_path, EpisodeScriptConstants::MAX_IMPORT_FILE_BYTES, "剧本TXT文件超过20MB，已拒绝读取。");
    std::string decoded;
    // Replaces the decoder's error with one that tells the user how to save the file again.
    try {
        decoded = decode_txt_bytes(bytes);
    } catch (const ValueError&) {
        throw ValueError("无法识别这个TXT文件的文字编码，请另存为UTF-8后重试。");
    }
    return import_existing_scripts(ctx, decoded, file_path.filename().string(), fallback_episode_index);
}

// Cuts the text at its heading lines, each section running from its heading to the next one or to
// the end. Text ahead of the first heading belongs to no section. An empty map means that no
// usable heading was found, which sends the caller to its single-episode path.
std::map<int, std::string> ScriptRevisionStore::_split_imported_scripts(const std::string& text) {
    const auto headings = heading_pattern().find_all(text);
    std::map<int, std::string> chosen;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        const auto number = episode_number(headings[i].str(1));
        // The skipped heading still ends the section before it, because ends are taken from the
        // list of all headings.
        if (!number) {
            continue;
        }
        const std::size_t begin = headings[i].groups[0].byte_start;
        // Offsets are in bytes, matching the byte-based string view cut below, whereas the length
        // test counts characters.
        const std::size_t end = i + 1 < headings.size() ? headings[i + 1].groups[0].byte_start : text.size();
        std::string section = text::trim(std::string_view(text).substr(begin, end - begin));
        // Drops headings with almost nothing beneath them, such as the lines of a contents list at
        // the top of the file.
        if (text::length(section) < 30) {
            continue;
        }
        // When a number occurs twice, the longer section wins and a tie keeps the first. Sections
        // of 40 and 900 characters for episode 2 leave the one of 900.
        auto it = chosen.find(*number);
        if (it == chosen.end()) {
            chosen.emplace(*number, std::move(section));
        } else if (text::length(section) > text::length(it->second)) {
            it->second = std::move(section);
        }
    }
    return chosen;
}

// Works in one of two ways. With episode headings, the file defines the episodes: plans are
// reshaped to match and each section becomes a version, and the fallback index is not used.
// Without headings, the whole text goes to one episode, either the chosen one or the project's
// single plan. The versions saved are returned in episode order.
std::vector<db::EpisodeScriptRevision>
ScriptRevisionStore::import_existing_scripts(const ProjectContext& ctx, const std::string& raw_text,
                                             const std::string& source_name,
                                             std::optional<int> fallback_episode_index) const {
    // The pair is replaced before the lone carriage return; the other way round, each Windows line
    // end would become two line breaks.
    const std::string body =
        text::trim(text::replace_all(text::replace_all(raw_text, "\r\n", "\n"), "\r", "\n"));
    if (text::length(body) < 30) {
        throw ValueError("剧本文字过少，请选择包含完整剧本内容的TXT文件。");
    }
    const std::map<int, std::string> sections = _split_imported_scripts(body);
    if (!sections.empty()) {
        const int highest = sections.rbegin()->first;
        // The numbers must be exactly 1 to n. Episodes 1, 2 and 4 are three sections with a
        // highest number of 4, so they are refused. The second test catches a set such as 0 and 2,
        // where the count equals the highest number by chance.
        if (static_cast<int>(sections.size()) != highest || sections.begin()->first != 1) {
            std::vector<std::string> found;
            for (const auto& [index, _] : sections) {
                found.push_back(fmt::format("第{}集", index));
            }
            throw ValueError("识别到的集数不连续，请检查是否缺少“第X集”标题：" + text::join(found, "、"));
        }
    }
    // Made after the text has passed its checks, so a rejected file costs no backup, and before
    // the write, which may delete plans and their scripts.
    ProjectService().backup_database(ctx.root, backup_reason::BEFORE_IMPORT_SCRIPT);

    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto plans = plans_of(c, ctx.project_id);
        // Plans must already exist even when the file has headings and would reshape them.
        if (plans.empty()) {
            throw ValueError("请先完成第4步分集规划，再导入已有剧本。");
        }
        std::vector<db::EpisodeScriptRevision> saved;
        if (!sections.empty()) {
            // Must come first: it creates the missing plans, and the loop below dereferences the
            // plan it looks up for each section.
            align_plans_to_imported_scripts(c, ctx, sections);
            for (const auto& [index, section] : sections) {
                auto plan = db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                           ctx.project_id, index);
                saved.push_back(imported_revision(c, ctx, *plan, section, source_name));
            }
            return saved;
        }
        // Points into the plans list, which therefore must not change before the script is stored.
        const db::EpisodePlan* target = nullptr;
        if (fallback_episode_index) {
            for (const auto& p : plans) {
                if (p.episode_index == *fallback_episode_index) {
                    target = &p;
                }
            }
            // A chosen episode that does not exist is an error, even when the project has a single
            // plan that could have been used.
            if (target == nullptr) {
                throw ValueError("找不到所选分集，请重新选择后再导入。");
            }
        } else if (plans.size() == 1) {
            target = &plans.front();
        } else {
            throw ValueError(
                "这个TXT没有识别到“第1集、第2集……”标题。请先在左侧选择一集，或给每集加上集数标题后"
                "重新导入。");
        }
        saved.push_back(imported_revision(c, ctx, *target, body, source_name));
        return saved;
    });
}

// ---- plan imbalance --------------------------------------------------------------------------------

std::vector<EpisodePlanImbalance>
ScriptRevisionStore::detect_episode_plan_imbalance(const ProjectContext& ctx) const {
    // Carries the query results out of the read session, so that the comparison below runs without
    // a connection.
    struct Inputs {
        std::optional<db::Requirement> requirement;
        std::vector<ScriptWorkspaceItem> items;
    };
    Inputs in = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        Inputs r;
        r.requirement = db::query_one<db::Requirement>(
            c, "WHERE project_id = ? ORDER BY created_at, rowid LIMIT 1", ctx.project_id);
        r.items = list_latest_in(c, ctx.project_id);
        return r;
    });
    std::vector<EpisodePlanImbalance> findings;
    // Without a requirement there are no duration bounds to compare with.
    if (!in.requirement) {
        return findings;
    }
    // Imports are left out because their character count covers the whole text, and scripts
    // awaiting regeneration because their plan has changed. The pointers refer to in.items, which
    // stays unchanged until the end.
    std::vector<const ScriptWorkspaceItem*> candidates;
    for (const auto& item : in.items) {
        if (item.script && !is_imported(*item.script) &&
            item.script->human_review_status != "NEEDS_REVISION") {
            candidates.push_back(&item);
        }
    }
    // Source characters per second of screen time: 3000 characters over 60 seconds give 50. The
    // script's target stands in for an unset planned duration, and 1 replaces a remaining 0 to
    // avoid dividing by zero.
    auto density = [](const ScriptWorkspaceItem& item) {
        double seconds = item.episode.planned_duration_seconds != 0 ? item.episode.planned_duration_seconds
                                                                    : item.script->target_duration_seconds;
        if (seconds == 0) {
            seconds = 1;
        }
        return static_cast<double>(item.episode.source_char_count) / seconds;
    };
    // Writing the bound as i + 1 keeps an empty candidate list from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
        const ScriptWorkspaceItem& left = *candidates[i];
        const ScriptWorkspaceItem& right = *candidates[i + 1];
        // Candidates next to each other in the list need not be neighbouring episodes: with 2 left
        // out, 1 and 3 are not compared.
        if (right.episode.episode_index - left.episode.episode_index != 1) {
            continue;
        }
        // Bounds are worked out per episode, first in seconds and then in spoken characters, since
        // two neighbours may be planned with different lengths.
        const auto [lmin_d, lmax_d] = ScriptDurationModel::_duration_bounds(*in.requirement, &left.episode);
        const auto [rmin_d, rmax_d] = ScriptDurationModel::_duration_bounds(*in.requirement, &right.episode);
        const auto [lmin, lmax] = ScriptDurationModel::_spoken_bounds(lmin_d, lmax_d);
        const auto [rmin, rmax] = ScriptDurationModel::_spoken_bounds(rmin_d, rmax_d);
        const int lchars = left.script->estimated_spoken_chars;
        const int rchars = right.script->estimated_spoken_chars;
        const ScriptWorkspaceItem* over = nullptr;
        const ScriptWorkspaceItem* under = nullptr;
        int under_min = 0;
        int over_max = 0;
        // A finding needs both halves, one script above its maximum and its neighbour below its
        // minimum. Two long or two short scripts do not point to a badly placed boundary between
        // them.
        if (lchars > lmax && rchars < rmin) {
            over = &left;
            under = &right;
            under_min = rmin;
            over_max = lmax;
        } else if (lchars < lmin && rchars > rmax) {
            over = &right;
            under = &left;
            under_min = lmin;
            over_max = rmax;
        }
        // The long episode must also have at least 1.25 times the source density of the short one.
        // Against 40 characters per second, 50 is reported and 49 is not, as the plan's split
        // would not explain the difference.
        if (over == nullptr || density(*over) < 1.25 * density(*under)) {
            continue;
        }
        // Over comes before under in this record, whichever of the two is the earlier episode.
        findings.push_back(EpisodePlanImbalance{over->episode.episode_index, under->episode.episode_index,
                                                over->script->estimated_spoken_chars,
                                                under->script->estimated_spoken_chars, under_min, over_max});
    }
    return findings;
}

// ---- relabelling -----------------------------------------------------------------------------------

std::string ScriptRevisionStore::_slice_source(const std::vector<db::SourceChapter>& chapters,
                                               const db::EpisodePlan& plan) {
    // Chapters must be the plan's span in reading order: the start offset applies to the first one
    // and the end offset to the last. The text is copied out with a line break between chapters.
    if (chapters.empty()) {
        throw ValueError("找不到本集对应原文。");
    }
    // Offsets count characters. A negative one becomes 0 and one beyond the chapter becomes its
    // length, so the cuts below stay in range.
    auto clip = [](int offset, std::size_t length) {
        return static_cast<std::size_t>(std::clamp<long long>(offset, 0, static_cast<long long>(length)));
    };
    const std::string& first = chapters.front().raw_text;
    const std::size_t start = clip(plan.source_start_offset, text::length(first));
    if (chapters.size() == 1) {
        // With a single chapter both offsets refer to the same text, so an end at or before the
        // start gives an empty string.
        const std::size_t end = clip(plan.source_end_offset, text::length(first));
        return end > start ? text::substr(first, start, end - start) : std::string();
    }
    std::vector<std::string> parts;
    parts.push_back(text::substr(first, start));
    // Chapters between the first and the last are taken whole; with two chapters the loop does not
    // run.
    for (std::size_t i = 1; i + 1 < chapters.size(); ++i) {
        parts.push_back(chapters[i].raw_text);
    }
    const std::string& last = chapters.back().raw_text;
    parts.push_back(text::left(last, clip(plan.source_end_offset, text::length(last))));
    return text::join(parts, "\n");
}

// Lifts a RED label from newest scripts whose blocking finding was untraceable evidence, when the
// stored evidence can now be traced to the source. Reads and updates share one write session.
// Returns the number of scripts changed, which is 0 without a source document.
int ScriptRevisionStore::recalibrate_saved_evidence_checks(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        // The latest import is the source that evidence is checked against.
        auto document = db::query_one<db::SourceDocument>(
            c, "WHERE project_id = ? ORDER BY imported_at DESC, rowid DESC LIMIT 1", ctx.project_id);
        if (!document) {
            return 0;
        }
        const auto chapters = db::query<db::SourceChapter>(
            c, "WHERE document_id = ? ORDER BY chapter_index, rowid", document->id);
        int relabelled = 0;
        for (const auto& item : list_latest_in(c, ctx.project_id)) {
            // Scripts with another risk level are passed over, so this method does not touch GREEN
            // or YELLOW ones.
            if (!item.script || item.script->risk_level != "RED") {
                continue;
            }
            db::EpisodeScriptRevision rev = *item.script;
            const std::vector<std::string> issues = text_items(parsed_list(rev.issues_json));
            if (!script_rules::contains(issues, EpisodeScriptConstants::EVIDENCE_ISSUE)) {
                continue;
            }
            std::vector<std::string> others;
            bool only_advisories = true;
            for (const auto& issue : issues) {
                if (issue == EpisodeScriptConstants::EVIDENCE_ISSUE) {
                    continue;
                }
                others.push_back(issue);
                // One remaining issue that is not a known advisory is reason enough to stay RED,
                // so the script is left as it is.
                only_advisories =
                    only_advisories &&
                    script_rules::contains(EpisodeScriptConstants::LOCAL_ADVISORY_ISSUES, issue);
            }
            if (!only_advisories) {
                continue;
            }
            const auto span = span_chapters(chapters, item.episode);
            if (span.empty()) {
                continue; // no source to trace against: the finding stays as it is
            }
            const std::string source = _slice_source(span, item.episode);
            // One traceable entry is enough to lift the finding; entries that are not strings are
            // ignored.
            bool traceable = false;
            for (const auto& entry : parsed_list(rev.source_evidence_json)) {
                if (entry.is_string() &&
                    ScriptChecks::_is_traceable_evidence(entry.get<std::string>(), source)) {
                    traceable = true;
                    break;
                }
            }
            if (!traceable) {
                continue;
            }
            std::string question = rev.decision_question.value_or("");
            // The standard question belongs to the finding being removed and goes with it. A
            // different question is kept.
            if (question == EpisodeScriptConstants::DEFAULT_EVIDENCE_QUESTION) {
                question.clear();
            }
            // With evidence and one advisory stored, the advisory remains and the script becomes
            // YELLOW. With the evidence issue alone it becomes GREEN.
            write_findings(rev, others.empty() ? "GREEN" : "YELLOW", others, question);
            db::update(c, rev);
            ++relabelled;
        }
        return relabelled;
    });
}

// Drops findings that concern duration alone and works the risk level out again from what is left,
// which can raise it as well as lower it. Reads the list first, then writes each changed script in
// a session of its own. Returns the number changed.
int ScriptRevisionStore::recalibrate_saved_quality_advisories(const ProjectContext& ctx) const {
    int relabelled = 0;
    auto sessions = db::make_session_factory(ctx.db_path);
    for (const auto& item : list_latest(ctx)) {
        if (!item.script) {
            continue;
        }
        const db::EpisodeScriptRevision& stored = *item.script;
        const std::vector<std::string> issues = text_items(parsed_list(stored.issues_json));
        std::vector<std::string> kept;
        for (const auto& issue : issues) {
            if (!ScriptChecks::_is_duration_only_issue(issue)) {
                kept.push_back(issue);
            }
        }
        const std::string stored_question = stored.decision_question.value_or("");
        // A question about duration alone is dropped along with such issues.
        const std::string question =
            ScriptChecks::_is_duration_only_issue(stored_question) ? std::string() : stored_question;
        // The order of the tests matters: a major quality issue decides for RED before remaining
        // issues or an open question can give YELLOW.
        std::string risk = "GREEN";
        if (std::any_of(kept.begin(), kept.end(),
                        [](const std::string& s) { return ScriptChecks::_is_major_quality_issue(s); })) {
            risk = "RED";
        } else if (!kept.empty() || !text::trim(question).empty()) {
            risk = "YELLOW";
        }
        // Unchanged scripts are neither written nor counted, so a second run with the same rules
        // changes nothing.
        if (kept == issues && question == stored_question && risk == stored.risk_level) {
            continue;
        }
        sessions.write([&](db::Connection& c) {
            // The row is read again inside the write, so that columns changed since the list was
            // read are not put back to their old values.
            db::EpisodeScriptRevision rev = _get_revision(c, ctx.project_id, stored.id);
            write_findings(rev, risk, kept, question);
            db::update(c, rev);
        });
        ++relabelled;
    }
    return relabelled;
}

// Lets ScriptPublisher read the newest scripts on its own open connection, in the same session as
// the revisions it creates.
std::vector<ScriptWorkspaceItem> ScriptRevisionStore::_latest_in(db::Connection& c,
                                                                 const std::string& project_id) {
    return list_latest_in(c, project_id);
}

// The same test decides here and in publishing whether an episode is ready, so the two cannot
// drift apart.
bool ScriptRevisionStore::_is_approved(const ScriptWorkspaceItem& item) {
    return item_approved(item);
}

} // namespace zorvan
