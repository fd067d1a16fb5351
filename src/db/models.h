/*
 * Describes each project table as a plain struct that the templates of db/mapping.h turn into
 * SELECT, INSERT and UPDATE statements. They take the table name from TABLE, walk COLUMNS to pair
 * column names with members, and test REFRESH_UPDATED_AT when a row is saved. Nothing here creates
 * an id or checks a status, a range or a link to another row, so the caller has to settle those
 * before insert. A loaded row is an independent copy: assigning to a member changes nothing in the
 * database until the row is passed to update() or a RowUpdate.
 */
#pragma once

// Row structs of the 22 project tables. Member defaults are the column defaults; required time columns
// left at zero take the insert time (db/mapping.h). COLUMNS lists the columns in table order.

#include "core/utc_time.h"
#include "db/mapping.h"

#include <optional>
#include <string>
#include <tuple>

namespace zorvan::db {

using OptText = std::optional<std::string>;
using OptTime = std::optional<UtcTime>;

struct Project {
    // The name is appended to the SQL text without quotes and cannot be a bound parameter, so it
    // must be a plain identifier that matches the schema.
    static constexpr const char* TABLE = "projects";
    // The mapping templates do not use PREFIX, so it has no effect on the SQL. EpisodeAiAnalysis
    // and EpisodeReviewNote have none, and a template that names Row::PREFIX does not compile for
    // those two.
    static constexpr const char* PREFIX = "PRJ";
    // With false, update() binds updated_at as the struct holds it, so code that wants a new time
    // sets it before the call. With true, RowUpdate replaces it with utcnow(), whatever the caller
    // put there.
    static constexpr bool REFRESH_UPDATED_AT = false;
    // insert() binds the id as it stands; update() leaves it out of the SET list and uses it in
    // WHERE id = ?. An update whose id matches no row changes nothing and does not report it,
    // because RowUpdate drops the count that exec() returns.
    std::string id;
    std::string name;
    // nullopt is stored as NULL and an empty string as empty text, and the two stay distinct after
    // a reload. A plain std::string member cannot keep that difference, since read_value turns
    // NULL into an empty string.
    OptText customer_note;
    // The initializer counts only for a struct built in code. load_row assigns every listed
    // member, so a NULL column would give an empty string here and not "NEW". As insert() names
    // every listed column, a DEFAULT clause in the table does not come into play for them either.
    std::string project_status = "NEW";
    std::string app_version;
    int db_schema_version = 1;
    std::string metrics_standard_version = "METRICS_V1";
    // UtcTime{} is 1970-01-01 00:00:00, and insert() takes exactly that value to mean "not set".
    // It reads the clock once, so both times of a new row are equal; a time the caller has set is
    // kept. update() does no such filling.
    UtcTime created_at{};
    UtcTime updated_at{};
    // This one tuple gives the column names, the placeholders and the bind order, so names and
    // values cannot drift apart. For these nine columns insert() binds nine values, while update()
    // binds eight in the SET list and the id as the ninth. A member missing here still compiles
    // but is neither loaded nor stored, and a name the table lacks fails at run time. It is a
    // tuple because the Field types differ with the member types.
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &Project::id), field("name", &Project::name),
        field("customer_note", &Project::customer_note), field("project_status", &Project::project_status),
        field("app_version", &Project::app_version), field("db_schema_version", &Project::db_schema_version),
        field("metrics_standard_version", &Project::metrics_standard_version),
        field("created_at", &Project::created_at), field("updated_at", &Project::updated_at));
};

// The one required time here is imported_at, and insert() fills it because it goes by the member's
// type, not by a name such as created_at. Later updates write the held value back, so the import
// time lasts as long as callers leave it alone.
struct SourceDocument {
    static constexpr const char* TABLE = "source_documents";
    static constexpr const char* PREFIX = "DOC";
    // This must stay false while the struct has no updated_at: with true, RowUpdate would assign a
    // member that does not exist and fail to compile.
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string document_type = "NOVEL";
    std::string file_name;
    std::string stored_path;
    std::string file_hash;
    std::string material_availability = "FULL_TEXT";
    // int members are read with getInt(), which gives 32 bits. A count that may pass 2,147,483,647
    // needs an int64_t member, as text_bytes in StoryDossierChunk has.
    int total_chars = 0;
    int chapter_count = 0;
    UtcTime imported_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &SourceDocument::id), field("project_id", &SourceDocument::project_id),
        field("document_type", &SourceDocument::document_type),
        field("file_name", &SourceDocument::file_name), field("stored_path", &SourceDocument::stored_path),
        field("file_hash", &SourceDocument::file_hash),
        field("material_availability", &SourceDocument::material_availability),
        field("total_chars", &SourceDocument::total_chars),
        field("chapter_count", &SourceDocument::chapter_count),
        field("imported_at", &SourceDocument::imported_at));
};

