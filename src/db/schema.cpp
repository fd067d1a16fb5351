/*
 * Creates and upgrades the SQLite database from one in-memory list of table definitions. Small
 * builder functions fill that list, and the SQL for tables and indexes is generated from it on
 * request. initialize_database first creates the tables that are absent, then runs a fixed series
 * of upgrade steps that add columns to tables from older databases. Each step looks at the columns
 * actually present, so no version number is read, and after a complete run another one changes
 * nothing. A new column therefore needs two edits: one in the list for new databases and one
 * upgrade step for existing ones.
 */
#include "db/schema.h"

#include "db/mapping.h"

#include <SQLiteCpp/Statement.h>

#include <functional>
#include <map>
#include <stdexcept>

namespace zorvan::db {

namespace {

// Decides whether create_index_sql emits an index for a column, and of which kind. The unique kind
// is also a rule on the data: on requirements.project_id it limits each project to one
// requirements row.
enum class Index { none, plain, unique };

// The builders below and the written-out affected_revision_id entry fill these fields by position,
// so inserting or moving a field changes what those initializers mean.
struct ColumnDef {
    std::string name;
    std::string type;
    // When this is true and default_sql is empty, an insert has to supply a value, as for
    // projects.name.
    bool not_null = true;
    // Pasted unchanged after DEFAULT, so text must arrive already quoted, while numbers such as 0
    // or 1 are given bare.
    std::string default_sql; // literal SQL default, empty for none
    std::string references;  // referenced table, empty for none
    // Read only when references is set. SET NULL needs a nullable column, and fk() always gives
    // NOT NULL with CASCADE, so the affected_revision_id entry spells out its fields instead of
    // using the builder.
    std::string on_delete;   // "CASCADE" or "SET NULL"
    Index index = Index::none;
};

// Becomes a named table constraint. The combination has to be unique, not each column: with
// (episode_plan_id, version_no), version 1 can exist once for every episode plan.
struct UniqueDef {
    std::string name;
    std::vector<std::string> columns;
};

// The columns must include one named id, because create_table_sql always declares PRIMARY KEY
// (id).
struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;
    std::vector<UniqueDef> uniques;
};

// Short builders keep the table list below readable.
ColumnDef req(std::string name, std::string type, std::string def = "") {
    return {std::move(name), std::move(type), true, std::move(def), "", "", Index::none};
}
// Nullable and without a default, so a row inserted without this column holds NULL.
ColumnDef opt(std::string name, std::string type) {
    return {std::move(name), std::move(type), false, "", "", "", Index::none};
}
// The type matches id(), which the referenced tables use for their key. Every table except
// projects has such a key to projects, so with CASCADE the deletion of a project reaches its rows
// in all of them. SQLite acts on this only on connections where foreign key enforcement is on. The
// default plain index lets it find the child rows of a deleted parent without scanning the table.
ColumnDef fk(std::string name, std::string table, Index index = Index::plain) {
    return {std::move(name), "VARCHAR(40)", true, "", std::move(table), "CASCADE", index};
}
// Takes the column by value and returns the changed copy, so it can wrap another builder, as in
// indexed(vc("status", 24, q("DRAFT"))).
ColumnDef indexed(ColumnDef c, Index index = Index::plain) {
    c.index = index;
    return c;
}
// A text key without a default: the code that inserts a row has to supply the id, as SQLite
// generates none for such a column. NOT NULL matters here, because SQLite otherwise accepts NULL
// in a primary key that is not an INTEGER.
ColumnDef id() {
    return req("id", "VARCHAR(40)");
}
ColumnDef dt(std::string name) {
    return req(std::move(name), "DATETIME");
}
ColumnDef odt(std::string name) {
    return opt(std::move(name), "DATETIME");
}
ColumnDef text(std::string name) {
    return req(std::move(name), "TEXT");
}
ColumnDef integer(std::string name, std::string def = "") {
    return req(std::move(name), "INTEGER", std::move(def));
}
// SQLite does not enforce the width: a longer string is stored whole. Any length limit has to be
// checked before the insert.
ColumnDef vc(std::string name, int width, std::string def = "") {
    return req(std::move(name), "VARCHAR(" + std::to_string(width) + ")", std::move(def));
}
// Adds the quotes a string default needs in SQL. The text goes in as it is, so it must not contain
// a single quote itself.
std::string q(const std::string& s) {
    return "'" + s + "'";
}

// The one source for generated tables and indexes, built on the first call and kept for the life
// of the program, so references into it stay valid. Each table stands after the tables it
// references, and table_names() and the creation loop keep that order. Editing an entry affects
// new databases only, since initialize_database skips tables that exist. Columns such as
// active_original_revision_id or content_chunk_id carry no foreign key, so the database does not
// check that the row they name exists.
const std::vector<TableDef>& table_defs() {
    static const std::vector<TableDef> tables = {
        {"projects",
         {id(), vc("name", 255), opt("customer_note", "TEXT"), vc("project_status", 40, q("NEW")),
          vc("app_version", 32), integer("db_schema_version", "1"),
          vc("metrics_standard_version", 32, q("METRICS_V1")), dt("created_at"), dt("updated_at")},
         {}},
        {"source_documents",
         {id(), fk("project_id", "projects"), vc("document_type", 32, q("NOVEL")), vc("file_name", 255),
          text("stored_path"), vc("file_hash", 64), vc("material_availability", 32, q("FULL_TEXT")),
          integer("total_chars", "0"), integer("chapter_count", "0"), dt("imported_at")},
         {{"uq_project_file_hash", {"project_id", "file_hash"}}}},
        {"source_chapters",
         {id(), fk("document_id", "source_documents"), fk("project_id", "projects"), integer("chapter_index"),
          vc("chapter_title", 255), text("raw_text"), text("normalized_text"), integer("char_count"),
          integer("start_offset", "0"), integer("end_offset", "0"), vc("content_hash", 64),
          vc("analysis_status", 32, q("UNANALYZED")), dt("created_at"), dt("updated_at")},
         {{"uq_document_chapter_index", {"document_id", "chapter_index"}}}},
        {"license_ranges",
         {id(), fk("project_id", "projects"), integer("start_chapter_index"), integer("end_chapter_index"),
          vc("adaptation_permission", 32), vc("reference_permission", 32, q("NO_REFERENCE")),
          opt("license_batch", "VARCHAR(100)"), opt("notes", "TEXT"), req("is_active", "BOOLEAN", "1"),
          dt("created_at"), dt("updated_at")},
         {}},
        {"requirements",
         {id(),
          fk("project_id", "projects", Index::unique),
          text("raw_request"),
          integer("target_total_minutes"),
          integer("episode_duration_seconds"),
          vc("duration_mode", 16, q("SMART")),
          integer("min_total_minutes", "1"),
          integer("max_total_minutes", "1"),
          integer("min_episode_seconds", "45"),
          integer("max_episode_seconds", "75"),
          vc("adaptation_type", 32),
          vc("plot_retention", 16),
          vc("pacing", 16),
          vc("dialogue_level", 16),
          vc("narration_level", 16),
          vc("action_emphasis", 16, q("AUTO")),
          req("expansion_allowed", "BOOLEAN", "0"),
          req("strengthen_opening_hook", "BOOLEAN", "1"),
          integer("estimated_episode_count"),
          dt("created_at"),
          dt("updated_at")},
         {}},
        {"adaptation_assessments",
         {id(),
          fk("project_id", "projects", Index::unique),
          fk("requirement_id", "requirements", Index::none),
          fk("source_document_id", "source_documents", Index::none),
          integer("authorized_char_count"),
          integer("authorized_chapter_count"),
          integer("authorization_coverage_percent"),
          integer("target_episode_count"),
          integer("recommended_episode_count"),
          integer("recommended_min_episodes"),
          integer("recommended_max_episodes"),
          integer("source_chars_per_episode"),
          integer("target_to_recommended_percent"),
          vc("risk_level", 16),
          text("summary"),
          text("risks_json"),
          text("suggestions_json"),
          vc("calculation_version", 32, q("RULES_V1")),
          dt("created_at"),
          dt("updated_at")},
         {}},
        {"adaptation_plan_selections",
         {id(), fk("project_id", "projects", Index::unique),
          fk("assessment_id", "adaptation_assessments", Index::none), vc("scheme_code", 16),
          integer("target_episode_count"), integer("episode_count"), integer("episode_duration_seconds"),
          integer("total_duration_seconds"), vc("compression_label", 32), vc("risk_level", 16),
          text("rationale"), dt("selected_at"), dt("updated_at")},
         {}},
        {"episode_plans",
         {id(),
          fk("project_id", "projects"),
          fk("selection_id", "adaptation_plan_selections", Index::none),
          integer("episode_index"),
          vc("episode_title", 255),
          integer("source_start_chapter_index"),
          integer("source_end_chapter_index"),
          vc("source_chapter_title", 255),
          integer("source_start_offset"),
          integer("source_end_offset"),
          integer("source_char_count"),
          integer("planned_duration_seconds", "60"),
          text("core_event"),
          text("opening_hook"),
          text("ending_suspense"),
          req("planning_notes_json", "TEXT", q("{}")),
          vc("authorization_status", 32),
          vc("plan_status", 32, q("DRAFT")),
          dt("created_at"),
          dt("updated_at")},
         {{"uq_episode_plans_project_index", {"project_id", "episode_index"}}}},
        {"episode_ai_analyses",
         {id(), fk("project_id", "projects"), fk("episode_plan_id", "episode_plans", Index::unique),
          vc("model", 64), vc("display_title", 255), text("core_conflict"), text("protagonist_goal"),
          text("antagonist_pressure"), text("emotional_curve"), text("opening_hook"),
          text("ending_cliffhanger"), text("visual_highlights_json"), text("adaptation_notes"),
          text("source_evidence_json"), vc("human_review_status", 32, q("PENDING")), dt("created_at"),
          dt("updated_at")},
         {}},
        {"episode_review_notes",
         {id(), fk("project_id", "projects"), fk("episode_plan_id", "episode_plans", Index::unique),
          opt("reason_code", "VARCHAR(40)"), opt("comment", "TEXT"), dt("created_at"), dt("updated_at")},
         {}},
        {"episode_script_revisions",
         {id(),
          fk("project_id", "projects"),
          fk("episode_plan_id", "episode_plans"),
          integer("version_no"),
          indexed(vc("status", 24, q("DRAFT"))),
          vc("model", 64),
          vc("rule_pack_id", 64),
          vc("rule_pack_version", 32),
          vc("script_title", 255),
          integer("target_duration_seconds"),
          integer("estimated_spoken_chars"),
          text("opening_hook"),
          text("ending_cliffhanger"),
          text("scenes_json"),
          text("full_script_text"),
          text("source_evidence_json"),
          text("adaptation_changes_json"),
          text("continuity_ledger_json"),
          text("self_check_json"),
          indexed(vc("risk_level", 16)),
          text("issues_json"),
          text("auto_fixes_json"),
          opt("decision_question", "TEXT"),
          indexed(vc("human_review_status", 24, q("PENDING"))),
          dt("created_at"),
          odt("reviewed_at"),
          dt("updated_at")},
         {{"uq_episode_script_plan_version", {"episode_plan_id", "version_no"}}}},
        {"story_context_profiles",
         {id(), fk("project_id", "projects"), fk("source_document_id", "source_documents"),
          vc("context_hash", 64), integer("version_no"), vc("model", 64),
          vc("schema_version", 32, q("STORY_CONTEXT_V1")), text("profile_json"), text("prompt_summary"),
          integer("source_char_count"), integer("chunk_count"), dt("created_at")},
         {{"uq_story_context_hash", {"project_id", "context_hash"}},
          {"uq_story_context_version", {"project_id", "version_no"}}}},
        {"story_source_archives",
         {id(), fk("project_id", "projects"), fk("source_document_id", "source_documents"),
          vc("archive_hash", 64), integer("version_no"), vc("model", 64), vc("schema_version", 32),
          indexed(vc("status", 24, q("PENDING"))), integer("source_char_count"), integer("segment_count"),
          integer("completed_segment_count", "0"), opt("profile_json", "TEXT"), opt("review_json", "TEXT"),
          opt("error_message", "TEXT"), dt("created_at"), dt("updated_at"), odt("completed_at")},
         {{"uq_story_source_archive_hash", {"project_id", "archive_hash"}},
          {"uq_story_source_archive_version", {"project_id", "version_no"}}}},
        {"story_source_segments",
         {id(), fk("archive_id", "story_source_archives"), fk("project_id", "projects"),
          integer("segment_index"), vc("segment_hash", 64), integer("chapter_start_index"),
          integer("chapter_end_index"), text("source_ranges_json"), integer("source_char_count"),
          integer("overlap_char_count", "0"), indexed(vc("status", 24, q("PENDING"))),
          opt("result_json", "TEXT"), opt("error_message", "TEXT"), integer("attempt_count", "0"),
          dt("created_at"), dt("updated_at"), odt("completed_at")},
         {{"uq_story_source_segment_index", {"archive_id", "segment_index"}},
          {"uq_story_source_segment_hash", {"archive_id", "segment_hash"}}}},
        {"story_adaptation_maps",
         {id(), fk("project_id", "projects"), fk("source_archive_id", "story_source_archives"),
          vc("map_hash", 64), integer("version_no"), vc("schema_version", 32), text("map_json"),
          dt("created_at")},
         {{"uq_story_adaptation_map_hash", {"project_id", "map_hash"}},
          {"uq_story_adaptation_map_version", {"project_id", "version_no"}}}},
        {"episode_script_context_links",
         {id(), fk("project_id", "projects"),
          fk("episode_script_revision_id", "episode_script_revisions", Index::unique),
          fk("story_context_profile_id", "story_context_profiles"), dt("created_at")},
         {}},
        {"story_dossiers",
         {id(), fk("project_id", "projects", Index::unique), vc("schema_version", 32, q("DOSSIER_V1")),
          vc("status", 32, q("READY")), opt("active_original_revision_id", "VARCHAR(40)"),
          opt("active_adaptation_revision_id", "VARCHAR(40)"),
          opt("active_production_revision_id", "VARCHAR(40)"), dt("created_at"), dt("updated_at")},
         {}},
        {"story_dossier_revisions",
         {id(), fk("dossier_id", "story_dossiers"), fk("project_id", "projects"),
          indexed(vc("layer_type", 24)), integer("version_no"), vc("status", 24, q("DRAFT")),
          text("content_json"), indexed(vc("content_hash", 64)),
          req("source_revision_ids_json", "TEXT", q("[]")), text("change_summary"), dt("created_at"),
          odt("activated_at"), opt("content_chunk_id", "VARCHAR(64)")},
         {{"uq_dossier_layer_version", {"dossier_id", "layer_type", "version_no"}}}},
        // Pieces of large revision documents, each kept once by its digest and shared by every revision
        // that holds it. A project database holds one project.
        {"story_dossier_chunks",
         {vc("id", 64), fk("project_id", "projects"), vc("chunk_type", 8), text("body"),
          integer("text_bytes"), dt("created_at")},
         {}},
        {"dossier_impacts",
         {id(),
          fk("project_id", "projects"),
          fk("from_revision_id", "story_dossier_revisions", Index::none),
          {"affected_revision_id", "VARCHAR(40)", false, "", "story_dossier_revisions", "SET NULL",
           Index::none},
          vc("target_layer_type", 24),
          vc("target_entity_type", 40, q("LAYER")),
          opt("target_entity_id", "VARCHAR(80)"),
          vc("reason_code", 40),
          req("details_json", "TEXT", q("{}")),
          vc("status", 24, q("PENDING")),
          dt("created_at"),
          odt("resolved_at")},
         {}},
        {"core_runs",
         {id(), fk("project_id", "projects"), fk("dossier_id", "story_dossiers"),
          indexed(vc("core_type", 32)), vc("rule_pack_id", 64), vc("rule_pack_version", 32),
          req("input_revision_ids_json", "TEXT", q("[]")), text("input_payload_json"),
          opt("output_payload_json", "TEXT"), opt("output_revision_id", "VARCHAR(40)"),
          opt("parent_run_id", "VARCHAR(40)"), vc("status", 24, q("PREPARED")),
          vc("severity", 16, q("GREEN")), integer("attempt_no", "1"), opt("return_to_core", "VARCHAR(32)"),
          opt("return_reason", "TEXT"), dt("created_at"), odt("started_at"), odt("completed_at")},
         {}},
        {"workflow_tasks",
         {id(), fk("project_id", "projects"), indexed(vc("task_type", 40)), vc("display_name", 255),
          indexed(vc("status", 24, q("PENDING"))), vc("stage_code", 40, q("WAITING")),
          vc("stage_label", 255, q("等待开始")), integer("current_count", "0"), integer("total_count", "0"),
          integer("succeeded_count", "0"), integer("failed_count", "0"), integer("progress_percent", "0"),
          req("resume_payload_json", "TEXT", q("{}")), opt("error_summary", "TEXT"), dt("created_at"),
          dt("updated_at"), odt("started_at"), odt("completed_at")},
         {}},
    };
    return tables;
}

// Searches by exact name and throws std::invalid_argument when nothing matches, which
// create_table_sql and create_index_sql pass on to their callers. The result refers into the
// static list and must not outlive the program's use of it.
const TableDef& table_def(const std::string& table) {
    for (const auto& t : table_defs()) {
        if (t.name == table) {
            return t;
        }
    }
    throw std::invalid_argument("unknown table " + table);
}

// Runs fn as one unit: if it throws, commit is skipped and the destructor of tx rolls everything
// back before the exception travels on. IMMEDIATE takes the write lock at the start, so what fn
// reads cannot be changed by another connection before fn writes. fn must not begin a transaction
// of its own, since SQLite does not nest them.
void run_in_transaction(Connection& conn, const std::function<void()>& fn) {
    SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
    fn();
    tx.commit();
}

} // namespace

