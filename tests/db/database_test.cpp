/*
 * Exercises the SQLite layer of a project on real files in temporary directories: schema creation,
 * upgrades, connections, sessions and row mapping. Most tests call initialize_database on a path
 * first and then work through a direct connection or a session factory; the upgrade tests prepare
 * an incomplete database before that call. The helpers build a chain of parent rows and read the
 * schema back from sqlite_master, so checks compare what SQLite stored with fixed expectations.
 * Foreign keys are enforced on these connections, which makes the insertion order in the helpers
 * matter and lets the cascade checks work.
 */
#include "core/ids.h"
#include "db/change_generation.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/schema.h"
#include "db/session.h"
#include "support/test_support.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

using namespace zorvan;
using namespace zorvan::db;

namespace {

// Joins type, name and SQL of each schema object into one text, so two states of a database
// compare with a single equality. The fixed ORDER BY keeps creation order out of the result, and
// COALESCE is needed because SQLite stores NULL as the SQL of the indexes it makes itself for
// UNIQUE and PRIMARY KEY.
std::string schema_dump(Connection& c) {
    std::string out;
    SQLite::Statement st(c, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    while (st.executeStep()) {
        out += st.getColumn(0).getString() + "|" + st.getColumn(1).getString() + "|" +
               st.getColumn(2).getString() + "\n";
    }
    return out;
}

// Returns the CREATE TABLE text as SQLite keeps it. A missing table gives an empty string, in
// which a search for a constraint finds nothing, so the caller's check fails instead of throwing.
std::string table_sql(Connection& c, const std::string& table) {
    SQLite::Statement st(c, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

// A minimal project with one selection and one plan, inserted through the row mapping.
struct Seed {
    // Both rows are kept after insertion because make_plan needs their ids as the parents of an
    // episode plan.
    Project project;
    AdaptationPlanSelection selection;
};

// Inserts parents before children: project, document, requirement, assessment, selection. With
// foreign keys on, a row placed before the one it refers to would be rejected. The figures agree
// with each other: 10 minutes at 60 seconds an episode give 10 episodes and 600 seconds in total.
Seed seed_project(Connection& c) {
    Seed s;
    s.project.id = new_id("PRJ");
    s.project.name = "p";
    s.project.app_version = "0.2.0";
    insert(c, s.project);
    SourceDocument doc;
    doc.id = new_id("DOC");
    doc.project_id = s.project.id;
    doc.file_name = "a.txt";
    doc.stored_path = "source/original/a.txt";
    doc.file_hash = "h";
    insert(c, doc);
    Requirement r;
    r.id = new_id("REQ");
    r.project_id = s.project.id;
    r.raw_request = "x";
    r.target_total_minutes = 10;
    r.episode_duration_seconds = 60;
    r.adaptation_type = "A";
    r.plot_retention = "B";
    r.pacing = "C";
    r.dialogue_level = "D";
    r.narration_level = "E";
    r.estimated_episode_count = 10;
    insert(c, r);
    AdaptationAssessment a;
    a.id = new_id("ASM");
    a.project_id = s.project.id;
    a.requirement_id = r.id;
    a.source_document_id = doc.id;
    a.risk_level = "LOW";
    a.summary = "s";
    a.risks_json = "[]";
    a.suggestions_json = "[]";
    insert(c, a);
    s.selection.id = new_id("PLAN");
    s.selection.project_id = s.project.id;
    s.selection.assessment_id = a.id;
    s.selection.scheme_code = "A";
    s.selection.episode_count = 10;
    s.selection.episode_duration_seconds = 60;
    s.selection.total_duration_seconds = 600;
    s.selection.compression_label = "c";
    s.selection.risk_level = "LOW";
    s.selection.rationale = "r";
    insert(c, s.selection);
    return s;
}

// Builds a plan without inserting it, so a test can still change fields first. The planned
// duration, notes and status are left at their defaults, which the round-trip test relies on.
// Within one project each index may be used once, because (project_id, episode_index) is unique.
EpisodePlan make_plan(const Seed& s, int index) {
    EpisodePlan p;
    p.id = new_id("EP");
    p.project_id = s.project.id;
    p.selection_id = s.selection.id;
    p.episode_index = index;
    p.episode_title = "第" + std::to_string(index) + "集";
    p.source_chapter_title = "t";
    p.core_event = "e";
    p.opening_hook = "h";
    p.ending_suspense = "s";
    p.authorization_status = "AUTHORIZED";
    return p;
}

} // namespace

TEST(ProjectDatabase, FreshFileGetsAllTablesConstraintsAndIndexes) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto c = make_engine(path).connect();

    const auto present = existing_tables(*c);
    // The fixed count catches a table added to or dropped from the list itself, which the loop
    // below could not notice since it walks that same list.
    ASSERT_EQ(table_names().size(), 22u);
    for (const auto& t : table_names()) {
        EXPECT_TRUE(present.count(t)) << t;
    }

    const std::vector<std::pair<std::string, std::string>> named = {
        {"source_documents", "CONSTRAINT uq_project_file_hash UNIQUE (project_id, file_hash)"},
        {"source_chapters", "CONSTRAINT uq_document_chapter_index UNIQUE (document_id, chapter_index)"},
        {"episode_plans", "CONSTRAINT uq_episode_plans_project_index UNIQUE (project_id, episode_index)"},
        {"episode_script_revisions",
         "CONSTRAINT uq_episode_script_plan_version UNIQUE (episode_plan_id, version_no)"},
        {"story_context_profiles", "CONSTRAINT uq_story_context_hash UNIQUE (project_id, context_hash)"},
        {"story_context_profiles", "CONSTRAINT uq_story_context_version UNIQUE (project_id, version_no)"},
        {"story_source_archives",
         "CONSTRAINT uq_story_source_archive_hash UNIQUE (project_id, archive_hash)"},
        {"story_source_archives",
         "CONSTRAINT uq_story_source_archive_version UNIQUE (project_id, version_no)"},
        {"story_source_segments",
         "CONSTRAINT uq_story_source_segment_index UNIQUE (archive_id, segment_index)"},
        {"story_source_segments",
         "CONSTRAINT uq_story_source_segment_hash UNIQUE (archive_id, segment_hash)"},
        {"story_adaptation_maps", "CONSTRAINT uq_story_adaptation_map_hash UNIQUE (project_id, map_hash)"},
        {"story_adaptation_maps",
         "CONSTRAINT uq_story_adaptation_map_version UNIQUE (project_id, version_no)"},
        {"story_dossier_revisions",
         "CONSTRAINT uq_dossier_layer_version UNIQUE (dossier_id, layer_type, version_no)"},
    };
    // The match is on literal text, so a constraint must keep its name, its column order and its
    // spacing in the CREATE TABLE statement, not just its effect.
    for (const auto& [table, constraint] : named) {
        EXPECT_NE(table_sql(*c, table).find(constraint), std::string::npos) << table << ": " << constraint;
    }

    // Foreign keys: CASCADE everywhere except the one SET NULL.
    int fks = 0;
    for (const auto& t : table_names()) {
        SQLite::Statement st(*c, "SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(?)");
        st.bind(1, t);
        while (st.executeStep()) {
            ++fks;
            const std::string from = st.getColumn(0).getString();
            const std::string expected =
                (t == "dossier_impacts" && from == "affected_revision_id") ? "SET NULL" : "CASCADE";
            EXPECT_EQ(st.getColumn(2).getString(), expected) << t << "." << from;
        }
    }
    EXPECT_EQ(fks, 39);

    // Indexes: every project_id, unique one-per-parent columns, the marked status/type/hash columns.
    auto index_unique = [&](const std::string& name) -> std::optional<bool> {
        // Answers in three states: no value for a missing index, true for a unique one, false for
        // a plain one. Comparing against an optional below therefore fails both for a missing
        // index and for one of the wrong kind.
        SQLite::Statement st(*c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
        st.bind(1, name);
        if (!st.executeStep()) {
            return std::nullopt;
        }
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test on the stored CREATE statement.
        return st.getColumn(0).getString().rfind("CREATE UNIQUE", 0) == 0;
    };
    for (const auto& t : table_names()) {
        // The projects table is the root that the others point to, so it is not expected to carry
        // an index on a project_id.
        if (t == "projects") {
            continue;
        }
        EXPECT_TRUE(index_unique("ix_" + t + "_project_id").has_value()) << t;
    }
    for (const auto& name :
         {"ix_requirements_project_id", "ix_adaptation_assessments_project_id",
          "ix_adaptation_plan_selections_project_id", "ix_story_dossiers_project_id",
          "ix_episode_ai_analyses_episode_plan_id", "ix_episode_review_notes_episode_plan_id",
          "ix_episode_script_context_links_episode_script_revision_id"}) {
        EXPECT_EQ(index_unique(name), std::optional<bool>(true)) << name;
    }
    for (const auto& name :
         {"ix_episode_script_revisions_status", "ix_episode_script_revisions_risk_level",
          "ix_episode_script_revisions_human_review_status", "ix_story_source_archives_status",
          "ix_story_source_segments_status", "ix_story_dossier_revisions_layer_type",
          "ix_story_dossier_revisions_content_hash", "ix_core_runs_core_type", "ix_workflow_tasks_task_type",
          "ix_workflow_tasks_status"}) {
        EXPECT_EQ(index_unique(name), std::optional<bool>(false)) << name;
    }
}

TEST(ProjectDatabase, SecondInitializationChangesNothing) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    std::string before;
    Requirement req;
    {
        // The inner scope closes this connection before the second initialization, which then
        // starts on a file this test no longer holds open.
        auto c = make_engine(path).connect();
        auto s = seed_project(*c);
        // Values that an upgrade would overwrite if it ran again.
        req = query<Requirement>(*c, "WHERE project_id = ?", s.project.id).at(0);
        req.duration_mode = "FIXED";
        // The upgrade would derive 9 from the seeded 10 minutes and set the mode to SMART, as the
        // last test shows, so 3 and FIXED survive only if no back-fill runs.
        req.min_total_minutes = 3;
        update(*c, req);
        before = schema_dump(*c);
    }
    // SQLite raises schema_version whenever the schema changes. This exposes a table or index that
    // was dropped and created again with the same text, which the dump alone would show as equal.
    const auto schema_version = [&] {
        auto c = make_engine(path).connect();
        return *scalar_int(*c, "PRAGMA schema_version");
    };
    const auto version_before = schema_version();
    initialize_database(path);
    auto c = make_engine(path).connect();
    EXPECT_EQ(schema_dump(*c), before);
    EXPECT_EQ(schema_version(), version_before);
    auto again = get_by_id<Requirement>(*c, req.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->duration_mode, "FIXED");
    EXPECT_EQ(again->min_total_minutes, 3);
}

TEST(ProjectDatabase, EveryConnectionHasThePragmas) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    // Two rounds show that a later connection is set up like the first. WAL mode is stored in the
    // file, but foreign_keys and busy_timeout belong to a single connection and must be set each
    // time one is opened.
    for (int i = 0; i < 2; ++i) {
        auto c = make_engine(path).connect();
        SQLite::Statement fk(*c, "PRAGMA foreign_keys");
        ASSERT_TRUE(fk.executeStep());
        EXPECT_EQ(fk.getColumn(0).getInt(), 1);
        SQLite::Statement jm(*c, "PRAGMA journal_mode");
        ASSERT_TRUE(jm.executeStep());
        EXPECT_EQ(jm.getColumn(0).getString(), "wal");
        SQLite::Statement bt(*c, "PRAGMA busy_timeout");
        ASSERT_TRUE(bt.executeStep());
        // The timeout is in milliseconds, so a connection waits up to 30 seconds for a lock before
        // it reports the database as busy.
        EXPECT_EQ(bt.getColumn(0).getInt(), 30000);
    }
    // The session factory's connections are the same.
    auto n =
        make_session_factory(path).read([](Connection& c) { return *scalar_int(c, "PRAGMA busy_timeout"); });
    EXPECT_EQ(n, 30000);
}

TEST(ProjectDatabase, WriteSessionTakesTheWriteLockAtOnceAndRollsBackOnError) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto factory = make_session_factory(path);
    factory.write([&](Connection&) {
        // Another connection cannot begin a write while this session is open, even before it wrote.
        SQLite::Database other(path.string(), SQLite::OPEN_READWRITE);
        // Without a wait the refused BEGIN IMMEDIATE throws at once. With a long timeout the test
        // would stall, since the lock is held until this very lambda returns.
        other.exec("PRAGMA busy_timeout=0");
        EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), SQLite::Exception);
    });

    // The throw comes after a successful insert, so the session has something to undo. It must
    // both roll back and let the original exception type through to the caller.
    EXPECT_THROW(factory.write([](Connection& c) {
        Project p;
        p.id = new_id("PRJ");
        p.name = "gone";
        p.app_version = "0.2.0";
        insert(c, p);
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(factory.read([](Connection& c) { return *scalar_int(c, "SELECT COUNT(*) FROM projects"); }), 0);
}

// The count of committed changes moves for a write that changed a row, and only then: not for a read, a
// write that only looked, or one rolled back.
TEST(ProjectDatabase, TheChangeCountMovesOnlyForCommittedChanges) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto factory = make_session_factory(path);
    auto add_project = [](Connection& c, const std::string& name) {
        Project p;
        p.id = new_id("PRJ");
        p.name = name;
        p.app_version = "0.2.0";
        insert(c, p);
    };
    // The count is read without naming a database, so it may already have moved before this test.
    // Only differences from this starting value are compared.
    const std::uint64_t start = change_generation();
    factory.read([](Connection& c) { return *scalar_int(c, "SELECT COUNT(*) FROM projects"); });
    factory.write([](Connection& c) { return *scalar_int(c, "SELECT COUNT(*) FROM projects"); });
    // This is a real UPDATE statement, but no row has the id 'none'. It shows that changed rows
    // are what counts, not the kind of statement.
    factory.write([](Connection& c) { c.exec("UPDATE projects SET name = 'x' WHERE id = 'none'"); });
    EXPECT_THROW(factory.write([&](Connection& c) {
        add_project(c, "gone");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(change_generation(), start);

    factory.write([&](Connection& c) { add_project(c, "甲"); });
    EXPECT_EQ(change_generation(), start + 1);
    factory.write([](Connection& c) { c.exec("UPDATE projects SET name = '乙'"); });
    factory.write([](Connection& c) { c.exec("DELETE FROM projects WHERE name = '乙'"); });
    // Three committed writes since the start, an insert, an update and a delete, each changed one
    // row in a session of its own and moved the count by one.
    EXPECT_EQ(change_generation(), start + 3);
}

// Sessions lend kept connections: an idle one is lent again, a nested session gets one of its own, a
// session that failed leaves none in a transaction, and a file replaced at the same path is never read
// through the old file's connection.
TEST(ProjectDatabase, SessionsLendKeptConnectionsOnlyForTheSameIdleFile) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto factory = make_session_factory(path);
    // The raw SQLite handle serves as the identity of a connection. It is compared and never used
    // after the session ends, because the connection has gone back to the factory by then.
    auto handle = [&] { return factory.read([](Connection& c) { return c.getHandle(); }); };
    const sqlite3* first = handle();
    EXPECT_EQ(handle(), first);
    factory.read([&](Connection& outer) {
        // The outer session still holds its connection while this one runs, so the nested read
        // must be lent another. Sharing one would mix the two sessions' transactions.
        EXPECT_NE(handle(), outer.getHandle());
        return 0;
    });

    auto add_project = [](Connection& c, const std::string& name) {
        Project p;
        p.id = new_id("PRJ");
        p.name = name;
        p.app_version = "0.2.0";
        insert(c, p);
    };
    EXPECT_THROW(factory.write([&](Connection& c) {
        add_project(c, "gone");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    // Runs straight after the failed write, so a connection returned with its transaction still
    // open would show here, either as an error or as the row named gone.
    factory.read([](Connection& c) {
        EXPECT_EQ(*scalar_int(c, "SELECT COUNT(*) FROM projects"), 0);
        return 0;
    });

    // One committed row marks the old file. After the replacement below, a count of 1 would mean a
    // read still went to the old database and 0 that it reached the new one.
    factory.write([&](Connection& c) { add_project(c, "kept"); });
    EXPECT_EQ(factory.read([](Connection& c) { return *scalar_int(c, "SELECT COUNT(*) FROM projects"); }), 1);
    // The database removed while its connection is kept, and a new one made under the same name.
    for (const char* side : {"", "-wal", "-shm"}) {
        // The side files go together with the database, so the new file does not meet a log that
        // belongs to the old one. On POSIX systems a connection that is still open can go on
        // reading a removed file, which is the case being tested.
        std::filesystem::remove(std::filesystem::path(path.string() + side));
    }
    initialize_database(path);
    EXPECT_EQ(factory.read([](Connection& c) { return *scalar_int(c, "SELECT COUNT(*) FROM projects"); }), 0);
    // The log was removed above, so its presence now comes from work on the new file, and the side
    // files of that database must not be deleted when the old connection is closed.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path.string() + "-wal")));
}

TEST(ProjectDatabase, RowsRoundTripWithTimesWidthsAndDefaults) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto c = make_engine(path).connect();
    auto s = seed_project(*c);
    EpisodePlan p = make_plan(s, 1);
    // The value has 34 characters, more than the VARCHAR(32) that the old table in the upgrade
    // test declares for this column. SQLite does not enforce such widths, so it must come back
    // whole.
    p.plan_status = "AI_BALANCED_WITH_BOUNDARY_FALLBACK";
    insert(*c, p);

    auto back = get_by_id<EpisodePlan>(*c, p.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->plan_status.size(), 34u);
    EXPECT_EQ(back->plan_status, "AI_BALANCED_WITH_BOUNDARY_FALLBACK");
    // make_plan sets neither this field nor the notes, so 60 and the empty JSON object come from
    // defaults.
    EXPECT_EQ(back->planned_duration_seconds, 60);
    EXPECT_EQ(back->planning_notes_json, "{}");
    EXPECT_EQ(back->created_at, p.created_at);
    EXPECT_NE(back->created_at, UtcTime{});

    SQLite::Statement st(*c, "SELECT created_at FROM episode_plans WHERE id = ?");
    st.bind(1, p.id);
    ASSERT_TRUE(st.executeStep());
    // Reads the column as raw text, past the mapping, to fix the stored form: a space between date
    // and time and exactly six fraction digits. With a constant width, text order is also time
    // order.
    EXPECT_TRUE(std::regex_match(st.getColumn(0).getString(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})")));

    // Refreshed updated_at moves; projects keep theirs.
    auto before = back->updated_at;
    back->episode_title = "新标题";
    update(*c, *back);
    // Equality is allowed because both writes can fall on the same clock reading; the check only
    // rules out a time that goes backwards.
    EXPECT_GE(get_by_id<EpisodePlan>(*c, p.id)->updated_at, before);
    auto proj = *get_by_id<Project>(*c, s.project.id);
    const auto kept = proj.updated_at;
    proj.project_status = "SOURCE_IMPORTED";
    update(*c, proj);
    EXPECT_EQ(get_by_id<Project>(*c, s.project.id)->updated_at, kept);
}

TEST(ProjectDatabase, DeletingPlansCascadesToRevisionsAndLinksAndImpactsSetNull) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    auto c = make_engine(path).connect();
    auto s = seed_project(*c);
    EpisodePlan p = make_plan(s, 1);
    insert(*c, p);
    // Written as plain SQL instead of through the mapping. The columns status and
    // human_review_status are not named, so the table itself has to accept a row without them.
    // SCR_1 is a fixed id that the link below refers to.
    execute(
        *c,
        "INSERT INTO episode_script_revisions (id, project_id, episode_plan_id, version_no, model, "
        "rule_pack_id, "
        "rule_pack_version, script_title, target_duration_seconds, estimated_spoken_chars, opening_hook, "
        "ending_cliffhanger, scenes_json, full_script_text, source_evidence_json, adaptation_changes_json, "
        "continuity_ledger_json, self_check_json, risk_level, issues_json, auto_fixes_json, created_at, "
        "updated_at) "
        "VALUES (?, ?, ?, 1, 'm', 'r', '1', 't', 60, 1, '', '', '[]', '', '[]', '[]', '{}', '{}', 'LOW', "
        "'[]', '[]', "
        "?, ?)",
        std::string("SCR_1"), s.project.id, p.id, utcnow(), utcnow());
    StoryContextProfile prof;
    prof.id = new_id("CTX");
    prof.project_id = s.project.id;
    prof.source_document_id = query<SourceDocument>(*c, "WHERE project_id = ?", s.project.id).at(0).id;
    prof.context_hash = "h";
    prof.version_no = 1;
    prof.model = "m";
    prof.profile_json = "{}";
    prof.prompt_summary = "";
    insert(*c, prof);
    EpisodeScriptContextLink link;
    link.id = new_id("SCL");
    link.project_id = s.project.id;
    link.episode_script_revision_id = "SCR_1";
    link.story_context_profile_id = prof.id;
    insert(*c, link);

    // One DELETE has to travel two levels: the plan takes its script revision along, and the
    // revision takes its context link. This depends on foreign_keys being on for this connection.
    execute(*c, "DELETE FROM episode_plans WHERE project_id = ?", s.project.id);
    EXPECT_EQ(*scalar_int(*c, "SELECT COUNT(*) FROM episode_script_revisions"), 0);
    EXPECT_EQ(*scalar_int(*c, "SELECT COUNT(*) FROM episode_script_context_links"), 0);

    // The one SET NULL: deleting an affected revision empties the impact's reference.
    StoryDossier d;
    d.id = new_id("DOS");
    d.project_id = s.project.id;
    insert(*c, d);
    StoryDossierRevision r1, r2;
    // The loop goes over pointers so that the ids set here stay in r1 and r2 for the impact below.
    // Both may have version 1 because the unique constraint includes the layer, which differs
    // between them.
    for (auto* r : {&r1, &r2}) {
        r->id = new_id("REV");
        r->dossier_id = d.id;
        r->project_id = s.project.id;
        r->layer_type = r == &r1 ? "ORIGINAL" : "ADAPTATION";
        r->version_no = 1;
        r->content_json = "{}";
        r->content_hash = "h";
        r->change_summary = "x";
        insert(*c, *r);
    }
    DossierImpact imp;
    imp.id = new_id("IMP");
    imp.project_id = s.project.id;
    imp.from_revision_id = r1.id;
    imp.affected_revision_id = r2.id;
    imp.target_layer_type = "ADAPTATION";
    imp.reason_code = "ORIGINAL_CHANGED";
    insert(*c, imp);
    // Only r2 may be deleted here. The reference in from_revision_id cascades, so removing r1
    // would delete the impact itself and leave nothing to look at.
    execute(*c, "DELETE FROM story_dossier_revisions WHERE id = ?", r2.id);
    auto left = get_by_id<DossierImpact>(*c, imp.id);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->affected_revision_id.has_value());

    // The same layer version twice violates the named unique constraint.
    StoryDossierRevision dup = r1;
    // A new id avoids a clash on the primary key, which leaves dossier, layer ORIGINAL and version
    // 1 as the repeated values.
    dup.id = new_id("REV");
    try {
        insert(*c, dup);
        FAIL() << "duplicate version accepted";
    } catch (const SQLite::Exception& e) {
        // The extended code separates a UNIQUE violation from a primary key or foreign key one;
        // the primary code is the same for all three.
        EXPECT_EQ(e.getExtendedErrorCode(), SQLITE_CONSTRAINT_UNIQUE);
    }
}

// A database of an earlier version: the duration, emphasis, target-count and notes columns are missing.
TEST(ProjectDatabase, OldVersionUpgradesWithBackFilledValues) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    {
        // Opened directly with SQLiteCpp, so nothing of the current schema or connection setup
        // touches the file before the upgrade does.
        SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The three old tables declare no foreign keys, so rows may name projects, assessments and
        // selections that do not exist. The INSERT statements below give no column names, so their
        // values must follow the column order written here.
        old.exec("CREATE TABLE requirements (id VARCHAR(40) NOT NULL, project_id VARCHAR(40) NOT NULL, "
                 "raw_request TEXT NOT NULL, target_total_minutes INTEGER NOT NULL, "
                 "episode_duration_seconds INTEGER NOT NULL, adaptation_type VARCHAR(32) NOT NULL, "
                 "plot_retention VARCHAR(16) NOT NULL, pacing VARCHAR(16) NOT NULL, dialogue_level "
                 "VARCHAR(16) NOT NULL, "
                 "narration_level VARCHAR(16) NOT NULL, expansion_allowed BOOLEAN NOT NULL, "
                 "strengthen_opening_hook BOOLEAN NOT NULL, estimated_episode_count INTEGER NOT NULL, "
                 "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))");
        old.exec("CREATE TABLE adaptation_plan_selections (id VARCHAR(40) NOT NULL, project_id VARCHAR(40) "
                 "NOT NULL, "
                 "assessment_id VARCHAR(40) NOT NULL, scheme_code VARCHAR(16) NOT NULL, episode_count "
                 "INTEGER NOT NULL, "
                 "episode_duration_seconds INTEGER NOT NULL, total_duration_seconds INTEGER NOT NULL, "
                 "compression_label VARCHAR(32) NOT NULL, risk_level VARCHAR(16) NOT NULL, rationale TEXT "
                 "NOT NULL, "
                 "selected_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))");
        old.exec(
            "CREATE TABLE episode_plans (id VARCHAR(40) NOT NULL, project_id VARCHAR(40) NOT NULL, "
            "selection_id VARCHAR(40) NOT NULL, episode_index INTEGER NOT NULL, episode_title VARCHAR(255) "
            "NOT NULL, "
            "source_start_chapter_index INTEGER NOT NULL, source_end_chapter_index INTEGER NOT NULL, "
            "source_chapter_title VARCHAR(255) NOT NULL, source_start_offset INTEGER NOT NULL, "
            "source_end_offset INTEGER NOT NULL, source_char_count INTEGER NOT NULL, core_event TEXT NOT "
            "NULL, "
            "opening_hook TEXT NOT NULL, ending_suspense TEXT NOT NULL, authorization_status VARCHAR(32) NOT "
            "NULL, "
            "plan_status VARCHAR(32) NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
            "PRIMARY KEY (id))");
        // The tiny fraction with leading zeros would expose a reader that drops the microseconds
        // or takes them for 6 milliseconds.
        const char* t = "'2025-01-02 03:04:05.000006'";
        for (auto [id, minutes, seconds] :
             {std::tuple{"REQ_A", 10, 60}, {"REQ_B", 1, 20}, {"REQ_C", 3, 60}}) {
            old.exec(std::string("INSERT INTO requirements VALUES ('") + id + "', 'PRJ_" + id + "', 'r', " +
                     std::to_string(minutes) + ", " + std::to_string(seconds) +
                     ", 'a', 'b', 'c', 'd', 'e', 0, 1, 5, " + t + ", " + t + ")");
        }
        // The selection holds 12 episodes of 90 seconds, 1080 in total. The upgrade is expected to
        // copy the 12 into the target count and the 90 into the plan that belongs to it.
        old.exec(
            std::string(
                "INSERT INTO adaptation_plan_selections VALUES ('PLAN_1', 'PRJ_X', 'ASM_1', 'A', 12, 90, "
                "1080, 'c', 'LOW', 'r', ") +
            t + ", " + t + ")");
        // EP_1 finds its selection, while EP_ORPHAN names one that does not exist, which forces
        // the fallback for the planned duration.
        for (auto [id, sel] : {std::pair{"EP_1", "PLAN_1"}, {"EP_ORPHAN", "PLAN_GONE"}}) {
            old.exec(std::string("INSERT INTO episode_plans VALUES ('") + id + "', 'PRJ_X', '" + sel +
                     "', 1, 't', 1, 1, 't', 0, 0, 0, 'e', 'h', 's', 'AUTHORIZED', 'DRAFT', " + t + ", " + t +
                     ")");
        }
    }

    initialize_database(path);
    auto c = make_engine(path).connect();
    // Starting from three tables, the upgrade must also create the ones that are absent.
    EXPECT_EQ(existing_tables(*c).size(), 22u);

    // Expected ranges after the back-fill. In these rows the total lies one minute either side of
    // the target, but not below 1, so 10 gives 9 to 11 and 1 gives 1 to 2. Episode length lies 15
    // seconds either side, but not below 15, so 60 gives 45 to 75 and 20 gives 15 to 35.
    struct Expect {
        const char* id;
        int min_total, max_total, min_ep, max_ep;
    };
    for (const Expect& e :
         {Expect{"REQ_A", 9, 11, 45, 75}, Expect{"REQ_B", 1, 2, 15, 35}, Expect{"REQ_C", 2, 4, 45, 75}}) {
        auto r = get_by_id<Requirement>(*c, e.id);
        ASSERT_TRUE(r) << e.id;
        EXPECT_EQ(r->duration_mode, "SMART") << e.id;
        EXPECT_EQ(r->min_total_minutes, e.min_total) << e.id;
        EXPECT_EQ(r->max_total_minutes, e.max_total) << e.id;
        EXPECT_EQ(r->min_episode_seconds, e.min_ep) << e.id;
        EXPECT_EQ(r->max_episode_seconds, e.max_ep) << e.id;
        EXPECT_EQ(r->action_emphasis, "AUTO") << e.id;
        EXPECT_EQ(r->created_at, parse_time("2025-01-02 03:04:05.000006")) << e.id;
    }
    EXPECT_EQ(get_by_id<EpisodePlan>(*c, "EP_1")->planned_duration_seconds, 90);
    // No selection supplies a length for this plan, so it gets 60 and not the 90 of PLAN_1.
    EXPECT_EQ(get_by_id<EpisodePlan>(*c, "EP_ORPHAN")->planned_duration_seconds, 60);
    EXPECT_EQ(get_by_id<EpisodePlan>(*c, "EP_ORPHAN")->planning_notes_json, "{}");
    EXPECT_EQ(get_by_id<AdaptationPlanSelection>(*c, "PLAN_1")->target_episode_count, 12);
}

// Only one duration column missing: all five are derived again, a FIXED mode included.
TEST(ProjectDatabase, OneMissingDurationColumnRewritesAllFive) {
    test::TempDir dir;
    const auto path = dir / "project.db";
    initialize_database(path);
    {
        auto c = make_engine(path).connect();
        auto s = seed_project(*c);
        auto r = query<Requirement>(*c, "WHERE project_id = ?", s.project.id).at(0);
        // These four values all differ from what the derivation gives for 10 minutes and 60
        // seconds, so each check at the end can tell a rewritten column from one left alone.
        r.duration_mode = "FIXED";
        r.min_total_minutes = 7;
        r.max_total_minutes = 30;
        r.min_episode_seconds = 50;
        update(*c, r);
        c->exec("PRAGMA foreign_keys=OFF");
        c->exec("ALTER TABLE requirements DROP COLUMN max_episode_seconds");
    }
    initialize_database(path);
    auto c = make_engine(path).connect();
    // An empty condition selects all rows. The seed inserted one requirement, and at(0) throws if
    // the upgrade lost it.
    auto r = query<Requirement>(*c, "").at(0);
    EXPECT_EQ(r.duration_mode, "SMART");
    // Derived from the unchanged targets: 10 minutes become 9 to 11 in place of 7 to 30, and 60
    // seconds become 45 to 75 in place of the stored minimum of 50.
    EXPECT_EQ(r.min_total_minutes, 9);
    EXPECT_EQ(r.max_total_minutes, 11);
    EXPECT_EQ(r.min_episode_seconds, 45);
    EXPECT_EQ(r.max_episode_seconds, 75);
}
