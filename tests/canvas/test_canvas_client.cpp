/*
 * Exercises InfiniteCanvasClient from its address check through board lookup, saving and uploading
 * to pulling results back into a folder. Tests on CanvasTest script or fill the fake service, call
 * one client method and compare the requests sent, the board stored or the exact error text. The
 * CanvasPull tests share one board whose nodes are tied together by unit keys, links and history
 * marks, and check which files a pull selects, how it names them and what remains on disk after a
 * failure. The expected file order and numbering depend on the order of the nodes built in SetUp.
 */
#include "canvas_test_helpers.h"

#include "core/json_text.h"

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using test::CanvasTest;
using test::error_of;

const std::string PNG_BYTES = test::picture_bytes("PNG");
// The explicit length keeps the leading zero bytes, at which a plain C string would end. The
// readable "ftyp" after those four bytes is what marks the data as MP4.
const std::string MP4_BYTES = std::string("\0\0\0\x18", 4) + "ftypisom....";

TEST(CanvasClientAddress, RefusedAddressIsACanvasError) {
    try {
        // A private network address is still not this machine. The check runs in the constructor,
        // so no client object ever exists for a refused address.
        InfiniteCanvasClient client("http://192.168.0.8:3000");
        FAIL() << "constructed";
    } catch (const InfiniteCanvasError& e) {
        EXPECT_STREQ(e.what(), "智能画布只允许连接本机 localhost/127.0.0.1 地址。");
    }
}

TEST_F(CanvasTest, ProbeCountsBoardsAndToleratesOddListings) {
    fake.add_board(Json{{"title", "甲"}});
    fake.add_board(Json{{"title", "乙"}});
    Json result = client.probe();
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("base_url"), fake.base_url());
    EXPECT_EQ(result.at("canvas_count"), 2);
    EXPECT_EQ(result.at("canvases").size(), 2u);

    // An object without the list, a list of the wrong type, a top-level array and an empty body
    // are each read as zero boards, not as a failure.
    for (const char* body : {"{}", "{\"canvases\": {\"a\": 1}}", "[1, 2]", ""}) {
        fake.set_reply("GET", "/api/canvases", 200, body);
        Json odd = client.probe();
        EXPECT_EQ(odd.at("canvas_count"), 0) << body;
        EXPECT_EQ(odd.at("canvases"), Json::array()) << body;
    }

    // Every request goes out with the bridge's agent and a closed connection.
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.headers.at("user-agent"), "Pelmora/0.1-canvas-bridge");
    EXPECT_EQ(sent.headers.at("connection"), "close");
}

TEST_F(CanvasTest, ProbeFailureNamesTheAddressAndTheCause) {
    fake.stop();
    std::string message = error_of([&] { client.probe(); });
    std::string head = "没有连上vuda。请先在本机启动vuda，确认浏览器能打开后再试。\n当前地址：" +
                       fake.base_url() + "\n无法访问vuda：";
    // Only the fixed head is compared, because the text after it is the cause of the connection
    // failure and can differ between systems.
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
}

TEST_F(CanvasTest, BoardLookupTreatsMissingAndDeletedAsAbsent) {
    EXPECT_FALSE(client._get_canvas("nope").has_value());
    // A blank id is treated as no id, while the padded id below is trimmed and still finds its
    // board.
    EXPECT_FALSE(client._get_canvas("   ").has_value());
    std::string id = fake.add_board(Json{{"title", "板"}});
    ASSERT_TRUE(client._get_canvas(" " + id + " ").has_value());
    fake.delete_board(id);
    EXPECT_FALSE(client._get_canvas(id).has_value());
    // A deleted board must not come back through its title either.
    EXPECT_FALSE(client._resolve_existing_canvas("", "板").has_value());
}

