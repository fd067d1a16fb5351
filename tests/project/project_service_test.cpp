/*
 * Creates real projects in temporary folders and checks the results through the manifest, the
 * database rows and the files left on disk. The tests that open a project take the service from
 * make_project_service, while the others construct ProjectService directly. Opening is set up by
 * damaging or ageing a project that was just created, so each such test changes the manifest or
 * the database before calling open_project. The resume-step tests work the other way round: they
 * start from the store fixture's project and insert rows one stage at a time, checking which step
 * number comes back after each change. One test installs a process-wide creation hook, which has
 * to be cleared again so that it cannot reach later tests.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/schema.h"
#include "services/project/project_manifest.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"
#include "services/project_opening.h"
#include "store_fixture.h"
#include "support/windows_names.h"

#include <regex>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

using test::error_of;

// Lists backup file names, in whatever order the directory iterator gives them, so callers should
// compare counts or first make sure there is a single entry. With a reason, a name must end in
// that reason: "before_schema_upgrade" picks names ending in "_before_schema_upgrade.db". An empty
// reason takes all entries, including any that are not .db files. A missing backups folder makes
// the iterator throw.
std::vector<std::string> backups(const fs::path& root, const std::string& reason = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "backups")) {
        const std::string name = e.path().filename().string();
        if (reason.empty() || text::ends_with(name, "_" + reason + ".db")) {
            out.push_back(name);
        }
    }
    return out;
}

// Member names in the object's own iteration order. Callers compare the result with an ordered
// list, so the position of a manifest member is tested as well as its presence.
std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

// Clears the creation hook when the scope ends, even if a failed ASSERT returns early from the
// test. The accessor returns a reference to state that outlives the test, so a hook left behind
// would make later creations in the same process throw.
struct HookGuard {
    ~HookGuard() { create_project_step_hook_for_tests() = nullptr; }
};

} // namespace

TEST(ProjectFolders, SafeDirectoryNames) {
    struct Case {
        const char* name;
        const char* folder;
    };
    // Covers three rules: forbidden characters become underscores, trailing dots are dropped, and
    // a name with nothing left gets the fallback. For example "..." loses all its dots and becomes
    // "未命名项目", while the dot inside no other case is at stake.
    for (const Case& c :
         {Case{"  A/B:C?  ", "A_B_C_"}, Case{"...", "未命名项目"}, Case{"水浒传 第一季.", "水浒传 第一季"},
          Case{"a<b>c\"d\\e|f*g", "a_b_c_d_e_f_g"}, Case{"\u3000项目\u3000", "项目"}}) {
        // Outer blanks, including the ideographic space U+3000, are trimmed here before the call,
        // so the cases describe names that have already been trimmed.
        EXPECT_EQ(ProjectService::_safe_dir_name(text::trim(c.name)), c.folder) << c.name;
    }
}

TEST(ProjectFolders, CreateMakesTheWholeProject) {
    test::TempDir dir;
    ProjectService svc;
    auto ctx = svc.create_project(dir.path(), "  A/B:C?  ", "  甲方备注 ");
    // The display name keeps the characters the user typed and loses just the outer blanks; the
    // replacement characters appear in the folder name alone.
    EXPECT_EQ(ctx.name, "A/B:C?");
    EXPECT_EQ(ctx.root, dir.path() / "A_B_C_");
    EXPECT_EQ(ctx.db_path, ctx.root / "project.db");
    EXPECT_TRUE(text::starts_with(ctx.project_id, "PRJ_"));
    for (const char* sub : ProjectService::REQUIRED_DIRS) {
        EXPECT_TRUE(fs::is_directory(ctx.root / sub)) << sub;
    }
    EXPECT_TRUE(is_project_folder(ctx.root));

    const Json m = ProjectManifest::read(ctx.root);
    // The full ordered list means that adding, removing or moving a manifest member in creation
    // has to be matched here.
    EXPECT_EQ(keys(m),
              (std::vector<std::string>{"project_id", "project_name", "app_version", "created_app_version",
                                        "db_schema_version", "rule_locks", "created_at"}));
    EXPECT_EQ(m["project_id"], ctx.project_id);
    EXPECT_EQ(m["project_name"], "A/B:C?");
    EXPECT_EQ(m["app_version"], config::APP_VERSION);
    // The schema version is a literal here and in the database row check below, so raising it in
    // the program needs a deliberate change in these tests too.
    EXPECT_EQ(m["db_schema_version"], 9);
    EXPECT_EQ(m["rule_locks"], Json::object());
    EXPECT_TRUE(text::ends_with(m["created_at"].get<std::string>(), "+00:00"));
    // Pretty, non-ASCII kept.
    EXPECT_NE(files::read_bytes(ctx.root / "manifest.json").find("\n  \"project_name\": \"A/B:C?\""),
              std::string::npos);

    auto row = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return *db::get_by_id<db::Project>(c, ctx.project_id);
    });
    EXPECT_EQ(row.project_status, "NEW");
    EXPECT_EQ(row.customer_note, "甲方备注");
    EXPECT_EQ(row.db_schema_version, 9);
    EXPECT_EQ(row.metrics_standard_version, "METRICS_V1");

    EXPECT_NO_THROW(StoryDossierService().get(ctx));
    auto names = backups(ctx.root);
    // An ASSERT, because the next line reads names[0]. It also pins that creation makes exactly
    // one backup.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(project_\d{8}_\d{6}_initial\.db)"))) << names[0];
    EXPECT_EQ(svc.get_resume_step(ctx), 1);

    // An empty note is stored as null; a name of dots gets the fallback folder.
    auto dots = svc.create_project(dir.path(), "...", "   ");
    EXPECT_EQ(dots.root.filename(), "未命名项目");
    EXPECT_FALSE(db::make_session_factory(dots.db_path)
                     .read([&](db::Connection& c) { return db::get_by_id<db::Project>(c, dots.project_id); })
                     ->customer_note);
}

// Names typed or pasted into a new project: what the project keeps, and that every name written for it
// can be created on Windows.
TEST(ProjectFolders, CreatedNamesAreValidOnWindows) {
    test::TempDir dir;
    ProjectService svc;
    // 66 characters of three UTF-8 bytes each make 198 bytes. Adding "x" gives 199, which is
    // accepted, and adding "xy" gives 200, which is refused.
    const std::string water66 = [] {
        std::string s;
        for (int i = 0; i < 66; ++i) {
            s += "水";
        }
        return s;
    }();
    struct Case {
        std::string name, kept, folder;
    };
    // Control characters disappear from both the kept name and the folder, while forbidden
    // characters change the folder alone. A run of them gives one underscore: "?*" becomes "_".
    // Reserved device names are matched without regard to case and get the underscore before the
    // extension, so "con.txt" becomes "con_.txt". Trailing dots and spaces go together, as "晚景 ."
    // shows.
    const std::vector<Case> cases = {
        {"水浒\t测试", "水浒测试", "水浒测试"},
        {"第一行\n第二行\r\n", "第一行第二行", "第一行第二行"},
        {"第2版:夜景?*", "第2版:夜景?*", "第2版_夜景_"},
        {"CON", "CON", "CON_"},
        {"con.txt", "con.txt", "con_.txt"},
        {"夜景.", "夜景.", "夜景"},
        {"晚景 .", "晚景 .", "晚景"},
        {"表情\xF0\x9F\x98\x80", "表情\xF0\x9F\x98\x80", "表情\xF0\x9F\x98\x80"},
        {water66 + "x", water66 + "x", water66 + "x"}, // 199 bytes, the longest name
    };
    for (const Case& c : cases) {
        const ProjectContext ctx = svc.create_project(dir.path(), c.name);
        EXPECT_EQ(ctx.name, c.kept) << c.name;
        EXPECT_EQ(ctx.root.filename().string(), c.folder) << c.name;
        EXPECT_EQ(ProjectManifest::read(ctx.root)["project_name"], c.kept) << c.name;
        EXPECT_EQ(test::windows_name_fault(ctx.root.filename().string()), "") << c.name;
        // Looks below the project root as well, since a valid folder name says nothing about the
        // names of the files and folders made inside it.
        EXPECT_EQ(test::windows_name_faults_below(ctx.root), std::vector<std::string>{}) << c.name;
    }

    // One byte more is refused before anything is made; 85 × 水 as well.
    for (const std::string& name : {water66 + "xy", water66 + "水水水水水水水水水水水水水水水水水水水"}) {
        EXPECT_EQ(error_of([&] { svc.create_project(dir.path() / "long", name); }),
                  ProjectService::NAME_TOO_LONG_MESSAGE);
    }
    EXPECT_FALSE(fs::exists(dir / "long"));
    // Only control characters is no name.
    EXPECT_EQ(error_of([&] { svc.create_project(dir.path(), "\t\r\n"); }), "项目名称不能为空");
}

TEST(ProjectFolders, CreateRefusalsAndExistingFolders) {
    test::TempDir dir;
    ProjectService svc;
    EXPECT_EQ(error_of([&] { svc.create_project(dir.path(), " \u3000 "); }), "项目名称不能为空");

    fs::create_directories(dir / "空目录");
    // An existing folder is acceptable as long as it is empty; the next case differs by a single
    // file and is refused.
    EXPECT_NO_THROW(svc.create_project(dir.path(), "空目录"));

    fs::create_directories(dir / "有文件");
    files::write_bytes(dir / "有文件" / "x.txt", "x");
    EXPECT_EQ(error_of([&] { svc.create_project(dir.path(), "有文件"); }),
              "项目目录已存在且非空：" + (dir / "有文件").string());
    // The comparison above looks at the message; this call looks at the type. An exception other
    // than FileExistsError escapes the handler and fails the test.
    try {
        svc.create_project(dir.path(), "有文件");
    } catch (const FileExistsError&) {
    }
}

TEST(ProjectFolders, FailedCreationTakesBackWhatItMade) {
    test::TempDir dir;
    HookGuard guard;
    ProjectService svc;
    for (const char* step : {"folders", "database", "manifest", "dossier", "backup"}) {
        // The hook is called with the name of a creation step and throws at the chosen one, so
        // each round stops creation at a different point. Comparing a string_view with the char
        // pointer compares the text, not the addresses.
        create_project_step_hook_for_tests() = [step](std::string_view done) {
            if (done == step) {
                throw OSError("磁盘已满");
            }
        };
        // A missing parent is made by the call and so is taken back too.
        EXPECT_THROW(svc.create_project(dir / "新父目录", "项目"), OSError) << step;
        EXPECT_FALSE(fs::exists(dir / "新父目录")) << step;

        // An empty folder that was there before stays, emptied again.
        fs::create_directories(dir / "项目");
        // The same failure with a parent that already exists. Cleanup has to tell what the call
        // made from what was there before: here the project folder must survive, while its
        // contents must not.
        EXPECT_THROW(svc.create_project(dir.path(), "项目"), OSError) << step;
        // Must stop the test on failure, because fs::is_empty throws for a path that does not
        // exist.
        ASSERT_TRUE(fs::is_directory(dir / "项目")) << step;
        EXPECT_TRUE(fs::is_empty(dir / "项目")) << step;
    }
    // The guard acts only at the end of the test, so the hook is cleared by hand before the last
    // creation. That one must succeed in the empty folder the failed rounds left behind.
    create_project_step_hook_for_tests() = nullptr;
    EXPECT_NO_THROW(svc.create_project(dir.path(), "项目"));
}

TEST(ProjectFolders, OpenUpgradesAnOldProjectOnceAndKeepsUnknownMembers) {
    test::TempDir dir;
    ProjectService svc = make_project_service();
    auto created = svc.create_project(dir.path(), "旧项目");
    // Makes the project look older: a lower schema version, another app version, one member absent
    // and one the program does not know. The table dropped afterwards gives the upgrade something
    // to restore in the database too.
    ProjectManifest::update(created.root, [](Json& m) {
        m["db_schema_version"] = 8;
        m["app_version"] = "0.1.0";
        m.erase("created_app_version");
        m["studio_note"] = "保留";
    });
    // The earlier version also lacked a table.
    db::make_engine(created.db_path).connect()->exec("DROP TABLE core_runs");

    auto ctx = svc.open_project(created.root);
    EXPECT_EQ(ctx.project_id, created.project_id);
    EXPECT_EQ(ctx.name, "旧项目");
    EXPECT_EQ(backups(ctx.root, "before_schema_upgrade").size(), 1u);
    auto conn = db::make_engine(ctx.db_path).connect();
    EXPECT_TRUE(db::existing_tables(*conn).count("core_runs"));

    const Json m = ProjectManifest::read(ctx.root);
    EXPECT_EQ(m["db_schema_version"], 9);
    EXPECT_EQ(m["app_version"], config::APP_VERSION);
    // The member was erased above, so opening fills it with the running version instead of leaving
    // it absent.
    EXPECT_EQ(m["created_app_version"], config::APP_VERSION);
    EXPECT_TRUE(m.contains("updated_at"));
    // Unknown members stay in place. An erased member that is added again goes to the end, which
    // is why created_app_version now comes last and not fourth as in a new project.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"project_id", "project_name", "app_version",
                                                 "db_schema_version", "rule_locks", "created_at",
                                                 "studio_note", "updated_at", "created_app_version"}));

    const std::string bytes = files::read_bytes(ctx.root / "manifest.json");
    // Appending an empty path gives the root a trailing separator, which must still lead to the
    // same project. The manifest is already current, so this opening must add no upgrade backup
    // and leave the manifest byte for byte as it was.
    svc.open_project(ctx.root / "");
    EXPECT_EQ(backups(ctx.root, "before_schema_upgrade").size(), 1u);
    EXPECT_EQ(files::read_bytes(ctx.root / "manifest.json"), bytes);
}

TEST(ProjectFolders, OpenRefusals) {
    test::TempDir dir;
    ProjectService svc = make_project_service();
    fs::create_directories(dir / "空");
    EXPECT_EQ(error_of([&] { svc.open_project(dir / "空"); }),
              "不是有效的项目目录：缺少 manifest.json 或 project.db");

    auto ctx = svc.create_project(dir.path(), "p");
    // The manifest is still well formed, but its id no longer matches the project stored in the
    // database.
    ProjectManifest::update(ctx.root, [](Json& m) { m["project_id"] = "PRJ_000000000000"; });
    EXPECT_EQ(error_of([&] { svc.open_project(ctx.root); }), "项目清单与数据库不一致");

    // Replaces the whole manifest, so project_id is absent here rather than wrong as in the case
    // before, and the refusal has its own message.
    ProjectManifest::write(ctx.root, Json{{"project_name", "p"}});
    EXPECT_EQ(error_of([&] { svc.open_project(ctx.root); }), "项目清单缺少 project_id。");
}

TEST(ProjectFolders, OpenRecoversTasksCoreRunsAndBootstrapsTheDossier) {
    test::TempDir dir;
    ProjectService svc = make_project_service();
    auto ctx = svc.create_project(dir.path(), "p");
    WorkflowTaskService tasks;
    auto t = tasks.create(ctx, "SOURCE_IMPORT", "导入小说：a.txt", 100);
    tasks.start(ctx, t.id);
    // Inserts the rows directly, leaving a source document without any revision and a core run
    // still marked RUNNING, the state an interrupted session would leave.
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::SourceDocument doc;
        doc.id = new_id("DOC");
        doc.project_id = ctx.project_id;
        doc.file_name = "a.txt";
        doc.stored_path = "source/original/a.txt";
        doc.file_hash = "h";
        db::insert(c, doc);
        db::CoreRun run;
        run.id = new_id("RUN");
        run.project_id = ctx.project_id;
        // Creation has already made the dossier, so the first row can be used for the run's
        // reference.
        run.dossier_id = db::query<db::StoryDossier>(c, "").at(0).id;
        run.core_type = "STORYBOARD";
        run.rule_pack_id = "r";
        run.rule_pack_version = "1";
        run.input_payload_json = "{}";
        run.status = "RUNNING";
        db::insert(c, run);
    });

    // The task and the run were never finished, yet they end differently: the task becomes
    // RECOVERABLE and can be distinguished from the run, which becomes FAILED.
    svc.open_project(ctx.root);
    EXPECT_EQ(tasks.latest(ctx)->status, "RECOVERABLE");
    auto runs = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::query<db::CoreRun>(c, "");
    });
    EXPECT_EQ(runs.at(0).status, "FAILED");
    // The test itself sets no original revision on the dossier, so this one must have been derived
    // from the document row inserted above.
    auto d = StoryDossierService().get(ctx);
    EXPECT_TRUE(d.active_original_revision_id);
}

TEST(ProjectFolders, BackupHoldsWritesStillInTheLog) {
    test::TempDir dir;
    ProjectService svc;
    auto ctx = svc.create_project(dir.path(), "p");
    // A connection that stays open with checkpoints off keeps its committed write in the log only.
    auto writer = db::make_engine(ctx.db_path).connect();
    writer->exec("PRAGMA wal_autocheckpoint=0");
    writer->exec("UPDATE projects SET project_status = 'LICENSE_CONFIRMED'");
    // Guards the premise: with an empty log the write would already be in the main file, and the
    // test would prove nothing about the log.
    ASSERT_GT(fs::file_size(fs::path(ctx.db_path.string() + "-wal")), 0u);

    // The writer stays open during the backup, because closing the last connection would normally
    // checkpoint the log into project.db. A plain copy of project.db alone would miss the new
    // status.
    auto path = svc.backup_database(ctx.root, "before_import_script");
    EXPECT_EQ(path.parent_path(), ctx.root / "backups");
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(project_\d{8}_\d{6}_before_import_script\.db)")));
    // A partial copy named "<backup>.db.part-..." has an extension starting with ".part-", so it
    // fails this check although ".db" occurs in its name.
    for (const auto& e : fs::directory_iterator(ctx.root / "backups")) {
        EXPECT_EQ(e.path().extension(), ".db") << e.path(); // no partial copies left
    }
    SQLite::Database copy(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(copy, "SELECT project_status FROM projects");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "LICENSE_CONFIRMED");
    // Releases the connection before the database file is removed, so the next call meets a
    // missing file and not one still held open.
    writer.reset();

    fs::remove(ctx.db_path);
    try {
        svc.backup_database(ctx.root, "initial");
        FAIL() << "backup of a missing database succeeded";
    } catch (const FileNotFoundError& e) {
        EXPECT_TRUE(text::contains(e.what(), "找不到项目数据库")) << e.what();
    }
}

// Builds the rows that get_resume_step looks at, one stage per helper, so a test can stop at any
// stage and ask for the step. The order matters: add_selection must run before add_plan, which
// copies selection.id, and add_revision needs the id that add_plan returns.
class ResumeStep : public test::StoreTest {
protected:
    ProjectService svc;
    db::AdaptationPlanSelection selection;

    void set_status(const std::string& status) {
        write([&](db::Connection& c) { db::execute(c, "UPDATE projects SET project_status = ?", status); });
    }
    void add_requirement() {
        write([&](db::Connection& c) {
            db::Requirement r;
            r.id = new_id("REQ");
            r.project_id = ctx.project_id;
            r.raw_request = "r";
            r.target_total_minutes = 10;
            r.episode_duration_seconds = 60;
            r.adaptation_type = r.plot_retention = r.pacing = r.dialogue_level = r.narration_level = "X";
            r.estimated_episode_count = 10;
            db::insert(c, r);
        });
    }
    // Creates the chain a selection depends on: requirement, source document, assessment, then the
    // selection itself. The requirement is read back as the first row, because add_requirement
    // returns nothing.
    void add_selection() {
        add_requirement();
        auto doc = add_document("a.txt", "h");
        write([&](db::Connection& c) {
            db::AdaptationAssessment a;
            a.id = new_id("ASM");
            a.project_id = ctx.project_id;
            a.requirement_id = db::query<db::Requirement>(c, "").at(0).id;
            a.source_document_id = doc.id;
            a.risk_level = a.summary = a.risks_json = a.suggestions_json = "x";
            db::insert(c, a);
            selection.id = new_id("PLAN");
            selection.project_id = ctx.project_id;
            selection.assessment_id = a.id;
            selection.scheme_code = selection.compression_label = selection.risk_level = selection.rationale =
                "x";
            db::insert(c, selection);
        });
    }
    std::string add_plan(int index, const std::string& plan_status, const std::string& gate) {
        db::EpisodePlan p;
        p.id = new_id("EP");
        p.project_id = ctx.project_id;
        p.selection_id = selection.id;
        p.episode_index = index;
        p.episode_title = p.source_chapter_title = p.core_event = p.opening_hook = p.ending_suspense = "x";
        p.authorization_status = "AUTHORIZED";
        p.plan_status = plan_status;
        // An empty gate gives "{}", a plan with no tag at all. Otherwise the tag is pasted in
        // without escaping, so it must not contain quotes or backslashes.
        p.planning_notes_json = gate.empty() ? "{}" : "{\"quality_gate_version\": \"" + gate + "\"}";
        write([&](db::Connection& c) { db::insert(c, p); });
        return p.id;
    }
    std::string add_revision(const std::string& plan_id, int version, const std::string& review,
                             const std::string& model = "m", bool link = false) {
        db::EpisodeScriptRevision r;
        r.id = new_id("SCR");
        r.project_id = ctx.project_id;
        r.episode_plan_id = plan_id;
        r.version_no = version;
        r.model = model;
        r.rule_pack_id = r.rule_pack_version = r.script_title = r.risk_level = "x";
        r.human_review_status = review;
        write([&](db::Connection& c) {
            db::insert(c, r);
            // A link needs a context profile, and the profile needs a source document, so at(0)
            // throws unless add_selection or add_document has run. The revision is inserted first,
            // so the link refers to a row that exists.
            if (link) {
                db::StoryContextProfile prof;
                prof.id = new_id("CTX");
                prof.project_id = ctx.project_id;
                prof.source_document_id = db::query<db::SourceDocument>(c, "").at(0).id;
                prof.context_hash = prof.id;
                // Counts the profiles already stored and adds one, so the first linked revision
                // gets profile version 1 and the next gets 2. The hash reuses the profile's fresh
                // id, which keeps it different for each profile.
                prof.version_no =
                    static_cast<int>(
                        db::scalar_int(c, "SELECT COUNT(*) FROM story_context_profiles").value_or(0)) +
                    1;
                prof.model = "m";
                db::insert(c, prof);
                db::EpisodeScriptContextLink l;
                l.id = new_id("SCL");
                l.project_id = ctx.project_id;
                l.episode_script_revision_id = r.id;
                l.story_context_profile_id = prof.id;
                db::insert(c, l);
            }
        });
        return r.id;
    }
};

TEST_F(ResumeStep, EarlySteps) {
    EXPECT_EQ(svc.get_resume_step(ctx), 1);
    add_document("novel.txt", "n");
    write([&](db::Connection& c) {
        db::LicenseRange lic;
        lic.id = new_id("LIC");
        lic.project_id = ctx.project_id;
        lic.adaptation_permission = "AUTHORIZED";
        lic.is_active = false;
        db::insert(c, lic);
    });
    EXPECT_EQ(svc.get_resume_step(ctx), 1); // only inactive ranges
    write([&](db::Connection& c) { db::execute(c, "UPDATE license_ranges SET is_active = 1"); });
    EXPECT_EQ(svc.get_resume_step(ctx), 2);
    add_requirement();
    EXPECT_EQ(svc.get_resume_step(ctx), 3);
    // The rows still support no more than step 3, so the 7 comes from the project status alone.
    set_status("STORYBOARD_ASSET_STARTED");
    EXPECT_EQ(svc.get_resume_step(ctx), 7);
    set_status("ASSET_LIBRARY_READY");
    EXPECT_EQ(svc.get_resume_step(ctx), 7);
}

TEST_F(ResumeStep, PlansQualityGateAndConfirmation) {
    add_selection();
    EXPECT_EQ(svc.get_resume_step(ctx), 4);
    const std::string gate = config::EPISODE_PLAN_QUALITY_GATE_VERSION;
    add_plan(1, "AI_BALANCED", gate);
    add_plan(2, "AI_BALANCED_WITH_BOUNDARY_FALLBACK", gate);
    // Both accepted plan statuses carry the current tag, but passing the gate is not enough; the
    // step moves on after confirm_episode_plan.
    EXPECT_EQ(svc.get_resume_step(ctx), 4); // passes, not yet confirmed
    svc.confirm_episode_plan(ctx);
    EXPECT_EQ(svc.get_resume_step(ctx), 5);

    // A plan carrying an earlier gate's tag keeps the project at 4 and cannot be confirmed.
    const auto old_plan = add_plan(3, "AI_BALANCED", "EPISODE_PLAN_V22_DURATION_AUTHORITY");
    // Two passing plans and the earlier confirmation do not outweigh one outdated plan: the step
    // falls back from 5 to 4.
    EXPECT_EQ(svc.get_resume_step(ctx), 4);
    EXPECT_EQ(error_of([&] { svc.confirm_episode_plan(ctx); }),
              "第4步AI分集尚未通过当前事实语义校验，请重新运行AI智能分集后再进入剧本生成。");
    // So does a rule-based plan with the right tag.
    write([&](db::Connection& c) {
        db::execute(c, "UPDATE episode_plans SET plan_status = 'DRAFT', planning_notes_json = ? WHERE id = ?",
                    "{\"quality_gate_version\": \"" + gate + "\"}", old_plan);
    });
    EXPECT_EQ(svc.get_resume_step(ctx), 4);

    // The copy keeps the same database path and changes only the id, so the database opens but
    // holds no such project.
    ProjectContext missing = ctx;
    missing.project_id = "PRJ_MISSING00000";
    EXPECT_EQ(error_of([&] { svc.confirm_episode_plan(missing); }), "找不到当前项目。");
}

TEST_F(ResumeStep, ScriptRevisions) {
    add_selection();
    // These plans are drafts without a gate tag, which on their own would keep the project at 4.
    // The first revision below lifts it to 5 regardless.
    const auto p1 = add_plan(1, "DRAFT", "");
    const auto p2 = add_plan(2, "DRAFT", "");
    add_revision(p1, 1, "PENDING");
    EXPECT_EQ(svc.get_resume_step(ctx), 5); // any revision gives at least 5
    add_revision(p1, 2, "APPROVED", "m", true);
    add_revision(p2, 1, "APPROVED", "manual-import");
    // Both episodes now count: the first through an approved revision with a context link, the
    // second through a manual import, which needs no link.
    EXPECT_EQ(svc.get_resume_step(ctx), 6);
    // An approved revision without a link that is not an import does not count.
    add_revision(p2, 2, "APPROVED", "m", false);
    // Version 2 replaces the import that counted before, so the second episode no longer qualifies
    // and the step drops from 6 to 5.
    EXPECT_EQ(svc.get_resume_step(ctx), 5);
    // The latest revision decides: approved older ones do not.
    add_revision(p2, 3, "PENDING", "m", true);
    EXPECT_EQ(svc.get_resume_step(ctx), 5);
    add_revision(p2, 4, "APPROVED", "m", true);
    EXPECT_EQ(svc.get_resume_step(ctx), 6);
    // The status overrides the revisions here too, raising a project whose rows give 6 to step 7.
    set_status("STORYBOARD_COMPLETED");
    EXPECT_EQ(svc.get_resume_step(ctx), 7);
}
