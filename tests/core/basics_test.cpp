#include "core/files.h"
#include "core/ids.h"
#include "core/utc_time.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <set>

using namespace zorvan;

TEST(Ids, PrefixUnderscoreAndTwelveUpperHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = new_id("PRJ");
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.substr(0, 4), "PRJ_");
        for (char c : id.substr(4)) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    // Random (version 4, variant 10) UUIDs, in lower case.
    const std::string uuid = uuid4();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    const std::string hex = uuid4_hex();
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(hex[12], '4');
}

TEST(UtcTime, IsoAndDatabaseFormsRoundTrip) {
    auto t = parse_time("2026-03-04T05:06:07.000890+00:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(iso_utc(*t), "2026-03-04T05:06:07.000890+00:00");
    EXPECT_EQ(db_time(*t), "2026-03-04 05:06:07.000890");
    EXPECT_EQ(parse_time("2026-03-04 05:06:07.000890"), t);
    EXPECT_EQ(iso_utc(*parse_time("2026-03-04T13:06:07+08:00")), "2026-03-04T05:06:07+00:00");
    EXPECT_EQ(iso_utc(*parse_time("2026-03-04T05:06:07Z")), "2026-03-04T05:06:07+00:00");
    EXPECT_FALSE(parse_time("2026-13-04T05:06:07"));
    EXPECT_FALSE(parse_time("yesterday"));
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoSibling) {
    test::TempDir dir;
    auto target = dir / "sub" / "a.json";
    files::atomic_write_json(target, Json::object({{"名", "值"}}));
    files::atomic_write(target, "second");
    EXPECT_EQ(files::read_bytes(target), "second");
    // Read whole, whatever the length against the reading block: empty, one block, more, with NULs.
    for (const std::size_t length : {std::size_t{0}, std::size_t{65536}, std::size_t{200001}}) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(i * 7 % 256);
        }
        files::atomic_write(target, bytes);
        EXPECT_TRUE(files::read_bytes(target) == bytes) << length;
    }
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(Files, JsonLinesAppendAndContainment) {
    test::TempDir dir;
    auto log = dir / "logs" / "x.jsonl";
    files::append_jsonl(log, Json::object({{"a", 1}}));
    files::append_jsonl(log, Json::object({{"b", "中"}}));
    EXPECT_EQ(files::read_bytes(log), "{\"a\": 1}\n{\"b\": \"中\"}\n");
    EXPECT_TRUE(files::is_inside(dir.path(), dir / "logs" / "x.jsonl"));
    EXPECT_FALSE(files::is_inside(dir / "logs", dir / "logs" / ".." / "other"));
    EXPECT_FALSE(files::is_inside(dir / "log", dir / "logs"));
    EXPECT_EQ(files::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(files::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