TEST_F(CanvasTest, ResolveFindsBoardByIdThenByTitleOfSmartBoards) {
    // Carries the wanted title but is not a smart board. It is added first, so a lookup by title
    // alone would pick it.
    fake.add_board(Json{{"title", "第1集"}, {"kind", "plain"}});
    std::string smart = fake.add_board(Json{{"title", " 第1集 "}});
    // The id is unknown, so the title decides; the stored title's surrounding spaces do not
    // prevent the match.
    EXPECT_EQ(client._resolve_existing_canvas("gone", "第1集")->at("id"), smart);
    std::string other = fake.add_board(Json{{"title", "别的"}});
    // An id that exists wins, even though the title given belongs to another board.
    EXPECT_EQ(client._resolve_existing_canvas(other, "第1集")->at("id"), other);
    EXPECT_FALSE(client._resolve_existing_canvas("", "  ").has_value());
    // Passed as the listing to search. Since it is not an array the result is empty, although the
    // fake does hold a board with this title.
    Json not_a_list = Json::object();
    EXPECT_FALSE(client._resolve_existing_canvas("", "第1集", &not_a_list).has_value());
}

TEST_F(CanvasTest, IdsAreEscapedWholeInPathsAndPageAddresses) {
    // The slash is the critical character: unescaped, it would split the id into two path
    // segments. The space becomes %20 in both the path and the page address, not the plus sign of
    // form encoding.
    const std::string id = "ep/1 第一集";
    fake.add_board(Json{{"id", id}, {"title", "板"}});
    ASSERT_TRUE(client._get_canvas(id).has_value());
    EXPECT_EQ(fake.requests().back().target, "/api/canvases/ep%2F1%20%E7%AC%AC%E4%B8%80%E9%9B%86");
    EXPECT_EQ(client.canvas_page_url(id),
              fake.base_url() + "/static/smart-canvas.html?id=ep%2F1%20%E7%AC%AC%E4%B8%80%E9%9B%86");
    EXPECT_EQ(client.canvas_page_url(""), fake.base_url() + "/static/smart-canvas.html?id=");
}

TEST(CanvasHttpMessage, StatusTexts) {
    const std::string long_body(400, 'x');
    struct Case {
        long status;
        std::string body;
        std::string expected;
    } cases[] = {
        {404, "{\"detail\": \"gone\"}", "vuda上找不到这张画布，请重新推送当前单元。"},
        {409, "", "画布正在被网页端保存，请关闭该画布页或稍后再试。"},
        {500, "{\"detail\": \"x\"}", "vuda返回错误（500）：x"},
        {500, "{\"message\": \"坏了\"}", "vuda返回错误（500）：坏了"},
        {502, "  网关错误 \n", "vuda返回错误（502）：网关错误"},
        {500, long_body, "vuda返回错误（500）：" + long_body.substr(0, 300)},
        {400, "[\"a\"]", "vuda返回错误（400）：[\"a\"]"},
    };
    // No server is needed here, as the text is worked out from status and body alone.
    for (const auto& c : cases) {
        EXPECT_EQ(InfiniteCanvasClient::_http_message(c.status, c.body), c.expected) << c.body;
    }
    // The cut counts characters, not bytes.
    std::string chinese;
    for (int i = 0; i < 400; ++i) {
        chinese += "错";
    }
    std::string cut = InfiniteCanvasClient::_http_message(500, chinese);
    // Each of these characters takes three bytes in UTF-8, so 300 characters are 900 of the 1200
    // bytes. A cut at 300 bytes would leave only 100 characters.
    EXPECT_EQ(cut, "vuda返回错误（500）：" + chinese.substr(0, 300 * 3));
}

TEST_F(CanvasTest, ErrorStatusesReachTheCallerAsTheirTexts) {
    fake.set_reply("POST", "/api/canvases", 404, "{}");
    EXPECT_EQ(error_of([&] { client._create_canvas("板"); }), "vuda上找不到这张画布，请重新推送当前单元。");
    fake.set_reply("POST", "/api/canvases", 500, "{\"detail\": \"x\"}");
    EXPECT_EQ(error_of([&] { client._create_canvas("板"); }), "vuda返回错误（500）：x");
    fake.set_reply("POST", "/api/canvases", 500, std::string(400, 'y'), "text/plain");
    EXPECT_EQ(error_of([&] { client._create_canvas("板"); }),
              "vuda返回错误（500）：" + std::string(300, 'y'));
    fake.set_reply("POST", "/api/canvases", 200, "{not json", "text/plain");
    // A 200 reply that does not parse is reported like an unreachable service. Only the start is
    // compared, since the rest describes the parse problem.
    EXPECT_EQ(error_of([&] { client._create_canvas("板"); }).rfind("无法访问vuda：", 0), 0u);
}