// Each row carries two texts, raw_text and normalized_text. query() selects all columns, so
// loading a list of chapters copies both texts of every chapter into memory, and update() writes
// both again even when only analysis_status has changed. Where a count is enough, scalar_int
// avoids that cost.
struct SourceChapter {
    static constexpr const char* TABLE = "source_chapters";
    static constexpr const char* PREFIX = "CH";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string document_id;
    std::string project_id;
    int chapter_index = 0;
    std::string chapter_title;
    std::string raw_text;
    std::string normalized_text;
    // The struct does not work out these numbers or content_hash from the texts. Assigning
    // raw_text or normalized_text leaves them at their old values, so code that changes a text has
    // to set them again before saving.
    int char_count = 0;
    int start_offset = 0;
    int end_offset = 0;
    std::string content_hash;
    std::string analysis_status = "UNANALYZED";
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &SourceChapter::id), field("document_id", &SourceChapter::document_id),
        field("project_id", &SourceChapter::project_id),
        field("chapter_index", &SourceChapter::chapter_index),
        field("chapter_title", &SourceChapter::chapter_title), field("raw_text", &SourceChapter::raw_text),
        field("normalized_text", &SourceChapter::normalized_text),
        field("char_count", &SourceChapter::char_count), field("start_offset", &SourceChapter::start_offset),
        field("end_offset", &SourceChapter::end_offset), field("content_hash", &SourceChapter::content_hash),
        field("analysis_status", &SourceChapter::analysis_status),
        field("created_at", &SourceChapter::created_at), field("updated_at", &SourceChapter::updated_at));
};

// Ties permissions to a span of chapters given by two indexes. The struct does not check that the
// start is not after the end, nor that two active rows keep apart, so code that writes ranges has
// to enforce whatever rule it relies on.
struct LicenseRange {
    static constexpr const char* TABLE = "license_ranges";
    static constexpr const char* PREFIX = "LIC";
    // Although there is an updated_at, it is not refreshed: switching is_active off and calling
    // update() keeps the old time unless the caller sets a new one.
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    int start_chapter_index = 0;
    int end_chapter_index = 0;
    std::string adaptation_permission;
    // A new row starts with "NO_REFERENCE" here, whereas adaptation_permission has no initial
    // value. It has to be given one explicitly, or empty text is stored.
    std::string reference_permission = "NO_REFERENCE";
    OptText license_batch;
    OptText notes;
    // Bound as 1 or 0. On load any number other than zero is true and NULL is false, so the
    // default of true does not apply to a NULL read from the table.
    bool is_active = true;
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &LicenseRange::id), field("project_id", &LicenseRange::project_id),
        field("start_chapter_index", &LicenseRange::start_chapter_index),
        field("end_chapter_index", &LicenseRange::end_chapter_index),
        field("adaptation_permission", &LicenseRange::adaptation_permission),
        field("reference_permission", &LicenseRange::reference_permission),
        field("license_batch", &LicenseRange::license_batch), field("notes", &LicenseRange::notes),
        field("is_active", &LicenseRange::is_active), field("created_at", &LicenseRange::created_at),
        field("updated_at", &LicenseRange::updated_at));
};

// The units differ between members: totals are in minutes and episode lengths in seconds. A
// calculation that combines them has to convert first, for example 10 minutes are 600 seconds,
// which at 60 seconds an episode gives 10 episodes.
struct Requirement {
    static constexpr const char* TABLE = "requirements";
    static constexpr const char* PREFIX = "REQ";
    // The refresh changes the caller's struct before the statement runs. If exec() throws, the
    // struct holds an updated_at that the database does not have.
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string raw_request;
    int target_total_minutes = 0;
    int episode_duration_seconds = 0;
    std::string duration_mode = "SMART";
    // The total range starts as the single value 1, the episode range as 45 to 75. The two targets
    // above start at 0, outside both ranges, so a row built from the defaults alone is not a
    // consistent request until the caller fills them in.
    int min_total_minutes = 1;
    int max_total_minutes = 1;
    int min_episode_seconds = 45;
    int max_episode_seconds = 75;
    std::string adaptation_type;
    std::string plot_retention;
    std::string pacing;
    std::string dialogue_level;
    std::string narration_level;
    std::string action_emphasis = "AUTO";
    // The two switches start with opposite values. Both are written explicitly by insert(), so
    // changing a default here affects new rows only and leaves stored ones as they are.
    bool expansion_allowed = false;
    bool strengthen_opening_hook = true;
    int estimated_episode_count = 0;
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &Requirement::id), field("project_id", &Requirement::project_id),
        field("raw_request", &Requirement::raw_request),
        field("target_total_minutes", &Requirement::target_total_minutes),
        field("episode_duration_seconds", &Requirement::episode_duration_seconds),
        field("duration_mode", &Requirement::duration_mode),
        field("min_total_minutes", &Requirement::min_total_minutes),
        field("max_total_minutes", &Requirement::max_total_minutes),
        field("min_episode_seconds", &Requirement::min_episode_seconds),
        field("max_episode_seconds", &Requirement::max_episode_seconds),
        field("adaptation_type", &Requirement::adaptation_type),
        field("plot_retention", &Requirement::plot_retention), field("pacing", &Requirement::pacing),
        field("dialogue_level", &Requirement::dialogue_level),
        field("narration_level", &Requirement::narration_level),
        field("action_emphasis", &Requirement::action_emphasis),
        field("expansion_allowed", &Requirement::expansion_allowed),
        field("strengthen_opening_hook", &Requirement::strengthen_opening_hook),
        field("estimated_episode_count", &Requirement::estimated_episode_count),
        field("created_at", &Requirement::created_at), field("updated_at", &Requirement::updated_at));
};

