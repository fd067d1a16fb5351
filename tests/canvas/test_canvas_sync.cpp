/*
 * Checks how storyboard units are laid out, compared and synchronised with canvas boards, run
 * against a fake canvas service. The plain tests call the client's static helpers for durations,
 * unit graphs and snapshots. The fixture tests write picture files, push units to a board, edit
 * the stored board or the files, then inspect or push again. Inspection yields a status, reasons
 * and a state token per unit; the push takes decisions and those tokens back. The request log of
 * the fake then shows whether uploads or saves took place.
 */
#include "canvas_test_helpers.h"

#include "core/json_text.h"

namespace zorvan {
namespace {

namespace fs = std::filesystem;
using test::CanvasRequest;
using test::CanvasTest;
using test::error_of;
using test::FakeCanvasService;

// These three texts must match the client's wording character for character. The client lists them
// in this order, prompt, references, generator, and the tests compare whole vectors, so order
// matters as well as content.
const char* const PROMPT_REASON = "提示词或提示词连线已修改";
const char* const REFERENCES_REASON = "参考图、顺序、标签或连线已修改";
const char* const GENERATOR_REASON = "分镜标题、时长或生成节点已修改";

std::vector<std::string> reasons_of(const Json& item) {
    // at() throws when the field is absent, so an item must carry a reasons array even when
    // nothing changed.
    return item.at("reasons").get<std::vector<std::string>>();
}

TEST(CanvasUnitDuration, RoundsToTheRuleDurations) {
    // Fractions are cut before the nearest of 10, 15 and 30 is chosen. 12.9 counts as 12 and gives
    // 10, and 22.7 counts as 22 and gives 15 although 30 is nearer to 22.7. Numeric text such as
    // "15" is accepted, while other text and null fall back to 10.
    const std::pair<Json, int> cases[] = {
        {12, 10}, {13, 15}, {22, 15}, {23, 30},   {0, 10},    {"不是数字", 10}, {45, 30},   {10, 10},
        {15, 15}, {30, 30}, {-5, 10}, {12.9, 10}, {"15", 15}, {nullptr, 10},    {22.7, 15}, {true, 10},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(InfiniteCanvasClient::_unit_duration(value), expected) << value.dump();
    }
}

TEST(CanvasUnitGraph, LayoutOfUnitOneWithTwoReferences) {
    // The second reference has a blank label and a blank kind to exercise the fallbacks: its title
    // takes the file name and its kind becomes "image".
    Json uploaded =
        Json::array({Json{{"label", "图1｜林晚"}, {"name", "a.png"}, {"url", "/u/a.png"}, {"kind", "image"}},
                     Json{{"label", ""}, {"name", "b.png"}, {"url", "/u/b.png"}, {"kind", ""}}});
    // Prompt, project id and project name are padded with spaces because the builder must trim all
    // three. The numbers are episode 2 and unit 1; leaving out the duration gives 10 seconds.
    auto [nodes, links] =
        InfiniteCanvasClient::build_scoped_unit_graph(" 提示词 ", uploaded, 2, 1, " P1 ", " 项目 ");
    ASSERT_EQ(nodes.size(), 4u);
    // The init-capture gives the lambda a real variable to refer to, since C++17 does not let a
    // lambda capture a structured binding by name.
    auto at = [&nodes = nodes](std::size_t i) {
        return std::make_pair(nodes[i].at("x").get<int>(), nodes[i].at("y").get<int>());
    };
    // Nodes come in a fixed order: the references, then the prompt, then the generate node.
    // References stand 284 apart (80 to 364), the prompt lies 384 below their row (80 to 464), and
    // the generate node 280 below the prompt (464 to 744).
    EXPECT_EQ(at(0), std::make_pair(80, 80));
    EXPECT_EQ(at(1), std::make_pair(364, 80));
    EXPECT_EQ(at(2), std::make_pair(80, 464));
    EXPECT_EQ(at(3), std::make_pair(80, 744));
    EXPECT_EQ(nodes[2].at("w"), 620);
    EXPECT_EQ(nodes[2].at("h"), 220);
    EXPECT_EQ(nodes[2].at("text"), "提示词");
    EXPECT_EQ(nodes[2].at("title"), "第1个10秒单元｜分镜词");
    EXPECT_EQ(nodes[1].at("title"), "第1个10秒单元｜b.png");
    EXPECT_EQ(nodes[1].at("images"),
              Json::array({Json{{"url", "/u/b.png"}, {"name", "b.png"}, {"kind", "image"}}}));
    // The reference index counts from 0, so the second reference has index 1 although labels shown
    // to users start at 图1.
    EXPECT_EQ(nodes[1].at("manga_ref_index"), 1);
    const Json& generate = nodes[3];
    EXPECT_EQ(generate.at("title"), "第1个10秒单元｜在此生图或生视频");
    EXPECT_EQ(generate.at("manga_slot"), "generate");
    EXPECT_EQ(generate.at("runSettings").at("videoDuration"), 10);
    EXPECT_EQ(generate.at("runSettings").at("videoResolution"), "720p");
    EXPECT_EQ(generate.at("images"), Json::array());
    for (const auto& node : nodes) {
        EXPECT_EQ(node.at("source"), "pelmora");
        EXPECT_EQ(node.at("manga_project_id"), "P1");
        EXPECT_EQ(node.at("manga_project_name"), "项目");
        // The key is the episode index, a colon and the unit index. The later tests use it to find
        // a unit's nodes and to index decisions and tokens.
        EXPECT_EQ(node.at("manga_unit_key"), "2:1");
        EXPECT_EQ(node.at("manga_episode_index"), 2);
        // One timestamp serves the whole graph, so nodes built together cannot differ in
        // created_at.
        EXPECT_EQ(node.at("created_at"), nodes[0].at("created_at"));
    }
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the rest of the id is generated and not checked.
    EXPECT_EQ(nodes[2].at("id").get<std::string>().rfind("prompt_", 0), 0u);
    // Prompt to generate first, then every reference in order.
    ASSERT_EQ(links.size(), 3u);
    // This link is compared whole, so an additional field on it would fail the test. For the
    // reference links only the source is checked, which pins their order.
    EXPECT_EQ(links[0], (Json{{"from", nodes[2].at("id")}, {"to", generate.at("id")}, {"kind", "flow"}}));
    EXPECT_EQ(links[1].at("from"), nodes[0].at("id"));
    EXPECT_EQ(links[2].at("from"), nodes[1].at("id"));
}

TEST(CanvasUnitGraph, LayoutOfUnitFourWithFourReferencesAndTitles) {
    Json uploaded = Json::array();
    for (int i = 1; i <= 4; ++i) {
        uploaded.push_back(Json{{"label", "图" + std::to_string(i)}, {"url", "/u/" + std::to_string(i)}});
    }
    auto [nodes, links] =
        InfiniteCanvasClient::build_scoped_unit_graph("p", uploaded, 1, 4, "P1", "项目", 10);
    // Unit 4 falls in the second column and second row: x is 80 + 940 = 1020 and y is 80 + 1500 =
    // 1580.
    EXPECT_EQ(nodes[0].at("x"), 1020);
    EXPECT_EQ(nodes[0].at("y"), 1580);
    // A row holds three references, so the fourth wraps back to the first x and moves down 384,
    // from 1580 to 1964.
    EXPECT_EQ(nodes[3].at("x"), 1020);
    EXPECT_EQ(nodes[3].at("y"), 1964);
    // Two reference rows push the prompt down by 2 × 384, from 1580 to 2348, and the generate node
    // follows 280 lower at 2628. The widths grow from the 620 seen with two references to 828 with
    // a full row of three.
    EXPECT_EQ(nodes[4].at("y"), 2348);
    EXPECT_EQ(nodes[4].at("w"), 828);
    EXPECT_EQ(nodes[5].at("y"), 2628);
    EXPECT_EQ(nodes[5].at("w"), 828);

    Json one = Json::array({Json{{"label", "图1｜林晚"}, {"url", "/u/1"}}});
    auto [titled, unused] =
        InfiniteCanvasClient::build_scoped_unit_graph("p", one, 1, 3, "P1", "项目", 15, " 夜探药库 ");
    // The unit title is trimmed and set between the unit prefix and the node's own label. With a
    // single reference the prompt is node 1 and the generate node is node 2.
    EXPECT_EQ(titled[0].at("title"), "第3个15秒单元｜夜探药库｜图1｜林晚");
    EXPECT_EQ(titled[2].at("title"), "第3个15秒单元｜夜探药库｜在此生图或生视频");
    EXPECT_EQ(titled[2].at("manga_duration"), 15);
}

TEST(CanvasSnapshots, CompareByValueWhateverTheKeyOrder) {
    Json a =
        json_text::loads(R"({"prompt": {"present": true, "title": "t"}, "references": [{"x": 1, "y": 2}]})");
    // Besides the swapped keys at both levels, x is 1.0 here and 1 above, so integer and floating
    // numbers of equal value must count as the same.
    Json b = json_text::loads(
        R"({"references": [{"y": 2, "x": 1.0}], "prompt": {"title": "t", "present": true}})");
    EXPECT_FALSE(a == b); // insertion-ordered JSON compares key order too
    EXPECT_TRUE(InfiniteCanvasClient::_same_value(a, b));
    Json c =
        json_text::loads(R"({"references": [{"y": 2, "x": 1}], "prompt": {"title": "t", "present": false}})");
    EXPECT_FALSE(InfiniteCanvasClient::_same_value(a, c));
    // An additional empty object in the array must count as a difference; array length and order
    // matter, only key order does not.
    Json d = json_text::loads(
        R"({"references": [{"y": 2, "x": 1}, {}], "prompt": {"title": "t", "present": true}})");
    EXPECT_FALSE(InfiniteCanvasClient::_same_value(a, d));
}

TEST(CanvasSnapshots, ChangeReasonsListEveryChangedPart) {
    // A board without nodes still gives a full snapshot, with every part marked absent and the
    // duration at its default of 10. Comparisons therefore never have to deal with a missing part.
    Json current = InfiniteCanvasClient::_canvas_unit_snapshot(Json::object(), "1:1");
    EXPECT_EQ(current,
              (Json{{"prompt", {{"present", false}, {"title", ""}, {"text", ""}, {"connected", false}}},
                    {"references", Json::array()},
                    {"generator", {{"present", false}, {"title", ""}, {"duration", 10}}}}));
    // The first argument is a baseline that holds its snapshot under "canvas". An empty baseline
    // matches none of the three parts, so all three reasons appear, even though the current unit
    // is absent from the board.
    EXPECT_EQ(InfiniteCanvasClient::_snapshot_change_reasons(Json::object(), current),
              (std::vector<std::string>{PROMPT_REASON, REFERENCES_REASON, GENERATOR_REASON}));
    Json same_parts{{"canvas", current}};
    // The three known parts agree but the snapshots as a whole do not. A general reason is given
    // then, so a detected difference never comes back with an empty list of reasons.
    same_parts["canvas"]["extra"] = 1;
    EXPECT_EQ(InfiniteCanvasClient::_snapshot_change_reasons(same_parts, current),
              (std::vector<std::string>{"助手管理的分镜内容已修改"}));
}

// Units pushed to a board of the fake, ready to be edited there.
class CanvasSync : public CanvasTest {
protected:
    // Files bound as the two references of unit(). Tests overwrite or reuse them, and SetUp writes
    // them afresh for each test.
    fs::path portrait, street;