// Copies the names once, in definition order, so referenced tables come before the tables that
// point to them.
const std::vector<std::string>& table_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& t : table_defs()) {
            out.push_back(t.name);
        }
        return out;
    }();
    return names;
}

// Writes the column lines first and the table constraints after them, as SQLite's grammar
// requires. For document_type in source_documents the line is: document_type VARCHAR(32) NOT NULL
// DEFAULT 'NOVEL'. Plain and unique column indexes are not part of this text; they come from
// create_index_sql.
std::string create_table_sql(const std::string& table) {
    const TableDef& t = table_def(table);
    std::string sql = "CREATE TABLE " + t.name + " (\n";
    for (const auto& c : t.columns) {
        sql += "\t" + c.name + " " + c.type;
        if (c.not_null) {
            sql += " NOT NULL";
        }
        if (!c.default_sql.empty()) {
            sql += " DEFAULT " + c.default_sql;
        }
        // The comma can follow every column, the last included, because the PRIMARY KEY clause
        // always comes next. The optional clauses after that one bring their own leading comma
        // instead.
        sql += ",\n";
    }
    sql += "\tPRIMARY KEY (id)";
    for (const auto& u : t.uniques) {
        sql += ",\n\tCONSTRAINT " + u.name + " UNIQUE (";
        for (std::size_t i = 0; i < u.columns.size(); ++i) {
            sql += (i ? ", " : "") + u.columns[i];
        }
        sql += ")";
    }
    // A second pass over the columns, because the foreign keys are written as table constraints
    // and may not stand between column definitions.
    for (const auto& c : t.columns) {
        if (!c.references.empty()) {
            sql += ",\n\tFOREIGN KEY(" + c.name + ") REFERENCES " + c.references + " (id) ON DELETE " +
                   c.on_delete;
        }
    }
    sql += "\n)";
    return sql;
}

