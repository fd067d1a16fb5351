// One project, one writer: a project open in another live process is refused without touching its running
// work, and is taken over once that process is gone. And what a killed backup leaves is cleared.

#include "core/files.h"
#include "core/text.h"
#include "platform/process.h"
#include "services/project/project_lock.h"
#include "services/project/project_manifest.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"
#include "services/project_opening.h"
#include "store_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zorvan;
namespace fs = std::filesystem;

namespace lock_test {

constexpr const char* SECOND_COPY_ROOT = "ZORVAN_TEST_LOCK_ROOT";
constexpr const char* SECOND_COPY_RESULT = "ZORVAN_TEST_LOCK_RESULT";

// A forked child that runs `fn`, reports back over a pipe and then lives until the test kills it (or
// ends, which closes the pipe it waits on).
class LiveChild {
public:
    explicit LiveChild(const std::function<void()>& fn) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            char ok = '1';
            try {
                fn();
            } catch (...) {
                ok = '0';
            }
            [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
            char byte = 0;
            while (::read(hold[0], &byte, 1) != 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = '0';
        ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~LiveChild() { kill(); }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Ends the child at once, as a crash would, and waits until it is gone.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

std::string project_id_of(const fs::path& root) {
    return ProjectManifest::read(root)["project_id"].get<std::string>();
}

db::CoreRun add_running_core_run(const ProjectContext& ctx) {
    db::CoreRun run;
    run.id = new_id("RUN");
    run.project_id = ctx.project_id;
    run.dossier_id = StoryDossierService().get(ctx).id;
    run.core_type = "STORYBOARD";
    run.rule_pack_id = "doubao_storyboard_10s";
    run.rule_pack_version = "1";
    run.input_payload_json = "{}";
    run.status = "RUNNING";
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) { db::insert(c, run); });
    return run;
}

std::string core_run_status(const ProjectContext& ctx, const std::string& id) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::get_by_id<db::CoreRun>(c, id)->status;
    });
}

std::string task_status(const ProjectContext& ctx, const std::string& id) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        return db::get_by_id<db::WorkflowTask>(c, id)->status;
    });
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A pid that belonged to a process now gone.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace lock_test

using namespace lock_test;

TEST(ProjectLock, AProjectOpenInALiveProcessIsRefusedAndItsRunningWorkKept) {
    test::TempDir dir;
    const fs::path root = dir / "漫剧甲";
    // Made by a process that has ended, so that this test process holds no lock on it.
    ASSERT_EQ(test::run_in_child([&] { ProjectService().create_project(dir.path(), "漫剧甲"); }), 0);
    const std::string task_path = (dir / "task-id").string();
    const std::string run_path = (dir / "run-id").string();

    LiveChild first([&] {
        const ProjectContext ctx = make_project_service().open_project(root);
        WorkflowTaskService tasks;
        const auto task = tasks.create(ctx, "SCRIPT_GENERATION", "剧本批量生成");
        tasks.start(ctx, task.id);
        files::write_bytes(task_path, task.id);
        files::write_bytes(run_path, add_running_core_run(ctx).id);
    });
    ASSERT_TRUE(first.ready());
    const ProjectContext ctx{project_id_of(root), "漫剧甲", root, root / "project.db"};
    const std::string task_id = files::read_bytes(task_path);
    const std::string run_id = files::read_bytes(run_path);
    EXPECT_EQ(text::trim(files::read_bytes(root / PROJECT_LOCK_FILE_NAME)), std::to_string(first.pid()));

    for (int attempt = 0; attempt < 2; ++attempt) { // refusing leaves nothing that refuses differently
        try {
            make_project_service().open_project(root);
            ADD_FAILURE() << "the second opening was not refused";
        } catch (const ProjectInUseError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(text::contains(message, "该项目正在另一个窗口中打开：漫剧甲")) << message;
            EXPECT_TRUE(text::contains(message, std::to_string(first.pid()))) << message;
            EXPECT_EQ(e.holder_pid(), first.pid());
        }
    }
    EXPECT_EQ(task_status(ctx, task_id), "RUNNING");
    EXPECT_EQ(core_run_status(ctx, run_id), "RUNNING");

    // The holder dies without a word: its lock goes with it and the crashed run is recovered as ever.
    first.kill();
    EXPECT_EQ(make_project_service().open_project(root).project_id, ctx.project_id);
    EXPECT_EQ(task_status(ctx, task_id), "RECOVERABLE");
    EXPECT_EQ(core_run_status(ctx, run_id), "FAILED");
    EXPECT_EQ(text::trim(files::read_bytes(root / PROJECT_LOCK_FILE_NAME)), std::to_string(::getpid()));

    // Now this process holds it: opening again here is no conflict.
    EXPECT_NO_THROW(make_project_service().open_project(root));
}

// The second copy: this test binary started again, trying to open the project named in its environment.
TEST(ProjectLockSecondCopy, TriesToOpen) {
    const char* root = std::getenv(SECOND_COPY_ROOT);
    const char* result = std::getenv(SECOND_COPY_RESULT);
    if (root == nullptr || result == nullptr) {
        GTEST_SKIP() << "runs only as the second copy of ProjectLock";
    }
    std::string outcome = "opened";
    try {
        make_project_service().open_project(root);
    } catch (const ProjectInUseError& e) {
        outcome = "refused " + std::to_string(e.holder_pid());
    } catch (const std::exception& e) {
        outcome = std::string("failed ") + e.what();
    }
    files::write_bytes(result, outcome);
}