    void SetUp() override {
        portrait = file("lin.png", test::picture_bytes("PNG", 8, 6, 1));
        street = file("street.png", test::picture_bytes("PNG", 8, 6, 2));
    }

    Json unit(long long index, const std::string& title = "", Json duration = 10) {
        // The prompt depends only on the index, so calling unit() again with the same arguments
        // gives the same input as long as the files are unchanged. Tests rely on this to leave the
        // system's side unchanged.
        return payload(index, "第" + std::to_string(index) + "个分镜词",
                       {{"图1｜林晚", portrait}, {"图2｜街", street}}, title, duration);
    }

    // Inspect, then push with the decisions and tokens the page would send.
    Json push(const std::string& title, const Json& units, const Json& overrides = Json::object()) {
        // The tokens are taken here, right before the push, so edits made before this call are
        // already included in them. A test that needs a stale token must call push_units itself or
        // edit the board from a request hook. canvas_id must be a string even when no board exists
        // yet, because get would throw on null.
        Json inspection = client.inspect_units(title, units);
        Json decisions = Json::object();
        Json tokens = Json::object();
        for (const auto& item : inspection.at("items")) {
            std::string key = item.at("unit_key");
            // New, updated and conflicting units all get "update"; only a unit found edited on the
            // board is preserved. "overwrite" is never chosen by default and has to come through
            // the overrides.
            decisions[key] = item.at("status") == "preserve" ? "preserve" : "update";
            tokens[key] = item.at("state_token");
        }
        // Overrides are applied last so that they replace the default decision for the same key.
        for (const auto& [key, value] : overrides.items()) {
            decisions[key] = value;
        }
        return client.push_units(title, units, inspection.at("canvas_id").get<std::string>(), decisions,
                                 tokens);
    }

