/*
 * Supplies the fixture shared by the canvas tests: a fake canvas service, a client pointed at it
 * and a temporary folder. A test builds a payload, lets the client work on the fake, then reads
 * the stored board back and picks out nodes by unit key. Board changes made behind the client's
 * back go through edit_node.
 */
#pragma once

#include "core/files.h"
#include "fakes/fake_canvas_service.h"
#include "services/canvas/infinite_canvas_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// A canvas fake, a client for it and a folder for reference files and downloads.
class CanvasTest : public ::testing::Test {
protected:
    // Has to be declared before the client, which takes its address during initialization.
    FakeCanvasService fake;
    InfiniteCanvasClient client{fake.base_url()};
    TempDir dir;

    // Name and content are independent, so a test can give a file an extension that contradicts
    // its bytes.
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = dir / name;
        files::write_bytes(path, bytes);
        return path;
    }

    // A CanvasUnitPayload of project P1 "项目", episode 1 unless given.
    static Json payload(long long unit, const std::string& prompt,
                        const std::vector<std::pair<std::string, std::filesystem::path>>& images = {},
                        const std::string& title = "", Json duration = 10, long long episode = 1) {
        // Each image becomes a two-element array of label and path; without images the field is an
        // empty array, not null.
        Json list = Json::array();
        for (const auto& [label, path] : images) {
            list.push_back(Json::array({label, path.string()}));
        }
        return Json{{"project_id", "P1"},
                    {"project_name", "项目"},
                    {"episode_index", episode},
                    {"unit_index", unit},
                    {"duration_seconds", duration},
                    {"title", title},
                    {"prompt", prompt},
                    {"images", list}};
    }

    // Throws if the fake has no such board, which ends the test at that point.
    Json stored_board(const std::string& id) { return fake.board(id).value(); }

    // The first node of the board that carries `key` and passes `test`.
    template <class Test> static Json find_node(const Json& board, const std::string& key, Test test) {
        // A node without a unit key counts as having an empty one, so an empty `key` finds nodes
        // outside any unit.
        for (const auto& node : board.at("nodes")) {
            if (node.value("manga_unit_key", "") == key && test(node)) {
                return node;
            }
        }
        // No match gives a null Json. A match is returned as a copy, so changing it leaves the
        // stored board alone.
        return Json();
    }
    static Json prompt_node(const Json& board, const std::string& key) {
        return find_node(board, key, [](const Json& n) { return n.value("type", "") == "smart-prompt"; });
    }
    static Json generate_node(const Json& board, const std::string& key) {
        return find_node(board, key, [](const Json& n) { return n.value("manga_slot", "") == "generate"; });
    }
    static Json reference_node(const Json& board, const std::string& key, int index) {
        // Nodes without a reference index read as -1 and so do not match an index from 0 up.
        return find_node(board, key, [&](const Json& n) { return n.value("manga_ref_index", -1) == index; });
    }

    // Edits the stored node with this id as the canvas page would.
    void edit_node(const std::string& board_id, const std::string& node_id,
                   const std::function<void(Json&)>& edit) {
        // An unknown node id changes nothing and raises no error; if several nodes share the id,
        // each one is edited.
        fake.edit_board(board_id, [&](Json& board) {
            for (auto& node : board["nodes"]) {
                if (node.value("id", "") == node_id) {
                    edit(node);
                }
            }
        });
    }

    // Keeps the order of the items, so a test can compare the whole list at once.
    static std::vector<std::string> statuses(const Json& inspection) {
        std::vector<std::string> out;
        for (const auto& item : inspection.at("items")) {
            out.push_back(item.at("status").get<std::string>());
        }
        return out;
    }
};

} // namespace zorvan::test