// Keeps the outcome of an assessment as plain values. None of them is computed here or follows
// when the requirement or the document it names changes, so a new calculation has to write the
// figures, the texts and calculation_version together.
struct AdaptationAssessment {
    static constexpr const char* TABLE = "adaptation_assessments";
    static constexpr const char* PREFIX = "ASM";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string requirement_id;
    std::string source_document_id;
    int authorized_char_count = 0;
    int authorized_chapter_count = 0;
    // Percentages are whole numbers, so the fraction is lost before the row is stored, and the
    // code that calculates them decides the rounding: 2 of 3 is 66 when cut off and 67 when
    // rounded.
    int authorization_coverage_percent = 0;
    int target_episode_count = 0;
    int recommended_episode_count = 0;
    int recommended_min_episodes = 0;
    int recommended_max_episodes = 0;
    int source_chars_per_episode = 0;
    int target_to_recommended_percent = 0;
    std::string risk_level;
    std::string summary;
    // JSON travels as ordinary text: the mapping neither parses nor checks it. This member and
    // suggestions_json have no initializer, so the caller must supply the JSON text, even for an
    // empty list.
    std::string risks_json;
    std::string suggestions_json;
    // A loaded row keeps the version it was stored with. If the default is changed, only rows
    // built afterwards carry the new value, and older results can still be told apart.
    std::string calculation_version = "RULES_V1";
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &AdaptationAssessment::id), field("project_id", &AdaptationAssessment::project_id),
        field("requirement_id", &AdaptationAssessment::requirement_id),
        field("source_document_id", &AdaptationAssessment::source_document_id),
        field("authorized_char_count", &AdaptationAssessment::authorized_char_count),
        field("authorized_chapter_count", &AdaptationAssessment::authorized_chapter_count),
        field("authorization_coverage_percent", &AdaptationAssessment::authorization_coverage_percent),
        field("target_episode_count", &AdaptationAssessment::target_episode_count),
        field("recommended_episode_count", &AdaptationAssessment::recommended_episode_count),
        field("recommended_min_episodes", &AdaptationAssessment::recommended_min_episodes),
        field("recommended_max_episodes", &AdaptationAssessment::recommended_max_episodes),
        field("source_chars_per_episode", &AdaptationAssessment::source_chars_per_episode),
        field("target_to_recommended_percent", &AdaptationAssessment::target_to_recommended_percent),
        field("risk_level", &AdaptationAssessment::risk_level),
        field("summary", &AdaptationAssessment::summary),
        field("risks_json", &AdaptationAssessment::risks_json),
        field("suggestions_json", &AdaptationAssessment::suggestions_json),
        field("calculation_version", &AdaptationAssessment::calculation_version),
        field("created_at", &AdaptationAssessment::created_at),
        field("updated_at", &AdaptationAssessment::updated_at));
};

// Records a chosen scheme for an assessment, with the figures copied into the row. Because they
// are copies, a later change to the assessment named by assessment_id does not reach them.
struct AdaptationPlanSelection {
    static constexpr const char* TABLE = "adaptation_plan_selections";
    static constexpr const char* PREFIX = "PLAN";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string assessment_id;
    std::string scheme_code;
    // This starts at 1 while episode_count starts at 0. They are separate columns, and setting one
    // does not move the other.
    int target_episode_count = 1;
    int episode_count = 0;
    int episode_duration_seconds = 0;
    // The total is stored beside the count and the length and not derived from them. Raising
    // episode_count leaves it as it was, so code that changes one of the three has to bring the
    // others into line.
    int total_duration_seconds = 0;
    std::string compression_label;
    std::string risk_level;
    std::string rationale;
    // Filled by insert() when still zero. Later updates refresh updated_at alone, so a row reused
    // for another choice keeps its first selected_at unless the caller assigns a new one.
    UtcTime selected_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &AdaptationPlanSelection::id), field("project_id", &AdaptationPlanSelection::project_id),
        field("assessment_id", &AdaptationPlanSelection::assessment_id),
        field("scheme_code", &AdaptationPlanSelection::scheme_code),
        field("target_episode_count", &AdaptationPlanSelection::target_episode_count),
        field("episode_count", &AdaptationPlanSelection::episode_count),
        field("episode_duration_seconds", &AdaptationPlanSelection::episode_duration_seconds),
        field("total_duration_seconds", &AdaptationPlanSelection::total_duration_seconds),
        field("compression_label", &AdaptationPlanSelection::compression_label),
        field("risk_level", &AdaptationPlanSelection::risk_level),
        field("rationale", &AdaptationPlanSelection::rationale),
        field("selected_at", &AdaptationPlanSelection::selected_at),
        field("updated_at", &AdaptationPlanSelection::updated_at));
};