    Json inspect_one(const std::string& title, const Json& payload_json) {
        return client.inspect_units(title, Json::array({payload_json})).at("items").at(0);
    }
};

TEST_F(CanvasSync, UnitsPushedWithNoBoardCreateItAndInspectAsUpdate) {
    Json units = Json::array({unit(1, "开场"), unit(2)});
    Json result = push("项目｜第1集｜制作画布", units);
    EXPECT_EQ(result.at("reused"), false);
    EXPECT_EQ(result.at("counts"),
              (Json{{"created", 2}, {"updated", 0}, {"preserved", 0}, {"overwritten", 0}}));
    EXPECT_EQ(result.at("unit_count"), 2);
    // References are counted per unit, 2 units × 2 references, although both units use the same
    // two files and a file is uploaded once per push.
    EXPECT_EQ(result.at("image_count"), 4);
    EXPECT_EQ(result.at("title"), "项目｜第1集｜制作画布");
    const std::string id = result.at("canvas_id");
    EXPECT_EQ(result.at("page_url"), client.canvas_page_url(id));
    EXPECT_EQ(result.at("unit_results").at(1).at("outcome"), "created");
    EXPECT_EQ(result.at("unit_results").at(1).at("pushed_urls").size(), 2u);

    Json board = stored_board(id);
    EXPECT_EQ(board.at("title"), "项目｜第1集｜制作画布");
    // Each unit contributes two references, a prompt and a generate node: 2 × 4 = 8.
    EXPECT_EQ(board.at("nodes").size(), 8u);
    EXPECT_EQ(board.at("nodes"), result.at("nodes"));
    EXPECT_EQ(reference_node(board, "1:2", 0).at("x"), 1020);
    EXPECT_EQ(reference_node(board, "1:2", 0).at("images").at(0).at("url"),
              result.at("unit_results").at(1).at("pushed_urls").at(0));
    // The baseline is stored on the generate node. It records the pushed input, including a hash
    // of each file's content, so a picture replaced under the same path is still noticed later.
    Json baseline = generate_node(board, "1:1").at("manga_sync_baseline");
    EXPECT_EQ(baseline.at("version"), 1);
    EXPECT_EQ(baseline.at("input").at("title"), "开场");
    EXPECT_EQ(baseline.at("input").at("images").at(0).at("sha256"),
              files::sha256_hex(files::read_bytes(portrait)));

    // The save carried the new board's stamp.
    auto puts = fake.requests_to("PUT", "/api/canvases/");
    // Creating the board is a POST and storing its nodes a single PUT, however many units were
    // pushed.
    ASSERT_EQ(puts.size(), 1u);
    auto created = fake.requests_to("POST", "/api/canvases");
    EXPECT_EQ(json_text::loads(created.at(0).body).at("kind"), "smart");

    Json inspection = client.inspect_units("项目｜第1集｜制作画布", units);
    EXPECT_EQ(inspection.at("canvas_id"), id);
    EXPECT_EQ(inspection.at("reused"), true);
    // "update" means that the board side is untouched since the last push. It is also the status
    // when the incoming unit is identical to the one already there.
    EXPECT_EQ(statuses(inspection), (std::vector<std::string>{"update", "update"}));
    EXPECT_TRUE(reasons_of(inspection.at("items").at(0)).empty());
    // The token depends on the stored board and the unit key alone, so it can be computed again at
    // any time and compared.
    EXPECT_EQ(inspection.at("items").at(0).at("state_token"),
              InfiniteCanvasClient::_unit_state_token(stored_board(id), "1:1"));
}

TEST_F(CanvasSync, BoardEditsAreFoundWithTheirReasons) {
    struct Case {
        const char* name;
        std::function<void(Json& board)> edit;
        const char* status;
        std::vector<std::string> reasons;
    };
    auto node_by = [](Json& board, const std::function<bool(const Json&)>& test) -> Json& {
        for (auto& node : board["nodes"]) {
            if (test(node)) {
                return node;
            }
        }
        // Throwing makes an edit that finds no node fail the test, instead of leaving the board
        // unchanged and checking nothing.
        throw std::runtime_error("no such node");
    };
    // The default of -1 keeps prompt and generate nodes, which have no reference index, from
    // passing as reference 0.
    auto is_ref0 = [](const Json& n) { return n.value("manga_ref_index", -1) == 0; };
    auto is_prompt = [](const Json& n) { return n.value("type", "") == "smart-prompt"; };
    auto is_generate = [](const Json& n) { return n.value("manga_slot", "") == "generate"; };
    const std::vector<Case> cases = {
        {"moved reference",
         [&](Json& b) {
             // Positions are not part of the compared snapshot, so rearranging a board must not
             // block later updates.
             node_by(b, is_ref0)["x"] = 2000;
             node_by(b, is_ref0)["y"] = 3000;
         },
         "update",
         {}},
        {"prompt text",
         [&](Json& b) { node_by(b, is_prompt)["text"] = "网页上改过的分镜词"; },
         "preserve",
         {PROMPT_REASON}},
        {"reference link removed",
         [&](Json& b) {
             std::string ref = node_by(b, is_ref0).at("id");
             Json kept = Json::array();
             for (const auto& link : b["connections"]) {
                 // Only the link goes and the node stays. Connections are part of the snapshot
                 // too, and a lost reference link is reported under references.
                 if (link.at("from") != ref) {
                     kept.push_back(link);
                 }
             }
             b["connections"] = kept;
         },
         "preserve",
         {REFERENCES_REASON}},
        {"generate title",
         [&](Json& b) { node_by(b, is_generate)["title"] = "我的生成"; },
         "preserve",
         {GENERATOR_REASON}},
        {"generate duration",
         [&](Json& b) { node_by(b, is_generate)["manga_duration"] = 30; },
         "preserve",
         {GENERATOR_REASON}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own title and so its own board, which keeps one edit from leaking
        // into the next case.
        const std::string title = std::string("板-") + c.name;
        Json result = push(title, Json::array({unit(1)}));
        fake.edit_board(result.at("canvas_id"), c.edit);
        // The unit sent in is the same as the one pushed, so every difference comes from the
        // board; that gives "preserve" rather than "conflict".
        Json item = inspect_one(title, unit(1));
        EXPECT_EQ(item.at("status"), c.status);
        EXPECT_EQ(reasons_of(item), c.reasons);
    }
}

TEST_F(CanvasSync, ChangesOnBothSidesAreAConflict) {
    Json result = push("板", Json::array({unit(1, "旧标题")}));
    const std::string id = result.at("canvas_id");
    edit_node(id, prompt_node(stored_board(id), "1:1").at("id"), [](Json& n) { n["text"] = "网页改的"; });
    Json item = inspect_one("板", unit(1, "新标题"));
    EXPECT_EQ(item.at("status"), "conflict");
    // The reasons cover the board side only. The new title on the system's side helps to make this
    // a conflict but adds no generator reason.
    EXPECT_EQ(reasons_of(item), (std::vector<std::string>{PROMPT_REASON}));
    EXPECT_EQ(item.at("title"), "新标题");

    // The same edit with the system's side unchanged, but a reference file changed: also a conflict.
    files::write_bytes(portrait, "a new portrait");
    EXPECT_EQ(inspect_one("板", unit(1, "旧标题")).at("status"), "conflict");
}

TEST_F(CanvasSync, UnitNodesWithoutBaselineAreAConflict) {
    Json result = push("板", Json::array({unit(1)}));
    fake.edit_board(result.at("canvas_id"), [](Json& board) {
        for (auto& node : board["nodes"]) {
            // The unit keys stay, so the nodes are still recognised as the unit's. Without a
            // baseline nobody can tell whether they were edited, and the cautious answer is a
            // conflict.
            node.erase("manga_sync_baseline");
        }
    });
    Json item = inspect_one("板", unit(1));
    EXPECT_EQ(item.at("status"), "conflict");
    EXPECT_EQ(reasons_of(item), (std::vector<std::string>{"旧版画布没有同步基线，无法确认是否被修改"}));
}

// A board written before unit keys existed: system nodes without keys, plus a node of the user's.
class CanvasLegacyBoard : public CanvasSync {
protected:
    std::string id;
    void SetUp() override {
        // The base set-up must run, because it writes the picture files that unit() binds.
        CanvasSync::SetUp();
        // None of these nodes has a unit key. old-gen also has no source, only the usual title of
        // a generate node, yet it has to be recognised as one. The odd positions and the finished
        // video let the tests see what a takeover keeps.
        Json nodes = Json::array({
            Json{{"id", "old-ref"},
                 {"type", "smart-image"},
                 {"source", "pelmora"},
                 {"title", "参考"},
                 {"x", 5},
                 {"y", 6}},
            Json{{"id", "old-prompt"},
                 {"type", "smart-prompt"},
                 {"source", "pelmora"},
                 {"text", "旧词"},
                 {"x", 7},
                 {"y", 8}},
            Json{{"id", "old-gen"},
                 {"type", "smart-image"},
                 {"title", "在此生图或生视频"},
                 {"x", 9},
                 {"y", 10},
                 {"images", {"/output/old.mp4"}}},
            Json{{"id", "mine"}, {"type", "text"}, {"text", "用户的笔记"}},
        });
        Json links = Json::array({Json{{"from", "old-prompt"}, {"to", "old-gen"}, {"kind", "flow"}},
                                  Json{{"from", "old-gen"}, {"to", "mine"}}});
        id = fake.add_board(Json{{"title", "旧板"}, {"nodes", nodes}, {"connections", links}});
    }
};

TEST_F(CanvasLegacyBoard, FirstUnitIsAConflictAndTakesTheBoardOverOnOverwrite) {
    Json units = Json::array({unit(1), unit(2)});
    Json inspection = client.inspect_units("旧板", units);
    // Unkeyed system content is credited to the first unit only, so unit 2 is simply new.
    EXPECT_EQ(statuses(inspection), (std::vector<std::string>{"conflict", "new"}));
    EXPECT_EQ(reasons_of(inspection.at("items").at(0)),
              (std::vector<std::string>{"旧版画布没有分镜同步基线，无法确认是否被修改"}));

    Json result = push("旧板", units, Json{{"1:1", "overwrite"}});
    // Nothing of unit 1 was on the board under its key, so it counts as created.
    EXPECT_EQ(result.at("counts").at("created"), 2);
    Json board = stored_board(id);
    std::vector<std::string> ids;
    for (const auto& node : board.at("nodes")) {
        ids.push_back(node.at("id"));
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "old-ref"), 0);
    // The user's note was the last of four nodes and is now first: nodes of a pushed unit are
    // taken out and added again after those that remain.
    EXPECT_EQ(ids.front(), "mine");
    Json generate = generate_node(board, "1:1");
    // The prompt and generate nodes are rebuilt under their old ids, positions and results. Links
    // that refer to those ids therefore stay valid, while the old reference is replaced.
    EXPECT_EQ(generate.at("id"), "old-gen");
    EXPECT_EQ(generate.at("x"), 9);
    EXPECT_EQ(generate.at("images"), Json::array({"/output/old.mp4"}));
    EXPECT_EQ(prompt_node(board, "1:1").at("id"), "old-prompt");
    EXPECT_EQ(prompt_node(board, "1:1").at("x"), 7);
    // The link from the kept generate node to the user's note survives.
    EXPECT_NE(std::find(board.at("connections").begin(), board.at("connections").end(),
                        Json{{"from", "old-gen"}, {"to", "mine"}}),
              board.at("connections").end());
    EXPECT_EQ(statuses(client.inspect_units("旧板", units)), (std::vector<std::string>{"update", "update"}));
}

TEST_F(CanvasLegacyBoard, PreservedFirstUnitLeavesTheOldNodesAlone) {
    Json units = Json::array({unit(1), unit(2)});
    Json result = push("旧板", units, Json{{"1:1", "preserve"}});
    EXPECT_EQ(result.at("counts"),
              (Json{{"created", 1}, {"updated", 0}, {"preserved", 1}, {"overwritten", 0}}));
    Json board = stored_board(id);
    // The four old nodes stay in front and the four of unit 2 are added behind them, so indices 0
    // to 3 in the loop below are the old ones.
    EXPECT_EQ(board.at("nodes").size(), 4u + 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(board.at("nodes").at(i).contains("manga_unit_key"));
    }
    EXPECT_EQ(board.at("nodes").at(1).at("text"), "旧词");
    // The helper returns null because the preserved prompt has not been given a unit key.
    EXPECT_TRUE(prompt_node(board, "1:1").is_null());
}

TEST_F(CanvasSync, PreservingEveryUnitSavesNothing) {
    Json first = push("板", Json::array({unit(1), unit(2)}));
    const std::string id = first.at("canvas_id");
    fake.clear_requests();
    // push_units is called directly, without tokens, to show that the decisions alone settle it:
    // with nothing to update there is neither an upload nor a save, and the stored nodes come back
    // as they are.
    Json result = client.push_units("板", Json::array({unit(1), unit(2)}), id,
                                    Json{{"1:1", "preserve"}, {"1:2", "preserve"}});
    EXPECT_EQ(result.at("counts").at("preserved"), 2);
    EXPECT_EQ(result.at("image_count"), 0);
    EXPECT_EQ(result.at("nodes"), stored_board(id).at("nodes"));
    EXPECT_EQ(result.at("unit_results").at(0).at("pushed_urls"), Json::array());
    EXPECT_TRUE(fake.requests_to("PUT", "/api/canvases/").empty());
    EXPECT_TRUE(fake.requests_to("POST", "/api/ai/upload").empty());

    // Preserving needs a board to preserve. With none under this title the push must fail rather
    // than create an empty one.
    EXPECT_EQ(error_of([&] {
                  client.push_units("没有这块板", Json::array({unit(1)}), "", Json{{"1:1", "preserve"}});
              }),
              "所选分镜均选择保留，但原画布已经不存在。");
}

TEST_F(CanvasSync, ATokenChangedAfterInspectionStopsThePushBeforeAnyUpload) {
    Json units = Json::array({unit(1), unit(3)});
    const std::string id = push("板", units).at("canvas_id");
    Json inspection = client.inspect_units("板", units);
    // The edit falls between inspection and push, so the token of 1:3 is out of date while that of
    // 1:1 still holds. The message must name unit 3 alone.
    edit_node(id, prompt_node(stored_board(id), "1:3").at("id"), [](Json& n) { n["text"] = "改了"; });
    Json tokens = Json::object();
    for (const auto& item : inspection.at("items")) {
        tokens[item.at("unit_key").get<std::string>()] = item.at("state_token");
    }
    // A token for a unit outside the batch must be ignored and not reported as changed.
    tokens["9:9"] = "not in this batch";
    // The first push made uploads and saves of its own; they must be cleared for the checks below
    // to mean anything.
    fake.clear_requests();
    EXPECT_EQ(error_of([&] { client.push_units("板", units, id, Json::object(), tokens); }),
              "第3分镜在检查后又被修改了。为避免覆盖新改动，本次没有提交，请重新推送。");
    EXPECT_TRUE(fake.requests_to("POST", "/api/ai/upload").empty());
    EXPECT_TRUE(fake.requests_to("PUT", "/api/canvases/").empty());
}

TEST_F(CanvasSync, ATokenChangedDuringTheUploadStopsThePushBeforeTheSave) {
    Json units = Json::array({unit(1), unit(2)});
    const std::string id = push("板", units).at("canvas_id");
    // The tokens still match when the push starts, and the board changes only once an upload
    // arrives. The tokens must therefore be compared a second time, after the uploads and before
    // the save. Both prompts are edited, so the message lists both units.
    fake.set_request_hook([&](const CanvasRequest& request, FakeCanvasService& service) {
        if (request.path == "/api/ai/upload") {
            service.edit_board(id, [](Json& board) {
                for (auto& node : board["nodes"]) {
                    if (node.value("type", "") == "smart-prompt") {
                        node["text"] = "上传时改的";
                    }
                }
            });
        }
    });
    fake.clear_requests();
    EXPECT_EQ(error_of([&] { push("板", units); }),
              "第1分镜、第2分镜在上传素材期间又被修改了。为避免覆盖新改动，本次没有提交，请重新推送。");
    EXPECT_FALSE(fake.requests_to("POST", "/api/ai/upload").empty());
    EXPECT_TRUE(fake.requests_to("PUT", "/api/canvases/").empty());
}

TEST_F(CanvasSync, AConcurrentSaveOfTheCanvasPageIsRefused) {
    Json units = Json::array({unit(1)});
    const std::string id = push("板", units).at("canvas_id");
    fake.set_request_hook([&](const CanvasRequest& request, FakeCanvasService& service) {
        if (request.method == "PUT") {
            // This edit comes after the last token check and touches no node of the unit. Only the
            // board's stamp, sent with the save as its base, can reveal it, and the service then
            // refuses the save.
            service.edit_board(id, [](Json& board) {
                board["nodes"].push_back(Json{{"id", "note"}, {"type", "text"}});
            });
        }
    });
    EXPECT_EQ(error_of([&] { push("板", units); }),
              "保存前画布又发生了变化。为避免覆盖网页端的新改动，本次已中止，请重新推送。");
}

TEST_F(CanvasSync, PushingAgainKeepsWhatTheCanvasMade) {
    const std::string id = push("板", Json::array({unit(1)})).at("canvas_id");
    Json board = stored_board(id);
    const std::string gen_id = generate_node(board, "1:1").at("id");
    const std::string prompt_id = prompt_node(board, "1:1").at("id");
    const std::string ref0_id = reference_node(board, "1:1", 0).at("id");
    const std::string ref1_id = reference_node(board, "1:1", 1).at("id");
    // The edits mix what a new push must keep (positions, sizes, results, run settings, links of
    // the user's nodes) with what it must drop, such as an unknown field on the generate node.
    // None of them counts as a change, so the unit still inspects as "update".
    fake.edit_board(id, [&](Json& b) {
        for (auto& node : b["nodes"]) {
            std::string nid = node.at("id");
            if (nid == gen_id) {
                node["x"] = 1500;
                node["y"] = 1600;
                node["images"] = Json::array({Json{{"url", "/output/v1.mp4"}, {"name", "v1.mp4"}}});
                node["outputKind"] = "video";
                node["runFinishedAt"] = 1234;
                node["canvasOnly"] = "dropped";
                node["runSettings"]["videoResolution"] = "1080p";
            } else if (nid == prompt_id) {
                node["x"] = 40;
                node["w"] = 900;
                node["h"] = 300;
            } else if (nid == ref0_id) {
                node["x"] = 11;
            }
        }
        b["nodes"].push_back(Json{{"id", "note"}, {"type", "text"}});
        b["nodes"].push_back(Json{{"id", "shot"}, {"type", "video"}, {"historyFor", gen_id}});
        b["connections"].push_back(Json{{"from", gen_id}, {"to", "shot"}});
        b["connections"].push_back(Json{{"from", "note"}, {"to", prompt_id}});
        b["connections"].push_back(Json{{"from", "note"}, {"to", ref1_id}});
    });

    // The save must be based on the board as last read.
    Json stamp_at_save;
    fake.set_request_hook([&](const CanvasRequest& request, FakeCanvasService& service) {
        if (request.method == "PUT") {
            // The stamp is read while the save is arriving, before the service changes it. It is
            // later compared with the base the client sent.
            stamp_at_save = service.board(id)->at("updated_at");
        }
    });

    // Now 15 seconds and a single reference: the second old reference goes with its links.
    Json again = payload(1, "新的分镜词", {{"图1｜林晚", portrait}}, "", 15);
    EXPECT_EQ(inspect_one("板", again).at("status"), "update");
    Json result = push("板", Json::array({again}));
    EXPECT_EQ(result.at("unit_results").at(0).at("outcome"), "updated");
    EXPECT_EQ(result.at("counts").at("updated"), 1);

    Json after = stored_board(id);
    Json generate = generate_node(after, "1:1");
    EXPECT_EQ(generate.at("id"), gen_id);
    EXPECT_EQ(generate.at("x"), 1500);
    EXPECT_EQ(generate.at("y"), 1600);
    EXPECT_EQ(generate.at("images").at(0).at("url"), "/output/v1.mp4");
    EXPECT_EQ(generate.at("outputKind"), "video");
    EXPECT_EQ(generate.at("runFinishedAt"), 1234);
    // Only known fields are carried over to the rebuilt generate node; an unknown one does not
    // survive.
    EXPECT_FALSE(generate.contains("canvasOnly"));
    // Run settings are merged: the resolution chosen on the canvas replaces the default of 720p,
    // while the duration follows the new payload, 15 instead of 10.
    EXPECT_EQ(generate.at("runSettings").at("videoResolution"), "1080p");
    EXPECT_EQ(generate.at("runSettings").at("videoDuration"), 15);
    EXPECT_EQ(generate.at("manga_duration"), 15);
    EXPECT_EQ(generate.at("title"), "第1个15秒单元｜在此生图或生视频");
    Json prompt = prompt_node(after, "1:1");
    EXPECT_EQ(prompt.at("id"), prompt_id);
    EXPECT_EQ(prompt.at("text"), "新的分镜词");
    EXPECT_EQ(prompt.at("x"), 40);
    EXPECT_EQ(prompt.at("w"), 900);
    EXPECT_EQ(prompt.at("h"), 300);
    EXPECT_EQ(reference_node(after, "1:1", 0).at("id"), ref0_id);
    EXPECT_EQ(reference_node(after, "1:1", 0).at("x"), 11);
    EXPECT_TRUE(reference_node(after, "1:1", 1).is_null());

    const Json& links = after.at("connections");
    // Only the two ends are compared, since links drawn on the canvas may have no kind.
    auto has = [&](const std::string& from, const std::string& to) {
        for (const auto& link : links) {
            if (link.value("from", "") == from && link.value("to", "") == to) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has(gen_id, "shot"));
    EXPECT_TRUE(has("note", prompt_id));
    EXPECT_FALSE(has("note", ref1_id));
    EXPECT_TRUE(has(prompt_id, gen_id));
    EXPECT_TRUE(has(ref0_id, gen_id));
    // The four are generate to shot, note to prompt, prompt to generate and reference 0 to
    // generate. An exact count also rules out duplicates from adding the unit's own links again.
    EXPECT_EQ(links.size(), 4u);
    // The unit now has one reference, a prompt and a generate node, three in all; the user's two
    // nodes remain beside them.
    EXPECT_EQ(after.at("nodes").size(), 3u + 2u);

    EXPECT_EQ(json_text::loads(fake.requests_to("PUT", "/api/canvases/").back().body).at("base_updated_at"),
              stamp_at_save);
    // The push must have stored a new baseline for the 15-second version; against the old one this
    // would not be a plain update.
    EXPECT_EQ(inspect_one("板", again).at("status"), "update");
}

TEST_F(CanvasSync, ConflictOverwrittenCountsAsOverwritten) {
    const std::string id = push("板", Json::array({unit(1, "旧")})).at("canvas_id");
    edit_node(id, prompt_node(stored_board(id), "1:1").at("id"), [](Json& n) { n["text"] = "网页"; });
    // Both sides changed, so the unit is a conflict, and the explicit "overwrite" is what turns
    // the outcome into "overwritten" instead of "updated".
    Json result = push("板", Json::array({unit(1, "新")}), Json{{"1:1", "overwrite"}});
    EXPECT_EQ(result.at("unit_results").at(0).at("outcome"), "overwritten");
    EXPECT_EQ(prompt_node(stored_board(id), "1:1").at("text"), "第1个分镜词");
}

TEST_F(CanvasSync, ASharedFileIsUploadedOncePerPush) {
    // The directory has to exist, because a path through sub/.. resolves on disk only when sub is
    // there.
    fs::create_directories(dir / "sub");
    fs::path upper = file("A.png", test::picture_bytes("PNG", 8, 6, 3));
    const std::string lower_bytes = test::picture_bytes("PNG", 8, 6, 4);
    fs::path lower = file("a.png", lower_bytes);
    Json units = Json::array({payload(1, "一", {{"图1", portrait}, {"图2", upper}}),
                              payload(2, "二", {{"图1", dir / "sub" / ".." / "lin.png"}, {"图2", lower}})});
    Json result = push("板", units);
    // Four references need three uploads. lin.png is sent once although the second unit spells its
    // path through sub/.., while A.png and a.png stay apart because paths are compared with their
    // case.
    EXPECT_EQ(fake.requests_to("POST", "/api/ai/upload").size(), 3u);
    const Json& first = result.at("unit_results").at(0).at("pushed_urls");
    const Json& second = result.at("unit_results").at(1).at("pushed_urls");
    EXPECT_EQ(first.at(0), second.at(0));
    EXPECT_NE(first.at(1), second.at(1));
    EXPECT_EQ(fake.file(second.at(1).get<std::string>()), lower_bytes);
}

// A bound file goes up only as the picture it is, its bytes those checked; a file that is no picture
// stops the push before anything of its unit is uploaded or the board saved.
TEST_F(CanvasSync, BoundFilesAreCheckedBeforeTheyAreUploaded) {
    for (const auto& c : test::picture_cases(false)) {
        SCOPED_TRACE(c.label);
        fs::create_directories(dir / c.label);
        const fs::path bound = dir / c.label / c.name;
        files::write_bytes(bound, c.bytes);
        Json units = Json::array({payload(1, "一", {{"图1", portrait}, {"图2", bound}})});
        // Requests pile up over all cases, so each case measures from the counts it starts with.
        const std::size_t uploads = fake.requests_to("POST", "/api/ai/upload").size();
        const std::size_t saves = fake.requests_to("PUT", "/api/canvases/").size();
        if (c.stored_extension.empty()) {
            EXPECT_EQ(error_of([&] { push(c.label, units); }),
                      "第1个分镜单元的图2无法发送：" + test::refusal_for(c, c.name));
            // The portrait comes first and is a good picture, yet it is not sent either: all
            // references of a unit are checked before the first of them is uploaded.
            EXPECT_EQ(fake.requests_to("POST", "/api/ai/upload").size(), uploads);
            EXPECT_EQ(fake.requests_to("PUT", "/api/canvases/").size(), saves);
            continue;
        }
        Json result = push(c.label, units);
        // The portrait goes up again for each case, as uploads are shared only within one push.
        // References are sent in order, so the bound file is the last request.
        ASSERT_EQ(fake.requests_to("POST", "/api/ai/upload").size(), uploads + 2);
        const auto sent = fake.requests_to("POST", "/api/ai/upload").back().files.at(0);
        EXPECT_EQ(sent.content, c.bytes);
        // The name keeps the file's stem but takes the extension that fits its content, so a
        // picture saved under the wrong extension is sent under the right one. The content type
        // follows the bytes as well.
        EXPECT_EQ(sent.filename, bound.stem().string() + c.stored_extension);
        EXPECT_EQ(sent.content_type, pictures::mime_type_of(*pictures::kind_of_bytes(c.bytes)));
        EXPECT_EQ(fake.file(result.at("unit_results").at(0).at("pushed_urls").at(1).get<std::string>()),
                  c.bytes);
    }
}

TEST_F(CanvasSync, ATextFileNamedPngIsNotUploaded) {
    const fs::path notes = file("notes.png", "只是文字，不是图片。");
    Json units = Json::array({unit(1), payload(2, "二", {{"图1｜林晚", portrait}, {"图2｜笔记", notes}})});
    const std::string refusal = "“notes.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。";
    EXPECT_EQ(error_of([&] { push("板", units); }), "第2个分镜单元的图2｜笔记无法发送：" + refusal);
    // Unit 1 is valid and may already have been uploaded when unit 2 is refused, so the test looks
    // for the one file name instead of expecting no uploads.
    for (const auto& request : fake.requests_to("POST", "/api/ai/upload")) {
        EXPECT_NE(request.files.at(0).filename, "notes.png");
    }
    EXPECT_TRUE(fake.requests_to("PUT", "/api/canvases/").empty());
}

TEST_F(CanvasSync, ReorderedKeysOnTheBoardStillInspectAsUpdate) {
    Json units = Json::array({unit(1), unit(2)});
    push("板", units);
    // The service now returns the same board with its keys in another order. Snapshots compared
    // with plain equality would report every unit as edited.
    fake.set_reorder_keys(true);
    EXPECT_EQ(statuses(client.inspect_units("板", units)), (std::vector<std::string>{"update", "update"}));
}

TEST_F(CanvasSync, PayloadProblemsStopThePush) {
    // These calls skip the helper and its inspection, so the errors come from push_units itself.
    EXPECT_EQ(error_of([&] { client.push_units("板", Json::array()); }), "请至少选择一个要发送的分镜单元。");
    EXPECT_EQ(error_of([&] {
                  // The second prompt is only spaces and counts as empty. One bad unit stops the
                  // whole batch, including the valid unit before it.
                  client.push_units("板", Json::array({unit(1), payload(2, "  ")}));
              }),
              "第2个分镜单元还没有可发送的分镜词。");
    const fs::path missing = dir / "gone.png";
    EXPECT_EQ(error_of([&] {
                  client.push_units("板", Json::array({payload(1, "p", {{"图1｜林晚", missing}})}));
              }),
              "第1个分镜单元的图1｜林晚文件不存在：" + missing.string());
    EXPECT_TRUE(fake.requests_to("PUT", "/api/canvases/").empty());

    // Inspection reads the files of units that have a baseline.
    push("板", Json::array({unit(1)}));
    EXPECT_EQ(error_of([&] {
                  inspect_one("板", payload(1, "p", {{"图1｜林晚", missing}}));
              }),
              "图1｜林晚 的参考图文件不存在：" + missing.string());
}

} // namespace
} // namespace zorvan