TEST_F(CanvasTest, SaveSendsTheWholeBoardAndMapsAStaleBaseToItsOwnText) {
    std::string id = fake.add_board(Json{{"title", "旧标题"}, {"updated_at", 100}, {"viewport", {{"x", 5}}}});
    // This copy is used for two saves, so on the second its updated_at is out of date.
    Json board = client._get_canvas(id).value();
    Json nodes = Json::array({Json{{"id", "n1"}, {"type", "smart-prompt"}}});
    // The empty title makes the client keep the board's own title, as the request body below
    // shows.
    client._save_canvas(id, board, "", nodes, Json::array());
    Json body = json_text::loads(fake.requests_to("PUT", "/api/canvases/").back().body);
    EXPECT_EQ(body.at("title"), "旧标题");
    EXPECT_EQ(body.at("icon"), "sparkles");
    EXPECT_EQ(body.at("viewport"), (Json{{"x", 5}}));
    EXPECT_EQ(body.at("client_id"), "pelmora");
    // Repeats the updated_at of the board that was read. The service compares it with the stored
    // value to notice changes made in between.
    EXPECT_EQ(body.at("base_updated_at"), 100);
    EXPECT_EQ(body.at("nodes"), nodes);
    EXPECT_EQ(stored_board(id).at("nodes"), nodes);

    // The board moved on since `board` was read.
    EXPECT_EQ(error_of([&] { client._save_canvas(id, board, std::string(100, 'T'), nodes, Json::array()); }),
              "保存前画布又发生了变化。为避免覆盖网页端的新改动，本次已中止，请重新推送。");
    fake.set_reply("PUT", "/api/canvases/" + id, 500, "{\"detail\": \"disk full\"}");
    // Reads the board afresh, so the only fault is the scripted 500, which gets the general text
    // and not the one for conflicts.
    EXPECT_EQ(error_of([&] { client._save_canvas(id, stored_board(id), "t", nodes, Json::array()); }),
              "vuda返回错误（500）：disk full");
}