// One planned episode with its place in the source, its length and its story notes. episode_index
// is an ordinary column: queries return rows in no promised order unless their tail has an ORDER
// BY on it.
struct EpisodePlan {
    static constexpr const char* TABLE = "episode_plans";
    static constexpr const char* PREFIX = "EP";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string selection_id;
    int episode_index = 0;
    std::string episode_title;
    // The source span is held both as chapter indexes and, further down, as offsets with a
    // character count. Nothing keeps the two in step, so moving an episode's boundary means
    // setting them all before the row is saved.
    int source_start_chapter_index = 0;
    int source_end_chapter_index = 0;
    std::string source_chapter_title;
    int source_start_offset = 0;
    int source_end_offset = 0;
    int source_char_count = 0;
    // The default lies inside the 45 to 75 seconds that Requirement starts with, but it is not
    // taken from there. A requirement with another range needs this set explicitly.
    int planned_duration_seconds = 60;
    std::string core_event;
    std::string opening_hook;
    std::string ending_suspense;
    // Starts as an empty JSON object, so a new row can be parsed without a special case. A NULL
    // column would read back as an empty string, which is not valid JSON.
    std::string planning_notes_json = "{}";
    std::string authorization_status;
    std::string plan_status = "DRAFT";
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &EpisodePlan::id), field("project_id", &EpisodePlan::project_id),
        field("selection_id", &EpisodePlan::selection_id),
        field("episode_index", &EpisodePlan::episode_index),
        field("episode_title", &EpisodePlan::episode_title),
        field("source_start_chapter_index", &EpisodePlan::source_start_chapter_index),
        field("source_end_chapter_index", &EpisodePlan::source_end_chapter_index),
        field("source_chapter_title", &EpisodePlan::source_chapter_title),
        field("source_start_offset", &EpisodePlan::source_start_offset),
        field("source_end_offset", &EpisodePlan::source_end_offset),
        field("source_char_count", &EpisodePlan::source_char_count),
        field("planned_duration_seconds", &EpisodePlan::planned_duration_seconds),
        field("core_event", &EpisodePlan::core_event), field("opening_hook", &EpisodePlan::opening_hook),
        field("ending_suspense", &EpisodePlan::ending_suspense),
        field("planning_notes_json", &EpisodePlan::planning_notes_json),
        field("authorization_status", &EpisodePlan::authorization_status),
        field("plan_status", &EpisodePlan::plan_status), field("created_at", &EpisodePlan::created_at),
        field("updated_at", &EpisodePlan::updated_at));
};

// Having no PREFIX does not hinder load, insert or update, which do not ask for one. The id still
// has to be set by the caller before insert().
struct EpisodeAiAnalysis {
    static constexpr const char* TABLE = "episode_ai_analyses";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string episode_plan_id;
    std::string model;
    std::string display_title;
    std::string core_conflict;
    std::string protagonist_goal;
    std::string antagonist_pressure;
    std::string emotional_curve;
    std::string opening_hook;
    std::string ending_cliffhanger;
    std::string visual_highlights_json;
    std::string adaptation_notes;
    std::string source_evidence_json;
    // update() writes the whole row, this status included. Replacing the analysis text on a loaded
    // row therefore stores the status as it was loaded; the mapping does not put it back to
    // "PENDING".
    std::string human_review_status = "PENDING";
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &EpisodeAiAnalysis::id), field("project_id", &EpisodeAiAnalysis::project_id),
        field("episode_plan_id", &EpisodeAiAnalysis::episode_plan_id),
        field("model", &EpisodeAiAnalysis::model), field("display_title", &EpisodeAiAnalysis::display_title),
        field("core_conflict", &EpisodeAiAnalysis::core_conflict),
        field("protagonist_goal", &EpisodeAiAnalysis::protagonist_goal),
        field("antagonist_pressure", &EpisodeAiAnalysis::antagonist_pressure),
        field("emotional_curve", &EpisodeAiAnalysis::emotional_curve),
        field("opening_hook", &EpisodeAiAnalysis::opening_hook),
        field("ending_cliffhanger", &EpisodeAiAnalysis::ending_cliffhanger),
        field("visual_highlights_json", &EpisodeAiAnalysis::visual_highlights_json),
        field("adaptation_notes", &EpisodeAiAnalysis::adaptation_notes),
        field("source_evidence_json", &EpisodeAiAnalysis::source_evidence_json),
        field("human_review_status", &EpisodeAiAnalysis::human_review_status),
        field("created_at", &EpisodeAiAnalysis::created_at),
        field("updated_at", &EpisodeAiAnalysis::updated_at));
};

// Both the code and the comment may be absent, and the struct accepts a row with neither. To clear
// one, assign nullopt, because an empty string would be stored as text and still count as present.
struct EpisodeReviewNote {
    static constexpr const char* TABLE = "episode_review_notes";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string episode_plan_id;
    OptText reason_code;
    OptText comment;
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &EpisodeReviewNote::id), field("project_id", &EpisodeReviewNote::project_id),
        field("episode_plan_id", &EpisodeReviewNote::episode_plan_id),
        field("reason_code", &EpisodeReviewNote::reason_code), field("comment", &EpisodeReviewNote::comment),
        field("created_at", &EpisodeReviewNote::created_at),
        field("updated_at", &EpisodeReviewNote::updated_at));
};

