// Projects stay openable when a process dies mid-write: each case kills a forked child at an exact
// point and then works on in the test process.

#include "core/config.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/schema.h"
#include "services/project/project_manifest.h"
#include "services/rules/rule_pack_service.h"
#include "services/source/source_service.h"
#include "store_fixture.h"

#include <csignal>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// A local rule-pack folder with one pack "p" at version "1".
RulePackService local_rules(const fs::path& folder) {
    fs::create_directories(folder);
    files::write_bytes(folder / "main.md", "规则正文");
    files::write_bytes(
        folder / "manifest.json",
        json_text::dumps(Json{
            {"packs",
             Json::array(
                 {Json{{"id", "p"}, {"name", "规则"}, {"version", "1"}, {"original_path", "main.md"}}})}}));
    RulePackService::Options o;
    o.root = folder;
    return RulePackService(std::move(o));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(CrashSafety, PinKilledMidManifestWriteLeavesTheManifestWhole) {
    test::TempDir dir;
    ProjectService projects;
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    const std::string before = files::read_bytes(ctx.root / "manifest.json");

    const int signal = test::run_in_child([&] {
        files::mid_write_hook_for_tests() = [](const fs::path& target) {
            if (target.filename() == "manifest.json") {
                test::kill_self();
            }
        };
        local_rules(dir / "rules").ensure_lock(ctx, "p");
    });
    ASSERT_EQ(signal, SIGKILL); // the child died inside the manifest write

    EXPECT_EQ(files::read_bytes(ctx.root / "manifest.json"), before);
    EXPECT_EQ(projects.open_project(ctx.root).project_id, ctx.project_id);
    // The pin itself was written whole before the manifest; pinning again completes the mirror.
    local_rules(dir / "rules").ensure_lock(ctx, "p");
    EXPECT_EQ(ProjectManifest::read(ctx.root)["rule_locks"]["p"]["version"], "1");
}

TEST(CrashSafety, OpenRebuildsAnEmptyOrCutManifestFromTheDatabase) {
    for (const std::string broken : {"", "{\n  \"project_id\": \"PRJ_", "[]"}) {
        test::TempDir dir;
        ProjectService projects;
        const ProjectContext created = projects.create_project(dir.path(), "项目甲");
        local_rules(dir / "rules").ensure_lock(created, "p");
        const Json pin = json_text::loads(files::read_bytes(created.root / "cache/rule_locks/p.json"));
        files::write_bytes(created.root / "manifest.json", broken);

        const ProjectContext ctx = projects.open_project(created.root);
        EXPECT_EQ(ctx.project_id, created.project_id) << broken;
        const Json m = ProjectManifest::read(ctx.root);
        EXPECT_EQ(m["project_id"], created.project_id);
        EXPECT_EQ(m["project_name"], "项目甲");
        EXPECT_EQ(m["db_schema_version"], config::DB_SCHEMA_VERSION);
        EXPECT_EQ(m["app_version"], config::APP_VERSION);
        EXPECT_EQ(m["rule_locks"], (Json{{"p", {{"version", "1"}, {"locked_at", pin["locked_at"]}}}}));
        EXPECT_TRUE(text::ends_with(m["created_at"].get<std::string>(), "+00:00"));
    }
}

TEST(CrashSafety, ABrokenManifestBesideAnUnsoundDatabaseIsStillRefused) {
    test::TempDir dir;
    ProjectService projects;
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    files::write_bytes(ctx.root / "manifest.json", "{not json");
    files::write_bytes(ctx.root / "project.db", "not a database");
    EXPECT_THROW(projects.open_project(ctx.root), ValueError);
    EXPECT_EQ(files::read_bytes(ctx.root / "manifest.json"), "{not json");
}

TEST(CrashSafety, CreationKilledBetweenDatabaseAndManifestLeavesTheNameFree) {
    test::TempDir dir;
    const int signal = test::run_in_child([&] {
        create_project_step_hook_for_tests() = [](std::string_view step) {
            if (step == "database") {
                test::kill_self();
            }
        };
        ProjectService().create_project(dir.path(), "项目");
    });
    ASSERT_EQ(signal, SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "项目"));

    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    EXPECT_EQ(ctx.root, dir / "项目");
    EXPECT_TRUE(is_project_folder(ctx.root));
    EXPECT_EQ(ProjectService().open_project(ctx.root).project_id, ctx.project_id);
    // The dead creation's half-built folder is gone too.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"项目"});
}

