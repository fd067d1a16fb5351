/*
 * Tests of the recent-project list, which RecentProjectService keeps in one JSON file. The cases
 * call remember, remove and list_entries in turn and check the order, the limit of eight, the rule
 * of one entry per folder and the treatment of unreadable content. The cases on lost and moved
 * projects create real projects, because their results depend on what is still on disk. Each test
 * has its own temporary folder and service, so no list carries over from one test to the next.
 */
#include "core/files.h"
#include "core/json_text.h"
#include "services/project/recent_project_service.h"
#include "store_fixture.h"

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Nothing is created on disk here, so the list tests can remember folders that do not exist.
ProjectContext context_at(const fs::path& root, const std::string& id) {
    return ProjectContext{id, "项目" + id, root, root / "project.db"};
}

} // namespace

TEST(RecentProjects, NewestFirstAtMostEightOneEntryPerFolder) {
    test::TempDir dir;
    RecentProjectService svc(dir / "user" / "recent_projects.json");
    EXPECT_TRUE(svc.list_entries().empty());
    // Nine folders against a limit of eight: P9 ends up first, and P1 drops out, which leaves P2
    // last.
    for (int i = 1; i <= 9; ++i) {
        svc.remember(context_at(dir / ("P" + std::to_string(i)), "PRJ_" + std::to_string(i)));
    }
    auto entries = svc.list_entries();
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries.front().project_id, "PRJ_9");
    EXPECT_EQ(entries.back().project_id, "PRJ_2"); // the oldest was dropped

    // Remembering again moves to the top; two spellings of one folder are one entry.
    auto again = svc.remember(context_at(fs::path(dir.path().string() + "/./P5/"), "PRJ_5"));
    // The returned root has lost both the "." step and the trailing slash, so it equals the
    // spelling remembered in the loop.
    EXPECT_EQ(again.root, (dir / "P5").string());
    entries = svc.list_entries();
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries.front().project_id, "PRJ_5");
    // The size check alone would miss a duplicate: a second P5 entry could push P2 out and still
    // leave eight.
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.project_id == "PRJ_5"; }),
        1);
    EXPECT_TRUE(entries.front().last_opened_at.ends_with("+00:00"));

    // Written as an array of four members in order, through a ".tmp" sibling that does not stay.
    Json written = json_text::loads(files::read_bytes(svc.path()));
    ASSERT_TRUE(written.is_array());
    std::vector<std::string> names;
    // Member order is part of the check. A type that sorts its keys would give last_opened_at
    // first.
    for (auto it = written[0].begin(); it != written[0].end(); ++it) {
        names.push_back(it.key());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"project_id", "name", "root", "last_opened_at"}));
    // The temporary name replaces the ".json" extension instead of being added after it.
    EXPECT_FALSE(fs::exists(dir / "user" / "recent_projects.tmp"));

    // Joining an empty component adds a trailing separator, so remove must match this spelling to
    // the stored one. With PRJ_5 gone from the top, PRJ_9 leads again and 8 - 1 = 7 remain.
    svc.remove(dir / "P5" / "");
    EXPECT_EQ(svc.list_entries().front().project_id, "PRJ_9");
    EXPECT_EQ(svc.list_entries().size(), 7u);
}

TEST(RecentProjects, BrokenFilesAndItemsAreSkipped) {
    test::TempDir dir;
    const auto file = dir / "recent_projects.json";
    RecentProjectService svc(file);
    // Invalid JSON, a valid object and a valid string all read as an empty list, because the top
    // level has to be an array.
    for (const char* broken : {"{not json", "{\"a\": 1}", "\"text\""}) {
        files::write_bytes(file, broken);
        EXPECT_TRUE(svc.list_entries().empty()) << broken;
    }
    const std::string root = (dir / "A").string();
    // Five items: a bare number, an object whose root is a number, one without a root, and two
    // usable ones for the same folder. The earlier usable one wins, so PRJ_A stays and PRJ_B is
    // dropped, and the trailing slash of PRJ_A's root is gone in the result.
    files::write_bytes(
        file, "[1, {\"project_id\": \"PRJ_X\", \"name\": \"x\", \"root\": 5, \"last_opened_at\": \"t\"}, "
              "{\"project_id\": \"PRJ_Y\", \"name\": \"y\", \"last_opened_at\": \"t\"}, "
              "{\"project_id\": \"PRJ_A\", \"name\": \"a\", \"root\": \"" +
                  root +
                  "/\", \"last_opened_at\": \"t\"}, "
                  "{\"project_id\": \"PRJ_B\", \"name\": \"b\", \"root\": \"" +
                  root + "\", \"last_opened_at\": \"t\"}]");
    auto entries = svc.list_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].project_id, "PRJ_A");
    EXPECT_EQ(entries[0].root, root);

    // A broken list is replaced by the next remember.
    files::write_bytes(file, "garbage");
    svc.remember(context_at(dir / "B", "PRJ_B"));
    EXPECT_EQ(svc.list_entries().size(), 1u);
}

TEST(RecentProjects, LastExistingRootSkipsFoldersThatLostTheirFiles) {
    test::TempDir dir;
    RecentProjectService svc(dir / "recent_projects.json");
    EXPECT_FALSE(svc.last_existing_root());
    auto a = ProjectService().create_project(dir.path(), "A");
    auto b = ProjectService().create_project(dir.path(), "B");
    svc.remember(a);
    svc.remember(b);
    EXPECT_EQ(svc.last_existing_root(), b.root);
    // A remembered folder without its manifest no longer counts, so the search goes on to the next
    // entry, a.
    fs::remove(b.root / "manifest.json");
    EXPECT_EQ(svc.last_existing_root(), a.root);
    // A missing database file rules a folder out just as a missing manifest does, even though a
    // still has its manifest.
    fs::remove(a.db_path);
    EXPECT_FALSE(svc.last_existing_root());
}

// Remembering a project at its new folder drops the entry of the folder it was moved from; a copy that
// still exists at its own folder keeps its entry.
TEST(RecentProjects, AMovedProjectKeepsOneEntry) {
    test::TempDir dir;
    RecentProjectService svc(dir / "recent_projects.json");
    auto a = ProjectService().create_project(dir.path(), "A");
    svc.remember(a);
    fs::create_directories(dir / "copy");
    fs::copy(a.root, dir / "copy" / "A", fs::copy_options::recursive);
    // Both folders exist and hold the same project id, so the id alone must not merge them.
    svc.remember(context_at(dir / "copy" / "A", a.project_id));
    EXPECT_EQ(svc.list_entries().size(), 2u);

    fs::create_directories(dir / "moved");
    // After the rename the old folder is gone. Remembering the new one replaces that entry, so
    // three remembered folders leave two entries, with the copy second.
    fs::rename(a.root, dir / "moved" / "A");
    svc.remember(context_at(dir / "moved" / "A", a.project_id));
    const auto entries = svc.list_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(fs::path(entries[0].root), dir / "moved" / "A");
    EXPECT_EQ(fs::path(entries[1].root), dir / "copy" / "A");
}

TEST(RecentProjects, DefaultFileIsInTheUserFolder) {
    test::TempDir dir;
    // Set before the service is built, so that the default path resolves inside the temporary
    // folder and not in the real user folder.
    test::EnvGuard local("LOCALAPPDATA", dir.path().string());
    RecentProjectService svc;
    EXPECT_EQ(svc.path(), dir / "Pelmora" / "recent_projects.json");
    svc.remember(context_at(dir / "P", "PRJ_P"));
    EXPECT_TRUE(fs::is_regular_file(dir / "Pelmora" / "recent_projects.json"));
}