// Holds a whole script version in one wide row of 27 columns, several of them long texts. An
// update binds 26 values and then the id as the 27th, so even a change of status rewrites the
// script and all its JSON parts.
struct EpisodeScriptRevision {
    static constexpr const char* TABLE = "episode_script_revisions";
    static constexpr const char* PREFIX = "SCR";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string episode_plan_id;
    // Nothing here assigns the next number. A caller that derives it from MAX(version_no) through
    // scalar_int must handle nullopt, which is what comes back when there is no earlier row.
    int version_no = 0;
    // This and human_review_status below are independent texts. Changing one does not touch the
    // other or reviewed_at, so a review step has to set all that it means to change.
    std::string status = "DRAFT";
    std::string model;
    std::string rule_pack_id;
    std::string rule_pack_version;
    std::string script_title;
    int target_duration_seconds = 0;
    int estimated_spoken_chars = 0;
    std::string opening_hook;
    std::string ending_cliffhanger;
    std::string scenes_json;
    std::string full_script_text;
    std::string source_evidence_json;
    std::string adaptation_changes_json;
    std::string continuity_ledger_json;
    std::string self_check_json;
    std::string risk_level;
    std::string issues_json;
    std::string auto_fixes_json;
    OptText decision_question;
    std::string human_review_status = "PENDING";
    UtcTime created_at{};
    // insert() fills only members whose type is exactly UtcTime, so an optional time stays NULL
    // until the caller sets it. On load, text that parse_time cannot read gives nullopt here,
    // whereas a required time would become 1970-01-01.
    OptTime reviewed_at;
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &EpisodeScriptRevision::id), field("project_id", &EpisodeScriptRevision::project_id),
        field("episode_plan_id", &EpisodeScriptRevision::episode_plan_id),
        field("version_no", &EpisodeScriptRevision::version_no),
        field("status", &EpisodeScriptRevision::status), field("model", &EpisodeScriptRevision::model),
        field("rule_pack_id", &EpisodeScriptRevision::rule_pack_id),
        field("rule_pack_version", &EpisodeScriptRevision::rule_pack_version),
        field("script_title", &EpisodeScriptRevision::script_title),
        field("target_duration_seconds", &EpisodeScriptRevision::target_duration_seconds),
        field("estimated_spoken_chars", &EpisodeScriptRevision::estimated_spoken_chars),
        field("opening_hook", &EpisodeScriptRevision::opening_hook),
        field("ending_cliffhanger", &EpisodeScriptRevision::ending_cliffhanger),
        field("scenes_json", &EpisodeScriptRevision::scenes_json),
        field("full_script_text", &EpisodeScriptRevision::full_script_text),
        field("source_evidence_json", &EpisodeScriptRevision::source_evidence_json),
        field("adaptation_changes_json", &EpisodeScriptRevision::adaptation_changes_json),
        field("continuity_ledger_json", &EpisodeScriptRevision::continuity_ledger_json),
        field("self_check_json", &EpisodeScriptRevision::self_check_json),
        field("risk_level", &EpisodeScriptRevision::risk_level),
        field("issues_json", &EpisodeScriptRevision::issues_json),
        field("auto_fixes_json", &EpisodeScriptRevision::auto_fixes_json),
        field("decision_question", &EpisodeScriptRevision::decision_question),
        field("human_review_status", &EpisodeScriptRevision::human_review_status),
        field("created_at", &EpisodeScriptRevision::created_at),
        field("reviewed_at", &EpisodeScriptRevision::reviewed_at),
        field("updated_at", &EpisodeScriptRevision::updated_at));
};

// There is no updated_at, so an update of a stored profile leaves no time behind. context_hash and
// version_no are supplied by the caller and do not follow when profile_json changes.
struct StoryContextProfile {
    static constexpr const char* TABLE = "story_context_profiles";
    static constexpr const char* PREFIX = "CTX";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string source_document_id;
    std::string context_hash;
    int version_no = 0;
    std::string model;
    // New profiles carry this layout name unless the caller sets another. StorySourceArchive and
    // StoryAdaptationMap have no such default, so there the caller has to name the schema itself.
    std::string schema_version = "STORY_CONTEXT_V1";
    std::string profile_json;
    // Stored on its own beside profile_json. Editing the profile does not rebuild the summary, so
    // both have to be written together to agree.
    std::string prompt_summary;
    int source_char_count = 0;
    int chunk_count = 0;
    UtcTime created_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StoryContextProfile::id), field("project_id", &StoryContextProfile::project_id),
        field("source_document_id", &StoryContextProfile::source_document_id),
        field("context_hash", &StoryContextProfile::context_hash),
        field("version_no", &StoryContextProfile::version_no), field("model", &StoryContextProfile::model),
        field("schema_version", &StoryContextProfile::schema_version),
        field("profile_json", &StoryContextProfile::profile_json),
        field("prompt_summary", &StoryContextProfile::prompt_summary),
        field("source_char_count", &StoryContextProfile::source_char_count),
        field("chunk_count", &StoryContextProfile::chunk_count),
        field("created_at", &StoryContextProfile::created_at));
};

// The parent row of a source archive, whose parts are StorySourceSegment rows pointing back
// through archive_id. The link is just a text id: loading the archive does not load its segments,
// which need a query of their own.
struct StorySourceArchive {
    static constexpr const char* TABLE = "story_source_archives";
    static constexpr const char* PREFIX = "ARC";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string source_document_id;
    std::string archive_hash;
    int version_no = 0;
    std::string model;
    std::string schema_version;
    std::string status = "PENDING";
    int source_char_count = 0;
    int segment_count = 0;
    // A stored counter, not a count of finished segments. Saving a segment does not raise it, so
    // the segment and this row should be saved in one transaction, or a failure between them
    // leaves the number wrong.
    int completed_segment_count = 0;
    // NULL keeps "no profile yet" apart from a profile that is present, which a plain string could
    // not do. The same holds for review_json and error_message.
    OptText profile_json;
    OptText review_json;
    OptText error_message;
    UtcTime created_at{};
    UtcTime updated_at{};
    // Setting status back to an unfinished value does not clear this. The caller has to reset it
    // to nullopt, or update() writes the old completion time again.
    OptTime completed_at;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StorySourceArchive::id), field("project_id", &StorySourceArchive::project_id),
        field("source_document_id", &StorySourceArchive::source_document_id),
        field("archive_hash", &StorySourceArchive::archive_hash),
        field("version_no", &StorySourceArchive::version_no), field("model", &StorySourceArchive::model),
        field("schema_version", &StorySourceArchive::schema_version),
        field("status", &StorySourceArchive::status),
        field("source_char_count", &StorySourceArchive::source_char_count),
        field("segment_count", &StorySourceArchive::segment_count),
        field("completed_segment_count", &StorySourceArchive::completed_segment_count),
        field("profile_json", &StorySourceArchive::profile_json),
        field("review_json", &StorySourceArchive::review_json),
        field("error_message", &StorySourceArchive::error_message),
        field("created_at", &StorySourceArchive::created_at),
        field("updated_at", &StorySourceArchive::updated_at),
        field("completed_at", &StorySourceArchive::completed_at));
};