TEST(CrashSafety, OpenClearsWhatKilledWritesLeftAndNothingElse) {
    test::TempDir dir;
    ProjectService projects;
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    const fs::path original = ctx.root / "source" / "original";
    // A manifest write and a novel import, each killed midway (the rule folder is made first, so that its
    // own manifest.json is not the write the child dies in).
    RulePackService rules = local_rules(dir / "rules");
    ASSERT_EQ(test::run_in_child([&] {
                  files::mid_write_hook_for_tests() = [&](const fs::path& target) {
                      if (target == ctx.root / "manifest.json") {
                          test::kill_self();
                      }
                  };
                  rules.ensure_lock(ctx, "p");
              }),
              SIGKILL);
    files::write_bytes(dir / "n.txt", "第一章\n正文。");
    ASSERT_EQ(test::run_in_child([&] {
                  SourceService().import_document(ctx, dir / "n.txt", "NOVEL",
                                                  [](int, const std::string& code, const std::string&) {
                                                      if (code == "SAVING_CHAPTERS") {
                                                          test::kill_self();
                                                      }
                                                  });
              }),
              SIGKILL);
    std::vector<fs::path> leftovers;
    for (const fs::path& folder : {ctx.root, original}) {
        for (const auto& name : names_in(folder)) {
            if (text::starts_with(name, "manifest.json.tmp-") || text::starts_with(name, ".importing-")) {
                leftovers.push_back(folder / name);
            }
        }
    }
    ASSERT_EQ(leftovers.size(), 2u);

    // Look-alikes of a user's own, files that rows name, and links to a file outside: all stay.
    const std::vector<fs::path> kept = {
        ctx.root / "manifest.json.tmp-0123456789AB",
        ctx.root / "manifest.json.tmp-0123456789ab.bak",
        ctx.root / "manifest.json.tmp-0123456789a",
        ctx.root / "备份manifest.json.tmp-0123456789ab",
        original / ".importing-DOC_0123456789ab",
        original / ".importing-DOC_0123456789AB.txt",
        original / ".importing-说明",
        ctx.root / "manifest.json.tmp-aaaaaaaaaaaa",
        original / ".importing-DOC_AAAAAAAAAAAA",
    };
    for (const auto& path : kept) {
        files::write_bytes(path, "用户文件");
    }
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        for (const std::string stored :
             {"manifest.json.tmp-aaaaaaaaaaaa", "source/original/.importing-DOC_AAAAAAAAAAAA"}) {
            db::SourceDocument doc;
            doc.id = new_id("DOC");
            doc.project_id = ctx.project_id;
            doc.file_name = "n.txt";
            doc.stored_path = stored;
            doc.file_hash = doc.id;
            db::insert(c, doc);
        }
    });
    files::write_bytes(dir / "outside.txt", "外部文件");
    const std::vector<fs::path> links = {ctx.root / "manifest.json.tmp-bbbbbbbbbbbb",
                                         original / ".importing-DOC_BBBBBBBBBBBB"};
    for (const auto& link : links) {
        fs::create_symlink(dir / "outside.txt", link);
    }

    projects.open_project(ctx.root);
    for (const auto& path : leftovers) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const auto& path : kept) {
        EXPECT_EQ(files::read_bytes(path), "用户文件") << path;
    }
    for (const auto& link : links) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
    EXPECT_EQ(files::read_bytes(dir / "outside.txt"), "外部文件");
}

TEST(CrashSafety, OpenPutsACommittedImportCopyInPlace) {
    test::TempDir dir;
    ProjectService projects;
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    files::write_bytes(dir / "n.txt", "第一章\n正文。");
    const ImportResult r = SourceService().import_document(ctx, dir / "n.txt");
    const fs::path original = ctx.root / "source" / "original";
    // Killed after the rows were committed, before the copy was moved to its stored name.
    fs::rename(original / (r.document_id + "_n.txt"), original / (".importing-" + r.document_id));
    projects.open_project(ctx.root);
    EXPECT_EQ(names_in(original), std::vector<std::string>{r.document_id + "_n.txt"});
    EXPECT_EQ(files::read_bytes(original / (r.document_id + "_n.txt")), "第一章\n正文。");
}