TEST_F(CanvasTest, RedirectsAreNotFollowed) {
    // A second server makes a followed redirect visible: it would show up in this one's request
    // list.
    test::FakeCanvasService elsewhere;
    fake.set_redirect("GET", "/api/canvases", elsewhere.base_url() + "/api/canvases");
    std::string message = error_of([&] { client._resolve_existing_canvas("", "板"); });
    // The redirect status is treated as an error. Nothing follows the colon because no body text
    // was available to quote.
    EXPECT_EQ(message, "vuda返回错误（302）：");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(CanvasTest, UploadSendsOneMultipartFile) {
    // The quote in the name would end the quoted filename in the multipart header, so it is
    // dropped from the name sent.
    fs::path picture = file("a\"b.png", PNG_BYTES);
    Json uploaded = client._upload_file(picture, pictures::load_reference(picture));
    EXPECT_EQ(uploaded.at("kind"), "image");
    auto request = fake.requests_to("POST", "/api/ai/upload").back();
    ASSERT_EQ(request.files.size(), 1u);
    EXPECT_EQ(request.files[0].name, "files");
    EXPECT_EQ(request.files[0].filename, "ab.png");
    EXPECT_EQ(request.files[0].content_type, "image/png");
    EXPECT_EQ(request.files[0].content, PNG_BYTES);
    const std::string type = request.headers.at("content-type");
    const std::string prefix = "multipart/form-data; boundary=----PelmoraCanvas";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    // The fixed prefix is followed by 32 further characters of boundary.
    EXPECT_EQ(type.size(), prefix.size() + 32);
    EXPECT_EQ(fake.file(uploaded.at("url").get<std::string>()), PNG_BYTES);

    // The name and type follow the bytes, not the name's extension.
    for (const auto& [name, sent_name] :
         {std::pair{"照片.JPG", "照片.jpg"}, std::pair{"photo.png", "photo.jpg"}}) {
        // Both names hold JPEG bytes: the upper-case extension is lowered, and the wrong .png is
        // replaced by .jpg.
        fs::path jpeg = file(name, test::picture_bytes("JPEG"));
        client._upload_file(jpeg, pictures::load_reference(jpeg));
        EXPECT_EQ(fake.requests().back().files.at(0).content_type, "image/jpeg");
        EXPECT_EQ(fake.requests().back().files.at(0).filename, sent_name);
    }

    // An entry with an empty url counts as a failed upload. The message quotes the local name,
    // including the quote that was removed for sending.
    fake.set_reply("POST", "/api/ai/upload", 200, R"({"files": [{"url": ""}]})");
    EXPECT_EQ(error_of([&] { client._upload_file(picture, pictures::load_reference(picture)); }),
              "上传参考图失败：a\"b.png");
    // The reply names no kind, so the client fills in "image" itself.
    fake.set_reply("POST", "/api/ai/upload", 200, R"({"files": [{"url": "/u/1.png"}]})");
    EXPECT_EQ(client._upload_file(picture, pictures::load_reference(picture)),
              (Json{{"url", "/u/1.png"}, {"kind", "image"}}));
}

TEST(CanvasResultItems, ImagesOfResultNodesAndUrlsOfMediaNodes) {
    // Mixes the entry forms: a bare address, an object with a name, one without, a number and an
    // empty url. The last two are dropped, leaving three items.
    Json group{{"type", "smart-image"},
               {"title", "出图"},
               {"images",
                {"/output/a.png", Json{{"url", "/output/b.mp4"}, {"name", "b.mp4"}},
                 Json{{"url", "/output/c.png"}}, 7, Json{{"url", ""}}}}};
    auto items = InfiniteCanvasClient::_result_items(group);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].url, "/output/a.png");
    EXPECT_EQ(items[0].name, "出图_1");
    EXPECT_EQ(items[1].name, "b.mp4");
    // Unnamed images are called by the node's title and their place in the list. The second image
    // has its own name but still takes up a place, so this one is _3 and not _2.
    EXPECT_EQ(items[2].name, "出图_3");

    auto video = InfiniteCanvasClient::_result_items(Json{{"type", "video"}, {"url", "/output/v.mp4"}});
    ASSERT_EQ(video.size(), 1u);
    // Without a title the node's type serves as the name.
    EXPECT_EQ(video[0].name, "video");
    // Images on a prompt node are not results, so they are ignored.
    EXPECT_TRUE(
        InfiniteCanvasClient::_result_items(Json{{"type", "smart-prompt"}, {"images", {"/x.png"}}}).empty());
    EXPECT_TRUE(InfiniteCanvasClient::_result_items(Json("not a node")).empty());
}

// A board with units 1:1 and 1:2: unit 1's generate node links to a result node, and a history node
// names that result; unit 2 has a result of its own.
class CanvasPull : public CanvasTest {
protected:
    std::string board_id;

    void SetUp() override {
        // All of these hold the same PNG bytes, even the one named .mp4, which is why it is later
        // saved with a .png extension.
        for (const char* path : {"/assets/uploads/ref.png", "/output/gen.png", "/output/linked.mp4",
                                 "/output/history.png", "/output/other.png"}) {
            fake.put_file(path, PNG_BYTES);
        }
        // Only ref1, gen1 and gen2 carry a unit key, made of episode and unit index. out1 and
        // hist1 have none, so they belong to unit 1:1 only through the link from gen1 and the
        // historyFor mark.
        Json nodes = Json::array({
            Json{{"id", "ref1"},
                 {"type", "smart-image"},
                 {"manga_unit_key", "1:1"},
                 {"manga_ref", "图1"},
                 {"images", {Json{{"url", "/assets/uploads/ref.png"}, {"name", "图1"}}}}},
            Json{{"id", "gen1"},
                 {"type", "smart-image"},
                 {"manga_unit_key", "1:1"},
                 {"title", "第1个｜生成"},
                 {"images", {"/output/gen.png"}}},
            Json{{"id", "out1"}, {"type", "video"}, {"title", "成片"}, {"url", "/output/linked.mp4"}},
            Json{{"id", "hist1"},
                 {"type", "output"},
                 {"historyFor", "out1"},
                 {"images", {"/output/history.png"}}},
            Json{{"id", "gen2"},
                 {"type", "smart-image"},
                 {"manga_unit_key", "1:2"},
                 {"images", {"/output/other.png"}}},
        });
        // The second link is what brings out1 into the scope of unit 1:1.
        Json links =
            Json::array({Json{{"from", "ref1"}, {"to", "gen1"}}, Json{{"from", "gen1"}, {"to", "out1"}}});
        board_id = fake.add_board(Json{{"title", "板"}, {"nodes", nodes}, {"connections", links}});
    }