// One part of an archive, with its own status, result and error so that parts can succeed or fail
// separately. When many segments are saved in one go, a single RowUpdate prepares the UPDATE once
// and binds each row in turn.
struct StorySourceSegment {
    static constexpr const char* TABLE = "story_source_segments";
    static constexpr const char* PREFIX = "SEG";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string archive_id;
    std::string project_id;
    int segment_index = 0;
    std::string segment_hash;
    int chapter_start_index = 0;
    int chapter_end_index = 0;
    std::string source_ranges_json;
    int source_char_count = 0;
    // Kept apart from source_char_count, and the struct does not say whether the one includes the
    // other. Code that sums segments has to follow the rule of the code that fills them.
    int overlap_char_count = 0;
    std::string status = "PENDING";
    OptText result_json;
    // After a retry succeeds this must be set to nullopt by the caller, since update() otherwise
    // stores the earlier message next to the new result.
    OptText error_message;
    // Starts at 0, so the caller raises it for each attempt, the first included. CoreRun counts
    // differently: its attempt_no starts at 1.
    int attempt_count = 0;
    UtcTime created_at{};
    UtcTime updated_at{};
    OptTime completed_at;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StorySourceSegment::id), field("archive_id", &StorySourceSegment::archive_id),
        field("project_id", &StorySourceSegment::project_id),
        field("segment_index", &StorySourceSegment::segment_index),
        field("segment_hash", &StorySourceSegment::segment_hash),
        field("chapter_start_index", &StorySourceSegment::chapter_start_index),
        field("chapter_end_index", &StorySourceSegment::chapter_end_index),
        field("source_ranges_json", &StorySourceSegment::source_ranges_json),
        field("source_char_count", &StorySourceSegment::source_char_count),
        field("overlap_char_count", &StorySourceSegment::overlap_char_count),
        field("status", &StorySourceSegment::status), field("result_json", &StorySourceSegment::result_json),
        field("error_message", &StorySourceSegment::error_message),
        field("attempt_count", &StorySourceSegment::attempt_count),
        field("created_at", &StorySourceSegment::created_at),
        field("updated_at", &StorySourceSegment::updated_at),
        field("completed_at", &StorySourceSegment::completed_at));
};

// A versioned JSON map tied to one archive by source_archive_id. As with the other rows without
// updated_at, created_at is its only time, so adding a new version keeps a dated trail that an
// update in place would not.
struct StoryAdaptationMap {
    static constexpr const char* TABLE = "story_adaptation_maps";
    static constexpr const char* PREFIX = "MAP";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string source_archive_id;
    std::string map_hash;
    int version_no = 0;
    std::string schema_version;
    std::string map_json;
    UtcTime created_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StoryAdaptationMap::id), field("project_id", &StoryAdaptationMap::project_id),
        field("source_archive_id", &StoryAdaptationMap::source_archive_id),
        field("map_hash", &StoryAdaptationMap::map_hash),
        field("version_no", &StoryAdaptationMap::version_no),
        field("schema_version", &StoryAdaptationMap::schema_version),
        field("map_json", &StoryAdaptationMap::map_json),
        field("created_at", &StoryAdaptationMap::created_at));
};

// Connects one script revision with one context profile, by ids only. The struct does not stop the
// same pair from being inserted twice under two ids, and loading a link brings neither of the rows
// it names.
struct EpisodeScriptContextLink {
    static constexpr const char* TABLE = "episode_script_context_links";
    static constexpr const char* PREFIX = "SCL";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string episode_script_revision_id;
    std::string story_context_profile_id;
    UtcTime created_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &EpisodeScriptContextLink::id),
        field("project_id", &EpisodeScriptContextLink::project_id),
        field("episode_script_revision_id", &EpisodeScriptContextLink::episode_script_revision_id),
        field("story_context_profile_id", &EpisodeScriptContextLink::story_context_profile_id),
        field("created_at", &EpisodeScriptContextLink::created_at));
};