TEST(ProjectLock, ANewProjectIsHeldByTheProcessThatMadeIt) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "新项目");
    EXPECT_EQ(text::trim(files::read_bytes(ctx.root / PROJECT_LOCK_FILE_NAME)), std::to_string(::getpid()));
    WorkflowTaskService tasks;
    const auto task = tasks.create(ctx, "STORYBOARD_GENERATION", "分镜生成");
    tasks.start(ctx, task.id);

    process::SpawnOptions options;
    options.env[SECOND_COPY_ROOT] = ctx.root.string();
    options.env[SECOND_COPY_RESULT] = (dir / "result").string();
    options.discard_output = true;
    const pid_t copy = process::spawn_detached("/proc/self/exe",
                                               {"--gtest_filter=ProjectLockSecondCopy.TriesToOpen"}, options);
    ASSERT_GT(copy, 0);
    int status = 0;
    while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(files::read_bytes(dir / "result"), "refused " + std::to_string(::getpid()));
    EXPECT_EQ(task_status(ctx, task.id), "RUNNING");
}

// A backup killed mid-copy leaves "<backup>.part-<pid>-<hex>" and SQLite's journal beside it.
TEST(BackupLeftovers, APartOfAKilledBackupIsGoneAfterTheNextOpening) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    // Enough rows that one copy takes long enough to be caught half-way.
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::execute(c, "CREATE TABLE ballast (body TEXT)");
        for (int i = 0; i < 400; ++i) {
            db::execute(c, "INSERT INTO ballast (body) VALUES (?)",
                        std::string(16000, static_cast<char>('a' + i % 26)));
        }
    });
    const fs::path backups = ctx.root / "backups";
    const auto parts_in = [&] {
        std::vector<std::string> parts;
        for (const auto& name : entries_of(backups)) {
            if (text::contains(name, ".part-")) {
                parts.push_back(name);
            }
        }
        return parts;
    };

    bool caught = false;
    for (int round = 0; round < 20 && !caught; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) {
                ProjectService().backup_database(ctx.root, "before_scheme_change");
            }
        }
        ASSERT_GT(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            if (!parts_in().empty()) {
                ::kill(child, SIGSTOP); // the part may have been renamed since: look again, stopped
                caught = !parts_in().empty();
                if (!caught) {
                    ::kill(child, SIGCONT);
                }
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(caught) << "no backup was caught half-way";
    const std::vector<std::string> left = parts_in();
    ASSERT_FALSE(left.empty());

    make_project_service().open_project(ctx.root);
    EXPECT_TRUE(parts_in().empty()) << left.front();
    for (const auto& name : entries_of(backups)) {
        EXPECT_TRUE(text::ends_with(name, ".db")) << name;
    }
}

// Which parts a backup or an opening clears: only those whose writer is gone.
TEST(BackupLeftovers, OnlyPartsOfGoneWritersAreCleared) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    const fs::path backups = ctx.root / "backups";
    const std::string base = "project_20250102_030405_before_scheme_change.db.part-";
    const std::string dead = std::to_string(dead_pid());
    const std::string own = std::to_string(::getpid());
    // A part an earlier version is still writing: SQLite holds a lock on it from another process.
    const std::string written_legacy = base + "0badc0de";
    files::write_bytes(backups / written_legacy, "x");
    LiveChild writer([&] {
        const int fd = ::open((backups / written_legacy).c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
            throw std::runtime_error("no lock");
        }
    });
    ASSERT_TRUE(writer.ready());
    const std::string live = std::to_string(writer.pid());

    struct Case {
        std::string name;
        bool cleared;
    };
    const std::vector<Case> cases = {
        {base + dead + "-1a2b3c4d", true},
        {base + dead + "-1a2b3c4d-journal", true},
        {base + dead + "-5e6f7a8b-wal", true},
        {base + dead + "-9c0d1e2f-journal", true}, // a journal whose part is already gone
        {base + "3f2e1d0c", true},                 // an earlier version's part, locked by no one
        {base + "3f2e1d0c-journal", true},
        {base + live + "-1a2b3c4d", false}, // a live process is still writing these
        {base + live + "-1a2b3c4d-journal", false},
        {base + own + "-1a2b3c4d", false},
        {written_legacy, false},
        {written_legacy + "-journal", false},
        {"project_20250102_030405_before_scheme_change.db", false},
        {"notes.part-" + dead + "-1a2b3c4d", false}, // not a backup
    };
    for (const char* trigger : {"backup", "opening"}) {
        for (const auto& c : cases) {
            files::write_bytes(backups / c.name, "x");
        }
        if (std::string(trigger) == "backup") {
            ProjectService().backup_database(ctx.root, "before_rule_draft");
        } else {
            make_project_service().open_project(ctx.root);
        }
        for (const auto& c : cases) {
            EXPECT_EQ(fs::exists(backups / c.name), !c.cleared) << trigger << ": " << c.name;
        }
    }
}
