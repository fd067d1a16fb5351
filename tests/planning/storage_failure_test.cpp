// A project on a disk that cannot take a write: the step-2 save, the resume step and the opening name the
// trouble in Chinese (read-only folder, full disk, busy database), and nothing half-saved is left.
#include "planning/planning_fixture.h"

#include "core/system_messages.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace zorvan::test {
namespace {

class StorageFailureTest : public PlanningTest {
protected:
    void TearDown() override {
        db::connect_hook_for_tests() = nullptr;
        writable_probe_for_tests() = nullptr;
        set_system_log_sink({});
    }

    // Runs `fn`; the SystemFailure it throws (kind and message), else none.
    static std::optional<std::pair<SystemTrouble, std::string>> failure_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const SystemFailure& e) {
            return std::make_pair(e.kind(), std::string(e.what()));
        }
        return std::nullopt;
    }

    std::vector<std::string> logged;
};

TEST_F(StorageFailureTest, AStepTwoSaveOnAReadOnlyOrFullDiskSaysSoAndKeepsTheStoredRequirement) {
    set_system_log_sink([this](const std::string& line) { logged.push_back(line); });
    const db::Requirement stored = RequirementService().save(ctx, valid_input());
    struct Case {
        const char* name;
        std::function<void(db::Connection&)> disk;
        SystemTrouble kind;
        const char* message_start;
        const char* raw;
    };
    const Case cases[] = {
        {"read-only", [](db::Connection& c) { c.exec("PRAGMA query_only=ON"); }, SystemTrouble::read_only,
         "项目文件夹没有写入权限", "readonly"},
        // The database may not grow by one page: the long request needs overflow pages.
        {"full",
         [](db::Connection& c) {
             c.exec("PRAGMA max_page_count=" + std::to_string(c.execAndGet("PRAGMA page_count").getInt()));
         },
         SystemTrouble::disk_full, "磁盘空间不足", "full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        db::connect_hook_for_tests() = c.disk;
        RequirementInput edited = valid_input();
        edited.raw_request = std::string(200000, 'x');
        const auto failure = failure_of([&] { RequirementService().save(ctx, edited); });
        db::connect_hook_for_tests() = nullptr;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->first, c.kind);
        EXPECT_EQ(failure->second.rfind(c.message_start, 0), 0u) << failure->second;
        EXPECT_EQ(failure->second.find(c.raw), std::string::npos) << failure->second;
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.raw), std::string::npos) << logged[0];
        EXPECT_EQ(RequirementService().get(ctx)->raw_request, stored.raw_request);
    }
}

TEST_F(StorageFailureTest, ABusyDatabaseIsNamedAfterTheBusyTimeout) {
    set_system_log_sink([this](const std::string& line) { logged.push_back(line); });
    auto holder = db::make_engine(ctx.db_path).connect();
    holder->exec("BEGIN IMMEDIATE");
    // No real wait: the timeout the program gives is replaced by none.
    db::connect_hook_for_tests() = [](db::Connection& c) { c.exec("PRAGMA busy_timeout=0"); };
    const auto failure = failure_of([&] { RequirementService().save(ctx, valid_input()); });
    db::connect_hook_for_tests() = nullptr;
    holder->exec("ROLLBACK");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, SystemTrouble::busy);
    EXPECT_EQ(failure->second, trouble_message(SystemTrouble::busy));
}

TEST_F(StorageFailureTest, AReadOnlyFolderIsNamedApartFromAMovedOneWhenOpened) {
    set_system_log_sink([this](const std::string& line) { logged.push_back(line); });
    writable_probe_for_tests() = [this](const std::filesystem::path& folder) -> std::optional<bool> {
        return folder == ctx.root ? std::optional<bool>(false) : std::nullopt;
    };
    const auto opening = failure_of([&] { ProjectService().open_project(ctx.root); });
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->first, SystemTrouble::read_only);
    EXPECT_EQ(opening->second, trouble_message(SystemTrouble::read_only));

    // SQLite reports a database it cannot create its side files for as one it cannot open: in a folder
    // that cannot be written that is a read-only folder, elsewhere it stays what it is.
    const SQLite::Exception cannot_open("unable to open database file", SQLITE_CANTOPEN);
    const auto in_read_only =
        failure_of([&] { db::raise_storage_failure(cannot_open, nullptr, ctx.db_path); });
    ASSERT_TRUE(in_read_only);
    EXPECT_EQ(in_read_only->first, SystemTrouble::read_only);
    writable_probe_for_tests() = nullptr;
    const auto elsewhere = failure_of([&] { db::raise_storage_failure(cannot_open, nullptr, ctx.db_path); });
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->first, SystemTrouble::cannot_open);
    for (const std::string& line : logged) {
        EXPECT_NE(line.find("unable to open database file"), std::string::npos) << line;
    }
    EXPECT_EQ(logged.size(), 2u);
}

// The same on a real small disk, where the system allows mounting one (root on Linux); skipped elsewhere.
TEST(RealDiskFailure, AFullAndThenReadOnlyDiskIsNamedForWhatItIs) {
    TempDir base;
    const std::filesystem::path disk = base / "disk";
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "no small disk can be mounted here";
    }
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    set_system_log_sink([](const std::string&) {});
    const ProjectContext ctx = ProjectService().create_project(disk, "小盘");
    RequirementInput long_request = valid_input();
    long_request.raw_request = std::string(300000, 'x');

    // Full: a filler takes every free byte.
    {
        const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    try {
        RequirementService().save(ctx, long_request);
        ADD_FAILURE() << "saved on a full disk";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.kind(), SystemTrouble::disk_full) << e.what();
    }
    std::filesystem::remove(disk / "filler");
    EXPECT_NO_THROW(RequirementService().save(ctx, valid_input()));

    // Read-only: the same folder seen through a read-only view of the disk (the project's own lock file
    // keeps the disk itself from being remounted).
    const std::filesystem::path view = base / "view";
    std::filesystem::create_directories(view);
    ASSERT_EQ(::mount(disk.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
    const Unmount unmount_view{view};
    ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const std::filesystem::path root = view / ctx.root.filename();
    const ProjectContext read_only{ctx.project_id, ctx.name, root, root / "project.db"};
    EXPECT_FALSE(folder_writable(read_only.root, read_only.db_path));
    try {
        RequirementService().save(read_only, long_request);
        ADD_FAILURE() << "saved on a read-only disk";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.kind(), SystemTrouble::read_only) << e.what();
    }
    try {
        ProjectService().open_project(read_only.root);
        ADD_FAILURE() << "opened on a read-only disk";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.kind(), SystemTrouble::read_only) << e.what();
    }
    set_system_log_sink({});
}

} // namespace
} // namespace zorvan::test