// The head row of a dossier, pointing at the active revision of each of three layers. The contents
// live in StoryDossierRevision rows, so reading a layer takes a second lookup with the id held
// here.
struct StoryDossier {
    static constexpr const char* TABLE = "story_dossiers";
    static constexpr const char* PREFIX = "DOS";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string schema_version = "DOSSIER_V1";
    std::string status = "READY";
    // nullopt means that the layer has no active revision, so it must be tested before the id goes
    // to get_by_id. Changing a pointer does not touch the status or activated_at of either
    // revision; those rows need their own updates, best in the same transaction.
    OptText active_original_revision_id;
    OptText active_adaptation_revision_id;
    OptText active_production_revision_id;
    UtcTime created_at{};
    UtcTime updated_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StoryDossier::id), field("project_id", &StoryDossier::project_id),
        field("schema_version", &StoryDossier::schema_version), field("status", &StoryDossier::status),
        field("active_original_revision_id", &StoryDossier::active_original_revision_id),
        field("active_adaptation_revision_id", &StoryDossier::active_adaptation_revision_id),
        field("active_production_revision_id", &StoryDossier::active_production_revision_id),
        field("created_at", &StoryDossier::created_at), field("updated_at", &StoryDossier::updated_at));
};

// One version of one dossier layer. The row keeps the ids of the revisions it was built from as a
// JSON array, and its version number and hash come from the caller.
struct StoryDossierRevision {
    static constexpr const char* TABLE = "story_dossier_revisions";
    static constexpr const char* PREFIX = "REV";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string dossier_id;
    std::string project_id;
    std::string layer_type;
    int version_no = 0;
    std::string status = "DRAFT";
    // Check content_chunk_id before using this text, because an empty value may mean that the
    // document has to be put together from its pieces.
    std::string content_json;
    std::string content_hash;
    // Starts as an empty JSON array, so a revision without sources can be parsed like any other.
    // The ids inside are plain text to SQLite, and no join or key on this column can follow them.
    std::string source_revision_ids_json = "[]";
    std::string change_summary;
    UtcTime created_at{};
    // Not filled on insert, so a new revision is stored with NULL. Assigning "status" does not set
    // it; the code that activates a revision has to do both.
    OptTime activated_at;
    // Set when the document is stored as pieces (content_json then empty); unset for a whole text.
    OptText content_chunk_id;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StoryDossierRevision::id), field("dossier_id", &StoryDossierRevision::dossier_id),
        field("project_id", &StoryDossierRevision::project_id),
        field("layer_type", &StoryDossierRevision::layer_type),
        field("version_no", &StoryDossierRevision::version_no),
        field("status", &StoryDossierRevision::status),
        field("content_json", &StoryDossierRevision::content_json),
        field("content_hash", &StoryDossierRevision::content_hash),
        field("source_revision_ids_json", &StoryDossierRevision::source_revision_ids_json),
        field("change_summary", &StoryDossierRevision::change_summary),
        field("created_at", &StoryDossierRevision::created_at),
        field("activated_at", &StoryDossierRevision::activated_at),
        field("content_chunk_id", &StoryDossierRevision::content_chunk_id));
};

// One piece of a large revision document, keyed by its digest. A TEXT piece holds a stretch of the
// document's text; a JOIN piece holds a JSON array alternating literal text and the ids of the pieces
// standing between, and text_bytes is the length of the text it stands for.
struct StoryDossierChunk {
    static constexpr const char* TABLE = "story_dossier_chunks";
    static constexpr const char* PREFIX = "CHK";
    static constexpr bool REFRESH_UPDATED_AT = false;
    // insert() does not compute the digest; the caller sets it as the id. Equal pieces thus have
    // equal ids, and get_by_id can tell whether a piece is already stored before a second insert
    // is tried. Changing body on a stored row would break this, as update() keeps the id.
    std::string id;
    std::string project_id;
    std::string chunk_type;
    // How to read this depends on chunk_type: as the text itself for a TEXT piece, as JSON for a
    // JOIN piece. The mapping returns it unparsed in both cases.
    std::string body;
    // For a JOIN piece this is not the size of body: literal text of 10 bytes around pieces of
    // 4000 and 6000 bytes gives 10010. It is 64 bits wide, so it takes the getInt64() overload of
    // read_value.
    int64_t text_bytes = 0;
    UtcTime created_at{};
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &StoryDossierChunk::id), field("project_id", &StoryDossierChunk::project_id),
        field("chunk_type", &StoryDossierChunk::chunk_type), field("body", &StoryDossierChunk::body),
        field("text_bytes", &StoryDossierChunk::text_bytes),
        field("created_at", &StoryDossierChunk::created_at));
};

// Notes that a change in one revision has an effect elsewhere. The origin, from_revision_id, is a
// plain string and expected to be set, while the affected revision and entity may be unknown and
// are then NULL.
struct DossierImpact {
    static constexpr const char* TABLE = "dossier_impacts";
    static constexpr const char* PREFIX = "IMP";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string from_revision_id;
    OptText affected_revision_id;
    std::string target_layer_type;
    // The default goes with target_entity_id being nullopt: a new row names a layer and no entity
    // within it. For a narrower target the caller sets both, since neither follows from the other.
    std::string target_entity_type = "LAYER";
    OptText target_entity_id;
    std::string reason_code;
    std::string details_json = "{}";
    std::string status = "PENDING";
    UtcTime created_at{};
    // Independent of status above. Marking an impact as settled means setting both, and as there
    // is no updated_at, this is the only record of when it happened.
    OptTime resolved_at;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &DossierImpact::id), field("project_id", &DossierImpact::project_id),
        field("from_revision_id", &DossierImpact::from_revision_id),
        field("affected_revision_id", &DossierImpact::affected_revision_id),
        field("target_layer_type", &DossierImpact::target_layer_type),
        field("target_entity_type", &DossierImpact::target_entity_type),
        field("target_entity_id", &DossierImpact::target_entity_id),
        field("reason_code", &DossierImpact::reason_code),
        field("details_json", &DossierImpact::details_json), field("status", &DossierImpact::status),
        field("created_at", &DossierImpact::created_at), field("resolved_at", &DossierImpact::resolved_at));
};