// Returns one statement per indexed column and an empty list when there is none. The multi-column
// constraints are not repeated here, as SQLite builds its own index for each UNIQUE constraint.
std::vector<std::string> create_index_sql(const std::string& table) {
    const TableDef& t = table_def(table);
    std::vector<std::string> out;
    for (const auto& c : t.columns) {
        if (c.index == Index::none) {
            continue;
        }
        // Index names share one namespace across the database, so the table name is part of each:
        // status is indexed in several tables, giving for example ix_workflow_tasks_status and
        // ix_story_source_archives_status.
        out.push_back(std::string("CREATE ") + (c.index == Index::unique ? "UNIQUE " : "") + "INDEX ix_" +
                      t.name + "_" + c.name + " ON " + t.name + " (" + c.name + ")");
    }
    return out;
}

// Compares by name alone later on: a table with the right name but older columns counts as
// existing, and the upgrade steps have to bring it up to date.
std::set<std::string> existing_tables(Connection& conn) {
    std::set<std::string> out;
    SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.executeStep()) {
        out.insert(st.getColumn(0).getString());
    }
    return out;
}

std::set<std::string> column_names(Connection& conn, const std::string& table) {
    std::set<std::string> out;
    SQLite::Statement st(conn, "SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.executeStep()) {
        out.insert(st.getColumn(0).getString());
    }
    return out;
}

