/*
 * Checks how library and system failures become messages for the user. An exception is classified
 * into a SystemTrouble kind and worded in Chinese, while its own text goes to the log, which
 * CapturedLog collects through a global sink. The project's own errors must pass through unchanged
 * and unlogged. The last tests force file write errors and a writable answer through global test
 * hooks, which have to be reset so that they do not reach later tests.
 */
#include "core/files.h"
#include "core/system_messages.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace zorvan {
namespace {

namespace fs = std::filesystem;

// Catches what the translator logs, and puts the log back afterwards.
class CapturedLog {
public:
    CapturedLog() {
        // The sink keeps a pointer to this object, so the object must stay where it was built.
        // Only one should be alive at a time, since a second would take over the sink.
        set_system_log_sink([this](const std::string& line) { lines.push_back(line); });
    }
    // The sink is cleared before the members are destroyed, so no late line can reach a vector
    // that is gone.
    ~CapturedLog() { set_system_log_sink({}); }
    std::string all() const {
        std::string out;
        for (const std::string& line : lines) {
            out += line + "\n";
        }
        return out;
    }
    std::vector<std::string> lines;
};

struct FailureCase {
    const char* name;
    // Held as a function so that the throw happens inside the test's own try block and not while
    // the table is built.
    std::function<void()> raise;
    SystemTrouble kind;
    const char* message_start; // what the user reads first
    const char* raw;           // the library's own text: in the log, never in the message
};

void fail_fs(int err) {
    throw fs::filesystem_error("fs op failed", fs::path("/p/project.db"),
                               std::error_code(err, std::generic_category()));
}

TEST(SystemMessages, EachFailureIsNamedInChineseAndItsOwnTextGoesToTheLog) {
    // Extended SQLite codes carry the primary code in their low byte: SQLITE_READONLY_DBMOVED is
    // 1032, and 1032 & 0xFF is 8, SQLITE_READONLY. Such a code must get the same kind as its
    // primary one. Different causes may also share a kind, as a used-up quota counts as a full
    // disk.
    const std::vector<FailureCase> cases = {
        {"sqlite full", [] { throw SQLite::Exception("database or disk is full", SQLITE_FULL); },
         SystemTrouble::disk_full, "磁盘空间不足", "database or disk is full"},
        {"sqlite read-only",
         [] { throw SQLite::Exception("attempt to write a readonly database", SQLITE_READONLY); },
         SystemTrouble::read_only, "项目文件夹没有写入权限", "attempt to write a readonly database"},
        {"sqlite read-only extended",
         [] { throw SQLite::Exception("readonly database moved", SQLITE_READONLY_DBMOVED); },
         SystemTrouble::read_only, "项目文件夹没有写入权限", "readonly database moved"},
        {"sqlite cannot open",
         [] { throw SQLite::Exception("unable to open database file", SQLITE_CANTOPEN); },
         SystemTrouble::cannot_open, "无法打开项目文件", "unable to open database file"},
        {"sqlite busy", [] { throw SQLite::Exception("database is locked", SQLITE_BUSY); },
         SystemTrouble::busy, "项目数据库正被其他程序或任务占用", "database is locked"},
        {"sqlite io error", [] { throw SQLite::Exception("disk I/O error", SQLITE_IOERR_WRITE); },
         SystemTrouble::io_error, "磁盘读写出错", "disk I/O error"},
        {"sqlite corrupt",
         [] { throw SQLite::Exception("database disk image is malformed", SQLITE_CORRUPT); },
         SystemTrouble::corrupt, "项目数据库文件已损坏", "database disk image is malformed"},
        {"filesystem no space", [] { fail_fs(ENOSPC); }, SystemTrouble::disk_full, "磁盘空间不足",
         "fs op failed"},
        {"filesystem read-only fs", [] { fail_fs(EROFS); }, SystemTrouble::read_only,
         "项目文件夹没有写入权限", "fs op failed"},
        {"filesystem access denied", [] { fail_fs(EACCES); }, SystemTrouble::read_only,
         "项目文件夹没有写入权限", "fs op failed"},
        {"filesystem io", [] { fail_fs(EIO); }, SystemTrouble::io_error, "磁盘读写出错", "fs op failed"},
        {"system error quota",
         [] { throw std::system_error(std::error_code(EDQUOT, std::system_category()), "quota write"); },
         SystemTrouble::disk_full, "磁盘空间不足", "quota write"},
        {"other library failure", [] { throw std::out_of_range("vector::_M_range_check"); },
         SystemTrouble::other, "发生了意外错误", "vector::_M_range_check"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case: several cases share the text "fs op failed", and a line left by
        // an earlier one would satisfy a later check.
        CapturedLog log;
        std::exception_ptr caught;
        try {
            c.raise();
        } catch (...) {
            caught = std::current_exception();
        }
        // Rethrowing an empty exception_ptr is undefined, so a case that did not throw has to end
        // the test here.
        ASSERT_TRUE(caught);
        try {
            std::rethrow_exception(caught);
        } catch (const std::exception& e) {
            EXPECT_EQ(classify_failure(e), c.kind);
            const std::string message = user_message(e);
            // rfind with position 0 can only match at the very start, so this is a starts-with
            // test that does not search the whole message.
            EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
            EXPECT_EQ(message.find(c.raw), std::string::npos) << message;
        }
        // Checked before the exception_ptr overload is called, so the line must come from the
        // calls made on the exception itself.
        EXPECT_NE(log.all().find(c.raw), std::string::npos) << log.all();
        EXPECT_EQ(user_message(caught).rfind(c.message_start, 0), 0u);
    }
}

TEST(SystemMessages, OwnErrorsPassUnchangedAndUnloggedAndForeignThrowsAreUnknown) {
    CapturedLog log;
    EXPECT_EQ(user_message(ValueError("需求无效。")), "需求无效。");
    const SystemFailure failure(SystemTrouble::read_only, "写入文件失败：a.txt");
    EXPECT_EQ(user_message(failure), "写入文件失败：a.txt");
    EXPECT_EQ(classify_failure(failure), SystemTrouble::read_only);
    EXPECT_EQ(classify_failure(RuntimeError("x")), SystemTrouble::none);
    // Placed before the foreign throw, so that it speaks for the project's own errors alone.
    EXPECT_TRUE(log.lines.empty());
    // An int has no what() and is no std::exception, so it can only be handed over as an
    // exception_ptr.
    EXPECT_EQ(user_message(std::make_exception_ptr(42)), "未知错误");
}

TEST(SystemMessages, AFullDiskSaysHowMuchTheOperationNeedsWhereKnown) {
    // 12 MB and 512 KB are 13,107,200 bytes, and divided by 1,048,576 that is 12.5.
    EXPECT_EQ(trouble_message(SystemTrouble::disk_full, 12 * 1024 * 1024 + 512 * 1024),
              "磁盘空间不足：本次操作约需 12.5 MB 的可用空间。请清理项目所在磁盘后重试。");
    // Small sizes are rounded up, so a need of 100 bytes is never shown as 0 KB.
    EXPECT_EQ(size_text(100), "1 KB");
    // The ull suffix matters: 3,221,225,472 does not fit in a 32-bit int.
    EXPECT_EQ(size_text(3ull * 1024 * 1024 * 1024), "3.0 GB");
    EXPECT_EQ(trouble_message(SystemTrouble::disk_full).find("约需"), std::string::npos);
}

TEST(SystemMessages, AFailedFileWriteIsNamedForItsKindAndLeavesNothing) {
    const fs::path dir = files::make_private_temp_dir();
    CapturedLog log;
    struct Case {
        int err;
        SystemTrouble kind;
        const char* phrase;
    };
    for (const Case& c : {Case{ENOSPC, SystemTrouble::disk_full, "磁盘空间不足：本次操作约需 4 KB"},
                          Case{EROFS, SystemTrouble::read_only, "项目文件夹没有写入权限"},
                          Case{EIO, SystemTrouble::io_error, "磁盘读写出错"}}) {
        // The hook's result stands in for the errno of the write. The 4000 bytes written below are
        // 3.9 KB, shown as 4 KB in the full-disk message.
        files::write_error_hook_for_tests() = [&](const fs::path&) { return c.err; };
        try {
            files::atomic_write(dir / "a.txt", std::string(4000, 'x'));
            ADD_FAILURE() << "the write should fail";
        } catch (const SystemFailure& e) {
            EXPECT_EQ(e.kind(), c.kind);
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("写入文件失败：", 0), 0u) << message;
            EXPECT_NE(message.find(c.phrase), std::string::npos) << message;
            // The error is already worded for the user, so translating it again must not alter it.
            EXPECT_EQ(user_message(e), message);
        }
        // The hook refers to this turn's c, so it must not outlive the turn.
        files::write_error_hook_for_tests() = nullptr;
        // A failed atomic write must leave neither the target nor a temporary file behind.
        EXPECT_TRUE(fs::is_empty(dir));
    }
    EXPECT_NE(log.all().find("No space left on device"), std::string::npos);
    fs::remove_all(dir);
}

TEST(SystemMessages, FolderWritableAnswersFromTheProbeOrTheSystem) {
    const fs::path dir = files::make_private_temp_dir();
    EXPECT_TRUE(folder_writable(dir));
    EXPECT_FALSE(folder_writable(dir / "missing"));
    // The probe overrides the answer for this one folder; an empty optional hands the question
    // back to the system. The real answer is taken before the probe is installed, so the change
    // from true to false comes from the probe.
    writable_probe_for_tests() = [&](const fs::path& folder) -> std::optional<bool> {
        return folder == dir ? std::optional<bool>(false) : std::nullopt;
    };
    EXPECT_FALSE(folder_writable(dir));
    writable_probe_for_tests() = nullptr;
    fs::remove_all(dir);
}

} // namespace
} // namespace zorvan