// Logs one run with its inputs, output and outcome. There is no updated_at, so the progress of a
// run shows in its three times: created_at comes from insert(), while started_at and completed_at
// stay NULL until the caller sets them.
struct CoreRun {
    static constexpr const char* TABLE = "core_runs";
    static constexpr const char* PREFIX = "RUN";
    static constexpr bool REFRESH_UPDATED_AT = false;
    std::string id;
    std::string project_id;
    std::string dossier_id;
    std::string core_type;
    std::string rule_pack_id;
    std::string rule_pack_version;
    std::string input_revision_ids_json = "[]";
    // The input is kept as a copy in the row, so it stays readable as it was when the run was
    // stored, even if the revisions listed above it change later.
    std::string input_payload_json;
    OptText output_payload_json;
    OptText output_revision_id;
    // nullopt for a run without a parent. Setting it does not raise attempt_no, which stays at 1
    // unless the caller counts on from the parent.
    OptText parent_run_id;
    std::string status = "PREPARED";
    // Starts at "GREEN" before anything has run, so it says nothing about the outcome until status
    // shows that the run has finished.
    std::string severity = "GREEN";
    int attempt_no = 1;
    // This and return_reason are separate optional columns. The struct allows one without the
    // other, so a reader has to test each before using it.
    OptText return_to_core;
    OptText return_reason;
    UtcTime created_at{};
    OptTime started_at;
    OptTime completed_at;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &CoreRun::id), field("project_id", &CoreRun::project_id),
        field("dossier_id", &CoreRun::dossier_id), field("core_type", &CoreRun::core_type),
        field("rule_pack_id", &CoreRun::rule_pack_id),
        field("rule_pack_version", &CoreRun::rule_pack_version),
        field("input_revision_ids_json", &CoreRun::input_revision_ids_json),
        field("input_payload_json", &CoreRun::input_payload_json),
        field("output_payload_json", &CoreRun::output_payload_json),
        field("output_revision_id", &CoreRun::output_revision_id),
        field("parent_run_id", &CoreRun::parent_run_id), field("status", &CoreRun::status),
        field("severity", &CoreRun::severity), field("attempt_no", &CoreRun::attempt_no),
        field("return_to_core", &CoreRun::return_to_core), field("return_reason", &CoreRun::return_reason),
        field("created_at", &CoreRun::created_at), field("started_at", &CoreRun::started_at),
        field("completed_at", &CoreRun::completed_at));
};

// The stored state of a task: where it stands, its counters and what it needs to resume. Each save
// that changes the row in a committed transaction raises change_generation(), which makes readers
// that watch it load again, so very frequent progress saves have a cost beyond the write.
struct WorkflowTask {
    static constexpr const char* TABLE = "workflow_tasks";
    static constexpr const char* PREFIX = "TSK";
    static constexpr bool REFRESH_UPDATED_AT = true;
    std::string id;
    std::string project_id;
    std::string task_type;
    std::string display_name;
    std::string status = "PENDING";
    std::string stage_code = "WAITING";
    // Chinese for "waiting to start", the display text that goes with the stage code "WAITING".
    // The label is stored and not looked up from the code, so every change of stage has to set
    // both.
    std::string stage_label = "等待开始";
    int current_count = 0;
    int total_count = 0;
    int succeeded_count = 0;
    int failed_count = 0;
    // Not computed from the counters. Since total_count starts at 0, code that derives the
    // percentage has to handle that case before dividing; with whole numbers 3 of 8 gives 3 * 100
    // / 8 = 37.
    int progress_percent = 0;
    // An empty JSON object, so a task that has saved no progress can be parsed in the same way as
    // one that has.
    std::string resume_payload_json = "{}";
    OptText error_summary;
    UtcTime created_at{};
    UtcTime updated_at{};
    // insert() leaves this and completed_at as NULL. When a finished task is started again,
    // update() writes the earlier completed_at back unless the caller resets it.
    OptTime started_at;
    OptTime completed_at;
    static constexpr auto COLUMNS = std::make_tuple(
        field("id", &WorkflowTask::id), field("project_id", &WorkflowTask::project_id),
        field("task_type", &WorkflowTask::task_type), field("display_name", &WorkflowTask::display_name),
        field("status", &WorkflowTask::status), field("stage_code", &WorkflowTask::stage_code),
        field("stage_label", &WorkflowTask::stage_label),
        field("current_count", &WorkflowTask::current_count),
        field("total_count", &WorkflowTask::total_count),
        field("succeeded_count", &WorkflowTask::succeeded_count),
        field("failed_count", &WorkflowTask::failed_count),
        field("progress_percent", &WorkflowTask::progress_percent),
        field("resume_payload_json", &WorkflowTask::resume_payload_json),
        field("error_summary", &WorkflowTask::error_summary), field("created_at", &WorkflowTask::created_at),
        field("updated_at", &WorkflowTask::updated_at), field("started_at", &WorkflowTask::started_at),
        field("completed_at", &WorkflowTask::completed_at));
};

} // namespace zorvan::db