// Every step commits on its own, so a failure leaves the earlier steps done and the next run
// carries on from the first one still needed. Step 1 must stay first: the later steps alter and
// read tables that it guarantees. Upgraded tables get new columns at the end, while new tables
// have action_emphasis, for example, in the middle, so queries must address columns by name and
// not by position.
void initialize_database(const std::filesystem::path& db_path) {
    auto conn = make_engine(db_path).connect();
    Connection& db = *conn;

    // 1. Missing tables, each with its indexes; existing tables are left as they are.
    run_in_transaction(db, [&] {
        // Read inside the transaction, with the write lock held, so the list still holds when the
        // tables are created.
        const auto present = existing_tables(db);
        for (const auto& name : table_names()) {
            // This skips the indexes as well: an index added to the definitions of an existing
            // table is not created here and needs an upgrade step.
            if (present.count(name)) {
                continue;
            }
            db.exec(create_table_sql(name));
            for (const auto& ix : create_index_sql(name)) {
                db.exec(ix);
            }
        }
    });

    // 2. Duration columns of requirements and the planned duration of episode plans.
    {
        const auto present = existing_tables(db);
        if (present.count("requirements") && present.count("episode_plans")) {
            run_in_transaction(db, [&] {
                // Both sets show the columns as they were before this step; the ALTER statements
                // below do not update them.
                const auto req_cols = column_names(db, "requirements");
                const auto plan_cols = column_names(db, "episode_plans");
                // The declarations repeat the types and defaults in table_defs() and have to be
                // changed together with them. SQLite refuses to add a NOT NULL column without a
                // non-null default.
                static const std::vector<std::pair<std::string, std::string>> duration_columns = {
                    {"duration_mode", "VARCHAR(16) NOT NULL DEFAULT 'SMART'"},
                    {"min_total_minutes", "INTEGER NOT NULL DEFAULT 1"},
                    {"max_total_minutes", "INTEGER NOT NULL DEFAULT 1"},
                    {"min_episode_seconds", "INTEGER NOT NULL DEFAULT 45"},
                    {"max_episode_seconds", "INTEGER NOT NULL DEFAULT 75"},
                };
                // One missing column is enough to set this, and the update below then rewrites all
                // five columns in every row.
                bool added = false;
                for (const auto& [name, decl] : duration_columns) {
                    if (!req_cols.count(name)) {
                        db.exec("ALTER TABLE requirements ADD COLUMN " + name + " " + decl);
                        added = true;
                    }
                }
                if (!plan_cols.count("planned_duration_seconds")) {
                    db.exec("ALTER TABLE episode_plans ADD COLUMN planned_duration_seconds INTEGER NOT NULL "
                            "DEFAULT 60");
                    // Replaces the flat default with the episode length of the selection each plan
                    // belongs to. COALESCE keeps 60 when no selection matches, as the column does
                    // not accept NULL.
                    db.exec(
                        "UPDATE episode_plans SET planned_duration_seconds = COALESCE((SELECT "
                        "s.episode_duration_seconds "
                        "FROM adaptation_plan_selections s WHERE s.id = episode_plans.selection_id), 60)");
                }
                // The divisions are on integers: the minimum rounds down and the maximum rounds
                // up. For 25 minutes they give 225 / 10 = 22 and (275 + 9) / 10 = 28; for 1
                // minute, 1 and 20 / 10 = 2. Episodes of 60 seconds get 45 to 75, while 20 seconds
                // get 15 to 35, as the lower bound stops at 15. Running this only after an
                // addition keeps later edits to the ranges from being overwritten at each start.
                if (added) {
                    // Earlier versions relied on every duration column being derived afresh here, the
                    // ones that existed before included.
                    db.exec("UPDATE requirements SET duration_mode = 'SMART', "
                            "min_total_minutes = CASE WHEN target_total_minutes <= 1 THEN 1 "
                            "ELSE (target_total_minutes * 9) / 10 END, "
                            "max_total_minutes = MAX(target_total_minutes, (target_total_minutes * 11 + 9) / "
                            "10), "
                            "min_episode_seconds = MAX(15, episode_duration_seconds - 15), "
                            "max_episode_seconds = episode_duration_seconds + 15");
                }
            });
        }
    }

    // 3. Action emphasis.
    if (!column_names(db, "requirements").count("action_emphasis")) {
        run_in_transaction(db, [&] {
            // No update follows, because the default is the wanted value for rows that already
            // exist.
            db.exec(
                "ALTER TABLE requirements ADD COLUMN action_emphasis VARCHAR(16) NOT NULL DEFAULT 'AUTO'");
        });
    }

    // 4. The client's target count, kept apart from the adopted count.
    if (!column_names(db, "adaptation_plan_selections").count("target_episode_count")) {
        // The new column and its values must be committed together. If the column were saved
        // alone, the next run would find it, skip this step and leave every old row at 1.
        run_in_transaction(db, [&] {
            // The default is there for the ALTER and is replaced right below. New databases
            // declare this column without one, so inserts should always give a value.
            db.exec("ALTER TABLE adaptation_plan_selections ADD COLUMN target_episode_count INTEGER NOT NULL "
                    "DEFAULT 1");
            db.exec("UPDATE adaptation_plan_selections SET target_episode_count = episode_count");
        });
    }

    // 5. Planning notes.
    if (!column_names(db, "episode_plans").count("planning_notes_json")) {
        run_in_transaction(db, [&] {
            // An empty JSON object rather than an empty text, the same default as in table_defs(),
            // so old rows parse like new ones.
            db.exec("ALTER TABLE episode_plans ADD COLUMN planning_notes_json TEXT NOT NULL DEFAULT '{}'");
        });
    }

    // 6. Revisions stored as pieces name their root piece; older rows keep their whole text.
    if (!column_names(db, "story_dossier_revisions").count("content_chunk_id")) {
        run_in_transaction(db, [&] {
            // Nullable, unlike the columns added above, so no default is needed and NULL marks the
            // older rows. It stands last in table_defs() too, which is where ALTER TABLE puts it.
            db.exec("ALTER TABLE story_dossier_revisions ADD COLUMN content_chunk_id VARCHAR(64)");
        });
    }
}

} // namespace zorvan::db