    // Keeps the order of the pull, which is part of what the tests compare.
    std::vector<std::string> names(const std::vector<fs::path>& saved) {
        std::vector<std::string> out;
        for (const auto& path : saved) {
            out.push_back(path.filename().string());
        }
        return out;
    }
};

TEST_F(CanvasPull, UnitScopeGrowsOverLinksAndHistoryAndSkipsOwnReferences) {
    // The address to skip is padded with spaces and still matches. Of the four nodes in scope ref1
    // drops out, and numbering starts at 01 with the first file kept: gen1 by title and place,
    // out1 by its title, hist1 by its type and place.
    auto saved = client.pull_results(board_id, dir / "out", {" /assets/uploads/ref.png "}, 1, 1);
    EXPECT_EQ(names(saved),
              (std::vector<std::string>{"01_第1个｜生成_1.png", "02_成片.png", "03_output_1.png"}));
    EXPECT_EQ(files::read_bytes(saved[1]), PNG_BYTES);

    // Without unit indices the whole board counts.
    auto all = client.pull_results(board_id, dir / "all", {});
    // Five files: nothing is skipped, so the reference picture and unit 2's result are included.
    EXPECT_EQ(all.size(), 5u);
    // A board with unit keys, but none for this unit: nothing to pull.
    EXPECT_EQ(error_of([&] { client.pull_results(board_id, dir / "none", {}, 1, 9); }),
              "这张画布上还没有新的生成结果。请先在vuda里出图或出视频，再拉回。");
}

// Pulling again into the same folder overwrites nothing pulled before: the same bytes are the file
// already there, other bytes under the same name are saved beside it.
TEST_F(CanvasPull, PullingAgainKeepsWhatWasPulledBefore) {
    const auto first = client.pull_results(board_id, dir / "out", {}, 1, 1);
    // Nothing is skipped here, so the reference picture comes first and the generated picture is
    // at index 1.
    ASSERT_EQ(first.size(), 4u);
    const auto again = client.pull_results(board_id, dir / "out", {}, 1, 1);
    // The very same paths come back, so a repeated pull adds no copies.
    EXPECT_EQ(again, first);
    // The user touched a pulled picture; the canvas still has the original.
    const std::string original = files::read_bytes(first[1]);
    files::write_bytes(first[1], "我改过的图");
    const auto third = client.pull_results(board_id, dir / "out", {}, 1, 1);
    EXPECT_EQ(files::read_bytes(first[1]), "我改过的图");
    ASSERT_EQ(third.size(), 4u);
    // The edited file no longer matches the canvas, so the original is stored under another name
    // in the same folder.
    EXPECT_NE(third[1], first[1]);
    EXPECT_EQ(third[1].parent_path(), first[1].parent_path());
    EXPECT_EQ(files::read_bytes(third[1]), original);
    std::size_t files_in_folder = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "out")) {
        ++files_in_folder;
    }
    // Four files from the first pull plus the one saved beside the edited picture; the second pull
    // added none.
    EXPECT_EQ(files_in_folder, 5u);
}

TEST_F(CanvasPull, BoardWithoutUnitKeysIsPulledWhole) {
    // Once no node has a unit key, the board cannot be divided into units. The request for unit 1
    // then yields all five files, in contrast to a board that has keys but none for the unit asked
    // for.
    fake.edit_board(board_id, [](Json& board) {
        for (auto& node : board["nodes"]) {
            node.erase("manga_unit_key");
        }
    });
    EXPECT_EQ(client.pull_results(board_id, dir / "out", {}, 1, 1).size(), 5u);
}

