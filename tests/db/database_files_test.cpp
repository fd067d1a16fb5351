#include "core/files.h"
#include "core/pictures.h"
#include "db/session.h"
#include "support/test_support.h"

#include <QImage>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvan;

// Every reader and writer of the program leaves a database that SQLite works on in this process alone,
// by whatever name it is handed (its own, a side file, a link, a hard link): what it would read is
// refused, nothing is written, and the locks SQLite holds stay. Other files go through as before.
TEST(DatabaseFiles, NoReaderOrWriterOpensADatabaseInUse) {
    test::TempDir dir;
    const fs::path db = dir / "project.db";
    auto conn = db::make_engine(db).connect();
    conn->exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('第一条')");
    const std::vector<fs::path> locked = {db, dir / "project.db-shm"};
    const int locks = test::posix_locks_held(locked);
    ASSERT_GT(locks, 0);
    const auto size = fs::file_size(db);

    fs::create_symlink(db, dir / "参考图.png");
    fs::create_hard_link(db, dir / "备份.db");
    const std::vector<fs::path> names = {db,
                                         dir / "project.db-wal",
                                         dir / "project.db-shm",
                                         dir / "project.db-journal",
                                         dir / "参考图.png",
                                         dir / "备份.db"};
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> uses = {
        {"read_bytes", [](const fs::path& p) { files::read_bytes(p); }},
        {"read_bytes_capped", [](const fs::path& p) { files::read_bytes_capped(p, 1 << 20, "太大"); }},
        {"sha256_file_hex", [](const fs::path& p) { files::sha256_file_hex(p); }},
        {"atomic_write", [](const fs::path& p) { files::atomic_write(p, "x"); }},
        {"atomic_write_all",
         [](const fs::path& p) {
             files::atomic_write_all({{p, "x"}});
         }},
        {"write_bytes", [](const fs::path& p) { files::write_bytes(p, "x"); }},
        {"append_jsonl", [](const fs::path& p) { files::append_jsonl(p, Json::object()); }},
        {"load_reference", [](const fs::path& p) { pictures::load_reference(p); }},
    };
    for (const fs::path& name : names) {
        EXPECT_TRUE(files::database_in_use(name)) << name;
        for (const auto& [what, use] : uses) {
            EXPECT_THROW(use(name), Error) << what << " " << name;
        }
        EXPECT_FALSE(pictures::load_file(name).checked) << name;
        EXPECT_FALSE(pictures::check_file_header(name)) << name;
        EXPECT_TRUE(pictures::read_preview(name, 64).isNull()) << name;
    }
    EXPECT_EQ(test::posix_locks_held(locked), locks);
    EXPECT_FALSE(fs::exists(dir / "project.db-journal"));
    EXPECT_EQ(fs::file_size(db), size);
    EXPECT_EQ(conn->execAndGet("SELECT text FROM notes").getString(), "第一条");

    // An ordinary file beside it, and a database whose file is gone, are no longer kept away.
    const fs::path other = dir / "笔记.txt";
    files::atomic_write(other, "正文");
    EXPECT_EQ(files::read_bytes(other), "正文");
    conn.reset();
    fs::remove(db);
    EXPECT_FALSE(files::database_in_use(db));
    files::write_bytes(db, "不再是数据库");
    EXPECT_EQ(files::read_bytes(db), "不再是数据库");
}

} // namespace
