#include "core/files.h"
#include "core/json_text.h"
#include "services/canvas/infinite_canvas_preference.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using Prefs = InfiniteCanvasPreferenceService;
using test::TempDir;

const char* const REFUSED = "智能画布只允许连接本机 localhost/127.0.0.1 地址。";

struct AddressCase {
    const char* typed;
    const char* expected; // nullptr: refused
};

TEST(CanvasAddressRule, AcceptsOnlyThisMachineAndKeepsWhatWasTyped) {
    const AddressCase cases[] = {
        {"", Prefs::DEFAULT_BASE_URL},
        {"  \t ", Prefs::DEFAULT_BASE_URL},
        {"127.0.0.1:3000/", "http://127.0.0.1:3000"},
        {"localhost:8765", "http://localhost:8765"},
        {"https://localhost:3000", "https://localhost:3000"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"LOCALHOST:8080", "http://LOCALHOST:8080"},
        {"HTTP://127.0.0.1:3000///", "HTTP://127.0.0.1:3000"},
        {"http://127.0.0.1:3000/static/smart-canvas.html?id=c-1&canvas_build=7",
         "http://127.0.0.1:3000/static/smart-canvas.html?id=c-1&canvas_build=7"},
        {"127.0.0.2", nullptr},
        {"192.168.1.20:3000", nullptr},
        {"http://example.com", nullptr},
        {"localhost.example.com:3000", nullptr},
        {"localhostx:3000", nullptr},
        {"ftp://127.0.0.1", nullptr},
        {"user@127.0.0.1:3000", nullptr},
        {"http://user:secret@localhost:3000", nullptr},
        {"127.1", nullptr},
        {"127.0.0.1:3000@x.com", nullptr},
        {"http://0.0.0.0:3000", nullptr},
        {"http://[::2]:3000", nullptr},
        {"http://[::1:3000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.expected) {
            EXPECT_EQ(Prefs::normalize_base_url(c.typed), c.expected);
        } else {
            EXPECT_EQ(test::error_of([&] { Prefs::normalize_base_url(c.typed); }), REFUSED);
        }
    }
}

class CanvasPreferenceFile : public ::testing::Test {
protected:
    TempDir dir;
    ProjectContext context{"P1", "项目", dir.path(), dir.path() / "project.db"};
    fs::path file() const { return dir.path() / "cache" / "infinite_canvas.json"; }
    void write_raw(const std::string& bytes) { files::write_bytes(file(), bytes); }
};

TEST_F(CanvasPreferenceFile, DamagedOrForeignFilesReadAsDefaults) {
    const Json defaults{{"base_url", "http://127.0.0.1:3000"},
                        {"last_push", Json::object()},
                        {"episode_canvases", Json::object()}};
    EXPECT_EQ(Prefs::get(context), defaults); // no file at all
    const std::string foreign[] = {
        "[1, 2, 3]",
        "{\"base_url\": \"http://localhost:4000\",",
        // GB18030, not UTF-8: {"base_url": "http://localhost:4000", "title": "夜探药库"}
        "{\"base_url\": \"http://localhost:4000\", \"title\": \"\xd2\xb9\xcc\xbd\xd2\xa9\xbf\xe2\"}",
    };
    for (const auto& bytes : foreign) {
        write_raw(bytes);
        EXPECT_EQ(Prefs::get(context), defaults) << bytes;
    }
}

TEST_F(CanvasPreferenceFile, CleansEntriesAndRefusedAddress) {
    write_raw(R"({"base_url": "http://10.0.0.5:3000",
                  "last_push": {"1:1": "broken", "1:2": {"canvas_id": "c-2", "title": "t", "pushed_urls": []}, "1:3": [1]},
                  "episode_canvases": [{"canvas_id": "c-1"}],
                  "extra": 1})");
    Json document = Prefs::get(context);
    EXPECT_EQ(document.at("base_url"), "http://127.0.0.1:3000");
    EXPECT_EQ(document.at("last_push").size(), 1u);
    EXPECT_EQ(document.at("last_push").at("1:2").at("canvas_id"), "c-2");
    EXPECT_EQ(document.at("episode_canvases"), Json::object());

    // The next write stores the cleaned document.
    Prefs::remember_episode_canvas(context, 1, "c-1", "板");
    Json stored = json_text::loads(files::read_bytes(file()));
    EXPECT_EQ(stored.at("base_url"), "http://127.0.0.1:3000");
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_FALSE(stored.at("last_push").contains("1:1"));
}

TEST_F(CanvasPreferenceFile, RemembersPushesAndBoardsUnderTheirKeys) {
    Prefs::remember_push(context, 3, 7, "  c-9 ", " 项目｜第3集 ", {"/assets/uploads/1.png", "  ", ""});
    Prefs::remember_episode_canvas(context, 3, " c-9", "项目｜第3集 ");
    Json document = Prefs::get(context);
    EXPECT_EQ(
        document.at("last_push").at("3:7"),
        (Json{{"canvas_id", "c-9"}, {"title", "项目｜第3集"}, {"pushed_urls", {"/assets/uploads/1.png"}}}));
    EXPECT_EQ(document.at("episode_canvases").at("3"),
              (Json{{"canvas_id", "c-9"}, {"title", "项目｜第3集"}}));
    EXPECT_EQ(Prefs::episode_canvas_for(context, 3).at("canvas_id"), "c-9");

    Prefs::remember_push(context, 3, 7, "c-10", "新", {});
    EXPECT_EQ(Prefs::last_push_for(context, 3, 7),
              (Json{{"canvas_id", "c-10"}, {"title", "新"}, {"pushed_urls", Json::array()}}));
    EXPECT_EQ(Prefs::last_push_for(context, 3, 8), Json::object());
    EXPECT_EQ(Prefs::episode_canvas_for(context, 4), Json::object());

    // Pretty UTF-8 with Chinese kept, written whole with no temporary file left behind.
    std::string text = files::read_bytes(file());
    EXPECT_NE(text.find("\n  \"base_url\": \"http://127.0.0.1:3000\""), std::string::npos);
    EXPECT_NE(text.find("项目｜第3集"), std::string::npos);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(CanvasPreferenceFile, BaseUrlIsStoredNormalisedAndARefusalWritesNothing) {
    EXPECT_EQ(Prefs::set_base_url(context, "localhost:4000/").at("base_url"), "http://localhost:4000");
    EXPECT_EQ(Prefs::get(context).at("base_url"), "http://localhost:4000");
    std::string before = files::read_bytes(file());
    EXPECT_EQ(test::error_of([&] { Prefs::set_base_url(context, "http://example.com"); }), REFUSED);
    EXPECT_EQ(files::read_bytes(file()), before);
}

} // namespace
} // namespace zorvan