TEST_F(CanvasPull, EverythingSkippedDownloadsNothing) {
    // These are all the addresses within unit 1:1. Unit 2's picture is left out of the list,
    // because the scope already excludes it.
    std::vector<std::string> skip{"/assets/uploads/ref.png", "/output/gen.png", "/output/linked.mp4",
                                  "/output/history.png"};
    // Clears what was recorded before, so that the count below covers this pull alone.
    fake.clear_requests();
    EXPECT_EQ(error_of([&] { client.pull_results(board_id, dir / "out", skip, 1, 1); }),
              "这张画布上还没有新的生成结果。请先在vuda里出图或出视频，再拉回。");
    EXPECT_EQ(fake.requests().size(), 1u); // the board only
    // The target folder is created only when there is something to download.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(CanvasPull, MissingBoardAndBadReplies) {
    // A blank id means that nothing was pushed yet, which has a different text from an id the
    // service does not know.
    EXPECT_EQ(error_of([&] { client.pull_results("  ", dir / "out"); }),
              "还没有送到过画布，请先推送当前单元。");
    EXPECT_EQ(error_of([&] { client.pull_results("gone", dir / "out"); }),
              "vuda上找不到这张画布，请重新推送当前单元。");
    // The reply is valid JSON, but its canvas is an array and not a board object.
    fake.set_reply("GET", "/api/canvases/" + board_id, 200, R"({"canvas": []})");
    EXPECT_EQ(error_of([&] { client.pull_results(board_id, dir / "out"); }), "vuda没有返回可用的画布内容。");
}

TEST_F(CanvasTest, DownloadNamesFollowTheNameOrTheFirstBytes) {
    const std::string jpeg = test::picture_bytes("JPEG");
    fake.put_file("/output/clip", MP4_BYTES);
    fake.put_file("/output/photo", jpeg);
    fake.put_file("/output/shot", PNG_BYTES);
    fake.put_file("/output/anon", jpeg);
    fake.put_file("/output/still", test::picture_bytes("WEBP"));
    fake.put_file("/output/blob", "??");
    // The length argument keeps the zero bytes inside the literal.
    fake.put_file("/output/gif", std::string("GIF89a\x01\0\x01\0", 10));
    fake.put_remote("https://cdn.example.com/v/9.mp4?sig=1", MP4_BYTES);
    struct Case {
        std::string url, name, expected;
    } cases[] = {
        {"/output/clip", "clip", "01_clip.mp4"},
        {"/output/photo", "photo.JPG", "01_photo.jpg"},
        {"/output/shot", "shot.JPG", "01_shot.png"}, // a picture is named by its real kind
        {"output/anon", "dir/sub/anon", "01_anon.jpg"},
        {"/output/still", "still", "01_still.webp"},
        {"https://cdn.example.com/v/9.mp4?sig=1", "成片 第1集", "01_成片 第1集.mp4"},
    };
    // The index gives the two-digit prefix and the last segment of the name gives the stem, so
    // "dir/sub/anon" becomes 01_anon. The extension comes from the bytes when the name has none or
    // names the wrong picture kind. An address without a leading slash works too.
    for (const auto& c : cases) {
        fs::path saved = client._download_media(c.url, dir.path(), 1, c.name);
        EXPECT_EQ(saved, dir / c.expected) << c.url;
        EXPECT_TRUE(fs::exists(saved));
    }

    // What is named, or begins, as a picture and is none is refused and leaves no file.
    fake.put_file("/output/page", "<html>找不到文件</html>");
    // Three bytes are enough to begin like a JPEG but not to be one. The name has no extension, so
    // the refusal rests on the content.
    fake.put_file("/output/cut", jpeg.substr(0, 3));
    fs::create_directories(dir / "refused");
    EXPECT_EQ(error_of([&] { client._download_media("/output/page", dir / "refused", 1, "page.png"); }),
              "拉回文件失败：“page.png”不是可读取的图片。");
    EXPECT_EQ(error_of([&] { client._download_media("/output/cut", dir / "refused", 2, "cut"); }),
              "拉回文件失败：“cut”不是可读取的图片。");
    // Anything else is kept only as what it is: a GIF as .gif whatever its name, text under no name.
    EXPECT_EQ(client._download_media("/output/gif", dir / "refused", 3, "moving.png"),
              dir / "refused" / "03_moving.gif");
    // Removed so that the emptiness check below sees only what the refused downloads leave behind.
    fs::remove(dir / "refused" / "03_moving.gif");
    // The same unrecognized bytes are refused under a picture name, a bare name and a video name,
    // so an extension alone does not get a file accepted.
    for (const char* name : {"evil.gif", "noext", "clip.mp4"}) {
        EXPECT_EQ(error_of([&] { client._download_media("/output/blob", dir / "refused", 4, name); }),
                  std::string("拉回文件失败：“") + name + "”不是可识别的图片或视频。");
    }
    EXPECT_TRUE(fs::is_empty(dir / "refused"));
    // Local files were fetched after the remote one, yet the remote one is still the last request
    // here, so local paths do not use this endpoint.
    auto remote = fake.requests_to("GET", "/api/download-output").back();
    EXPECT_EQ(remote.params.at("url"), "https://cdn.example.com/v/9.mp4?sig=1");
    EXPECT_EQ(remote.params.at("name"), "成片 第1集");
    EXPECT_EQ(client._download_media("/output/clip", dir.path(), 12, "clip"), dir / "12_clip.mp4");

    // A failed download leaves no partial file behind.
    fs::create_directories(dir / "fail");
    // A missing file gets the general text for status 404, which speaks of the canvas.
    EXPECT_EQ(error_of([&] { client._download_media("/output/missing.png", dir / "fail", 1, "m.png"); }),
              "vuda上找不到这张画布，请重新推送当前单元。");
    EXPECT_TRUE(fs::is_empty(dir / "fail"));
}

// The shared table of files, pulled under their names: pictures are saved as their real kind, a GIF as
// .gif, the rest refused, leaving nothing behind.
TEST_F(CanvasTest, EveryPictureCaseIsPulledAsWhatItIs) {
    fs::create_directories(dir / "cases");
    for (const test::PictureCase& c : test::picture_cases()) {
        // Every case reuses one address, so each round replaces the bytes of the round before.
        fake.put_file("/output/case", c.bytes);
        const fs::path stem = fs::path(c.name).stem();
        std::string result;
        try {
            result = client._download_media("/output/case", dir / "cases", 1, c.name).filename().string();
            // Removing the saved file lets the check at the end of the round expect an empty
            // folder for accepted and refused cases alike.
            fs::remove(dir / "cases" / result);
        } catch (const InfiniteCanvasError& error) {
            // The error text goes into the same variable as the file name, so a single comparison
            // covers both outcomes.
            result = error.what();
        }
        std::string expected;
        // The order matters: a GIF has no stored extension in the table, yet a pull keeps it, so
        // it must be recognized before the refusals. Pictures that are too large quote the shared
        // refusal text, and the rest are reported as unreadable.
        if (!c.stored_extension.empty()) {
            expected = "01_" + stem.string() + c.stored_extension;
        } else if (c.bytes.rfind("GIF89a", 0) == 0) {
            expected = "01_" + stem.string() + ".gif";
        } else if (c.refusal.find("太大") != std::string::npos) {
            expected = "拉回文件失败：" + test::refusal_for(c, c.name);
        } else {
            expected = "拉回文件失败：“" + c.name + "”不是可读取的图片。";
        }
        EXPECT_EQ(result, expected) << c.label;
        EXPECT_TRUE(fs::is_empty(dir / "cases")) << c.label;
    }
}

// A pull that fails on one file keeps none of the others, and says so; the files of an earlier pull stay.
TEST_F(CanvasPull, APullThatFailsPartWayKeepsNothing) {
    // Replaces the last of the three files pulled once the reference is skipped, so the failure
    // comes after the files before it in the order.
    fake.put_file("/output/history.png", "这是一段文字。");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // Stands for a file from an earlier pull, which the cleanup must not touch.
    files::write_bytes(out / "earlier.png", PNG_BYTES);
    // The text is that of a failed single download plus a sentence saying that nothing from this
    // pull was saved.
    EXPECT_EQ(error_of([&] { client.pull_results(board_id, out, {" /assets/uploads/ref.png "}, 1, 1); }),
              "拉回文件失败：“output_1”不是可识别的图片或视频。本次拉回没有保存任何文件。");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"earlier.png"});
}

} // namespace
} // namespace zorvan
